// The X keyboard, read on a thread of its own: libxcb is loaded at run time
// (the game starts and plays without it), the connection is made there (to
// a hung server it never returns), and each look at the keymap and the
// focus is published in one word that the game's thread reads without
// waiting. Nothing the game's thread does waits for X. The game only asks:
// no grab, no event of another window, and it keeps only its own keys of
// each answer.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/key_codes.h"
#include "platform/posix/process_tools.h"
#include "platform/posix/terminal_shell.h"
#include "platform/posix/x11_keys.h"

namespace shell {

namespace {

// A look older than this means X has gone quiet (a stopped server, a
// machine under load): its word no longer counts, and holds are inferred
// from the bytes again until it speaks.
constexpr std::int64_t lookGoesStaleMs = 150;
// Between two looks the thread rests this long. Asking again the moment X
// answered (a round trip is some 30 µs on a local display) kept half a core
// busy in the thread and half a core in the server, for no gain: on a
// two-core machine, beside the game's own busy frame loop, Left Shift
// reached the screen in 0.08 ms at the median either way, and the rest
// costs at most a quarter of a millisecond more. With it, the thread takes
// 8 to 10 % of a core and the server 5 to 7 % (bench/x_key_probe.py, under
// Xvfb).
constexpr long restBetweenLooksUs = 250;
// The focus changes far less often than keys: asked for every few looks.
constexpr int looksPerFocusQuestion = 8;

// The functions of libxcb the source uses, found at run time.
struct Xcb {
    xcb_connection_t* (*connect)(const char*, int*);
    int (*connection_has_error)(xcb_connection_t*);
    const xcb_setup_t* (*get_setup)(xcb_connection_t*);
    xcb_screen_iterator_t (*setup_roots_iterator)(const xcb_setup_t*);
    void (*screen_next)(xcb_screen_iterator_t*);
    int (*flush)(xcb_connection_t*);
    xcb_generic_event_t* (*poll_for_event)(xcb_connection_t*);
    xcb_query_keymap_cookie_t (*query_keymap)(xcb_connection_t*);
    xcb_query_keymap_reply_t* (*query_keymap_reply)(xcb_connection_t*, xcb_query_keymap_cookie_t,
                                                    xcb_generic_error_t**);
    xcb_get_input_focus_cookie_t (*get_input_focus)(xcb_connection_t*);
    xcb_get_input_focus_reply_t* (*get_input_focus_reply)(xcb_connection_t*,
                                                          xcb_get_input_focus_cookie_t,
                                                          xcb_generic_error_t**);
    xcb_get_keyboard_mapping_cookie_t (*get_keyboard_mapping)(xcb_connection_t*, xcb_keycode_t,
                                                              uint8_t);
    xcb_get_keyboard_mapping_reply_t* (*get_keyboard_mapping_reply)(
        xcb_connection_t*, xcb_get_keyboard_mapping_cookie_t, xcb_generic_error_t**);
    xcb_keysym_t* (*get_keyboard_mapping_keysyms)(const xcb_get_keyboard_mapping_reply_t*);
    int (*get_keyboard_mapping_keysyms_length)(const xcb_get_keyboard_mapping_reply_t*);
    xcb_query_tree_cookie_t (*query_tree)(xcb_connection_t*, xcb_window_t);
    xcb_query_tree_reply_t* (*query_tree_reply)(xcb_connection_t*, xcb_query_tree_cookie_t,
                                                xcb_generic_error_t**);
    xcb_intern_atom_cookie_t (*intern_atom)(xcb_connection_t*, uint8_t, uint16_t, const char*);
    xcb_intern_atom_reply_t* (*intern_atom_reply)(xcb_connection_t*, xcb_intern_atom_cookie_t,
                                                  xcb_generic_error_t**);
    xcb_get_property_cookie_t (*get_property)(xcb_connection_t*, uint8_t, xcb_window_t, xcb_atom_t,
                                              xcb_atom_t, uint32_t, uint32_t);
    xcb_get_property_reply_t* (*get_property_reply)(xcb_connection_t*, xcb_get_property_cookie_t,
                                                    xcb_generic_error_t**);
    void* (*get_property_value)(const xcb_get_property_reply_t*);
    int (*get_property_value_length)(const xcb_get_property_reply_t*);
};

template <typename Function> bool find(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

bool loadXcb(Xcb& x) {
    void* library = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return false;
    }
    return find(library, "xcb_connect", x.connect) &&
           find(library, "xcb_connection_has_error", x.connection_has_error) &&
           find(library, "xcb_get_setup", x.get_setup) &&
           find(library, "xcb_setup_roots_iterator", x.setup_roots_iterator) &&
           find(library, "xcb_screen_next", x.screen_next) && find(library, "xcb_flush", x.flush) &&
           find(library, "xcb_poll_for_event", x.poll_for_event) &&
           find(library, "xcb_query_keymap", x.query_keymap) &&
           find(library, "xcb_query_keymap_reply", x.query_keymap_reply) &&
           find(library, "xcb_get_input_focus", x.get_input_focus) &&
           find(library, "xcb_get_input_focus_reply", x.get_input_focus_reply) &&
           find(library, "xcb_get_keyboard_mapping", x.get_keyboard_mapping) &&
           find(library, "xcb_get_keyboard_mapping_reply", x.get_keyboard_mapping_reply) &&
           find(library, "xcb_get_keyboard_mapping_keysyms", x.get_keyboard_mapping_keysyms) &&
           find(library, "xcb_get_keyboard_mapping_keysyms_length",
                x.get_keyboard_mapping_keysyms_length) &&
           find(library, "xcb_query_tree", x.query_tree) &&
           find(library, "xcb_query_tree_reply", x.query_tree_reply) &&
           find(library, "xcb_intern_atom", x.intern_atom) &&
           find(library, "xcb_intern_atom_reply", x.intern_atom_reply) &&
           find(library, "xcb_get_property", x.get_property) &&
           find(library, "xcb_get_property_reply", x.get_property_reply) &&
           find(library, "xcb_get_property_value", x.get_property_value) &&
           find(library, "xcb_get_property_value_length", x.get_property_value_length);
}

// One look, packed in one word so that the game's thread reads it whole:
// the game's keys down, whether the focus is the terminal's, and when the
// question went out (milliseconds since the game started).
constexpr std::int32_t packedKeys[] = {VK_ESCAPE, VK_TAB,   VK_RETURN, VK_SPACE,  VK_LEFT,
                                       VK_UP,     VK_RIGHT, VK_DOWN,   VK_LSHIFT, VK_RSHIFT};
constexpr int keyBits = sizeof packedKeys / sizeof packedKeys[0];
constexpr std::uint64_t focusBit = std::uint64_t{1} << keyBits;
constexpr std::uint64_t lookBit = focusBit << 1; // a look was ever made
constexpr int askedShift = keyBits + 2;

std::atomic<std::uint64_t> latestLook{0};
std::atomic<bool> everCounted{false};
std::atomic<bool> readerGone{false}; // the thread has ended: X cannot be read
bool started = false;
std::uint64_t lastLookTaken = 0;
bool lastLookCounted = false;

std::uint64_t pack(const KeysDown& keys, bool focused, std::int64_t askedMs) {
    std::uint64_t word = lookBit | (focused ? focusBit : 0);
    for (int i = 0; i < keyBits; ++i) {
        word |= keys.down[packedKeys[i]] ? std::uint64_t{1} << i : 0;
    }
    return word | (static_cast<std::uint64_t>(askedMs < 0 ? 0 : askedMs) << askedShift);
}

// What the thread needs, gathered on the game's thread before it starts.
struct XStart {
    char display[256];
    std::uint32_t windowId; // WINDOWID, 0 when unset or not to be trusted
    pid_t ancestors[32];
    std::size_t ancestorCount;
    char host[256];
};
XStart start;

struct Atoms {
    xcb_atom_t wmState = XCB_ATOM_NONE;
    xcb_atom_t netWmPid = XCB_ATOM_NONE;
};

xcb_atom_t atomNamed(const Xcb& x, xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply = x.intern_atom_reply(
        c, x.intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// Asks for a property; true when the window has it. Its value, up to `room`
// bytes, goes to `value`.
bool windowProperty(const Xcb& x, xcb_connection_t* c, xcb_window_t window, xcb_atom_t atom,
                    void* value, std::size_t room, std::size_t& length) {
    length = 0;
    if (atom == XCB_ATOM_NONE) {
        return false;
    }
    xcb_get_property_reply_t* reply =
        x.get_property_reply(c, x.get_property(c, 0, window, atom, XCB_ATOM_ANY, 0, 64), nullptr);
    const bool has = reply != nullptr && reply->type != XCB_ATOM_NONE;
    if (has) {
        const int got = x.get_property_value_length(reply);
        length = got > 0 ? static_cast<std::size_t>(got) : 0;
        length = length < room ? length : room;
        std::memcpy(value, x.get_property_value(reply), length);
    }
    std::free(reply);
    return has;
}

// The windows from `window` up to the root, as far as the decision needs.
std::size_t chainOf(const Xcb& x, xcb_connection_t* c, const Atoms& atoms, xcb_window_t root,
                    xcb_window_t window, WindowLink (&chain)[32]) {
    std::size_t length = 0;
    while (window != XCB_NONE && window != root && window != XCB_INPUT_FOCUS_POINTER_ROOT &&
           length < 32) {
        WindowLink& link = chain[length++];
        link.window = window;
        std::size_t got = 0;
        char ignored[8];
        link.hasWmState = windowProperty(x, c, window, atoms.wmState, ignored, sizeof ignored, got);
        std::uint32_t pid = 0;
        if (windowProperty(x, c, window, atoms.netWmPid, &pid, sizeof pid, got) &&
            got == sizeof pid) {
            link.netWmPid = pid;
            char machine[256] = {};
            windowProperty(x, c, window, XCB_ATOM_WM_CLIENT_MACHINE, machine, sizeof machine - 1,
                           got);
            link.onThisMachine = std::strcmp(machine, start.host) == 0;
        }
        xcb_query_tree_reply_t* tree = x.query_tree_reply(c, x.query_tree(c, window), nullptr);
        window = tree != nullptr ? tree->parent : XCB_NONE;
        std::free(tree);
    }
    return length;
}

bool readMapping(const Xcb& x, xcb_connection_t* c, GameKeycodes& keycodes) {
    const xcb_setup_t* setup = x.get_setup(c);
    const uint8_t first = setup->min_keycode;
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - first + 1);
    xcb_get_keyboard_mapping_reply_t* reply =
        x.get_keyboard_mapping_reply(c, x.get_keyboard_mapping(c, first, count), nullptr);
    if (reply == nullptr) {
        return false;
    }
    const int length = x.get_keyboard_mapping_keysyms_length(reply);
    keycodes =
        gameKeycodesFrom(first, reply->keysyms_per_keycode, x.get_keyboard_mapping_keysyms(reply),
                         length > 0 ? static_cast<std::size_t>(length) : 0);
    std::free(reply);
    return true;
}

void* readXKeyboard(void*) {
    nameThisThread("quorvel-x11");
    Xcb x{};
    if (!loadXcb(x)) {
        return nullptr;
    }
    int screenNumber = 0;
    xcb_connection_t* c = x.connect(start.display, &screenNumber);
    if (c == nullptr || x.connection_has_error(c) != 0) {
        return nullptr; // refused: inferred holds, as without X
    }
    xcb_screen_iterator_t screens = x.setup_roots_iterator(x.get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        x.screen_next(&screens);
    }
    if (screens.rem == 0) {
        return nullptr;
    }
    const xcb_window_t root = screens.data->root;
    Atoms atoms;
    atoms.wmState = atomNamed(x, c, "WM_STATE");
    atoms.netWmPid = atomNamed(x, c, "_NET_WM_PID");
    GameKeycodes keycodes;
    if (!readMapping(x, c, keycodes)) {
        return nullptr;
    }
    std::uint32_t terminalTopLevel = 0;
    if (start.windowId != 0) {
        WindowLink chain[32];
        terminalTopLevel = clientTopLevel(chain, chainOf(x, c, atoms, root, start.windowId, chain));
    }
    xcb_window_t knownFocus = XCB_NONE;
    bool focusOurs = false;
    for (int look = 0; x.connection_has_error(c) == 0; ++look) {
        const bool askFocus = look % looksPerFocusQuestion == 0;
        const std::int64_t askedMs = millisSinceStart();
        const xcb_query_keymap_cookie_t keymapAsked = x.query_keymap(c);
        xcb_get_input_focus_cookie_t focusAsked{};
        if (askFocus) {
            focusAsked = x.get_input_focus(c);
        }
        x.flush(c);
        xcb_query_keymap_reply_t* keymap = x.query_keymap_reply(c, keymapAsked, nullptr);
        if (askFocus) {
            xcb_get_input_focus_reply_t* focus = x.get_input_focus_reply(c, focusAsked, nullptr);
            const xcb_window_t now = focus != nullptr ? focus->focus : XCB_NONE;
            std::free(focus);
            if (now != knownFocus) {
                knownFocus = now;
                WindowLink chain[32];
                const std::size_t length = chainOf(x, c, atoms, root, now, chain);
                focusOurs = focusIsOurs(chain, length, terminalTopLevel, start.ancestors,
                                        start.ancestorCount);
            }
        }
        if (keymap == nullptr) {
            break;
        }
        latestLook.store(pack(keysDownIn(keymap->keys, keycodes), focusOurs, askedMs));
        std::free(keymap);
        timespec rest{0, restBetweenLooksUs * 1000};
        nanosleep(&rest, nullptr);
        while (xcb_generic_event_t* event = x.poll_for_event(c)) {
            // A new layout (setxkbmap): the game's keys may sit elsewhere now.
            if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY) {
                readMapping(x, c, keycodes);
            }
            std::free(event);
        }
    }
    return nullptr; // the server went away: its word stops counting once stale
}

void* readXKeyboardUntilItEnds(void*) {
    readXKeyboard(nullptr);
    readerGone.store(true);
    return nullptr;
}

} // namespace

bool startXKeyboard() {
    if (started) {
        return true;
    }
    const char* off = std::getenv("QUORVEL_NO_X11");
    const char* display = std::getenv("DISPLAY");
    if ((off != nullptr && *off != '\0' && std::strcmp(off, "0") != 0) ||
        !displayIsLocal(display) || std::strlen(display) >= sizeof start.display) {
        return false;
    }
    std::strcpy(start.display, display);
    // A multiplexer's WINDOWID is the window it was started from, long gone
    // after a re-attach.
    const char* windowId = std::getenv("WINDOWID");
    const bool multiplexed = std::getenv("TMUX") != nullptr || std::getenv("STY") != nullptr;
    start.windowId = windowId != nullptr && !multiplexed
                         ? static_cast<std::uint32_t>(std::strtoul(windowId, nullptr, 0))
                         : 0;
    start.ancestorCount = ancestorsOf(getpid(), start.ancestors, 32);
    if (gethostname(start.host, sizeof start.host - 1) != 0) {
        start.host[0] = '\0';
    }
    // The thread takes no signal: they are the game's thread's to act on.
    sigset_t all{};
    sigset_t before{};
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread{};
    started = pthread_create(&thread, nullptr, readXKeyboardUntilItEnds, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (started) {
        pthread_detach(thread);
    }
    return started;
}

void takeXKeyboardLook(std::int64_t nowMs) {
    if (!started) {
        return;
    }
    const std::uint64_t word = latestLook.load(std::memory_order_relaxed);
    XKeyboardLook look;
    look.askedMs = static_cast<std::int64_t>(word >> askedShift);
    const bool focused =
        (word & lookBit) != 0 && (word & focusBit) != 0 && !terminal.input.focusReportedOut;
    const bool fresh = nowMs - look.askedMs <= lookGoesStaleMs;
    look.counts = focused && fresh;
    look.quiet = focused && !fresh;
    if (word == lastLookTaken && look.counts == lastLookCounted) {
        return;
    }
    lastLookTaken = word;
    lastLookCounted = look.counts;
    for (int i = 0; i < keyBits; ++i) {
        look.down[packedKeys[i]] = (word & (std::uint64_t{1} << i)) != 0;
    }
    if (look.counts) {
        everCounted.store(true, std::memory_order_relaxed);
    }
    inputXKeyboard(terminal.input, look, nowMs);
}

bool xKeyboardHasCounted() {
    return everCounted.load(std::memory_order_relaxed);
}

bool xKeyboardHasAnswered() {
    return !started || (latestLook.load() & lookBit) != 0 || readerGone.load();
}

} // namespace shell

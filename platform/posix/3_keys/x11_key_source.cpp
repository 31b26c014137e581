// The X keyboard, read on a thread of its own: libxcb (and libxcb-xkb, where
// there) is loaded at run time, so the game starts and plays without them;
// the connection is made there (to a hung server it never returns), and
// what X says is published in one word that the game's thread reads without
// waiting. Nothing the game's thread does waits for X.
//
// The thread rests while nothing X could say would count. X tells it, as
// events, when the focus comes to or leaves the game's window (focus and
// pointer crossings, selected on that window alone) and, while the game's
// window has the focus, when a Shift key goes down or up (XKB state events:
// the modifier state, no other key). The keymap is asked only while its
// answer can count: while a key the terminal's bytes pressed is not yet
// seen up (the game's thread asks for it), while a Shift key is held (two
// held, the first let go changes no modifier), and, where the server has
// no XKB, all the time the focus is the game's, as a poll. With the focus
// elsewhere, at the end prompt and after play, it asks nothing at all. No
// grab, and of each answer only the game's keys are kept.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>
#if __has_include(<xcb/xkb.h>)
// The header names a field `explicit`, a word of C++: renamed while it is
// read, which clang would otherwise refuse.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
#define QUORVEL_XKB 1
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/key_codes.h"
#include "platform/posix/3_keys/key_states.h"
#include "platform/posix/3_keys/x11_key_source.h"
#include "platform/posix/4_device/clock.h"
#include "platform/posix/4_device/terminal_device.h"
#include "platform/posix/5_guardian/process_tools.h"
#include "platform/posix/6_pieces/x11_keys.h"

namespace posix {

namespace {

// How often the keymap is asked while its answer is awaited. A key the bytes
// pressed is asked about every quarter of a millisecond while held, as X
// was asked all the time before: that costs 8 to 10 % of a core in the
// thread and 5 to 7 % in the server (bench/x_key_probe.py, under Xvfb), but
// only for as long as the key is held, and a server asked less often (each
// millisecond) was seen to fall silent for 50 to 800 ms at a time on a
// loaded virtual machine, long enough to go over to inferred holds. A Shift
// held is asked for the second Shift only; without XKB the Shift keys have
// nothing else.
constexpr int keyHeldRestUs = 250;
constexpr int shiftHeldRestUs = 10000;
constexpr int withoutXkbRestUs = 250;

constexpr std::size_t maxWindows = 256;
constexpr std::size_t maxGameWindows = 16;

// The functions of libxcb the source uses, found at run time.
struct Xcb {
    xcb_connection_t* (*connect)(const char*, int*);
    void (*disconnect)(xcb_connection_t*);
    int (*connection_has_error)(xcb_connection_t*);
    int (*get_file_descriptor)(xcb_connection_t*);
    const xcb_setup_t* (*get_setup)(xcb_connection_t*);
    xcb_screen_iterator_t (*setup_roots_iterator)(const xcb_setup_t*);
    void (*screen_next)(xcb_screen_iterator_t*);
    int (*flush)(xcb_connection_t*);
    xcb_generic_event_t* (*poll_for_event)(xcb_connection_t*);
    const xcb_query_extension_reply_t* (*get_extension_data)(xcb_connection_t*, xcb_extension_t*);
    xcb_query_keymap_cookie_t (*query_keymap)(xcb_connection_t*);
    xcb_query_keymap_reply_t* (*query_keymap_reply)(xcb_connection_t*, xcb_query_keymap_cookie_t,
                                                    xcb_generic_error_t**);
    xcb_get_input_focus_cookie_t (*get_input_focus)(xcb_connection_t*);
    xcb_get_input_focus_reply_t* (*get_input_focus_reply)(xcb_connection_t*,
                                                          xcb_get_input_focus_cookie_t,
                                                          xcb_generic_error_t**);
    xcb_query_pointer_cookie_t (*query_pointer)(xcb_connection_t*, xcb_window_t);
    xcb_query_pointer_reply_t* (*query_pointer_reply)(xcb_connection_t*, xcb_query_pointer_cookie_t,
                                                      xcb_generic_error_t**);
    xcb_void_cookie_t (*change_window_attributes)(xcb_connection_t*, xcb_window_t, uint32_t,
                                                  const void*);
    xcb_get_keyboard_mapping_cookie_t (*get_keyboard_mapping)(xcb_connection_t*, xcb_keycode_t,
                                                              uint8_t);
    xcb_get_keyboard_mapping_reply_t* (*get_keyboard_mapping_reply)(
        xcb_connection_t*, xcb_get_keyboard_mapping_cookie_t, xcb_generic_error_t**);
    xcb_keysym_t* (*get_keyboard_mapping_keysyms)(const xcb_get_keyboard_mapping_reply_t*);
    int (*get_keyboard_mapping_keysyms_length)(const xcb_get_keyboard_mapping_reply_t*);
    xcb_query_tree_cookie_t (*query_tree)(xcb_connection_t*, xcb_window_t);
    xcb_query_tree_reply_t* (*query_tree_reply)(xcb_connection_t*, xcb_query_tree_cookie_t,
                                                xcb_generic_error_t**);
    xcb_window_t* (*query_tree_children)(const xcb_query_tree_reply_t*);
    int (*query_tree_children_length)(const xcb_query_tree_reply_t*);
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

#ifdef QUORVEL_XKB
// The few functions of libxcb-xkb: the state events of the Shift keys.
struct XcbXkb {
    xcb_extension_t* id;
    xcb_xkb_use_extension_cookie_t (*use_extension)(xcb_connection_t*, uint16_t, uint16_t);
    xcb_xkb_use_extension_reply_t* (*use_extension_reply)(xcb_connection_t*,
                                                          xcb_xkb_use_extension_cookie_t,
                                                          xcb_generic_error_t**);
    xcb_void_cookie_t (*select_events)(xcb_connection_t*, xcb_xkb_device_spec_t, uint16_t, uint16_t,
                                       uint16_t, uint16_t, uint16_t, const void*);
};
#endif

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
           find(library, "xcb_disconnect", x.disconnect) &&
           find(library, "xcb_connection_has_error", x.connection_has_error) &&
           find(library, "xcb_get_file_descriptor", x.get_file_descriptor) &&
           find(library, "xcb_get_setup", x.get_setup) &&
           find(library, "xcb_setup_roots_iterator", x.setup_roots_iterator) &&
           find(library, "xcb_screen_next", x.screen_next) && find(library, "xcb_flush", x.flush) &&
           find(library, "xcb_poll_for_event", x.poll_for_event) &&
           find(library, "xcb_get_extension_data", x.get_extension_data) &&
           find(library, "xcb_query_keymap", x.query_keymap) &&
           find(library, "xcb_query_keymap_reply", x.query_keymap_reply) &&
           find(library, "xcb_get_input_focus", x.get_input_focus) &&
           find(library, "xcb_get_input_focus_reply", x.get_input_focus_reply) &&
           find(library, "xcb_query_pointer", x.query_pointer) &&
           find(library, "xcb_query_pointer_reply", x.query_pointer_reply) &&
           find(library, "xcb_change_window_attributes", x.change_window_attributes) &&
           find(library, "xcb_get_keyboard_mapping", x.get_keyboard_mapping) &&
           find(library, "xcb_get_keyboard_mapping_reply", x.get_keyboard_mapping_reply) &&
           find(library, "xcb_get_keyboard_mapping_keysyms", x.get_keyboard_mapping_keysyms) &&
           find(library, "xcb_get_keyboard_mapping_keysyms_length",
                x.get_keyboard_mapping_keysyms_length) &&
           find(library, "xcb_query_tree", x.query_tree) &&
           find(library, "xcb_query_tree_reply", x.query_tree_reply) &&
           find(library, "xcb_query_tree_children", x.query_tree_children) &&
           find(library, "xcb_query_tree_children_length", x.query_tree_children_length) &&
           find(library, "xcb_intern_atom", x.intern_atom) &&
           find(library, "xcb_intern_atom_reply", x.intern_atom_reply) &&
           find(library, "xcb_get_property", x.get_property) &&
           find(library, "xcb_get_property_reply", x.get_property_reply) &&
           find(library, "xcb_get_property_value", x.get_property_value) &&
           find(library, "xcb_get_property_value_length", x.get_property_value_length);
}

// X's word, packed in one word so that the game's thread reads it whole: the
// game's keys down, whether the keys go to the game's window, whether the
// thread asks X again and again on its own (so that a word that stops
// changing means X has gone quiet), and when the keymap behind the keys
// other than Shift was asked (milliseconds since the game started).
constexpr std::int32_t packedKeys[] = {VK_ESCAPE, VK_TAB,   VK_RETURN, VK_SPACE,  VK_LEFT,
                                       VK_UP,     VK_RIGHT, VK_DOWN,   VK_LSHIFT, VK_RSHIFT};
constexpr int keyBits = sizeof packedKeys / sizeof packedKeys[0];
constexpr std::uint64_t focusBit = std::uint64_t{1} << keyBits;
constexpr std::uint64_t lookBit = focusBit << 1;    // a look was ever made
constexpr std::uint64_t renewingBit = lookBit << 1; // the thread asks again on its own
constexpr int askedShift = keyBits + 3;

std::atomic<std::uint64_t> latestLook{0};
// When X last answered anything, an event or a reply: the word's freshness.
std::atomic<std::int64_t> lastAnswerMs{0};
std::atomic<bool> everCounted{false};
std::atomic<bool> readerGone{false}; // the thread has ended: X cannot be read

// What the game's thread asks of the X thread, and the pipe that wakes it.
constexpr unsigned lookWanted = 1; // a key the bytes pressed awaits X's word
constexpr unsigned tabHidden = 2;  // the terminal reported its tab hidden
constexpr unsigned playOver = 4;   // ask nothing more, ever
std::atomic<unsigned> requests{0};
int wakeRead = -1;
int wakeWrite = -1;

// The game's thread's own.
bool started = false;
LookTaken lastTaken;
AnswerAwaited awaited;
bool toldHidden = false;

void wakeTheThread() {
    const char byte = 0;
    // Never waits: a full pipe already wakes it.
    [[maybe_unused]] const ssize_t ignored = write(wakeWrite, &byte, 1);
}

// What the thread needs, gathered on the game's thread before it starts.
struct XStart {
    char display[256];
    std::uint32_t windowId; // WINDOWID, 0 when unset
    pid_t ancestors[32];
    std::size_t ancestorCount;
    int terminalNumber; // the game's terminal is /dev/pts/N; -1 otherwise
    char host[256];
};
XStart start;

// The X thread's own.
struct Reader {
    Xcb x{};
    xcb_connection_t* c = nullptr;
    xcb_window_t root = XCB_NONE;
    xcb_atom_t wmState = XCB_ATOM_NONE;
    xcb_atom_t netWmPid = XCB_ATOM_NONE;
    GameKeycodes keycodes;
    // The game's windows as found at start, their owners, and those of them
    // still proven the game's when the focus last moved.
    std::uint32_t games[maxGameWindows] = {};
    std::size_t gameCount = 0;
    ClientWindow owners[maxGameWindows] = {};
    std::uint32_t windowIdTopLevel = 0;
    std::uint32_t proven[maxGameWindows] = {};
    std::size_t provenCount = 0;
    bool xkb = false;
    std::uint8_t xkbEvent = 0;        // the first event number of XKB
    bool windowFocused = false;       // X's keys go to the game's window
    bool focused = false;             // ...and its tab is not hidden
    bool pointerFollowed = false;     // the keys go to the window under the pointer
    bool mappingStale = false;        // read again once the keys are the game's
    std::uint32_t keysToTopLevel = 0; // the client top level that has the keys
    KeysDown keys;
    std::int64_t keysAskedMs = 0;
#ifdef QUORVEL_XKB
    XcbXkb k{};
#endif
};

bool shiftHeld(const Reader& r) {
    return r.keys.down[VK_LSHIFT] || r.keys.down[VK_RSHIFT];
}

void publish(const Reader& r) {
    const bool renewing = r.focused && (!r.xkb || shiftHeld(r));
    std::uint64_t word = lookBit | (r.focused ? focusBit : 0) | (renewing ? renewingBit : 0);
    for (int i = 0; i < keyBits; ++i) {
        word |= r.focused && r.keys.down[packedKeys[i]] ? std::uint64_t{1} << i : 0;
    }
    word |= static_cast<std::uint64_t>(r.keysAskedMs < 0 ? 0 : r.keysAskedMs) << askedShift;
    lastAnswerMs.store(millisSinceStart());
    latestLook.store(word);
}

xcb_atom_t atomNamed(const Reader& r, const char* name) {
    xcb_intern_atom_reply_t* reply = r.x.intern_atom_reply(
        r.c, r.x.intern_atom(r.c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// Asks for a property; true when the window has it. Its value, up to `room`
// bytes, goes to `value`.
bool windowProperty(const Reader& r, xcb_window_t window, xcb_atom_t atom, void* value,
                    std::size_t room, std::size_t& length) {
    length = 0;
    if (atom == XCB_ATOM_NONE) {
        return false;
    }
    xcb_get_property_reply_t* reply = r.x.get_property_reply(
        r.c, r.x.get_property(r.c, 0, window, atom, XCB_ATOM_ANY, 0, 64), nullptr);
    const bool has = reply != nullptr && reply->type != XCB_ATOM_NONE;
    if (has) {
        const int got = r.x.get_property_value_length(reply);
        length = got > 0 ? static_cast<std::size_t>(got) : 0;
        length = length < room ? length : room;
        std::memcpy(value, r.x.get_property_value(reply), length);
    }
    std::free(reply);
    return has;
}

bool hasWmState(const Reader& r, xcb_window_t window) {
    char ignored[8];
    std::size_t got = 0;
    return windowProperty(r, window, r.wmState, ignored, sizeof ignored, got);
}

// The windows from `window` up to the root.
std::size_t chainOf(const Reader& r, xcb_window_t window, WindowLink (&chain)[32]) {
    std::size_t length = 0;
    while (window != XCB_NONE && window != r.root && length < 32) {
        WindowLink& link = chain[length++];
        link.window = window;
        link.hasWmState = hasWmState(r, window);
        xcb_query_tree_reply_t* tree =
            r.x.query_tree_reply(r.c, r.x.query_tree(r.c, window), nullptr);
        window = tree != nullptr ? tree->parent : XCB_NONE;
        std::free(tree);
    }
    return length;
}

ClientWindow ownerOf(const Reader& r, xcb_window_t window) {
    ClientWindow client;
    client.window = window;
    std::uint32_t pid = 0;
    std::size_t got = 0;
    if (windowProperty(r, window, r.netWmPid, &pid, sizeof pid, got) && got == sizeof pid) {
        client.netWmPid = pid;
        char machine[256] = {};
        windowProperty(r, window, XCB_ATOM_WM_CLIENT_MACHINE, machine, sizeof machine - 1, got);
        client.onThisMachine = std::strcmp(machine, start.host) == 0;
        client.holdsTheGamesTerminal =
            client.onThisMachine &&
            holdsPseudoTerminalMaster(static_cast<pid_t>(pid), start.terminalNumber);
    }
    return client;
}

// Every client top level on the screen: a child of the root with WM_STATE,
// or its children with it (a frame of the window manager's), or, marked by
// nobody (no window manager), the child itself.
std::size_t clientWindows(const Reader& r, ClientWindow* clients, std::size_t capacity) {
    std::size_t count = 0;
    xcb_query_tree_reply_t* top = r.x.query_tree_reply(r.c, r.x.query_tree(r.c, r.root), nullptr);
    if (top == nullptr) {
        return 0;
    }
    const xcb_window_t* children = r.x.query_tree_children(top);
    const int childCount = r.x.query_tree_children_length(top);
    for (int i = 0; i < childCount && count < capacity; ++i) {
        if (hasWmState(r, children[i])) {
            clients[count++] = ownerOf(r, children[i]);
            continue;
        }
        bool framed = false;
        xcb_query_tree_reply_t* frame =
            r.x.query_tree_reply(r.c, r.x.query_tree(r.c, children[i]), nullptr);
        if (frame != nullptr) {
            const xcb_window_t* inner = r.x.query_tree_children(frame);
            const int innerCount = r.x.query_tree_children_length(frame);
            for (int j = 0; j < innerCount && count < capacity; ++j) {
                if (hasWmState(r, inner[j])) {
                    clients[count++] = ownerOf(r, inner[j]);
                    framed = true;
                }
            }
            std::free(frame);
        }
        if (!framed && count < capacity) {
            clients[count++] = ownerOf(r, children[i]);
        }
    }
    std::free(top);
    return count;
}

// The game's windows: WINDOWID's, when its owner proves it; otherwise those
// of the nearest proven owner among all.
void keepOwners(Reader& r, const ClientWindow* clients, std::size_t count) {
    for (std::size_t g = 0; g < r.gameCount; ++g) {
        for (std::size_t i = 0; i < count; ++i) {
            if (clients[i].window == r.games[g]) {
                r.owners[g] = clients[i];
            }
        }
    }
}

void findTheGamesWindows(Reader& r) {
    if (start.windowId != 0) {
        WindowLink chain[32];
        r.windowIdTopLevel = clientTopLevel(chain, chainOf(r, start.windowId, chain));
        if (r.windowIdTopLevel != 0) {
            const ClientWindow client = ownerOf(r, r.windowIdTopLevel);
            r.gameCount = theGamesWindows(&client, 1, r.windowIdTopLevel, start.ancestors,
                                          start.ancestorCount, r.games, maxGameWindows);
            if (r.gameCount != 0) {
                keepOwners(r, &client, 1);
                return;
            }
        }
    }
    static ClientWindow clients[maxWindows];
    const std::size_t count = clientWindows(r, clients, maxWindows);
    r.gameCount = theGamesWindows(clients, count, r.windowIdTopLevel, start.ancestors,
                                  start.ancestorCount, r.games, maxGameWindows);
    keepOwners(r, clients, count);
}

// The proof again, as things are now: a program between the game and its
// terminal's window at start (dtach's first client, detached since) may
// have gone, and with it the window's claim. No X request: the owners were
// read at start, the processes are read from the system.
void proveAgain(Reader& r) {
    pid_t ancestors[32];
    const std::size_t ancestorCount = ancestorsOf(getpid(), ancestors, 32);
    for (std::size_t g = 0; g < r.gameCount; ++g) {
        ClientWindow& owner = r.owners[g];
        owner.holdsTheGamesTerminal =
            owner.onThisMachine && owner.netWmPid != 0 &&
            holdsPseudoTerminalMaster(static_cast<pid_t>(owner.netWmPid), start.terminalNumber);
    }
    r.provenCount = theGamesWindows(r.owners, r.gameCount, r.windowIdTopLevel, ancestors,
                                    ancestorCount, r.proven, maxGameWindows);
}

bool readMapping(Reader& r) {
    const xcb_setup_t* setup = r.x.get_setup(r.c);
    const uint8_t first = setup->min_keycode;
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - first + 1);
    xcb_get_keyboard_mapping_reply_t* reply =
        r.x.get_keyboard_mapping_reply(r.c, r.x.get_keyboard_mapping(r.c, first, count), nullptr);
    if (reply == nullptr) {
        return false;
    }
    const int length = r.x.get_keyboard_mapping_keysyms_length(reply);
    r.keycodes =
        gameKeycodesFrom(first, reply->keysyms_per_keycode, r.x.get_keyboard_mapping_keysyms(reply),
                         length > 0 ? static_cast<std::size_t>(length) : 0);
    std::free(reply);
    return true;
}

bool askKeymap(Reader& r) {
    const std::int64_t askedMs = millisSinceStart();
    xcb_query_keymap_reply_t* keymap = r.x.query_keymap_reply(r.c, r.x.query_keymap(r.c), nullptr);
    if (keymap == nullptr) {
        return false;
    }
    r.keys = keysDownIn(keymap->keys, r.keycodes);
    r.keysAskedMs = askedMs;
    std::free(keymap);
    return true;
}

#ifdef QUORVEL_XKB
bool loadXkb(Reader& r) {
    void* library = dlopen("libxcb-xkb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return false;
    }
    r.k.id = static_cast<xcb_extension_t*>(dlsym(library, "xcb_xkb_id"));
    return r.k.id != nullptr && find(library, "xcb_xkb_use_extension", r.k.use_extension) &&
           find(library, "xcb_xkb_use_extension_reply", r.k.use_extension_reply) &&
           find(library, "xcb_xkb_select_events", r.k.select_events);
}

// Keyboard changes always (rare, and a new layout moves the game's keys);
// the Shift keys' state only while the keys go to the game.
void selectXkbEvents(Reader& r, bool shiftState) {
    const std::uint16_t parts = XCB_XKB_STATE_PART_MODIFIER_BASE;
    const std::uint16_t stateDetails[2] = {parts, shiftState ? parts : std::uint16_t{0}};
    const std::uint16_t keyboards =
        XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    r.k.select_events(r.c, XCB_XKB_ID_USE_CORE_KBD, keyboards | XCB_XKB_EVENT_TYPE_STATE_NOTIFY, 0,
                      keyboards, 0xff, 0xff, stateDetails);
}

void startXkb(Reader& r) {
    if (!loadXkb(r)) {
        return;
    }
    const xcb_query_extension_reply_t* extension = r.x.get_extension_data(r.c, r.k.id);
    if (extension == nullptr || extension->present == 0) {
        return;
    }
    xcb_xkb_use_extension_reply_t* used =
        r.k.use_extension_reply(r.c, r.k.use_extension(r.c, 1, 0), nullptr);
    r.xkb = used != nullptr && used->supported != 0;
    std::free(used);
    if (r.xkb) {
        r.xkbEvent = extension->first_event;
        selectXkbEvents(r, false);
    }
}
#else
void selectXkbEvents(Reader&, bool) {}
void startXkb(Reader&) {}
#endif

// The deepest window under the pointer, 0 when it is on another screen.
xcb_window_t windowUnderPointer(const Reader& r) {
    xcb_window_t under = r.root;
    for (int depth = 0; depth < 32; ++depth) {
        xcb_query_pointer_reply_t* pointer =
            r.x.query_pointer_reply(r.c, r.x.query_pointer(r.c, under), nullptr);
        if (pointer == nullptr || pointer->same_screen == 0) {
            std::free(pointer);
            return XCB_NONE;
        }
        const xcb_window_t child = pointer->child;
        std::free(pointer);
        if (child == XCB_NONE) {
            break;
        }
        under = child;
    }
    return under;
}

void checkFocus(Reader& r) {
    xcb_get_input_focus_reply_t* reply =
        r.x.get_input_focus_reply(r.c, r.x.get_input_focus(r.c), nullptr);
    const xcb_window_t focus = reply != nullptr ? reply->focus : XCB_NONE;
    std::free(reply);
    r.pointerFollowed = keysGoUnderThePointer(focus, r.root);
    const xcb_window_t keysTo =
        keyboardWindow(focus, r.root, r.pointerFollowed ? windowUnderPointer(r) : XCB_NONE);
    WindowLink chain[32];
    const std::size_t length = chainOf(r, keysTo, chain);
    r.keysToTopLevel = clientTopLevel(chain, length);
    proveAgain(r);
    r.windowFocused = keysGoToTheGame(chain, length, r.proven, r.provenCount);
}

// Before X's word starts to count again (a Shift pressed, a key awaited),
// the window that has the keys is proven once more: the focus need not move
// for the proof to go (a detach in the window that keeps it).
void checkProofStands(Reader& r) {
    if (!r.windowFocused) {
        return;
    }
    proveAgain(r);
    const WindowLink topLevel{r.keysToTopLevel, true};
    r.windowFocused = keysGoToTheGame(&topLevel, 1, r.proven, r.provenCount);
}

// The keys are the game's while its window has X's focus and its tab is
// shown; X is told what to send, and asked, only when that changes.
void followFocus(Reader& r) {
    const bool focused = r.windowFocused && (requests.load() & tabHidden) == 0;
    if (focused == r.focused) {
        return;
    }
    r.focused = focused;
    if (r.xkb) {
        selectXkbEvents(r, focused);
    }
    if (focused && r.mappingStale) {
        r.mappingStale = !readMapping(r);
    }
    if (!focused || askKeymap(r)) {
        publish(r);
    }
}

struct EventsSeen {
    bool focusMayHaveMoved = false;
    bool mappingChanged = false;
};

void takeEvent(Reader& r, const xcb_generic_event_t* event, EventsSeen& seen) {
    const std::uint8_t type = event->response_type & 0x7f;
    switch (type) {
    case XCB_FOCUS_IN:
    case XCB_FOCUS_OUT:
        seen.focusMayHaveMoved = true;
        return;
    case XCB_ENTER_NOTIFY:
    case XCB_LEAVE_NOTIFY:
        // The pointer matters only while the keys follow it.
        seen.focusMayHaveMoved = seen.focusMayHaveMoved || r.pointerFollowed;
        return;
    case XCB_MAPPING_NOTIFY:
        seen.mappingChanged = true;
        return;
    default:
        break;
    }
#ifdef QUORVEL_XKB
    if (!r.xkb || type != r.xkbEvent) {
        return;
    }
    const auto* xkbEvent = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event);
    if (xkbEvent->xkbType != XCB_XKB_STATE_NOTIFY) {
        seen.mappingChanged = true; // a new keyboard, or a new map
        return;
    }
    if (!r.focused) {
        return;
    }
    if (!shiftHeld(r)) {
        checkProofStands(r);
        followFocus(r);
        if (!r.focused) {
            return;
        }
    }
    ShiftsDown shifts{r.keys.down[VK_LSHIFT], r.keys.down[VK_RSHIFT]};
    shifts = shiftsAfterStateEvent(shifts, r.keycodes.virtualKey[xkbEvent->keycode],
                                   xkbEvent->eventType == XCB_KEY_PRESS,
                                   (xkbEvent->baseMods & XCB_MOD_MASK_SHIFT) != 0);
    r.keys.down[VK_LSHIFT] = shifts.left;
    r.keys.down[VK_RSHIFT] = shifts.right;
    publish(r); // at once: this is the press the player waits to see
#endif
}

// Waits for X or the game's thread, at most `restUs` (-1: for as long as it
// takes).
void rest(const Reader& r, int restUs) {
    pollfd waits[2] = {{r.x.get_file_descriptor(r.c), POLLIN, 0}, {wakeRead, POLLIN, 0}};
    int timeoutMs = -1;
    if (restUs >= 0 && restUs < 1000) {
        timespec pause{0, restUs * 1000L};
        nanosleep(&pause, nullptr);
        timeoutMs = 0;
    } else if (restUs >= 1000) {
        timeoutMs = restUs / 1000;
    }
    poll(waits, 2, timeoutMs);
    char drained[64];
    while (read(wakeRead, drained, sizeof drained) > 0) {
    }
}

bool connectToX(Reader& r) {
    if (!loadXcb(r.x)) {
        return false;
    }
    int screenNumber = 0;
    r.c = r.x.connect(start.display, &screenNumber);
    if (r.c == nullptr || r.x.connection_has_error(r.c) != 0) {
        return false; // refused: inferred holds, as without X
    }
    xcb_screen_iterator_t screens = r.x.setup_roots_iterator(r.x.get_setup(r.c));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        r.x.screen_next(&screens);
    }
    if (screens.rem == 0) {
        return false;
    }
    r.root = screens.data->root;
    r.wmState = atomNamed(r, "WM_STATE");
    r.netWmPid = atomNamed(r, "_NET_WM_PID");
    return readMapping(r);
}

void* readXKeyboard(void*) {
    nameThisThread("quorvel-x11");
    static Reader r;
    if (!connectToX(r)) {
        return nullptr;
    }
    findTheGamesWindows(r);
    if (r.gameCount == 0) {
        // No window is proven the game's: X's word would count for a window
        // that may not be it. Holds are inferred, and X is asked nothing more.
        r.x.disconnect(r.c);
        return nullptr;
    }
    const std::uint32_t crossings =
        XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW;
    for (std::size_t i = 0; i < r.gameCount; ++i) {
        r.x.change_window_attributes(r.c, r.games[i], XCB_CW_EVENT_MASK, &crossings);
    }
    startXkb(r);
    EventsSeen seen;
    seen.focusMayHaveMoved = true;
    publish(r); // a look is made: the focus is not the game's until X says so
    bool keyWasAwaited = false;
    while (r.x.connection_has_error(r.c) == 0 && (requests.load() & playOver) == 0) {
        // A new layout (setxkbmap) or keyboard: the game's keys may sit
        // elsewhere now. Read when it can count.
        r.mappingStale = r.mappingStale || seen.mappingChanged;
        if (r.mappingStale && r.focused) {
            r.mappingStale = !readMapping(r);
        }
        if (seen.focusMayHaveMoved) {
            checkFocus(r);
        }
        followFocus(r);
        seen = EventsSeen{};
        const bool keyAwaited = (requests.load() & lookWanted) != 0;
        if (keyAwaited && !keyWasAwaited) {
            checkProofStands(r);
            followFocus(r);
        }
        keyWasAwaited = keyAwaited;
        int restUs = -1;
        if (r.focused && (keyAwaited || shiftHeld(r) || !r.xkb)) {
            if (!askKeymap(r)) {
                break;
            }
            publish(r);
            restUs = !r.xkb ? withoutXkbRestUs : keyAwaited ? keyHeldRestUs : shiftHeldRestUs;
        }
        r.x.flush(r.c);
        bool any = false;
        while (xcb_generic_event_t* event = r.x.poll_for_event(r.c)) {
            takeEvent(r, event, seen);
            std::free(event);
            any = true;
        }
        if (!any) {
            rest(r, restUs);
            while (xcb_generic_event_t* event = r.x.poll_for_event(r.c)) {
                takeEvent(r, event, seen);
                std::free(event);
            }
        }
    }
    // Play is over, or the server went away: its word stops counting once
    // the game's thread finds it stale.
    r.x.disconnect(r.c);
    return nullptr;
}

// Whether the game waits for X's word: a key the bytes pressed is held until
// a look asked after its press finds it up, and a lone Escape byte waits to
// be told from the start of a sequence until X says the key is down.
bool keysAwaitX() {
    const TerminalInput& input = keyStates();
    if (input.pendingLength > input.takenLength) {
        return true;
    }
    if (!input.keys.keymapInCharge) {
        return false;
    }
    for (const std::int32_t key : packedKeys) {
        if (key != VK_LSHIFT && key != VK_RSHIFT && input.keys.target[key]) {
            return true;
        }
    }
    return false;
}

void* readXKeyboardUntilItEnds(void*) {
    readXKeyboard(nullptr);
    readerGone.store(true);
    return nullptr;
}

} // namespace

bool xKeyboardAvailable() {
    const char* off = std::getenv("QUORVEL_NO_X11");
    const char* display = std::getenv("DISPLAY");
    return (off == nullptr || *off == '\0' || std::strcmp(off, "0") == 0) &&
           displayIsLocal(display) && std::strlen(display) < sizeof start.display;
}

bool startXKeyboard() {
    if (started) {
        return true;
    }
    if (!xKeyboardAvailable()) {
        return false;
    }
    std::strcpy(start.display, std::getenv("DISPLAY"));
    const char* windowId = std::getenv("WINDOWID");
    start.windowId =
        windowId != nullptr ? static_cast<std::uint32_t>(std::strtoul(windowId, nullptr, 0)) : 0;
    start.ancestorCount = ancestorsOf(getpid(), start.ancestors, 32);
    start.terminalNumber = pseudoTerminalNumber(terminalFd());
    if (gethostname(start.host, sizeof start.host - 1) != 0) {
        start.host[0] = '\0';
    }
    int wake[2];
    if (pipe(wake) != 0) {
        return false;
    }
    for (const int fd : wake) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    wakeRead = wake[0];
    wakeWrite = wake[1];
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
    } else {
        close(wakeRead);
        close(wakeWrite);
    }
    return started;
}

void stopXKeyboard() {
    if (started) {
        requests.fetch_or(playOver);
        wakeTheThread();
    }
}

void takeXKeyboardLook(std::int64_t nowMs) {
    if (!started) {
        return;
    }
    const std::uint64_t word = latestLook.load(std::memory_order_relaxed);
    const std::int64_t askedMs = static_cast<std::int64_t>(word >> askedShift);
    const bool renewed = awaited.awaiting || (word & renewingBit) != 0;
    const LookVerdict verdict =
        judgeLook((word & lookBit) != 0, (word & focusBit) != 0, keyStates().focusReportedOut,
                  renewed, awaited.awaiting ? awaited.sinceMs : INT64_MIN / 2,
                  lastAnswerMs.load(std::memory_order_relaxed), nowMs);
    if (awaitAnswer(awaited, keysAwaitX(), verdict.quiet, askedMs, nowMs)) {
        requests.fetch_or(lookWanted);
        wakeTheThread();
    } else if (!awaited.awaiting) {
        requests.fetch_and(~lookWanted);
    }
    // A hidden tab (the terminal's focus report) is nobody's: the thread
    // stops asking, as for another window.
    if (keyStates().focusReportedOut != toldHidden) {
        toldHidden = keyStates().focusReportedOut;
        if (toldHidden) {
            requests.fetch_or(tabHidden);
        } else {
            requests.fetch_and(~tabHidden);
        }
        wakeTheThread();
    }
    if (!lookIsNews(lastTaken, word, verdict.counts, keyStates().keys.keymapInCharge)) {
        return;
    }
    KeymapLook look;
    look.counts = verdict.counts;
    look.quiet = verdict.quiet;
    look.askedMs = askedMs;
    for (int i = 0; i < keyBits; ++i) {
        look.down[packedKeys[i]] = (word & (std::uint64_t{1} << i)) != 0;
    }
    if (look.counts) {
        everCounted.store(true, std::memory_order_relaxed);
    }
    KeyNews news{KeyNews::Kind::XLook};
    news.look = &look;
    feedKeyStates(news, nowMs);
}

bool xKeyboardRunning() {
    return started;
}

bool xKeyboardHasCounted() {
    return everCounted.load(std::memory_order_relaxed);
}

bool xKeyboardHasAnswered() {
    return !started || (latestLook.load() & lookBit) != 0 || readerGone.load();
}

} // namespace posix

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
#include "platform/posix/3_keys/x11/x_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/key_codes.h"
#include "platform/posix/3_keys/x11/xcb_functions.h"
#include "platform/posix/4_device/clock.h"
#include "platform/posix/5_guardian/process_tools.h"
#include "platform/posix/6_pieces/x11_keys.h"
#include "platform/posix/6_pieces/x11_word.h"

namespace posix {

namespace {

// How often the keymap is asked while its answer is awaited. A key the bytes
// pressed is asked about every quarter of a millisecond while held: that
// costs 8 to 10 % of a core in the thread and 5 to 7 % in the server
// (bench/x_key_probe.py, under Xvfb), but only for as long as the key is
// held, and a server asked less often (each millisecond) was seen to fall
// silent for 50 to 800 ms at a time on a loaded virtual machine, long
// enough to go over to inferred holds. A Shift held is asked for the second
// Shift only; without XKB the Shift keys have nothing else.
constexpr int keyHeldRestUs = 250;
constexpr int shiftHeldRestUs = 10000;
constexpr int withoutXkbRestUs = 250;

constexpr std::size_t maxWindows = 256;
constexpr std::size_t maxGameWindows = 16;

std::atomic<std::uint64_t> latestLook{0};
// When X last answered anything, an event or a reply: the word's freshness.
std::atomic<std::int64_t> lastAnswerMs{0};
std::atomic<bool> readerGone{false};

// What the game's thread asks, and the pipe that wakes the thread to read it.
std::atomic<unsigned> requests{0};
int wakeRead = -1;
int wakeWrite = -1;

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
    XWord word;
    word.looked = true;
    word.focused = r.focused;
    word.renewing = renewing;
    for (int key = 0; key < xWordKeyCount; ++key) {
        word.down[key] = r.focused && r.keys.down[xWordKeys[key]];
    }
    word.keysAskedMs = r.keysAskedMs;
    lastAnswerMs.store(millisSinceStart());
    latestLook.store(packXWord(word));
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
    if (!loadXcbXkb(r.k)) {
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
    const bool focused = r.windowFocused && (requests.load() & xRequest::tabHidden) == 0;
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
    while (r.x.connection_has_error(r.c) == 0 && (requests.load() & xRequest::playOver) == 0) {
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
        const bool keyAwaited = (requests.load() & xRequest::lookWanted) != 0;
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

void* readXKeyboardUntilItEnds(void*) {
    readXKeyboard(nullptr);
    readerGone.store(true);
    return nullptr;
}

} // namespace

bool startXThread(const XStart& gathered) {
    start = gathered;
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
    const bool made = pthread_create(&thread, nullptr, readXKeyboardUntilItEnds, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (made) {
        pthread_detach(thread);
    } else {
        close(wakeRead);
        close(wakeWrite);
    }
    return made;
}

std::uint64_t latestXWord() {
    return latestLook.load();
}

std::int64_t lastXAnswerMs() {
    return lastAnswerMs.load(std::memory_order_relaxed);
}

bool xThreadGone() {
    return readerGone.load();
}

void setXRequests(unsigned wanted) {
    requests.fetch_or(wanted);
}

void clearXRequests(unsigned wanted) {
    requests.fetch_and(~wanted);
}

void wakeXThread() {
    const char byte = 0;
    // Never waits: a full pipe already wakes it.
    [[maybe_unused]] const ssize_t ignored = write(wakeWrite, &byte, 1);
}

} // namespace posix

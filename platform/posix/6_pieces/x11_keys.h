// The X keyboard as a key source for plain terminals, pure: which display
// may be asked, which keycodes are the game's keys, and whether the X focus
// is on the game's terminal. The X calls themselves are a thin shell
// (x11_key_source.cpp); what their answers do to key states is the
// tracker's (key_state_tracker.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Only a display on this machine is the player's own keyboard: ":0",
// "unix:0", ":0.0", or a socket path ("/tmp/.X11-unix/X0", XQuartz's
// launchd path). "host:0" and "localhost:10" (ssh -X) are another's, or
// a forwarded one's.
bool displayIsLocal(const char* display);

// Keysyms of the game's keys, and of Return and Right Shift.
namespace keysym {
constexpr std::uint32_t Escape = 0xff1b;
constexpr std::uint32_t Tab = 0xff09;
constexpr std::uint32_t LeftTab = 0xfe20; // ISO_Left_Tab: Tab with Shift
constexpr std::uint32_t Return = 0xff0d;
constexpr std::uint32_t Space = 0x0020;
constexpr std::uint32_t Left = 0xff51;
constexpr std::uint32_t Up = 0xff52;
constexpr std::uint32_t Right = 0xff53;
constexpr std::uint32_t Down = 0xff54;
constexpr std::uint32_t KeypadEnter = 0xff8d;
constexpr std::uint32_t KeypadLeft = 0xff96;
constexpr std::uint32_t KeypadUp = 0xff97;
constexpr std::uint32_t KeypadRight = 0xff98;
constexpr std::uint32_t KeypadDown = 0xff99;
constexpr std::uint32_t ShiftLeft = 0xffe1;
constexpr std::uint32_t ShiftRight = 0xffe2;
} // namespace keysym

// The virtual-key code each keycode stands for, 0 for none, from the core
// keyboard mapping (GetKeyboardMapping): `keysyms` holds `perKeycode`
// keysyms for each keycode from `firstKeycode` on. Only the first two
// columns count (the key alone and with Shift), as X's own lookup does.
struct GameKeycodes {
    std::uint8_t virtualKey[256] = {};
};
GameKeycodes gameKeycodesFrom(std::uint8_t firstKeycode, std::uint8_t perKeycode,
                              const std::uint32_t* keysyms, std::size_t keysymCount);

// Which of the game's keys a keymap (QueryKeymap: 32 bytes, one bit a
// keycode) holds down, by virtual-key code.
struct KeysDown {
    bool down[256] = {};
};
KeysDown keysDownIn(const std::uint8_t (&keymap)[32], const GameKeycodes& keycodes);

// One window on the way from a window up to the root, as the shell read it.
struct WindowLink {
    std::uint32_t window = 0;
    bool hasWmState = false; // a client top level: the window manager's mark
};

// The client top level of a chain (from a window up to, not including, the
// root): the nearest window with WM_STATE, or, with no window manager, the
// window just below the root. 0 for an empty chain.
std::uint32_t clientTopLevel(const WindowLink* chain, std::size_t length);

// A client top level and what it says of the process that owns it.
struct ClientWindow {
    std::uint32_t window = 0;
    std::uint32_t netWmPid = 0; // _NET_WM_PID, 0 when not set
    bool onThisMachine = false; // WM_CLIENT_MACHINE is this host's name
    // That process holds the other side of the game's terminal (its
    // pseudo-terminal's master), as read from the system.
    bool holdsTheGamesTerminal = false;
};

// Which client top levels are the game's terminal's. A window counts only
// when its owner is proven to be the game's terminal: by _NET_WM_PID, on
// this machine, the process that holds the other side of the game's
// terminal or one of the game's ancestors. WINDOWID alone proves nothing (a
// re-attaching program such as dtach keeps the first window's), but among
// proven windows it picks the one: `windowIdTopLevel`, the client top level
// of WINDOWID's window (0 when unset), is the only one when it is proven.
// Otherwise every window of the nearest proven owner counts (one process
// may own several windows: gnome-terminal-server; the terminal's focus
// reports then tell its own apart), the holder of the terminal nearest,
// then the ancestors from the parent up, so that a terminal started from
// another terminal is not taken for it. Returns how many went to
// `theGames`; none: the X keyboard cannot be trusted here.
std::size_t theGamesWindows(const ClientWindow* windows, std::size_t count,
                            std::uint32_t windowIdTopLevel, const pid_t* ancestors,
                            std::size_t ancestorCount, std::uint32_t* theGames,
                            std::size_t capacity);

// X's focus value for PointerRoot.
constexpr std::uint32_t pointerRootFocus = 1;

// The window that gets the keys, from X's focus and the deepest window under
// the pointer: under a PointerRoot focus (no window manager: startx xterm, a
// kiosk), or the root's own, the window under the pointer; no focus (None,
// 0): nobody's; otherwise the focus window.
bool keysGoUnderThePointer(std::uint32_t focus, std::uint32_t root);
std::uint32_t keyboardWindow(std::uint32_t focus, std::uint32_t root,
                             std::uint32_t windowUnderPointer);

// Whether the window that gets the keys is one of the game's windows: its
// client top level (`keyboardChain` runs from it up to the root) is one.
bool keysGoToTheGame(const WindowLink* keyboardChain, std::size_t length,
                     const std::uint32_t* theGames, std::size_t gameCount);

// The Shift keys from the XKB state events: each event names the key that
// changed the state and whether it went down; a state with no Shift in its
// base modifiers has both up. (Both held, the first released changes no
// modifier and sends no event: the shell asks the keymap while a Shift is
// held.)
struct ShiftsDown {
    bool left = false;
    bool right = false;
};
ShiftsDown shiftsAfterStateEvent(ShiftsDown before, std::uint8_t virtualKeyOfKeycode, bool pressed,
                                 bool shiftInBaseModifiers);

// A look at X goes stale when X has not answered for this long while an
// answer was awaited (a stopped server, a machine under load): its word no
// longer counts, and holds are inferred from the bytes again until it
// speaks.
constexpr std::int64_t lookGoesStaleMs = 150;

// How the game's thread takes X's latest look.
struct LookVerdict {
    bool counts = false; // fresh, and the focus is the game's
    bool quiet = false;  // not counting only because X has gone quiet
};
// `looked`: a look was ever made; `focused`: by X; `focusReportedOut`: the
// terminal's own last focus report said out (a hidden tab); `renewed`: a
// new answer is awaited (a key the bytes pressed is not yet seen up, or X's
// thread asks again and again); `awaitedSinceMs`: since when, or an old
// time when the thread renews on its own; `askedMs`: when the latest
// answer's question went out. With nothing awaited, X's events alone keep
// the look true.
LookVerdict judgeLook(bool looked, bool focused, bool focusReportedOut, bool renewed,
                      std::int64_t awaitedSinceMs, std::int64_t askedMs, std::int64_t nowMs);

// Whether the game's thread awaits an answer from X: from the moment it
// wants one (a key the bytes pressed, not yet seen up) until a keymap asked
// since then has come and nothing is wanted any more. While X is quiet the
// answer stays awaited (the tracker, on inferred holds meanwhile, wants
// nothing), so that X is not trusted again on an old word.
struct AnswerAwaited {
    bool awaiting = false;
    std::int64_t sinceMs = 0;
};
// Returns true when an await begins: the X thread is to be woken.
bool awaitAnswer(AnswerAwaited& awaited, bool wanted, bool quiet, std::int64_t keysAskedMs,
                 std::int64_t nowMs);

// The look last handed to the tracker: a look goes to it again only when it
// is new, when its verdict changed (X gone quiet says so with the same
// word), or when the tracker no longer follows X (its keys were reset).
struct LookTaken {
    bool any = false;
    std::uint64_t word = 0;
    bool counted = false;
};
bool lookIsNews(LookTaken& taken, std::uint64_t word, bool counts, bool trackerFollowsX);

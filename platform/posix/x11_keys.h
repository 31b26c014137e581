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

// One window on the way from the focused window up to the root, as the
// shell read it.
struct WindowLink {
    std::uint32_t window = 0;
    bool hasWmState = false;    // a client top level: the window manager's mark
    std::uint32_t netWmPid = 0; // _NET_WM_PID, 0 when not set
    bool onThisMachine = false; // WM_CLIENT_MACHINE is this host's name
};

// The client top level of a chain (from a window up to, not including, the
// root): the nearest window with WM_STATE, or, with no window manager, the
// window just below the root. 0 for an empty chain.
std::uint32_t clientTopLevel(const WindowLink* chain, std::size_t length);

// Whether the X focus is on the game's terminal window. `terminalTopLevel`
// is the client top level of WINDOWID's window, 0 where the terminal sets
// none (GNOME Terminal) or it cannot be trusted (a multiplexer's, stale
// after a re-attach): then a window up the focus chain must belong to one of
// the game's ancestors, on this machine.
bool focusIsOurs(const WindowLink* focusChain, std::size_t length, std::uint32_t terminalTopLevel,
                 const pid_t* ancestors, std::size_t ancestorCount);

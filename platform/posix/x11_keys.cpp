/*
 * Pure helpers for the X key source: a check that DISPLAY names a server on this machine, a table
 * from keycodes to the game's virtual keys built from the core keyboard mapping, the decoding of a
 * 32-byte keymap into held keys, and the walk over a focus chain that decides whether the X focus
 * is the game's terminal. None of them calls X; the source passes in the replies it read and
 * publishes what comes back. clientTopLevel serves both the terminal's WINDOWID chain and the
 * focus chain, so the two sides are reduced the same way before they are compared.
 */
#include "platform/posix/x11_keys.h"

#include <cstring>

#include "platform/key_codes.h"

namespace {

// An empty part is no number, so ":" and ":0." are refused.
bool allDigits(const char* text) {
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

// "N" or "N.S": a display number and a screen.
bool displayNumber(const char* text) {
    const char* dot = std::strchr(text, '.');
    if (dot == nullptr) {
        return allDigits(text);
    }
    // The part before the dot is copied out so that it can be checked alone; at most 15 characters
    // fit, and a longer part is refused. Example: "0.1" gives length 1, "0" and "1" are both
    // digits, so true; ".1" gives length 0, so false.
    char number[16] = {};
    const std::size_t length = static_cast<std::size_t>(dot - text);
    if (length == 0 || length >= sizeof number) {
        return false;
    }
    std::memcpy(number, text, length);
    return allDigits(number) && allDigits(dot + 1);
}

// Any keysym outside the game's set gives 0, which the table and keysDownIn read as no key.
std::int32_t virtualKeyForKeysym(std::uint32_t symbol) {
    switch (symbol) {
    case keysym::Escape:
        return VK_ESCAPE;
    case keysym::Tab:
    case keysym::LeftTab:
        return VK_TAB;
    case keysym::Return:
    case keysym::KeypadEnter:
        return VK_RETURN;
    case keysym::Space:
        return VK_SPACE;
    case keysym::Left:
    case keysym::KeypadLeft:
        return VK_LEFT;
    case keysym::Up:
    case keysym::KeypadUp:
        return VK_UP;
    case keysym::Right:
    case keysym::KeypadRight:
        return VK_RIGHT;
    case keysym::Down:
    case keysym::KeypadDown:
        return VK_DOWN;
    case keysym::ShiftLeft:
        return VK_LSHIFT;
    case keysym::ShiftRight:
        return VK_RSHIFT;
    default:
        return 0;
    }
}

} // namespace

bool displayIsLocal(const char* display) {
    if (display == nullptr || *display == '\0') {
        return false;
    }
    if (display[0] == '/') {
        return true; // a socket path: this machine's
    }
    // The last colon splits host from display. Example: "unix:0" puts the colon at 4, a host of
    // "unix", so local; "localhost:10" has a 9-character host, so not.
    const char* colon = std::strrchr(display, ':');
    if (colon == nullptr) {
        return false;
    }
    const std::size_t host = static_cast<std::size_t>(colon - display);
    const bool localHost = host == 0 || (host == 4 && std::strncmp(display, "unix", 4) == 0);
    return localHost && displayNumber(colon + 1);
}

GameKeycodes gameKeycodesFrom(std::uint8_t firstKeycode, std::uint8_t perKeycode,
                              const std::uint32_t* keysyms, std::size_t keysymCount) {
    GameKeycodes keycodes;
    if (perKeycode == 0) {
        return keycodes;
    }
    const std::size_t columns = perKeycode < 2 ? perKeycode : 2;
    // Only whole groups are read; a partial group at the end is dropped. Example: first keycode 8
    // with 7 keysyms each puts offset 14 at keycode 10.
    for (std::size_t at = 0; at + perKeycode <= keysymCount; at += perKeycode) {
        const std::size_t keycode = firstKeycode + at / perKeycode;
        // A keycode past 255 would overrun the 256-entry table.
        if (keycode > 255) {
            break;
        }
        for (std::size_t column = 0; column < columns; ++column) {
            const std::int32_t key = virtualKeyForKeysym(keysyms[at + column]);
            // The first column that names a game key wins: a keycode with Tab alone and
            // ISO_Left_Tab with Shift keeps VK_TAB from column 0.
            if (key != 0 && keycodes.virtualKey[keycode] == 0) {
                keycodes.virtualKey[keycode] = static_cast<std::uint8_t>(key);
            }
        }
    }
    return keycodes;
}

KeysDown keysDownIn(const std::uint8_t (&keymap)[32], const GameKeycodes& keycodes) {
    KeysDown keys;
    for (std::size_t keycode = 0; keycode < 256; ++keycode) {
        // Keycode k is bit k % 8 of byte k / 8; keycode 50 is bit 2 of byte 6.
        const bool down = (keymap[keycode / 8] & (1u << (keycode % 8))) != 0;
        // Several keycodes can share one virtual key (Return and Keypad Enter both give
        // VK_RETURN); any of them held marks it down.
        if (down && keycodes.virtualKey[keycode] != 0) {
            keys.down[keycodes.virtualKey[keycode]] = true;
        }
    }
    return keys;
}

std::uint32_t clientTopLevel(const WindowLink* chain, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        // The chain runs from the focused window upward, so the first WM_STATE found is the
        // nearest one.
        if (chain[i].hasWmState) {
            return chain[i].window;
        }
    }
    return length > 0 ? chain[length - 1].window : 0;
}

bool focusIsOurs(const WindowLink* focusChain, std::size_t length, std::uint32_t terminalTopLevel,
                 const pid_t* ancestors, std::size_t ancestorCount) {
    if (length == 0) {
        return false; // no focus, or the root's own (PointerRoot): nobody's
    }
    // With a known terminal top level the comparison alone decides; the ancestor pids are not
    // consulted.
    if (terminalTopLevel != 0) {
        return clientTopLevel(focusChain, length) == terminalTopLevel;
    }
    // Each link with a pid reported from this host is matched against every ancestor; the first
    // match settles it.
    for (std::size_t i = 0; i < length; ++i) {
        if (focusChain[i].netWmPid == 0 || !focusChain[i].onThisMachine) {
            continue;
        }
        for (std::size_t a = 0; a < ancestorCount; ++a) {
            if (static_cast<pid_t>(focusChain[i].netWmPid) == ancestors[a]) {
                return true;
            }
        }
    }
    return false;
}

/*
 * Turns what the X shell read into answers about the keyboard: whether a display is this
 * machine's, which keycodes are the game's virtual keys, which of them a keymap holds down, which
 * client top levels are the game's, and whether the keys go to one of them. keysDownIn reads the
 * table that gameKeycodesFrom builds, and keysGoToTheGame checks against the windows that
 * theGamesWindows picks. The last three functions keep small structs across calls: judgeLook rates
 * a look, awaitAnswer tracks an awaited answer, and lookIsNews drops repeated looks.
 */
#include "platform/posix/6_pieces/x11_keys.h"

#include <cstring>

#include "platform/key_codes.h"

namespace {

// An empty text is no number, so ":" and ":0." are both rejected.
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
    // A display part of 16 characters or more, or an empty one (".0"), is rejected. For ":0.0",
    // the dot follows one character, and "0" and "0" are both digits, so the display counts.
    char number[16] = {};
    const std::size_t length = static_cast<std::size_t>(dot - text);
    if (length == 0 || length >= sizeof number) {
        return false;
    }
    std::memcpy(number, text, length);
    return allDigits(number) && allDigits(dot + 1);
}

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
    // The last colon splits host from number: "unix:0" gives a host of length 4, which counts, and
    // "localhost:10" gives one of length 9, which does not.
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
    // With zero keysyms per keycode the loop would never advance, so the table stays all zero.
    if (perKeycode == 0) {
        return keycodes;
    }
    const std::size_t columns = perKeycode < 2 ? perKeycode : 2;
    // Each row of perKeycode keysyms is one keycode, and a partial last row is skipped. With
    // firstKeycode 8 and perKeycode 4, the row at 8 is keycode 10. Rows past keycode 255 have no
    // slot and end the loop.
    for (std::size_t at = 0; at + perKeycode <= keysymCount; at += perKeycode) {
        const std::size_t keycode = firstKeycode + at / perKeycode;
        if (keycode > 255) {
            break;
        }
        for (std::size_t column = 0; column < columns; ++column) {
            const std::int32_t key = virtualKeyForKeysym(keysyms[at + column]);
            // The first column that names a game key wins, so the key alone takes precedence over
            // its Shift keysym.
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
        // Keycode k is bit k%8 of byte k/8: keycode 10 is bit 2 of byte 1.
        const bool down = (keymap[keycode / 8] & (1u << (keycode % 8))) != 0;
        if (down && keycodes.virtualKey[keycode] != 0) {
            keys.down[keycodes.virtualKey[keycode]] = true;
        }
    }
    return keys;
}

std::uint32_t clientTopLevel(const WindowLink* chain, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (chain[i].hasWmState) {
            return chain[i].window;
        }
    }
    // With no WM_STATE anywhere, the last link, the one just below the root, stands in.
    return length > 0 ? chain[length - 1].window : 0;
}

namespace {

// How near the game a window's owner is: 0 for the holder of the game's
// terminal, 1 for its parent, 2 for the parent's parent...; -1 unproven.
long ownerNearness(const ClientWindow& window, const pid_t* ancestors, std::size_t ancestorCount) {
    if (window.netWmPid == 0 || !window.onThisMachine) {
        return -1;
    }
    if (window.holdsTheGamesTerminal) {
        return 0;
    }
    for (std::size_t a = 0; a < ancestorCount; ++a) {
        // Pids 0 and 1 never prove ownership. The ancestor at index a is nearness a+1, so the
        // parent is 1.
        if (ancestors[a] > 1 && static_cast<pid_t>(window.netWmPid) == ancestors[a]) {
            return static_cast<long>(a) + 1;
        }
    }
    return -1;
}

} // namespace

std::size_t theGamesWindows(const ClientWindow* windows, std::size_t count,
                            std::uint32_t windowIdTopLevel, const pid_t* ancestors,
                            std::size_t ancestorCount, std::uint32_t* theGames,
                            std::size_t capacity) {
    long nearest = -1;
    for (std::size_t i = 0; i < count; ++i) {
        const long nearness = ownerNearness(windows[i], ancestors, ancestorCount);
        if (nearness < 0) {
            continue;
        }
        // A proven window that is WINDOWID's top level is the only answer, and it ends the search
        // at once.
        if (windowIdTopLevel != 0 && windows[i].window == windowIdTopLevel && capacity > 0) {
            theGames[0] = windowIdTopLevel;
            return 1;
        }
        if (nearest < 0 || nearness < nearest) {
            nearest = nearness;
        }
    }
    std::size_t found = 0;
    // The second pass gathers every window whose owner is the nearest one found, up to capacity.
    // With no proven window it gathers none.
    for (std::size_t i = 0; i < count && found < capacity && nearest >= 0; ++i) {
        if (ownerNearness(windows[i], ancestors, ancestorCount) == nearest) {
            theGames[found++] = windows[i].window;
        }
    }
    return found;
}

bool keysGoUnderThePointer(std::uint32_t focus, std::uint32_t root) {
    return focus == pointerRootFocus || focus == root;
}

std::uint32_t keyboardWindow(std::uint32_t focus, std::uint32_t root,
                             std::uint32_t windowUnderPointer) {
    return keysGoUnderThePointer(focus, root) ? windowUnderPointer : focus;
}

bool keysGoToTheGame(const WindowLink* keyboardChain, std::size_t length,
                     const std::uint32_t* theGames, std::size_t gameCount) {
    const std::uint32_t topLevel = clientTopLevel(keyboardChain, length);
    // An empty chain gives top level 0, which matches no window.
    for (std::size_t i = 0; i < gameCount && topLevel != 0; ++i) {
        if (theGames[i] == topLevel) {
            return true;
        }
    }
    return false;
}

ShiftsDown shiftsAfterStateEvent(ShiftsDown before, std::uint8_t virtualKeyOfKeycode, bool pressed,
                                 bool shiftInBaseModifiers) {
    // Only a state with Shift in its base modifiers keeps the old sides, and then only the side
    // named by the key changes.
    if (!shiftInBaseModifiers) {
        return ShiftsDown{};
    }
    if (virtualKeyOfKeycode == VK_LSHIFT) {
        before.left = pressed;
    } else if (virtualKeyOfKeycode == VK_RSHIFT) {
        before.right = pressed;
    }
    return before;
}

LookVerdict judgeLook(bool looked, bool focused, bool focusReportedOut, bool renewed,
                      std::int64_t awaitedSinceMs, std::int64_t askedMs, std::int64_t nowMs) {
    const bool ours = looked && focused && !focusReportedOut;
    // Staleness runs from the later of the question and the start of the await. With
    // awaitedSinceMs 1000, askedMs 1100 and nowMs 1200 the look is fresh (100 ≤ 150). At 1300 it
    // is 200 and stale, so it is quiet if the focus is ours.
    const std::int64_t since = askedMs > awaitedSinceMs ? askedMs : awaitedSinceMs;
    const bool fresh = !renewed || nowMs - since <= lookGoesStaleMs;
    LookVerdict verdict;
    verdict.counts = ours && fresh;
    verdict.quiet = ours && !fresh;
    return verdict;
}

bool awaitAnswer(AnswerAwaited& awaited, bool wanted, bool quiet, std::int64_t keysAskedMs,
                 std::int64_t nowMs) {
    // An await begins only on the change from not awaiting, so the X thread is woken once.
    if (wanted && !awaited.awaiting) {
        awaited.awaiting = true;
        awaited.sinceMs = nowMs;
        return true;
    }
    // An await ends only when nothing is wanted, X is not quiet, and the latest keymap was asked
    // at or after the await began.
    if (!wanted && awaited.awaiting && !quiet && keysAskedMs >= awaited.sinceMs) {
        awaited.awaiting = false;
    }
    return false;
}

bool lookIsNews(LookTaken& taken, std::uint64_t word, bool counts, bool trackerFollowsX) {
    // A repeat is dropped only if the tracker still follows X or the look does not count. A
    // counting look goes to a tracker that was reset.
    if (taken.any && word == taken.word && counts == taken.counted &&
        (trackerFollowsX || !counts)) {
        return false;
    }
    taken.any = true;
    taken.word = word;
    taken.counted = counts;
    return true;
}

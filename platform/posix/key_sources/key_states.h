// The key states the game's queries read, and the one door by which every
// key source feeds them: the terminal's bytes, the X keyboard's looks and
// the console's keycodes all come in through `feedKeyStates`.
#pragma once

#include <cstdint>

#include "platform/posix/pieces/terminal_input.h"

namespace shell {

// What a key source brings at a pump.
struct KeyNews {
    enum class Kind {
        TimePasses, // nothing new: queued changes are handed out, inferred holds end
        BytesRead,  // the terminal's bytes have been read into the input
        XLook,      // a look at the X keyboard (`look`)
        KeyEvent,   // a key event the source decoded itself (`key`)
        EveryKeyUp, // the keys' releases went elsewhere: start again from every key up
    };
    Kind kind = Kind::TimePasses;
    const XKeyboardLook* look = nullptr;
    const InputEvent* key = nullptr;
};

// The door. For the terminal's bytes, what they held besides keys (query
// replies, control keys) comes back to act on.
InputNotices feedKeyStates(const KeyNews& news, std::int64_t nowMs);

// Key states afresh for a source: holds inferred or not, and how a lone
// Escape byte is told.
void startKeyStates(bool inferHolds, EscapeRule escapeRule);

} // namespace shell

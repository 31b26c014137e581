// The key states the game's queries read, and the one door by which every
// key source feeds them: the terminal's bytes, the X keyboard's looks and
// the console's keycodes all come in through `feedKeyStates`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/6_pieces/terminal_input.h"

namespace posix {

// What a key source brings at a pump.
struct KeyNews {
    enum class Kind {
        TimePasses, // nothing new: queued changes are handed out, inferred holds end
        BytesRead,  // the terminal's bytes have been read into the input
        KeymapLook, // a look at a keymap source, the X keyboard (`look`)
        KeyEvent,   // a key event the source decoded itself (`key`)
        EveryKeyUp, // the keys' releases went elsewhere: start again from every key up
    };
    Kind kind = Kind::TimePasses;
    const KeymapLook* look = nullptr;
    const InputEvent* key = nullptr;
};

// The door. For the terminal's bytes, what they held besides keys (query
// replies, control keys) comes back to act on.
InputNotices feedKeyStates(const KeyNews& news, std::int64_t nowMs);

// Key states afresh for a source: holds inferred or not, and how a lone
// Escape byte is told.
void startKeyStates(bool inferHolds, EscapeRule escapeRule);
// As startKeyStates, keeping which keys were held (the source switched in play).
void switchKeyStates(bool inferHolds, EscapeRule escapeRule);

// The key states and the input as they stand, for the game's queries and
// the sources that look at them.
const TerminalInput& keyStates();
// The terminal's bytes come in here: room for `room` of them at the space
// returned; then `count` of them came.
unsigned char* keyInputSpace(std::size_t& room);
void keyInputReceived(std::size_t count, std::int64_t nowMs);
// While a query's answer is awaited: the replies and the control keys
// taken, other keys dropped; then all that is left dropped.
InputNotices skimKeyInput(std::int64_t nowMs);
void discardKeyInput();

} // namespace posix

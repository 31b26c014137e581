// Terminal input from bytes to key states, as one pure piece: the bytes a
// terminal sends and the times they arrived go in; key states, query
// replies and the control keys the terminal would have turned into signals
// come out. No system calls: the platform shell reads the terminal into it,
// and the tests and the fuzz target drive it directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/input_decoder.h"
#include "platform/posix/key_state_tracker.h"

// How a lone Escape byte is told from the start of a sequence.
enum class EscapeRule {
    // Plain terminals: the Escape key is a lone 0x1b, so a 0x1b that
    // nothing follows for the wait is the key, and a partial sequence that
    // waited that long is dropped.
    WaitThenKey,
    // The keyboard protocol sends the Escape key as a sequence of its own: a
    // 0x1b only ever starts one, however long the rest takes.
    NeverKey,
};

// On a plain terminal, the wait after a lone 0x1b. A key's bytes leave the
// terminal in one write but can arrive split over ssh or on a busy machine;
// read early, a split arrow would abandon the game. Half a second, tmux's
// own default, survives such links, and only Escape, which ends the game,
// pays for it.
constexpr std::int64_t loneEscapeWaitMs = 500;
// A tap of Escape can be over before its byte arrives; X saw it down this
// long before the byte, at most, for the byte to be that tap.
constexpr std::int64_t escapeSeenWithinMs = 100;

enum class ControlRequest { None, Interrupt, Quit, Suspend };

// The request a key event is under the protocol, where the terminal no
// longer turns Ctrl+C, Ctrl+\ and Ctrl+Z into signals itself.
ControlRequest controlRequestFor(const InputEvent& event);

// What a pump found besides key states.
struct InputNotices {
    bool flagsReply = false;      // "\x1b[?<flags>u"
    std::uint32_t flags = 0;      // ...and the flags it gave
    bool attributesReply = false; // "\x1b[?...c", the end of every query's answer
    ControlRequest control = ControlRequest::None;
};

struct TerminalInput {
    unsigned char pending[512] = {};
    std::size_t pendingLength = 0;
    std::size_t takenLength = 0; // the front of `pending` already made into events
    std::int64_t lastByteMs = 0;
    EscapeRule escapeRule = EscapeRule::WaitThenKey;
    // Inside a bracketed paste (left on by another program): text up to the
    // end marker, which holds no key, whatever sequences it contains.
    bool inPaste = false;
    // The terminal's last focus report said its window, or its tab, lost the
    // focus (reports are asked for only where the X keyboard is read).
    bool focusReportedOut = false;
    // When a look at the X keyboard last found Escape down: a lone 0x1b
    // that arrives about then is the Escape key at once, not after the wait.
    std::int64_t escapeSeenDownMs = INT64_MIN / 2;
    KeyStateTracker keys;
};

void resetTerminalInput(TerminalInput& input, bool inferHolds, EscapeRule escapeRule);

// Where bytes read from the terminal go, and how many fit there now.
unsigned char* inputSpace(TerminalInput& input);
std::size_t inputRoom(const TerminalInput& input);
// `count` bytes were just placed at inputSpace, at `nowMs`.
void inputReceived(TerminalInput& input, std::size_t count, std::int64_t nowMs);
// Copies bytes in, as much as fits; returns how many were taken.
std::size_t receiveInput(TerminalInput& input, const unsigned char* bytes, std::size_t count,
                         std::int64_t nowMs);

// Decodes what has arrived, as far as the key-state queue has room, feeds
// the key events to the tracker and lets time pass to `nowMs`. Bytes it
// cannot decode yet stay for the next pump.
InputNotices pumpInput(TerminalInput& input, std::int64_t nowMs);

// Decodes everything that has arrived for its replies and control keys
// alone, dropping the key events: for the waits on a query's answer, when
// the game is not looking at keys.
InputNotices skimInput(TerminalInput& input, std::int64_t nowMs);

// Drops whatever is waiting undecoded.
void discardInput(TerminalInput& input);

// A look at the X keyboard, for key states and for Escape.
void inputXKeyboard(TerminalInput& input, const XKeyboardLook& look, std::int64_t nowMs);

// The next complete event of what has arrived, taken from the input; false
// when nothing more is complete yet. Pastes are dropped whole. The pumps
// above are made of it; tests read the event stream through it.
bool takeInputEvent(TerminalInput& input, std::int64_t nowMs, InputEvent& event);
// Makes room for more: the bytes already taken leave the buffer.
void discardTakenInput(TerminalInput& input);

inline bool inputKeyDown(const TerminalInput& input, std::int32_t key) {
    return keyStateDown(input.keys, key);
}

// Terminal input from bytes to key states, as one pure piece: the bytes a
// terminal sends and the times they arrived go in; key states, query
// replies and the control keys the terminal would have turned into signals
// come out. No system calls: the platform shell reads the terminal into it,
// and the tests and the fuzz target drive it directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/6_pieces/input_decoder.h"
#include "platform/posix/6_pieces/key_state_tracker.h"

// How a lone Escape byte is told from the start of a sequence.
enum class EscapeRule {
    // Plain terminals: the Escape key is a lone 0x1b, so a 0x1b that
    // nothing follows for the wait is the key, and a partial sequence that
    // waited that long is dropped.
    WaitThenKey,
    // Inside a multiplexer (tmux, GNU screen, dvtm), which writes every key
    // to its pane whole: a lone 0x1b that nothing follows for
    // restOfAKeyWithinMs is the Escape key. It holds back a lone Escape and
    // writes a key that comes soon after with it, as Meta with that key: an
    // Escape before a key of the game in one read is Escape, then that key
    // (its own Alt+arrow is CSI 1;3). In all else as WaitThenKey.
    WholeKeys,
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

// Whether the game runs inside tmux, GNU screen or dvtm, by their variables
// (TMUX, STY) and TERM, each null where unset. The shell asks once.
bool insideMultiplexer(const char* tmux, const char* sty, const char* term);

// The answer to XTVERSION ("\x1b[>0q") is a DCS string, "\x1bP>|" and the
// terminal's name and version, then ST: tmux answers it even where neither
// its variable nor TERM tells (sudo drops TMUX), "tmux 3.3a". This much of
// the name is kept.
constexpr std::size_t longestVersionText = 63;
// Whether such a name is a multiplexer's: tmux, GNU screen or dvtm, which
// write every key to the game whole.
bool versionNamesAMultiplexer(const char* versionText);

// A paste on a terminal that does not bracket it comes as plain text, a
// write of it at a time. What no typing of the game's keys holds marks it:
// a character that is no key of the game (a letter, a digit, punctuation, a
// line feed). Never the count or the speed of characters: a stalled link
// or a game held up a moment delivers many keys at once. A read with such a
// character is pasted, its characters no keys (its control keys still
// act), and so are the characters of reads that follow it this closely,
// the rest of the same paste (its chunks come back to back).
constexpr std::int64_t pasteGoesOnWithinMs = 50;
// A bracketed paste whose end marker never comes (a relay dropped it, the
// terminal was killed mid-paste) is over once its bytes have stopped this
// long; inside one, control keys and keys sent as sequences act at once.
constexpr std::int64_t unendedPasteQuietMs = 500;

// A key's bytes leave the terminal in one write, and a link that splits
// them sends the rest within a few milliseconds (20 at most measured): an
// Escape byte the rest of a key follows this soon is Alt with that key, or
// the start of its sequence. A hand presses no key this soon after Escape
// (inputmodel::escapeThenKeyAtLeastMs in the tests).
constexpr std::int64_t restOfAKeyWithinMs = 30;

// Strings from the terminal (a late answer to another program's query, a
// title report) run to their end; one that never ends is over after this
// many bytes, or once its bytes have stopped for the wait a split sequence
// is given, and what follows counts again.
constexpr std::size_t longestString = 4096;
constexpr std::int64_t unendedStringQuietMs = loneEscapeWaitMs;

// Escape then Enter is how a player leaves: an Enter taken this soon after
// the Escape before it is the end prompt's, not a key of play.
constexpr std::int64_t enterForThePromptWithinMs = 1000;

enum class ControlRequest { None, Interrupt, Quit, Suspend };

// The request a key event is under the protocol, where the terminal no
// longer turns Ctrl+C, Ctrl+\ and Ctrl+Z into signals itself.
ControlRequest controlRequestFor(const InputEvent& event);

// What a pump found besides key states.
struct InputNotices {
    bool flagsReply = false;      // "\x1b[?<flags>u"
    std::uint32_t flags = 0;      // ...and the flags it gave
    bool attributesReply = false; // "\x1b[?...c", the end of every query's answer
    bool versionReply = false;    // "\x1bP>|name version\x1b\\": see terminalVersion
    ControlRequest control = ControlRequest::None;
};

// The answer to a keyboard protocol query (its flags, then the device
// attributes that end it) that came after the game stopped waiting for it:
// a busy machine or a slow link can hold it up well past the wait. Gathered
// from what the pumps notice until the attributes reply has come.
struct LateProtocolAnswer {
    bool awaited = false; // a query's wait ended before its answer did
    bool flagsGiven = false;
    std::uint32_t flags = 0;
};

// Takes what one pump noticed into the late answer awaited; true once that
// answer is whole (its attributes reply came), and no longer awaited.
bool lateAnswerCompleted(LateProtocolAnswer& late, const InputNotices& notices);

constexpr std::size_t noPosition = static_cast<std::size_t>(-1);

struct TerminalInput {
    // As much as the kernel's own line buffer: a burst of keys the game has
    // not played yet waits here, not in the terminal, so that a control key
    // behind it is read.
    unsigned char pending[4096] = {};
    std::size_t pendingLength = 0;
    std::size_t takenLength = 0; // the front of `pending` already made into events
    std::int64_t lastByteMs = 0;
    EscapeRule escapeRule = EscapeRule::WaitThenKey;
    // Inside a bracketed paste: text up to the end marker, which holds no
    // key, whatever sequences it contains.
    bool inPaste = false;
    // Inside a string from the terminal: no key up to its end.
    bool inString = false;
    bool stringEndsAtBell = false; // an OSC string, which BEL ends too
    bool stringIsDcs = false;
    bool versionAnswered = false; // the string just ended was an XTVERSION answer
    std::size_t stringLength = 0;
    // The front of the string's text, for the answer to XTVERSION.
    char stringText[longestVersionText + 1] = {};
    // The latest XTVERSION answer's text ("tmux 3.3a"), empty before one
    // came; kept across resets, as the terminal it names stays the same.
    char terminalVersion[longestVersionText + 1] = {};
    // The last byte of a read that ended on a lone 0x1b (or a 0x1b and a
    // string's introducer), where the next read did not go on with a
    // sequence: up to here is a key of its own, the Escape key (or Alt with
    // that one), never Alt with what came later.
    std::size_t keyEndsAt = noPosition;
    // Plain text pasted without brackets, from `pastedFrom` up to
    // `pastedTo` in `pending`; when the latest such read came.
    std::size_t pastedFrom = 0;
    std::size_t pastedTo = 0;
    std::int64_t lastPastedMs = INT64_MIN / 2;
    // Control keys ahead of a full queue were found up to here in `pending`,
    // and all of it up to `lookedAheadTo` was looked through.
    std::size_t controlsFoundTo = 0;
    std::size_t lookedAheadTo = 0;
    // The latest Escape press played, and whether an Enter press came after it.
    std::int64_t lastEscapeMs = INT64_MIN / 2;
    bool enterAfterEscape = false;
    // The terminal's last focus report said its window, or its tab, lost the
    // focus (reports are asked for only where the X keyboard is read).
    bool focusReportedOut = false;
    // When a look at the X keyboard last found Escape down: a lone 0x1b
    // that arrives about then is the Escape key at once, not after the wait.
    std::int64_t escapeSeenDownMs = INT64_MIN / 2;
    KeyStateTracker keys;
};

void resetTerminalInput(TerminalInput& input, bool inferHolds, EscapeRule escapeRule);
// As a reset, for a new key source found while keys may be held (the
// protocol's answer came late): a key held across the switch goes on as
// that hold when its repeats come, no new press.
void switchKeySource(TerminalInput& input, bool inferHolds, EscapeRule escapeRule);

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
// cannot decode yet stay for the next pump. The control keys are found
// even behind a full queue.
InputNotices pumpInput(TerminalInput& input, std::int64_t nowMs);

// Decodes everything that has arrived for its replies and control keys
// alone, dropping the key events: for the waits on a query's answer, when
// the game is not looking at keys.
InputNotices skimInput(TerminalInput& input, std::int64_t nowMs);

// Escape, then Enter: the Enter is for the end prompt, if play ends at
// `nowMs`.
bool enterFollowedTheEscape(const TerminalInput& input, std::int64_t nowMs);

// Drops whatever is waiting undecoded.
void discardInput(TerminalInput& input);

// A look at the X keyboard, for key states and for Escape.
void inputKeymapLook(TerminalInput& input, const KeymapLook& look, std::int64_t nowMs);

// The next complete event of what has arrived, taken from the input; false
// when nothing more is complete yet. Pastes and strings from the terminal
// are dropped whole. The pumps
// above are made of it; tests read the event stream through it.
bool takeInputEvent(TerminalInput& input, std::int64_t nowMs, InputEvent& event);
// Makes room for more: the bytes already taken leave the buffer.
void discardTakenInput(TerminalInput& input);

// A multiplexer answered XTVERSION (its answer may come late, or never).
bool aMultiplexerAnswered(const TerminalInput& input);

inline bool inputKeyDown(const TerminalInput& input, std::int32_t key) {
    return keyStateDown(input.keys, key);
}

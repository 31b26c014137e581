// The modes the game puts the terminal in: one table, each mode with what
// sets it, what undoes it, whether its undo awaits a reply and the bit the
// guardian knows it by. The set-up, the two give-backs, the crash undo and
// the guardian all read it. Pure data and pure decisions: what is in force
// is a set of modes, and the guardian's state byte and the bytes a crash
// writes follow from that set alone. Every escape sequence the terminal
// layer writes is spelled here, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace escape {

template <std::size_t Length> struct Text {
    char bytes[Length] = {};
    constexpr std::string_view view() const {
        return {bytes, Length - 1};
    }
};

template <std::size_t A, std::size_t B>
constexpr Text<A + B - 1> joined(const char (&a)[A], const char (&b)[B]) {
    Text<A + B - 1> text;
    for (std::size_t i = 0; i + 1 < A; ++i) {
        text.bytes[i] = a[i];
    }
    for (std::size_t i = 0; i < B; ++i) {
        text.bytes[A - 1 + i] = b[i];
    }
    return text;
}

// A repaint is one synchronized update: the terminal shows it whole.
inline constexpr char syncBegin[] = "\x1b[?2026h";
inline constexpr char syncEnd[] = "\x1b[?2026l";
inline constexpr char clearScreen[] = "\x1b[H\x1b[2J\x1b[3J";
inline constexpr char hideCursor[] = "\x1b[?25l";
inline constexpr char showCursor[] = "\x1b[?25h";
// Focus reports ("\x1b[I", "\x1b[O"), where the X keyboard is read: X's
// focus is the window's, not the tab's.
inline constexpr char focusReportsOn[] = "\x1b[?1004h";
inline constexpr char focusReportsOff[] = "\x1b[?1004l";
// Pastes wrapped in "\x1b[200~" ... "\x1b[201~", so that they are dropped
// whole, not played key by key.
inline constexpr char bracketedPasteOn[] = "\x1b[?2004h";
inline constexpr char bracketedPasteOff[] = "\x1b[?2004l";
// The device attributes, which every terminal answers: its reply closes
// every wait for an answer.
inline constexpr char attributesQuery[] = "\x1b[c";
// The keyboard protocol's flags in force, asked before the attributes.
inline constexpr char flagsQuery[] = "\x1b[?u";
inline constexpr auto protocolQuery = joined(flagsQuery, attributesQuery);
// The terminal's name and version (XTVERSION), answered "\x1bP>|tmux 3.3a\x1b\\":
// tmux says who it is even where neither TMUX nor TERM does (sudo drops TMUX).
inline constexpr char versionQuery[] = "\x1b[>0q";
// At start: the flags, the name, then the attributes that end both answers.
inline constexpr auto flagsAndVersion = joined(flagsQuery, versionQuery);
inline constexpr auto startQuery = joined(flagsAndVersion.bytes, attributesQuery);
// Report press, repeat and release of every key, modifier keys included.
inline constexpr char flagsPush[] = "\x1b[>11u";
// The explicit ";1" and the pop both matter: terminals differ.
inline constexpr char flagsPop[] = "\x1b[=0;1u\x1b[<u";
// For the end prompt on a terminal found with flags of its own: plain keys,
// so that Enter is "\r" and Ctrl+C a signal.
inline constexpr char plainKeysPush[] = "\x1b[>0u";
inline constexpr char plainKeysPop[] = "\x1b[<u";

} // namespace escape

// The state byte the guardian reads: what the game has in force now.
namespace guarded {
constexpr std::uint8_t rawSettings = 1;      // the game's raw settings are set
constexpr std::uint8_t flagsPushed = 2;      // one keyboard flag set is pushed
constexpr std::uint8_t cursorHidden = 4;     // the cursor is hidden
constexpr std::uint8_t syncOpen = 8;         // a synchronized update is open
constexpr std::uint8_t focusReports = 16;    // the terminal reports its focus
constexpr std::uint8_t consoleKeycodes = 32; // a console's keyboard sends keycodes
constexpr std::uint8_t bracketedPaste = 64;  // the terminal brackets pastes
} // namespace guarded

// The modes, in the order they are undone: the console's keyboard first (a
// raw keyboard is a dead one), the settings last.
enum class Mode : std::uint8_t {
    ConsoleKeycodes,
    SyncUpdate,
    PlainKeysForPrompt,
    KeyboardFlags,
    // The push onto flags another program left: an extra pop would take
    // theirs, so it is told only once it is made.
    KeyboardFlagsOverAnother,
    CursorHidden,
    FocusReports,
    BracketedPaste,
    RawSettings,
};
inline constexpr int modeCount = 9;

enum class MadeBy : std::uint8_t {
    Bytes,     // the ledger writes them
    TheOutput, // they travel with the screen's bytes, in the output stream
    ACall,     // a system call: tcsetattr, the console's ioctl
};

// Undoing a change twice is harmless for all but the keyboard flags, where
// an extra pop takes away a flag set that is not ours: so every change is
// told before it is made, but a push onto flags another program left.
enum class Told : std::uint8_t { BeforeItIsMade, AfterItIsMade };

struct ModeEntry {
    Mode mode;
    MadeBy madeBy;
    std::string_view set;  // empty where a call makes it
    std::string_view undo; // empty where a call undoes it
    // In front, the undo is followed by the device attributes query, whose
    // answer is read before line mode comes back: the releases in flight
    // come before it, so none is typed into the shell.
    bool undoAwaitsReply;
    std::uint8_t guardianBit;
    // The guardian writes this undo for its bit (one per bit).
    bool guardianWritesIt;
    Told told;
    // A crash writes the undo even when the mode is not known in force.
    bool crashUndoesItAnyway;
};

inline constexpr ModeEntry modeLedger[modeCount] = {
    {Mode::ConsoleKeycodes,
     MadeBy::ACall,
     {},
     {},
     false,
     guarded::consoleKeycodes,
     false,
     Told::BeforeItIsMade,
     false},
    // A repaint cut short by a crash may have left its update open.
    {Mode::SyncUpdate, MadeBy::TheOutput, escape::syncBegin, escape::syncEnd, false,
     guarded::syncOpen, true, Told::BeforeItIsMade, true},
    {Mode::PlainKeysForPrompt, MadeBy::Bytes, escape::plainKeysPush, escape::plainKeysPop, false,
     guarded::flagsPushed, false, Told::AfterItIsMade, false},
    {Mode::KeyboardFlags, MadeBy::Bytes, escape::flagsPush, escape::flagsPop, true,
     guarded::flagsPushed, true, Told::BeforeItIsMade, false},
    {Mode::KeyboardFlagsOverAnother, MadeBy::Bytes, escape::flagsPush, escape::flagsPop, true,
     guarded::flagsPushed, false, Told::AfterItIsMade, false},
    {Mode::CursorHidden, MadeBy::Bytes, escape::hideCursor, escape::showCursor, false,
     guarded::cursorHidden, true, Told::BeforeItIsMade, false},
    {Mode::FocusReports, MadeBy::Bytes, escape::focusReportsOn, escape::focusReportsOff, false,
     guarded::focusReports, true, Told::BeforeItIsMade, false},
    {Mode::BracketedPaste, MadeBy::Bytes, escape::bracketedPasteOn, escape::bracketedPasteOff,
     false, guarded::bracketedPaste, true, Told::BeforeItIsMade, false},
    {Mode::RawSettings,
     MadeBy::ACall,
     {},
     {},
     false,
     guarded::rawSettings,
     false,
     Told::BeforeItIsMade,
     false},
};

constexpr const ModeEntry& entryFor(Mode mode) {
    return modeLedger[static_cast<int>(mode)];
}

// Which modes are in force, one bit per mode.
using ModeSet = std::uint16_t;
constexpr ModeSet modeBit(Mode mode) {
    return static_cast<ModeSet>(1u << static_cast<int>(mode));
}

// On the way out, key releases already in flight, and the reply that closes
// them, are waited for this long.
inline constexpr int replyWaitOnTheWayOutMs = 1000;

std::uint8_t guardedStateOf(ModeSet inForce);

// What a crash handler writes to undo the modes in force, part by part, and
// what is still in force after each part: if only some of it gets out, the
// guardian learns exactly what is left. The console's keyboard and the
// settings are undone by calls, apart from these bytes.
struct CrashUndo {
    char bytes[64] = {};
    std::size_t length = 0;
    std::size_t partEnds[modeCount] = {};
    std::uint8_t stateAfter[modeCount] = {};
    int parts = 0;
    std::uint8_t stateBefore = 0; // all of it still in force
    bool awaitsReply = false;     // a query is among it, or was asked before
};
// `replyAwaited`: a query asked earlier has not been answered yet.
CrashUndo crashUndoFor(ModeSet inForce, bool replyAwaited);

// The guardian's bytes for a state byte: the undo of each bit in force, in
// the ledger's order, less the waits for replies (the guardian cannot read
// the terminal).
struct GuardianBytes {
    char bytes[64] = {};
    std::size_t length = 0;
};
GuardianBytes guardianBytesFor(std::uint8_t state);

// The thin shell of system calls around the pure input pieces: the one
// record of the terminal as the game has set it, and the shell's functions,
// grouped by the file that holds them. Only the shell's own files include
// this header.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>

#include "platform/posix/pieces/job_rules.h"
#include "platform/posix/pieces/terminal_input.h"

namespace shell {

constexpr std::size_t screenCopyCapacity = 8192;

// What a crash handler writes to undo the terminal modes in force, part by
// part, and what is still in force after each part: if only some of it gets
// out, the guardian learns exactly what is left.
struct EmergencyUndo {
    char bytes[64] = {};
    std::size_t length = 0;
    std::size_t partEnds[5] = {};
    std::uint8_t stateAfter[5] = {};
    int parts = 0;
    std::uint8_t stateBefore = 0; // all of it still in force
    bool awaitsReply = false;     // a query is among it, or was asked before
};

struct Terminal {
    int fd = -1;
    pid_t gameGroup = 0;
    pid_t shellGroup = 0; // the shell that started the game, 0 for none
    termios original{};
    bool rawMode = false;
    bool protocolSupported = false;  // answered the flags query at start
    std::uint32_t flagsFound = 0;    // the flags in force when the game came
    bool protocolOn = false;         // our flags pushed
    bool plainKeysForPrompt = false; // flags 0 pushed for the end prompt
    bool cursorHidden = false;
    bool focusReportsOn = false; // the terminal reports its focus (for the X keyboard)
    bool bracketedPaste = false; // pastes come bracketed, to be dropped whole
    // Inside tmux or GNU screen, which write every key to the game whole.
    bool multiplexed = false;
    // The player pressed Escape, then Enter, before play ended: that Enter
    // is the end prompt's.
    bool enterForPrompt = false;

    // A repaint is one synchronized update: its start is in the output, its
    // end not yet (`syncOpen`), or its end waits in the output to be written
    // (`syncEndQueued`); the terminal may be inside it (`syncOnTerminal`)
    // from the first write of any of it until a write of its end completes.
    bool syncOpen = false;
    bool syncEndQueued = false;
    bool syncOnTerminal = false;
    bool replyAwaited = false; // a device attributes query whose answer is not read yet
    // The answer to the protocol's query, where it did not come in time; and
    // whether play has started, from when no late answer is taken up.
    LateProtocolAnswer lateAnswer;
    bool playStarted = false;
    // The program is ending: a terminal with no room for output is given up on.
    bool neverWaitForRoom = false;
    // Standard output is the controlling terminal itself: written through
    // the game's own non-blocking descriptor of it, each repaint one
    // synchronized update.
    bool stdoutIsTerminal = false;
    bool exitHookInstalled = false;
    int outputError = 0; // errno of the first failed write to standard output

    TerminalInput input;
    std::int64_t lastReadUs = INT64_MIN / 2;
    // The time of the latest key query, which the game clock reads.
    std::int64_t lastQueryMs = -1;

    // What the terminal shows since the last clear, to paint again after a
    // suspend.
    char screenCopy[screenCopyCapacity] = {};
    std::size_t screenCopyLength = 0;

    // The crash handler's undo, rebuilt outside handlers at every change:
    // in the copy not in use, then switched to, so that a crash in the middle
    // of a rebuild still finds a whole one.
    EmergencyUndo emergency[2];
    volatile sig_atomic_t emergencyInUse = 0;
};

extern Terminal terminal;

template <std::size_t N> constexpr std::size_t textLength(const char (&)[N]) {
    return N - 1;
}

// ---- time (posix_platform.cpp) ----
std::int64_t monotonicMicros();
std::int64_t millisSinceStart();
extern const std::int64_t processStartUs;

// ---- output (terminal_output.cpp) ----
// Writes everything, or gives up: on an error, on a descriptor that would
// block while the program is ending, or when a termination signal comes
// while a write waits for room (a terminal that stopped reading).
bool writeAll(int fd, const char* bytes, std::size_t length);
// Where standard output goes out: the terminal's own descriptor when it is
// the controlling terminal.
int outputDescriptor();
bool writeToTerminal(const char* bytes, std::size_t length);
// The update's end goes out with the rest of the repaint, in one write.
void finishScreenUpdate();
// Nothing more of the game is shown: what waits is dropped, and an update
// the terminal may be inside is closed, if `closeIt`, without blocking.
void dropUnshownOutput(bool closeIt);
// Paints again what the terminal showed before a stop.
void repaintScreenCopy();
// Output that cannot be written is a failure, not a game played blind.
void failOnOutputError();

// ---- terminal modes and their undo (terminal_modes.cpp) ----
bool enterRawMode();
// Sets the terminal up for play; also after a suspend.
void setUpTerminal();
// Gives the terminal back as it was found. Safe to run more than once; does
// nothing that could block for long once a termination signal has come.
// A game that is not in the foreground touches only what is still its own:
// with the shell in front, it undoes its own modes, puts the settings back
// only if they are still the game's, and neither reads nor drops input;
// with a third program in front, it touches nothing.
void restoreTerminal();
// Who holds the terminal now.
TerminalHolder currentHolder();
// Every change to the terminal ends here: the crash restore and the
// guardian learn what is in force now.
void noteTerminalChange();
// Writes a query whose answer must be read before the terminal is given back.
bool askTerminal(const char* query, std::size_t length);
struct FlagsAnswer {
    bool given = false;
    std::uint32_t flags = 0;
    bool whole = false; // the device attributes reply that ends it came
};
FlagsAnswer awaitReply(int timeoutMs);
// Asks whether the terminal speaks the keyboard protocol; after raw mode.
void askForTheProtocol();
// An answer to the protocol's query that came after its wait, if whole with
// these notices, is taken up as if it had come in time: the flags pushed, or
// those in force adopted; keys start again from every key up. Only before
// play starts.
void takeUpALateProtocolAnswer(const InputNotices& notices);
// Play starts: from here a late answer is dropped, for it would change what
// a key held in play means.
void notePlayStarted();
// The terminal's window and tab focus reported, for the X keyboard.
void askForFocusReports();
// Plain keys for the end prompt on a terminal found with flags of its own.
void pushPlainKeysForPrompt();
// Runs inside a crash handler: async-signal-safe calls only. What it cannot
// give back, the guardian learns is still in force.
void emergencyRestore();

// ---- signals and job control (signals_and_jobs.cpp) ----
bool terminating();
int terminationSignal();
// A descriptor that becomes readable once a termination signal has come:
// every wait that could block polls it too. -1 before set-up.
int terminationWakeDescriptor();
bool makeTerminationWake();
// The group of the shell that started the game, read off its ancestors;
// 0 where no shell did.
pid_t shellGroupAtStart();
// Catches the signals the game acts on, but those ignored at start.
void installSignalHandlers();
void installTerminationHandlers();
// Every signal the game took goes back to the disposition found at start.
void putSignalsBackAsFound();
// False when a termination signal came while waiting, or when the game is
// in the background of a group nobody can bring forward (then
// `nobodyCanBringItForward` says so).
bool waitForForeground();
bool nobodyCanBringItForward();
void actOnControlRequest(ControlRequest request);
// Suspends, continues and dies as the signals that came ask.
void actOnSignals();
[[noreturn]] void dieBySignal(int signal);

} // namespace shell

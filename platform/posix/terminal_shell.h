// The thin shell of system calls around the pure input pieces: the one
// record of the terminal as the game has set it, and the shell's functions,
// grouped by the file that holds them. Only the shell's own files include
// this header.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>

#include "platform/posix/terminal_input.h"

namespace shell {

constexpr std::size_t screenCopyCapacity = 8192;

struct Terminal {
    int fd = -1;
    termios original{};
    bool rawMode = false;
    bool protocolSupported = false;  // answered the flags query at start
    std::uint32_t flagsFound = 0;    // the flags in force when the game came
    bool protocolOn = false;         // our flags pushed
    bool trueReleases = false;       // the pushed flags report releases and every key
    bool plainKeysForPrompt = false; // flags 0 pushed for the end prompt
    bool cursorHidden = false;
    bool syncOpen = false;      // the repaint being written is an update
    bool syncBeginSent = false; // ...and its start has gone out without its end
    bool replyAwaited = false;  // a device attributes query whose answer is not read yet
    // The program is ending: a terminal with no room for output is given up on.
    bool neverWaitForRoom = false;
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

    // What a crash handler writes to undo our terminal modes, and whether a
    // reply must then be read; rebuilt outside handlers at every change.
    char emergencyBytes[64] = {};
    volatile std::size_t emergencyLength = 0;
    volatile sig_atomic_t emergencyAwaitsReply = 0;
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
// block while the program is ending, or when a termination signal
// interrupts a write that blocks (a terminal that stopped reading).
bool writeAll(int fd, const char* bytes, std::size_t length);
bool writeToTerminal(const char* bytes, std::size_t length);
// The update's end goes out with the rest of the repaint, in one write.
void finishScreenUpdate();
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
void restoreTerminal();
// Every change to the terminal ends here: the crash restore and the
// guardian learn what is in force now.
void noteTerminalChange();
// Writes a query whose answer must be read before the terminal is given back.
bool askTerminal(const char* query, std::size_t length);
struct FlagsAnswer {
    bool given = false;
    std::uint32_t flags = 0;
};
FlagsAnswer awaitReply(int timeoutMs);
// Asks whether the terminal speaks the keyboard protocol; after raw mode.
void askForTheProtocol();
// Plain keys for the end prompt on a terminal found with flags of its own.
void pushPlainKeysForPrompt();
// Runs inside a crash handler: async-signal-safe calls only.
void emergencyRestore();

// ---- signals and job control (signals_and_jobs.cpp) ----
bool terminating();
int terminationSignal();
void installSignalHandlers();
void installTerminationHandlers();
void restoreDefaultSignalHandlers();
// False when a termination signal came while waiting.
bool waitForForeground();
void actOnControlRequest(ControlRequest request);
// Suspends, continues and dies as the signals that came ask.
void actOnSignals();
[[noreturn]] void dieBySignal(int signal);

// ---- keys from the terminal (terminal_keys.cpp) ----
bool readTerminal(std::int64_t nowMs);
void pumpTerminalInput();

} // namespace shell

// The platform on POSIX terminals: keys come from the controlling terminal,
// turned into key states by the pure input piece beside this file. This
// file holds the services the game calls; the shell around them is split
// by concern: terminal modes and their undo, signals and job control,
// output, and keys.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/key_source.h"
#include "platform/output_stream.h"
#include "platform/platform.h"
#include "platform/posix/terminal_guardian.h"
#include "platform/posix/terminal_shell.h"

namespace shell {

Terminal terminal;

std::int64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

const std::int64_t processStartUs = monotonicMicros();

std::int64_t millisSinceStart() {
    return (monotonicMicros() - processStartUs) / 1000;
}

namespace {

void restoreAtExit() {
    restoreTerminal();
    dismissGuardian();
}

void tellPlayer(const char* sentence) {
    std::fputs(sentence, stderr);
    std::fputc('\n', stderr);
}

// A program started with descriptors 0 to 2 closed would get the terminal as
// one of them from its first open. Puts /dev/null in the gaps; false when
// standard output was among them, for there is then nowhere to show the game.
bool standardDescriptorsSafe() {
    bool outputWasOpen = true;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        outputWasOpen = outputWasOpen && fd != STDOUT_FILENO;
        const int opened = open("/dev/null", O_RDWR);
        if (opened != fd && opened >= 0) {
            close(opened);
            return false;
        }
    }
    return outputWasOpen;
}

void closeTerminal() {
    restoreTerminal();
    dismissGuardian();
    restoreDefaultSignalHandlers();
    close(terminal.fd);
    terminal.fd = -1;
}

} // namespace

} // namespace shell

using namespace shell;

// Before it answers, a key query shows the player everything written so
// far, acts on the signals that came, and takes in what the terminal sent.
bool isKeyDown(std::int32_t virtualKey) {
    finishScreenUpdate();
    actOnSignals();
    pumpTerminalInput();
    return inputKeyDown(terminal.input, virtualKey);
}

// The clock tells the time of the latest key query. A frame reads the clock
// twice, right after its keyboard step and again after the clock update: a
// live clock would let the milliseconds that turn between those two
// readings fall into no frame (a seventh of all time, measured here, since
// a frame lasts well under a microsecond), and the game clock would lag. Read
// at the query, both readings agree and every millisecond is counted once.
std::int32_t clockMillis() {
    const std::int64_t millis =
        terminal.lastQueryMs >= 0 ? terminal.lastQueryMs : millisSinceStart();
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(millis));
}

int readChar() {
    failOnOutputError();
    // A terminal found with keyboard flags of its own (left by another
    // program) would send Enter as "\x1b[13u" and Ctrl+C as a sequence too,
    // and the prompt would never end: plain keys while it waits.
    const bool plainKeys =
        terminal.fd >= 0 && terminal.flagsFound != 0 && isatty(STDIN_FILENO) == 1;
    if (!plainKeys) {
        return std::getchar();
    }
    installTerminationHandlers();
    pushPlainKeysForPrompt();
    const int character = std::getchar(); // a termination signal ends the read
    restoreTerminal();
    if (terminating()) {
        dieBySignal(terminationSignal());
    }
    restoreDefaultSignalHandlers();
    return character;
}

bool beginPlay() {
    if (!standardDescriptorsSafe()) {
        tellPlayer("quorvel: standard output is closed, so there is nowhere to show the game.");
        return false;
    }
    terminal.stdoutIsTerminal = isatty(STDOUT_FILENO) == 1;
    // Non-blocking: the raw settings make reads return at once, but a game
    // stopped from outside (SIGSTOP) may be continued with line mode back in
    // force, and its next read must not wait there for a whole line.
    terminal.fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (terminal.fd < 0) {
        tellPlayer("quorvel: no terminal to play in: it reads the keyboard of its controlling "
                   "terminal, and this process has none.");
        return false;
    }
    if (!terminal.exitHookInstalled) {
        std::atexit(restoreAtExit);
        terminal.exitHookInstalled = true;
    }
    installSignalHandlers();
    // The settings are read in the foreground: in the background they may
    // be the shell's own, set for its line editor.
    if (!waitForForeground()) {
        dieBySignal(terminationSignal());
    }
    if (tcgetattr(terminal.fd, &terminal.original) != 0) {
        closeTerminal();
        tellPlayer("quorvel: the controlling terminal cannot be set up for play.");
        return false;
    }
    // Before the first change: it follows every one from here on.
    startGuardian(terminal.original);
    if (!enterRawMode()) {
        closeTerminal();
        tellPlayer("quorvel: the controlling terminal cannot be set up for play.");
        return false;
    }
    askForTheProtocol();
    setUpTerminal();
    actOnSignals();
    return true;
}

void endPlay() {
    restoreTerminal();
    if (terminating()) {
        dieBySignal(terminationSignal());
    }
    restoreDefaultSignalHandlers();
}

KeySource keySource() {
    if (terminal.fd < 0) {
        return KeySource::None;
    }
    return terminal.trueReleases ? KeySource::KeyboardProtocol : KeySource::InferredHolds;
}

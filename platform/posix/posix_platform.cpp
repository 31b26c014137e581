// The platform on POSIX terminals: keys come from the controlling terminal,
// turned into key states by the pure input piece beside this file. This
// file holds the services the game calls; the shell around them is split
// by concern: terminal modes and their undo, signals and job control,
// output, and keys.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/key_source.h"
#include "platform/output_stream.h"
#include "platform/platform.h"
#include "platform/posix/1_play/job_control.h"
#include "platform/posix/1_play/way_out.h"
#include "platform/posix/2_terminal/terminal_modes.h"
#include "platform/posix/2_terminal/terminal_output.h"
#include "platform/posix/3_keys/key_source_chooser.h"
#include "platform/posix/3_keys/key_states.h"
#include "platform/posix/4_device/clock.h"
#include "platform/posix/4_device/signal_flags.h"
#include "platform/posix/4_device/terminal_device.h"
#include "platform/posix/4_device/terminal_ledger.h"
#include "platform/posix/5_guardian/terminal_guardian.h"

namespace posix {

namespace {

bool exitHookInstalled = false;
// The player pressed Escape, then Enter, before play ended: that Enter is
// the end prompt's.
bool enterForPrompt = false;

void restoreAtExit() {
    giveBack(End::AtExit);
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

// Standard output is the controlling terminal itself, not a file, a pipe or
// another terminal: only there do repaints go out as synchronized updates,
// whose end the way out can always write where their start went.
bool outputIsTheTerminal() {
    // The session a terminal answers for is ours only on our controlling one.
    return isatty(STDOUT_FILENO) == 1 && tcgetsid(STDOUT_FILENO) == getsid(0);
}

// The end prompt's read, once a termination signal can end it: it waits for
// input or for that signal, whichever comes first, and reads as getchar
// would, a whole line at a time.
int readCharUnlessTerminating() {
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {terminationWakeDescriptor(), POLLIN, 0}};
    while (!terminating()) {
        if (poll(waits, waits[1].fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
            return EOF;
        }
        if (terminating()) {
            break;
        }
        if ((waits[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            unsigned char line[BUFSIZ];
            const ssize_t got = read(STDIN_FILENO, line, sizeof line);
            if (got > 0) {
                return line[0];
            }
            if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                return EOF;
            }
        }
    }
    return EOF;
}

} // namespace

} // namespace posix

using namespace posix;

// Before it answers, a key query shows the player everything written so
// far, acts on the signals that came, and takes in what the terminal sent.
bool isKeyDown(std::int32_t virtualKey) {
    finishScreenUpdate();
    actOnSignals();
    pumpKeySources();
    takeUpALateProtocolAnswer();
    return inputKeyDown(keyStates(), virtualKey);
}

// The clock tells the time of the latest key query. A frame reads the clock
// twice, right after its keyboard step and again after the clock update: a
// live clock would let the milliseconds that turn between those two
// readings fall into no frame (a seventh of all time, measured here, since
// a frame lasts well under a microsecond), and the game clock would lag. Read
// at the query, both readings agree and every millisecond is counted once.
std::int32_t clockMillis() {
    // The level screen reads no clock; the game loop reads it in every
    // frame, from the first: the first reading marks the start of play.
    notePlayStarted();
    const std::int64_t millis = lastKeyQueryMs() >= 0 ? lastKeyQueryMs() : millisSinceStart();
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(millis));
}

int readChar() {
    endOnOutputError();
    if (enterForPrompt && terminalFd() >= 0 && isatty(STDIN_FILENO) == 1) {
        enterForPrompt = false;
        return '\n';
    }
    // A terminal found with keyboard flags of its own (left by another
    // program) would send Enter as "\x1b[13u" and Ctrl+C as a sequence too,
    // and the prompt would never end: plain keys while it waits.
    const bool plainKeys = terminalFd() >= 0 && flagsFound() != 0 && isatty(STDIN_FILENO) == 1;
    if (!plainKeys) {
        return std::getchar();
    }
    installTerminationHandlers();
    pushPlainKeysForPrompt();
    const int character = readCharUnlessTerminating();
    giveBack(End::PromptOver);
    return character;
}

bool beginPlay() {
    if (!standardDescriptorsSafe()) {
        tellPlayer("quorvel: standard output is closed, so there is nowhere to show the game.");
        return false;
    }
    if (!openTerminal()) {
        tellPlayer("quorvel: no terminal to play in: it reads the keyboard of its controlling "
                   "terminal, and this process has none.");
        return false;
    }
    noteOutputIsTheTerminal(outputIsTheTerminal());
    noteGroups(getpgrp(), shellGroupAtStart());
    makeTerminationWake();
    if (!exitHookInstalled) {
        std::atexit(restoreAtExit);
        exitHookInstalled = true;
    }
    installSignalHandlers(onCrashSignal);
    // The settings are read in the foreground: in the background they may
    // be the shell's own, set for its line editor.
    if (!waitForForeground()) {
        if (terminating()) {
            endTheProcess(End::Signal, terminationSignal());
        }
        giveBack(End::StartRefused);
        tellPlayer("quorvel: the game was started in the background where nothing can bring it "
                   "to the foreground (no shell is left to run fg), so it cannot be played.");
        return false;
    }
    if (!readSettingsFound()) {
        giveBack(End::StartRefused);
        tellPlayer("quorvel: the controlling terminal cannot be set up for play.");
        return false;
    }
    // The keyboard read as keycodes (the Linux console's), where it may be.
    const bool keycodes = findKeySources();
    // Before the first change: it follows every one from here on.
    const GuardianStart guardian =
        startGuardian(terminalFd(), settingsFound(), rawSettingsFrom(settingsFound(), keycodes),
                      keyboardModeFound(), shellGroup());
    if (guardian != GuardianStart::Guarding) {
        giveBack(End::StartRefused);
        tellPlayer(guardian == GuardianStart::NoDescriptors
                       ? "quorvel: too few file descriptors are allowed (ulimit -n: 8 at least) to "
                         "guard the terminal against a kill -9, so the game does not take it."
                       : "quorvel: no process can be started to guard the terminal against a "
                         "kill -9, so the game does not take it.");
        return false;
    }
    if (!enterRawMode()) {
        giveBack(End::StartRefused);
        tellPlayer("quorvel: the controlling terminal cannot be set up for play.");
        return false;
    }
    askForTheProtocol();
    setUpTerminal();
    // Where the terminal cannot say how long a key is held, X may.
    if (startKeySourcesWhereWanted()) {
        if (focusReportsWanted()) {
            askForFocusReports();
        }
        awaitKeySourcesFirstAnswer();
    }
    actOnSignals();
    return true;
}

void endPlay() {
    // Escape, then Enter: the Enter read in play is the end prompt's.
    enterForPrompt = enterFollowedTheEscape(keyStates(), millisSinceStart());
    giveBack(End::PlayOver);
}

bool shiftTabStandsInForLeftShift() {
    return keySource() == KeySource::InferredHolds;
}

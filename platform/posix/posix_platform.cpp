// The platform on POSIX terminals: keys come from the controlling terminal,
// turned into key states by the pure input piece beside this file; this file
// is the thin shell of system calls around it, and the way back to the
// terminal as it was found on every way out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/key_source.h"
#include "platform/output_stream.h"
#include "platform/platform.h"
#include "platform/posix/terminal_guardian.h"
#include "platform/posix/terminal_input.h"

namespace {

constexpr char syncBegin[] = "\x1b[?2026h";
constexpr char syncEnd[] = "\x1b[?2026l";
constexpr char clearSequence[] = "\x1b[H\x1b[2J\x1b[3J";
constexpr char hideCursor[] = "\x1b[?25l";
constexpr char showCursor[] = "\x1b[?25h";
// Asks for the keyboard protocol's flags, then for the device attributes,
// which every terminal answers: the second reply closes the wait.
constexpr char protocolQuery[] = "\x1b[?u\x1b[c";
constexpr char attributesQuery[] = "\x1b[c";
// Report press, repeat and release of every key, modifier keys included.
constexpr char protocolPush[] = "\x1b[>11u";
// The explicit ";1" and the pop both matter: terminals differ.
constexpr char protocolPop[] = "\x1b[=0;1u\x1b[<u";
// For the end prompt on a terminal found with flags of its own: plain keys,
// so that Enter is "\r" and Ctrl+C a signal.
constexpr char plainKeysPush[] = "\x1b[>0u";
constexpr char plainKeysPop[] = "\x1b[<u";

// The protocol's flag bits the game relies on.
constexpr std::uint32_t disambiguateFlag = 1; // Escape is a sequence of its own
constexpr std::uint32_t eventTypesFlag = 2;   // releases are reported
constexpr std::uint32_t allKeysFlag = 8;      // Shift keys are reported

// Terminals answer within 10 to 120 ms; one that has not answered in 300 ms
// is treated as answering nothing, and the game goes on with inferred holds.
constexpr int queryTimeoutMs = 300;
// On the way out, key releases already in flight are waited for this long.
constexpr int drainTimeoutMs = 1000;
// The game asks up to nine keys per frame within a microsecond; reading the
// terminal once per this interval keeps most queries to a clock reading,
// while a key still reaches the game within a few microseconds.
constexpr std::int64_t readIntervalUs = 10;
// A background job that is not stopped by SIGTTOU (an orphaned one) looks
// again for the foreground this often.
constexpr int foregroundRecheckMs = 50;

constexpr std::size_t screenCopyCapacity = 8192;

template <std::size_t N> constexpr std::size_t textLength(const char (&)[N]) {
    return N - 1;
}

struct PosixTerminal {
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

PosixTerminal terminal;

volatile sig_atomic_t pendingTermination = 0;
volatile sig_atomic_t pendingSuspend = 0;
volatile sig_atomic_t pendingContinue = 0;

// Signals whose default ends the process and that say nothing about the
// game's own state: acted on at the next key query, restore then die.
const int terminationSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGPIPE, SIGALRM, SIGTERM,
    SIGUSR1,   SIGUSR2, SIGXCPU, SIGXFSZ, SIGPROF, SIGVTALRM,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef __linux__
    SIGIO, // elsewhere ignored by default
#endif
};
// Signals that say the process itself went wrong: restore at once, from the
// handler, then die.
const int crashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

bool terminating() {
    return pendingTermination != 0;
}

std::int64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

const std::int64_t processStartUs = monotonicMicros();

std::int64_t millisSinceStart() {
    return (monotonicMicros() - processStartUs) / 1000;
}

// Writes everything, or gives up: on an error, on a descriptor that would
// block while the program is ending, or when a termination signal
// interrupts a write that blocks (a terminal that stopped reading).
bool writeAll(int fd, const char* bytes, std::size_t length) {
    const bool mayBlock = !(fd == terminal.fd && terminal.neverWaitForRoom);
    while (length > 0) {
        if (terminating() && mayBlock) {
            errno = EINTR; // given up, not failed
            return false;
        }
        const ssize_t written = write(fd, bytes, length);
        if (written > 0) {
            bytes += written;
            length -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR && !terminating()) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && mayBlock) {
            // A non-blocking descriptor (the terminal's always is): wait for room.
            pollfd room{fd, POLLOUT, 0};
            poll(&room, 1, -1);
            continue;
        }
        if (written == 0) {
            errno = EIO;
        }
        return false;
    }
    return true;
}

bool writeToTerminal(const char* bytes, std::size_t length) {
    if (terminating()) {
        // Restore what can be restored without waiting on the terminal.
        terminal.neverWaitForRoom = true;
    }
    return writeAll(terminal.fd, bytes, length);
}

void rebuildEmergencyBytes() {
    std::size_t length = 0;
    auto add = [&length](const char* text, std::size_t n) {
        std::memcpy(terminal.emergencyBytes + length, text, n);
        length += n;
    };
    terminal.emergencyLength = 0;
    add(syncEnd, textLength(syncEnd));
    if (terminal.plainKeysForPrompt) {
        add(plainKeysPop, textLength(plainKeysPop));
    }
    if (terminal.protocolOn) {
        add(protocolPop, textLength(protocolPop));
        add(attributesQuery, textLength(attributesQuery));
    }
    if (terminal.cursorHidden) {
        add(showCursor, textLength(showCursor));
    }
    terminal.emergencyAwaitsReply = terminal.protocolOn || terminal.replyAwaited ? 1 : 0;
    terminal.emergencyLength = length;
}

std::uint8_t guardedState() {
    std::uint8_t state = 0;
    state |= terminal.rawMode ? guarded::rawSettings : 0;
    state |= terminal.protocolOn || terminal.plainKeysForPrompt ? guarded::flagsPushed : 0;
    state |= terminal.cursorHidden ? guarded::cursorHidden : 0;
    state |= terminal.syncBeginSent ? guarded::syncOpen : 0;
    return state;
}

// Every change to the terminal ends here: the crash restore and the
// guardian learn what is in force now. Undoing a change twice is harmless
// for all but the keyboard flags, where an extra pop takes away a flag set
// that is not ours: so every undo is told before it is made, and so is every
// change but the push, which is told right after it. Only a death in that
// instant can leave the flags pushed; none can pop them twice.
void noteTerminalChange() {
    rebuildEmergencyBytes();
    tellGuardian(guardedState());
}

// Runs inside a crash handler: async-signal-safe calls only. Reads up to the
// end of a device attributes reply ("\x1b[?" digits and ';', then 'c'), or
// gives up after the time limit.
void emergencyDrain() {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int matched = 0; // of "\x1b[?"
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long spentMs =
            (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spentMs >= drainTimeoutMs) {
            return;
        }
        pollfd wait{terminal.fd, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(drainTimeoutMs - spentMs)) <= 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        unsigned char bytes[256];
        const ssize_t got = read(terminal.fd, bytes, sizeof bytes);
        if (got <= 0) {
            return;
        }
        for (ssize_t i = 0; i < got; ++i) {
            const unsigned char byte = bytes[i];
            if (matched == 3 && byte == 'c') {
                return;
            }
            if (matched == 3 && ((byte >= '0' && byte <= '9') || byte == ';')) {
                continue;
            }
            matched = byte == "\x1b[?"[matched] ? matched + 1 : (byte == 0x1b ? 1 : 0);
        }
    }
}

// Runs inside a crash handler: async-signal-safe calls only.
void emergencyRestore() {
    if (terminal.fd < 0) {
        return;
    }
    // The descriptor is non-blocking: a terminal that stopped reading does
    // not hold the crash up.
    const ssize_t written = write(terminal.fd, terminal.emergencyBytes, terminal.emergencyLength);
    if (written == static_cast<ssize_t>(terminal.emergencyLength) &&
        terminal.emergencyAwaitsReply != 0) {
        emergencyDrain();
    }
    if (terminal.rawMode) {
        tcsetattr(terminal.fd, TCSANOW, &terminal.original);
        tcflush(terminal.fd, TCIFLUSH);
    }
}

extern "C" void onTerminationSignal(int signal) {
    pendingTermination = signal;
}

extern "C" void onSuspendSignal(int) {
    pendingSuspend = 1;
}

extern "C" void onContinueSignal(int) {
    pendingContinue = 1;
}

extern "C" void onCrashSignal(int signal) {
    emergencyRestore();
    dismissGuardian();
    // The handler was reset to the default on entry: this ends the process.
    raise(signal);
}

void setHandler(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

template <typename Each> void forEachTerminationSignal(Each each) {
    for (int signal : terminationSignals) {
        each(signal);
    }
#ifdef SIGRTMIN
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        each(signal);
    }
#endif
}

void installTerminationHandlers() {
    forEachTerminationSignal([](int signal) { setHandler(signal, onTerminationSignal, 0); });
}

void installSignalHandlers() {
    installTerminationHandlers();
    setHandler(SIGTSTP, onSuspendSignal, 0);
    setHandler(SIGCONT, onContinueSignal, 0);
    for (int signal : crashSignals) {
        setHandler(signal, onCrashSignal, SA_RESETHAND | SA_NODEFER);
    }
}

void restoreDefaultSignalHandlers() {
    forEachTerminationSignal([](int signal) { setHandler(signal, SIG_DFL, 0); });
    setHandler(SIGTSTP, SIG_DFL, 0);
    setHandler(SIGCONT, SIG_DFL, 0);
    for (int signal : crashSignals) {
        setHandler(signal, SIG_DFL, 0);
    }
}

// TCSAFLUSH waits for the output to drain, which a terminal that stopped
// reading never lets happen: a program that is ending sets the settings at
// once and drops the typed-ahead input separately.
bool applySettings(const termios& settings, bool dropTypedAhead) {
    for (;;) {
        const int when = dropTypedAhead && !terminating() ? TCSAFLUSH : TCSANOW;
        if (tcsetattr(terminal.fd, when, &settings) == 0) {
            break;
        }
        if (errno != EINTR) {
            return false;
        }
    }
    if (dropTypedAhead && terminating()) {
        tcflush(terminal.fd, TCIFLUSH);
    }
    return true;
}

bool enterRawMode() {
    const bool wasRaw = terminal.rawMode;
    terminal.rawMode = true;
    noteTerminalChange();
    if (!applySettings(rawSettingsFrom(terminal.original), true)) {
        terminal.rawMode = wasRaw;
        noteTerminalChange();
        return false;
    }
    return true;
}

// A job started in the background, or sent there, waits to be brought to
// the foreground before it takes the terminal, as any job that touches the
// terminal from the background does: stopped, until `fg`. False when a
// termination signal came meanwhile.
bool waitForForeground() {
    while (!terminating()) {
        const pid_t foreground = tcgetpgrp(terminal.fd);
        if (foreground < 0 || foreground == getpgrp()) {
            // The continue that brought the game here is dealt with: taken
            // up again, it would set the terminal up a second time and drop
            // the keys typed meanwhile.
            pendingContinue = 0;
            return true;
        }
        kill(0, SIGTTOU);
        if (tcgetpgrp(terminal.fd) != getpgrp()) {
            poll(nullptr, 0, foregroundRecheckMs);
        }
    }
    return false;
}

void actOnControlRequest(ControlRequest request) {
    switch (request) {
    case ControlRequest::Interrupt:
        pendingTermination = SIGINT;
        break;
    case ControlRequest::Quit:
        pendingTermination = SIGQUIT;
        break;
    case ControlRequest::Suspend:
        pendingSuspend = 1;
        break;
    case ControlRequest::None:
        break;
    }
}

bool readTerminal(std::int64_t nowMs) {
    const std::size_t room = inputRoom(terminal.input);
    if (room == 0) {
        return true; // the game has not caught up yet; the rest waits in the terminal
    }
    const ssize_t got = read(terminal.fd, inputSpace(terminal.input), room);
    if (got > 0) {
        inputReceived(terminal.input, static_cast<std::size_t>(got), nowMs);
        return true;
    }
    // Line mode, put back by whoever had the terminal while the game was
    // stopped, until the game has set it up again: nothing to read yet.
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The frame loop's input step, at every key query: what the terminal sent
// since the last look becomes key states. The terminal itself is read at
// most once per read interval; between reads, time still passes for the
// replay of changes and for inferred holds.
void pumpTerminalInput() {
    const std::int64_t nowUs = monotonicMicros();
    const std::int64_t nowMs = (nowUs - processStartUs) / 1000;
    terminal.lastQueryMs = nowMs;
    if (nowUs - terminal.lastReadUs < readIntervalUs) {
        advanceKeyStates(terminal.input.keys, nowMs);
        return;
    }
    terminal.lastReadUs = nowUs;
    readTerminal(nowMs);
    actOnControlRequest(pumpInput(terminal.input, nowMs).control);
}

bool askTerminal(const char* query, std::size_t length) {
    if (!writeToTerminal(query, length)) {
        return false;
    }
    terminal.replyAwaited = true;
    rebuildEmergencyBytes();
    return true;
}

struct FlagsAnswer {
    bool given = false;
    std::uint32_t flags = 0;
};

// Reads until the device attributes reply that ends the latest query, or
// the time limit. Never cut short by a signal: a reply left unread would be
// typed into whatever reads the terminal next, the player's shell. Keys that
// arrive meanwhile are dropped, but for the control keys.
FlagsAnswer awaitReply(int timeoutMs) {
    FlagsAnswer answer;
    const std::int64_t deadline = millisSinceStart() + timeoutMs;
    while (terminal.replyAwaited) {
        const std::int64_t left = deadline - millisSinceStart();
        if (left <= 0) {
            break;
        }
        pollfd wait{terminal.fd, POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0 && !readTerminal(millisSinceStart())) {
            break; // hung up, or reading is not allowed from here
        }
        const InputNotices notices = skimInput(terminal.input, millisSinceStart());
        actOnControlRequest(notices.control);
        if (notices.flagsReply) {
            answer.given = true;
            answer.flags = notices.flags;
        }
        if (notices.attributesReply) {
            terminal.replyAwaited = false;
        }
    }
    // Waited long enough: a terminal this slow is not waited for again.
    terminal.replyAwaited = false;
    discardInput(terminal.input);
    rebuildEmergencyBytes();
    return answer;
}

// The update's end goes out with the rest of the repaint, in one write.
void finishScreenUpdate() {
    if (terminating()) {
        // Nothing more of the game is shown: what waits is dropped, and the
        // update is closed straight on the terminal, without blocking.
        discardOutput();
        if (terminal.syncOpen) {
            writeToTerminal(syncEnd, textLength(syncEnd));
        }
        terminal.syncOpen = false;
        setFlushAtLineEnds(true);
    } else {
        if (terminal.syncOpen) {
            appendOutput(syncEnd, textLength(syncEnd));
            terminal.syncOpen = false;
            setFlushAtLineEnds(true);
        }
        flushOutput();
    }
    if (terminal.syncBeginSent && !terminal.syncOpen) {
        terminal.syncBeginSent = false;
        noteTerminalChange();
    }
}

// Takes back one change: told first, then undone; if the undo could not be
// written, it is still in force.
void undoChange(bool& inForce, const char* undo, std::size_t length) {
    inForce = false;
    noteTerminalChange();
    if (!writeToTerminal(undo, length)) {
        inForce = true;
        noteTerminalChange();
    }
}

void pushProtocolFlags() {
    if (!writeToTerminal(protocolPush, textLength(protocolPush))) {
        return;
    }
    terminal.protocolOn = true;
    noteTerminalChange();
    // A terminal may accept only some of the flags: ask which are in force.
    FlagsAnswer accepted;
    if (askTerminal(protocolQuery, textLength(protocolQuery))) {
        accepted = awaitReply(queryTimeoutMs);
    }
    terminal.trueReleases = accepted.given && (accepted.flags & eventTypesFlag) != 0 &&
                            (accepted.flags & allKeysFlag) != 0;
    const EscapeRule escapeRule = accepted.given && (accepted.flags & disambiguateFlag) != 0
                                      ? EscapeRule::NeverKey
                                      : EscapeRule::WaitThenKey;
    resetTerminalInput(terminal.input, !terminal.trueReleases, escapeRule);
}

// Sets the terminal up for play; also after a suspend.
void setUpTerminal() {
    enterRawMode();
    resetTerminalInput(terminal.input, true, EscapeRule::WaitThenKey);
    if (terminal.protocolSupported && !terminal.protocolOn) {
        pushProtocolFlags();
    }
    if (!terminal.cursorHidden) {
        terminal.cursorHidden = true;
        noteTerminalChange();
        if (!writeToTerminal(hideCursor, textLength(hideCursor))) {
            terminal.cursorHidden = false;
            noteTerminalChange();
        }
    }
}

// Gives the terminal back as it was found. Safe to run more than once; does
// nothing that could block for long once a termination signal has come.
void restoreTerminal() {
    if (terminal.fd < 0) {
        return;
    }
    finishScreenUpdate();
    if (terminal.plainKeysForPrompt) {
        undoChange(terminal.plainKeysForPrompt, plainKeysPop, textLength(plainKeysPop));
    }
    if (terminal.protocolOn) {
        undoChange(terminal.protocolOn, protocolPop, textLength(protocolPop));
        // The release of the key that ended play is usually still on its
        // way; take it, and anything else in flight, before line mode.
        if (!terminal.protocolOn) {
            askTerminal(attributesQuery, textLength(attributesQuery));
        }
    }
    if (terminal.replyAwaited) {
        awaitReply(drainTimeoutMs);
    }
    if (terminal.cursorHidden) {
        undoChange(terminal.cursorHidden, showCursor, textLength(showCursor));
    }
    if (terminal.rawMode) {
        terminal.rawMode = false;
        noteTerminalChange();
        // Dropping the input also drops keys typed ahead during play.
        applySettings(terminal.original, true);
    }
}

void restoreAtExit() {
    restoreTerminal();
    dismissGuardian();
}

void tellPlayer(const char* sentence) {
    std::fputs(sentence, stderr);
    std::fputc('\n', stderr);
}

[[noreturn]] void dieBySignal(int signal) {
    // The restore goes through even from the background: it only gives back.
    setHandler(SIGTTOU, SIG_IGN, 0);
    setHandler(SIGTTIN, SIG_IGN, 0);
    restoreTerminal();
    dismissGuardian();
    restoreDefaultSignalHandlers();
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);
}

// Output that cannot be written is a failure, not a game played blind.
void failOnOutputError() {
    if (terminal.outputError == 0) {
        return;
    }
    const int error = terminal.outputError;
    restoreTerminal();
    restoreDefaultSignalHandlers();
    char sentence[200];
    std::snprintf(sentence, sizeof sentence,
                  "quorvel: the game cannot be shown: writing to standard output failed (%s).",
                  std::strerror(error));
    tellPlayer(sentence);
    std::exit(1);
}

// Paints again what the terminal showed before a stop.
void repaintScreenCopy() {
    writeAll(STDOUT_FILENO, terminal.screenCopy, terminal.screenCopyLength);
}

void suspend() {
    restoreTerminal();
    // SIGSTOP, not SIGTSTP: a self-sent SIGTSTP can be dropped in an
    // orphaned process group.
    raise(SIGSTOP);
    // Continued: by `fg`, by `bg`, or to be killed (`kill %1` sends SIGTERM
    // and then SIGCONT to a stopped job). The terminal is still given back,
    // so nothing is done to it before the foreground is ours again.
    if (!waitForForeground()) {
        return;
    }
    setUpTerminal();
    repaintScreenCopy();
}

void actOnSignals() {
    failOnOutputError();
    for (;;) {
        if (terminating()) {
            dieBySignal(pendingTermination);
        }
        if (pendingSuspend != 0) {
            pendingSuspend = 0;
            suspend();
            continue;
        }
        if (pendingContinue != 0) {
            // Stopped from outside (SIGSTOP), with no chance to restore:
            // whoever had the terminal meanwhile may have changed its
            // settings.
            pendingContinue = 0;
            if (waitForForeground()) {
                enterRawMode();
                repaintScreenCopy();
            }
            continue;
        }
        return;
    }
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

void writeToStandardOutput(const char* bytes, std::size_t length) {
    if (terminal.outputError != 0 || terminating()) {
        return;
    }
    if (terminal.syncOpen && !terminal.syncBeginSent && terminal.stdoutIsTerminal) {
        // A repaint too long for one write: its start goes out alone.
        terminal.syncBeginSent = true;
        noteTerminalChange();
    }
    if (terminal.stdoutIsTerminal && terminal.screenCopyLength + length <= screenCopyCapacity) {
        std::memcpy(terminal.screenCopy + terminal.screenCopyLength, bytes, length);
        terminal.screenCopyLength += length;
    }
    if (!writeAll(STDOUT_FILENO, bytes, length) && errno != EINTR) {
        // A file-size limit sends SIGXFSZ as well: the failure is what the
        // player is told of.
        terminal.outputError = errno != 0 ? errno : EIO;
    }
}

// Before it answers, a key query shows the player everything written so
// far, acts on the signals that came, and takes in what the terminal sent.
bool isKeyDown(std::int32_t virtualKey) {
    finishScreenUpdate();
    actOnSignals();
    pumpTerminalInput();
    return inputKeyDown(terminal.input, virtualKey);
}

void clearScreen() {
    // What came before the clear goes out first, in order.
    flushOutput();
    terminal.screenCopyLength = 0;
    if (terminal.stdoutIsTerminal) {
        // The repaint shows whole, at the next key query.
        appendOutput(syncBegin, textLength(syncBegin));
        terminal.syncOpen = true;
        setFlushAtLineEnds(false);
    }
    appendOutput(clearSequence, textLength(clearSequence));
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
    if (writeToTerminal(plainKeysPush, textLength(plainKeysPush))) {
        terminal.plainKeysForPrompt = true;
        noteTerminalChange();
    }
    const int character = std::getchar(); // a termination signal ends the read
    restoreTerminal();
    if (terminating()) {
        dieBySignal(pendingTermination);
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
        dieBySignal(pendingTermination);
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
    FlagsAnswer found;
    if (askTerminal(protocolQuery, textLength(protocolQuery))) {
        found = awaitReply(queryTimeoutMs);
    }
    terminal.protocolSupported = found.given;
    terminal.flagsFound = found.flags;
    setUpTerminal();
    actOnSignals();
    return true;
}

void endPlay() {
    restoreTerminal();
    if (terminating()) {
        dieBySignal(pendingTermination);
    }
    restoreDefaultSignalHandlers();
}

KeySource keySource() {
    if (terminal.fd < 0) {
        return KeySource::None;
    }
    return terminal.trueReleases ? KeySource::KeyboardProtocol : KeySource::InferredHolds;
}

// The platform on POSIX terminals: keys come from the controlling terminal,
// decoded and tracked by the pure pieces beside this file; this file is the
// thin shell of system calls around them, and the way back to the terminal
// as it was found on every way out.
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
#include "platform/posix/input_decoder.h"
#include "platform/posix/key_state_tracker.h"

namespace {

constexpr char syncBegin[] = "\x1b[?2026h";
constexpr char syncEnd[] = "\x1b[?2026l";
constexpr char clearSequence[] = "\x1b[H\x1b[2J\x1b[3J";
constexpr char hideCursor[] = "\x1b[?25l";
constexpr char showCursor[] = "\x1b[?25h";
// Asks for the keyboard protocol's flags, then for the device attributes,
// which every terminal answers: the second reply closes the wait.
constexpr char protocolQuery[] = "\x1b[?u\x1b[c";
// Report press, repeat and release of every key, modifier keys included.
constexpr char protocolPush[] = "\x1b[>11u";
// The explicit ";1" and the pop both matter: terminals differ.
constexpr char protocolPop[] = "\x1b[=0;1u\x1b[<u";
constexpr char attributesQuery[] = "\x1b[c";

// Terminals answer within 10 to 120 ms; one that has not answered in 300 ms
// is treated as answering nothing, and the game goes on with plain bytes.
constexpr int queryTimeoutMs = 300;
// On the way out, key releases already in flight are waited for this long.
constexpr int drainTimeoutMs = 1000;
// A lone Escape byte is the Escape key once nothing has followed it for this
// long; the bytes of one sequence arrive together.
constexpr std::int64_t escapeWaitMs = 30;
// The game asks up to nine keys per frame within a microsecond; reading the
// terminal once per this interval keeps most queries to a clock reading,
// while a key still reaches the game within a few microseconds.
constexpr std::int64_t readIntervalUs = 10;

constexpr std::size_t screenCopyCapacity = 8192;

template <std::size_t N> constexpr std::size_t textLength(const char (&)[N]) {
    return N - 1;
}

struct PosixTerminal {
    int fd = -1;
    termios original{};
    bool rawMode = false;
    bool protocolSupported = false;
    bool protocolOn = false;
    bool cursorHidden = false;
    bool syncOpen = false;
    bool stdoutIsTerminal = false;
    bool exitHookInstalled = false;

    KeyStateTracker keys;
    unsigned char input[512] = {};
    std::size_t inputLength = 0;
    std::int64_t lastByteMs = 0;
    std::int64_t lastReadUs = INT64_MIN / 2;
    // The time of the latest key query, which the game clock reads.
    std::int64_t lastQueryMs = -1;

    // What the terminal shows since the last clear, to paint again after a
    // suspend.
    char screenCopy[screenCopyCapacity] = {};
    std::size_t screenCopyLength = 0;

    // What a crash handler writes to undo our terminal modes; rebuilt
    // outside handlers whenever a mode changes.
    char emergencyBytes[64] = {};
    volatile std::size_t emergencyLength = 0;
};

PosixTerminal terminal;

volatile sig_atomic_t pendingTermination = 0;
volatile sig_atomic_t pendingSuspend = 0;
volatile sig_atomic_t pendingContinue = 0;

const int terminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
const int crashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

std::int64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

const std::int64_t processStartUs = monotonicMicros();

std::int64_t millisSinceStart() {
    return (monotonicMicros() - processStartUs) / 1000;
}

void writeAll(int fd, const char* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // a terminal that is gone takes nothing more
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
}

void writeToTerminal(const char* bytes, std::size_t length) {
    writeAll(terminal.fd, bytes, length);
}

void rebuildEmergencyBytes() {
    std::size_t length = 0;
    auto add = [&length](const char* text, std::size_t n) {
        std::memcpy(terminal.emergencyBytes + length, text, n);
        length += n;
    };
    terminal.emergencyLength = 0;
    add(syncEnd, textLength(syncEnd));
    if (terminal.protocolOn) {
        add(protocolPop, textLength(protocolPop));
    }
    if (terminal.cursorHidden) {
        add(showCursor, textLength(showCursor));
    }
    terminal.emergencyLength = length;
}

// Runs inside a crash handler: async-signal-safe calls only.
void emergencyRestore() {
    if (terminal.fd < 0) {
        return;
    }
    const ssize_t ignored = write(terminal.fd, terminal.emergencyBytes, terminal.emergencyLength);
    (void)ignored;
    if (terminal.rawMode) {
        tcsetattr(terminal.fd, TCSANOW, &terminal.original);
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

void installSignalHandlers() {
    for (int signal : terminationSignals) {
        setHandler(signal, onTerminationSignal, 0);
    }
    setHandler(SIGTSTP, onSuspendSignal, 0);
    setHandler(SIGCONT, onContinueSignal, 0);
    for (int signal : crashSignals) {
        setHandler(signal, onCrashSignal, SA_RESETHAND | SA_NODEFER);
    }
}

void restoreDefaultSignalHandlers() {
    for (int signal : terminationSignals) {
        setHandler(signal, SIG_DFL, 0);
    }
    setHandler(SIGTSTP, SIG_DFL, 0);
    setHandler(SIGCONT, SIG_DFL, 0);
    for (int signal : crashSignals) {
        setHandler(signal, SIG_DFL, 0);
    }
}

bool enterRawMode() {
    termios raw = terminal.original;
    // No echo and no line buffering; signals and output processing stay as
    // they are, so Ctrl+C interrupts and "\n" starts a new line.
    raw.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(terminal.fd, TCSAFLUSH, &raw) != 0) {
        return false;
    }
    terminal.rawMode = true;
    return true;
}

// The control keys the terminal would have turned into signals, had the
// keyboard protocol not taken them over.
void actOnControlKeys(const InputEvent& event) {
    if (event.kind != EventKind::Key || event.action != KeyAction::Press ||
        event.modifiers != CtrlBit) {
        return;
    }
    if (event.codepoint == 'c') {
        pendingTermination = SIGINT;
    } else if (event.codepoint == '\\') {
        pendingTermination = SIGQUIT;
    } else if (event.codepoint == 'z') {
        pendingSuspend = 1;
    }
}

// Decodes what has been read so far. `onEvent` sees every complete event.
template <typename OnEvent> void decodeInputBuffer(std::int64_t nowMs, OnEvent onEvent) {
    while (terminal.inputLength > 0) {
        const bool timedOut = nowMs - terminal.lastByteMs >= escapeWaitMs;
        const DecodeResult result = decodeInput(terminal.input, terminal.inputLength, timedOut);
        if (result.status == DecodeStatus::NeedMore) {
            return;
        }
        const std::size_t used = result.length > 0 ? result.length : 1;
        std::memmove(terminal.input, terminal.input + used, terminal.inputLength - used);
        terminal.inputLength -= used;
        if (result.status == DecodeStatus::Complete) {
            onEvent(result.event);
        }
    }
}

bool readTerminal(std::int64_t nowMs) {
    const std::size_t room = sizeof terminal.input - terminal.inputLength;
    const ssize_t got = read(terminal.fd, terminal.input + terminal.inputLength, room);
    if (got > 0) {
        terminal.inputLength += static_cast<std::size_t>(got);
        terminal.lastByteMs = nowMs;
        return true;
    }
    return false;
}

// Reads until the device attributes reply or the time limit. True when the
// keyboard protocol's reply came first.
bool awaitAttributesReply(int timeoutMs) {
    const std::int64_t deadline = millisSinceStart() + timeoutMs;
    bool sawProtocol = false;
    bool sawAttributes = false;
    while (!sawAttributes && pendingTermination == 0) {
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
            break; // hung up
        }
        decodeInputBuffer(millisSinceStart(), [&](const InputEvent& event) {
            sawProtocol = sawProtocol || event.kind == EventKind::KeyboardFlagsReply;
            sawAttributes = sawAttributes || event.kind == EventKind::DeviceAttributesReply;
        });
    }
    terminal.inputLength = 0;
    return sawProtocol;
}

void finishScreenUpdate() {
    if (terminal.syncOpen) {
        appendOutput(syncEnd, textLength(syncEnd));
        terminal.syncOpen = false;
        setFlushAtLineEnds(true);
    }
    flushOutput();
}

// Sets the terminal up for play; also after a suspend.
void setUpTerminal() {
    enterRawMode();
    if (terminal.protocolSupported && !terminal.protocolOn) {
        writeToTerminal(protocolPush, textLength(protocolPush));
        terminal.protocolOn = true;
    }
    if (!terminal.cursorHidden) {
        writeToTerminal(hideCursor, textLength(hideCursor));
        terminal.cursorHidden = true;
    }
    resetKeyStates(terminal.keys, !terminal.protocolSupported);
    terminal.inputLength = 0;
    rebuildEmergencyBytes();
}

// Gives the terminal back as it was found. Safe to run more than once.
void restoreTerminal() {
    if (terminal.fd < 0) {
        return;
    }
    finishScreenUpdate();
    if (terminal.protocolOn) {
        writeToTerminal(protocolPop, textLength(protocolPop));
        terminal.protocolOn = false;
        rebuildEmergencyBytes();
        // The release of the key that ended play is usually still on its
        // way; take it, and anything else in flight, before line mode.
        writeToTerminal(attributesQuery, textLength(attributesQuery));
        awaitAttributesReply(drainTimeoutMs);
    }
    if (terminal.cursorHidden) {
        writeToTerminal(showCursor, textLength(showCursor));
        terminal.cursorHidden = false;
    }
    if (terminal.rawMode) {
        // TCSAFLUSH also drops keys typed ahead during play.
        tcsetattr(terminal.fd, TCSAFLUSH, &terminal.original);
        terminal.rawMode = false;
    }
    rebuildEmergencyBytes();
}

void restoreAtExit() {
    restoreTerminal();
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
    pendingContinue = 0;
    setUpTerminal();
    repaintScreenCopy();
}

void actOnSignals() {
    if (pendingTermination != 0) {
        const int signal = pendingTermination;
        restoreTerminal();
        restoreDefaultSignalHandlers();
        raise(signal);
        _exit(128 + signal);
    }
    if (pendingSuspend != 0) {
        pendingSuspend = 0;
        suspend();
    }
    if (pendingContinue != 0) {
        // Stopped from outside (SIGSTOP), with no chance to restore: whoever
        // had the terminal meanwhile may have changed its settings.
        pendingContinue = 0;
        enterRawMode();
        repaintScreenCopy();
    }
}

void tellPlayer(const char* sentence) {
    std::fputs(sentence, stderr);
    std::fputc('\n', stderr);
}

} // namespace

void writeToStandardOutput(const char* bytes, std::size_t length) {
    if (terminal.stdoutIsTerminal && terminal.screenCopyLength + length <= screenCopyCapacity) {
        std::memcpy(terminal.screenCopy + terminal.screenCopyLength, bytes, length);
        terminal.screenCopyLength += length;
    }
    writeAll(STDOUT_FILENO, bytes, length);
}

bool isKeyDown(std::int32_t virtualKey) {
    finishScreenUpdate();
    actOnSignals();
    const std::int64_t nowUs = monotonicMicros();
    const std::int64_t nowMs = (nowUs - processStartUs) / 1000;
    terminal.lastQueryMs = nowMs;
    if (nowUs - terminal.lastReadUs >= readIntervalUs) {
        terminal.lastReadUs = nowUs;
        readTerminal(nowMs);
        decodeInputBuffer(nowMs, [nowMs](const InputEvent& event) {
            actOnControlKeys(event);
            trackKeyEvent(terminal.keys, event, nowMs);
        });
    }
    advanceKeyStates(terminal.keys, nowMs);
    return keyStateDown(terminal.keys, virtualKey);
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
    return std::getchar();
}

bool beginPlay() {
    terminal.stdoutIsTerminal = isatty(STDOUT_FILENO) == 1;
    terminal.fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.fd < 0) {
        tellPlayer("quorvel: no terminal to play in: it reads the keyboard of its controlling "
                   "terminal, and this process has none.");
        return false;
    }
    if (tcgetattr(terminal.fd, &terminal.original) != 0) {
        close(terminal.fd);
        terminal.fd = -1;
        tellPlayer("quorvel: the controlling terminal cannot be set up for play.");
        return false;
    }
    if (!terminal.exitHookInstalled) {
        std::atexit(restoreAtExit);
        terminal.exitHookInstalled = true;
    }
    installSignalHandlers();
    if (!enterRawMode()) {
        restoreTerminal();
        restoreDefaultSignalHandlers();
        tellPlayer("quorvel: the controlling terminal cannot be set up for play.");
        return false;
    }
    rebuildEmergencyBytes();
    writeToTerminal(protocolQuery, textLength(protocolQuery));
    terminal.protocolSupported = awaitAttributesReply(queryTimeoutMs);
    setUpTerminal();
    actOnSignals();
    return true;
}

void endPlay() {
    restoreTerminal();
    restoreDefaultSignalHandlers();
}

KeySource keySource() {
    if (terminal.fd < 0) {
        return KeySource::None;
    }
    return terminal.protocolSupported ? KeySource::KeyboardProtocol : KeySource::PlainBytes;
}

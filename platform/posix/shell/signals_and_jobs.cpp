// Signals and job control: handlers that only raise flags, acted on at the
// next key query; the crash path's emergency restore; suspend and continue;
// waiting for the foreground.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "platform/posix/key_sources/key_source_chooser.h"
#include "platform/posix/shell/process_tools.h"
#include "platform/posix/shell/terminal_guardian.h"
#include "platform/posix/shell/terminal_shell.h"

namespace shell {

namespace {

volatile sig_atomic_t pendingTermination = 0;
volatile sig_atomic_t pendingSuspend = 0;
volatile sig_atomic_t pendingContinue = 0;
// Its reading end becomes readable at the first termination signal.
int terminationWake[2] = {-1, -1};
bool inABackgroundNobodyCanLeave = false;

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

extern "C" void onTerminationSignal(int signal) {
    pendingTermination = signal;
    if (terminationWake[1] >= 0) {
        const int saved = errno;
        const char byte = 1;
        const ssize_t ignored = write(terminationWake[1], &byte, 1);
        (void)ignored;
        errno = saved;
    }
}

extern "C" void onSuspendSignal(int) {
    pendingSuspend = 1;
}

extern "C" void onContinueSignal(int) {
    pendingContinue = 1;
}

extern "C" void onCrashSignal(int signal) {
    emergencyRestore();
    releaseGuardian();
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

// Each signal's disposition as the game found it (the default until taken).
// One ignored then stays ignored: whoever started the game asked for that
// (nohup for SIGHUP, a non-interactive shell's `&` for SIGINT and SIGQUIT),
// as shells and other terminal programs honour it. At the end each goes
// back as found.
struct sigaction dispositionsFound[NSIG];
bool dispositionsTaken = false;

void takeDispositionsFound() {
    if (dispositionsTaken) {
        return;
    }
    for (int signal = 1; signal < NSIG; ++signal) {
        sigaction(signal, nullptr, &dispositionsFound[signal]);
    }
    dispositionsTaken = true;
}

bool ignoredAtStart(int signal) {
    return (dispositionsFound[signal].sa_flags & SA_SIGINFO) == 0 &&
           dispositionsFound[signal].sa_handler == SIG_IGN;
}

void catchUnlessIgnoredAtStart(int signal, void (*handler)(int), int flags) {
    if (!ignoredAtStart(signal)) {
        setHandler(signal, handler, flags);
    }
}

void putBackAsFound(int signal) {
    sigaction(signal, &dispositionsFound[signal], nullptr);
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

// Nobody could continue the game once stopped: started by a terminal
// itself (`xterm -e`, a menu entry, `ssh -t host quorvel`) with no shell, or
// left behind by the shell that started it. False when that cannot be told
// here: the kernel's own rule then decides, at the stop itself.
bool nobodyCouldContinueIt() {
    const pid_t group = getpgrp();
    if (getsid(0) == getpid()) {
        return true; // a session leader's parent is outside its session
    }
    ParentOfMember parents[64];
    std::size_t count = 0;
    return parentsOfGroupMembers(group, parents, sizeof parents / sizeof parents[0], count) &&
           groupIsOrphaned(group, getsid(0), parents, count);
}

void suspend() {
    if (nobodyCouldContinueIt()) {
        // A stop would be for good: play goes on, as the kernel itself
        // drops the terminal's stop signals where nobody can continue.
        return;
    }
    restoreTerminal();
    // The terminal's stop signal with its default action: the kernel stops
    // the game, unless nobody could continue it after all, when it drops
    // the stop and play goes on as after a continue.
    setHandler(SIGTSTP, SIG_DFL, 0);
    raise(SIGTSTP);
    setHandler(SIGTSTP, onSuspendSignal, 0);
    // Continued: by `fg`, by `bg`, or to be killed (`kill %1` sends SIGTERM
    // and then SIGCONT to a stopped job). The terminal is still given back,
    // so nothing is done to it before the foreground is ours again.
    if (!waitForForeground()) {
        return;
    }
    setUpTerminal();
    repaintScreenCopy();
}

// The game cannot be played from where it is, and never will be.
[[noreturn]] void leaveTheBackground() {
    restoreTerminal();
    releaseGuardian();
    putSignalsBackAsFound();
    const char sentence[] =
        "quorvel: the game is in the background and nothing can bring it to the foreground "
        "(no shell is left to run fg), so it cannot be played there.\n";
    const ssize_t ignored = write(STDERR_FILENO, sentence, sizeof sentence - 1);
    (void)ignored;
    std::exit(1);
}

} // namespace

pid_t shellGroupAtStart() {
    pid_t ancestors[32];
    const std::size_t count =
        ancestorsOf(getpid(), ancestors, sizeof ancestors / sizeof ancestors[0]);
    ParentOfMember places[32];
    std::size_t known = 0;
    while (known < count) {
        const pid_t group = getpgid(ancestors[known]);
        const pid_t session = getsid(ancestors[known]);
        if (group < 0 || session < 0) {
            break; // gone, or not ours to ask about: nothing above it counts
        }
        places[known++] = ParentOfMember{group, session};
    }
    return shellGroupAmong(getpgrp(), getsid(0), places, known);
}

bool terminating() {
    return pendingTermination != 0;
}

int terminationSignal() {
    return pendingTermination;
}

bool makeTerminationWake() {
    if (terminationWake[0] >= 0) {
        return true;
    }
    if (pipe(terminationWake) != 0) {
        return false;
    }
    for (int end : terminationWake) {
        fcntl(end, F_SETFD, FD_CLOEXEC);
        fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

int terminationWakeDescriptor() {
    return terminationWake[0];
}

bool nobodyCanBringItForward() {
    return inABackgroundNobodyCanLeave;
}

void installTerminationHandlers() {
    takeDispositionsFound();
    forEachTerminationSignal(
        [](int signal) { catchUnlessIgnoredAtStart(signal, onTerminationSignal, 0); });
}

void installSignalHandlers() {
    installTerminationHandlers();
    catchUnlessIgnoredAtStart(SIGTSTP, onSuspendSignal, 0);
    // Caught even if ignored at start: ignoring it keeps no continue from
    // happening, and only its handler tells the game to set up again.
    setHandler(SIGCONT, onContinueSignal, 0);
    for (int signal : crashSignals) {
        catchUnlessIgnoredAtStart(signal, onCrashSignal, SA_RESETHAND | SA_NODEFER);
    }
    // A read from the background (a game stopped from outside, then sent a
    // continue there) fails instead of stopping the game where it stands:
    // the next key query sees the continue and acts on it.
    setHandler(SIGTTIN, SIG_IGN, 0);
    // Job control works only if its signals arrive: a mask inherited from
    // the program that started the game must not hold them back.
    sigset_t jobSignals{};
    sigemptyset(&jobSignals);
    for (int signal : {SIGTSTP, SIGCONT, SIGTTOU, SIGTTIN}) {
        sigaddset(&jobSignals, signal);
    }
    sigprocmask(SIG_UNBLOCK, &jobSignals, nullptr);
}

void putSignalsBackAsFound() {
    forEachTerminationSignal(putBackAsFound);
    for (int signal : {SIGTSTP, SIGCONT, SIGTTIN, SIGTTOU}) {
        putBackAsFound(signal);
    }
    for (int signal : crashSignals) {
        putBackAsFound(signal);
    }
}

// A job started in the background, or sent there, waits to be brought to
// the foreground before it takes the terminal, as any job that touches the
// terminal from the background does: stopped, until `fg`.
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
        if (nobodyCouldContinueIt()) {
            inABackgroundNobodyCanLeave = true;
            return false;
        }
        // Stopped by the default action, until `fg` continues the game.
        pendingContinue = 0;
        setHandler(SIGTTOU, SIG_DFL, 0);
        kill(0, SIGTTOU);
        if (tcgetpgrp(terminal.fd) != getpgrp() && pendingContinue == 0 && !terminating()) {
            // Not stopped, and not continued: the kernel dropped the stop,
            // as it does where nobody could ever continue the game.
            inABackgroundNobodyCanLeave = true;
            return false;
        }
    }
    return false;
}

void actOnControlRequest(ControlRequest request) {
    // Typed as a key event, Ctrl+C, Ctrl+\ and Ctrl+Z do what their signal
    // would: nothing where it was ignored at start.
    switch (request) {
    case ControlRequest::Interrupt:
        if (!ignoredAtStart(SIGINT)) {
            pendingTermination = SIGINT;
        }
        break;
    case ControlRequest::Quit:
        if (!ignoredAtStart(SIGQUIT)) {
            pendingTermination = SIGQUIT;
        }
        break;
    case ControlRequest::Suspend:
        if (!ignoredAtStart(SIGTSTP)) {
            pendingSuspend = 1;
        }
        break;
    case ControlRequest::None:
        break;
    }
}

[[noreturn]] void dieBySignal(int signal) {
    // The restore goes through even from the background: it only gives back.
    setHandler(SIGTTOU, SIG_IGN, 0);
    setHandler(SIGTTIN, SIG_IGN, 0);
    restoreTerminal();
    releaseGuardian();
    putSignalsBackAsFound();
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);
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
        } else if (pendingContinue != 0) {
            // Stopped from outside (SIGSTOP), with no chance to restore:
            // whoever had the terminal meanwhile may have changed its
            // settings, and the keys' releases went to them. Play goes on
            // from every key up, as at a fresh start.
            pendingContinue = 0;
            if (waitForForeground()) {
                enterRawMode();
                resumeKeySources();
                repaintScreenCopy();
            }
        } else {
            return;
        }
        if (nobodyCanBringItForward()) {
            leaveTheBackground();
        }
    }
}

} // namespace shell

// Signals and job control: handlers that only raise flags, acted on at the
// next key query; the crash path's emergency restore; suspend and continue;
// waiting for the foreground.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/posix/terminal_guardian.h"
#include "platform/posix/terminal_shell.h"

namespace shell {

namespace {

// A background job that is not stopped by SIGTTOU (an orphaned one) looks
// again for the foreground this often.
constexpr int foregroundRecheckMs = 50;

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

} // namespace

bool terminating() {
    return pendingTermination != 0;
}

int terminationSignal() {
    return pendingTermination;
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

} // namespace shell

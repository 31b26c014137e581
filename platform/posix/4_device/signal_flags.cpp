#include "platform/posix/4_device/signal_flags.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/posix/5_guardian/process_tools.h"
#include "platform/posix/6_pieces/job_rules.h"

namespace posix {

namespace {

volatile sig_atomic_t pendingTermination = 0;
// The stop signal that asked for a suspend, 0 for none.
volatile sig_atomic_t pendingSuspend = 0;
volatile sig_atomic_t pendingContinue = 0;
// The pending termination or suspend came as a key event: the whole job's.
volatile sig_atomic_t terminationForTheJob = 0;
volatile sig_atomic_t suspendForTheJob = 0;
volatile sig_atomic_t hungUp = 0;
// Its reading end becomes readable at the first termination signal.
int terminationWake[2] = {-1, -1};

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

void wakeEveryWait() {
    if (terminationWake[1] >= 0) {
        const int saved = errno;
        const char byte = 1;
        const ssize_t ignored = write(terminationWake[1], &byte, 1);
        (void)ignored;
        errno = saved;
    }
}

extern "C" void onTerminationSignal(int signal) {
    pendingTermination = signal;
    terminationForTheJob = 0;
    wakeEveryWait();
}

// SIGTSTP, and SIGTTOU sent from outside (`kill -TTOU`): either is a stop,
// taken after the terminal is given back.
extern "C" void onSuspendSignal(int signal) {
    pendingSuspend = signal;
    suspendForTheJob = 0;
}

extern "C" void onContinueSignal(int) {
    pendingContinue = 1;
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

// The stop signals the game takes as a suspend.
const int stopSignals[] = {SIGTSTP, SIGTTOU};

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

// A signal held back by a mask inherited from whoever started the game (a
// launcher, a service manager) would never reach its handler: `kill` would
// leave the game playing.
void unblock(int signal) {
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

} // namespace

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

void installTerminationHandlers() {
    takeDispositionsFound();
    forEachTerminationSignal([](int signal) {
        catchUnlessIgnoredAtStart(signal, onTerminationSignal, 0);
        unblock(signal);
    });
}

void installSignalHandlers(void (*onCrash)(int)) {
    installTerminationHandlers();
    catchStopSignals();
    // Caught even if ignored at start: ignoring it keeps no continue from
    // happening, and only its handler tells the game to set up again.
    setHandler(SIGCONT, onContinueSignal, 0);
    for (int signal : crashSignals) {
        catchUnlessIgnoredAtStart(signal, onCrash, SA_RESETHAND | SA_NODEFER);
        unblock(signal);
    }
    // A read from the background (a game stopped from outside, then sent a
    // continue there) fails instead of stopping the game where it stands:
    // the next key query sees the continue and acts on it.
    setHandler(SIGTTIN, SIG_IGN, 0);
    // Job control works only if its signals arrive.
    for (int signal : {SIGTSTP, SIGCONT, SIGTTOU, SIGTTIN}) {
        unblock(signal);
    }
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

bool nobodyCouldContinueTheGame() {
    const pid_t group = getpgrp();
    if (getsid(0) == getpid()) {
        return true; // a session leader's parent is outside its session
    }
    ParentOfMember parents[64];
    std::size_t count = 0;
    return parentsOfGroupMembers(group, parents, sizeof parents / sizeof parents[0], count) &&
           groupIsOrphaned(group, getsid(0), parents, count);
}

void actOnControlRequest(ControlRequest request) {
    const ControlKeyAction action =
        controlKeyActionFor(request, ignoredAtStart, nobodyCouldContinueTheGame);
    switch (action.move) {
    case ControlKeyMove::Nothing:
        break;
    case ControlKeyMove::TheGameAlone:
        if (action.signal == SIGTSTP) {
            pendingSuspend = SIGTSTP;
            suspendForTheJob = 0;
        } else {
            pendingTermination = action.signal;
            terminationForTheJob = 0;
            wakeEveryWait();
        }
        break;
    case ControlKeyMove::SignalTheJobNow:
        // Read in the foreground, so the game's group is the terminal's
        // foreground group.
        kill(0, action.signal);
        break;
    case ControlKeyMove::SignalTheJobOnceGivenBack:
        if (action.signal == SIGTSTP) {
            pendingSuspend = SIGTSTP;
            suspendForTheJob = 1;
        } else {
            pendingTermination = action.signal;
            terminationForTheJob = 1;
            wakeEveryWait();
        }
        break;
    }
}

bool terminationIsTheJobs() {
    return terminationForTheJob != 0;
}

void noteHangUp() {
    if (hungUp != 0) {
        return;
    }
    hungUp = 1;
    if (pendingTermination == 0) {
        pendingTermination = SIGHUP;
        terminationForTheJob = 0;
    }
    wakeEveryWait();
}

bool terminalHungUp() {
    return hungUp != 0;
}

SuspendRequest takeSuspendRequest() {
    const SuspendRequest request{pendingSuspend, suspendForTheJob != 0};
    pendingSuspend = 0;
    suspendForTheJob = 0;
    return request;
}

bool suspendPending() {
    return pendingSuspend != 0;
}

bool takeContinue() {
    if (pendingContinue == 0) {
        return false;
    }
    pendingContinue = 0;
    return true;
}

bool continueCame() {
    return pendingContinue != 0;
}

void forgetContinue() {
    pendingContinue = 0;
}

void setDisposition(int signal, void (*handler)(int)) {
    setHandler(signal, handler, 0);
}

void catchStopSignals() {
    for (int signal : stopSignals) {
        catchUnlessIgnoredAtStart(signal, onSuspendSignal, 0);
    }
}

} // namespace posix

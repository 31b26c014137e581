#include "platform/posix/4_device/signal_flags.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace posix {

namespace {

volatile sig_atomic_t pendingTermination = 0;
volatile sig_atomic_t pendingSuspend = 0;
volatile sig_atomic_t pendingContinue = 0;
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
    forEachTerminationSignal(
        [](int signal) { catchUnlessIgnoredAtStart(signal, onTerminationSignal, 0); });
}

void installSignalHandlers(void (*onCrash)(int)) {
    installTerminationHandlers();
    catchUnlessIgnoredAtStart(SIGTSTP, onSuspendSignal, 0);
    // Caught even if ignored at start: ignoring it keeps no continue from
    // happening, and only its handler tells the game to set up again.
    setHandler(SIGCONT, onContinueSignal, 0);
    for (int signal : crashSignals) {
        catchUnlessIgnoredAtStart(signal, onCrash, SA_RESETHAND | SA_NODEFER);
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

void actOnControlRequest(ControlRequest request) {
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

bool takeSuspendRequest() {
    if (pendingSuspend == 0) {
        return false;
    }
    pendingSuspend = 0;
    return true;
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

void catchSuspend() {
    setHandler(SIGTSTP, onSuspendSignal, 0);
}

} // namespace posix

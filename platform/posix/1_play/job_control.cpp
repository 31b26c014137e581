// Job control: suspend and continue, acted on at the next key query;
// waiting for the foreground.
#include "platform/posix/1_play/job_control.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "platform/posix/1_play/way_out.h"
#include "platform/posix/2_terminal/terminal_modes.h"
#include "platform/posix/2_terminal/terminal_output.h"
#include "platform/posix/3_keys/key_source_chooser.h"
#include "platform/posix/4_device/signal_flags.h"
#include "platform/posix/4_device/terminal_device.h"
#include "platform/posix/4_device/terminal_ledger.h"
#include "platform/posix/5_guardian/process_tools.h"

namespace posix {

namespace {

bool inABackgroundNobodyCanLeave = false;

// How often a wait for a continue looks again, at most: the continue's
// handler cannot wake it.
constexpr int continueLookMs = 100;

// Until a continue, a termination signal or a hang-up, without stopping.
void awaitContinue() {
    while (!continueCame() && !terminating()) {
        pollfd looks[2] = {{terminalFd(), 0, 0}, {terminationWakeDescriptor(), POLLIN, 0}};
        if (poll(looks, 2, continueLookMs) > 0 && (looks[0].revents & POLLHUP) != 0) {
            noteHangUp();
        }
    }
}

void suspend(SuspendRequest request) {
    if (nobodyCouldContinueTheGame()) {
        // A stop would be for good: play goes on, as the kernel itself
        // drops the terminal's stop signals where nobody can continue.
        return;
    }
    forgetContinue();
    restoreTerminal();
    // The terminal's own Ctrl+Z stopped the rest of the job at once, and its
    // shell may have continued it (`fg`) while the game gave the terminal
    // back: a stop now would come after that continue, for good.
    if (continueCame()) {
        forgetContinue();
        if (waitForForeground()) {
            setUpTerminal();
            repaintScreenCopy();
        }
        return;
    }
    if (!request.forTheJob && anotherGroupMemberStops(getpgrp(), request.signal)) {
        // The terminal's own stop signal stopped the rest of the job at once
        // (a script or `sh -c` around the game), so its shell has seen the
        // job stopped, and its `fg` can come at any moment, before a stop of
        // the game's own would: a continue awaited without a stop is never
        // missed.
        awaitContinue();
    } else {
        // The stop signal with its default action: the kernel stops the
        // game, unless nobody could continue it after all, when it drops the
        // stop and play goes on as after a continue. A key event's stop is
        // the whole job's, as the terminal's own Ctrl+Z is: a script or
        // `sh -c` around the game stops with it, so that its shell sees the
        // job stopped.
        setDisposition(request.signal, SIG_DFL);
        if (request.forTheJob) {
            kill(0, request.signal);
        } else {
            raise(request.signal);
        }
        catchStopSignals();
    }
    // Continued: by `fg`, by `bg`, or to be killed (`kill %1` sends SIGTERM
    // and then SIGCONT to a stopped job). The terminal is still given back,
    // so nothing is done to it before the foreground is ours again.
    if (!waitForForeground()) {
        return;
    }
    setUpTerminal();
    repaintScreenCopy();
}

// Stopped from outside (SIGSTOP), with no chance to give the terminal back,
// then continued. The guardian may have given it back meanwhile, for the
// shell: then everything is set up again, as after a suspend. Else whoever
// had the terminal meanwhile may still have changed its settings, and the
// keys' releases went to them: raw mode again, every key up.
void continueAfterAStopFromOutside() {
    const bool givenBack = modesWereGivenBack();
    if (!waitForForeground()) {
        return;
    }
    if (givenBack) {
        setUpTerminal();
    } else {
        enterRawMode();
        resumeKeySources();
    }
    repaintScreenCopy();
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

bool nobodyCanBringItForward() {
    return inABackgroundNobodyCanLeave;
}

// A job started in the background, or sent there, waits to be brought to
// the foreground before it takes the terminal, as any job that touches the
// terminal from the background does: stopped, until `fg`.
bool waitForForeground() {
    while (!terminating()) {
        const pid_t foreground = tcgetpgrp(terminalFd());
        if (foreground < 0 || foreground == getpgrp()) {
            // The continue that brought the game here is dealt with: taken
            // up again, it would set the terminal up a second time and drop
            // the keys typed meanwhile.
            forgetContinue();
            return true;
        }
        if (nobodyCouldContinueTheGame()) {
            inABackgroundNobodyCanLeave = true;
            return false;
        }
        // Stopped by the default action, until `fg` continues the game.
        forgetContinue();
        setDisposition(SIGTTOU, SIG_DFL);
        kill(0, SIGTTOU);
        catchStopSignals();
        if (tcgetpgrp(terminalFd()) != getpgrp() && !continueCame() && !terminating()) {
            // Not stopped, and not continued: the kernel dropped the stop,
            // as it does where nobody could ever continue the game.
            inABackgroundNobodyCanLeave = true;
            return false;
        }
    }
    return false;
}

void actOnSignals() {
    endOnOutputError();
    for (;;) {
        if (terminating()) {
            endTheProcess(End::Signal, terminationSignal());
        }
        const SuspendRequest suspendRequest = takeSuspendRequest();
        if (suspendRequest.signal != 0) {
            suspend(suspendRequest);
        } else if (takeContinue()) {
            continueAfterAStopFromOutside();
        } else {
            return;
        }
        if (nobodyCanBringItForward()) {
            endTheProcess(End::NoForeground);
        }
    }
}

} // namespace posix

#include "platform/posix/1_play/way_out.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/2_terminal/terminal_modes.h"
#include "platform/posix/2_terminal/terminal_output.h"
#include "platform/posix/3_keys/key_source_chooser.h"
#include "platform/posix/4_device/signal_flags.h"
#include "platform/posix/4_device/terminal_device.h"
#include "platform/posix/4_device/terminal_ledger.h"
#include "platform/posix/5_guardian/terminal_guardian.h"

namespace posix {

namespace {

// What each end gives back, in this order.
struct GivingBack {
    bool fromTheBackgroundToo = false; // the terminal's stop signals cannot stop it
    bool stopKeySources = false;
    bool fromAHandler = false;      // the crash undo built ahead, not the restore
    bool diesIfTerminating = false; // a termination signal that came meanwhile ends it
    bool releaseGuardian = false;   // the process ends: the guardian may go
    bool signalsBackAsFound = false;
    bool closeTerminal = false;
};

// Indexed by End.
constexpr GivingBack givingBack[] = {
    /* StartRefused */
    {.releaseGuardian = true, .signalsBackAsFound = true, .closeTerminal = true},
    /* PlayOver */
    {.stopKeySources = true, .diesIfTerminating = true, .signalsBackAsFound = true},
    /* PromptOver */ {.diesIfTerminating = true, .signalsBackAsFound = true},
    /* AtExit */ {.releaseGuardian = true},
    /* Signal */
    {.fromTheBackgroundToo = true, .releaseGuardian = true, .signalsBackAsFound = true},
    /* NoForeground */ {.releaseGuardian = true, .signalsBackAsFound = true},
    /* OutputFailed */ {.releaseGuardian = true, .signalsBackAsFound = true},
    /* Crash */ {.fromAHandler = true, .releaseGuardian = true},
};
static_assert(sizeof givingBack / sizeof givingBack[0] == static_cast<int>(End::Crash) + 1,
              "a row for each end");

} // namespace

void giveBack(End end) {
    const GivingBack& what = givingBack[static_cast<int>(end)];
    if (what.fromTheBackgroundToo) {
        setDisposition(SIGTTOU, SIG_IGN);
        setDisposition(SIGTTIN, SIG_IGN);
    }
    if (what.stopKeySources) {
        stopKeySources();
    }
    if (what.fromAHandler) {
        emergencyRestore(stopKeySourcesFromHandler);
    } else {
        // Stopped from outside and continued to be ended (`kill %1`), the
        // ledger knows what the guardian gave back meanwhile.
        restoreTerminal();
    }
    if (what.diesIfTerminating && terminating()) {
        endTheProcess(End::Signal, terminationSignal());
    }
    if (what.releaseGuardian) {
        releaseGuardian();
    }
    if (what.signalsBackAsFound) {
        putSignalsBackAsFound();
    }
    if (what.closeTerminal) {
        closeTerminal();
    }
}

void endTheProcess(End end, int signal) {
    const int error = outputError();
    giveBack(end);
    switch (end) {
    case End::NoForeground: {
        const char sentence[] =
            "quorvel: the game is in the background and nothing can bring it to the foreground "
            "(no shell is left to run fg), so it cannot be played there.\n";
        const ssize_t ignored = write(STDERR_FILENO, sentence, sizeof sentence - 1);
        (void)ignored;
        std::exit(1);
    }
    case End::OutputFailed: {
        char sentence[200];
        std::snprintf(
            sentence, sizeof sentence,
            "quorvel: the game cannot be shown: writing to standard output failed (%s).\n",
            std::strerror(error));
        std::fputs(sentence, stderr);
        std::exit(1);
    }
    default: {
        sigset_t only{};
        sigemptyset(&only);
        sigaddset(&only, signal);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        if (terminationIsTheJobs()) {
            // Ctrl+C or Ctrl+\ read as a key event: the whole job ends by it,
            // as by the terminal's own, once the terminal is back.
            kill(0, signal);
        } else {
            raise(signal);
        }
        if (terminalHungUp()) {
            // Still here: SIGHUP was ignored at start (nohup), where standard
            // error is often a file that outlives the terminal.
            const char sentence[] = "quorvel: the terminal hung up, so the game ended.\n";
            const ssize_t ignored = write(STDERR_FILENO, sentence, sizeof sentence - 1);
            (void)ignored;
        }
        _exit(128 + signal);
    }
    }
}

void endOnOutputError() {
    if (outputError() == 0) {
        return;
    }
    if (terminalFd() >= 0 && terminalReadiness() == Readiness::HungUp) {
        // The output was the terminal, and the terminal is gone: a hangup.
        noteHangUp();
        endTheProcess(End::Signal, terminationSignal());
    }
    endTheProcess(End::OutputFailed);
}

extern "C" void onCrashSignal(int signal) {
    giveBack(End::Crash);
    // The handler was reset to the default on entry: this ends the process.
    raise(signal);
}

} // namespace posix

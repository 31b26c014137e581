// Job control's file against stand-ins for the signal flags, the terminal's
// modes and the way out: what a suspend does when `fg` comes while the
// terminal is being given back, and what is set up again after a stop from
// outside. Each case runs in a child of its own process group, so that the
// job's stop signal reaches nobody else, and reports what was done, in order.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "platform/posix/1_play/job_control.h"
#include "platform/posix/1_play/way_out.h"
#include "platform/posix/2_terminal/terminal_modes.h"
#include "platform/posix/2_terminal/terminal_output.h"
#include "platform/posix/3_keys/key_source_chooser.h"
#include "platform/posix/4_device/signal_flags.h"
#include "platform/posix/4_device/terminal_device.h"
#include "platform/posix/4_device/terminal_ledger.h"
#include "platform/posix/5_guardian/process_tools.h"

namespace {

std::string journal;
posix::SuspendRequest pendingSuspend{0, false};
bool continuePending = false;
bool continueWhileGivingBack = false;
bool givenBackByTheGuardian = false;
bool nobodyCouldContinue = false;
// The terminal's stop signal stopped the rest of the job, and `fg` comes
// right after the game looked for a continue, before any stop of its own.
bool restOfTheJobStopped = false;
volatile sig_atomic_t stopsDelivered = 0;

void note(const char* what) {
    journal += journal.empty() ? "" : ", ";
    journal += what;
}

extern "C" void countStop(int) {
    stopsDelivered = stopsDelivered + 1;
}

struct Ended {};

// The case's journal, as the child that ran it reported it.
std::string inAGroupOfItsOwn(void (*scenario)()) {
    int report[2];
    if (pipe(report) != 0) {
        return "no pipe";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        setpgid(0, 0);
        alarm(20); // a case that never returns ends, out of the test's group
        signal(SIGTSTP, countStop);
        signal(SIGTTOU, countStop);
        try {
            scenario();
        } catch (const Ended&) {
        }
        const ssize_t written = write(report[1], journal.data(), journal.size());
        _exit(written == static_cast<ssize_t>(journal.size()) ? 0 : 1);
    }
    close(report[1]);
    std::string reported;
    char chunk[256];
    ssize_t got;
    while ((got = read(report[0], chunk, sizeof chunk)) > 0) {
        reported.append(chunk, static_cast<std::size_t>(got));
    }
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? reported : "the case died";
}

} // namespace

namespace posix {

// The terminal: none, so that the game always has the foreground.
int terminalFd() {
    return -1;
}

void restoreTerminal() {
    note("give back");
    if (continueWhileGivingBack) {
        continuePending = true; // `fg`, before the game's own stop
    }
}

void setUpTerminal() {
    note("set up");
}

bool enterRawMode() {
    note("raw");
    return true;
}

void repaintScreenCopy() {
    note("repaint");
}

void resumeKeySources() {
    note("keys resumed");
}

bool modesWereGivenBack() {
    return givenBackByTheGuardian;
}

bool terminating() {
    return false;
}

int terminationSignal() {
    return 0;
}

bool nobodyCouldContinueTheGame() {
    return nobodyCouldContinue;
}

SuspendRequest takeSuspendRequest() {
    const SuspendRequest taken = pendingSuspend;
    pendingSuspend = SuspendRequest{0, false};
    return taken;
}

bool takeContinue() {
    const bool came = continuePending;
    continuePending = false;
    return came;
}

bool continueCame() {
    return continuePending;
}

void forgetContinue() {
    continuePending = false;
}

void setDisposition(int, void (*)(int)) {}

void catchStopSignals() {
    if (stopsDelivered > 0) {
        note("stopped");
        stopsDelivered = 0;
    }
}

void endOnOutputError() {}

void endTheProcess(End, int) {
    note("ended");
    throw Ended{};
}

int terminationWakeDescriptor() {
    return -1;
}

void noteHangUp() {
    note("hung up");
}

} // namespace posix

std::size_t ancestorsOf(pid_t, pid_t*, std::size_t) {
    return 0;
}

bool anotherGroupMemberStops(pid_t group, int stopSignal) {
    if (group != getpgrp() || stopSignal != SIGTSTP) {
        note("asked about another group or signal");
    }
    if (restOfTheJobStopped) {
        continuePending = true;
    }
    return restOfTheJobStopped;
}

namespace {

void suspendByKeyEvent() {
    pendingSuspend = posix::SuspendRequest{SIGTSTP, true};
    posix::actOnSignals();
}

TEST(JobControl, AStopGivesTheTerminalBackFirstAndSetsItUpAfterTheContinue) {
    EXPECT_EQ(inAGroupOfItsOwn([] { suspendByKeyEvent(); }), "give back, stopped, set up, repaint");
    EXPECT_EQ(inAGroupOfItsOwn([] {
                  pendingSuspend = posix::SuspendRequest{SIGTSTP, false};
                  posix::actOnSignals();
              }),
              "give back, stopped, set up, repaint");
}

TEST(JobControl, FgWhileTheTerminalIsGivenBackIsNotFollowedByAStopForGood) {
    // The terminal's own Ctrl+Z stopped a wrapper around the game at once,
    // and its shell continued the job before the game had given back.
    EXPECT_EQ(inAGroupOfItsOwn([] {
                  continueWhileGivingBack = true;
                  suspendByKeyEvent();
              }),
              "give back, set up, repaint");
}

TEST(JobControl, WhereTheTerminalStoppedTheRestOfTheJobTheGameAwaitsTheContinueUnstopped) {
    EXPECT_EQ(inAGroupOfItsOwn([] {
                  restOfTheJobStopped = true;
                  pendingSuspend = posix::SuspendRequest{SIGTSTP, false};
                  posix::actOnSignals();
              }),
              "give back, set up, repaint");
    // A key event's stop is the whole job's: the game stops with it.
    EXPECT_EQ(inAGroupOfItsOwn([] {
                  restOfTheJobStopped = true;
                  suspendByKeyEvent();
              }),
              "give back, stopped, set up, repaint");
}

TEST(JobControl, AContinueFromBeforeTheSuspendDoesNotCancelTheStop) {
    EXPECT_EQ(inAGroupOfItsOwn([] {
                  continuePending = true;
                  suspendByKeyEvent();
              }),
              "give back, stopped, set up, repaint");
}

TEST(JobControl, WhereNobodyCouldContinueTheGameASuspendLeavesTheTerminalAsItIs) {
    EXPECT_EQ(inAGroupOfItsOwn([] {
                  nobodyCouldContinue = true;
                  suspendByKeyEvent();
              }),
              "");
}

TEST(JobControl, AfterAStopFromOutsideWhatTheGuardianGaveBackIsSetUpWhole) {
    EXPECT_EQ(inAGroupOfItsOwn([] {
                  continuePending = true;
                  givenBackByTheGuardian = true;
                  posix::actOnSignals();
              }),
              "set up, repaint");
    // Not given back: the settings may have been changed meanwhile and the
    // releases gone elsewhere, so raw mode again and every key up.
    EXPECT_EQ(inAGroupOfItsOwn([] {
                  continuePending = true;
                  posix::actOnSignals();
              }),
              "raw, keys resumed, repaint");
}

} // namespace

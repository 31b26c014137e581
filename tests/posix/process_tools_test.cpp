// The process tools over real processes: whether another member of a group
// is stopped or about to stop by a stop signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/5_guardian/process_tools.h"

namespace {

extern "C" void catchIt(int) {}

enum class Member { Stopped, StopPending, StopPendingButCaught, StopPendingButIgnored, Running };

// A child in a process group of its own with a second child in it, that
// second one in the state asked for; returns what the first child asked.
bool anotherMemberStopsWhen(Member member) {
    int report[2];
    if (pipe(report) != 0) {
        return false;
    }
    const pid_t asker = fork();
    if (asker == 0) {
        setpgid(0, 0);
        alarm(20);
        int ready[2];
        if (pipe(ready) != 0) {
            _exit(2);
        }
        const pid_t other = fork();
        if (other == 0) {
            sigset_t stop;
            sigemptyset(&stop);
            sigaddset(&stop, SIGTSTP);
            if (member == Member::StopPendingButCaught) {
                signal(SIGTSTP, catchIt);
            } else if (member == Member::StopPendingButIgnored) {
                signal(SIGTSTP, SIG_IGN);
            }
            if (member != Member::Stopped) {
                sigprocmask(SIG_BLOCK, &stop, nullptr); // held pending
            }
            const char byte = 1;
            (void)!write(ready[1], &byte, 1);
            for (;;) {
                pause();
            }
        }
        char byte = 0;
        (void)!read(ready[0], &byte, 1);
        if (member != Member::Running) {
            kill(other, SIGTSTP);
        }
        if (member == Member::Stopped) {
            int status = 0;
            waitpid(other, &status, WUNTRACED);
        }
        const char answer = anotherGroupMemberStops(getpgrp(), SIGTSTP) ? 'y' : 'n';
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
        (void)!write(report[1], &answer, 1);
        _exit(0);
    }
    close(report[1]);
    char answer = 0;
    const bool got = read(report[0], &answer, 1) == 1;
    close(report[0]);
    waitpid(asker, nullptr, 0);
    return got && answer == 'y';
}

TEST(ProcessTools, AnotherMemberStopsWhenStoppedOrItsStopIsPendingWithTheDefaultAction) {
    EXPECT_TRUE(anotherMemberStopsWhen(Member::Stopped));
    EXPECT_TRUE(anotherMemberStopsWhen(Member::StopPending));
    // The guardian, where it relays, catches the stop: it does not stop.
    EXPECT_FALSE(anotherMemberStopsWhen(Member::StopPendingButCaught));
    EXPECT_FALSE(anotherMemberStopsWhen(Member::StopPendingButIgnored));
    EXPECT_FALSE(anotherMemberStopsWhen(Member::Running));
}

} // namespace

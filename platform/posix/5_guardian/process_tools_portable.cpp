// Systems without /proc or close_range: every descriptor closed by number,
// the name left as it is, and no list of a group's members.
#include <sys/resource.h>
#include <unistd.h>

#include "platform/posix/5_guardian/process_tools.h"

void nameThisProcess(const char*) {}

void nameThisThread(const char*) {}

void closeDescriptorsExcept(int keep, int alsoKeep) {
    rlimit limit{};
    const long last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? static_cast<long>(limit.rlim_cur)
                          : 65536;
    for (long fd = 0; fd < last; ++fd) {
        if (fd != keep && fd != alsoKeep) {
            close(static_cast<int>(fd));
        }
    }
}

std::size_t ancestorsOf(pid_t process, pid_t* ancestors, std::size_t capacity) {
    // Only the parent can be found without a list of processes.
    if (capacity == 0 || process != getpid()) {
        return 0;
    }
    ancestors[0] = getppid();
    return 1;
}

bool processIsStopped(pid_t) {
    return false;
}

bool anotherGroupMemberStops(pid_t, int) {
    return false;
}

bool processIgnoresSignal(pid_t, int, bool&) {
    return false;
}

bool putConsoleKeyboardBack(int, int) {
    return false;
}

bool parentsOfGroupMembers(pid_t, ParentOfMember*, std::size_t, std::size_t& count) {
    count = 0;
    return false;
}

bool holdsPseudoTerminalMaster(pid_t, int) {
    return false;
}

int pseudoTerminalNumber(int) {
    return -1;
}

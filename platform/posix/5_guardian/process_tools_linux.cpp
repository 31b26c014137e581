// Linux: names by prctl and the argument area, descriptors by close_range,
// group members from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/5_guardian/process_tools.h"

namespace {

// The fields of /proc/PID/stat after the name, counted from the state (3).
struct StatFields {
    long long values[52] = {};
    int count = 0;
};

// Async-signal-safe: open, read and hand-made number parsing only.
bool readStat(const char* path, StatFields& fields) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[1024];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    // The name is in parentheses and may hold anything, spaces and ')' too.
    const char* at = nullptr;
    for (ssize_t i = got - 1; i >= 0; --i) {
        if (text[i] == ')') {
            at = text + i + 1;
            break;
        }
    }
    if (at == nullptr) {
        return false;
    }
    int field = 3;
    while (*at != '\0' && fields.count < 52) {
        while (*at == ' ') {
            ++at;
        }
        if (*at == '\0') {
            break;
        }
        // Unsigned: some fields are 2^64 - 1 ("unlimited"), which no signed
        // type holds; the values used here are addresses and ids.
        unsigned long long value = 0;
        bool negative = *at == '-';
        if (negative) {
            ++at;
        }
        while (*at >= '0' && *at <= '9') {
            value = value * 10 + static_cast<unsigned long long>(*at - '0');
            ++at;
        }
        while (*at != ' ' && *at != '\0') {
            ++at; // the state letter
        }
        if (field >= 3) {
            fields.values[fields.count++] = static_cast<long long>(negative ? 0 - value : value);
        }
        ++field;
    }
    return true;
}

long long statField(const StatFields& fields, int number) {
    const int index = number - 3;
    return index >= 0 && index < fields.count ? fields.values[index] : 0;
}

} // namespace

void nameThisThread(const char* name) {
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

void nameThisProcess(const char* name) {
    prctl(PR_SET_NAME, name, 0, 0, 0);
    // What ps shows and pidof matches is the argument area: write the name
    // over it, and on into the environment area (which the worker no longer
    // reads) if the arguments were shorter, as servers do for their workers.
    StatFields fields;
    if (!readStat("/proc/self/stat", fields)) {
        return;
    }
    char* const argStart = reinterpret_cast<char*>(statField(fields, 48));
    char* const argEnd = reinterpret_cast<char*>(statField(fields, 49));
    char* const envStart = reinterpret_cast<char*>(statField(fields, 50));
    char* const envEnd = reinterpret_cast<char*>(statField(fields, 51));
    if (argStart == nullptr || argEnd <= argStart) {
        return;
    }
    char* const end = envStart == argEnd && envEnd > envStart ? envEnd : argEnd;
    const std::size_t room = static_cast<std::size_t>(end - argStart);
    const std::size_t length = std::strlen(name);
    if (length + 1 > room) {
        return;
    }
    std::memset(argStart, 0, room);
    std::memcpy(argStart, name, length);
    if (length + 1 > static_cast<std::size_t>(argEnd - argStart)) {
        // Longer than the arguments were: the kernel reads such a title up
        // to its end only if the arguments' last byte is no longer zero.
        argEnd[-1] = argEnd[-1] == '\0' ? ' ' : argEnd[-1];
    }
}

void closeDescriptorsExcept(int keep, int alsoKeep) {
    const unsigned low = static_cast<unsigned>(keep < alsoKeep ? keep : alsoKeep);
    const unsigned high = static_cast<unsigned>(keep < alsoKeep ? alsoKeep : keep);
    if ((low == 0 || close_range(0, low - 1, 0) == 0) &&
        (high == low + 1 || close_range(low + 1, high - 1, 0) == 0) &&
        close_range(high + 1, UINT_MAX, 0) == 0) {
        return;
    }
    // A kernel before 5.9: every descriptor this process could have.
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
    std::size_t count = 0;
    pid_t at = process;
    while (count < capacity && at > 1) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(at));
        StatFields fields;
        if (!readStat(path, fields)) {
            break;
        }
        at = static_cast<pid_t>(statField(fields, 4));
        if (at <= 0) {
            break;
        }
        ancestors[count++] = at;
    }
    return count;
}

bool processIsStopped(pid_t process) {
    char path[64] = "/proc/";
    // By hand: snprintf is not async-signal-safe.
    char digits[16];
    int count = 0;
    for (long value = process; value > 0 && count < 15; value /= 10) {
        digits[count++] = static_cast<char>('0' + value % 10);
    }
    std::size_t at = 6;
    while (count > 0) {
        path[at++] = digits[--count];
    }
    std::memcpy(path + at, "/stat", 6);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[512];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) {
        return false;
    }
    for (ssize_t i = got - 1; i >= 0; --i) {
        if (text[i] == ')') {
            return i + 2 < got && (text[i + 2] == 'T' || text[i + 2] == 't');
        }
    }
    return false;
}

namespace {

// Whether `signal` is pending for the process whose status file is `path`
// (for it alone or for all its threads) with its default action, so that
// it stops the process: one that catches or ignores it does not stop.
bool stopPending(const char* path, int signal) {
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    unsigned long long pending = 0;
    unsigned long long handled = 0;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long long mask = 0;
        if (std::sscanf(line, "SigPnd: %llx", &mask) == 1 ||
            std::sscanf(line, "ShdPnd: %llx", &mask) == 1) {
            pending |= mask;
        } else if (std::sscanf(line, "SigIgn: %llx", &mask) == 1 ||
                   std::sscanf(line, "SigCgt: %llx", &mask) == 1) {
            handled |= mask;
        }
    }
    std::fclose(file);
    const unsigned long long bit = 1ULL << (signal - 1);
    return (pending & bit) != 0 && (handled & bit) == 0;
}

} // namespace

bool anotherGroupMemberStops(pid_t group, int stopSignal) {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) {
        return false;
    }
    bool stops = false;
    while (!stops) {
        const dirent* entry = readdir(processes);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        const pid_t process = static_cast<pid_t>(std::atol(entry->d_name));
        if (process == getpid() || getpgid(process) != group) {
            continue;
        }
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/status", entry->d_name);
        stops = processIsStopped(process) || stopPending(path, stopSignal);
    }
    closedir(processes);
    return stops;
}

bool processIgnoresSignal(pid_t process, int signal, bool& ignored) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(process));
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    // "SigIgn:" then the mask in hexadecimal, signal N at bit N - 1.
    unsigned long long mask = 0;
    bool found = false;
    char line[256];
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        found = std::sscanf(line, "SigIgn: %llx", &mask) == 1;
    }
    std::fclose(file);
    if (found) {
        ignored = ((mask >> (signal - 1)) & 1) != 0;
    }
    return found;
}

bool putConsoleKeyboardBack(int terminalFd, int modeFound) {
    int mode = 0;
    if (ioctl(terminalFd, KDGKBMODE, &mode) != 0) {
        return false;
    }
    return mode != K_MEDIUMRAW || ioctl(terminalFd, KDSKBMODE, modeFound) == 0;
}

bool parentsOfGroupMembers(pid_t group, ParentOfMember* parents, std::size_t capacity,
                           std::size_t& count) {
    count = 0;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) {
        return false;
    }
    bool complete = true;
    while (const dirent* entry = readdir(processes)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        StatFields fields;
        if (!readStat(path, fields) || statField(fields, 5) != group) {
            continue;
        }
        if (count == capacity) {
            complete = false;
            break;
        }
        const pid_t parent = static_cast<pid_t>(statField(fields, 4));
        parents[count++] = {getpgid(parent), getsid(parent)};
    }
    closedir(processes);
    return complete;
}

bool holdsPseudoTerminalMaster(pid_t process, int terminalNumber) {
    if (process <= 0 || terminalNumber < 0) {
        return false;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(process));
    DIR* descriptors = opendir(path);
    if (descriptors == nullptr) {
        return false;
    }
    bool holds = false;
    while (dirent* entry = readdir(descriptors)) {
        char link[384];
        char target[64] = {};
        std::snprintf(link, sizeof link, "%s/%s", path, entry->d_name);
        const ssize_t length = readlink(link, target, sizeof target - 1);
        if (length < 4 || std::strcmp(target + length - 4, "ptmx") != 0) {
            continue;
        }
        // The master's fdinfo names the terminal it is the master of.
        char info[384];
        std::snprintf(info, sizeof info, "/proc/%d/fdinfo/%s", static_cast<int>(process),
                      entry->d_name);
        std::FILE* file = std::fopen(info, "re");
        if (file == nullptr) {
            continue;
        }
        char line[128];
        while (std::fgets(line, sizeof line, file) != nullptr) {
            int number = -1;
            if (std::sscanf(line, "tty-index: %d", &number) == 1 && number == terminalNumber) {
                holds = true;
            }
        }
        std::fclose(file);
        if (holds) {
            break;
        }
    }
    closedir(descriptors);
    return holds;
}

int pseudoTerminalNumber(int terminalFd) {
    // The real terminal behind /dev/tty too.
    unsigned int device = 0;
    if (ioctl(terminalFd, TIOCGDEV, &device) != 0) {
        return -1;
    }
    // Unix 98 pseudo-terminal slaves: majors 136 to 143.
    constexpr unsigned int firstMajor = 136;
    constexpr unsigned int majors = 8;
    const unsigned int deviceMajor = major(device);
    if (deviceMajor < firstMajor || deviceMajor >= firstMajor + majors) {
        return -1;
    }
    return static_cast<int>((deviceMajor - firstMajor) * 256 + minor(device));
}

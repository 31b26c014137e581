/*
 * Writes to a descriptor until every byte is out or a deadline on the monotonic clock passes,
 * polling for room after each short or refused write, and returns how many bytes went out.
 */
#include "platform/posix/5_guardian/bounded_write.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

std::int64_t nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

std::size_t writeWithin(int fd, const char* bytes, std::size_t length, int limitMs) {
    const std::int64_t deadline = nowMs() + limitMs;
    std::size_t done = 0;
    while (done < length) {
        const ssize_t written = write(fd, bytes + done, length - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        // Any error other than would-block or an interruption stops at once; a zero-byte write
        // goes on to the deadline check and the poll.
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            break;
        }
        const std::int64_t left = deadline - nowMs();
        if (left <= 0) {
            break;
        }
        pollfd room{fd, POLLOUT, 0};
        poll(&room, 1, static_cast<int>(left));
    }
    return done;
}

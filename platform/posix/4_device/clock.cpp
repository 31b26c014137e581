/*
 * Reads the monotonic clock in microseconds and turns such readings into whole milliseconds
 * counted from one reading taken during static initialization.
 */
#include "platform/posix/4_device/clock.h"

#include <time.h>

namespace posix {

std::int64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

namespace {

const std::int64_t processStartUs = monotonicMicros();

} // namespace

std::int64_t millisSinceStartAt(std::int64_t monotonicUs) {
    // Truncates toward zero: 2,499,999 microseconds after that start reading gives 2499.
    return (monotonicUs - processStartUs) / 1000;
}

std::int64_t millisSinceStart() {
    return millisSinceStartAt(monotonicMicros());
}

} // namespace posix

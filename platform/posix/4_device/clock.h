// The monotonic clock of the terminal layer, at the bottom of the shell so
// that every file above may read it. Async-signal-safe (clock_gettime).
#pragma once

#include <cstdint>

namespace posix {

std::int64_t monotonicMicros();
// Milliseconds since the process started, at a time read from
// monotonicMicros, or now.
std::int64_t millisSinceStartAt(std::int64_t monotonicUs);
std::int64_t millisSinceStart();

} // namespace posix

// A write to the terminal's non-blocking descriptor that waits for room, but
// only so long: for the crash handler and the guardian, which must not hang
// on a terminal that stopped reading. Async-signal-safe.
#pragma once

#include <cstddef>

// Writes as much as `fd` takes within `limitMs`; returns how much that was.
std::size_t writeWithin(int fd, const char* bytes, std::size_t length, int limitMs);

// The cheapest platform that still behaves like one: keys from a table,
// a clock set by the benchmark, writes counted and dropped.
#include "bench/bench_platform.h"

#include "platform/output_stream.h"
#include "platform/platform.h"

BenchPlatform bench;

void writeToStandardOutput(const char*, std::size_t length) {
    bench.writes += 1;
    bench.bytes += length;
}

bool isKeyDown(std::int32_t virtualKey) {
    flushOutput();
    return virtualKey >= 0 && virtualKey < 256 && bench.keysDown[virtualKey];
}

void clearScreen() {
    appendOutput("\x1b[H\x1b[2J\x1b[3J", 11);
}

std::int32_t clockMillis() {
    return bench.clock;
}

int readChar() {
    return -1;
}

bool shiftTabStandsInForLeftShift() {
    return false;
}

bool beginPlay() {
    return true;
}

void endPlay() {
    flushOutput();
}

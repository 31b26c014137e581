// One frame of the game loop, as the loop runs it, for benchmarks that time
// a frame without running the loop forever. The clock update gets no time,
// so that no tick (and no repaint) happens while it is timed.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "console/game_keys.h"
#include "console/game_screen.h"
#include "core/clock.h"
#include "platform/platform.h"

inline void runOneIdleFrame() {
    handleGameKeys();
    const std::int32_t currentStamp = clockMillis();
    benchmark::DoNotOptimize(currentStamp);
    advanceClock(0.0);
    const std::int32_t previousStamp = clockMillis();
    benchmark::DoNotOptimize(previousStamp);
    renderGame();
}

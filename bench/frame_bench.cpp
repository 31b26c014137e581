// Cost of the game's own work per frame: an idle frame (no key, no tick, no
// repaint) and a full repaint, with the writes and heap allocations a
// repaint makes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

#include "bench/bench_platform.h"
#include "bench/frame_body.h"
#include "console/game_keys.h"
#include "console/game_screen.h"
#include "core/clock.h"
#include "core/game_state.h"
#include "platform/output_stream.h"
#include "platform/platform.h"

namespace {
std::size_t allocations = 0;
}

void* operator new(std::size_t size) {
    allocations += 1;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

void IdleFrame(benchmark::State& state) {
    game = GameState{};
    game.redraw = 0;
    game.heldKey = NoKey;
    bench.writes = 0;
    for (auto _ : state) {
        runOneIdleFrame();
    }
    if (bench.writes != 0 || game.redraw != 0) {
        state.SkipWithError("an idle frame wrote to the screen");
    }
}
BENCHMARK(IdleFrame);

void Repaint(benchmark::State& state) {
    game = GameState{};
    game.minutes = 12;
    game.seconds = 34;
    game.dotCount = 3;
    flushOutput();

    // One repaint on its own, so the count holds nothing of the benchmark's
    // own bookkeeping.
    allocations = 0;
    bench.writes = 0;
    bench.bytes = 0;
    game.redraw = 1;
    renderGame();
    flushOutput();
    state.counters["allocations_per_repaint"] = static_cast<double>(allocations);
    state.counters["writes_per_repaint"] = static_cast<double>(bench.writes);
    state.counters["bytes_per_repaint"] = static_cast<double>(bench.bytes);

    for (auto _ : state) {
        game.redraw = 1;
        renderGame();
        flushOutput();
    }
}
BENCHMARK(Repaint);

} // namespace

BENCHMARK_MAIN();

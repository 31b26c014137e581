// The whole loop's idle frame on a real terminal, the platform's key
// queries included, and the cost of one key query. Run it in a terminal (the
// latency probe runs it on a pseudo-terminal that speaks the keyboard
// protocol); without one it says so and exits.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/frame_body.h"
#include "core/game_state.h"
#include "platform/platform.h"

namespace {

void IdleFrameOnTerminal(benchmark::State& state) {
    game.redraw = 0;
    game.heldKey = NoKey;
    for (auto _ : state) {
        runOneIdleFrame();
    }
    if (game.redraw != 0) {
        state.SkipWithError("a key arrived while timing an idle frame");
    }
}
BENCHMARK(IdleFrameOnTerminal);

void KeyQueryOnTerminal(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(isKeyDown(VK_SPACE));
    }
}
BENCHMARK(KeyQueryOnTerminal);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!beginPlay()) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    endPlay();
    benchmark::Shutdown();
    return 0;
}

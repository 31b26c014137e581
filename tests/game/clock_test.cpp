/*
 * Tests the game clock two ways: by calling advanceClock directly on the shared global game, and
 * by running the whole game loop through the scripted platform and reading the clock text back
 * from what was written. SetUp resets the scripted platform before every test. Table cases also
 * reset the global game themselves, because each call reads and writes it. millisBetween is
 * checked separately for the signed difference between two millisecond counts, including across
 * the wrap of a 32-bit counter.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/game_state.h"
#include "platform/platform.h"
#include "tests/game/scripted_platform.h"

namespace {

class ClockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetScriptedPlatform();
    }
};

// The accumulator must go strictly past 1.0 to tick. A tick zeroes it rather than subtracting one
// second: 0.5 + 0.501 = 1.001 leaves 0.0, and 0.0 + 3.5 still adds only one second.
TEST_F(ClockTest, AdvanceClockTicksOnlyPastOneSecond) {
    struct Case {
        double accumulator;
        int minutes, seconds, dots;
        double elapsed;
        double accumulatorAfter;
        int minutesAfter, secondsAfter, dotsAfter;
        bool ticks;
    };
    const Case cases[] = {
        {0.0, 0, 0, 0, 0.0, 0.0, 0, 0, 0, false},
        {0.0, 0, 0, 0, 1.0, 1.0, 0, 0, 0, false},    // exactly one second: no tick
        {1.0, 0, 0, 0, 0.001, 0.0, 0, 1, 1, true},   // any more ticks
        {0.5, 0, 4, 1, 0.501, 0.0, 0, 5, 2, true},   // excess dropped
        {0.0, 0, 7, 2, 3.5, 0.0, 0, 8, 3, true},     // a long frame ticks once
        {0.9, 0, 59, 3, 0.2, 0.0, 1, 0, 0, true},    // 59 rolls into a minute; dots wrap
        {0.9, 99, 59, 0, 0.2, 0.0, 100, 0, 1, true}, // minutes have no ceiling
        {0.25, 3, 3, 3, 0.5, 0.75, 3, 3, 3, false},
    };
    for (const Case& c : cases) {
        game = GameState{};
        // Cleared so that the check below sees only the redraw this one call asked for.
        game.redraw = 0;
        game.secondAccumulator = c.accumulator;
        game.minutes = c.minutes;
        game.seconds = c.seconds;
        game.dotCount = c.dots;
        advanceClock(c.elapsed);
        SCOPED_TRACE(testing::Message() << c.accumulator << " + " << c.elapsed);
        EXPECT_DOUBLE_EQ(game.secondAccumulator, c.accumulatorAfter);
        EXPECT_EQ(game.minutes, c.minutesAfter);
        EXPECT_EQ(game.seconds, c.secondsAfter);
        EXPECT_EQ(game.dotCount, c.dotsAfter);
        EXPECT_EQ(game.redraw, c.ticks ? 1 : 0);
    }
}

// Equal grids give won 1 even on a frame that adds no time. Changing one cell then gives 0 on a
// frame that ticks, so the result is stored on every frame, tick or not.
TEST_F(ClockTest, AdvanceClockStoresTheWinTestEveryFrame) {
    game.switches = game.model;
    game.won = 0;
    advanceClock(0.0);
    EXPECT_EQ(game.won, 1);
    game.switches.cells[4] = 0;
    advanceClock(2.0);
    EXPECT_EQ(game.won, 0);
}

// Each 1.5 s call is past one second, so each call ticks exactly once and the accumulator restarts
// at zero; after four ticks the dots read 0 again.
TEST_F(ClockTest, DotsCountTicksModuloFour) {
    for (int tick = 1; tick <= 9; ++tick) {
        advanceClock(1.5);
        EXPECT_EQ(game.dotCount, tick % 4);
        EXPECT_EQ(game.seconds, tick);
    }
}

// INT_MAX - 9 to INT_MIN + 10 is 9 steps up to INT_MAX, 1 to wrap to INT_MIN, then 10 more: 20.
// INT_MAX is one step before INT_MIN, so INT_MIN to INT_MAX is -1.
TEST(MillisBetween, IsTheTrueDifferenceAcrossAWrap) {
    EXPECT_EQ(millisBetween(1000, 1500), 500);
    EXPECT_EQ(millisBetween(INT_MAX - 9, INT_MIN + 10), 20);
    EXPECT_EQ(millisBetween(-5, 5), 10);
    EXPECT_EQ(millisBetween(INT_MIN, INT_MAX), -1);
}

// Runs the game loop over frames of the given lengths; the last frame holds
// Escape to end it. Returns the clock text of the last repaint and how many
// repaints there were.
struct LoopOutcome {
    std::string lastClock;
    int repaints;
};

LoopOutcome runFrames(std::vector<std::int32_t> elapsed, std::int32_t startMs = 0) {
    Script script;
    // Space confirms the level screen, and every frame keeps it down, so no other key ever acts
    // before Escape.
    script.levelPasses = {{VK_SPACE}};
    script.startMs = startMs;
    for (std::int32_t ms : elapsed) {
        script.frames.push_back({{VK_SPACE}, ms});
    }
    script.frames.push_back({{VK_SPACE, VK_ESCAPE}, 0});
    const RunResult run = runScripted(script);
    EXPECT_FALSE(run.overran);
    EXPECT_EQ(run.status, 0);
    LoopOutcome outcome{"", 0};
    // Each game repaint puts two tabs before the clock, so each "\t\t" counts one repaint, and the
    // text from there to the line end is that repaint's clock.
    for (std::size_t at = run.output.find("\t\t"); at != std::string::npos;
         at = run.output.find("\t\t", at + 1)) {
        outcome.lastClock = run.output.substr(at + 2, run.output.find('\n', at) - at - 2);
        outcome.repaints += 1;
    }
    return outcome;
}

// Frames of `count` times `ms` milliseconds, after a first frame of `first`.
std::vector<std::int32_t> framesOf(std::int32_t first, std::size_t count, std::int32_t ms) {
    std::vector<std::int32_t> frames(1, first);
    frames.insert(frames.end(), count, ms);
    return frames;
}

TEST_F(ClockTest, TheLoopCountsTimeFrameByFrame) {
    struct Case {
        const char* what;
        std::vector<std::int32_t> frames;
        std::int32_t startMs;
        const char* lastClock;
        int repaints; // -1: not counted
    };
    // With 1001 ms frames every frame ticks once: 60 frames read 01 : 00, and 6007 frames read 100
    // : 07. In the wrap case the start is 700 ms before INT_MAX, so the two 600 ms frames cross
    // the wrap and add up to 1200 ms, which gives one tick.
    const Case cases[] = {
        {"the first frame counts no time, however long", {50000}, 0, "00 : 00", 1},
        {"exactly one second does not tick", {0, 1000}, 0, "00 : 00", 1},
        {"the next moment does", {0, 1000, 1}, 0, "00 : 01", 2},
        {"a long frame ticks once", {0, 3500, 900}, 0, "00 : 01", 2},
        {"seconds roll into minutes", framesOf(0, 60, 1001), 0, "01 : 00", -1},
        {"minutes run past ninety-nine", framesOf(0, 100 * 60 + 7, 1001), 0, "100 : 07", -1},
        {"across a wrap of the counter", {0, 600, 600}, INT_MAX - 700, "00 : 01", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LoopOutcome outcome = runFrames(c.frames, c.startMs);
        EXPECT_EQ(outcome.lastClock, c.lastClock);
        // Long runs leave repaints unchecked and compare only the final clock.
        if (c.repaints >= 0) {
            EXPECT_EQ(outcome.repaints, c.repaints);
        }
    }
}

} // namespace

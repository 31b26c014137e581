/*
 * The game loop and its clock. Each frame polls keys and measures the milliseconds since the
 * previous frame. advanceClock turns that time into ticks of seconds, minutes and dots, and
 * records whether the switches match the model. The frame then repaints.
 */
#include "core/game_loop.h"

#include <cstdint>

#include "console/game_keys.h"
#include "console/game_screen.h"
#include "core/game_state.h"
#include "platform/platform.h"

void advanceClock(double elapsedSeconds) {
    game.secondAccumulator += elapsedSeconds;
    // The test is strictly above one second. For example, 0.6 then 0.5 makes 1.1: one tick, and
    // the total starts again from zero.
    if (game.secondAccumulator > 1.0) {
        // The excess over one second is dropped: the clock never runs ahead.
        game.secondAccumulator = 0.0;
        game.seconds += 1;
        if (game.seconds == 60) {
            game.minutes += 1;
            game.seconds = 0;
        }
        game.dotCount = (game.dotCount + 1) % 4;
        game.redraw = 1;
    }
    game.won = static_cast<std::uint8_t>(matchesModel() ? 1 : 0);
}

void runGame() {
    double elapsedSeconds = 0.0;
    std::uint8_t firstFrame = 1;
    std::int32_t previousStamp = 0;
    std::int32_t currentStamp = 0;

    game.cursorCol = 0;
    game.cursorRow = 0;
    while (game.running != 0) {
        handleGameKeys();
        currentStamp = clockMillis();
        if (firstFrame == 1) {
            // The first frame counts no time, however long it took.
            firstFrame = 0;
        } else {
            elapsedSeconds = millisBetween(previousStamp, currentStamp) / 1000.0;
        }
        advanceClock(elapsedSeconds);
        previousStamp = clockMillis();
        renderGame();
    }
}

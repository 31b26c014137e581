/*
 * Runs frames until running is cleared. Each frame polls keys, turns the milliseconds since the
 * last frame into clock time, and repaints when asked.
 */
#include "app/game_loop.h"

#include <cstdint>

#include "console/game_keys.h"
#include "console/game_screen.h"
#include "core/clock.h"
#include "core/game_state.h"
#include "platform/platform.h"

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
        if (firstFrame != 0) {
            // The first frame counts no time, however long it took.
            firstFrame = 0;
        } else {
            elapsedSeconds = millisBetween(previousStamp, currentStamp) / 1000.0;
        }
        advanceClock(elapsedSeconds);
        // The stamp is read after advanceClock, so the time the clock update takes is never
        // counted, while the time spent painting and polling keys is.
        previousStamp = clockMillis();
        renderGame();
    }
}

#include "core/clock.h"

#include <cstdint>

#include "core/game_state.h"

void advanceClock(double elapsedSeconds) {
    game.secondAccumulator += elapsedSeconds;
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

// The game loop, its frame timing and the game clock.
#pragma once

// Runs frames back to back, without pause, until `running` is 0.
void runGame();

// Counts elapsed time toward the next one-second tick of the clock and the
// activity dots, then stores the win test in `won`.
void advanceClock(double elapsedSeconds);

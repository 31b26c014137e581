// The game clock: elapsed time turned into one-second ticks of the clock and
// the activity dots.
#pragma once

// Counts elapsed time toward the next one-second tick of the clock and the
// activity dots, then stores the win test in `won`.
void advanceClock(double elapsedSeconds);

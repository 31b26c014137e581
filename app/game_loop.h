// The game loop and its frame timing.
#pragma once

// Runs frames back to back, without pause, until `running` is 0.
void runGame();

#pragma once

// The whole run: level selection, the game, the end prompt. Returns the exit
// status.
int runProgram();

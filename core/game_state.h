// The one record of game state and the puzzle's rules.
#pragma once

#include <cstdint>

#include "platform/key_codes.h"

// Nine switches, row-major: index = row * 3 + column, row 0 at the top.
// Each cell is 0 (off, drawn "X") or 1 (on, drawn "O").
struct SwitchGrid {
    std::uint8_t cells[9];
};

// Difficulty level 0 to 3: "Easy", "Medium", "Hard", "Very hard".
using Level = std::int32_t;

// All state of a run. Its member initialisers are the values the record
// holds at program start; nothing in the game ever resets it.
struct GameState {
    SwitchGrid switches{{0, 0, 0, 0, 0, 0, 0, 0, 0}};
    SwitchGrid model{{1, 1, 1, 1, 1, 1, 1, 1, 1}};
    std::int32_t cursorRow = 0;
    std::int32_t cursorCol = 0;
    std::uint8_t showModel = 0;
    std::uint8_t won = 0;
    std::uint8_t running = 1;
    std::uint8_t redraw = 1;
    std::int32_t heldKey = NoKey;
    std::int32_t seconds = 0;
    std::int32_t minutes = 0;
    double secondAccumulator = 0.0;
    std::int32_t dotCount = 0;
    char dotChar = '.';
};

extern GameState game;

// Sets the model to the level's pattern. Levels 2 and 3 only turn cells off,
// so this relies on the model still holding its initial nine ones.
void applyLevelModel(Level level);

// Inverts the switch under the cursor and its orthogonal neighbours inside
// the grid; the cross does not wrap at the edges.
void toggleCross();

void clearSwitches();

bool matchesModel();

#pragma once

#include "core/game_state.h"

// The two-line head of both screens, always written as one text followed by
// a flushing line end.
extern const char* const banner;
// The same head where Shift+Tab stands in for Left Shift, its first line
// telling the player so (47 columns).
extern const char* const bannerWithStandIn;
// The head for the keyboard in use now, asked at each repaint.
const char* bannerForThisKeyboard();

// Repaints the whole game screen when `redraw` asks for it, then announces
// the win when `won` is set.
void renderGame();

// Writes the grid with the cursor cell in lower case and the clock on its
// middle row.
void printGrid(const SwitchGrid& grid);

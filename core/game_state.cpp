/*
 * Owns the single game record and the puzzle rules that act on it. It writes level patterns into
 * model, toggles crosses and clears switches, and compares cell by cell to detect a win.
 */
#include "core/game_state.h"

GameState game;

namespace {

std::int32_t cellIndex(std::int32_t row, std::int32_t col) {
    return row * 3 + col;
}

void invertCell(std::int32_t row, std::int32_t col) {
    std::uint8_t& cell = game.switches.cells[cellIndex(row, col)];
    cell = static_cast<std::uint8_t>(cell == 0 ? 1 : 0);
}

} // namespace

void applyLevelModel(Level level) {
    for (std::int32_t row = 0; row < 3; ++row) {
        for (std::int32_t col = 0; col < 3; ++col) {
            std::uint8_t& cell = game.model.cells[cellIndex(row, col)];
            // Level 0 keeps the nine ones. Level 1 is a checkerboard where cells with an even row
            // plus column are on: the four corners and the centre, five in all.
            if (level == 1) {
                cell = static_cast<std::uint8_t>((row + col) % 2 == 0 ? 1 : 0);
            } else if (level == 2 && (row == 2 || col == 2)) {
                cell = 0;
            } else if (level == 3 && row == 1 && col == 2) {
                cell = 0;
            }
        }
    }
}

void toggleCross() {
    const std::int32_t r = game.cursorRow;
    const std::int32_t c = game.cursorCol;
    invertCell(r, c);
    // Neighbours outside the grid are skipped, so a cross at corner 0,0 flips only three cells.
    if (r + 1 <= 2) {
        invertCell(r + 1, c);
    }
    if (r - 1 >= 0) {
        invertCell(r - 1, c);
    }
    if (c + 1 <= 2) {
        invertCell(r, c + 1);
    }
    if (c - 1 >= 0) {
        invertCell(r, c - 1);
    }
}

void clearSwitches() {
    for (std::uint8_t& cell : game.switches.cells) {
        cell = 0;
    }
}

bool matchesModel() {
    bool result = true;
    for (std::int32_t i = 0; i < 9 && result; ++i) {
        result = game.switches.cells[i] == game.model.cells[i];
    }
    return result;
}

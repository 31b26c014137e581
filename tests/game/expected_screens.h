// The game's screens as the player must see them, written out from their
// texts, for byte-exact comparison with what the game wrote.
#pragma once

#include <string>
#include <vector>

#include "tests/game/scripted_platform.h"

namespace expected {

inline const std::string bannerLines = "QUORVEL !\nTry to resolve the puzzle !\n";
inline const std::string helpLines =
    "\nEscape to quit\nArrows to move\nSpace to swap the switches\n"
    "Left shift to display the model\nTab to restart\n";

// One grid row as drawn: "xXO" becomes eight spaces and "x X O ".
inline std::string row(const std::string& cells) {
    std::string out = "        ";
    for (char cell : cells) {
        out += cell;
        out += ' ';
    }
    return out;
}

// A whole repaint of the game screen, clear included. Rows use "X"/"O" with
// the cursor cell in lower case; the clock is the text after the tabs.
inline std::string gameScreen(const std::string& row0, const std::string& row1,
                              const std::string& row2, const std::string& clock,
                              const std::string& dots = "") {
    return clearMarker + bannerLines + "\n" + "\n" + row(row0) + "\n" + row(row1) + "\t\t" + clock +
           "\n" + row(row2) + "\n" + "\n" + dots + "\n" + helpLines;
}

inline std::string levelScreen(const std::string& arrows, const std::string& name) {
    return clearMarker + bannerLines + "\n" +
           "Select your level whith left and right arrows. Press space to confirm. \n" + "\n" +
           "\t" + arrows + "\n" + "\n\t" + name;
}

inline const std::string levelScreens[4] = {
    levelScreen("  0 >", "Easy"),
    levelScreen("< 1 >", "Medium"),
    levelScreen("< 2 >", "Hard"),
    levelScreen("< 3  ", "Very hard"),
};

inline const std::string endPrompt = "End of program. Press enter to close.\n";
inline const std::string abortLine = "Game abort.\n";
inline const std::string winLine = "You win !\n";

// A cell of the grid, row 0 at the top, column 0 at the left.
struct Cell {
    int row, col;
};

// For each level, the presses that turn the cleared grid into its model.
inline const std::vector<Cell> solvingSets[4] = {
    {{0, 0}, {0, 2}, {1, 1}, {2, 0}, {2, 2}},
    {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}},
    {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}, {2, 1}},
    {{0, 2}, {1, 0}, {2, 2}},
};

} // namespace expected

/*
 * Draws the game screen: the banner for the current keyboard, the switches or the model with the
 * cursor and clock, the activity dots and the help lines. renderGame repaints only while redraw is
 * set and clears it afterwards. It then checks won on every frame, writing the win text and
 * clearing running.
 */
#include "console/game_screen.h"

#include <cstdint>

#include "platform/platform.h"

const char* const banner = "QUORVEL !\nTry to resolve the puzzle !\n";
const char* const bannerWithStandIn =
    "QUORVEL !   Hold Shift+Tab to display the model\nTry to resolve the puzzle !\n";

const char* bannerForThisKeyboard() {
    return shiftTabStandsInForLeftShift() ? bannerWithStandIn : banner;
}

namespace {

const char* const helpText = "\nEscape to quit\nArrows to move\nSpace to swap the switches\n"
                             "Left shift to display the model\nTab to restart";
const char* const winText = "You win !";
const char* const rowIndent = "        ";

// Pads with a leading zero, so 7 shows as 07 while 34 stays 34.
void writeTwoDigits(std::int32_t value) {
    if (value <= 9) {
        writeText("0");
    }
    writeInt(value);
}

} // namespace

void printGrid(const SwitchGrid& grid) {
    writeText("\n");
    for (std::int32_t row = 0; row < 3; ++row) {
        writeText(rowIndent);
        for (std::int32_t col = 0; col < 3; ++col) {
            char cell = grid.cells[row * 3 + col] == 0 ? 'X' : 'O';
            if (row == game.cursorRow && col == game.cursorCol) {
                cell = static_cast<char>(cell + 32); // lower case marks the cursor
            }
            writeChar(cell);
            writeText(" ");
        }
        if (row == 1) {
            writeText("\t\t");
            writeTwoDigits(game.minutes);
            writeText(" : ");
            writeTwoDigits(game.seconds);
        }
        writeText("\n");
    }
    writeFlushingLineEnd();
}

void renderGame() {
    if (game.redraw != 0) {
        clearScreen();
        writeText(bannerForThisKeyboard());
        writeFlushingLineEnd();
        // While showModel is set, the model is drawn in place of the switches, still marked at the
        // cursor.
        printGrid(game.showModel != 0 ? game.model : game.switches);
        for (std::int32_t dot = 0; dot < game.dotCount; ++dot) {
            writeChar(game.dotChar);
        }
        writeText("\n");
        writeText(helpText);
        writeFlushingLineEnd();
        game.redraw = 0;
    }
    // This runs whether or not a repaint happened, so the win text lands after the final screen
    // and the loop stops after this frame.
    if (game.won != 0) {
        writeText(winText);
        writeFlushingLineEnd();
        game.running = 0;
    }
}

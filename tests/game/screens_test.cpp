/*
 * Checks what renderGame and printGrid write for the game screen: the exact bytes and write
 * boundaries, the zero-padded clock, the dot line, the model preview with its lower-case cursor,
 * and the win message with and without a repaint. Each test starts from the fresh platform and
 * game state that SetUp gives. It then reads what was written through takeOutput or takeWrites,
 * both of which also empty the capture, so a loop can check each round on its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/game_screen.h"
#include "core/game_state.h"
#include "tests/game/expected_screens.h"
#include "tests/game/scripted_platform.h"

namespace {

class GameScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // resetScriptedPlatform restores the default game state and turns line-end flushing back
        // on. takeOutput then discards anything the reset flushed, so each test sees only its own
        // bytes.
        resetScriptedPlatform();
        takeOutput();
    }
};

// The worked example, byte for byte, and the three writes its flushing line
// ends make: after the banner, after the grid, after the help.
TEST_F(GameScreenTest, WorkedExampleIsWrittenExactlyInThreeWrites) {
    game.seconds = 5;
    game.dotCount = 2;
    renderGame();
    const std::vector<std::string> writes = takeWrites();
    // takeWrites does not flush, so the count of three also checks that the help's last line end
    // closed the final write itself. Text still buffered would be missing here rather than showing
    // up as a fourth entry.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], "<CLS>"
                         "QUORVEL !\n"
                         "Try to resolve the puzzle !\n"
                         "\n");
    EXPECT_EQ(writes[1], "\n"
                         "        x X X \n"
                         "        X X X \t\t00 : 05\n"
                         "        X X X \n"
                         "\n");
    EXPECT_EQ(writes[2], "..\n"
                         "\n"
                         "Escape to quit\n"
                         "Arrows to move\n"
                         "Space to swap the switches\n"
                         "Left shift to display the model\n"
                         "Tab to restart\n");
    // After the paint, redraw is 0 and running is still 1: without a win, a repaint does not end
    // the game.
    EXPECT_EQ(game.redraw, 0);
    EXPECT_EQ(game.running, 1);
}

TEST_F(GameScreenTest, ClockIsZeroPaddedToTwoDigitsButNeverCut) {
    struct Case {
        int minutes, seconds;
        const char* text;
    };
    // The last case shows that minutes above 99 keep all their digits while seconds still get a
    // leading zero: 100 and 7 give "100 : 07".
    const Case cases[] = {{0, 0, "00 : 00"},
                          {9, 10, "09 : 10"},
                          {10, 9, "10 : 09"},
                          {59, 59, "59 : 59"},
                          {100, 7, "100 : 07"}};
    for (const Case& c : cases) {
        game.minutes = c.minutes;
        game.seconds = c.seconds;
        // printGrid alone writes only the grid block, with the clock after the middle row, so the
        // expected text is built from rows without banner or help.
        printGrid(game.switches);
        EXPECT_EQ(takeOutput(), "\n" + expected::row("xXX") + "\n" + expected::row("XXX") + "\t\t" +
                                    c.text + "\n" + expected::row("XXX") + "\n" + "\n");
    }
}

TEST_F(GameScreenTest, DotsFollowTheCount) {
    const char* lines[] = {"", ".", "..", "..."};
    for (int count = 0; count < 4; ++count) {
        game.dotCount = count;
        // redraw is set again each round because the previous paint cleared it; without it, the
        // later rounds would capture nothing.
        game.redraw = 1;
        renderGame();
        EXPECT_EQ(takeOutput(), expected::gameScreen("xXX", "XXX", "XXX", "00 : 00", lines[count]));
    }
}

TEST_F(GameScreenTest, PreviewDrawsTheModelWithTheCursorInLowerCase) {
    game.showModel = 1;
    game.cursorRow = 1;
    game.cursorCol = 1;
    // A switch changed in the grid does not show in the preview, whose first row still reads OOO:
    // the preview draws the model, not the switches.
    game.switches.cells[0] = 1;
    renderGame();
    EXPECT_EQ(takeOutput(), expected::gameScreen("OOO", "OoO", "OOO", "00 : 00"));

    // After applyLevelModel(2), the preview shows that model's X cells, and the cursor moved to
    // row 1, column 2 shows as a lower-case x.
    applyLevelModel(2);
    game.cursorCol = 2;
    game.redraw = 1;
    renderGame();
    EXPECT_EQ(takeOutput(), expected::gameScreen("OOX", "OOx", "XXX", "00 : 00"));
}

TEST_F(GameScreenTest, NothingIsWrittenWithoutRedrawOrWin) {
    game.redraw = 0;
    renderGame();
    EXPECT_EQ(takeOutput(), "");
    EXPECT_EQ(writeCount(), 0);
}

TEST_F(GameScreenTest, WinWithoutRedrawWritesTheMessageAloneAndEndsTheGame) {
    game.redraw = 0;
    // won alone is enough to write the win line and set running to 0; won itself stays 1.
    game.won = 1;
    renderGame();
    EXPECT_EQ(takeOutput(), expected::winLine);
    EXPECT_EQ(game.running, 0);
    EXPECT_EQ(game.won, 1);
}

TEST_F(GameScreenTest, WinningRepaintShowsTheFinalGridThenTheMessage) {
    // Copying the model into the switches gives the all-O solved grid, and the cursor on row 2
    // shows as the o that starts the last row.
    game.switches = game.model;
    game.cursorRow = 2;
    game.won = 1;
    game.running = 0; // not looked at: the screen still repaints
    renderGame();
    EXPECT_EQ(takeOutput(),
              expected::gameScreen("OOO", "OOO", "oOO", "00 : 00") + expected::winLine);
}

} // namespace

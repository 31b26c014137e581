/*
 * Tests the puzzle rules on the global game: toggling a cross of switches, clearing the grid,
 * loading a level's model, and comparing switches against that model. Grids are built from and
 * shown as short text pictures, and cell i stands for row i / 3 and column i % 3. Beyond fixed
 * cases, the tests check that two presses on one cell cancel, that the order of presses does not
 * matter, that each level's set of presses solves it, and that a search over all 512 grids reaches
 * every one of them.
 */
#include <gtest/gtest.h>

#include <bitset>
#include <queue>
#include <string>
#include <vector>

#include "core/game_state.h"
#include "tests/game/expected_screens.h"
#include "tests/game/scripted_platform.h"

namespace {

// Grids are written top row first, "O" on and "X" off, e.g. "OXO XOX OXO".
SwitchGrid grid(const std::string& picture) {
    SwitchGrid result{};
    int i = 0;
    // Only 'O' and 'X' are counted, so the spaces between rows may be written anywhere.
    for (char c : picture) {
        if (c == 'O' || c == 'X') {
            result.cells[i++] = c == 'O' ? 1 : 0;
        }
    }
    EXPECT_EQ(i, 9) << picture;
    return result;
}

std::string picture(const SwitchGrid& g) {
    std::string out;
    for (int i = 0; i < 9; ++i) {
        out += g.cells[i] != 0 ? 'O' : 'X';
        // A space goes after each row except the last, matching the form grid() reads.
        if (i % 3 == 2 && i != 8) {
            out += ' ';
        }
    }
    return out;
}

class RulesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetScriptedPlatform();
    }
};

struct CrossCase {
    int row, col;
    const char* before;
    const char* after;
};

TEST_F(RulesTest, ToggleCrossInvertsTheCellAndItsInGridNeighbours) {
    // A corner press flips three cells, an edge press four, and the centre five. Cells outside the
    // grid are skipped rather than wrapped. Neither the model nor the cursor moves.
    const CrossCase cases[] = {
        {0, 0, "XXX XXX XXX", "OOX OXX XXX"}, // corner: three cells
        {2, 1, "XXX XXX XXX", "XXX XOX OOO"}, // edge: four cells
        {1, 1, "XXX XXX XXX", "XOX OOO XOX"}, // centre: five cells
        {0, 2, "XXX XXX XXX", "XOO XXO XXX"},
        {2, 2, "OOO OOO OOO", "OOO OOX OXX"}, // inverts, does not just set
        {1, 0, "OXO XOX OXO", "XXO OXX XXO"},
    };
    for (const CrossCase& c : cases) {
        game.switches = grid(c.before);
        game.cursorRow = c.row;
        game.cursorCol = c.col;
        const SwitchGrid modelBefore = game.model;
        toggleCross();
        EXPECT_EQ(picture(game.switches), c.after) << "at " << c.row << "," << c.col;
        EXPECT_EQ(picture(game.model), picture(modelBefore));
        EXPECT_EQ(game.cursorRow, c.row);
        EXPECT_EQ(game.cursorCol, c.col);
    }
}

TEST_F(RulesTest, TwoPressesOnOneCellRestoreAndPressesCommute) {
    const SwitchGrid start = grid("OXX XOO XXO");
    for (int a = 0; a < 9; ++a) {
        for (int b = 0; b < 9; ++b) {
            // A press is placed by cell index: row cell / 3, column cell % 3.
            auto press = [](int cell) {
                game.cursorRow = cell / 3;
                game.cursorCol = cell % 3;
                toggleCross();
            };
            game.switches = start;
            press(a);
            press(b);
            const std::string ab = picture(game.switches);
            game.switches = start;
            press(b);
            press(a);
            EXPECT_EQ(picture(game.switches), ab);
            // Pressing the same cell twice must give back the starting grid.
            if (a == b) {
                EXPECT_EQ(ab, picture(start));
            }
        }
    }
}

TEST_F(RulesTest, ClearSwitchesTurnsEverythingOffAndTouchesNothingElse) {
    game.switches = grid("OXO OOO XXO");
    game.cursorRow = 2;
    game.cursorCol = 1;
    game.seconds = 17;
    game.dotCount = 3;
    game.heldKey = VK_TAB;
    // Calling it a second time below must leave the grid cleared as well.
    clearSwitches();
    EXPECT_EQ(picture(game.switches), "XXX XXX XXX");
    EXPECT_EQ(game.cursorRow, 2);
    EXPECT_EQ(game.cursorCol, 1);
    EXPECT_EQ(game.seconds, 17);
    EXPECT_EQ(game.dotCount, 3);
    EXPECT_EQ(game.heldKey, VK_TAB);
    EXPECT_EQ(picture(game.model), "OOO OOO OOO");
    clearSwitches();
    EXPECT_EQ(picture(game.switches), "XXX XXX XXX");
}

TEST_F(RulesTest, LevelModels) {
    const char* expected[] = {"OOO OOO OOO", "OXO XOX OXO", "OOX OOX XXX", "OOO OOX OOO"};
    for (Level level = 0; level < 4; ++level) {
        game = GameState{};
        applyLevelModel(level);
        EXPECT_EQ(picture(game.model), expected[level]) << "level " << level;
        EXPECT_EQ(picture(game.switches), "XXX XXX XXX");
    }
    // Levels outside 0 to 3 get the all-on model, the same as level 0.
    for (Level other : {-1, 4, 100}) {
        game = GameState{};
        applyLevelModel(other);
        EXPECT_EQ(picture(game.model), "OOO OOO OOO") << "level " << other;
    }
}

TEST_F(RulesTest, WinTestComparesEveryCell) {
    struct Case {
        const char* switches;
        const char* model;
        bool matches;
    };
    const Case cases[] = {
        {"XXX XXX XXX", "OOO OOO OOO", false},
        {"OOO OOO OOO", "OOO OOO OOO", true},
        {"OXO XOX OXO", "OXO XOX OXO", true},
        {"OOO OOO OOX", "OOO OOO OOO", false}, // all but (2, 2)
        {"XOO OOO OOO", "OOO OOO OOO", false}, // all but (0, 0)
        {"OOX OOX XXO", "OOX OOX XXX", false},
        {"XXX XXX XXX", "XXX XXX XXX", true},
    };
    for (const Case& c : cases) {
        game.switches = grid(c.switches);
        game.model = grid(c.model);
        EXPECT_EQ(matchesModel(), c.matches) << c.switches << " vs " << c.model;
    }
}

// Every level's model has at least one cell on, so the cleared grid never wins right after a level
// is loaded.
TEST_F(RulesTest, ClearedGridMatchesNoLevel) {
    for (Level level = 0; level < 4; ++level) {
        game = GameState{};
        applyLevelModel(level);
        EXPECT_FALSE(matchesModel()) << "level " << level;
    }
}

TEST_F(RulesTest, EachLevelIsSolvedByItsSetOfPresses) {
    for (Level level = 0; level < 4; ++level) {
        game = GameState{};
        applyLevelModel(level);
        for (expected::Cell cell : expected::solvingSets[level]) {
            // Checked before each press, so no shorter prefix of the set already solves the level.
            EXPECT_FALSE(matchesModel());
            game.cursorRow = cell.row;
            game.cursorCol = cell.col;
            toggleCross();
        }
        EXPECT_TRUE(matchesModel()) << "level " << level;
    }
}

TEST_F(RulesTest, EveryGridIsReachableFromEveryOther) {
    // Moves are invertible (each press undoes itself), so reaching all 512
    // grids from the cleared one means every grid reaches every other.
    std::bitset<512> seen;
    // Breadth-first search over grids, each encoded with cell i in bit i, starting from the
    // cleared grid, which is 0.
    std::queue<int> frontier;
    seen.set(0);
    frontier.push(0);
    while (!frontier.empty()) {
        const int bits = frontier.front();
        frontier.pop();
        for (int cell = 0; cell < 9; ++cell) {
            // The grid is reloaded before each of the nine presses, because each press changes it.
            for (int i = 0; i < 9; ++i) {
                game.switches.cells[i] = (bits >> i) & 1;
            }
            game.cursorRow = cell / 3;
            game.cursorCol = cell % 3;
            toggleCross();
            int next = 0;
            for (int i = 0; i < 9; ++i) {
                next |= game.switches.cells[i] << i;
            }
            if (!seen.test(static_cast<std::size_t>(next))) {
                seen.set(static_cast<std::size_t>(next));
                frontier.push(next);
            }
        }
    }
    // 512 is 2 to the power 9, so every possible grid was reached.
    EXPECT_EQ(seen.count(), 512u);
}

} // namespace

/*
 * Tests handleGameKeys one frame at a time. Each step sets which keys the scripted platform
 * reports down, runs the handler once, and checks the cursor, heldKey, redraw and showModel left
 * on the global game. Together the cases fix these rules: a key acts only on the frame it is first
 * seen, and then stays in heldKey until a frame sees its release. While one key is awaited, no
 * other key acts. Left Shift shows the model only while it is held. Escape ends the game without
 * stopping the rest of the frame. The last checks fix which keys are queried and in what order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/game_keys.h"
#include "core/game_state.h"
#include "tests/game/scripted_platform.h"

namespace {

// One frame's keys and what the handler must leave behind.
struct Frame {
    std::vector<std::int32_t> keys;
    int row, col;
    std::int32_t heldKey;
    bool redraw;
    // Defaults to off, so most frames leave it out.
    bool showModel = false;
};

class GameKeysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetScriptedPlatform();
        game.redraw = 0;
    }

    // Each frame starts with `redraw` clear, so `redraw` tells what that
    // frame asked for.
    void play(const std::vector<Frame>& frames) {
        int index = 0;
        for (const Frame& frame : frames) {
            SCOPED_TRACE(testing::Message() << "frame " << index++);
            // Replaces the set of keys the scripted platform reports down for this frame.
            holdKeys(frame.keys);
            game.redraw = 0;
            handleGameKeys();
            EXPECT_EQ(game.cursorRow, frame.row);
            EXPECT_EQ(game.cursorCol, frame.col);
            EXPECT_EQ(game.heldKey, frame.heldKey);
            EXPECT_EQ(game.redraw, frame.redraw ? 1 : 0);
            EXPECT_EQ(game.showModel, frame.showModel ? 1 : 0);
        }
    }
};

// The first frame moves the cursor and repaints. Held frames do nothing. The frame that sees the
// release clears heldKey without repainting. A fresh press moves the cursor again, from column 1
// to 2.
TEST_F(GameKeysTest, HoldingAKeyActsOnceAndItsReleaseDoesNotRepaint) {
    play({
        {{VK_RIGHT}, 0, 1, VK_RIGHT, true},
        {{VK_RIGHT}, 0, 1, VK_RIGHT, false},
        {{VK_RIGHT}, 0, 1, VK_RIGHT, false},
        {{}, 0, 1, NoKey, false},
        {{}, 0, 1, NoKey, false},
        {{VK_RIGHT}, 0, 2, VK_RIGHT, true},
    });
}

TEST_F(GameKeysTest, CursorWrapsAtEveryEdge) {
    struct Case {
        std::int32_t key;
        int row, col, rowAfter, colAfter;
    };
    // The grid is 3 by 3 and wraps: leaving any edge lands on the opposite edge of the same row or
    // column, and moves away from an edge are plain steps.
    const Case cases[] = {
        {VK_LEFT, 1, 0, 1, 2}, {VK_RIGHT, 1, 2, 1, 0}, {VK_UP, 0, 1, 2, 1}, {VK_DOWN, 2, 1, 0, 1},
        {VK_LEFT, 2, 2, 2, 1}, {VK_RIGHT, 0, 0, 0, 1}, {VK_UP, 2, 0, 1, 0}, {VK_DOWN, 0, 2, 1, 2},
    };
    for (const Case& c : cases) {
        resetScriptedPlatform();
        // Cleared so that the case's key is taken as a fresh press rather than awaited.
        game.heldKey = NoKey;
        game.cursorRow = c.row;
        game.cursorCol = c.col;
        holdKeys({c.key});
        handleGameKeys();
        EXPECT_EQ(game.cursorRow, c.rowAfter) << c.key << " from " << c.row << "," << c.col;
        EXPECT_EQ(game.cursorCol, c.colAfter) << c.key << " from " << c.row << "," << c.col;
    }
}

TEST_F(GameKeysTest, OnlyTheFirstKeyInPriorityActsThenTheOtherAfterARelease) {
    struct Case {
        std::int32_t first, second;
    };
    const Case cases[] = {{VK_LEFT, VK_RIGHT}, {VK_UP, VK_DOWN},      {VK_RIGHT, VK_SPACE},
                          {VK_DOWN, VK_SPACE}, {VK_SPACE, VK_LSHIFT}, {VK_LSHIFT, VK_TAB},
                          {VK_LEFT, VK_TAB}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " with " << c.second);
        resetScriptedPlatform();
        // The second key is passed first, so the winner comes from the handler's own priority and
        // not from the order of this list.
        holdKeys({c.second, c.first});
        handleGameKeys();
        EXPECT_EQ(game.heldKey, c.first);
        // The first key goes up: that frame only sees the release...
        holdKeys({c.second});
        handleGameKeys();
        EXPECT_EQ(game.heldKey, NoKey);
        // Stays 0 even where Left Shift is the key left down, since only the release is handled on
        // this frame.
        EXPECT_EQ(game.showModel, 0);
        // ...and the key still down acts one frame later.
        handleGameKeys();
        EXPECT_EQ(game.heldKey, c.second);
    }
}

TEST_F(GameKeysTest, KeyPressedWhileAnotherIsAwaitedWaitsForTheReleaseToBeSeen) {
    // Stands for the Space that confirmed the level and is still down when play starts. Down
    // pressed with it is ignored until a frame has seen Space go up.
    game.heldKey = VK_SPACE; // as the game starts
    play({
        {{VK_SPACE, VK_DOWN}, 0, 0, VK_SPACE, false},
        {{VK_DOWN}, 0, 0, NoKey, false},
        {{VK_DOWN}, 1, 0, VK_DOWN, true},
    });
    const SwitchGrid cleared{};
    // The awaited Space is only released and never handled, so the grid stays cleared.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(game.switches.cells[i], cleared.cells[i]) << "the confirming Space never toggles";
    }
}

TEST_F(GameKeysTest, ModelPreviewLastsWhileLeftShiftIsHeldAndBlocksOtherKeys) {
    // While Left Shift is held, Right, Tab and Space are all ignored. Its release hides the model
    // and repaints. Space then acts one frame later and toggles the cross at (0, 0), which is
    // cells 0, 1 and 3.
    play({
        {{VK_LSHIFT}, 0, 0, VK_LSHIFT, true, true},
        {{VK_LSHIFT, VK_RIGHT, VK_TAB}, 0, 0, VK_LSHIFT, false, true},
        {{VK_LSHIFT, VK_SPACE}, 0, 0, VK_LSHIFT, false, true},
        // The release repaints and the Space still down acts a frame later.
        {{VK_SPACE}, 0, 0, NoKey, true, false},
        {{VK_SPACE}, 0, 0, VK_SPACE, true, false},
    });
    EXPECT_EQ(game.switches.cells[0], 1);
    EXPECT_EQ(game.switches.cells[1], 1);
    EXPECT_EQ(game.switches.cells[3], 1);
}

TEST_F(GameKeysTest, TabClearsAndRepaintsEvenAnEmptyGrid) {
    // A switch at cell 4 is turned on and the cursor is placed in row 1. Tab must clear the grid
    // but leave the cursor where it is.
    game.switches.cells[4] = 1;
    game.cursorRow = 1;
    play(
        {{{VK_TAB}, 1, 0, VK_TAB, true}, {{}, 1, 0, NoKey, false}, {{VK_TAB}, 1, 0, VK_TAB, true}});
    for (std::uint8_t cell : game.switches.cells) {
        EXPECT_EQ(cell, 0);
    }
}

TEST_F(GameKeysTest, KeysOutsideTheGameDoNothingAndBlockNothing) {
    // Keys the game does not handle never become heldKey. So Down, pressed while Right Shift is
    // still down, acts at once.
    play({
        {{VK_RSHIFT}, 0, 0, NoKey, false},
        {{VK_RETURN, 'A', 0x7B}, 0, 0, NoKey, false},
        {{VK_RSHIFT, VK_DOWN}, 1, 0, VK_DOWN, true},
    });
    EXPECT_EQ(game.showModel, 0);
}

TEST_F(GameKeysTest, AsksForTheKeysInSamplingOrderAndNoMore) {
    // Drains the queries made so far, so the next call returns only this frame's.
    takeQueries();
    handleGameKeys();
    // When idle, the handler asks about the same eight keys in this order.
    const std::vector<std::int32_t> idle = {VK_ESCAPE, VK_LEFT,  VK_RIGHT,  VK_DOWN,
                                            VK_UP,     VK_SPACE, VK_LSHIFT, VK_TAB};
    EXPECT_EQ(takeQueries(), idle);

    game.heldKey = VK_UP;
    handleGameKeys();
    std::vector<std::int32_t> awaiting = idle;
    // When a key is awaited, it is asked about once more, after the eight.
    awaiting.push_back(VK_UP);
    EXPECT_EQ(takeQueries(), awaiting);

    game.heldKey = VK_LSHIFT;
    game.showModel = 1;
    holdKeys({VK_LSHIFT});
    handleGameKeys();
    // During the preview with Left Shift down, only Escape and Left Shift are asked about.
    EXPECT_EQ(takeQueries(), (std::vector<std::int32_t>{VK_ESCAPE, VK_LSHIFT}));
}

TEST_F(GameKeysTest, EscapeEndsTheGameInAnyStateAndTheRestOfTheFrameStillRuns) {
    struct Case {
        const char* state;
        std::int32_t heldKey;
        std::uint8_t showModel;
        std::vector<std::int32_t> keysDown;
        // What the rest of the frame leaves.
        std::int32_t cursorCol, heldKeyAfter;
        std::uint8_t showModelAfter, redrawAfter;
    };
    // Escape writes the abort line and clears running in every state. Handling still goes on
    // afterwards: when idle, Right also moves the cursor and repaints. In the other two states
    // nothing else changes.
    const Case cases[] = {
        // Idle, with another key: both act.
        {"idle", NoKey, 0, {VK_ESCAPE, VK_RIGHT}, 1, VK_RIGHT, 0, 1},
        // Awaiting a key: Escape is never awaited and changes nothing else.
        {"awaiting Space", VK_SPACE, 0, {VK_ESCAPE, VK_SPACE}, 0, VK_SPACE, 0, 0},
        // During the preview, with Left Shift still down, the model stays.
        {"previewing", VK_LSHIFT, 1, {VK_ESCAPE, VK_LSHIFT}, 0, VK_LSHIFT, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        resetScriptedPlatform();
        game.heldKey = c.heldKey;
        game.showModel = c.showModel;
        game.redraw = 0;
        holdKeys(c.keysDown);
        handleGameKeys();
        EXPECT_EQ(takeOutput(), "Game abort.\n");
        EXPECT_EQ(game.running, 0);
        EXPECT_EQ(game.cursorCol, c.cursorCol);
        EXPECT_EQ(game.heldKey, c.heldKeyAfter);
        EXPECT_EQ(game.showModel, c.showModelAfter);
        EXPECT_EQ(game.redraw, c.redrawAfter);
    }
}

} // namespace

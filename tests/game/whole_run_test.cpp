#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/game_state.h"
#include "tests/game/expected_screens.h"
#include "tests/game/scripted_platform.h"

namespace {

using expected::abortLine;
using expected::endPrompt;
using expected::gameScreen;
using expected::levelScreens;
using expected::winLine;

using Keys = std::vector<std::int32_t>;

// The level passes that step from level 0 to `level` and confirm it: each
// Right press is followed by a pass that sees it released.
std::vector<Keys> passesChoosing(int level) {
    std::vector<Keys> passes = {{}};
    for (int i = 0; i < level; ++i) {
        passes.push_back({VK_RIGHT});
        passes.push_back({});
    }
    passes.push_back({VK_SPACE});
    return passes;
}

// Level screens painted on the way to `level`: one at start, then two per
// step (the press and the release).
std::string levelScreensChoosing(int level) {
    std::string out = levelScreens[0];
    for (int i = 1; i <= level; ++i) {
        out += levelScreens[i] + levelScreens[i];
    }
    return out;
}

const std::string firstGameScreen = gameScreen("xXX", "XXX", "XXX", "00 : 00");

TEST(WholeRun, LevelScreenAtEachLevelThenTheGameStartsWithThatModel) {
    for (int level = 0; level < 4; ++level) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        Script script;
        script.levelPasses = passesChoosing(level);
        // The confirming Space is still down, then the player previews the
        // model and leaves with Escape.
        script.frames = {{{VK_SPACE}}, {{}}, {{VK_LSHIFT}}, {{VK_LSHIFT, VK_ESCAPE}}};
        const RunResult run = runScripted(script);
        const char* modelRows[4][3] = {{"oOO", "OOO", "OOO"},
                                       {"oXO", "XOX", "OXO"},
                                       {"oOX", "OOX", "XXX"},
                                       {"oOO", "OOX", "OOO"}};
        EXPECT_EQ(run.output, levelScreensChoosing(level) + firstGameScreen +
                                  gameScreen(modelRows[level][0], modelRows[level][1],
                                             modelRows[level][2], "00 : 00") +
                                  abortLine + endPrompt);
        EXPECT_EQ(run.status, 0);
        EXPECT_FALSE(run.overran);
        EXPECT_EQ(run.framesRun, 4);
    }
}

using expected::Cell;
using expected::solvingSets;

// Frames that move the cursor from `from` to `to` with Down and Right, then
// press Space there; every press is followed by a frame that sees it up.
void pressAt(std::vector<ScriptedFrame>& frames, Cell& cursor, Cell to) {
    while (cursor.row != to.row) {
        frames.push_back({{VK_DOWN}});
        frames.push_back({{}});
        cursor.row = (cursor.row + 1) % 3;
    }
    while (cursor.col != to.col) {
        frames.push_back({{VK_RIGHT}});
        frames.push_back({{}});
        cursor.col = (cursor.col + 1) % 3;
    }
    frames.push_back({{VK_SPACE}});
    frames.push_back({{}});
}

TEST(WholeRun, EachLevelIsWonWithItsSolvingSet) {
    // The solved grids, with the cursor on the last cell pressed.
    const char* finalRows[4][3] = {
        {"OOO", "OOO", "OOo"}, {"OXO", "XOX", "OXo"}, {"OOX", "OOX", "XxX"}, {"OOO", "OOX", "OOo"}};
    for (int level = 0; level < 4; ++level) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        Script script;
        script.levelPasses = passesChoosing(level);
        script.frames = {{{VK_SPACE}}, {{}}};
        Cell cursor{0, 0};
        for (Cell cell : solvingSets[level]) {
            pressAt(script.frames, cursor, cell);
        }
        // The game must end in the frame of the last Space, not the one after.
        script.frames.pop_back();
        const int actions = static_cast<int>(script.frames.size() - 2) / 2 + 1;

        const RunResult run = runScripted(script);
        EXPECT_EQ(run.status, 0);
        EXPECT_FALSE(run.overran);
        EXPECT_EQ(run.framesRun, static_cast<int>(script.frames.size()));
        const std::string start = levelScreensChoosing(level) + firstGameScreen;
        const std::string end =
            gameScreen(finalRows[level][0], finalRows[level][1], finalRows[level][2], "00 : 00") +
            winLine + endPrompt;
        ASSERT_GE(run.output.size(), start.size() + end.size());
        EXPECT_EQ(run.output.substr(0, start.size()), start);
        EXPECT_EQ(run.output.substr(run.output.size() - end.size()), end);
        // The level screens, the first game screen, then one repaint per
        // accepted key.
        int repaints = 0;
        for (std::size_t at = run.output.find("QUORVEL"); at != std::string::npos;
             at = run.output.find("QUORVEL", at + 1)) {
            repaints += 1;
        }
        EXPECT_EQ(repaints, 1 + 2 * level + 1 + actions);
    }
}

TEST(WholeRun, EscapeLeavesTheMessageBelowTheScreenOrARepaintInItsFrameClearsItAway) {
    auto check = [](const char* what, const ScriptedFrame& escapeFrame,
                    const std::string& screenAfter) {
        SCOPED_TRACE(what);
        Script script;
        script.levelPasses = {{VK_SPACE}};
        script.frames = {{{VK_SPACE}}, {{}, 400}, escapeFrame};
        const RunResult run = runScripted(script);
        EXPECT_EQ(run.output,
                  levelScreens[0] + firstGameScreen + abortLine + screenAfter + endPrompt);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.framesRun, 3);
    };
    check("without a repaint", {{VK_ESCAPE}, 400}, "");
    check("with a key", {{VK_ESCAPE, VK_RIGHT}}, gameScreen("XxX", "XXX", "XXX", "00 : 00"));
    check("with a tick", {{VK_ESCAPE}, 1200}, gameScreen("xXX", "XXX", "XXX", "00 : 01", "."));
}

TEST(WholeRun, EscapeInTheFrameOfTheWinningMoveStillAnnouncesTheWin) {
    Script script;
    script.levelPasses = passesChoosing(3);
    script.frames = {{{VK_SPACE}}, {{}}};
    Cell cursor{0, 0};
    pressAt(script.frames, cursor, {0, 2});
    pressAt(script.frames, cursor, {1, 0});
    pressAt(script.frames, cursor, {2, 2});
    script.frames.pop_back();
    script.frames.back().keysDown.push_back(VK_ESCAPE);
    const RunResult run = runScripted(script);
    const std::string end =
        abortLine + gameScreen("OOO", "OOX", "OOo", "00 : 00") + winLine + endPrompt;
    ASSERT_GE(run.output.size(), end.size());
    EXPECT_EQ(run.output.substr(run.output.size() - end.size()), end);
    EXPECT_FALSE(run.overran);
}

TEST(WholeRun, EscapeHeldSinceLevelSelectionEndsTheFirstFrame) {
    Script script;
    script.levelPasses = {{VK_ESCAPE}, {VK_ESCAPE, VK_SPACE}};
    script.frames = {{{VK_ESCAPE, VK_SPACE}}};
    const RunResult run = runScripted(script);
    EXPECT_EQ(run.output, levelScreens[0] + abortLine + firstGameScreen + endPrompt);
    EXPECT_EQ(run.framesRun, 1);
    EXPECT_FALSE(run.overran);
}

TEST(WholeRun, KeyHeldThroughTheModelPreviewActsAfterItEnds) {
    Script script;
    script.levelPasses = passesChoosing(1);
    script.frames = {
        {{VK_SPACE}},
        {{}},
        {{VK_LSHIFT}},           // preview on
        {{VK_LSHIFT, VK_SPACE}}, // Space waits
        {{VK_SPACE}, 300},       // preview off, switches back
        {{VK_SPACE}},            // now Space acts
        {{VK_SPACE, VK_ESCAPE}},
    };
    const RunResult run = runScripted(script);
    EXPECT_EQ(run.output, levelScreensChoosing(1) + firstGameScreen +
                              gameScreen("oXO", "XOX", "OXO", "00 : 00") + firstGameScreen +
                              gameScreen("oOX", "OXX", "XXX", "00 : 00") + abortLine + endPrompt);
    EXPECT_FALSE(run.overran);
}

TEST(WholeRun, LevelScreenIgnoresImpossibleStepsAndOtherKeys) {
    Script script;
    script.levelPasses = {
        {},
        {VK_LEFT},                     // level 0: nothing, no paint
        {VK_LEFT, VK_RIGHT, VK_SPACE}, // Left still first: nothing at all
        {VK_ESCAPE, VK_UP, VK_DOWN, VK_TAB, VK_LSHIFT},
        {VK_RIGHT},
        {},
        {VK_RIGHT},
        {},
        {VK_RIGHT},
        {},
        {VK_RIGHT},           // level 3: nothing
        {VK_RIGHT, VK_SPACE}, // Right blocks Space at the top
        {VK_LEFT, VK_RIGHT},  // but Left still acts
        {},
        {VK_SPACE},
    };
    script.frames = {{{VK_SPACE, VK_ESCAPE}}};
    const RunResult run = runScripted(script);
    const std::string expectedScreens = levelScreens[0] + levelScreens[1] + levelScreens[1] +
                                        levelScreens[2] + levelScreens[2] + levelScreens[3] +
                                        levelScreens[3] + levelScreens[2] + levelScreens[2];
    EXPECT_EQ(run.output, expectedScreens + abortLine + firstGameScreen + endPrompt);
    EXPECT_FALSE(run.overran);
    EXPECT_EQ(run.passesRun, static_cast<int>(script.levelPasses.size()));
}

TEST(WholeRun, HoldingAnArrowMovesByOneLevel) {
    Script script;
    script.levelPasses = {{}, {VK_RIGHT}, {VK_RIGHT}, {VK_RIGHT}, {}, {VK_SPACE}};
    script.frames = {{{VK_SPACE, VK_ESCAPE}}};
    const RunResult run = runScripted(script);
    EXPECT_EQ(run.output, levelScreens[0] + levelScreens[1] + levelScreens[1] + abortLine +
                              firstGameScreen + endPrompt);
}

// The writes that reach standard output: each flushing line end closes one,
// and the platform sends what waits before every key query.
TEST(WholeRun, FlushingLineEndsCloseTheirWrites) {
    Script aborted;
    aborted.levelPasses = {{VK_SPACE}};
    aborted.frames = {{{VK_SPACE}}, {{VK_ESCAPE}}};
    const RunResult abortRun = runScripted(aborted);
    const std::vector<std::string> levelScreenWrites = {
        clearMarker + expected::bannerLines + "\n",
        "Select your level whith left and right arrows. Press space to confirm. \n\n",
        "\t  0 >\n",
        "\n\tEasy",
    };
    ASSERT_GE(abortRun.writes.size(), levelScreenWrites.size() + 2);
    for (std::size_t i = 0; i < levelScreenWrites.size(); ++i) {
        EXPECT_EQ(abortRun.writes[i], levelScreenWrites[i]) << "write " << i;
    }
    EXPECT_EQ(abortRun.writes[abortRun.writes.size() - 2], abortLine);
    EXPECT_EQ(abortRun.writes.back(), endPrompt);
    // The prompt is out before the program waits, and it waits once.
    EXPECT_EQ(abortRun.writesBeforeInput, abortRun.writes.size());
    EXPECT_EQ(abortRun.inputReads, 1);

    Script won;
    won.levelPasses = passesChoosing(3);
    won.frames = {{{VK_SPACE}}, {{}}};
    Cell cursor{0, 0};
    for (Cell cell : solvingSets[3]) {
        pressAt(won.frames, cursor, cell);
    }
    const RunResult winRun = runScripted(won);
    ASSERT_GE(winRun.writes.size(), 2u);
    EXPECT_EQ(winRun.writes[winRun.writes.size() - 2], winLine);
    EXPECT_EQ(winRun.writes.back(), endPrompt);
}

TEST(WholeRun, KeysAlreadyDownWhenTheLevelScreenStarts) {
    Script spaceDown;
    spaceDown.levelPasses = {{VK_SPACE}};
    spaceDown.frames = {{{VK_SPACE, VK_ESCAPE}}};
    EXPECT_EQ(runScripted(spaceDown).output,
              levelScreens[0] + abortLine + firstGameScreen + endPrompt);

    Script rightDown;
    rightDown.levelPasses = {{VK_RIGHT}, {}, {VK_SPACE}};
    rightDown.frames = {{{VK_SPACE, VK_ESCAPE}}};
    EXPECT_EQ(runScripted(rightDown).output,
              levelScreens[1] + levelScreens[1] + abortLine + firstGameScreen + endPrompt);
}

TEST(WholeRun, EndOfInputAtThePromptStillExitsWithZero) {
    Script script;
    script.levelPasses = {{VK_SPACE}};
    script.frames = {{{VK_ESCAPE}}};
    script.endInput = -1;
    const RunResult run = runScripted(script);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output.substr(run.output.size() - endPrompt.size()), endPrompt);
}

// Where Shift+Tab stands in for Left Shift, the banner's first line says so
// on both screens; asked at each repaint, it follows the keyboard in use.
TEST(WholeRun, TheBannerNamesShiftTabWhereItStandsInForLeftShift) {
    const std::string plainHead = "QUORVEL !\n";
    const std::string standInHead = "QUORVEL !   Hold Shift+Tab to display the model\n";
    EXPECT_LE(standInHead.size() - 1, 80u);
    auto withHead = [&](std::string screen, const std::string& head) {
        const std::size_t at = screen.find(plainHead);
        EXPECT_NE(at, std::string::npos);
        return screen.replace(at, plainHead.size(), head);
    };
    Script script;
    script.levelPasses = {{VK_SPACE}};
    script.frames = {{{VK_SPACE}}, {{VK_ESCAPE}}};
    script.standInAnswers = {true};
    const RunResult run = runScripted(script);
    EXPECT_EQ(run.output, withHead(levelScreens[0], standInHead) +
                              withHead(firstGameScreen, standInHead) + abortLine + endPrompt);
    // X starts to count after the level screen: the game screen is as ever.
    script.standInAnswers = {true, false};
    const RunResult changed = runScripted(script);
    EXPECT_EQ(changed.output,
              withHead(levelScreens[0], standInHead) + firstGameScreen + abortLine + endPrompt);
    // And where Left Shift is read, every byte as without the question.
    script.standInAnswers = {false};
    EXPECT_EQ(runScripted(script).output,
              levelScreens[0] + firstGameScreen + abortLine + endPrompt);
}

// The keyboard can change while the level screen waits for a key: the head
// is painted again at once, the rest of the screen as it was.
TEST(WholeRun, TheLevelScreenPaintsItsHeadAgainWhenTheKeyboardChanges) {
    const std::string plainHead = "QUORVEL !\n";
    const std::string standInHead = "QUORVEL !   Hold Shift+Tab to display the model\n";
    auto withStandIn = [&](std::string screen) {
        return screen.replace(screen.find(plainHead), plainHead.size(), standInHead);
    };
    Script script;
    script.levelPasses = {{}, {}, {}, {VK_SPACE}};
    script.frames = {{{VK_SPACE}}, {{VK_ESCAPE}}};
    script.standInAnswers = {true, true, false};
    EXPECT_EQ(runScripted(script).output, withStandIn(levelScreens[0]) + levelScreens[0] +
                                              firstGameScreen + abortLine + endPrompt);
    // Unchanged, nothing is painted twice.
    script.standInAnswers = {true};
    EXPECT_EQ(runScripted(script).output,
              withStandIn(levelScreens[0]) + withStandIn(firstGameScreen) + abortLine + endPrompt);
}

} // namespace

/*
 * Exercises the guardian's pure decision rules as tables, with no terminal needed. undoFor turns a
 * bitmask of modes in force, plus whether the terminal settings are still the game's, into exact
 * bytes to write and flags for restoring settings and keyboard mode. guardianMoveFor and
 * stoppedGameMoveFor decide from the terminal's holder whether to act or wait, and
 * guardianPlaceFor picks where the guardian stands from facts found at start. rawSettingsFrom
 * derives raw termios settings from those found, and sameSettings compares them.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/posix/6_pieces/guardian_rules.h"

namespace {

// What the guardian writes for each state it may find, and when it puts the
// settings back: in this order, each undo once.
TEST(GuardianUndo, UndoesExactlyWhatIsInForce) {
    using namespace guarded;
    // The state is a bitmask of modes in force; the expected bytes are compared as one exact
    // string, so their order is checked, not just their presence.
    struct Case {
        std::uint8_t state;
        bool settingsStillTheGames;
        const char* bytes;
        bool restoreSettings;
    };
    // The combined rows fix the order: sync closed first, then flags popped, cursor shown, focus
    // reports off, paste off. The settings restore is expected only with rawSettings in force and
    // the settings still the game's.
    const Case cases[] = {
        {0, true, "", false},
        {rawSettings, true, "", true},
        {rawSettings, false, "", false}, // a shell put its own back: they stay
        {flagsPushed, true, "\x1b[=0;1u\x1b[<u", false},
        {cursorHidden, true, "\x1b[?25h", false},
        {syncOpen, true, "\x1b[?2026l", false},
        {rawSettings | flagsPushed | cursorHidden | syncOpen, true,
         "\x1b[?2026l\x1b[=0;1u\x1b[<u\x1b[?25h", true},
        {flagsPushed | cursorHidden, false, "\x1b[=0;1u\x1b[<u\x1b[?25h", false},
        {bracketedPaste, true, "\x1b[?2004l", false},
        {rawSettings | flagsPushed | cursorHidden | syncOpen | focusReports | bracketedPaste, true,
         "\x1b[?2026l\x1b[=0;1u\x1b[<u\x1b[?25h\x1b[?1004l\x1b[?2004l", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        const GuardianUndo undo = undoFor(c.state, c.settingsStillTheGames);
        // The undo carries a pointer and a length, so an empty undo compares as length zero.
        EXPECT_EQ(std::string(undo.bytes, undo.length), c.bytes);
        EXPECT_EQ(undo.restoreSettings, c.restoreSettings);
    }
}

// consoleKeycodes is checked apart from the byte table: it sets restoreKeyboardMode even when the
// settings are no longer the game's.
TEST(GuardianUndo, TheConsolesKeyboardComesBackWhateverElseIsInForce) {
    using namespace guarded;
    EXPECT_TRUE(undoFor(consoleKeycodes, false).restoreKeyboardMode);
    EXPECT_TRUE(undoFor(consoleKeycodes | rawSettings | cursorHidden, true).restoreKeyboardMode);
    // Every other mode together leaves restoreKeyboardMode false, so only consoleKeycodes asks for
    // it.
    EXPECT_FALSE(undoFor(rawSettings | flagsPushed | cursorHidden | syncOpen | focusReports, true)
                     .restoreKeyboardMode);
    // consoleKeycodes adds no bytes: only the cursor and focus undos appear.
    const GuardianUndo undo = undoFor(consoleKeycodes | cursorHidden | focusReports, true);
    EXPECT_EQ(std::string(undo.bytes, undo.length), "\x1b[?25h\x1b[?1004l");
}

// Of the four holders, only Another makes the guardian wait.
TEST(GuardianUndo, WaitsWhileAThirdProgramHoldsTheTerminal) {
    EXPECT_EQ(guardianMoveFor(TerminalHolder::TheGame), GuardianMove::UndoNow);
    EXPECT_EQ(guardianMoveFor(TerminalHolder::TheShell), GuardianMove::UndoNow);
    EXPECT_EQ(guardianMoveFor(TerminalHolder::Nobody), GuardianMove::UndoNow);
    EXPECT_EQ(guardianMoveFor(TerminalHolder::Another), GuardianMove::WaitForTheShell);
}

// A game stopped from outside: its modes given back for the shell, but only
// those still in force (a game that stopped itself gave them back), and never
// under a third program.
TEST(GuardianUndo, GivesBackForAGameStoppedFromOutside) {
    using namespace guarded;
    struct Case {
        const char* what;
        std::uint8_t state;
        bool stopped;
        TerminalHolder holder;
        StoppedGameMove move;
    };
    // A typical mask for a running game, reused by the rows.
    const std::uint8_t inPlay = rawSettings | flagsPushed | cursorHidden;
    // Not stopped gives Nothing even under Another, and stopped with state 0 gives Nothing.
    // Stopped with modes in force gives GiveBack under the game, the shell or nobody, and
    // LookAgain under Another.
    const Case cases[] = {
        {"playing", inPlay, false, TerminalHolder::TheGame, StoppedGameMove::Nothing},
        {"stopped, the shell took the terminal", inPlay, true, TerminalHolder::TheShell,
         StoppedGameMove::GiveBack},
        {"stopped, nobody took it", inPlay, true, TerminalHolder::TheGame,
         StoppedGameMove::GiveBack},
        {"stopped, its session lost the terminal", cursorHidden, true, TerminalHolder::Nobody,
         StoppedGameMove::GiveBack},
        {"stopped by itself: all given back", 0, true, TerminalHolder::TheShell,
         StoppedGameMove::Nothing},
        {"stopped, a third program in front", inPlay, true, TerminalHolder::Another,
         StoppedGameMove::LookAgain},
        {"playing with nothing in force", 0, false, TerminalHolder::Another,
         StoppedGameMove::Nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(stoppedGameMoveFor(c.state, c.stopped, c.holder), c.move);
    }
}

// Where the guardian stands, from what the game finds at start: the game
// leading its session, its parent leading it, the parent having put the
// game in a group of its own, and the parent's SIGTSTP.
TEST(GuardianUndo, StandsInTheGamesPlaceOnlyWhereTheGamesEndWouldTakeTheTerminal) {
    // Aliases for the three ways the parent's SIGTSTP disposition can be found.
    constexpr auto ignored = StopSignalInParent::Ignored;
    constexpr auto caught = StopSignalInParent::NotIgnored;
    constexpr auto unknown = StopSignalInParent::Unknown;
    struct Case {
        const char* what;
        // Fields in order: the game leads its session, the parent leads it, the game is in a group
        // of its own, the parent's SIGTSTP.
        GameStart start;
        GuardianPlace place;
    };
    // SessionLeader needs the game leading. RelaysCommand needs a leading parent, its own group
    // and a caught signal. Every other row, Unknown included, is Apart.
    const Case cases[] = {
        {"xterm -e quorvel, ssh -t host quorvel: the game leads",
         {true, false, false, caught},
         GuardianPlace::SessionLeader},
        {"sudo quorvel: sudo's monitor leads and runs it as a job",
         {false, true, true, caught},
         GuardianPlace::RelaysCommand},
        {"bash leads the session in xterm and runs it as a job",
         {false, true, true, ignored},
         GuardianPlace::Apart},
        {"bash under kitty's launcher or sudo -s: the parent leads nothing",
         {false, false, true, ignored},
         GuardianPlace::Apart},
        {"a program below the leader that is no shell",
         {false, false, true, caught},
         GuardianPlace::Apart},
        {"sh -c leads the session and runs it in its own group",
         {false, true, false, caught},
         GuardianPlace::Apart},
        {"the parent's signals cannot be read", {false, true, true, unknown}, GuardianPlace::Apart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(guardianPlaceFor(c.start), c.place);
    }
}

// With the second argument true, lflag and iflag are cleared outright, so ISIG and BRKINT go too.
// The character size becomes CS8 and parity is dropped: CS7|PARENB|CREAD becomes CS8|CREAD.
TEST(GuardianUndo, ReadAsKeycodesNoByteIsASignalOrAnotherByte) {
    termios found{};
    found.c_lflag = ECHO | ICANON | IEXTEN | ISIG | ECHONL;
    found.c_iflag = IXON | ICRNL | BRKINT | ISTRIP | INLCR | IGNCR | IXOFF;
    found.c_oflag = OPOST | ONLCR;
    found.c_cflag = CS7 | PARENB | CREAD;
    const termios raw = rawSettingsFrom(found, true);
    EXPECT_EQ(raw.c_lflag, 0u);
    EXPECT_EQ(raw.c_iflag, 0u);
    EXPECT_EQ(raw.c_oflag, found.c_oflag); // "\n" still starts a new line
    EXPECT_EQ(raw.c_cflag, static_cast<tcflag_t>(CS8 | CREAD));
    // The two forms from the same found settings differ, so sameSettings can tell which one is in
    // force.
    EXPECT_FALSE(sameSettings(raw, rawSettingsFrom(found)));
}

// The default form keeps ISIG and BRKINT and clears the other listed flags.
TEST(GuardianUndo, RawSettingsKeepSignalsAndOutputProcessing) {
    termios found{};
    found.c_lflag = ECHO | ICANON | IEXTEN | ISIG;
    found.c_iflag = IXON | ICRNL | BRKINT;
    found.c_oflag = OPOST | ONLCR;
    found.c_cc[VMIN] = 1;
    found.c_cc[VTIME] = 5;
    const termios raw = rawSettingsFrom(found);
    EXPECT_EQ(raw.c_lflag, static_cast<tcflag_t>(ISIG));
    EXPECT_EQ(raw.c_iflag, static_cast<tcflag_t>(BRKINT));
    EXPECT_EQ(raw.c_oflag, found.c_oflag);
    // VMIN and VTIME of zero make a read return at once with whatever bytes are waiting.
    EXPECT_EQ(raw.c_cc[VMIN], 0);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
    // Two builds from the same input compare equal, and the result differs from what was found.
    EXPECT_TRUE(sameSettings(raw, rawSettingsFrom(found)));
    EXPECT_FALSE(sameSettings(raw, found));
}

} // namespace

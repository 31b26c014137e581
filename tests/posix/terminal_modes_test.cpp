// The terminal modes' file against stand-ins for the ledger, the device, the
// queries, the output and the key sources: what is given back, in which
// order, for each holder of the terminal, and what the set-up asks for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/2_terminal/terminal_modes.h"
#include "platform/posix/2_terminal/terminal_output.h"
#include "platform/posix/2_terminal/terminal_queries.h"
#include "platform/posix/3_keys/key_source_chooser.h"
#include "platform/posix/3_keys/terminal_keys.h"
#include "platform/posix/4_device/terminal_device.h"
#include "platform/posix/4_device/terminal_ledger.h"
#include "platform/posix/6_pieces/guardian_rules.h"

namespace {

// What the file did, in order, a word each.
std::vector<std::string> journal;
bool modesInForce[modeCount] = {};
TerminalHolder holder = TerminalHolder::TheGame;
// No such descriptor, so that the settings calls on it fail; a pseudo-
// terminal where a case reads its settings.
int terminalDescriptor = 1000;
termios foundSettings{};
bool replyIsAwaited = false;
bool sourceWantsFocusReports = false;
posix::FlagsAnswer nextFlagsAnswer;
bool lateAnswerWaiting = false;
LateProtocolAnswer lateAnswer;

const char* nameOf(Mode mode) {
    switch (mode) {
    case Mode::ConsoleKeycodes:
        return "keycodes";
    case Mode::SyncUpdate:
        return "sync";
    case Mode::PlainKeysForPrompt:
        return "plain keys";
    case Mode::KeyboardFlags:
        return "flags";
    case Mode::KeyboardFlagsOverAnother:
        return "flags over another";
    case Mode::CursorHidden:
        return "cursor";
    case Mode::FocusReports:
        return "focus";
    case Mode::BracketedPaste:
        return "paste";
    case Mode::RawSettings:
        return "raw";
    }
    return "?";
}

bool& inForceFlag(Mode mode) {
    return modesInForce[static_cast<int>(mode)];
}

void note(std::string what) {
    journal.push_back(std::move(what));
}

} // namespace

namespace posix {

bool inForce(Mode mode) {
    return inForceFlag(mode);
}

bool flagsPushed() {
    return inForce(Mode::KeyboardFlags) || inForce(Mode::KeyboardFlagsOverAnother);
}

bool turnOn(Mode mode) {
    if (!inForce(mode)) {
        note(std::string("on ") + nameOf(mode));
        inForceFlag(mode) = true;
    }
    return true;
}

bool turnOff(Mode mode) {
    if (inForce(mode)) {
        note(std::string("off ") + nameOf(mode));
        inForceFlag(mode) = false;
    }
    return true;
}

bool turnOnBy(Mode mode, bool (*make)()) {
    note(std::string("on ") + nameOf(mode));
    inForceFlag(mode) = make();
    return inForce(mode);
}

bool turnOffBy(Mode mode, bool (*undo)()) {
    if (inForce(mode)) {
        note(std::string("off ") + nameOf(mode));
        inForceFlag(mode) = !undo();
    }
    return !inForce(mode);
}

void noteReplyAwaited(bool awaited) {
    replyIsAwaited = awaited;
}

bool replyAwaited() {
    return replyIsAwaited;
}

int terminalFd() {
    return terminalDescriptor;
}

const termios& settingsFound() {
    return foundSettings;
}

bool applySettings(const termios&, bool dropTypedAhead) {
    note(dropTypedAhead ? "settings, typed ahead dropped" : "settings");
    return true;
}

TerminalHolder currentHolder() {
    return holder;
}

void finishScreenUpdate() {
    note("update finished");
}

void dropUnshownOutput(bool closeIt) {
    note(closeIt ? "output dropped, update closed" : "output dropped");
}

bool askTerminal(std::string_view) {
    note("ask");
    replyIsAwaited = true;
    return true;
}

FlagsAnswer awaitReply(int) {
    note("await");
    replyIsAwaited = false;
    return {};
}

FlagsAnswer askForTheFlags(std::string_view query, bool lateAnswerMayCount) {
    const char* asked = query == escape::startQuery.view() ? "ask flags and name" : "ask flags";
    note(std::string(asked) + (lateAnswerMayCount ? ", late may count" : ""));
    return nextFlagsAnswer;
}

bool keySourcesReadKeycodes() {
    return false;
}

void startKeySources() {
    note("sources started");
}

void takeKeyboardFlags(bool answered, std::uint32_t flags) {
    note("flags taken " + std::to_string(answered) + " " + std::to_string(flags));
}

bool focusReportsWanted() {
    return sourceWantsFocusReports;
}

void leaveKeySourceModes() {
    note("sources' modes left");
}

void awaitLateProtocolAnswer(bool awaited) {
    note(awaited ? "late answer awaited" : "late answer not awaited");
}

bool takeLateProtocolAnswer(LateProtocolAnswer& answer) {
    if (!lateAnswerWaiting) {
        return false;
    }
    lateAnswerWaiting = false;
    answer = lateAnswer;
    return true;
}

} // namespace posix

namespace {

using namespace posix;

using Journal = std::vector<std::string>;

class TerminalModes : public ::testing::Test {
  protected:
    void SetUp() override {
        journal.clear();
        for (bool& mode : modesInForce) {
            mode = false;
        }
        holder = TerminalHolder::TheGame;
        replyIsAwaited = false;
        sourceWantsFocusReports = false;
        nextFlagsAnswer = {};
        lateAnswerWaiting = false;
    }
    // Every mode the game sets, in force, as in play under the protocol.
    static void everyModeInForce() {
        for (const Mode mode :
             {Mode::ConsoleKeycodes, Mode::SyncUpdate, Mode::KeyboardFlags, Mode::CursorHidden,
              Mode::FocusReports, Mode::BracketedPaste, Mode::RawSettings}) {
            inForceFlag(mode) = true;
        }
        journal.clear();
    }
};

TEST_F(TerminalModes, InFrontEverythingGoesBackInTheLedgersOrderTheReleasesInFlightRead) {
    everyModeInForce();
    restoreTerminal();
    // The keyboard first, then the update's end with the rest of the
    // repaint, then the modes in the ledger's order, line mode last.
    const Journal expected = {
        "sources' modes left", "update finished", "off flags", "off cursor",
        "off focus",           "off paste",       "off raw",   "settings, typed ahead dropped"};
    Journal undone;
    for (const std::string& step : journal) {
        if (step != "ask" && step != "await") {
            undone.push_back(step);
        }
    }
    EXPECT_EQ(undone, expected);
    // The flags' pop is followed by the attributes query, whose reply (and
    // the releases in flight before it) is read before line mode comes back.
    ASSERT_GE(journal.size(), 5u);
    EXPECT_EQ(journal[3], "ask");
    EXPECT_EQ(journal[4], "await");
    for (std::size_t step = 0; step < journal.size(); ++step) {
        if (journal[step] == "ask") {
            ASSERT_LT(step + 1, journal.size());
            EXPECT_EQ(journal[step + 1], "await");
        }
        if (journal[step] == "off raw") {
            EXPECT_EQ(std::count(journal.begin() + static_cast<std::ptrdiff_t>(step), journal.end(),
                                 std::string("await")),
                      0);
        }
    }
    EXPECT_FALSE(replyAwaited());
}

TEST_F(TerminalModes, BehindTheShellTheGamesModesGoButTheInputIsTheShells) {
    // With nobody in front as with the shell: what the game set is its own.
    for (const TerminalHolder behind : {TerminalHolder::TheShell, TerminalHolder::Nobody}) {
        everyModeInForce();
        replyIsAwaited = true;
        holder = behind;
        restoreTerminal();
        // No reply read, nothing typed ahead dropped; the settings only while
        // they are still the game's (here they cannot be read: left as they
        // are, and the raw mode counted undone).
        const Journal expected = {"output dropped, update closed",
                                  "off flags",
                                  "off cursor",
                                  "off focus",
                                  "off paste",
                                  "off raw"};
        EXPECT_EQ(journal, expected);
        EXPECT_FALSE(replyAwaited());
        // The guardian gives the keyboard back behind the shell.
        EXPECT_TRUE(inForce(Mode::ConsoleKeycodes));
    }
}

TEST_F(TerminalModes, WithAThirdProgramInFrontOnlyTheKeyboardIsGivenBack) {
    everyModeInForce();
    replyIsAwaited = true;
    holder = TerminalHolder::Another;
    restoreTerminal();
    const Journal expected = {"sources' modes left", "output dropped"};
    EXPECT_EQ(journal, expected);
    EXPECT_FALSE(replyAwaited());
    EXPECT_TRUE(inForce(Mode::RawSettings));
    EXPECT_TRUE(inForce(Mode::KeyboardFlags));
}

TEST_F(TerminalModes, TheSetUpAsksForFocusReportsOnlyWhereASourceWantsThem) {
    for (const bool wanted : {false, true}) {
        SetUp();
        sourceWantsFocusReports = wanted;
        setUpTerminal();
        EXPECT_EQ(inForce(Mode::FocusReports), wanted);
        EXPECT_TRUE(inForce(Mode::RawSettings));
        EXPECT_TRUE(inForce(Mode::BracketedPaste));
        EXPECT_TRUE(inForce(Mode::CursorHidden));
        EXPECT_FALSE(flagsPushed()); // the protocol was never answered
    }
}

TEST_F(TerminalModes, FlagsFoundOfAnothersArePushedOverAndTheFlagsInForceTaken) {
    struct Case {
        std::uint32_t found;
        Mode pushed;
    };
    for (const Case c : {Case{0, Mode::KeyboardFlags}, Case{5, Mode::KeyboardFlagsOverAnother}}) {
        SetUp();
        nextFlagsAnswer = {true, c.found, true};
        askForTheProtocol();
        EXPECT_EQ(flagsFound(), c.found);
        nextFlagsAnswer = {true, 11, true};
        setUpTerminal();
        EXPECT_TRUE(inForce(c.pushed)) << nameOf(c.pushed);
        const Journal expected = {"ask flags and name, late may count",
                                  "on raw",
                                  "settings, typed ahead dropped",
                                  "sources started",
                                  std::string("on ") + nameOf(c.pushed),
                                  "ask flags, late may count",
                                  "flags taken 1 11",
                                  "on paste",
                                  "on cursor"};
        EXPECT_EQ(journal, expected);
    }
}

TEST_F(TerminalModes, ALateAnswerCountsUntilPlayStarts) {
    askForTheProtocol(); // no answer in time
    setUpTerminal();
    EXPECT_FALSE(flagsPushed());
    lateAnswerWaiting = true;
    lateAnswer = {true, true, 0};
    nextFlagsAnswer = {true, 11, true};
    journal.clear();
    takeUpALateProtocolAnswer();
    EXPECT_TRUE(inForce(Mode::KeyboardFlags));
    const Journal pushed = {"on flags", "ask flags, late may count", "flags taken 1 11"};
    EXPECT_EQ(journal, pushed);

    // The terminal speaks the protocol after all: a set-up after a suspend
    // pushes the flags again.
    inForceFlag(Mode::KeyboardFlags) = false;
    setUpTerminal();
    EXPECT_TRUE(inForce(Mode::KeyboardFlags));

    // The push's own answer, late too: the flags it took.
    lateAnswerWaiting = true;
    lateAnswer = {true, true, 3};
    journal.clear();
    takeUpALateProtocolAnswer();
    EXPECT_EQ(journal, Journal{"flags taken 1 3"});

    journal.clear();
    notePlayStarted();
    notePlayStarted();
    EXPECT_EQ(journal, Journal{"late answer not awaited"});
    inForceFlag(Mode::KeyboardFlags) = false;
    askForTheProtocol();
    EXPECT_EQ(journal.back(), "ask flags and name");
}

TEST_F(TerminalModes, ThePromptGetsPlainKeys) {
    pushPlainKeysForPrompt();
    EXPECT_TRUE(inForce(Mode::PlainKeysForPrompt));
}

// Behind the shell, the settings go back only while they are still the
// game's: a shell that has put its own back keeps them.
TEST_F(TerminalModes, BehindTheShellTheSettingsGoBackOnlyIfStillTheGames) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int pty = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(pty, 0);
    terminalDescriptor = pty;
    ASSERT_EQ(tcgetattr(pty, &foundSettings), 0);
    const termios play = rawSettingsFrom(foundSettings, false);
    termios shells = foundSettings;
    shells.c_lflag &= ~static_cast<tcflag_t>(ECHO); // a line editor's own
    ASSERT_FALSE(sameSettings(shells, play));
    for (const bool stillTheGames : {true, false}) {
        SCOPED_TRACE(stillTheGames ? "still the game's" : "the shell's own");
        ASSERT_EQ(tcsetattr(pty, TCSANOW, stillTheGames ? &play : &shells), 0);
        everyModeInForce();
        holder = TerminalHolder::TheShell;
        restoreTerminal();
        termios now{};
        ASSERT_EQ(tcgetattr(pty, &now), 0);
        EXPECT_TRUE(sameSettings(now, stillTheGames ? settingsFound() : shells));
        EXPECT_FALSE(inForce(Mode::RawSettings));
    }
    terminalDescriptor = 1000;
    foundSettings = termios{};
    close(pty);
    close(master);
}

} // namespace

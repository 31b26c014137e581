// The ledger's flips against stand-ins for the terminal and the guardian:
// what the guardian knows when each byte goes out, and what is in force
// after a write or a call fails.
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/4_device/clock.h"
#include "platform/posix/4_device/terminal_device.h"
#include "platform/posix/4_device/terminal_ledger.h"
#include "platform/posix/5_guardian/bounded_write.h"
#include "platform/posix/5_guardian/terminal_guardian.h"

namespace {

struct Write {
    std::string bytes;
    std::uint8_t guardianKnew; // the state stored when the bytes went out
};

std::uint8_t guardianState = 0;
std::vector<Write> writes;
bool writesFail = false;
std::uint8_t guardianDuringCall = 0;

} // namespace

void tellGuardian(std::uint8_t state) {
    guardianState = state;
}

namespace {
// The guardian's give-back to a stopped game, taken once.
bool guardianGaveBack = false;
} // namespace

bool guardianGaveTheTerminalBack() {
    const bool given = guardianGaveBack;
    guardianGaveBack = false;
    return given;
}

// What the crash undo wrote.
std::string crashWrites;

std::size_t writeWithin(int, const char* bytes, std::size_t length, int) {
    crashWrites.append(bytes, length);
    return length;
}

namespace {
// None, so that a crash undo does nothing; a pseudo-terminal's master where
// a case lets one run (its foreground group reads as 0, the stand-in game's).
int terminalDescriptor = -1;
} // namespace

namespace posix {

int terminalFd() {
    return terminalDescriptor;
}

pid_t gameGroup() {
    return 0;
}

const termios& settingsFound() {
    static const termios found{};
    return found;
}

bool writeToTerminal(std::string_view bytes) {
    writes.push_back({std::string(bytes), guardianState});
    return !writesFail;
}

std::int64_t millisSinceStart() {
    return 0;
}

} // namespace posix

namespace {

using namespace posix;

bool callWorks() {
    guardianDuringCall = guardianState;
    return true;
}

bool callFails() {
    guardianDuringCall = guardianState;
    return false;
}

class TerminalLedger : public ::testing::Test {
  protected:
    void SetUp() override {
        writes.clear();
        writesFail = false;
    }
    void TearDown() override {
        writesFail = false;
        for (const ModeEntry& entry : modeLedger) {
            if (entry.madeBy == MadeBy::Bytes) {
                turnOff(entry.mode);
            } else if (entry.madeBy == MadeBy::ACall) {
                turnOffBy(entry.mode, callWorks);
            } else {
                noteCarriedByTheOutput(entry.mode, false);
            }
        }
        EXPECT_EQ(guardianState, 0);
    }
};

TEST_F(TerminalLedger, AChangeAndItsUndoAreToldBeforeTheyAreMade) {
    EXPECT_TRUE(turnOn(Mode::CursorHidden));
    EXPECT_TRUE(turnOff(Mode::CursorHidden));
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].bytes, "\x1b[?25l");
    EXPECT_EQ(writes[0].guardianKnew, guarded::cursorHidden);
    EXPECT_EQ(writes[1].bytes, "\x1b[?25h");
    EXPECT_EQ(writes[1].guardianKnew, 0);
}

// A death between the word and a push onto another program's flags would
// have the guardian pop theirs: that push alone is told once it is made.
TEST_F(TerminalLedger, APushOntoAnothersFlagsIsToldOnceMade) {
    EXPECT_TRUE(turnOn(Mode::KeyboardFlagsOverAnother));
    EXPECT_TRUE(flagsPushed());
    EXPECT_EQ(guardianState, guarded::flagsPushed);
    EXPECT_TRUE(turnOn(Mode::BracketedPaste));
    EXPECT_TRUE(turnOff(Mode::KeyboardFlagsOverAnother));
    EXPECT_FALSE(flagsPushed());
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].bytes, "\x1b[>11u");
    EXPECT_EQ(writes[0].guardianKnew, 0);
    EXPECT_EQ(writes[2].bytes, "\x1b[=0;1u\x1b[<u");
    EXPECT_EQ(writes[2].guardianKnew, guarded::bracketedPaste); // the pop told first
    EXPECT_TRUE(turnOn(Mode::PlainKeysForPrompt));              // over another's flags too
    EXPECT_TRUE(turnOff(Mode::PlainKeysForPrompt));
    EXPECT_TRUE(turnOn(Mode::KeyboardFlags)); // over none: told first
    ASSERT_EQ(writes.size(), 6u);
    EXPECT_EQ(writes[3].guardianKnew, guarded::bracketedPaste);
    EXPECT_EQ(writes[5].guardianKnew, guarded::bracketedPaste | guarded::flagsPushed);
}

TEST_F(TerminalLedger, WhatCouldNotBeWrittenIsToldAgain) {
    writesFail = true;
    EXPECT_FALSE(turnOn(Mode::FocusReports));
    EXPECT_FALSE(inForce(Mode::FocusReports));
    EXPECT_EQ(guardianState, 0);
    EXPECT_FALSE(turnOn(Mode::KeyboardFlagsOverAnother));
    EXPECT_FALSE(flagsPushed());
    writesFail = false;
    EXPECT_TRUE(turnOn(Mode::FocusReports));
    writesFail = true;
    EXPECT_FALSE(turnOff(Mode::FocusReports));
    EXPECT_TRUE(inForce(Mode::FocusReports));
    EXPECT_EQ(guardianState, guarded::focusReports);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].guardianKnew, guarded::focusReports);
    EXPECT_EQ(writes[3].guardianKnew, 0);
}

TEST_F(TerminalLedger, ACallIsToldFirstAndAFailedOneLeavesTheModeAsItWas) {
    EXPECT_FALSE(turnOnBy(Mode::RawSettings, callFails));
    EXPECT_EQ(guardianDuringCall, guarded::rawSettings);
    EXPECT_FALSE(inForce(Mode::RawSettings));
    EXPECT_EQ(guardianState, 0);
    EXPECT_TRUE(turnOnBy(Mode::RawSettings, callWorks));
    EXPECT_FALSE(turnOnBy(Mode::RawSettings, callFails)); // set again, refused
    EXPECT_TRUE(inForce(Mode::RawSettings));
    EXPECT_EQ(guardianState, guarded::rawSettings);
    EXPECT_FALSE(turnOffBy(Mode::RawSettings, callFails));
    EXPECT_EQ(guardianDuringCall, 0);
    EXPECT_TRUE(inForce(Mode::RawSettings));
    EXPECT_EQ(guardianState, guarded::rawSettings);
    EXPECT_TRUE(turnOffBy(Mode::RawSettings, callWorks));
    EXPECT_FALSE(inForce(Mode::RawSettings));
    EXPECT_FALSE(turnOffBy(Mode::RawSettings, callWorks)); // nothing to undo
    EXPECT_TRUE(writes.empty());
}

TEST_F(TerminalLedger, WhatIsInForceIsNotMadeTwiceNorWhatIsNotUndone) {
    EXPECT_TRUE(turnOn(Mode::BracketedPaste));
    EXPECT_TRUE(turnOn(Mode::BracketedPaste));
    EXPECT_TRUE(turnOff(Mode::BracketedPaste));
    EXPECT_FALSE(turnOff(Mode::BracketedPaste));
    ASSERT_EQ(writes.size(), 2u);
    noteCarriedByTheOutput(Mode::SyncUpdate, true);
    EXPECT_EQ(guardianState, guarded::syncOpen);
    EXPECT_EQ(writes.size(), 2u); // its bytes are the output's to write
}

// Stopped from outside, the game had its modes given back by the guardian:
// the ledger takes that up before its next change or look, so that nothing
// is undone twice, nothing made since is forgotten, and the set-up is asked
// for once.
TEST_F(TerminalLedger, WhatTheGuardianGaveBackIsInForceNoMore) {
    EXPECT_TRUE(turnOn(Mode::KeyboardFlags));
    EXPECT_TRUE(turnOn(Mode::CursorHidden));
    EXPECT_FALSE(modesWereGivenBack());
    guardianGaveBack = true;
    EXPECT_FALSE(turnOff(Mode::KeyboardFlags)); // popped already: no second pop
    EXPECT_FALSE(flagsPushed());
    EXPECT_TRUE(turnOn(Mode::BracketedPaste)); // made after the give-back: kept
    EXPECT_TRUE(modesWereGivenBack());
    EXPECT_FALSE(modesWereGivenBack());
    EXPECT_TRUE(inForce(Mode::BracketedPaste));
    EXPECT_FALSE(inForce(Mode::CursorHidden));
    EXPECT_EQ(guardianState, guarded::bracketedPaste);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[2].bytes, "\x1b[?2004h");
    // A give-back seen first by a look is taken up too.
    guardianGaveBack = true;
    EXPECT_FALSE(inForce(Mode::BracketedPaste));
    EXPECT_TRUE(modesWereGivenBack());
    EXPECT_TRUE(turnOn(Mode::KeyboardFlags)); // pushed again, once
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[3].bytes, "\x1b[>11u");
}

// Asked first thing after the continue, the give-back is known at once; a
// reply awaited from then on is not lost to the next change taking it up.
TEST_F(TerminalLedger, AGiveBackIsKnownToTheFirstQuestionAndKeepsWhatFollows) {
    EXPECT_TRUE(turnOn(Mode::CursorHidden));
    guardianGaveBack = true;
    EXPECT_TRUE(modesWereGivenBack());
    EXPECT_FALSE(inForce(Mode::CursorHidden));
    guardianGaveBack = true;
    noteReplyAwaited(true);
    EXPECT_TRUE(turnOn(Mode::CursorHidden));
    EXPECT_TRUE(replyAwaited());
    noteReplyAwaited(false);
    EXPECT_TRUE(modesWereGivenBack());
}

// A change the output carried, told right after a give-back, is kept: the
// give-back is taken up before the change, and with it the reply awaited
// before the stop.
TEST_F(TerminalLedger, AChangeToldRightAfterAGiveBackIsKept) {
    EXPECT_TRUE(turnOn(Mode::CursorHidden));
    noteReplyAwaited(true);
    guardianGaveBack = true;
    noteCarriedByTheOutput(Mode::SyncUpdate, true);
    EXPECT_TRUE(inForce(Mode::SyncUpdate));
    EXPECT_FALSE(inForce(Mode::CursorHidden));
    EXPECT_FALSE(replyAwaited());
    EXPECT_TRUE(modesWereGivenBack());
}

// A crash right after a look took up a give-back undoes nothing the
// guardian gave back already (a second pop would be another program's).
TEST_F(TerminalLedger, ACrashAfterAGiveBackUndoesNothingTwice) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(turnOn(Mode::KeyboardFlags));
    EXPECT_TRUE(turnOn(Mode::CursorHidden));
    guardianGaveBack = true;
    EXPECT_FALSE(inForce(Mode::CursorHidden));
    crashWrites.clear();
    terminalDescriptor = master;
    emergencyRestore([] { return true; });
    terminalDescriptor = -1;
    for (const Mode undone : {Mode::KeyboardFlags, Mode::CursorHidden}) {
        EXPECT_EQ(crashWrites.find(entryFor(undone).undo), std::string::npos) << crashWrites;
    }
    // The same crash before the give-back undoes both.
    EXPECT_TRUE(modesWereGivenBack());
    EXPECT_TRUE(turnOn(Mode::CursorHidden));
    terminalDescriptor = master;
    emergencyRestore([] { return true; });
    terminalDescriptor = -1;
    EXPECT_NE(crashWrites.find(entryFor(Mode::CursorHidden).undo), std::string::npos)
        << crashWrites;
    close(slave);
    close(master);
}

} // namespace

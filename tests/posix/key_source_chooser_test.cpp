// The chooser against stand-ins for the sources, the key states and the
// clock: which sources are asked, started, pumped and stopped, under each
// choice, and what the rest of the layer learns through its door.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/key_source.h"
#include "platform/posix/3_keys/key_source_chooser.h"
#include "platform/posix/3_keys/key_states.h"
#include "platform/posix/3_keys/terminal_keys.h"
#include "platform/posix/4_device/clock.h"
#include "platform/posix/4_device/signal_flags.h"

namespace {

struct Source {
    bool available = false;
    bool startable = true;
    bool on = false;
    bool stoppedFromHandler = true;
};

// What the chooser did, in order, a word each.
std::vector<std::string> journal;
Source console;
Source x;
// Returned as is by `consoleKeyboardModeFound`; the tests expect `keyboardModeFound()` to give it
// back where the console was found, and -1 otherwise.
int consoleMode = 3;
// Counted down by `xKeyboardHasAnswered`: n > 0 gives n unanswered polls, then an answer.
int xAnswersAfterPolls = 0; // -1: never
bool xCounted = false;
// Never reset by `SetUp`, so the tests measure only differences from a reading taken before.
std::int64_t nowUs = 1000000;
// Record the last arguments that `startKeyStates` or `switchKeyStates` received.
bool inferHolds = false;
EscapeRule escapeRule = EscapeRule::NeverKey;

void note(std::string what) {
    journal.push_back(std::move(what));
}

} // namespace

// The sources' verbs stood in for here, by name: their headers stay behind
// the chooser's door (tests/repo/layers_test.py).
namespace posix {

bool consoleKeyboardAvailable() {
    return console.available;
}
// Journaled before the outcome, so a refused start still shows as an attempt.
bool enterConsoleKeycodes() {
    note("console started");
    console.on = console.startable;
    return console.on;
}
bool consoleKeycodesOn() {
    return console.on;
}
int consoleKeyboardModeFound() {
    return consoleMode;
}
void leaveConsoleKeycodes() {
    note("console left");
    console.on = false;
}
// Leaves `console.on` as it was and only reports the configured outcome.
bool leaveConsoleKeycodesFromHandler() {
    note("console left from handler");
    return console.stoppedFromHandler;
}
void pumpConsoleKeys(std::int64_t) {
    note("console pumped");
}

bool xKeyboardAvailable() {
    return x.available;
}
bool startXKeyboard() {
    note("X started");
    x.on = x.startable;
    return x.on;
}
bool xKeyboardRunning() {
    return x.on;
}
bool xKeyboardHasAnswered() {
    // A stopped X counts as answered, so waiting on it ends at once; -1 is never decremented and
    // so never answers.
    if (!x.on || xAnswersAfterPolls == 0) {
        return true;
    }
    if (xAnswersAfterPolls > 0) {
        --xAnswersAfterPolls;
    }
    return false;
}
bool xKeyboardHasCounted() {
    return xCounted;
}
void stopXKeyboard() {
    note("X stopped");
}
void takeXKeyboardLook(std::int64_t) {
    note("X pumped");
}

void pumpTerminalBytes(std::int64_t) {
    note("bytes pumped");
}

void startKeyStates(bool inferringHolds, EscapeRule rule) {
    inferHolds = inferringHolds;
    escapeRule = rule;
}
// Forwarded so that a test sees the latest arguments whichever of the two the chooser used.
void switchKeyStates(bool inferringHolds, EscapeRule rule) {
    startKeyStates(inferringHolds, rule);
}
const TerminalInput& keyStates() {
    static const TerminalInput none{};
    return none;
}
// Journaled as "time passes": the chooser's path when it feeds time to the key states without
// reading a source.
InputNotices feedKeyStates(const KeyNews&, std::int64_t) {
    note("time passes");
    return {};
}

std::int64_t monotonicMicros() {
    return nowUs;
}
// Whole milliseconds by integer division, e.g. 1000999 µs gives 1000.
std::int64_t millisSinceStartAt(std::int64_t monotonicUs) {
    return monotonicUs / 1000;
}
std::int64_t millisSinceStart() {
    nowUs += 1000; // each reading a millisecond on, so that waits end
    return nowUs / 1000;
}

// Never terminating, so no wait is cut short on that account.
bool terminating() {
    return false;
}
int terminationWakeDescriptor() {
    return -1;
}

} // namespace posix

namespace {

using namespace posix;
using Journal = std::vector<std::string>;

// The chooser keeps what it found and chose: each case starts it afresh
// by finding and setting up again, as a new game would.
class KeySourceChooser : public ::testing::Test {
  protected:
    // `nowUs`, `consoleMode`, `inferHolds` and `escapeRule` carry over from earlier tests and
    // cases.
    void SetUp() override {
        journal.clear();
        console = {};
        x = {};
        xAnswersAfterPolls = 0;
        xCounted = false;
    }
    // The journal is cleared after starting, so a test sees only what follows the set-up.
    static void setUpWith(bool consoleThere, bool xThere) {
        console.available = consoleThere;
        x.available = xThere;
        findKeySources();
        startKeySources();
        journal.clear();
    }
    static Journal pumped() {
        journal.clear();
        // One millisecond on, so the pump below reads its sources instead of only passing time.
        nowUs += 1000;
        pumpKeySources();
        return journal;
    }
};

#if QUORVEL_CONSOLE_KEYCODES && QUORVEL_X11
TEST_F(KeySourceChooser, WhatTheSetUpFoundIsTheConsolesKeyboardAlone) {
    struct Case {
        bool console, x;
        bool keycodes;
        int mode;
    };
    // No `SetUp` between rows, so each `findKeySources` must answer from the availability as it is
    // now.
    for (const Case c : {Case{false, false, false, -1}, Case{false, true, false, -1},
                         Case{true, false, true, 3}, Case{true, true, true, 3}}) {
        SCOPED_TRACE(testing::Message() << "console " << c.console << ", X " << c.x);
        console.available = c.console;
        x.available = c.x;
        EXPECT_EQ(findKeySources(), c.keycodes);
        EXPECT_EQ(keySourcesReadKeycodes(), c.keycodes);
        EXPECT_EQ(keyboardModeFound(), c.mode);
    }
}

TEST_F(KeySourceChooser, EachSetUpStartsTheConsoleWhereFoundAndNeverX) {
    console.available = true;
    x.available = true;
    findKeySources();
    startKeySources();
    EXPECT_EQ(journal, Journal{"console started"});
    EXPECT_EQ(keySourceChoice(), KeySourceChoice::LinuxConsole);
    EXPECT_FALSE(inferHolds);
    journal.clear();
    resumeKeySources();
    EXPECT_EQ(journal, Journal{"console started"});
    // Where the console refuses after a stop, holds are inferred from the
    // bytes, the key states afresh for them.
    console.startable = false;
    // Resuming retries the console, and its refusal falls back to inferred holds. The next resume
    // with the console willing leaves inference again, and a fresh start falls back the same way.
    resumeKeySources();
    EXPECT_EQ(keySourceChoice(), KeySourceChoice::InferredHolds);
    EXPECT_TRUE(inferHolds);
    console.startable = true;
    resumeKeySources();
    EXPECT_FALSE(inferHolds);
    console.startable = false;
    startKeySources();
    EXPECT_EQ(keySourceChoice(), KeySourceChoice::InferredHolds);
    EXPECT_TRUE(inferHolds);
}

TEST_F(KeySourceChooser, XIsStartedOnlyWhereHoldsWouldBeInferredAndItMayBeRead) {
    struct Case {
        const char* name;
        bool console, xThere, releases, xStarts;
        bool started;
        KeySourceChoice choice;
    };
    const Case cases[] = {
        {"plain terminal under X", false, true, false, true, true, KeySourceChoice::XKeyboard},
        {"X refuses", false, true, false, false, false, KeySourceChoice::InferredHolds},
        {"no X", false, false, false, true, false, KeySourceChoice::InferredHolds},
        {"true releases", false, true, true, true, false, KeySourceChoice::KeyboardProtocol},
        {"the console", true, true, false, true, false, KeySourceChoice::LinuxConsole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `TEST_F` runs `SetUp` once per test, so each row calls it again to start from a fresh
        // chooser.
        SetUp();
        setUpWith(c.console, c.xThere);
        x.startable = c.xStarts;
        // Flags of 11 are what the key-source-choice tests count as true releases, and 0 as none.
        takeKeyboardFlags(c.releases, c.releases ? 11 : 0);
        journal.clear();
        EXPECT_EQ(startKeySourcesWhereWanted(), c.started);
        EXPECT_EQ(journal,
                  c.xThere && !c.console && !c.releases ? Journal{"X started"} : Journal{});
        EXPECT_EQ(keySourceChoice(), c.choice);
        EXPECT_EQ(focusReportsWanted(), c.started);
    }
}

TEST_F(KeySourceChooser, EachChoicePumpsItsSourcesInOrder) {
    setUpWith(true, false);
    EXPECT_EQ(pumped(), Journal{"console pumped"});
    // The chooser keeps its earlier finding, so it is set up afresh before the second layout.
    SetUp();
    setUpWith(false, true);
    EXPECT_EQ(pumped(), Journal{"bytes pumped"});
    startKeySourcesWhereWanted();
    // Once X is started, each read takes its look before the terminal's bytes; true releases then
    // stop X being read.
    EXPECT_EQ(pumped(), (Journal{"X pumped", "bytes pumped"}));
    takeKeyboardFlags(true, 11);
    EXPECT_EQ(pumped(), Journal{"bytes pumped"});
}

TEST_F(KeySourceChooser, BetweenReadsTimeOnlyPasses) {
    setUpWith(false, false);
    EXPECT_EQ(pumped(), Journal{"bytes pumped"});
    journal.clear();
    pumpKeySources(); // the same microsecond
    // Per the steps below, a read happens only once 10 µs have passed since the previous read,
    // counted from that read, not from the last pump.
    EXPECT_EQ(journal, Journal{"time passes"});
    EXPECT_EQ(lastKeyQueryMs(), nowUs / 1000);
    nowUs += 9;
    journal.clear();
    pumpKeySources();
    EXPECT_EQ(journal, Journal{"time passes"});
    nowUs += 1;
    journal.clear();
    pumpKeySources();
    EXPECT_EQ(journal, Journal{"bytes pumped"});
}

TEST_F(KeySourceChooser, TheFirstScreenWaitsForXsFirstAnswerABoundedWhile) {
    setUpWith(false, true);
    startKeySourcesWhereWanted();
    journal.clear();
    // Answers after 5 polls, so the wait ends long before its 200 ms bound.
    xAnswersAfterPolls = 5;
    const std::int64_t before = nowUs;
    awaitKeySourcesFirstAnswer();
    EXPECT_EQ(journal, Journal{"X pumped"});
    EXPECT_LT(nowUs - before, 200000);
    // A server that never answers holds the start up 200 ms at most.
    xAnswersAfterPolls = -1;
    journal.clear();
    const std::int64_t hung = nowUs;
    // Each clock reading advances 1 ms, so the bounded wait costs about 200 readings; the bound
    // allows 3 ms of overshoot.
    awaitKeySourcesFirstAnswer();
    EXPECT_EQ(journal, Journal{"X pumped"});
    EXPECT_GE(nowUs - hung, 200000);
    EXPECT_LE(nowUs - hung, 203000);
    // Where X was never started, nothing is waited for or taken.
    SetUp();
    setUpWith(false, true);
    xAnswersAfterPolls = -1;
    // X was found but never started here, so the wait returns without a look.
    awaitKeySourcesFirstAnswer();
    EXPECT_EQ(journal, Journal{});
}

TEST_F(KeySourceChooser, XIsShownOnlyOnceALookCounted) {
    setUpWith(false, true);
    EXPECT_EQ(keySource(), KeySource::InferredHolds);
    startKeySourcesWhereWanted();
    EXPECT_EQ(keySource(), KeySource::InferredHolds);
    xCounted = true;
    // The shown source follows `xCounted` at each call, with no pump needed in between.
    EXPECT_EQ(keySource(), KeySource::X11Keyboard);
    takeKeyboardFlags(true, 11);
    EXPECT_EQ(keySource(), KeySource::KeyboardProtocol);
    EXPECT_EQ(escapeRule, EscapeRule::NeverKey);
}

TEST_F(KeySourceChooser, LeavingAndStoppingReachEverySource) {
    setUpWith(true, true);
    leaveKeySourceModes();
    // Leaving the modes reaches only the console, and stopping reaches only X, so each verb leaves
    // the other source's journal untouched.
    EXPECT_EQ(journal, Journal{"console left"});
    journal.clear();
    stopKeySources();
    EXPECT_EQ(journal, Journal{"X stopped"});
    journal.clear();
    EXPECT_TRUE(stopKeySourcesFromHandler());
    console.stoppedFromHandler = false;
    // The handler-side stop returns the console's outcome, and each call tries the console again.
    EXPECT_FALSE(stopKeySourcesFromHandler());
    EXPECT_EQ(journal, (Journal{"console left from handler", "console left from handler"}));
}

#else
// Built with neither the console's row nor X's: the bytes alone, whatever
// the system would offer.
TEST_F(KeySourceChooser, WithoutTheirRowsNoSourceButTheBytesPlays) {
    // Every source is offered here, so any source other than the bytes would show up in the
    // journal.
    console.available = true;
    x.available = true;
    xCounted = false;
    EXPECT_FALSE(findKeySources());
    EXPECT_EQ(keyboardModeFound(), -1);
    startKeySources();
    EXPECT_EQ(journal, Journal{});
    EXPECT_FALSE(startKeySourcesWhereWanted());
    EXPECT_FALSE(focusReportsWanted());
    EXPECT_EQ(keySourceChoice(), KeySourceChoice::InferredHolds);
    EXPECT_EQ(keySource(), KeySource::InferredHolds);
    EXPECT_EQ(pumped(), Journal{"bytes pumped"});
    journal.clear();
    awaitKeySourcesFirstAnswer();
    leaveKeySourceModes();
    stopKeySources();
    EXPECT_TRUE(stopKeySourcesFromHandler());
    EXPECT_EQ(journal, Journal{});
}
#endif

} // namespace

#include <gtest/gtest.h>

#include "platform/posix/6_pieces/key_source_choice.h"

namespace {

using Choice = KeySourceChoice;
using Kind = KeySourceKind;

const char* nameOf(Choice choice) {
    switch (choice) {
    case Choice::None:
        return "none";
    case Choice::InferredHolds:
        return "inferred holds";
    case Choice::KeyboardProtocol:
        return "keyboard protocol";
    case Choice::LinuxConsole:
        return "Linux console";
    case Choice::XKeyboard:
        return "X keyboard";
    }
    return "?";
}

const Choice everyChoice[] = {Choice::None, Choice::InferredHolds, Choice::KeyboardProtocol,
                              Choice::LinuxConsole, Choice::XKeyboard};

// Every row of what the set-up can find.
TEST(KeySourceChoice, TheConsoleFirstThenTrueReleasesThenXElseInferredHolds) {
    struct Case {
        bool console, releases, x;
        Choice chosen;
    };
    const Case cases[] = {
        {false, false, false, Choice::InferredHolds},
        {false, false, true, Choice::XKeyboard},
        {false, true, false, Choice::KeyboardProtocol},
        // Started under inferred holds, then the flags took (an answer after
        // a suspend): the releases are true, X's looks are not needed.
        {false, true, true, Choice::KeyboardProtocol},
        // The console's keycodes are read instead of the terminal's bytes,
        // whatever those would say.
        {true, false, false, Choice::LinuxConsole},
        {true, false, true, Choice::LinuxConsole},
        {true, true, false, Choice::LinuxConsole},
        {true, true, true, Choice::LinuxConsole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "console " << c.console << ", releases " << c.releases << ", X " << c.x);
        EXPECT_STREQ(nameOf(chooseKeySource({c.console, c.releases, c.x})), nameOf(c.chosen));
    }
}

TEST(KeySourceChoice, XIsStartedOnlyWhereHoldsWouldBeInferred) {
    for (const Choice choice : everyChoice) {
        SCOPED_TRACE(nameOf(choice));
        EXPECT_EQ(xKeyboardWanted(choice), choice == Choice::InferredHolds);
    }
}

TEST(KeySourceChoice, HoldsAreInferredFromAutorepeatOrUntilXSaysTheKeyIsUp) {
    struct Case {
        Choice choice;
        bool inferred;
    };
    const Case cases[] = {{Choice::None, false},
                          {Choice::InferredHolds, true},
                          {Choice::KeyboardProtocol, false},
                          {Choice::LinuxConsole, false},
                          {Choice::XKeyboard, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(nameOf(c.choice));
        EXPECT_EQ(holdsInferredUnder(c.choice), c.inferred);
    }
}

// X is shown as the source once a look of it counted, and stays so: the
// tracker, not the report, goes back to inference when X falls quiet.
TEST(KeySourceChoice, XIsShownOnlyOnceALookCounted) {
    for (const Choice choice : everyChoice) {
        for (const bool counted : {false, true}) {
            SCOPED_TRACE(testing::Message() << nameOf(choice) << ", counted " << counted);
            const Choice shown =
                choice == Choice::XKeyboard && !counted ? Choice::InferredHolds : choice;
            EXPECT_STREQ(nameOf(choiceShown(choice, counted)), nameOf(shown));
        }
    }
}

TEST(KeySourceChoice, APumpReadsTheConsoleAloneOrXThenTheTerminalsBytes) {
    struct Case {
        Choice choice;
        bool console, x, bytes;
    };
    const Case cases[] = {
        {Choice::None, false, false, true},
        {Choice::InferredHolds, false, false, true},
        {Choice::KeyboardProtocol, false, false, true},
        {Choice::LinuxConsole, true, false, false},
        {Choice::XKeyboard, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(nameOf(c.choice));
        EXPECT_EQ(pumpedUnder(c.choice, Kind::ConsoleKeycodes), c.console);
        EXPECT_EQ(pumpedUnder(c.choice, Kind::XKeyboard), c.x);
        EXPECT_EQ(pumpedUnder(c.choice, Kind::TerminalBytes), c.bytes);
    }
}

TEST(KeySourceChoice, TrueReleasesNeedEventTypesAndAllKeysAnswered) {
    struct Case {
        bool answered;
        std::uint32_t flags;
        bool releases, escapeSequence;
    };
    const Case cases[] = {
        {true, 11, true, true},    // all the game pushed
        {true, 15, true, true},    // and more
        {true, 10, true, false},   // no disambiguation: a lone 0x1b may be the key
        {true, 9, false, true},    // no event types: no releases
        {true, 3, false, true},    // no Shift keys
        {true, 2, false, false},   // event types alone
        {true, 8, false, false},   // all keys alone
        {true, 1, false, true},    // disambiguation alone
        {true, 0, false, false},   // the push refused
        {false, 11, false, false}, // no answer: whatever the flags say
        {false, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "answered " << c.answered << ", flags " << c.flags);
        EXPECT_EQ(flagsReportReleases(c.answered, c.flags), c.releases);
        EXPECT_EQ(flagsMakeEscapeASequence(c.answered, c.flags), c.escapeSequence);
    }
}

} // namespace

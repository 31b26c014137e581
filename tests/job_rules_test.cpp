#include <gtest/gtest.h>

#include <vector>

#include "platform/posix/job_rules.h"

namespace {

constexpr pid_t game = 500;    // the game's process group
constexpr pid_t session = 100; // the session, and its leader's group: the shell's

// Whether the game's group could still be continued, from the parents of
// its processes (group, session).
TEST(JobRules, AGroupIsOrphanedWhenNoParentIsInAnotherGroupOfItsSession) {
    struct Case {
        const char* what;
        std::vector<ParentOfMember> parents;
        bool orphaned;
    };
    const Case cases[] = {
        {"a shell's job: the shell is its parent", {{session, session}}, false},
        {"run by a terminal itself: the parent is outside the session", {{1, 1}}, true},
        {"left behind by a subshell: reparented to init", {{1, 1}}, true},
        {"sh leads the session and runs the game in its own group",
         {{game, session}, {7, 7}},
         true},
        {"a script in the game's group, started by the shell",
         {{game, session}, {session, session}},
         false},
        {"a parent in another group of another session", {{300, 300}}, true},
        {"no process at all", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(groupIsOrphaned(game, session, c.parents.data(), c.parents.size()), c.orphaned);
    }
}

TEST(JobRules, WhoHoldsTheTerminal) {
    EXPECT_EQ(terminalHolder(game, game, session), TerminalHolder::TheGame);
    EXPECT_EQ(terminalHolder(session, game, session), TerminalHolder::TheShell);
    EXPECT_EQ(terminalHolder(777, game, session), TerminalHolder::Another);
    EXPECT_EQ(terminalHolder(-1, game, session), TerminalHolder::Nobody);
    EXPECT_EQ(terminalHolder(0, game, session), TerminalHolder::Nobody);
    // A game that leads its session is both the game and the session.
    EXPECT_EQ(terminalHolder(game, game, game), TerminalHolder::TheGame);
    // Only a third program's modes are out of bounds.
    EXPECT_TRUE(mayUndoNow(TerminalHolder::TheGame));
    EXPECT_TRUE(mayUndoNow(TerminalHolder::TheShell));
    EXPECT_TRUE(mayUndoNow(TerminalHolder::Nobody));
    EXPECT_FALSE(mayUndoNow(TerminalHolder::Another));
}

} // namespace

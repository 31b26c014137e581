#include <csignal>
#include <gtest/gtest.h>

#include <vector>

#include "platform/posix/6_pieces/job_rules.h"

namespace {

// Distinct from every pid in the tables, so a match with the game's group is never accidental.
constexpr pid_t game = 500;    // the game's process group
constexpr pid_t session = 100; // the session, and its leader's group

// Whether the game's group could still be continued, from the parents of
// its processes (group, session).
TEST(JobRules, AGroupIsOrphanedWhenNoParentIsInAnotherGroupOfItsSession) {
    // Per the rows, only a parent in another group of the same session keeps the group from being
    // orphaned. `{game, session}` sits in the game's own group, and `{7, 7}`, `{1, 1}` and `{300,
    // 300}` lie outside the session, so none of them counts; an empty list is orphaned.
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
        // On the empty row `data()` may be null, so the count of zero alone must make the group
        // orphaned.
        EXPECT_EQ(groupIsOrphaned(game, session, c.parents.data(), c.parents.size()), c.orphaned);
    }
}

// The shell that started the game, from its ancestors (group, session),
// its parent first.
TEST(JobRules, TheShellIsTheNearestAncestorInTheSessionOutsideTheGamesGroup) {
    // A session leader is no more a shell than any other ancestor: in the kitty rows the nearer
    // `bash` in its own group is chosen over it.
    constexpr pid_t launcher = 90; // leads the session, and is no shell
    constexpr pid_t bash = 120;
    struct Case {
        const char* what;
        pid_t session;
        std::vector<ParentOfMember> ancestors;
        // 0 stands for no shell found: the game's own group is skipped, and an ancestor outside
        // the session yields 0 in every row that has one.
        pid_t shellGroup;
    };
    const Case cases[] = {
        {"bash leads the session (xterm)", session, {{session, session}, {1, 1}}, session},
        {"kitty's launcher leads it, bash in a group of its own",
         launcher,
         {{bash, launcher}, {launcher, launcher}, {1, 1}},
         bash},
        {"sudo -s: root's bash under sudo's session on a terminal of its own",
         launcher,
         {{bash, launcher}, {launcher, launcher}, {7, 7}},
         bash},
        {"a script in the game's group, started by bash",
         launcher,
         {{game, launcher}, {bash, launcher}, {launcher, launcher}},
         bash},
        {"the game leads its session: its parent is outside", game, {{1, 1}}, 0},
        {"sh leads the session and runs the game in its own group",
         game,
         {{game, game}, {7, 7}},
         0},
        {"left behind by a subshell: reparented to init", session, {{1, 1}}, 0},
        {"nothing above the session counts, however it looks", game, {{3, 3}, {game, game}}, 0},
        {"no ancestor could be read", session, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shellGroupAmong(game, c.session, c.ancestors.data(), c.ancestors.size()),
                  c.shellGroup);
    }
}

// Per the rows, a foreground equal to the game's group is `TheGame` even where it is also the
// shell's group. A foreground of 0 or -1 is `Nobody`. Only a foreground equal to a nonzero shell
// group is `TheShell`, and any other is `Another`.
TEST(JobRules, WhoHoldsTheTerminal) {
    constexpr pid_t bash = 120;
    struct Case {
        const char* what;
        pid_t foreground;
        pid_t shellGroup;
        TerminalHolder holder;
    };
    const Case cases[] = {
        {"the game in front", game, bash, TerminalHolder::TheGame},
        {"back with the shell", bash, bash, TerminalHolder::TheShell},
        {"a third program", 777, bash, TerminalHolder::Another},
        {"the session's leader is no shell of the game's", session, bash, TerminalHolder::Another},
        {"no foreground", -1, bash, TerminalHolder::Nobody},
        {"no foreground group at all", 0, bash, TerminalHolder::Nobody},
        {"no shell: only the game is the game's", 777, 0, TerminalHolder::Another},
        {"no shell, no foreground", 0, 0, TerminalHolder::Nobody},
        {"no shell, the game in front", game, 0, TerminalHolder::TheGame},
        {"the game's group is the game's, whatever else it is", game, game,
         TerminalHolder::TheGame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(terminalHolder(c.foreground, game, c.shellGroup), c.holder);
    }
    // Only a third program's modes are out of bounds.
    EXPECT_TRUE(mayUndoNow(TerminalHolder::TheGame));
    EXPECT_TRUE(mayUndoNow(TerminalHolder::TheShell));
    EXPECT_TRUE(mayUndoNow(TerminalHolder::Nobody));
    // `Nobody` is allowed too: with no foreground there is no third program whose modes would be
    // touched.
    EXPECT_FALSE(mayUndoNow(TerminalHolder::Another));
}

// Ctrl+C, Ctrl+\ and Ctrl+Z read as key events: their signal, to the whole
// job, once the terminal is given back; at once where the game ignores it
// (only the rest of its job takes it then); where no shell could continue
// the job, the game's alone, as before.
bool noneIgnored(int) {
    return false;
}
bool interruptAndQuitIgnored(int signal) { // a non-interactive shell's `&`
    return signal == SIGINT || signal == SIGQUIT;
}
bool stopIgnored(int signal) {
    return signal == SIGTSTP;
}
// The second argument answers whether no shell could continue the job, so `false` means a shell
// does.
bool aShellRunsTheJob() {
    return false;
}
bool noShellRunsTheJob() {
    return true;
}
// Global because a plain function pointer cannot capture a counter; it is never reset, so the
// calls below must stay in this order.
int askedWhetherAShell = 0;
bool countedNoShell() {
    ++askedWhetherAShell;
    return true;
}

TEST(JobRules, AControlKeyIsItsSignalToTheWholeJob) {
    using M = ControlKeyMove;
    using R = ControlRequest;
    // Per the rows, `None` yields signal 0 and `Nothing`. Otherwise the signal is the key's own,
    // and the ignored test is asked for that signal alone, so Interrupt under `stopIgnored` is not
    // ignored. Not ignored with a shell waits for the terminal to be given back, ignored with a
    // shell signals at once, not ignored without a shell signals the game alone, and ignored
    // without a shell does nothing but still reports the signal.
    struct Case {
        R request;
        bool (*ignored)(int);
        bool (*nobody)();
        int signal;
        M move;
    };
    const Case cases[] = {
        {R::None, noneIgnored, aShellRunsTheJob, 0, M::Nothing},
        {R::None, interruptAndQuitIgnored, noShellRunsTheJob, 0, M::Nothing},
        {R::Interrupt, noneIgnored, aShellRunsTheJob, SIGINT, M::SignalTheJobOnceGivenBack},
        {R::Quit, noneIgnored, aShellRunsTheJob, SIGQUIT, M::SignalTheJobOnceGivenBack},
        {R::Suspend, noneIgnored, aShellRunsTheJob, SIGTSTP, M::SignalTheJobOnceGivenBack},
        {R::Interrupt, interruptAndQuitIgnored, aShellRunsTheJob, SIGINT, M::SignalTheJobNow},
        {R::Quit, interruptAndQuitIgnored, aShellRunsTheJob, SIGQUIT, M::SignalTheJobNow},
        {R::Suspend, interruptAndQuitIgnored, aShellRunsTheJob, SIGTSTP,
         M::SignalTheJobOnceGivenBack},
        {R::Suspend, stopIgnored, aShellRunsTheJob, SIGTSTP, M::SignalTheJobNow},
        {R::Interrupt, stopIgnored, aShellRunsTheJob, SIGINT, M::SignalTheJobOnceGivenBack},
        {R::Interrupt, noneIgnored, noShellRunsTheJob, SIGINT, M::TheGameAlone},
        {R::Quit, noneIgnored, noShellRunsTheJob, SIGQUIT, M::TheGameAlone},
        {R::Suspend, noneIgnored, noShellRunsTheJob, SIGTSTP, M::TheGameAlone},
        {R::Interrupt, interruptAndQuitIgnored, noShellRunsTheJob, SIGINT, M::Nothing},
        {R::Quit, interruptAndQuitIgnored, noShellRunsTheJob, SIGQUIT, M::Nothing},
        {R::Suspend, stopIgnored, noShellRunsTheJob, SIGTSTP, M::Nothing},
    };
    for (const Case& c : cases) {
        // `ControlRequest` is cast because gtest cannot print the enum itself.
        SCOPED_TRACE(static_cast<int>(c.request));
        SCOPED_TRACE(c.ignored == noneIgnored ? "none ignored" : "some ignored");
        SCOPED_TRACE(c.nobody == aShellRunsTheJob ? "a shell runs the job" : "no shell");
        const ControlKeyAction action = controlKeyActionFor(c.request, c.ignored, c.nobody);
        EXPECT_EQ(action.signal, c.signal);
        EXPECT_EQ(action.move, c.move);
    }
    // The processes are looked up only for a control key, never for others.
    controlKeyActionFor(R::None, noneIgnored, countedNoShell);
    EXPECT_EQ(askedWhetherAShell, 0);
    // Suspend is not ignored here, yet the no-shell test is still asked once.
    controlKeyActionFor(R::Suspend, noneIgnored, countedNoShell);
    EXPECT_EQ(askedWhetherAShell, 1);
}

} // namespace

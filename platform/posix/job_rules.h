// Who may continue the game, and whose the terminal is: the decisions of job
// control, pure, from what the shell reads off the system (process groups,
// sessions, the terminal's foreground group).
#pragma once

#include <sys/types.h>

#include <cstddef>

// The parent of one process of the game's group, as the kernel's orphan
// rule looks at it.
struct ParentOfMember {
    pid_t group;   // the parent's process group
    pid_t session; // the parent's session
};

// A process group is orphaned when no process of it has a parent in another
// group of the same session: nobody is left who could continue it (a shell
// that started it), so the kernel drops the terminal's stop signals for it.
// `parents` holds the parent of every process of the group.
bool groupIsOrphaned(pid_t group, pid_t session, const ParentOfMember* parents, std::size_t count);

// Who holds the terminal's foreground, for what the game may do to it.
enum class TerminalHolder {
    TheGame,  // the game's own job: everything the game set is its own to undo
    TheShell, // back with the shell that started the game (the session leader)
    Another,  // a third program, whose modes these now are
    Nobody,   // no foreground at all: the session has lost the terminal
};

// `foreground` is the terminal's foreground group, negative when there is
// none; the shell is the session leader, whose group is the session's id.
TerminalHolder terminalHolder(pid_t foreground, pid_t gameGroup, pid_t session);

// Whether a program that is ending gives the terminal back itself, or leaves
// its undo to the guardian, which waits until the third program is gone.
inline bool mayUndoNow(TerminalHolder holder) {
    return holder != TerminalHolder::Another;
}

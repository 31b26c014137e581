// Who may continue the game, and whose the terminal is: the decisions of job
// control, pure, from what the shell reads off the system (process groups,
// sessions, the terminal's foreground group).
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/posix/6_pieces/terminal_input.h"

// Where a process stands for job control: the parent of one process of the
// game's group, as the kernel's orphan rule looks at it, or an ancestor of
// the game.
struct ParentOfMember {
    pid_t group;   // the process's group
    pid_t session; // the process's session
};

// A process group is orphaned when no process of it has a parent in another
// group of the same session: nobody is left who could continue it (a shell
// that started it), so the kernel drops the terminal's stop signals for it.
// `parents` holds the parent of every process of the group.
bool groupIsOrphaned(pid_t group, pid_t session, const ParentOfMember* parents, std::size_t count);

// The process group of the shell that started the game, from the game's
// ancestors at start (group and session of each, its parent first): the
// nearest one in the game's session and in another group, the one that put
// the game's job in a group of its own and takes the terminal back from it.
// Leading the session proves nothing: under kitty's launcher, or sudo with
// its own pseudo-terminal, the session's leader is no shell and bash runs
// in a group of its own. 0 when there is none: the game leads its session
// (a terminal started it), or its group holds every ancestor in the session.
pid_t shellGroupAmong(pid_t gameGroup, pid_t session, const ParentOfMember* ancestors,
                      std::size_t count);

// Who holds the terminal's foreground, for what the game may do to it.
enum class TerminalHolder {
    TheGame,  // the game's own job: everything the game set is its own to undo
    TheShell, // back with the shell that started the game
    Another,  // a third program, whose modes these now are
    Nobody,   // no foreground at all: the session has lost the terminal
};

// `foreground` is the terminal's foreground group, negative when there is
// none; `shellGroup` is the shell's group found at start, 0 for no shell.
TerminalHolder terminalHolder(pid_t foreground, pid_t gameGroup, pid_t shellGroup);

// Whether a program that is ending gives the terminal back itself, or leaves
// its undo to the guardian, which waits until the third program is gone.
inline bool mayUndoNow(TerminalHolder holder) {
    return holder != TerminalHolder::Another;
}

// What the game does with Ctrl+C, Ctrl+\ or Ctrl+Z read as a key event, where
// the terminal no longer turns them into signals itself: what the terminal
// would have done, the signal to the whole foreground job (a script or
// `sh -c` around the game stops or ends with it, and its shell sees so),
// not to the game alone. Where nobody could continue the job (no shell ran
// it: `xterm -e sh -c ...`), nobody waits on it as a job either, and the
// keys stay the game's alone: Ctrl+Z is then dropped, as the kernel drops
// such a stop, and play goes on.
enum class ControlKeyMove {
    Nothing,
    // The game's own flag, the game alone.
    TheGameAlone,
    // The game ignored that signal at start: it plays on, and the rest of
    // its job gets the signal at once, as from the terminal.
    SignalTheJobNow,
    // The game acts on it first (the terminal given back), then signals its
    // whole job, itself included, so that nothing of the job stops or ends
    // before the terminal is back.
    SignalTheJobOnceGivenBack,
};
struct ControlKeyAction {
    int signal; // 0 for none
    ControlKeyMove move;
};
// `ignoredAtStart` says whether the game found that request's signal
// ignored; `nobodyCouldContinueTheJob` is asked only for a request.
ControlKeyAction controlKeyActionFor(ControlRequest request, bool (*ignoredAtStart)(int signal),
                                     bool (*nobodyCouldContinueTheJob)());

// The guardian: a small process forked at start that gives the terminal
// back when the game cannot (SIGKILL, the out-of-memory killer, a crash that
// ran no handler).
//
// What the game has in force on the terminal lives in one byte of memory
// shared with the guardian, stored before each undo and after each change
// (before it, for all but the keyboard flags' push): nothing can fail to
// reach the guardian, and it always reads the latest. The game's death it
// learns from a pipe whose writing end only the game holds: end of file
// means the game has let go, by its end or its death. Then it undoes what is
// still in force, once, and only while the terminal is the game's or back
// with the shell that started it (known by the group the game found it in,
// not by leading the session); never under a third program, whose modes
// these are. A game that gave everything back leaves nothing in force, and
// the guardian exits without writing.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

#include "platform/posix/6_pieces/guardian_rules.h"

// Forks the guardian, which keeps the game's own descriptor of the
// terminal. Where the game leads its session, this process stays on as the
// guardian and the session's leader, and returns in the game, its child.
// Started before the game changes anything: where none can be, the game
// does not take a terminal it cannot give back after a kill -9.
// `raw` are the settings the game plays in; `keyboardModeFound` is the
// console's keyboard mode, -1 where the keyboard is not read as keycodes;
// `shellGroup` the group of the shell that started the game, 0 for none.
// While the game lives, the guardian also looks every guardianRecheckMs
// whether it has been stopped from outside (SIGSTOP, which gives the game no
// chance), and then gives the terminal back for the shell.
enum class GuardianStart {
    Guarding,
    NoDescriptors, // too few allowed for the pipe that tells of the game's death
    NoProcess,     // no memory to share, no process to fork, or the system full
};
GuardianStart startGuardian(int terminalFd, const termios& found, const termios& raw,
                            int keyboardModeFound, pid_t shellGroup);
// Stopped from outside (SIGSTOP), the game may have had the terminal given
// back by its guardian, for the shell: asked once continued, before the
// game touches the terminal. True once per give-back (the state then holds
// nothing in force); waits while the guardian is at it.
bool guardianGaveTheTerminalBack();
// Stores the state now. Async-signal-safe; nothing without a guardian.
void tellGuardian(std::uint8_t state);
// The game lets its guardian go, at every way out: what the state last
// stored says is still in force (where a third program holds the terminal,
// or a crash restore did not get out) is the guardian's to undo, and
// nothing more is stored. Async-signal-safe.
void releaseGuardian();

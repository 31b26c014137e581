// What the shell asks of the operating system about processes where POSIX
// gives no one call for it; one file per system implements it.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/posix/6_pieces/job_rules.h"

// Gives this process a name of its own among processes (what `ps`,
// `killall` and `pidof` read), for a worker forked from the game.
// Async-signal-safe: called in a freshly forked child.
void nameThisProcess(const char* name);

// Names the calling thread (what `top -H` shows), for a thread with a role
// of its own; the process keeps its name.
void nameThisThread(const char* name);

// Closes every descriptor but the two given. Async-signal-safe.
void closeDescriptorsExcept(int keep, int alsoKeep);

// The ancestors of a process, its parent first, up to `capacity` of them;
// returns how many were found.
std::size_t ancestorsOf(pid_t process, pid_t* ancestors, std::size_t capacity);

// Whether a process is stopped (by SIGSTOP, say); false when that cannot be
// told. Async-signal-safe.
bool processIsStopped(pid_t process);

// Whether a process of `group` other than this one is stopped, or has
// `stopSignal` pending with its default action and so is about to stop
// (the terminal sent it to the whole group); one that catches it, as the
// guardian does where it relays, does not count. False when that cannot be
// told (no /proc).
bool anotherGroupMemberStops(pid_t group, int stopSignal);

// Whether a process ignores `signal` (its disposition is SIG_IGN), into
// `ignored`; false when that cannot be told (no /proc).
bool processIgnoresSignal(pid_t process, int signal, bool& ignored);

// Puts a Linux console's keyboard mode back, if it is still keycodes (the
// game's). Async-signal-safe; false elsewhere.
bool putConsoleKeyboardBack(int terminalFd, int modeFound);

// The parents of every process of `group`, for the orphan test; false when
// the system cannot list them, and nothing can be said.
bool parentsOfGroupMembers(pid_t group, ParentOfMember* parents, std::size_t capacity,
                           std::size_t& count);

// The number N of the pseudo-terminal /dev/pts/N that a descriptor of a
// terminal (also one opened as /dev/tty) is; -1 for any other terminal or
// where that cannot be told.
int pseudoTerminalNumber(int terminalFd);

// Whether a process holds the master side of pseudo-terminal number
// `terminalNumber` (/dev/pts/N): the terminal that shows what is written to
// it. False when that cannot be told (another user's process, no /proc).
bool holdsPseudoTerminalMaster(pid_t process, int terminalNumber);

// The guardian's pure decisions: what is in force is one byte, and what the
// guardian writes, whether it may write now, and the settings the game plays
// in follow from it alone. No system call; the guardian itself is in the
// shell (5_guardian/terminal_guardian.h).
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

#include "platform/posix/6_pieces/job_rules.h"
#include "platform/posix/6_pieces/mode_ledger.h"

// The guardian's name among processes: `killall quorvel` and
// `pidof quorvel` do not find it, so a kill by the game's name leaves it to
// do its work.
constexpr char guardianName[] = "quorvel-guard";

// Where the guardian stands beside the game, from where the game started.
enum class GuardianPlace {
    // Forked twice, in a process group of its own: the game's parent is a
    // shell, or any program that outlives the game or keeps its terminal.
    Apart,
    // The game leads its session (a terminal or sshd ran it, with no shell):
    // the session's terminal ends with its leader, so the process started
    // stays the leader, as the guardian, and the game goes on as its child.
    SessionLeader,
    // The game is the command of a relay: its parent leads the session of a
    // pseudo-terminal and waits for that process alone, and once it has
    // ended the terminal ends too (sudo with `use_pty`, whose monitor leads
    // the session while sudo relays it to the player's terminal). So the
    // process started stays on as the guardian, in the game's group, and the
    // game goes on as its child: the relay sees its command end only after
    // the undo is written.
    RelaysCommand,
};

// Whether the game's parent ignores SIGTSTP, read off the system.
enum class StopSignalInParent { Ignored, NotIgnored, Unknown };

// What the game finds at start of where it stands.
struct GameStart {
    bool leadsItsSession;       // the game leads its session
    bool parentLeadsTheSession; // its parent leads the game's session
    bool parentGaveItAGroup;    // and put the game in another process group
    StopSignalInParent parentStopSignal;
};

// The game's parent leads the session and gave the game a process group of
// its own: either a job-control shell (bash in xterm) or a relay's monitor
// (sudo's); the process tree is the same. A job-control shell ignores the
// terminal's stop signal, as POSIX asks of every interactive shell with job
// control, so as never to stop itself; it outlives its jobs. A relay's
// monitor does not ignore it (sudo's catches it, to pass stops on). Where
// that cannot be read, the guardian stands apart, as under a shell.
GuardianPlace guardianPlaceFor(const GameStart& start);

// What the guardian writes (the ledger's undo of each bit in force) and
// whether it puts the settings back, for the state last stored. Pure. The
// settings go back only while they are still the game's: a shell that has
// already put its own back keeps them.
struct GuardianUndo {
    bool restoreKeyboardMode = false; // first of all: a raw keyboard is a dead one
    char bytes[64] = {};
    std::size_t length = 0;
    bool restoreSettings = false;
};
GuardianUndo undoFor(std::uint8_t state, bool settingsStillTheGames);

// What the guardian does once the game is gone, by who holds the terminal.
enum class GuardianMove {
    UndoNow,
    // A third program is in front: its modes are not the game's to touch.
    // Wait for it to give the terminal back to the shell.
    WaitForTheShell,
};
GuardianMove guardianMoveFor(TerminalHolder holder);

// While the game lives, the guardian looks at it every guardianRecheckMs:
// one stopped from outside (SIGSTOP, which no handler sees) with modes still
// in force would leave them to the shell that takes the terminal back
// (keyboard flags pushed, the cursor hidden), so the guardian gives them
// back for it, and the game sets the terminal up again once continued. A
// game that stopped itself gave everything back first: nothing in force.
enum class StoppedGameMove {
    Nothing,
    GiveBack,
    LookAgain, // a third program is in front already: not the game's to touch
};
StoppedGameMove stoppedGameMoveFor(std::uint8_t state, bool stopped, TerminalHolder holder);

// The guardian waits this long, at most, for the terminal to take the
// whole undo. A live terminal reads a full pseudo-terminal buffer (some
// 400 repaints) in far less, even one drawing in software at the far end
// of ssh; one that reads nothing for this long is frozen, and a guardian
// must not linger on it for ever.
constexpr int guardianWriteLimitMs = 5000;
// While a third program holds the terminal, the guardian looks again this
// often whether it has given it back.
constexpr int guardianRecheckMs = 100;

// The terminal settings the game plays in, made from those it found. Read
// as keycodes, the console's bytes are no characters: nothing may turn one
// into a signal, a stop of output or another byte.
termios rawSettingsFrom(const termios& found, bool consoleKeycodes = false);
bool sameSettings(const termios& a, const termios& b);

// The guardian's pure decisions: what is in force is one byte, and what the
// guardian writes, whether it may write now, and the settings the game plays
// in follow from it alone. No system call; the guardian itself is in the
// shell (shell/terminal_guardian.h).
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

#include "platform/posix/pieces/job_rules.h"
#include "platform/posix/pieces/mode_ledger.h"

// The guardian's name among processes: `killall quorvel` and
// `pidof quorvel` do not find it, so a kill by the game's name leaves it to
// do its work.
constexpr char guardianName[] = "quorvel-guard";

// What the guardian writes (the ledger's undo of each bit in force) and
// whether it puts the settings back, for the state last stored. Pure. The settings go back only
// while they are still the game's: a shell that has already put its own back keeps them.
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

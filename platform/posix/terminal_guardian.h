// The guardian: a small process forked at start that gives the terminal
// back when the game cannot (SIGKILL, the out-of-memory killer, a crash that
// ran no handler). The game tells it each change to the terminal as it
// happens, one byte per change over a socket whose sending end only the game
// holds; when that end closes without the game having said it is done, the
// guardian undoes what is still in force, once, and exits.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

// The state byte: what the game has in force on the terminal now.
namespace guarded {
constexpr std::uint8_t rawSettings = 1;  // the game's raw settings are set
constexpr std::uint8_t flagsPushed = 2;  // one keyboard flag set is pushed
constexpr std::uint8_t cursorHidden = 4; // the cursor is hidden
constexpr std::uint8_t syncOpen = 8;     // a synchronized update is open
// Not a state: the game is ending and has given back everything itself.
constexpr std::uint8_t done = 0x80;
} // namespace guarded

// What the guardian writes and whether it puts the settings back, for the
// state last heard of. Pure. The settings go back only while they are still
// the game's: a shell that has already put its own back keeps them.
struct GuardianUndo {
    char bytes[48] = {};
    std::size_t length = 0;
    bool restoreSettings = false;
};
GuardianUndo undoFor(std::uint8_t state, bool settingsStillTheGames);

// The terminal settings the game plays in, made from those it found.
termios rawSettingsFrom(const termios& found);
bool sameSettings(const termios& a, const termios& b);

// Forks the guardian. False when it could not be started: the game then
// plays on without one and restores as it always does.
bool startGuardian(const termios& found);
// Tells the guardian the state now; nothing is sent when it has not changed
// or there is no guardian.
void tellGuardian(std::uint8_t state);
// The game has given everything back: the guardian exits without writing.
// Async-signal-safe.
void dismissGuardian();

// The Linux console's own keyboard, read as keycodes (K_MEDIUMRAW):
// console_key_source.cpp, on Linux (not in the portable build).
// Its keycodes are also a terminal mode, told to the guardian and undone
// first of all on every way out: a console whose keyboard is left raw is
// dead to its user.
#pragma once

#include <cstdint>

namespace posix {

// Once, at start, before the guardian: a virtual console whose keyboard may
// be read as keycodes (and QUORVEL_NO_RAW_KEYBOARD unset). The mode found is
// kept.
bool consoleKeyboardAvailable();
// What that found: the console's keycodes are to be read, and the keyboard
// mode to give back.
bool consoleKeyboardReadable();
int consoleKeyboardModeFound();
// The keyboard sends keycodes now.
bool consoleKeycodesOn();
// Keycodes on, told first; false, and off, when the console refuses. Also
// after each suspend, when the keymap is read again.
bool enterConsoleKeycodes();
// The mode found put back; keycodes typed meanwhile are dropped.
void leaveConsoleKeycodes();
// The same from a crash handler, async-signal-safe; true when done.
bool leaveConsoleKeycodesFromHandler();
// Reads the console's keycodes into the key states, acts on Ctrl+C, Ctrl+\,
// Ctrl+Z and the console switches, and counts keys only while the game's
// console is the one shown.
void pumpConsoleKeys(std::int64_t nowMs);

} // namespace posix

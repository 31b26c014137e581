// The key sources' record of the terminal, and their functions, grouped by
// the file that holds them. Only the shell's own files include this header;
// every other shell file declares its own functions in a header of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/pieces/console_keycodes.h"
#include "platform/posix/pieces/job_rules.h"
#include "platform/posix/pieces/terminal_input.h"

namespace shell {

struct Terminal {
    bool trueReleases = false; // the pushed flags report releases and every key
    bool xKeyboard = false;    // the X keyboard is being read
    // Inside tmux or GNU screen, which write every key to the game whole.
    bool multiplexed = false;
    // The player pressed Escape, then Enter, before play ended: that Enter
    // is the end prompt's.
    bool enterForPrompt = false;

    // The Linux console's keyboard, read as keycodes.
    bool consoleSource = false; // this terminal is a console whose keycodes the game reads
    int keyboardModeFound = 0;
    int consoleNumber = 0;
    bool consoleShown = true; // the console shown is the game's
    std::int64_t consoleShownCheckMs = INT64_MIN / 2;
    ConsoleKeymap consoleKeymap; // read at set-up, and again after each suspend
    ConsoleKeyboard consoleKeyboard;
    unsigned char consolePending[64] = {};
    std::size_t consolePendingLength = 0;

    TerminalInput input;
    std::int64_t lastReadUs = INT64_MIN / 2;
    // The time of the latest key query, which the game clock reads.
    std::int64_t lastQueryMs = -1;
};

extern Terminal terminal;

// ---- keys from the terminal (terminal_keys.cpp) ----
bool readTerminal(std::int64_t nowMs);
void pumpTerminalInput();
// Keys start again from every key up, as at a fresh start.
void forgetKeys();

// ---- the X keyboard (x11_key_source.cpp) ----
// Starts reading the X keyboard where it may be read: a local display,
// libxcb there, QUORVEL_NO_X11 unset. Returns at once, true if it started:
// the connection is made on a thread of its own.
bool startXKeyboard();
// Takes X's latest look into the key states, if it is new or has stopped
// counting. Never waits.
void takeXKeyboardLook(std::int64_t nowMs);
// A look at X has counted: the X keyboard is this terminal's key source.
bool xKeyboardHasCounted();
// Play is over: X is asked nothing more. Never waits.
void stopXKeyboard();
// X has given its first look, or cannot be read (no libxcb, refused, gone),
// or was never started.
bool xKeyboardHasAnswered();

// ---- the Linux console's keyboard (console_key_source.cpp) ----
// A virtual console whose keyboard may be read as keycodes (and
// QUORVEL_NO_RAW_KEYBOARD unset): the mode found is kept.
bool consoleKeyboardAvailable();
// Keycodes on, through the ledger (Mode::ConsoleKeycodes), which stays off
// when the console refuses.
void enterConsoleKeycodes();
// The mode found put back; keycodes typed meanwhile are dropped.
void leaveConsoleKeycodes();
// Reads the console's keycodes into the key states, acts on Ctrl+C, Ctrl+\,
// Ctrl+Z and the console switches, and counts keys only while the game's
// console is the one shown.
void pumpConsoleKeys(std::int64_t nowMs);

} // namespace shell

// The terminal set up for play and given back, each mode through the
// ledger: raw settings, the keyboard protocol's flags (asked for, pushed,
// checked), the console's keycodes, focus reports, bracketed paste, the
// hidden cursor; and the queries whose answers must be read before the
// terminal is given back.
#pragma once

#include <cstdint>

namespace posix {

bool enterRawMode();
// Asks whether the terminal speaks the keyboard protocol; after raw mode.
void askForTheProtocol();
// An answer to the protocol's query that came after its wait, once whole,
// is taken up as if it had come in time: the flags pushed, or those in
// force adopted; keys start again from every key up. Only before play
// starts. Called after the key sources are pumped.
void takeUpALateProtocolAnswer();
// Play starts (the first clock reading; later ones change nothing): from
// here a late answer is dropped, for it would change what a key held in
// play means.
void notePlayStarted();
// The flags in force when the game came: another program's, or 0.
std::uint32_t flagsFound();
// Sets the terminal up for play; also after a suspend.
void setUpTerminal();
// The terminal's window and tab focus reported, for the X keyboard.
void askForFocusReports();
// Plain keys for the end prompt on a terminal found with flags of its own.
void pushPlainKeysForPrompt();
// Gives the terminal back as it was found. Safe to run more than once; does
// nothing that could block for long once a termination signal has come.
// A game that is not in the foreground touches only what is still its own:
// with the shell in front, it undoes its own modes, puts the settings back
// only if they are still the game's, and neither reads nor drops input;
// with a third program in front, it touches nothing.
void restoreTerminal();

} // namespace posix

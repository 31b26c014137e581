// The X keyboard, read on a thread of its own (x_thread), where the game is
// built with the xcb headers; the chooser's row for it is left out without.
#pragma once

#include <cstdint>

namespace posix {

// Its keyboard may be read: a local display, QUORVEL_NO_X11 unset.
bool xKeyboardAvailable();
// Starts reading the X keyboard where it may be read. Returns at once, true
// if it started (or had): the connection is made on a thread of its own.
bool startXKeyboard();
// Started: its thread was made.
bool xKeyboardRunning();
// Takes X's latest look into the key states, if it is new or has stopped
// counting. Never waits.
void takeXKeyboardLook(std::int64_t nowMs);
// A look at X has counted: X tells how long this terminal's keys are held.
bool xKeyboardHasCounted();
// Play is over: X is asked nothing more. Never waits.
void stopXKeyboard();
// X has given its first look, or cannot be read (no libxcb, refused, gone),
// or was never started.
bool xKeyboardHasAnswered();

} // namespace posix

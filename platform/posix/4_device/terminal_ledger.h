// The modes in force on the terminal, and the one door through which each
// goes on and off (the table of modes: 6_pieces/mode_ledger.h). A change is
// told before it is made, but for a push onto flags another program left,
// told right after; a change or undo that could not be made is told again.
// So the crash undo, rebuilt here at every change, and the guardian always
// know what is in force.
#pragma once

#include "platform/posix/6_pieces/mode_ledger.h"

namespace posix {

bool inForce(Mode mode);
// A flag set of ours is pushed, over none or over another program's.
bool flagsPushed();
// Modes set and undone by bytes: written here. Turning on what is in force,
// or off what is not, does nothing. True when the mode is as asked.
bool turnOn(Mode mode);
bool turnOff(Mode mode);
// Modes set and undone by a call, made here between the word and its
// correction; each call says whether it worked.
bool turnOnBy(Mode mode, bool (*make)());
bool turnOffBy(Mode mode, bool (*undo)());
// A mode whose bytes travel in the output stream: in force from before the
// write that carries its start, out of it once a write of its end is done.
void noteCarriedByTheOutput(Mode mode, bool inForceNow);
// A query whose answer must be read before the terminal is given back.
void noteReplyAwaited(bool awaited);
bool replyAwaited();
// Stopped from outside, the game may have had everything given back by its
// guardian, for the shell (terminal_guardian.h): the ledger takes that up
// before any change or look, and then nothing is in force and nothing is
// awaited. True once after each such give-back: the terminal is to be set
// up again whole.
bool modesWereGivenBack();
// Runs inside a crash handler: async-signal-safe calls only. Gives back
// what the crash undo built ahead says is in force, the key sources first
// (`stopKeySources`, true when done); what it cannot, the guardian learns is
// still in force. Not in the foreground, it does nothing: the guardian knows
// what to leave alone.
void emergencyRestore(bool (*stopKeySources)());

} // namespace posix

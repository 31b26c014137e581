// The signals the game takes: handlers that only raise flags, read at the
// next key query and in every wait; the termination wake pipe; each
// signal's disposition as found, put back at every way out.
#pragma once

#include "platform/posix/6_pieces/terminal_input.h"

namespace posix {

bool terminating();
int terminationSignal();
// A descriptor that becomes readable once a termination signal has come:
// every wait that could block polls it too. -1 before set-up.
int terminationWakeDescriptor();
bool makeTerminationWake();
// Catches the signals the game acts on, but those ignored at start; the
// crash signals go to `onCrash`, which runs in the handler.
void installSignalHandlers(void (*onCrash)(int));
void installTerminationHandlers();
// Every signal the game took goes back to the disposition found at start.
void putSignalsBackAsFound();
// Typed as a key event, Ctrl+C, Ctrl+\ and Ctrl+Z raise the flag their
// signal would: none where it was ignored at start.
void actOnControlRequest(ControlRequest request);
// A suspend asked for, taken (the flag lowered) by the one who acts on it.
bool takeSuspendRequest();
// A continue came (SIGCONT), taken by the one who acts on it.
bool takeContinue();
bool continueCame();
void forgetContinue();
// For job control's own stops, and for a way out from the background.
void setDisposition(int signal, void (*handler)(int));
void catchSuspend();

} // namespace posix

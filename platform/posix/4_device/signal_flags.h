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
// Catches the signals the game acts on, but those ignored at start, and
// unblocks them all, whatever mask the game inherited; the crash signals go
// to `onCrash`, which runs in the handler.
void installSignalHandlers(void (*onCrash)(int));
void installTerminationHandlers();
// Every signal the game took goes back to the disposition found at start.
void putSignalsBackAsFound();
// Typed as a key event, Ctrl+C, Ctrl+\ and Ctrl+Z stand for their signal to
// the whole job, as the terminal sends it (6_pieces/job_rules.h): the flag
// raised, the job signalled once the terminal is given back; where the game
// ignored that signal at start, only the rest of its job gets it, at once.
void actOnControlRequest(ControlRequest request);
// Nobody could continue the game once stopped: started by a terminal
// itself (`xterm -e`, a menu entry, `ssh -t host quorvel`) with no shell, or
// left behind by the shell that started it. False when that cannot be told
// here: the kernel's own rule then decides, at the stop itself.
bool nobodyCouldContinueTheGame();
// The pending termination came as a key event: the way out ends the whole
// job by it, not the game alone.
bool terminationIsTheJobs();
// The terminal hung up (end of file, POLLHUP): the game ends as by SIGHUP,
// even where SIGHUP was ignored at start (nohup), for nothing can be played
// or shown there any more.
void noteHangUp();
bool terminalHungUp();
// A suspend asked for, taken (the flag lowered) by the one who acts on it:
// the stop signal that asked (0 for none), and whether it is the whole job's
// (a key event) or came to the game alone.
struct SuspendRequest {
    int signal;
    bool forTheJob;
};
SuspendRequest takeSuspendRequest();
bool suspendPending();
// A continue came (SIGCONT), taken by the one who acts on it.
bool takeContinue();
bool continueCame();
void forgetContinue();
// For job control's own stops, and for a way out from the background.
void setDisposition(int signal, void (*handler)(int));
// SIGTSTP and SIGTTOU caught as a suspend again (but where ignored at start).
void catchStopSignals();

} // namespace posix

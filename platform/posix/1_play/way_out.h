// The one way out: every end of play, of the start, or of the process goes
// through giveBack, which knows from the end what to give back (the
// terminal's modes, the guardian, the signals as found, the terminal
// itself) and how; the ends of the process then finish as they must.
#pragma once

namespace posix {

enum class End {
    StartRefused, // beginPlay cannot go on: the terminal is closed too
    PlayOver,     // endPlay: the game lives on, for the end prompt
    PromptOver,   // the end prompt's plain keys taken back
    AtExit,       // the exit hook
    Signal,       // a termination signal: the game dies by it
    NoForeground, // in the background with nobody to bring it forward
    OutputFailed, // standard output cannot be written
    Crash,        // in the crash handler: async-signal-safe calls only
};

void giveBack(End end);
// Gives back, then ends the process as `end` says: by `signal`, or with
// status 1 and one sentence.
[[noreturn]] void endTheProcess(End end, int signal = 0);
// Output that cannot be written is a failure, not a game played blind.
void endOnOutputError();
// Installed for the crash signals: the terminal given back from the handler,
// then the signal again.
extern "C" void onCrashSignal(int signal);

} // namespace posix

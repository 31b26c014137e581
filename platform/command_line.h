// The one command line both programs take: nothing to play, or --help, or
// --version. Anything else is refused in one sentence with status 2.
#pragma once

struct ProgramText {
    const char* name;  // as the player types it
    const char* usage; // the few lines --help prints after the usage line
};

// Returns -1 when the program is to run as it does without arguments; else
// the exit status, after the help, the version or the refusal is written.
int answerCommandLine(int argc, char** argv, const ProgramText& program);

/*
 * Entry point of the game. The command line is answered first, and play starts only when no
 * argument was given.
 */
#include "app/program.h"
#include "platform/command_line.h"

namespace {

// The name and help text given to answerCommandLine; --help prints the usage text after its usage
// line.
constexpr ProgramText quorvel = {
    "quorvel",
    "Make the 3 by 3 grid of switches equal the model of the level you chose.\n"
    "  Left, Right   choose the level; in the game, move the cursor\n"
    "  Up, Down      move the cursor\n"
    "  Space         start the level; in the game, invert the cross under the cursor\n"
    "  Left Shift    hold it to see the model; where the terminal cannot report\n"
    "                Left Shift (tmux, ssh), hold Shift+Tab: the top line says so\n"
    "  Tab           turn every switch off again\n"
    "  Escape        abandon the game\n"
    "  Enter         end the program at its last prompt\n"
    "Run without arguments to play; quorvel-keys shows which keys the terminal\n"
    "lets it see.\n",
};

} // namespace

int main(int argc, char** argv) {
    const int answered = answerCommandLine(argc, argv, quorvel);
    // A negative answer means there were no arguments, so play runs. Any other answer is already
    // the exit status of the help, the version or the refusal.
    return answered >= 0 ? answered : runProgram();
}

#include "app/program.h"

#include "app/game_loop.h"
#include "console/level_screen.h"
#include "platform/platform.h"

int runProgram() {
    if (!beginPlay()) {
        return 1;
    }
    runLevelSelection();
    runGame();
    endPlay();
    writeText("End of program. Press enter to close.");
    writeFlushingLineEnd();
    // Whatever is read, end of input included, ends the program.
    readChar();
    return 0;
}

/*
 * Program entry that runs the whole game without reading arguments.
 */
#include "core/program.h"

int main() {
    return runProgram();
}

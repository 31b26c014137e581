/*
 * Answers the command line before play. No argument means play. A lone --help or --version prints
 * to standard output. Anything else gets a one-line refusal on standard error and status 2.
 */
#include "platform/command_line.h"

#include <cstdio>
#include <cstring>

#ifndef QUORVEL_VERSION
#error "the build names the version (CMake's project version)"
#endif

namespace {

// An argument shown back to the player: control characters would be taken
// by the terminal as commands of its own.
void writeShown(const char* argument, std::FILE* to) {
    for (const char* c = argument; *c != '\0'; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        // Bytes below 0x20 and 0x7f print as a question mark; bytes of 0x80 and above pass through
        // unchanged.
        std::fputc(byte < 0x20 || byte == 0x7f ? '?' : byte, to);
    }
}

} // namespace

int answerCommandLine(int argc, char** argv, const ProgramText& program) {
    if (argc <= 1) {
        return -1;
    }
    const char* argument = argv[1];
    if (argc == 2 && std::strcmp(argument, "--help") == 0) {
        std::printf("Usage: %s [--help | --version]\n%s", program.name, program.usage);
        // Status 1 when the buffered text could not be written, so that a failed write is not
        // reported as success.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argument, "--version") == 0) {
        std::printf("%s %s\n", program.name, QUORVEL_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::fprintf(stderr, "%s: ", program.name);
    if (argc > 2 &&
        (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "--version") == 0)) {
        std::fputs("takes one option at most", stderr);
    } else {
        std::fputs("unknown argument \"", stderr);
        writeShown(argument, stderr);
        std::fputs("\"", stderr);
    }
    std::fprintf(stderr, "; %s --help says what it takes.\n", program.name);
    return 2;
}

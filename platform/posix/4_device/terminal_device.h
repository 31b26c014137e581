// The controlling terminal itself: the game's own descriptor of it, the
// groups it was found with, its settings as found, and writes that wait for
// room but give up on a termination signal. What a crash handler reads
// here is plain static storage, set before any mode is.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <string_view>

#include "platform/posix/6_pieces/job_rules.h"

namespace posix {

// /dev/tty, opened non-blocking; false where the process has none.
bool openTerminal();
void closeTerminal();
int terminalFd();
// The game's group and that of the shell that started it (0 for none).
void noteGroups(pid_t gameGroup, pid_t shellGroup);
pid_t gameGroup();
pid_t shellGroup();
// Who holds the terminal now.
TerminalHolder currentHolder();

// Whether the terminal has input waiting, or has hung up, asked without
// waiting.
enum class Readiness { Nothing, Input, HungUp };
Readiness terminalReadiness();

// The settings found, read in the foreground; false where they cannot be.
bool readSettingsFound();
const termios& settingsFound();
// TCSAFLUSH waits for the output to drain, which a terminal that stopped
// reading never lets happen: a program that is ending sets the settings at
// once and drops the typed-ahead input separately.
bool applySettings(const termios& settings, bool dropTypedAhead);

// Writes everything, or gives up: on an error, on a descriptor that would
// block while the program is ending, or when a termination signal comes
// while a write waits for room (a terminal that stopped reading).
bool writeAll(int fd, const char* bytes, std::size_t length);
bool writeToTerminal(std::string_view bytes);

} // namespace posix

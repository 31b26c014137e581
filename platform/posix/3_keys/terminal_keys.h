// Keys from the terminal's own bytes: read without ever blocking, into the
// pure input piece that turns them into key states.
#pragma once

#include <cstdint>

#include "platform/posix/6_pieces/terminal_input.h"

namespace posix {

// Reads what the terminal sent into the input; false when it hung up or
// may not be read from here.
bool readTerminal(std::int64_t nowMs);
// Reads the terminal, feeds its bytes to the key states and acts on the
// control keys among them.
void pumpTerminalBytes(std::int64_t nowMs);
// An answer to the protocol's query may still come after its wait, until
// play starts: gathered from the bytes' notices while awaited.
void awaitLateProtocolAnswer(bool awaited);
// The late answer, once whole (its attributes reply came): taken once.
bool takeLateProtocolAnswer(LateProtocolAnswer& answer);

} // namespace posix

// Keys from the terminal: its bytes read without ever blocking, into the
// pure input piece that turns them into key states.
#include <unistd.h>

#include <cerrno>

#include "platform/posix/shell/terminal_shell.h"

namespace shell {

namespace {

// The game asks up to nine keys per frame within a microsecond; reading the
// terminal once per this interval keeps most queries to a clock reading,
// while a key still reaches the game within a few microseconds.
constexpr std::int64_t readIntervalUs = 10;

} // namespace

bool readTerminal(std::int64_t nowMs) {
    const std::size_t room = inputRoom(terminal.input);
    if (room == 0) {
        return true; // the game has not caught up yet; the rest waits in the terminal
    }
    const ssize_t got = read(terminal.fd, inputSpace(terminal.input), room);
    if (got > 0) {
        inputReceived(terminal.input, static_cast<std::size_t>(got), nowMs);
        return true;
    }
    // Line mode, put back by whoever had the terminal while the game was
    // stopped, until the game has set it up again: nothing to read yet.
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The frame loop's input step, at every key query: what the terminal sent
// since the last look becomes key states. The terminal itself is read at
// most once per read interval; between reads, time still passes for the
// replay of changes and for inferred holds.
void pumpTerminalInput() {
    const std::int64_t nowUs = monotonicMicros();
    const std::int64_t nowMs = (nowUs - processStartUs) / 1000;
    terminal.lastQueryMs = nowMs;
    if (nowUs - terminal.lastReadUs < readIntervalUs) {
        advanceKeyStates(terminal.input.keys, nowMs);
        return;
    }
    terminal.lastReadUs = nowUs;
    if (terminal.consoleKeycodes) {
        pumpConsoleKeys(nowMs);
        return;
    }
    takeXKeyboardLook(nowMs);
    readTerminal(nowMs);
    const InputNotices notices = pumpInput(terminal.input, nowMs);
    actOnControlRequest(notices.control);
    takeUpALateProtocolAnswer(notices);
}

} // namespace shell

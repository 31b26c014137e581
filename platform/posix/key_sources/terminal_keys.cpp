// Keys from the terminal: its bytes read without ever blocking, into the
// pure input piece that turns them into key states.
#include "platform/posix/key_sources/terminal_keys.h"

#include <unistd.h>

#include <cerrno>

#include "platform/posix/key_sources/key_states.h"
#include "platform/posix/shell/terminal_shell.h"

namespace shell {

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

void pumpTerminalBytes(std::int64_t nowMs) {
    readTerminal(nowMs);
    const InputNotices notices = feedKeyStates({KeyNews::Kind::BytesRead}, nowMs);
    actOnControlRequest(notices.control);
    // An answer to the protocol's query that came after its wait.
    takeUpALateProtocolAnswer(notices);
}

} // namespace shell

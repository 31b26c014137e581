// Keys from the terminal: its bytes read without ever blocking, into the
// pure input piece that turns them into key states.
#include "platform/posix/3_keys/terminal_keys.h"

#include <unistd.h>

#include <cerrno>

#include "platform/posix/3_keys/key_states.h"
#include "platform/posix/4_device/signal_flags.h"
#include "platform/posix/4_device/terminal_device.h"

namespace posix {

namespace {

LateProtocolAnswer lateAnswer;
bool lateAnswerWhole = false;

} // namespace

bool readTerminal(std::int64_t nowMs) {
    std::size_t room = 0;
    unsigned char* space = keyInputSpace(room);
    if (room == 0) {
        return true; // the game has not caught up yet; the rest waits in the terminal
    }
    // Asked first, for a read that finds nothing says so by 0, as end of
    // file does: a terminal hung up (the window closed, the link lost) says
    // so here, and the game ends, also where SIGHUP is ignored (nohup) or
    // never comes.
    switch (terminalReadiness()) {
    case Readiness::Nothing:
        return true;
    case Readiness::HungUp:
        noteHangUp();
        return false;
    case Readiness::Input:
        break;
    }
    const ssize_t got = read(terminalFd(), space, room);
    if (got > 0) {
        keyInputReceived(static_cast<std::size_t>(got), nowMs);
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
    lateAnswerWhole = lateAnswerCompleted(lateAnswer, notices) || lateAnswerWhole;
}

void awaitLateProtocolAnswer(bool awaited) {
    lateAnswer = LateProtocolAnswer{};
    lateAnswer.awaited = awaited;
    lateAnswerWhole = false;
}

bool takeLateProtocolAnswer(LateProtocolAnswer& answer) {
    if (!lateAnswerWhole) {
        return false;
    }
    lateAnswerWhole = false;
    answer = lateAnswer;
    return true;
}

} // namespace posix

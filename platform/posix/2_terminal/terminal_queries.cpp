#include "platform/posix/2_terminal/terminal_queries.h"

#include <poll.h>

#include <cerrno>

#include "platform/posix/3_keys/key_states.h"
#include "platform/posix/3_keys/terminal_keys.h"
#include "platform/posix/4_device/clock.h"
#include "platform/posix/4_device/signal_flags.h"
#include "platform/posix/4_device/terminal_device.h"
#include "platform/posix/4_device/terminal_ledger.h"
#include "platform/posix/6_pieces/mode_ledger.h"

namespace posix {

namespace {

// Terminals answer within 10 to 120 ms; one that has not answered in 300 ms
// is treated as answering nothing, and the game goes on with inferred holds.
// A busy machine or a slow link can hold an answer up for longer: one that
// comes before play starts is taken up then.
constexpr int queryTimeoutMs = 300;

} // namespace

bool askTerminal(std::string_view query) {
    if (!writeToTerminal(query)) {
        return false;
    }
    noteReplyAwaited(true);
    return true;
}

FlagsAnswer awaitReply(int timeoutMs) {
    FlagsAnswer answer;
    const std::int64_t deadline = millisSinceStart() + timeoutMs;
    bool waiting = replyAwaited();
    while (waiting) {
        // At the limit, one more look without waiting: the game itself may
        // have been held up past it (descheduled on a busy machine) while
        // the answer came in time.
        const std::int64_t left = deadline - millisSinceStart();
        const bool lastLook = left <= 0;
        pollfd wait{terminalFd(), POLLIN, 0};
        const int ready = poll(&wait, 1, lastLook ? 0 : static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0 && !readTerminal(millisSinceStart())) {
            break; // hung up, or reading is not allowed from here
        }
        const InputNotices notices = skimKeyInput(millisSinceStart());
        actOnControlRequest(notices.control);
        if (notices.flagsReply) {
            answer.given = true;
            answer.flags = notices.flags;
        }
        answer.whole = answer.whole || notices.attributesReply;
        if (notices.attributesReply || lastLook) {
            waiting = false;
        }
    }
    // Waited long enough: a terminal this slow is not waited for again.
    discardKeyInput();
    noteReplyAwaited(false);
    return answer;
}

FlagsAnswer askForTheFlags(std::string_view query, bool lateAnswerMayCount) {
    FlagsAnswer answer;
    if (askTerminal(query)) {
        answer = awaitReply(queryTimeoutMs);
        awaitLateProtocolAnswer(lateAnswerMayCount && !answer.given && !answer.whole);
    }
    return answer;
}

} // namespace posix

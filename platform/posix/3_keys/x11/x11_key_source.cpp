// The X keyboard, the game's thread's side: what the X thread
// (x11/x_thread) publishes is taken into the key states, and the thread is
// asked for a look while a key awaits one. Nothing here waits for X.
#include "platform/posix/3_keys/x11/x11_key_source.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/key_codes.h"
#include "platform/posix/3_keys/key_states.h"
#include "platform/posix/3_keys/x11/x_thread.h"
#include "platform/posix/4_device/terminal_device.h"
#include "platform/posix/5_guardian/process_tools.h"
#include "platform/posix/6_pieces/x11_keys.h"
#include "platform/posix/6_pieces/x11_word.h"

namespace posix {

namespace {

bool started = false;
LookTaken lastTaken;
AnswerAwaited awaited;
bool toldHidden = false;
std::atomic<bool> everCounted{false};
XStart start;

// Whether the game waits for X's word: a key the bytes pressed is held until
// a look asked after its press finds it up, and a lone Escape byte waits to
// be told from the start of a sequence until X says the key is down.
bool keysAwaitX() {
    const TerminalInput& input = keyStates();
    if (input.pendingLength > input.takenLength) {
        return true;
    }
    if (!input.keys.keymapInCharge) {
        return false;
    }
    for (const std::int32_t key : xWordKeys) {
        if (key != VK_LSHIFT && key != VK_RSHIFT && input.keys.target[key]) {
            return true;
        }
    }
    return false;
}

} // namespace

bool xKeyboardAvailable() {
    const char* off = std::getenv("QUORVEL_NO_X11");
    const char* display = std::getenv("DISPLAY");
    return (off == nullptr || *off == '\0' || std::strcmp(off, "0") == 0) &&
           displayIsLocal(display) && std::strlen(display) < sizeof start.display;
}

bool startXKeyboard() {
    if (started) {
        return true;
    }
    if (!xKeyboardAvailable()) {
        return false;
    }
    std::strcpy(start.display, std::getenv("DISPLAY"));
    const char* windowId = std::getenv("WINDOWID");
    start.windowId =
        windowId != nullptr ? static_cast<std::uint32_t>(std::strtoul(windowId, nullptr, 0)) : 0;
    start.ancestorCount = ancestorsOf(getpid(), start.ancestors, 32);
    start.terminalNumber = pseudoTerminalNumber(terminalFd());
    if (gethostname(start.host, sizeof start.host - 1) != 0) {
        start.host[0] = '\0';
    }
    started = startXThread(start);
    return started;
}

void stopXKeyboard() {
    if (started) {
        setXRequests(xRequest::playOver);
        wakeXThread();
    }
}

void takeXKeyboardLook(std::int64_t nowMs) {
    if (!started) {
        return;
    }
    const std::uint64_t packed = latestXWord();
    const XWord word = unpackXWord(packed);
    const bool renewed = awaited.awaiting || word.renewing;
    const LookVerdict verdict =
        judgeLook(word.looked, word.focused, keyStates().focusReportedOut, renewed,
                  awaited.awaiting ? awaited.sinceMs : INT64_MIN / 2, lastXAnswerMs(), nowMs);
    if (awaitAnswer(awaited, keysAwaitX(), verdict.quiet, word.keysAskedMs, nowMs)) {
        setXRequests(xRequest::lookWanted);
        wakeXThread();
    } else if (!awaited.awaiting) {
        clearXRequests(xRequest::lookWanted);
    }
    // A hidden tab (the terminal's focus report) is nobody's: the thread
    // stops asking, as for another window.
    if (keyStates().focusReportedOut != toldHidden) {
        toldHidden = keyStates().focusReportedOut;
        if (toldHidden) {
            setXRequests(xRequest::tabHidden);
        } else {
            clearXRequests(xRequest::tabHidden);
        }
        wakeXThread();
    }
    if (!lookIsNews(lastTaken, packed, verdict.counts, keyStates().keys.keymapInCharge)) {
        return;
    }
    KeymapLook look;
    look.counts = verdict.counts;
    look.quiet = verdict.quiet;
    look.askedMs = word.keysAskedMs;
    for (int key = 0; key < xWordKeyCount; ++key) {
        look.down[xWordKeys[key]] = word.down[key];
    }
    if (look.counts) {
        everCounted.store(true, std::memory_order_relaxed);
    }
    KeyNews news{KeyNews::Kind::KeymapLook};
    news.look = &look;
    feedKeyStates(news, nowMs);
}

bool xKeyboardRunning() {
    return started;
}

bool xKeyboardHasCounted() {
    return everCounted.load(std::memory_order_relaxed);
}

bool xKeyboardHasAnswered() {
    return !started || unpackXWord(latestXWord()).looked || xThreadGone();
}

} // namespace posix

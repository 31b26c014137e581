#include "platform/posix/3_keys/key_source_chooser.h"

#include <poll.h>

#include <cstdlib>

#include "platform/key_source.h"
#include "platform/posix/3_keys/console_key_source.h"
#include "platform/posix/3_keys/key_states.h"
#include "platform/posix/3_keys/terminal_keys.h"
#include "platform/posix/3_keys/x11/x11_key_source.h"
#include "platform/posix/4_device/clock.h"
#include "platform/posix/4_device/signal_flags.h"

namespace posix {

namespace {

// The game asks up to nine keys per frame within a microsecond; reading the
// sources once per this interval keeps most queries to a clock reading,
// while a key still reaches the game within a few microseconds.
constexpr std::int64_t readIntervalUs = 10;

// What every source offers, a row for each source built in. Read by a crash
// handler too: a constant table of plain functions.
struct KeySourceVerbs {
    KeySourceKind kind;
    bool startedWhereWanted;    // once, after the first set-up, where the choice wants it
    bool readsKeycodes;         // the keyboard itself, not the terminal's bytes
    bool wantsFocusReports;     // while it plays
    bool (*available)();        // may be read here; asked once, at start
    bool (*start)();            // true when it plays
    bool (*on)();               // started, and playing
    bool (*answered)();         // its first answer came, or never will
    bool (*counted)();          // what it tells counts
    int (*keyboardModeFound)(); // the keyboard mode to give back; -1 for none
    void (*leaveModes)();       // its terminal modes off
    void (*stop)();             // play is over
    bool (*stopFromHandler)();  // async-signal-safe; true when done
    void (*pump)(std::int64_t nowMs);
};

bool always() {
    return true;
}

int noMode() {
    return -1;
}

void nothing() {}

// The console's keycodes are a terminal mode as well: the give-back leaves
// them with the other modes, in front only (behind the shell the guardian
// does), so its stop has nothing more to do.
constexpr KeySourceVerbs sources[] = {
#if QUORVEL_CONSOLE_KEYCODES
    {KeySourceKind::ConsoleKeycodes, false, true, false, consoleKeyboardAvailable,
     enterConsoleKeycodes, consoleKeycodesOn, always, always, consoleKeyboardModeFound,
     leaveConsoleKeycodes, nothing, leaveConsoleKeycodesFromHandler, pumpConsoleKeys},
#endif
#if QUORVEL_X11
    {KeySourceKind::XKeyboard, true, false, true, xKeyboardAvailable, startXKeyboard,
     xKeyboardRunning, xKeyboardHasAnswered, xKeyboardHasCounted, noMode, nothing, stopXKeyboard,
     always, takeXKeyboardLook},
#endif
    {KeySourceKind::TerminalBytes, false, false, false, always, always, always, always, always,
     noMode, nothing, nothing, always, pumpTerminalBytes},
};
constexpr int sourceCount = sizeof sources / sizeof sources[0];

constexpr bool inTheOrderOfTheirKinds() {
    for (int source = 1; source < sourceCount; ++source) {
        if (static_cast<int>(sources[source - 1].kind) >= static_cast<int>(sources[source].kind)) {
            return false;
        }
    }
    return true;
}
static_assert(inTheOrderOfTheirKinds(), "the sources once each, in the order of their kinds");

// How long the first screen waits for a source's first answer: a local X
// server answers within milliseconds; one that is hung or far away delays
// the start by this much at most.
constexpr std::int64_t firstAnswerWaitMs = 200;

bool available[sourceCount] = {};
bool releasesReported = false; // the flags in force report releases and every key
EscapeRule escapeRule = EscapeRule::WaitThenKey;
KeySourceChoice choice = KeySourceChoice::None;
// Inside tmux, GNU screen or dvtm, which write every key to the game whole,
// as their variables or TERM say.
bool multiplexedByName = false;
std::int64_t lastReadUs = INT64_MIN / 2;
// The time of the latest key query, which the game clock reads.
std::int64_t lastQueryMs = -1;

// Without the protocol, the lone Escape byte is told by the wait, or at
// once where a multiplexer writes every key whole: one named, or one that
// answered the question at start with its name.
EscapeRule plainEscapeRule() {
    const bool multiplexed = multiplexedByName || aMultiplexerAnswered(keyStates());
    return multiplexed ? EscapeRule::WholeKeys : EscapeRule::WaitThenKey;
}

// The source of this kind plays now; false where it is not built in.
bool isOn(KeySourceKind kind) {
    for (const KeySourceVerbs& source : sources) {
        if (source.kind == kind) {
            return source.on();
        }
    }
    return false;
}

// What a source of this kind tells counts; true where it is not built in,
// for then nothing waits on it.
bool hasCounted(KeySourceKind kind) {
    for (const KeySourceVerbs& source : sources) {
        if (source.kind == kind) {
            return source.counted();
        }
    }
    return true;
}

void choose() {
    choice = chooseKeySource(
        {isOn(KeySourceKind::ConsoleKeycodes), releasesReported, isOn(KeySourceKind::XKeyboard)});
}

void startThoseOfEachSetUp() {
    for (int source = 0; source < sourceCount; ++source) {
        if (available[source] && !sources[source].startedWhereWanted) {
            sources[source].start();
        }
    }
}

bool answeredAll() {
    for (int source = 0; source < sourceCount; ++source) {
        if (available[source] && !sources[source].answered()) {
            return false;
        }
    }
    return true;
}

} // namespace

bool findKeySources() {
    // Multiplexers write each key whole: their names asked once, here.
    multiplexedByName =
        insideMultiplexer(std::getenv("TMUX"), std::getenv("STY"), std::getenv("TERM"));
    releasesReported = false; // until the terminal says which flags are in force
    for (int source = 0; source < sourceCount; ++source) {
        available[source] = sources[source].available();
    }
    return keySourcesReadKeycodes();
}

bool keySourcesReadKeycodes() {
    for (int source = 0; source < sourceCount; ++source) {
        if (available[source] && sources[source].readsKeycodes) {
            return true;
        }
    }
    return false;
}

int keyboardModeFound() {
    for (int source = 0; source < sourceCount; ++source) {
        if (available[source] && sources[source].readsKeycodes) {
            return sources[source].keyboardModeFound();
        }
    }
    return -1;
}

void startKeySources() {
    startThoseOfEachSetUp();
    choose();
    escapeRule = plainEscapeRule();
    startKeyStates(holdsInferredUnder(choice), escapeRule);
}

void resumeKeySources() {
    // The guardian may have given the console's keyboard back meanwhile.
    startThoseOfEachSetUp();
    choose();
    startKeyStates(holdsInferredUnder(choice), escapeRule);
}

void takeKeyboardFlags(bool answered, std::uint32_t flags) {
    releasesReported = flagsReportReleases(answered, flags);
    choose();
    escapeRule =
        flagsMakeEscapeASequence(answered, flags) ? EscapeRule::NeverKey : plainEscapeRule();
    switchKeyStates(holdsInferredUnder(choice), escapeRule);
}

bool startKeySourcesWhereWanted() {
    if (!xKeyboardWanted(choice)) {
        return false;
    }
    bool started = false;
    for (int source = 0; source < sourceCount; ++source) {
        if (available[source] && sources[source].startedWhereWanted) {
            started = sources[source].start() || started;
        }
    }
    if (started) {
        choose();
    }
    return started;
}

bool focusReportsWanted() {
    for (const KeySourceVerbs& source : sources) {
        if (source.wantsFocusReports && source.on()) {
            return true;
        }
    }
    return false;
}

// The screens say whether Left Shift can be read, and under X that is known
// from its first look, which takes a few milliseconds on a local display:
// the first screen waits for it, up to a bound, so that it says the same as
// the ones after it.
void awaitKeySourcesFirstAnswer() {
    const std::int64_t until = millisSinceStart() + firstAnswerWaitMs;
    pollfd wake = {terminationWakeDescriptor(), POLLIN, 0};
    while (!answeredAll() && !terminating() && millisSinceStart() < until) {
        poll(&wake, wake.fd >= 0 ? 1 : 0, 1);
    }
    const std::int64_t nowMs = millisSinceStart();
    for (int source = 0; source < sourceCount; ++source) {
        if (available[source] && sources[source].startedWhereWanted && sources[source].on()) {
            sources[source].pump(nowMs);
        }
    }
}

void pumpKeySources() {
    const std::int64_t nowUs = monotonicMicros();
    const std::int64_t nowMs = millisSinceStartAt(nowUs);
    lastQueryMs = nowMs;
    if (nowUs - lastReadUs < readIntervalUs) {
        feedKeyStates({KeyNews::Kind::TimePasses}, nowMs);
        return;
    }
    lastReadUs = nowUs;
    for (int source = 0; source < sourceCount; ++source) {
        if (available[source] && pumpedUnder(choice, sources[source].kind)) {
            sources[source].pump(nowMs);
        }
    }
}

void leaveKeySourceModes() {
    for (const KeySourceVerbs& source : sources) {
        source.leaveModes();
    }
}

void stopKeySources() {
    for (const KeySourceVerbs& source : sources) {
        source.stop();
    }
}

bool stopKeySourcesFromHandler() {
    bool done = true;
    for (const KeySourceVerbs& source : sources) {
        done = source.stopFromHandler() && done;
    }
    return done;
}

std::int64_t lastKeyQueryMs() {
    return lastQueryMs;
}

KeySourceChoice keySourceChoice() {
    return choice;
}

} // namespace posix

KeySource keySource() {
    switch (choiceShown(posix::keySourceChoice(), posix::hasCounted(KeySourceKind::XKeyboard))) {
    case KeySourceChoice::None:
        return KeySource::None;
    case KeySourceChoice::InferredHolds:
        return KeySource::InferredHolds;
    case KeySourceChoice::KeyboardProtocol:
        return KeySource::KeyboardProtocol;
    case KeySourceChoice::LinuxConsole:
        return KeySource::LinuxConsole;
    case KeySourceChoice::XKeyboard:
        return KeySource::X11Keyboard;
    }
    return KeySource::None;
}

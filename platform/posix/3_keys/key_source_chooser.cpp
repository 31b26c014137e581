#include "platform/posix/3_keys/key_source_chooser.h"

#include <cstdlib>

#include "platform/key_source.h"
#include "platform/posix/3_keys/console_key_source.h"
#include "platform/posix/3_keys/key_states.h"
#include "platform/posix/3_keys/terminal_keys.h"
#include "platform/posix/3_keys/x11_key_source.h"
#include "platform/posix/4_device/clock.h"

namespace posix {

namespace {

// The game asks up to nine keys per frame within a microsecond; reading the
// sources once per this interval keeps most queries to a clock reading,
// while a key still reaches the game within a few microseconds.
constexpr std::int64_t readIntervalUs = 10;

// What every source offers. Read by a crash handler too: a constant table
// of plain functions.
struct KeySourceVerbs {
    KeySourceKind kind;
    bool (*available)();       // may be read here; asked once, at start
    bool (*start)();           // true when it plays
    void (*stop)();            // play is over
    bool (*stopFromHandler)(); // async-signal-safe; true when done
    void (*pump)(std::int64_t nowMs);
};

bool always() {
    return true;
}

void nothing() {}

// The console's keycodes are a terminal mode as well: the give-back leaves
// them with the other modes, in front only (behind the shell the guardian
// does), so its stop has nothing more to do.
constexpr KeySourceVerbs sources[] = {
    {KeySourceKind::ConsoleKeycodes, consoleKeyboardAvailable, enterConsoleKeycodes, nothing,
     leaveConsoleKeycodesFromHandler, pumpConsoleKeys},
    {KeySourceKind::XKeyboard, xKeyboardAvailable, startXKeyboard, stopXKeyboard, always,
     takeXKeyboardLook},
    {KeySourceKind::TerminalBytes, always, always, nothing, always, pumpTerminalBytes},
};
constexpr int sourceCount = sizeof sources / sizeof sources[0];
static_assert(sources[static_cast<int>(KeySourceKind::ConsoleKeycodes)].kind ==
                      KeySourceKind::ConsoleKeycodes &&
                  sources[static_cast<int>(KeySourceKind::XKeyboard)].kind ==
                      KeySourceKind::XKeyboard &&
                  sources[static_cast<int>(KeySourceKind::TerminalBytes)].kind ==
                      KeySourceKind::TerminalBytes,
              "the sources in the order of their kinds");

const KeySourceVerbs& verbsOf(KeySourceKind kind) {
    return sources[static_cast<int>(kind)];
}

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

void choose() {
    choice = chooseKeySource({consoleKeycodesOn(), releasesReported, xKeyboardRunning()});
}

void startConsoleWhereFound() {
    if (available[static_cast<int>(KeySourceKind::ConsoleKeycodes)]) {
        verbsOf(KeySourceKind::ConsoleKeycodes).start();
    }
}

} // namespace

bool findKeySources() {
    // Multiplexers write each key whole: their names asked once, here.
    multiplexedByName =
        insideMultiplexer(std::getenv("TMUX"), std::getenv("STY"), std::getenv("TERM"));
    for (int source = 0; source < sourceCount; ++source) {
        available[source] = sources[source].available();
    }
    return available[static_cast<int>(KeySourceKind::ConsoleKeycodes)];
}

void startKeySources() {
    startConsoleWhereFound();
    choose();
    escapeRule = plainEscapeRule();
    startKeyStates(holdsInferredUnder(choice), escapeRule);
}

void resumeKeySources() {
    // The guardian may have given the console's keyboard back meanwhile.
    startConsoleWhereFound();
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

bool startXKeyboardWhereWanted() {
    const KeySourceVerbs& x = verbsOf(KeySourceKind::XKeyboard);
    if (!xKeyboardWanted(choice) || !available[static_cast<int>(KeySourceKind::XKeyboard)] ||
        !x.start()) {
        return false;
    }
    choose();
    return true;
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
    switch (choiceShown(posix::keySourceChoice(), posix::xKeyboardHasCounted())) {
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

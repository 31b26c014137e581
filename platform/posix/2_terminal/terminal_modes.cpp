// The terminal modes the game sets, each through the ledger, and their
// undo; the flags asked for through the queries (terminal_queries).
#include "platform/posix/2_terminal/terminal_modes.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <string_view>

#include "platform/posix/2_terminal/terminal_output.h"
#include "platform/posix/2_terminal/terminal_queries.h"
#include "platform/posix/3_keys/key_source_chooser.h"
#include "platform/posix/3_keys/terminal_keys.h"
#include "platform/posix/4_device/terminal_device.h"
#include "platform/posix/4_device/terminal_ledger.h"
#include "platform/posix/6_pieces/guardian_rules.h"

namespace posix {

namespace {

bool protocolSupported = false; // answered the flags query at start
std::uint32_t flagsInForceAtStart = 0;
bool playStarted = false;

termios playSettings() {
    return rawSettingsFrom(settingsFound(), keySourcesReadKeycodes());
}

bool applyPlaySettings() {
    return applySettings(playSettings(), true);
}

// Dropping the input also drops keys typed ahead during play.
bool putSettingsBackDroppingTypedAhead() {
    return applySettings(settingsFound(), true);
}

// With the shell in front, the settings go back only while they are still
// the game's: a shell that has put its own back keeps them.
bool putSettingsBackIfStillTheGames() {
    termios now{};
    if (tcgetattr(terminalFd(), &now) == 0 && sameSettings(now, playSettings())) {
        tcsetattr(terminalFd(), TCSANOW, &settingsFound());
    }
    return true;
}

void pushProtocolFlags() {
    // Found with another program's flags, an extra pop would take them: that
    // push is told right after it is made, as its own mode.
    if (!turnOn(flagsInForceAtStart == 0 ? Mode::KeyboardFlags : Mode::KeyboardFlagsOverAnother)) {
        return;
    }
    // A terminal may accept only some of the flags: ask which are in force.
    const FlagsAnswer accepted = askForTheFlags(escape::protocolQuery.view(), !playStarted);
    takeKeyboardFlags(accepted.given, accepted.flags);
}

// The game in front: everything back in the ledger's order, the console's
// keyboard first, the releases in flight read, and what was typed during
// play dropped.
void giveBackInFront() {
    for (const ModeEntry& entry : modeLedger) {
        switch (entry.mode) {
        case Mode::ConsoleKeycodes:
            leaveKeySourceModes();
            break;
        case Mode::SyncUpdate:
            finishScreenUpdate(); // its end goes out with the rest of the repaint
            break;
        case Mode::RawSettings:
            turnOffBy(Mode::RawSettings, putSettingsBackDroppingTypedAhead);
            break;
        default:
            // The release of the key that ended play is usually still on its
            // way; take it, and anything else in flight, before line mode.
            if (turnOff(entry.mode) && entry.undoAwaitsReply) {
                askTerminal(escape::attributesQuery);
            }
            if (replyAwaited()) {
                awaitReply(replyWaitOnTheWayOutMs);
            }
            break;
        }
    }
}

// The shell in front (a game stopped from outside, then killed): the game's
// own modes go, but the settings only while they are still the game's, and
// the input, which is the shell's now, is neither read nor dropped.
void giveBackBehindTheShell() {
    noteReplyAwaited(false); // its reply, if any, is the shell's to read
    for (const ModeEntry& entry : modeLedger) {
        switch (entry.mode) {
        case Mode::ConsoleKeycodes:
            break;
        case Mode::SyncUpdate:
            dropUnshownOutput(true);
            break;
        case Mode::RawSettings:
            turnOffBy(Mode::RawSettings, putSettingsBackIfStillTheGames);
            break;
        default:
            turnOff(entry.mode);
            break;
        }
    }
}

} // namespace

bool enterRawMode() {
    return turnOnBy(Mode::RawSettings, applyPlaySettings);
}

void askForTheProtocol() {
    const FlagsAnswer found = askForTheFlags(escape::startQuery.view(), !playStarted);
    protocolSupported = found.given;
    flagsInForceAtStart = found.flags;
}

void takeUpALateProtocolAnswer() {
    LateProtocolAnswer late;
    if (!takeLateProtocolAnswer(late)) {
        return;
    }
    if (flagsPushed()) {
        // The answer to the push's own question: which flags it took.
        takeKeyboardFlags(late.flagsGiven, late.flags);
    } else if (late.flagsGiven) {
        // The answer at start: the terminal speaks the protocol after all.
        protocolSupported = true;
        flagsInForceAtStart = late.flags;
        pushProtocolFlags();
    }
}

void notePlayStarted() {
    if (playStarted) {
        return;
    }
    playStarted = true;
    awaitLateProtocolAnswer(false);
}

std::uint32_t flagsFound() {
    return flagsInForceAtStart;
}

void setUpTerminal() {
    enterRawMode();
    startKeySources();
    if (protocolSupported && !flagsPushed()) {
        pushProtocolFlags();
    }
    if (focusReportsWanted()) {
        askForFocusReports();
    }
    turnOn(Mode::BracketedPaste);
    turnOn(Mode::CursorHidden);
}

void askForFocusReports() {
    turnOn(Mode::FocusReports);
}

void pushPlainKeysForPrompt() {
    turnOn(Mode::PlainKeysForPrompt);
}

void restoreTerminal() {
    if (terminalFd() < 0) {
        return;
    }
    const TerminalHolder holder = currentHolder();
    if (holder == TerminalHolder::TheGame) {
        giveBackInFront();
        return;
    }
    // From the background: a restore only gives back, so the terminal's stop
    // signal for background writers must not stop it.
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGTTOU, &ignore, &before);
    if (mayUndoNow(holder)) {
        giveBackBehindTheShell();
    } else {
        // A third program's modes are in force now: nothing of the game's
        // is shown or written, and the guardian waits to undo. But for the
        // console's keyboard: dead, it serves nobody.
        leaveKeySourceModes();
        dropUnshownOutput(false);
        noteReplyAwaited(false);
    }
    sigaction(SIGTTOU, &before, nullptr);
}

} // namespace posix

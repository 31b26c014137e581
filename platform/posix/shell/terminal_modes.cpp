// The terminal modes the game sets, each with its undo: raw settings, the
// keyboard protocol's flags, the hidden cursor, bracketed paste; the queries whose answers
// must be read before the terminal is given back; and the restore, from
// normal code and from a crash handler.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/output_stream.h"
#include "platform/posix/key_sources/console_key_source.h"
#include "platform/posix/key_sources/key_source_chooser.h"
#include "platform/posix/key_sources/terminal_keys.h"
#include "platform/posix/key_sources/x11_key_source.h"
#include "platform/posix/shell/terminal_guardian.h"
#include "platform/posix/shell/terminal_shell.h"

namespace shell {

namespace {

constexpr char syncEnd[] = "\x1b[?2026l";
constexpr char hideCursor[] = "\x1b[?25l";
constexpr char showCursor[] = "\x1b[?25h";
// Focus reports ("\x1b[I", "\x1b[O"), where the X keyboard is read: X's
// focus is the window's, not the tab's.
constexpr char focusReportsOn[] = "\x1b[?1004h";
constexpr char focusReportsOff[] = "\x1b[?1004l";
// Pastes wrapped in "\x1b[200~" ... "\x1b[201~", so that they are dropped
// whole, not played key by key.
constexpr char bracketedPasteOn[] = "\x1b[?2004h";
constexpr char bracketedPasteOff[] = "\x1b[?2004l";
// Asks for the keyboard protocol's flags, then for the device attributes,
// which every terminal answers: the second reply closes the wait.
constexpr char protocolQuery[] = "\x1b[?u\x1b[c";
constexpr char attributesQuery[] = "\x1b[c";
// Report press, repeat and release of every key, modifier keys included.
constexpr char protocolPush[] = "\x1b[>11u";
// The explicit ";1" and the pop both matter: terminals differ.
constexpr char protocolPop[] = "\x1b[=0;1u\x1b[<u";
// For the end prompt on a terminal found with flags of its own: plain keys,
// so that Enter is "\r" and Ctrl+C a signal.
constexpr char plainKeysPush[] = "\x1b[>0u";
constexpr char plainKeysPop[] = "\x1b[<u";

// Terminals answer within 10 to 120 ms; one that has not answered in 300 ms
// is treated as answering nothing, and the game goes on with inferred holds.
// A busy machine or a slow link can hold an answer up for longer: one that
// comes before play starts is taken up then.
constexpr int queryTimeoutMs = 300;
// On the way out, key releases already in flight are waited for this long.
constexpr int drainTimeoutMs = 1000;

std::uint8_t guardedState() {
    std::uint8_t state = 0;
    state |= terminal.rawMode ? guarded::rawSettings : 0;
    state |= terminal.protocolOn || terminal.plainKeysForPrompt ? guarded::flagsPushed : 0;
    state |= terminal.cursorHidden ? guarded::cursorHidden : 0;
    state |= terminal.syncOnTerminal ? guarded::syncOpen : 0;
    state |= terminal.focusReportsOn ? guarded::focusReports : 0;
    state |= consoleKeycodesOn() ? guarded::consoleKeycodes : 0;
    state |= terminal.bracketedPaste ? guarded::bracketedPaste : 0;
    return state;
}

void rebuildEmergencyBytes() {
    EmergencyUndo& undo = terminal.emergency[1 - terminal.emergencyInUse];
    static_assert(sizeof undo.bytes >= 8 + 4 + 12 + 3 + 6 + 8 + 8, "room for every undo");
    undo = EmergencyUndo{};
    undo.stateBefore = guardedState();
    // The console's keyboard comes back first, apart from these bytes.
    std::uint8_t left = static_cast<std::uint8_t>(undo.stateBefore & ~guarded::consoleKeycodes);
    auto add = [&undo, &left](const char* text, std::size_t n, std::uint8_t undone) {
        std::memcpy(undo.bytes + undo.length, text, n);
        undo.length += n;
        left = static_cast<std::uint8_t>(left & ~undone);
        undo.partEnds[undo.parts] = undo.length;
        undo.stateAfter[undo.parts] = left;
        undo.parts += 1;
    };
    // A repaint cut short by the crash may have left its update open.
    add(syncEnd, textLength(syncEnd), guarded::syncOpen);
    if (terminal.plainKeysForPrompt || terminal.protocolOn) {
        char pops[sizeof plainKeysPop + sizeof protocolPop + sizeof attributesQuery] = {};
        std::size_t length = 0;
        if (terminal.plainKeysForPrompt) {
            std::memcpy(pops + length, plainKeysPop, textLength(plainKeysPop));
            length += textLength(plainKeysPop);
        }
        if (terminal.protocolOn) {
            std::memcpy(pops + length, protocolPop, textLength(protocolPop));
            length += textLength(protocolPop);
            std::memcpy(pops + length, attributesQuery, textLength(attributesQuery));
            length += textLength(attributesQuery);
        }
        add(pops, length, guarded::flagsPushed);
    }
    if (terminal.cursorHidden) {
        add(showCursor, textLength(showCursor), guarded::cursorHidden);
    }
    if (terminal.focusReportsOn) {
        add(focusReportsOff, textLength(focusReportsOff), guarded::focusReports);
    }
    if (terminal.bracketedPaste) {
        add(bracketedPasteOff, textLength(bracketedPasteOff), guarded::bracketedPaste);
    }
    undo.awaitsReply = terminal.protocolOn || terminal.replyAwaited;
    terminal.emergencyInUse = 1 - terminal.emergencyInUse;
}

// Async-signal-safe.
std::int64_t crashClockMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Runs inside a crash handler: async-signal-safe calls only. Writes as much
// as the terminal takes by the deadline; returns how much that was.
std::size_t emergencyWrite(const char* bytes, std::size_t length, std::int64_t deadline) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t written = write(terminal.fd, bytes + done, length - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            break;
        }
        const std::int64_t left = deadline - crashClockMs();
        if (left <= 0) {
            break;
        }
        pollfd room{terminal.fd, POLLOUT, 0};
        poll(&room, 1, static_cast<int>(left));
    }
    return done;
}

// Runs inside a crash handler: async-signal-safe calls only. Reads up to the
// end of a device attributes reply ("\x1b[?" digits and ';', then 'c'), or
// gives up at the deadline.
void emergencyDrain(std::int64_t deadline) {
    int matched = 0; // of "\x1b[?"
    for (;;) {
        const std::int64_t left = deadline - crashClockMs();
        if (left <= 0) {
            return;
        }
        pollfd wait{terminal.fd, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left)) <= 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        unsigned char bytes[256];
        const ssize_t got = read(terminal.fd, bytes, sizeof bytes);
        if (got <= 0) {
            return;
        }
        for (ssize_t i = 0; i < got; ++i) {
            const unsigned char byte = bytes[i];
            if (matched == 3 && byte == 'c') {
                return;
            }
            if (matched == 3 && ((byte >= '0' && byte <= '9') || byte == ';')) {
                continue;
            }
            matched = byte == "\x1b[?"[matched] ? matched + 1 : (byte == 0x1b ? 1 : 0);
        }
    }
}

// TCSAFLUSH waits for the output to drain, which a terminal that stopped
// reading never lets happen: a program that is ending sets the settings at
// once and drops the typed-ahead input separately.
bool applySettings(const termios& settings, bool dropTypedAhead) {
    for (;;) {
        const int when = dropTypedAhead && !terminating() ? TCSAFLUSH : TCSANOW;
        if (tcsetattr(terminal.fd, when, &settings) == 0) {
            break;
        }
        if (errno != EINTR) {
            return false;
        }
    }
    if (dropTypedAhead && terminating()) {
        tcflush(terminal.fd, TCIFLUSH);
    }
    return true;
}

// Takes back one change: told first, then undone; if the undo could not be
// written, it is still in force.
void undoChange(bool& inForce, const char* undo, std::size_t length) {
    inForce = false;
    noteTerminalChange();
    if (!writeToTerminal(undo, length)) {
        inForce = true;
        noteTerminalChange();
    }
}

// Asks for the protocol's flags in force. Where no answer has come by the
// limit, one may still come before play starts (a busy machine, a slow link).
FlagsAnswer askForTheFlags() {
    FlagsAnswer answer;
    if (askTerminal(protocolQuery, textLength(protocolQuery))) {
        answer = awaitReply(queryTimeoutMs);
        terminal.lateAnswer = LateProtocolAnswer{};
        terminal.lateAnswer.awaited = !answer.given && !answer.whole && !terminal.playStarted;
    }
    return answer;
}

void pushProtocolFlags() {
    if (terminal.flagsFound == 0) {
        // Told before it is made, as every other change: a pop the push did
        // not reach only resets flags that were none.
        terminal.protocolOn = true;
        noteTerminalChange();
        if (!writeToTerminal(protocolPush, textLength(protocolPush))) {
            terminal.protocolOn = false;
            noteTerminalChange();
            return;
        }
    } else {
        // Found with another program's flags, an extra pop would take them:
        // told right after it is made.
        if (!writeToTerminal(protocolPush, textLength(protocolPush))) {
            return;
        }
        terminal.protocolOn = true;
        noteTerminalChange();
    }
    // A terminal may accept only some of the flags: ask which are in force.
    const FlagsAnswer accepted = askForTheFlags();
    takeKeyboardFlags(accepted.given, accepted.flags);
}

} // namespace

// Undoing a change twice is harmless for all but the keyboard flags, where
// an extra pop takes away a flag set that is not ours: so every undo is told
// before it is made, and so is every change but the push onto flags another
// program left, which is told right after it. Only a death in that instant
// can leave the flags pushed; none can pop them twice.
void noteTerminalChange() {
    rebuildEmergencyBytes();
    tellGuardian(guardedState());
}

void emergencyRestore() {
    if (terminal.fd < 0) {
        return;
    }
    if (tcgetpgrp(terminal.fd) != terminal.gameGroup) {
        // Not in front: nothing here may read the terminal or drop its
        // input. The guardian knows what to leave alone.
        return;
    }
    const EmergencyUndo& undo = terminal.emergency[terminal.emergencyInUse];
    // Every undo is told before it is made; what does not get out by the
    // deadline is told again as still in force.
    const std::int64_t deadline = crashClockMs() + drainTimeoutMs;
    // The console's keyboard first: left raw, it is dead to its user.
    tellGuardian(static_cast<std::uint8_t>(undo.stateBefore & ~guarded::consoleKeycodes));
    const std::uint8_t keycodesLeft =
        stopKeySourcesFromHandler() ? 0 : (undo.stateBefore & guarded::consoleKeycodes);
    std::uint8_t left = static_cast<std::uint8_t>(
        (undo.parts > 0 ? undo.stateAfter[undo.parts - 1] : undo.stateBefore) | keycodesLeft);
    tellGuardian(left);
    const std::size_t written = emergencyWrite(undo.bytes, undo.length, deadline);
    left = static_cast<std::uint8_t>((undo.stateBefore & ~guarded::consoleKeycodes) | keycodesLeft);
    for (int part = 0; part < undo.parts && undo.partEnds[part] <= written; ++part) {
        left = static_cast<std::uint8_t>(undo.stateAfter[part] | keycodesLeft);
    }
    tellGuardian(left);
    if (written == undo.length && undo.awaitsReply) {
        emergencyDrain(deadline);
    }
    if ((left & guarded::rawSettings) != 0) {
        left = static_cast<std::uint8_t>(left & ~guarded::rawSettings);
        tellGuardian(left);
        tcsetattr(terminal.fd, TCSANOW, &terminal.original);
        tcflush(terminal.fd, TCIFLUSH);
    }
}

termios playSettings() {
    return rawSettingsFrom(terminal.original, consoleKeyboardReadable());
}

bool enterRawMode() {
    const bool wasRaw = terminal.rawMode;
    terminal.rawMode = true;
    noteTerminalChange();
    if (!applySettings(playSettings(), true)) {
        terminal.rawMode = wasRaw;
        noteTerminalChange();
        return false;
    }
    return true;
}

bool askTerminal(const char* query, std::size_t length) {
    if (!writeToTerminal(query, length)) {
        return false;
    }
    terminal.replyAwaited = true;
    rebuildEmergencyBytes();
    return true;
}

// Reads until the device attributes reply that ends the latest query, or
// the time limit. Never cut short by a signal: a reply left unread would be
// typed into whatever reads the terminal next, the player's shell. Keys that
// arrive meanwhile are dropped, but for the control keys.
FlagsAnswer awaitReply(int timeoutMs) {
    FlagsAnswer answer;
    const std::int64_t deadline = millisSinceStart() + timeoutMs;
    while (terminal.replyAwaited) {
        // At the limit, one more look without waiting: the game itself may
        // have been held up past it (descheduled on a busy machine) while
        // the answer came in time.
        const std::int64_t left = deadline - millisSinceStart();
        const bool lastLook = left <= 0;
        pollfd wait{terminal.fd, POLLIN, 0};
        const int ready = poll(&wait, 1, lastLook ? 0 : static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0 && !readTerminal(millisSinceStart())) {
            break; // hung up, or reading is not allowed from here
        }
        const InputNotices notices = skimInput(terminal.input, millisSinceStart());
        actOnControlRequest(notices.control);
        if (notices.flagsReply) {
            answer.given = true;
            answer.flags = notices.flags;
        }
        answer.whole = answer.whole || notices.attributesReply;
        if (notices.attributesReply || lastLook) {
            terminal.replyAwaited = false;
        }
    }
    // Waited long enough: a terminal this slow is not waited for again.
    terminal.replyAwaited = false;
    discardInput(terminal.input);
    rebuildEmergencyBytes();
    return answer;
}

void askForTheProtocol() {
    const FlagsAnswer found = askForTheFlags();
    terminal.protocolSupported = found.given;
    terminal.flagsFound = found.flags;
}

void takeUpALateProtocolAnswer(const InputNotices& notices) {
    if (!lateAnswerCompleted(terminal.lateAnswer, notices)) {
        return;
    }
    FlagsAnswer late;
    late.given = terminal.lateAnswer.flagsGiven;
    late.flags = terminal.lateAnswer.flags;
    if (terminal.protocolOn) {
        // The answer to the push's own question: which flags it took.
        takeKeyboardFlags(late.given, late.flags);
    } else if (late.given) {
        // The answer at start: the terminal speaks the protocol after all.
        terminal.protocolSupported = true;
        terminal.flagsFound = late.flags;
        pushProtocolFlags();
    }
}

void notePlayStarted() {
    terminal.playStarted = true;
    terminal.lateAnswer.awaited = false;
}

void setUpTerminal() {
    enterRawMode();
    startKeySources();
    if (terminal.protocolSupported && !terminal.protocolOn) {
        pushProtocolFlags();
    }
    if (xKeyboardRunning()) {
        askForFocusReports();
    }
    if (!terminal.bracketedPaste) {
        terminal.bracketedPaste = true;
        noteTerminalChange();
        if (!writeToTerminal(bracketedPasteOn, textLength(bracketedPasteOn))) {
            terminal.bracketedPaste = false;
            noteTerminalChange();
        }
    }
    if (!terminal.cursorHidden) {
        terminal.cursorHidden = true;
        noteTerminalChange();
        if (!writeToTerminal(hideCursor, textLength(hideCursor))) {
            terminal.cursorHidden = false;
            noteTerminalChange();
        }
    }
}

void askForFocusReports() {
    if (terminal.focusReportsOn) {
        return;
    }
    terminal.focusReportsOn = true;
    noteTerminalChange();
    if (!writeToTerminal(focusReportsOn, textLength(focusReportsOn))) {
        terminal.focusReportsOn = false;
        noteTerminalChange();
    }
}

void pushPlainKeysForPrompt() {
    if (writeToTerminal(plainKeysPush, textLength(plainKeysPush))) {
        terminal.plainKeysForPrompt = true;
        noteTerminalChange();
    }
}

namespace {

// The game in front: everything back, the console's keyboard first, the
// releases in flight read, and what was typed during play dropped.
void giveBackInFront() {
    leaveConsoleKeycodes();
    finishScreenUpdate();
    if (terminal.plainKeysForPrompt) {
        undoChange(terminal.plainKeysForPrompt, plainKeysPop, textLength(plainKeysPop));
    }
    if (terminal.protocolOn) {
        undoChange(terminal.protocolOn, protocolPop, textLength(protocolPop));
        // The release of the key that ended play is usually still on its
        // way; take it, and anything else in flight, before line mode.
        if (!terminal.protocolOn) {
            askTerminal(attributesQuery, textLength(attributesQuery));
        }
    }
    if (terminal.replyAwaited) {
        awaitReply(drainTimeoutMs);
    }
    if (terminal.cursorHidden) {
        undoChange(terminal.cursorHidden, showCursor, textLength(showCursor));
    }
    if (terminal.focusReportsOn) {
        undoChange(terminal.focusReportsOn, focusReportsOff, textLength(focusReportsOff));
    }
    if (terminal.bracketedPaste) {
        undoChange(terminal.bracketedPaste, bracketedPasteOff, textLength(bracketedPasteOff));
    }
    if (terminal.rawMode) {
        terminal.rawMode = false;
        noteTerminalChange();
        // Dropping the input also drops keys typed ahead during play.
        applySettings(terminal.original, true);
    }
}

// The shell in front (a game stopped from outside, then killed): the game's
// own modes go, but the settings only while they are still the game's, and
// the input, which is the shell's now, is neither read nor dropped.
void giveBackBehindTheShell() {
    dropUnshownOutput(true);
    if (terminal.plainKeysForPrompt) {
        undoChange(terminal.plainKeysForPrompt, plainKeysPop, textLength(plainKeysPop));
    }
    if (terminal.protocolOn) {
        undoChange(terminal.protocolOn, protocolPop, textLength(protocolPop));
    }
    terminal.replyAwaited = false; // its reply, if any, is the shell's to read
    if (terminal.cursorHidden) {
        undoChange(terminal.cursorHidden, showCursor, textLength(showCursor));
    }
    if (terminal.focusReportsOn) {
        undoChange(terminal.focusReportsOn, focusReportsOff, textLength(focusReportsOff));
    }
    if (terminal.bracketedPaste) {
        undoChange(terminal.bracketedPaste, bracketedPasteOff, textLength(bracketedPasteOff));
    }
    if (terminal.rawMode) {
        termios now{};
        const bool stillOurs =
            tcgetattr(terminal.fd, &now) == 0 && sameSettings(now, playSettings());
        terminal.rawMode = false;
        noteTerminalChange();
        if (stillOurs) {
            tcsetattr(terminal.fd, TCSANOW, &terminal.original);
        }
    }
}

} // namespace

TerminalHolder currentHolder() {
    return terminalHolder(tcgetpgrp(terminal.fd), terminal.gameGroup, terminal.shellGroup);
}

void restoreTerminal() {
    if (terminal.fd < 0) {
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
        leaveConsoleKeycodes();
        dropUnshownOutput(false);
        terminal.replyAwaited = false;
    }
    sigaction(SIGTTOU, &before, nullptr);
}

} // namespace shell

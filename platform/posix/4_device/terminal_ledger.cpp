#include "platform/posix/4_device/terminal_ledger.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/4_device/clock.h"
#include "platform/posix/4_device/terminal_device.h"
#include "platform/posix/5_guardian/bounded_write.h"
#include "platform/posix/5_guardian/terminal_guardian.h"

namespace posix {

namespace {

ModeSet modesInForce = 0;
bool queryUnanswered = false;
// The guardian gave back what was in force while the game was stopped, and
// the one who sets the terminal up again has not asked yet.
bool givenBackUnasked = false;

// What the crash handler reads, plain static storage: the undo built ahead,
// outside handlers, at every change, in the copy not in use, then switched
// to, so that a crash in the middle of a rebuild still finds a whole one.
CrashUndo crashUndo[2];
volatile sig_atomic_t crashUndoInUse = 0;

void rebuildCrashUndo() {
    crashUndo[1 - crashUndoInUse] = crashUndoFor(modesInForce, queryUnanswered);
    crashUndoInUse = 1 - crashUndoInUse;
}

void setInForce(Mode mode, bool on) {
    modesInForce = on ? static_cast<ModeSet>(modesInForce | modeBit(mode))
                      : static_cast<ModeSet>(modesInForce & ~modeBit(mode));
}

// What the guardian gave back while the game was stopped is in force no
// more: taken before any change, so that nothing made since the continue
// is forgotten and nothing given back is undone twice.
void catchUpWithTheGuardian() {
    if (guardianGaveTheTerminalBack()) {
        modesInForce = 0;
        queryUnanswered = false;
        givenBackUnasked = true;
        rebuildCrashUndo();
    }
}

// Every change ends here: the crash undo and the guardian learn what is in
// force now.
void tell(Mode mode, bool on) {
    catchUpWithTheGuardian();
    setInForce(mode, on);
    rebuildCrashUndo();
    tellGuardian(guardedStateOf(modesInForce));
}

// Runs inside a crash handler: async-signal-safe calls only. Reads up to the
// end of a device attributes reply ("\x1b[?" digits and ';', then 'c'), or
// gives up at the deadline.
void emergencyDrain(std::int64_t deadline) {
    const int fd = terminalFd();
    int matched = 0; // of "\x1b[?"
    for (;;) {
        const std::int64_t left = deadline - millisSinceStart();
        if (left <= 0) {
            return;
        }
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left)) <= 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        unsigned char bytes[256];
        const ssize_t got = read(fd, bytes, sizeof bytes);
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

} // namespace

bool inForce(Mode mode) {
    catchUpWithTheGuardian();
    return (modesInForce & modeBit(mode)) != 0;
}

bool flagsPushed() {
    return inForce(Mode::KeyboardFlags) || inForce(Mode::KeyboardFlagsOverAnother);
}

bool turnOn(Mode mode) {
    if (inForce(mode)) {
        return true;
    }
    const ModeEntry& entry = entryFor(mode);
    if (entry.told == Told::AfterItIsMade) {
        if (!writeToTerminal(entry.set)) {
            return false;
        }
        tell(mode, true);
        return true;
    }
    tell(mode, true);
    if (!writeToTerminal(entry.set)) {
        tell(mode, false);
        return false;
    }
    return true;
}

bool turnOff(Mode mode) {
    if (!inForce(mode)) {
        return false;
    }
    tell(mode, false);
    if (!writeToTerminal(entryFor(mode).undo)) {
        tell(mode, true);
        return false;
    }
    return true;
}

bool turnOnBy(Mode mode, bool (*make)()) {
    const bool before = inForce(mode);
    tell(mode, true);
    if (!make()) {
        tell(mode, before);
        return false;
    }
    return true;
}

bool turnOffBy(Mode mode, bool (*undo)()) {
    if (!inForce(mode)) {
        return false;
    }
    tell(mode, false);
    if (!undo()) {
        tell(mode, true);
        return false;
    }
    return true;
}

void noteCarriedByTheOutput(Mode mode, bool inForceNow) {
    tell(mode, inForceNow);
}

void noteReplyAwaited(bool awaited) {
    catchUpWithTheGuardian();
    queryUnanswered = awaited;
    rebuildCrashUndo();
}

bool replyAwaited() {
    return queryUnanswered;
}

bool modesWereGivenBack() {
    catchUpWithTheGuardian();
    const bool given = givenBackUnasked;
    givenBackUnasked = false;
    return given;
}

void emergencyRestore(bool (*stopKeySources)()) {
    const int fd = terminalFd();
    if (fd < 0 || tcgetpgrp(fd) != gameGroup()) {
        // Not in front: nothing here may read the terminal or drop its
        // input. The guardian knows what to leave alone.
        return;
    }
    const CrashUndo& undo = crashUndo[crashUndoInUse];
    // Every undo is told before it is made; what does not get out by the
    // deadline is told again as still in force.
    const std::int64_t deadline = millisSinceStart() + replyWaitOnTheWayOutMs;
    // The console's keyboard first: left raw, it is dead to its user.
    const std::uint8_t keycodes = undo.stateBefore & guarded::consoleKeycodes;
    tellGuardian(static_cast<std::uint8_t>(undo.stateBefore & ~guarded::consoleKeycodes));
    const std::uint8_t keycodesLeft = stopKeySources() ? 0 : keycodes;
    std::uint8_t left = static_cast<std::uint8_t>(
        (undo.parts > 0 ? undo.stateAfter[undo.parts - 1] : undo.stateBefore) | keycodesLeft);
    tellGuardian(left);
    const std::size_t written =
        writeWithin(fd, undo.bytes, undo.length, static_cast<int>(deadline - millisSinceStart()));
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
        tcsetattr(fd, TCSANOW, &settingsFound());
        tcflush(fd, TCIFLUSH);
    }
}

} // namespace posix

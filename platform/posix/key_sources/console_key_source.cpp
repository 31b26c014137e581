// The Linux console's own keyboard as keycodes (K_MEDIUMRAW): a thin shell
// of ioctls around the pure keycode piece. The mode found comes back on
// every way out, first of all: a console whose keyboard is left raw is dead
// to its user.
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/keyboard.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/pieces/console_keycodes.h"
#include "platform/posix/shell/signal_flags.h"
#include "platform/posix/shell/terminal_device.h"
#include "platform/posix/shell/terminal_ledger.h"
#include "platform/posix/shell/terminal_shell.h"

namespace shell {

namespace {

// The console that is shown is asked for this often: keys count only while
// it is the game's.
constexpr std::int64_t activeConsoleCheckMs = 50;

static_assert(keyboardMode::Raw == K_RAW && keyboardMode::Xlate == K_XLATE &&
                  keyboardMode::MediumRaw == K_MEDIUMRAW && keyboardMode::Unicode == K_UNICODE &&
                  keyboardMode::Off == K_OFF,
              "the keyboard modes as the kernel numbers them");

// The console this process's controlling terminal is, 0 if it is none.
int ownConsoleNumber() {
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[1024];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) {
        return 0;
    }
    text[got] = '\0';
    return consoleNumberFromStat(text);
}

// The console's keymap, its plain and Ctrl tables; the kernel's own where
// it cannot be read. Read in a mode that types characters: in keycodes the
// kernel hides a map's Unicode entries.
ConsoleKeymap readConsoleKeymap() {
    ConsoleKeymapTable tables[2] = {};
    const unsigned char tableNumbers[2] = {K_NORMTAB, 1 << KG_CTRL}; // plain, Ctrl alone
    for (int table = 0; table < 2; ++table) {
        for (int code = 0; code < consoleKeymapKeys; ++code) {
            kbentry entry{tableNumbers[table], static_cast<unsigned char>(code), 0};
            if (ioctl(terminalFd(), KDGKBENT, &entry) != 0) {
                return defaultConsoleKeymap();
            }
            tables[table][code] = entry.kb_value;
        }
    }
    return consoleKeymapFrom(tables[0], tables[1]);
}

bool ourConsoleIsShown() {
    vt_stat state{};
    return ioctl(terminalFd(), VT_GETSTATE, &state) != 0 ||
           state.v_active == terminal.consoleNumber;
}

bool keycodesOn() {
    return ioctl(terminalFd(), KDSKBMODE, K_MEDIUMRAW) == 0;
}

bool keycodesOff() {
    return ioctl(terminalFd(), KDSKBMODE, terminal.keyboardModeFound) == 0;
}

} // namespace

bool consoleKeyboardAvailable() {
    int mode = 0;
    if (ioctl(terminalFd(), KDGKBMODE, &mode) != 0) {
        return false; // not a virtual console
    }
    terminal.consoleNumber = ownConsoleNumber();
    const ConsoleSetUp setUp =
        consoleSetUpFor(mode, terminal.consoleNumber, std::getenv("QUORVEL_NO_RAW_KEYBOARD"));
    terminal.keyboardModeFound = setUp.modeToGiveBack;
    // Read for real as keycodes go on, in the mode found.
    terminal.consoleKeymap = defaultConsoleKeymap();
    return setUp.readKeycodes;
}

void enterConsoleKeycodes() {
    int mode = 0;
    if (ioctl(terminalFd(), KDGKBMODE, &mode) == 0 && mode == terminal.keyboardModeFound) {
        // Also after each suspend: the player may have loaded another map.
        terminal.consoleKeymap = readConsoleKeymap();
    }
    keepConsoleModeForACrash(terminal.keyboardModeFound);
    if (!turnOnBy(Mode::ConsoleKeycodes, keycodesOn)) {
        return;
    }
    terminal.consoleKeyboard = ConsoleKeyboard{};
    terminal.consolePendingLength = 0;
    terminal.consoleShown = true;
}

void leaveConsoleKeycodes() {
    if (turnOffBy(Mode::ConsoleKeycodes, keycodesOff)) {
        // Keycodes typed meanwhile would reach the shell as letters.
        tcflush(terminalFd(), TCIFLUSH);
    }
}

void pumpConsoleKeys(std::int64_t nowMs) {
    if (nowMs - terminal.consoleShownCheckMs >= activeConsoleCheckMs) {
        terminal.consoleShownCheckMs = nowMs;
        const bool shown = ourConsoleIsShown();
        if (shown != terminal.consoleShown) {
            // Away, the keys' releases went to the other console: every key
            // is up, on leaving and on coming back.
            terminal.consoleShown = shown;
            forgetKeys();
            terminal.consoleKeyboard = ConsoleKeyboard{};
            terminal.consolePendingLength = 0;
        }
    }
    unsigned char* space = terminal.consolePending + terminal.consolePendingLength;
    const std::size_t room = sizeof terminal.consolePending - terminal.consolePendingLength;
    const ssize_t got = room > 0 ? read(terminalFd(), space, room) : 0;
    if (got > 0) {
        terminal.consolePendingLength += static_cast<std::size_t>(got);
    }
    std::size_t at = 0;
    while (at < terminal.consolePendingLength && keyQueueHasRoomForAnEvent(terminal.input.keys)) {
        ConsoleEvent event;
        std::size_t length = 0;
        if (takeConsoleEvent(terminal.consolePending + at, terminal.consolePendingLength - at,
                             terminal.consoleKeymap, terminal.consoleKeyboard, event,
                             length) != ConsoleDecode::Complete) {
            break;
        }
        at += length;
        if (!terminal.consoleShown) {
            continue;
        }
        actOnControlRequest(event.control);
        if (event.switchToConsole != 0) {
            // As the console itself would: the switch happens, this one waits.
            ioctl(terminalFd(), VT_ACTIVATE, event.switchToConsole);
        }
        trackKeyEvent(terminal.input.keys, event.key, nowMs);
    }
    std::memmove(terminal.consolePending, terminal.consolePending + at,
                 terminal.consolePendingLength - at);
    terminal.consolePendingLength -= at;
    advanceKeyStates(terminal.input.keys, nowMs);
}

} // namespace shell

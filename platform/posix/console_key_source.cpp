// The Linux console's own keyboard as keycodes (K_MEDIUMRAW): a thin shell
// of ioctls around the pure keycode piece. The mode found comes back on
// every way out, first of all: a console whose keyboard is left raw is dead
// to its user.
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/console_keycodes.h"
#include "platform/posix/terminal_shell.h"

namespace shell {

namespace {

// The console that is shown is asked for this often: keys count only while
// it is the game's.
constexpr std::int64_t activeConsoleCheckMs = 50;

// The console this process's controlling terminal is, 0 if it is none: its
// device number, from /proc (major 4, minors 1 to 63).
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
    const char* at = std::strrchr(text, ')');
    if (at == nullptr) {
        return 0;
    }
    // After the name: state, ppid, pgrp, session, tty_nr.
    int field = 0;
    long device = 0;
    for (const char* c = at + 1; *c != '\0'; ++c) {
        if (*c == ' ') {
            ++field;
            if (field == 5) {
                device = std::strtol(c + 1, nullptr, 10);
                break;
            }
        }
    }
    const long major = (device >> 8) & 0xfff;
    const long minor = (device & 0xff) | ((device >> 12) & 0xfff00);
    return major == 4 && minor >= 1 && minor <= 63 ? static_cast<int>(minor) : 0;
}

bool ourConsoleIsShown() {
    vt_stat state{};
    return ioctl(terminal.fd, VT_GETSTATE, &state) != 0 || state.v_active == terminal.consoleNumber;
}

} // namespace

bool consoleKeyboardAvailable() {
    const char* off = std::getenv("QUORVEL_NO_RAW_KEYBOARD");
    if (off != nullptr && *off != '\0' && std::strcmp(off, "0") != 0) {
        return false;
    }
    int mode = 0;
    if (ioctl(terminal.fd, KDGKBMODE, &mode) != 0) {
        return false; // not a virtual console
    }
    terminal.consoleNumber = ownConsoleNumber();
    if (terminal.consoleNumber == 0 || mode == K_MEDIUMRAW || mode == K_RAW || mode == K_OFF) {
        // Another program's raw keyboard, or no keyboard: not ours to change.
        return false;
    }
    terminal.keyboardModeFound = mode;
    return true;
}

bool enterConsoleKeycodes() {
    terminal.consoleKeycodes = true;
    noteTerminalChange();
    if (ioctl(terminal.fd, KDSKBMODE, K_MEDIUMRAW) != 0) {
        terminal.consoleKeycodes = false;
        noteTerminalChange();
        return false;
    }
    terminal.consoleKeyboard = ConsoleKeyboard{};
    terminal.consolePendingLength = 0;
    terminal.consoleShown = true;
    return true;
}

void leaveConsoleKeycodes() {
    if (!terminal.consoleKeycodes) {
        return;
    }
    terminal.consoleKeycodes = false;
    noteTerminalChange();
    if (ioctl(terminal.fd, KDSKBMODE, terminal.keyboardModeFound) != 0) {
        terminal.consoleKeycodes = true;
        noteTerminalChange();
        return;
    }
    // Keycodes typed meanwhile would reach the shell as letters.
    tcflush(terminal.fd, TCIFLUSH);
}

bool leaveConsoleKeycodesFromHandler() {
    return !terminal.consoleKeycodes ||
           ioctl(terminal.fd, KDSKBMODE, terminal.keyboardModeFound) == 0;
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
    const ssize_t got = room > 0 ? read(terminal.fd, space, room) : 0;
    if (got > 0) {
        terminal.consolePendingLength += static_cast<std::size_t>(got);
    }
    std::size_t at = 0;
    while (at < terminal.consolePendingLength && keyQueueHasRoomForAnEvent(terminal.input.keys)) {
        ConsoleEvent event;
        std::size_t length = 0;
        if (takeConsoleEvent(terminal.consolePending + at, terminal.consolePendingLength - at,
                             terminal.consoleKeyboard, event, length) != ConsoleDecode::Complete) {
            break;
        }
        at += length;
        if (!terminal.consoleShown) {
            continue;
        }
        actOnControlRequest(event.control);
        if (event.switchToConsole != 0) {
            // As the console itself would: the switch happens, this one waits.
            ioctl(terminal.fd, VT_ACTIVATE, event.switchToConsole);
        }
        trackKeyEvent(terminal.input.keys, event.key, nowMs);
    }
    std::memmove(terminal.consolePending, terminal.consolePending + at,
                 terminal.consolePendingLength - at);
    terminal.consolePendingLength -= at;
    advanceKeyStates(terminal.input.keys, nowMs);
}

} // namespace shell

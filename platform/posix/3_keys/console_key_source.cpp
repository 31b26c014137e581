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

#include "platform/posix/3_keys/console_key_source.h"
#include "platform/posix/3_keys/key_states.h"
#include "platform/posix/4_device/signal_flags.h"
#include "platform/posix/4_device/terminal_device.h"
#include "platform/posix/4_device/terminal_ledger.h"
#include "platform/posix/6_pieces/console_keycodes.h"

namespace posix {

namespace {

// What the crash handler reads (whether keycodes are on, the mode to give
// back) is plain static storage; the mode is found before keycodes go on.
bool readable = false; // this terminal is a console whose keycodes the game reads
int keyboardModeFound = 0;
int consoleNumber = 0;

bool consoleShown = true; // the console shown is the game's
std::int64_t consoleShownCheckMs = INT64_MIN / 2;
ConsoleKeymap keymap; // read at set-up, and again after each suspend
ConsoleKeyboard keyboard;
unsigned char pending[64] = {};
std::size_t pendingLength = 0;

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
    return ioctl(terminalFd(), VT_GETSTATE, &state) != 0 || state.v_active == consoleNumber;
}

bool keycodesOn() {
    return ioctl(terminalFd(), KDSKBMODE, K_MEDIUMRAW) == 0;
}

bool keycodesOff() {
    return ioctl(terminalFd(), KDSKBMODE, keyboardModeFound) == 0;
}

} // namespace

bool consoleKeyboardAvailable() {
    int mode = 0;
    if (ioctl(terminalFd(), KDGKBMODE, &mode) != 0) {
        return false; // not a virtual console
    }
    consoleNumber = ownConsoleNumber();
    const ConsoleSetUp setUp =
        consoleSetUpFor(mode, consoleNumber, std::getenv("QUORVEL_NO_RAW_KEYBOARD"));
    keyboardModeFound = setUp.modeToGiveBack;
    // Read for real as keycodes go on, in the mode found.
    keymap = defaultConsoleKeymap();
    readable = setUp.readKeycodes;
    return readable;
}

bool consoleKeyboardReadable() {
    return readable;
}

int consoleKeyboardModeFound() {
    return keyboardModeFound;
}

bool consoleKeycodesOn() {
    return inForce(Mode::ConsoleKeycodes);
}

bool enterConsoleKeycodes() {
    int mode = 0;
    if (ioctl(terminalFd(), KDGKBMODE, &mode) == 0 && mode == keyboardModeFound) {
        // Also after each suspend: the player may have loaded another map.
        keymap = readConsoleKeymap();
    }
    if (!turnOnBy(Mode::ConsoleKeycodes, keycodesOn)) {
        return false;
    }
    keyboard = ConsoleKeyboard{};
    pendingLength = 0;
    consoleShown = true;
    return true;
}

void leaveConsoleKeycodes() {
    if (turnOffBy(Mode::ConsoleKeycodes, keycodesOff)) {
        // Keycodes typed meanwhile would reach the shell as letters.
        tcflush(terminalFd(), TCIFLUSH);
    }
}

bool leaveConsoleKeycodesFromHandler() {
    return !inForce(Mode::ConsoleKeycodes) ||
           ioctl(terminalFd(), KDSKBMODE, keyboardModeFound) == 0;
}

void pumpConsoleKeys(std::int64_t nowMs) {
    if (nowMs - consoleShownCheckMs >= activeConsoleCheckMs) {
        consoleShownCheckMs = nowMs;
        const bool shown = ourConsoleIsShown();
        if (shown != consoleShown) {
            // Away, the keys' releases went to the other console: every key
            // is up, on leaving and on coming back.
            consoleShown = shown;
            feedKeyStates({KeyNews::Kind::EveryKeyUp}, nowMs);
            keyboard = ConsoleKeyboard{};
            pendingLength = 0;
        }
    }
    unsigned char* space = pending + pendingLength;
    const std::size_t room = sizeof pending - pendingLength;
    const ssize_t got = room > 0 ? read(terminalFd(), space, room) : 0;
    if (got > 0) {
        pendingLength += static_cast<std::size_t>(got);
    } else if (room > 0 && terminalReadiness() == Readiness::HungUp) {
        noteHangUp();
    }
    std::size_t at = 0;
    while (at < pendingLength && keyQueueHasRoomForAnEvent(keyStates().keys)) {
        ConsoleEvent event;
        std::size_t length = 0;
        if (takeConsoleEvent(pending + at, pendingLength - at, keymap, keyboard, event, length) !=
            ConsoleDecode::Complete) {
            break;
        }
        at += length;
        if (!consoleShown) {
            continue;
        }
        actOnControlRequest(event.control);
        if (event.switchToConsole != 0) {
            // As the console itself would: the switch happens, this one waits.
            ioctl(terminalFd(), VT_ACTIVATE, event.switchToConsole);
        }
        KeyNews news{KeyNews::Kind::KeyEvent};
        news.key = &event.key;
        feedKeyStates(news, nowMs);
    }
    std::memmove(pending, pending + at, pendingLength - at);
    pendingLength -= at;
    feedKeyStates({KeyNews::Kind::TimePasses}, nowMs);
}

} // namespace posix

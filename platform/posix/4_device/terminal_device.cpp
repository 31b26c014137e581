#include "platform/posix/4_device/terminal_device.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/4_device/signal_flags.h"

namespace posix {

namespace {

int fd = -1;
pid_t gameGroupFound = 0;
pid_t shellGroupFound = 0; // the shell that started the game, 0 for none
termios found{};
// The program is ending: a terminal with no room for output is given up on.
bool neverWaitForRoom = false;

// Waits until `fd` has room, or a termination signal comes: one that came
// just before the wait began still ends it.
void waitForRoom(int descriptor) {
    pollfd waits[2] = {{descriptor, POLLOUT, 0}, {terminationWakeDescriptor(), POLLIN, 0}};
    poll(waits, waits[1].fd >= 0 ? 2 : 1, -1);
}

} // namespace

bool openTerminal() {
    // Non-blocking: the raw settings make reads return at once, but a game
    // stopped from outside (SIGSTOP) may be continued with line mode back in
    // force, and its next read must not wait there for a whole line.
    fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    return fd >= 0;
}

void closeTerminal() {
    close(fd);
    fd = -1;
}

int terminalFd() {
    return fd;
}

void noteGroups(pid_t gameGroup, pid_t shellGroup) {
    gameGroupFound = gameGroup;
    shellGroupFound = shellGroup;
}

pid_t gameGroup() {
    return gameGroupFound;
}

pid_t shellGroup() {
    return shellGroupFound;
}

TerminalHolder currentHolder() {
    return terminalHolder(tcgetpgrp(fd), gameGroupFound, shellGroupFound);
}

Readiness terminalReadiness() {
    pollfd look{fd, POLLIN, 0};
    if (poll(&look, 1, 0) <= 0) {
        return Readiness::Nothing;
    }
    if ((look.revents & POLLHUP) != 0) {
        return Readiness::HungUp;
    }
    return (look.revents & POLLIN) != 0 ? Readiness::Input : Readiness::Nothing;
}

bool readSettingsFound() {
    return tcgetattr(fd, &found) == 0;
}

const termios& settingsFound() {
    return found;
}

bool applySettings(const termios& settings, bool dropTypedAhead) {
    for (;;) {
        const int when = dropTypedAhead && !terminating() ? TCSAFLUSH : TCSANOW;
        if (tcsetattr(fd, when, &settings) == 0) {
            break;
        }
        // From the background the call is refused with SIGTTOU, which asks
        // for a stop: taken at the next key query, not tried again here.
        if (errno != EINTR || suspendPending()) {
            return false;
        }
    }
    if (dropTypedAhead && terminating()) {
        tcflush(fd, TCIFLUSH);
    }
    return true;
}

bool writeAll(int descriptor, const char* bytes, std::size_t length) {
    const bool ownDescriptor = descriptor == fd;
    const bool mayBlock = !(ownDescriptor && neverWaitForRoom);
    while (length > 0) {
        if (terminating() && mayBlock) {
            errno = EINTR; // given up, not failed
            return false;
        }
        if (!ownDescriptor) {
            // A descriptor shared with others (a file, a pipe) blocks in its
            // write: enter that only once there is room.
            waitForRoom(descriptor);
            if (terminating()) {
                errno = EINTR;
                return false;
            }
        }
        const ssize_t written = write(descriptor, bytes, length);
        if (written > 0) {
            bytes += written;
            length -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR && !terminating()) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && mayBlock) {
            // The terminal's own descriptor is non-blocking: wait for room.
            waitForRoom(descriptor);
            continue;
        }
        if (written == 0) {
            errno = EIO;
        }
        return false;
    }
    return true;
}

bool writeToTerminal(std::string_view bytes) {
    if (terminating()) {
        // Restore what can be restored without waiting on the terminal.
        neverWaitForRoom = true;
    }
    return writeAll(fd, bytes.data(), bytes.size());
}

} // namespace posix

// Output: the game's screens on standard output, each repaint one
// synchronized update on a terminal, and the copy of the last screen that a
// continue paints again.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/output_stream.h"
#include "platform/platform.h"
#include "platform/posix/shell/terminal_shell.h"

namespace shell {

namespace {

constexpr char syncBegin[] = "\x1b[?2026h";
constexpr char syncEnd[] = "\x1b[?2026l";
constexpr char clearSequence[] = "\x1b[H\x1b[2J\x1b[3J";

} // namespace

namespace {

// Waits until `fd` has room, or a termination signal comes: one that came
// just before the wait began still ends it.
void waitForRoom(int fd) {
    pollfd waits[2] = {{fd, POLLOUT, 0}, {terminationWakeDescriptor(), POLLIN, 0}};
    poll(waits, waits[1].fd >= 0 ? 2 : 1, -1);
}

} // namespace

int outputDescriptor() {
    return terminal.stdoutIsTerminal ? terminal.fd : STDOUT_FILENO;
}

bool writeAll(int fd, const char* bytes, std::size_t length) {
    const bool mayBlock = !(fd == terminal.fd && terminal.neverWaitForRoom);
    const bool ownDescriptor = fd == terminal.fd;
    while (length > 0) {
        if (terminating() && mayBlock) {
            errno = EINTR; // given up, not failed
            return false;
        }
        if (!ownDescriptor) {
            // A descriptor shared with others (a file, a pipe) blocks in its
            // write: enter that only once there is room.
            waitForRoom(fd);
            if (terminating()) {
                errno = EINTR;
                return false;
            }
        }
        const ssize_t written = write(fd, bytes, length);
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
            waitForRoom(fd);
            continue;
        }
        if (written == 0) {
            errno = EIO;
        }
        return false;
    }
    return true;
}

bool writeToTerminal(const char* bytes, std::size_t length) {
    if (terminating()) {
        // Restore what can be restored without waiting on the terminal.
        terminal.neverWaitForRoom = true;
    }
    return writeAll(terminal.fd, bytes, length);
}

void finishScreenUpdate() {
    if (terminating()) {
        dropUnshownOutput(true);
        return;
    }
    if (terminal.syncOpen) {
        appendOutput(syncEnd, textLength(syncEnd));
        terminal.syncOpen = false;
        terminal.syncEndQueued = true;
        setFlushAtLineEnds(true);
    }
    flushOutput();
}

void dropUnshownOutput(bool closeIt) {
    discardOutput();
    setFlushAtLineEnds(true);
    terminal.syncOpen = false;
    terminal.syncEndQueued = false;
    if (closeIt && terminal.syncOnTerminal) {
        writeToTerminal(syncEnd, textLength(syncEnd));
        terminal.syncOnTerminal = false;
        noteTerminalChange();
    }
}

void repaintScreenCopy() {
    writeAll(outputDescriptor(), terminal.screenCopy, terminal.screenCopyLength);
}

void failOnOutputError() {
    if (terminal.outputError == 0) {
        return;
    }
    const int error = terminal.outputError;
    restoreTerminal();
    putSignalsBackAsFound();
    char sentence[200];
    std::snprintf(sentence, sizeof sentence,
                  "quorvel: the game cannot be shown: writing to standard output failed (%s).\n",
                  std::strerror(error));
    std::fputs(sentence, stderr);
    std::exit(1);
}

} // namespace shell

using namespace shell;

void writeToStandardOutput(const char* bytes, std::size_t length) {
    if (terminal.outputError != 0 || terminating()) {
        return;
    }
    const bool carriesAnUpdate = terminal.syncOpen || terminal.syncEndQueued;
    if (carriesAnUpdate && !terminal.syncOnTerminal) {
        // Told before it is written: a write can stop part way (a terminal
        // behind on reading), leaving the terminal inside the update.
        terminal.syncOnTerminal = true;
        noteTerminalChange();
    }
    if (terminal.stdoutIsTerminal && terminal.screenCopyLength + length <= screenCopyCapacity) {
        std::memcpy(terminal.screenCopy + terminal.screenCopyLength, bytes, length);
        terminal.screenCopyLength += length;
    }
    if (!writeAll(outputDescriptor(), bytes, length)) {
        if (errno != EINTR) {
            // A file-size limit sends SIGXFSZ as well: the failure is what
            // the player is told of.
            terminal.outputError = errno != 0 ? errno : EIO;
        }
        return;
    }
    if (terminal.syncEndQueued) {
        // The end of the update was the last of these bytes.
        terminal.syncEndQueued = false;
        terminal.syncOnTerminal = false;
        noteTerminalChange();
    }
}

void clearScreen() {
    // What came before the clear goes out first, in order.
    flushOutput();
    terminal.screenCopyLength = 0;
    if (terminal.stdoutIsTerminal) {
        // The repaint shows whole, at the next key query.
        appendOutput(syncBegin, textLength(syncBegin));
        terminal.syncOpen = true;
        setFlushAtLineEnds(false);
    }
    appendOutput(clearSequence, textLength(clearSequence));
}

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
#include "platform/posix/terminal_shell.h"

namespace shell {

namespace {

constexpr char syncBegin[] = "\x1b[?2026h";
constexpr char syncEnd[] = "\x1b[?2026l";
constexpr char clearSequence[] = "\x1b[H\x1b[2J\x1b[3J";

} // namespace

bool writeAll(int fd, const char* bytes, std::size_t length) {
    const bool mayBlock = !(fd == terminal.fd && terminal.neverWaitForRoom);
    while (length > 0) {
        if (terminating() && mayBlock) {
            errno = EINTR; // given up, not failed
            return false;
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
            // A non-blocking descriptor (the terminal's always is): wait for room.
            pollfd room{fd, POLLOUT, 0};
            poll(&room, 1, -1);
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
        // Nothing more of the game is shown: what waits is dropped, and the
        // update is closed straight on the terminal, without blocking.
        discardOutput();
        if (terminal.syncOpen) {
            writeToTerminal(syncEnd, textLength(syncEnd));
        }
        terminal.syncOpen = false;
        setFlushAtLineEnds(true);
    } else {
        if (terminal.syncOpen) {
            appendOutput(syncEnd, textLength(syncEnd));
            terminal.syncOpen = false;
            setFlushAtLineEnds(true);
        }
        flushOutput();
    }
    if (terminal.syncBeginSent && !terminal.syncOpen) {
        terminal.syncBeginSent = false;
        noteTerminalChange();
    }
}

void repaintScreenCopy() {
    writeAll(STDOUT_FILENO, terminal.screenCopy, terminal.screenCopyLength);
}

void failOnOutputError() {
    if (terminal.outputError == 0) {
        return;
    }
    const int error = terminal.outputError;
    restoreTerminal();
    restoreDefaultSignalHandlers();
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
    if (terminal.syncOpen && !terminal.syncBeginSent && terminal.stdoutIsTerminal) {
        // A repaint too long for one write: its start goes out alone.
        terminal.syncBeginSent = true;
        noteTerminalChange();
    }
    if (terminal.stdoutIsTerminal && terminal.screenCopyLength + length <= screenCopyCapacity) {
        std::memcpy(terminal.screenCopy + terminal.screenCopyLength, bytes, length);
        terminal.screenCopyLength += length;
    }
    if (!writeAll(STDOUT_FILENO, bytes, length) && errno != EINTR) {
        // A file-size limit sends SIGXFSZ as well: the failure is what the
        // player is told of.
        terminal.outputError = errno != 0 ? errno : EIO;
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

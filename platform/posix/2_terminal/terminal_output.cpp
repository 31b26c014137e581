#include "platform/posix/2_terminal/terminal_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/output_stream.h"
#include "platform/platform.h"
#include "platform/posix/4_device/signal_flags.h"
#include "platform/posix/4_device/terminal_device.h"
#include "platform/posix/4_device/terminal_ledger.h"

namespace posix {

namespace {

constexpr std::size_t screenCopyCapacity = 8192;

bool stdoutIsTerminal = false;
// A repaint is one synchronized update: its start is in the output, its end
// not yet (`syncOpen`), or its end waits in the output to be written
// (`syncEndQueued`); the terminal may be inside it (the ledger's
// Mode::SyncUpdate) from the first write of any of it until a write of its
// end completes.
bool syncOpen = false;
bool syncEndQueued = false;
int firstError = 0;

// What the terminal shows since the last clear, to paint again after a
// suspend.
char screenCopy[screenCopyCapacity] = {};
std::size_t screenCopyLength = 0;

// Where standard output goes out: the terminal's own descriptor when it is
// the controlling terminal.
int outputDescriptor() {
    return stdoutIsTerminal ? terminalFd() : STDOUT_FILENO;
}

void append(std::string_view text) {
    appendOutput(text.data(), text.size());
}

} // namespace

void noteOutputIsTheTerminal(bool itIs) {
    stdoutIsTerminal = itIs;
}

void finishScreenUpdate() {
    if (terminating()) {
        dropUnshownOutput(true);
        return;
    }
    if (syncOpen) {
        append(entryFor(Mode::SyncUpdate).undo);
        syncOpen = false;
        syncEndQueued = true;
        setFlushAtLineEnds(true);
    }
    flushOutput();
}

void dropUnshownOutput(bool closeIt) {
    discardOutput();
    setFlushAtLineEnds(true);
    syncOpen = false;
    syncEndQueued = false;
    if (closeIt && inForce(Mode::SyncUpdate)) {
        writeToTerminal(entryFor(Mode::SyncUpdate).undo);
        noteCarriedByTheOutput(Mode::SyncUpdate, false);
    }
}

void repaintScreenCopy() {
    writeAll(outputDescriptor(), screenCopy, screenCopyLength);
}

int outputError() {
    return firstError;
}

} // namespace posix

using namespace posix;

void writeToStandardOutput(const char* bytes, std::size_t length) {
    if (firstError != 0 || terminating()) {
        return;
    }
    const bool carriesAnUpdate = syncOpen || syncEndQueued;
    if (carriesAnUpdate && !inForce(Mode::SyncUpdate)) {
        // Told before it is written: a write can stop part way (a terminal
        // behind on reading), leaving the terminal inside the update.
        noteCarriedByTheOutput(Mode::SyncUpdate, true);
    }
    if (stdoutIsTerminal && screenCopyLength + length <= screenCopyCapacity) {
        std::memcpy(screenCopy + screenCopyLength, bytes, length);
        screenCopyLength += length;
    }
    if (!writeAll(outputDescriptor(), bytes, length)) {
        if (errno != EINTR) {
            // A file-size limit sends SIGXFSZ as well: the failure is what
            // the player is told of.
            firstError = errno != 0 ? errno : EIO;
        }
        return;
    }
    if (syncEndQueued) {
        // The end of the update was the last of these bytes.
        syncEndQueued = false;
        noteCarriedByTheOutput(Mode::SyncUpdate, false);
    }
}

void clearScreen() {
    // What came before the clear goes out first, in order.
    flushOutput();
    screenCopyLength = 0;
    if (stdoutIsTerminal) {
        // The repaint shows whole, at the next key query.
        append(entryFor(Mode::SyncUpdate).set);
        syncOpen = true;
        setFlushAtLineEnds(false);
    }
    append(escape::clearScreen);
}

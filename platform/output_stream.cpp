/*
 * Collects all output in one fixed 4096-byte buffer. The platform's writeToStandardOutput sends it
 * in one write at each flush and, unless turned off, at each flushing line end. writeText,
 * writeChar and writeInt all pass through appendOutput.
 */
#include "platform/output_stream.h"

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace {

// A repaint is under 400 bytes; the buffer holds several.
constexpr std::size_t outputCapacity = 4096;

struct OutputBuffer {
    char bytes[outputCapacity];
    std::size_t length = 0;
    bool flushAtLineEnds = true;
};

OutputBuffer output;

} // namespace

void flushOutput() {
    if (output.length == 0) {
        return;
    }
    writeToStandardOutput(output.bytes, output.length);
    output.length = 0;
}

void discardOutput() {
    output.length = 0;
}

bool outputPending() {
    return output.length != 0;
}

void setFlushAtLineEnds(bool flush) {
    output.flushAtLineEnds = flush;
}

void appendOutput(const char* bytes, std::size_t length) {
    // Text that does not fit first sends out what waits. Text longer than the whole buffer then
    // goes out on its own, unbuffered, after it, so order is kept.
    if (output.length + length > outputCapacity) {
        flushOutput();
        if (length > outputCapacity) {
            writeToStandardOutput(bytes, length);
            return;
        }
    }
    std::memcpy(output.bytes + output.length, bytes, length);
    output.length += length;
}

void writeText(const char* text) {
    appendOutput(text, std::strlen(text));
}

void writeChar(char character) {
    appendOutput(&character, 1);
}

void writeInt(std::int32_t value) {
    char digits[12];
    std::size_t start = sizeof digits;
    // Work on the magnitude as unsigned so the lowest value has one too.
    std::uint32_t magnitude =
        value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    do {
        digits[--start] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        digits[--start] = '-';
    }
    // Digits are filled from the end backwards, so -45 leaves '-', '4', '5' in the last three
    // bytes. Twelve bytes hold the eleven characters of the lowest value.
    appendOutput(digits + start, sizeof digits - start);
}

void writeFlushingLineEnd() {
    writeChar('\n');
    if (output.flushAtLineEnds) {
        flushOutput();
    }
}

// Feeds arbitrary terminal input, in arbitrary pieces and at arbitrary
// times, through the decoder and the key-state tracker the way the terminal
// layer does, and checks that decoding always makes progress.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/posix/input_decoder.h"
#include "platform/posix/key_state_tracker.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    KeyStateTracker tracker;
    resetKeyStates(tracker, (data[0] & 1) != 0);
    unsigned char pending[512];
    std::size_t pendingLength = 0;
    std::int64_t nowMs = 0;
    std::size_t at = 1;
    while (at < size) {
        // A control byte: how much time passes, and how many bytes arrive.
        const std::uint8_t control = data[at++];
        nowMs += control & 0x3f;
        const bool timedOut = (control & 0x40) != 0;
        std::size_t chunk = (control >> 6) * 7 + 1;
        if (chunk > size - at) {
            chunk = size - at;
        }
        if (chunk > sizeof pending - pendingLength) {
            chunk = sizeof pending - pendingLength;
        }
        std::memcpy(pending + pendingLength, data + at, chunk);
        pendingLength += chunk;
        at += chunk;
        while (pendingLength > 0) {
            const DecodeResult result = decodeInput(pending, pendingLength, timedOut);
            check(result.length <= pendingLength);
            if (result.status == DecodeStatus::NeedMore) {
                // Waiting is only for bytes that have not yet waited.
                check(!timedOut);
                check(result.length == 0);
                break;
            }
            check(result.length > 0);
            if (result.status == DecodeStatus::Complete) {
                trackKeyEvent(tracker, result.event, nowMs);
            }
            std::memmove(pending, pending + result.length, pendingLength - result.length);
            pendingLength -= result.length;
        }
        if (pendingLength == sizeof pending) {
            pendingLength = 0; // what a real reader would do with a full buffer
        }
        advanceKeyStates(tracker, nowMs);
        check(tracker.queueLength <= sizeof tracker.queue / sizeof tracker.queue[0]);
        for (std::int32_t key : {0x09, 0x1b, 0x20, 0x25, 0x26, 0x27, 0x28, 0xa0}) {
            (void)keyStateDown(tracker, key);
        }
    }
    return 0;
}

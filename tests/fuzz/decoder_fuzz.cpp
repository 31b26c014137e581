// Feeds arbitrary terminal input, in arbitrary pieces and at arbitrary
// times, through the same pure input piece the terminal layer runs, and
// checks that input always makes progress and key states stay in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "platform/posix/6_pieces/terminal_input.h"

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
    TerminalInput input;
    const EscapeRule rules[] = {EscapeRule::WaitThenKey, EscapeRule::NeverKey,
                                EscapeRule::WholeKeys, EscapeRule::WaitThenKey};
    resetTerminalInput(input, (data[0] & 1) != 0, rules[(data[0] >> 1) & 3]);
    std::int64_t nowMs = 0;
    std::size_t at = 1;
    while (at < size) {
        // A control byte: how much time passes, how many bytes arrive, and
        // whether the game looks at keys now or a query's answer is awaited.
        const std::uint8_t control = data[at++];
        nowMs += (control & 0x1f) * ((control & 0x20) != 0 ? 50 : 1);
        std::size_t chunk = (control >> 6) * 7 + 1;
        if (chunk > size - at) {
            chunk = size - at;
        }
        at += receiveInput(input, data + at, chunk, nowMs);
        const std::size_t before = input.pendingLength;
        if ((control & 0x20) != 0 && (control & 1) != 0) {
            skimInput(input, nowMs);
            // Skimming takes everything but a sequence still open.
            check(input.pendingLength <= 64);
        } else {
            pumpInput(input, nowMs);
        }
        check(input.pendingLength <= before);
        // Every place kept in the input lies within what is there.
        check(input.keyEndsAt == noPosition || input.keyEndsAt < input.pendingLength);
        check(input.pastedFrom <= input.pastedTo && input.pastedTo <= input.pendingLength);
        check(input.controlsFoundTo <= input.pendingLength);
        check(input.lookedAheadTo <= input.pendingLength);
        check(input.stringLength <= longestString);
        check(input.keys.queueLength <= sizeof input.keys.queue / sizeof input.keys.queue[0]);
        for (std::int32_t key : {VK_TAB, VK_ESCAPE, VK_SPACE, VK_LEFT, VK_UP, VK_RIGHT, VK_DOWN,
                                 VK_LSHIFT, VK_RSHIFT}) {
            (void)inputKeyDown(input, key);
        }
    }
    // However it ended, the game catches up with everything in the end.
    for (int i = 0; i < 4096 && (input.pendingLength > 0 || input.keys.queueLength > 0); ++i) {
        nowMs += 1000;
        pumpInput(input, nowMs);
    }
    check(input.pendingLength == 0 || input.escapeRule == EscapeRule::NeverKey);
    return 0;
}

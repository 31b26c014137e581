/*
 * Packs an XWord into one 64-bit value and back, so the whole word can be published and read in
 * one piece. Key bits come first, from bit 0 in xWordKeys order, then the focus, look and renewing
 * bits, then the keymap time.
 */
#include "platform/posix/6_pieces/x11_word.h"

namespace {

constexpr std::uint64_t focusBit = std::uint64_t{1} << xWordKeyCount;
constexpr std::uint64_t lookBit = focusBit << 1;
constexpr std::uint64_t renewingBit = lookBit << 1;
// With the ten keys of xWordKeys, focus is bit 10, look 11 and renewing 12, and the time fills
// bits 13 to 63.
constexpr int askedShift = xWordKeyCount + 3;

constexpr std::uint64_t keyBit(int key) {
    return std::uint64_t{1} << key;
}

} // namespace

std::uint64_t packXWord(const XWord& word) {
    std::uint64_t packed = (word.looked ? lookBit : 0) | (word.focused ? focusBit : 0) |
                           (word.renewing ? renewingBit : 0);
    for (int key = 0; key < xWordKeyCount; ++key) {
        packed |= word.down[key] ? keyBit(key) : 0;
    }
    // A negative time becomes 0, so no sign bits reach the flags below the time once it is
    // shifted.
    const std::int64_t askedMs = word.keysAskedMs < 0 ? 0 : word.keysAskedMs;
    return packed | static_cast<std::uint64_t>(askedMs) << askedShift;
}

XWord unpackXWord(std::uint64_t packed) {
    XWord word;
    word.looked = (packed & lookBit) != 0;
    word.focused = (packed & focusBit) != 0;
    word.renewing = (packed & renewingBit) != 0;
    for (int key = 0; key < xWordKeyCount; ++key) {
        word.down[key] = (packed & keyBit(key)) != 0;
    }
    word.keysAskedMs = static_cast<std::int64_t>(packed >> askedShift);
    return word;
}

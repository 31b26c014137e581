/*
 * Packs an XWord into one 64-bit integer and back: bits 0 to 9 hold the keys down in xWordKeys
 * order, bits 10, 11 and 12 hold focus, look and renewal, and the keymap's ask time in
 * milliseconds sits from bit 13 up. Each case checks both directions, so a bit moved in either
 * packXWord or unpackXWord fails here.
 */
#include <gtest/gtest.h>

#include "platform/posix/6_pieces/x11_word.h"

namespace {

// The keys' bits first, in the order of xWordKeys; then the focus, the
// look, the renewal; then the keymap's time.
constexpr std::uint64_t focus = std::uint64_t{1} << 10;
constexpr std::uint64_t looked = std::uint64_t{1} << 11;
constexpr std::uint64_t renewing = std::uint64_t{1} << 12;
// 1234 << 13 lands above all thirteen flag bits, leaving 51 bits for the time, room enough for
// 2^40 ms.
constexpr int askedShift = 13;

// The key indexes in down are xWordKeys positions: 0 is Escape, 8 Left Shift and 9 Right Shift, as
// the cases' names show.
XWord wordWith(bool isLooked, bool isFocused, bool isRenewing, std::initializer_list<int> down,
               std::int64_t askedMs) {
    XWord word;
    word.looked = isLooked;
    word.focused = isFocused;
    word.renewing = isRenewing;
    for (const int key : down) {
        word.down[key] = true;
    }
    word.keysAskedMs = askedMs;
    return word;
}

// Compares the XWords field by field, naming the failing key index.
void expectSame(const XWord& got, const XWord& expected) {
    EXPECT_EQ(got.looked, expected.looked);
    EXPECT_EQ(got.focused, expected.focused);
    EXPECT_EQ(got.renewing, expected.renewing);
    for (int key = 0; key < xWordKeyCount; ++key) {
        EXPECT_EQ(got.down[key], expected.down[key]) << "key " << key;
    }
    EXPECT_EQ(got.keysAskedMs, expected.keysAskedMs);
}

TEST(XWord, EachPartHasABitOfItsOwnAndComesBackWhole) {
    struct Case {
        const char* name;
        XWord word;
        std::uint64_t packed;
    };
    const std::int64_t longAfter = std::int64_t{1} << 40; // some 35 years of play
    const Case cases[] = {
        {"nothing yet", XWord{}, 0},
        {"a look, out of focus", wordWith(true, false, false, {}, 0), looked},
        {"in focus, renewing", wordWith(true, true, true, {}, 0), looked | focus | renewing},
        {"Escape down", wordWith(true, true, false, {0}, 0), looked | focus | 1},
        {"Right Shift down", wordWith(true, true, false, {9}, 0), looked | focus | 1 << 9},
        {"every key down", wordWith(true, true, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0),
         looked | focus | 0x3ff},
        {"Space and Left Shift, asked at 1234 ms", wordWith(true, true, false, {3, 8}, 1234),
         looked | focus | 1 << 3 | 1 << 8 | std::uint64_t{1234} << askedShift},
        {"asked long after the start", wordWith(true, true, false, {}, longAfter),
         looked | focus | static_cast<std::uint64_t>(longAfter) << askedShift},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(packXWord(c.word), c.packed);
        expectSame(unpackXWord(c.packed), c.word);
    }
}

TEST(XWord, AKeymapAskedBeforeTheStartIsPackedAsAskedAtIt) {
    // A time of -5 ms comes back as 0, so a negative time never reaches the flag bits below it.
    const XWord before = wordWith(true, true, false, {2}, -5);
    expectSame(unpackXWord(packXWord(before)), wordWith(true, true, false, {2}, 0));
}

} // namespace

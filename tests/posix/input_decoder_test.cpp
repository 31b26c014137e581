#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/key_codes.h"
#include "platform/posix/6_pieces/input_decoder.h"

namespace {

DecodeResult decode(const std::string& bytes, bool waitIsOver = false) {
    return decodeInput(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       waitIsOver);
}

struct KeyCase {
    const char* bytes;
    std::int32_t key;
    KeyAction action;
    std::uint32_t modifiers;
};

constexpr KeyAction Press = KeyAction::Press;
constexpr KeyAction Repeat = KeyAction::Repeat;
constexpr KeyAction Release = KeyAction::Release;

TEST(InputDecoder, KeyboardProtocolEvents) {
    const KeyCase cases[] = {
        {"\x1b[27u", VK_ESCAPE, Press, 0},
        {"\x1b[27;1:2u", VK_ESCAPE, Repeat, 0},
        {"\x1b[27;1:3u", VK_ESCAPE, Release, 0},
        {"\x1b[32u", VK_SPACE, Press, 0},
        {"\x1b[32;1:2u", VK_SPACE, Repeat, 0},
        {"\x1b[32;1:3u", VK_SPACE, Release, 0},
        {"\x1b[9u", VK_TAB, Press, 0},
        {"\x1b[9;1:3u", VK_TAB, Release, 0},
        {"\x1b[9;2u", VK_TAB, Press, ShiftBit},
        {"\x1b[13u", VK_RETURN, Press, 0},
        {"\x1b[13;1:3u", VK_RETURN, Release, 0},
        {"\x1b[A", VK_UP, Press, 0},
        {"\x1b[B", VK_DOWN, Press, 0},
        {"\x1b[C", VK_RIGHT, Press, 0},
        {"\x1b[D", VK_LEFT, Press, 0},
        {"\x1b[1;1:2A", VK_UP, Repeat, 0},
        {"\x1b[1;1:3B", VK_DOWN, Release, 0},
        {"\x1b[1;1:3C", VK_RIGHT, Release, 0},
        {"\x1b[1;1:1D", VK_LEFT, Press, 0},
        {"\x1b[1;2A", VK_UP, Press, ShiftBit},
        // Shift keys by code; their own modifier bit comes either way.
        {"\x1b[57441u", VK_LSHIFT, Press, 0},
        {"\x1b[57441;2u", VK_LSHIFT, Press, ShiftBit},
        {"\x1b[57441;2:3u", VK_LSHIFT, Release, ShiftBit},
        {"\x1b[57441;1:3u", VK_LSHIFT, Release, 0},
        {"\x1b[57447u", VK_RSHIFT, Press, 0},
        {"\x1b[57447;2u", VK_RSHIFT, Press, ShiftBit},
        {"\x1b[57447;1:3u", VK_RSHIFT, Release, 0},
        // Lock bits are masked.
        {"\x1b[32;65u", VK_SPACE, Press, 0},
        {"\x1b[32;129:3u", VK_SPACE, Release, 0},
        {"\x1b[1;193:3C", VK_RIGHT, Release, 0},
        {"\x1b[57441;66:3u", VK_LSHIFT, Release, ShiftBit},
        // Extra fields: alternate codes and text are skipped.
        {"\x1b[32:32;1:3;32u", VK_SPACE, Release, 0},
        {"\x1b[9::9;1;9u", VK_TAB, Press, 0},
        // Keypad arrows in their own codes.
        {"\x1b[57417u", VK_LEFT, Press, 0},
        {"\x1b[57420;1:3u", VK_DOWN, Release, 0},
        {"\x1b[97u", OtherKey, Press, 0},
        {"\x1b[57442;5u", OtherKey, Press, CtrlBit},
        {"\x1b[3~", OtherKey, Press, 0},
        {"\x1b[15;1:3~", OtherKey, Release, 0},
    };
    for (const KeyCase& c : cases) {
        const std::string bytes = c.bytes;
        SCOPED_TRACE(bytes.substr(1));
        const DecodeResult result = decode(bytes);
        ASSERT_EQ(result.status, DecodeStatus::Complete);
        EXPECT_EQ(result.length, bytes.size());
        EXPECT_EQ(result.event.kind, EventKind::Key);
        EXPECT_EQ(result.event.key, c.key);
        EXPECT_EQ(result.event.action, c.action);
        EXPECT_EQ(result.event.modifiers, c.modifiers);
    }
}

TEST(InputDecoder, ControlKeysUnderTheProtocolCarryTheirLetter) {
    const DecodeResult ctrlC = decode("\x1b[99;5u");
    EXPECT_EQ(ctrlC.event.codepoint, 99u);
    EXPECT_EQ(ctrlC.event.modifiers, CtrlBit);
    EXPECT_EQ(decode("\x1b[122;5u").event.codepoint, 122u);
    EXPECT_EQ(decode("\x1b[99;5:3u").event.action, Release);
}

TEST(InputDecoder, PlainTerminalBytes) {
    const KeyCase cases[] = {
        {"\x1b[A", VK_UP, Press, 0},        {"\x1bOA", VK_UP, Press, 0},
        {"\x1bOB", VK_DOWN, Press, 0},      {"\x1bOC", VK_RIGHT, Press, 0},
        {"\x1bOD", VK_LEFT, Press, 0},      {" ", VK_SPACE, Press, 0},
        {"\t", VK_TAB, Press, 0},           {"\x1b[Z", VK_TAB, Press, ShiftBit},
        {"\r", VK_RETURN, Press, 0},        {"a", OtherKey, Press, 0},
        {"\x03", OtherKey, Press, CtrlBit}, {"\xc3\xa9", OtherKey, Press, 0},
        {"\x1bx", OtherKey, Press, AltBit},
    };
    for (const KeyCase& c : cases) {
        const std::string bytes = c.bytes;
        SCOPED_TRACE(bytes);
        const DecodeResult result = decode(bytes);
        ASSERT_EQ(result.status, DecodeStatus::Complete);
        EXPECT_EQ(result.length, bytes.size());
        EXPECT_EQ(result.event.key, c.key);
        EXPECT_EQ(result.event.modifiers, c.modifiers);
    }
}

TEST(InputDecoder, LoneEscapeNeedsTheWaitToBeOver) {
    EXPECT_EQ(decode("\x1b").status, DecodeStatus::NeedMore);
    const DecodeResult escape = decode("\x1b", true);
    EXPECT_EQ(escape.status, DecodeStatus::Complete);
    EXPECT_EQ(escape.event.key, VK_ESCAPE);
    // Two Escape bytes and nothing more are one press, of Escape with Alt.
    EXPECT_EQ(decode("\x1b\x1b").status, DecodeStatus::NeedMore);
    const DecodeResult pair = decode("\x1b\x1b", true);
    EXPECT_EQ(pair.event.key, VK_ESCAPE);
    EXPECT_EQ(pair.length, 2u);
}

TEST(InputDecoder, PartialSequencesWaitAndNeverMatchOnTheLastByteAlone) {
    for (const char* partial :
         {"\x1b[", "\x1b[1;", "\x1b[57441", "\x1b[1;1:3", "\x1bO", "\xc3", "\x1b[?62;22",
          "\x1b\xc3", "\x1b\x1b[", "\x1b\x1b[1;", "\x1b[M !", "\x1b[[", "\x1b]", "\x1bP"}) {
        EXPECT_EQ(decode(partial).status, DecodeStatus::NeedMore) << partial + 1;
    }
    // After the wait, a broken start is dropped, not read as a key.
    EXPECT_EQ(decode("\x1b[1;", true).status, DecodeStatus::Discard);
    EXPECT_EQ(decode("\xc3", true).status, DecodeStatus::Discard);
    // "u" alone is a letter; inside a sequence it closes it.
    EXPECT_EQ(decode("u").event.key, OtherKey);
}

// An Escape byte before a key's own bytes is Alt with that key, whatever
// the key's encoding; two Escapes before anything else are Alt+Escape.
TEST(InputDecoder, AltIsAnEscapeBeforeTheKey) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        std::size_t length;
        std::int32_t key;
        std::uint32_t modifiers;
    };
    const Case cases[] = {
        {"\x1b\x1b[C", 4, VK_RIGHT, AltBit},
        {"\x1b\x1bOA", 4, VK_UP, AltBit},
        {"\x1b\x1b[1;2D", 7, VK_LEFT, AltBit | ShiftBit},
        {"\x1b\x1b[Z", 4, VK_TAB, AltBit | ShiftBit},
        {"\x1b ", 2, VK_SPACE, AltBit},
        {"\x1b\t", 2, VK_TAB, AltBit},
        {"\x1b\r", 2, VK_RETURN, AltBit},
        {"\x1b\x00"s, 2, VK_SPACE, AltBit | CtrlBit},
        {"\x1b\xc3\xa9", 3, OtherKey, AltBit},
        {"\x1b\x1bx", 2, VK_ESCAPE, AltBit}, // Alt+Escape, then a key of its own
        {"\x1b\x1b\x1b", 1, VK_ESCAPE, 0},   // Escape repeating: one byte a press
        {"\x1b\x1b[I", 1, VK_ESCAPE, 0},     // no key to put Alt on: the Escape stands alone
        {"\x1b]", 2, OtherKey, AltBit},      // a string's introducer with nothing after it
        {"\x1bX", 2, OtherKey, AltBit | ShiftBit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.substr(1));
        DecodeResult result = decode(c.bytes);
        if (result.status == DecodeStatus::NeedMore) {
            result = decode(c.bytes, true);
        }
        ASSERT_EQ(result.status, DecodeStatus::Complete);
        EXPECT_EQ(result.length, c.length);
        EXPECT_EQ(result.event.kind, EventKind::Key);
        EXPECT_EQ(result.event.key, c.key);
        EXPECT_EQ(result.event.modifiers, c.modifiers);
        EXPECT_TRUE(result.event.legacyEncoding);
    }
}

TEST(InputDecoder, QueryReplies) {
    EXPECT_EQ(decode("\x1b[?1u").event.kind, EventKind::KeyboardFlagsReply);
    EXPECT_EQ(decode("\x1b[?0u").event.kind, EventKind::KeyboardFlagsReply);
    EXPECT_EQ(decode("\x1b[?62;22c").event.kind, EventKind::DeviceAttributesReply);
    EXPECT_EQ(decode("\x1b[?1;2c").event.kind, EventKind::DeviceAttributesReply);
    // Our own query echoed back has no digits: it is no reply.
    EXPECT_EQ(decode("\x1b[?u").event.kind, EventKind::Ignored);
    EXPECT_EQ(decode("\x1b[<0;10;5M").event.kind, EventKind::Ignored);
    EXPECT_EQ(decode("\x1b[I").event.kind, EventKind::FocusIn);
    EXPECT_EQ(decode("\x1b[O").event.kind, EventKind::FocusOut);
    EXPECT_EQ(decode("\x1b[1I").event.kind, EventKind::Ignored); // no focus report
}

TEST(InputDecoder, ABurstDecodesEventByEvent) {
    std::string burst = "\x1b[C\x1b[1;1:3C\x1b[32u\x1b[32;1:3u\x1bOA \x1b[?1u\x1b[?62c";
    std::vector<std::pair<std::int32_t, KeyAction>> keys;
    std::vector<EventKind> kinds;
    std::size_t at = 0;
    while (at < burst.size()) {
        const DecodeResult result = decodeInput(
            reinterpret_cast<const unsigned char*>(burst.data()) + at, burst.size() - at, false);
        ASSERT_EQ(result.status, DecodeStatus::Complete) << "at " << at;
        ASSERT_GT(result.length, 0u);
        at += result.length;
        kinds.push_back(result.event.kind);
        if (result.event.kind == EventKind::Key) {
            keys.emplace_back(result.event.key, result.event.action);
        }
    }
    const std::vector<std::pair<std::int32_t, KeyAction>> expectedKeys = {
        {VK_RIGHT, Press},   {VK_RIGHT, Release}, {VK_SPACE, Press},
        {VK_SPACE, Release}, {VK_UP, Press},      {VK_SPACE, Press}};
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(kinds.back(), EventKind::DeviceAttributesReply);
    EXPECT_EQ(kinds[kinds.size() - 2], EventKind::KeyboardFlagsReply);
}

TEST(InputDecoder, FieldsOutOfRangeMakeTheSequenceMeanNothing) {
    for (const char* bytes : {
             "\x1b[32;4294967297u", // a modifier field that would wrap to 1
             "\x1b[1;4294967297C",
             "\x1b[4294967328u", // a key code that would wrap to Space
             "\x1b[1114112u",    // one past the last code point
             "\x1b[32;1:0u",     // event types are 1, 2 and 3
             "\x1b[32;1:4u",
             "\x1b[32;1:9u",
             "\x1b[1;1:4294967299C",
             "\x1b[32;0u", // the modifier field counts from 1
             "\x1b[1;0C",
             "\x1b[32;257u",
             "\x1b[?4294967297u",
         }) {
        const std::string sequence = bytes;
        SCOPED_TRACE(sequence.substr(1));
        const DecodeResult result = decode(sequence);
        ASSERT_EQ(result.status, DecodeStatus::Complete);
        EXPECT_EQ(result.length, sequence.size());
        EXPECT_EQ(result.event.kind, EventKind::Ignored);
    }
    // The largest values that are still in range.
    EXPECT_EQ(decode("\x1b[1114111;256:3u").event.kind, EventKind::Key);
    EXPECT_EQ(decode("\x1b[1114111;256:3u").event.action, Release);
}

TEST(InputDecoder, FlagsReplyCarriesTheFlags) {
    EXPECT_EQ(decode("\x1b[?11u").event.flags, 11u);
    EXPECT_EQ(decode("\x1b[?9u").event.flags, 9u);
    EXPECT_EQ(decode("\x1b[?0u").event.flags, 0u);
}

TEST(InputDecoder, OnlyTheLegacyEncodingIsMarkedAsHavingNoRelease) {
    const std::pair<const char*, bool> cases[] = {
        {" ", true},         {"a", true},        {"\r", true},           {"\x1bOC", true},
        {"\x1b[Z", true},    {"\x1bx", true},    {"\xc3\xa9", true},     {"\x1b[C", false},
        {"\x1b[32u", false}, {"\x1b[3~", false}, {"\x1b[1;1:3C", false},
    };
    for (const auto& [bytes, legacy] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(decode(bytes).event.legacyEncoding, legacy);
    }
    EXPECT_TRUE(decode("\x1b", true).event.legacyEncoding);
}

// How much of the input each sequence takes, and whether it is a key: a
// sequence taken short leaves its tail to be typed as keys, one taken long
// swallows the key after it.
TEST(InputDecoder, EachSequenceTakesExactlyItsOwnBytes) {
    struct Case {
        const char* bytes;
        DecodeStatus status;
        std::size_t length;
        EventKind kind;
    };
    constexpr DecodeStatus Complete = DecodeStatus::Complete;
    constexpr DecodeStatus Discard = DecodeStatus::Discard;
    constexpr EventKind Key = EventKind::Key;
    constexpr EventKind Ignored = EventKind::Ignored;
    const Case cases[] = {
        {"\x1b[2 q", Complete, 5, Ignored},  // an intermediate byte is part of it
        {"\x1b[1?u", Complete, 5, Ignored},  // so is every parameter byte
        {"\x1b[32>u", Complete, 6, Ignored}, // not a key: a stray parameter byte
        {"\x1b[@", Complete, 3, Ignored},    // the lowest final byte
        {"\x1b[~", Complete, 3, Key},        // the highest one
        {"\x1b[\x03", Discard, 2, Ignored},  // Ctrl+C after a broken start is still read
        {"\x1b[\x7f", Discard, 2, Ignored},
        {"\x1b[P", Complete, 3, Key}, // F1 to F4 under the protocol
        {"\x1b[S", Complete, 3, Key},
        {"\x1b[O", Complete, 3, EventKind::FocusOut},
        {"\x1b[T", Complete, 3, Ignored}, // scrolling, not a key
        {"\xc2\xa0", Complete, 2, Key},   // each length of UTF-8 at both ends of its leads
        {"\xdf\xbf", Complete, 2, Key},
        {"\xe0\xa4\x85", Complete, 3, Key},
        {"\xef\xbf\xbd", Complete, 3, Key},
        {"\xf0\x9f\x98\x80", Complete, 4, Key},
        {"\xf4\x8f\xbf\xbf", Complete, 4, Key},
        {"\xc1\xbf", Discard, 1, Ignored}, // a byte that leads no character is dropped
        {"\xf5\x80\x80\x80", Discard, 1, Ignored},
        {"\x80", Discard, 1, Ignored},
        {"\xc3 ", Discard, 1, Ignored}, // a broken character goes up to the byte that broke it
        {"\xe2\x82\x1b[A", Discard, 2, Ignored},
        {"\xe9 a", Discard, 1, Ignored},       // Latin-1 from a terminal in another locale
        {"\x1b[[x", Discard, 3, Ignored},      // no console function key
        {"\x1b[M !\"x", Complete, 6, Ignored}, // an X10 mouse report and its three bytes
        {"\x1b[[A", Complete, 4, Key},         // the Linux console's F1
        {"\x1b[200~", Complete, 6, EventKind::PasteStart},
        {"\x1b[201~", Complete, 6, Ignored}, // an end of paste with no start
        // A string's introducer alone; its text and end are the input's to drop.
        {"\x1bP>|tmux", Complete, 2, EventKind::StringStart},
        {"\x1b]l", Complete, 2, EventKind::StringStart},
        {"\x1b_G", Complete, 2, EventKind::StringStart},
        {"\x1b^ ", Complete, 2, EventKind::StringStart},
        {"\x1bX ", Complete, 2, EventKind::StringStart},
        {"\x1bQ ", Complete, 2, Key}, // Alt+Shift+Q: no string
    };
    for (const Case& c : cases) {
        const std::string bytes = c.bytes;
        SCOPED_TRACE(bytes);
        const DecodeResult result = decode(bytes);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.length, c.length);
        if (result.status == Complete) {
            EXPECT_EQ(result.event.kind, c.kind);
        }
    }
}

// The first field's parts are the key code, its shifted and its base-layout
// form; a fourth part or field means nothing and must not bleed into others.
TEST(InputDecoder, SurplusPartsAndFieldsAreIgnored) {
    for (const char* bytes : {"\x1b[32:65:66:5u", "\x1b[32;1;32;5u", "\x1b[32;1:1:5u"}) {
        SCOPED_TRACE(bytes + 1);
        const DecodeResult result = decode(bytes);
        EXPECT_EQ(result.event.key, VK_SPACE);
        EXPECT_EQ(result.event.modifiers, 0u);
        EXPECT_EQ(result.event.action, Press);
    }
}

TEST(InputDecoder, OverlongSequenceIsDroppedNotWaitedForForever) {
    // The longest sequence still waited for, and the first one that is not.
    EXPECT_EQ(decode("\x1b[" + std::string(61, '1')).status, DecodeStatus::NeedMore);
    const DecodeResult longest = decode("\x1b[" + std::string(62, '1'));
    EXPECT_EQ(longest.status, DecodeStatus::Discard);
    EXPECT_EQ(longest.length, 64u);
    const std::string runaway = "\x1b[" + std::string(100, '1');
    const DecodeResult result = decode(runaway);
    EXPECT_EQ(result.status, DecodeStatus::Discard);
    EXPECT_GT(result.length, 0u);
}

} // namespace

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/key_codes.h"
#include "platform/posix/pieces/input_decoder.h"
#include "platform/posix/pieces/key_state_tracker.h"
#include "platform/posix/pieces/terminal_input.h"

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

// ---- key state tracker ----

InputEvent keyEvent(std::int32_t key, KeyAction action = Press, std::uint32_t modifiers = 0) {
    InputEvent event;
    event.kind = EventKind::Key;
    event.key = key;
    event.action = action;
    event.modifiers = modifiers;
    return event;
}

struct Arrival {
    std::int64_t ms;
    InputEvent event;
};

using Transitions = std::vector<std::pair<std::int64_t, bool>>;

// A look at X's keyboard: asked at `askedMs`, taken in at `atMs`.
struct Look {
    std::int64_t atMs;
    std::int64_t askedMs;
    std::vector<std::int32_t> down;
    bool counts = true;
    bool quiet = false;
};

// Polls like the game, once a millisecond, feeding byte arrivals and X's
// looks as they come, and notes each time `key` changes.
Transitions observeUnderX(const std::vector<Arrival>& arrivals, const std::vector<Look>& looks,
                          std::int32_t key, std::int64_t untilMs, bool inferHolds = true) {
    KeyStateTracker tracker;
    resetKeyStates(tracker, inferHolds);
    Transitions seen;
    bool last = false;
    std::size_t nextArrival = 0;
    std::size_t nextLook = 0;
    for (std::int64_t t = 0; t <= untilMs; ++t) {
        while (nextLook < looks.size() && looks[nextLook].atMs == t) {
            XKeyboardLook look;
            look.counts = looks[nextLook].counts;
            look.quiet = looks[nextLook].quiet;
            look.askedMs = looks[nextLook].askedMs;
            for (std::int32_t down : looks[nextLook].down) {
                look.down[down] = true;
            }
            trackXKeyboard(tracker, look, t);
            ++nextLook;
        }
        while (nextArrival < arrivals.size() && arrivals[nextArrival].ms == t) {
            trackKeyEvent(tracker, arrivals[nextArrival++].event, t);
        }
        advanceKeyStates(tracker, t);
        const bool down = keyStateDown(tracker, key);
        if (down != last) {
            seen.emplace_back(t, down);
            last = down;
        }
    }
    return seen;
}

// The same without X.
Transitions observe(bool inferHolds, const std::vector<Arrival>& arrivals, std::int32_t key,
                    std::int64_t untilMs) {
    return observeUnderX(arrivals, {}, key, untilMs, inferHolds);
}

TEST(KeyStateTracker, ProtocolFollowsPressAndReleaseAndRepeatsAreNoPresses) {
    EXPECT_EQ(observe(false,
                      {{10, keyEvent(VK_SPACE)},
                       {500, keyEvent(VK_SPACE, Repeat)},
                       {530, keyEvent(VK_SPACE, Repeat)},
                       {600, keyEvent(VK_SPACE, Release)}},
                      VK_SPACE, 2000),
              (Transitions{{10, true}, {600, false}}));
    // A key pressed before the game listened shows up as repeats: held.
    EXPECT_EQ(observe(false, {{10, keyEvent(VK_SPACE, Repeat)}, {50, keyEvent(VK_SPACE, Release)}},
                      VK_SPACE, 100),
              (Transitions{{10, true}, {50, false}}));
}

TEST(KeyStateTracker, BurstsAreReplayedSoEveryChangeIsSeen) {
    // Press and release in one read.
    EXPECT_EQ(
        observe(false, {{5, keyEvent(VK_RIGHT)}, {5, keyEvent(VK_RIGHT, Release)}}, VK_RIGHT, 100),
        (Transitions{{5, true}, {9, false}}));
    // A release and the next press of the same key together.
    EXPECT_EQ(observe(false,
                      {{5, keyEvent(VK_TAB)},
                       {50, keyEvent(VK_TAB, Release)},
                       {50, keyEvent(VK_TAB)},
                       {50, keyEvent(VK_TAB, Release)}},
                      VK_TAB, 100),
              (Transitions{{5, true}, {50, false}, {54, true}, {58, false}}));
    // A different key's press waits for the one before it to show.
    EXPECT_EQ(
        observe(
            false,
            {{5, keyEvent(VK_RIGHT)}, {5, keyEvent(VK_RIGHT, Release)}, {5, keyEvent(VK_SPACE)}},
            VK_SPACE, 100),
        (Transitions{{13, true}}));
}

TEST(KeyStateTracker, LeftAndRightShiftAreDifferentKeys) {
    const std::vector<Arrival> arrivals = {{1, keyEvent(VK_RSHIFT, Press, ShiftBit)},
                                           {30, keyEvent(VK_RSHIFT, Release)},
                                           {40, keyEvent(VK_LSHIFT)},
                                           {80, keyEvent(VK_LSHIFT, Release, ShiftBit)}};
    EXPECT_EQ(observe(false, arrivals, VK_LSHIFT, 200), (Transitions{{40, true}, {80, false}}));
    EXPECT_EQ(observe(false, arrivals, VK_RSHIFT, 200), (Transitions{{1, true}, {30, false}}));
}

TEST(KeyStateTracker, APressOfAKeyAlreadyDownStillCounts) {
    EXPECT_EQ(observe(false, {{1, keyEvent(VK_DOWN)}, {100, keyEvent(VK_DOWN)}}, VK_DOWN, 200),
              (Transitions{{1, true}, {100, false}, {104, true}}));
}

TEST(KeyStateTracker, PlainHeldKeyWithAutorepeatIsOnePress) {
    std::vector<Arrival> arrivals = {{0, keyEvent(VK_RIGHT)}};
    for (std::int64_t t = 660; t <= 1500; t += 40) {
        arrivals.push_back({t, keyEvent(VK_RIGHT)});
    }
    EXPECT_EQ(observe(true, arrivals, VK_RIGHT, 3000),
              (Transitions{{0, true}, {1500 + keytiming::repeatGapMs + 1, false}}));
}

TEST(KeyStateTracker, PlainTapIsHeldUntilNoRepeatCouldStillCome) {
    EXPECT_EQ(observe(true, {{0, keyEvent(VK_SPACE)}}, VK_SPACE, 2000),
              (Transitions{{0, true}, {keytiming::firstRepeatWaitMs + 1, false}}));
}

TEST(KeyStateTracker, PlainQuickTapsAreTwoPresses) {
    EXPECT_EQ(observe(true, {{0, keyEvent(VK_DOWN)}, {150, keyEvent(VK_DOWN)}}, VK_DOWN, 2000),
              (Transitions{{0, true},
                           {150, false},
                           {154, true},
                           {150 + keytiming::firstRepeatWaitMs + 1, false}}));
}

TEST(KeyStateTracker, PlainAutorepeatRightAfterADelayedPressIsStillOneHold) {
    // tmux holds a lone Escape back, so its autorepeat follows close behind.
    std::vector<Arrival> arrivals = {{500, keyEvent(VK_ESCAPE)}};
    for (std::int64_t t = 520; t <= 1480; t += 40) {
        arrivals.push_back({t, keyEvent(VK_ESCAPE)});
    }
    EXPECT_EQ(observe(true, arrivals, VK_ESCAPE, 3000),
              (Transitions{{500, true}, {1480 + keytiming::repeatGapMs + 1, false}}));
}

TEST(KeyStateTracker, PlainSlowSecondTapIsRecognisedOnceNoRepeatFollows) {
    // At 400 ms it could be the first autorepeat; nothing follows, so it
    // was a second press, shown as soon as that is known.
    const std::int64_t known = 400 + keytiming::repeatGapMs + 1;
    EXPECT_EQ(observe(true, {{0, keyEvent(VK_LEFT)}, {400, keyEvent(VK_LEFT)}}, VK_LEFT, 2000),
              (Transitions{{0, true},
                           {known, false},
                           {known + keytiming::replayGapMs, true},
                           {400 + keytiming::firstRepeatWaitMs + 1, false}}));
}

TEST(KeyStateTracker, PlainPressOfAnotherKeyEndsTheHold) {
    const std::vector<Arrival> arrivals = {{0, keyEvent(VK_RIGHT)}, {60, keyEvent(VK_SPACE)}};
    EXPECT_EQ(observe(true, arrivals, VK_RIGHT, 200), (Transitions{{0, true}, {60, false}}));
    EXPECT_EQ(observe(true, arrivals, VK_SPACE, 100), (Transitions{{64, true}}));
    // A key the game never asks for ends it all the same.
    EXPECT_EQ(observe(true, {{0, keyEvent(VK_UP)}, {60, keyEvent(OtherKey)}}, VK_UP, 200),
              (Transitions{{0, true}, {60, false}}));
}

TEST(KeyStateTracker, PlainShiftTabHeldStandsForLeftShift) {
    std::vector<Arrival> arrivals = {{0, keyEvent(VK_TAB, Press, ShiftBit)}};
    for (std::int64_t t = 500; t <= 900; t += 33) {
        arrivals.push_back({t, keyEvent(VK_TAB, Press, ShiftBit)});
    }
    const Transitions shift = observe(true, arrivals, VK_LSHIFT, 2000);
    ASSERT_EQ(shift.size(), 2u);
    EXPECT_EQ(shift[0], (std::pair<std::int64_t, bool>{0, true}));
    EXPECT_GT(shift[1].first, 900);
    EXPECT_EQ(observe(true, arrivals, VK_TAB, 2000), Transitions{});
    // Tab alone is Tab, and Shift with another key is that key.
    EXPECT_EQ(observe(true, {{0, keyEvent(VK_TAB)}}, VK_TAB, 1000),
              (Transitions{{0, true}, {keytiming::firstRepeatWaitMs + 1, false}}));
    EXPECT_EQ(observe(true, {{0, keyEvent(VK_TAB)}}, VK_LSHIFT, 1000), Transitions{});
    EXPECT_EQ(observe(true, {{0, keyEvent(VK_UP, Press, ShiftBit)}}, VK_LSHIFT, 1000),
              Transitions{});
}

TEST(KeyStateTracker, PlainArrivalsCloserThanAFingerTapsAreAutorepeat) {
    const std::int64_t tapGap = keytiming::autorepeatFasterThanMs;
    const std::pair<std::int64_t, std::size_t> cases[] = {
        {tapGap - 1, 2}, // one hold: pressed, then released
        {tapGap, 4},     // two presses
    };
    for (const auto& [gap, transitions] : cases) {
        SCOPED_TRACE(gap);
        EXPECT_EQ(
            observe(true, {{0, keyEvent(VK_LEFT)}, {gap, keyEvent(VK_LEFT)}}, VK_LEFT, 2000).size(),
            transitions);
    }
}

// Sooner than any autorepeat could start, a second arrival is a second tap
// at once; from then on it is known only when no repeat follows it.
TEST(KeyStateTracker, PlainSecondTapIsCertainOnlyBeforeAutorepeatCouldStart) {
    const std::int64_t soon = keytiming::secondTapWithinMs;
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {soon - 1, soon - 1},
        {soon, soon + keytiming::repeatGapMs + 1},
    };
    for (const auto& [gap, releasedAt] : cases) {
        SCOPED_TRACE(gap);
        const Transitions seen =
            observe(true, {{0, keyEvent(VK_LEFT)}, {gap, keyEvent(VK_LEFT)}}, VK_LEFT, 2000);
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[1], (std::pair<std::int64_t, bool>{releasedAt, false}));
    }
}

TEST(KeyStateTracker, NoChangeIsLostPastTheQueuesSize) {
    KeyStateTracker tracker;
    resetKeyStates(tracker, false);
    const std::int32_t first = 0x30;
    const std::int32_t count = 70; // more presses at once than the queue holds
    for (std::int32_t key = first; key < first + count; ++key) {
        trackKeyEvent(tracker, keyEvent(key), 0);
    }
    for (std::int64_t t = 1; t <= 1000; ++t) {
        advanceKeyStates(tracker, t);
    }
    for (std::int32_t key = first; key < first + count; ++key) {
        EXPECT_TRUE(keyStateDown(tracker, key)) << key;
    }
}

TEST(KeyStateTracker, KeysOutsideTheTableAreNeverDown) {
    KeyStateTracker tracker;
    resetKeyStates(tracker, true);
    trackKeyEvent(tracker, keyEvent(OtherKey), 0);
    advanceKeyStates(tracker, 10);
    EXPECT_FALSE(keyStateDown(tracker, NoKey));
    EXPECT_FALSE(keyStateDown(tracker, 256));
}

// A key without a code of its own takes no place in the queue, but on a
// plain terminal its press still ends the key held.
TEST(KeyStateTracker, KeysTheGameNeverAsksForTakeNoPlaceInTheQueue) {
    for (const bool inferHolds : {false, true}) {
        SCOPED_TRACE(inferHolds ? "inferred holds" : "protocol");
        KeyStateTracker tracker;
        resetKeyStates(tracker, inferHolds);
        for (int i = 0; i < 100; ++i) {
            trackKeyEvent(tracker, keyEvent(OtherKey), 0);
        }
        EXPECT_EQ(tracker.queueLength, 0u);
        EXPECT_TRUE(keyQueueHasRoomForAnEvent(tracker));
    }
    EXPECT_EQ(observe(true, {{0, keyEvent(VK_RIGHT)}, {100, keyEvent(OtherKey)}}, VK_RIGHT, 1000),
              (Transitions{{0, true}, {100, false}}));
}

InputEvent legacyKey(std::int32_t key) {
    InputEvent event = keyEvent(key);
    event.legacyEncoding = true;
    return event;
}

TEST(KeyStateTracker, UnderTheProtocolALegacyKeyIsATap) {
    EXPECT_EQ(observe(false, {{5, legacyKey(VK_SPACE)}}, VK_SPACE, 100),
              (Transitions{{5, true}, {9, false}}));
    // It holds nothing hostage: the next key acts.
    EXPECT_EQ(observe(false, {{5, legacyKey(VK_SPACE)}, {20, keyEvent(VK_RIGHT)}}, VK_RIGHT, 100),
              (Transitions{{20, true}}));
}

TEST(KeyStateTracker, InferredHoldsTakeRepeatsAndReleasesWhereTheyCome) {
    // A terminal that reports event types but not every key: its repeats
    // keep the hold, and its release ends it at once.
    std::vector<Arrival> arrivals = {{0, keyEvent(VK_RIGHT)}};
    for (std::int64_t t = 500; t <= 800; t += 30) {
        arrivals.push_back({t, keyEvent(VK_RIGHT, Repeat)});
    }
    arrivals.push_back({810, keyEvent(VK_RIGHT, Release)});
    EXPECT_EQ(observe(true, arrivals, VK_RIGHT, 2000), (Transitions{{0, true}, {810, false}}));
    // A release of another key leaves the hold alone.
    EXPECT_EQ(observe(true, {{0, keyEvent(VK_UP)}, {50, keyEvent(VK_DOWN, Release)}}, VK_UP, 1000),
              (Transitions{{0, true}, {keytiming::firstRepeatWaitMs + 1, false}}));
}

TEST(KeyStateTracker, QueueSaysWhenAnotherEventMightNotFit) {
    KeyStateTracker tracker;
    resetKeyStates(tracker, false);
    const std::size_t capacity = sizeof tracker.queue / sizeof tracker.queue[0];
    std::size_t taps = 0;
    while (keyQueueHasRoomForAnEvent(tracker)) {
        trackKeyEvent(tracker, legacyKey(taps % 2 == 0 ? VK_LEFT : VK_RIGHT), 0);
        ++taps;
    }
    EXPECT_LE(tracker.queueLength, capacity);
    EXPECT_GT(tracker.queueLength + 3, capacity);
    // Room again once the game has seen a few changes.
    for (std::int64_t t = 100; t <= 100 + 3 * keytiming::replayGapMs; t += keytiming::replayGapMs) {
        advanceKeyStates(tracker, t);
    }
    EXPECT_TRUE(keyQueueHasRoomForAnEvent(tracker));
}

// Polls once a millisecond like `observe`, but for the milliseconds in
// `away`, when the game was descheduled, or waited for the terminal.
Transitions observeWithAbsences(bool inferHolds, const std::vector<Arrival>& arrivals,
                                std::int32_t key, std::int64_t untilMs,
                                const std::vector<std::pair<std::int64_t, std::int64_t>>& away) {
    KeyStateTracker tracker;
    resetKeyStates(tracker, inferHolds);
    Transitions seen;
    bool last = false;
    std::size_t next = 0;
    for (std::int64_t t = 0; t <= untilMs; ++t) {
        bool absent = false;
        for (const auto& [from, until] : away) {
            absent = absent || (t >= from && t < until);
        }
        if (absent) {
            continue;
        }
        // What arrived meanwhile is read at the first look after it.
        while (next < arrivals.size() && arrivals[next].ms <= t) {
            trackKeyEvent(tracker, arrivals[next++].event, t);
        }
        advanceKeyStates(tracker, t);
        const bool down = keyStateDown(tracker, key);
        if (down != last) {
            seen.emplace_back(t, down);
            last = down;
        }
    }
    return seen;
}

// A frame decides on the state of its own looks, all in a few microseconds,
// unless the game is descheduled in the middle of one: a state handed out
// just before the game went away then stands for the gap again once it is
// back, or its frame would never have seen it.
TEST(KeyStateTracker, AStateShownJustBeforeTheGameWentAwayStandsAgainOnceItIsBack) {
    const std::int64_t gap = keytiming::replayGapMs;
    // A second tap on a plain terminal: the release is handed out at 120,
    // and the game is away from 121 to 130.
    EXPECT_EQ(observeWithAbsences(true, {{0, keyEvent(VK_RIGHT)}, {120, keyEvent(VK_RIGHT)}},
                                  VK_RIGHT, 300, {{121, 131}}),
              (Transitions{{0, true}, {120, false}, {131 + gap, true}}));
    // A burst of press and release under the protocol, the game away from 6
    // for a while, or for the shortest absence that counts.
    const std::vector<Arrival> burst = {{5, keyEvent(VK_UP)}, {5, keyEvent(VK_UP, Release)}};
    const std::int64_t backAt[] = {20, 5 + keytiming::awayAfterMs};
    for (std::int64_t back : backAt) {
        SCOPED_TRACE(back);
        EXPECT_EQ(observeWithAbsences(false, burst, VK_UP, 100, {{6, back}}),
                  (Transitions{{5, true}, {back + gap, false}}));
    }
    // Away only once the state had stood its gap: what comes next is not
    // held up.
    EXPECT_EQ(observeWithAbsences(false, {{5, keyEvent(VK_UP)}, {30, keyEvent(VK_UP, Release)}},
                                  VK_UP, 100, {{5 + gap + 1, 30}}),
              (Transitions{{5, true}, {30, false}}));
    // A game that only ever looks now and then still gets every change, one
    // every other look at worst.
    std::vector<std::pair<std::int64_t, std::int64_t>> mostlyAway;
    for (std::int64_t t = 1; t < 400; t += 10) {
        mostlyAway.emplace_back(t, t + 9);
    }
    EXPECT_EQ(observeWithAbsences(false,
                                  {{0, keyEvent(VK_TAB)},
                                   {0, keyEvent(VK_TAB, Release)},
                                   {0, keyEvent(VK_TAB)},
                                   {0, keyEvent(VK_TAB, Release)}},
                                  VK_TAB, 400, mostlyAway),
              (Transitions{{0, true}, {20, false}, {40, true}, {60, false}}));
}

// ---- the X keyboard on a plain terminal ----

// X looks every `everyMs`, answering a round trip later, with `key` down
// from `fromMs` to `toMs`.
std::vector<Look> looksWithKeyDown(std::int32_t key, std::int64_t fromMs, std::int64_t toMs,
                                   std::int64_t untilMs, std::int64_t everyMs = 5) {
    std::vector<Look> looks;
    for (std::int64_t asked = 0; asked + 1 <= untilMs; asked += everyMs) {
        Look look{asked + 1, asked, {}};
        if (asked >= fromMs && asked < toMs) {
            look.down.push_back(key);
        }
        looks.push_back(look);
    }
    return looks;
}

TEST(KeyStateTracker, UnderXAKeyIsHeldFromItsPressUntilXSaysItIsUp) {
    // Pressed at 100 and held for 1.4 s, autorepeat arriving from 760 on:
    // one press, down until the first look asked after its release.
    std::vector<Arrival> arrivals = {{100, keyEvent(VK_RIGHT)}};
    for (std::int64_t t = 760; t < 1500; t += 40) {
        arrivals.push_back({t, keyEvent(VK_RIGHT)});
    }
    const Transitions seen =
        observeUnderX(arrivals, looksWithKeyDown(VK_RIGHT, 98, 1500, 2000), VK_RIGHT, 2000);
    EXPECT_EQ(seen, (Transitions{{100, true}, {1501, false}}));
}

TEST(KeyStateTracker, UnderXATapTooShortForAnyLookIsStillAPress) {
    // Down and up between two looks: the bytes say it was pressed, no look
    // asked after that finds it down.
    const Transitions seen = observeUnderX(
        {{102, keyEvent(VK_SPACE)}}, looksWithKeyDown(VK_SPACE, 101, 103, 300), VK_SPACE, 300);
    EXPECT_EQ(seen, (Transitions{{102, true}, {106, false}}));
}

TEST(KeyStateTracker, UnderXOnlyALookAskedAfterThePressCanEndIt) {
    // The look asked at 98 answers at 110, after the press at 100: it saw
    // the key before it went down, and says nothing of its release.
    const Transitions seen =
        observeUnderX({{100, keyEvent(VK_UP)}},
                      {{1, 0, {}}, {110, 98, {}}, {120, 115, {VK_UP}}, {300, 290, {}}}, VK_UP, 400);
    EXPECT_EQ(seen, (Transitions{{100, true}, {300, false}}));
}

TEST(KeyStateTracker, UnderXTheShiftKeysAreXsAlone) {
    const std::vector<Look> looks = {
        {1, 0, {}}, {100, 99, {VK_RSHIFT}}, {200, 199, {VK_LSHIFT}}, {300, 299, {}}};
    // Left Shift down from X's word only, Right Shift apart from it; two
    // changes in one look are handed out one replay gap apart.
    EXPECT_EQ(observeUnderX({}, looks, VK_LSHIFT, 400), (Transitions{{200, true}, {300, false}}));
    EXPECT_EQ(observeUnderX({}, looks, VK_RSHIFT, 400),
              (Transitions{{100, true}, {200 + keytiming::replayGapMs, false}}));
    // Shift+Tab is Tab here: no stand-in is needed for Left Shift.
    const std::vector<Arrival> shiftTab = {{150, keyEvent(VK_TAB, Press, ShiftBit)}};
    EXPECT_EQ(observeUnderX(shiftTab, looks, VK_LSHIFT, 400),
              (Transitions{{200 + keytiming::replayGapMs, true}, {300, false}}));
    EXPECT_EQ(observeUnderX(shiftTab, looks, VK_TAB, 400),
              (Transitions{{150, true}, {200, false}}));
}

TEST(KeyStateTracker, UnderXAKeyDownOnlyInXNeverActs) {
    // Typed in another window: X sees it, the terminal sends nothing.
    EXPECT_EQ(observeUnderX({}, looksWithKeyDown(VK_SPACE, 50, 500, 600), VK_SPACE, 600),
              Transitions{});
}

TEST(KeyStateTracker, WhenXStopsCountingEveryKeyGoesUpAndHoldsAreInferredAgain) {
    // Focus lost at 300 while Right is held; later a tap with no look that
    // counts is held by inference, for as long as a tap is.
    std::vector<Look> looks = looksWithKeyDown(VK_RIGHT, 0, 1000, 300);
    looks.push_back({300, 299, {VK_RIGHT}, false});
    const std::vector<Arrival> arrivals = {{100, keyEvent(VK_RIGHT)}, {400, keyEvent(VK_RIGHT)}};
    EXPECT_EQ(observeUnderX(arrivals, looks, VK_RIGHT, 2000),
              (Transitions{{100, true},
                           {300, false},
                           {400, true},
                           {400 + keytiming::firstRepeatWaitMs + 1, false}}));
}

TEST(KeyStateTracker, WhenXGoesQuietAHeldKeyStaysHeldWhileItRepeats) {
    // A busy server answers late: the arrow held since 100 is not let go
    // (and pressed again by its next repeat), but held while it repeats.
    std::vector<Arrival> arrivals = {{100, keyEvent(VK_RIGHT)}};
    for (std::int64_t t = 760; t < 2000; t += 40) {
        arrivals.push_back({t, keyEvent(VK_RIGHT)});
    }
    std::vector<Look> looks = looksWithKeyDown(VK_RIGHT, 98, 2000, 1000);
    looks.push_back({1000, 999, {}, false, true});
    const Transitions seen = observeUnderX(arrivals, looks, VK_RIGHT, 3000);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<std::int64_t, bool>{100, true}));
    EXPECT_FALSE(seen[1].second);
    EXPECT_GT(seen[1].first, 1960);
    EXPECT_LE(seen[1].first, 1960 + keytiming::repeatGapMs + keytiming::replayGapMs + 1);
}

TEST(KeyStateTracker, WhenXGoesQuietBeforeAHeldKeyRepeatsItIsHeldAsFromItsPress) {
    // X falls silent 200 ms into a hold, before the autorepeat has begun:
    // the key stays held until it would have, its repeats keep it, and
    // their end lets it go. No second press.
    std::vector<Arrival> arrivals = {{100, keyEvent(VK_RIGHT)}};
    for (std::int64_t t = 760; t < 1500; t += 40) {
        arrivals.push_back({t, keyEvent(VK_RIGHT)});
    }
    std::vector<Look> looks = looksWithKeyDown(VK_RIGHT, 98, 2000, 300);
    looks.push_back({300, 299, {VK_RIGHT}, false, true});
    const Transitions seen = observeUnderX(arrivals, looks, VK_RIGHT, 3000);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<std::int64_t, bool>{100, true}));
    EXPECT_FALSE(seen[1].second);
    EXPECT_GT(seen[1].first, 1480);
    EXPECT_LE(seen[1].first, 1480 + keytiming::repeatGapMs + keytiming::replayGapMs + 1);
    // Let go before its autorepeat: held as long as a tap is.
    EXPECT_EQ(observeUnderX({{100, keyEvent(VK_RIGHT)}}, looks, VK_RIGHT, 3000),
              (Transitions{{100, true}, {100 + keytiming::firstRepeatWaitMs + 1, false}}));
}

TEST(KeyStateTracker, AHoldInferredBeforeXCountedIsEndedByX) {
    const std::vector<Look> looks = {{200, 199, {VK_DOWN}}, {300, 299, {}}};
    EXPECT_EQ(observeUnderX({{100, keyEvent(VK_DOWN)}}, looks, VK_DOWN, 1000),
              (Transitions{{100, true}, {300, false}}));
}

TEST(KeyStateTracker, UnderTheProtocolXIsNotAsked) {
    const std::vector<Look> looks = {{1, 0, {VK_LSHIFT}}, {100, 99, {}}};
    EXPECT_EQ(observeUnderX({{10, keyEvent(VK_SPACE)}}, looks, VK_SPACE, 300, false),
              (Transitions{{10, true}}));
    EXPECT_EQ(observeUnderX({}, looks, VK_LSHIFT, 300, false), Transitions{});
}

TEST(KeyStateTracker, ProtocolRepliesAndUnknownEventsChangeNothing) {
    InputEvent reply;
    reply.kind = EventKind::DeviceAttributesReply;
    EXPECT_EQ(observe(true, {{0, reply}}, OtherKey, 50), Transitions{});
    EXPECT_EQ(observe(false, {{0, keyEvent(-7)}, {1, keyEvent(4000)}}, VK_SPACE, 50),
              Transitions{});
}

// ---- bytes to key states ----

struct InputFixture {
    TerminalInput input;
    InputFixture(bool inferHolds, EscapeRule rule) {
        resetTerminalInput(input, inferHolds, rule);
    }
    InputNotices arrive(const std::string& bytes, std::int64_t ms) {
        const std::size_t taken = receiveInput(
            input, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), ms);
        EXPECT_EQ(taken, bytes.size());
        return pumpInput(input, ms);
    }
    // Polls like the game, once a millisecond, and counts the presses of
    // `key` it sees, from the state it saw last.
    int pressesSeen(std::int32_t key, std::int64_t fromMs, std::int64_t untilMs) {
        int presses = 0;
        for (std::int64_t t = fromMs; t <= untilMs; ++t) {
            pumpInput(input, t);
            const bool down = inputKeyDown(input, key);
            presses += down && !seenDown[key] ? 1 : 0;
            seenDown[key] = down;
        }
        return presses;
    }
    bool seenDown[256] = {};
};

TEST(TerminalInput, AFullReadOfTapsLosesNoPress) {
    InputFixture fixture(false, EscapeRule::NeverKey);
    std::string taps;
    for (int i = 0; i < 200; ++i) {
        taps += "\x1b[C\x1b[1;1:3C";
    }
    int presses = 0;
    std::size_t at = 0;
    std::int64_t t = 0;
    // As the shell does: read what fits, pump, and let the game look.
    while (at < taps.size() || fixture.input.pendingLength > 0 ||
           fixture.input.keys.queueLength > 0) {
        at += receiveInput(fixture.input, reinterpret_cast<const unsigned char*>(taps.data()) + at,
                           taps.size() - at, t);
        presses += fixture.pressesSeen(VK_RIGHT, t, t + 9);
        t += 10;
        ASSERT_LT(t, 100000) << "input stopped moving";
    }
    EXPECT_EQ(presses, 200);
}

// Bytes dropped by a discard or a reset leave nothing to spoil what comes next.
TEST(TerminalInput, DroppedInputLeavesNoByteBehind) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "discard");
        InputFixture fixture(false, EscapeRule::NeverKey);
        fixture.arrive("\x1b[", 0);
        if (reset) {
            resetTerminalInput(fixture.input, false, EscapeRule::NeverKey);
        } else {
            discardInput(fixture.input);
        }
        // Nor anything that keeps a control key from counting.
        EXPECT_EQ(fixture.arrive("\x03", 5).control, ControlRequest::Interrupt);
        fixture.arrive(" ", 10);
        EXPECT_EQ(fixture.pressesSeen(VK_SPACE, 10, 50), 1);
    }
}

TEST(TerminalInput, LegacyEncodedKeysAreTapsUnderTheProtocol) {
    InputFixture fixture(false, EscapeRule::NeverKey);
    fixture.arrive("  ", 0);
    EXPECT_EQ(fixture.pressesSeen(VK_SPACE, 0, 100), 2);
}

TEST(TerminalInput, UnderTheProtocolALoneEscapeWaitsForItsSequence) {
    InputFixture fixture(false, EscapeRule::NeverKey);
    fixture.arrive("\x1b", 0);
    EXPECT_EQ(fixture.pressesSeen(VK_ESCAPE, 0, 5000), 0);
    fixture.arrive("[C", 5000);
    EXPECT_EQ(fixture.pressesSeen(VK_RIGHT, 5000, 5010), 1);
    EXPECT_FALSE(inputKeyDown(fixture.input, VK_ESCAPE));
}

TEST(TerminalInput, OnAPlainTerminalALoneEscapeIsTheKeyOnceTheWaitIsOver) {
    InputFixture fixture(true, EscapeRule::WaitThenKey);
    fixture.arrive("\x1b", 0);
    EXPECT_EQ(fixture.pressesSeen(VK_ESCAPE, 0, loneEscapeWaitMs - 1), 0);
    EXPECT_EQ(fixture.pressesSeen(VK_ESCAPE, loneEscapeWaitMs, loneEscapeWaitMs), 1);
    // A split arrow, its halves a little apart, is the arrow.
    InputFixture split(true, EscapeRule::WaitThenKey);
    split.arrive("\x1b", 0);
    EXPECT_EQ(split.pressesSeen(VK_ESCAPE, 0, 200), 0);
    split.arrive("[C", 200);
    EXPECT_EQ(split.pressesSeen(VK_RIGHT, 200, 210), 1);
}

TEST(TerminalInput, RepliesAndControlKeysAreNoticed) {
    InputFixture fixture(false, EscapeRule::NeverKey);
    const InputNotices replies = fixture.arrive("\x1b[?9u\x1b[?62;22c", 0);
    EXPECT_TRUE(replies.flagsReply);
    EXPECT_EQ(replies.flags, 9u);
    EXPECT_TRUE(replies.attributesReply);
    const std::pair<const char*, ControlRequest> controls[] = {
        {"\x1b[99;5u", ControlRequest::Interrupt},
        {"\x1b[92;5u", ControlRequest::Quit},
        {"\x1b[122;5u", ControlRequest::Suspend},
        {"\x1b[99;5:3u", ControlRequest::None},
        {"\x1b[99u", ControlRequest::None},
        // Ending outranks suspending, whatever the order.
        {"\x1b[122;5u\x1b[99;5u", ControlRequest::Interrupt},
        {"\x1b[99;5u\x1b[122;5u", ControlRequest::Interrupt},
    };
    for (const auto& [bytes, request] : controls) {
        SCOPED_TRACE(bytes + 1);
        EXPECT_EQ(fixture.arrive(bytes, 10).control, request);
    }
}

// A bracketed paste (the mode left on by another program) is text, not keys,
// whatever it holds, however it arrives; what follows it counts again.
// Escape held on a plain terminal: its autorepeat is one Escape byte after
// another, each a press, so the hold is seen whole.
TEST(TerminalInput, EscapeHeldOnAPlainTerminalIsOneHold) {
    InputFixture fixture(true, EscapeRule::WaitThenKey);
    int presses = 0;
    fixture.arrive("\x1b", 0);
    presses += fixture.pressesSeen(VK_ESCAPE, 0, 249);
    for (std::int64_t t = 250; t < 1500; t += 33) {
        fixture.arrive("\x1b", t);
        presses += fixture.pressesSeen(VK_ESCAPE, t, t + 32);
        if (t > 400) {
            EXPECT_TRUE(inputKeyDown(fixture.input, VK_ESCAPE)) << t;
        }
    }
    EXPECT_EQ(presses, 1);
}

TEST(TerminalInput, APasteHoldsNoKeys) {
    const std::vector<std::vector<std::string>> arrivals = {
        {"\x1b[200~hello \x1b[2D\x1b[C\x1b[201~ "},      // all at once
        {"\x1b[200~", "\x1b[201~ "},                     // the end at the start of a read
        {"\x1b[200~hello", " \x1b[C", "\x1b[20", "1~ "}, // the end split in two
        {"\x1b[200~" + std::string(2 * sizeof(TerminalInput::pending), ' ') +
         "\x1b[201~ "}, // longer than the input buffer
    };
    for (const auto& reads : arrivals) {
        SCOPED_TRACE(reads.front().substr(0, 20));
        TerminalInput input;
        resetTerminalInput(input, false, EscapeRule::NeverKey);
        std::vector<InputEvent> events;
        for (const std::string& read : reads) {
            std::size_t at = 0;
            while (at < read.size()) {
                at += receiveInput(input, reinterpret_cast<const unsigned char*>(read.data()) + at,
                                   read.size() - at, 0);
                InputEvent event;
                while (takeInputEvent(input, 0, event)) {
                    events.push_back(event);
                }
                discardTakenInput(input);
            }
        }
        // Only the space typed after the paste.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].key, VK_SPACE);
        EXPECT_FALSE(input.inPaste);
    }
}

TEST(TerminalInput, WithEscapeSeenDownByXALoneEscapeIsTheKeyAtOnce) {
    InputFixture fixture(true, EscapeRule::WaitThenKey);
    auto lookAt = [&fixture](std::int64_t askedMs, bool escapeDown) {
        XKeyboardLook look;
        look.counts = true;
        look.askedMs = askedMs;
        look.down[VK_ESCAPE] = escapeDown;
        inputXKeyboard(fixture.input, look, askedMs + 1);
    };
    lookAt(0, false);
    fixture.arrive("\x1b", 10);
    EXPECT_EQ(fixture.pressesSeen(VK_ESCAPE, 10, 20), 0); // not yet: it may start a sequence
    lookAt(20, true);
    EXPECT_EQ(fixture.pressesSeen(VK_ESCAPE, 21, 30), 1);
    lookAt(100, false);
    EXPECT_EQ(fixture.pressesSeen(VK_ESCAPE, 101, 199), 0);
    // A tap over before its byte came: X saw it down just before.
    lookAt(200, true);
    lookAt(202, false);
    fixture.arrive("\x1b", 200 + escapeSeenWithinMs);
    EXPECT_EQ(fixture.pressesSeen(VK_ESCAPE, 300, 310), 1);
    lookAt(400, false);
    EXPECT_EQ(fixture.pressesSeen(VK_ESCAPE, 401, 999), 0);
    // Seen down long before: the byte waits, as any lone Escape byte does.
    fixture.arrive("\x1b", 1000);
    EXPECT_EQ(fixture.pressesSeen(VK_ESCAPE, 1000, 1000 + loneEscapeWaitMs - 1), 0);
    EXPECT_EQ(fixture.pressesSeen(VK_ESCAPE, 1000 + loneEscapeWaitMs, 1600), 1);
    // ...and an arrow's split bytes are still an arrow, Escape or not.
    lookAt(2000, true);
    fixture.arrive("\x1b[", 2001);
    EXPECT_EQ(fixture.pressesSeen(VK_RIGHT, 2001, 2010), 0);
    fixture.arrive("C", 2011);
    EXPECT_EQ(fixture.pressesSeen(VK_RIGHT, 2011, 2020), 1);
}

TEST(TerminalInput, TheTerminalsFocusReportsAreNoticedAndAreNoKeys) {
    InputFixture fixture(true, EscapeRule::WaitThenKey);
    fixture.arrive("\x1b[O", 0);
    EXPECT_TRUE(fixture.input.focusReportedOut);
    fixture.arrive("\x1b[I", 10);
    EXPECT_FALSE(fixture.input.focusReportedOut);
    for (std::int32_t key : {VK_ESCAPE, VK_TAB, VK_LEFT}) {
        EXPECT_EQ(fixture.pressesSeen(key, 10, 600), 0);
    }
}

// Reads as they come, each at its time, and the events taken at once.
struct Read {
    std::int64_t ms;
    std::string bytes;
};

struct TakenKey {
    std::int32_t key;
    std::uint32_t modifiers;
    bool operator==(const TakenKey& other) const {
        return key == other.key && modifiers == other.modifiers;
    }
};

std::ostream& operator<<(std::ostream& out, const TakenKey& taken) {
    return out << "key " << taken.key << " modifiers " << taken.modifiers;
}

// The key events taken as the reads come, each read's events taken at its
// time; then, with `waitAfter`, those taken once the lone-Escape wait is
// over.
std::vector<TakenKey> keysTaken(const std::vector<Read>& reads, bool inferHolds, EscapeRule rule,
                                bool waitAfter = false) {
    TerminalInput input;
    resetTerminalInput(input, inferHolds, rule);
    std::vector<TakenKey> keys;
    auto take = [&input, &keys](std::int64_t ms) {
        InputEvent event;
        while (takeInputEvent(input, ms, event)) {
            if (event.kind == EventKind::Key) {
                keys.push_back({event.key, event.modifiers});
            }
        }
        discardTakenInput(input);
    };
    std::int64_t last = 0;
    for (const Read& read : reads) {
        std::size_t at = 0;
        while (at < read.bytes.size()) {
            at +=
                receiveInput(input, reinterpret_cast<const unsigned char*>(read.bytes.data()) + at,
                             read.bytes.size() - at, read.ms);
            take(read.ms);
        }
        last = read.ms;
    }
    if (waitAfter) {
        take(last + loneEscapeWaitMs);
    }
    return keys;
}

constexpr EscapeRule WaitThenKey = EscapeRule::WaitThenKey;
constexpr EscapeRule WholeKeys = EscapeRule::WholeKeys;
constexpr EscapeRule NeverKey = EscapeRule::NeverKey;
const TakenKey Escape{VK_ESCAPE, 0};
const TakenKey Enter{VK_RETURN, 0};
const TakenKey Right{VK_RIGHT, 0};
const TakenKey Space{VK_SPACE, 0};
const TakenKey Letter{OtherKey, 0};

// Terminals write Alt with a key in one write: an Escape byte is Alt only
// for a key whose bytes came in its read. A sequence split over reads is
// still that sequence; inside a multiplexer, which writes keys whole, an
// Escape at the end of a read is the key at once.
TEST(TerminalInput, AnEscapeIsAltOnlyWithTheKeyInItsOwnRead) {
    struct Case {
        const char* name;
        EscapeRule rule;
        std::vector<Read> reads;
        std::vector<TakenKey> atOnce;
    };
    const Case cases[] = {
        {"Alt+Enter", WaitThenKey, {{0, "\x1b\r"}}, {{VK_RETURN, AltBit}}},
        {"Escape, Enter", WaitThenKey, {{0, "\x1b"}, {100, "\r"}}, {Escape, Enter}},
        {"Escape, Right", WaitThenKey, {{0, "\x1b"}, {100, "\x1b[C"}}, {Escape, Right}},
        {"Escape, Space", WaitThenKey, {{0, "\x1b"}, {100, " "}}, {Escape, Space}},
        {"split arrow", WaitThenKey, {{0, "\x1b"}, {100, "[C"}}, {Right}},
        {"split SS3 arrow", WaitThenKey, {{0, "\x1b"}, {100, "OC"}}, {Right}},
        {"split Alt+Right", WaitThenKey, {{0, "\x1b\x1b"}, {100, "[C"}}, {{VK_RIGHT, AltBit}}},
        {"Alt+], Space", WaitThenKey, {{0, "\x1b]"}, {100, " "}}, {{OtherKey, AltBit}, Space}},
        {"Escape waits", WaitThenKey, {{0, "\x1b"}}, {}},
        {"Escape in tmux", WholeKeys, {{0, "\x1b"}}, {Escape}},
        {"Alt+Escape in tmux", WholeKeys, {{0, "\x1b\x1b"}}, {{VK_ESCAPE, AltBit}}},
        {"Alt+X in tmux", WholeKeys, {{0, "\x1bX"}}, {{OtherKey, AltBit | ShiftBit}}},
        {"a sequence waits in tmux", WholeKeys, {{0, "\x1b["}}, {}},
        {"Escape, Enter in tmux", WholeKeys, {{0, "\x1b"}, {100, "\r"}}, {Escape, Enter}},
        {"under the protocol", NeverKey, {{0, "\x1b"}, {100, "\r"}}, {{VK_RETURN, AltBit}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keysTaken(c.reads, true, c.rule), c.atOnce);
    }
    // The same behind keys still to be played: the Escape waits with them,
    // and is still the Escape key, not Alt with the Enter.
    InputFixture behind(true, WaitThenKey);
    std::string arrows;
    for (int i = 0; i < 40; ++i) {
        arrows += "\x1b[C\x1b[D";
    }
    behind.arrive(arrows + "\x1b", 0);
    behind.arrive("\r", 100);
    EXPECT_EQ(behind.pressesSeen(VK_ESCAPE, 100, 3000), 1);
    // Nothing after it: Escape once the wait is over, everywhere but under
    // the protocol.
    EXPECT_EQ(keysTaken({{0, "\x1b"}}, true, WaitThenKey, true), std::vector<TakenKey>{Escape});
    EXPECT_EQ(keysTaken({{0, "\x1b"}}, false, NeverKey, true), std::vector<TakenKey>{});
}

TEST(TerminalInput, InsideAMultiplexerByItsVariablesOrTerm) {
    struct Case {
        const char* tmux;
        const char* sty;
        const char* term;
        bool inside;
    };
    const Case cases[] = {
        {"/tmp/tmux-1000/default,42,0", nullptr, "xterm-256color", true},
        {nullptr, "42.pts-3.host", "xterm", true},
        {nullptr, nullptr, "screen", true},
        {nullptr, nullptr, "screen.xterm-256color", true},
        {nullptr, nullptr, "tmux-256color", true},
        {nullptr, nullptr, "xterm-256color", false},
        {nullptr, nullptr, "rxvt-unicode-256color", false},
        {"", "", "linux", false}, // set but empty: left over, not inside one
        {nullptr, nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.term != nullptr ? c.term : "no TERM");
        EXPECT_EQ(insideMultiplexer(c.tmux, c.sty, c.term), c.inside);
    }
}

// Strings from the terminal hold no keys from their introducer to their
// end, however they arrive; one never ended is over after its bound.
TEST(TerminalInput, StringsFromTheTerminalHoldNoKeys) {
    struct Case {
        const char* name;
        std::vector<Read> reads;
        std::vector<TakenKey> keys;
    };
    const std::string longString = "\x1b]" + std::string(longestString + 3, ' ');
    const Case cases[] = {
        {"XTVERSION", {{0, "\x1bP>|tmux 3.3a\x1b\\ "}}, {Space}},
        {"title", {{0, "\x1b]l my title\x1b\\ "}}, {Space}},
        {"OSC ended by BEL", {{0, "\x1b]11;rgb:0/0/0 \x07 "}}, {Space}},
        {"BEL ends no DCS", {{0, "\x1bP a \x07 b \x1b\\ "}}, {Space}},
        {"APC, PM, SOS", {{0, "\x1b_ a \x1b\\\x1b^ b \x1b\\\x1bX c \x1b\\ "}}, {Space}},
        {"split anywhere", {{0, "\x1b]l my"}, {1, " title\x1b"}, {2, "\\ "}}, {Space}},
        {"cancelled by CAN", {{0, "\x1b] a \x18 "}}, {Space}},
        {"cancelled by SUB", {{0, "\x1bP a \x1a "}}, {Space}},
        {"an Escape starts the next", {{0, "\x1b] a \x1b[C"}}, {Right}},
        {"quiet, then a key", {{0, "\x1b] a "}, {unendedStringQuietMs, " "}}, {Space}},
        {"not quiet long enough", {{0, "\x1b] a "}, {unendedStringQuietMs - 1, " "}}, {}},
        {"longer than any", {{0, longString}}, {Space, Space, Space}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const EscapeRule rule : {WaitThenKey, NeverKey}) {
            EXPECT_EQ(keysTaken(c.reads, rule == WaitThenKey, rule), c.keys);
        }
    }
    // On a plain terminal the Escape key ends a string never ended, and acts.
    EXPECT_EQ(keysTaken({{0, "\x1b] a "}, {10, "\x1b"}}, true, WaitThenKey, true),
              std::vector<TakenKey>{Escape});
}

// A paste the terminal does not bracket: a read of many characters is no
// keys, nor is the rest of it that follows closely; its control keys, and
// keys in sequences, still act.
TEST(TerminalInput, TextPastedWithoutBracketsHoldsNoKeys) {
    struct Case {
        const char* name;
        std::vector<Read> reads;
        std::vector<TakenKey> keys;
    };
    const std::string eight = "a b c d ";
    const Case cases[] = {
        {"prose", {{0, "Hello world, and a b c.\n"}}, {}},
        {"fewer than a paste",
         {{0, eight.substr(0, 7)}},
         {Letter, Space, Letter, Space, Letter, Space, Letter}},
        {"just a paste", {{0, eight}}, {}},
        {"UTF-8 counts by characters",
         {{0, "\xc3\xa9\xc3\xa9\xc3\xa9 \t"}},
         {Letter, Letter, Letter, Space, {VK_TAB, 0}}},
        {"the rest of it", {{0, eight}, {pasteGoesOnWithinMs, "  "}}, {}},
        {"typed after it", {{0, eight}, {pasteGoesOnWithinMs + 1, " "}}, {Space}},
        {"a key in between carries no paste on",
         {{0, eight}, {60, "\x1b[C"}, {pasteGoesOnWithinMs + 20, " "}},
         {Right, Space}},
        {"sequences are keys",
         {{0, "\x1b[C\x1b[C\x1b[C\x1b[1;5C"}},
         {Right, Right, Right, {VK_RIGHT, CtrlBit}}},
        {"keys around it", {{0, "\x1b[C" + eight + "\x1b[C"}}, {Right, Right}},
        {"a burst of sequences is no paste",
         {{0, std::string("\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C")}, {50, " "}},
         {Right, Right, Right, Right, Right, Right, Right, Right, Space}},
        {"typed before it", {{0, " "}, {50, eight}}, {Space}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keysTaken(c.reads, true, WaitThenKey), c.keys);
    }
    InputFixture fixture(true, WaitThenKey);
    EXPECT_EQ(fixture.arrive(eight + "\x03" + eight, 0).control, ControlRequest::Interrupt);
    // A paste waiting behind keys still to be played, and the rest of it
    // that comes meanwhile, are no keys either.
    InputFixture behind(false, NeverKey);
    std::string burst;
    for (int i = 0; i < 40; ++i) {
        burst += "\x1b[C\x1b[1;1:3C";
    }
    behind.arrive(burst + eight, 0);
    behind.arrive(eight, 1);
    EXPECT_EQ(behind.pressesSeen(VK_SPACE, 1, 2000), 0);
    EXPECT_EQ(behind.input.pendingLength, 0u);
}

// Ctrl+C, Ctrl+\ and Ctrl+Z never wait for the keys before them to be played,
// and each is found once.
TEST(TerminalInput, ControlKeysAreFoundBehindAFullQueue) {
    const std::pair<const char*, ControlRequest> controls[] = {
        {"\x1b[99;5u", ControlRequest::Interrupt},
        {"\x1b[92;5u", ControlRequest::Quit},
        {"\x1b[122;5u", ControlRequest::Suspend},
    };
    for (const auto& [bytes, request] : controls) {
        SCOPED_TRACE(bytes + 1);
        InputFixture fixture(false, NeverKey);
        std::string burst;
        for (int i = 0; i < 40; ++i) {
            burst += "\x1b[C\x1b[1;1:3C";
        }
        EXPECT_EQ(fixture.arrive(burst + bytes, 0).control, request);
        EXPECT_FALSE(keyQueueHasRoomForAnEvent(fixture.input.keys));
        int found = 0;
        for (std::int64_t t = 1; t < 1000; ++t) {
            found += pumpInput(fixture.input, t).control == request ? 1 : 0;
        }
        EXPECT_EQ(found, 0);
        EXPECT_EQ(fixture.input.pendingLength, 0u);
    }
}

// Escape, then Enter: the Enter belongs to the end prompt, if play ends soon
// after; not an Enter before the Escape.
TEST(TerminalInput, AnEnterAfterTheEscapeIsTheEndPrompts) {
    InputFixture escapeThenEnter(true, WaitThenKey);
    escapeThenEnter.arrive("\x1b", 0);
    escapeThenEnter.arrive("\r", 100);
    EXPECT_TRUE(enterFollowedTheEscape(escapeThenEnter.input, 100 + enterForThePromptWithinMs));
    EXPECT_FALSE(enterFollowedTheEscape(escapeThenEnter.input, 101 + enterForThePromptWithinMs));
    InputFixture enterThenEscape(true, WaitThenKey);
    enterThenEscape.arrive("\r", 0);
    enterThenEscape.arrive("\x1b", 100);
    enterThenEscape.arrive("\x1b", 200);
    EXPECT_FALSE(enterFollowedTheEscape(enterThenEscape.input, 200));
    // A release is no press: under the protocol Enter's release alone is no Enter.
    InputFixture released(false, NeverKey);
    released.arrive("\x1b[27u", 0);
    released.arrive("\x1b[13;1:3u", 100);
    EXPECT_FALSE(enterFollowedTheEscape(released.input, 100));
    InputFixture skimmed(true, WaitThenKey);
    skimmed.arrive("\x1b", 0);
    receiveInput(skimmed.input, reinterpret_cast<const unsigned char*>("\r"), 1, 100);
    skimInput(skimmed.input, 100);
    EXPECT_FALSE(enterFollowedTheEscape(skimmed.input, 100));
}

// The answer to the question at start, come after the wait for it: whole
// once its attributes reply is in, however its reads split it, and no key.
TEST(TerminalInput, ALateProtocolAnswerIsWholeAtItsAttributesReplyAndNoKey) {
    struct Case {
        const char* name;
        bool awaited;
        std::vector<const char*> reads; // 5 ms apart
        int wholeAtRead;                // -1: never
        bool flagsGiven;
        std::uint32_t flags;
    };
    const Case cases[] = {
        {"in one read", true, {"\x1b[?11u\x1b[?62;22c"}, 0, true, 11},
        {"a read each", true, {"\x1b[?11u", "\x1b[?62;22c"}, 1, true, 11},
        {"split inside its sequences", true, {"\x1b[?1", "1u\x1b[?6", "2;22c"}, 2, true, 11},
        {"flags none", true, {"\x1b[?0u\x1b[?62c"}, 0, true, 0},
        {"the attributes alone: a plain terminal", true, {"\x1b[?62;22c"}, 0, false, 0},
        {"once whole, awaited no more",
         true,
         {"\x1b[?62;22c", "\x1b[?11u\x1b[?62;22c"},
         0,
         false,
         0},
        {"the question echoed is no answer", true, {"\x1b[?u\x1b[c"}, -1, false, 0},
        {"not awaited", false, {"\x1b[?11u\x1b[?62;22c"}, -1, false, 0},
    };
    const std::int32_t gameKeys[] = {VK_ESCAPE, VK_LEFT,   VK_UP,  VK_RIGHT, VK_DOWN,
                                     VK_SPACE,  VK_LSHIFT, VK_TAB, VK_RETURN};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // As the game plays a terminal that did not answer in time.
        InputFixture fixture(true, EscapeRule::WaitThenKey);
        LateProtocolAnswer late;
        late.awaited = c.awaited;
        int wholeAt = -1;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            const std::int64_t ms = static_cast<std::int64_t>(i) * 5;
            if (lateAnswerCompleted(late, fixture.arrive(c.reads[i], ms))) {
                EXPECT_EQ(wholeAt, -1) << "whole twice";
                wholeAt = static_cast<int>(i);
            }
            for (const std::int32_t key : gameKeys) {
                EXPECT_EQ(fixture.pressesSeen(key, ms, ms + 4), 0) << "key " << key;
            }
        }
        EXPECT_EQ(wholeAt, c.wholeAtRead);
        EXPECT_EQ(late.awaited, c.awaited && c.wholeAtRead < 0);
        if (c.wholeAtRead >= 0) {
            EXPECT_EQ(late.flagsGiven, c.flagsGiven);
            EXPECT_EQ(late.flags, c.flags);
        }
    }
}

TEST(TerminalInput, SkimmingTakesRepliesAndDropsKeys) {
    InputFixture fixture(false, EscapeRule::NeverKey);
    const std::string bytes = "\x1b[32u\x1b[?62c";
    receiveInput(fixture.input, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                 0);
    EXPECT_TRUE(skimInput(fixture.input, 0).attributesReply);
    EXPECT_EQ(fixture.input.pendingLength, 0u);
    EXPECT_EQ(fixture.pressesSeen(VK_SPACE, 0, 50), 0);
}

} // namespace

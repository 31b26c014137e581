#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/key_codes.h"
#include "platform/posix/6_pieces/terminal_input.h"

namespace {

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
        {"\x1b[200~hello \x1b[1;2C \x1b[201~ "},         // a sequence as long as the end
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
        KeymapLook look;
        look.counts = true;
        look.askedMs = askedMs;
        look.down[VK_ESCAPE] = escapeDown;
        inputKeymapLook(fixture.input, look, askedMs + 1);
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
// No bytes: the game looks at that time and finds nothing new.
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
        if (read.bytes.empty()) {
            take(read.ms);
        }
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
        {"Escape in tmux waits for the rest of a key", WholeKeys, {{0, "\x1b"}}, {}},
        {"Escape in tmux waits until the rest of a key is overdue",
         WholeKeys,
         {{0, "\x1b"}, {restOfAKeyWithinMs - 1, ""}},
         {}},
        {"Escape in tmux is the key once the rest of a key is overdue",
         WholeKeys,
         {{0, "\x1b"}, {restOfAKeyWithinMs, ""}},
         {Escape}},
        {"the rest of a key split after tmux", WholeKeys, {{0, "\x1b"}, {10, "[C"}}, {Right}},
        {"Escape then Space in one write in tmux", WholeKeys, {{0, "\x1b "}}, {Escape, Space}},
        {"Escape then Right in one write in tmux", WholeKeys, {{0, "\x1b\x1b[C"}}, {Escape, Right}},
        {"Escape then Up in one write in tmux",
         WholeKeys,
         {{0, "\x1b\x1bOA"}},
         {Escape, {VK_UP, 0}}},
        {"tmux's own Alt+Right", WholeKeys, {{0, "\x1b[1;3C"}}, {{VK_RIGHT, AltBit}}},
        // ESC X also opens a string: it waits for the rest of a key first.
        {"Alt+X in tmux", WholeKeys, {{0, "\x1bX"}}, {}},
        {"Alt+X in tmux, then a key",
         WholeKeys,
         {{0, "\x1bX"}, {restOfAKeyWithinMs, " "}},
         {{OtherKey, AltBit | ShiftBit}, Space}},
        {"split Alt+Enter", WaitThenKey, {{0, "\x1b"}, {10, "\r"}}, {{VK_RETURN, AltBit}}},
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
        {nullptr, nullptr, "dvtm-256color", true},
        {nullptr, nullptr, "dvtm", true},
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

// The answer to XTVERSION names the terminal, or the multiplexer the game
// runs in; however it arrives, it is no key, and only a whole answer counts.
TEST(TerminalInput, TheVersionAnswerNamesAMultiplexer) {
    struct Case {
        const char* name;
        std::vector<const char*> reads; // 5 ms apart
        bool answered;
        const char* version;
        bool multiplexer;
    };
    const Case cases[] = {
        {"tmux", {"\x1bP>|tmux 3.3a\x1b\\"}, true, "tmux 3.3a", true},
        {"split anywhere", {"\x1bP", ">|tm", "ux 3.3a\x1b", "\\"}, true, "tmux 3.3a", true},
        {"screen", {"\x1bP>|screen 4.9.0\x1b\\"}, true, "screen 4.9.0", true},
        {"dvtm", {"\x1bP>|dvtm\x1b\\"}, true, "dvtm", true},
        {"xterm", {"\x1bP>|XTerm(379)\x1b\\"}, true, "XTerm(379)", false},
        {"kitty", {"\x1bP>|kitty(0.26.5)\x1b\\"}, true, "kitty(0.26.5)", false},
        {"a name that only starts like one",
         {"\x1bP>|tmuxlike 1\x1b\\"},
         true,
         "tmuxlike 1",
         false},
        {"another DCS string", {"\x1bP1$r0m\x1b\\"}, false, "", false},
        {"an OSC string", {"\x1b]>|tmux 3.3a\x1b\\"}, false, "", false},
        {"cancelled", {"\x1bP>|tmux 3.3a\x18"}, false, "", false},
        {"not ended", {"\x1bP>|tmux 3.3a"}, false, "", false},
        {"an empty name", {"\x1bP>|\x1b\\"}, true, "", false},
        {"a colour report after it",
         {"\x1bP>|tmux 3.3a\x1b\\", "\x1b]11;rgb:0000/0000/0000\x07"},
         true,
         "tmux 3.3a",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture fixture(true, EscapeRule::WaitThenKey);
        bool answered = false;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            const std::int64_t ms = static_cast<std::int64_t>(i) * 5;
            answered = fixture.arrive(c.reads[i], ms).versionReply || answered;
        }
        EXPECT_EQ(answered, c.answered);
        EXPECT_STREQ(fixture.input.terminalVersion, c.version);
        EXPECT_EQ(aMultiplexerAnswered(fixture.input), c.multiplexer);
        for (const std::int32_t key : {VK_ESCAPE, VK_SPACE, VK_TAB, VK_LSHIFT}) {
            EXPECT_EQ(fixture.pressesSeen(key, 100, 700), 0) << "key " << key;
        }
    }
    // Asked while the game waits on its start queries, the answer is skimmed;
    // and a reset for a new key source keeps what the terminal said.
    InputFixture skimmed(true, EscapeRule::WaitThenKey);
    const std::string answer = "\x1bP>|tmux 3.3a\x1b\\\x1b[?62c";
    receiveInput(skimmed.input, reinterpret_cast<const unsigned char*>(answer.data()),
                 answer.size(), 0);
    EXPECT_TRUE(skimInput(skimmed.input, 0).versionReply);
    resetTerminalInput(skimmed.input, true, EscapeRule::WholeKeys);
    EXPECT_TRUE(aMultiplexerAnswered(skimmed.input));
    // A name longer than is kept is cut, not overrun.
    InputFixture longName(true, EscapeRule::WaitThenKey);
    longName.arrive("\x1bP>|tmux " + std::string(200, '9') + "\x1b\\", 0);
    EXPECT_EQ(std::string(longName.input.terminalVersion).size(), longestVersionText - 2);
    EXPECT_TRUE(aMultiplexerAnswered(longName.input));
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
        // SUB cancels a string, and is Ctrl+Z, which no terminal's string holds.
        {"cancelled by SUB, which is Ctrl+Z", {{0, "\x1bP a \x1a "}}, {{OtherKey, CtrlBit}, Space}},
        {"Ctrl+C ends it and acts", {{0, "\x1bP a \x03 "}}, {{OtherKey, CtrlBit}, Space}},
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
        // Letters are no key of the game: however few, they mark a paste.
        {"fewer than eight", {{0, eight.substr(0, 7)}}, {}},
        {"just a paste", {{0, eight}}, {}},
        {"UTF-8", {{0, "\xc3\xa9 \t"}}, {}},
        // The game's own keys, however many in one read, are typed.
        {"a burst of Spaces is typed",
         {{0, "         "}},
         {Space, Space, Space, Space, Space, Space, Space, Space, Space}},
        {"Space and Right eight times",
         {{0, " \x1b[C \x1b[C \x1b[C \x1b[C \x1b[C \x1b[C \x1b[C \x1b[C"}},
         {Space, Right, Space, Right, Space, Right, Space, Right, Space, Right, Space, Right, Space,
          Right, Space, Right}},
        {"the rest of it", {{0, eight}, {pasteGoesOnWithinMs, "  "}}, {}},
        {"typed after it", {{0, eight}, {pasteGoesOnWithinMs + 1, " "}}, {Space}},
        {"a key in between carries no paste on",
         {{0, eight}, {60, "\x1b[C"}, {pasteGoesOnWithinMs + 20, " "}},
         {Right, Space}},
        {"a key soon after it carries no paste on",
         {{0, eight}, {pasteGoesOnWithinMs - 10, "\x1b[C"}, {pasteGoesOnWithinMs + 30, " "}},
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
        // The letters pass, keys the game never asks for: only its own count.
        std::vector<TakenKey> gameKeys;
        for (const TakenKey& key : keysTaken(c.reads, true, WaitThenKey)) {
            if (key.key != OtherKey) {
                gameKeys.push_back(key);
            }
        }
        EXPECT_EQ(gameKeys, c.keys);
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

// A bracketed paste whose end never comes: control keys and the protocol's
// key events act inside it at once, and once its bytes have stopped for the
// bound, the keys typed after it count again.
TEST(TerminalInput, AnUnendedPasteLocksNoKeyOut) {
    for (const bool protocol : {true, false}) {
        SCOPED_TRACE(protocol ? "protocol" : "plain");
        const EscapeRule rule = protocol ? NeverKey : WaitThenKey;
        InputFixture fixture(!protocol, rule);
        fixture.arrive("\x1b[200~Hello wor", 0);
        EXPECT_EQ(fixture.arrive(protocol ? "\x1b[99;5u" : "\x03", 10).control,
                  ControlRequest::Interrupt);
        if (protocol) {
            fixture.arrive("\x1b[27u", 20);
            EXPECT_EQ(fixture.pressesSeen(VK_ESCAPE, 20, 40), 1);
        }
        // Typed text in it is pasted text while the paste could go on...
        fixture.arrive(" ", unendedPasteQuietMs - 1);
        EXPECT_EQ(fixture.pressesSeen(VK_SPACE, unendedPasteQuietMs - 1, 1400), 0);
        // ...and keys once its bytes have long stopped.
        fixture.arrive(" ", 1500 + unendedPasteQuietMs);
        EXPECT_EQ(fixture.pressesSeen(VK_SPACE, 1500 + unendedPasteQuietMs, 2400), 1);
    }
    // A key event first thing in it acts too.
    InputFixture first(false, NeverKey);
    first.arrive("\x1b[200~", 0);
    first.arrive("\x1b[27u", 5);
    EXPECT_EQ(first.pressesSeen(VK_ESCAPE, 5, 30), 1);
    // The bound runs from the paste's last byte.
    InputFixture bound(true, WaitThenKey);
    bound.arrive("\x1b[200~Hello wor", 0);
    bound.arrive(" ", unendedPasteQuietMs - 1);
    bound.arrive(" ", 2 * unendedPasteQuietMs - 1);
    EXPECT_EQ(bound.pressesSeen(VK_SPACE, 2 * unendedPasteQuietMs - 1, 2000), 1);
    // The same for a string from the terminal never ended: a control key
    // inside it acts.
    InputFixture string(true, WaitThenKey);
    string.arrive("\x1bP>|XTe", 0);
    EXPECT_EQ(string.arrive("\x1a", 5).control, ControlRequest::Suspend);
}

// Under the protocol a key held across the late answer that switched it on
// goes on as that hold: its repeats are no press, its release ends it, and
// pressing it again acts.
TEST(TerminalInput, AKeyHeldAcrossTheSwitchToTheProtocolIsNoNewPress) {
    InputFixture fixture(true, WaitThenKey);
    fixture.arrive("\x1b[C", 0);
    EXPECT_EQ(fixture.pressesSeen(VK_RIGHT, 0, 100), 1);
    switchKeySource(fixture.input, false, NeverKey);
    fixture.arrive("\x1b[1;1:2C", 700);
    fixture.arrive("\x1b[1;1:2C", 740);
    fixture.arrive("\x1b[1;1:3C", 780);
    EXPECT_EQ(fixture.pressesSeen(VK_RIGHT, 700, 900), 0);
    fixture.arrive("\x1b[C", 1000);
    EXPECT_EQ(fixture.pressesSeen(VK_RIGHT, 1000, 1100), 1);
    // Nor a key the protocol has reported since: its repeat after a missed
    // press is held, as ever.
    fixture.arrive("\x1b[1;1:3C", 1200);
    fixture.arrive("\x1b[1;1:2C", 1500);
    EXPECT_EQ(fixture.pressesSeen(VK_RIGHT, 1500, 1600), 1);
    // A key not held then that repeats now was pressed where the game did
    // not see it: held, as ever.
    InputFixture other(true, WaitThenKey);
    switchKeySource(other.input, false, NeverKey);
    other.arrive("\x1b[1;1:2A", 10);
    EXPECT_EQ(other.pressesSeen(VK_UP, 10, 50), 1);
    // ...until the protocol reports its release, however long.
    EXPECT_EQ(other.pressesSeen(VK_UP, 50, 3000), 0);
    EXPECT_TRUE(other.seenDown[VK_UP]);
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

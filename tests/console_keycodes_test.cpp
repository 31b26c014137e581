/*
 * Drives takeConsoleEvent with raw console keycode bytes: a byte's low seven bits are the keycode
 * and bit 7 marks a release, and a keycode above 127 takes three bytes. eventsOf feeds one stream
 * through a single ConsoleKeyboard, so modifier and held-key state carry from byte to byte, as the
 * Ctrl, Alt and repeat cases need. The cases cover the game's keys, the three-byte form and its
 * truncations, repeats, the control keys the console itself would have acted on, and modifiers
 * held with game keys. One test also runs the events through a KeyStateTracker, to count presses
 * as the game sees them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/key_codes.h"
#include "platform/posix/console_keycodes.h"
#include "platform/posix/key_state_tracker.h"

namespace {

// Stops at the first byte that does not complete an event, so a stream the decoder cannot finish
// yields fewer events, which the callers' size assertions catch.
std::vector<ConsoleEvent> eventsOf(const std::vector<unsigned char>& bytes,
                                   ConsoleKeyboard& keyboard) {
    std::vector<ConsoleEvent> events;
    std::size_t at = 0;
    while (at < bytes.size()) {
        ConsoleEvent event;
        std::size_t length = 0;
        if (takeConsoleEvent(bytes.data() + at, bytes.size() - at, keyboard, event, length) !=
            ConsoleDecode::Complete) {
            break;
        }
        events.push_back(event);
        at += length;
    }
    return events;
}

TEST(ConsoleKeycodes, EveryGameKeyPressedAndReleased) {
    // Each pair is a keycode and the virtual key it must decode to; 96 is a second Return, and 30
    // is a key outside the game's set, which comes out as OtherKey.
    const std::pair<int, std::int32_t> keys[] = {
        {1, VK_ESCAPE}, {15, VK_TAB},    {28, VK_RETURN}, {96, VK_RETURN},
        {57, VK_SPACE}, {42, VK_LSHIFT}, {54, VK_RSHIFT}, {103, VK_UP},
        {105, VK_LEFT}, {106, VK_RIGHT}, {108, VK_DOWN},  {30, OtherKey},
    };
    for (const auto& [code, key] : keys) {
        SCOPED_TRACE(code);
        ConsoleKeyboard keyboard;
        // A press is the keycode alone, its release the same keycode with bit 7 set: 28 and then
        // 156 for Return.
        const auto events = eventsOf(
            {static_cast<unsigned char>(code), static_cast<unsigned char>(code | 0x80)}, keyboard);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].key.kind, EventKind::Key);
        EXPECT_EQ(events[0].key.key, key);
        EXPECT_EQ(events[0].key.action, KeyAction::Press);
        EXPECT_EQ(events[1].key.key, key);
        EXPECT_EQ(events[1].key.action, KeyAction::Release);
    }
}

TEST(ConsoleKeycodes, KeycodesAbove127TakeThreeBytes) {
    // Keycode 200: 0 (with the release bit for a release), then 1 and 72,
    // each with bit 7 set.
    ConsoleKeyboard keyboard;
    ConsoleEvent event;
    std::size_t length = 0;
    const unsigned char press[] = {0x00, 0x81, 0xc8, 0x2a};
    // One or two bytes of the three-byte form must ask for more rather than decode a smaller
    // keycode. Here 0x81 carries 1 and 0xc8 carries 72, so 1 × 128 + 72 = 200.
    for (std::size_t cut : {1u, 2u}) {
        EXPECT_EQ(takeConsoleEvent(press, cut, keyboard, event, length), ConsoleDecode::NeedMore);
    }
    // Given four bytes it takes only three, leaving 0x2a for the next event.
    ASSERT_EQ(takeConsoleEvent(press, 4, keyboard, event, length), ConsoleDecode::Complete);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(event.key.codepoint, 200u);
    EXPECT_EQ(event.key.key, OtherKey);
    EXPECT_EQ(event.key.action, KeyAction::Press);
    const unsigned char release[] = {0x80, 0x81, 0xc8};
    ASSERT_EQ(takeConsoleEvent(release, 3, keyboard, event, length), ConsoleDecode::Complete);
    EXPECT_EQ(event.key.codepoint, 200u);
    EXPECT_EQ(event.key.action, KeyAction::Release);
    // The largest keycode the form holds.
    const unsigned char largest[] = {0x00, 0xff, 0xff};
    // 127 × 128 + 127 = 16383, the most two seven-bit bytes hold.
    ASSERT_EQ(takeConsoleEvent(largest, 3, keyboard, event, length), ConsoleDecode::Complete);
    EXPECT_EQ(event.key.codepoint, 16383u);
    EXPECT_EQ(takeConsoleEvent(largest, 0, keyboard, event, length), ConsoleDecode::NeedMore);
}

TEST(ConsoleKeycodes, AHeldKeyRepeatsAsPressesThatAreRepeats) {
    ConsoleKeyboard keyboard;
    // Pressing a key already held is a Repeat; after its release, the next one is a Press again.
    const auto events = eventsOf({106, 106, 106, 106 | 0x80, 106}, keyboard);
    ASSERT_EQ(events.size(), 5u);
    const KeyAction expected[] = {KeyAction::Press, KeyAction::Repeat, KeyAction::Repeat,
                                  KeyAction::Release, KeyAction::Press};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(events[i].key.action, expected[i]) << i;
    }
    // Through the tracker, as the game sees it: one press, held, then one more.
    KeyStateTracker tracker;
    resetKeyStates(tracker, false);
    int presses = 0;
    bool last = false;
    std::int64_t t = 0;
    for (const ConsoleEvent& event : events) {
        trackKeyEvent(tracker, event.key, t);
        // Each event is followed by 40 one-millisecond ticks, and every rise of Right counts once:
        // the repeats must keep it held without a drop, so only the two Presses count.
        for (int i = 0; i < 40; ++i, ++t) {
            advanceKeyStates(tracker, t);
            const bool down = keyStateDown(tracker, VK_RIGHT);
            presses += down && !last ? 1 : 0;
            last = down;
        }
    }
    EXPECT_EQ(presses, 2);
}

TEST(ConsoleKeycodes, TheControlKeysTheConsoleWouldHaveActedOn) {
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        ControlRequest control;
        int switchTo;
    };
    // Only the last event's request and target are checked. A control request needs Ctrl still
    // held without Alt, and a held repeat asks nothing again. Alt or AltGr (100) with F1 to F10
    // (59 to 68), F11 (87) or F12 (88) switches consoles; a release, or a digit, does not.
    const Case cases[] = {
        {"Ctrl+C", {29, 46}, ControlRequest::Interrupt, 0},
        {"right Ctrl+C", {97, 46}, ControlRequest::Interrupt, 0},
        {"Ctrl+\\", {29, 43}, ControlRequest::Quit, 0},
        {"Ctrl+Z", {29, 44}, ControlRequest::Suspend, 0},
        {"C alone", {46}, ControlRequest::None, 0},
        {"Ctrl released before C", {29, 29 | 0x80, 46}, ControlRequest::None, 0},
        {"Ctrl+Alt+C", {29, 56, 46}, ControlRequest::None, 0},
        {"Ctrl+C held: repeats ask nothing more", {29, 46, 46}, ControlRequest::None, 0},
        {"Alt+F1", {56, 59}, ControlRequest::None, 1},
        {"Alt+F2", {56, 60}, ControlRequest::None, 2},
        {"Alt+F10", {56, 68}, ControlRequest::None, 10},
        {"Alt+F11", {56, 87}, ControlRequest::None, 11},
        {"Ctrl+Alt+F12", {29, 56, 88}, ControlRequest::None, 12},
        {"AltGr+F3", {100, 61}, ControlRequest::None, 3},
        {"F2 alone", {60}, ControlRequest::None, 0},
        {"Alt+F2 released", {56, 60 | 0x80}, ControlRequest::None, 0},
        {"Alt+1", {56, 2}, ControlRequest::None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleKeyboard keyboard;
        const auto events = eventsOf(c.bytes, keyboard);
        // Every byte must decode to exactly one event.
        ASSERT_EQ(events.size(), c.bytes.size());
        EXPECT_EQ(events.back().control, c.control);
        EXPECT_EQ(events.back().switchToConsole, c.switchTo);
    }
}

TEST(ConsoleKeycodes, AGameKeyWithAModifierIsThatKeyWithIt) {
    // As on Windows: Space reads down while Ctrl+Space is held.
    ConsoleKeyboard keyboard;
    // Ctrl stays held throughout; Left Shift, pressed before Right, leaves Right's modifiers at
    // CtrlBit alone.
    const auto events = eventsOf({29, 57, 42, 106}, keyboard);
    EXPECT_EQ(events[1].key.key, VK_SPACE);
    EXPECT_EQ(events[1].key.modifiers, CtrlBit);
    EXPECT_EQ(events[3].key.key, VK_RIGHT);
    EXPECT_EQ(events[3].key.modifiers, CtrlBit);
}

} // namespace

/*
 * Tests console keyboard decoding. takeConsoleEvent turns keycode bytes into press, repeat and
 * release events, and a ConsoleKeymap says which keycodes are game keys or modifiers, and which
 * combinations ask for interrupt, quit or suspend or for a switch to another console.
 * ConsoleKeyboard carries the modifier and held-key state from one call to the next, so each case
 * starts with a fresh one. Keymaps come from defaultConsoleKeymap or are built from a plain and a
 * Ctrl table by consoleKeymapFrom. The last tests cover whether keycodes are read at all, and how
 * a console number is taken from a process stat line.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/key_codes.h"
#include "platform/posix/6_pieces/console_keycodes.h"
#include "platform/posix/6_pieces/key_state_tracker.h"

namespace {

// Keymap entries as the kernel hands them out: a type and a value.
constexpr std::uint16_t latin(int character) {
    // latin leaves the high byte zero, so latin(3) is 0x0003.
    return static_cast<std::uint16_t>(character);
}
constexpr std::uint16_t letter(char character) {
    // letter ORs the character into 0x0b00, so letter('c') is 0x0b63.
    return static_cast<std::uint16_t>(0x0b00 | character);
}
constexpr std::uint16_t unicode(int character) {
    // unicode XORs with 0xf000, so unicode(3) is 0xf003 and unicode(' ') is 0xf020.
    return static_cast<std::uint16_t>(0xf000 ^ character);
}
// The four modifier constants share the high byte 0x07 and differ only in the low byte. A later
// case shows that 0x0706 and 0x0707 also count as Ctrl.
constexpr std::uint16_t ctrlModifier = 0x0702;
constexpr std::uint16_t altModifier = 0x0703;
constexpr std::uint16_t altGrModifier = 0x0701;
constexpr std::uint16_t shiftModifier = 0x0700;
constexpr std::uint16_t capsLock = 0x0207;

// A map's plain and Ctrl tables: the modifiers where every map has them, and
// the entries given.
struct Tables {
    // Both tables start zeroed, so keycodes a case does not set hold 0. The "map leaves empty"
    // case shows that such a key reads as OtherKey.
    ConsoleKeymapTable plain = {};
    ConsoleKeymapTable ctrl = {};
};
Tables tablesWith(std::initializer_list<std::pair<int, std::uint16_t>> plain,
                  std::initializer_list<std::pair<int, std::uint16_t>> ctrl) {
    Tables tables;
    // Every table gets Ctrl at 29 and 97, Alt at 56 and AltGr at 100, which the cases' byte
    // sequences use. The given entries are written afterwards, so a case can override these, as
    // "Ctrl's key made something else" does at 29.
    tables.plain[29] = ctrlModifier;
    tables.plain[97] = ctrlModifier;
    tables.plain[56] = altModifier;
    tables.plain[100] = altGrModifier;
    for (const auto& [code, value] : plain) {
        tables.plain[code] = value;
    }
    for (const auto& [code, value] : ctrl) {
        tables.ctrl[code] = value;
    }
    return tables;
}

// Decodes events until the bytes are used up or a decode is not Complete. A trailing partial
// sequence is dropped silently, so callers check the event count. length says how many bytes each
// event took: one for a small keycode, three for one above 127.
std::vector<ConsoleEvent> eventsOf(const std::vector<unsigned char>& bytes,
                                   ConsoleKeyboard& keyboard,
                                   const ConsoleKeymap& keymap = defaultConsoleKeymap()) {
    std::vector<ConsoleEvent> events;
    std::size_t at = 0;
    while (at < bytes.size()) {
        ConsoleEvent event;
        std::size_t length = 0;
        if (takeConsoleEvent(bytes.data() + at, bytes.size() - at, keymap, keyboard, event,
                             length) != ConsoleDecode::Complete) {
            break;
        }
        events.push_back(event);
        at += length;
    }
    return events;
}

// Each game key is checked at its default keycode. Both 28 and 96 give VK_RETURN, and 30 stands
// for a key that is no game key.
TEST(ConsoleKeycodes, EveryGameKeyPressedAndReleased) {
    const std::pair<int, std::int32_t> keys[] = {
        {1, VK_ESCAPE}, {15, VK_TAB},    {28, VK_RETURN}, {96, VK_RETURN},
        {57, VK_SPACE}, {42, VK_LSHIFT}, {54, VK_RSHIFT}, {103, VK_UP},
        {105, VK_LEFT}, {106, VK_RIGHT}, {108, VK_DOWN},  {30, OtherKey},
    };
    for (const auto& [code, key] : keys) {
        SCOPED_TRACE(code);
        ConsoleKeyboard keyboard;
        // A byte is a keycode; with bit 7 set (code | 0x80), the same keycode is released. For
        // example, 1 presses Escape and 0x81 releases it.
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
    const ConsoleKeymap keymap = defaultConsoleKeymap();
    ConsoleKeyboard keyboard;
    ConsoleEvent event;
    std::size_t length = 0;
    // The fourth byte starts a following event: with four bytes available, the decoder still takes
    // only three.
    const unsigned char press[] = {0x00, 0x81, 0xc8, 0x2a};
    // Cutting the input after one or two bytes yields NeedMore rather than a wrong event.
    for (std::size_t cut : {1u, 2u}) {
        EXPECT_EQ(takeConsoleEvent(press, cut, keymap, keyboard, event, length),
                  ConsoleDecode::NeedMore);
    }
    ASSERT_EQ(takeConsoleEvent(press, 4, keymap, keyboard, event, length), ConsoleDecode::Complete);
    EXPECT_EQ(length, 3u);
    // With bit 7 cleared, 0x81 and 0xc8 give 1 and 72, and 1 * 128 + 72 = 200.
    EXPECT_EQ(event.key.codepoint, 200u);
    EXPECT_EQ(event.key.key, OtherKey);
    EXPECT_EQ(event.key.action, KeyAction::Press);
    const unsigned char release[] = {0x80, 0x81, 0xc8};
    ASSERT_EQ(takeConsoleEvent(release, 3, keymap, keyboard, event, length),
              ConsoleDecode::Complete);
    EXPECT_EQ(event.key.codepoint, 200u);
    EXPECT_EQ(event.key.action, KeyAction::Release);
    // The largest keycode the form holds.
    const unsigned char largest[] = {0x00, 0xff, 0xff};
    ASSERT_EQ(takeConsoleEvent(largest, 3, keymap, keyboard, event, length),
              ConsoleDecode::Complete);
    // 0xff and 0xff give 127 and 127, and 127 * 128 + 127 = 16383.
    EXPECT_EQ(event.key.codepoint, 16383u);
    // With no bytes at all, the result is NeedMore as well.
    EXPECT_EQ(takeConsoleEvent(largest, 0, keymap, keyboard, event, length),
              ConsoleDecode::NeedMore);
}

TEST(ConsoleKeycodes, AHeldKeyRepeatsAsPressesThatAreRepeats) {
    ConsoleKeyboard keyboard;
    // 106 is Right. Further presses without a release come out as Repeat, and a press after the
    // release is a new Press.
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
    // Each event is fed at time t, and the tracker is then advanced over 40 ticks while up-edges
    // of Right are counted. Repeats keep Right down without making a new edge, so only the two
    // presses count.
    for (const ConsoleEvent& event : events) {
        trackKeyEvent(tracker, event.key, t);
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
    // Only the last event of each sequence is checked: a request is asked on the key press made
    // while Ctrl, Alt or AltGr is still down.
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
        // The keys on either side of the function keys' ranges.
        {"Alt+Num Lock", {56, 69}, ControlRequest::None, 0},
        {"Alt+Scroll Lock", {56, 70}, ControlRequest::None, 0},
        {"Alt+F12's neighbour", {56, 89}, ControlRequest::None, 0},
        {"Alt+Caps Lock", {56, 58}, ControlRequest::None, 0},
        {"Alt+keypad 7", {56, 71}, ControlRequest::None, 0},
        {"Alt+the key below F11", {56, 86}, ControlRequest::None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleKeyboard keyboard;
        const auto events = eventsOf(c.bytes, keyboard);
        // Every byte here decodes to one event, so a smaller count means the decoder stopped early
        // and the last event checked would be the wrong one.
        ASSERT_EQ(events.size(), c.bytes.size());
        EXPECT_EQ(events.back().control, c.control);
        EXPECT_EQ(events.back().switchToConsole, c.switchTo);
    }
}

TEST(ConsoleKeycodes, AGameKeyWithAModifierIsThatKeyWithIt) {
    // As on Windows: Space reads down while Ctrl+Space is held.
    ConsoleKeyboard keyboard;
    // Left Shift, keycode 42, is held when Right is pressed, yet only CtrlBit is expected: Shift
    // adds nothing to modifiers.
    const auto events = eventsOf({29, 57, 42, 106}, keyboard);
    EXPECT_EQ(events[1].key.key, VK_SPACE);
    EXPECT_EQ(events[1].key.modifiers, CtrlBit);
    EXPECT_EQ(events[3].key.key, VK_RIGHT);
    EXPECT_EQ(events[3].key.modifiers, CtrlBit);
}

// Control requests follow the map's Ctrl table, not fixed keycodes. In the us case, the key whose
// Ctrl entry is 3 asks Interrupt, 0x1a asks Suspend and 0x1c asks Quit, and the other maps move
// those entries to other keys.
TEST(ConsoleKeycodes, CtrlCAndCtrlZAreWhereTheMapPutsThem) {
    // The letters of each map where a US keyboard has C, Z and the keys they
    // moved to, with the entries these maps give them under Ctrl.
    struct Case {
        const char* map;
        Tables tables;
        int interrupt, suspend, quit; // the keys that ask these
        std::vector<int> askNothing;  // where a US keyboard has C, Z or \.
    };
    constexpr std::uint16_t hole = 0x0200; // an entry that types nothing
    // In de-latin1, the Ctrl entry at 43 is a hole, so Ctrl with that key asks nothing, and quit
    // comes only from 99. Dvorak shows that keycode 46 asks nothing once its Ctrl entry is another
    // character.
    const Case cases[] = {
        {"us",
         tablesWith({{46, letter('c')}, {44, letter('z')}},
                    {{46, latin(3)}, {44, latin(0x1a)}, {43, latin(0x1c)}}),
         46,
         44,
         43,
         {}},
        // QWERTZ: Z and Y change places; ^\ only on Print Screen.
        {"de-latin1",
         tablesWith(
             {{21, letter('z')}, {44, letter('y')}, {43, latin('#')}},
             {{46, latin(3)}, {21, latin(0x1a)}, {44, latin(0x19)}, {43, hole}, {99, latin(0x1c)}}),
         46,
         21,
         99,
         {44, 43}},
        // AZERTY: Z on the US W, W on the US Z.
        {"fr-latin1",
         tablesWith({{17, letter('z')}, {44, letter('w')}},
                    {{46, latin(3)}, {17, latin(0x1a)}, {44, latin(0x17)}, {43, latin(0x1c)}}),
         46,
         17,
         43,
         {44}},
        // Dvorak: C on the US I, Z on the US slash, J on the US C.
        {"dvorak",
         tablesWith(
             {{23, letter('c')}, {53, letter('z')}, {46, letter('j')}, {44, latin(';')}},
             {{23, latin(3)}, {53, latin(0x1a)}, {46, latin(0x0a)}, {44, hole}, {43, latin(0x1c)}}),
         23,
         53,
         43,
         {46, 44}},
        // A map loaded as Unicode gives its characters so.
        {"unicode entries",
         tablesWith({}, {{46, unicode(3)}, {44, unicode(0x1a)}, {43, unicode(0x1c)}}),
         46,
         44,
         43,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        const ConsoleKeymap keymap = consoleKeymapFrom(c.tables.plain, c.tables.ctrl);
        // Each request is checked with both Ctrl keycodes, 29 and 97, and the same key pressed
        // without Ctrl must ask nothing.
        const std::pair<int, ControlRequest> asks[] = {{c.interrupt, ControlRequest::Interrupt},
                                                       {c.suspend, ControlRequest::Suspend},
                                                       {c.quit, ControlRequest::Quit}};
        for (const auto& [code, request] : asks) {
            for (int ctrlKey : {29, 97}) {
                ConsoleKeyboard keyboard;
                const auto events = eventsOf(
                    {static_cast<unsigned char>(ctrlKey), static_cast<unsigned char>(code)},
                    keyboard, keymap);
                EXPECT_EQ(events.back().control, request) << "Ctrl " << ctrlKey << " + " << code;
            }
            ConsoleKeyboard keyboard;
            EXPECT_EQ(eventsOf({static_cast<unsigned char>(code)}, keyboard, keymap).back().control,
                      ControlRequest::None)
                << code << " alone";
        }
        // askNothing lists positions that ask on the us map but not under this one; each is
        // pressed with Ctrl 29.
        for (int code : c.askNothing) {
            ConsoleKeyboard keyboard;
            EXPECT_EQ(
                eventsOf({29, static_cast<unsigned char>(code)}, keyboard, keymap).back().control,
                ControlRequest::None)
                << "Ctrl + " << code;
        }
    }
}

TEST(ConsoleKeycodes, TheGameKeysAndModifiersFollowTheMap) {
    struct Case {
        const char* what;
        Tables tables;
        std::vector<unsigned char> bytes;
        std::int32_t key;        // of the last event
        std::uint32_t modifiers; // with it
        ControlRequest control;
    };
    // Game keys and modifiers come from the map entries, not from keycodes. Caps Lock mapped to
    // latin(0x1b) reads as Escape, while keycode 1 given the Caps Lock entry reads as OtherKey.
    // "arrows moved" releases 30 before pressing 31, so the last event is a fresh Down. With AltGr
    // down, Ctrl+C reports CtrlBit | AltBit and asks nothing.
    const Case cases[] = {
        {"Caps Lock made Escape",
         tablesWith({{58, latin(0x1b)}, {1, capsLock}}, {}),
         {58},
         VK_ESCAPE,
         0,
         ControlRequest::None},
        {"...and Escape's key made Caps Lock",
         tablesWith({{58, latin(0x1b)}, {1, capsLock}}, {}),
         {1},
         OtherKey,
         0,
         ControlRequest::None},
        {"Escape, Tab and Space as Unicode",
         tablesWith({{30, unicode(0x1b)}}, {}),
         {30},
         VK_ESCAPE,
         0,
         ControlRequest::None},
        {"Tab", tablesWith({{30, latin('\t')}}, {}), {30}, VK_TAB, 0, ControlRequest::None},
        {"Space as Unicode",
         tablesWith({{30, unicode(' ')}}, {}),
         {30},
         VK_SPACE,
         0,
         ControlRequest::None},
        {"Enter", tablesWith({{30, 0x0201}}, {}), {30}, VK_RETURN, 0, ControlRequest::None},
        {"the keypad's Enter",
         tablesWith({{30, 0x030e}}, {}),
         {30},
         VK_RETURN,
         0,
         ControlRequest::None},
        {"arrows moved",
         tablesWith({{30, 0x0603}, {31, 0x0600}}, {}),
         {30, 30 | 0x80, 31},
         VK_DOWN,
         0,
         ControlRequest::None},
        {"Left arrow", tablesWith({{30, 0x0601}}, {}), {30}, VK_LEFT, 0, ControlRequest::None},
        {"Right arrow", tablesWith({{30, 0x0602}}, {}), {30}, VK_RIGHT, 0, ControlRequest::None},
        {"a key the map leaves empty", tablesWith({}, {}), {1}, OtherKey, 0, ControlRequest::None},
        {"a letter is no game key",
         tablesWith({{57, letter('a')}}, {}),
         {57},
         OtherKey,
         0,
         ControlRequest::None},
        // Entries of other types whose value is a game key's character.
        {"F10", tablesWith({{30, 0x0109}}, {}), {30}, OtherKey, 0, ControlRequest::None},
        {"Console 28", tablesWith({{30, 0x051b}}, {}), {30}, OtherKey, 0, ControlRequest::None},
        {"F33", tablesWith({{30, 0x0120}}, {}), {30}, OtherKey, 0, ControlRequest::None},
        {"keypad 3 under Ctrl",
         tablesWith({}, {{30, 0x0303}}),
         {29, 30},
         OtherKey,
         CtrlBit,
         ControlRequest::None},
        {"a fifth cursor entry",
         tablesWith({{30, 0x0604}}, {}),
         {30},
         OtherKey,
         0,
         ControlRequest::None},
        {"Caps Lock made Ctrl",
         tablesWith({{58, ctrlModifier}}, {{46, latin(3)}}),
         {58, 46},
         OtherKey,
         CtrlBit,
         ControlRequest::Interrupt},
        {"Ctrl's key made something else",
         tablesWith({{29, capsLock}}, {{46, latin(3)}}),
         {29, 46},
         OtherKey,
         0,
         ControlRequest::None},
        {"AltGr blocks Ctrl+C",
         tablesWith({}, {{46, latin(3)}}),
         {29, 100, 46},
         OtherKey,
         CtrlBit | AltBit,
         ControlRequest::None},
        {"the left and the right Ctrl of a map",
         tablesWith({{58, 0x0706}, {59, 0x0707}}, {}),
         {58, 59},
         OtherKey,
         CtrlBit,
         ControlRequest::None},
        {"a Shift of the map is no Ctrl",
         tablesWith({{58, shiftModifier}}, {{46, latin(3)}}),
         {58, 46},
         OtherKey,
         0,
         ControlRequest::None},
        {"Ctrl released",
         tablesWith({}, {{46, latin(3)}}),
         {29, 29 | 0x80, 46},
         OtherKey,
         0,
         ControlRequest::None},
        {"the Shift keys by their keycodes",
         tablesWith({{42, shiftModifier}, {54, shiftModifier}}, {}),
         {42},
         VK_LSHIFT,
         0,
         ControlRequest::None},
        {"...the right one too",
         tablesWith({{42, shiftModifier}, {54, shiftModifier}}, {}),
         {54},
         VK_RSHIFT,
         0,
         ControlRequest::None},
        {"a keycode above the map's",
         tablesWith({}, {}),
         {0, 0x82, 0x80},
         OtherKey,
         0,
         ControlRequest::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ConsoleKeymap keymap = consoleKeymapFrom(c.tables.plain, c.tables.ctrl);
        ConsoleKeyboard keyboard;
        const auto events = eventsOf(c.bytes, keyboard, keymap);
        // Every case expects at least one event; an empty list would mean the bytes did not
        // decode.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().key.key, c.key);
        EXPECT_EQ(events.back().key.modifiers, c.modifiers);
        EXPECT_EQ(events.back().control, c.control);
    }
}

// The fallback must match, entry by entry, a keymap built from these US tables, for gameKey,
// modifier and underCtrl at every keycode below consoleKeymapKeys.
TEST(ConsoleKeycodes, TheKernelsOwnMapHasTheUsPositions) {
    // What a console whose map cannot be read falls back to, the same as
    // the US tables read from a console.
    const ConsoleKeymap fallback = defaultConsoleKeymap();
    // The Ctrl table puts 0x1c at keycodes 5, 43 and 99, so the fallback must ask Quit from each
    // of those keys as well.
    const Tables us = tablesWith({{1, latin(0x1b)},
                                  {15, latin('\t')},
                                  {28, 0x0201},
                                  {57, latin(' ')},
                                  {96, 0x030e},
                                  {103, 0x0603},
                                  {105, 0x0601},
                                  {106, 0x0602},
                                  {108, 0x0600},
                                  {46, letter('c')}},
                                 {{46, latin(3)},
                                  {44, latin(0x1a)},
                                  {5, latin(0x1c)},
                                  {43, latin(0x1c)},
                                  {99, latin(0x1c)}});
    const ConsoleKeymap read = consoleKeymapFrom(us.plain, us.ctrl);
    for (int code = 0; code < consoleKeymapKeys; ++code) {
        SCOPED_TRACE(code);
        EXPECT_EQ(fallback.gameKey[code], read.gameKey[code]);
        EXPECT_EQ(fallback.modifier[code], read.modifier[code]);
        EXPECT_EQ(fallback.underCtrl[code], read.underCtrl[code]);
    }
}

TEST(ConsoleKeycodes, KeycodesAreReadOnlyFromAKeyboardFoundTyping) {
    struct Case {
        int modeFound;
        int consoleNumber;
        const char* turnOff; // QUORVEL_NO_RAW_KEYBOARD
        bool readKeycodes;
    };
    // Keycodes are read only from the Unicode or Xlate modes found on consoles 1, 2 or 63, and
    // only while the setting is unset, empty or "0". Console 0, any other setting such as "1" or
    // "yes", and the raw, off or unknown modes all turn reading off.
    const Case cases[] = {
        {keyboardMode::Unicode, 1, nullptr, true},
        {keyboardMode::Xlate, 1, nullptr, true},
        {keyboardMode::Unicode, 63, nullptr, true},
        {keyboardMode::Unicode, 0, nullptr, false},
        {keyboardMode::Xlate, 2, "1", false},
        {keyboardMode::Unicode, 2, "1", false},
        {keyboardMode::Unicode, 2, "yes", false},
        {keyboardMode::Unicode, 2, "0", true},
        {keyboardMode::Unicode, 2, "", true},
        // Another program's raw keyboard, or none: left alone.
        {keyboardMode::MediumRaw, 1, nullptr, false},
        {keyboardMode::Raw, 1, nullptr, false},
        {keyboardMode::Off, 1, nullptr, false},
        {7, 1, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.modeFound << " on " << c.consoleNumber << " with "
                                        << (c.turnOff != nullptr ? c.turnOff : "nothing"));
        const ConsoleSetUp setUp = consoleSetUpFor(c.modeFound, c.consoleNumber, c.turnOff);
        EXPECT_EQ(setUp.readKeycodes, c.readKeycodes);
        // What is given back is the mode found.
        EXPECT_EQ(setUp.modeToGiveBack, c.modeFound);
    }
}

TEST(ConsoleKeycodes, TheConsoleATerminalIsFromItsDeviceNumber) {
    // The seventh field of a /proc stat line is the terminal's device number. 1025 is 4 * 256 + 1,
    // console 1, and 1087 is minor 63. Minors 0 and 64, major 136, no terminal, a cut-short line
    // and a line with no name all give 0.
    const std::pair<const char*, int> cases[] = {
        {"812 (sh) S 1 812 812 1025 812 4194560 0", 1},      // 4:1, tty1
        {"812 (sh ) S 1 812 812 1025 812 0", 1},             // a name ending in a space
        {"812 (sh) S 1 812 812 1087 812 4194560 0", 63},     // 4:63, tty63
        {"812 (sh) S 1 812 812 1088 812 0", 0},              // 4:64, ttyS0
        {"812 (sh) S 1 812 812 1024 812 0", 0},              // 4:0, tty0: no console of its own
        {"812 (sh) S 1 812 812 34816 812 0", 0},             // 136:0, a pseudo-terminal
        {"812 (sh) S 1 812 812 0 -1 0", 0},                  // no terminal
        {"812 (a) S 1 2 3 4 (b) S 1 812 812 1026 812 0", 2}, // a name with ") " in it
        {"812 (sh) S 1 812 812", 0},                         // cut short
        {"no name", 0},
    };
    // The name ends at the last ") ", so a name that itself contains ") " still finds the device
    // number 1026, giving console 2.
    for (const auto& [text, console] : cases) {
        EXPECT_EQ(consoleNumberFromStat(text), console) << text;
    }
}

} // namespace

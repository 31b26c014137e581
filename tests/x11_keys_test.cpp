/*
 * Tests the X11 key layer on plain data, with no X server needed. DISPLAY strings are sorted into
 * local and remote. A keyboard mapping, given as keysyms per keycode from a first keycode, becomes
 * a table from keycode to the game's virtual key. A 32-byte keymap of pressed keycodes is then
 * read through that table into keys down. A chain of windows from the focus upward is judged to be
 * the game's terminal or not.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/key_codes.h"
#include "platform/posix/x11_keys.h"

namespace {

// Only a bare display number, optionally followed by a screen, counts as local, with or without a
// unix prefix or a socket path before the colon. Any host name or address, including localhost,
// does not count, and neither does a missing or non-numeric number.
TEST(X11Keys, OnlyADisplayOnThisMachineIsAsked) {
    const std::pair<const char*, bool> cases[] = {
        {":0", true},
        {":1", true},
        {":10.0", true},
        {"unix:0", true},
        {"unix:3.1", true},
        {"/tmp/.X11-unix/X0", true},
        {"/private/tmp/com.apple.launchd.x/org.xquartz:0", true},
        {"localhost:10.0", false}, // ssh -X
        {"host.example:0", false},
        {"127.0.0.1:0", false},
        {"[::1]:0", false},
        {"", false},
        {":", false},
        {":x", false},
        {":0.", false},
        {"unix:", false},
        {"unixish:0", false},
    };
    for (const auto& [display, local] : cases) {
        SCOPED_TRACE(display);
        EXPECT_EQ(displayIsLocal(display), local);
    }
    // A null DISPLAY counts as not local.
    EXPECT_FALSE(displayIsLocal(nullptr));
}

// A keyboard mapping as X gives it: from keycode 8, two keysyms each.
std::vector<std::uint32_t> mappingWith(std::vector<std::pair<int, std::uint32_t>> keys,
                                       int perKeycode = 2) {
    // One row per keycode from 8 to 255, 248 rows in all, and only each row's first column is
    // filled. With two columns, keycode 9's first keysym goes at index (9 - 8) * 2 = 2.
    std::vector<std::uint32_t> keysyms(static_cast<std::size_t>((256 - 8) * perKeycode), 0);
    for (const auto& [keycode, symbol] : keys) {
        keysyms[static_cast<std::size_t>((keycode - 8) * perKeycode)] = symbol;
    }
    return keysyms;
}

TEST(X11Keys, TheGamesKeycodesComeFromTheKeyboardMapping) {
    // The keycodes of a us layout, and the keypad's arrows and Enter.
    std::vector<std::uint32_t> keysyms = mappingWith({
        {9, keysym::Escape},
        {23, keysym::Tab},
        {36, keysym::Return},
        {65, keysym::Space},
        {113, keysym::Left},
        {111, keysym::Up},
        {114, keysym::Right},
        {116, keysym::Down},
        {50, keysym::ShiftLeft},
        {62, keysym::ShiftRight},
        {83, keysym::KeypadLeft},
        {104, keysym::KeypadEnter},
        {38, 'a'},
    });
    // Tab's Shift column, at index 31, holds another keysym, yet the expected result below is
    // still VK_TAB for keycode 23.
    keysyms[static_cast<std::size_t>((23 - 8) * 2 + 1)] = keysym::LeftTab;
    const GameKeycodes codes = gameKeycodesFrom(8, 2, keysyms.data(), keysyms.size());
    // The keypad arrows and Enter map to the same virtual keys as the main ones. A letter maps to
    // 0, and keycodes 8 and 255, left unmapped at both ends, also map to 0.
    const std::pair<int, std::int32_t> expected[] = {
        {9, VK_ESCAPE}, {23, VK_TAB},     {36, VK_RETURN}, {65, VK_SPACE},  {113, VK_LEFT},
        {111, VK_UP},   {114, VK_RIGHT},  {116, VK_DOWN},  {50, VK_LSHIFT}, {62, VK_RSHIFT},
        {83, VK_LEFT},  {104, VK_RETURN}, {38, 0},         {8, 0},          {255, 0},
    };
    for (const auto& [keycode, key] : expected) {
        SCOPED_TRACE(keycode);
        EXPECT_EQ(codes.virtualKey[keycode], key);
    }
}

TEST(X11Keys, OnlyTheFirstTwoColumnsCountAndTheKeyAloneComesFirst) {
    // Four keysyms a keycode: a layout's third and fourth columns (AltGr)
    // make no key the game's.
    std::vector<std::uint32_t> keysyms((256 - 8) * 4, 0);
    // Row start is (keycode - 8) * 4, so the offsets +2, +1 and +0 pick the AltGr column, the
    // Shift column and the bare key.
    keysyms[(40 - 8) * 4 + 2] = keysym::Left;  // AltGr column: not Left
    keysyms[(41 - 8) * 4 + 1] = keysym::Right; // with Shift: still Right
    keysyms[(42 - 8) * 4 + 0] = keysym::Up;
    keysyms[(42 - 8) * 4 + 1] = keysym::Down; // the key alone wins
    const GameKeycodes codes = gameKeycodesFrom(8, 4, keysyms.data(), keysyms.size());
    EXPECT_EQ(codes.virtualKey[40], 0);
    EXPECT_EQ(codes.virtualKey[41], VK_RIGHT);
    EXPECT_EQ(codes.virtualKey[42], VK_UP);
    // A mapping cut short, or with no column, maps what it has and no more.
    EXPECT_EQ(gameKeycodesFrom(8, 0, keysyms.data(), keysyms.size()).virtualKey[42], 0);
    // Keycode 42's row runs from index 136 to 139. A length of 139 still covers its first column
    // at 136, yet nothing is mapped, because only whole rows are read. At 140 the row is complete
    // and maps to VK_UP.
    EXPECT_EQ(gameKeycodesFrom(8, 4, keysyms.data(), (42 - 8) * 4 + 3).virtualKey[42], 0);
    EXPECT_EQ(gameKeycodesFrom(8, 4, keysyms.data(), (42 - 8) * 4 + 4).virtualKey[42], VK_UP);
}

TEST(X11Keys, TheKeymapsBitsAreKeycodes) {
    GameKeycodes codes;
    codes.virtualKey[50] = VK_LSHIFT;
    codes.virtualKey[62] = VK_RSHIFT;
    codes.virtualKey[9] = VK_ESCAPE;
    codes.virtualKey[255] = VK_DOWN;
    std::uint8_t keymap[32] = {};
    // Keycode k is bit k % 8 of byte k / 8. For example, 50 is byte 6, bit 2, and 255 is byte 31,
    // bit 7. Keycode 38 is set too, but its table entry is 0, so no key shows down for it.
    keymap[50 / 8] |= 1 << (50 % 8);
    keymap[255 / 8] |= 1 << (255 % 8);
    keymap[38 / 8] |= 1 << (38 % 8); // not a game key
    const KeysDown keys = keysDownIn(keymap, codes);
    EXPECT_TRUE(keys.down[VK_LSHIFT]);
    EXPECT_FALSE(keys.down[VK_RSHIFT]);
    EXPECT_FALSE(keys.down[VK_ESCAPE]);
    EXPECT_TRUE(keys.down[VK_DOWN]);
    EXPECT_FALSE(keys.down[0]);
}

TEST(X11Keys, WhetherTheFocusIsOnTheGamesTerminal) {
    const pid_t ancestors[] = {4000, 3000, 1};
    WindowLink child{11, false, 0, false};
    WindowLink topLevel{10, true, 0, false};
    WindowLink frame{9, false, 0, false};
    WindowLink gnome{20, true, 3000, true};      // an ancestor's window, on this machine
    WindowLink elsewhere{30, true, 3000, false}; // the same pid, another machine's
    struct Case {
        const char* what;
        std::vector<WindowLink> chain;
        std::uint32_t terminalTopLevel;
        bool ours;
    };
    // Each chain starts at the focused window. A terminalTopLevel of 0 stands for no WINDOWID. In
    // that case a window counts only if its pid is among the ancestors and it is flagged as on
    // this machine.
    const Case cases[] = {
        {"WINDOWID's window itself", {topLevel, frame}, 10, true},
        {"a child of it (xfce4-terminal)", {child, topLevel, frame}, 10, true},
        {"another window", {WindowLink{40, true, 0, false}}, 10, false},
        {"no window manager: the window below the root",
         {child, WindowLink{10, false, 0, false}},
         10,
         true},
        {"no focus at all", {}, 10, false},
        {"GNOME Terminal: no WINDOWID, an ancestor's window", {child, gnome}, 0, true},
        {"an ancestor's pid on another machine", {elsewhere}, 0, false},
        {"no WINDOWID and nobody's window", {topLevel}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(focusIsOurs(c.chain.data(), c.chain.size(), c.terminalTopLevel, ancestors, 3),
                  c.ours);
    }
    // The top level found is window 10, the first link flagged with true in the second field, not
    // the child window 12 that WINDOWID names. An empty chain gives 0.
    const WindowLink mlterm[] = {WindowLink{12, false, 0, false}, topLevel}; // WINDOWID a child
    EXPECT_EQ(clientTopLevel(mlterm, 2), 10u);
    EXPECT_EQ(clientTopLevel(nullptr, 0), 0u);
}

} // namespace

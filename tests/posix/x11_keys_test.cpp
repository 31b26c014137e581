/*
 * Checks the X11 keyboard helpers against hand-built cases: which DISPLAY strings count as local,
 * how a keysym table becomes a keycode-to-virtual-key array, how a 32-byte keymap becomes keys
 * down, which window chains and owners make a window the game's, where keyboard focus lands, how
 * the Shift keys follow state events, and the timing rules for a look. Most tests run a table of
 * cases, each under SCOPED_TRACE so a failure names its row. The tests of awaitAnswer and
 * lookIsNews instead step one shared state object through rows in order, so each row depends on
 * the rows before it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/key_codes.h"
#include "platform/posix/6_pieces/x11_keys.h"

namespace {

// Accepted forms are a bare ":n" with an optional ".screen", "unix:n" and an absolute socket path.
// Any host name is refused, loopback addresses included, and so are empty, malformed and null
// input.
TEST(X11Keys, OnlyADisplayOnThisMachineIsAsked) {
    // ":0." and "unix:" show that a separator must be followed by digits, and "unixish:0" shows
    // that the unix prefix must end right at the colon.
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
    // A null pointer must give false, the same as an empty string.
    EXPECT_FALSE(displayIsLocal(nullptr));
}

// A keyboard mapping as X gives it: from keycode 8, two keysyms each.
std::vector<std::uint32_t> mappingWith(std::vector<std::pair<int, std::uint32_t>> keys,
                                       int perKeycode = 2) {
    // Rows cover keycodes 8 through 255, perKeycode keysyms each, all zero; with the default of 2
    // that is (256 - 8) * 2 = 496 entries.
    std::vector<std::uint32_t> keysyms(static_cast<std::size_t>((256 - 8) * perKeycode), 0);
    for (const auto& [keycode, symbol] : keys) {
        // Only column 0 of a keycode's row is set: keycode 9 with two columns lands at index (9 -
        // 8) * 2 = 2.
        keysyms[static_cast<std::size_t>((keycode - 8) * perKeycode)] = symbol;
    }
    return keysyms;
}

// A keycode maps when its column 0 holds a game keysym. The keypad arrow and keypad Enter fold
// into the plain VK_LEFT and VK_RETURN, a letter maps to 0, and unset keycodes stay 0, the ends 8
// and 255 included.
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
    // Index (23 - 8) * 2 + 1 = 31 is keycode 23's shifted column; keycode 23 is still expected as
    // VK_TAB.
    keysyms[static_cast<std::size_t>((23 - 8) * 2 + 1)] = keysym::LeftTab;
    // The arguments are the first keycode (8), the keysyms per keycode (2), the table and its
    // length in entries.
    const GameKeycodes codes = gameKeycodesFrom(8, 2, keysyms.data(), keysyms.size());
    const std::pair<int, std::int32_t> expected[] = {
        {9, VK_ESCAPE}, {23, VK_TAB},     {36, VK_RETURN}, {65, VK_SPACE},  {113, VK_LEFT},
        {111, VK_UP},   {114, VK_RIGHT},  {116, VK_DOWN},  {50, VK_LSHIFT}, {62, VK_RSHIFT},
        {83, VK_LEFT},  {104, VK_RETURN}, {38, 0},         {8, 0},          {255, 0},
    };
    for (const auto& [keycode, key] : expected) {
        SCOPED_TRACE(keycode);
        // virtualKey is indexed by the raw keycode, so it must reach index 255.
        EXPECT_EQ(codes.virtualKey[keycode], key);
    }
}

TEST(X11Keys, OnlyTheFirstTwoColumnsCountAndTheKeyAloneComesFirst) {
    // Four keysyms a keycode: a layout's third and fourth columns (AltGr)
    // make no key the game's.
    std::vector<std::uint32_t> keysyms((256 - 8) * 4, 0);
    // (40 - 8) * 4 + 2 = 130 is keycode 40's third column, which must not make it a game key.
    keysyms[(40 - 8) * 4 + 2] = keysym::Left;  // AltGr column: not Left
    // A game keysym found only in column 1 still maps, so both of the first two columns are read.
    keysyms[(41 - 8) * 4 + 1] = keysym::Right; // with Shift: still Right
    keysyms[(42 - 8) * 4 + 0] = keysym::Up;
    // With game keysyms in both columns, column 0's Up is expected over column 1's Down.
    keysyms[(42 - 8) * 4 + 1] = keysym::Down; // the key alone wins
    const GameKeycodes codes = gameKeycodesFrom(8, 4, keysyms.data(), keysyms.size());
    EXPECT_EQ(codes.virtualKey[40], 0);
    EXPECT_EQ(codes.virtualKey[41], VK_RIGHT);
    EXPECT_EQ(codes.virtualKey[42], VK_UP);
    // A mapping cut short, or with no column, maps what it has and no more.
    EXPECT_EQ(gameKeycodesFrom(8, 0, keysyms.data(), keysyms.size()).virtualKey[42], 0);
    // Keycode 42's row is indices 136 to 139. A length of (42 - 8) * 4 + 3 = 139 stops one entry
    // short, so keycode 42 stays 0 even though its Up at index 136 lies inside the table; only a
    // whole row is read.
    EXPECT_EQ(gameKeycodesFrom(8, 4, keysyms.data(), (42 - 8) * 4 + 3).virtualKey[42], 0);
    // At 140 entries the row is whole, and Up at index 136 is taken.
    EXPECT_EQ(gameKeycodesFrom(8, 4, keysyms.data(), (42 - 8) * 4 + 4).virtualKey[42], VK_UP);
}

// Bit k of the keymap stands for keycode k: byte k / 8, bit k % 8, so keycode 50 is byte 6, bit 2.
// keysDownIn turns each set bit into the virtual key that codes maps it to.
TEST(X11Keys, TheKeymapsBitsAreKeycodes) {
    GameKeycodes codes;
    codes.virtualKey[50] = VK_LSHIFT;
    codes.virtualKey[62] = VK_RSHIFT;
    codes.virtualKey[9] = VK_ESCAPE;
    codes.virtualKey[255] = VK_DOWN;
    std::uint8_t keymap[32] = {};
    keymap[50 / 8] |= 1 << (50 % 8);
    // Keycode 255 is byte 31, bit 7, the last bit of the 32 bytes.
    keymap[255 / 8] |= 1 << (255 % 8);
    // Keycode 38 maps to 0; down[0] staying false (checked below) shows that an unmapped bit sets
    // nothing.
    keymap[38 / 8] |= 1 << (38 % 8); // not a game key
    const KeysDown keys = keysDownIn(keymap, codes);
    EXPECT_TRUE(keys.down[VK_LSHIFT]);
    EXPECT_FALSE(keys.down[VK_RSHIFT]);
    // Escape is mapped but its bit is clear, so it must not be down.
    EXPECT_FALSE(keys.down[VK_ESCAPE]);
    EXPECT_TRUE(keys.down[VK_DOWN]);
    EXPECT_FALSE(keys.down[0]);
}

// A chain runs from a window outward toward the root, each link marked by whether it carries
// WM_STATE. clientTopLevel gives the first marked link's id; with no marked link it gives the last
// link, the window just below the root; with an empty chain it gives 0.
TEST(X11Keys, TheClientTopLevelIsTheNearestWindowWithWmState) {
    const WindowLink child{11, false};
    const WindowLink topLevel{10, true};
    const WindowLink frame{9, false};
    const WindowLink chain[] = {child, topLevel, frame};
    EXPECT_EQ(clientTopLevel(chain, 3), 10u);
    // The starting window is a child of the top level, one link below it.
    const WindowLink mlterm[] = {WindowLink{12, false}, topLevel}; // WINDOWID a child
    EXPECT_EQ(clientTopLevel(mlterm, 2), 10u);
    // No window manager: nobody sets WM_STATE, the window below the root is it.
    const WindowLink bare[] = {child, WindowLink{10, false}};
    EXPECT_EQ(clientTopLevel(bare, 2), 10u);
    EXPECT_EQ(clientTopLevel(nullptr, 0), 0u);
}

// The ancestors are listed nearest first. Judging by the cases' comments, a ClientWindow's third
// field marks its owner's pid as this machine's, and the fourth marks an owner that holds the
// game's terminal.
TEST(X11Keys, AWindowIsTheGamesOnlyWhenItsOwnerIsProvenSo) {
    // The game's parent is the shell (4000), the shell's the terminal (3000),
    // then a terminal that started that terminal (2000), then init.
    const pid_t ancestors[] = {4000, 3000, 2000, 1};
    const ClientWindow xterm{10, 3000, true, false};
    const ClientWindow outerXterm{20, 2000, true, false};
    const ClientWindow stale{30, 7000, true, false};   // dtach's first window, a stranger now
    const ClientWindow holder{40, 7100, true, true};   // holds the game's terminal
    const ClientWindow remote{50, 3000, false, false}; // the same pid, another machine's
    const ClientWindow unmarked{60, 0, false, false};  // no _NET_WM_PID
    const ClientWindow init{70, 1, true, false};
    const ClientWindow parent{90, 4000, true, false}; // xterm -e quorvel: the game's parent
    const ClientWindow gnomeA{80, 3000, true, false}; // one server, two windows
    const ClientWindow gnomeB{81, 3000, true, false};
    struct Case {
        const char* what;
        std::vector<ClientWindow> windows;
        std::uint32_t windowIdTopLevel;
        std::vector<std::uint32_t> theGames;
    };
    // The cases bear out these rules. A window is proven when it is on this machine and its owner
    // is either an ancestor other than pid 1 or the holder of the terminal. A proven WINDOWID top
    // level is the only answer, even if a nearer owner exists. A WINDOWID that is not proven falls
    // back to the others. Without WINDOWID, every window of the nearest proven owner is returned,
    // and the holder counts as nearer than any ancestor.
    const Case cases[] = {
        {"WINDOWID's window, owned by the terminal, an ancestor", {xterm}, 10, {10}},
        {"WINDOWID's window, owned by the holder of the terminal", {holder}, 40, {40}},
        {"a stale WINDOWID (dtach re-attached elsewhere): nobody's", {stale}, 30, {}},
        {"a stale WINDOWID among others: the proven one", {stale, outerXterm}, 30, {20}},
        {"WINDOWID picks one of a server's windows", {gnomeA, gnomeB}, 81, {81}},
        {"no WINDOWID: every window of the server", {gnomeA, gnomeB, stale}, 0, {80, 81}},
        {"no WINDOWID: the nearest ancestor's, not the outer terminal's",
         {outerXterm, xterm},
         0,
         {10}},
        {"the holder of the terminal is nearer than any ancestor", {xterm, holder}, 0, {40}},
        {"WINDOWID proven though not the nearest", {xterm, outerXterm}, 20, {20}},
        {"an ancestor's pid on another machine", {remote}, 50, {}},
        {"a window that names no owner", {unmarked}, 60, {}},
        {"init is everybody's ancestor, and proves nothing", {init}, 70, {}},
        {"the game's parent's window (the terminal ran the game itself)", {parent}, 90, {90}},
        {"the parent is nearer than the terminal above it", {xterm, parent}, 0, {90}},
        {"no window at all", {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // There is room for four ids, which is more than any case yields, so the room never cuts a
        // case short.
        std::uint32_t found[4] = {};
        const std::size_t count = theGamesWindows(c.windows.data(), c.windows.size(),
                                                  c.windowIdTopLevel, ancestors, 4, found, 4);
        EXPECT_EQ(std::vector<std::uint32_t>(found, found + count), c.theGames);
    }
    // Never more than the room given.
    std::uint32_t one[1] = {};
    const ClientWindow both[] = {gnomeA, gnomeB};
    // Two windows of one owner with room for one: the count is capped at 1.
    EXPECT_EQ(theGamesWindows(both, 2, 0, ancestors, 4, one, 1), 1u);
    // With no room at all, nothing is written and the count is 0, even though WINDOWID names a
    // proven window.
    EXPECT_EQ(theGamesWindows(both, 2, 80, ancestors, 4, one, 0), 0u);
}

// A real window in focus gets the keys. Focus on PointerRoot or on the root sends them to the
// window under the pointer. Focus None (0) gives 0.
TEST(X11Keys, TheKeysGoToTheFocusOrUnderAPointerRootFocusToTheWindowUnderThePointer) {
    const std::uint32_t root = 0x100;
    struct Case {
        const char* what;
        std::uint32_t focus;
        std::uint32_t underPointer;
        std::uint32_t keysTo;
    };
    const Case cases[] = {
        {"a window in focus, the pointer elsewhere", 0x400, 0x500, 0x400},
        {"PointerRoot: no window manager (startx xterm, a kiosk)", pointerRootFocus, 0x500, 0x500},
        {"PointerRoot, the pointer over the root itself", pointerRootFocus, root, root},
        {"the root in focus acts as PointerRoot", root, 0x500, 0x500},
        {"no focus (None): nobody gets the keys", 0, 0x500, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(keyboardWindow(c.focus, root, c.underPointer), c.keysTo);
        // This ties the two helpers together: the keys go under the pointer exactly in the rows
        // where keysTo equals underPointer, including the row where that window is the root
        // itself.
        EXPECT_EQ(keysGoUnderThePointer(c.focus, root), c.keysTo == c.underPointer);
    }
}

// The chain's top level is found as clientTopLevel finds it, the window below the root when
// nothing carries WM_STATE. The keys are the game's when that top level is among the game's ids.
TEST(X11Keys, TheKeysGoToTheGameWhenTheirWindowsTopLevelIsOneOfItsWindows) {
    const std::uint32_t games[] = {10, 80};
    const WindowLink child{11, false};
    const WindowLink topLevel{10, true};
    const WindowLink frame{9, false};
    struct Case {
        const char* what;
        std::vector<WindowLink> chain;
        bool theGames;
    };
    const Case cases[] = {
        {"the game's window itself", {topLevel, frame}, true},
        {"a child of it (xfce4-terminal's focus)", {child, topLevel, frame}, true},
        {"the second of its windows", {WindowLink{80, true}}, true},
        {"another window", {WindowLink{40, true}, frame}, false},
        {"a child of another window", {WindowLink{41, false}, WindowLink{40, true}}, false},
        {"no window manager: the window below the root", {child, WindowLink{10, false}}, true},
        {"nobody's: no focus, or the root", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(keysGoToTheGame(c.chain.data(), c.chain.size(), games, 2), c.theGames);
    }
    EXPECT_FALSE(keysGoToTheGame(nullptr, 0, nullptr, 0));
    // Only the windows counted are the game's.
    const WindowLink second{80, true};
    // Only the first gameCount ids are searched, so with a count of 1, window 80 is not the
    // game's.
    EXPECT_FALSE(keysGoToTheGame(&second, 1, games, 1));
}

// A Shift press sets its own side. When the state event reports no Shift in the base state, both
// sides clear, whichever key was named. Any other modifier (key 0) leaves the sides as they were
// while Shift is still in the base state.
TEST(X11Keys, TheShiftKeysFollowTheStateEvents) {
    struct Case {
        const char* what;
        ShiftsDown before;
        std::uint8_t key;
        bool pressed;
        bool shiftInBase;
        ShiftsDown after;
    };
    const Case cases[] = {
        {"Left Shift pressed", {}, VK_LSHIFT, true, true, {true, false}},
        {"Right Shift pressed", {}, VK_RSHIFT, true, true, {false, true}},
        {"Left Shift released", {true, false}, VK_LSHIFT, false, false, {false, false}},
        {"the last Shift up: both up, whichever it was",
         {true, false},
         VK_RSHIFT,
         false,
         false,
         {false, false}},
        {"another modifier while Left Shift is held", {true, false}, 0, true, true, {true, false}},
        {"another modifier alone", {}, 0, true, false, {false, false}},
        {"Right Shift pressed while Left is held",
         {true, false},
         VK_RSHIFT,
         true,
         true,
         {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ShiftsDown after = shiftsAfterStateEvent(c.before, c.key, c.pressed, c.shiftInBase);
        EXPECT_EQ(after.left, c.after.left);
        EXPECT_EQ(after.right, c.after.right);
    }
}

TEST(X11Keys, ALookCountsWhileFreshAndTheFocusIsTheGames) {
    // Half of INT64_MIN stands for "never awaited", and a difference such as now minus it stays
    // within int64.
    const std::int64_t never = INT64_MIN / 2;
    struct Case {
        const char* what;
        bool looked, focused, reportedOut, renewed;
        std::int64_t awaitedSince, answered, now;
        bool counts, quiet;
    };
    // A look counts only when it was taken, the focus is the game's and the terminal has not
    // reported the game's tab hidden. When renewals run, the wait may be at most 150 ms: awaited
    // since 1000 and unanswered, 1150 still counts and 1151 goes quiet. With nothing awaited, 151
    // ms since the last answer is quiet too. Without renewal, age never matters: 60000 still
    // counts. Quiet is reported only while the focus is the game's.
    const Case cases[] = {
        {"no look yet", false, true, false, false, never, 0, 10, false, false},
        {"focused, nothing awaited, X's last word long ago", true, true, false, false, never, 0,
         60000, true, false},
        {"focus elsewhere", true, false, false, false, never, 0, 100, false, false},
        {"the tab hidden, by the terminal's report", true, true, true, false, never, 0, 100, false,
         false},
        {"an answer awaited, given in time", true, true, false, true, 1000, 1100, 1200, true,
         false},
        {"an answer awaited 150 ms: still in time", true, true, false, true, 1000, 900, 1150, true,
         false},
        {"an answer awaited 151 ms: X has gone quiet", true, true, false, true, 1000, 900, 1151,
         false, true},
        {"the thread renews on its own, its last answer 151 ms old", true, true, false, true, never,
         1000, 1151, false, true},
        {"quiet, but the focus elsewhere: not quiet", true, false, false, true, 1000, 900, 5000,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LookVerdict verdict = judgeLook(c.looked, c.focused, c.reportedOut, c.renewed,
                                              c.awaitedSince, c.answered, c.now);
        EXPECT_EQ(verdict.counts, c.counts);
        EXPECT_EQ(verdict.quiet, c.quiet);
    }
}

TEST(X11Keys, AnAnswerIsAwaitedFromAKeysPressUntilXHasSeenItUp) {
    struct Step {
        const char* what;
        bool wanted, quiet;
        std::int64_t keysAsked, now;
        bool wakes, awaiting;
    };
    const Step steps[] = {
        {"nothing wanted", false, false, 0, 100, false, false},
        {"a key pressed: the thread is woken", true, false, 0, 200, true, true},
        {"still wanted: woken once", true, false, 201, 210, false, true},
        {"X gone quiet, the tracker on inference wants nothing", false, true, 201, 400, false,
         true},
        {"X speaks again, with a look asked since", false, false, 450, 460, false, false},
        {"another press", true, false, 450, 500, true, true},
        {"seen up by a look asked before the press: still awaited", false, false, 499, 505, false,
         true},
        {"and by one asked at the press", false, false, 500, 506, false, false},
    };
    // One state object runs through every step, so each row depends on the rows before it.
    AnswerAwaited awaited;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // A wanted answer wakes the thread only when none is awaited yet, and sinceMs takes that
        // time (200, then 500). The wait clears once a keymap asked at or after sinceMs arrives
        // while X is not quiet. While X is quiet, the wait is kept even though nothing is wanted.
        // Clearing leaves sinceMs in place, hence 500 at the end.
        EXPECT_EQ(awaitAnswer(awaited, step.wanted, step.quiet, step.keysAsked, step.now),
                  step.wakes);
        EXPECT_EQ(awaited.awaiting, step.awaiting);
    }
    EXPECT_EQ(awaited.sinceMs, 500);
}

TEST(X11Keys, ALookGoesToTheTrackerWhenNewOrItsVerdictChanged) {
    struct Step {
        const char* what;
        std::uint64_t word;
        bool counts;
        bool trackerFollowsX;
        bool news;
    };
    const Step steps[] = {
        {"the first look", 5, true, false, true},
        {"the same again", 5, true, true, false},
        {"a new word", 6, true, true, true},
        {"the same word gone stale: X must let go", 6, false, true, true},
        {"still stale", 6, false, false, false},
        {"X speaks again with the same word", 6, true, false, true},
        {"the keys reset: the tracker no longer follows X", 6, true, false, true},
        {"followed again", 6, true, true, false},
    };
    // A counting look is news whenever the tracker does not follow X. Otherwise it is news only
    // when the word or the counts verdict differs from the last look taken. The first row is news
    // as the first look of all.
    LookTaken taken;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(lookIsNews(taken, step.word, step.counts, step.trackerFollowsX), step.news);
    }
}

} // namespace

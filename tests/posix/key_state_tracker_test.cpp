#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/key_codes.h"
#include "platform/posix/6_pieces/input_decoder.h"
#include "platform/posix/6_pieces/key_state_tracker.h"

namespace {

constexpr KeyAction Press = KeyAction::Press;
constexpr KeyAction Repeat = KeyAction::Repeat;
constexpr KeyAction Release = KeyAction::Release;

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

// Spans of milliseconds, from the first to before the last, in which the
// game was descheduled, or waited for the terminal.
using Absences = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Polls like the game, once a millisecond, feeding byte arrivals and X's
// looks as they come, and notes each time `key` changes; but not in the
// milliseconds `away`.
Transitions observeUnderX(const std::vector<Arrival>& arrivals, const std::vector<Look>& looks,
                          std::int32_t key, std::int64_t untilMs, bool inferHolds = true,
                          const Absences& away = {}) {
    KeyStateTracker tracker;
    resetKeyStates(tracker, inferHolds);
    Transitions seen;
    bool last = false;
    std::size_t nextArrival = 0;
    std::size_t nextLook = 0;
    for (std::int64_t t = 0; t <= untilMs; ++t) {
        bool absent = false;
        for (const auto& [from, until] : away) {
            absent = absent || (t >= from && t < until);
        }
        if (absent) {
            continue;
        }
        // What came meanwhile is read at the first poll after it.
        while (nextLook < looks.size() && looks[nextLook].atMs <= t) {
            KeymapLook look;
            look.counts = looks[nextLook].counts;
            look.quiet = looks[nextLook].quiet;
            look.askedMs = looks[nextLook].askedMs;
            for (std::int32_t down : looks[nextLook].down) {
                look.down[down] = true;
            }
            trackKeymapLook(tracker, look, t);
            ++nextLook;
        }
        while (nextArrival < arrivals.size() && arrivals[nextArrival].ms <= t) {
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
    // Faster than a finger is autorepeat; slower, a second tap once no
    // repeat follows it.
    const std::int64_t known =
        150 + keytiming::slowestRepeatIntervalMs + keytiming::linkLatenessMs + 1;
    EXPECT_EQ(observe(true, {{0, keyEvent(VK_DOWN)}, {150, keyEvent(VK_DOWN)}}, VK_DOWN, 2000),
              (Transitions{{0, true},
                           {known, false},
                           {known + keytiming::replayGapMs, true},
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
    const std::int64_t known =
        400 + keytiming::slowestRepeatIntervalMs + keytiming::linkLatenessMs + 1;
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

// Where two holds have shown the terminal's repeat delay alike, an arrival
// well before it is a second tap at once, and a tap is over once its first
// repeat is overdue; before, both wait on what follows.
TEST(KeyStateTracker, PlainRepeatDelaySeenTwiceTellsASecondTapAtOnce) {
    using namespace keytiming;
    const std::int64_t agree = repeatDelayAgreeWithinMs;
    const std::int64_t atOnce = 300 - repeatDelayWithinMs; // the delay agreed is 300
    const std::int64_t later = slowestRepeatIntervalMs + linkLatenessMs + 1;
    struct Case {
        std::int64_t secondDelay; // the first hold shows 300
        std::int64_t tapGap;
        std::int64_t releasedAfter; // the second tap's release, after it
    };
    const Case cases[] = {
        {300, 100, 0},
        {300 - agree, 100, 0},         // close enough to agree
        {300 + agree, 100, 0},         // ...either way
        {300 - agree - 1, 100, later}, // too far apart: not yet known
        {300, atOnce - 1, 0},          // well before the delay
        {300, atOnce, later},          // no longer well before it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.secondDelay) + " " + std::to_string(c.tapGap));
        std::vector<Arrival> arrivals;
        std::int64_t press = 0;
        for (const std::int64_t delay : {std::int64_t{300}, c.secondDelay}) {
            arrivals.push_back({press, keyEvent(VK_LEFT)});
            for (std::int64_t t = press + delay; t <= press + delay + 120; t += 40) {
                arrivals.push_back({t, keyEvent(VK_LEFT)});
            }
            arrivals.push_back({press + 600, keyEvent(VK_RIGHT)});
            press += 2000;
        }
        arrivals.push_back({5000, keyEvent(VK_LEFT)});
        arrivals.push_back({5000 + c.tapGap, keyEvent(VK_LEFT)});
        const Transitions seen = observe(true, arrivals, VK_LEFT, 6500);
        ASSERT_EQ(seen.size(), 8u);
        EXPECT_EQ(seen[4], (std::pair<std::int64_t, bool>{5000, true}));
        EXPECT_EQ(seen[5],
                  (std::pair<std::int64_t, bool>{5000 + c.tapGap + c.releasedAfter, false}));
    }
    // Known, a tap is over once its first repeat is overdue.
    std::vector<Arrival> tap;
    for (const std::int64_t press : {0, 2000}) {
        tap.push_back({press, keyEvent(VK_LEFT)});
        for (std::int64_t t = press + 300; t <= press + 420; t += 40) {
            tap.push_back({t, keyEvent(VK_LEFT)});
        }
        tap.push_back({press + 600, keyEvent(VK_RIGHT)});
    }
    tap.push_back({5000, keyEvent(VK_LEFT)});
    const Transitions tapSeen = observe(true, tap, VK_LEFT, 6500);
    ASSERT_EQ(tapSeen.size(), 6u);
    EXPECT_EQ(tapSeen[5],
              (std::pair<std::int64_t, bool>{5000 + 300 + repeatDelayWithinMs + 1, false}));
    // ...and an arrival after that is a press of its own, at once.
    tap.push_back({5000 + 300 + repeatDelayWithinMs + 1, keyEvent(VK_LEFT)});
    EXPECT_EQ(observe(true, tap, VK_LEFT, 6500).size(), 8u);
}

// A second press while a tap is still held by inference, held on: its
// arrival looks like the tap's first repeat until the repeats show their
// even interval, which the gap before them broke. Then it is a press.
TEST(KeyStateTracker, PlainAPressTakenForAFirstRepeatIsShownOnceTheRepeatsAreEven) {
    using namespace keytiming;
    struct Case {
        std::int64_t delay;    // from the second press to its first repeat
        std::int64_t interval; // of the repeats after that
        bool shown;            // the second press, once the next repeat came
    };
    const std::int64_t shortest = shortestRepeatDelayMs;
    const Case cases[] = {
        {160, 40, true}, // 25 Hz
        {shortest, 40, true},
        {shortest - 1, 40, false}, // sooner than any terminal's repeat delay
        {shortest, shortest - repeatsEvenWithinMs - 1, true},
        {shortest, shortest - repeatsEvenWithinMs, false}, // as even as autorepeat comes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.delay) + " " + std::to_string(c.interval));
        std::vector<Arrival> arrivals = {{0, keyEvent(VK_DOWN)}, {700, keyEvent(VK_DOWN)}};
        for (std::int64_t t = 700 + c.delay; t <= 1400; t += c.interval) {
            arrivals.push_back({t, keyEvent(VK_DOWN)});
        }
        const Transitions seen = observe(true, arrivals, VK_DOWN, 3000);
        if (!c.shown) {
            EXPECT_EQ(seen.size(), 2u);
            continue;
        }
        const std::int64_t toldMs = 700 + c.delay + c.interval;
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[1], (std::pair<std::int64_t, bool>{toldMs, false}));
        EXPECT_EQ(seen[2], (std::pair<std::int64_t, bool>{toldMs + replayGapMs, true}));
    }
    // Nor do repeats that arrive together.
    const std::vector<Arrival> burst = {{0, keyEvent(VK_DOWN)},
                                        {660, keyEvent(VK_DOWN)},
                                        {815, keyEvent(VK_DOWN)},
                                        {815, keyEvent(VK_DOWN)}};
    EXPECT_EQ(observe(true, burst, VK_DOWN, 3000).size(), 2u);
    // A press and its first repeat in one read leave no gap to judge.
    std::vector<Arrival> together = {{0, keyEvent(VK_DOWN)}, {0, keyEvent(VK_DOWN)}};
    for (std::int64_t t = 160; t <= 600; t += 40) {
        together.push_back({t, keyEvent(VK_DOWN)});
    }
    EXPECT_EQ(observe(true, together, VK_DOWN, 3000).size(), 2u);
    // Even from the first, they are the hold's own: one press.
    std::vector<Arrival> even = {{0, keyEvent(VK_DOWN)}};
    for (std::int64_t t = 660; t <= 1400; t += 40) {
        even.push_back({t, keyEvent(VK_DOWN)});
    }
    EXPECT_EQ(observe(true, even, VK_DOWN, 3000).size(), 2u);
}

// A stall can hold a repeat back past its hold's end: repeats arriving
// together soon after are the hold going on, never a new press; one alone is
// a press.
TEST(KeyStateTracker, PlainRepeatsHeldUpByAStallAreTheHoldGoingOn) {
    std::vector<Arrival> held = {{0, keyEvent(VK_RIGHT)}};
    for (std::int64_t t = 660; t <= 900; t += 40) {
        held.push_back({t, keyEvent(VK_RIGHT)});
    }
    std::vector<Arrival> burst = held;
    for (int i = 0; i < 8; ++i) {
        burst.push_back({1300, keyEvent(VK_RIGHT)}); // 400 ms of repeats at once
    }
    EXPECT_EQ(observe(true, burst, VK_RIGHT, 3000).size(), 2u);
    // Split by the link, a few milliseconds apart: together still.
    std::vector<Arrival> split = held;
    split.push_back({1300, keyEvent(VK_RIGHT)});
    split.push_back({1315, keyEvent(VK_RIGHT)});
    EXPECT_EQ(observe(true, split, VK_RIGHT, 3000).size(), 2u);
    // Further apart than a link splits, a press and then its first repeat.
    std::vector<Arrival> apart = held;
    apart.push_back({1300, keyEvent(VK_RIGHT)});
    apart.push_back({1300 + keytiming::togetherWithinMs, keyEvent(VK_RIGHT)});
    EXPECT_EQ(observe(true, apart, VK_RIGHT, 3000).size(), 4u);
    apart.back().ms -= 1;
    EXPECT_EQ(observe(true, apart, VK_RIGHT, 3000).size(), 2u);
    std::vector<Arrival> pressedAgain = held;
    pressedAgain.push_back({1300, keyEvent(VK_RIGHT)});
    const Transitions again = observe(true, pressedAgain, VK_RIGHT, 3000);
    ASSERT_EQ(again.size(), 4u);
    // ...shown as soon as nothing came with it.
    EXPECT_EQ(again[2], (std::pair<std::int64_t, bool>{1300 + keytiming::togetherWithinMs, true}));
    // ...also when another key follows it later; but one that came in the
    // same read as another key's press was the hold's last repeat.
    std::vector<Arrival> thenAnother = pressedAgain;
    thenAnother.push_back({1400, keyEvent(VK_LEFT)});
    EXPECT_EQ(observe(true, thenAnother, VK_RIGHT, 3000).size(), 4u);
    std::vector<Arrival> withAnother = held;
    withAnother.push_back({1300, keyEvent(VK_RIGHT)});
    withAnother.push_back({1300, keyEvent(VK_LEFT)});
    EXPECT_EQ(observe(true, withAnother, VK_RIGHT, 3000).size(), 2u);
    // Together as late as a stall holds them, still the hold.
    std::vector<Arrival> late = held;
    late.push_back({900 + keytiming::stalledRepeatsWithinMs, keyEvent(VK_RIGHT)});
    late.push_back({900 + keytiming::stalledRepeatsWithinMs, keyEvent(VK_RIGHT)});
    EXPECT_EQ(observe(true, late, VK_RIGHT, 3000).size(), 2u);
    // So is a hold's first repeat held up with another key's press.
    const std::vector<Arrival> firstWithAnother = {
        {0, keyEvent(VK_RIGHT)}, {660, keyEvent(VK_RIGHT)}, {660, keyEvent(VK_LEFT)}};
    EXPECT_EQ(observe(true, firstWithAnother, VK_RIGHT, 3000).size(), 2u);
    // The hold ends twice the interval seen after its last repeat (and the
    // link's lateness); repeats that arrive together say nothing of it.
    std::vector<Arrival> sixteenHz = {{0, keyEvent(VK_DOWN)}};
    for (std::int64_t t = 500; t <= 500 + 62 * 6; t += 62) {
        sixteenHz.push_back({t, keyEvent(VK_DOWN)});
    }
    const std::int64_t last = 500 + 62 * 6;
    for (int i = 0; i < 3; ++i) {
        sixteenHz.push_back({last + 62, keyEvent(VK_DOWN)});
    }
    EXPECT_EQ(
        observe(true, sixteenHz, VK_DOWN, 3000),
        (Transitions{{0, true}, {last + 62 + 2 * 62 + keytiming::linkLatenessMs + 1, false}}));
    // The interval is seen from the first two repeats on.
    const std::vector<Arrival> twoRepeats = {
        {0, keyEvent(VK_DOWN)}, {500, keyEvent(VK_DOWN)}, {562, keyEvent(VK_DOWN)}};
    EXPECT_EQ(observe(true, twoRepeats, VK_DOWN, 3000),
              (Transitions{{0, true}, {562 + 2 * 62 + keytiming::linkLatenessMs + 1, false}}));
    // At 8 Hz the repeats come 125 ms apart: no gap in the hold.
    std::vector<Arrival> slow = {{0, keyEvent(VK_UP)}};
    for (std::int64_t t = 500; t <= 2000; t += 125) {
        slow.push_back({t, keyEvent(VK_UP)});
    }
    EXPECT_EQ(observe(true, slow, VK_UP, 3000).size(), 2u);
}

// Shift+Tab held stands for Left Shift; letting Shift go first leaves Tab
// repeating as plain Tab, which is that hold's Tab, no press of its own.
TEST(KeyStateTracker, PlainShiftTabLetGoInEitherOrderPressesNoTab) {
    for (const bool shiftFirst : {true, false}) {
        SCOPED_TRACE(shiftFirst ? "Shift let go first" : "Tab let go first");
        std::vector<Arrival> arrivals = {{0, keyEvent(VK_TAB, Press, ShiftBit)}};
        for (std::int64_t t = 660; t <= 1000; t += 40) {
            arrivals.push_back({t, keyEvent(VK_TAB, Press, ShiftBit)});
        }
        for (std::int64_t t = 1040; shiftFirst && t <= 1400; t += 40) {
            arrivals.push_back({t, keyEvent(VK_TAB)});
        }
        EXPECT_EQ(observe(true, arrivals, VK_TAB, 3000), Transitions{});
        EXPECT_EQ(observe(true, arrivals, VK_LSHIFT, 3000).size(), 2u);
    }
    // Tab pressed a little before Shift: one Tab, then the model.
    std::vector<Arrival> tabFirst = {{0, keyEvent(VK_TAB)}};
    for (std::int64_t t = 660; t <= 1000; t += 40) {
        tabFirst.push_back({t, keyEvent(VK_TAB, Press, ShiftBit)});
    }
    EXPECT_EQ(observe(true, tabFirst, VK_TAB, 3000).size(), 2u);
    EXPECT_EQ(observe(true, tabFirst, VK_LSHIFT, 3000).size(), 2u);
    // Shift right after Tab, the repeat delay (500) known: the model shows
    // with no gap until Tab's repeats come.
    std::vector<Arrival> soonAfter;
    for (const std::int64_t press : {0, 2000}) {
        soonAfter.push_back({press, keyEvent(VK_LEFT)});
        for (std::int64_t t = press + 500; t <= press + 620; t += 40) {
            soonAfter.push_back({t, keyEvent(VK_LEFT)});
        }
        soonAfter.push_back({press + 700, keyEvent(VK_RIGHT)});
    }
    soonAfter.push_back({5000, keyEvent(VK_TAB)});
    soonAfter.push_back({5020, keyEvent(VK_TAB, Press, ShiftBit)});
    for (std::int64_t t = 5500; t <= 6000; t += 40) {
        soonAfter.push_back({t, keyEvent(VK_TAB, Press, ShiftBit)});
    }
    EXPECT_EQ(observe(true, soonAfter, VK_TAB, 7000).size(), 2u);
    EXPECT_EQ(observe(true, soonAfter, VK_LSHIFT, 7000).size(), 2u);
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
    // A press soon after its hold lapsed, released at once: still a press.
    std::vector<Arrival> lapsed = arrivals;
    lapsed.back() = {1200, keyEvent(VK_RIGHT)};
    lapsed.push_back({1210, keyEvent(VK_RIGHT, Release)});
    EXPECT_EQ(observe(true, lapsed, VK_RIGHT, 2000).size(), 4u);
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
    EXPECT_GT(tracker.queueLength + 4, capacity); // an event makes up to four changes
    // Room again once the game has seen a few changes.
    for (std::int64_t t = 100; t <= 100 + 3 * keytiming::replayGapMs; t += keytiming::replayGapMs) {
        advanceKeyStates(tracker, t);
    }
    EXPECT_TRUE(keyQueueHasRoomForAnEvent(tracker));
}

// Like `observe`, with the game away for the spans in `away`.
Transitions observeWithAbsences(bool inferHolds, const std::vector<Arrival>& arrivals,
                                std::int32_t key, std::int64_t untilMs, const Absences& away) {
    return observeUnderX(arrivals, {}, key, untilMs, inferHolds, away);
}

// A frame decides on the state of its own looks, all in a few microseconds,
// unless the game is descheduled in the middle of one: a state handed out
// just before the game went away then stands for the gap again once it is
// back, or its frame would never have seen it.
TEST(KeyStateTracker, AStateShownJustBeforeTheGameWentAwayStandsAgainOnceItIsBack) {
    const std::int64_t gap = keytiming::replayGapMs;
    // A second tap on a plain terminal: the release is handed out once no
    // repeat followed it, and the game is away just after.
    const std::int64_t known =
        150 + keytiming::slowestRepeatIntervalMs + keytiming::linkLatenessMs + 1;
    EXPECT_EQ(observeWithAbsences(true, {{0, keyEvent(VK_RIGHT)}, {150, keyEvent(VK_RIGHT)}},
                                  VK_RIGHT, 500, {{known + 1, known + 11}}),
              (Transitions{{0, true}, {known, false}, {known + 11 + gap, true}}));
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
    // Whatever holds were inferred before X counted (from 50) leave nothing
    // behind.
    const std::vector<std::vector<Arrival>> before = {
        {},
        {{0, keyEvent(VK_DOWN)}, {10, keyEvent(VK_LEFT)}},
        {{0, keyEvent(VK_TAB, Press, ShiftBit)}, {40, keyEvent(VK_TAB)}}, // Shift let go
    };
    for (const std::vector<Arrival>& earlier : before) {
        SCOPED_TRACE(&earlier - before.data());
        std::vector<Arrival> arrivals = earlier;
        arrivals.push_back({100, keyEvent(VK_RIGHT)});
        for (std::int64_t t = 760; t < 2000; t += 40) {
            arrivals.push_back({t, keyEvent(VK_RIGHT)});
        }
        std::vector<Look> looks = looksWithKeyDown(VK_RIGHT, 98, 2000, 1000);
        for (Look& look : looks) {
            look.counts = earlier.empty() || look.askedMs >= 50;
        }
        looks.push_back({1000, 999, {}, false, true});
        const Transitions seen = observeUnderX(arrivals, looks, VK_RIGHT, 3000);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], (std::pair<std::int64_t, bool>{100, true}));
        EXPECT_FALSE(seen[1].second);
        EXPECT_GT(seen[1].first, 1960);
        EXPECT_LE(seen[1].first, 1960 + keytiming::repeatGapMs + keytiming::replayGapMs + 1);
    }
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

} // namespace

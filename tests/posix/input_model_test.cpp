#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "tests/posix/input_model.h"

namespace {

using inputmodel::Options;
using inputmodel::runTimeline;
using inputmodel::Verdict;
using inputmodel::Weakening;

// Thousands of timelines from a fixed set of seeds: every stage of the path
// drawn from each, every invariant held by each.
constexpr std::uint64_t timelines = 4000;

TEST(InputModel, EveryTimelineKeepsTheInvariants) {
    int failures = 0;
    int gestures = 0;
    int presses = 0;
    int untold = 0;
    int escapesUntold = 0;
    for (std::uint64_t seed = 1; seed <= timelines; ++seed) {
        const Verdict verdict = runTimeline(seed);
        escapesUntold += verdict.escapeUntold ? 1 : 0;
        gestures += verdict.gestures;
        presses += verdict.presses;
        untold += verdict.pressesUntold;
        if (!verdict.ok && ++failures <= 3) {
            ADD_FAILURE() << verdict.failure;
        }
    }
    EXPECT_EQ(failures, 0) << "of " << timelines << " timelines";
    EXPECT_GT(gestures, static_cast<int>(timelines) * 2); // they hold something to play
    // Most presses are checked to act exactly once; the rest, blurred by a
    // stall or the game away, once give or take one.
    EXPECT_LT(untold * 4, presses);
    EXPECT_LT(escapesUntold * 50, static_cast<int>(timelines));
    std::printf("%llu timelines, %d gestures, %d presses (%d blurred by a stall or an absence), "
                "%d with an Escape split off its key while the game was away\n",
                static_cast<unsigned long long>(timelines), gestures, presses, untold,
                escapesUntold);
}

// Alt+key split by the link, against Escape then that key at the fastest a
// hand makes it: each on its side of the bound.
TEST(InputModel, AltKeyAndEscapeThenKeyEachSideOfTheBound) {
    Options options;
    options.escapeBoundOnly = true;
    int failures = 0;
    for (std::uint64_t seed = 1; seed <= timelines / 2; ++seed) {
        const Verdict verdict = runTimeline(seed, options);
        if (!verdict.ok && ++failures <= 3) {
            ADD_FAILURE() << verdict.failure;
        }
    }
    EXPECT_EQ(failures, 0);
}

// The model catches a rule of the past: taking a read of many characters for
// a paste drops the keys of a burst.
TEST(InputModel, APasteRuleByCountBreaksAnInvariant) {
    Options options;
    options.weakening = Weakening::PasteByCount;
    int failures = 0;
    for (std::uint64_t seed = 1; seed <= timelines; ++seed) {
        failures += runTimeline(seed, options).ok ? 0 : 1;
    }
    EXPECT_GT(failures, 0);
}

TEST(InputModel, ASeedGivesTheSameTimelineEveryTime) {
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
        const Verdict first = runTimeline(seed);
        const Verdict again = runTimeline(seed);
        EXPECT_EQ(first.ok, again.ok);
        EXPECT_EQ(first.failure, again.failure);
        EXPECT_EQ(first.reads, again.reads);
    }
}

} // namespace

#include "platform/posix/6_pieces/key_state_tracker.h"

#include "platform/key_codes.h"

namespace {

constexpr std::size_t queueCapacity = sizeof(KeyStateTracker::queue) / sizeof(KeyChange);
// A missed release, the press, and a tap's own release; or, inferred, a
// second tap shown as the hold it was ends, and the new press.
constexpr std::size_t maxChangesPerEvent = 4;

// A key without a code of its own is none the game asks for: it takes no
// place in the queue (a paste of prose would fill it with letters), though
// its press still ends an inferred hold.
bool tracked(std::int32_t key) {
    return key > OtherKey && key < 256;
}

void enqueue(KeyStateTracker& t, std::int32_t key, bool down) {
    if (!tracked(key) || t.target[key] == down) {
        return;
    }
    if (t.queueLength == queueCapacity) {
        // Far more than a player can type in one burst: hand out the oldest
        // change now rather than lose this one.
        const KeyChange oldest = t.queue[t.queueHead];
        t.down[oldest.key] = oldest.down;
        t.queueHead = (t.queueHead + 1) % queueCapacity;
        t.queueLength -= 1;
    }
    t.queue[(t.queueHead + t.queueLength) % queueCapacity] = {key, down};
    t.queueLength += 1;
    t.target[key] = down;
}

// An undecided arrival of the lapsed key that nothing followed at once is
// a press after all.
void decideArrival(KeyStateTracker& t) {
    if (t.arrivalUndecided) {
        t.arrivalUndecided = false;
        t.heldUnseen = false;
        // ...or the hold's one repeat the link held up: no second tap soon.
        t.pressCameLate = true;
        enqueue(t, t.heldKey, true);
    }
}

void releaseHeld(KeyStateTracker& t) {
    decideArrival(t);
    if (t.heldKey >= 0 && t.repeats == 1 && !t.heldUnseen) {
        // One late arrival and no repeat after it before this ends the hold:
        // a second tap.
        enqueue(t, t.heldKey, false);
        enqueue(t, t.heldKey, true);
    }
    if (t.heldKey >= 0) {
        if (!t.heldUnseen) {
            enqueue(t, t.heldKey, false);
        }
        t.heldKey = -1;
        t.heldUnseen = false;
    }
}

void holdFrom(KeyStateTracker& t, std::int32_t key, std::int64_t nowMs) {
    t.heldKey = key;
    t.pressMs = nowMs;
    t.lastArrivalMs = nowMs;
    t.repeats = 0;
    t.repeatIntervalMs = 0;
    t.heldUnseen = false;
    t.pressCameLate = false;
    t.firstRepeatMs = 0;
    t.secondRepeatMs = 0;
}

void pressHeld(KeyStateTracker& t, std::int32_t key, std::int64_t nowMs) {
    enqueue(t, key, true);
    holdFrom(t, key, nowMs);
}

// A key held already, never shown down: its repeats keep it held.
void holdUnseen(KeyStateTracker& t, std::int32_t key, std::int64_t nowMs) {
    holdFrom(t, key, nowMs);
    t.heldUnseen = true;
    t.repeats = 2;
}

// How long the held key's repeats may pause before its hold is over.
std::int64_t repeatGapFor(const KeyStateTracker& t) {
    using namespace keytiming;
    const std::int64_t interval =
        t.repeatIntervalMs > 0 ? t.repeatIntervalMs : slowestRepeatIntervalMs;
    // After the first repeat only the next one is awaited; then a missed one
    // is allowed for.
    const std::int64_t intervals = t.repeats <= 1 ? 1 : 2;
    const std::int64_t byInterval =
        intervals * (interval < slowestRepeatIntervalMs ? interval : slowestRepeatIntervalMs) +
        linkLatenessMs;
    return byInterval > repeatGapMs ? byInterval : repeatGapMs;
}

// The delay two holds showed alike before their first repeat. A press that
// came late shows it shorter, never longer: the longer of two that differ
// waits for another to agree.
void noteRepeatDelay(KeyStateTracker& t) {
    using namespace keytiming;
    const std::int64_t delay = t.firstRepeatMs - t.pressMs;
    const std::int64_t apart = delay - t.repeatDelayOnceMs;
    if (t.repeatDelayOnceMs > 0 && apart <= repeatDelayAgreeWithinMs &&
        apart >= -repeatDelayAgreeWithinMs) {
        t.repeatDelaySeenMs = delay > t.repeatDelayOnceMs ? delay : t.repeatDelayOnceMs;
    }
    if (delay > t.repeatDelayOnceMs || apart >= -repeatDelayAgreeWithinMs) {
        t.repeatDelayOnceMs = delay;
    }
}

void noteRepeat(KeyStateTracker& t, std::int64_t nowMs) {
    using namespace keytiming;
    if (t.repeats == 2) {
        t.secondRepeatMs = nowMs;
    } else if (t.repeats >= 3 && nowMs > t.secondRepeatMs && !t.heldUnseen &&
               t.firstRepeatMs > t.pressMs && t.secondRepeatMs > t.firstRepeatMs) {
        // Repeats come evenly: a first gap as long as a repeat delay and
        // much longer than the next says the first arrival was a second tap,
        // and its repeats came after.
        const std::int64_t firstGap = t.secondRepeatMs - t.firstRepeatMs;
        const std::int64_t nextGap = nowMs - t.secondRepeatMs;
        if (firstGap >= shortestRepeatDelayMs && firstGap - nextGap > repeatsEvenWithinMs) {
            enqueue(t, t.heldKey, false);
            enqueue(t, t.heldKey, true);
            t.pressMs = t.firstRepeatMs;
            t.firstRepeatMs = t.secondRepeatMs;
        }
        if (!t.pressCameLate) {
            noteRepeatDelay(t);
        }
        t.firstRepeatMs = 0; // looked at once
    }
    // Arrivals together (a burst) say nothing of the interval.
    if (t.repeats >= 2 && nowMs > t.lastArrivalMs) {
        t.repeatIntervalMs = nowMs - t.lastArrivalMs;
    }
    t.lastArrivalMs = nowMs;
}

void trackProtocolEvent(KeyStateTracker& t, const InputEvent& event) {
    if (event.action != KeyAction::Repeat && tracked(event.key)) {
        t.heldBeforeTheSwitch[event.key] = false;
    }
    switch (event.action) {
    case KeyAction::Press:
        // A press of a key already down means its release was missed: show
        // the release first so this press still counts.
        enqueue(t, event.key, false);
        enqueue(t, event.key, true);
        if (event.legacyEncoding) {
            // No release will come for it: a tap.
            enqueue(t, event.key, false);
        }
        break;
    case KeyAction::Repeat:
        // A repeat of a key the game saw down before the protocol came on
        // (a late answer): that hold going on, no press. Any other key
        // repeating was pressed where the game did not see it: held now.
        if (!t.target[event.key] && t.heldBeforeTheSwitch[event.key]) {
            break;
        }
        enqueue(t, event.key, true);
        break;
    case KeyAction::Release:
        enqueue(t, event.key, false);
        break;
    }
}

bool isShift(std::int32_t key) {
    return key == VK_LSHIFT || key == VK_RSHIFT;
}

// X holds the key from its press; a repeat is no new press.
void trackArrivalUnderX(KeyStateTracker& t, const InputEvent& event, std::int64_t nowMs) {
    if (event.action == KeyAction::Release || isShift(event.key) || !tracked(event.key)) {
        return;
    }
    if (!t.target[event.key]) {
        t.firstArrivedMs[event.key] = nowMs;
    }
    enqueue(t, event.key, true);
    t.arrivedMs[event.key] = nowMs;
}

// X stops counting. Focus gone, the keys' releases go elsewhere: every key
// up. X gone quiet, the key pressed last may still be held, repeating: it
// is held as long as its repeats come, as an inferred hold; the others up.
void handOverToInference(KeyStateTracker& t, bool quiet) {
    std::int32_t latest = -1;
    for (std::int32_t key = 0; key < 256 && quiet; ++key) {
        if (t.target[key] && !isShift(key) &&
            (latest < 0 || t.arrivedMs[key] > t.arrivedMs[latest])) {
            latest = key;
        }
    }
    for (std::int32_t key = 0; key < 256; ++key) {
        if (key != latest) {
            enqueue(t, key, false);
        }
    }
    if (latest >= 0) {
        // As if inferred from its press: a key not repeating yet is held
        // until its autorepeat would have begun.
        t.heldKey = latest;
        t.heldUnseen = false; // X showed it down
        t.pressMs = t.firstArrivedMs[latest];
        t.lastArrivalMs = t.arrivedMs[latest];
        t.repeats = t.arrivedMs[latest] > t.firstArrivedMs[latest] ? 2 : 0;
    }
}

void trackPlainArrival(KeyStateTracker& t, std::int32_t key, std::int64_t nowMs) {
    using namespace keytiming;
    if (t.arrivalUndecided && key != t.heldKey && nowMs == t.lastArrivalMs) {
        // Another key right behind it in one read: the lapsed hold's last
        // repeat, which the link held up with that key's press.
        t.arrivalUndecided = false;
        t.repeats = 2;
    } else if (t.arrivalUndecided &&
               (key != t.heldKey || nowMs - t.lastArrivalMs >= togetherWithinMs)) {
        decideArrival(t);
    }
    if (key == VK_TAB && t.heldKey == VK_LSHIFT) {
        // Plain Tab while Shift+Tab is held: Shift was let go, Tab is still
        // down and goes on repeating. The model is no longer asked for, and
        // that Tab was pressed long ago. What came before was repeats too.
        t.repeats = 2;
        releaseHeld(t);
        holdUnseen(t, key, nowMs);
        return;
    }
    const bool lapsedHoldsOn =
        key == t.lapsedKey || (key == VK_TAB && t.lapsedKey == VK_LSHIFT); // Shift let go
    if (key != t.heldKey && lapsedHoldsOn && nowMs - t.lapsedMs <= stalledRepeatsWithinMs) {
        // Perhaps the lapsed hold's repeats, held up by the link: decided by
        // whether another arrives with it.
        releaseHeld(t);
        holdUnseen(t, key, nowMs);
        t.repeats = 0;
        t.arrivalUndecided = true;
        t.lapsedKey = -1;
        return;
    }
    if (key == VK_LSHIFT && t.heldKey == VK_TAB && !t.heldUnseen) {
        // Shift+Tab while Tab is held: Shift went down after Tab, and these
        // are Tab's repeats with it. The model is asked for, and what comes
        // next is no second tap. Unless the repeat delay seen says it came
        // too early for Tab's first repeat: a press of its own.
        const bool offTheDelay = t.repeats == 0 && t.repeatDelaySeenMs > 0 &&
                                 nowMs - t.pressMs < t.repeatDelaySeenMs - repeatDelayWithinMs;
        t.repeats = 2;
        releaseHeld(t);
        pressHeld(t, key, nowMs);
        t.repeats = offTheDelay ? 0 : 2;
        return;
    }
    if (key != t.heldKey) {
        const bool burst = t.heldKey >= 0 && t.lastArrivalMs == nowMs;
        if (burst && t.repeats == 1) {
            // Its one late arrival came with this key's press, which a stall
            // held up with it: a repeat of the hold, not a second tap.
            t.repeats = 2;
        }
        releaseHeld(t);
        pressHeld(t, key, nowMs);
        t.pressCameLate = burst;
        return;
    }
    if (t.arrivalUndecided) {
        // Arrivals of one key together (closer than a finger taps) are
        // repeats: the hold goes on.
        t.arrivalUndecided = false;
        t.repeats = 2;
        return;
    }
    if (nowMs - t.lastArrivalMs < autorepeatFasterThanMs) {
        // Surely autorepeat: no second-tap doubt remains.
        t.repeats = t.repeats < 2 ? 2 : t.repeats + 1;
        noteRepeat(t, nowMs);
        return;
    }
    // Well before the repeat delay, or after it, no first repeat comes (a
    // press that came late only looks closer to it).
    const std::int64_t sincePress = nowMs - t.pressMs;
    const bool known = t.repeatDelaySeenMs > 0;
    const bool before =
        known && sincePress < t.repeatDelaySeenMs - repeatDelayWithinMs && !t.pressCameLate;
    const bool after = known && sincePress > t.repeatDelaySeenMs + repeatDelayWithinMs;
    if (t.repeats == 0 && (before || after)) {
        // No repeat: the player tapped the key again. Its own
        // arrival may have been late: what follows it is no second tap at
        // once.
        releaseHeld(t);
        pressHeld(t, key, nowMs);
        t.pressCameLate = true;
        return;
    }
    t.repeats += 1;
    if (t.repeats == 1) {
        t.firstRepeatMs = nowMs;
    }
    noteRepeat(t, nowMs);
}

// How long a hold not yet repeating lasts: until its first repeat is due.
std::int64_t firstRepeatWaitFor(const KeyStateTracker& t) {
    using namespace keytiming;
    return t.repeatDelaySeenMs > 0 ? t.repeatDelaySeenMs + repeatDelayWithinMs : firstRepeatWaitMs;
}

void endPlainHold(KeyStateTracker& t, std::int64_t nowMs) {
    using namespace keytiming;
    if (t.arrivalUndecided && nowMs - t.lastArrivalMs >= togetherWithinMs) {
        decideArrival(t);
    }
    if (t.heldKey < 0) {
        return;
    }
    if (t.repeats == 0) {
        if (nowMs - t.pressMs > firstRepeatWaitFor(t)) {
            // Its repeats may yet come, held up.
            t.lapsedKey = t.heldKey;
            t.lapsedMs = t.lastArrivalMs;
            releaseHeld(t);
        }
        return;
    }
    if (nowMs - t.lastArrivalMs <= repeatGapFor(t)) {
        return;
    }
    if (t.repeats == 1) {
        // One late arrival and no repeat after it: it was a second tap
        // after all, not the start of autorepeat.
        const std::int32_t key = t.heldKey;
        const std::int64_t tapMs = t.lastArrivalMs;
        t.repeats = 0;
        releaseHeld(t);
        pressHeld(t, key, tapMs);
        return;
    }
    t.lapsedKey = t.heldKey;
    t.lapsedMs = t.lastArrivalMs;
    releaseHeld(t);
}

} // namespace

void resetKeyStates(KeyStateTracker& tracker, bool inferHolds) {
    tracker = KeyStateTracker{};
    tracker.inferHolds = inferHolds;
}

void trackKeyEvent(KeyStateTracker& tracker, const InputEvent& event, std::int64_t nowMs) {
    if (event.kind != EventKind::Key) {
        return;
    }
    if (!tracker.inferHolds) {
        trackProtocolEvent(tracker, event);
    } else if (tracker.keymapInCharge) {
        trackArrivalUnderX(tracker, event, nowMs);
    } else {
        // Shift alone sends nothing here; Shift+Tab held stands for holding
        // Left Shift.
        const bool shiftTab = event.key == VK_TAB && (event.modifiers & ShiftBit) != 0;
        const std::int32_t key = shiftTab ? VK_LSHIFT : event.key;
        if (event.action != KeyAction::Release) {
            trackPlainArrival(tracker, key, nowMs);
        } else if (key == tracker.heldKey) {
            // A terminal that reports some releases: a known release beats
            // the inference.
            releaseHeld(tracker);
        }
    }
    advanceKeyStates(tracker, nowMs);
}

void trackKeymapLook(KeyStateTracker& tracker, const KeymapLook& look, std::int64_t nowMs) {
    if (!tracker.inferHolds) {
        return;
    }
    if (!look.counts) {
        if (tracker.keymapInCharge) {
            tracker.keymapInCharge = false;
            handOverToInference(tracker, look.quiet);
        }
        advanceKeyStates(tracker, nowMs);
        return;
    }
    if (!tracker.keymapInCharge) {
        // The key held by inference, if any, is now held as far as X says.
        tracker.keymapInCharge = true;
        if (tracker.heldKey >= 0) {
            tracker.arrivedMs[tracker.heldKey] = tracker.pressMs;
            tracker.firstArrivedMs[tracker.heldKey] = tracker.pressMs;
            tracker.heldKey = -1;
        }
    }
    for (std::int32_t key = 0; key < 256; ++key) {
        if (isShift(key)) {
            enqueue(tracker, key, look.down[key]);
        } else if (tracker.target[key] && !look.down[key] &&
                   look.askedMs >= tracker.arrivedMs[key]) {
            enqueue(tracker, key, false);
        }
    }
    advanceKeyStates(tracker, nowMs);
}

void advanceKeyStates(KeyStateTracker& tracker, std::int64_t nowMs) {
    if (tracker.inferHolds && !tracker.keymapInCharge) {
        endPlainHold(tracker, nowMs);
    }
    // Back from an absence before the latest change had stood its gap: it
    // stands the gap again, once, so that it is still handed out in time.
    if (nowMs - tracker.lastLookMs >= keytiming::awayAfterMs && !tracker.changeStoodAgain &&
        tracker.lastLookMs - tracker.lastChangeMs < keytiming::replayGapMs) {
        tracker.lastChangeMs = nowMs;
        tracker.changeStoodAgain = true;
    }
    tracker.lastLookMs = nowMs;
    if (tracker.queueLength != 0 && nowMs - tracker.lastChangeMs >= keytiming::replayGapMs) {
        const KeyChange change = tracker.queue[tracker.queueHead];
        tracker.down[change.key] = change.down;
        tracker.queueHead = (tracker.queueHead + 1) % queueCapacity;
        tracker.queueLength -= 1;
        tracker.lastChangeMs = nowMs;
        tracker.changeStoodAgain = false;
    }
}

bool keyQueueHasRoomForAnEvent(const KeyStateTracker& tracker) {
    return queueCapacity - tracker.queueLength >= maxChangesPerEvent;
}

bool keyStateDown(const KeyStateTracker& tracker, std::int32_t key) {
    return tracked(key) && tracker.down[key];
}

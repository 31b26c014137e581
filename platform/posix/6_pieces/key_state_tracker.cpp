#include "platform/posix/6_pieces/key_state_tracker.h"

#include "platform/key_codes.h"

namespace {

constexpr std::size_t queueCapacity = sizeof(KeyStateTracker::queue) / sizeof(KeyChange);
// A missed release, the press, and a tap's own release.
constexpr std::size_t maxChangesPerEvent = 3;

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

void releaseHeld(KeyStateTracker& t) {
    if (t.heldKey >= 0) {
        enqueue(t, t.heldKey, false);
        t.heldKey = -1;
    }
}

void pressHeld(KeyStateTracker& t, std::int32_t key, std::int64_t nowMs) {
    enqueue(t, key, true);
    t.heldKey = key;
    t.pressMs = nowMs;
    t.lastArrivalMs = nowMs;
    t.repeats = 0;
}

void trackProtocolEvent(KeyStateTracker& t, const InputEvent& event) {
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
        t.pressMs = t.firstArrivedMs[latest];
        t.lastArrivalMs = t.arrivedMs[latest];
        t.repeats = t.arrivedMs[latest] > t.firstArrivedMs[latest] ? 2 : 0;
    }
}

void trackPlainArrival(KeyStateTracker& t, std::int32_t key, std::int64_t nowMs) {
    using namespace keytiming;
    if (key != t.heldKey) {
        releaseHeld(t);
        pressHeld(t, key, nowMs);
        return;
    }
    if (nowMs - t.lastArrivalMs < autorepeatFasterThanMs) {
        // Surely autorepeat: no second-tap doubt remains.
        t.repeats = t.repeats < 2 ? 2 : t.repeats + 1;
        t.lastArrivalMs = nowMs;
        return;
    }
    if (t.repeats == 0 && nowMs - t.pressMs < secondTapWithinMs) {
        // Too soon for autorepeat: the player tapped the key again.
        releaseHeld(t);
        pressHeld(t, key, nowMs);
        return;
    }
    t.repeats += 1;
    t.lastArrivalMs = nowMs;
}

void endPlainHold(KeyStateTracker& t, std::int64_t nowMs) {
    using namespace keytiming;
    if (t.heldKey < 0) {
        return;
    }
    if (t.repeats == 0) {
        if (nowMs - t.pressMs > firstRepeatWaitMs) {
            releaseHeld(t);
        }
        return;
    }
    if (nowMs - t.lastArrivalMs <= repeatGapMs) {
        return;
    }
    if (t.repeats == 1) {
        // One late arrival and no repeat after it: it was a second tap
        // after all, not the start of autorepeat.
        const std::int32_t key = t.heldKey;
        const std::int64_t tapMs = t.lastArrivalMs;
        releaseHeld(t);
        pressHeld(t, key, tapMs);
        return;
    }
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

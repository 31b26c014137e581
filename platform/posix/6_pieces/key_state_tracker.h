// Which keys are down right now, from the events a terminal sends. Pure:
// events and millisecond times in, key states out.
//
// With the keyboard protocol the terminal reports presses and releases and
// the tracker only follows them. On a plain terminal only presses and their
// autorepeat arrive, and holding is inferred: a key is down from its press
// until its autorepeat stops (or never starts), a quick second tap of the
// same key is a second press, and another key's press ends the hold.
//
// Where the X keyboard can be read as well (a plain terminal on a local X
// display, its window in focus), the terminal's bytes still say which key
// was pressed, so that a key typed elsewhere never acts, but X says how long
// it is held: down from the press until a look at X's keymap, asked for
// after the press arrived, finds it up. Left and Right Shift come from X
// alone.
//
// Either way, each change of a key's state is handed out no sooner than a
// few milliseconds of the game's looking after the one before, so that a
// burst (a press and its release in one read) still shows the game the key
// down and then up, also when the game was descheduled meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/6_pieces/input_decoder.h"

namespace keytiming {
// The game polls every few microseconds and a repaint takes well under a
// millisecond, so 4 ms lets it see each state at least once, with room for
// a busy machine, while a burst of a few keys still lands within a frame of
// a 60 Hz display.
constexpr std::int64_t replayGapMs = 4;
// Looks this far apart mean the game was away (descheduled on a busy
// machine, or waiting for the terminal to take a repaint), perhaps in the
// middle of the frame that was to act on the latest change.
constexpr std::int64_t awayAfterMs = 2;
// Plain terminals. Autorepeat starts 150 to 800 ms after a press, as players
// set it (660 ms by X's default), then repeats at 8 to 50 Hz.
// Arrivals of one key closer than this are autorepeat, since no finger taps
// that fast (the fastest tapping is about ten a second). A later arrival
// before any repeat is a first repeat or a second tap: a second tap once no
// repeat follows it, or at once where the repeat delay is known and it came
// well before it.
constexpr std::int64_t autorepeatFasterThanMs = 100;
// A hold shows its first repeat by then: the longest repeat delay, and a
// link's lateness.
constexpr std::int64_t firstRepeatWaitMs = 850;
constexpr std::int64_t shortestRepeatDelayMs = 150;
// A hold whose repeats stop for this long is over, or for twice the
// interval its repeats came at and a link's lateness, if that is longer
// (8 Hz repeats come 125 ms apart). Until a second repeat shows the
// interval, the slowest one is assumed.
constexpr std::int64_t repeatGapMs = 125;
constexpr std::int64_t slowestRepeatIntervalMs = 125;
constexpr std::int64_t linkLatenessMs = 40;
// A hold whose repeats stopped may have been held up by the link (a stall
// of up to a second, sshd then writing what piled up at once): repeats of
// the same key arriving together this soon after its last are that hold
// going on.
// That link may split what it writes at once, the pieces 20 ms apart at
// most: arrivals this close are together.
constexpr std::int64_t stalledRepeatsWithinMs = 1100;
constexpr std::int64_t togetherWithinMs = 30;
// Once a hold has shown the repeat delay, a first repeat comes by this much
// after it: a hold not repeating by then is over.
// (a press the game read late, away for up to 100 ms, shows it shorter).
constexpr std::int64_t repeatDelayWithinMs = 120;
constexpr std::int64_t repeatDelayAgreeWithinMs = 40;
// Autorepeat's gaps differ by less than this, the link's and a busy game's
// lateness included.
constexpr std::int64_t repeatsEvenWithinMs = 90;
} // namespace keytiming

struct KeyChange {
    std::int32_t key;
    bool down;
};

// One look at the X keyboard, as the tracker takes it.
struct KeymapLook {
    // X's answer counts: it is fresh, and the terminal's window has the
    // focus (by X, and by the terminal's own last focus report).
    bool counts = false;
    // It does not count only because X has gone quiet (no fresh answer: a
    // busy or stopped server), not because the focus is elsewhere.
    bool quiet = false;
    std::int64_t askedMs = 0; // when the question went out
    bool down[256] = {};      // by virtual-key code
};

struct KeyStateTracker {
    bool inferHolds = false; // a plain terminal: presses and autorepeat only
    bool down[256] = {};     // what the game sees now, by virtual-key code
    bool target[256] = {};   // what it will see once the queue is handed out
    KeyChange queue[64] = {};
    std::size_t queueHead = 0;
    std::size_t queueLength = 0;
    std::int64_t lastChangeMs = INT64_MIN / 2;
    std::int64_t lastLookMs = 0;
    bool changeStoodAgain = false; // the latest change's gap restarted after an absence

    // Plain terminals: the one key held, by inference.
    std::int32_t heldKey = -1;
    std::int64_t pressMs = 0;
    std::int64_t lastArrivalMs = 0;
    int repeats = 0;
    std::int64_t repeatIntervalMs = 0; // between its repeats, once seen; 0 before
    bool pressCameLate = false;        // with another key's bytes, in one read: held up
    std::int64_t firstRepeatMs = 0;    // when its first repeat, or a second tap, came
    std::int64_t secondRepeatMs = 0;
    // The terminal's repeat delay, once two holds agreed on it; 0 before.
    std::int64_t repeatDelaySeenMs = 0;
    std::int64_t repeatDelayOnceMs = 0; // the longest one hold showed
    // A key already held when its bytes came (the rest of a hold the game
    // saw end, or Tab still down after Shift+Tab's Shift let go): held, but
    // never shown down, as it is no press.
    bool heldUnseen = false;
    // The hold that ended as its repeats stopped, and when.
    std::int32_t lapsedKey = -1;
    std::int64_t lapsedMs = 0;
    // An arrival of the lapsed key, not yet known to be a press or the
    // first of repeats arriving together.
    bool arrivalUndecided = false;

    // Keys the game saw down when the key source switched to the protocol,
    // until the protocol reports them.
    bool heldBeforeTheSwitch[256] = {};

    // The X keyboard says how long keys are held, while its looks count.
    bool keymapInCharge = false;
    std::int64_t arrivedMs[256] = {};      // the latest press of each, from the bytes
    std::int64_t firstArrivedMs[256] = {}; // ...and the first, before its repeats
};

void resetKeyStates(KeyStateTracker& tracker, bool inferHolds);
// Feed one key event that arrived at `nowMs`.
void trackKeyEvent(KeyStateTracker& tracker, const InputEvent& event, std::int64_t nowMs);
// Let time pass: hands out queued changes and ends inferred holds.
void advanceKeyStates(KeyStateTracker& tracker, std::int64_t nowMs);
// Feed a look at the X keyboard. Only on a plain terminal: the protocol's
// own releases come first. A look that does not count after ones that did
// hands the keys back to inference: with the focus gone every key is up;
// with X gone quiet the key pressed last is held while its autorepeat lasts,
// as a hold inferred from the start.
void trackKeymapLook(KeyStateTracker& tracker, const KeymapLook& look, std::int64_t nowMs);
bool keyStateDown(const KeyStateTracker& tracker, std::int32_t key);
// False while the queue could not take every change one more event may make:
// the caller then leaves further input unread until the game has seen more,
// so that no press is lost.
bool keyQueueHasRoomForAnEvent(const KeyStateTracker& tracker);

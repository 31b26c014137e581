// A model of what reaches the game where the terminal sends only bytes, and
// of what the game then does: a player's keys and pastes, the terminal's
// bytes and autorepeat, a multiplexer, the link, the game's reads and its
// polling, each stage drawn from a seed. Pure and deterministic: the same
// seed gives the same timeline, bytes, reads and verdict.
//
// The invariants checked over each timeline:
// - each press of a game key acts exactly once (presses of one key whose
//   bytes a stall or a late read brought in one read are one hold: at least
//   once, at most as many);
// - nothing acts that no press made: repeats, pastes, strings;
// - a pressed Escape abandons the game, whatever follows and however soon
//   (past the fastest a hand makes: `escapeThenKeyAtLeastMs`), and nothing
//   else does;
// - a held Shift+Tab shows the model once, without a gap, and letting it go
//   in either order changes no switch;
// - Ctrl+C, Ctrl+\ and Ctrl+Z are noticed in the read that brings their
//   last byte, whatever came before them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace inputmodel {

// The fastest a hand presses a key after Escape: keystroke studies put the
// quickest press-to-press intervals of skilled typists, two hands taking
// turns, at about 60 ms; Escape sits apart from every key of the game.
constexpr std::int64_t escapeThenKeyAtLeastMs = 60;

enum class Encoding { Xterm, Urxvt, Kitty };
enum class Multiplexer { None, Tmux, Screen, Dvtm };

// What the input piece is run against, for the model's own test: a rule of
// the past put back in front of it, which the invariants must catch.
enum class Weakening {
    None,
    // A read of eight characters or more is a paste, its text no keys.
    PasteByCount,
};

struct Options {
    Weakening weakening = Weakening::None;
    // The Alt+key and Escape-then-key gestures only, each side of the bound.
    bool escapeBoundOnly = false;
};

struct Verdict {
    bool ok = true;
    std::string failure; // the first invariant broken, and the timeline
    int gestures = 0;
    int reads = 0;
    int presses = 0;       // of the game's keys, each to act once
    int pressesUntold = 0; // ...of which a stall or the game's absence blurred the bytes
    // An Escape split off the rest of its key, with the game away between:
    // taken for the Escape key, and the rest of the timeline not judged.
    bool escapeUntold = false;
};

// Draws a timeline from the seed, runs it through every stage and the
// input piece, and checks the invariants.
Verdict runTimeline(std::uint64_t seed, const Options& options = {});

} // namespace inputmodel

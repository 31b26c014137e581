// The chooser of the key source: the one place that decides which source
// plays (the console's keycodes, the keyboard protocol's releases, the X
// keyboard, or holds inferred from the terminal's bytes), from what the
// set-up found, by the pure rule in 6_pieces/key_source_choice. The sources
// stand behind one set of verbs, asked in a fixed order; each feeds the key
// states through the one door of key_states.h.
#pragma once

#include <cstdint>

#include "platform/posix/6_pieces/key_source_choice.h"

namespace posix {

// Once, at start, before the guardian and the first change: asks each
// source whether it may be read here. True when the console's keycodes are
// to be read (the settings for play and the guardian differ then).
bool findKeySources();
// At each set-up, the first and after each suspend: the console's keycodes
// on where found, the choice made, and the key states afresh.
void startKeySources();
// After a stop from outside (SIGSTOP), with the settings for play back: the
// console's keycodes again, the choice made, every key up.
void resumeKeySources();
// The keyboard protocol's flags in force after the game pushed its own, as
// the terminal answered (`answered` false when it did not).
void takeKeyboardFlags(bool answered, std::uint32_t flags);
// Once, after the first set-up: the X keyboard started where holds would be
// inferred without it; true when it is read.
bool startXKeyboardWhereWanted();
// The input step at every key query: the sources that play, read at most
// once per read interval, into the key states; between reads, time passes.
void pumpKeySources();
// Play is over: no source asks for anything more.
void stopKeySources();
// The sources' part of the crash undo, async-signal-safe: true when all of
// it was done.
bool stopKeySourcesFromHandler();
// When the latest key query read the clock; -1 before the first.
std::int64_t lastKeyQueryMs();
// The source that plays now; KeySourceChoice::None before the first set-up.
KeySourceChoice keySourceChoice();

} // namespace posix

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
// source whether it may be read here. True when the keyboard itself is to be
// read as keycodes (the settings for play and the guardian differ then).
bool findKeySources();
// What that found: the keyboard is read as keycodes, and the keyboard mode
// to give back (-1 where it is not).
bool keySourcesReadKeycodes();
int keyboardModeFound();
// At each set-up, the first and after each suspend: the sources of each
// set-up started where found, the choice made, and the key states afresh.
void startKeySources();
// After a stop from outside (SIGSTOP), with the settings for play back: the
// same again, every key up.
void resumeKeySources();
// The keyboard protocol's flags in force after the game pushed its own, as
// the terminal answered (`answered` false when it did not).
void takeKeyboardFlags(bool answered, std::uint32_t flags);
// Once, after the first set-up: the sources started only where the choice
// wants them (X where holds would be inferred without it); true when one is.
bool startKeySourcesWhereWanted();
// A source that plays wants the terminal's focus reports.
bool focusReportsWanted();
// Waits, a bounded while, for the first answer of each source started, and
// takes it in: the first screen then says what the ones after it say.
void awaitKeySourcesFirstAnswer();
// The input step at every key query: the sources that play, read at most
// once per read interval, into the key states; between reads, time passes.
void pumpKeySources();
// The sources' own terminal modes off: the console's keycodes.
void leaveKeySourceModes();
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

// Which key source plays, as a pure rule: what the set-up found in, one
// choice out. The shell's chooser (3_keys/key_source_chooser) holds the
// choice and is the only one to make it; this piece says what it is.
#pragma once

#include <cstdint>

// One value, so that no two sources can be said to play at once.
enum class KeySourceChoice {
    None,             // not set up yet
    InferredHolds,    // the terminal's bytes alone: presses and autorepeat
    KeyboardProtocol, // the terminal's bytes with true presses and releases
    LinuxConsole,     // the console's own keycodes, not the terminal's bytes
    XKeyboard,        // the terminal's bytes for presses, X for how long
};

// What the set-up found.
struct KeySourceFindings {
    bool consoleKeycodes = false;  // the console's keyboard sends keycodes now
    bool releasesReported = false; // the keyboard flags in force report releases and every key
    bool xKeyboardRunning = false; // the X keyboard is being read
};

// The console's keycodes, where they are on, whatever else is; then the
// protocol's releases; then X; else holds inferred from the bytes.
KeySourceChoice chooseKeySource(const KeySourceFindings& found);

// The X keyboard is started only where holds would be inferred without it.
bool xKeyboardWanted(KeySourceChoice choice);

// The tracker infers holds (from autorepeat, or until X says the key is up).
bool holdsInferredUnder(KeySourceChoice choice);

// What the player is told plays: X only once one of its looks counted.
KeySourceChoice choiceShown(KeySourceChoice choice, bool xLookCounted);

// The sources a pump reads, in this order.
enum class KeySourceKind { ConsoleKeycodes, XKeyboard, TerminalBytes };
bool pumpedUnder(KeySourceChoice choice, KeySourceKind source);

// The keyboard protocol's flags the terminal says are in force.
namespace keyboardFlags {
constexpr std::uint32_t disambiguate = 1; // Escape is a sequence of its own
constexpr std::uint32_t eventTypes = 2;   // releases are reported
constexpr std::uint32_t allKeys = 8;      // Shift keys are reported
} // namespace keyboardFlags

// True releases need both the releases and the Shift keys reported.
bool flagsReportReleases(bool answered, std::uint32_t flags);
// Escape comes as a sequence of its own: a lone 0x1b only ever starts one.
bool flagsMakeEscapeASequence(bool answered, std::uint32_t flags);

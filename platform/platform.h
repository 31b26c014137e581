// The services the game asks of its platform: key state, console clear,
// clock, one-character read, standard output, and the set-up around play.
// The game reaches the operating system through nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

// True while the key with this virtual-key code is held down right now.
bool isKeyDown(std::int32_t virtualKey);

// Clears the console so that the next text starts at the top of an empty one.
void clearScreen();

// Whole milliseconds of elapsed time. The counter may wrap: use only
// differences, taken with millisBetween.
std::int32_t clockMillis();

// Blocks until one character of standard input is read; returns it, or -1 at
// end of input.
int readChar();

// True while Left Shift cannot be read here, so that Shift+Tab held stands
// in for it (a terminal that sends key presses only): the screens then say
// so. It may change in play; false where Left Shift itself is read.
bool shiftTabStandsInForLeftShift();

// Prepares the console for play, before the level screen. False when the
// game cannot be played here; the platform has then told the player why on
// standard error.
bool beginPlay();

// Gives the console back as it was found, before the end prompt.
void endPlay();

// Standard output. Writes are buffered and reach the console at each
// flushing line end and before every key-state query, so the player sees
// every write by the time the program next looks at the keyboard. (A
// platform may hold a whole repaint until that query, to show it at once.)
void writeText(const char* text);
void writeChar(char character);
void writeInt(std::int32_t value);
void writeFlushingLineEnd();

// The milliseconds from one clock reading to a later one, correct across a
// wrap of the 32-bit counter (modular arithmetic, no signed overflow).
inline std::int32_t millisBetween(std::int32_t earlier, std::int32_t later) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(later) -
                                     static_cast<std::uint32_t>(earlier));
}

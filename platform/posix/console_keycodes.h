// The Linux console's own keyboard, read as keycodes (keyboard mode
// K_MEDIUMRAW): every key's press and release, Left Shift apart from Right
// Shift. Pure: bytes in; key events, the control keys the console would have
// acted on, and console switches out. Beside the byte decoder, which reads
// what terminals send.
//
// In this mode the console does nothing for the player itself: Ctrl+C no
// longer interrupts, Ctrl+Z no longer suspends, Alt+F2 no longer switches to
// the second console. The game does these itself, from what this piece says.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/input_decoder.h"
#include "platform/posix/terminal_input.h"

// Keycodes of the keys the console needs to know (linux/input-event-codes.h).
namespace keycode {
constexpr int Escape = 1;
constexpr int Tab = 15;
constexpr int Enter = 28;
constexpr int LeftCtrl = 29;
constexpr int LeftShift = 42;
constexpr int Backslash = 43;
constexpr int Z = 44;
constexpr int C = 46;
constexpr int RightShift = 54;
constexpr int LeftAlt = 56;
constexpr int Space = 57;
constexpr int F1 = 59;  // F1 to F10: 59 to 68
constexpr int F11 = 87; // F11, F12: 87, 88
constexpr int KeypadEnter = 96;
constexpr int RightCtrl = 97;
constexpr int RightAlt = 100;
constexpr int Up = 103;
constexpr int Left = 105;
constexpr int Right = 106;
constexpr int Down = 108;
} // namespace keycode

// What the console's keys have said so far: the keys held, modifiers among
// them.
struct ConsoleKeyboard {
    bool held[256] = {};
};

struct ConsoleEvent {
    InputEvent key; // kind Key: the key, pressed, repeated or released
    ControlRequest control = ControlRequest::None;
    int switchToConsole = 0; // 1 to 12: Alt (or Ctrl+Alt) and F1 to F12
};

enum class ConsoleDecode { Complete, NeedMore };

// Takes one key event from `bytes`: a byte holds a keycode below 128 and the
// release in bit 7; a larger keycode is 0 (with the release bit), then its
// high and low seven bits, each with bit 7 set. `length` is how many bytes
// it took.
ConsoleDecode takeConsoleEvent(const unsigned char* bytes, std::size_t available,
                               ConsoleKeyboard& keyboard, ConsoleEvent& event, std::size_t& length);

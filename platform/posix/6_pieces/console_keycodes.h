// The Linux console's own keyboard, read as keycodes (keyboard mode
// K_MEDIUMRAW): every key's press and release, Left Shift apart from Right
// Shift. Pure: bytes and the console's keymap in; key events, the control
// keys the console would have acted on, and console switches out. Beside the byte decoder, which
// reads what terminals send.
//
// In this mode the console does nothing for the player itself: Ctrl+C no
// longer interrupts, Ctrl+Z no longer suspends, Alt+F2 no longer switches to
// the second console. The game does these itself, from what this piece says.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/6_pieces/input_decoder.h"
#include "platform/posix/6_pieces/terminal_input.h"

// Keycodes the console's keymap does not move (linux/input-event-codes.h):
// the Shift keys, told apart by their keycodes as Windows tells VK_LSHIFT
// from VK_RSHIFT, and the function keys that switch consoles.
namespace keycode {
constexpr int LeftShift = 42;
constexpr int RightShift = 54;
constexpr int F1 = 59;  // F1 to F10: 59 to 68
constexpr int F11 = 87; // F11, F12: 87, 88
} // namespace keycode

// The keyboard modes of a console, numbered as linux/kd.h numbers them.
namespace keyboardMode {
constexpr int Raw = 0;
constexpr int Xlate = 1; // 8-bit characters
constexpr int MediumRaw = 2;
constexpr int Unicode = 3; // UTF-8
constexpr int Off = 4;
} // namespace keyboardMode

// The console's keyboard as the game sets it up: its keycodes are read only
// where the keyboard was found typing characters (another program's raw
// keyboard is not the game's to change), on a console the game's own
// terminal is, and not turned off by the player (`turnOff`: the value of
// QUORVEL_NO_RAW_KEYBOARD, null when unset; any value but "" and "0" turns
// them off); `modeToGiveBack` is the mode found, put back on every way out.
struct ConsoleSetUp {
    bool readKeycodes = false;
    int modeToGiveBack = keyboardMode::Unicode;
};
ConsoleSetUp consoleSetUpFor(int modeFound, int consoleNumber, const char* turnOff);

// The console a terminal is, from the text of /proc/PID/stat (its tty_nr:
// major 4, minors 1 to 63), or 0 for any other terminal or none.
int consoleNumberFromStat(const char* statText);

// The number of keys a console keymap holds in each of its tables.
constexpr int consoleKeymapKeys = 256;

// One table of the console's keymap as the kernel hands it out (KDGKBENT):
// each entry a type in its high byte and a value in its low one, or a
// Unicode character (its type 0xf0 and above).
using ConsoleKeymapTable = std::uint16_t[consoleKeymapKeys];

// What the console's keymap makes of each key, decided once from its tables:
// the game key it types (Escape wherever the map puts Escape, Caps Lock
// included, as Windows' virtual keys follow the layout), whether it is Ctrl
// or Alt, and what it asks under Ctrl alone (^C, ^\ and ^Z wherever the map
// puts them: on the key labelled Z of a German keyboard, not on the one
// where a US keyboard has it).
struct ConsoleKeymap {
    std::int32_t gameKey[consoleKeymapKeys] = {};
    std::uint32_t modifier[consoleKeymapKeys] = {}; // CtrlBit, AltBit or 0
    ControlRequest underCtrl[consoleKeymapKeys] = {};
};

// From the map's plain table and its Ctrl table.
ConsoleKeymap consoleKeymapFrom(const ConsoleKeymapTable& plain, const ConsoleKeymapTable& ctrl);
// The kernel's built-in map (US key positions), for a console whose map
// cannot be read.
ConsoleKeymap defaultConsoleKeymap();

// What the console's keys have said so far: the keys held, modifiers among
// them.
struct ConsoleKeyboard {
    bool held[consoleKeymapKeys] = {};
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
                               const ConsoleKeymap& keymap, ConsoleKeyboard& keyboard,
                               ConsoleEvent& event, std::size_t& length);

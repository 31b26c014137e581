/*
 * Decodes the Linux console's keycode bytes into key events, after settling whether to read them
 * at all. consoleSetUpFor and consoleNumberFromStat decide whether the keyboard mode is switched.
 * consoleKeymapFrom, or defaultConsoleKeymap when the map cannot be read, reduces the kernel's
 * plain and Ctrl tables once to per-keycode lookups. takeConsoleEvent then reads one event per
 * call, using that keymap and a ConsoleKeyboard the caller keeps across calls, whose held keys
 * give repeats and the modifiers in force.
 */
#include "platform/posix/6_pieces/console_keycodes.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/key_codes.h"

namespace {

// The entry types of a console keymap (linux/keyboard.h) that the game reads.
namespace entryType {
constexpr int Latin = 0;      // a character
constexpr int Special = 2;    // value 1: Enter
constexpr int Pad = 3;        // value 14: the keypad's Enter
constexpr int Cursor = 6;     // values 0 to 3: Down, Left, Right, Up
constexpr int Shift = 7;      // a modifier: values below
constexpr int Letter = 11;    // a letter, which Caps Lock turns
constexpr int Unicode = 0xf0; // and above: a Unicode character
} // namespace entryType

// The values of a modifier entry.
namespace modifierValue {
constexpr int AltGr = 1;
constexpr int Ctrl = 2;
constexpr int Alt = 3;
constexpr int CtrlLeft = 6;
constexpr int CtrlRight = 7;
} // namespace modifierValue

// Packs the type into the high byte and the value into the low one, as the kernel's tables hold
// them: entry(Cursor, 3) is 0x0603.
constexpr std::uint16_t entry(int type, int value) {
    return static_cast<std::uint16_t>(type << 8 | value);
}

// The character an entry types, -1 for none.
int characterOf(std::uint16_t value) {
    const int type = value >> 8;
    if (type >= entryType::Unicode) {
        // A Unicode entry is 0xf000 plus the character, so the XOR strips the type: 0xf01b gives
        // Escape, 0x1b.
        return value ^ 0xf000;
    }
    return type == entryType::Latin || type == entryType::Letter ? value & 0xff : -1;
}

std::int32_t gameKeyOf(std::uint16_t value) {
    // Escape, Tab and Space are found by the character they type, wherever the map puts them;
    // Enter and the arrows are found only by their exact special entries.
    switch (characterOf(value)) {
    case 0x1b:
        return VK_ESCAPE;
    case '\t':
        return VK_TAB;
    case ' ':
        return VK_SPACE;
    default:
        break;
    }
    switch (value) {
    case entry(entryType::Special, 1):
    case entry(entryType::Pad, 14):
        return VK_RETURN;
    case entry(entryType::Cursor, 0):
        return VK_DOWN;
    case entry(entryType::Cursor, 1):
        return VK_LEFT;
    case entry(entryType::Cursor, 2):
        return VK_RIGHT;
    case entry(entryType::Cursor, 3):
        return VK_UP;
    default:
        return OtherKey;
    }
}

std::uint32_t modifierOf(std::uint16_t value) {
    // Only modifier entries count, and among them only Ctrl, its left and right forms, Alt and
    // AltGr give a bit, with AltGr counting as Alt.
    if (value >> 8 != entryType::Shift) {
        return 0;
    }
    switch (value & 0xff) {
    case modifierValue::Ctrl:
    case modifierValue::CtrlLeft:
    case modifierValue::CtrlRight:
        return CtrlBit;
    case modifierValue::Alt:
    case modifierValue::AltGr:
        return AltBit;
    default:
        return 0;
    }
}

ControlRequest requestOf(std::uint16_t value) {
    switch (characterOf(value)) {
    case 0x03:
        return ControlRequest::Interrupt;
    case 0x1c:
        return ControlRequest::Quit;
    case 0x1a:
        return ControlRequest::Suspend;
    default:
        return ControlRequest::None;
    }
}

// F1 to F12 as a console number, 0 for any other key.
int functionKeyNumber(int code) {
    // F1 to F10 are consecutive: 59 to 68 give 1 to 10. F11 and F12 sit apart: 87 and 88 give 11
    // and 12.
    if (code >= keycode::F1 && code < keycode::F1 + 10) {
        return code - keycode::F1 + 1;
    }
    if (code == keycode::F11 || code == keycode::F11 + 1) {
        return code - keycode::F11 + 11;
    }
    return 0;
}

} // namespace

ConsoleSetUp consoleSetUpFor(int modeFound, int consoleNumber, const char* turnOff) {
    ConsoleSetUp setUp;
    // An unset, empty or "0" value leaves keycodes on; any other text turns them off.
    const bool turnedOff = turnOff != nullptr && *turnOff != '\0' && std::strcmp(turnOff, "0") != 0;
    const bool typing = modeFound == keyboardMode::Xlate || modeFound == keyboardMode::Unicode;
    setUp.readKeycodes = typing && consoleNumber != 0 && !turnedOff;
    setUp.modeToGiveBack = modeFound;
    return setUp;
}

int consoleNumberFromStat(const char* statText) {
    // After the name, which may hold anything, ")" then: state, ppid, pgrp,
    // session, tty_nr.
    const char* at = std::strrchr(statText, ')');
    // The last ')' is taken because the name may itself hold ')'; text without one gives 0.
    if (at == nullptr) {
        return 0;
    }
    int field = 0;
    long device = 0;
    for (const char* c = at + 1; *c != '\0'; ++c) {
        // The fifth space after ')' comes just before tty_nr. Text with fewer fields leaves device
        // at 0, and so gives 0.
        if (*c == ' ' && ++field == 5) {
            device = std::strtol(c + 1, nullptr, 10);
            break;
        }
    }
    // Splits the kernel's device number: the major is in bits 8 to 19, the minor is in the low
    // byte with its high part from bit 20. tty_nr 1026 (0x402) is major 4, minor 2: console 2.
    const long major = (device >> 8) & 0xfff;
    const long minor = (device & 0xff) | ((device >> 12) & 0xfff00);
    return major == 4 && minor >= 1 && minor <= 63 ? static_cast<int>(minor) : 0;
}

ConsoleKeymap consoleKeymapFrom(const ConsoleKeymapTable& plain, const ConsoleKeymapTable& ctrl) {
    ConsoleKeymap keymap;
    for (int code = 0; code < consoleKeymapKeys; ++code) {
        // A zero entry, as defaultConsoleKeymap leaves most keys, is Latin with character 0, so it
        // gives OtherKey, no modifier and no request.
        keymap.gameKey[code] = gameKeyOf(plain[code]);
        keymap.modifier[code] = modifierOf(plain[code]);
        keymap.underCtrl[code] = requestOf(ctrl[code]);
    }
    // The Shift keys' own entries are modifier entries, which gameKeyOf leaves as OtherKey;
    // setting them by keycode keeps Left and Right apart whatever the map.
    keymap.gameKey[keycode::LeftShift] = VK_LSHIFT;
    keymap.gameKey[keycode::RightShift] = VK_RSHIFT;
    return keymap;
}

ConsoleKeymap defaultConsoleKeymap() {
    // The entries of the kernel's own map for the keys the game reads.
    ConsoleKeymapTable plain = {};
    ConsoleKeymapTable ctrl = {};
    const std::pair<int, std::uint16_t> plainEntries[] = {
        {1, entry(entryType::Latin, 0x1b)},
        {15, entry(entryType::Latin, '\t')},
        {28, entry(entryType::Special, 1)},
        {29, entry(entryType::Shift, modifierValue::Ctrl)},
        {56, entry(entryType::Shift, modifierValue::Alt)},
        {57, entry(entryType::Latin, ' ')},
        {96, entry(entryType::Pad, 14)},
        {97, entry(entryType::Shift, modifierValue::Ctrl)},
        {100, entry(entryType::Shift, modifierValue::AltGr)},
        {103, entry(entryType::Cursor, 3)},
        {105, entry(entryType::Cursor, 1)},
        {106, entry(entryType::Cursor, 2)},
        {108, entry(entryType::Cursor, 0)},
    };
    for (const auto& [code, value] : plainEntries) {
        plain[code] = value;
    }
    ctrl[5] = entry(entryType::Latin, 0x1c);  // 4, as on a VT
    ctrl[43] = entry(entryType::Latin, 0x1c); // the key of \ and |
    ctrl[99] = entry(entryType::Latin, 0x1c); // Print Screen
    ctrl[44] = entry(entryType::Latin, 0x1a); // Z
    ctrl[46] = entry(entryType::Latin, 0x03); // C
    return consoleKeymapFrom(plain, ctrl);
}

ConsoleDecode takeConsoleEvent(const unsigned char* bytes, std::size_t available,
                               const ConsoleKeymap& keymap, ConsoleKeyboard& keyboard,
                               ConsoleEvent& event, std::size_t& length) {
    if (available == 0) {
        return ConsoleDecode::NeedMore;
    }
    // Bit 7 is the release and the low seven bits are the keycode; a keycode of 0 announces the
    // three-byte form.
    const bool released = (bytes[0] & 0x80) != 0;
    int code = bytes[0] & 0x7f;
    length = 1;
    if (code == 0) {
        if (available < 3) {
            return ConsoleDecode::NeedMore;
        }
        // Bytes 0x80, 0x81, 0x85 are the release of keycode 1 << 7 | 5 = 133.
        code = ((bytes[1] & 0x7f) << 7) | (bytes[2] & 0x7f);
        length = 3;
    }
    event = ConsoleEvent{};
    // The console repeats a held key as presses, with no release between.
    const bool inMap = code < consoleKeymapKeys;
    // This is read before held is updated, so a press of a key already held is the console's
    // autorepeat. Keycodes of 256 and above are not tracked: they never repeat and give OtherKey.
    const bool heldBefore = inMap && keyboard.held[code];
    if (inMap) {
        keyboard.held[code] = !released;
    }
    std::uint32_t modifiers = 0;
    // Modifiers come from every key held after this event, so a Ctrl press already carries CtrlBit
    // and its release no longer does, unless the other Ctrl is still held.
    for (int held = 0; held < consoleKeymapKeys; ++held) {
        modifiers |= keyboard.held[held] ? keymap.modifier[held] : 0;
    }
    const bool ctrl = (modifiers & CtrlBit) != 0;
    const bool alt = (modifiers & AltBit) != 0;
    InputEvent& key = event.key;
    key.kind = EventKind::Key;
    key.key = inMap ? keymap.gameKey[code] : OtherKey;
    key.codepoint = static_cast<std::uint32_t>(code);
    key.modifiers = modifiers;
    key.action =
        released ? KeyAction::Release : (heldBefore ? KeyAction::Repeat : KeyAction::Press);
    // Only a fresh press asks for a control request or a switch, so holding Ctrl+C interrupts
    // once.
    if (key.action != KeyAction::Press) {
        return ConsoleDecode::Complete;
    }
    // Ctrl together with Alt asks nothing, but Alt, with or without Ctrl, switches consoles on F1
    // to F12.
    if (ctrl && !alt && inMap) {
        event.control = keymap.underCtrl[code];
    }
    if (alt && functionKeyNumber(code) != 0) {
        event.switchToConsole = functionKeyNumber(code);
    }
    return ConsoleDecode::Complete;
}

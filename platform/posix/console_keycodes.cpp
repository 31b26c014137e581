/*
 * Decodes K_MEDIUMRAW bytes into one key event per call. A ConsoleKeyboard, which the caller
 * passes again on every call, remembers the held keycodes; that is how repeats and Ctrl/Alt are
 * told apart. Only a fresh press can carry a control request or a console switch.
 */
#include "platform/posix/console_keycodes.h"

#include "platform/key_codes.h"

namespace {

std::int32_t virtualKeyFor(int code) {
    switch (code) {
    case keycode::Escape:
        return VK_ESCAPE;
    case keycode::Tab:
        return VK_TAB;
    case keycode::Enter:
    case keycode::KeypadEnter:
        return VK_RETURN;
    case keycode::Space:
        return VK_SPACE;
    case keycode::LeftShift:
        return VK_LSHIFT;
    case keycode::RightShift:
        return VK_RSHIFT;
    case keycode::Up:
        return VK_UP;
    case keycode::Left:
        return VK_LEFT;
    case keycode::Right:
        return VK_RIGHT;
    case keycode::Down:
        return VK_DOWN;
    default:
        // Letters and every other unlisted keycode give OtherKey; the raw keycode still goes out
        // as the codepoint.
        return OtherKey;
    }
}

// F1 to F12 as a console number, 0 for any other key.
int functionKeyNumber(int code) {
    // F1 to F10 are consecutive: F3, keycode 61, gives 61 - 59 + 1 = 3.
    if (code >= keycode::F1 && code < keycode::F1 + 10) {
        return code - keycode::F1 + 1;
    }
    // F12 is 88, giving 88 - 87 + 11 = 12.
    if (code == keycode::F11 || code == keycode::F11 + 1) {
        return code - keycode::F11 + 11;
    }
    return 0;
}

} // namespace

ConsoleDecode takeConsoleEvent(const unsigned char* bytes, std::size_t available,
                               ConsoleKeyboard& keyboard, ConsoleEvent& event,
                               std::size_t& length) {
    if (available == 0) {
        return ConsoleDecode::NeedMore;
    }
    const bool released = (bytes[0] & 0x80) != 0;
    int code = bytes[0] & 0x7f;
    length = 1;
    if (code == 0) {
        // With fewer than three bytes, the caller keeps them and reads more.
        if (available < 3) {
            return ConsoleDecode::NeedMore;
        }
        // Keycode 300 arrives as 0x00, 0x82, 0xAC: (2 << 7) | 44 = 300.
        code = ((bytes[1] & 0x7f) << 7) | (bytes[2] & 0x7f);
        length = 3;
    }
    event = ConsoleEvent{};
    // The console repeats a held key as presses, with no release between.
    const bool tracked = code < 256;
    // Keycodes from 256 up have no slot in held, so they never show as repeats.
    const bool heldBefore = tracked && keyboard.held[code];
    if (tracked) {
        keyboard.held[code] = !released;
    }
    const bool ctrl = keyboard.held[keycode::LeftCtrl] || keyboard.held[keycode::RightCtrl];
    const bool alt = keyboard.held[keycode::LeftAlt] || keyboard.held[keycode::RightAlt];
    InputEvent& key = event.key;
    key.kind = EventKind::Key;
    key.key = virtualKeyFor(code);
    key.codepoint = static_cast<std::uint32_t>(code);
    key.modifiers = (ctrl ? CtrlBit : 0) | (alt ? AltBit : 0);
    key.action =
        released ? KeyAction::Release : (heldBefore ? KeyAction::Repeat : KeyAction::Press);
    // Releases and repeats stop here, so holding Ctrl+C or Alt+F2 acts only once.
    if (key.action != KeyAction::Press) {
        return ConsoleDecode::Complete;
    }
    // Ctrl+Alt makes no control request, though Ctrl+Alt+F-key still switches below.
    if (ctrl && !alt) {
        event.control = code == keycode::C           ? ControlRequest::Interrupt
                        : code == keycode::Backslash ? ControlRequest::Quit
                        : code == keycode::Z         ? ControlRequest::Suspend
                                                     : ControlRequest::None;
    }
    if (alt && functionKeyNumber(code) != 0) {
        event.switchToConsole = functionKeyNumber(code);
    }
    return ConsoleDecode::Complete;
}

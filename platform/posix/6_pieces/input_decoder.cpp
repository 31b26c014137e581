#include "platform/posix/6_pieces/input_decoder.h"

#include "platform/key_codes.h"

namespace {

constexpr unsigned char ESC = 0x1b;
// Longer than any sequence we know; a longer run is garbage, not a sequence.
constexpr std::size_t maxSequenceLength = 64;
constexpr std::uint32_t lockBits = 64 | 128; // Caps Lock and Num Lock
// No field of a sequence we act on is larger: the last Unicode code point.
// A longer number is garbage, never to be wrapped into a key.
constexpr std::uint32_t largestField = 0x10ffff;
// The modifier field is 1 plus eight modifier bits.
constexpr std::uint32_t largestModifierField = 256;

// Protocol key codes of the keys the game knows.
constexpr std::uint32_t protocolLeftShift = 57441;
constexpr std::uint32_t protocolRightShift = 57447;
constexpr std::uint32_t protocolKeypadLeft = 57417;
constexpr std::uint32_t protocolKeypadRight = 57418;
constexpr std::uint32_t protocolKeypadUp = 57419;
constexpr std::uint32_t protocolKeypadDown = 57420;
constexpr std::uint32_t protocolKeypadEnter = 57414;

std::int32_t keyForCodepoint(std::uint32_t code) {
    switch (code) {
    case 27:
        return VK_ESCAPE;
    case 32:
        return VK_SPACE;
    case 9:
        return VK_TAB;
    case 13:
        return VK_RETURN;
    case protocolLeftShift:
        return VK_LSHIFT;
    case protocolRightShift:
        return VK_RSHIFT;
    case protocolKeypadLeft:
        return VK_LEFT;
    case protocolKeypadRight:
        return VK_RIGHT;
    case protocolKeypadUp:
        return VK_UP;
    case protocolKeypadDown:
        return VK_DOWN;
    case protocolKeypadEnter:
        return VK_RETURN;
    default:
        return OtherKey;
    }
}

std::int32_t keyForArrowFinal(unsigned char final) {
    switch (final) {
    case 'A':
        return VK_UP;
    case 'B':
        return VK_DOWN;
    case 'C':
        return VK_RIGHT;
    case 'D':
        return VK_LEFT;
    default:
        return OtherKey;
    }
}

DecodeResult complete(std::size_t length, InputEvent event) {
    return {DecodeStatus::Complete, length, event};
}

DecodeResult plainKey(std::size_t length, std::int32_t key, std::uint32_t codepoint,
                      std::uint32_t modifiers = 0) {
    InputEvent event;
    event.kind = EventKind::Key;
    event.key = key;
    event.codepoint = codepoint;
    event.modifiers = modifiers;
    event.legacyEncoding = true;
    return complete(length, event);
}

// The numbers of one CSI parameter string: up to three ';' fields, each with
// up to three ':' parts. Missing parts read as 0.
struct CsiParameters {
    std::uint32_t field[3][3] = {};
    bool present[3][3] = {};
    bool valid = true;
};

CsiParameters parseParameters(const unsigned char* begin, const unsigned char* end) {
    CsiParameters p;
    int field = 0;
    int part = 0;
    for (const unsigned char* c = begin; c < end; ++c) {
        if (*c >= '0' && *c <= '9') {
            if (field < 3 && part < 3) {
                std::uint32_t& value = p.field[field][part];
                value = value * 10 + static_cast<std::uint32_t>(*c - '0');
                p.present[field][part] = true;
                if (value > largestField) {
                    p.valid = false;
                    value = 0; // keeps the arithmetic in range; the sequence is void
                }
            }
        } else if (*c == ';') {
            ++field;
            part = 0;
        } else if (*c == ':') {
            ++part;
        } else {
            p.valid = false;
        }
    }
    return p;
}

KeyAction actionFor(std::uint32_t eventType) {
    switch (eventType) {
    case 2:
        return KeyAction::Repeat;
    case 3:
        return KeyAction::Release;
    default:
        return KeyAction::Press;
    }
}

// A key event in the protocol's form: the key, then "modifiers:event". The
// modifier field counts from 1 and the event type is 1, 2 or 3: anything
// else makes the sequence mean nothing.
InputEvent protocolKey(std::int32_t key, std::uint32_t codepoint, const CsiParameters& p) {
    InputEvent event;
    const std::uint32_t encoded = p.present[1][0] ? p.field[1][0] : 1;
    const std::uint32_t eventType = p.present[1][1] ? p.field[1][1] : 1;
    if (encoded < 1 || encoded > largestModifierField || eventType < 1 || eventType > 3) {
        return event;
    }
    event.kind = EventKind::Key;
    event.key = key;
    event.codepoint = codepoint;
    event.modifiers = (encoded - 1) & ~lockBits;
    event.action = actionFor(eventType);
    return event;
}

// X10 mouse reports: "\x1b[M" and three bytes of any value (button, column
// and row, each offset by 32). Read as keys, a click would type them.
constexpr std::size_t x10MouseLength = 6;
// The Linux console's F1 to F5: "\x1b[[A" to "\x1b[[E".
constexpr std::size_t consoleFunctionKeyLength = 4;

DecodeResult needMoreOrDrop(std::size_t length, bool waitIsOver) {
    if (length >= maxSequenceLength || waitIsOver) {
        return {DecodeStatus::Discard, length, {}};
    }
    return {DecodeStatus::NeedMore, 0, {}};
}

DecodeResult decodeCsi(const unsigned char* bytes, std::size_t length, bool waitIsOver) {
    // bytes[0] is ESC and bytes[1] is '['.
    std::size_t i = 2;
    if (i < length && bytes[i] == 'M') {
        if (length < x10MouseLength) {
            return needMoreOrDrop(length, waitIsOver);
        }
        return complete(x10MouseLength, InputEvent{});
    }
    if (i < length && bytes[i] == '[') {
        if (length < consoleFunctionKeyLength) {
            return needMoreOrDrop(length, waitIsOver);
        }
        if (bytes[3] < 'A' || bytes[3] > 'E') {
            return {DecodeStatus::Discard, 3, {}};
        }
        return plainKey(consoleFunctionKeyLength, OtherKey, 0);
    }
    const bool privateMarker = i < length && bytes[i] == '?';
    if (privateMarker) {
        ++i;
    }
    const std::size_t paramsBegin = i;
    while (i < length && bytes[i] >= 0x20 && bytes[i] <= 0x3f) {
        ++i;
    }
    if (i >= length) {
        return needMoreOrDrop(length, waitIsOver);
    }
    const unsigned char final = bytes[i];
    const std::size_t sequenceLength = i + 1;
    if (final < 0x40 || final > 0x7e) {
        // Not a CSI sequence after all: drop what looked like its start.
        return {DecodeStatus::Discard, i, {}};
    }
    const CsiParameters p = parseParameters(bytes + paramsBegin, bytes + i);
    InputEvent event;
    if (!p.valid) {
        return complete(sequenceLength, event);
    }
    if (privateMarker) {
        // Only a reply with digits counts: an echoed "\x1b[?u" has none.
        if (final == 'u' && p.present[0][0]) {
            event.kind = EventKind::KeyboardFlagsReply;
            event.flags = p.field[0][0];
        } else if (final == 'c') {
            event.kind = EventKind::DeviceAttributesReply;
        }
        return complete(sequenceLength, event);
    }
    const bool noParameters = paramsBegin == i;
    if (noParameters && (final == 'I' || final == 'O')) {
        event.kind = final == 'I' ? EventKind::FocusIn : EventKind::FocusOut;
        return complete(sequenceLength, event);
    }
    if (final == 'u' && p.present[0][0]) {
        const std::uint32_t code = p.field[0][0];
        return complete(sequenceLength, protocolKey(keyForCodepoint(code), code, p));
    }
    if (final == '~' && (p.field[0][0] == 200 || p.field[0][0] == 201) && !p.present[1][0]) {
        // A paste's markers are no keys; an end without a start means nothing.
        event.kind = p.field[0][0] == 200 ? EventKind::PasteStart : EventKind::Ignored;
        return complete(sequenceLength, event);
    }
    if (final == 'R' && p.present[1][0] && p.field[0][0] != 1) {
        // A cursor position report, not F3 with modifiers (row 1 alone
        // cannot be told from it).
        return complete(sequenceLength, event);
    }
    if (final == 'Z') {
        // Shift+Tab on a plain terminal.
        return plainKey(sequenceLength, VK_TAB, 9, ShiftBit);
    }
    const std::int32_t arrow = keyForArrowFinal(final);
    if (arrow != OtherKey || final == 'H' || final == 'F' || final == 'E' ||
        (final >= 'P' && final <= 'S') || final == '~') {
        if (final != '~' && !p.present[1][0] && p.field[0][0] > 1) {
            // Old xterm put the modifiers first: "\x1b[5C" is Ctrl+Right.
            CsiParameters moved;
            moved.field[1][0] = p.field[0][0];
            moved.present[1][0] = true;
            return complete(sequenceLength, protocolKey(arrow, 0, moved));
        }
        return complete(sequenceLength, protocolKey(arrow, 0, p));
    }
    return complete(sequenceLength, event); // cursor and mouse reports, and the like
}

// How many bytes a UTF-8 character takes from its lead byte; 0 for a byte
// that cannot lead one (a continuation byte, an overlong or out-of-range
// lead).
std::size_t utf8Length(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        return 2;
    }
    if (lead >= 0xe0 && lead <= 0xef) {
        return 3;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        return 4;
    }
    return 0;
}

// A byte of its own: Space, Tab, Enter, a control byte, a character.
DecodeResult decodeSingleKey(const unsigned char* bytes, std::size_t length, bool waitIsOver) {
    const unsigned char first = bytes[0];
    switch (first) {
    case 0x00:
        return plainKey(1, VK_SPACE, ' ', CtrlBit); // Ctrl+Space
    case 0x20:
        return plainKey(1, VK_SPACE, ' ');
    case 0x09:
        return plainKey(1, VK_TAB, '\t');
    case 0x0d:
    case 0x0a:
        return plainKey(1, VK_RETURN, '\r');
    default:
        break;
    }
    if (first < 0x20) {
        // Control and a letter (Ctrl+C is 0x03), or Ctrl with \ ] ^ _ (0x1c
        // to 0x1f: Ctrl+\ is the quit request).
        const std::uint32_t base = first < 0x1c ? 0x60 : 0x40;
        return plainKey(1, OtherKey, first + base, CtrlBit);
    }
    if (first >= 'A' && first <= 'Z') {
        return plainKey(1, OtherKey, first, ShiftBit);
    }
    const std::size_t needed = utf8Length(first);
    if (needed == 0) {
        return {DecodeStatus::Discard, 1, {}};
    }
    // A broken character is dropped up to the byte that broke it, which
    // starts afresh: a Space or an Escape right after a stray lead byte is
    // still a key.
    for (std::size_t i = 1; i < needed && i < length; ++i) {
        if ((bytes[i] & 0xc0) != 0x80) {
            return {DecodeStatus::Discard, i, {}};
        }
    }
    if (needed > length) {
        if (waitIsOver) {
            return {DecodeStatus::Discard, length, {}};
        }
        return {DecodeStatus::NeedMore, 0, {}};
    }
    return plainKey(needed, OtherKey, first);
}

// What follows an Escape byte that does not start a sequence of its own.
DecodeResult decodeAfterEscape(const unsigned char* bytes, std::size_t length, bool waitIsOver);

// A key with Alt, sent as an Escape byte and then the key's own bytes,
// whatever their encoding: "\x1b\x1b[C" is Alt+Right.
DecodeResult withAlt(DecodeResult key) {
    if (key.status == DecodeStatus::NeedMore) {
        return key;
    }
    key.length += 1; // the Escape goes with the key, or with what is dropped
    if (key.status == DecodeStatus::Discard) {
        return key;
    }
    key.event.modifiers |= AltBit;
    key.event.legacyEncoding = true;
    return key;
}

DecodeResult decodeEscapeFirst(const unsigned char* bytes, std::size_t length, bool waitIsOver) {
    if (length == 1) {
        if (waitIsOver) {
            return plainKey(1, VK_ESCAPE, 27);
        }
        return {DecodeStatus::NeedMore, 0, {}};
    }
    const unsigned char second = bytes[1];
    if (second == '[') {
        return decodeCsi(bytes, length, waitIsOver);
    }
    if (opensString(second)) {
        if (length == 2) {
            if (waitIsOver) {
                return decodeAfterEscape(bytes, length, waitIsOver);
            }
            return {DecodeStatus::NeedMore, 0, {}};
        }
        InputEvent event;
        event.kind = EventKind::StringStart;
        event.codepoint = second;
        return complete(2, event);
    }
    if (second == 'O') {
        if (length == 2) {
            if (waitIsOver) {
                return plainKey(2, OtherKey, 'O', AltBit | ShiftBit);
            }
            return {DecodeStatus::NeedMore, 0, {}};
        }
        // Arrows in application cursor mode, F1 to F4, keypad Enter in
        // application keypad mode.
        const unsigned char final = bytes[2];
        return plainKey(3, final == 'M' ? VK_RETURN : keyForArrowFinal(final), 0);
    }
    return decodeAfterEscape(bytes, length, waitIsOver);
}

DecodeResult decodeAfterEscape(const unsigned char* bytes, std::size_t length, bool waitIsOver) {
    const unsigned char second = bytes[1];
    if (second != 0x1b) {
        return withAlt(decodeSingleKey(bytes + 1, length - 1, waitIsOver));
    }
    // Two Escape bytes: Alt and a key sent as a sequence, or Alt+Escape.
    if (length == 2) {
        if (waitIsOver) {
            return plainKey(2, VK_ESCAPE, 27, AltBit);
        }
        return {DecodeStatus::NeedMore, 0, {}};
    }
    if (bytes[2] == 0x1b) {
        // A run of Escapes is Escape repeating (autorepeat comes as one
        // Escape byte each time): each is a press of its own.
        return plainKey(1, VK_ESCAPE, 27);
    }
    if (bytes[2] != '[' && bytes[2] != 'O') {
        return plainKey(2, VK_ESCAPE, 27, AltBit);
    }
    const DecodeResult sequence = decodeEscapeFirst(bytes + 1, length - 1, waitIsOver);
    if (sequence.status == DecodeStatus::Complete && sequence.event.kind != EventKind::Key) {
        // No key to put Alt on: the first Escape stands alone.
        return plainKey(1, VK_ESCAPE, 27);
    }
    if (sequence.status == DecodeStatus::Discard) {
        return {DecodeStatus::Discard, 1, {}};
    }
    return withAlt(sequence);
}

} // namespace

bool opensString(unsigned char second) {
    // DCS, OSC, APC, PM and SOS.
    return second == 'P' || second == ']' || second == '_' || second == '^' || second == 'X';
}

DecodeResult decodeInput(const unsigned char* bytes, std::size_t length, bool waitIsOver) {
    if (length == 0) {
        return {DecodeStatus::NeedMore, 0, {}};
    }
    if (bytes[0] == ESC) {
        return decodeEscapeFirst(bytes, length, waitIsOver);
    }
    return decodeSingleKey(bytes, length, waitIsOver);
}

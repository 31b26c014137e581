#include "platform/posix/input_decoder.h"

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

DecodeResult decodeCsi(const unsigned char* bytes, std::size_t length, bool waitIsOver) {
    // bytes[0] is ESC and bytes[1] is '['.
    std::size_t i = 2;
    const bool privateMarker = i < length && bytes[i] == '?';
    if (privateMarker) {
        ++i;
    }
    const std::size_t paramsBegin = i;
    while (i < length && bytes[i] >= 0x20 && bytes[i] <= 0x3f) {
        ++i;
    }
    if (i >= length) {
        if (length >= maxSequenceLength || waitIsOver) {
            return {DecodeStatus::Discard, length, {}};
        }
        return {DecodeStatus::NeedMore, 0, {}};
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
    if (final == 'u' && p.present[0][0]) {
        const std::uint32_t code = p.field[0][0];
        return complete(sequenceLength, protocolKey(keyForCodepoint(code), code, p));
    }
    if (final == 'Z') {
        // Shift+Tab on a plain terminal.
        return plainKey(sequenceLength, VK_TAB, 9, ShiftBit);
    }
    const std::int32_t arrow = keyForArrowFinal(final);
    if (arrow != OtherKey || final == 'H' || final == 'F' || final == 'E' ||
        (final >= 'P' && final <= 'S') || final == '~') {
        return complete(sequenceLength, protocolKey(arrow, 0, p));
    }
    return complete(sequenceLength, event); // focus, mouse, cursor reports...
}

std::size_t utf8Length(unsigned char lead) {
    if (lead >= 0xf0 && lead <= 0xf4) {
        return 4;
    }
    if (lead >= 0xe0) {
        return lead <= 0xef ? 3 : 1;
    }
    if (lead >= 0xc2) {
        return 2;
    }
    return 1;
}

} // namespace

DecodeResult decodeInput(const unsigned char* bytes, std::size_t length, bool waitIsOver) {
    if (length == 0) {
        return {DecodeStatus::NeedMore, 0, {}};
    }
    const unsigned char first = bytes[0];
    if (first == ESC) {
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
        if (second == 'O') {
            if (length == 2) {
                if (waitIsOver) {
                    return plainKey(2, OtherKey, 'O', AltBit);
                }
                return {DecodeStatus::NeedMore, 0, {}};
            }
            // Arrows in application cursor mode, and F1 to F4.
            return plainKey(3, keyForArrowFinal(bytes[2]), 0);
        }
        if (second == ESC) {
            return plainKey(1, VK_ESCAPE, 27);
        }
        // Alt and a key.
        return plainKey(2, OtherKey, second, AltBit);
    }
    switch (first) {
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
        // Control and a letter: Ctrl+C is 0x03.
        return plainKey(1, OtherKey, static_cast<std::uint32_t>(first + 0x60), CtrlBit);
    }
    const std::size_t needed = utf8Length(first);
    if (needed > length) {
        if (waitIsOver) {
            return {DecodeStatus::Discard, 1, {}};
        }
        return {DecodeStatus::NeedMore, 0, {}};
    }
    for (std::size_t i = 1; i < needed; ++i) {
        if ((bytes[i] & 0xc0) != 0x80) {
            return {DecodeStatus::Discard, 1, {}};
        }
    }
    return plainKey(needed, OtherKey, first);
}

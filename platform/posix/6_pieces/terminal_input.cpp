#include "platform/posix/6_pieces/terminal_input.h"

#include <cstring>

namespace {

constexpr unsigned char ESC = 0x1b;

bool waitIsOver(const TerminalInput& input, std::int64_t nowMs) {
    if (input.escapeRule == EscapeRule::NeverKey) {
        return false;
    }
    if (nowMs - input.lastByteMs >= loneEscapeWaitMs) {
        return true;
    }
    // What waits is one Escape press (with Alt, if doubled), not the start
    // of a sequence: where a multiplexer wrote it, since it writes keys
    // whole, and where X saw Escape down about when the byte came.
    const unsigned char* rest = input.pending + input.takenLength;
    const std::size_t length = input.pendingLength - input.takenLength;
    const bool loneEscape = (length == 1 || (length == 2 && rest[1] == ESC)) && rest[0] == ESC;
    if (input.escapeRule == EscapeRule::WholeKeys) {
        return loneEscape || (length == 2 && rest[0] == ESC && opensString(rest[1]));
    }
    return loneEscape && input.lastByteMs - input.escapeSeenDownMs <= escapeSeenWithinMs;
}

// A byte a paste's text is made of: a character, Space, Tab or a line end.
bool isTextByte(unsigned char byte) {
    return byte == '\t' || byte == '\r' || byte == '\n' || (byte >= 0x20 && byte != 0x7f);
}

constexpr unsigned char pasteEnd[] = "\x1b[201~";
constexpr std::size_t pasteEndLength = sizeof pasteEnd - 1;

// Drops pasted text up to and with the end marker; false while the end has
// not arrived. A tail that could be the start of the marker is kept.
bool skipPastedText(TerminalInput& input) {
    const unsigned char* begin = input.pending + input.takenLength;
    const std::size_t length = input.pendingLength - input.takenLength;
    for (std::size_t i = 0; i + pasteEndLength <= length; ++i) {
        if (std::memcmp(begin + i, pasteEnd, pasteEndLength) == 0) {
            input.takenLength += i + pasteEndLength;
            input.inPaste = false;
            return true;
        }
    }
    const std::size_t keep = length < pasteEndLength - 1 ? length : pasteEndLength - 1;
    input.takenLength += length - keep;
    return false;
}

// Drops a string's bytes up to its end: ST ("\x1b\\"), BEL for OSC, or CAN
// or SUB, which cancel it; an Escape that starts anything else ends it and
// is kept. False while its end has not arrived.
bool skipStringText(TerminalInput& input, std::int64_t nowMs) {
    while (input.takenLength < input.pendingLength) {
        if (input.stringLength >= longestString) {
            input.inString = false;
            return true;
        }
        const unsigned char byte = input.pending[input.takenLength];
        if (byte == ESC) {
            if (input.takenLength + 1 == input.pendingLength) {
                // The start of ST, or the Escape key: the wait tells.
                input.inString = !waitIsOver(input, nowMs);
                return !input.inString;
            }
            if (input.pending[input.takenLength + 1] == '\\') {
                input.takenLength += 2;
            }
            input.inString = false;
            return true;
        }
        input.takenLength += 1;
        input.stringLength += 1;
        if (byte == 0x18 || byte == 0x1a || (byte == 0x07 && input.stringEndsAtBell)) {
            input.inString = false;
            return true;
        }
    }
    return false;
}

// The next event and where its bytes begin in `pending`.
bool takeEvent(TerminalInput& input, std::int64_t nowMs, InputEvent& event, std::size_t& at) {
    while (input.takenLength < input.pendingLength) {
        if (input.inPaste) {
            if (!skipPastedText(input)) {
                return false;
            }
            continue;
        }
        if (input.inString) {
            if (!skipStringText(input, nowMs)) {
                return false;
            }
            continue;
        }
        at = input.takenLength;
        std::size_t length = input.pendingLength - at;
        bool waitOver = waitIsOver(input, nowMs);
        if (input.keyEndsAt != noPosition && input.keyEndsAt >= at) {
            // What came before the read that did not go on with the Escape
            // is all there is of it.
            length = input.keyEndsAt + 1 - at;
            waitOver = true;
        }
        const DecodeResult result = decodeInput(input.pending + at, length, waitOver);
        if (result.status == DecodeStatus::NeedMore) {
            return false;
        }
        input.takenLength += result.length > 0 ? result.length : 1;
        if (result.status != DecodeStatus::Complete) {
            continue;
        }
        if (result.event.kind == EventKind::PasteStart) {
            input.inPaste = true;
            continue;
        }
        if (result.event.kind == EventKind::StringStart) {
            input.inString = true;
            input.stringEndsAtBell = result.event.codepoint == ']';
            input.stringLength = 0;
            continue;
        }
        if (at >= input.pastedFrom && at < input.pastedTo && isTextByte(input.pending[at])) {
            continue; // pasted text
        }
        event = result.event;
        return true;
    }
    return false;
}

// Where the input stands in what has arrived: a look ahead puts it back.
struct DecodePosition {
    std::size_t takenLength;
    bool inPaste;
    bool inString;
    bool stringEndsAtBell;
    std::size_t stringLength;
};

DecodePosition positionOf(const TerminalInput& input) {
    return {input.takenLength, input.inPaste, input.inString, input.stringEndsAtBell,
            input.stringLength};
}

void putBack(TerminalInput& input, const DecodePosition& position) {
    input.takenLength = position.takenLength;
    input.inPaste = position.inPaste;
    input.inString = position.inString;
    input.stringEndsAtBell = position.stringEndsAtBell;
    input.stringLength = position.stringLength;
}

// How many characters of text the bytes from `readBegin` on make, keys of
// sequences and strings apart.
int charactersFrom(TerminalInput& input, std::size_t readBegin, std::int64_t nowMs) {
    const DecodePosition position = positionOf(input);
    int characters = 0;
    InputEvent event;
    std::size_t at = 0;
    while (takeEvent(input, nowMs, event, at)) {
        characters += at >= readBegin && isTextByte(input.pending[at]) ? 1 : 0;
    }
    putBack(input, position);
    return characters;
}

// A read that pastes text: its characters are no keys.
void judgePaste(TerminalInput& input, std::size_t readBegin, std::int64_t nowMs) {
    const int characters = charactersFrom(input, readBegin, nowMs);
    const bool goesOn = characters > 0 && nowMs - input.lastPastedMs <= pasteGoesOnWithinMs;
    if (characters < pasteAtLeastCharacters && !goesOn) {
        return;
    }
    if (input.pastedTo != readBegin) {
        input.pastedFrom = readBegin;
    }
    input.pastedTo = input.pendingLength;
    input.lastPastedMs = nowMs;
}

void noteControl(InputNotices& notices, ControlRequest control) {
    // Ending the program outranks a suspend asked for in the same pump.
    if (control != ControlRequest::None && notices.control != ControlRequest::Interrupt &&
        notices.control != ControlRequest::Quit) {
        notices.control = control;
    }
}

// The keys wait for the queue, but not the requests to end or stop the game.
void findControlKeysAhead(TerminalInput& input, std::int64_t nowMs, InputNotices& notices) {
    const DecodePosition position = positionOf(input);
    InputEvent event;
    std::size_t at = 0;
    while (takeEvent(input, nowMs, event, at)) {
        if (input.takenLength > input.controlsFoundTo) {
            noteControl(notices, controlRequestFor(event));
        }
    }
    if (input.takenLength > input.controlsFoundTo) {
        input.controlsFoundTo = input.takenLength;
    }
    putBack(input, position);
}

InputNotices decodeArrived(TerminalInput& input, std::int64_t nowMs, bool trackKeys) {
    InputNotices notices;
    InputEvent event;
    while ((!trackKeys || keyQueueHasRoomForAnEvent(input.keys)) &&
           takeInputEvent(input, nowMs, event)) {
        if (event.kind == EventKind::KeyboardFlagsReply) {
            notices.flagsReply = true;
            notices.flags = event.flags;
        } else if (event.kind == EventKind::DeviceAttributesReply) {
            notices.attributesReply = true;
        } else if (event.kind == EventKind::FocusIn || event.kind == EventKind::FocusOut) {
            input.focusReportedOut = event.kind == EventKind::FocusOut;
        }
        if (input.takenLength > input.controlsFoundTo) {
            noteControl(notices, controlRequestFor(event));
        }
        if (trackKeys) {
            if (event.kind == EventKind::Key && event.action == KeyAction::Press) {
                if (event.key == VK_ESCAPE) {
                    input.lastEscapeMs = nowMs;
                    input.enterAfterEscape = false;
                } else if (event.key == VK_RETURN) {
                    input.enterAfterEscape = true;
                }
            }
            trackKeyEvent(input.keys, event, nowMs);
        }
    }
    if (trackKeys && !keyQueueHasRoomForAnEvent(input.keys) &&
        input.pendingLength > input.lookedAheadTo) {
        findControlKeysAhead(input, nowMs, notices);
        input.lookedAheadTo = input.pendingLength;
    }
    discardTakenInput(input);
    return notices;
}

} // namespace

ControlRequest controlRequestFor(const InputEvent& event) {
    if (event.kind != EventKind::Key || event.action != KeyAction::Press ||
        event.modifiers != CtrlBit) {
        return ControlRequest::None;
    }
    switch (event.codepoint) {
    case 'c':
        return ControlRequest::Interrupt;
    case '\\':
        return ControlRequest::Quit;
    case 'z':
        return ControlRequest::Suspend;
    default:
        return ControlRequest::None;
    }
}

bool lateAnswerCompleted(LateProtocolAnswer& late, const InputNotices& notices) {
    if (!late.awaited) {
        return false;
    }
    if (notices.flagsReply) {
        late.flagsGiven = true;
        late.flags = notices.flags;
    }
    if (!notices.attributesReply) {
        return false;
    }
    late.awaited = false;
    return true;
}

bool insideMultiplexer(const char* tmux, const char* sty, const char* term) {
    const auto startsWith = [term](const char* prefix) {
        return std::strncmp(term, prefix, std::strlen(prefix)) == 0;
    };
    return (tmux != nullptr && *tmux != '\0') || (sty != nullptr && *sty != '\0') ||
           (term != nullptr && (startsWith("screen") || startsWith("tmux")));
}

bool enterFollowedTheEscape(const TerminalInput& input, std::int64_t nowMs) {
    return input.enterAfterEscape && nowMs - input.lastEscapeMs <= enterForThePromptWithinMs;
}

void resetTerminalInput(TerminalInput& input, bool inferHolds, EscapeRule escapeRule) {
    discardInput(input);
    input.escapeRule = escapeRule;
    resetKeyStates(input.keys, inferHolds);
}

unsigned char* inputSpace(TerminalInput& input) {
    return input.pending + input.pendingLength;
}

std::size_t inputRoom(const TerminalInput& input) {
    return sizeof input.pending - input.pendingLength;
}

void inputReceived(TerminalInput& input, std::size_t count, std::int64_t nowMs) {
    if (count == 0) {
        return;
    }
    const std::size_t readBegin = input.pendingLength;
    if (input.inString && nowMs - input.lastByteMs >= unendedStringQuietMs) {
        input.inString = false; // its bytes stopped long ago: this is something new
    }
    // Terminals write Alt+key, and a string, in one write: an Escape that
    // ended the read before, with no sequence going on in this one, stood
    // alone, and so did an Escape and a string's introducer.
    if (input.escapeRule != EscapeRule::NeverKey && readBegin > input.takenLength) {
        const unsigned char last = input.pending[readBegin - 1];
        const unsigned char next = input.pending[readBegin];
        const bool loneEscape = last == ESC && next != '[' && next != 'O' && next != '\\';
        const bool loneIntroducer = readBegin - input.takenLength >= 2 &&
                                    input.pending[readBegin - 2] == ESC && opensString(last);
        if (loneEscape || loneIntroducer) {
            input.keyEndsAt = readBegin - 1;
        }
    }
    input.pendingLength += count;
    input.lastByteMs = nowMs;
    judgePaste(input, readBegin, nowMs);
}

std::size_t receiveInput(TerminalInput& input, const unsigned char* bytes, std::size_t count,
                         std::int64_t nowMs) {
    const std::size_t taken = count < inputRoom(input) ? count : inputRoom(input);
    std::memcpy(inputSpace(input), bytes, taken);
    inputReceived(input, taken, nowMs);
    return taken;
}

InputNotices pumpInput(TerminalInput& input, std::int64_t nowMs) {
    const InputNotices notices = decodeArrived(input, nowMs, true);
    advanceKeyStates(input.keys, nowMs);
    return notices;
}

InputNotices skimInput(TerminalInput& input, std::int64_t nowMs) {
    return decodeArrived(input, nowMs, false);
}

void inputKeymapLook(TerminalInput& input, const KeymapLook& look, std::int64_t nowMs) {
    if (look.counts && look.down[VK_ESCAPE]) {
        input.escapeSeenDownMs = look.askedMs;
    }
    trackKeymapLook(input.keys, look, nowMs);
}

void discardInput(TerminalInput& input) {
    input.pendingLength = 0;
    input.takenLength = 0;
    input.inPaste = false;
    input.inString = false;
    input.keyEndsAt = noPosition;
    input.pastedFrom = 0;
    input.pastedTo = 0;
    input.controlsFoundTo = 0;
    input.lookedAheadTo = 0;
}

namespace {

// A place in `pending` once the front of it is gone.
std::size_t movedDown(std::size_t position, std::size_t gone) {
    return position > gone ? position - gone : 0;
}

} // namespace

void discardTakenInput(TerminalInput& input) {
    const std::size_t gone = input.takenLength;
    if (gone == 0) {
        return;
    }
    std::memmove(input.pending, input.pending + gone, input.pendingLength - gone);
    input.pendingLength -= gone;
    input.takenLength = 0;
    input.keyEndsAt = input.keyEndsAt != noPosition && input.keyEndsAt >= gone
                          ? input.keyEndsAt - gone
                          : noPosition;
    input.pastedFrom = movedDown(input.pastedFrom, gone);
    input.pastedTo = movedDown(input.pastedTo, gone);
    input.controlsFoundTo = movedDown(input.controlsFoundTo, gone);
    input.lookedAheadTo = movedDown(input.lookedAheadTo, gone);
}

bool takeInputEvent(TerminalInput& input, std::int64_t nowMs, InputEvent& event) {
    std::size_t at = 0;
    return takeEvent(input, nowMs, event, at);
}

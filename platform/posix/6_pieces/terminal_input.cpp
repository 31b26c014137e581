#include "platform/posix/6_pieces/terminal_input.h"

#include <cstring>
#include <initializer_list>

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
        return (loneEscape || (length == 2 && rest[0] == ESC && opensString(rest[1]))) &&
               nowMs - input.lastByteMs >= restOfAKeyWithinMs;
    }
    return loneEscape && input.lastByteMs - input.escapeSeenDownMs <= escapeSeenWithinMs;
}

// A byte a paste's text is made of: a character, Space, Tab or a line end.
bool isTextByte(unsigned char byte) {
    return byte == '\t' || byte == '\r' || byte == '\n' || (byte >= 0x20 && byte != 0x7f);
}

// A text byte no typing of the game's keys makes: all but Space, Tab and
// Enter (which ends the game's last prompt).
bool marksAPaste(unsigned char byte) {
    return isTextByte(byte) && byte != ' ' && byte != '\t' && byte != '\r';
}

// The control bytes that are requests to the game: Ctrl+C, Ctrl+\, Ctrl+Z.
bool isControlRequestByte(unsigned char byte) {
    return byte == 0x03 || byte == 0x1c || byte == 0x1a;
}

constexpr unsigned char pasteEnd[] = "\x1b[201~";
constexpr std::size_t pasteEndLength = sizeof pasteEnd - 1;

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
                input.versionAnswered = input.stringIsDcs && input.stringLength >= 2 &&
                                        input.stringText[0] == '>' && input.stringText[1] == '|';
            }
            input.inString = false;
            return true;
        }
        if (isControlRequestByte(byte)) {
            // No terminal's string holds one: the player pressed it.
            input.inString = false;
            return true;
        }
        input.takenLength += 1;
        if (input.stringLength < longestVersionText) {
            input.stringText[input.stringLength] = static_cast<char>(byte);
            input.stringText[input.stringLength + 1] = '\0';
        }
        input.stringLength += 1;
        if (byte == 0x18 || (byte == 0x07 && input.stringEndsAtBell)) {
            input.inString = false;
            return true;
        }
    }
    return false;
}

// Keys of the game a multiplexer's Meta merge joins to an Escape before them.
bool isMergedGameKey(std::int32_t key) {
    return key == VK_SPACE || key == VK_TAB || key == VK_RETURN || key == VK_LEFT ||
           key == VK_RIGHT || key == VK_UP || key == VK_DOWN || key == VK_ESCAPE;
}

// The next event and where its bytes begin in `pending`.
bool takeEvent(TerminalInput& input, std::int64_t nowMs, InputEvent& event, std::size_t& at) {
    while (input.takenLength < input.pendingLength) {
        if (input.inString) {
            at = input.takenLength;
            if (!skipStringText(input, nowMs)) {
                return false;
            }
            if (input.versionAnswered) {
                input.versionAnswered = false;
                event = InputEvent{};
                event.kind = EventKind::VersionReply;
                return true;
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
        DecodeResult result = decodeInput(input.pending + at, length, waitOver);
        if (result.status == DecodeStatus::NeedMore) {
            return false;
        }
        if (input.escapeRule == EscapeRule::WholeKeys && result.status == DecodeStatus::Complete &&
            result.event.kind == EventKind::Key && result.event.legacyEncoding &&
            result.event.modifiers == AltBit && input.pending[at] == ESC &&
            isMergedGameKey(result.event.key)) {
            // The multiplexer wrote Escape and the key after it together.
            result = decodeInput(input.pending + at, 1, true);
        }
        input.takenLength += result.length > 0 ? result.length : 1;
        if (result.status != DecodeStatus::Complete) {
            continue;
        }
        if (result.event.kind == EventKind::PasteStart) {
            input.inPaste = true;
            continue;
        }
        if (input.inPaste) {
            if (result.length == pasteEndLength &&
                std::memcmp(input.pending + at, pasteEnd, pasteEndLength) == 0) {
                input.inPaste = false;
                continue;
            }
            // Only what no pasted text holds acts: the control keys, and key
            // events of the keyboard protocol (CSI ... u).
            const bool keyEvent = result.event.kind == EventKind::Key &&
                                  input.pending[at + result.length - 1] == 'u' &&
                                  input.pending[at] == ESC;
            if (result.event.kind == EventKind::Key && !keyEvent &&
                controlRequestFor(result.event) == ControlRequest::None) {
                continue; // pasted text
            }
        }
        if (result.event.kind == EventKind::StringStart) {
            input.inString = true;
            input.stringEndsAtBell = result.event.codepoint == ']';
            input.stringIsDcs = result.event.codepoint == 'P';
            input.stringLength = 0;
            input.stringText[0] = '\0';
            continue;
        }
        const unsigned char first = input.pending[at];
        if (at >= input.pastedFrom && at < input.pastedTo &&
            (first == ' ' || first == '\t' || first == '\r' || first == '\n')) {
            // Pasted Space, Tab and line ends: no keys. Its other characters
            // are keys the game never asks for, and pass.
            continue;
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
    bool stringIsDcs;
    std::size_t stringLength;
};

DecodePosition positionOf(const TerminalInput& input) {
    return {input.takenLength,      input.inPaste,     input.inString,
            input.stringEndsAtBell, input.stringIsDcs, input.stringLength};
}

void putBack(TerminalInput& input, const DecodePosition& position) {
    input.takenLength = position.takenLength;
    input.inPaste = position.inPaste;
    input.inString = position.inString;
    input.stringEndsAtBell = position.stringEndsAtBell;
    input.stringIsDcs = position.stringIsDcs;
    input.stringLength = position.stringLength;
}

// What the text from `readBegin` on holds, keys of sequences and strings
// apart: characters at all, and one no typing makes.
struct TextFound {
    bool characters = false;
    bool pasteMark = false;
};

TextFound textFrom(TerminalInput& input, std::size_t readBegin, std::int64_t nowMs) {
    const DecodePosition position = positionOf(input);
    TextFound found;
    InputEvent event;
    std::size_t at = 0;
    while (takeEvent(input, nowMs, event, at)) {
        if (event.kind == EventKind::Key && at >= readBegin && isTextByte(input.pending[at])) {
            found.characters = true;
            found.pasteMark = found.pasteMark || marksAPaste(input.pending[at]);
        }
    }
    putBack(input, position);
    return found;
}

// A read that pastes text: its characters are no keys.
void judgePaste(TerminalInput& input, std::size_t readBegin, std::int64_t nowMs) {
    const TextFound text = textFrom(input, readBegin, nowMs);
    const bool goesOn = text.characters && nowMs - input.lastPastedMs <= pasteGoesOnWithinMs;
    if (!text.pasteMark && !goesOn) {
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
        } else if (event.kind == EventKind::VersionReply) {
            notices.versionReply = true;
            // The text after ">|", as much as was kept.
            std::strcpy(input.terminalVersion, input.stringText + 2);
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

namespace {

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

} // namespace

bool insideMultiplexer(const char* tmux, const char* sty, const char* term) {
    return (tmux != nullptr && *tmux != '\0') || (sty != nullptr && *sty != '\0') ||
           (term != nullptr &&
            (startsWith(term, "screen") || startsWith(term, "tmux") || startsWith(term, "dvtm")));
}

bool versionNamesAMultiplexer(const char* versionText) {
    for (const char* name : {"tmux", "screen", "dvtm"}) {
        const std::size_t length = std::strlen(name);
        if (startsWith(versionText, name) &&
            (versionText[length] == '\0' || versionText[length] == ' ' ||
             versionText[length] == '(')) {
            return true;
        }
    }
    return false;
}

bool aMultiplexerAnswered(const TerminalInput& input) {
    return versionNamesAMultiplexer(input.terminalVersion);
}

bool enterFollowedTheEscape(const TerminalInput& input, std::int64_t nowMs) {
    return input.enterAfterEscape && nowMs - input.lastEscapeMs <= enterForThePromptWithinMs;
}

void resetTerminalInput(TerminalInput& input, bool inferHolds, EscapeRule escapeRule) {
    discardInput(input);
    input.escapeRule = escapeRule;
    resetKeyStates(input.keys, inferHolds);
}

void switchKeySource(TerminalInput& input, bool inferHolds, EscapeRule escapeRule) {
    bool held[256];
    for (int key = 0; key < 256; ++key) {
        held[key] = input.keys.down[key] || input.keys.target[key];
    }
    resetTerminalInput(input, inferHolds, escapeRule);
    for (int key = 0; key < 256; ++key) {
        input.keys.heldBeforeTheSwitch[key] = held[key];
    }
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
    if (input.inPaste && nowMs - input.lastByteMs >= unendedPasteQuietMs) {
        input.inPaste = false; // its end marker was lost
    }
    // Terminals write Alt+key, and a string, in one write, and a link sends
    // the rest of a split one soon after: an Escape that ended a read well
    // before this one, with no sequence going on in it, stood alone, and so
    // did an Escape and a string's introducer.
    // Back from being away, the game cannot tell how soon this read's bytes
    // came: the Escape, the key it asks for, is taken for one.
    if (input.escapeRule != EscapeRule::NeverKey && readBegin > input.takenLength &&
        nowMs - input.lastByteMs >= restOfAKeyWithinMs) {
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

/*
 * Turns the bytes waiting in `pending` into events. takeInputEvent walks forward from takenLength,
 * skipping bracketed pastes and handing the rest to decodeInput, while waitIsOver decides whether
 * an unfinished Escape may be settled now. decodeArrived repeats it, collecting replies, focus
 * reports and control requests and feeding key events to the tracker, then discardTakenInput moves
 * the untaken tail to the front. Bytes arrive through inputSpace and inputReceived, or
 * receiveInput. Only the discard functions move pendingLength or takenLength back.
 */
#include "platform/posix/terminal_input.h"

#include <cstring>

namespace {

bool waitIsOver(const TerminalInput& input, std::int64_t nowMs) {
    // Under NeverKey a 0x1b only ever starts a sequence, so the decoder is never told that the
    // wait is over.
    if (input.escapeRule != EscapeRule::WaitThenKey) {
        return false;
    }
    // For example, with the last byte at 1000 ms and now at 1500 ms, 500 >= loneEscapeWaitMs, so
    // whatever is waiting is settled as it stands.
    if (nowMs - input.lastByteMs >= loneEscapeWaitMs) {
        return true;
    }
    // Escape seen down by X about when the byte came: what waits is one
    // Escape press (with Alt, if doubled), not the start of a sequence.
    const unsigned char* rest = input.pending + input.takenLength;
    const std::size_t length = input.pendingLength - input.takenLength;
    // Until a look at X sets escapeSeenDownMs, its far-past starting value keeps this difference
    // large, so the early answer stays off.
    return input.lastByteMs - input.escapeSeenDownMs <= escapeSeenWithinMs &&
           (length == 1 || (length == 2 && rest[1] == 0x1b)) && rest[0] == 0x1b;
}

constexpr unsigned char pasteEnd[] = "\x1b[201~";
constexpr std::size_t pasteEndLength = sizeof pasteEnd - 1;

// Drops pasted text up to and with the end marker; false while the end has
// not arrived. A tail that could be the start of the marker is kept.
bool skipPastedText(TerminalInput& input) {
    const unsigned char* begin = input.pending + input.takenLength;
    const std::size_t length = input.pendingLength - input.takenLength;
    // Tries every start position at which the whole marker still fits in what has arrived.
    for (std::size_t i = 0; i + pasteEndLength <= length; ++i) {
        if (std::memcmp(begin + i, pasteEnd, pasteEndLength) == 0) {
            input.takenLength += i + pasteEndLength;
            input.inPaste = false;
            return true;
        }
    }
    // With 20 bytes and no marker, 15 are dropped and the last 5 are kept, so a marker split
    // across reads is still found.
    const std::size_t keep = length < pasteEndLength - 1 ? length : pasteEndLength - 1;
    input.takenLength += length - keep;
    return false;
}

InputNotices decodeArrived(TerminalInput& input, std::int64_t nowMs, bool trackKeys) {
    InputNotices notices;
    InputEvent event;
    // When the tracker's queue fills, decoding stops and the rest waits for the next pump.
    // Skimming ignores the queue.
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
        const ControlRequest control = controlRequestFor(event);
        // Ending the program outranks a suspend asked for in the same pump.
        if (control != ControlRequest::None && notices.control != ControlRequest::Interrupt &&
            notices.control != ControlRequest::Quit) {
            notices.control = control;
        }
        if (trackKeys) {
            trackKeyEvent(input.keys, event, nowMs);
        }
    }
    // Compacting after the loop keeps any unfinished bytes at the front and gives inputSpace the
    // most room.
    discardTakenInput(input);
    return notices;
}

} // namespace

ControlRequest controlRequestFor(const InputEvent& event) {
    // Only a press with exactly Ctrl counts, so a release or Ctrl+Shift+C gives None.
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
    // An empty read returns early, so it does not restart the Escape wait that lastByteMs
    // measures.
    if (count == 0) {
        return;
    }
    input.pendingLength += count;
    input.lastByteMs = nowMs;
}

std::size_t receiveInput(TerminalInput& input, const unsigned char* bytes, std::size_t count,
                         std::int64_t nowMs) {
    // Bytes beyond the room are not stored: the caller must offer the remainder again later.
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

void inputXKeyboard(TerminalInput& input, const XKeyboardLook& look, std::int64_t nowMs) {
    // A look whose results do not count leaves the Escape time alone.
    if (look.counts && look.down[VK_ESCAPE]) {
        input.escapeSeenDownMs = look.askedMs;
    }
    trackXKeyboard(input.keys, look, nowMs);
}

void discardInput(TerminalInput& input) {
    input.pendingLength = 0;
    input.takenLength = 0;
    input.inPaste = false;
}

void discardTakenInput(TerminalInput& input) {
    if (input.takenLength == 0) {
        return;
    }
    // The two regions can overlap, hence memmove.
    std::memmove(input.pending, input.pending + input.takenLength,
                 input.pendingLength - input.takenLength);
    input.pendingLength -= input.takenLength;
    input.takenLength = 0;
}

bool takeInputEvent(TerminalInput& input, std::int64_t nowMs, InputEvent& event) {
    while (input.takenLength < input.pendingLength) {
        if (input.inPaste) {
            if (!skipPastedText(input)) {
                return false;
            }
            continue;
        }
        const DecodeResult result =
            decodeInput(input.pending + input.takenLength, input.pendingLength - input.takenLength,
                        waitIsOver(input, nowMs));
        if (result.status == DecodeStatus::NeedMore) {
            return false;
        }
        // At least one byte is always consumed, so a byte the decoder rejects cannot stall the
        // loop.
        input.takenLength += result.length > 0 ? result.length : 1;
        if (result.status != DecodeStatus::Complete) {
            continue;
        }
        // The start marker yields no event: what follows goes through skipPastedText until the end
        // marker.
        if (result.event.kind == EventKind::PasteStart) {
            input.inPaste = true;
            continue;
        }
        event = result.event;
        return true;
    }
    return false;
}

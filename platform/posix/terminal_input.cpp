#include "platform/posix/terminal_input.h"

#include <cstring>

namespace {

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

bool waitIsOver(const TerminalInput& input, std::int64_t nowMs) {
    return input.escapeRule == EscapeRule::WaitThenKey &&
           nowMs - input.lastByteMs >= loneEscapeWaitMs;
}

InputNotices decodeArrived(TerminalInput& input, std::int64_t nowMs, bool trackKeys) {
    InputNotices notices;
    std::size_t used = 0;
    while (used < input.pendingLength && (!trackKeys || keyQueueHasRoomForAnEvent(input.keys))) {
        const DecodeResult result =
            decodeInput(input.pending + used, input.pendingLength - used, waitIsOver(input, nowMs));
        if (result.status == DecodeStatus::NeedMore) {
            break;
        }
        used += result.length > 0 ? result.length : 1;
        if (result.status != DecodeStatus::Complete) {
            continue;
        }
        const InputEvent& event = result.event;
        if (event.kind == EventKind::KeyboardFlagsReply) {
            notices.flagsReply = true;
            notices.flags = event.flags;
        } else if (event.kind == EventKind::DeviceAttributesReply) {
            notices.attributesReply = true;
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
    if (used > 0) {
        std::memmove(input.pending, input.pending + used, input.pendingLength - used);
        input.pendingLength -= used;
    }
    return notices;
}

} // namespace

void resetTerminalInput(TerminalInput& input, bool inferHolds, EscapeRule escapeRule) {
    input.pendingLength = 0;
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
    input.pendingLength += count;
    input.lastByteMs = nowMs;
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

void discardInput(TerminalInput& input) {
    input.pendingLength = 0;
}

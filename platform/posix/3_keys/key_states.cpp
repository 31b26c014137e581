/*
 * Keeps the single input and key states that the game's queries read, and routes every source's
 * news into them by kind. Terminal bytes go in three steps: keyInputSpace gives room, the caller
 * reads into it, keyInputReceived records the count, then a BytesRead feed parses them.
 */
#include "platform/posix/3_keys/key_states.h"

namespace posix {

namespace {

TerminalInput input;

} // namespace

InputNotices feedKeyStates(const KeyNews& news, std::int64_t nowMs) {
    switch (news.kind) {
    case KeyNews::Kind::TimePasses:
        advanceKeyStates(input.keys, nowMs);
        break;
    case KeyNews::Kind::BytesRead:
        // Only bytes can carry replies or control keys, so only this case returns notices.
        return pumpInput(input, nowMs);
    case KeyNews::Kind::KeymapLook:
        inputKeymapLook(input, *news.look, nowMs);
        break;
    case KeyNews::Kind::KeyEvent:
        trackKeyEvent(input.keys, *news.key, nowMs);
        break;
    case KeyNews::Kind::EveryKeyUp:
        // Starts again from every key up but keeps the current hold inference and Escape rule.
        resetTerminalInput(input, input.keys.inferHolds, input.escapeRule);
        break;
    }
    return InputNotices{};
}

void startKeyStates(bool inferHolds, EscapeRule escapeRule) {
    resetTerminalInput(input, inferHolds, escapeRule);
}

void switchKeyStates(bool inferHolds, EscapeRule escapeRule) {
    switchKeySource(input, inferHolds, escapeRule);
}

const TerminalInput& keyStates() {
    return input;
}

unsigned char* keyInputSpace(std::size_t& room) {
    room = inputRoom(input);
    return inputSpace(input);
}

void keyInputReceived(std::size_t count, std::int64_t nowMs) {
    inputReceived(input, count, nowMs);
}

InputNotices skimKeyInput(std::int64_t nowMs) {
    return skimInput(input, nowMs);
}

void discardKeyInput() {
    discardInput(input);
}

} // namespace posix

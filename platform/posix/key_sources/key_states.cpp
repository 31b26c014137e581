/*
 * Routes each key source's news, by its kind, into the one input state held in terminal.input;
 * startKeyStates resets that state with a source's settings.
 */
#include "platform/posix/key_sources/key_states.h"

#include "platform/posix/shell/terminal_shell.h"

namespace shell {

InputNotices feedKeyStates(const KeyNews& news, std::int64_t nowMs) {
    switch (news.kind) {
    case KeyNews::Kind::TimePasses:
        advanceKeyStates(terminal.input.keys, nowMs);
        break;
    case KeyNews::Kind::BytesRead:
        // Only read bytes can hold query replies or control keys, so only this case returns
        // notices; every other kind returns none.
        return pumpInput(terminal.input, nowMs);
    case KeyNews::Kind::XLook:
        inputXKeyboard(terminal.input, *news.look, nowMs);
        break;
    case KeyNews::Kind::KeyEvent:
        trackKeyEvent(terminal.input.keys, *news.key, nowMs);
        break;
    case KeyNews::Kind::EveryKeyUp:
        // Passes back the hold inference and Escape rule already in force, so starting again from
        // every key up keeps the source's settings.
        resetTerminalInput(terminal.input, terminal.input.keys.inferHolds,
                           terminal.input.escapeRule);
        break;
    }
    return InputNotices{};
}

void startKeyStates(bool inferHolds, EscapeRule escapeRule) {
    resetTerminalInput(terminal.input, inferHolds, escapeRule);
}

} // namespace shell

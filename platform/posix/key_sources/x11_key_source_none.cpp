// Built without the X headers: no X keyboard, holds are inferred as on any
// plain terminal.
#include "platform/posix/shell/terminal_shell.h"

namespace shell {

bool startXKeyboard() {
    return false;
}

void takeXKeyboardLook(std::int64_t) {}

bool xKeyboardHasCounted() {
    return false;
}

void stopXKeyboard() {}

bool xKeyboardHasAnswered() {
    return true;
}

} // namespace shell

// Built without the X headers: no X keyboard, holds are inferred as on any
// plain terminal.
#include "platform/posix/3_keys/x11_key_source.h"

namespace posix {

bool xKeyboardAvailable() {
    return false;
}

bool startXKeyboard() {
    return false;
}

bool xKeyboardRunning() {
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

} // namespace posix

// Systems without the Linux console: no keycodes to read.
#include "platform/posix/3_keys/console_key_source.h"

namespace posix {

bool consoleKeyboardAvailable() {
    return false;
}

bool consoleKeyboardReadable() {
    return false;
}

int consoleKeyboardModeFound() {
    return 0;
}

bool consoleKeycodesOn() {
    return false;
}

bool enterConsoleKeycodes() {
    return false;
}

void leaveConsoleKeycodes() {}

void pumpConsoleKeys(std::int64_t) {}

} // namespace posix

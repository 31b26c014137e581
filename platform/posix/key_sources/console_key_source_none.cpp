// Systems without the Linux console: no keycodes to read.
#include "platform/posix/key_sources/console_key_source.h"

namespace shell {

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

bool leaveConsoleKeycodesFromHandler() {
    return true;
}

void pumpConsoleKeys(std::int64_t) {}

} // namespace shell

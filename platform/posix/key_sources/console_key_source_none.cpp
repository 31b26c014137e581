// Systems without the Linux console: no keycodes to read.
#include "platform/posix/shell/terminal_shell.h"

namespace shell {

bool consoleKeyboardAvailable() {
    return false;
}

void enterConsoleKeycodes() {}

void leaveConsoleKeycodes() {}

void pumpConsoleKeys(std::int64_t) {}

} // namespace shell

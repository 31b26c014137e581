// The platform on the Windows console, the game's home: key state straight
// from GetAsyncKeyState, the console cleared through the console API.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>

#include "platform/key_source.h"
#include "platform/output_stream.h"
#include "platform/platform.h"
#include "platform/windows/console_focus.h"

namespace {

// Home, erase the screen, erase the scrollback: for output that is not a
// console (a terminal emulator, a file).
constexpr char clearSequence[] = "\x1b[H\x1b[2J\x1b[3J";

LARGE_INTEGER counterAtStart() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now;
}

const LARGE_INTEGER processStart = counterAtStart();

// The time of the latest key query, which the game clock reads; -1 before
// the first query.
long long lastQueryMillis = -1;

long long millisSinceStart() {
    LARGE_INTEGER now;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    const long long ticks = now.QuadPart - processStart.QuadPart;
    return ticks / frequency.QuadPart * 1000 +
           ticks % frequency.QuadPart * 1000 / frequency.QuadPart;
}

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode);
}

void clearConsole(HANDLE console) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(console, &info)) {
        return;
    }
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    const COORD home = {0, 0};
    DWORD done = 0;
    FillConsoleOutputCharacterA(console, ' ', cells, home, &done);
    // The game draws no colour: the console's own attributes are the reset.
    FillConsoleOutputAttribute(console, info.wAttributes, cells, home, &done);
    SetConsoleCursorPosition(console, home);
}

// Keys typed during play stay queued in the console's input, an Enter among
// them, and would end the end prompt at once.
void discardTypedAhead() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (isConsole(input)) {
        FlushConsoleInputBuffer(input);
    }
}

} // namespace

void writeToStandardOutput(const char* bytes, std::size_t length) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(output, bytes, static_cast<DWORD>(length), &written, nullptr) ||
            written == 0) {
            return;
        }
        bytes += written;
        length -= written;
    }
}

bool isKeyDown(std::int32_t virtualKey) {
    flushOutput();
    lastQueryMillis = millisSinceStart();
    const HWND console = GetConsoleWindow();
    const HWND rootOwner = console != nullptr ? GetAncestor(console, GA_ROOTOWNER) : nullptr;
    if (!keysAreForTheGame(GetForegroundWindow(), console, rootOwner)) {
        return false;
    }
    return (static_cast<unsigned short>(GetAsyncKeyState(virtualKey)) & 0x8000) != 0;
}

void clearScreen() {
    // Whatever was written before the clear must land before it.
    flushOutput();
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (isConsole(output)) {
        clearConsole(output);
    } else {
        appendOutput(clearSequence, sizeof clearSequence - 1);
    }
}

// The time of the latest key query: both clock readings of a frame then
// agree, and no millisecond turns between them unseen by the game clock.
std::int32_t clockMillis() {
    const long long millis = lastQueryMillis >= 0 ? lastQueryMillis : millisSinceStart();
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(millis));
}

int readChar() {
    return std::getchar();
}

// GetAsyncKeyState reads Left Shift itself.
bool shiftTabStandsInForLeftShift() {
    return false;
}

bool beginPlay() {
    return true;
}

void endPlay() {
    flushOutput();
    discardTypedAhead();
}

KeySource keySource() {
    return KeySource::WindowsConsole;
}

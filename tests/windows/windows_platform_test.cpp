// The Windows console layer, run under wine or on Windows itself.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/output_stream.h"
#include "platform/platform.h"
#include "platform/windows/console_focus.h"

namespace {

// Sends standard output to a temporary file while alive; text() reads it.
class CapturedOutput {
  public:
    CapturedOutput() {
        char directory[MAX_PATH];
        GetTempPathA(MAX_PATH, directory);
        GetTempFileNameA(directory, "qvl", 0, path_);
        file_ = CreateFileA(path_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        saved_ = GetStdHandle(STD_OUTPUT_HANDLE);
        SetStdHandle(STD_OUTPUT_HANDLE, file_);
    }
    ~CapturedOutput() {
        SetStdHandle(STD_OUTPUT_HANDLE, saved_);
        CloseHandle(file_);
        DeleteFileA(path_);
    }
    std::string text() {
        flushOutput();
        SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
        char buffer[4096];
        DWORD got = 0;
        ReadFile(file_, buffer, sizeof buffer, &got, nullptr);
        return std::string(buffer, got);
    }

  private:
    char path_[MAX_PATH] = {};
    HANDLE file_ = INVALID_HANDLE_VALUE;
    HANDLE saved_ = INVALID_HANDLE_VALUE;
};

TEST(WindowsPlatform, ClearOfRedirectedOutputIsTheTerminalSequenceInOrder) {
    CapturedOutput output;
    writeText("before");
    clearScreen();
    writeText("after");
    EXPECT_EQ(output.text(), "before\x1b[H\x1b[2J\x1b[3Jafter");
}

// A console of the test's own as standard output: the clear of a real
// console blanks it in its current colours, cursor home, after whatever was
// written before the clear. Wine makes a console window only where there is
// a display: `with_a_console.sh` runs this suite.
TEST(WindowsConsole, ClearBlanksItAfterWhatCameBefore) {
    // A console of the test's own, whatever it was started from.
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    const HANDLE console =
        CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(console, INVALID_HANDLE_VALUE) << "no console to test with";
    const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, console);
    SetConsoleTextAttribute(console, FOREGROUND_RED);
    writeText("stale");
    flushOutput();
    SetConsoleTextAttribute(console, FOREGROUND_GREEN);
    writeText("pending"); // still in the buffer when the clear comes
    clearScreen();
    flushOutput();
    char row[12];
    DWORD got = 0;
    ReadConsoleOutputCharacterA(console, row, sizeof row, COORD{0, 0}, &got);
    EXPECT_EQ(std::string(row, got), std::string(sizeof row, ' '));
    WORD colour = 0;
    ReadConsoleOutputAttribute(console, &colour, 1, COORD{0, 0}, &got);
    EXPECT_EQ(colour, FOREGROUND_GREEN);
    CONSOLE_SCREEN_BUFFER_INFO info;
    ASSERT_TRUE(GetConsoleScreenBufferInfo(console, &info));
    EXPECT_EQ(info.dwCursorPosition.X, 0);
    EXPECT_EQ(info.dwCursorPosition.Y, 0);
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(console);
}

TEST(WindowsPlatform, FlushingLineEndsAndKeyQueriesShowEveryWrite) {
    CapturedOutput output;
    writeText("line");
    writeFlushingLineEnd();
    writeText("\tEasy");
    EXPECT_FALSE(isKeyDown(VK_RSHIFT)); // nobody holds Right Shift here
    // Read back without flushing: only what the two flush points wrote.
    SetFilePointer(GetStdHandle(STD_OUTPUT_HANDLE), 0, nullptr, FILE_BEGIN);
    char buffer[64];
    DWORD got = 0;
    ReadFile(GetStdHandle(STD_OUTPUT_HANDLE), buffer, sizeof buffer, &got, nullptr);
    EXPECT_EQ(std::string(buffer, got), "line\n\tEasy");
}

TEST(WindowsPlatform, ClockCountsElapsedMillisecondsUpToTheLatestKeyQuery) {
    isKeyDown(VK_RSHIFT);
    const std::int32_t start = clockMillis();
    Sleep(120);
    // No query since: the clock still tells the time of the last one.
    EXPECT_EQ(clockMillis(), start);
    isKeyDown(VK_RSHIFT);
    const std::int32_t elapsed = millisBetween(start, clockMillis());
    EXPECT_GE(elapsed, 100);
    EXPECT_LT(elapsed, 5000);
}

TEST(ConsoleFocus, KeysCountOnlyWhileTheConsoleOrItsTerminalHasTheForeground) {
    int console = 0;
    int terminalWindow = 0;
    int browser = 0;
    struct Case {
        const void* foreground;
        const void* consoleWindow;
        const void* rootOwner;
        bool counts;
    };
    const Case cases[] = {
        {&console, &console, &console, true},               // a console window of its own
        {&terminalWindow, &console, &terminalWindow, true}, // hosted by a terminal
        {&console, &console, &terminalWindow, true},
        {&browser, &console, &console, false}, // typed into another window
        {&browser, &console, &terminalWindow, false},
        {nullptr, &console, &console, false}, // nothing in the foreground
        {&browser, &console, nullptr, false}, // no root owner known
        {&browser, nullptr, nullptr, true},   // no console window to compare with
        {nullptr, nullptr, nullptr, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keysAreForTheGame(c.foreground, c.consoleWindow, c.rootOwner), c.counts)
            << "case " << (&c - cases);
    }
}

} // namespace

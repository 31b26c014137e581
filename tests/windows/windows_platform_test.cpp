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

// The X thread: connects to X (to a hung server it never returns, so never
// on the game's thread), finds the game's windows and proves them its own,
// follows the focus, and asks the keymap only while its answer can count.
// What X says goes out in one word (6_pieces/x11_word) that the game's
// thread reads without waiting.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace posix {

// What the thread needs, gathered on the game's thread before it starts.
struct XStart {
    char display[256];
    std::uint32_t windowId; // WINDOWID, 0 when unset
    pid_t ancestors[32];
    std::size_t ancestorCount;
    int terminalNumber; // the game's terminal is /dev/pts/N; -1 otherwise
    char host[256];
};

// Starts the thread with what it needs; true when it was made.
bool startXThread(const XStart& start);

// The latest word the thread published (6_pieces/x11_word), 0 before its
// first; and when X last answered anything, an event or a reply.
std::uint64_t latestXWord();
std::int64_t lastXAnswerMs();
// The thread has ended: X cannot be read.
bool xThreadGone();

// What the game's thread asks of the X thread.
namespace xRequest {
constexpr unsigned lookWanted = 1; // a key the bytes pressed awaits X's word
constexpr unsigned tabHidden = 2;  // the terminal reported its tab hidden
constexpr unsigned playOver = 4;   // ask nothing more, ever
} // namespace xRequest
void setXRequests(unsigned requests);
void clearXRequests(unsigned requests);
// Wakes the thread to read its requests. Never waits.
void wakeXThread();

} // namespace posix

// quorvel-keys: which key source this terminal gives the game, and which of
// the game's keys it sees down right now, until Escape is held for a second
// and let go.
// Built from the game's platform layer alone, so it sees exactly what the
// game would.
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/command_line.h"
#include "platform/key_codes.h"
#include "platform/key_source.h"
#include "platform/platform.h"

namespace {

struct WatchedKey {
    std::int32_t code;
    const char* name;
};

// The game's eight keys, and Right Shift to show it is not Left Shift.
constexpr WatchedKey watchedKeys[] = {
    {VK_ESCAPE, "Escape"},     {VK_LEFT, "Left arrow"}, {VK_UP, "Up arrow"},
    {VK_RIGHT, "Right arrow"}, {VK_DOWN, "Down arrow"}, {VK_SPACE, "Space"},
    {VK_LSHIFT, "Left Shift"}, {VK_TAB, "Tab"},         {VK_RSHIFT, "Right Shift (not a game key)"},
};
constexpr int watchedCount = sizeof watchedKeys / sizeof watchedKeys[0];
// Escape comes first in the table: holding it is the way out.
constexpr int escapeIndex = 0;
static_assert(watchedKeys[escapeIndex].code == VK_ESCAPE);
// Seen down this long: a tap, even one whose hold is inferred (down for
// 700 ms), is never taken for it.
constexpr std::int32_t leaveAfterMs = 1000;

// The key source's name, then what it means for play.
const char* describe(KeySource source) {
    switch (source) {
    case KeySource::KeyboardProtocol:
        return "keyboard protocol\n  true press and release, Left Shift told apart from Right "
               "Shift";
    case KeySource::InferredHolds:
        return "inferred holds\n  presses and autorepeat only, holds inferred; a Shift key alone "
               "sends nothing,\n  so Shift+Tab held stands for Left Shift";
    case KeySource::X11Keyboard:
        return "X keyboard\n  presses from the terminal, each held until X says the key is up; "
               "Left "
               "Shift\n  and Right Shift from X alone, while this terminal's window has the focus";
    case KeySource::LinuxConsole:
        return "Linux console keycodes\n  true press and release, Left Shift told apart from Right "
               "Shift; the game\n  does Ctrl+C, Ctrl+Z and Alt+F1 to F12 itself meanwhile";
    case KeySource::WindowsConsole:
        return "Windows console\n  GetAsyncKeyState, as the game was made for";
    case KeySource::None:
        break;
    }
    return "none";
}

void paint(const bool (&down)[watchedCount], bool leaving) {
    clearScreen();
    writeText("quorvel-keys: the keys as the game sees them\n\nKey source: ");
    writeText(describe(keySource()));
    writeFlushingLineEnd();
    writeFlushingLineEnd();
    for (int i = 0; i < watchedCount; ++i) {
        writeText(down[i] ? "  DOWN  " : "  up    ");
        writeText(watchedKeys[i].name);
        writeFlushingLineEnd();
    }
    writeText(leaving ? "\nEscape held for a second: let go of it to leave."
                      : "\nHold Escape for a second, then let go of it, to leave.");
    writeFlushingLineEnd();
}

constexpr ProgramText quorvelKeys = {
    "quorvel-keys",
    "Shows which key source this terminal gives quorvel and, live, which of the\n"
    "game's keys it sees down, Right Shift beside them. Hold Escape for a second,\n"
    "until the screen says to let go of it, then let go, to leave. (Where holds are\n"
    "inferred, a lone Escape shows only once its repeats start: half a second more.)\n",
};

} // namespace

int main(int argc, char** argv) {
    const int answered = answerCommandLine(argc, argv, quorvelKeys);
    if (answered >= 0) {
        return answered;
    }
    if (!beginPlay()) {
        writeText("Key source: none");
        writeFlushingLineEnd();
        return 1;
    }
    bool down[watchedCount] = {};
    bool painted = false;
    KeySource shown = keySource();
    bool escapeWasDown = false;
    std::int32_t escapeSince = 0;
    bool leaving = false;
    for (;;) {
        // The X keyboard answers a moment after the start.
        bool changed = !painted || keySource() != shown;
        shown = keySource();
        for (int i = 0; i < watchedCount; ++i) {
            const bool now = isKeyDown(watchedKeys[i].code);
            changed = changed || now != down[i];
            down[i] = now;
        }
        const std::int32_t nowMs = clockMillis();
        const bool escapeDown = down[escapeIndex];
        if (escapeDown && !escapeWasDown) {
            escapeSince = nowMs;
        }
        escapeWasDown = escapeDown;
        // Ended only once Escape is up: its autorepeat, were the player
        // still holding it, would reach the shell. What came meanwhile is
        // dropped as the terminal is given back.
        if (leaving && !escapeDown) {
            break;
        }
        if (escapeDown && !leaving && millisBetween(escapeSince, nowMs) >= leaveAfterMs) {
            leaving = true;
            changed = true;
        }
        if (changed) {
            paint(down, leaving);
            painted = true;
        }
        // A tool, not the game: no need to keep a core busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    endPlay();
    writeText("Escape held and let go: goodbye.");
    writeFlushingLineEnd();
    return 0;
}

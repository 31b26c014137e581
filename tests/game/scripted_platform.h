// A platform for tests: keys held down are scripted per level-screen pass
// and per game frame, the clock is driven by the script, and every byte the
// game writes is captured, each console clear as a visible marker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a console clear leaves in the captured output.
inline const std::string clearMarker = "<CLS>";

struct ScriptedFrame {
    std::vector<std::int32_t> keysDown;
    // Milliseconds from the previous frame's second clock reading to this
    // frame's first one; the two readings inside one frame are equal.
    std::int32_t elapsedMs = 0;
};

struct Script {
    // Keys down in each pass of the level screen.
    std::vector<std::vector<std::int32_t>> levelPasses;
    std::vector<ScriptedFrame> frames;
    std::int32_t startMs = 0;
    int endInput = '\n';
    // Whether Shift+Tab stands in for Left Shift, answer by answer as the
    // screens ask (the last one stays); none: never.
    std::vector<bool> standInAnswers;
};

struct RunResult {
    int status = -1;
    std::string output;              // everything written, clears marked
    std::vector<std::string> writes; // the same bytes, one entry per write
    int passesRun = 0;
    int framesRun = 0;
    // The program asked for more passes or frames than scripted; it was then
    // shown Space (level screen) or Escape (game) to end it.
    bool overran = false;
    // How often the program waited for input, and how many writes had gone
    // out when it first did: what the player sees while it waits.
    int inputReads = 0;
    std::size_t writesBeforeInput = 0;
};

// Runs the whole program against the script, from a fresh game state.
RunResult runScripted(const Script& script);

// Direct control for tests of single functions: the keys reported down and
// the clock reading, outside a scripted run.
void resetScriptedPlatform();
void holdKeys(std::vector<std::int32_t> keys);
void setClock(std::int32_t millis);
void setShiftTabStandsIn(bool standsIn);
// Keys asked for since the last reset or takeQueries, in order.
std::vector<std::int32_t> takeQueries();
// Output captured since the last reset or takeOutput (buffered text is
// flushed first).
std::string takeOutput();
int writeCount();
// The writes to standard output since the last reset or take, one entry per
// write, without flushing what is still buffered.
std::vector<std::string> takeWrites();

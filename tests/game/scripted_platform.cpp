/*
 * Implements the platform calls the game makes, so that tests can drive it. Key queries are
 * answered from a Script or from keys held by hand, the clock advances by scripted per-frame
 * steps, and every write to standard output is captured both as one string and as a list of
 * separate writes. All state lives in one file-level ScriptedPlatform value, which
 * resetScriptedPlatform replaces together with the game state. runScripted resets it, points it at
 * the script, runs the program and copies the counters into a RunResult.
 */
#include "tests/game/scripted_platform.h"

#include <algorithm>
#include <utility>

#include "app/program.h"
#include "core/game_state.h"
#include "platform/output_stream.h"
#include "platform/platform.h"

namespace {

struct ScriptedPlatform {
    const Script* script = nullptr;
    bool inGame = false; // set by the first Escape query: only the game asks it
    // Counts level-screen passes. A pass ends at its Space query, or one query later when a key
    // was being awaited.
    int pass = 0;
    // The pass began with a key awaited, so one more query, for that key,
    // follows the Space query before the next pass begins.
    bool awaitedQueryDue = false;
    // Each game frame reads the clock twice, so the frame index is clockReads / 2, and only the
    // even-numbered reading advances the clock.
    int clockReads = 0;
    std::int32_t clockNow = 0;
    std::vector<std::int32_t> manualKeys;
    std::vector<std::int32_t> queries;
    std::string output;
    std::vector<std::string> writes;
    // Set once the program asks beyond the script; from then on it is shown the key that ends the
    // current screen.
    bool overran = false;
    int inputReads = 0;
    // The size of writes at the first readChar: what had gone out before the program first waited.
    std::size_t writesBeforeInput = 0;
    bool manualStandIn = false;
    std::size_t standInQuestions = 0;
};

ScriptedPlatform platform;

bool contains(const std::vector<std::int32_t>& keys, std::int32_t key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Before the first Escape query, answers come from the level pass in effect; after it, they come
// from the frame that the clock readings have reached.
bool scriptedKeyDown(std::int32_t key) {
    const Script& script = *platform.script;
    if (key == VK_ESCAPE) {
        platform.inGame = true;
    }
    if (!platform.inGame) {
        // The pass is read before it is advanced, so the Space query and the extra awaited query
        // are still answered from the pass they end.
        const int pass = platform.pass;
        if (platform.awaitedQueryDue) {
            platform.awaitedQueryDue = false;
            platform.pass += 1;
        } else if (key == VK_SPACE) {
            // Space is the last of the keys every pass samples; the key still
            // awaited at that moment is the one the pass started with.
            if (game.heldKey != NoKey) {
                // Example: pass 0 starts with Right awaited. Its Space query sets this flag, the
                // next query is answered from pass 0, and only then does pass become 1.
                platform.awaitedQueryDue = true;
            } else {
                platform.pass += 1;
            }
        }
        if (pass >= static_cast<int>(script.levelPasses.size())) {
            platform.overran = true;
            // Past the scripted passes only Space reads down, which confirms the level and moves
            // the run on into the game.
            return key == VK_SPACE;
        }
        return contains(script.levelPasses[static_cast<std::size_t>(pass)], key);
    }
    const int frame = platform.clockReads / 2;
    if (frame >= static_cast<int>(script.frames.size())) {
        platform.overran = true;
        // Past the last frame only Escape reads down, so the game ends instead of polling forever.
        return key == VK_ESCAPE;
    }
    return contains(script.frames[static_cast<std::size_t>(frame)].keysDown, key);
}

} // namespace

void writeToStandardOutput(const char* bytes, std::size_t length) {
    platform.output.append(bytes, length);
    platform.writes.emplace_back(bytes, length);
}

bool isKeyDown(std::int32_t virtualKey) {
    // Flushing before every query puts buffered text out before the program polls. The
    // write-boundary tests rely on this: an unfinished line goes out as its own write.
    flushOutput();
    platform.queries.push_back(virtualKey);
    if (platform.script == nullptr) {
        return contains(platform.manualKeys, virtualKey);
    }
    return scriptedKeyDown(virtualKey);
}

void clearScreen() {
    // The clear goes through the game's own output buffer, so the marker lands in order with the
    // text around it.
    appendOutput(clearMarker.data(), clearMarker.size());
}

std::int32_t clockMillis() {
    if (platform.script != nullptr) {
        const int frame = platform.clockReads / 2;
        const bool firstReadingOfFrame = platform.clockReads % 2 == 0;
        // Example: startMs 1000 with frames of elapsedMs 0 and 400. Readings 0 and 1 return 1000;
        // readings 2 and 3 return 1400.
        if (firstReadingOfFrame && frame < static_cast<int>(platform.script->frames.size())) {
            const std::int32_t elapsed =
                platform.script->frames[static_cast<std::size_t>(frame)].elapsedMs;
            // The counter wraps like a real one would.
            platform.clockNow =
                static_cast<std::int32_t>(static_cast<std::uint32_t>(platform.clockNow) +
                                          static_cast<std::uint32_t>(elapsed));
        }
        platform.clockReads += 1;
    }
    return platform.clockNow;
}

int readChar() {
    // Post-increment: only the first read, made while inputReads is still 0, records how many
    // writes the player had seen.
    if (platform.inputReads++ == 0) {
        platform.writesBeforeInput = platform.writes.size();
    }
    // Without a script, every read reports -1.
    return platform.script != nullptr ? platform.script->endInput : -1;
}

bool shiftTabStandsInForLeftShift() {
    if (platform.script != nullptr) {
        const auto& answers = platform.script->standInAnswers;
        const std::size_t asked = platform.standInQuestions++;
        // Example: with answers {true, false}, the first question gets true, and the second and
        // every later one get false. With no answers, the result is always false.
        return !answers.empty() && answers[std::min(asked, answers.size() - 1)];
    }
    return platform.manualStandIn;
}

bool beginPlay() {
    return true;
}

// Nothing to give back here, and nothing flushed on the game's behalf: the
// writes the tests see are the ones the game's own line ends make.
void endPlay() {}

void setShiftTabStandsIn(bool standsIn) {
    platform.manualStandIn = standsIn;
}

void resetScriptedPlatform() {
    // Flushing first sends leftover buffered text into the old capture, which the reset then
    // drops, so it cannot leak into the next test.
    flushOutput();
    // Line-end flushing is turned back on, since a test may have turned it off.
    setFlushAtLineEnds(true);
    platform = ScriptedPlatform{};
    game = GameState{};
}

void holdKeys(std::vector<std::int32_t> keys) {
    platform.manualKeys = std::move(keys);
}

void setClock(std::int32_t millis) {
    platform.clockNow = millis;
}

std::vector<std::int32_t> takeQueries() {
    return std::exchange(platform.queries, {});
}

std::string takeOutput() {
    // flushOutput sends buffered text through writeToStandardOutput, so the returned string is
    // complete; the per-write list is dropped along with it.
    flushOutput();
    platform.writes.clear();
    return std::exchange(platform.output, {});
}

std::vector<std::string> takeWrites() {
    // The string capture is cleared as well, so the two views stay in step for the next take.
    platform.output.clear();
    return std::exchange(platform.writes, {});
}

int writeCount() {
    return static_cast<int>(platform.writes.size());
}

RunResult runScripted(const Script& script) {
    resetScriptedPlatform();
    platform.script = &script;
    platform.clockNow = script.startMs;
    RunResult result;
    result.status = runProgram();
    // Flushing after the run puts any text the program left buffered into result.output and
    // result.writes.
    flushOutput();
    result.output = platform.output;
    result.writes = platform.writes;
    result.passesRun = platform.pass;
    // Integer division means a frame whose second clock reading never came is not counted.
    result.framesRun = platform.clockReads / 2;
    result.overran = platform.overran;
    result.inputReads = platform.inputReads;
    result.writesBeforeInput = platform.writesBeforeInput;
    // Clearing the pointer makes later direct-control calls fall back to held keys and manual
    // answers.
    platform.script = nullptr;
    return result;
}

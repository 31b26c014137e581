// The input decoder and the input piece against two references' tables of
// key encodings (tests/data): what the keyboard protocol's reference
// encoder sends for each event of the game's keys, and the cases of a widely
// used terminal input parser. Every row must agree with what the game makes
// of the bytes, or be named below with why the difference cannot matter.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/key_codes.h"
#include "platform/posix/6_pieces/input_decoder.h"
#include "platform/posix/6_pieces/terminal_input.h"

namespace {

struct Row {
    std::string id;
    std::string bytes;
    std::string kind = "key"; // key, nonkey, wait, err
    std::int32_t key = NoKey;
    std::string action;
    std::uint32_t modifiers = 0;
    std::string control;
    bool sameBytesAsPress = false;
    std::vector<std::string> contexts; // "f11c1": flags 11, application cursor keys
    std::string words;
};

// Rows whose answer differs from the reference's, each with why it cannot
// matter to the game.
constexpr const char* brokenCharacter =
    "the byte that breaks a character starts afresh, so that a Space there still counts; "
    "here it is a key the game does not use";
const std::map<std::string, std::string> differences = {
    {"x30", brokenCharacter},
    {"x33", brokenCharacter},
    {"x34", brokenCharacter},
    {"x36", brokenCharacter},
    {"x37", brokenCharacter},
    {"x38", brokenCharacter},

    {"x13", "Shift read off a capital outside ASCII: a key the game does not use"},
    {"x49", "Left Shift's own event without its bit: the game knows the key by its code"},
    {"x57", "Right Alt's own event without its bit: a key the game does not use"},
    {"x67", "Shift kept on a shifted character: a key the game does not use"},
    {"x68", "Shift kept on a shifted character: a key the game does not use"},
    {"x79", "keypad 8 in application keypad mode is a key, but one the game does not use"},
    {"k204", "Shift of a shifted character: a key the game does not use"},
    {"k205", "Shift of a shifted character: a key the game does not use"},
    {"k210", "Shift of a shifted character: a key the game does not use"},
    {"k211", "Shift of a shifted character: a key the game does not use"},
    {"k212", "Shift of a shifted character: a key the game does not use"},
    {"k213", "Shift of a shifted character: a key the game does not use"},
    {"x104", "Escape twice is Escape with Alt, as the reference encoder sends Alt+Escape"},
};

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, separator)) {
        fields.push_back(field);
    }
    return fields;
}

std::vector<std::vector<std::string>> readTable(const std::string& name) {
    std::ifstream file(std::string(QUORVEL_TEST_DATA) + "/" + name);
    EXPECT_TRUE(file.is_open()) << name;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty()) {
            rows.push_back(split(line, '\t'));
        }
    }
    return rows;
}

std::vector<Row> encoderRows() {
    std::vector<Row> rows;
    for (const auto& f : readTable("kitty-encoder-vectors.tsv")) {
        Row row;
        row.id = f.at(0);
        row.bytes = fromHex(f.at(1));
        row.key = std::stoi(f.at(2));
        row.action = f.at(3);
        row.modifiers = static_cast<std::uint32_t>(std::stoi(f.at(4)));
        row.control = f.at(5);
        row.sameBytesAsPress = f.at(6) == "1";
        row.words = f.at(7);
        row.contexts = split(f.at(8), ',');
        rows.push_back(row);
    }
    return rows;
}

std::vector<Row> parserRows() {
    std::vector<Row> rows;
    for (const auto& f : readTable("legacy-parser-vectors.tsv")) {
        Row row;
        row.id = f.at(0);
        row.bytes = fromHex(f.at(1));
        row.kind = f.at(3);
        row.key = f.at(4).empty() ? NoKey : std::stoi(f.at(4));
        row.action = f.at(5);
        row.modifiers = static_cast<std::uint32_t>(std::stoi(f.at(6)));
        row.control = f.at(7);
        row.words = f.at(8);
        row.contexts = {"f0c0"}; // the bytes of plain terminals
        rows.push_back(row);
    }
    return rows;
}

KeyAction actionNamed(const std::string& name) {
    return name == "release" ? KeyAction::Release
                             : (name == "repeat" ? KeyAction::Repeat : KeyAction::Press);
}

const char* requestName(ControlRequest request) {
    switch (request) {
    case ControlRequest::Interrupt:
        return "INT";
    case ControlRequest::Quit:
        return "QUIT";
    case ControlRequest::Suspend:
        return "TSTP";
    case ControlRequest::None:
        break;
    }
    return "-";
}

// How the game reads a terminal in a context: flag 1 makes Escape a
// sequence of its own; flags 2 and 8 together give true releases.
struct Mode {
    EscapeRule escapeRule;
    bool inferHolds;
};

Mode modeFor(const std::string& context) {
    const int flags = std::stoi(context.substr(1, context.find('c') - 1));
    return {(flags & 1) != 0 ? EscapeRule::NeverKey : EscapeRule::WaitThenKey,
            (flags & 2) == 0 || (flags & 8) == 0};
}

// The bytes' events, as the input piece takes them: as they arrive, and
// once nothing more has come for the lone-Escape wait. `stillHeld`: bytes
// were kept, as they arrived, for what may follow.
struct Taken {
    std::vector<InputEvent> atOnce;
    bool stillHeld = false;
    std::vector<InputEvent> afterTheWait;
};

Taken eventsOf(const std::string& bytes, Mode mode) {
    TerminalInput input;
    resetTerminalInput(input, mode.inferHolds, mode.escapeRule);
    receiveInput(input, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0);
    Taken taken;
    InputEvent event;
    while (takeInputEvent(input, 0, event)) {
        taken.atOnce.push_back(event);
    }
    taken.stillHeld = input.takenLength < input.pendingLength || input.inPaste;
    taken.afterTheWait = taken.atOnce;
    while (takeInputEvent(input, loneEscapeWaitMs, event)) {
        taken.afterTheWait.push_back(event);
    }
    return taken;
}

// The keys the game sees down at some moment while the bytes are taken in,
// polling every millisecond as it does.
std::set<std::int32_t> keysSeenDown(const std::string& bytes, Mode mode) {
    TerminalInput input;
    resetTerminalInput(input, mode.inferHolds, mode.escapeRule);
    receiveInput(input, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0);
    std::set<std::int32_t> seen;
    for (std::int64_t t = 0; t <= loneEscapeWaitMs + 20; ++t) {
        pumpInput(input, t);
        for (std::int32_t key : {VK_TAB, VK_RETURN, VK_ESCAPE, VK_SPACE, VK_LEFT, VK_UP, VK_RIGHT,
                                 VK_DOWN, VK_LSHIFT, VK_RSHIFT}) {
            if (inputKeyDown(input, key)) {
                seen.insert(key);
            }
        }
    }
    return seen;
}

// What the game should see down for a key row: the key itself, whatever
// the modifiers (on Windows, Space reads down while Ctrl+Space is held), on
// a press or a repeat; nothing on a release. On a plain terminal Shift+Tab
// stands for Left Shift, which sends nothing there on its own.
std::set<std::int32_t> expectedDown(const Row& row, Mode mode) {
    const KeyAction action = row.sameBytesAsPress ? KeyAction::Press : actionNamed(row.action);
    if (row.key == OtherKey || action == KeyAction::Release) {
        return {};
    }
    if (mode.inferHolds && row.key == VK_TAB && (row.modifiers & ShiftBit) != 0) {
        return {VK_LSHIFT};
    }
    return {row.key};
}

std::string printable(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        if (c == 0x1b) {
            text += "ESC";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

// The rows of a table that send the same bytes with other modifiers: the
// bytes cannot tell those apart, so any of them is the right answer.
std::map<std::string, std::set<std::uint32_t>> modifiersByBytes(const std::vector<Row>& rows) {
    std::map<std::string, std::set<std::uint32_t>> byBytes;
    for (const Row& row : rows) {
        byBytes[row.bytes].insert(row.modifiers);
    }
    return byBytes;
}

void checkKeyRow(const Row& row, const std::set<std::uint32_t>& possibleModifiers) {
    bool decodedAgrees = true;
    DecodeResult result = decodeInput(reinterpret_cast<const unsigned char*>(row.bytes.data()),
                                      row.bytes.size(), false);
    if (result.status == DecodeStatus::NeedMore) {
        result = decodeInput(reinterpret_cast<const unsigned char*>(row.bytes.data()),
                             row.bytes.size(), true);
    }
    const KeyAction action = row.sameBytesAsPress ? KeyAction::Press : actionNamed(row.action);
    const std::uint32_t modifiers = result.event.modifiers & (ShiftBit | AltBit | CtrlBit);
    decodedAgrees = result.status == DecodeStatus::Complete && result.length == row.bytes.size() &&
                    result.event.kind == EventKind::Key && result.event.key == row.key &&
                    result.event.action == action && possibleModifiers.count(modifiers) != 0;
    const bool named = differences.count(row.id) != 0;
    EXPECT_TRUE(decodedAgrees || named)
        << "status " << static_cast<int>(result.status) << ", length " << result.length << ", key "
        << result.event.key << ", action " << static_cast<int>(result.event.action)
        << ", modifiers " << modifiers;
    EXPECT_FALSE(decodedAgrees && named) << "named as a difference, but agrees";
    for (const std::string& context : row.contexts) {
        SCOPED_TRACE(context);
        const Mode mode = modeFor(context);
        const std::vector<InputEvent> events = eventsOf(row.bytes, mode).afterTheWait;
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(requestName(controlRequestFor(events[0])), row.control);
        EXPECT_EQ(keysSeenDown(row.bytes, mode), expectedDown(row, mode));
    }
}

void checkRowWithoutKey(const Row& row) {
    const Mode mode = modeFor(row.contexts.at(0));
    const Taken taken = eventsOf(row.bytes, mode);
    // Bytes that may be the start of more are only waited on; the rest are
    // taken at once, and none of them is a key.
    const bool wait = row.kind == "wait";
    bool agrees = taken.stillHeld == wait;
    for (const InputEvent& event : wait ? taken.atOnce : taken.afterTheWait) {
        agrees = agrees && event.kind != EventKind::Key;
    }
    if (differences.count(row.id) != 0) {
        EXPECT_FALSE(agrees) << "named as a difference, but agrees";
        return;
    }
    EXPECT_TRUE(agrees) << (taken.stillHeld ? "waited for more" : "taken at once")
                        << ", with a key among its events";
    if (!wait) {
        EXPECT_EQ(keysSeenDown(row.bytes, mode), std::set<std::int32_t>{});
    }
}

void checkTable(const std::vector<Row>& rows) {
    ASSERT_FALSE(rows.empty());
    const auto modifiers = modifiersByBytes(rows);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id + " " + printable(row.bytes) + " (" + row.words + ")");
        if (row.kind == "key") {
            checkKeyRow(row, modifiers.at(row.bytes));
        } else {
            checkRowWithoutKey(row);
        }
    }
}

TEST(ReferenceTables, EveryEventTheProtocolsEncoderSendsForTheGamesKeys) {
    const std::vector<Row> rows = encoderRows();
    EXPECT_EQ(rows.size(), 2543u);
    checkTable(rows);
}

TEST(ReferenceTables, EveryCaseOfACommonTerminalInputParser) {
    const std::vector<Row> rows = parserRows();
    EXPECT_EQ(rows.size(), 109u);
    checkTable(rows);
}

} // namespace

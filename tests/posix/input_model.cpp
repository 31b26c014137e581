#include "tests/posix/input_model.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/key_codes.h"
#include "platform/posix/6_pieces/terminal_input.h"

namespace inputmodel {

namespace {

// A small generator of its own, so that a seed means the same everywhere.
struct Random {
    std::uint64_t state;
    explicit Random(std::uint64_t seed) : state(seed * 0x9e3779b97f4a7c15ull + 1) {}
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // From `low` to `high`, both included.
    std::int64_t between(std::int64_t low, std::int64_t high) {
        return low + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(high - low + 1));
    }
    bool chance(int percent) {
        return between(1, 100) <= percent;
    }
};

// The keys of the keyboard the model presses.
enum Key { Left, Right, Up, Down, Space, Tab, Escape, Enter, LetterX, Shift, Alt, Ctrl, Letter };
constexpr int keyCount = Letter + 1;

bool isModifier(int key) {
    return key == Shift || key == Alt || key == Ctrl;
}

// What the player does, and what the game must make of it.
enum class GestureKind { Tap, ShiftTab, AltKey, EscapeThenKey, Paste, String, Control };

struct Gesture {
    GestureKind kind = GestureKind::Tap;
    int key = Space;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0; // the last of its keys up, or its bytes written
    bool shiftFirst = true; // Shift+Tab: the order of the presses
    bool cutShort = false;  // a paste or string whose end never comes
    char control = 0;       // 'c', '\\' or 'z'
};

struct PhysicalEvent {
    std::int64_t ms;
    int key;
    bool down;
};

// Bytes written at a time by one stage, with the gesture each byte is of.
struct Write {
    std::int64_t ms;
    std::string bytes;
    int gesture;
};

struct Setup {
    Encoding encoding = Encoding::Xterm;
    Multiplexer multiplexer = Multiplexer::None;
    std::int64_t repeatDelayMs = 660;
    std::int64_t repeatIntervalMs = 40;
    std::int64_t escapeHoldMs = 500; // the multiplexer's escape-time
    bool splits = false;
    bool splitAfterEscape = false; // every Alt+key split after its Escape
    bool stalls = false;
    bool deschedules = false;
    bool bracketedPaste = false;
    // The keyboard protocol's answer came late: legacy bytes and inferred
    // holds before this, the protocol after it.
    std::int64_t protocolFromMs = -1;
};

const char* encodingName(Encoding e) {
    return e == Encoding::Xterm ? "xterm" : e == Encoding::Urxvt ? "urxvt" : "kitty";
}

const char* multiplexerName(Multiplexer m) {
    switch (m) {
    case Multiplexer::Tmux:
        return "tmux";
    case Multiplexer::Screen:
        return "screen";
    case Multiplexer::Dvtm:
        return "dvtm";
    default:
        return "none";
    }
}

const char* keyName(int key) {
    static const char* const names[keyCount] = {"Left", "Right",  "Up",    "Down", "Space",
                                                "Tab",  "Escape", "Enter", "x",    "Shift",
                                                "Alt",  "Ctrl",   "letter"};
    return names[key];
}

std::string escaped(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        if (c == 0x1b) {
            out += "\\e";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// ---- The player ----------------------------------------------------------

struct Player {
    std::vector<Gesture> gestures;
    std::vector<PhysicalEvent> keys;
    std::vector<Write> texts; // pastes and strings, as the terminal writes them
};

void press(Player& p, std::int64_t ms, int key, bool down) {
    p.keys.push_back({ms, key, down});
}

const char* const prose[] = {
    "Hello world, this is a note.",
    "for (int i = 0; i < n; ++i) { sum += a[i]; }",
    "The quick brown fox jumps over the lazy dog.",
    "ssh user@host 'ls -l /tmp'",
    "Rights  and  Spaces: a b c d e f g h i.",
};

std::string pastedText(Random& r) {
    std::string text = prose[r.between(0, 4)];
    if (r.chance(30)) {
        text += "\nAnd a second line, with more words.";
    }
    return text;
}

// A gap of a hand between two gestures, longer after a hold of the same
// key (whose repeats could still be coming, as far as bytes tell).
std::int64_t handGap(Random& r) {
    return r.between(60, 400);
}

void addTap(Player& p, Random& r, std::int64_t& t, int key, const Setup& setup) {
    Gesture g;
    g.kind = GestureKind::Tap;
    g.key = key;
    g.startMs = t;
    // Short taps, and holds long enough to repeat. A hold let go after its
    // first repeat and before the next is, byte for byte, two taps: none
    // such is drawn.
    std::int64_t hold =
        r.chance(60) ? r.between(20, 140) : r.between(150, setup.repeatDelayMs + 900);
    if (hold >= setup.repeatDelayMs && hold < setup.repeatDelayMs + setup.repeatIntervalMs + 5) {
        hold = setup.repeatDelayMs + setup.repeatIntervalMs + 5;
    }
    press(p, t, key, true);
    press(p, t + hold, key, false);
    g.endMs = t + hold;
    p.gestures.push_back(g);
    t = g.endMs;
}

void addShiftTab(Player& p, Random& r, std::int64_t& t, const Setup& setup) {
    Gesture g;
    g.kind = GestureKind::ShiftTab;
    g.startMs = t;
    g.shiftFirst = r.chance(60);
    const std::int64_t pressGap = r.between(5, 60);
    std::int64_t hold = r.between(200, setup.repeatDelayMs + 1200);
    std::int64_t releaseGap = r.between(0, 400);
    const bool shiftUpFirst = r.chance(50);
    // Tab let go between its first two repeats looks like two taps: none such.
    const std::int64_t tabHeld =
        (g.shiftFirst ? hold : hold + pressGap) + (shiftUpFirst ? releaseGap : 0);
    const std::int64_t single = setup.repeatDelayMs + setup.repeatIntervalMs + 5;
    if (tabHeld >= setup.repeatDelayMs && tabHeld < single) {
        if (shiftUpFirst) {
            releaseGap += single - tabHeld;
        } else {
            hold += single - tabHeld;
        }
    }
    press(p, t, g.shiftFirst ? Shift : Tab, true);
    press(p, t + pressGap, g.shiftFirst ? Tab : Shift, true);
    const std::int64_t firstUp = t + pressGap + hold;
    press(p, firstUp, shiftUpFirst ? Shift : Tab, false);
    press(p, firstUp + releaseGap, shiftUpFirst ? Tab : Shift, false);
    g.endMs = firstUp + releaseGap;
    p.gestures.push_back(g);
    t = g.endMs;
}

// Left Shift alone, where the protocol reports it.
void addShiftHold(Player& p, Random& r, std::int64_t& t) {
    Gesture g;
    g.kind = GestureKind::ShiftTab;
    g.startMs = t;
    const std::int64_t hold = r.between(30, 1500);
    press(p, t, Shift, true);
    press(p, t + hold, Shift, false);
    g.endMs = t + hold;
    p.gestures.push_back(g);
    t = g.endMs;
}

void addAltKey(Player& p, Random& r, std::int64_t& t, int key) {
    Gesture g;
    g.kind = GestureKind::AltKey;
    g.key = key;
    g.startMs = t;
    press(p, t, Alt, true);
    const std::int64_t at = t + r.between(30, 120);
    press(p, at, key, true);
    press(p, at + r.between(20, 120), key, false);
    press(p, at + r.between(130, 200), Alt, false);
    g.endMs = at + 200;
    p.gestures.push_back(g);
    t = g.endMs;
}

void addEscapeThenKey(Player& p, Random& r, std::int64_t& t, int key, const Setup& setup) {
    if (setup.multiplexer != Multiplexer::None && key == LetterX) {
        // A multiplexer writes Escape then a letter as Alt with it, byte for
        // byte; only the game's own keys are told apart there.
        key = Space;
    }
    Gesture g;
    g.kind = GestureKind::EscapeThenKey;
    g.key = key;
    g.startMs = t;
    const std::int64_t escapeHold = r.between(20, 120);
    press(p, t, Escape, true);
    press(p, t + escapeHold, Escape, false);
    if (key >= 0) {
        const std::int64_t after =
            r.chance(50) ? r.between(escapeThenKeyAtLeastMs, 150) : r.between(150, 700);
        press(p, t + after, key, true);
        press(p, t + after + r.between(30, 150), key, false);
        g.endMs = t + after + 150;
    } else {
        g.endMs = t + escapeHold;
    }
    p.gestures.push_back(g);
    t = g.endMs;
}

void addControl(Player& p, Random& r, std::int64_t& t) {
    Gesture g;
    g.kind = GestureKind::Control;
    g.startMs = t;
    const char controls[] = {'c', '\\', 'z'};
    g.control = controls[r.between(0, 2)];
    press(p, t, Ctrl, true);
    press(p, t + r.between(40, 100), Letter, true);
    press(p, t + 150, Letter, false);
    press(p, t + 170, Ctrl, false);
    g.endMs = t + 170;
    p.gestures.push_back(g);
    t = g.endMs;
}

// A paste: the terminal writes its text in chunks, back to back.
void addPaste(Player& p, Random& r, std::int64_t& t, const Setup& setup) {
    Gesture g;
    g.kind = GestureKind::Paste;
    g.startMs = t;
    g.cutShort = setup.bracketedPaste && r.chance(30);
    std::string text = pastedText(r);
    if (setup.bracketedPaste) {
        text = "\x1b[200~" + text;
        if (g.cutShort) {
            text.resize(
                static_cast<std::size_t>(r.between(6, static_cast<std::int64_t>(text.size()))));
        } else {
            text += "\x1b[201~";
        }
    }
    std::size_t at = 0;
    std::int64_t ms = t;
    const int gesture = static_cast<int>(p.gestures.size());
    while (at < text.size()) {
        const std::size_t chunk = static_cast<std::size_t>(r.between(4, 64));
        p.texts.push_back({ms, text.substr(at, chunk), gesture});
        at += chunk;
        ms += r.between(0, 2);
    }
    g.endMs = ms;
    p.gestures.push_back(g);
    t = g.endMs;
}

// A string from the terminal: a late answer to another program's query.
void addString(Player& p, Random& r, std::int64_t& t) {
    Gesture g;
    g.kind = GestureKind::String;
    g.startMs = t;
    g.cutShort = r.chance(30);
    const char* const strings[] = {"\x1bP>|XTerm(379)\x1b\\", "\x1b]l a title \x1b\\",
                                   "\x1b]11;rgb:0000/0000/0000\x07"};
    std::string text = strings[r.between(0, 2)];
    if (g.cutShort) {
        text.resize(
            static_cast<std::size_t>(r.between(3, static_cast<std::int64_t>(text.size()) - 3)));
    }
    p.texts.push_back({t, text, static_cast<int>(p.gestures.size())});
    g.endMs = t;
    p.gestures.push_back(g);
    t = g.endMs;
}

// ---- The terminal --------------------------------------------------------

std::string arrowFinal(int key) {
    return key == Up ? "A" : key == Down ? "B" : key == Right ? "C" : "D";
}

bool isArrow(int key) {
    return key == Left || key == Right || key == Up || key == Down;
}

// What a terminal writes for a key as it goes down or repeats, with the
// modifiers down then, in its legacy encoding.
std::string legacyBytes(int key, bool shift, bool alt, bool ctrl, char control, Encoding e) {
    std::string bytes;
    if (ctrl && key == Letter) {
        return std::string(1, control == 'c' ? '\x03' : control == '\\' ? '\x1c' : '\x1a');
    }
    switch (key) {
    case Left:
    case Right:
    case Up:
    case Down:
        if (alt) {
            return e == Encoding::Urxvt ? "\x1b\x1b[" + arrowFinal(key)
                                        : "\x1b[1;3" + arrowFinal(key);
        }
        return "\x1b[" + arrowFinal(key);
    case Space:
        bytes = " ";
        break;
    case Tab:
        if (shift) {
            return "\x1b[Z";
        }
        bytes = "\t";
        break;
    case Escape:
        bytes = "\x1b";
        break;
    case Enter:
        bytes = "\r";
        break;
    case LetterX:
        bytes = shift ? "X" : "x";
        break;
    default:
        return "";
    }
    return alt ? "\x1b" + bytes : bytes;
}

std::uint32_t protocolCode(int key, char control) {
    switch (key) {
    case Space:
        return 32;
    case Tab:
        return 9;
    case Escape:
        return 27;
    case Enter:
        return 13;
    case LetterX:
        return 'x';
    case Shift:
        return 57441;
    case Alt:
        return 57443;
    case Ctrl:
        return 57442;
    case Letter:
        return static_cast<unsigned char>(control);
    default:
        return 0;
    }
}

// kitty's report of a key event, flags 11: 1 press, 2 repeat, 3 release.
std::string protocolBytes(int key, int eventType, std::uint32_t mods, char control) {
    const std::string m = std::to_string(1 + mods);
    const std::string type = eventType == 1 ? "" : ":" + std::to_string(eventType);
    if (isArrow(key)) {
        if (mods == 0 && eventType == 1) {
            return "\x1b[" + arrowFinal(key);
        }
        return "\x1b[1;" + m + type + arrowFinal(key);
    }
    const std::string code = std::to_string(protocolCode(key, control));
    if (mods == 0 && eventType == 1) {
        return "\x1b[" + code + "u";
    }
    return "\x1b[" + code + ";" + m + type + "u";
}

// The writes of the terminal for the player's keys: each key's bytes as it
// goes down, its autorepeat (the last key pressed repeats, with the
// modifiers down at each repeat), and under the protocol its releases.
std::vector<Write> terminalWrites(const Setup& setup, const Player& p, char control) {
    std::vector<PhysicalEvent> events = p.keys;
    std::stable_sort(events.begin(), events.end(),
                     [](const PhysicalEvent& a, const PhysicalEvent& b) { return a.ms < b.ms; });
    std::vector<Write> writes;
    bool down[keyCount] = {};
    int gestureOf[keyCount] = {};
    int repeating = -1; // the key that autorepeats
    std::int64_t nextRepeatMs = 0;
    std::size_t gestureAt = 0;
    auto gestureAtTime = [&p, &gestureAt](std::int64_t ms) {
        while (gestureAt + 1 < p.gestures.size() && p.gestures[gestureAt + 1].startMs <= ms) {
            ++gestureAt;
        }
        return static_cast<int>(gestureAt);
    };
    auto protocolAt = [&setup](std::int64_t ms) {
        return setup.encoding == Encoding::Kitty &&
               (setup.protocolFromMs < 0 || ms > setup.protocolFromMs);
    };
    auto mods = [&down]() {
        return (down[Shift] ? 1u : 0u) | (down[Alt] ? 2u : 0u) | (down[Ctrl] ? 4u : 0u);
    };
    auto emit = [&](std::int64_t ms, int key, int eventType) {
        std::string bytes;
        if (protocolAt(ms)) {
            bytes = protocolBytes(key, eventType, mods(), control);
        } else if (eventType != 3 && !isModifier(key)) {
            bytes =
                legacyBytes(key, down[Shift], down[Alt], down[Ctrl], control,
                            setup.encoding == Encoding::Urxvt ? Encoding::Urxvt : Encoding::Xterm);
        }
        if (!bytes.empty()) {
            writes.push_back({ms, bytes, gestureOf[key]});
        }
    };
    std::size_t i = 0;
    while (i < events.size() || repeating >= 0) {
        if (repeating >= 0 && (i == events.size() || nextRepeatMs < events[i].ms)) {
            emit(nextRepeatMs, repeating, 2);
            nextRepeatMs += setup.repeatIntervalMs;
            continue;
        }
        const PhysicalEvent& e = events[i++];
        if (e.down == down[e.key]) {
            continue;
        }
        down[e.key] = e.down;
        if (e.down) {
            gestureOf[e.key] = gestureAtTime(e.ms);
            emit(e.ms, e.key, 1);
            if (!isModifier(e.key)) {
                repeating = e.key;
                nextRepeatMs = e.ms + setup.repeatDelayMs;
            }
        } else {
            emit(e.ms, e.key, 3);
            if (e.key == repeating) {
                repeating = -1;
            }
        }
    }
    return writes;
}

// ---- The multiplexer -----------------------------------------------------

// tmux, screen and dvtm read the terminal's keys and write each to the pane:
// a lone Escape is held for the escape-time, and a key that comes within it
// goes out with it in one write, as Meta with that key. Their own Alt+arrow
// is CSI 1;3.
std::vector<Write> throughMultiplexer(const Setup& setup, const std::vector<Write>& in) {
    if (setup.multiplexer == Multiplexer::None) {
        return in;
    }
    std::vector<Write> out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        Write w = in[i];
        if (w.bytes.size() == 4 && w.bytes.compare(0, 3, "\x1b\x1b[") == 0) {
            w.bytes = "\x1b[1;3" + w.bytes.substr(3);
        }
        if (w.bytes == "\x1b" && setup.escapeHoldMs > 0) {
            if (i + 1 < in.size() && in[i + 1].ms - w.ms <= setup.escapeHoldMs) {
                Write merged = in[i + 1];
                merged.bytes = "\x1b" + merged.bytes;
                merged.gesture = w.gesture;
                out.push_back(merged);
                ++i;
                continue;
            }
            w.ms += setup.escapeHoldMs;
        }
        out.push_back(w);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Write& a, const Write& b) { return a.ms < b.ms; });
    return out;
}

// ---- The link ------------------------------------------------------------

struct Delivery {
    std::int64_t ms;
    std::string bytes;
    std::vector<int> gestures;         // the gesture of each byte
    std::vector<std::int64_t> written; // when the terminal wrote each byte
};

struct Stall {
    std::int64_t fromMs;
    std::int64_t untilMs;
};

// Writes split at any byte, the pieces up to 20 ms apart; a stall holds
// everything sent in it to its end, then delivers what piled up at once.
std::vector<Delivery> throughLink(const Setup& setup, const std::vector<Write>& in, Random& r,
                                  const std::vector<Stall>& stalls) {
    std::vector<Delivery> out;
    std::int64_t last = 0;
    for (const Write& w : in) {
        std::vector<std::size_t> cuts;
        if (setup.splitAfterEscape && w.bytes.size() > 1 && w.bytes[0] == '\x1b' &&
            w.bytes[1] != '[') {
            cuts.push_back(1);
        } else if (setup.splits && w.bytes.size() > 1 && r.chance(40)) {
            cuts.push_back(static_cast<std::size_t>(
                r.between(1, static_cast<std::int64_t>(w.bytes.size()) - 1)));
        }
        std::size_t from = 0;
        // A stall holds a write whole: what a link splits is a write it
        // sends on at once.
        std::int64_t ms = w.ms;
        for (const Stall& s : stalls) {
            if (ms >= s.fromMs && ms < s.untilMs) {
                ms = s.untilMs;
            }
        }
        for (std::size_t c = 0; c <= cuts.size(); ++c) {
            const std::size_t to = c < cuts.size() ? cuts[c] : w.bytes.size();
            const std::int64_t at = std::max(ms, last);
            out.push_back({at, w.bytes.substr(from, to - from),
                           std::vector<int>(to - from, w.gesture),
                           std::vector<std::int64_t>(to - from, w.ms)});
            last = at;
            from = to;
            ms += r.between(0, 20);
        }
    }
    return out;
}

// ---- The game ------------------------------------------------------------

enum Action { ActLeft, ActRight, ActUp, ActDown, ActSpace, ActTab, PreviewOn, Abort, actionCount };

struct GamePlay {
    std::int32_t heldKey = NoKey;
    bool showModel = false;
    bool running = true;
    int actions[actionCount] = {};
    std::vector<std::pair<std::int64_t, int>> log;
};

void act(GamePlay& g, std::int64_t ms, int action) {
    g.actions[action] += 1;
    g.log.push_back({ms, action});
}

// The game's handling of its keys, polled once a frame.
void gameFrame(GamePlay& g, const TerminalInput& input, std::int64_t ms) {
    auto isDown = [&input](std::int32_t key) { return inputKeyDown(input, key); };
    if (isDown(VK_ESCAPE)) {
        act(g, ms, Abort);
        g.running = false;
    }
    if (g.showModel) {
        if (!isDown(g.heldKey)) {
            g.heldKey = NoKey;
            g.showModel = false;
        }
        return;
    }
    if (g.heldKey != NoKey) {
        if (!isDown(g.heldKey)) {
            g.heldKey = NoKey;
        }
        return;
    }
    const std::pair<std::int32_t, int> order[] = {
        {VK_LEFT, ActLeft},   {VK_RIGHT, ActRight},   {VK_UP, ActUp},  {VK_DOWN, ActDown},
        {VK_SPACE, ActSpace}, {VK_LSHIFT, PreviewOn}, {VK_TAB, ActTab}};
    for (const auto& [key, action] : order) {
        if (isDown(key)) {
            act(g, ms, action);
            g.heldKey = key;
            g.showModel = key == VK_LSHIFT;
            return;
        }
    }
}

// ---- One timeline --------------------------------------------------------

struct Expected {
    int atLeast[actionCount] = {};
    int atMost[actionCount] = {};
};

int actionOfKey(int key) {
    switch (key) {
    case Left:
        return ActLeft;
    case Right:
        return ActRight;
    case Up:
        return ActUp;
    case Down:
        return ActDown;
    case Space:
        return ActSpace;
    case Tab:
        return ActTab;
    default:
        return -1;
    }
}

Setup drawSetup(Random& r, const Options& options) {
    Setup s;
    const int kind = static_cast<int>(r.between(0, 9));
    s.encoding = kind < 4 ? Encoding::Xterm : kind < 6 ? Encoding::Urxvt : Encoding::Kitty;
    if (s.encoding != Encoding::Kitty && r.chance(40)) {
        s.multiplexer = static_cast<Multiplexer>(r.between(1, 3));
        s.escapeHoldMs = s.multiplexer == Multiplexer::Tmux     ? r.between(0, 500)
                         : s.multiplexer == Multiplexer::Screen ? r.between(50, 300)
                                                                : r.between(50, 600);
    }
    s.repeatDelayMs = r.between(150, 800);
    s.repeatIntervalMs = 1000 / r.between(8, 50);
    s.splits = r.chance(50);
    s.stalls = r.chance(40);
    s.deschedules = r.chance(40);
    s.bracketedPaste = r.chance(50);
    if (options.escapeBoundOnly) {
        s.splitAfterEscape = true;
    }
    if (s.encoding == Encoding::Kitty && !options.escapeBoundOnly && r.chance(25)) {
        s.protocolFromMs = r.between(300, 3000);
        s.splits = false;
        s.stalls = false;
        s.deschedules = false;
    }
    return s;
}

std::string describe(const Setup& s, const Player& p, const std::vector<Delivery>& reads) {
    std::string out =
        std::string(encodingName(s.encoding)) + ", multiplexer " + multiplexerName(s.multiplexer) +
        " (escape-time " + std::to_string(s.escapeHoldMs) + "), repeat " +
        std::to_string(s.repeatDelayMs) + "/" + std::to_string(s.repeatIntervalMs) + " ms" +
        (s.splits ? ", splits" : "") + (s.stalls ? ", stalls" : "") +
        (s.deschedules ? ", deschedules" : "") +
        (s.protocolFromMs >= 0 ? ", protocol from " + std::to_string(s.protocolFromMs) + " ms"
                               : "") +
        "\n  gestures:";
    const char* const kinds[] = {"tap",   "shift+tab", "alt",    "escape then",
                                 "paste", "string",    "control"};
    for (const Gesture& g : p.gestures) {
        out +=
            std::string(" [") + std::to_string(g.startMs) + " " + kinds[static_cast<int>(g.kind)];
        if (g.kind == GestureKind::Tap || g.kind == GestureKind::AltKey ||
            (g.kind == GestureKind::EscapeThenKey && g.key >= 0)) {
            out += std::string(" ") + keyName(g.key);
        }
        if (g.kind == GestureKind::ShiftTab) {
            out += g.shiftFirst ? " shift first" : " tab first";
        }
        if (g.cutShort) {
            out += " cut short";
        }
        out += "]";
    }
    out += "\n  reads:";
    for (const Delivery& d : reads) {
        out += " " + std::to_string(d.ms) + ":\"" + escaped(d.bytes) + "\"";
    }
    return out;
}

// The paste rule of the past: a read of eight characters or more is
// pasted, its text (not its sequences or control bytes) no keys.
std::string withoutTextOfLongReads(const std::string& bytes) {
    std::string kept;
    int characters = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x1b) {
            std::size_t end = i + 1;
            if (end < bytes.size() && bytes[end] == '[') {
                ++end;
                while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7e)) {
                    ++end;
                }
            }
            kept += bytes.substr(i, end + 1 - i);
            i = end;
        } else if (c >= 0x20 || c == '\t' || c == '\r' || c == '\n') {
            characters += (c & 0xc0) != 0x80 ? 1 : 0;
        } else {
            kept += static_cast<char>(c);
        }
    }
    return characters >= 8 ? kept : bytes;
}

// How many arrivals of gesture `gesture` a read brings: its escape
// sequences, or its single bytes.
int pressesIn(const Delivery& read, int gesture) {
    int count = 0;
    for (std::size_t b = 0; b < read.bytes.size() && b < read.gestures.size(); ++b) {
        const unsigned char c = static_cast<unsigned char>(read.bytes[b]);
        const bool starts = c == 0x1b || c == ' ' || c == '\t';
        count += read.gestures[b] == gesture && starts ? 1 : 0;
    }
    return count;
}

// Where in the reads the bytes `wanted` of gesture `gesture` end: the time of
// the read with their last byte, or -1.
std::int64_t readOfBytes(const std::vector<Delivery>& reads, int gesture,
                         const std::string& wanted) {
    std::string all;
    std::vector<int> of;
    std::vector<std::int64_t> when;
    for (const Delivery& read : reads) {
        for (std::size_t b = 0; b < read.bytes.size(); ++b) {
            all += read.bytes[b];
            of.push_back(b < read.gestures.size() ? read.gestures[b] : -1);
            when.push_back(read.ms);
        }
    }
    for (std::size_t at = all.find(wanted); at != std::string::npos;
         at = all.find(wanted, at + 1)) {
        if (of[at] == gesture) {
            return when[at + wanted.size() - 1];
        }
    }
    return -1;
}

} // namespace

Verdict runTimeline(std::uint64_t seed, const Options& options) {
    Random r(seed);
    Setup setup = drawSetup(r, options);
    const bool protocol = setup.encoding == Encoding::Kitty;
    Player p;
    std::int64_t t = 100;
    char control = 'c';
    const int count = options.escapeBoundOnly ? 0 : static_cast<int>(r.between(1, 7));
    int lastKey = -1;
    bool lastWasShiftTab = false;
    for (int i = 0; i < count; ++i) {
        const int pick = static_cast<int>(r.between(0, 99));
        std::int64_t gap = handGap(r);
        if (pick < 55) {
            const int key = static_cast<int>(r.between(Left, Tab));
            if (key == lastKey) {
                // The same key again only once its hold is surely over.
                gap += 400;
            }
            if (key == Tab && lastWasShiftTab) {
                // Tab alone within a Shift+Tab tap's hold is, byte for byte,
                // its Tab still down with Shift let go: none such.
                gap += keytiming::firstRepeatWaitMs;
            }
            lastWasShiftTab = false;
            t += gap;
            addTap(p, r, t, key, setup);
            lastKey = key;
            continue;
        }
        t += gap + 400; // a hold of another key is over, its repeats with it
        if (pick < 70 && lastKey == Tab) {
            // Shift+Tab within a Tab tap's hold (until its first repeat is
            // due) is, byte for byte, that Tab held on with Shift: none such.
            t += keytiming::firstRepeatWaitMs;
        }
        lastKey = -1;
        if (pick < 70) {
            if (protocol && setup.protocolFromMs < 0) {
                addShiftHold(p, r, t);
            } else if (!protocol) {
                addShiftTab(p, r, t, setup);
                lastKey = Tab; // its Tab may repeat on after Shift is let go
                lastWasShiftTab = true;
            }
        } else if (pick < 78) {
            const int keys[] = {Enter, LetterX, Right};
            const int key = keys[r.between(0, 2)];
            // Inside a multiplexer Alt+Enter is Escape then Enter, byte for byte.
            if (setup.multiplexer == Multiplexer::None || key != Enter) {
                addAltKey(p, r, t, key);
            }
        } else if (pick < 92) {
            if (setup.protocolFromMs < 0) {
                addPaste(p, r, t, setup);
                t += 1200; // past a stall that could hold the paste's end
            }
        } else {
            if (setup.protocolFromMs < 0) {
                addString(p, r, t);
                t += 1700; // past a stall, and an unended string's bound
            }
        }
    }
    // The end: Escape (then maybe a key), a control key, or nothing.
    const int ending = options.escapeBoundOnly ? 0 : static_cast<int>(r.between(0, 4));
    if (options.escapeBoundOnly) {
        t += 200;
        const int keys[] = {Enter, Space, Right, Tab, LetterX};
        if (r.chance(50)) {
            const int key = keys[r.between(0, 4)];
            if (setup.multiplexer == Multiplexer::None || key == LetterX || key == Right) {
                addAltKey(p, r, t, key == Tab || key == Space ? Enter : key);
            }
        } else {
            addEscapeThenKey(p, r, t, keys[r.between(0, 4)], setup);
        }
    } else if (ending <= 1) {
        t += handGap(r) + 400;
        const int keys[] = {-1, Enter, Space, Right, Tab, LetterX};
        addEscapeThenKey(p, r, t, keys[r.between(0, 5)], setup);
    } else if (ending == 2) {
        t += handGap(r) + 400;
        addControl(p, r, t);
        control = p.gestures.back().control;
    }
    const std::int64_t endMs = t + 2500;
    // A key pressed in the very milliseconds the late answer switches the
    // key source is lost with the states it resets: the switch is drawn
    // clear of presses.
    for (int tries = 0; tries < 8 && setup.protocolFromMs >= 0; ++tries) {
        for (const PhysicalEvent& e : p.keys) {
            // An Escape's byte waits out its wait: it is lost too.
            const std::int64_t clear = e.key == Escape ? loneEscapeWaitMs + 50 : 60;
            if (e.down && e.ms >= setup.protocolFromMs - clear &&
                e.ms <= setup.protocolFromMs + 5) {
                setup.protocolFromMs = e.ms - clear - 1;
            }
        }
    }

    // The terminal, the multiplexer and the link.
    std::vector<Write> writes = terminalWrites(setup, p, control);
    writes.insert(writes.end(), p.texts.begin(), p.texts.end());
    std::stable_sort(writes.begin(), writes.end(),
                     [](const Write& a, const Write& b) { return a.ms < b.ms; });
    writes = throughMultiplexer(setup, writes);
    std::vector<Stall> stalls;
    if (setup.stalls) {
        for (int i = static_cast<int>(r.between(1, 3)); i > 0; --i) {
            const std::int64_t from = r.between(0, endMs);
            stalls.push_back({from, from + r.between(0, 1000)});
        }
    }
    const std::vector<Delivery> delivered = throughLink(setup, writes, r, stalls);

    // The game: it reads what has come, pumps, and plays a frame, every
    // millisecond or few, now and then away for longer.
    TerminalInput input;
    const bool inferAtStart = !protocol || setup.protocolFromMs >= 0;
    const EscapeRule plainRule =
        setup.multiplexer == Multiplexer::None ? EscapeRule::WaitThenKey : EscapeRule::WholeKeys;
    resetTerminalInput(input, inferAtStart, inferAtStart ? plainRule : EscapeRule::NeverKey);
    GamePlay game;
    std::vector<Delivery> reads;
    std::vector<std::pair<std::int64_t, ControlRequest>> controls;
    std::vector<int> gestureRead(p.gestures.size(), -1); // a read with a press of each
    // Bytes of each gesture the game read late: a stall, or the game away.
    std::vector<bool> readLate(p.gestures.size(), false);
    std::vector<std::int64_t> lateReadMs(p.gestures.size(), 0);
    std::vector<int> writesOf(p.gestures.size(), 0);
    for (const Write& w : writes) {
        if (w.gesture >= 0 && w.gesture < static_cast<int>(p.gestures.size())) {
            writesOf[w.gesture] += 1;
        }
    }
    std::size_t next = 0;
    std::string waiting; // delivered, not yet read (the buffer was full)
    std::vector<int> waitingGestures;
    std::vector<std::int64_t> waitingWritten;
    bool switched = false;
    std::int64_t lastDeliveryMs = delivered.empty() ? 0 : delivered.back().ms;
    for (std::int64_t now = 0; now <= std::max(endMs, lastDeliveryMs + 2000) && game.running;) {
        while (next < delivered.size() && delivered[next].ms <= now) {
            waiting += delivered[next].bytes;
            waitingGestures.insert(waitingGestures.end(), delivered[next].gestures.begin(),
                                   delivered[next].gestures.end());
            waitingWritten.insert(waitingWritten.end(), delivered[next].written.begin(),
                                  delivered[next].written.end());
            ++next;
        }
        if (!waiting.empty() && inputRoom(input) > 0) {
            std::string bytes = waiting.substr(0, inputRoom(input));
            std::vector<int> of(waitingGestures.begin(),
                                waitingGestures.begin() + static_cast<long>(bytes.size()));
            waiting.erase(0, bytes.size());
            waitingGestures.erase(waitingGestures.begin(),
                                  waitingGestures.begin() + static_cast<long>(bytes.size()));
            std::vector<std::int64_t> writtenAt(
                waitingWritten.begin(), waitingWritten.begin() + static_cast<long>(bytes.size()));
            waitingWritten.erase(waitingWritten.begin(),
                                 waitingWritten.begin() + static_cast<long>(bytes.size()));
            if (options.weakening == Weakening::PasteByCount) {
                bytes = withoutTextOfLongReads(bytes);
            }
            if (!bytes.empty()) {
                receiveInput(input, reinterpret_cast<const unsigned char*>(bytes.data()),
                             bytes.size(), now);
            }
            for (std::size_t b = 0; b < of.size(); ++b) {
                const int gi = of[b];
                if (gi >= 0 && gi < static_cast<int>(p.gestures.size()) && gestureRead[gi] < 0) {
                    gestureRead[gi] = static_cast<int>(reads.size());
                }
            }
            for (std::size_t b = 0; b < of.size(); ++b) {
                const int gi = of[b];
                if (gi >= 0 && gi < static_cast<int>(p.gestures.size()) &&
                    now - writtenAt[b] > 40) {
                    readLate[gi] = true;
                    lateReadMs[gi] = now;
                }
            }
            reads.push_back({now, bytes, of, writtenAt});
        }
        const InputNotices notices = pumpInput(input, now);
        if (notices.control != ControlRequest::None) {
            controls.push_back({now, notices.control});
        }
        gameFrame(game, input, now);
        // The answer comes at its time: what the terminal wrote before it is
        // read the old way, what after it the new.
        if (!switched && setup.protocolFromMs >= 0 && now == setup.protocolFromMs) {
            switchKeySource(input, false, EscapeRule::NeverKey);
            switched = true;
        }
        now += 1 + r.between(0, 2);
        if (!switched && setup.protocolFromMs >= 0 && now > setup.protocolFromMs) {
            now = setup.protocolFromMs;
        }
        // Away now and then, a few times a second on a loaded machine.
        if (setup.deschedules && r.between(1, 1000) <= 5) {
            now += r.between(10, 100);
        }
    }

    Verdict verdict;
    verdict.gestures = static_cast<int>(p.gestures.size());
    verdict.reads = static_cast<int>(reads.size());
    // A stall that held up a gesture's bytes, or the one's before it soon
    // before, blurs it.
    auto blurred = [&](int gi) {
        return readLate[gi] ||
               (gi > 0 && readLate[gi - 1] &&
                lateReadMs[gi - 1] >= p.gestures[gi].startMs - keytiming::stalledRepeatsWithinMs);
    };
    // What the game must have done.
    Expected expected;
    bool escapePressed = false;
    bool escapeJoined = false;
    std::vector<int> tapsOf[actionCount];
    for (std::size_t i = 0; i < p.gestures.size(); ++i) {
        const Gesture& g = p.gestures[i];
        if (g.kind == GestureKind::Tap) {
            tapsOf[actionOfKey(g.key)].push_back(static_cast<int>(i));
        } else if (g.kind == GestureKind::AltKey && g.key == Right) {
            tapsOf[ActRight].push_back(static_cast<int>(i));
        } else if (g.kind == GestureKind::ShiftTab) {
            // Shown once, if Shift was down with Tab's bytes at all.
            const bool shown =
                protocol || g.shiftFirst || readOfBytes(reads, static_cast<int>(i), "\x1b[Z") >= 0;
            // A stall that held its bytes up blurs it as it does a tap.
            const int blur = blurred(static_cast<int>(i)) ? 1 : 0;
            const int upTo = writesOf[i] > 2 ? 2 * blur : blur;
            expected.atLeast[PreviewOn] += shown ? 1 - blur : 0;
            expected.atMost[PreviewOn] += (shown ? 1 : 0) + upTo;
            expected.atMost[ActTab] += upTo;
            expected.atLeast[ActTab] -= g.shiftFirst ? 0 : blur;
            if (!protocol && !g.shiftFirst) {
                // Tab went down first: as a console reads the keys, Tab acts.
                expected.atLeast[ActTab] += 1;
                expected.atMost[ActTab] += 1;
            }
        } else if (g.kind == GestureKind::EscapeThenKey) {
            escapePressed = true;
            // On a plain terminal Escape and a key in one read are Alt with
            // that key, byte for byte (a stall, or the game away, joined them).
            int firstRead = -1;
            int bytesThere = 0;
            for (std::size_t k = 0; k < reads.size() && firstRead < 0; ++k) {
                for (const int of : reads[k].gestures) {
                    bytesThere += of == static_cast<int>(i) ? 1 : 0;
                }
                firstRead = bytesThere > 0 ? static_cast<int>(k) : -1;
            }
            // ...and so are they, as far as the game can tell, where a stall or
            // its absence brought them less than restOfAKeyWithinMs apart.
            std::int64_t firstMs = -1;
            bool close = false;
            for (const Delivery& read : reads) {
                const bool has = std::find(read.gestures.begin(), read.gestures.end(),
                                           static_cast<int>(i)) != read.gestures.end();
                if (has && firstMs < 0) {
                    firstMs = read.ms;
                } else if (has && read.ms - firstMs < restOfAKeyWithinMs) {
                    close = true;
                }
            }
            escapeJoined =
                !protocol && setup.multiplexer == Multiplexer::None && (bytesThere > 1 || close);
        }
    }
    // A key whose bytes a stall or the game's absence held up cannot be told
    // by them from its neighbours: a repeat held back looks like a new press,
    // a first repeat stalled like a second tap, a press behind pasted text
    // like the text. Once more or once less.
    for (int a = 0; a < actionCount; ++a) {
        for (const int gi : tapsOf[a]) {
            // A press of the key again while its tap before is still held, by
            // inference (its first repeat not yet due, the delay not yet
            // known), held on with repeats: the bytes are that tap's hold.
            const bool withinTheTap =
                gi > 0 && p.gestures[gi - 1].kind == GestureKind::Tap &&
                p.gestures[gi - 1].key == p.gestures[gi].key && writesOf[gi - 1] == 1 &&
                writesOf[gi] > 1 &&
                p.gestures[gi].startMs - p.gestures[gi - 1].startMs < keytiming::firstRepeatWaitMs;
            if (withinTheTap) {
                expected.atLeast[a] -= 1;
                verdict.pressesUntold += 1;
            }
            // A second tap still in doubt when the late answer resets the
            // states goes with them.
            const bool atTheSwitch = setup.protocolFromMs >= 0 &&
                                     p.gestures[gi].startMs < setup.protocolFromMs &&
                                     p.gestures[gi].startMs > setup.protocolFromMs - 1000;
            const bool late = blurred(gi);
            if (late || atTheSwitch) {
                // A hold's first repeat alone, its next held back: a second
                // tap and a third, by the bytes.
                expected.atMost[a] += late ? (writesOf[gi] > 1 ? 2 : 1) : 0;
                expected.atLeast[a] -= 1;
                verdict.pressesUntold += 1;
            }
            verdict.presses += 1;
        }
    }
    // An Alt+key the link split, read with the game away between its halves:
    // as far as the game can tell, Escape then a key, and Escape wins.
    bool cannotTell = false;
    for (std::size_t i = 0; i < p.gestures.size(); ++i) {
        // So is a string's Escape, or a paste's, split off its rest.
        const GestureKind kind = p.gestures[i].kind;
        if ((kind != GestureKind::AltKey && kind != GestureKind::String &&
             kind != GestureKind::Paste) ||
            protocol) {
            continue;
        }
        // Its first read ends on its Escape alone, and its rest came later.
        std::int64_t escapeAloneMs = -1;
        bool seenAny = false;
        for (const Delivery& read : reads) {
            int bytesOfIt = 0;
            for (const int of : read.gestures) {
                bytesOfIt += of == static_cast<int>(i) ? 1 : 0;
            }
            if (bytesOfIt == 0) {
                continue;
            }
            if (!seenAny) {
                seenAny = true;
                if (bytesOfIt == 1 && read.bytes.back() == '\x1b' &&
                    read.gestures.back() == static_cast<int>(i)) {
                    escapeAloneMs = read.ms;
                }
            } else {
                cannotTell = cannotTell ||
                             (escapeAloneMs >= 0 && read.ms - escapeAloneMs >= restOfAKeyWithinMs);
                break;
            }
        }
    }
    for (int a = 0; a < actionCount; ++a) {
        // Taps of one key in a row whose presses came in one read are one hold.
        int runs = 0;
        for (std::size_t k = 0; k < tapsOf[a].size(); ++k) {
            const int gi = tapsOf[a][k];
            // ...and so is a press that came in a burst of its key's bytes, a
            // stall behind it, soon after a hold of the same key: byte for
            // byte, that hold's repeats held up.
            const bool merged = k > 0 && gestureRead[gi] >= 0 && tapsOf[a][k - 1] == gi - 1 &&
                                (gestureRead[gi] == gestureRead[tapsOf[a][k - 1]] ||
                                 (pressesIn(reads[gestureRead[gi]], gi) >= 2 &&
                                  reads[gestureRead[gi]].ms - p.gestures[gi].startMs > 40));
            runs += merged ? 0 : 1;
        }
        expected.atLeast[a] += runs;
        expected.atMost[a] += static_cast<int>(tapsOf[a].size());
    }
    if (escapePressed) {
        expected.atLeast[Abort] = escapeJoined ? 0 : 1;
        expected.atMost[Abort] = 1;
    }

    const char* const actionNames[] = {"Left",  "Right", "Up",          "Down",
                                       "Space", "Tab",   "model shown", "abandon"};
    std::int64_t abortMs = INT64_MAX;
    for (const auto& [ms, action] : game.log) {
        abortMs = action == Abort ? std::min(abortMs, ms) : abortMs;
    }
    std::int64_t escapeMs = INT64_MAX;
    for (const Gesture& g : p.gestures) {
        escapeMs = g.kind == GestureKind::EscapeThenKey ? std::min(escapeMs, g.startMs) : escapeMs;
    }
    auto fail = [&](const std::string& what) {
        if (verdict.ok) {
            verdict.ok = false;
            verdict.failure = "seed " + std::to_string(seed) + ": " + what + "\n  " +
                              describe(setup, p, reads) + "\n  actions:";
            for (const auto& [ms, action] : game.log) {
                verdict.failure += " " + std::to_string(ms) + ":" + actionNames[action];
            }
        }
    };
    verdict.escapeUntold = cannotTell;
    for (int a = 0; a < actionCount && !cannotTell; ++a) {
        int seen = game.actions[a];
        if (escapePressed && a != Abort) {
            // What came after the Escape does not count: the game is over.
            seen = 0;
            for (const auto& [ms, action] : game.log) {
                seen += action == a && ms < abortMs ? 1 : 0;
            }
            const int before = seen;
            // The key after the Escape may act in the frame the game ends.
            if (before < expected.atLeast[a] || before > expected.atMost[a] + 1) {
                fail(std::string(actionNames[a]) + " acted " + std::to_string(before) +
                     " times, expected " + std::to_string(expected.atLeast[a]) + " to " +
                     std::to_string(expected.atMost[a]));
            }
            continue;
        }
        if (seen < expected.atLeast[a] || seen > expected.atMost[a]) {
            fail(std::string(actionNames[a]) + " acted " + std::to_string(seen) +
                 " times, expected " + std::to_string(expected.atLeast[a]) + " to " +
                 std::to_string(expected.atMost[a]));
        }
    }
    if (abortMs < escapeMs && !cannotTell) {
        fail("the game was abandoned at " + std::to_string(abortMs) + " ms, before any Escape");
    }
    // Control keys: noticed in the read that brings their last byte.
    for (std::size_t i = 0; i < p.gestures.size() && !cannotTell; ++i) {
        const Gesture& g = p.gestures[i];
        if (g.kind != GestureKind::Control) {
            continue;
        }
        const ControlRequest wanted = g.control == 'c'    ? ControlRequest::Interrupt
                                      : g.control == '\\' ? ControlRequest::Quit
                                                          : ControlRequest::Suspend;
        std::int64_t lastByteReadMs = -1;
        if (protocol) {
            lastByteReadMs =
                readOfBytes(reads, static_cast<int>(i), protocolBytes(Letter, 1, 4, g.control));
        }
        if (lastByteReadMs < 0) {
            lastByteReadMs =
                readOfBytes(reads, static_cast<int>(i),
                            legacyBytes(Letter, false, false, true, g.control, Encoding::Xterm));
        }
        bool noticed = false;
        for (const auto& [ms, request] : controls) {
            noticed = noticed || (request == wanted && ms == lastByteReadMs);
        }
        if (!noticed) {
            fail(std::string("Ctrl+") + g.control + " not noticed in the read of its bytes at " +
                 std::to_string(lastByteReadMs) + " ms");
        }
    }
    return verdict;
}

} // namespace inputmodel

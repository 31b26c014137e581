// Turns the bytes a terminal sends into key events and query replies. Pure:
// no system calls, no clock. The caller says whether the bytes have waited
// long enough (`waitIsOver`): then a lone Escape is the Escape key, and a
// sequence or character still unfinished is discarded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/key_codes.h"

enum class DecodeStatus {
    Complete, // `length` bytes make `event`
    NeedMore, // the bytes so far start a sequence; wait for more
    Discard,  // the first `length` bytes make nothing; drop them
};

enum class EventKind {
    Key,
    KeyboardFlagsReply,    // "\x1b[?<flags>u": the terminal speaks the protocol
    DeviceAttributesReply, // "\x1b[?...c": the end of every query's answer
    FocusIn,               // "\x1b[I", once focus reports are on
    FocusOut,              // "\x1b[O"
    PasteStart,            // "\x1b[200~": text up to "\x1b[201~" follows, no keys
    Ignored,               // a well-formed sequence that means nothing here
    // "\x1bP", "\x1b]", "\x1b_", "\x1b^", "\x1bX": a string from the terminal
    // (DCS, OSC, APC, PM, SOS) follows up to its end, no keys; `codepoint`
    // is the introducer's second byte.
    StringStart,
    // The end of a DCS string that answered XTVERSION ("\x1bP>|tmux 3.3a\x1b\\"):
    // the terminal input follows strings to their end and makes this one.
    VersionReply,
};

enum class KeyAction { Press, Repeat, Release };

// Modifier bits as the keyboard protocol numbers them, lock bits removed.
constexpr std::uint32_t ShiftBit = 1;
constexpr std::uint32_t AltBit = 2;
constexpr std::uint32_t CtrlBit = 4;

struct InputEvent {
    EventKind kind = EventKind::Ignored;
    std::int32_t key = OtherKey; // virtual-key code
    KeyAction action = KeyAction::Press;
    std::uint32_t modifiers = 0; // ShiftBit, AltBit, CtrlBit, ...
    std::uint32_t codepoint = 0; // the key's character or protocol code
    // Sent in the terminal's legacy encoding (a plain byte, Alt+key, SS3,
    // Shift+Tab as CSI Z), which has no release: under the keyboard
    // protocol such a key can only be a tap (a paste, a key the terminal
    // reports the old way).
    bool legacyEncoding = false;
    std::uint32_t flags = 0; // KeyboardFlagsReply: the flags in force
};

struct DecodeResult {
    DecodeStatus status = DecodeStatus::NeedMore;
    std::size_t length = 0;
    InputEvent event;
};

DecodeResult decodeInput(const unsigned char* bytes, std::size_t length, bool waitIsOver);

// The byte after an Escape that opens a string from the terminal. Alone,
// with nothing after it once the wait is over, the two bytes are Alt with
// that key (Alt+] and the like), for terminals write a string whole.
bool opensString(unsigned char second);

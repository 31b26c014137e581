/*
 * Turns the mode ledger into the guardian's state byte and into the bytes that undo modes.
 * guardedStateOf ORs together the guardian bits of the modes in force. crashUndoFor walks the
 * ledger in undo order, appending each undo that applies, and after each part records where its
 * bytes end and which bits are still in force. guardianBytesFor writes the undo of every set bit
 * from the entries that own it. Compile-time checks size the worst case against the fixed buffers.
 */
#include "platform/posix/6_pieces/mode_ledger.h"

#include <cstring>

namespace {

constexpr std::size_t longestCrashUndo() {
    std::size_t length = 0;
    for (const ModeEntry& entry : modeLedger) {
        length += entry.undo.size() +
                  (entry.undoAwaitsReply ? std::string_view(escape::attributesQuery).size() : 0);
    }
    return length;
}
static_assert(longestCrashUndo() <= sizeof CrashUndo{}.bytes, "room for every undo");
static_assert(longestCrashUndo() <= sizeof GuardianBytes{}.bytes, "room for every undo");

// Room is checked only at compile time, by the static_asserts above, against the sum of every
// undo.
void append(char* bytes, std::size_t& length, std::string_view text) {
    std::memcpy(bytes + length, text.data(), text.size());
    length += text.size();
}

} // namespace

std::uint8_t guardedStateOf(ModeSet inForce) {
    std::uint8_t state = 0;
    for (const ModeEntry& entry : modeLedger) {
        if ((inForce & modeBit(entry.mode)) != 0) {
            state = static_cast<std::uint8_t>(state | entry.guardianBit);
        }
    }
    return state;
}

CrashUndo crashUndoFor(ModeSet inForce, bool replyAwaited) {
    CrashUndo undo;
    undo.stateBefore = guardedStateOf(inForce);
    undo.awaitsReply = replyAwaited;
    // The console's keyboard comes back first, apart from these bytes.
    std::uint8_t left = static_cast<std::uint8_t>(undo.stateBefore & ~guarded::consoleKeycodes);
    std::uint8_t lastBit = 0;
    for (const ModeEntry& entry : modeLedger) {
        const bool inForceNow = (inForce & modeBit(entry.mode)) != 0;
        // Entries undone by calls have no bytes here, so the raw-settings bit stays set in every
        // stateAfter.
        if (entry.undo.empty() || !(inForceNow || entry.crashUndoesItAnyway)) {
            continue;
        }
        append(undo.bytes, undo.length, entry.undo);
        if (entry.undoAwaitsReply) {
            append(undo.bytes, undo.length, escape::attributesQuery);
            undo.awaitsReply = true;
        }
        left = static_cast<std::uint8_t>(left & ~entry.guardianBit);
        // Modes of one bit are one part: the bit is clear once all are out.
        if (undo.parts == 0 || entry.guardianBit != lastBit) {
            undo.parts += 1;
        }
        lastBit = entry.guardianBit;
        // Entries sharing a bit sit next to each other in the ledger, so a second one extends the
        // same part. With both keyboard-flag modes in force, one part holds both pops, and its
        // stateAfter loses flagsPushed only after the second pop.
        undo.partEnds[undo.parts - 1] = undo.length;
        undo.stateAfter[undo.parts - 1] = left;
    }
    return undo;
}

GuardianBytes guardianBytesFor(std::uint8_t state) {
    GuardianBytes out;
    for (const ModeEntry& entry : modeLedger) {
        if (entry.guardianWritesIt && (state & entry.guardianBit) != 0) {
            append(out.bytes, out.length, entry.undo);
        }
    }
    return out;
}

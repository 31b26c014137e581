/*
 * Checks the mode ledger table and the two functions built on it. `guardedStateOf` folds a set of
 * modes in force into the guardian's state byte. `crashUndoFor` builds the bytes a crash writes to
 * undo those modes, cut into parts, each with the state left once it is written. The tests pin
 * each row's bytes, how it is told and its guardian bit, and the order and content of every crash
 * part.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/6_pieces/mode_ledger.h"

namespace {

// ORs `modeBit` of each listed mode into a set; an empty list gives 0. The cast is needed because
// `|` promotes to int.
ModeSet setOf(std::initializer_list<Mode> modes) {
    ModeSet set = 0;
    for (Mode mode : modes) {
        set = static_cast<ModeSet>(set | modeBit(mode));
    }
    return set;
}

TEST(ModeLedger, EachModeHasItsRowAndItsWayBack) {
    // Counts, for each guardian bit, the rows whose undo the guardian writes.
    int writtenUndos[256] = {};
    for (int i = 0; i < modeCount; ++i) {
        const ModeEntry& entry = modeLedger[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(static_cast<int>(entry.mode), i);
        // Compares addresses: `entryFor` must hand back the ledger row itself, at the index of its
        // mode.
        EXPECT_EQ(&entryFor(entry.mode), &entry);
        // Bytes set it and undo it, or a call does both.
        EXPECT_EQ(entry.set.empty(), entry.madeBy == MadeBy::ACall);
        EXPECT_EQ(entry.undo.empty(), entry.madeBy == MadeBy::ACall);
        EXPECT_NE(entry.guardianBit, 0);
        // A mode a call makes has no bytes: none for the guardian or a crash
        // to write, no reply to await after them.
        EXPECT_FALSE(entry.guardianWritesIt && entry.undo.empty());
        EXPECT_FALSE(entry.crashUndoesItAnyway && entry.undo.empty());
        EXPECT_FALSE(entry.undoAwaitsReply && entry.undo.empty());
        writtenUndos[entry.guardianBit] += entry.guardianWritesIt ? 1 : 0;
    }
    // The guardian writes one undo for each bit that bytes undo.
    for (int i = 0; i < modeCount; ++i) {
        const ModeEntry& entry = modeLedger[i];
        // Each bit that bytes undo must be written by exactly one row. `KeyboardFlags` and
        // `KeyboardFlagsOverAnother` both map to `flagsPushed`, so just one of those two may have
        // `guardianWritesIt`.
        EXPECT_EQ(writtenUndos[entry.guardianBit], entry.undo.empty() ? 0 : 1) << i;
    }
    EXPECT_EQ(modeLedger[0].mode, Mode::ConsoleKeycodes);         // a dead keyboard first
    EXPECT_EQ(modeLedger[modeCount - 1].mode, Mode::RawSettings); // line mode last
}

// Only the pushes onto flags another program left are told after they are
// made: told before, a death between the word and the push would pop theirs.
TEST(ModeLedger, OnlyAPushOntoAnothersFlagsIsToldAfter) {
    for (const ModeEntry& entry : modeLedger) {
        const bool ontoAnothers =
            entry.mode == Mode::KeyboardFlagsOverAnother || entry.mode == Mode::PlainKeysForPrompt;
        EXPECT_EQ(entry.told == Told::AfterItIsMade, ontoAnothers) << static_cast<int>(entry.mode);
    }
    // The two flag rows differ only in when they are told; their set and undo bytes are the same.
    EXPECT_EQ(entryFor(Mode::KeyboardFlags).set, entryFor(Mode::KeyboardFlagsOverAnother).set);
    EXPECT_EQ(entryFor(Mode::KeyboardFlags).undo, entryFor(Mode::KeyboardFlagsOverAnother).undo);
}

TEST(ModeLedger, TheSequencesAsTerminalsReadThem) {
    EXPECT_EQ(escape::protocolQuery.view(), std::string_view("\x1b[?u\x1b[c"));
    EXPECT_EQ(entryFor(Mode::KeyboardFlags).set, "\x1b[>11u");
    EXPECT_EQ(entryFor(Mode::KeyboardFlags).undo, "\x1b[=0;1u\x1b[<u");
    EXPECT_EQ(entryFor(Mode::PlainKeysForPrompt).set, "\x1b[>0u");
    EXPECT_EQ(entryFor(Mode::PlainKeysForPrompt).undo, "\x1b[<u");
    EXPECT_EQ(entryFor(Mode::SyncUpdate).set, "\x1b[?2026h");
    EXPECT_EQ(entryFor(Mode::CursorHidden).undo, "\x1b[?25h");
    EXPECT_EQ(entryFor(Mode::FocusReports).set, "\x1b[?1004h");
    EXPECT_EQ(entryFor(Mode::BracketedPaste).undo, "\x1b[?2004l");
}

// Rows sharing a bit collapse into it: `PlainKeysForPrompt` with `KeyboardFlags` still gives just
// `flagsPushed`.
TEST(ModeLedger, TheStateByteHasTheBitOfEachModeInForce) {
    using namespace guarded;
    struct Case {
        ModeSet inForce;
        std::uint8_t state;
    };
    const Case cases[] = {
        {0, 0},
        {setOf({Mode::RawSettings}), rawSettings},
        {setOf({Mode::KeyboardFlags}), flagsPushed},
        {setOf({Mode::KeyboardFlagsOverAnother}), flagsPushed},
        {setOf({Mode::PlainKeysForPrompt, Mode::KeyboardFlags}), flagsPushed},
        {setOf({Mode::ConsoleKeycodes, Mode::RawSettings, Mode::CursorHidden}),
         consoleKeycodes | rawSettings | cursorHidden},
        {setOf({Mode::SyncUpdate, Mode::FocusReports, Mode::BracketedPaste}),
         syncOpen | focusReports | bracketedPaste},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(guardedStateOf(c.inForce), c.state) << c.inForce;
    }
}

struct Part {
    std::string bytes;
    std::uint8_t stateAfter;
};

// Part i runs from the previous `partEnds` entry, or from 0 for the first, up to `partEnds[i]`.
// The last end must equal `length`, so no bytes fall outside a part.
std::vector<Part> partsOf(const CrashUndo& undo) {
    std::vector<Part> parts;
    std::size_t from = 0;
    for (int part = 0; part < undo.parts; ++part) {
        parts.push_back(
            {std::string(undo.bytes + from, undo.partEnds[part] - from), undo.stateAfter[part]});
        from = undo.partEnds[part];
    }
    EXPECT_EQ(from, undo.length);
    return parts;
}

// What a crash writes, part by part, and what is left after each part: the
// update's end always, each mode's undo in the ledger's order, the pops of
// one flag stack as one part, followed by the query whose answer is read.
TEST(ModeLedger, TheCrashUndoesWhatIsInForcePartByPart) {
    using namespace guarded;
    const std::string end = "\x1b[?2026l";
    // One flag stack's undo followed by the query; that query is what makes `awaitsReply` true.
    const std::string pop = "\x1b[=0;1u\x1b[<u\x1b[c";
    struct Case {
        ModeSet inForce;
        bool replyAwaited;
        std::uint8_t stateBefore;
        std::vector<Part> parts;
        bool awaitsReply;
    };
    // `rawSettings` survives every part, because no written byte undoes it. `syncOpen` and
    // `consoleKeycodes` are both gone after the first part, which writes only the update's end.
    // Where no pop with its query is written, `awaitsReply` simply follows `replyAwaited`; the
    // bare prompt pop, as in the prompt-only case, awaits nothing.
    const Case cases[] = {
        {0, false, 0, {{end, 0}}, false},
        {0, true, 0, {{end, 0}}, true},
        {setOf({Mode::RawSettings, Mode::KeyboardFlags, Mode::CursorHidden, Mode::SyncUpdate,
                Mode::BracketedPaste}),
         false,
         rawSettings | flagsPushed | cursorHidden | syncOpen | bracketedPaste,
         {{end, rawSettings | flagsPushed | cursorHidden | bracketedPaste},
          {pop, rawSettings | cursorHidden | bracketedPaste},
          {"\x1b[?25h", rawSettings | bracketedPaste},
          {"\x1b[?2004l", rawSettings}},
         true},
        {setOf({Mode::ConsoleKeycodes, Mode::RawSettings, Mode::CursorHidden}),
         true,
         consoleKeycodes | rawSettings | cursorHidden,
         {{end, rawSettings | cursorHidden}, {"\x1b[?25h", rawSettings}},
         true},
        {setOf({Mode::PlainKeysForPrompt, Mode::KeyboardFlags}),
         false,
         flagsPushed,
         {{end, flagsPushed}, {"\x1b[<u" + pop, 0}},
         true},
        {setOf({Mode::PlainKeysForPrompt}),
         false,
         flagsPushed,
         {{end, flagsPushed}, {"\x1b[<u", 0}},
         false},
        {setOf({Mode::KeyboardFlagsOverAnother, Mode::FocusReports}),
         false,
         flagsPushed | focusReports,
         {{end, flagsPushed | focusReports}, {pop, focusReports}, {"\x1b[?1004l", 0}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inForce);
        const CrashUndo undo = crashUndoFor(c.inForce, c.replyAwaited);
        EXPECT_EQ(undo.stateBefore, c.stateBefore);
        EXPECT_EQ(undo.awaitsReply, c.awaitsReply);
        const std::vector<Part> parts = partsOf(undo);
        // Asserted rather than expected, so the loop below never indexes past `c.parts`.
        ASSERT_EQ(parts.size(), c.parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].bytes, c.parts[i].bytes) << i;
            // Cast to int so a mismatch prints numbers rather than raw characters.
            EXPECT_EQ(static_cast<int>(parts[i].stateAfter),
                      static_cast<int>(c.parts[i].stateAfter))
                << i;
        }
    }
}

TEST(ModeLedger, EverythingInForceFitsTheCrashUndo) {
    // Sets the low `modeCount` bits, one per ledger row, so every mode is in force.
    const CrashUndo undo = crashUndoFor(static_cast<ModeSet>((1u << modeCount) - 1), false);
    EXPECT_EQ(std::string(undo.bytes, undo.length),
              "\x1b[?2026l\x1b[<u\x1b[=0;1u\x1b[<u\x1b[c\x1b[=0;1u\x1b[<u\x1b[c\x1b[?25h"
              "\x1b[?1004l\x1b[?2004l");
    // One part for the update's end, one for both flag stacks' pops with their queries, and one
    // each for the cursor, focus and paste undos: 5 in all.
    EXPECT_EQ(undo.parts, 5);
    // After the final part only the line settings remain, which a crash does not undo with bytes.
    EXPECT_EQ(undo.stateAfter[undo.parts - 1], guarded::rawSettings);
}

} // namespace

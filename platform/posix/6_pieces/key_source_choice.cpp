/*
 * The key-source decision is kept as a table with one row per choice. The rows are tried in order
 * until one's predicate holds, and every other query looks up its choice's row and reads a single
 * field. Static assertions check at compile time that each choice has exactly one row. The last
 * two functions read the reply flags from the keyboard protocol.
 */
#include "platform/posix/6_pieces/key_source_choice.h"

namespace {

// The bit's position is the enum's order, so ConsoleKeycodes is 1, XKeyboard is 2 and
// TerminalBytes is 4.
constexpr unsigned bit(KeySourceKind source) {
    return 1u << static_cast<int>(source);
}

bool never(const KeySourceFindings&) {
    return false;
}
bool always(const KeySourceFindings&) {
    return true;
}
bool consoleKeycodesOn(const KeySourceFindings& found) {
    return found.consoleKeycodes;
}
bool releasesReported(const KeySourceFindings& found) {
    return found.releasesReported;
}
bool xKeyboardRead(const KeySourceFindings& found) {
    return found.xKeyboardRunning;
}

// Each choice and what follows from it, in the order they are tried: the
// first whose findings hold plays. A new source is one row here.
struct ChoiceRule {
    KeySourceChoice choice;
    bool (*playsWhen)(const KeySourceFindings&);
    bool holdsInferred;     // the tracker infers holds (autorepeat, or until X says up)
    bool xWanted;           // the X keyboard is started where this would play
    bool shownOnceItCounts; // told the player only once one of its looks counted
    unsigned pumped;        // the sources a pump reads
};

// Row order is the priority. None never plays, so LinuxConsole is tried first, and InferredHolds,
// always true, catches everything else.
constexpr ChoiceRule rules[] = {
    {KeySourceChoice::None, never, false, false, false, bit(KeySourceKind::TerminalBytes)},
    {KeySourceChoice::LinuxConsole, consoleKeycodesOn, false, false, false,
     bit(KeySourceKind::ConsoleKeycodes)},
    {KeySourceChoice::KeyboardProtocol, releasesReported, false, false, false,
     bit(KeySourceKind::TerminalBytes)},
    {KeySourceChoice::XKeyboard, xKeyboardRead, true, false, true,
     bit(KeySourceKind::TerminalBytes) | bit(KeySourceKind::XKeyboard)},
    {KeySourceChoice::InferredHolds, always, true, true, false, bit(KeySourceKind::TerminalBytes)},
};
// This assumes XKeyboard is the last enumerator, giving five choices.
constexpr int choiceCount = static_cast<int>(KeySourceChoice::XKeyboard) + 1;
static_assert(sizeof rules / sizeof rules[0] == choiceCount, "a rule for each choice");

constexpr const ChoiceRule& ruleOf(KeySourceChoice choice) {
    for (const ChoiceRule& rule : rules) {
        if (rule.choice == choice) {
            return rule;
        }
    }
    // Given the static assertions, this is reached only for a value outside the enum; it returns
    // None's row.
    return rules[0];
}

constexpr bool eachChoiceOnce() {
    for (int choice = 0; choice < choiceCount; ++choice) {
        int rows = 0;
        for (const ChoiceRule& rule : rules) {
            rows += rule.choice == static_cast<KeySourceChoice>(choice) ? 1 : 0;
        }
        if (rows != 1) {
            return false;
        }
    }
    return true;
}
static_assert(eachChoiceOnce(), "each choice has one rule");

} // namespace

KeySourceChoice chooseKeySource(const KeySourceFindings& found) {
    for (const ChoiceRule& rule : rules) {
        if (rule.playsWhen(found)) {
            return rule.choice;
        }
    }
    // This is reached only if no row's predicate holds. The InferredHolds row always holds, so the
    // table itself already ends on this choice.
    return KeySourceChoice::InferredHolds;
}

bool xKeyboardWanted(KeySourceChoice choice) {
    return ruleOf(choice).xWanted;
}

bool holdsInferredUnder(KeySourceChoice choice) {
    return ruleOf(choice).holdsInferred;
}

KeySourceChoice choiceShown(KeySourceChoice choice, bool xLookCounted) {
    // Only the XKeyboard row sets this, so XKeyboard is shown as InferredHolds until a look
    // counts.
    if (ruleOf(choice).shownOnceItCounts && !xLookCounted) {
        return KeySourceChoice::InferredHolds;
    }
    return choice;
}

bool pumpedUnder(KeySourceChoice choice, KeySourceKind source) {
    return (ruleOf(choice).pumped & bit(source)) != 0;
}

// Both bits are needed. Flags 10 (2|8) report releases; flags 2 alone do not. An unanswered query
// is always false.
bool flagsReportReleases(bool answered, std::uint32_t flags) {
    return answered && (flags & keyboardFlags::eventTypes) != 0 &&
           (flags & keyboardFlags::allKeys) != 0;
}

bool flagsMakeEscapeASequence(bool answered, std::uint32_t flags) {
    return answered && (flags & keyboardFlags::disambiguate) != 0;
}

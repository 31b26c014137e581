#include "platform/posix/6_pieces/key_source_choice.h"

KeySourceChoice chooseKeySource(const KeySourceFindings& found) {
    if (found.consoleKeycodes) {
        return KeySourceChoice::LinuxConsole;
    }
    if (found.releasesReported) {
        return KeySourceChoice::KeyboardProtocol;
    }
    return found.xKeyboardRunning ? KeySourceChoice::XKeyboard : KeySourceChoice::InferredHolds;
}

bool xKeyboardWanted(KeySourceChoice choice) {
    return choice == KeySourceChoice::InferredHolds;
}

bool holdsInferredUnder(KeySourceChoice choice) {
    return choice == KeySourceChoice::InferredHolds || choice == KeySourceChoice::XKeyboard;
}

KeySourceChoice choiceShown(KeySourceChoice choice, bool xLookCounted) {
    if (choice == KeySourceChoice::XKeyboard && !xLookCounted) {
        return KeySourceChoice::InferredHolds;
    }
    return choice;
}

bool pumpedUnder(KeySourceChoice choice, KeySourceKind source) {
    if (choice == KeySourceChoice::LinuxConsole) {
        return source == KeySourceKind::ConsoleKeycodes;
    }
    return source == KeySourceKind::TerminalBytes ||
           (source == KeySourceKind::XKeyboard && choice == KeySourceChoice::XKeyboard);
}

bool flagsReportReleases(bool answered, std::uint32_t flags) {
    return answered && (flags & keyboardFlags::eventTypes) != 0 &&
           (flags & keyboardFlags::allKeys) != 0;
}

bool flagsMakeEscapeASequence(bool answered, std::uint32_t flags) {
    return answered && (flags & keyboardFlags::disambiguate) != 0;
}

/*
 * Decides the guardian's moves and the game's terminal settings from plain values, with no system
 * call. The stored state byte gives what to undo, who holds the terminal gives whether to act now,
 * and the game's start gives where the guardian stands.
 */
#include "platform/posix/6_pieces/guardian_rules.h"

#include <cstring>

GuardianUndo undoFor(std::uint8_t state, bool settingsStillTheGames) {
    GuardianUndo undo;
    undo.restoreKeyboardMode = (state & guarded::consoleKeycodes) != 0;
    const GuardianBytes bytes = guardianBytesFor(state);
    std::memcpy(undo.bytes, bytes.bytes, bytes.length);
    undo.length = bytes.length;
    // The settings go back only if the game set them and nothing has replaced them since.
    undo.restoreSettings = (state & guarded::rawSettings) != 0 && settingsStillTheGames;
    return undo;
}

GuardianMove guardianMoveFor(TerminalHolder holder) {
    return mayUndoNow(holder) ? GuardianMove::UndoNow : GuardianMove::WaitForTheShell;
}

StoppedGameMove stoppedGameMoveFor(std::uint8_t state, bool stopped, TerminalHolder holder) {
    // A running game, or one with nothing in force, needs nothing, whoever holds the terminal.
    if (state == 0 || !stopped) {
        return StoppedGameMove::Nothing;
    }
    return mayUndoNow(holder) ? StoppedGameMove::GiveBack : StoppedGameMove::LookAgain;
}

GuardianPlace guardianPlaceFor(const GameStart& start) {
    if (start.leadsItsSession) {
        return GuardianPlace::SessionLeader;
    }
    // A parent whose stop signal cannot be read falls through to Apart, as under a shell.
    if (start.parentLeadsTheSession && start.parentGaveItAGroup &&
        start.parentStopSignal == StopSignalInParent::NotIgnored) {
        return GuardianPlace::RelaysCommand;
    }
    return GuardianPlace::Apart;
}

termios rawSettingsFrom(const termios& found, bool consoleKeycodes) {
    termios raw = found;
    // No echo and no line buffering; signals and output processing stay as
    // they are, so Ctrl+C interrupts and "\n" starts a new line.
    raw.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
    if (consoleKeycodes) {
        // Keycode 3 (the key 2) is no Ctrl+C, 0x9c (Enter's release) keeps
        // its eighth bit. Output processing still stays.
        raw.c_lflag &= static_cast<tcflag_t>(~(ISIG | ECHONL));
        raw.c_iflag &= static_cast<tcflag_t>(
            ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | IXOFF | IXANY | INPCK));
        raw.c_cflag = (raw.c_cflag & static_cast<tcflag_t>(~(CSIZE | PARENB))) | CS8;
    }
    // VMIN and VTIME of 0 make read return at once with whatever is there, even nothing.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    return raw;
}

bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

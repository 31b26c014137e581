// Whether the keys down right now are meant for the game. GetAsyncKeyState
// reads the keyboard of the whole session: without this, keys typed into a
// browser or an editor would move and toggle, and an Escape typed there
// would abandon the game. Pure, over window handles, so it is tested from a
// table.
#pragma once

// `foreground`: the window with the keyboard now. `consoleWindow`: the
// console's own window. `consoleRootOwner`: the window that owns it at the
// root, which is the terminal application's own window where one hosts the
// console (Windows Terminal) and the console window itself elsewhere.
inline bool keysAreForTheGame(const void* foreground, const void* consoleWindow,
                              const void* consoleRootOwner) {
    if (consoleWindow == nullptr) {
        // No window to compare with: nothing tells the keys apart.
        return true;
    }
    return foreground != nullptr && (foreground == consoleWindow || foreground == consoleRootOwner);
}

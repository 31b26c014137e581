// Where a platform's key states come from, for tools that report on the
// terminal. The game itself never asks.
#pragma once

enum class KeySource {
    None,             // no terminal to read keys from
    KeyboardProtocol, // true presses and releases, Left Shift apart from Right
    InferredHolds,    // presses and autorepeat only: holds are inferred
    X11Keyboard,      // presses from the terminal, held until X says the key is up
    LinuxConsole,     // the console's own keycodes: true presses and releases
    WindowsConsole,   // GetAsyncKeyState
};

// Known once beginPlay has succeeded; None before. It may change in play:
// the X keyboard answers after a while, and only while its window is in focus.
KeySource keySource();

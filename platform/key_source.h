// Where a platform's key states come from, for tools that report on the
// terminal. The game itself never asks.
#pragma once

enum class KeySource {
    None,             // no terminal to read keys from
    KeyboardProtocol, // true presses and releases, Left Shift apart from Right
    InferredHolds,    // presses and autorepeat only: holds are inferred
    WindowsConsole,   // GetAsyncKeyState
};

// Known once beginPlay has succeeded; None before.
KeySource keySource();

// Output: the game's screens on standard output, each repaint one
// synchronized update on a terminal, and the copy of the last screen that a
// continue paints again. The services writeToStandardOutput and clearScreen
// are the platform's (platform/output_stream.h, platform/platform.h).
#pragma once

namespace posix {

// Standard output is the controlling terminal itself: written through the
// game's own non-blocking descriptor of it, each repaint one synchronized
// update. Said once, at start.
void noteOutputIsTheTerminal(bool itIs);
// The update's end goes out with the rest of the repaint, in one write.
void finishScreenUpdate();
// Nothing more of the game is shown: what waits is dropped, and an update
// the terminal may be inside is closed, if `closeIt`, without blocking.
void dropUnshownOutput(bool closeIt);
// Paints again what the terminal showed before a stop.
void repaintScreenCopy();
// errno of the first failed write to standard output, 0 while none failed.
int outputError();

} // namespace posix

// Job control: suspend and continue as the signals that came ask, waiting
// for the foreground, and who could ever bring the game forward.
#pragma once

#include <sys/types.h>

namespace posix {

// The group of the shell that started the game, read off its ancestors;
// 0 where no shell did.
pid_t shellGroupAtStart();
// False when a termination signal came while waiting, or when the game is
// in the background of a group nobody can bring forward (then
// `nobodyCanBringItForward` says so).
bool waitForForeground();
bool nobodyCanBringItForward();
// Suspends, continues and dies as the signals that came ask; ends on an
// output error.
void actOnSignals();

} // namespace posix

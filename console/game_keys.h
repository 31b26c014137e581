#pragma once

// Polls the game's keys once per frame: each press acts once, and no key but
// Escape acts again until the key that acted has been seen up.
void handleGameKeys();

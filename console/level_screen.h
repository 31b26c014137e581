#pragma once

// The first screen: the player steps through the levels with Left and Right
// and confirms with Space; the chosen level's model is applied on return,
// with Space left awaiting its release.
void runLevelSelection();

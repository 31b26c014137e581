#include "console/game_keys.h"

#include <cstdint>

#include "core/game_state.h"
#include "platform/platform.h"

namespace {

void accept(std::int32_t key) {
    game.heldKey = key;
    game.redraw = 1;
}

} // namespace

void handleGameKeys() {
    // Escape acts in every frame, whatever else is held or awaited.
    if (isKeyDown(VK_ESCAPE)) {
        writeText("Game abort.");
        writeFlushingLineEnd();
        game.running = 0;
    }

    // While the model shows, only Left Shift's release matters.
    if (game.showModel != 0) {
        if (isKeyDown(game.heldKey)) {
            return;
        }
        game.heldKey = NoKey;
        game.showModel = 0;
        game.redraw = 1;
        return;
    }

    // Sampled in every call, whether or not a key is awaited; note that Down
    // is asked before Up here but acted on after it below.
    const bool left = isKeyDown(VK_LEFT);
    const bool right = isKeyDown(VK_RIGHT);
    const bool down = isKeyDown(VK_DOWN);
    const bool up = isKeyDown(VK_UP);
    const bool space = isKeyDown(VK_SPACE);
    const bool leftShift = isKeyDown(VK_LSHIFT);
    const bool tab = isKeyDown(VK_TAB);

    if (game.heldKey != NoKey) {
        if (!isKeyDown(game.heldKey)) {
            // A release never repaints.
            game.heldKey = NoKey;
        }
        return;
    }

    if (left) {
        game.cursorCol = game.cursorCol == 0 ? 2 : game.cursorCol - 1;
        accept(VK_LEFT);
    } else if (right) {
        game.cursorCol = game.cursorCol == 2 ? 0 : game.cursorCol + 1;
        accept(VK_RIGHT);
    } else if (up) {
        game.cursorRow = game.cursorRow == 0 ? 2 : game.cursorRow - 1;
        accept(VK_UP);
    } else if (down) {
        game.cursorRow = game.cursorRow == 2 ? 0 : game.cursorRow + 1;
        accept(VK_DOWN);
    } else if (space) {
        toggleCross();
        accept(VK_SPACE);
    } else if (leftShift) {
        game.showModel = 1;
        accept(VK_LSHIFT);
    } else if (tab) {
        clearSwitches();
        accept(VK_TAB);
    }
}

#include "console/level_screen.h"

#include <cstdint>

#include "console/game_screen.h"
#include "core/game_state.h"
#include "platform/platform.h"

namespace {

const char* const levelNames[4] = {"Easy", "Medium", "Hard", "Very hard"};

void paintLevelScreen(Level selectedLevel, const char* head) {
    clearScreen();
    writeText(head);
    writeFlushingLineEnd();
    // "whith" is the game's own spelling of its prompt, kept as it is.
    writeText("Select your level whith left and right arrows. Press space to confirm. \n");
    writeFlushingLineEnd();
    writeText("\t");
    writeText(selectedLevel > 0 ? "< " : "  ");
    writeInt(selectedLevel);
    writeText(selectedLevel <= 2 ? " >" : "  ");
    writeFlushingLineEnd();
    writeText("\n\t");
    // No line end: the name stays the last line while the keys are polled.
    writeText(levelNames[selectedLevel]);
}

} // namespace

void runLevelSelection() {
    Level selectedLevel = 0;
    std::uint8_t confirmed = 0;
    std::uint8_t dirty = 1;
    const char* headShown = nullptr;

    while (confirmed == 0) {
        const bool left = isKeyDown(VK_LEFT);
        const bool right = isKeyDown(VK_RIGHT);
        const bool space = isKeyDown(VK_SPACE);

        if (game.heldKey == NoKey) {
            if (left) {
                if (selectedLevel > 0) {
                    selectedLevel -= 1;
                    game.heldKey = VK_LEFT;
                    dirty = 1;
                }
            } else if (right) {
                if (selectedLevel <= 2) {
                    selectedLevel += 1;
                    game.heldKey = VK_RIGHT;
                    dirty = 1;
                }
            } else if (space) {
                // Confirming asks for no repaint.
                confirmed = 1;
                game.heldKey = VK_SPACE;
            }
        } else if (!isKeyDown(game.heldKey)) {
            // The release of the awaited arrow repaints.
            game.heldKey = NoKey;
            dirty = 1;
        }

        // The keyboard in use can change while the screen waits (a
        // terminal's answer that came late, X starting to count): a head
        // naming the Shift+Tab stand-in must not outlive it.
        const char* const head = bannerForThisKeyboard();
        if (head != headShown) {
            dirty = 1;
        }
        if (dirty != 0) {
            paintLevelScreen(selectedLevel, head);
            headShown = head;
            dirty = 0;
        }
    }
    applyLevelModel(selectedLevel);
}

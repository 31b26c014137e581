// The word in which the X thread publishes what X said and the game's
// thread reads it, whole, without waiting: the game's keys down, whether
// the keys go to the game's window, whether the thread asks X again and
// again on its own (so that a word that stops changing means X has gone
// quiet), and when the keymap behind the keys was asked.
#pragma once

#include <cstdint>

#include "platform/key_codes.h"

// The keys the word carries, a bit each, in this order.
constexpr std::int32_t xWordKeys[] = {VK_ESCAPE, VK_TAB,   VK_RETURN, VK_SPACE,  VK_LEFT,
                                      VK_UP,     VK_RIGHT, VK_DOWN,   VK_LSHIFT, VK_RSHIFT};
constexpr int xWordKeyCount = sizeof xWordKeys / sizeof xWordKeys[0];

struct XWord {
    bool looked = false;           // a look was ever made
    bool focused = false;          // the keys go to the game's window
    bool renewing = false;         // the thread asks again on its own
    bool down[xWordKeyCount] = {}; // by the order of xWordKeys
    // When the keymap was asked, in milliseconds since the game started;
    // a time before the start is packed as 0.
    std::int64_t keysAskedMs = 0;
};

std::uint64_t packXWord(const XWord& word);
XWord unpackXWord(std::uint64_t packed);

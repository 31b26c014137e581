// Keys are named by their Windows virtual-key codes on every platform.
// Not included by the Windows layer, whose system header defines the same
// names as macros.
#pragma once

#include <cstdint>

constexpr std::int32_t NoKey = -1;
// Keys the game never asks for but the platform still tells apart.
constexpr std::int32_t OtherKey = 0; // any key without a code of its own
constexpr std::int32_t VK_RETURN = 0x0D;
constexpr std::int32_t VK_RSHIFT = 0xA1;

constexpr std::int32_t VK_TAB = 0x09;
constexpr std::int32_t VK_ESCAPE = 0x1B;
constexpr std::int32_t VK_SPACE = 0x20;
constexpr std::int32_t VK_LEFT = 0x25;
constexpr std::int32_t VK_UP = 0x26;
constexpr std::int32_t VK_RIGHT = 0x27;
constexpr std::int32_t VK_DOWN = 0x28;
constexpr std::int32_t VK_LSHIFT = 0xA0;

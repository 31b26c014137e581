/*
 * Bench state: held keys by code, a settable clock and write tallies.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct BenchPlatform {
    bool keysDown[256] = {};
    std::int32_t clock = 0;
    std::size_t writes = 0;
    std::size_t bytes = 0;
};

extern BenchPlatform bench;

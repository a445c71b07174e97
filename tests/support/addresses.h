// The addresses of the default virtual chip's line (product ID 0x440), as the tests expect them:
// written out by hand, not taken from the chip table, so that a slip in the table shows.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t kFlashAddress = 0x08000000;
inline constexpr std::uint32_t kOptionAddress = 0x1FFFF800;
inline constexpr std::uint32_t kUniqueIdAddress = 0x1FFFF7AC;
inline constexpr std::uint32_t kFlashSizeAddress = 0x1FFFF7CC;

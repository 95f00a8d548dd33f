// The logical sector of every image this program writes (ECMA-119 6.1.2): the
// unit of extents, directory sizes and continuation areas, below every layer
// that counts in sectors.
#pragma once

#include <cstdint>

inline constexpr uint32_t SECTOR_SIZE = 2048;

// CRC-32 as ISO 3309 / ITU-T V.42 define it (the reflected polynomial
// 0xEDB88320, initial value and final XOR all ones), which the GPT header and
// partition array carry (UEFI 2.10 5.3.2).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace crc32_detail {
constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
inline constexpr std::array<uint32_t, 256> table = make_table();
}  // namespace crc32_detail

inline uint32_t crc32(std::span<const uint8_t> data) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : data) c = crc32_detail::table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

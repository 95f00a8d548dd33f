// The descriptor tag seal of ECMA-167 3/7.2: CRC-ITU over the descriptor
// body, then the checksum over the tag.
#include "format/ecma167.h"

#include <array>

namespace ecma167 {

namespace {

constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned n = 0; n < 256; ++n) {
        uint16_t crc = static_cast<uint16_t>(n << 8);
        // Eight shifts, top bit first, leave the remainder for byte n; for n = 1 the bit reaches
        // 0x8000 after seven, and the eighth gives 0x1021.
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        table[n] = crc;
    }
    return table;
}
constexpr std::array<uint16_t, 256> crc_table = make_crc_table();

}  // namespace

uint16_t crc_itu(std::span<const uint8_t> bytes) {
    uint16_t crc = 0;
    // The CRC's high byte, mixed with the input byte, picks the table entry; the low byte moves
    // up, and the cast drops the bits above 16.
    for (uint8_t b : bytes) crc = static_cast<uint16_t>(crc_table[(crc >> 8 ^ b) & 0xFF] ^ crc << 8);
    return crc;
}

void seal_tag(uint8_t* d, size_t length, tag_id id, uint32_t location) {
    auto* t = reinterpret_cast<tag*>(d);
    t->identifier.set(static_cast<uint16_t>(id));
    t->descriptor_version.set(2);
    t->reserved = 0;
    t->serial_number.set(0);
    t->location.set(location);
    // The body must be final by now, and length at least 16, or this subtraction wraps; 512 gives
    // 496.
    size_t body = length - sizeof(tag);
    t->descriptor_crc.set(crc_itu({d + sizeof(tag), body}));
    t->descriptor_crc_length.set(static_cast<uint32_t>(body));
    uint8_t sum = 0;
    // Runs last because the sum, modulo 256, covers the CRC fields too; it skips its own byte.
    for (size_t i = 0; i < sizeof(tag); ++i)
        if (i != offsetof(tag, checksum)) sum = static_cast<uint8_t>(sum + d[i]);
    t->checksum = sum;
}

}  // namespace ecma167

// The classic PC master boot record's partition table (bytes 446-511 of the
// first 512-byte block): four 16-byte entries, numbers little-endian, then
// the boot signature 0x55 0xAA.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mbr {

struct partition_entry {
    uint8_t status;                    // 0x80: active
    uint8_t first_head;                // CHS of the first block
    uint8_t first_sector_cylinder[2];  // sector in bits 0-5, cylinder bits 8-9 in 6-7, bits 0-7 above
    uint8_t type;                      // partition type; 0: unused entry
    uint8_t last_head;                 // CHS of the last block
    uint8_t last_sector_cylinder[2];
    uint8_t start_block[4];  // first block, from the disk's start
    uint8_t block_count[4];
};
static_assert(sizeof(partition_entry) == 16);

struct partition_table {
    partition_entry entries[4];
    uint8_t signature[2];  // 0x55 0xAA
};
static_assert(sizeof(partition_table) == 66);

inline constexpr size_t block_size = 512;
inline constexpr size_t table_offset = 446;
static_assert(table_offset + sizeof(partition_table) == block_size);
inline constexpr uint8_t signature_0 = 0x55, signature_1 = 0xAA;
inline constexpr uint8_t status_active = 0x80;
inline constexpr uint8_t type_solaris = 0x82;

}  // namespace mbr

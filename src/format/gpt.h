// The GUID partition table of the UEFI specification (2.10, 5.3): the header
// at LBA 1 and at the disk's last LBA, the array of 128-byte partition entries
// behind the primary header and before the backup one, and the partition type
// GUIDs this program writes. Numbers are little-endian; a GUID keeps its first
// three fields little-endian too (UEFI 2.10 Appendix A).
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/numbers.h"

namespace gpt {

// A 64-bit little-endian number.
struct lsb64 {
    uint8_t bytes[8];
    uint64_t get() const {
        return uint64_t(iso_get_lsb32(bytes)) | (uint64_t(iso_get_lsb32(bytes + 4)) << 32);
    }
    void set(uint64_t v) {
        iso_put_lsb32(bytes, static_cast<uint32_t>(v));
        iso_put_lsb32(bytes + 4, static_cast<uint32_t>(v >> 32));
    }
};
static_assert(sizeof(lsb64) == 8 && alignof(lsb64) == 1);

// A GUID in its on-disc byte order.
struct guid {
    uint8_t bytes[16];
};
static_assert(sizeof(guid) == 16);

// The on-disc form of the GUID written as time_low-time_mid-time_hi-clock-node.
constexpr guid make_guid(uint32_t a, uint16_t b, uint16_t c, uint16_t d, uint64_t node) {
    guid g{};
    for (int i = 0; i < 4; ++i) g.bytes[i] = static_cast<uint8_t>(a >> (8 * i));
    for (int i = 0; i < 2; ++i) g.bytes[4 + i] = static_cast<uint8_t>(b >> (8 * i));
    for (int i = 0; i < 2; ++i) g.bytes[6 + i] = static_cast<uint8_t>(c >> (8 * i));
    g.bytes[8] = static_cast<uint8_t>(d >> 8);
    g.bytes[9] = static_cast<uint8_t>(d);
    for (int i = 0; i < 6; ++i) g.bytes[10 + i] = static_cast<uint8_t>(node >> (8 * (5 - i)));
    return g;
}

// 5.3.3: partition types.
inline constexpr guid efi_system_partition = make_guid(0xC12A7328, 0xF81F, 0x11D2, 0xBA4B, 0x00A0C93EC93B);
// The basic data partition of Microsoft's conventions, which every system
// leaves to the file system it finds inside.
inline constexpr guid basic_data_partition = make_guid(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87C0, 0x68B6B72699C7);

// 5.3.2: the header.
inline constexpr char header_signature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
inline constexpr uint32_t header_revision = 0x00010000;
struct header {
    uint8_t signature[8];
    iso9660::lsb32 revision;
    iso9660::lsb32 header_size;   // sizeof(header): 92
    iso9660::lsb32 header_crc32;  // CRC32 of the 92 bytes with this field 0
    iso9660::lsb32 reserved;
    lsb64 my_lba;
    lsb64 alternate_lba;  // the other header
    lsb64 first_usable_lba;
    lsb64 last_usable_lba;
    guid disk_guid;
    lsb64 partition_entry_lba;
    iso9660::lsb32 number_of_partition_entries;
    iso9660::lsb32 size_of_partition_entry;
    iso9660::lsb32 partition_entry_array_crc32;
};
static_assert(sizeof(header) == 92);
static_assert(offsetof(header, disk_guid) == 56 && offsetof(header, partition_entry_lba) == 72);

// 5.3.3: one partition entry.
struct partition_entry {
    guid partition_type_guid;  // all zero: unused
    guid unique_partition_guid;
    lsb64 starting_lba;
    lsb64 ending_lba;  // inclusive
    lsb64 attributes;
    uint8_t partition_name[72];  // UTF-16LE, zero-padded
};
static_assert(sizeof(partition_entry) == 128);

inline constexpr uint64_t block_size = 512;
// 5.3.2: the array takes at least 16384 bytes: 128 entries of 128 bytes, 32
// blocks, behind the primary header and in front of the backup header.
inline constexpr uint32_t entry_count = 128;
inline constexpr uint64_t entry_array_blocks = entry_count * sizeof(partition_entry) / block_size;
static_assert(entry_array_blocks == 32);

}  // namespace gpt

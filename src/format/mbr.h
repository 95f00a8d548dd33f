// The classic PC master boot record: boot code, the disk signature and the
// partition table (bytes 446-511 of the first 512-byte block): four 16-byte
// entries, numbers little-endian, then the boot signature 0x55 0xAA. Also the
// fields that the boot code of ISOLINUX-style hybrid images reads.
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

// The whole first block as modern boot code leaves it.
struct master_boot_record {
    uint8_t boot_code[440];
    uint8_t disk_signature[4];  // names the disk (Linux: PARTUUID prefix)
    uint8_t reserved[2];
    partition_table table;
};
static_assert(sizeof(master_boot_record) == 512);
static_assert(offsetof(master_boot_record, table) == 446);

inline constexpr size_t block_size = 512;
inline constexpr size_t table_offset = 446;
static_assert(table_offset + sizeof(partition_table) == block_size);
inline constexpr uint8_t signature_0 = 0x55, signature_1 = 0xAA;
inline constexpr uint8_t status_active = 0x80;
inline constexpr uint8_t type_solaris = 0x82;
// UEFI 2.10 5.2.3: the partition that covers a GPT; 5.2.2: an EFI system partition.
inline constexpr uint8_t type_gpt_protective = 0xEE;
inline constexpr uint8_t type_efi_system = 0xEF;
// A hidden IFS partition: systems that know the type leave its contents alone
// rather than take the ISO 9660 data for a damaged file system of their own.
inline constexpr uint8_t type_hidden_ifs = 0x17;

// The hybrid boot code of ISOLINUX-style images (such as isohdpfx.bin) fills
// bytes 0-431 and reads, at byte 432, the 512-byte block where the El Torito
// BIOS boot image begins, as a 64-bit little-endian number.
inline constexpr size_t hybrid_code_size = 432;
inline constexpr size_t hybrid_boot_block_offset = 432;
// The boot image such code can enter carries this 32-bit little-endian word
// at byte 64 (where its hybrid entry point begins).
inline constexpr size_t hybrid_signature_offset = 64;
inline constexpr uint32_t hybrid_signature = 0x7078C0FB;

// The geometry hybrid images announce: 64 heads of 32 sectors, so that a
// cylinder is 1 MiB and images are padded to whole cylinders.
inline constexpr uint32_t hybrid_heads = 64;
inline constexpr uint32_t hybrid_sectors_per_track = 32;

}  // namespace mbr

// The El Torito structures ("El Torito" Bootable CD-ROM Format Specification
// 1.0): the boot record volume descriptor and the 32-byte entries of the boot
// catalog, plus the boot information table ISOLINUX-style loaders expect.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/iso9660.h"

namespace eltorito {

// 2.0: the boot system identifier of the boot record, zero-padded.
inline constexpr char boot_system_identifier[] = "EL TORITO SPECIFICATION";

// 2.0: the boot record volume descriptor (an ECMA-119 8.2 boot record).
struct boot_record_descriptor {
    iso9660::volume_descriptor_type type;  // boot_record
    uint8_t standard_id[5];                // "CD001"
    uint8_t version;                       // 1
    uint8_t system_id[32];                 // boot_system_identifier
    uint8_t unused[32];
    iso9660::lsb32 catalog_sector;  // absolute sector of the boot catalog
    uint8_t unused2[1973];
};
static_assert(sizeof(boot_record_descriptor) == 2048);
static_assert(offsetof(boot_record_descriptor, catalog_sector) == 0x47);

// 2.1: header IDs that open catalog entries.
enum class header_id : uint8_t {
    validation = 0x01,
    section = 0x90,       // a section header with more to follow
    last_section = 0x91,  // the final section header
    extension = 0x44,     // 3.4: a section entry extension
};

// 2.1 and 3.1: platform IDs of the validation entry and section headers.
enum class platform_id : uint8_t {
    x86 = 0x00,
    power_pc = 0x01,
    mac = 0x02,
    efi = 0xEF,  // added by UEFI 2.x
};

// 2.2 and 3.3: the boot indicator of an initial/default or section entry.
enum class boot_indicator : uint8_t {
    not_bootable = 0x00,
    bootable = 0x88,
};

// 2.2: the boot media type (bits 0-3; bits 4-7 carry section entry flags).
enum class media_type : uint8_t {
    no_emulation = 0,
    floppy_1200 = 1,
    floppy_1440 = 2,
    floppy_2880 = 3,
    hard_disk = 4,
};

// 2.1: the validation entry that opens the catalog.
struct validation_entry {
    header_id header;  // validation
    platform_id platform;
    uint8_t reserved[2];
    uint8_t id_string[24];
    iso9660::lsb16 checksum;  // the entry's 16-bit little-endian words sum to 0
    uint8_t key55;            // 0x55
    uint8_t keyAA;            // 0xAA
};
static_assert(sizeof(validation_entry) == 32);

// 2.2: the initial/default entry (section entries, 3.3, share its first 12
// bytes and use the rest for selection criteria).
struct boot_catalog_entry {
    boot_indicator indicator;
    media_type media;
    iso9660::lsb16 load_segment;  // 0: the traditional 0x7C0
    uint8_t system_type;          // partition type of a hard-disk image
    uint8_t unused;
    iso9660::lsb16 sector_count;  // virtual 512-byte sectors loaded
    iso9660::lsb32 load_rba;      // sector of the image
    uint8_t unused2[20];
};
static_assert(sizeof(boot_catalog_entry) == 32);

// 3.1: a section header: the platform and number of the entries that follow.
struct section_header {
    header_id header;  // section or last_section
    platform_id platform;
    iso9660::lsb16 entry_count;
    uint8_t id_string[28];
};
static_assert(sizeof(section_header) == 32);

// 3.3: a section entry.
struct section_entry {
    boot_indicator indicator;
    uint8_t media;  // media_type in bits 0-3, section entry flags above
    iso9660::lsb16 load_segment;
    uint8_t system_type;
    uint8_t unused;
    iso9660::lsb16 sector_count;
    iso9660::lsb32 load_rba;
    uint8_t criteria_type;
    uint8_t criteria[19];
};
static_assert(sizeof(section_entry) == 32);

// The boot information table that loaders such as ISOLINUX expect at bytes
// 8-63 of their image: where the volume descriptors and the image lie.
struct boot_info_table {
    iso9660::lsb32 pvd_sector;   // this session's primary volume descriptor
    iso9660::lsb32 file_sector;  // the boot image's first sector
    iso9660::lsb32 file_length;  // its length in bytes
    iso9660::lsb32 checksum;     // sum of its 32-bit words from byte 64 on
    uint8_t reserved[40];
};
static_assert(sizeof(boot_info_table) == 56);
inline constexpr uint64_t boot_info_table_offset = 8;
inline constexpr uint64_t boot_info_checksum_start = 64;

}  // namespace eltorito

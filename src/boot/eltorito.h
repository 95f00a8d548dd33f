// El Torito booting ("El Torito" Bootable CD-ROM Format Specification 1.0):
// the boot catalog file in the image tree, the boot record volume descriptor,
// the catalog's validation and boot entries, and the boot information table.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "image/fragment.h"

struct boot_entry;

// On-disc layouts; every field is a byte array, so offsetof() is the offset.
namespace eltorito {
// El Torito 2.0: the boot record volume descriptor.
struct boot_record_descriptor {
    uint8_t type;           // 0: boot record
    uint8_t id[5];          // "CD001"
    uint8_t version;        // 1
    uint8_t system_id[32];  // "EL TORITO SPECIFICATION"
    uint8_t unused[32];
    uint8_t catalog_sector[4];  // little-endian
    uint8_t unused2[1973];
};
static_assert(sizeof(boot_record_descriptor) == 2048);

// El Torito 2.1: the validation entry that opens the catalog.
struct validation_entry {
    uint8_t header_id;    // 1
    uint8_t platform_id;  // 0: 80x86
    uint8_t reserved[2];
    uint8_t id_string[24];
    uint8_t checksum[2];  // the entry's 16-bit little-endian words sum to 0
    uint8_t key55;        // 0x55
    uint8_t keyAA;        // 0xAA
};
static_assert(sizeof(validation_entry) == 32);

// El Torito 2.2: the initial/default entry (later entries have the same form).
struct boot_catalog_entry {
    uint8_t boot_indicator;   // 0x88 bootable, 0x00 not bootable
    uint8_t media_type;       // media_* below
    uint8_t load_segment[2];  // little-endian; 0: the traditional 0x7C0
    uint8_t system_type;      // partition type of a hard-disk image
    uint8_t unused;
    uint8_t sector_count[2];  // virtual 512-byte sectors loaded, little-endian
    uint8_t load_rba[4];      // sector of the image, little-endian
    uint8_t unused2[20];
};
static_assert(sizeof(boot_catalog_entry) == 32);

inline constexpr uint8_t media_no_emulation = 0;
inline constexpr uint8_t media_floppy_1200 = 1;
inline constexpr uint8_t media_floppy_1440 = 2;
inline constexpr uint8_t media_floppy_2880 = 3;
inline constexpr uint8_t media_hard_disk = 4;

// The boot information table that loaders such as ISOLINUX expect at bytes
// 8-63 of their image: where the volume descriptors and the image lie.
struct boot_info_table {
    uint8_t pvd_sector[4];   // this session's primary volume descriptor
    uint8_t file_sector[4];  // the boot image's first sector
    uint8_t file_length[4];  // its length in bytes
    uint8_t checksum[4];     // sum of its 32-bit words from byte 64 on
    uint8_t reserved[40];
};
static_assert(sizeof(boot_info_table) == 56);
inline constexpr uint64_t boot_info_table_offset = 8;
inline constexpr uint64_t boot_info_checksum_start = 64;
}  // namespace eltorito

// "Eltorito Volume Descriptor": one sector after the primary descriptor; its
// emit fills the catalog and the boot information tables, before any file
// data is written.
extern const out_fragment eltorito_descriptor_fragment;

// After option parsing, with the source side of the first pathspec: the
// catalog's source path is excluded from the scan and its hide flags fixed.
void set_catalog_source(const std::string& source_dir);
// After scanning: inserts the catalog entry into the tree.
void insert_boot_catalog();
// Fills the 2048-byte boot record descriptor, builds the catalog content and
// hands it, with every boot information table, to the file-data writer.
void boot_record_descriptor(uint8_t* buffer);
// Fills one 32-byte catalog entry and, when asked, the image's information table.
void fill_boot_entry(uint8_t* entry32, const boot_entry& entry);
// The information table of a boot image whose copy starts at image_sector:
// reads the source file (never writes it) for its checksum; its length must
// still be recorded_size.
std::array<uint8_t, 56> make_boot_info_table(const std::string& source_path, int64_t recorded_size,
                                             uint32_t image_sector);

// Forgets the catalog state (tests).
void reset_eltorito();

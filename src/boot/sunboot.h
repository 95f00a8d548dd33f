// Sun and generic boot areas: the Sun sparc or x86 disk label in the first
// sector with its partitions (the x86 label behind a PC partition table), the
// generic boot blocks copied into the system area, and the Sun boot partitions
// appended behind the ISO 9660 data on whole cylinders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "image/fragment.h"

// A cylinder of the labels' fixed geometry: 1 head of 640 blocks of 512 bytes,
// which is 160 sectors of 2048 bytes.
inline constexpr uint32_t SUN_BLOCKS_PER_CYLINDER = 640;
inline constexpr uint32_t SUN_SECTORS_PER_CYLINDER = 160;
inline constexpr uint32_t SUN_CYLINDER_BYTES = 327680;
inline constexpr int SUN_BOOT_SLOTS = 8;
// The generic boot file fills the 16 sectors of the system area.
inline constexpr size_t GENERIC_BOOT_BYTES = 32768;

// Sun VTOC partition tag and flag values used here (Solaris <sys/vtoc.h>:
// V_ROOT 2, V_USR 4, V_BACKUP 5; V_RONLY 0x10).
inline constexpr uint16_t SUN_TAG_ROOT = 2;
inline constexpr uint16_t SUN_TAG_USR = 4;
inline constexpr uint16_t SUN_FLAG_READ_ONLY = 0x10;
inline constexpr uint32_t SUN_VTOC_SANITY = 0x600DDEEE;
inline constexpr uint16_t SUN_LABEL_MAGIC = 0xDABE;

// The Sun sparc disk label (Solaris <sys/dklabel.h>, sparc form), 512 bytes,
// every number big-endian. Fields the program does not fill stay zero.
struct sun_sparc_label {
    uint8_t ascii_label[128];  // 0: text, NUL-terminated
    // The VTOC: layout version, volume name, partition count and the
    // partitions' tags and flags.
    uint8_t version[4];  // 128: 1
    uint8_t volume[8];   // 132
    uint8_t nparts[2];   // 140: 8
    struct {
        uint8_t tag[2];
        uint8_t flags[2];
    } part_info[8];               // 142
    uint8_t padding[2];           // 174
    uint8_t bootinfo[12];         // 176
    uint8_t sanity[4];            // 188: 0x600DDEEE
    uint8_t reserved[40];         // 192
    uint8_t timestamp[32];        // 232
    uint8_t write_reinstruct[4];  // 264
    uint8_t read_reinstruct[4];   // 268
    uint8_t spare[148];           // 272
    // The disk geometry.
    uint8_t rpm[2];         // 420: rotations per minute
    uint8_t pcyl[2];        // 422: physical cylinders
    uint8_t apc[2];         // 424: alternates per cylinder
    uint8_t obs1[2];        // 426
    uint8_t obs2[2];        // 428
    uint8_t interleave[2];  // 430
    uint8_t ncyl[2];        // 432: data cylinders
    uint8_t acyl[2];        // 434: alternate cylinders
    uint8_t nhead[2];       // 436
    uint8_t nsect[2];       // 438: sectors (blocks) per track
    uint8_t obs3[2];        // 440
    uint8_t obs4[2];        // 442
    struct {
        uint8_t start_cylinder[4];
        uint8_t block_count[4];
    } part_map[8];     // 444
    uint8_t magic[2];  // 508: 0xDABE
    uint8_t cksum[2];  // 510: XOR of all 256 words is zero
};
static_assert(sizeof(sun_sparc_label) == 512);
static_assert(offsetof(sun_sparc_label, version) == 128);
static_assert(offsetof(sun_sparc_label, nparts) == 140);
static_assert(offsetof(sun_sparc_label, part_info) == 142);
static_assert(offsetof(sun_sparc_label, sanity) == 188);
static_assert(offsetof(sun_sparc_label, rpm) == 420);
static_assert(offsetof(sun_sparc_label, interleave) == 430);
static_assert(offsetof(sun_sparc_label, ncyl) == 432);
static_assert(offsetof(sun_sparc_label, nhead) == 436);
static_assert(offsetof(sun_sparc_label, nsect) == 438);
static_assert(offsetof(sun_sparc_label, part_map) == 444);
static_assert(offsetof(sun_sparc_label, magic) == 508);
static_assert(offsetof(sun_sparc_label, cksum) == 510);

// One slice of the Sun x86 VTOC: start and size in blocks, relative to the PC
// partition that holds the label.
struct sun_x86_slice {
    uint8_t tag[2];
    uint8_t flags[2];
    uint8_t start[4];
    uint8_t size[4];
};
static_assert(sizeof(sun_x86_slice) == 12);

// The Sun x86 disk label (Solaris <sys/dklabel.h>, x86 form), 512 bytes,
// every number little-endian; it sits in the second block of its PC partition.
struct sun_x86_label {
    uint8_t bootinfo[12];         // 0
    uint8_t sanity[4];            // 12: 0x600DDEEE
    uint8_t version[4];           // 16: 1
    uint8_t volume[8];            // 20
    uint8_t sector_size[2];       // 28: 512
    uint8_t nparts[2];            // 30: 16
    uint8_t reserved[40];         // 32
    sun_x86_slice slices[16];     // 72
    uint8_t timestamp[64];        // 264
    uint8_t ascii_label[128];     // 328: text, NUL-terminated
    uint8_t pcyl[4];              // 456: physical cylinders
    uint8_t ncyl[4];              // 460: data cylinders
    uint8_t acyl[2];              // 464
    uint8_t bcyl[2];              // 466
    uint8_t nhead[4];             // 468
    uint8_t nsect[4];             // 472: sectors (blocks) per track
    uint8_t interleave[2];        // 476
    uint8_t skew[2];              // 478
    uint8_t apc[2];               // 480
    uint8_t rpm[2];               // 482
    uint8_t write_reinstruct[2];  // 484
    uint8_t read_reinstruct[2];   // 486
    uint8_t extra[8];             // 488
    uint8_t pad[12];              // 496
    uint8_t magic[2];             // 508: 0xDABE
    uint8_t cksum[2];             // 510: XOR of all 256 words is zero
};
static_assert(sizeof(sun_x86_label) == 512);
static_assert(offsetof(sun_x86_label, sanity) == 12);
static_assert(offsetof(sun_x86_label, sector_size) == 28);
static_assert(offsetof(sun_x86_label, slices) == 72);
static_assert(offsetof(sun_x86_label, ascii_label) == 328);
static_assert(offsetof(sun_x86_label, pcyl) == 456);
static_assert(offsetof(sun_x86_label, nhead) == 468);
static_assert(offsetof(sun_x86_label, interleave) == 476);
static_assert(offsetof(sun_x86_label, rpm) == 482);
static_assert(offsetof(sun_x86_label, magic) == 508);

// The PC (master boot record) partition table, bytes 446-511 of the first
// block: four 16-byte entries, little-endian, then the signature 0x55 0xAA.
struct pc_partition_entry {
    uint8_t status;          // 0x80: active
    uint8_t chs_first[3];    // unused here (zero)
    uint8_t type;            // 0x82: Solaris
    uint8_t chs_last[3];     // unused here (zero)
    uint8_t start_block[4];  // first block, from the disk's start
    uint8_t block_count[4];
};
struct pc_partition_table {
    pc_partition_entry entries[4];
    uint8_t signature[2];
};
static_assert(sizeof(pc_partition_entry) == 16);
static_assert(sizeof(pc_partition_table) == 66);
inline constexpr size_t PC_TABLE_OFFSET = 446;
// The x86 label is the second block of the PC partition, which starts at block 1.
inline constexpr size_t X86_LABEL_OFFSET = 1024;
inline constexpr uint8_t PC_STATUS_ACTIVE = 0x80;
inline constexpr uint8_t PC_TYPE_SOLARIS = 0x82;

// Option handling: set up the label's fixed fields, store the list, check and
// size every boot image. Fatal: "Too many boot partitions.\n",
// "Partition %d may not have a filename.\n", "Cannot access '%s'.\n".
void sparc_boot_files(const std::string& list);
void sunx86_boot_files(const std::string& list);
// At most 127 bytes of the text go into the label, NUL-terminated.
void sparc_label_text(const std::string& text);
void sunx86_label_text(const std::string& text);
// Applies the Sun options of the run settings through the four calls above.
void apply_sun_boot_settings();

// Place the boot partitions behind the data laid out so far (image_extent)
// and return the sectors to add: cylinder padding and the partitions.
uint32_t sparc_layout();
uint32_t sunx86_layout();

// The label sector as "Sun Disk Label" writes it (the generic boot file's
// first 2048 bytes under the label when -generic-boot is given).
void build_sun_label_sector(std::span<uint8_t, SECTOR_SIZE> sector);
// The 512-byte labels as they stand (checksum and default text once the
// label sector has been built), and the PC partition table.
const sun_sparc_label& sparc_label();
const sun_x86_label& sunx86_label();
const pc_partition_table& sunx86_pc_table();
// The XOR of the 256 16-bit words of a 512-byte label (0 for a valid one).
uint16_t sun_label_xor(std::span<const uint8_t, 512> label);

// Forgets the labels and the boot image list (tests).
void reset_sun_boot();

extern const out_fragment sun_label_fragment;     // "Sun Disk Label"
extern const out_fragment generic_boot_fragment;  // "Generic Boot"
extern const out_fragment sun_boot_fragment;      // "Sun Boot"

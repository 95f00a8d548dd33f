// The Sun disk labels as Solaris records them (<sys/dklabel.h>, <sys/vtoc.h>):
// the sparc label with its VTOC and big-endian numbers, and the x86 label with
// its little-endian slices, each 512 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Hybrid disk images: the image also starts as a hard disk, so that written
// to a USB stick it boots. The first block is a master boot record whose boot
// code (from an ISOLINUX-style template) starts the El Torito BIOS boot image;
// with a GPT the disk also carries the UEFI boot image as its EFI system
// partition. The image is padded to whole cylinders of 1 MiB, the backup GPT
// in its last blocks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "boot/notes.h"
#include "format/mbr.h"
#include "image/fragment.h"

// Where everything lies on the disk, in 512-byte blocks, once the image is
// laid out and the boot images are placed.
struct hybrid_disk_plan {
    std::array<uint8_t, mbr::hybrid_code_size> boot_code{};
    uint64_t bios_image_block = 0;  // where the BIOS boot image begins
    uint64_t data_blocks = 0;       // the ISO 9660 image, before the padding
    uint64_t disk_blocks = 0;       // the whole disk: whole cylinders
    bool gpt = false;
    uint64_t esp_first_block = 0;  // the UEFI boot image (with gpt)
    uint64_t esp_blocks = 0;
    uint64_t seed = 0;  // from which the disk signature and the GUIDs are made
};

// The disk's size for an image of data_sectors 2048-byte sectors: room for
// the backup GPT behind the data when asked, rounded up to whole cylinders.
uint64_t hybrid_disk_blocks(uint32_t data_sectors, bool gpt);
// The first sectors of the disk: the master boot record, and with a GPT its
// primary header and partition array (LBA 1 to 33). A whole number of 2048-byte sectors.
std::vector<uint8_t> build_hybrid_head(const hybrid_disk_plan& plan);
// The last sectors of the disk with a GPT: the backup partition array and
// header (the last 33 blocks) in whole 2048-byte sectors; empty without.
std::vector<uint8_t> build_hybrid_tail(const hybrid_disk_plan& plan);

// What the two parts share: the layout of the disk's end, and the sectors
// that finalize builds for the write pass.
struct hybrid_disk_state {
    uint32_t data_end = 0;  // first sector past the ISO 9660 image
    uint32_t disk_end = 0;  // first sector past the disk
    std::vector<uint8_t> head;
    std::vector<uint8_t> tail;
    // Set by the driver with UDF on: fills a UDF anchor for a sector. UDF
    // (2.2.3) wants anchors 256 sectors before the last one and in the last
    // one, which the padding would otherwise leave behind the volume; they
    // go into the padding (the last sector only without a GPT, whose backup
    // header it holds).
    std::function<void(uint8_t* sector, uint32_t location)> udf_anchor;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> anchors;  // sector, bytes; in disk order
};

// "Hybrid MBR": the first sectors of the system area (the master boot record
// and the primary GPT). "Hybrid disk end": a closing part, the last of all,
// that pads the image to whole cylinders and ends it with the backup GPT; its
// finalize reads the template and the boot images and builds both parts'
// sectors, saying what refuses the run through notes.
out_fragment hybrid_mbr_part(hybrid_disk_state& state);
out_fragment hybrid_disk_end_part(hybrid_disk_state& state, held_messages& notes);

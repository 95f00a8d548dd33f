// El Torito booting ("El Torito" Bootable CD-ROM Format Specification 1.0):
// the boot catalog file in the image tree, the boot record volume descriptor,
// the catalog's validation and boot entries, and the boot information table
// (their layouts are in format/boot_catalog.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "boot/notes.h"
#include "format/boot_catalog.h"
#include "image/fragment.h"

struct boot_context;

struct boot_entry;
struct boot_context;
struct image_context;

// The boot catalog between option processing and the scan's end.
struct eltorito_catalog_state {
    std::string source_path;  // the catalog's path on the source side
    uint32_t flags = 0;       // ITEM_NO_ISO / ITEM_NO_JOLIET from the hide lists
};

// What "Eltorito Volume Descriptor" keeps from finalize to emit: the boot
// record sector and the lines that making the catalog prints.
struct eltorito_descriptor_state {
    std::vector<uint8_t> sector;
    held_messages notes;
};

// "Eltorito Volume Descriptor": one sector after the primary descriptor. Its
// finalize judges the boot images and fills the catalog and the boot
// information tables, which the file data carries; emit writes the sector.
out_fragment eltorito_descriptor_part(eltorito_descriptor_state& state);

// After option parsing, with the source side of the first pathspec: the
// catalog's source path is excluded from the scan and its hide flags fixed.
void set_catalog_source(boot_context& ctx, const std::string& source_dir);
// After scanning: inserts the catalog entry into the tree.
void insert_boot_catalog(boot_context& ctx);
// Fills the 2048-byte boot record descriptor, builds the catalog content and
// hands it, with every boot information table, to the file-data writer.
// What it says goes to notes, which a refusal prints first.
void boot_record_descriptor(image_context& ctx, held_messages& notes, uint8_t* buffer);
// Fills one 32-byte catalog entry and, when asked, the image's information table.
void fill_boot_entry(image_context& ctx, held_messages& notes, uint8_t* entry32, const boot_entry& entry);
// The information table of a boot image whose copy starts at image_sector:
// reads the source file (never writes it) for its checksum; its length must
// still be recorded_size.
std::array<uint8_t, 56> make_boot_info_table(const image_context& ctx, held_messages& notes,
                                             const std::string& source_path, int64_t recorded_size,
                                             uint32_t image_sector);

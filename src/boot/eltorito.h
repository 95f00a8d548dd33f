// El Torito booting ("El Torito" Bootable CD-ROM Format Specification 1.0):
// the boot catalog file in the image tree, the boot record volume descriptor,
// the catalog's validation and boot entries, and the boot information table
// (their layouts are in format/eltorito.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "format/eltorito.h"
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

// "Eltorito Volume Descriptor": one sector after the primary descriptor; its
// emit fills the catalog and the boot information tables, before any file
// data is written.
extern const out_fragment eltorito_descriptor_fragment;

// After option parsing, with the source side of the first pathspec: the
// catalog's source path is excluded from the scan and its hide flags fixed.
void set_catalog_source(boot_context& ctx, const std::string& source_dir);
// After scanning: inserts the catalog entry into the tree.
void insert_boot_catalog(boot_context& ctx);
// Fills the 2048-byte boot record descriptor, builds the catalog content and
// hands it, with every boot information table, to the file-data writer.
void boot_record_descriptor(image_context& ctx, uint8_t* buffer);
// Fills one 32-byte catalog entry and, when asked, the image's information table.
void fill_boot_entry(image_context& ctx, uint8_t* entry32, const boot_entry& entry);
// The information table of a boot image whose copy starts at image_sector:
// reads the source file (never writes it) for its checksum; its length must
// still be recorded_size.
std::array<uint8_t, 56> make_boot_info_table(const image_context& ctx, const std::string& source_path,
                                             int64_t recorded_size, uint32_t image_sector);

// The ISO 9660/HFS hybrid: an HFS volume laid over the image's own file data
// (each fork points at the bytes the ISO 9660 writer puts there), with the
// desktop files, an optional Apple partition map and boot driver, PReP boot
// partitions and the auto-start patch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apple/hfs/volume.h"
#include "image/fragment.h"

struct apple_state;
struct dir_item;
struct image_context;
struct image_output;

// The -hfs-parms values.
struct hfs_parameters {
    uint32_t catalog_clump_multiplier = 2;  // CTC
    uint32_t max_extents_clump = 4194304;   // MAX_XTCSIZE
    uint32_t catalog_retries = 4;           // CTC_LOOP
};

// Parses a -hfs-parms list: upper-cased, the first occurrence of each key,
// its number one character after it; missing, unreadable or 0: the default.
hfs_parameters parse_hfs_parameters(const std::string& text);

// The HFS build of one run, from the file-data layout to the last sector.
struct hfs_hybrid_state {
    std::unique_ptr<hfs_library> library;
    std::unique_ptr<hfs_image_area> area;
    hfs_volume* mounted = nullptr;
    hfs_parameters parameters;
    // The zero-filled element that brings a tiny image to 800 KB.
    dir_item* padding = nullptr;
    // Zero sectors in front of the tree area, which starts on an allocation
    // block, and the sectors of the tree area, written before the first file.
    uint32_t lead_sectors = 0;
    uint32_t tree_sectors = 0;
    // The volume closes with zero sectors up to a whole allocation block and
    // its last sector, which holds the alternate Master Directory Block (its
    // bytes): at the image's end, or (with a boot driver behind the volume)
    // after the last file.
    bool end_in_data = false;
    uint32_t volume_end = 0;  // the sector after the volume
    std::vector<uint8_t> end_bytes;
    // With UDF on, set by the driver: the image's last sector is also a UDF
    // anchor (2.2.3), filled by this for a sector.
    std::function<void(uint8_t* sector, uint32_t location)> udf_anchor;
    // The HFS entries of the partition map (byte offset in the header area,
    // map blocks per sector) and the map's blocks per sector, sized once the
    // image's end is known.
    std::vector<std::pair<size_t, uint32_t>> hfs_entries;
    uint32_t map_blocks_per_sector = 0;
    // The boot driver (-boot-hfs-file): copied from offset 2048 of the file,
    // after the tree area.
    std::string boot_file;
    uint64_t driver_length = 0;
    uint32_t driver_sector = 0;
    uint32_t driver_sectors = 0;
};

// Connects the build to the file-data writer: the HFS volume (with -hfs) or
// the PReP table alone is laid out once the file data is placed, and written
// around it.
void connect_hfs_hybrid(image_context& ctx, hfs_hybrid_state& st, const apple_state& apple);

// "HFS volume header": the partition map, the boot blocks, the Master
// Directory Block and the bitmap, in the system area.
out_fragment hfs_volume_header_part(hfs_hybrid_state& st);
// "HFS volume end", the image's last part: sizes the partition map to the
// whole image and, unless a boot driver follows the volume (own_sector
// false), gives the volume the image's last sector, so that the alternate
// Master Directory Block lies where readers look for it from the device's
// end.
out_fragment hfs_volume_end_part(hfs_hybrid_state& st, bool own_sector);

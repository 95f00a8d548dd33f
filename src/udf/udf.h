// The UDF bridge: a UDF 1.02 file system (ECMA-167 in the OSTA profile) laid
// beside the ISO 9660 structures, showing the Joliet view of the tree over
// the same data sectors. Its parts join the chain; its layout is kept here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/ecma167.h"
#include "image/fragment.h"

struct image_context;
struct dir_node;
struct dir_item;

// Where the bridge's pieces lie, fixed as its parts reserve, and what it
// counts; absolute sectors unless the name says otherwise.
struct udf_state {
    uint32_t main_sequence = 0;       // M: the main volume descriptor sequence
    uint32_t reserve_sequence = 0;    // R: its copy
    uint32_t integrity_sequence = 0;  // I
    uint32_t partition_start = 0;     // P: the file set descriptor's sector
    uint32_t partition_end = 0;       // E: the sector after the partition
    uint32_t last_file_entry = 0;     // the last sector the file entries take
    uint32_t directories = 0;
    uint32_t files = 0;
    // The sector the closing anchors run up to when padding is on.
    uint32_t pad_end = 0;
    // Formed when the main sequence is written; the reserve sequence repeats it.
    std::string volume_set_id;
};

// The parts, in chain order: the recognition sequence after the ISO 9660
// descriptor set; the nine after the version block; the closing anchor and
// (padding on) the anchors that pad the end.
out_fragment udf_recognition_part(udf_state& udf);           // "UDF volume recognition area"
std::vector<out_fragment> udf_volume_parts(udf_state& udf);  // "UDF pad to sector 32" ... "UDF file entries"
out_fragment udf_end_anchor_part(udf_state& udf);            // "UDF Anchor end volume"
out_fragment udf_pad_end_part(udf_state& udf);               // "UDF Pad end"
// An anchor volume descriptor pointer (3/10.2) for the sector at location,
// for parts behind the UDF volume that place anchors of their own (the end
// of a hybrid disk, 2.2.3); valid once the layout is done.
void fill_udf_anchor(const udf_state& udf, uint8_t* sector, uint32_t location);

// OSTA compressed unicode (UDF 2.1.1) of a UCS-2 big-endian name in at
// most room bytes, compression ID included: 8 (one byte per character)
// when every character is below U+0100, else 16. Characters that do not fit
// are left out; `cut` tells whether any were.
std::string osta_compressed(const std::string& ucs2, size_t room, bool* cut = nullptr);

// A 1/7.3 timestamp from an ECMA-119 9.1.5 seven-byte date, in local time
// with its zone in minutes.
ecma167::timestamp udf_timestamp(const uint8_t* date7);

// The file entry (4/14.9) of a directory or file in one block: data from
// data_block on, as short allocation descriptors of at most
// max_extent_length bytes each. Returns false when the descriptors do not
// fit the block (a file of more than about 234 GiB).
struct file_entry_fields {
    uint32_t location = 0;  // partition-relative block of the entry
    uint32_t data_block = 0;
    uint64_t size = 0;
    const uint8_t* date7 = nullptr;
    bool directory = false;
    uint32_t link_count = 1;
    uint64_t unique_id = 0;
};
bool build_file_entry(uint8_t* block, const file_entry_fields& f);
// The allocation descriptors a file of size bytes takes.
uint64_t allocation_descriptor_count(uint64_t size);

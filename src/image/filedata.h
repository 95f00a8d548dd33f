// File data: gives every entry the sectors of its data (hard links share one
// copy), orders the data by sort weight, and copies it into the image in
// large transfers with a progress line and the closing statistics.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "image/fragment.h"

struct dir_node;
struct dir_item;

// Bytes laid over a piece of data as it goes into the image, at offset from
// the start of the data; the source file is never changed (the El Torito
// catalog content, a boot image's information table).
struct data_patch {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
};

// One piece of file data to be copied, in image order. It refers to its entry
// for everything the entry already holds (source path, size, fork offset,
// in-memory data), so that a tree of many small files does not hold each path
// twice; entries live until the end of the run. Patches (data_patch) are kept
// aside, by entry, as only a few boot files ever have them.
struct pending_write {
    dir_item* item = nullptr;
    uint32_t data_sector = 0;
    // Zero sectors written after the data (DVD-Video and HFS padding).
    uint32_t pad_sectors = 0;

    int64_t data_size() const;
    uint64_t source_offset() const;
    // The entry's data lives in memory (translation tables, the boot catalog).
    bool has_memory_data() const;
    // The entry's data when has_memory_data(), else empty.
    const std::string& memory_data() const;
    // The file the data is copied from when not in memory.
    const std::string& source_path() const;
};

// "The File(s)": prepare places all file data, emit copies it.
extern const out_fragment file_data_fragment;

// Summary totals: in-memory data written, directory bytes.
extern int32_t translation_table_bytes;
extern int32_t directory_bytes;

// Places the data of every entry of the directories in list and below them
// (pre-order), starting at image_extent.
void assign_data_sectors(dir_node* list);
// Reorders the pending writes by sort weight (higher first) when weights are
// in use; entries sharing data follow it.
void sort_pending_writes();
// The pending writes in image order.
const std::deque<pending_write>& pending_writes();
// Copies every pending write and prints the statistics.
void write_file_data(image_output& out);
// Lays bytes over the data that starts at data_sector, from offset on, when it
// is written (only within its whole sectors). Returns false when no pending
// write starts at that sector.
bool patch_pending_write(uint32_t data_sector, uint64_t offset, std::vector<uint8_t> bytes);
// Copies size bytes of path from offset into the image, in whole sectors, with
// the patches laid over the copy.
void copy_file(const std::string& path, int64_t size, image_output& out, uint64_t offset,
               std::span<const data_patch> patches = {});
// Forgets every pending write and total (tests).
void reset_file_data();

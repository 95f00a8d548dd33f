// File data: gives every entry the sectors of its data (hard links share one
// copy), orders the data by sort weight, and copies it into the image in
// large transfers with a progress line and the closing statistics.
#pragma once

#include <cstdint>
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

// One piece of file data to be copied, in image order.
struct pending_write {
    // The data itself for entries that live in memory (translation tables,
    // the boot catalog); has_memory_data tells it from an empty buffer.
    std::string memory_data;
    bool has_memory_data = false;
    uint32_t data_sector = 0;
    int64_t data_size = 0;
    std::string source_path;
    // Used while the layout runs; the entries are released before the copy.
    dir_item* item = nullptr;
    // Zero sectors written after the data (DVD-Video and HFS padding).
    uint32_t pad_sectors = 0;
    uint64_t source_offset = 0;
    // Laid over the data in order as it is written.
    std::vector<data_patch> patches;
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
const std::vector<pending_write>& pending_writes();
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

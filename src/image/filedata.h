// File data: gives every entry the sectors of its data (hard links share one
// copy), orders the data by sort weight, and copies it into the image in
// large transfers with a progress line and the closing statistics.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "image/fragment.h"

struct dir_node;
struct dir_item;
struct image_context;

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
    // The file the data is copied from when not in memory.
    std::string source_path() const;
};

// The DVD-Video padding of the files of one list of sibling directories: the
// zero sectors to write after a file, by its name.
using video_pad_lookup = std::function<int64_t(const std::string& name)>;

// What "The File(s)" holds from placement to the last copy.
struct file_data_state {
    // A deque grows without moving what it holds, so a long list never
    // exists twice while it grows.
    std::deque<pending_write> pending;
    // The patches of the few entries that have any, in the order they were laid.
    std::map<const dir_item*, std::vector<data_patch>> patches_of;
    // One buffer for all copies, made at the first copy: memory does not grow
    // with file size.
    std::unique_ptr<uint8_t[]> copy_buffer;
    // Sources whose size differed from the scan's when they were copied: the
    // image holds the scanned sizes, and the run fails once it is complete.
    uint32_t changed_sources = 0;
    // Files placed that take more than one transfer of the copy.
    uint32_t large_files = 0;

    // With -dvd-video, set by the driver: reads the title-set information of
    // the DVD whose VIDEO_TS directory lies in dvd_root and gives its pads,
    // or an empty lookup when it cannot be made (having said why).
    std::function<video_pad_lookup(const std::string& dvd_root)> read_video_pads;
    // Set when a DVD-Video layout could not be made: no more pads are read,
    // and the run fails once the image, written without them, is complete.
    bool video_layout_failed = false;

    // With an HFS hybrid or PReP boot images, set by the driver: lays the HFS
    // volume (or the PReP table alone) over the placed data, and may move the
    // data onto allocation-block boundaries and append to the list; start is
    // where the file data begins.
    std::function<void(image_context& ctx, uint32_t start)> lay_out_hybrid;
    // The HFS hybrid's share of the writing: before the first file the zero
    // sectors up to an allocation block and the tree area, after the last
    // one the sectors that close its volume (alternate Master Directory
    // Block, boot driver).
    bool hfs_hybrid = false;
    uint32_t hfs_extra_sectors = 0;
    std::function<void(image_context& ctx, image_output& out)> write_hfs_lead;
    std::function<void(image_context& ctx, image_output& out)> write_hfs_areas;
};

// "The File(s)": reserve places all file data, emit copies it.
extern const out_fragment file_data_fragment;

// Places the data of every entry of the directories in list and below them
// (pre-order), starting at ctx.image_extent.
void assign_data_sectors(image_context& ctx, dir_node* list);
// Reorders the pending writes by sort weight (higher first) when weights are
// in use; entries sharing data follow it.
void sort_pending_writes(image_context& ctx);
// The pending writes in image order.
const std::deque<pending_write>& pending_writes(const image_context& ctx);
// Copies every pending write and prints the statistics.
void write_file_data(image_context& ctx, image_output& out);
// Lays bytes over the data that starts at data_sector, from offset on, when it
// is written (only within its whole sectors). Returns false when no pending
// write starts at that sector.
bool patch_pending_write(image_context& ctx, uint32_t data_sector, uint64_t offset,
                         std::vector<uint8_t> bytes);
// Copies size bytes of path from offset into the image, in whole sectors, with
// the patches laid over the copy. A read error ends the run; a source that
// has shrunk or grown since the scan is zero-padded or cut to size, with a
// warning, and counted in changed_sources.
void copy_file(image_context& ctx, const std::string& path, int64_t size, image_output& out, uint64_t offset,
               std::span<const data_patch> patches = {});
// Ends the run with status 1 when sources changed while they were copied,
// or with 255 when the DVD-Video layout could not be made; called once the
// image is complete (or its size printed), since it is consistent and kept.
void finish_file_data(const image_context& ctx);

// Continuing a previous session: the -C session numbers, the previous
// session's primary descriptor and Rock Ridge detection, and the merge of its
// directory tree into the new one. Old files keep their extents; every
// directory is written anew from the new session's start.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "format/iso9660.h"
#include "multisession/sector_access.h"
#include "multisession/sector_buffer.h"

struct dir_item;
struct dir_node;
struct image_context;
struct run_settings;
struct tree_context;

// An old directory whose record holds RE, paired with the old entry whose CL
// names it (RRIP 1.12 4.1.5); both links are aimed anew once the new
// directories have their extents.
struct old_relocation {
    dir_item* relocated = nullptr;
    dir_node* relocated_dir = nullptr;
    dir_item* placeholder = nullptr;
};

// What the import keeps from opening the previous session to the last link
// it aims; held by the run context.
struct multisession_state {
    std::unique_ptr<sector_source> source;
    // Sector of the previous session's start (the first -C number).
    uint32_t previous_start = 0;
    // The old root directory's record, from the primary descriptor.
    iso9660::directory_record_header old_root{};
    // The last sector the previous session claims (its start plus its
    // volume space size, or that size alone when it counts from sector 0):
    // no old file may end beyond it, nor beyond the new session's start.
    uint64_t old_volume_end = 0;

    // Run-wide switches of the import.
    bool rock_ridge_off = false;
    bool xa_reported = false;
    bool translation_warned = false;

    // CL and RE records met while old entries joined the tree: (location
    // named by CL, entry) and (extent of the entry holding RE, entry).
    std::vector<std::pair<uint32_t, dir_item*>> cl_list, re_list;
    // The old directories made for entries holding RE, by entry.
    std::map<const dir_item*, dir_node*> relocated_dirs;
    // Old relocated directories (by extent) already merged into a new one
    // through the placeholder that stands where both came from.
    std::set<uint32_t> merged_relocations;
    std::vector<old_relocation> relocations;

    // Every old directory read, by first sector: its end and its name. Two
    // old directories never share a sector in a sound image; one that does
    // (a directory that leads back to itself or an ancestor, or a hostile
    // web of them) ends the import, which keeps it finite and its memory in
    // step with the old image's size.
    std::map<uint32_t, std::pair<uint32_t, std::string>> directories_read;
    // Old records read so far, and the most an import takes.
    uint64_t records_read = 0;
    uint64_t max_records = uint64_t{1} << 24;
    // Old directories nested deeper than this are refused: a path of more
    // levels does not fit any file system the sessions were made from.
    uint32_t max_depth = 2048;
    // The old file whose data ends last, the path of its old directory, and
    // that end: read once after the merge, so that no new session points at
    // data the source lacks.
    uint64_t data_end = 0;
    const dir_item* data_end_item = nullptr;
    std::string data_end_path;

    // Which area (0 the record's own) the System Use walk is in.
    uint32_t walk_area = 0;
    // The last sector read for a continuation area, kept: the areas of one
    // directory lie in a few sectors.
    uint64_t cached_sector = UINT64_MAX;
    std::vector<uint8_t> cached_bytes;
    // The sectors of the old directory being read: the whole directory, or
    // from a source that reads again cheaply, a piece of at most this many
    // bytes (rounded down to whole sectors) at a time.
    sector_buffer directory_bytes;
    size_t directory_piece_bytes = 256 << 10;
};

// Reads the -C numbers: the new session starts at the second everywhere
// (image_extent, written_extent, new_session_sector); the first is kept as
// the previous session's start. Without -C nothing changes (-check-session).
void read_session_numbers(image_context& ctx, multisession_state& ms);

// Finds the previous session's primary descriptor, takes its root record
// and tests the old root for XA, AA and Rock Ridge signatures.
void read_previous_root(image_context& ctx, multisession_state& ms);

// Merges the previous session's tree into the new one (root first), checks
// that the data the merged tree points at is there, closes the source and
// pairs the old relocated directories. Failure ends the run.
void merge_previous_session(image_context& ctx, multisession_state& ms);

// Merges the old directory of record `old` into dir: 1 when merged, 0 when
// the old directory has no records, -1 on failure.
int merge_session(image_context& ctx, multisession_state& ms, dir_node* dir,
                  const iso9660::directory_record_header& old);

// Aims the CL and PL entries of the previous session's relocated
// directories at their new extents; run once the directories are placed.
void relink_old_relocations(multisession_state& ms);

// Drops an entry of the previous session at image path `path` (the boot
// catalog, which the new session writes anew in its place).
void drop_previous_entry(tree_context& ctx, const std::string& path);

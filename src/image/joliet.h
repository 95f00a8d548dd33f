// The Joliet view of the image: UCS-2 names, the Joliet order of every
// directory, its path tables, its directories and its supplementary volume
// descriptor (ECMA-119 8.5 with the Joliet UCS-2 escape sequences).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/iso9660.h"
#include "image/fragment.h"

struct dir_node;
struct dir_item;
struct image_context;

// A Joliet record of "." or "..": 33 bytes and a one-byte identifier.
inline constexpr int JOLIET_DOT_RECORD_LENGTH = sizeof(iso9660::root_directory_record);

// The Joliet view's layout between its fragments.
struct joliet_state {
    // Sectors of one Joliet path table (fixed when "Joliet path table" reserves).
    uint32_t path_table_sectors = 0;
    // Next Joliet directory number while the directories are placed.
    uint32_t next_number = 1;
    // The Joliet root directory record for the descriptor.
    iso9660::root_directory_record root_record{};
    // The built path tables, from finalize until they are written.
    std::vector<uint8_t> path_table_l, path_table_m;
    // Names (UCS-2) given to entries whose names are equal to another's
    // only after the cut to the name limit; set at completion.
    std::unordered_map<const dir_item*, std::string> unique_names;
    // The relocation directory's entries by the placeholder each was moved
    // from, and its child directories by their entries (the first in list
    // order of each), indexed when the Joliet tree is built: a tree of many
    // relocated directories would otherwise search the relocation directory
    // once per placeholder.
    std::unordered_map<const dir_item*, dir_item*> relocated_entries;
    std::unordered_map<const dir_item*, dir_node*> relocated_dirs;
    // The Joliet order of each directory too large for the caches, from
    // completion until the directory is written: following joliet_next
    // through such a directory waits for a cache miss at every entry, since
    // the order is not the one the entries lie in.
    std::unordered_map<const dir_node*, std::vector<dir_item*>> large_orders;
};

// "Joliet Volume Descriptor": one sector; finalize builds the Joliet root record.
extern const out_fragment joliet_descriptor_fragment;
// "Joliet path table": the L and M tables of the Joliet directories.
extern const out_fragment joliet_path_table_fragment;
// "Joliet directory tree": places every Joliet directory, then writes them.
extern const out_fragment joliet_directory_fragment;

// The entry's Joliet name as UCS-2 big-endian bytes, cut to the Joliet name
// limit (or the name that made it unique after the cut); empty for "." and
// "..", whose identifiers are single bytes.
std::string joliet_name(const image_context& ctx, const dir_item* item);

// Record lengths, path table share, Joliet order and joliet_size of one
// directory; returns the number of duplicate-name errors.
int joliet_complete_directory(image_context& ctx, dir_node* dir);
// Completes every directory from root (siblings first, then their children,
// stopping at a directory with errors) after the ISO 9660 sort; returns the
// number of errors. The caller ends the run on a non-zero result.
int build_joliet_tree(image_context& ctx, dir_node* root);

// The directory that contains dir in the Joliet view: its parent, or for a
// directory moved into the relocation directory, the one it came from.
dir_node* joliet_parent(const image_context& ctx, const dir_node* dir);
// The entry the Joliet view shows for item: for a relocation placeholder the
// relocated directory's entry (fatal when there is none), else item itself.
dir_item* joliet_view_entry(const image_context& ctx, dir_item* item);

// Apple/Unix companion files: which names are companions of the selected
// formats, where a file's resource fork lies, and the readers that turn each
// format's Finder information, names and dates into the entry's mac_info.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "apple/mapping.h"
#include "tree/mac_info.h"

struct dir_item;
struct run_clock;
struct dir_node;
struct run_settings;
struct tree_context;

// Format codes: the rows of the format table.
enum apple_format_code : int {
    TYPE_NONE = 0,
    TYPE_CAP = 1,
    TYPE_NETATALK = 2,
    TYPE_DBL = 3,
    TYPE_ESH = 4,
    TYPE_EXCHANGE_UPPER = 5,
    TYPE_EXCHANGE_LOWER = 6,
    TYPE_XINET = 7,
    TYPE_MBIN = 8,
    TYPE_SGL = 9,
    TYPE_DAVE = 10,
    TYPE_SFM = 11,
    TYPE_OSX_DOUBLE = 12,
    TYPE_OSX_HFS = 13,
};
inline constexpr int apple_format_rows = 14;

// The state of the Apple views for one run.
struct apple_state {
    // Rows selected by the options (bit n for row n), and the rows left out.
    uint32_t selection = 0;
    std::array<bool, apple_format_rows> disabled{};
    bool icon_position = false;
    int cluster_size = 0;
    // Local time minus UTC, for the Macintosh dates kept in local time.
    long utc_offset = 0;

    // The first bytes of the file last probed for MacBinary and AppleSingle;
    // the readers decode from here rather than reading the file again.
    std::array<uint8_t, 4096> probe_buffer{};
    size_t probe_count = 0;
    uint64_t probe_file_size = 0;
    std::string probe_path;

    type_creator_map mapping;

    // The Finder records of one-file-per-directory formats, per directory
    // while it is scanned (dir_node::finder_list points into here).
    struct held_list {
        int code = 0;
        dir_finder_list list;
    };
    std::unordered_map<const dir_node*, std::unique_ptr<held_list>> finder_lists;
};

// Start-up: the selection, the rows left out, the defaults and the mapping
// and magic files.
void start_apple(apple_state& st, const run_settings& settings, const run_clock& clock);

// Whether a name read from a directory is a companion file or folder of a
// selected format (and so in no tree).
bool hfs_exclude(const apple_state& st, const std::string& name);

// The format whose companion resource fork the regular file at path has,
// TYPE_NONE for none; resource_path then names the fork (for MacBinary and
// AppleSingle the file itself). Companions are looked for beside the file
// under its own name, which a graft point may have changed in the image.
int find_resource_file(tree_context& ctx, apple_state& st, const std::string& path,
                       std::string& resource_path);

// Fill the entry's mac_info (and the sizes and offsets of container formats)
// from its companion files; the format code that gave them.
int read_file_info(tree_context& ctx, apple_state& st, const std::string& path, const std::string& name,
                   dir_item* item);
int read_dir_info(tree_context& ctx, apple_state& st, const std::string& path, const std::string& name,
                  dir_item* item);
// -root-info: the Finder information of the root folder from file.
void set_root_info(tree_context& ctx, apple_state& st, const std::string& file, dir_item* root_self,
                   dir_node* root);

// The description messages print for a format code.
const char* apple_format_description(int code);

// Sets an entry's byte size and the size field of its ISO 9660 record.
void set_entry_size(dir_item* item, uint64_t size);

// A fresh zero-filled mac_info owned by the tree.
mac_info* new_mac_info(tree_context& ctx);

// The ISO 9660 directory tree on disc: the placement of every directory, the
// directory records as written, the L and M path tables (ECMA-119 9.1, 9.4)
// and the fragments that carry them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/iso9660.h"
#include "image/fragment.h"

// ECMA-119 9.4: the fields of one path table record, shared by the ISO 9660,
// Joliet and stream-mode path tables (iso9660::path_table_record_l/_m).
namespace path_record {
inline constexpr int name_len = offsetof(iso9660::path_table_record_l, dir_id_length);
inline constexpr int ext_attr_length = offsetof(iso9660::path_table_record_l, ext_attr_length);
inline constexpr int extent = offsetof(iso9660::path_table_record_l, extent_location);
inline constexpr int parent = offsetof(iso9660::path_table_record_l, parent_directory_number);
inline constexpr int name = sizeof(iso9660::path_table_record_l);  // then the padding byte
}  // namespace path_record

struct dir_node;
struct dir_item;
struct image_context;
struct run_settings;

// "Path table": reserves and writes both path tables.
extern const out_fragment path_table_fragment;
// "Directory tree": places every directory, then writes them.
extern const out_fragment directory_tree_fragment;
// "Directory tree cleanup": Rock Ridge links, the verbose listing, and the
// release of per-entry data once the directories are written.
extern const out_fragment dir_cleanup_fragment;

// Sectors of one path table: the bytes in whole sectors, made even.
uint32_t path_table_sectors(uint32_t bytes);

// Writes one directory's sectors and its continuation areas.
void write_directory(image_context& ctx, dir_node* dir, image_output& out);

// The ISO 9660 name of a directory entry, derived from its source name under
// the run's naming settings (levels 1-4, -l, -d, -N, -L, -allow-lowercase,
// -allow-multidot, -relaxed-filenames, -no-iso-translate, -use-fileversion).
#pragma once

#include <string_view>

struct dir_item;
struct tree_context;

// Stores the ISO 9660 name of the source name `name` as item->iso_record.name,
// never more than iso_dr::max_name bytes. A file gets its extension dot and ";1"
// version unless -d / -N drop them; a directory gets neither. "." becomes the
// single byte 0x00 and ".." the byte 0x01 (ECMA-119 6.8.2.2). Sets
// item->name_priority to PRIORITY_SCANNED when it was 0 (not for "." and
// ".."). The name length byte (header.file_id_length) is left alone: directory
// completion sets it when names are made unique.
//
// Reads the settings iso_level, iso_name_limit, full_names, omit_period,
// omit_version, leading_dots, relaxed_names, allow_lowercase, allow_multidot,
// iso_translate and use_file_version; at level 4 bytes of 128 and above are
// converted from charsets.input to charsets.output.
//
// Returns the number of name bytes stored (1 for "." and "..").
int map_iso_name(const tree_context& ctx, std::string_view name, dir_item* item, bool is_directory);

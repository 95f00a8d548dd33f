// The Joliet view of the image: UCS-2 names, the Joliet order of every
// directory, its path tables, its directories and its supplementary volume
// descriptor (ECMA-119 8.5 with the Joliet UCS-2 escape sequences).
#pragma once

#include <cstdint>
#include <string>

#include "image/fragment.h"

struct dir_node;
struct dir_item;

// "Joliet Volume Descriptor": one sector; prepare builds the Joliet root record.
extern const out_fragment joliet_descriptor_fragment;
// "Joliet path table": the L and M tables of the Joliet directories.
extern const out_fragment joliet_path_table_fragment;
// "Joliet directory tree": places every Joliet directory, then writes them.
extern const out_fragment joliet_directory_fragment;

// Bytes of one Joliet path table, summed while directories are completed.
extern uint32_t joliet_path_table_size;
// First sectors of the Joliet L and M path tables (set when they reserve).
extern uint32_t joliet_path_table_l_location;
extern uint32_t joliet_path_table_m_location;

// Set by the Apple code: with -mac-name, the HFS name of an entry that has
// Apple data (converted with the HFS input charset), or null for none.
extern const char* (*joliet_hfs_name_hook)(const dir_item* item);

// The entry's Joliet name as UCS-2 big-endian bytes, cut to the Joliet name
// limit; empty for "." and "..", whose identifiers are single bytes.
std::string joliet_name(const dir_item* item);

// Record lengths, path table share, Joliet order and joliet_size of one
// directory; returns the number of duplicate-name errors.
int joliet_complete_directory(dir_node* dir);
// Completes every directory from root (siblings first, then their children,
// stopping at a directory with errors) after the ISO 9660 sort; returns the
// number of errors. The caller ends the run on a non-zero result.
int build_joliet_tree(dir_node* root);

// The directory that contains dir in the Joliet view: its parent, or for a
// directory moved into the relocation directory, the one it came from.
dir_node* joliet_parent(const dir_node* dir);
// The entry the Joliet view shows for item: for a relocation placeholder the
// relocated directory's entry (fatal when there is none), else item itself.
dir_item* joliet_view_entry(dir_item* item);

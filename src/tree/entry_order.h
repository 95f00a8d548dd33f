// The ISO 9660 order of directory entries (ECMA-119 9.3), which directory
// completion gives every directory's entry list.
#pragma once

struct dir_item;
struct run_settings;

// Sorts one directory's entry list into ISO 9660 order (ECMA-119 9.3); hidden
// entries go last. Returns the number of errors (duplicates, missing dots).
int sort_directory_entries(const run_settings& settings, dir_item** list, bool is_relocation_directory);

// The per-directory table of ISO 9660 names that directory completion uses to
// find clashes; names compare equal when they agree up to their first ";".
#pragma once

#include <string_view>

struct dir_item;

// The ISO name stored in an entry's name area, up to its NUL (the length byte
// is only set once names are unique).
std::string_view stored_iso_name(const dir_item* item);

// Bucket of a name: 128 buckets over a hash of its bytes up to the first ";".
unsigned iso_name_bucket(std::string_view name);

// Releases every node.
void hash_clear();
// Records item under its stored ISO name, in the bucket of that name.
void hash_add(dir_item* item);
// The most recently added entry of text's bucket whose name equals text up to
// ";", or null.
dir_item* hash_find(std::string_view text);
// Forgets exactly this entry, looking in the bucket of its current name
// (nothing happens when it is not there).
void hash_remove(dir_item* item);
// The table keeps each entry's name from when it was added, so a held entry's
// stored name may change only if this is called afterwards with the name it
// had: the entry is then known by its new name, in the bucket it was added
// to. Returns whether the entry is held.
bool hash_name_changed(dir_item* item, std::string_view old_name);

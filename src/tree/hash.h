// Identity caches of the scan and of data placement: the directory cache
// (directories already entered, for loop detection) and the inode cache
// (placed files, so that hard links share one copy of the data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

struct dir_item;
struct tree_context;

// A source object's identity; two objects are the same exactly when both
// values are equal.
struct source_identity {
    uint64_t device;
    uint64_t inode;
    bool operator==(const source_identity&) const = default;
};

// Spreads the identities of one file system (consecutive inodes, one device)
// over the whole table.
uint64_t identity_hash(uint64_t device, uint64_t inode);

struct source_identity_hash {
    size_t operator()(const source_identity& id) const { return identity_hash(id.device, id.inode); }
};

// Directory cache: the identities of the source directories entered so far.
struct directory_cache {
    std::unordered_set<source_identity, source_identity_hash> entered;
};

// Nothing is stored or found while inode caching is off, nor for an
// IDENT_NONE identity.
void dir_cache_add(tree_context& ctx, uint64_t device, uint64_t inode);
bool dir_cache_find(const tree_context& ctx, uint64_t device, uint64_t inode);

// Inode cache: the placed files, so that hard links share one copy of the
// data. An open-addressing table (linear probing, at most three quarters
// full): one 8-byte slot per identity and no allocation per file, so that it
// stays small and constant-time per lookup on trees of millions of files. A
// slot holds the entry that holds the data, whose device, inode, start_sector
// and data_size are those it was added with (nothing changes them while it is
// in the cache). While every entry's address fits in 48 bits (as user space
// addresses do on the usual 64-bit systems), the top 16 bits of a slot hold
// 16 bits of its identity's hash, so that a probe passes over other
// identities without touching their entries.
struct inode_cache {
    std::vector<uintptr_t> slots;  // empty slot: 0
    size_t used = 0;
    bool tagged = true;
};

// Enters item's placed data; a later entry of the same identity takes the
// place of the earlier one. An item with data but no start sector is an
// internal fault and fatal, even when caching does not apply.
void inode_cache_add(tree_context& ctx, dir_item* item);
// The most recently added entry with this identity, or null.
dir_item* inode_cache_find(const tree_context& ctx, uint64_t device, uint64_t inode);
// Forgets every placed file (the data placement enters them again in their
// final order).
void inode_cache_empty(tree_context& ctx);

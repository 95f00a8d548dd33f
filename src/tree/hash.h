// Identity caches of the scan and of data placement: the directory cache
// (directories already entered, for loop detection) and the inode cache
// (placed files, so that hard links share one copy of the data).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct dir_item;
struct tree_context;

// Both tables have this many buckets.
inline constexpr int identity_buckets = 1024;

// The bucket of an identity: (device + inode * 257 + inode / 4) mod 1024 on
// the low 32 bits of each value.
uint32_t identity_bucket(uint64_t device, uint64_t inode);

// Directory cache: the identities of the source directories entered so far.
struct directory_cache {
    struct node {
        uint64_t inode;
        uint64_t device;
    };
    std::array<std::vector<node>, identity_buckets> buckets;
};

// Nothing is stored or found while inode caching is off, nor for an
// IDENT_NONE identity.
void dir_cache_add(tree_context& ctx, uint64_t device, uint64_t inode);
bool dir_cache_find(const tree_context& ctx, uint64_t device, uint64_t inode);

// One placed file's data: the entry that holds it, whose device,
// start_sector and data_size are those it was added with (nothing changes
// them while it is in the cache). The inode is kept here too, so that a
// bucket is searched without touching the entries; a tree of many files keeps
// one node per file, so the node stays this small.
struct inode_cache_node {
    uint64_t inode;
    dir_item* item;
};

// Inode cache: the placed files, so that hard links share one copy of the data.
struct inode_cache {
    std::array<std::vector<inode_cache_node>, identity_buckets> buckets;
};

// Enters item's placed data. An item with data but no start sector is an
// internal fault and fatal, even when caching does not apply.
void inode_cache_add(tree_context& ctx, dir_item* item);
// The most recently added node with this identity, or null; valid until the
// next addition.
const inode_cache_node* inode_cache_find(const tree_context& ctx, uint64_t device, uint64_t inode);
// Forgets every placed file (the data placement enters them again in their
// final order).
void inode_cache_empty(tree_context& ctx);

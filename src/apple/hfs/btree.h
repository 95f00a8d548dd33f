// The HFS B*-trees (extents overflow and catalog) as a volume keeps them in memory:
// 512-byte nodes read and written through the tree file's fork, the header record
// and allocation map, search, insertion with node splits, and growth by clumps
// (Inside Macintosh: Files 2-65 to 2-69).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "format/hfs.h"

struct hfs_volume;

struct hfs_extent {
    uint16_t start = 0;  // allocation block
    uint16_t count = 0;
};

// Where a fork's bytes lie: its extents in order and its lengths in bytes.
struct hfs_fork_space {
    uint32_t file_id = 0;
    uint8_t fork_type = hfs::FORK_DATA;
    uint32_t logical = 0;
    uint32_t physical = 0;
    uint32_t clump = 0;  // bytes to grow by; 0: the volume's default
    std::vector<hfs_extent> extents;
};

struct hfs_btree_header {
    uint16_t depth = 0;
    uint32_t root = 0;
    uint32_t leaf_records = 0;
    uint32_t first_leaf = 0;
    uint32_t last_leaf = 0;
    uint16_t node_size = hfs::BLOCK_SIZE;
    uint16_t max_key_length = 0;
    uint32_t total_nodes = 0;
    uint32_t free_nodes = 0;
};

inline constexpr int MAX_NODE_RECORDS = 35;

// One node decoded: descriptor, record offsets (offsets[records] is where free space starts) and its bytes.
struct hfs_node {
    uint32_t number = 0;
    uint32_t forward = 0;
    uint32_t backward = 0;
    uint8_t type = 0;
    uint8_t height = 0;
    uint16_t records = 0;
    std::array<uint16_t, MAX_NODE_RECORDS + 2> offsets{};
    std::array<uint8_t, hfs::BLOCK_SIZE> bytes{};

    uint8_t* record(int i) { return bytes.data() + offsets[i]; }
    const uint8_t* record(int i) const { return bytes.data() + offsets[i]; }
    uint16_t record_length(int i) const { return uint16_t(offsets[i + 1] - offsets[i]); }
    uint16_t free_space() const { return uint16_t(510 - offsets[records] - 2 * records); }
};

using hfs_key_compare = int (*)(const uint8_t*, const uint8_t*);

struct hfs_btree {
    const char* name = "";  // "extents overflow", "catalog"
    bool catalog = false;
    hfs_fork_space file;
    hfs_btree_header header;
    std::vector<uint8_t> map;         // 256 bytes in the header node, 492 in each map node
    std::vector<uint32_t> map_nodes;  // the map nodes in chain order
    hfs_key_compare compare = nullptr;
    bool dirty = false;
    uint32_t clear_from = 1;  // no node below this one is free: where the search for a free node starts
    // Leaves used last: a key between a leaf's first and last records can only be in that
    // leaf, so most lookups and inserts of a build that works folder by folder skip the descent.
    std::array<uint32_t, 4> recent_leaves{};  // most recent first; 0: none (node 0 is the header node)
};

// A new, empty tree of a freshly formatted volume: node 0 (the header node) in use.
void btree_init(hfs_btree& tree, const char* name, uint32_t file_id, bool catalog, uint32_t clump);

int btree_read_node(hfs_volume& vol, hfs_btree& tree, uint32_t n, hfs_node& node);
int btree_write_node(hfs_volume& vol, hfs_btree& tree, hfs_node& node);
int btree_read_header(hfs_volume& vol, hfs_btree& tree);
int btree_write_header(hfs_volume& vol, hfs_btree& tree);

// 1 and the leaf record (key and data) when the key is found; 0 (code 2) when not; -1 on error.
int btree_search(hfs_volume& vol, hfs_btree& tree, std::span<const uint8_t> key,
                 std::vector<uint8_t>* record);
// record: the packed key followed by the data.
int btree_insert(hfs_volume& vol, hfs_btree& tree, std::span<const uint8_t> record);
// As btree_insert, but a key the tree holds already is no error: 1, and nothing changes.
int btree_insert_new(hfs_volume& vol, hfs_btree& tree, std::span<const uint8_t> record);
// Overwrites an existing leaf record's data with data of the same length.
int btree_replace(hfs_volume& vol, hfs_btree& tree, std::span<const uint8_t> record);
// Makes sure that at least n × (depth + 1) nodes are free, growing the tree file by a clump.
int btree_extend(hfs_volume& vol, hfs_btree& tree, uint32_t n);
// Grows the tree file by one clump (and the map with it).
int btree_grow(hfs_volume& vol, hfs_btree& tree);

// Catalog and extents keys of the HFS B*-trees: how they are built from a parent
// id and a name, and the order the trees keep them in (Inside Macintosh: Files
// 2-72: names compare case-insensitively, accented letters beside their base letter).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "format/hfs.h"

// The Macintosh Roman name order: each byte's weight.
extern const uint8_t hfs_name_order[256];

// <0, 0, >0 as name a sorts before, with or after name b.
int hfs_compare_names(std::string_view a, std::string_view b);

// Keys are compared as raw bytes as they stand in a node (key length byte first).
int hfs_compare_catalog_keys(const uint8_t* a, const uint8_t* b);
int hfs_compare_extents_keys(const uint8_t* a, const uint8_t* b);

// A leaf catalog key: its length byte is odd so that the key takes an even number
// of bytes; a name longer than 31 bytes is stored empty.
std::vector<uint8_t> hfs_catalog_key(uint32_t parent_id, std::string_view name);
// The same key written at `out` (room for HFS_CATALOG_KEY_MAX bytes); returns its bytes.
inline constexpr size_t HFS_CATALOG_KEY_MAX = 38;
size_t hfs_put_catalog_key(uint8_t* out, uint32_t parent_id, std::string_view name);
std::vector<uint8_t> hfs_extents_key(uint8_t fork_type, uint32_t file_id, uint16_t start_block);

// The name of a catalog key as it stands in a node.
std::string_view hfs_catalog_key_name(const uint8_t* key);
uint32_t hfs_catalog_key_parent(const uint8_t* key);

// Bytes a key takes in a record, with its length byte and the pad byte that makes it even.
inline uint32_t hfs_key_bytes(const uint8_t* key) { return (key[0] + 2u) & ~1u; }

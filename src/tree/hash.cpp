// The two identity tables: a hash set of entered directories, and an
// open-addressing table of placed files keyed by (device, inode).
#include "tree/hash.h"

#include <algorithm>
#include <vector>

#include "base/diag.h"
#include "base/settings.h"
#include "tree/context.h"
#include "tree/node.h"

namespace {

bool caching_applies(const run_settings& settings, uint64_t device, uint64_t inode) {
    return settings.cache_inodes && device != IDENT_NONE && inode != IDENT_NONE;
}

constexpr int address_bits = 48;
constexpr uintptr_t address_mask = (uintptr_t{1} << address_bits) - 1;

uintptr_t tag_of(uint64_t hash) { return static_cast<uintptr_t>(hash >> address_bits) << address_bits; }

dir_item* item_of(const inode_cache& cache, uintptr_t slot) {
    return reinterpret_cast<dir_item*>(cache.tagged ? slot & address_mask : slot);
}

uintptr_t slot_of(const inode_cache& cache, dir_item* item, uint64_t hash) {
    uintptr_t address = reinterpret_cast<uintptr_t>(item);
    return cache.tagged ? address | tag_of(hash) : address;
}

// The slot that holds this identity, or the empty slot where it would go.
size_t probe(const inode_cache& cache, uint64_t device, uint64_t inode) {
    const std::vector<uintptr_t>& slots = cache.slots;
    size_t mask = slots.size() - 1;
    uint64_t hash = identity_hash(device, inode);
    uintptr_t tag = tag_of(hash);
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        uintptr_t slot = slots[at];
        if (!slot) return at;
        if (cache.tagged && (slot & ~address_mask) != tag) continue;
        const dir_item* item = item_of(cache, slot);
        if (item->inode == inode && item->device == device) return at;
    }
}

// The first table holds every entry of the tree, so that a tree of many files
// does not hold the old table and the doubled one at once while the data is
// placed (and spends no time moving slots).
size_t first_size(const tree_context& ctx) {
    size_t slots = 1024;
    while (slots * 3 < ctx.records.items.size() * 4) slots *= 2;
    return slots;
}

// Makes the table `size` slots, tagged or not, with every entry it holds.
void rebuild(inode_cache& cache, size_t size, bool tagged) {
    std::vector<uintptr_t> old(size);
    old.swap(cache.slots);
    bool was_tagged = cache.tagged;
    cache.tagged = tagged;
    for (uintptr_t slot : old) {
        if (!slot) continue;
        dir_item* item = reinterpret_cast<dir_item*>(was_tagged ? slot & address_mask : slot);
        cache.slots[probe(cache, item->device, item->inode)] =
            slot_of(cache, item, identity_hash(item->device, item->inode));
    }
}

}  // namespace

uint64_t identity_hash(uint64_t device, uint64_t inode) {
    // splitmix64's finaliser over both values
    uint64_t x = inode ^ (device * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

void dir_cache_add(tree_context& ctx, uint64_t device, uint64_t inode) {
    if (!caching_applies(ctx.settings, device, inode)) return;
    ctx.entered_directories.entered.insert({device, inode});
}

bool dir_cache_find(const tree_context& ctx, uint64_t device, uint64_t inode) {
    if (!caching_applies(ctx.settings, device, inode)) return false;
    return ctx.entered_directories.entered.count({device, inode}) != 0;
}

void inode_cache_add(tree_context& ctx, dir_item* item) {
    if (item->data_size != 0 && item->start_sector == 0)
        fatal(-1, "Non zero-length file '%s' assigned zero extent.\n", item->name.c_str());
    if (!caching_applies(ctx.settings, item->device, item->inode)) return;
    inode_cache& cache = ctx.placed_files;
    if (cache.tagged && (reinterpret_cast<uintptr_t>(item) & ~address_mask))
        rebuild(cache, std::max<size_t>(cache.slots.size(), first_size(ctx)), false);
    if ((cache.used + 1) * 4 > cache.slots.size() * 3)
        rebuild(cache, cache.slots.empty() ? first_size(ctx) : cache.slots.size() * 2, cache.tagged);
    uintptr_t& slot = cache.slots[probe(cache, item->device, item->inode)];
    if (!slot) ++cache.used;
    slot = slot_of(cache, item, identity_hash(item->device, item->inode));
}

dir_item* inode_cache_find(const tree_context& ctx, uint64_t device, uint64_t inode) {
    if (!caching_applies(ctx.settings, device, inode)) return nullptr;
    const inode_cache& cache = ctx.placed_files;
    if (cache.slots.empty()) return nullptr;
    uintptr_t slot = cache.slots[probe(cache, device, inode)];
    return slot ? item_of(cache, slot) : nullptr;
}

void inode_cache_empty(tree_context& ctx) { ctx.placed_files = {}; }

// The two identity tables: a hash set of entered directories, and an
// open-addressing table of placed files keyed by (device, inode).
#include "tree/hash.h"

#include <vector>

#include "base/diag.h"
#include "base/settings.h"
#include "tree/context.h"
#include "tree/node.h"

namespace {

bool caching_applies(const run_settings& settings, uint64_t device, uint64_t inode) {
    return settings.cache_inodes && device != IDENT_NONE && inode != IDENT_NONE;
}

// The slot that holds this identity, or the empty slot where it would go.
size_t probe(const std::vector<inode_cache_node>& slots, uint64_t device, uint64_t inode) {
    size_t mask = slots.size() - 1;
    for (size_t at = identity_hash(device, inode) & mask;; at = (at + 1) & mask) {
        const inode_cache_node& slot = slots[at];
        if (!slot.item || (slot.inode == inode && slot.item->device == device)) return at;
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

void grow(inode_cache& cache, size_t first) {
    std::vector<inode_cache_node> old(cache.slots.empty() ? first : cache.slots.size() * 2);
    old.swap(cache.slots);
    for (const inode_cache_node& node : old)
        if (node.item) cache.slots[probe(cache.slots, node.item->device, node.inode)] = node;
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
    if ((cache.used + 1) * 4 > cache.slots.size() * 3) grow(cache, first_size(ctx));
    inode_cache_node& slot = cache.slots[probe(cache.slots, item->device, item->inode)];
    if (!slot.item) ++cache.used;
    slot = {item->inode, item};
}

const inode_cache_node* inode_cache_find(const tree_context& ctx, uint64_t device, uint64_t inode) {
    if (!caching_applies(ctx.settings, device, inode)) return nullptr;
    const inode_cache& cache = ctx.placed_files;
    if (cache.slots.empty()) return nullptr;
    const inode_cache_node& slot = cache.slots[probe(cache.slots, device, inode)];
    return slot.item ? &slot : nullptr;
}

void inode_cache_empty(tree_context& ctx) { ctx.placed_files = {}; }

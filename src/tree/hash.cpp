// The two identity tables. Nodes are only ever added at the head of a bucket;
// a bucket is kept as a vector searched from its end, which is the same order.
#include "tree/hash.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/diag.h"
#include "base/settings.h"
#include "tree/context.h"
#include "tree/node.h"

namespace {

bool caching_applies(const run_settings& settings, uint64_t device, uint64_t inode) {
    return settings.cache_inodes && device != IDENT_NONE && inode != IDENT_NONE;
}

}  // namespace

uint32_t identity_bucket(uint64_t device, uint64_t inode) {
    uint32_t d = uint32_t(device), i = uint32_t(inode);
    return (d + i * 257u + i / 4u) % identity_buckets;
}

void dir_cache_add(tree_context& ctx, uint64_t device, uint64_t inode) {
    if (!caching_applies(ctx.settings, device, inode)) return;
    ctx.entered_directories.buckets[identity_bucket(device, inode)].push_back({inode, device});
}

bool dir_cache_find(const tree_context& ctx, uint64_t device, uint64_t inode) {
    if (!caching_applies(ctx.settings, device, inode)) return false;
    for (const directory_cache::node& node : ctx.entered_directories.buckets[identity_bucket(device, inode)])
        if (node.inode == inode && node.device == device) return true;
    return false;
}

void inode_cache_add(tree_context& ctx, dir_item* item) {
    if (item->data_size != 0 && item->start_sector == 0)
        fatal(-1, "Non zero-length file '%s' assigned zero extent.\n", item->name.c_str());
    if (!caching_applies(ctx.settings, item->device, item->inode)) return;
    auto& bucket = ctx.placed_files.buckets[identity_bucket(item->device, item->inode)];
    // Every placed file has a node, so the buckets grow in small steps rather
    // than doubling: doubling leaves a third of the table unused on average.
    if (bucket.size() == bucket.capacity())
        bucket.reserve(bucket.size() + std::max<size_t>(8, bucket.size() / 8));
    bucket.push_back({item->inode, item});
}

const inode_cache_node* inode_cache_find(const tree_context& ctx, uint64_t device, uint64_t inode) {
    if (!caching_applies(ctx.settings, device, inode)) return nullptr;
    const auto& bucket = ctx.placed_files.buckets[identity_bucket(device, inode)];
    for (auto it = bucket.rbegin(); it != bucket.rend(); ++it)
        if (it->inode == inode && it->item->device == device) return &*it;
    return nullptr;
}

void inode_cache_empty(tree_context& ctx) {
    for (auto& bucket : ctx.placed_files.buckets) bucket = {};
}

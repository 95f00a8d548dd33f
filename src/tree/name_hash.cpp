// The name hash of one directory: 128 buckets of entries keyed by their ISO
// name without its version, made anew for every directory that is completed.
#include "tree/name_hash.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tree/node.h"

namespace {
constexpr unsigned bucket_count = 128;

std::string_view without_version(std::string_view name) {
    auto semi = name.find(';');
    return semi == std::string_view::npos ? name : name.substr(0, semi);
}
}  // namespace

std::string_view stored_iso_name(const dir_item* item) {
    const char* text = item->iso_record.name_text();
    return {text, strnlen(text, iso_dr::max_name)};
}

unsigned iso_name_bucket(std::string_view name) {
    uint32_t h = 0;
    for (char c : without_version(name)) {
        // Bytes count as signed: a byte of 128 and above lowers the sum.
        h = h * 32776u + h / 8u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    }
    return h % bucket_count;
}

void iso_name_hash::clear() {
    // A fresh table rather than clear(): clearing keeps the bucket array of
    // the largest directory, and every later small directory would pay for it.
    nodes_ = node_table();
    next_order_ = 0;
}

void iso_name_hash::add(dir_item* item) {
    std::string_view name = stored_iso_name(item);
    nodes_.emplace(std::string(without_version(name)), node{item, iso_name_bucket(name), next_order_++});
}

dir_item* iso_name_hash::find(std::string_view text) const {
    auto [first, last] = nodes_.equal_range(without_version(text));
    if (first == last) return nullptr;
    unsigned bucket = iso_name_bucket(text);
    const node* newest = nullptr;
    for (auto it = first; it != last; ++it)
        if (it->second.bucket == bucket && (!newest || it->second.order > newest->order))
            newest = &it->second;
    return newest ? newest->item : nullptr;
}

void iso_name_hash::remove(dir_item* item) {
    // A held entry's nodes are all under its current name (see
    // name_changed); of those in that name's bucket the oldest goes.
    std::string_view name = stored_iso_name(item);
    unsigned bucket = iso_name_bucket(name);
    auto [first, last] = nodes_.equal_range(without_version(name));
    auto oldest = last;
    for (auto it = first; it != last; ++it) {
        const node& n = it->second;
        if (n.item == item && n.bucket == bucket && (oldest == last || n.order < oldest->second.order))
            oldest = it;
    }
    if (oldest != last) nodes_.erase(oldest);
}

bool iso_name_hash::name_changed(dir_item* item, std::string_view old_name) {
    std::string_view key = without_version(stored_iso_name(item));
    std::vector<node> moved;
    auto [first, last] = nodes_.equal_range(without_version(old_name));
    for (auto it = first; it != last; ++it)
        if (it->second.item == item) moved.push_back(it->second);
    if (moved.empty() || key == without_version(old_name)) return !moved.empty();
    // Taken out first: adding may rehash and move the range.
    for (auto it = first; it != last;) it = it->second.item == item ? nodes_.erase(it) : std::next(it);
    for (const node& n : moved) nodes_.emplace(std::string(key), n);
    return true;
}

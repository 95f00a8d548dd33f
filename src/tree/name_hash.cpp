// The name hash of one directory: 128 buckets of entries keyed by their ISO
// name without its version, rebuilt for every directory that is completed.
#include "tree/name_hash.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tree/node.h"

namespace {
constexpr unsigned bucket_count = 128;
// Newest entries at the back of each bucket; lookups walk backwards, so the
// most recently added entry is met first.
std::array<std::vector<dir_item*>, bucket_count> buckets;

std::string_view without_version(std::string_view name) {
    auto semi = name.find(';');
    return semi == std::string_view::npos ? name : name.substr(0, semi);
}
}  // namespace

std::string_view stored_iso_name(const dir_item* item) {
    const char* text = reinterpret_cast<const char*>(&item->iso_record[iso_dr::name]);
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

void hash_clear() {
    for (auto& bucket : buckets) bucket.clear();
}

void hash_add(dir_item* item) { buckets[iso_name_bucket(stored_iso_name(item))].push_back(item); }

dir_item* hash_find(std::string_view text) {
    auto& bucket = buckets[iso_name_bucket(text)];
    std::string_view key = without_version(text);
    for (auto it = bucket.rbegin(); it != bucket.rend(); ++it) {
        if (without_version(stored_iso_name(*it)) == key) return *it;
    }
    return nullptr;
}

void hash_remove(dir_item* item) {
    auto& bucket = buckets[iso_name_bucket(stored_iso_name(item))];
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
        if (*it == item) {
            bucket.erase(it);
            return;
        }
    }
}

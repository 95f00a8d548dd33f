// The name hash of one directory: 128 buckets of entries keyed by their ISO
// name without its version, held in one flat table made anew for every
// directory that is completed.
#include "tree/name_hash.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tree/node.h"

namespace {
constexpr unsigned bucket_count = 128;

uint32_t key_tag(std::string_view key) { return static_cast<uint32_t>(std::hash<std::string_view>{}(key)); }

std::string_view without_version(std::string_view name) {
    auto semi = name.find(';');
    return semi == std::string_view::npos ? name : name.substr(0, semi);
}
}  // namespace

std::string_view stored_iso_name(const dir_item* item) {
    const char* text = item->iso_record.name_text();
    return {text, strnlen(text, iso_dr::max_name)};
}

namespace {
unsigned key_bucket(std::string_view key) {
    uint32_t h = 0;
    for (char c : key) {
        // Bytes count as signed: a byte of 128 and above lowers the sum.
        h = h * 32776u + h / 8u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    }
    return h % bucket_count;
}
}  // namespace

unsigned iso_name_bucket(std::string_view name) { return key_bucket(without_version(name)); }

void iso_name_hash::clear() {
    // Fresh storage rather than clear(): clearing keeps the arrays of the
    // largest directory, and every later small directory would pay for it.
    slots_ = std::vector<slot>();
    nodes_ = std::vector<node>();
    keys_ = std::string();
    used_ = 0;
    renamed_held_ = false;
}

template <typename Visit>
size_t iso_name_hash::for_each_named(std::string_view key, uint32_t tag, Visit&& visit) const {
    if (slots_.empty()) return 0;
    const size_t mask = slots_.size() - 1;
    size_t i = tag & mask;
    for (; slots_[i].node; i = (i + 1) & mask) {
        if (slots_[i].tag != tag) continue;
        const node& n = nodes_[slots_[i].node - 1];
        if (key_of(n) == key) visit(i, n);
    }
    return i;
}

void iso_name_hash::grow_to(size_t count) {
    size_t wanted = 16;
    while (wanted < 2 * count) wanted *= 2;
    if (wanted <= slots_.size()) return;
    std::vector<slot> old = std::move(slots_);
    slots_.assign(wanted, slot{});
    used_ = 0;
    for (slot s : old)
        if (s.node) insert(s);
}

void iso_name_hash::insert(slot s) {
    if (2 * (used_ + 1) > slots_.size()) grow_to(std::max(used_ + 1, slots_.size()));
    const size_t mask = slots_.size() - 1;
    size_t i = s.tag & mask;
    while (slots_[i].node) i = (i + 1) & mask;
    slots_[i] = s;
    ++used_;
}

void iso_name_hash::erase_slot(size_t index) {
    // Backward shift: each later slot of the run that may sit in the hole
    // (its home is not between the hole and itself) moves into it, so that
    // no probe run is broken.
    const size_t mask = slots_.size() - 1;
    size_t hole = index;
    for (size_t j = (hole + 1) & mask; slots_[j].node; j = (j + 1) & mask) {
        size_t k = slots_[j].tag & mask;
        bool stays = hole < j ? (hole < k && k <= j) : (hole < k || k <= j);
        if (!stays) {
            slots_[hole] = slots_[j];
            hole = j;
        }
    }
    slots_[hole] = slot{};
    --used_;
}

uint32_t iso_name_hash::store_key(std::string_view key) {
    auto offset = static_cast<uint32_t>(keys_.size());
    keys_.append(key);
    return offset;
}

iso_name_hash::probe iso_name_hash::probe_of(std::string_view text) {
    std::string_view key = without_version(text);
    return {key, key_tag(key), key_bucket(key)};
}

void iso_name_hash::add(dir_item* item) { add(item, probe_of(stored_iso_name(item)), slots_.size()); }

// at: the empty slot that ends p's run, or slots_.size() when not known.
void iso_name_hash::add(dir_item* item, const probe& p, size_t at) {
    auto order = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(node{item, p.bucket, order, store_key(p.key), static_cast<uint32_t>(p.key.size())});
    const slot s{p.tag, order + 1};
    // The run's end is where insert would put it, as long as the table
    // need not grow.
    if (at < slots_.size() && 2 * (used_ + 1) <= slots_.size()) {
        slots_[at] = s;
        ++used_;
    } else {
        insert(s);
    }
}

const iso_name_hash::node* iso_name_hash::newest(const probe& p, size_t& at) const {
    const node* newest = nullptr;
    at = for_each_named(p.key, p.tag, [&](size_t, const node& n) {
        if (n.bucket == p.bucket && (!newest || n.order > newest->order)) newest = &n;
    });
    return newest;
}

dir_item* iso_name_hash::find(std::string_view text) const {
    size_t at;
    const node* n = newest(probe_of(text), at);
    return n ? n->item : nullptr;
}

dir_item* iso_name_hash::find_or_add(const probe& p, dir_item* item) {
    size_t at;
    if (const node* n = newest(p, at)) return n->item;
    add(item, p, slots_.empty() ? slots_.size() : at);
    return nullptr;
}

void iso_name_hash::prefetch(const probe& p) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[p.tag & (slots_.size() - 1)]);
}

void iso_name_hash::remove(dir_item* item) {
    // A held entry's nodes are all under its current name (see
    // name_changed); of those in that name's bucket the oldest goes.
    std::string_view name = stored_iso_name(item);
    std::string_view key = without_version(name);
    unsigned bucket = iso_name_bucket(name);
    size_t at = slots_.size();
    const node* oldest = nullptr;
    for_each_named(key, key_tag(key), [&](size_t i, const node& n) {
        if (n.item == item && n.bucket == bucket && (!oldest || n.order < oldest->order)) {
            oldest = &n;
            at = i;
        }
    });
    if (oldest) erase_slot(at);
}

bool iso_name_hash::name_changed(dir_item* item, std::string_view old_name) {
    std::string_view key = without_version(stored_iso_name(item));
    std::string_view old_key = without_version(old_name);
    const uint32_t old_tag = key_tag(old_key);
    std::vector<uint32_t> moved;
    for_each_named(old_key, old_tag, [&](size_t i, const node& n) {
        if (n.item == item) moved.push_back(slots_[i].node);
    });
    if (moved.empty() || key == old_key) return !moved.empty();
    // Taken out one at a time: erasing shifts the run.
    for (bool again = true; again;) {
        size_t at = slots_.size();
        for_each_named(old_key, old_tag, [&](size_t i, const node& n) {
            if (at == slots_.size() && n.item == item) at = i;
        });
        again = at != slots_.size();
        if (again) erase_slot(at);
    }
    renamed_held_ = true;
    const uint32_t tag = key_tag(key);
    const uint32_t offset = store_key(key);
    for (uint32_t index : moved) {
        node& n = nodes_[index - 1];
        n.key_offset = offset;
        n.key_length = static_cast<uint32_t>(key.size());
        insert(slot{tag, index});
    }
    return true;
}

// The per-directory table of ISO 9660 names that directory completion uses to
// find clashes; names compare equal when they agree up to their first ";".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct dir_item;

// The ISO name stored in an entry's name area, up to its NUL (the length byte
// is only set once names are unique).
std::string_view stored_iso_name(const dir_item* item);

// Bucket of a name: 128 buckets over a hash of its bytes up to the first ";".
unsigned iso_name_bucket(std::string_view name);

// The table of one directory being made unique. Nodes are indexed by name, so
// a lookup costs the same in a directory of 50 000 clashing names as in one
// of ten.
class iso_name_hash {
  public:
    // Releases every node.
    void clear();
    // Makes room for count entries at once, so that adding them does not
    // grow the table step by step.
    void reserve(size_t count) {
        grow_to(count);
        nodes_.reserve(count);
    }
    // What a lookup of one name needs: its key (the name up to ";"), the
    // key's hash and the name's bucket. The key is a slice of the name.
    struct probe {
        std::string_view key;
        uint32_t tag;
        uint32_t bucket;
    };
    static probe probe_of(std::string_view text);
    // Records item under its stored ISO name, in the bucket of that name.
    void add(dir_item* item);
    // The most recently added entry of text's bucket whose name equals text
    // up to ";", or null.
    dir_item* find(std::string_view text) const;
    // What find(text) gives, for p = probe_of(text); when that is null, item
    // (whose stored name is text) is added as add(item) would.
    dir_item* find_or_add(const probe& p, dir_item* item);
    // Starts loading the slot where a later find or add of text begins: in a
    // directory of many names the slots are far apart in memory.
    void prefetch(std::string_view text) const { prefetch(probe_of(text)); }
    void prefetch(const probe& p) const;
    // Forgets exactly this entry, looking in the bucket of its current name
    // (nothing happens when it is not there).
    void remove(dir_item* item);
    // The table keeps each entry's name from when it was added, so a held
    // entry's stored name may change only if this is called afterwards with
    // the name it had: the entry is then known by its new name, in the bucket
    // it was added to. Returns whether the entry is held.
    bool name_changed(dir_item* item, std::string_view old_name);
    // Calls visit(key) for every name (up to ";") under which find gives an
    // entry, once per node that makes it so: a node the table holds, in the
    // bucket of its name (a renamed node may not be; a node taken out is not
    // held). The order is that of adding.
    template <typename Visit>
    void for_each_findable(Visit&& visit) const;
    // How many nodes the table holds.
    size_t size() const { return used_; }

  private:
    // One node: the entry, the bucket it was put in and when (nodes are
    // numbered as they are added, so that of several nodes the newest can be
    // told), and its name (without version) as a slice of keys_. A node sits
    // in the bucket of the name it was added under: when a held entry's name
    // changes, its node moves to the new name but keeps its bucket, as a node
    // of a bucket list would.
    struct node {
        dir_item* item;
        uint32_t bucket;
        uint32_t order;
        uint32_t key_offset;
        uint32_t key_length;
    };
    // One slot of the index: the low bits of the name's hash (which also
    // give its home slot) and the node, counted from 1 (0: empty).
    struct slot {
        uint32_t tag;
        uint32_t node;
    };
    std::string_view key_of(const node& n) const { return {keys_.data() + n.key_offset, n.key_length}; }
    // Calls visit(slot index, node) for each node named key, in probe order;
    // returns the index of the empty slot that ends the run.
    template <typename Visit>
    size_t for_each_named(std::string_view key, uint32_t tag, Visit&& visit) const;
    // The newest node of p's bucket named p's key, or null; at: the empty
    // slot that ends the run.
    const node* newest(const probe& p, size_t& at) const;
    void add(dir_item* item, const probe& p, size_t at);
    void insert(slot s);
    void erase_slot(size_t index);
    void grow_to(size_t count);
    uint32_t store_key(std::string_view key);

    // Open addressing with linear probing over a power-of-two array of small
    // slots, kept at most half full: the index of a directory of 100 000
    // names stays in cache, and a name that is not there is told from the
    // slot alone. Names equal up to ";" share a probe run. Nodes are never
    // moved; one taken out stays unreferenced until the table is cleared.
    std::vector<slot> slots_;
    size_t used_ = 0;
    // Whether a held node was ever given a new name, which may leave it in
    // another bucket than its name's.
    bool renamed_held_ = false;
    std::vector<node> nodes_;
    // The names of the nodes back to back; a renamed node's new name is
    // appended, the old one stays until the table is cleared.
    std::string keys_;
};

template <typename Visit>
void iso_name_hash::for_each_findable(Visit&& visit) const {
    // The index is walked once to mark which nodes it references, then the
    // nodes in the order they were added: both walks run through memory
    // front to back, where visiting the nodes in slot order would not.
    // Bit k stands for node k, counted from 1 as slots count them: an empty
    // slot marks bit 0, which no node has, so the walk needs no branch.
    std::vector<uint64_t> held(nodes_.size() / 64 + 1);
    for (slot s : slots_) held[s.node / 64] |= uint64_t{1} << (s.node % 64);
    for (size_t k = 1; k <= nodes_.size(); ++k) {
        if (!(held[k / 64] >> (k % 64) & 1)) continue;
        const node& n = nodes_[k - 1];
        std::string_view key = key_of(n);
        if (!renamed_held_ || n.bucket == iso_name_bucket(key)) visit(key);
    }
}

// The name indexes of large directories: built the first time a long list is
// searched, brought up to date lazily from the lists themselves, and kept in a
// side table so that a directory record costs nothing more until it is large.
#include "tree/name_index.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tree/context.h"
#include "tree/node.h"

namespace {

// Open addressing with linear probing and no removal. Records of equal keys
// lie along one probe sequence in the order they were added, so a lookup
// meets them in that order; that is what keeps answers in list order.
template <class T, class Key, Key (*key_of)(const T*)>
class probe_table {
  public:
    size_t size() const { return used_; }
    // Whether n more records still leave at least half of the slots free.
    bool has_room(size_t n) const { return (used_ + n) * 2 <= slots_.size(); }

    void reset(size_t records) {
        slots_.assign(std::bit_ceil(std::max<size_t>(4 * records, 128)), nullptr);
        used_ = 0;
    }

    void add(T* record) {
        size_t mask = slots_.size() - 1;
        size_t i = std::hash<Key>{}(key_of(record)) & mask;
        while (slots_[i]) i = (i + 1) & mask;
        slots_[i] = record;
        ++used_;
    }

    // Calls visit for every record of key in the order they were added,
    // until visit returns false.
    template <class F>
    void visit(Key key, F visit_record) const {
        size_t mask = slots_.size() - 1;
        for (size_t i = std::hash<Key>{}(key)&mask; slots_[i]; i = (i + 1) & mask)
            if (key_of(slots_[i]) == key && !visit_record(slots_[i])) return;
    }

  private:
    std::vector<T*> slots_;
    size_t used_ = 0;
};

std::string_view item_name(const dir_item* item) { return item->name; }
std::string_view node_leaf(const dir_node* node) { return node->leaf_name; }
dir_item* node_self(const dir_node* node) { return node->self_item; }

using entry_table = probe_table<dir_item, std::string_view, item_name>;
using leaf_table = probe_table<dir_node, std::string_view, node_leaf>;
using self_table = probe_table<dir_node, dir_item*, node_self>;

// Entries are pushed at the head, so the newest entry indexed (synced_head)
// marks where the records not yet indexed end; children are appended, so the
// last child indexed marks where they begin. A list that no longer reaches its
// mark, or whose first child changed, is indexed again from scratch.
struct dir_index {
    bool entries_built = false;
    entry_table entries;
    dir_item* synced_head = nullptr;

    bool children_built = false;
    leaf_table by_leaf;
    self_table by_self;
    dir_node* synced_first = nullptr;
    dir_node* synced_last = nullptr;
};

using index_map = std::unordered_map<const dir_node*, dir_index>;

bool entry_list_is_short(const dir_node* dir) {
    size_t n = 0;
    for (const dir_item* e = dir->entries; e && n < name_index_threshold; e = e->next) ++n;
    return n < name_index_threshold;
}

bool child_list_is_short(const dir_node* dir) {
    size_t n = 0;
    for (const dir_node* c = dir->first_child; c && n < name_index_threshold; c = c->next_sibling) ++n;
    return n < name_index_threshold;
}

void index_entries_again(dir_node* dir, dir_index& index) {
    std::vector<dir_item*> all;
    for (dir_item* e = dir->entries; e; e = e->next) all.push_back(e);
    index.entries.reset(all.size());
    // Oldest first, as they were pushed.
    for (auto it = all.rbegin(); it != all.rend(); ++it) index.entries.add(*it);
    index.synced_head = dir->entries;
    index.entries_built = true;
}

void index_children_again(dir_node* dir, dir_index& index) {
    size_t n = 0;
    for (dir_node* c = dir->first_child; c; c = c->next_sibling) ++n;
    index.by_leaf.reset(n);
    index.by_self.reset(n);
    index.synced_last = nullptr;
    for (dir_node* c = dir->first_child; c; c = c->next_sibling) {
        index.by_leaf.add(c);
        index.by_self.add(c);
        index.synced_last = c;
    }
    index.synced_first = dir->first_child;
    index.children_built = true;
}

// The entry index of dir, up to date, or null while its list is short.
const entry_table* entries_of(index_map& indexes, dir_node* dir) {
    auto found = indexes.find(dir);
    if (found == indexes.end() || !found->second.entries_built) {
        if (entry_list_is_short(dir)) return nullptr;
        dir_index& index = indexes[dir];
        index_entries_again(dir, index);
        return &index.entries;
    }
    dir_index& index = found->second;
    if (dir->entries != index.synced_head) {
        std::vector<dir_item*> fresh;
        dir_item* e = dir->entries;
        for (; e && e != index.synced_head; e = e->next) fresh.push_back(e);
        if (e != index.synced_head || !index.entries.has_room(fresh.size())) {
            index_entries_again(dir, index);
        } else {
            for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) index.entries.add(*it);
            index.synced_head = dir->entries;
        }
    }
    return &index.entries;
}

// The child indexes of dir, up to date, or null while it has few children.
dir_index* children_of(index_map& indexes, dir_node* dir) {
    auto found = indexes.find(dir);
    if (found == indexes.end() || !found->second.children_built) {
        if (child_list_is_short(dir)) return nullptr;
        dir_index& index = indexes[dir];
        index_children_again(dir, index);
        return &index;
    }
    dir_index& index = found->second;
    if (dir->first_child != index.synced_first) {
        index_children_again(dir, index);
        return &index;
    }
    dir_node* start = index.synced_last ? index.synced_last->next_sibling : dir->first_child;
    if (!start) return &index;
    size_t n = 0;
    for (dir_node* c = start; c; c = c->next_sibling) ++n;
    if (!index.by_leaf.has_room(n)) {
        index_children_again(dir, index);
        return &index;
    }
    for (dir_node* c = start; c; c = c->next_sibling) {
        index.by_leaf.add(c);
        index.by_self.add(c);
        index.synced_last = c;
    }
    return &index;
}

}  // namespace

struct name_index_table::directories {
    index_map by_dir;
};

name_index_table::name_index_table() : all_(std::make_unique<directories>()) {}
name_index_table::~name_index_table() = default;

void name_index_table::clear() { all_->by_dir.clear(); }

void entries_named(tree_context& ctx, dir_node* dir, std::string_view name, std::vector<dir_item*>& out) {
    out.clear();
    const entry_table* table = entries_of(ctx.name_indexes.all().by_dir, dir);
    if (!table) {
        for (dir_item* e = dir->entries; e; e = e->next)
            if (e->name == name) out.push_back(e);
        return;
    }
    // The table meets them oldest first; the list holds them newest first.
    table->visit(name, [&](dir_item* e) {
        out.push_back(e);
        return true;
    });
    std::reverse(out.begin(), out.end());
}

dir_node* first_child_named(tree_context& ctx, dir_node* parent, std::string_view leaf) {
    const dir_index* index = children_of(ctx.name_indexes.all().by_dir, parent);
    dir_node* first = nullptr;
    if (!index) {
        for (dir_node* c = parent->first_child; c; c = c->next_sibling)
            if (c->leaf_name == leaf) return c;
        return nullptr;
    }
    index->by_leaf.visit(leaf, [&](dir_node* c) {
        first = c;
        return false;
    });
    return first;
}

dir_node* child_with_item(tree_context& ctx, dir_node* parent, dir_item* item) {
    const dir_index* index = children_of(ctx.name_indexes.all().by_dir, parent);
    dir_node* first = nullptr;
    if (!index) {
        for (dir_node* c = parent->first_child; c; c = c->next_sibling)
            if (c->self_item == item) return c;
        return nullptr;
    }
    index->by_self.visit(item, [&](dir_node* c) {
        first = c;
        return false;
    });
    return first;
}

void forget_name_index(tree_context& ctx, dir_node* dir) { ctx.name_indexes.all().by_dir.erase(dir); }

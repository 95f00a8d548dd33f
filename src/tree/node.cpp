// Making, linking and unlinking the tree's records. Records come from the run
// context's pools: created zeroed, never freed one by one, released together
// with the context.
#include "tree/node.h"

#include <memory>
#include <vector>

#include "tree/context.h"
#include "tree/name_index.h"

dir_item* new_detached_item(tree_context& ctx) { return ctx.records.items.make(); }

dir_item* new_dir_item(tree_context& ctx, dir_node* dir) {
    dir_item* item = new_detached_item(ctx);
    item->parent_dir = dir;
    item->next = dir->entries;
    dir->entries = item;
    return item;
}

dir_node* new_dir_node(tree_context& ctx, dir_node* parent, std::string whole_name) {
    dir_node* dir = ctx.records.nodes.make();
    // The leaf is taken first because the next line moves whole_name away.
    dir->leaf_name = leaf_of(whole_name);
    dir->whole_name = std::move(whole_name);
    if (parent == nullptr) {
        // Being its own parent marks the root; delete_dir_node tests for this and leaves it alone.
        dir->parent = dir;
        return dir;
    }
    dir->parent = parent;
    dir->depth = parent->depth + 1;
    // last_child counts only while there is a first child. If it is null although children exist,
    // the walk to the end starts from the first child.
    dir_node* last = parent->first_child ? parent->last_child : nullptr;
    if (!last) last = parent->first_child;
    if (!last) {
        parent->first_child = dir;
    } else {
        while (last->next_sibling) last = last->next_sibling;
        last->next_sibling = dir;
    }
    parent->last_child = dir;
    return dir;
}

bool delete_dir_node(tree_context& ctx, dir_node* dir) {
    if (dir->entries || dir->first_child) return false;
    dir_node* parent = dir->parent;
    if (parent == dir) return true;
    dir_node* before = nullptr;
    // When the loop stops at dir, before is the sibling ahead of it, or null if dir came first, so
    // last_child can step back to it.
    for (dir_node** link = &parent->first_child; *link; before = *link, link = &(*link)->next_sibling) {
        if (*link == dir) {
            *link = dir->next_sibling;
            break;
        }
    }
    if (parent->last_child == dir) parent->last_child = before;
    dir->next_sibling = nullptr;
    // The index tables cannot remove a record, so the parent's whole index goes and a later search
    // rebuilds it if the list is still long.
    forget_name_index(ctx, parent);
    return true;
}

void unlink_dir_item(tree_context& ctx, dir_node* dir, dir_item* item) {
    for (dir_item** link = &dir->entries; *link; link = &(*link)->next) {
        if (*link == item) {
            *link = item->next;
            item->next = nullptr;
            forget_name_index(ctx, dir);
            return;
        }
    }
}

std::string leaf_of(const std::string& path) {
    auto slash = path.rfind('/');
    // A path ending in a slash gives an empty leaf.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void set_source_path(tree_context& ctx, dir_item* item, std::string path) {
    const std::string& name = item->name;
    // The size test keeps the index of the character before the name from going below zero.
    if (!name.empty() && path.size() > name.size() && path.ends_with(name) &&
        path[path.size() - name.size() - 1] == '/') {
        // The slash stays with the directory: "a/b/c" with the name "c" shares "a/b/".
        std::string_view directory(path.data(), path.size() - name.size());
        item->source.set_in(ctx.records.source_dirs.intern(directory));
    } else {
        item->set_whole_name(std::move(path));
    }
}

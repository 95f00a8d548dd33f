// The Rock Ridge links that only directory extents can give: CL and PL of
// relocated directories (RRIP 1.12 4.1.5) and the PX link count of every
// directory, filled in the System Use bytes built during the scan.
#include "rockridge/links.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "rockridge/rock.h"
#include "tree/context.h"
#include "tree/node.h"

namespace {

// The System Use entry with this signature in item's bytes (all areas: the
// continuation areas follow the main area in su_data), or null. Entries of an
// unknown version are reported and stepped over; an "ST" ends the walk.
uint8_t* find_su_entry(dir_item* item, const char signature[2], uint8_t size) {
    su_bytes& data = item->su_data;
    size_t at = xa_record_skip(data);
    while (at + 4 <= data.size()) {
        uint8_t* e = &data[at];
        const auto& header = *reinterpret_cast<const susp::entry_header*>(e);
        if (header.version != 1 && header.version != 2)
            warn(-1, "**BAD RRVERSION (%d) for %c%c\n", header.version, header.signature[0],
                 header.signature[1]);
        if (e[0] == 'S' && e[1] == 'T') return nullptr;
        if (e[0] == signature[0] && e[1] == signature[1])
            return header.length >= size && at + size <= data.size() ? e : nullptr;
        if (header.length == 0) return nullptr;
        at += header.length;
    }
    return nullptr;
}

dir_item* find_named_entry(dir_node* dir, const char* name) {
    for (dir_item* item = dir->entries; item; item = item->next)
        if (item->name == name) return item;
    return nullptr;
}

void set_location(dir_item* item, const char signature[2], uint32_t extent) {
    if (!item) return;
    if (uint8_t* e = find_su_entry(item, signature, sizeof(rrip::location_entry)))
        iso_put_both32(e + offsetof(rrip::location_entry, location), extent);
}

// Adds to, or sets, the PX link count of a directory entry.
void set_link_count(dir_item* item, uint32_t links, bool add) {
    if (!item) return;
    if (uint8_t* e = find_su_entry(item, "PX", sizeof(rrip::px_entry))) {
        uint8_t* field = e + offsetof(rrip::px_entry, links);
        iso_put_both32(field, add ? iso_get_lsb32(field) + links : links);
    }
}

}  // namespace

void finish_relocations(tree_context& ctx) {
    if (!ctx.reloc_dir || (ctx.reloc_dir->dir_state & DIR_NO_ISO)) return;
    // The moved directories by their entries (the first child of each), so
    // that many relocated directories are not searched once per entry.
    std::unordered_map<const dir_item*, dir_node*> moved_dirs;
    for (dir_node* child = ctx.reloc_dir->first_child; child; child = child->next_sibling)
        moved_dirs.emplace(child->self_item, child);
    // The relocation directory lists "." and ".." first.
    dir_item* entry = ctx.reloc_dir->entries;
    for (int i = 0; i < 2 && entry; ++i) entry = entry->next;
    for (; entry; entry = entry->next) {
        if (entry->item_flags & ITEM_NO_ISO) continue;
        auto found = moved_dirs.find(entry);
        if (found == moved_dirs.end()) fatal(-1, "Unable to locate directory parent\n");
        dir_node* moved = found->second;
        // RRIP 4.1.5: PL in the moved directory's ".." names the parent it
        // came from; CL in the placeholder left there names the directory.
        if (entry->parent_dir && entry->moved_from()) {
            set_location(find_named_entry(moved, ".."), "PL", entry->parent_dir->extent);
            set_location(entry->moved_from(), "CL", moved->extent);
        }
        entry->parent_dir = ctx.reloc_dir;
    }
    // The relocation directory is one more subdirectory of the root.
    set_link_count(find_named_entry(ctx.root_dir, "."), 1, true);
    set_link_count(find_named_entry(ctx.root_dir, ".."), 1, true);
    for (dir_node* child = ctx.root_dir->first_child; child; child = child->next_sibling)
        set_link_count(find_named_entry(child, ".."), 1, true);
}

void update_link_counts(dir_node* dir) {
    for (; dir; dir = dir->next_sibling) {
        if (dir->dir_state & DIR_NO_ISO) continue;
        // POSIX: a directory's links are its "." and its name in the parent,
        // plus the ".." of every subdirectory, relocated ones included.
        uint32_t links = 2;
        for (dir_node* child = dir->first_child; child; child = child->next_sibling)
            if (!(child->dir_state & DIR_NO_ISO)) ++links;
        for (dir_item* item = dir->entries; item; item = item->next)
            if ((item->item_flags & ITEM_RELOC_PLACEHOLDER) && !(item->item_flags & ITEM_NO_ISO)) ++links;
        set_link_count(dir->self_item, links, false);
        dir_item* dot = find_named_entry(dir, ".");
        if (dot != dir->self_item) set_link_count(dot, links, false);
        for (dir_node* child = dir->first_child; child; child = child->next_sibling)
            set_link_count(find_named_entry(child, ".."), links, false);
        update_link_counts(dir->first_child);
    }
}

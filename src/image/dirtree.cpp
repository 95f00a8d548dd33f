// Placement and writing of the ISO 9660 directories and the L and M path
// tables (ECMA-119 9.4).
#include "image/dirtree.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "image/context.h"
#include "image/directory_bytes.h"
#include "rockridge/links.h"
#include "rockridge/rock.h"
#include "tree/complete.h"
#include "tree/node.h"

uint32_t path_table_sectors(uint32_t bytes) {
    uint32_t sectors = (bytes + SECTOR_SIZE - 1) / SECTOR_SIZE;
    return sectors + (sectors & 1);
}

namespace {

uint32_t round_sector(uint64_t bytes) {
    return static_cast<uint32_t>((bytes + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE);
}

// ---- Directory walks ----

// Pre-order over the ISO 9660 view: a directory, then its children, then its
// next sibling; hidden directories are skipped with their subtrees.
template <typename F>
void walk_visible(dir_node* list, F&& visit) {
    for (dir_node* dir = list; dir; dir = dir->next_sibling) {
        if (dir->dir_state & DIR_NO_ISO) continue;
        visit(dir);
        walk_visible(dir->first_child, visit);
    }
}

template <typename F>
void walk_all(dir_node* list, F&& visit) {
    for (dir_node* dir = list; dir; dir = dir->next_sibling) {
        visit(dir);
        walk_all(dir->first_child, visit);
    }
}

// ---- "Directory tree" ----

void place_directories(image_context& ctx, uint32_t) {
    uint32_t number = 1;
    walk_visible(ctx.root_dir, [&](dir_node* dir) {
        dir->path_number = number++;
        if (dir->extent == 0) {
            dir->extent = ctx.image_extent;
            ctx.image_extent += round_sector(dir->size) / SECTOR_SIZE;
            ctx.image_extent += round_sector(dir->continuation_bytes) / SECTOR_SIZE;
        }
    });
    // The records that point at directories ("." and ".." included) are
    // filled when "The File(s)" places all data.
}

void emit_directories(image_context& ctx, image_output& out) {
    walk_all(ctx.root_dir, [&](dir_node* dir) {
        if (dir->extent > ctx.new_session_sector) write_directory(ctx, dir, out);
    });
}

// ---- "Path table" ----

void reserve_path_tables(image_context& ctx, uint32_t) {
    uint32_t sectors = path_table_sectors(ctx.path_table_size);
    ctx.path_table_l_location = ctx.image_extent;
    ctx.path_table_m_location = ctx.image_extent + sectors;
    ctx.image_extent += 2 * sectors;
}

std::string_view path_table_name(const image_context& ctx, const dir_node* dir) {
    return dir == ctx.root_dir ? std::string_view("\0", 1) : dir->self_item->iso_name();
}

// The order of the path table (ECMA-119 9.4.3): the root, then every
// directory's children by name, directory by directory in that same order;
// children of equal names keep their table order. Sorting by parent number
// and name and renumbering until the numbers settle ends in it: it is the
// one table that sort leaves as it is. Made directly when every directory's
// parent is in the table (true returned); else the table stays as it is.
bool order_by_levels(std::vector<dir_node*>& table) {
    size_t count = table.size();
    if (count < 2 || table[1]->parent != table[1]) return false;
    // Each directory's children in table order, by table index: a
    // directory's index is still its number here.
    std::vector<uint32_t> first(count, 0), next(count, 0), last(count, 0);
    for (size_t i = 2; i < count; ++i) {
        const dir_node* parent = table[i]->parent;
        uint32_t p = parent->path_number;
        if (p >= count || table[p] != parent || p == i) return false;
        (first[p] ? next[last[p]] : first[p]) = static_cast<uint32_t>(i);
        last[p] = static_cast<uint32_t>(i);
    }
    std::vector<dir_node*> ordered{table[0], table[1]};
    ordered.reserve(count);
    for (size_t done = 1; done < ordered.size(); ++done) {
        size_t from = ordered.size();
        for (uint32_t c = first[ordered[done]->path_number]; c; c = next[c]) ordered.push_back(table[c]);
        std::stable_sort(ordered.begin() + static_cast<std::ptrdiff_t>(from), ordered.end(),
                         [](const dir_node* a, const dir_node* b) {
                             return a->self_item->iso_name() < b->self_item->iso_name();
                         });
    }
    // A directory that no path from the root reaches: keep the slow way.
    if (ordered.size() != count) return false;
    table.swap(ordered);
    return true;
}

// Orders the directories by parent number, then name, and renumbers them
// until the numbers settle: a parent's new number can move its children.
void number_path_table(std::vector<dir_node*>& table) {
    if (order_by_levels(table)) {
        for (size_t i = 1; i < table.size(); ++i) table[i]->path_number = static_cast<uint32_t>(i);
        return;
    }
    for (bool changed = true; changed;) {
        changed = false;
        if (table.size() > 2) {
            std::stable_sort(table.begin() + 2, table.end(), [](const dir_node* a, const dir_node* b) {
                if (a->parent->path_number != b->parent->path_number)
                    return a->parent->path_number < b->parent->path_number;
                return a->self_item->iso_name() < b->self_item->iso_name();
            });
        }
        for (size_t i = 1; i < table.size(); ++i) {
            if (table[i]->path_number != i) {
                table[i]->path_number = static_cast<uint32_t>(i);
                changed = true;
            }
        }
    }
}

void finalize_path_tables(image_context& ctx) {
    std::vector<dir_node*> table(1, nullptr);
    walk_visible(ctx.root_dir, [&](dir_node* dir) {
        if (dir->path_number >= table.size()) table.resize(dir->path_number + 1, nullptr);
        table[dir->path_number] = dir;
    });
    for (size_t i = 1; i < table.size(); ++i) {
        if (!table[i]) fatal(-1, "Entry %d not in path tables\n", static_cast<int>(i));
        if (!table[i]->self_item && table[i] != ctx.root_dir)
            fatal(-1, "Fatal ISO9660 goof - directory has amnesia\n");
    }
    // The root keeps number 1; everything else is ordered behind it.
    number_path_table(table);

    std::vector<uint8_t> l_bytes, m_bytes;
    for (size_t i = 1; i < table.size(); ++i) {
        const dir_node* dir = table[i];
        uint32_t parent = dir->parent->path_number;
        if (parent > 65535)
            fatal(-1, "Unable to generate sane path tables - too many directories (%d)\n",
                  static_cast<int>(parent));
        std::string_view name = path_table_name(ctx, dir);
        size_t at = l_bytes.size();
        size_t length = path_record::name + name.size() + (name.size() & 1);
        l_bytes.resize(at + length, 0);
        m_bytes.resize(at + length, 0);
        uint8_t* l = &l_bytes[at];
        uint8_t* m = &m_bytes[at];
        l[path_record::name_len] = m[path_record::name_len] = static_cast<uint8_t>(name.size());
        l[path_record::ext_attr_length] = m[path_record::ext_attr_length] = 0;
        iso_put_lsb32(l + path_record::extent, dir->extent);
        iso_put_msb32(m + path_record::extent, dir->extent);
        iso_put_lsb16(l + path_record::parent, parent);
        iso_put_msb16(m + path_record::parent, parent);
        memcpy(l + path_record::name, name.data(), name.size());
        memcpy(m + path_record::name, name.data(), name.size());
    }
    if (l_bytes.size() != ctx.path_table_size) {
        warn(-1, "Path table lengths do not match %d expected: %d\n", static_cast<int>(l_bytes.size()),
             static_cast<int>(ctx.path_table_size));
    }
    // The tables fill exactly the sectors reserved for them; a mismatch is
    // cut rather than allowed to run into the next fragment.
    size_t bytes = size_t{path_table_sectors(ctx.path_table_size)} * SECTOR_SIZE;
    l_bytes.resize(bytes, 0);
    m_bytes.resize(bytes, 0);
    ctx.path_table_l = std::move(l_bytes);
    ctx.path_table_m = std::move(m_bytes);
}

void emit_path_tables(image_context& ctx, image_output& out) {
    std::vector<uint8_t>& l_table = ctx.path_table_l;
    std::vector<uint8_t>& m_table = ctx.path_table_m;
    uint32_t sectors = path_table_sectors(ctx.path_table_size);
    if (sectors > 0) {
        l_table.resize(size_t{sectors} * SECTOR_SIZE, 0);
        m_table.resize(size_t{sectors} * SECTOR_SIZE, 0);
        image_write(l_table.data(), SECTOR_SIZE, sectors, out, true);
        image_write(m_table.data(), SECTOR_SIZE, sectors, out, true);
    }
    ctx.written_extent += 2 * sectors;
    std::vector<uint8_t>().swap(l_table);
    std::vector<uint8_t>().swap(m_table);
}

// ---- "Directory tree cleanup" ----

// The listing of the placed directories comes before the lines that placing
// the file data prints, so it is made here, where both views are placed and
// "The File(s)" is still to come. In stream mode the one directory is placed
// after this part, by "Stream File Directory", which lists it then.
void cleanup_reserve(image_context& ctx, uint32_t) {
    if (ctx.settings.rock_ridge && ctx.reloc_dir) finish_relocations(ctx);
    if (ctx.relink_previous_session) ctx.relink_previous_session();
    if (ctx.settings.rock_ridge) update_link_counts(ctx.root_dir);
    if (ctx.settings.verbose_level > 2 && ctx.settings.stream_media_size == 0) dump_tree(ctx.root_dir);
}

// Directory records are written: only the data placement records are needed
// from here on, so the per-entry System Use bytes go. "The File(s)" still
// copies from each entry's whole_name (its name is part of it), or, for
// in-memory data (translation tables, the boot catalog), writes its
// memory_data.
void cleanup_emit(image_context& ctx, image_output&) {
    walk_all(ctx.root_dir, [](dir_node* dir) {
        for (dir_item* item = dir->entries; item; item = item->next) {
            item->su_data.clear();
            if (item->inode != IDENT_MEMORY) item->clear_table_line();
        }
        dir->entries = nullptr;
    });
    std::vector<uint8_t>().swap(ctx.directory_window);
}

}  // namespace

void write_directory(image_context& ctx, dir_node* dir, image_output& out) {
    uint32_t dir_bytes = round_sector(dir->size);
    uint32_t cont_bytes = round_sector(dir->continuation_bytes);
    directory_bytes buffer(out, ctx.directory_window, dir_bytes);
    // The bytes the directory takes: more than planned when its size was
    // computed wrongly.
    size_t size = dir_bytes;
    std::vector<uint8_t> continuation(cont_bytes, 0);
    uint64_t cont_address = uint64_t{ctx.written_extent} * SECTOR_SIZE + dir_bytes;

    uint32_t pos = 0, cont_index = 0;
    for (dir_item* item = dir->entries; item; item = item->next) {
        if (item->item_flags & ITEM_NO_ISO) continue;
        uint32_t records = multi_extent::count(*item);
        for (uint32_t k = 0; k < records; ++k) {
            uint32_t length = item->record_length();
            if (pos % SECTOR_SIZE + length > SECTOR_SIZE - 1) pos = round_sector(pos);
            // A directory whose size was computed wrongly still gets all its
            // records: the buffer grows rather than being overrun.
            if (pos + length > size) size = round_sector(pos + length);
            // Every record of a file in several extents carries the same
            // identifier and System Use entries: readers take the name from
            // one record and the attributes from another.
            uint32_t id_length = item->iso_record.header.file_id_length;
            uint8_t* record = buffer.span(pos, sizeof item->iso_record.header + id_length);
            multi_extent::record(*item, item->iso_record.header, k).write(record);
            item->iso_record.name.copy_to(record + sizeof item->iso_record.header, id_length);
            pos += sizeof item->iso_record.header + id_length;

            if (item->su_size > 0) {
                if (pos & 1) *buffer.span(pos++, 1) = 0;
                su_bytes& data = item->su_data;
                if (item->su_total_size != item->su_size) {
                    // Every CE is aimed first and the areas copied after: an area
                    // holds the CE of the next one, which must be filled by then.
                    struct area_copy {
                        uint32_t from, to, bytes;
                    };
                    std::vector<area_copy> copies;
                    for_each_ce_entry(data, [&](size_t at) {
                        uint32_t ce_len = iso_get_lsb32(&data[at + offsetof(susp::ce_entry, length)]);
                        if (cont_index % SECTOR_SIZE + ce_len > SECTOR_SIZE - 1)
                            cont_index = round_sector(cont_index);
                        uint64_t where = cont_address + cont_index;
                        iso_put_both32(&data[at + offsetof(susp::ce_entry, block)],
                                       static_cast<uint32_t>(where / SECTOR_SIZE));
                        iso_put_both32(&data[at + offsetof(susp::ce_entry, offset)],
                                       static_cast<uint32_t>(where % SECTOR_SIZE));
                        uint32_t from =
                            static_cast<uint32_t>(at) + data[at + offsetof(susp::entry_header, length)];
                        uint32_t copy =
                            from < data.size() ? std::min<uint32_t>(ce_len, data.size() - from) : 0;
                        if (cont_index + ce_len > continuation.size())
                            continuation.resize(round_sector(cont_index + ce_len), 0);
                        if (copy) copies.push_back({from, cont_index, copy});
                        cont_index += ce_len;
                        cont_index += cont_index & 1;
                    });
                    for (const area_copy& c : copies) memcpy(&continuation[c.to], &data[c.from], c.bytes);
                }
                uint32_t in_record = std::min<uint32_t>(item->su_size, data.size());
                if (pos + in_record + 1 > size) size = round_sector(pos + in_record + 1);
                uint8_t* su = buffer.span(pos, in_record + 1);
                if (in_record == data.size())
                    data.copy_to(su);
                else
                    memcpy(su, data.data(), in_record);
                pos += in_record;
            }
            if (pos & 1) *buffer.span(pos++, 1) = 0;
            ctx.rock_ridge_bytes += item->su_total_size;
        }
        item->su_data.clear();
    }

    if (pos != dir->size) {
        warn(-1, "Unexpected directory length %lld expected: %d '%s'\n", static_cast<long long>(dir->size),
             static_cast<int>(pos), dir->leaf_name.c_str());
    }
    buffer.write(size, size, 1, true);
    ctx.written_extent += size / SECTOR_SIZE;
    if (cont_bytes > 0) {
        if (cont_index != dir->continuation_bytes) {
            warn(-1, "Continuation entry record length mismatch %d expected: %d.\n",
                 static_cast<int>(cont_index), static_cast<int>(dir->continuation_bytes));
        }
        image_write(continuation.data(), continuation.size(), 1, out, true);
        ctx.written_extent += continuation.size() / SECTOR_SIZE;
    }
}

const out_fragment path_table_fragment{reserve_path_tables, finalize_path_tables, emit_path_tables,
                                       "Path table"};
const out_fragment directory_tree_fragment{place_directories, nullptr, emit_directories, "Directory tree"};
const out_fragment dir_cleanup_fragment{cleanup_reserve, nullptr, cleanup_emit, "Directory tree cleanup"};

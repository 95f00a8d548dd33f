// The merge of the previous session's tree into the new one: a directory in
// both sessions is merged entry by entry (an unchanged file takes its old
// extent), old entries that match nothing join the new directory, and
// directories only in the previous session are adopted whole. The CL and PL
// links of the old relocated directories are aimed anew after placement.
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "base/iso_date.h"
#include "base/settings.h"
#include "format/iso_reader.h"
#include "format/susp.h"
#include "image/context.h"
#include "multisession/old_directory.h"
#include "multisession/session.h"
#include "tree/name_index.h"
#include "tree/node.h"
#include "tree/scan.h"

namespace {

bool is_dot_name(const std::string& name) { return name == "." || name == ".."; }

bool is_previous(const dir_node* dir) {
    return dir->self_item && dir->self_item->device == IDENT_PREV_SESSION;
}

std::string child_path(const std::string& path, const std::string& name) { return path + "/" + name; }

// The text an old entry's whole_name starts from: a new directory's leaf
// name, an adopted directory's whole name (which begins at a new one).
const std::string& name_base(const dir_node* dir) {
    return is_previous(dir) ? dir->whole_name : dir->leaf_name;
}

// The source paths of one directory's old entries: set_source_path with
// the path `prefix` (ending in "/") and the entry's name. The prefix is made
// and interned once for the directory and shared as is.
class old_source_prefix {
  public:
    old_source_prefix(tree_context& ctx, std::string prefix) : ctx_(ctx), prefix_(std::move(prefix)) {}
    void set(dir_item* item) {
        if (item->name.empty()) {
            set_source_path(ctx_, item, prefix_ + item->name);
            return;
        }
        if (!shared_) shared_ = ctx_.records.source_dirs.intern(prefix_);
        item->source.set_in(shared_);
    }

  private:
    tree_context& ctx_;
    const std::string prefix_;
    const char* shared_ = nullptr;
};

void push_entry(dir_node* dir, dir_item* item) {
    item->next = dir->entries;
    dir->entries = item;
    item->parent_dir = dir;
}

// Aims the location of the first entry of that signature (CL or PL) in the
// record's own System Use bytes.
void set_location(dir_item* item, char a, char b, uint32_t extent) {
    if (!item) return;
    su_bytes& su = item->su_data;
    size_t at = xa_record_skip(su);
    while (at + sizeof(susp::entry_header) <= su.size()) {
        uint8_t length = su[at + offsetof(susp::entry_header, length)];
        if (length < sizeof(susp::entry_header) || at + length > su.size()) return;
        if (su[at] == 'S' && su[at + 1] == 'T') return;
        if (su[at] == a && su[at + 1] == b && length >= sizeof(rrip::location_entry)) {
            iso_put_both32(&su[at + offsetof(rrip::location_entry, location)], extent);
            return;
        }
        at += length;
    }
}

// The location a CL entry of the record's System Use bytes names, or none.
std::optional<uint32_t> cl_location(multisession_state& ms, const dir_item* item, const std::string& path) {
    std::optional<uint32_t> location;
    // Packed bytes are the usual Rock Ridge set: no CL, RE or entry of
    // another version among them (tree/su_bytes.h).
    if (item->su_data.empty() || item->su_data.packed()) return location;
    walk_old_system_use(ms, item->su_data, item, path, [&](std::span<const uint8_t> e) {
        if (e[0] == 'C' && e[1] == 'L' && e.size() >= sizeof(rrip::location_entry))
            location = iso_get_lsb32(&e[offsetof(rrip::location_entry, location)]);
        return !location;
    });
    return location;
}

bool has_re(multisession_state& ms, const dir_item* item, const std::string& path) {
    bool found = false;
    if (item->su_data.empty() || item->su_data.packed()) return false;
    walk_old_system_use(ms, item->su_data, item, path, [&](std::span<const uint8_t> e) {
        found = e[0] == 'R' && e[1] == 'E';
        return !found;
    });
    return found;
}

class merger {
  public:
    merger(image_context& ctx, multisession_state& ms) : ctx_(ctx), ms_(ms) {}

    int merge(dir_node* dir, const iso9660::directory_record_header& record, const std::string& path,
              uint32_t depth) {
        if (depth > ms_.max_depth) damaged_session(path, "it lies deeper than any directory tree can");
        old_directory old = read_old_directory(ctx_, ms_, record, path);
        if (old.entries.empty()) return 0;

        // The relocation directory of the root is merged last, once every
        // relocated directory has met its old self through its placeholder.
        bool relocations = dir == ctx_.reloc_dir;
        std::vector<dir_item*> order;
        dir_item* last = nullptr;
        for (dir_item* entry = dir->entries; entry; entry = entry->next) {
            if (ctx_.reloc_dir && entry == ctx_.reloc_dir->self_item && dir == ctx_.root_dir)
                last = entry;
            else
                order.push_back(entry);
        }
        if (last) order.push_back(last);
        // Relocated directories pair by their placeholders, never by name:
        // two of them may have the same name.
        auto looks = [&](const dir_item* entry) {
            return !is_dot_name(entry->name) && !(relocations && entry->moved_from());
        };
        // The k-th new entry of a name takes the k-th old one in record
        // order. The new names are hashed, seldom more than a few, and the
        // old entries, often many more, only looked up.
        struct wanted {
            size_t count = 0, taken = 0;
            std::vector<size_t> old;
        };
        std::unordered_map<std::string_view, wanted> by_name;
        for (dir_item* entry : order)
            if (looks(entry)) ++by_name[entry->name].count;
        for (size_t i = 0; i < old.entries.size(); ++i) {
            if (is_dot_name(old.entries[i]->name)) continue;
            auto found = by_name.find(old.entries[i]->name);
            if (found != by_name.end() && found->second.old.size() < found->second.count)
                found->second.old.push_back(i);
        }
        for (dir_item* entry : order) {
            if (!looks(entry)) continue;
            wanted& w = by_name.find(entry->name)->second;
            if (w.taken == w.old.size()) continue;
            dir_item* previous = old.entries[w.old[w.taken]];
            old.entries[w.old[w.taken++]] = nullptr;
            if (entry->is_directory_record() || (entry->item_flags & ITEM_RELOC_PLACEHOLDER)) {
                dir_node* sub = subdirectory(dir, entry);
                // A placeholder stands for the old relocated directory its CL names.
                std::optional<uint32_t> relocated;
                if (!previous->is_directory_record() && sub) relocated = cl_location(ms_, previous, path);
                if (relocated && !ms_.merged_relocations.contains(*relocated)) {
                    ms_.merged_relocations.insert(*relocated);
                    if (merge(sub, relocated_record(*relocated, path), child_path(path, previous->name),
                              depth + 1) < 0)
                        return -1;
                    continue;
                }
                // Any other old entry that is no directory is dropped, never read as one.
                if (!previous->is_directory_record()) continue;
                if (sub &&
                    merge(sub, previous->iso_record.header, child_path(path, previous->name), depth + 1) < 0)
                    return -1;
            } else if (!match_file(entry, previous, path)) {
                return -1;
            }
        }
        leftovers(dir, old.entries, path, depth);
        return 1;
    }

  private:
    image_context& ctx_;
    multisession_state& ms_;

    // The record of an old relocated directory at `extent`, from its "."
    // (RRIP 1.12 4.1.5.1: CL names only the location).
    iso9660::directory_record_header relocated_record(uint32_t extent, const std::string& path) {
        std::vector<uint8_t> first = read_old_sectors(ms_, extent, 1);
        auto records = iso9660::parse_directory(first);
        if (!records || records->empty() || !records->front().is_dot())
            damaged_session(
                path, "a CL entry names sector " + std::to_string(extent) + ", which holds no directory");
        iso9660::directory_record_header header = records->front().header;
        header.extent_location.set(extent);
        return header;
    }

    // The new directory of an entry: its child, or for a relocated deep
    // directory, the child of the relocation directory it moved to.
    dir_node* subdirectory(dir_node* dir, dir_item* entry) {
        if (!(entry->item_flags & ITEM_RELOC_PLACEHOLDER)) return child_with_item(ctx_, dir, entry);
        if (!ctx_.reloc_dir) return nullptr;
        for (dir_node* k = ctx_.reloc_dir->first_child; k; k = k->next_sibling)
            if (k->self_item && k->self_item->moved_from() == entry) return k;
        return nullptr;
    }

    // Compares a new file with the old entry of its name: its type and time
    // stamps in the old Rock Ridge entries, its size and recording date. An
    // unchanged file takes the old extent. False on failure.
    bool match_file(dir_item* entry, dir_item* previous, const std::string& path) {
        struct stat st;
        if (read_source_status(ctx_, entry->whole_name(), st, false) != 0) return false;
        bool changed = previous->is_directory_record(), other_type = changed, bad = false;
        if (!previous->su_data.empty()) {
            walk_old_system_use(ms_, previous->su_data, previous, path, [&](std::span<const uint8_t> e) {
                if (!rr_version_ok(e)) {
                    bad = true;
                    return false;
                }
                if (e[0] == 'P' && e[1] == 'X' && e.size() >= 12) {
                    if ((iso_get_lsb32(&e[offsetof(rrip::px_entry, file_mode)]) & 0xF000) !=
                        (st.st_mode & 0xF000))
                        changed = other_type = true;
                } else if (e[0] == 'T' && e[1] == 'F' && e.size() >= 5) {
                    uint8_t flags = e[offsetof(rrip::tf_entry, flags)];
                    size_t at = offsetof(rrip::tf_entry, modify);
                    uint8_t date[7];
                    // Only the short form is compared; a long one counts as changed.
                    if (flags & rrip::TF_LONG_FORM) changed = true;
                    for (auto [bit, when] :
                         {std::pair{rrip::TF_CREATION, st.st_ctime}, {rrip::TF_MODIFY, st.st_mtime}}) {
                        if (changed || !(flags & bit)) continue;
                        iso_date7(date, when, ctx_.clock.zone());
                        if (at + 7 > e.size() || std::memcmp(&e[at], date, 7) != 0) changed = true;
                        at += 7;
                    }
                }
                return true;
            });
        }
        if (bad) return false;
        if (!other_type) entry->item_flags |= ITEM_REUSE_PREV;
        const auto& old_header = previous->iso_record.header;
        if (!changed && previous->data_size == entry->data_size &&
            std::memcmp(old_header.recording_date, entry->iso_record.header.recording_date,
                        sizeof old_header.recording_date) == 0) {
            check_data(previous, path);
            entry->iso_record.header.extent_location.set(previous->start_sector);
            entry->start_sector = previous->start_sector;
            entry->item_flags |= ITEM_REUSE_PREV;
        }
        previous->su_data.clear();
        return true;
    }

    // Old data must lie in the previous session, before the new one starts.
    void check_data(const dir_item* item, const std::string& path) {
        if (item->is_directory_record() || item->data_size <= 0) return;
        uint64_t end = uint64_t{item->start_sector} + (uint64_t(item->data_size) + 2047) / 2048;
        // Sector 0 holds no file: data there would be copied from a source that does not exist.
        if (item->start_sector == 0)
            damaged_session(path, "file '" + item->name + "' has data but no extent");
        auto where = [&] {
            return "file '" + item->name + "' has data up to sector " + std::to_string(end - 1);
        };
        if (!ctx_.settings.check_session && end > ctx_.new_session_sector)
            damaged_session(path, where() + ", where the new session starts at " +
                                      std::to_string(ctx_.new_session_sector));
        std::optional<uint64_t> sectors = ms_.source ? ms_.source->sector_count() : std::nullopt;
        if (sectors && end > *sectors)
            damaged_session(path, where() + ", beyond the end of the previous session's medium at " +
                                      std::to_string(*sectors));
        if (end > ms_.old_volume_end)
            damaged_session(path, where() + ", beyond the end of the previous session at " +
                                      std::to_string(ms_.old_volume_end));
        if (end > ms_.data_end) {
            ms_.data_end = end;
            // Files mostly lie in record order: the file is noted, and its
            // name made only for the message that may need it.
            ms_.data_end_item = item;
            if (ms_.data_end_path != path) ms_.data_end_path = path;
        }
    }

    // Notes the CL and RE records of an old entry that joins the tree.
    void scan_relocations(dir_item* item, const std::string& path) {
        if (item->su_data.empty() || item->su_data.packed()) return;
        walk_old_system_use(ms_, item->su_data, item, path, [&](std::span<const uint8_t> e) {
            rr_version_ok(e);
            if (e[0] == 'C' && e[1] == 'L' && e.size() >= sizeof(rrip::location_entry))
                ms_.cl_list.emplace_back(iso_get_lsb32(&e[offsetof(rrip::location_entry, location)]), item);
            else if (e[0] == 'R' && e[1] == 'E')
                ms_.re_list.emplace_back(item->start_sector, item);
            return true;
        });
    }

    void leftovers(dir_node* dir, std::vector<dir_item*>& entries, const std::string& path, uint32_t depth) {
        const run_settings& settings = ctx_.settings;
        dir_item* table = nullptr;
        old_source_prefix prefix(ctx_, name_base(dir) + "/");
        for (dir_item* item : entries) {
            if (!item) continue;
            prefix.set(item);
            // An old relocated directory merged through its placeholder.
            if (item->is_directory_record() && ms_.merged_relocations.contains(item->start_sector) &&
                has_re(ms_, item, path))
                continue;
            if (item->is_directory_record()) {
                if (!is_dot_name(item->name)) adopt(item, dir, child_path(path, item->name), depth + 1);
                continue;
            }
            if (item->name == settings.table_name && !table) {
                table = item;
                continue;
            }
            check_data(item, path);
            scan_relocations(item, path);
            push_entry(dir, item);
        }
        if (!table) return;
        // The old table still tells the truth only when every entry is an old one.
        bool all_old = true, clash = false;
        for (dir_item* item = dir->entries; item; item = item->next) {
            if (is_dot_name(item->name)) continue;
            if (item->name == settings.table_name)
                clash = true;
            else if (!(item->item_flags & ITEM_REUSE_PREV))
                all_old = false;
        }
        if (!all_old) return;
        if (clash) {
            message("Should never get here\n");
            for (dir_item* item = dir->entries; item; item = item->next)
                if (item->name == settings.table_name)
                    item->iso_record.header.extent_location.set(table->start_sector);
            return;
        }
        check_data(table, path);
        push_entry(dir, table);
    }

    void adopt(dir_item* entry, dir_node* parent, const std::string& path, uint32_t depth) {
        if (depth > ms_.max_depth) damaged_session(path, "it lies deeper than any directory tree can");
        dir_node* dir = new_dir_node(ctx_, parent, name_base(parent) + "/" + entry->name);
        dir->self_item = entry;
        old_directory old = read_old_directory(ctx_, ms_, entry->iso_record.header, path);
        if (!old.entries.empty())
            message("merge %d %s\n", static_cast<int>(old.entries.size()), dir->whole_name.c_str());
        bool dot_kept = false, dotdot_kept = false;
        old_source_prefix prefix(ctx_, dir->whole_name + "/");
        for (dir_item*& item : old.entries) {
            item->item_flags |= ITEM_REUSE_PREV;
            if (item->is_directory_record()) {
                bool dot = item->name == "." && !dot_kept, dotdot = item->name == ".." && !dotdot_kept;
                if (!dot && !dotdot) {
                    if (is_dot_name(item->name)) item = nullptr;
                    continue;
                }
                item->iso_record.header.extent_location.set(0);
                dir->dir_state |= dot ? DIR_DOT_ADDED : DIR_DOTDOT_ADDED;
                (dot ? dot_kept : dotdot_kept) = true;
            } else {
                check_data(item, path);
            }
            scan_relocations(item, path);
            prefix.set(item);
            push_entry(dir, item);
            item = nullptr;
        }
        scan_relocations(entry, path);
        if (!ms_.re_list.empty() && ms_.re_list.back().second == entry) ms_.relocated_dirs[entry] = dir;
        entry->iso_record.header.extent_location.set(0);
        push_entry(parent, entry);
        leftovers(dir, old.entries, path, depth);
    }
};

}  // namespace

int merge_session(image_context& ctx, multisession_state& ms, dir_node* dir,
                  const iso9660::directory_record_header& old) {
    merger m(ctx, ms);
    return m.merge(dir, old, "", 0);
}

void merge_previous_session(image_context& ctx, multisession_state& ms) {
    if (merge_session(ctx, ms, ctx.root_dir, ms.old_root) < 0) fatal(-1, "Cannot merge previous session.\n");
    ctx.name_indexes.clear();
    // One read at the end of the data the merged tree points at: a source
    // that lacks it fails here, before anything is written.
    if (ms.data_end > 0) {
        try {
            read_old_sectors(ms, ms.data_end - 1, 1);
        } catch (const fatal_exit&) {
            std::string name = ms.data_end_path + "/" + ms.data_end_item->name;
            warn(-1, "Previous session file '%s' has data beyond the end of '%s'.\n", name.c_str(),
                 ctx.settings.merge_image ? ctx.settings.merge_image->c_str() : "");
            throw;
        }
    }
    ms.source.reset();
    std::vector<uint8_t>().swap(ms.cached_bytes);
    ms.directory_bytes.release();

    // RRIP 1.12 4.1.5: each relocated directory with the placeholder whose
    // CL names its old extent.
    std::unordered_map<uint32_t, dir_item*> placeholders;
    for (auto it = ms.cl_list.rbegin(); it != ms.cl_list.rend(); ++it) placeholders[it->first] = it->second;
    for (const auto& [extent, relocated] : ms.re_list) {
        auto found = placeholders.find(extent);
        auto dir = ms.relocated_dirs.find(relocated);
        if (found == placeholders.end() || dir == ms.relocated_dirs.end()) continue;
        dir_item* placeholder = found->second;
        dir_node* moved = dir->second;
        // Without a relocation directory of its own, the new session takes
        // the old one (a directory of the root that holds relocated ones).
        if (!ctx.reloc_dir && moved->parent && moved->parent->parent == ctx.root_dir &&
            is_previous(moved->parent)) {
            ctx.reloc_dir = moved->parent;
            ctx.reloc_dir->dir_state |= DIR_NO_JOLIET;
            ctx.reloc_dir->self_item->item_flags |= ITEM_NO_JOLIET;
        }
        if (moved->parent == ctx.reloc_dir) {
            // Linked as the new session's own relocated directories are.
            relocated->set_moved_from(placeholder);
            relocated->parent_dir = placeholder->parent_dir;
            placeholder->item_flags |= ITEM_RELOC_PLACEHOLDER;
        } else {
            ms.relocations.push_back({relocated, moved, placeholder});
        }
    }
    ms.cl_list.clear();
    ms.re_list.clear();
    ms.relocated_dirs.clear();

    // Old files lie before the new directories, so a reader that goes front
    // to back (libarchive) names each as soon as its directory is read: the
    // relocated directories go last, behind the CL entries that place them.
    dir_node* root = ctx.root_dir;
    if (ctx.reloc_dir && ctx.reloc_dir->parent == root && ctx.reloc_dir->next_sibling) {
        dir_node** link = &root->first_child;
        while (*link != ctx.reloc_dir) link = &(*link)->next_sibling;
        *link = ctx.reloc_dir->next_sibling;
        dir_node* last = *link;
        while (last->next_sibling) last = last->next_sibling;
        last->next_sibling = ctx.reloc_dir;
        ctx.reloc_dir->next_sibling = nullptr;
        root->last_child = ctx.reloc_dir;
    }
}

void relink_old_relocations(multisession_state& ms) {
    for (const old_relocation& r : ms.relocations) {
        if ((r.relocated_dir->dir_state & DIR_NO_ISO) || !r.placeholder->parent_dir) continue;
        for (dir_item* item = r.relocated_dir->entries; item; item = item->next)
            if (item->name == "..") set_location(item, 'P', 'L', r.placeholder->parent_dir->extent);
        set_location(r.placeholder, 'C', 'L', r.relocated_dir->extent);
    }
}

void drop_previous_entry(tree_context& ctx, const std::string& path) {
    dir_item* item = search_tree_file(ctx.root_dir, path);
    if (item && item->device == IDENT_PREV_SESSION && !item->is_directory_record() && item->parent_dir)
        unlink_dir_item(ctx, item->parent_dir, item);
}

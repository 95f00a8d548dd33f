// The scanner's Apple hooks: companion names left out, resource forks
// inserted ahead of their files, mac_info records made and filled, and the
// Apple data the System Use builder and the Joliet writer read.
#include "apple/views.h"

#include <sys/stat.h>

#include <cstring>

#include "apple/apple.h"
#include "apple/names.h"
#include "base/diag.h"
#include "base/settings.h"
#include "image/context.h"
#include "tree/match.h"
#include "tree/name.h"
#include "tree/node.h"
#include "tree/scan.h"

namespace {

// Joins the tree scan to the Apple data of its entries through the hooks connect_apple_views
// installs. prepare_entry finds a file's resource fork and inserts it ahead of the file;
// entry_data then meets that fork as the next list item and lets both entries share one mac_info.
// The later stages, directory_data and file_data, complete that record and the names, so
// entry_data has to come before them. The System Use and Joliet hooks only read the finished
// record.
bool is_dot(const std::string& name) { return name == "." || name == ".."; }

int prepare_entry(tree_context& ctx, apple_state& st, dir_node* dir, const std::string& path,
                  const std::string& name, int fork_kind, const struct stat& own) {
    const run_settings& settings = ctx.settings;
    // A nonzero fork_kind marks an entry that is itself a fork; looking for a companion of it
    // would be pointless.
    if (fork_kind != 0 || is_dot(name)) return 0;
    if (settings.hfs && (matches(ctx, name.c_str(), pattern_list::hide_hfs) ||
                         matches(ctx, path.c_str(), pattern_list::hide_hfs))) {
        if (settings.verbose_level > 1) message("Hidden from HFS tree: %s\n", path.c_str());
        // entry_data tests for this value and then makes no mac_info, which keeps the later file
        // stage from touching the entry.
        return apple_hidden_from_hfs;
    }
    if (!S_ISREG(own.st_mode)) return 0;
    std::string fork;
    int kind = find_resource_file(ctx, st, path, fork);
    if (kind == TYPE_NONE) return 0;
    // Only a plain regular file with data becomes the fork entry.
    struct stat followed, self;
    // stat alone would follow a symbolic link and lstat alone would not show its target, so both
    // must report a regular file.
    if (stat(fork.c_str(), &followed) == 0 && lstat(fork.c_str(), &self) == 0 && S_ISREG(followed.st_mode) &&
        S_ISREG(self.st_mode) && followed.st_size > 0)
        insert_entry(ctx, dir, fork, name, kind);
    // The kind is returned even when no fork entry was inserted, so that entry_data still records
    // which format the companion has.
    return kind;
}

void entry_data(tree_context& ctx, dir_item* item, int fork_kind, int found_kind, const struct stat& own,
                const std::string& name) {
    if (found_kind == apple_hidden_from_hfs) return;
    // The fork passes through here before its file does, and sets the associated flag that the
    // next branch looks for when the file's turn comes.
    if (fork_kind != 0) {
        item->iso_record.header.file_flags |= ISO_FLAG_ASSOCIATED;
        item->set_hfs_file_kind(fork_kind);
        item->item_flags |= ITEM_NO_JOLIET;
    } else if (found_kind > 0 && item->next &&
               (item->next->iso_record.header.file_flags & ISO_FLAG_ASSOCIATED) &&
               !item->next->assoc_item()) {
        item->set_assoc_item(item->next);
        // Sharing the record brings both sizes together: a 300-byte fork file and a 1000-byte data
        // file leave rsrc_size 300 and data_size 1000 in one mac_info. The file comes second, so
        // its dates replace those the fork set.
        item->mac = item->next->mac;
        item->set_hfs_file_kind(item->next->hfs_file_kind());
    } else {
        item->set_hfs_file_kind(found_kind);
    }
    if (is_dot(name)) return;
    // Only an entry that did not take over its fork's record needs a new one.
    if (!item->mac) item->mac = new_mac_info(ctx);
    mac_info& m = *item->mac;
    if (fork_kind != 0)
        m.rsrc_size = static_cast<uint32_t>(own.st_size);
    else
        m.data_size = static_cast<uint32_t>(own.st_size);
    // The change time moves whenever the tree is copied: a reproducible
    // image takes the modification time for the creation date instead.
    m.created = ctx.clock.fixed ? own.st_mtime : own.st_ctime;
    m.modified = own.st_mtime;
}

// Completes a directory's mac_info. An empty path has no source directory to read, so the name
// comes from the item itself, and an existing record keeps its times. Other directories need the
// record entry_data made and are left alone without one.
void directory_data(tree_context& ctx, apple_state& st, dir_item* item, const std::string& path,
                    const struct stat& followed) {
    if (path.empty()) {
        // A directory the graft made up: the made-up times and its name.
        if (!item->mac) {
            item->mac = new_mac_info(ctx);
            item->mac->created = followed.st_ctime;
            item->mac->modified = followed.st_mtime;
        }
        unix_to_hfs_name(ctx.charsets, item->name, item->mac->hfs_name);
    } else {
        if (!item->mac || !item->is_directory_record()) return;
        read_dir_info(ctx, st, path, item->name, item);
    }
    // Runs last because the ISO name is derived from the HFS name that either branch has just
    // filled in.
    if (ctx.settings.mac_name) map_iso_name(ctx, item->mac->hfs_name, item, true);
}

// Needs an item with a mac_info, which file_data checks before calling. It runs after the name
// mapping, so the ISO name shown is the mapped one.
void print_file_info(const dir_item* item) {
    const mac_info& m = *item->mac;
    message("Name: %s\n", item->whole_name().c_str());
    message("\tFile type: %s\n", apple_format_description(item->hfs_file_kind()));
    message("\tHFS Name: %s\n", m.hfs_name);
    message("\tISO Name: %s\n", item->iso_record.name_text());
    message("\tCREATOR: %s\n", m.file_creator);
    message("\tTYPE:\t%s\n", m.file_type);
}

// Completes a file once entry_data has given it a mac_info: reads its Apple information, settles
// its ISO name, then brings the fork into line or drops it. Fork entries return at once, since
// they are handled together with the file that owns them.
void file_data(tree_context& ctx, apple_state& st, dir_item* item, const std::string& path, int fork_kind,
               const struct stat& own) {
    const run_settings& settings = ctx.settings;
    if (fork_kind != 0 || !item->mac) return;
    if (S_ISREG(own.st_mode)) {
        read_file_info(ctx, st, path, item->name, item);
        if (settings.mac_name) map_iso_name(ctx, item->mac->hfs_name, item, false);
        if (settings.verbose_level > 2) print_file_info(item);
        // An associated file carries the same identifier as its main file. The copy must follow
        // map_iso_name, or the fork would keep the name from before the mapping.
        if (dir_item* fork = item->assoc_item()) {
            fork->iso_record.name = item->iso_record.name;
            fork->iso_record.header.file_id_length = item->iso_record.header.file_id_length;
            fork->name_priority = item->name_priority;
        }
        // HFS files never share data as hard links do.
        if (settings.hfs) item->inode = item->device = IDENT_NONE;
    } else if (!item->is_directory_record()) {
        // Links, devices and other special files have no Macintosh side, so they lose their
        // record; a relocation placeholder keeps it.
        if (!(item->item_flags & ITEM_RELOC_PLACEHOLDER)) item->mac = nullptr;
    }

    dir_item* fork = item->assoc_item();
    if (!fork) return;
    if (fork->data_size == 0) {
        // An empty fork is no fork: it is the entry's list successor.
        if (item->next == fork) unlink_dir_item(ctx, item->parent_dir, fork);
        item->set_assoc_item(nullptr);
        return;
    }
    // Done here and not when the fork was inserted, because finder_data takes type, creator and
    // flags from the shared record, which read_file_info has only now filled. When the fork's
    // status cannot be read, this step is skipped without a message.
    if (settings.apple && ctx.scan_services.build_system_use) {
        struct stat attributes;
        if (read_source_status(ctx, fork->whole_name(), attributes, false) == 0)
            ctx.scan_services.build_system_use(ctx, fork->whole_name(), fork->name, fork, attributes,
                                               su_request::none);
    }
}

// Copies exactly four bytes of each code, without a terminating NUL. Without a mac_info it returns
// false and leaves out unchanged.
bool finder_data(const dir_item& item, finder_entry_data& out) {
    if (!item.mac) return false;
    std::memcpy(out.file_type.data(), item.mac->file_type, 4);
    std::memcpy(out.file_creator.data(), item.mac->file_creator, 4);
    out.finder_flags = item.mac->finder_flags;
    return true;
}

std::string hfs_name(const dir_item& item) { return item.mac ? item.mac->hfs_name : std::string(); }

// The pointer leads into the item's mac_info, so it is good only as long as that record; null
// means the item has no HFS name to offer.
const char* joliet_hfs_name(const dir_item* item) { return item->mac ? item->mac->hfs_name : nullptr; }

}  // namespace

void connect_apple_views(image_context& ctx, apple_state& st) {
    scan_hooks& hooks = ctx.scan_services;
    hooks.is_companion = [&st](tree_context&, dir_node*, const std::string&, const std::string& name) {
        return hfs_exclude(st, name);
    };
    hooks.prepare_entry = [&st](tree_context& c, dir_node* dir, const std::string& path,
                                const std::string& name, int fork_kind, const struct stat& own) {
        return prepare_entry(c, st, dir, path, name, fork_kind, own);
    };
    hooks.finish_entry = [&st](tree_context& c, scan_hooks::apple_stage stage, dir_item* item,
                               const std::string& path, int fork_kind, int found_kind,
                               const struct stat& followed, const struct stat& own) {
        switch (stage) {
            case scan_hooks::apple_entry_data:
                entry_data(c, item, fork_kind, found_kind, own, item->name);
                break;
            case scan_hooks::apple_directory_data:
                directory_data(c, st, item, path, followed);
                break;
            case scan_hooks::apple_file_data:
                file_data(c, st, item, path, fork_kind, own);
                break;
        }
    };
    hooks.release_finder_list = [&st](tree_context&, dir_node* dir) {
        st.finder_lists.erase(dir);
        // The list has just been erased from the map, so the directory must not keep a pointer to
        // it.
        dir->finder_list = nullptr;
    };
    // These are plain functions without st, because everything they need is already in the item's
    // mac_info.
    ctx.su_hooks.finder_data = finder_data;
    ctx.su_hooks.hfs_name = hfs_name;
    ctx.joliet_hfs_name_hook = joliet_hfs_name;
}

void read_root_info(image_context& ctx, apple_state& st, const std::string& file, dir_item* root_self,
                    dir_node* root) {
    set_root_info(ctx, st, file, root_self, root);
}

// Scanning of source trees into the image tree. Every source object is read
// twice: followed (S, what a symbolic link points to) and not followed (L, the
// object itself); which of the two decides what is said at each step below.
#include "tree/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "base/iso_date.h"
#include "base/settings.h"
#include "tree/complete.h"
#include "tree/context.h"
#include "tree/hash.h"
#include "tree/match.h"
#include "tree/name.h"
#include "tree/name_index.h"
#include "tree/node.h"
#include "tree/status.h"
#include "tree/status_prefetch.h"

namespace {

// A source path built during a scan never exceeds this many characters.
constexpr size_t max_path = 4096;
// A path-list line gives at most this many characters in one piece.
constexpr int max_list_line = 8193;

bool is_dot_name(const std::string& name) { return name == "." || name == ".."; }

bool rr_or_xa(const run_settings& settings) { return settings.rock_ridge || settings.xa_records; }

void rationalize(const tree_context& ctx, struct stat& st) {
    if (ctx.scan_services.rationalize_status) ctx.scan_services.rationalize_status(ctx.settings, st);
}

void build_su(tree_context& ctx, const std::string& path, const std::string& name, dir_item* item,
              const struct stat& st, su_request requests) {
    if (rr_or_xa(ctx.settings) && ctx.scan_services.build_system_use)
        ctx.scan_services.build_system_use(ctx, path, name, item, st, requests);
}

void set_data_length(dir_item* item, uint64_t size) {
    item->iso_record.header.data_length.set(uint32_t(size));
}

void set_volume_seq(const run_settings& settings, dir_item* item) {
    item->iso_record.header.volume_sequence_number.set(uint32_t(settings.volume_seq_number));
}

// Ends the run with status 1, the status of a bad pathspec, after the message
// the caller printed.
[[noreturn]] void end_run_status_1() {
    std::fflush(stderr);
    throw fatal_exit{1};
}

// The graft separator: the first "=" that is not the first character and not
// directly after a backslash.
size_t find_separator(const std::string& pathspec) {
    for (size_t i = 1; i < pathspec.size(); ++i)
        if (pathspec[i] == '=' && pathspec[i - 1] != '\\') return i;
    return std::string::npos;
}

// "\=" gives "=", "\\" gives "\", any other "\c" stays as it is, and a
// backslash at the very end is dropped.
std::string unescape(const run_settings& settings, const std::string& in) {
    if (settings.debug_trace) message("FROM: '%s'\n", in.c_str());
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
        } else if (i + 1 < in.size()) {
            char next = in[++i];
            if (next != '=' && next != '\\') out += '\\';
            out += next;
        }
    }
    if (settings.debug_trace) message("ESC:  '%s'\n", out.c_str());
    return out;
}

int source_status(const run_settings& settings, const std::string& path, struct stat& st) {
    return settings.follow_links ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
}

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

// A source directory held open while its entries are read, so that each
// entry is looked up from the directory (fstatat and the like) instead of by
// its whole path. Deep trees would run out of descriptors if every level kept
// one, so only the outermost levels do; deeper ones are read by path.
class source_directory {
  public:
    // Most a run keeps open at once.
    static constexpr int most_open = 256;

    explicit source_directory(tree_context& ctx) : ctx_(ctx) {}
    ~source_directory() {
        if (fd_ >= 0) {
            ::close(fd_);
            --ctx_.open_scan_directories;
        }
    }
    source_directory(const source_directory&) = delete;
    source_directory& operator=(const source_directory&) = delete;

    // All names of the directory, read before any of them is inserted so
    // that no directory stream stays open while subdirectories are scanned,
    // and the directory's identity. Returns 0 or the error of opening. A
    // read that fails ends the run wherever it happens: the entries after it
    // would be missing from an image that looks complete. Then the
    // directory is held open for its entries, while few are.
    int read_names(const std::string& path, std::vector<std::string>& names) {
        std::unique_ptr<DIR, dir_closer> d(opendir(path.c_str()));
        if (!d) return errno;
        struct stat st;
        if (fstat(dirfd(d.get()), &st) == 0) identity_ = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
        for (;;) {
            errno = 0;
            struct dirent* e = readdir(d.get());
            if (!e) {
                if (errno == 0) break;
                fatal_errno("Unable to read all of directory %s\n", path.c_str());
            }
            names.emplace_back(e->d_name);
        }
        // The stream's own descriptor, kept past the stream: no second
        // lookup of the path.
        if (ctx_.open_scan_directories < most_open) {
            fd_ = fcntl(dirfd(d.get()), F_DUPFD_CLOEXEC, 0);
            if (fd_ >= 0) ++ctx_.open_scan_directories;
        }
        return 0;
    }

    // The listing a reader made ahead, taken as read_names would have read
    // it; a descriptor, when one is wanted, is opened from the parent's
    // under the entry's name.
    int take_names(const std::string& path, early_listing& listing, int parent_fd, const std::string& name,
                   std::vector<std::string>& names) {
        if (listing.open_errno != 0) return listing.open_errno;
        if (listing.read_errno != 0) {
            errno = listing.read_errno;
            fatal_errno("Unable to read all of directory %s\n", path.c_str());
        }
        names = std::move(listing.names);
        listing.release();
        if (listing.identity_known) identity_ = {listing.device, listing.inode};
        // Entries whose first look found neither a link nor a failure need
        // nothing more of the directory: it is opened only for the others,
        // and for a batch of its own.
        bool plain = listing.statuses.size() == names.size() && names.size() < status_readers::least_entries;
        for (const early_status& e : listing.statuses)
            plain = plain && e.own_errno == 0 && !S_ISLNK(e.own.st_mode);
        if (!plain && ctx_.open_scan_directories < most_open) {
            // A parent whose entries needed no descriptor has none: the
            // directory is then opened by its path.
            constexpr int flags = O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC;
            fd_ = parent_fd >= 0 ? openat(parent_fd, name.c_str(), flags) : ::open(path.c_str(), flags);
            if (fd_ >= 0) ++ctx_.open_scan_directories;
        }
        return 0;
    }

    // The descriptor entries are looked up from, or -1 (look them up by path).
    int fd() const { return fd_; }
    // The directory's (device, inode), when its status could be read.
    const std::optional<std::pair<uint64_t, uint64_t>>& identity() const { return identity_; }

  private:
    tree_context& ctx_;
    int fd_ = -1;
    std::optional<std::pair<uint64_t, uint64_t>> identity_;
};

std::string type_name(mode_t mode) {
    mode_t type = mode & S_IFMT;
    if (type == 0) return "unallocated";
    char buf[32];
    std::snprintf(buf, sizeof buf, "octal '%o'", unsigned(type));
    return buf;
}

// at_fd and at_name reach the object from its directory when at_fd is not -1.
std::string table_line_for(const std::string& path, const std::string& name, const struct stat& own,
                           int at_fd, const char* at_name) {
    char buf[64];
    switch (own.st_mode & S_IFMT) {
        case S_IFDIR:
            return "D\t" + name + "\n";
        case S_IFBLK:
        case S_IFCHR:
            std::snprintf(buf, sizeof buf, "\t%lu %lu\n", (unsigned long)((own.st_rdev >> 8) & 0xFF),
                          (unsigned long)(own.st_rdev & 0xFF));
            return (S_ISBLK(own.st_mode) ? "B\t" : "C\t") + name + buf;
        case S_IFIFO:
            return "P\t" + name + "\n";
        case S_IFSOCK:
            return "S\t" + name + "\n";
        case S_IFLNK: {
            std::string target(max_path, '\0');
            ssize_t n = at_fd >= 0 ? readlinkat(at_fd, at_name, target.data(), target.size())
                                   : readlink(path.c_str(), target.data(), target.size());
            target.resize(n > 0 ? size_t(n) : 0);
            return "L\t" + name + "\t" + target + "\n";
        }
        default:
            return "F\t" + name + "\n";
    }
}

// The image path of a graft point, walked from the root: each component makes
// or reuses a directory. Returns the target directory and sets chosen_name to
// a last component without "/". Climbing above the root is refused: there is
// no directory there to put anything in.
dir_node* walk_image_path(tree_context& ctx, const std::string& pathspec, std::string& image,
                          std::string& chosen_name) {
    dir_node* current = ctx.root_dir;
    size_t pos = 0;
    for (;;) {
        for (;;) {
            if (image.compare(pos, 2, "./") == 0) {
                pos += 2;
            } else if (pos < image.size() && image[pos] == '/') {
                ++pos;
            } else if (image.compare(pos, 3, "../") == 0) {
                if (current == ctx.root_dir) {
                    warn(-1, "Invalid graft point '%s': the image path climbs above the image root.\n",
                         pathspec.c_str());
                    end_run_status_1();
                }
                current = current->parent;
                pos += 2;
            } else {
                break;
            }
        }
        size_t slash = image.find('/', pos);
        if (slash == std::string::npos) {
            chosen_name = image.substr(pos);
            return current;
        }
        std::string so_far = image.substr(0, slash);
        if (ctx.settings.debug_trace)
            message("GRAFT Point:'%s' in '%s : %s' (%s)\n", image.substr(pos, slash - pos).c_str(),
                    current->whole_name.c_str(), current->leaf_name.c_str(), so_far.c_str());
        current = find_or_create_dir(ctx, current, so_far, nullptr, true);
        pos = slash + 1;
    }
}

}  // namespace

std::string pathspec_source_part(const run_settings& settings, const std::string& pathspec, bool graft_mode) {
    if (!graft_mode) return pathspec;
    size_t sep = find_separator(pathspec);
    return unescape(settings, sep == std::string::npos ? pathspec : pathspec.substr(sep + 1));
}

int read_source_status(const tree_context& ctx, const std::string& path, struct stat& st, bool follow) {
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return errno;
    rationalize(ctx, st);
    return 0;
}

void enter_source_identity(tree_context& ctx, const std::string& source_path) {
    struct stat st;
    if (stat(source_path.c_str(), &st) == 0) dir_cache_add(ctx, st.st_dev, st.st_ino);
}

dir_node* create_root_dir(tree_context& ctx, dir_item* self_item) {
    dir_node* root = find_or_create_dir(ctx, nullptr, std::string(), self_item, false);
    self_item->parent_dir = root;
    return root;
}

void graft_dir(tree_context& ctx, const std::string& pathspec, bool graft_mode) {
    const run_settings& settings = ctx.settings;
    dir_node* target = ctx.root_dir;
    std::string chosen_name;
    std::string source;
    size_t sep = graft_mode ? find_separator(pathspec) : std::string::npos;
    if (!graft_mode) {
        source = pathspec;
    } else if (sep == std::string::npos) {
        source = unescape(settings, pathspec);
    } else {
        std::string image = unescape(settings, pathspec.substr(0, sep));
        source = unescape(settings, pathspec.substr(sep + 1));
        for (bool changed = true; changed;) {
            changed = false;
            while (image.compare(0, 2, "./") == 0) image.erase(0, 2), changed = true;
            while (!image.empty() && image[0] == '/') image.erase(0, 1), changed = true;
        }
        struct stat st;
        if (source_status(settings, source, st) == 0 && S_ISDIR(st.st_mode) && image.size() <= max_path &&
            (image.empty() || image.back() != '/'))
            image += '/';
        if (settings.debug_trace) message("GRAFT:'%s'\n", image.c_str());
        target = walk_image_path(ctx, pathspec, image, chosen_name);
    }

    struct stat st;
    if (source_status(settings, source, st) != 0) fatal_errno("Invalid node - %s\n", source.c_str());
    if (S_ISDIR(st.st_mode)) {
        if (settings.debug_trace)
            message("graft_dir: '%s : %s', node: '%s', (scan)\n", target->whole_name.c_str(),
                    target->leaf_name.c_str(), source.c_str());
        if (!scan_directory(ctx, target, source, ctx.root_dir->self_item)) end_run_status_1();
        if (settings.debug_trace) message("scan done\n");
        return;
    }
    std::string name = chosen_name;
    if (name.empty()) {
        name = leaf_of(source);
        if (name.empty()) name = source;
    }
    // A file under the name "." or ".." would stand in for a dot entry of
    // its directory.
    if (is_dot_name(name)) {
        warn(-1, "Invalid graft point '%s': '%s' cannot name a file.\n", pathspec.c_str(), name.c_str());
        end_run_status_1();
    }
    if (settings.debug_trace)
        message("graft_dir: '%s : %s', node: '%s', short_name: '%s'\n", target->whole_name.c_str(),
                target->leaf_name.c_str(), source.c_str(), name.c_str());
    insert_entry(ctx, target, source, name, 0);
}

std::optional<std::string> pathspec_source::next() {
    if (again_) {
        again_ = false;
        return last_;
    }
    if (index_ < argc_) return last_ = std::string(argv_[index_]);
    last_.reset();
    if (!path_list_) return last_;
    std::string line;
    int c = EOF;
    while (int(line.size()) < max_list_line && (c = std::getc(path_list_)) != EOF) {
        line += char(c);
        if (c == '\n') break;
    }
    if (line.empty() && c == EOF) return last_;
    if (line.back() == '\n') line.pop_back();
    // Everything after the line uses it as a C string; bytes behind a NUL
    // would make each path built from it name the source itself again.
    if (size_t nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
    return last_ = std::move(line);
}

namespace {

// Holds a source directory's identity among the scans under way for as long
// as its scan lasts.
class scan_under_way {
  public:
    scan_under_way(tree_context& ctx, const std::optional<std::pair<uint64_t, uint64_t>>& identity)
        : ctx_(ctx) {
        if (identity) {
            ctx.scans_under_way.push_back(*identity);
            held_ = true;
        }
    }
    ~scan_under_way() {
        if (held_) ctx_.scans_under_way.pop_back();
    }
    scan_under_way(const scan_under_way&) = delete;
    scan_under_way& operator=(const scan_under_way&) = delete;

  private:
    tree_context& ctx_;
    bool held_ = false;
};

// insert_entry for an object that at_fd (when not -1) reaches under its name;
// early, when not null, holds what the first look at it found.
bool insert_entry_at(tree_context& ctx, dir_node* dir, const std::string& path, const std::string& name,
                     int fork_kind, int at_fd, early_status* early);

// A subdirectory's listing made ahead, and where it is reached from.
struct listed_ahead {
    early_listing& listing;
    int parent_fd;
    const std::string& name;
};

// scan_directory, from a listing made ahead when there is one.
bool scan_listed_directory(tree_context& ctx, dir_node* dir, const std::string& path, dir_item* item,
                           const listed_ahead* ahead_listing);

// Readers of the statuses ahead of the scan, when there are any to have.
status_readers* status_lookups(tree_context& ctx) {
    // As many as the file data's readers: the two never run at once.
    constexpr unsigned threads = 4;
    if (!ctx.status_lookups) {
        unsigned cores = std::thread::hardware_concurrency();
        ctx.status_lookups = std::make_shared<status_readers>(cores > 1 ? std::min(threads, cores) : 0);
    }
    return ctx.status_lookups->count() > 0 ? ctx.status_lookups.get() : nullptr;
}

// Levels of subdirectories below dir that the scan will read: without Rock
// Ridge it reads one past the relocation depth (to say it is ignored), and
// no further; with it, relocation starts each moved directory again.
int levels_to_read(const run_settings& settings, const dir_node* dir) {
    if (settings.rock_ridge) return status_readers::levels_ahead;
    int64_t levels = int64_t(settings.reloc_depth) + 1 - int64_t(dir->depth);
    return int(std::clamp<int64_t>(levels, 0, status_readers::levels_ahead));
}

bool scan_under_way_for(const tree_context& ctx, const struct stat& st) {
    for (const auto& [device, inode] : ctx.scans_under_way)
        if (device == uint64_t(st.st_dev) && inode == uint64_t(st.st_ino)) return true;
    return false;
}

}  // namespace

bool scan_directory(tree_context& ctx, dir_node* dir, const std::string& path, dir_item* item) {
    return scan_listed_directory(ctx, dir, path, item, nullptr);
}

namespace {

bool scan_listed_directory(tree_context& ctx, dir_node* dir, const std::string& path, dir_item* item,
                           const listed_ahead* ahead_listing) {
    const run_settings& settings = ctx.settings;
    if (settings.verbose_level > 1) message("Scanning %s\n", path.c_str());
    dir->dir_state |= DIR_SCANNED;

    std::vector<std::string> names;
    // A listing made ahead takes its names back when the scan is done with
    // them, and goes back to the readers as a whole.
    struct names_back {
        std::vector<std::string>& names;
        early_listing* listing;
        ~names_back() {
            if (listing) listing->names = std::move(names);
        }
    } give_names_back{names, ahead_listing ? &ahead_listing->listing : nullptr};
    source_directory source_dir(ctx);
    int err = ahead_listing ? source_dir.take_names(path, ahead_listing->listing, ahead_listing->parent_fd,
                                                    ahead_listing->name, names)
                            : source_dir.read_names(path, names);
    scan_under_way under_way(ctx, source_dir.identity());
    if (err != 0 || names.empty()) {
        warn(err != 0 ? err : -1, "Unable to open directory %s\n", path.c_str());
        if (err == ENOTDIR) {
            item->iso_record.header.file_flags &= uint8_t(~ISO_FLAG_DIRECTORY);
            return false;
        }
        return true;
    }

    if (!settings.rock_ridge && int(dir->depth) > settings.reloc_depth) {
        warn(-1, "Directories too deep for '%s' (%d) max is %d; ignored - continuing.\n", path.c_str(),
             int(dir->depth), settings.reloc_depth);
        if (!ctx.deep_hint_given) {
            ctx.deep_hint_given = true;
            warn(-1, "To incude the complete directory tree,\n");
            warn(-1, "use Rock Ridge extensions via -R or -r,\n");
            warn(-1, "or allow deep ISO9660 directory nesting via -D.\n");
        }
        return true;
    }

    if (item->item_flags & ITEM_NO_ISO) dir->dir_state |= DIR_NO_ISO;
    if (item->item_flags & ITEM_NO_JOLIET) dir->dir_state |= DIR_NO_JOLIET;
    dir->default_weight = item->sort_weight();

    // Large directories have their entries' statuses read ahead; the batch
    // ends before the directory's descriptor closes. A small one listed
    // ahead came with them.
    std::optional<status_batch> ahead;
    std::vector<early_status>* looked_ahead = nullptr;
    if (ahead_listing && ahead_listing->listing.statuses.size() == names.size())
        looked_ahead = &ahead_listing->listing.statuses;
    else if (source_dir.fd() >= 0 && names.size() >= status_readers::least_entries)
        if (status_readers* readers = status_lookups(ctx))
            ahead.emplace(*readers, path, source_dir.fd(), names, levels_to_read(settings, dir));

    for (size_t k = 0; k < names.size(); ++k) {
        const std::string& name = names[k];
        if (!settings.include_backups &&
            (name.find_first_of("~#") != std::string::npos || name.ends_with(".bak"))) {
            if (settings.verbose_level > 0) message("Ignoring file %s\n", name.c_str());
            continue;
        }
        if (ctx.scan_services.is_companion && ctx.scan_services.is_companion(ctx, dir, path, name)) continue;
        if (path.size() + name.size() + 2 > max_path) {
            warn(-1, "Path name %s/%s too long.\n", path.c_str(), name.c_str());
            fatal(-1, "Overflow of stat buffer\n");
        }
        std::string source = path;
        if (source.empty() || source.back() != '/') source += '/';
        source += name;

        if (matches(ctx, name.c_str(), pattern_list::exclude) ||
            matches(ctx, source.c_str(), pattern_list::exclude)) {
            if (settings.verbose_level > 1) message("Excluded by match: %s\n", source.c_str());
        } else if (settings.translation_tables && name == settings.table_name) {
            if (settings.verbose_level > 1) message("Excluded: %s\n", source.c_str());
            warn(-1, "Warning: %s is left out: the translation table takes its name.\n", source.c_str());
        } else if ((name == "." && (dir->dir_state & DIR_DOT_ADDED)) ||
                   (name == ".." && (dir->dir_state & DIR_DOTDOT_ADDED))) {
            continue;
        } else {
            early_status early;
            bool looked = false;
            if (looked_ahead) {
                early = std::move((*looked_ahead)[k]);
                looked = true;
            } else {
                looked = ahead && ahead->take(k, early);
            }
            insert_entry_at(ctx, dir, source, name, 0, source_dir.fd(), looked ? &early : nullptr);
            if (early.listing && ctx.status_lookups) ctx.status_lookups->give_back(std::move(early.listing));
        }
    }

    if (dir->finder_list && ctx.scan_services.release_finder_list)
        ctx.scan_services.release_finder_list(ctx, dir);
    return true;
}

}  // namespace

namespace {

// One source object on its way into the tree: where it goes, what it is
// called, and its two status records as the stages below settle them.
struct entry_source {
    dir_node* dir;
    const std::string& path;
    const std::string& name;
    int fork_kind;
    bool dot;
    // The object's directory held open (name then reaches it), or -1.
    int at_fd;
    // What the first look from at_fd found, when it was taken ahead.
    early_status* early;
    struct stat S {};  // followed
    struct stat L {};  // not followed
    bool s_ok = false;
    bool l_ok = false;
    int s_errno = 0;
    // A symbolic link recorded as such carries no data of its own and no identity.
    bool link_recorded = false;
    // The Apple fork kind prepare_entry found, 0 for none.
    int found_kind = 0;
};

// Both status records, rationalised; false (after the message) when the
// object cannot be read either way.
bool read_status(tree_context& ctx, entry_source& src) {
    int l_errno;
    // A first look that found no link needs no second call, and no descriptor.
    bool early_plain = src.early && src.early->own_errno == 0 && !S_ISLNK(src.early->own.st_mode);
    if (src.at_fd >= 0 || early_plain) {
        // What is not a symbolic link has one status whether followed or not.
        if (src.early) {
            src.l_ok = src.early->own_errno == 0;
            if (src.l_ok) src.L = src.early->own;
            l_errno = src.early->own_errno;
        } else {
            src.l_ok = fstatat(src.at_fd, src.name.c_str(), &src.L, AT_SYMLINK_NOFOLLOW) == 0;
            l_errno = src.l_ok ? 0 : errno;
        }
        if (src.l_ok && !S_ISLNK(src.L.st_mode)) {
            src.S = src.L;
            src.s_ok = true;
        } else {
            src.s_ok = fstatat(src.at_fd, src.name.c_str(), &src.S, 0) == 0;
            src.s_errno = src.s_ok ? 0 : errno;
            // Following a link may move its access time; the link's own
            // status is the one read after that, as Rock Ridge records it.
            if (src.l_ok) {
                src.l_ok = fstatat(src.at_fd, src.name.c_str(), &src.L, AT_SYMLINK_NOFOLLOW) == 0;
                l_errno = src.l_ok ? 0 : errno;
            }
        }
    } else {
        src.s_ok = stat(src.path.c_str(), &src.S) == 0;
        src.s_errno = src.s_ok ? 0 : errno;
        src.l_ok = lstat(src.path.c_str(), &src.L) == 0;
        l_errno = src.l_ok ? 0 : errno;
    }
    if (!src.s_ok && !src.l_ok) {
        warn(l_errno, "Non-existent or inaccessible: %s\n", src.path.c_str());
        return false;
    }
    if (src.s_ok) rationalize(ctx, src.S);
    if (src.l_ok) rationalize(ctx, src.L);
    return true;
}

// The root's "." gives the root's own status; the root's ".." shows it.
void take_root_status(tree_context& ctx, entry_source& src) {
    if (src.dir != ctx.root_dir) return;
    if (src.name == "." && src.s_ok) {
        ctx.root_status_seen = src.S;
        ctx.root_status_known = true;
    } else if (src.name == "..") {
        if (!ctx.root_status_known) {
            // ".." came first: the root's own status is that of the
            // directory being read, its "." sibling.
            std::string self = src.path.substr(0, src.path.size() - 2) + ".";
            if (stat(self.c_str(), &ctx.root_status_seen) == 0) {
                rationalize(ctx, ctx.root_status_seen);
                ctx.root_status_known = true;
            }
        }
        if (ctx.root_status_known) {
            src.S = src.L = ctx.root_status_seen;
            src.s_ok = src.l_ok = true;
        }
    }
}

// The link's status as a link recorded with no data and no identity.
void record_as_link(struct stat& st) {
    st.st_mode = S_IFREG | (st.st_mode & 07777);
    st.st_size = 0;
    st.st_ino = IDENT_NONE;
    st.st_dev = IDENT_NONE;
}

// A symbolic link is followed, recorded as a link (Rock Ridge) or left out;
// false (after the message) when it is left out.
bool settle_symbolic_link(tree_context& ctx, entry_source& src) {
    const run_settings& settings = ctx.settings;
    if (!src.l_ok || !S_ISLNK(src.L.st_mode)) return true;
    if (!src.s_ok || !settings.follow_links) {
        if (!settings.rock_ridge) {
            if (settings.follow_links)
                warn(src.s_errno, "Unable to stat file %s - ignoring and continuing.\n", src.path.c_str());
            else
                warn(-1, "Symlink %s ignored - continuing.\n", src.path.c_str());
            return false;
        }
        if (!src.s_ok) src.S = src.L;
        record_as_link(src.S);
        src.s_ok = true;
        src.link_recorded = true;
        if (settings.follow_links) src.L = src.S;
    } else if (S_ISDIR(src.S.st_mode) && !src.dot) {
        // Only a link to a directory whose scan is under way loops; one to a
        // directory entered elsewhere is followed and written again there.
        if (dir_cache_find(ctx, src.S.st_dev, src.S.st_ino) && scan_under_way_for(ctx, src.S)) {
            if (!settings.rock_ridge) {
                message("Already cached directory seen (%s)\n", src.path.c_str());
                return false;
            }
            // Under Rock Ridge the link stays a link: its directory is
            // already in the image and is not entered a second time.
            record_as_link(src.S);
            src.link_recorded = true;
        } else {
            src.L = src.S;
            dir_cache_add(ctx, src.S.st_dev, src.S.st_ino);
        }
    } else {
        src.L = src.S;
    }
    return true;
}

// Enters a directory's identity for loop detection and refuses what cannot
// be put into the image: unreadable files, unknown file types,
// objects whose followed status is unknown. False after the message.
bool admit_source(tree_context& ctx, entry_source& src) {
    const run_settings& settings = ctx.settings;
    const std::string& path = src.path;
    const struct stat& S = src.S;
    const struct stat& L = src.L;
    if (settings.follow_links && src.s_ok && S_ISDIR(S.st_mode) && !src.dot)
        dir_cache_add(ctx, S.st_dev, S.st_ino);

    // An empty file standing in for a link has nothing to read.
    if (src.l_ok && S_ISREG(L.st_mode) && !src.link_recorded) {
        int unreadable = 0;
        if (src.early && src.early->access_checked)
            unreadable = src.early->access_errno;
        else if ((src.at_fd >= 0 ? faccessat(src.at_fd, src.name.c_str(), R_OK, 0)
                                 : access(path.c_str(), R_OK)) != 0)
            unreadable = errno;
        if (unreadable != 0) {
            errno = unreadable;
            warn_errno("File %s is not readable - ignoring\n", path.c_str());
            return false;
        }
        // Levels 1 and 2 allow one extent per file (ECMA-119 10.1, 10.2):
        // dropping the file would leave a backup without it, so the run ends
        // before anything is written.
        if (L.st_size > multi_extent::single_limit && settings.iso_level < 3)
            fatal(-1,
                  "File %s (%lld bytes) is too large for one extent, the most -iso-level %d allows; "
                  "-iso-level 3 keeps it\n",
                  path.c_str(), static_cast<long long>(L.st_size), settings.iso_level);
    }

    if (!settings.follow_links && src.l_ok && S_ISDIR(L.st_mode) && !src.dot) {
        if (dir_cache_find(ctx, S.st_dev, S.st_ino) && scan_under_way_for(ctx, S))
            warn(-1, "Warning: Directory loop (%s dev: %lx ino: %lu).\n", path.c_str(),
                 (unsigned long)uint32_t(S.st_dev), (unsigned long)uint32_t(S.st_ino));
        dir_cache_add(ctx, S.st_dev, S.st_ino);
    }

    switch (L.st_mode & S_IFMT) {
        case S_IFCHR:
        case S_IFBLK:
        case S_IFIFO:
        case S_IFSOCK:
        case S_IFLNK:
        case S_IFREG:
        case S_IFDIR:
            break;
        default:
            message("Unknown file type (%s) %s - ignoring and continuing.\n", type_name(L.st_mode).c_str(),
                    path.c_str());
            return false;
    }

    if (!src.s_ok) {
        warn(src.s_errno, "Unable to stat file %s - ignoring and continuing.\n", path.c_str());
        return false;
    }
    return true;
}

// The file the image is written to, reached as a source (plainly, by a hard
// link or a followed link), is left out after the warning.
bool is_output_file(const tree_context& ctx, const entry_source& src) {
    const struct stat& L = src.L;
    if (!ctx.output_file.known || !S_ISREG(L.st_mode) || L.st_dev != ctx.output_file.device ||
        L.st_ino != ctx.output_file.inode)
        return false;
    warn(-1, "Warning: %s is the output file - ignoring it.\n", src.path.c_str());
    return true;
}

// A directory met again under a name its parent already holds is merged
// into the directory entered first. Only a directory (or the placeholder of
// a relocated one) can take its contents; a file of that name stays a
// separate entry and completion gives the two distinct ISO names. Returns
// whether the directory was merged (and no entry is to be made).
bool merge_into_held_directory(tree_context& ctx, const entry_source& src) {
    if (!S_ISDIR(src.S.st_mode) || src.dot) return false;
    std::vector<dir_item*> held_names;
    entries_named(ctx, src.dir, src.name, held_names);
    for (dir_item* e : held_names) {
        dir_node* parent = src.dir;
        dir_item* held = e;
        if (e->item_flags & ITEM_RELOC_PLACEHOLDER) {
            if (!ctx.reloc_dir) continue;
            parent = ctx.reloc_dir;
            held = nullptr;
            for (dir_item* r = ctx.reloc_dir->entries; r; r = r->next)
                if (r->moved_from() == e) held = r;
            if (!held) continue;
        } else if (!e->is_directory_record()) {
            continue;
        }
        dir_node* target = child_with_item(ctx, parent, held);
        if (!target) target = find_or_create_dir(ctx, parent, src.path, held, true);
        scan_directory(ctx, target, src.path, held);
        return true;
    }
    return false;
}

// The new entry at the head of the directory's list, after the Apple views
// had their look at the source object.
dir_item* create_item(tree_context& ctx, entry_source& src) {
    if (ctx.scan_services.prepare_entry)
        src.found_kind =
            ctx.scan_services.prepare_entry(ctx, src.dir, src.path, src.name, src.fork_kind, src.L);
    dir_item* item = new_dir_item(ctx, src.dir);
    item->name = src.name;
    set_source_path(ctx, item, src.path);
    return item;
}

// The hide flags from the directory and the -hide, -hidden and -hide-joliet
// patterns (tried on the name and on the whole source path).
void apply_hide_patterns(const tree_context& ctx, const entry_source& src, dir_item* item) {
    const run_settings& settings = ctx.settings;
    const char* name = src.name.c_str();
    const char* path = src.path.c_str();
    if (src.dir->dir_state & DIR_NO_ISO) {
        item->item_flags = ITEM_NO_ISO;
    } else if (!src.dot) {
        if (matches(ctx, name, pattern_list::hide) || matches(ctx, path, pattern_list::hide)) {
            item->item_flags |= ITEM_NO_ISO;
            if (settings.verbose_level > 1) message("Hidden from ISO9660 tree: %s\n", path);
        }
        if (matches(ctx, name, pattern_list::hidden) || matches(ctx, path, pattern_list::hidden)) {
            item->item_flags |= ITEM_HIDDEN_ATTR;
            if (settings.verbose_level > 1) message("Hidden ISO9660 attribute: %s\n", path);
        }
    }
    if (src.dir != ctx.reloc_dir && (src.dir->dir_state & DIR_NO_JOLIET)) {
        item->item_flags |= ITEM_NO_JOLIET;
    } else if (!src.dot && (matches(ctx, name, pattern_list::hide_joliet) ||
                            matches(ctx, path, pattern_list::hide_joliet))) {
        item->item_flags |= ITEM_NO_JOLIET;
        if (settings.verbose_level > 1) message("Hidden from Joliet tree: %s\n", path);
    }
}

// The placement weight: the directory's, a DVD-Video weight, then the first
// sort rule that matches the path.
void assign_sort_weight(tree_context& ctx, const entry_source& src, dir_item* item) {
    int32_t weight = src.dir->default_weight;
    if (ctx.settings.dvd_video && ctx.scan_services.dvd_weight) {
        int32_t dvd = ctx.scan_services.dvd_weight(ctx, src.dir, src.path, src.name, weight);
        if (dvd != weight) ctx.sort_rules = true;
        weight = dvd;
    }
    if (ctx.sort_rules && !src.dot) weight = sort_weight_for(ctx, src.path.c_str(), weight);
    item->set_sort_weight(weight);
}

// The fixed fields of the directory record, the Apple entry data, and the
// dot entries the directory now has.
void fill_record(tree_context& ctx, const entry_source& src, dir_item* item) {
    item->parent_dir = src.dir;
    iso9660::directory_record_header& record = item->iso_record.header;
    record.file_flags = (item->item_flags & ITEM_HIDDEN_ATTR) ? ISO_FLAG_HIDDEN : 0;
    record.ext_attr_length = 0;
    ctx.clock.date7(record.recording_date, src.S.st_mtime);
    record.file_unit_size = 0;
    record.interleave_gap_size = 0;

    if (ctx.scan_services.finish_entry)
        ctx.scan_services.finish_entry(ctx, scan_hooks::apple_entry_data, item, src.path, src.fork_kind,
                                       src.found_kind, src.S, src.L);

    if (src.name == ".") src.dir->dir_state |= DIR_DOT_ADDED;
    if (src.name == "..") src.dir->dir_state |= DIR_DOTDOT_ADDED;
}

// The identity that hard links and the data placement go by, none where
// the entry must not share data; the ".." of a relocated directory asks for
// a PL entry, which the returned requests hold.
su_request assign_identity(const tree_context& ctx, const entry_source& src, dir_item* item) {
    su_request requests = su_request::none;
    const dir_node* dir = src.dir;
    if (src.name == ".." && ctx.reloc_dir && dir != ctx.reloc_dir && dir->parent == ctx.reloc_dir) {
        item->inode = item->device = IDENT_NONE;
        requests |= su_request::pl;
    } else if (src.fork_kind != 0 || !ctx.settings.cache_inodes) {
        item->inode = item->device = IDENT_NONE;
    } else {
        item->inode = uint64_t(src.S.st_ino);
        item->device = uint64_t(src.S.st_dev);
    }
    if (src.link_recorded) item->inode = item->device = IDENT_NONE;
    return requests;
}

// The ISO 9660 name, the directory flag or the data size, and the Apple
// directory data.
void fill_name_and_size(tree_context& ctx, const entry_source& src, dir_item* item) {
    const struct stat& S = src.S;
    set_volume_seq(ctx.settings, item);
    map_iso_name(ctx, src.name, item, S_ISDIR(S.st_mode));
    item->su_data.clear();

    if (S_ISDIR(S.st_mode)) {
        item->iso_record.header.file_flags |= ISO_FLAG_DIRECTORY;
    } else {
        switch (src.L.st_mode & S_IFMT) {
            case S_IFCHR:
            case S_IFBLK:
            case S_IFIFO:
            case S_IFSOCK:
            case S_IFLNK:
                item->data_size = 0;
                break;
            default:
                item->data_size = int64_t(S.st_size);
        }
    }
    set_data_length(item, uint64_t(item->data_size));

    if (ctx.scan_services.finish_entry && S_ISDIR(S.st_mode))
        ctx.scan_services.finish_entry(ctx, scan_hooks::apple_directory_data, item, src.path, src.fork_kind,
                                       src.found_kind, S, src.L);
}

// A directory deeper than the relocation depth moves into the relocation
// directory (a copy of its entry there, with RE) and is scanned there; what
// stays behind becomes its placeholder, which asks for CL. Returns whether
// the directory moved.
bool relocate_deep_directory(tree_context& ctx, entry_source& src, dir_item* item, su_request& requests) {
    if (src.dot || !S_ISDIR(src.S.st_mode) || int(src.dir->depth) <= ctx.settings.reloc_depth) return false;
    if (!ctx.reloc_dir) make_reloc_dir(ctx);
    dir_item* copy = new_dir_item(ctx, ctx.reloc_dir);
    dir_item* copy_next = copy->next;
    *copy = *item;
    copy->next = copy_next;
    copy->parent_dir = ctx.reloc_dir;
    copy->clear_table_line();
    copy->name_priority = PRIORITY_SYNTHESIZED;
    copy->set_moved_from(item);
    build_su(ctx, src.path, src.name, copy, src.L, su_request::re);
    dir_node* moved = find_or_create_dir(ctx, ctx.reloc_dir, src.path, copy, false);
    std::optional<listed_ahead> listing;
    if (src.early && src.early->listing) listing.emplace(listed_ahead{*src.early->listing, src.at_fd, src.name});
    scan_listed_directory(ctx, moved, src.path, copy, listing ? &*listing : nullptr);
    copy->parent_dir = src.dir;

    // What stays behind is an empty file in ISO 9660 terms; Rock Ridge's
    // CL entry leads readers to the moved directory.
    src.S.st_mode &= ~S_IFMT;
    src.S.st_size = 0;
    set_data_length(item, 0);
    item->data_size = 0;
    item->iso_record.header.file_flags = 0;
    item->inode = IDENT_NONE;
    item->item_flags |= ITEM_RELOC_PLACEHOLDER;
    requests |= su_request::cl;
    return true;
}

// A directory's contents go into its own dir_node; one that turns out not
// to be a directory when opened, and holds nothing, goes again.
void scan_subdirectory(tree_context& ctx, const entry_source& src, dir_item* item) {
    if (!S_ISDIR(src.S.st_mode) || src.dot) return;
    dir_node* sub = find_or_create_dir(ctx, src.dir, src.path, item, true);
    std::optional<listed_ahead> listing;
    if (src.early && src.early->listing) listing.emplace(listed_ahead{*src.early->listing, src.at_fd, src.name});
    if (!scan_listed_directory(ctx, sub, src.path, item, listing ? &*listing : nullptr) && !sub->entries &&
        !sub->first_child)
        delete_dir(ctx, src.dir, sub);
}

// The Apple file data and the System Use bytes, the root's "." with SP and
// the extension record's CE.
void finish_item(tree_context& ctx, const entry_source& src, dir_item* item, su_request requests) {
    if (ctx.settings.rock_ridge && src.dir == ctx.root_dir && src.name == ".")
        requests |= su_request::sp | su_request::er_ce;

    if (ctx.scan_services.finish_entry)
        ctx.scan_services.finish_entry(ctx, scan_hooks::apple_file_data, item, src.path, src.fork_kind,
                                       src.found_kind, src.S, src.L);

    build_su(ctx, src.path, src.name, item, src.L, requests);
}

bool insert_entry_at(tree_context& ctx, dir_node* dir, const std::string& path, const std::string& name,
                     int fork_kind, int at_fd, early_status* early) {
    entry_source src{dir, path, name, fork_kind, is_dot_name(name), at_fd, early};
    if (!read_status(ctx, src)) return false;
    take_root_status(ctx, src);
    if (!settle_symbolic_link(ctx, src)) return false;
    if (is_output_file(ctx, src)) return false;
    if (!admit_source(ctx, src)) return false;
    if (merge_into_held_directory(ctx, src)) return false;

    dir_item* item = create_item(ctx, src);
    apply_hide_patterns(ctx, src, item);
    assign_sort_weight(ctx, src, item);
    fill_record(ctx, src, item);
    su_request requests = assign_identity(ctx, src, item);
    fill_name_and_size(ctx, src, item);
    bool relocated = relocate_deep_directory(ctx, src, item, requests);
    if (ctx.settings.translation_tables && !src.dot)
        item->set_table_line(table_line_for(path, name, src.L, at_fd, name.c_str()));
    if (!relocated) scan_subdirectory(ctx, src, item);
    finish_item(ctx, src, item, requests);
    return true;
}

}  // namespace

bool insert_entry(tree_context& ctx, dir_node* dir, const std::string& path, const std::string& name,
                  int fork_kind) {
    return insert_entry_at(ctx, dir, path, name, fork_kind, -1, nullptr);
}

dir_node* find_or_create_dir(tree_context& ctx, dir_node* parent, const std::string* path, dir_item* item,
                             bool reuse) {
    const run_settings& settings = ctx.settings;
    std::string whole;
    if (!path) {
        const char* name = item ? item->name.c_str() : "";
        message("Warning: missing whole name for: '%s'\n", name);
        whole = name;
    } else {
        whole = *path;
    }
    std::string leaf = leaf_of(whole);

    if (reuse && parent) {
        if (dir_node* child = first_child_named(ctx, parent, leaf)) return child;
    }

    bool item_created = false;
    if (!item) {
        dir_node* list_dir = parent ? parent : ctx.root_dir;
        item = list_dir ? new_dir_item(ctx, list_dir) : new_detached_item(ctx);
        item->name = leaf;
        item->set_whole_name(whole);
        item->iso_record.header.file_flags = ISO_FLAG_DIRECTORY;
        item->name_priority = PRIORITY_SYNTHESIZED;
        item->inode = item->device = IDENT_NONE;
        set_volume_seq(settings, item);
        map_iso_name(ctx, leaf, item, true);
        struct stat& fallback = fallback_status(ctx);
        if (rr_or_xa(settings)) {
            fallback.st_mode = S_IFDIR | settings.new_dir_mode;
            fallback.st_nlink = 2;
            build_su(ctx, "", leaf, item, fallback, su_request::none);
        }
        iso_date7(item->iso_record.header.recording_date, fallback.st_mtime, ctx.clock.zone());
        if (ctx.scan_services.finish_entry)
            ctx.scan_services.finish_entry(ctx, scan_hooks::apple_directory_data, item, "", 0, 0, fallback,
                                           fallback);
        item_created = true;
    }

    struct stat parent_status {};
    bool parent_status_read = false;
    if (item_created && parent && !parent->whole_name.empty()) {
        parent_status_read = stat(parent->whole_name.c_str(), &parent_status) == 0;
        if (parent_status_read) rationalize(ctx, parent_status);
        if (settings.debug_trace)
            message("stat parent->whole_name: '%s' -> %d.\n", parent->whole_name.c_str(),
                    parent_status_read ? 0 : -1);
    }

    dir_node* dir;
    if (!ctx.root_dir) {
        dir = new_dir_node(ctx, nullptr, whole);
        ctx.root_dir = dir;
    } else if (!parent || parent == ctx.root_dir) {
        dir = new_dir_node(ctx, ctx.root_dir, whole);
    } else {
        if (int(parent->depth) > settings.reloc_depth)
            fatal(-1, "Directories too deep for '%s' (%d) max is %d.\n", whole.c_str(), int(parent->depth),
                  settings.reloc_depth);
        dir = new_dir_node(ctx, parent, whole);
    }
    dir->self_item = item;
    dir->mac = item->mac;

    if (item_created) add_dot_entries(ctx, dir, parent_status_read ? parent_status : fallback_status(ctx));
    return dir;
}

void delete_dir(tree_context& ctx, dir_node* parent, dir_node* dir) {
    if (dir->entries) fatal(-1, "Unable to delete non-empty directory\n");
    bool linked = false;
    for (dir_node* child = parent->first_child; child; child = child->next_sibling)
        if (child == dir) linked = true;
    if (!linked || dir->parent != parent) fatal(-1, "Unable to locate child directory in parent list\n");
    if (!delete_dir_node(ctx, dir)) fatal(-1, "Unable to delete non-empty directory\n");
    dir->whole_name.clear();
    dir->leaf_name.clear();
    dir->mac = nullptr;
}

dir_item* search_tree_file(dir_node* dir, const std::string& path) {
    std::string rest = path;
    if (!rest.empty() && rest[0] == '/') {
        message("call to search_tree_file with an absolute path, stripping\n");
        message("initial path separator. Hope this was intended...\n");
        rest.erase(0, 1);
    }
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        for (dir_item* e = dir->entries; e; e = e->next)
            if (e->name == rest) return e;
        return nullptr;
    }
    std::string first = rest.substr(0, slash);
    for (dir_node* child = dir->first_child; child; child = child->next_sibling)
        if (child->leaf_name == first) return search_tree_file(child, rest.substr(slash + 1));
    return nullptr;
}

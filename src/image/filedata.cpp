// Placement and copying of file data: a pre-order walk assigns sectors from
// image_extent, the weight sort may reorder them, and the copy streams each
// file through one buffer in large transfers (or has the kernel move it into
// a plain image file) while keeping the exact 32 KiB write units that split
// parts and XA end marks follow.
#include "image/filedata.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>

#include "base/diag.h"
#include "base/file_io.h"
#include "base/iso_bytes.h"
#include "image/context.h"
#include "image/copy_ahead.h"
#include "image/descriptors.h"
#include "image/dirtree.h"
#include "image/output.h"
#include "image/read_ahead.h"
#include "tree/complete.h"
#include "tree/hash.h"
#include "tree/node.h"

namespace {

// The unit of one logical write of file data.
constexpr size_t COPY_UNIT = 32768;
// Units moved per read and write: 1 MiB transfers keep pace with cat.
constexpr size_t UNITS_PER_TRANSFER = 32;
constexpr size_t TRANSFER_SIZE = COPY_UNIT * UNITS_PER_TRANSFER;
// Marks an entry that shares another entry's data (sort files cannot give it).
constexpr int32_t SHARED_DATA_WEIGHT = INT32_MIN;

uint32_t sectors_of(int64_t bytes) { return static_cast<uint32_t>((bytes + SECTOR_SIZE - 1) / SECTOR_SIZE); }
uint32_t rounded_size(uint32_t bytes) { return (bytes + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE; }

// -sort sets it while options are parsed, the first DVD-Video weight that
// differs from its directory's during the scan.
bool sort_weights_in_use(const image_context& ctx) { return ctx.sort_rules; }

void set_record_extent(dir_item* e, uint32_t sector) { e->iso_record.header.extent_location.set(sector); }
void set_record_length(dir_item* e, uint32_t bytes) { e->iso_record.header.data_length.set(bytes); }

// Child directories by their entry, so that large directories are not
// searched once per record.
using child_map = std::unordered_map<const dir_item*, dir_node*>;

child_map children_of(dir_node* dir) {
    child_map children;
    for (dir_node* k = dir->first_child; k; k = k->next_sibling) children.emplace(k->self_item, k);
    return children;
}

dir_node* child_for(const child_map& children, dir_item* entry) {
    auto found = children.find(entry);
    return found == children.end() ? nullptr : found->second;
}

// The pad after a file of a DVD-Video title set. A negative one means the IFO
// files contradict the sizes of the files they describe.
uint32_t video_pad(const image_context& ctx, const video_pad_lookup& pads, const dir_item* e) {
    int64_t pad = pads(e->name);
    if (pad < 0 || pad > INT32_MAX) {
        warn(-1, "Implementation botch. Video pad for file %s is %lld\n", e->name.c_str(),
             static_cast<long long>(pad));
        fatal(-1, "Either the *.IFO file is bad or you found a quarrow bug.\n");
    }
    if (pad != 0 && ctx.settings.verbose_level > 0)
        message("The pad was %d for file %s\n", static_cast<int>(pad), e->name.c_str());
    return static_cast<uint32_t>(pad);
}

// The title-set information for a list of sibling directories, when one of
// them is a VIDEO_TS directory (any of them: siblings come in the order the
// source directory lists them, AUDIO_TS often first). The DVD root is the
// path it lies in.
video_pad_lookup video_pads_for(image_context& ctx, dir_node* list) {
    file_data_state& state = ctx.file_data;
    if (!ctx.settings.dvd_video || state.video_layout_failed || !state.read_video_pads) return {};
    for (dir_node* d = list; d; d = d->next_sibling) {
        if (!d->whole_name.ends_with("VIDEO_TS")) continue;
        std::string root = d->whole_name.substr(0, std::min<size_t>(d->whole_name.size() - 8, 4095));
        video_pad_lookup pads = state.read_video_pads(root);
        if (!pads) {
            warn(-1, "Unable to make a DVD-Video image.\n");
            state.video_layout_failed = true;
        }
        return pads;
    }
    return {};
}

void place_entry(image_context& ctx, dir_node* d, dir_item* e, const child_map& children,
                 const video_pad_lookup& pads) {
    const run_settings& settings = ctx.settings;
    if (e->iso_record.header.extent_location.get() != 0) return;

    bool is_dot = e->name == ".";
    bool is_dotdot = e->name == "..";
    dir_item* hit = inode_cache_find(ctx, e->device, e->inode);
    if (hit && settings.verbose_level > 2)
        message("Cache hit for '%s%s%s'\n", d->leaf_name.c_str(), "/", e->name.c_str());
    // Only file data is shared by identity. A directory record always leads
    // to the directory of its own place, as the path table does, so a source
    // directory reached twice is written twice; a dot entry met before keeps
    // the record it had and is counted once.
    if (hit && !e->is_directory_record()) {
        set_record_extent(e, hit->start_sector);
        set_record_length(e, static_cast<uint32_t>(hit->data_size));
        if (sort_weights_in_use(ctx)) {
            hit->set_sort_weight(std::max(hit->sort_weight(), e->sort_weight()));
            e->set_sort_weight(SHARED_DATA_WEIGHT);
        }
        return;
    }
    if (hit && (is_dot || is_dotdot)) {
        const dir_node* target = is_dot ? d : d->parent;
        set_record_extent(e, target->extent);
        set_record_length(e, static_cast<uint32_t>(rounded_size(target->size)));
        return;
    }

    if (e->is_directory_record() && !is_dot && !is_dotdot) {
        dir_node* k = child_for(children, e);
        if (k == nullptr) fatal(-1, "Fatal goof - could not find dir entry for '%s'\n", e->name.c_str());
        set_record_extent(e, k->extent);
        e->start_sector = k->extent;
        e->data_size = rounded_size(k->size);
        set_record_length(e, static_cast<uint32_t>(e->data_size));
        ctx.directory_bytes += static_cast<int32_t>(e->data_size);
        inode_cache_add(ctx, e);
        return;
    }
    if (is_dot) {
        set_record_extent(e, d->extent);
        e->start_sector = d->extent;
        e->data_size = rounded_size(d->size);
        set_record_length(e, static_cast<uint32_t>(e->data_size));
        inode_cache_add(ctx, e);
        return;
    }
    if (is_dotdot) {
        if (d == ctx.root_dir) ctx.directory_bytes += static_cast<int32_t>(d->size);
        set_record_extent(e, d->parent->extent);
        e->start_sector = d->parent->extent;
        e->data_size = rounded_size(d->parent->size);
        set_record_length(e, static_cast<uint32_t>(e->data_size));
        inode_cache_add(ctx, e);
        return;
    }
    if (e->data_size != 0) {
        if (static_cast<uint64_t>(e->data_size) > TRANSFER_SIZE) ++ctx.file_data.large_files;
        pending_write& w = ctx.file_data.pending.emplace_back();
        w.item = e;
        if (pads) w.pad_sectors = video_pad(ctx, pads, e);
        uint32_t first = ctx.image_extent;
        w.data_sector = first;
        set_record_extent(e, first);
        e->start_sector = first;
        inode_cache_add(ctx, e);
        ctx.image_extent += sectors_of(e->data_size) + w.pad_sectors;
        if (settings.verbose_level > 2) {
            std::string display =
                w.has_memory_data() ? d->whole_name + "/" + settings.table_name : w.source_path();
            message("%d %d %s\n", first, ctx.image_extent - 1, display.c_str());
        }
        return;
    }
    // Empty files, links and special files point where the next data goes.
    set_record_extent(e, ctx.image_extent);
}

template <typename F>
void walk_tree(dir_node* list, F&& visit) {
    for (dir_node* d = list; d; d = d->next_sibling) {
        for (dir_item* e = d->entries; e; e = e->next) visit(e);
        if (d->first_child) walk_tree(d->first_child, visit);
    }
}

void place_file_data(image_context& ctx, uint32_t start) {
    assign_data_sectors(ctx, ctx.root_dir);
    sort_pending_writes(ctx);
    if (ctx.file_data.lay_out_hybrid) ctx.file_data.lay_out_hybrid(ctx, start);
}

void print_progress(const image_context& ctx, uint32_t units_sectors) {
    uint32_t every = ctx.settings.gui_mode ? 500 : 5000;
    if (ctx.settings.verbose_level <= 0 || ctx.written_extent % every >= units_sectors) return;
    double fraction = static_cast<double>(ctx.written_extent) / ctx.image_extent;
    time_t start = ctx.descriptors.started;
    time_t now = ctx.clock.wall_time();
    time_t end = start + static_cast<time_t>(static_cast<double>(now - start) / fraction);
    // A message for the user at this machine: in its local time.
    message("%6.2f%% done, estimate finish %s", fraction * 100, calendar_text(end, date_zone::local).c_str());
    std::fflush(stderr);
}

uint8_t* copy_buffer(file_data_state& state) {
    // Not cleared first (every copy fills what it uses), so a tree of small
    // files only ever touches its first pages.
    if (!state.copy_buffer) state.copy_buffer = std::make_unique_for_overwrite<uint8_t[]>(TRANSFER_SIZE);
    return state.copy_buffer.get();
}

// Lays the parts of the patches that fall into buffer, which holds the data
// bytes from data_offset on.
void apply_patches(std::span<const data_patch> patches, uint8_t* buffer, size_t bytes, uint64_t data_offset) {
    for (const data_patch& p : patches) {
        uint64_t from = std::max(p.offset, data_offset);
        uint64_t to = std::min<uint64_t>(p.offset + p.bytes.size(), data_offset + bytes);
        if (from >= to) continue;
        std::memcpy(buffer + (from - data_offset), p.bytes.data() + (from - p.offset), to - from);
    }
}

// Readers working ahead of the writer, the memory they may hold, and how many
// files ahead of it they may be.
constexpr unsigned READ_AHEAD_THREADS = 4;
constexpr size_t READ_AHEAD_BUDGET = 4 << 20;
constexpr size_t READ_AHEAD_WINDOW = 1024;

// Files that one transfer of the copy takes whole, read from their start,
// whose bytes go into the image unchanged, are read ahead.
bool read_ahead_job(const pending_write& w, read_job& job) {
    if (w.has_memory_data() || w.source_offset() != 0) return false;
    int64_t size = w.data_size();
    if (size <= 0 || static_cast<uint64_t>(size) > TRANSFER_SIZE) return false;
    job = {w.source_path(), size};
    return true;
}

// A source whose size differs from the scan's is written at the scanned
// size; it is named here and counted, and the run ends with status 1 once the
// image is complete.
void note_changed_source(image_context& ctx, const std::string& path, int64_t size, uint64_t now) {
    warn(-1,
         "File %s changed while being read (%llu bytes when scanned, %llu when copied); the image holds the "
         "scanned size.\n",
         path.c_str(), static_cast<unsigned long long>(size), static_cast<unsigned long long>(now));
    ++ctx.file_data.changed_sources;
}

// Writes a file read ahead exactly as copy_file writes one that a single
// transfer takes: the same failures in the same order, the zeros past a
// short source, the progress lines and the warning for a changed file.
// The source's path is made only for a message: most files need none.
void write_fetched(image_context& ctx, const pending_write& w, int64_t size, image_output& out,
                   fetched_file& file) {
    if (file.open_error != 0) {
        errno = file.open_error;
        fatal_errno("cannot open '%s'\n", w.source_path().c_str());
    }
    if (file.read_error != 0) {
        errno = file.read_error;
        fatal_errno("cannot read from '%s'\n", w.source_path().c_str());
    }
    size_t span = static_cast<size_t>(size);
    size_t bytes = (span + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
    size_t kept = std::min(file.got, span);
    std::memset(file.data.get() + kept, 0, bytes - kept);
    image_write_pieces(file.data.get(), bytes, COPY_UNIT, out, true);
    for (size_t done = 0; done < bytes; done += COPY_UNIT) {
        uint32_t unit_sectors = static_cast<uint32_t>(std::min(COPY_UNIT, bytes - done) / SECTOR_SIZE);
        ctx.written_extent += unit_sectors;
        print_progress(ctx, unit_sectors);
    }
    bool ended = kept < span;
    bool grown = !ended && file.size_checked && file.size_now > size;
    if (!ended && !grown) return;
    uint64_t now = grown ? static_cast<uint64_t>(file.size_now) : kept;
    note_changed_source(ctx, w.source_path(), size, now);
}

// Helpers copying large files into their places ahead of the writer, and
// how far past it they may write.
constexpr unsigned COPY_AHEAD_THREADS = 3;
constexpr uint64_t COPY_AHEAD_BYTES = 256 << 20;

// Files that take more than one transfer, read from their start, whose bytes
// go into the image unchanged, may be copied by a helper.
bool copied_ahead(const pending_write& w) {
    return !w.has_memory_data() && w.source_offset() == 0 &&
           static_cast<uint64_t>(w.data_size()) > TRANSFER_SIZE;
}

// Helpers write past the writer only into a plain image file of this run
// (removed should the run fail), with no patch over any file's data, and
// never under a file-size limit: a write past it would fail (or end the run
// with a signal) before the writer had written what comes first.
bool copy_ahead_fits(const image_context& ctx, const image_output& out) {
    if (ctx.file_data.large_files == 0 || !ctx.file_data.patches_of.empty() ||
        !image_takes_placed_writes(out))
        return false;
    struct rlimit limit;
    return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
}

// Accounts for a file that a helper has put into the image as copy_file
// would have written it: the same transfers, units, progress lines and the
// same write context for the buffered bytes handed over first.
bool pass_copied_file(image_context& ctx, int64_t size, image_output& out) {
    uint64_t bytes = (static_cast<uint64_t>(size) + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
    if (!skip_placed_bytes(out, bytes, COPY_UNIT, UNITS_PER_TRANSFER)) return false;
    for (uint64_t remaining = bytes; remaining > 0;) {
        size_t transfer = static_cast<size_t>(std::min<uint64_t>(remaining, TRANSFER_SIZE));
        for (size_t done = 0; done < transfer; done += COPY_UNIT) {
            uint32_t unit_sectors = static_cast<uint32_t>(std::min(COPY_UNIT, transfer - done) / SECTOR_SIZE);
            ctx.written_extent += unit_sectors;
            print_progress(ctx, unit_sectors);
        }
        remaining -= transfer;
    }
    return true;
}

}  // namespace

const out_fragment file_data_fragment{place_file_data, nullptr, write_file_data, "The File(s)"};

int64_t pending_write::data_size() const { return item->data_size; }
uint64_t pending_write::source_offset() const { return item->hfs_fork_offset(); }
bool pending_write::has_memory_data() const { return item->inode == IDENT_MEMORY; }
std::string pending_write::source_path() const {
    return has_memory_data() ? std::string() : item->whole_name();
}

const std::deque<pending_write>& pending_writes(const image_context& ctx) { return ctx.file_data.pending; }

void assign_data_sectors(image_context& ctx, dir_node* list) {
    // The DVD-Video information serves every directory of the list and goes
    // with this call.
    const video_pad_lookup pads = video_pads_for(ctx, list);
    for (dir_node* d = list; d; d = d->next_sibling) {
        const child_map children = children_of(d);
        for (dir_item* e = d->entries; e; e = e->next) place_entry(ctx, d, e, children, pads);
        if (d->first_child) assign_data_sectors(ctx, d->first_child);
    }
}

void sort_pending_writes(image_context& ctx) {
    if (!sort_weights_in_use(ctx)) return;
    std::deque<pending_write>& pending = ctx.file_data.pending;
    inode_cache_empty(ctx);
    if (pending.empty()) return;
    uint32_t s = pending.front().data_sector;
    // Equal weights keep their order, which is ascending data_sector.
    std::stable_sort(pending.begin(), pending.end(), [](const pending_write& a, const pending_write& b) {
        return a.item->sort_weight() > b.item->sort_weight();
    });
    for (pending_write& w : pending) {
        w.data_sector = s;
        set_record_extent(w.item, s);
        w.item->start_sector = s;
        s += sectors_of(w.data_size()) + w.pad_sectors;
        inode_cache_add(ctx, w.item);
    }
    walk_tree(ctx.root_dir, [&ctx](dir_item* e) {
        if (e->sort_weight() != SHARED_DATA_WEIGHT) return;
        if (const dir_item* hit = inode_cache_find(ctx, e->device, e->inode)) {
            set_record_extent(e, hit->start_sector);
            e->start_sector = hit->start_sector;
        }
    });
}

bool patch_pending_write(image_context& ctx, uint32_t data_sector, uint64_t offset,
                         std::vector<uint8_t> bytes) {
    for (pending_write& w : ctx.file_data.pending) {
        if (w.data_sector != data_sector) continue;
        ctx.file_data.patches_of[w.item].push_back(data_patch{offset, std::move(bytes)});
        return true;
    }
    return false;
}

void copy_file(image_context& ctx, const std::string& path, int64_t size, image_output& out, uint64_t offset,
               std::span<const data_patch> patches) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) fatal_errno("cannot open '%s'\n", path.c_str());
    fd_closer closer{fd};
    if (offset != 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        fatal_errno("cannot read from '%s'\n", path.c_str());
    // A file that one read takes whole gains nothing from the hint.
    if (static_cast<uint64_t>(size) > TRANSFER_SIZE) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    uint8_t* buffer = copy_buffer(ctx.file_data);
    uint64_t remaining = static_cast<uint64_t>(size);
    // Bytes the source gave, and whether it ended before its scanned size.
    uint64_t found = 0;
    bool ended = false;
    // The last read asks for the whole last sector, so a grown file shows
    // there unless its size is whole sectors.
    bool read_past = false;
    // Bytes that go into the image unchanged may skip this process; once the
    // kernel has taken less than asked, the rest of the file comes through
    // the buffer.
    bool direct = patches.empty();
    while (remaining > 0) {
        // The units of this transfer: 32 KiB each, the file's last one rounded
        // up to whole sectors. They stay the same whatever the source holds
        // now, so split parts and XA end marks follow the scanned size.
        uint64_t span = std::min<uint64_t>(remaining, TRANSFER_SIZE);
        size_t bytes = static_cast<size_t>((span + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE);
        bool ends_file = remaining <= TRANSFER_SIZE;
        if (!ended && direct && image_copies_directly(out, bytes)) {
            // The kernel takes the whole sectors of the data; the rest (the
            // last sector, whose read looks past the data for a grown file,
            // or everything after a short take) is read here as below, and
            // all of it is read before any of it is written, as below.
            size_t whole = static_cast<size_t>(span) / SECTOR_SIZE * SECTOR_SIZE;
            size_t taken = take_from_source(out, fd, whole);
            direct = taken == whole;
            size_t got = read_fully(fd, buffer + taken, bytes - taken, static_cast<size_t>(span) - taken);
            if (errno != 0) fatal_errno("cannot read from '%s'\n", path.c_str());
            size_t kept = taken + std::min<size_t>(got, static_cast<size_t>(span) - taken);
            found += kept;
            ended = kept < span;
            read_past = taken + got > span;
            std::memset(buffer + kept, 0, bytes - kept);
            finish_direct_write(out, buffer, taken, bytes, COPY_UNIT);
        } else {
            size_t kept = 0;
            if (!ended) {
                // Stop once the recorded bytes are in: asking again would cost
                // every file smaller than its sectors a read that only sees the
                // end of file.
                size_t got = read_fully(fd, buffer, bytes, static_cast<size_t>(span));
                // A failed read, even after part of the data came, leaves a hole
                // no padding can mend (a bad sector): the run ends.
                if (errno != 0) fatal_errno("cannot read from '%s'\n", path.c_str());
                kept = std::min<size_t>(got, static_cast<size_t>(span));
                found += kept;
                ended = kept < span;
                read_past = got > span;
            }
            // Past the scanned size (a grown file) and past the source's end (a
            // shrunk one) the image holds zeros.
            std::memset(buffer + kept, 0, bytes - kept);
            apply_patches(patches, buffer, bytes, static_cast<uint64_t>(size) - remaining);
            image_write_pieces(buffer, bytes, COPY_UNIT, out, ends_file);
        }
        for (size_t done = 0; done < bytes; done += COPY_UNIT) {
            uint32_t unit_sectors = static_cast<uint32_t>(std::min(COPY_UNIT, bytes - done) / SECTOR_SIZE);
            ctx.written_extent += unit_sectors;
            print_progress(ctx, unit_sectors);
        }
        remaining -= std::min<uint64_t>(remaining, bytes);
    }

    // Only a grown file, or one whose last read could not tell, costs a
    // status call. A fork read from an offset is part of a larger file, whose
    // size says nothing about it.
    uint64_t now = found;
    bool grown = false;
    if (!ended && offset == 0 && (read_past || size % SECTOR_SIZE == 0)) {
        struct stat st;
        grown = ::fstat(fd, &st) == 0 && st.st_size > size;
        if (grown) now = static_cast<uint64_t>(st.st_size);
    }
    if (!ended && !grown) return;
    // Pseudo files (sysfs, procfs) land here too: their size says nothing
    // about what they hold.
    note_changed_source(ctx, path, size, now);
}

void finish_file_data(const image_context& ctx) {
    uint32_t changed = ctx.file_data.changed_sources;
    if (changed != 0) {
        warn(-1, "%u file(s) changed while being read; the image holds their sizes when scanned.\n", changed);
        std::fflush(stderr);
        throw fatal_exit{1};
    }
    // A disc that players may reject must not pass for a DVD-Video image.
    if (ctx.file_data.video_layout_failed) throw fatal_exit{255};
}

void write_file_data(image_context& ctx, image_output& out) {
    const run_settings& settings = ctx.settings;
    std::deque<pending_write>& pending = ctx.file_data.pending;
    std::map<const dir_item*, std::vector<data_patch>>& patches_of = ctx.file_data.patches_of;
    const file_data_state& state = ctx.file_data;
    // The HFS hybrid's data starts on an allocation block, after its trees.
    if (state.write_hfs_lead) state.write_hfs_lead(ctx, out);
    if (settings.verbose_level > 2)
        message(state.hfs_hybrid ? "Total extents scheduled to be written (inc HFS) = %d\n"
                                 : "Total extents scheduled to be written = %d\n",
                ctx.image_extent - ctx.new_session_sector);
    {
        // Patched files are few (boot images); a run with any reads every file
        // itself.
        unsigned threads =
            patches_of.empty() ? std::min(READ_AHEAD_THREADS, std::thread::hardware_concurrency()) : 0;
        read_ahead ahead(
            pending.size(), [&pending](size_t k, read_job& job) { return read_ahead_job(pending[k], job); },
            threads, READ_AHEAD_BUDGET, READ_AHEAD_WINDOW);
        std::unique_ptr<copy_ahead> helpers;
        if (copy_ahead_fits(ctx, out)) {
            unsigned count = std::min(COPY_AHEAD_THREADS, std::thread::hardware_concurrency() / 2);
            helpers = std::make_unique<copy_ahead>(
                pending.size(),
                [&pending](size_t k, placed_file& f) {
                    const pending_write& w = pending[k];
                    f.sector = w.data_sector;
                    f.sectors = sectors_of(w.data_size()) + w.pad_sectors;
                    f.copy = copied_ahead(w);
                    if (f.copy) {
                        f.path = w.source_path();
                        f.size = w.data_size();
                    }
                },
                out.fd, ctx.written_extent, image_file_offset(out), count, COPY_AHEAD_BYTES);
        }
        // The file last read ahead, written, goes back with the next turn.
        std::unique_ptr<fetched_file> fetched;
        for (size_t k = 0; k < pending.size(); ++k) {
            pending_write& w = pending[k];
            // The entries lie all over memory, in scan order, not in this one:
            // asking for one a few files ahead hides the wait for it.
            if (k + 16 < pending.size()) {
                const dir_item* later = pending[k + 16].item;
                __builtin_prefetch(&later->data_size);
                __builtin_prefetch(&later->inode);
            }
            fetched = ahead.take(k, std::move(fetched));
            std::span<const data_patch> patches;
            if (!patches_of.empty()) {
                auto found = patches_of.find(w.item);
                if (found != patches_of.end()) patches = found->second;
            }
            int64_t size = w.data_size();
            if (fetched) {
                write_fetched(ctx, w, size, out, *fetched);
            } else if (w.has_memory_data()) {
                uint32_t sectors = sectors_of(size);
                std::vector<uint8_t> data(static_cast<size_t>(sectors) * SECTOR_SIZE, 0);
                copy_memory_data(*w.item, data.data(), static_cast<size_t>(size));
                apply_patches(patches, data.data(), data.size(), 0);
                image_write(data.data(), SECTOR_SIZE, sectors, out, true);
                ctx.written_extent += sectors;
                ctx.translation_table_bytes += static_cast<int32_t>(size);
            } else if (!helpers || !copied_ahead(w) || !helpers->take(k, image_file_offset(out)) ||
                       !pass_copied_file(ctx, size, out)) {
                copy_file(ctx, w.source_path(), size, out, w.source_offset(), patches);
            }
            if (w.pad_sectors) {
                write_zero_sectors(out, w.pad_sectors);
                ctx.written_extent += w.pad_sectors;
            }
        }
    }
    pending.clear();
    pending.shrink_to_fit();
    patches_of.clear();
    if (state.write_hfs_areas) state.write_hfs_areas(ctx, out);
    if (state.hfs_hybrid && settings.verbose_level > 0) {
        int total = int(ctx.written_extent - ctx.new_session_sector);
        int extra = int(state.hfs_extra_sectors);
        message("Total extents actually written (inc HFS) = %d\n", total);
        message("(Size of ISO volume = %d, HFS extra = %d)\n", total - extra, extra);
    }
    if (settings.verbose_level > 0) {
        message("Total translation table size: %d\n", ctx.translation_table_bytes);
        message("Total rockridge attributes bytes: %d\n", static_cast<int>(ctx.rock_ridge_bytes));
        message("Total directory bytes: %d\n", ctx.directory_bytes);
        message("Path table size(bytes): %d\n", static_cast<int>(ctx.path_table_size));
    }
}

// The hybrid builder: decides the HFS geometry from the image layout, moves
// the file data onto allocation-block boundaries when the blocks must be
// larger than a sector, copies the tree into the HFS catalog, and makes the
// desktop files, the partition map and the PReP table in the header area.
#include "apple/hybrid.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "apple/apple.h"
#include "base/diag.h"
#include "base/file_io.h"
#include "base/settings.h"
#include "format/apple_partition.h"
#include "format/mbr.h"
#include "image/context.h"
#include "image/filedata.h"
#include "image/output.h"
#include "tree/node.h"
#include "tree/scan.h"

namespace {

constexpr uint32_t BLOCK = hfs::BLOCK_SIZE;
constexpr uint32_t SECTOR = 2048;
constexpr uint16_t FINDER_INVISIBLE = 0x4000;
constexpr uint16_t FINDER_CUSTOM_ICON = 0x0400;
constexpr uint32_t HFS_NAME_MAX = 31;

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
uint64_t round_up(uint64_t a, uint64_t b) { return ceil_div(a, b) * b; }

void put_be16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
void put_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

// Formats a failure into the area's error text; the attempt then fails.
int attempt_failed(hfs_image_area& area, const char* format, ...) __attribute__((format(printf, 2, 3)));
int attempt_failed(hfs_image_area& area, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    area.error_text = text;
    return -1;
}

// Prints the area's error text, then ends the run with the library's message.
[[noreturn]] void stop_build(const hfs_hybrid_state& st) {
    if (!st.area->error_text.empty()) message("%s\n", st.area->error_text.c_str());
    const char* text = st.library->error_message();
    fatal(-1, "%s\n", text ? text : "<no error message given>");
}

// The allocation block size for a volume of b 512-byte blocks: at most 65535
// allocation blocks.
uint32_t allocation_size_for(uint64_t b) { return uint32_t(2048 * (1 + b / 262144)); }

// The extents clump for a volume of b blocks, in bytes.
uint32_t extents_clump_for(uint64_t b, const hfs_parameters& p) {
    const uint32_t a = allocation_size_for(b);
    const uint64_t lpa = a / BLOCK;
    const uint64_t overhead = ceil_div(b / lpa, 4096) + 5;
    const uint64_t n = b > overhead ? (b - overhead) / lpa : 0;
    uint64_t x = (n / 128) * a;
    if (x > p.max_extents_clump)
        x = p.max_extents_clump;
    else
        x = x * lpa / (b / 65536 + 1);
    return uint32_t(round_up(std::max<uint64_t>(x, 1), a));
}

// 512-byte blocks from the image start to allocation block 0.
uint32_t blocks_before_allocation(const hfs_image_area& area) {
    return area.partition_blocks + area.first_allocation_block;
}

// The first sector of the file data once it starts on an allocation block:
// allocation block 0 lies c blocks from the session start.
uint32_t aligned_data_start(const image_context& ctx, const hfs_image_area& area, uint32_t planned) {
    const uint32_t c = blocks_before_allocation(area);
    const uint64_t r =
        round_up((uint64_t(planned - ctx.new_session_sector) * 4 + c) * BLOCK, area.allocation_block_size);
    return uint32_t(ctx.new_session_sector + r / SECTOR - c / 4);
}

void set_entry_start(dir_item* e, uint32_t sector) {
    e->iso_record.header.extent_location.set(sector);
    e->start_sector = sector;
}

// The sectors of the tree area, which lies in front of the file data: all
// of the volume's own blocks then come before the last file, so that a
// reader of another view finds nothing but zeros and its own closing
// sectors after the data it knows.
uint32_t tree_area_sectors(const hfs_image_area& area) {
    return uint32_t(ceil_div(uint64_t(area.area_blocks) * BLOCK, SECTOR));
}

// Moves every file behind the tree area, each onto an allocation block of
// its own; entries that share a file's data follow it.
void realign_file_data(image_context& ctx, const hfs_image_area& area, uint32_t planned) {
    const uint32_t a = area.allocation_block_size;
    std::vector<std::pair<uint32_t, uint32_t>> moved;  // old start -> new start, the first for each
    std::vector<const dir_item*> listed;
    moved.reserve(ctx.file_data.pending.size());
    listed.reserve(ctx.file_data.pending.size());
    uint32_t s = aligned_data_start(ctx, area, planned) + tree_area_sectors(area);
    for (pending_write& w : ctx.file_data.pending) {
        uint64_t size = uint64_t(w.data_size());
        uint32_t sectors = uint32_t(ceil_div(size, a) * (a / SECTOR));
        moved.emplace_back(w.data_sector, s);
        listed.push_back(w.item);
        w.data_sector = s;
        set_entry_start(w.item, s);
        w.pad_sectors = sectors - uint32_t(ceil_div(size, SECTOR));
        s += sectors;
    }
    ctx.image_extent = s;
    std::stable_sort(moved.begin(), moved.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::sort(listed.begin(), listed.end());
    // Hard links and other entries of one identity carry only the record.
    std::function<void(dir_node*)> follow = [&](dir_node* list) {
        for (dir_node* d = list; d; d = d->next_sibling) {
            for (dir_item* e = d->entries; e; e = e->next) {
                if (e->is_directory_record() || e->data_size == 0 ||
                    std::binary_search(listed.begin(), listed.end(), e))
                    continue;
                const uint32_t old = e->iso_record.header.extent_location.get();
                auto found = std::lower_bound(moved.begin(), moved.end(), old,
                                              [](const auto& m, uint32_t v) { return m.first < v; });
                if (found == moved.end() || found->first != old) continue;
                set_entry_start(e, found->second);
            }
            follow(d->first_child);
        }
    };
    follow(ctx.root_dir);
}

// The byte sizes of the file list rounded to allocation blocks, in 512-byte
// blocks, plus the blocks in front of the data.
uint64_t blocks_at(const image_context& ctx, uint32_t a, uint32_t planned) {
    if (ctx.file_data.pending.size() > 65535) return UINT64_MAX;
    uint64_t b = 0;
    for (const pending_write& w : ctx.file_data.pending) b += round_up(uint64_t(w.data_size()), a) / BLOCK;
    return b + round_up(uint64_t(planned - ctx.new_session_sector) * 4, a);
}

struct builder {
    image_context& ctx;
    hfs_hybrid_state& st;
    const apple_state& apple;
    hfs_library& lib;
    hfs_image_area& area;
    hfs_volume* vol = nullptr;
    uint32_t session = 0;

    const run_settings& settings() const { return ctx.settings; }

    // Appends "_" while the name is short, then a counter ending at 31 bytes.
    void next_name(std::string& name, uint32_t& counter) {
        if (name.size() < HFS_NAME_MAX) {
            name += "_";
            return;
        }
        std::string suffix = "_" + std::to_string(counter++);
        name = name.substr(0, HFS_NAME_MAX - std::min<size_t>(suffix.size(), HFS_NAME_MAX)) + suffix;
    }

    void store_name(mac_info& m, const std::string& name) {
        std::memset(m.hfs_name, 0, sizeof m.hfs_name);
        std::memcpy(m.hfs_name, name.data(), std::min<size_t>(name.size(), HFS_NAME_MAX));
    }

    // Makes a file or folder under its HFS name through create(name), renaming
    // while the name is taken. create returns 0 when it made the entry, -1 when it
    // made nothing (code 17: the name is taken), -2 when it made the entry and a
    // later step failed; its last result is returned. whole() gives the entry's
    // whole path for the message.
    template <typename create_fn, typename whole_fn>
    int create_unique(mac_info& m, create_fn create, whole_fn whole) {
        std::string name = m.hfs_name;
        bool renamed = false;
        uint32_t counter = 1;
        int rc;
        while ((rc = create(name)) == -1 && lib.error_code() == EEXIST) {
            next_name(name, counter);
            renamed = true;
        }
        if (renamed && rc != -1) {
            store_name(m, name);
            if (settings().verbose_level > 0)
                message("Using HFS name: %s for %s\n", m.hfs_name, whole().c_str());
        }
        return rc;
    }

    // Reserves size bytes of the open fork's allocation: the blocks are
    // counted while nothing is written, and the search goes on after them.
    int reserve_fork(hfs_fork* fork, uint32_t size) {
        static const uint8_t zeros[32768] = {};
        uint16_t saved = lib.fork_allocation_start(fork);
        for (uint32_t done = 0; done < size;) {
            uint32_t n = std::min<uint32_t>(sizeof zeros, size - done);
            if (lib.fork_write(fork, zeros, n) != int32_t(n)) return -1;
            done += n;
        }
        return lib.fork_reserve(fork, saved, size);
    }

    uint32_t block_of(uint32_t sector) const { return (sector - session) * 4; }

    // The file in the catalog with its Finder information and both forks
    // pointing at the data the image holds for them.
    int copy_file_entry(dir_item* e, bool icon) {
        mac_info& m = *e->mac;
        if (e->item_flags & ITEM_HIDDEN_ATTR) m.finder_flags |= FINDER_INVISIBLE;
        if (icon) m.finder_flags |= FINDER_INVISIBLE;
        const uint32_t data_start = m.data_size > 0 ? block_of(e->start_sector) : 0;
        const uint32_t rsrc_start =
            e->assoc_item() && m.rsrc_size > 0 ? block_of(e->assoc_item()->start_sector) : 0;
        hfs_file_step failed = hfs_file_step::create;
        auto create = [&](const std::string& name) {
            if (lib.file_create_reserved(vol, name, m, data_start, rsrc_start, failed) == 0) return 0;
            return failed == hfs_file_step::create ? -1 : -2;
        };
        auto whole = [e] { return e->whole_name(); };
        int rc = create_unique(m, create, whole);
        if (rc == 0) return 0;
        return attempt_failed(area, rc == -1 ? "can't HFS create file %s" : "can't HFS close file %s",
                              whole().c_str());
    }

    // The directory that a deep-relocation placeholder stands for.
    dir_node* relocated_directory(dir_item* placeholder) {
        if (!ctx.reloc_dir) return nullptr;
        for (dir_node* k = ctx.reloc_dir->first_child; k; k = k->next_sibling)
            if (k->self_item && k->self_item->moved_from() == placeholder) return k;
        return nullptr;
    }

    int copy_directory(dir_node* d) {
        if (settings().verbose_level > 1) message("HFS scanning %s\n", d->whole_name.c_str());
        const dir_item* icon = nullptr;
        for (dir_item* e = d->entries; e; e = e->next)
            if (e->mac && !e->is_directory_record() && std::strcmp(e->mac->hfs_name, "Icon\r") == 0) icon = e;
        for (dir_item* e = d->entries; e; e = e->next) {
            if (e->is_directory_record() || (e->item_flags & ITEM_RELOC_PLACEHOLDER)) continue;
            if (e->iso_record.header.file_flags & ISO_FLAG_ASSOCIATED) continue;
            if (!e->mac) continue;
            // Files of an earlier session are not part of this HFS volume.
            if (e->iso_record.header.extent_location.get() < session) continue;
            if (copy_file_entry(e, e == icon) < 0) return -1;
        }

        // The folder's own Finder information.
        mac_info own{};
        mac_info* m = d->mac ? d->mac : (d->self_item ? d->self_item->mac : nullptr);
        if (m) {
            own = *m;
        } else if (lib.entry_stat(vol, ":", own) < 0) {
            return attempt_failed(area, "can't HFS set attributes %s", d->whole_name.c_str());
        }
        uint16_t flags = 0;
        if (icon) flags |= FINDER_CUSTOM_ICON;
        if (d->self_item && (d->self_item->item_flags & ITEM_HIDDEN_ATTR)) flags |= FINDER_INVISIBLE;
        own.finder_flags |= flags;
        if (m) m->finder_flags |= flags;
        if (lib.entry_set_info(vol, ":", own) < 0)
            return attempt_failed(area, "can't HFS set attributes %s", d->whole_name.c_str());

        std::unordered_map<const dir_item*, dir_node*> children;
        for (dir_node* k = d->first_child; k; k = k->next_sibling) children.emplace(k->self_item, k);
        for (dir_item* e = d->entries; e; e = e->next) {
            if (e->name == "." || e->name == "..") continue;
            dir_node* k = nullptr;
            if (e->item_flags & ITEM_RELOC_PLACEHOLDER) {
                k = relocated_directory(e);
                if (!k)
                    return attempt_failed(area, "can't locate relocated directory %s",
                                          e->whole_name().c_str());
            } else if (e->is_directory_record()) {
                auto found = children.find(e);
                if (found == children.end())
                    return attempt_failed(area, "can't find directory location %s", e->whole_name().c_str());
                k = found->second;
            } else {
                continue;
            }
            if (!k->mac) continue;
            if (create_unique(
                    *k->mac, [&](const std::string& name) { return lib.folder_create(vol, name); },
                    [k] { return k->whole_name; }) < 0)
                return attempt_failed(area, "can't HFS create folder %s", k->whole_name.c_str());
            mac_info created{};
            if (lib.entry_stat(vol, k->mac->hfs_name, created) < 0)
                return attempt_failed(area, "can't HFS create folder %s", k->whole_name.c_str());
            if (bless_pending && k->whole_name == bless_name) {
                lib.volume_set_blessed(vol, created.node_id);
                if (settings().verbose_level > 0)
                    message("Blessing %s (%s)\n", k->mac->hfs_name, k->whole_name.c_str());
                bless_pending = false;
            }
            uint32_t parent = lib.cwd_get(vol);
            if (lib.cwd_set(vol, created.node_id) < 0 || copy_directory(k) < 0) return -1;
            lib.cwd_set(vol, parent);
        }
        return 0;
    }

    bool bless_pending = false;
    std::string bless_name;
    uint64_t catalog_floor = 0;  // bytes below which a catalog clump surely overflows

    // "Desktop DB" (an empty B*-tree in the desktop clump) and "Desktop DF".
    void make_desktop(uint32_t tree_block) {
        mac_info m{};
        std::memcpy(m.file_type, "BTFL", 4);
        std::memcpy(m.file_creator, "DMGR", 4);
        m.finder_flags = FINDER_INVISIBLE;
        m.created = m.modified = ctx.clock.now();
        uint8_t* clump = area.tree_area.data() + size_t(area.tree_blocks) * BLOCK;
        const uint32_t clump_blocks = area.desktop_clump_blocks;
        const uint32_t clump_bytes = clump_blocks * BLOCK;
        std::memset(clump, 0, clump_bytes);
        if (lib.file_create(vol, "Desktop DB", m.file_type, m.file_creator) < 0) {
            if (lib.error_code() != EEXIST || lib.entry_set_info(vol, "Desktop DB", m) < 0) stop_build(st);
        } else {
            put_be16(clump + 8, 0x0100);
            put_be16(clump + 10, 3);
            put_be16(clump + 32, 0x0200);
            put_be16(clump + 34, 0x0025);
            put_be32(clump + 36, clump_blocks);
            put_be32(clump + 40, clump_blocks - 1);
            put_be32(clump + 46, clump_bytes);
            put_be16(clump + 50, 0x00FF);
            put_be16(clump + 120, 0x020A);
            put_be16(clump + 122, 0x0100);
            put_be16(clump + 248, 0x8000);
            put_be16(clump + 504, 0x01F8);
            put_be16(clump + 506, 0x00F8);
            put_be16(clump + 508, 0x0078);
            put_be16(clump + 510, 0x000E);
            m.data_size = clump_bytes;
            hfs_fork* fork = lib.fork_open(vol, "Desktop DB");
            if (!fork || reserve_fork(fork, clump_bytes) < 0 || lib.fork_set_info(fork, m) < 0 ||
                lib.fork_close_at(fork, tree_block + area.tree_blocks, 0) < 0)
                stop_build(st);
        }
        std::memcpy(m.file_type, "DTFL", 4);
        m.data_size = 0;
        if (lib.file_create(vol, "Desktop DF", m.file_type, m.file_creator) < 0 && lib.error_code() != EEXIST)
            stop_build(st);
        if (lib.entry_set_info(vol, "Desktop DF", m) < 0) stop_build(st);
    }

    // One attempt at the whole volume; the allocation block size, or -1.
    int construct(uint32_t planned, uint32_t& retries) {
        if (st.mounted) {
            lib.volume_unmount(st.mounted, 0, false);
            st.mounted = nullptr;
        }
        area.error_text.clear();
        std::string name = settings().hfs_volume_name ? *settings().hfs_volume_name
                                                      : settings().volume_id.value_or(std::string());
        name = name.substr(0, std::min<size_t>(name.size(), 27));
        if (settings().verbose_level > 1) message("Creating HFS Volume info\n");

        uint64_t b = uint64_t(ctx.image_extent - session) * 4;
        if (st.padding) {
            // A retry: the padding made last time goes where the data now ends.
            pending_write& w = ctx.file_data.pending.back();
            w.data_sector = ctx.image_extent;
            set_entry_start(st.padding, ctx.image_extent);
            ctx.image_extent += uint32_t(ceil_div(uint64_t(st.padding->data_size), SECTOR));
            b = uint64_t(ctx.image_extent - session) * 4;
        } else if (b < 1600) {
            dir_item* pad = new_detached_item(ctx);
            pad->inode = IDENT_MEMORY;
            pad->device = IDENT_MEMORY;
            pad->data_size = int64_t(1600 - b) * BLOCK;
            pad->set_memory_data(std::string(size_t(pad->data_size), '\0'));
            pending_write& w = ctx.file_data.pending.emplace_back();
            w.item = pad;
            w.data_sector = ctx.image_extent;
            set_entry_start(pad, ctx.image_extent);
            uint32_t sectors = uint32_t(ceil_div(1600 - b, 4));
            ctx.image_extent += sectors;
            b += uint64_t(sectors) * 4;
            st.padding = pad;
        }

        const hfs_parameters& p = st.parameters;
        const uint64_t placed_blocks = b;
        uint32_t a = 0, clump = 0;
        for (;;) {
            b = placed_blocks;
            uint32_t previous = 2048;
            for (;;) {
                clump = extents_clump_for(b, p);
                b += (uint64_t(clump) * (p.catalog_clump_multiplier + 1) +
                      5 * uint64_t(allocation_size_for(b))) /
                     BLOCK;
                a = allocation_size_for(b);
                if (a == previous) break;
                b = blocks_at(ctx, a, planned);
                if (b == UINT64_MAX) {
                    lib.fail(nullptr, 0);
                    return attempt_failed(area, "too many files for HFS volume");
                }
                previous = a;
            }
            // A catalog clump that cannot hold the tree's catalog would only
            // overflow: the retry it would end in is taken at once.
            if (retries == 0 || uint64_t(clump) * p.catalog_clump_multiplier >= catalog_floor) break;
            --retries;
            st.parameters.catalog_clump_multiplier *= 2;
        }
        if (b - area.partition_blocks > UINT32_MAX)
            return attempt_failed(area, "too many files for HFS volume");

        area.volume_blocks = uint32_t(b - area.partition_blocks);
        area.allocation_block_size = a;
        area.extents_clump_size = clump;
        area.max_extents_clump_size = p.max_extents_clump;
        area.catalog_clump_multiplier = p.catalog_clump_multiplier;
        if (lib.volume_format(area, 0, name) < 0)
            return attempt_failed(area, "can't HFS format %s", name.c_str());
        realign_file_data(ctx, area, planned);
        vol = lib.volume_mount(area, 0, false);
        if (!vol) return attempt_failed(area, "can't HFS mount %s", name.c_str());
        st.mounted = vol;
        bless_pending = settings().hfs_bless.has_value();
        bless_name = settings().hfs_bless.value_or(std::string());
        if (copy_directory(ctx.root_dir) < 0) return -1;
        // The trees (and the desktop clump after them) land in front of the data.
        uint32_t tree_block = (aligned_data_start(ctx, area, planned) - session) * 4;
        if (!settings().no_desktop) make_desktop(tree_block);
        // The allocation blocks end with the data (the geometry's estimate
        // may run past it); the volume itself runs on to its last sector,
        // which holds the alternate Master Directory Block.
        lib.volume_limit_allocation(
            vol, ((ctx.image_extent - session) * 4 - blocks_before_allocation(area)) / (a / BLOCK));
        if (lib.volume_flush(vol) < 0) return -1;
        st.mounted = nullptr;
        if (lib.volume_unmount(vol, tree_block, !settings().hfs_unlock) < 0) return -1;
        return int(a);
    }
};

// The boot file's parts: its first 2048 bytes (block 0 and the driver's map
// entries) and its last 1024 (the HFS boot blocks).
struct boot_file_parts {
    uint8_t head[2048] = {};
    uint8_t boot_blocks[1024] = {};
    uint64_t size = 0;
};

int read_boot_file(hfs_image_area& area, const std::string& name, boot_file_parts& out) {
    const char* n = name.c_str();
    struct stat s;
    if (::stat(n, &s) != 0) return attempt_failed(area, "unable to stat HFS boot file %s", n);
    FILE* f = std::fopen(n, "rb");
    if (!f) return attempt_failed(area, "unable to open HFS boot file %s", n);
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
    if (std::fread(out.head, 1, sizeof out.head, f) != sizeof out.head)
        return attempt_failed(area, "unable to read HFS boot file %s", n);
    if (std::memcmp(out.head + 512, "PM", 2) != 0 || std::memcmp(out.head + 560, "Apple_Driver", 12) != 0)
        return attempt_failed(area, "%s is not a HFS boot file", n);
    out.size = uint64_t(s.st_size);
    if (out.size < 3072 || fseeko(f, off_t(out.size - 1024), SEEK_SET) != 0)
        return attempt_failed(area, "unable to seek HFS boot file %s", n);
    if (std::fread(out.boot_blocks, 1, sizeof out.boot_blocks, f) != sizeof out.boot_blocks)
        return attempt_failed(area, "unable to read HFS boot block %s", n);
    if (out.boot_blocks[0] != 0x4C || out.boot_blocks[1] != 0x4B)
        return attempt_failed(area, "%s does not contain a valid boot block", n);
    return 0;
}

// The map's own entry: pmMapBlkCnt counts the entries, the map's partition
// takes every block before the first partition (as Apple's own maps leave
// room), so that readers which describe the gaps between partitions with
// free entries of their own find room for them.
void write_map_self_entry(uint8_t* p, uint32_t entries, uint32_t blocks) {
    auto* e = reinterpret_cast<apple_pm::partition_map_entry*>(p);
    std::memcpy(e->pmSig, "PM", 2);
    e->pmMapBlkCnt.set(entries + 1);
    e->pmPyPartStart.set(1);
    e->pmPartBlkCnt.set(blocks);
    std::strncpy(e->pmPartName, "Apple", sizeof e->pmPartName);
    std::strncpy(e->pmParType, "Apple_partition_map", sizeof e->pmParType);
    e->pmLgDataStart.set(0);
    e->pmDataCnt.set(blocks);
    e->pmPartStatus.set(apple_pm::STATUS_VALID_IN_USE);
}

void write_hfs_entry(uint8_t* p, uint32_t entries, uint32_t start, uint32_t count, const std::string& name) {
    auto* e = reinterpret_cast<apple_pm::partition_map_entry*>(p);
    std::memcpy(e->pmSig, "PM", 2);
    e->pmMapBlkCnt.set(entries + 1);
    e->pmPyPartStart.set(start);
    e->pmPartBlkCnt.set(count);
    std::strncpy(e->pmPartName, name.c_str(), sizeof e->pmPartName - 1);
    std::strncpy(e->pmParType, "Apple_HFS", sizeof e->pmParType);
    e->pmLgDataStart.set(0);
    e->pmDataCnt.set(count);
    e->pmPartStatus.set(apple_pm::STATUS_VALID_IN_USE);
}

// The Apple partition map in the partition blocks: the map itself, the boot
// driver (with a boot file) and the HFS volume.
void make_partition_map(image_context& ctx, hfs_hybrid_state& st) {
    const run_settings& settings = ctx.settings;
    hfs_image_area& area = *st.area;
    boot_file_parts boot;
    bool driver = settings.boot_hfs_file.has_value();
    if (driver) {
        if (read_boot_file(area, *settings.boot_hfs_file, boot) < 0) stop_build(st);
        st.boot_file = *settings.boot_hfs_file;
        st.driver_length = boot.size - 3072;
        st.driver_sector = ctx.image_extent;
        st.driver_sectors = uint32_t(ceil_div(st.driver_length, SECTOR));
        ctx.image_extent += st.driver_sectors;
        std::memcpy(area.partition_start(), boot.boot_blocks, sizeof boot.boot_blocks);
    }
    const uint32_t session = ctx.new_session_sector;
    const uint32_t hfs_start = area.partition_blocks / 4;  // sectors from the session start
    // Sized again once the end of the volume is known (size_partition_map).
    const uint32_t hfs_size = ctx.image_extent - session - hfs_start - st.driver_sectors;
    const std::string name = settings.volume_id.value_or(std::string());
    if (settings.verbose_level > 1)
        message("Creating HFS Label %s %s\n", driver ? "with boot file" : "",
                driver ? settings.boot_hfs_file->c_str() : "");

    const uint32_t entries = driver ? 2 : 1;
    const uint32_t map_block = driver ? 2048 : 512;
    const uint32_t per_sector = SECTOR / map_block;
    uint8_t* h = area.header_area.data();
    auto* ddm = reinterpret_cast<apple_pm::driver_descriptor_map*>(h);
    if (driver) {
        std::memcpy(h, boot.head, 512);
    } else {
        std::memcpy(ddm->sbSig, "ER", 2);
        ddm->sbBlkSize.set(map_block);
        ddm->sbDevType.set(1);
        ddm->sbDevId.set(1);
    }
    ddm->sbBlkCount.set(per_sector * ctx.image_extent);
    if (driver) ddm->ddBlock.set(per_sector * (st.driver_sector - session));

    // In blocks of the map's own size: every start and count in those units,
    // so that readers of a 2048-byte map find the partitions where they lie.
    write_map_self_entry(h + map_block, entries, per_sector * hfs_start - 1);
    uint8_t* next = h + 2 * map_block;
    if (driver) {
        std::memcpy(next, boot.head + 512, 512);
        put_be32(next + 4, entries + 1);
        put_be32(next + 8, per_sector * (st.driver_sector - session));
        next += map_block;
    }
    write_hfs_entry(next, entries, per_sector * hfs_start, per_sector * hfs_size, name);
    st.hfs_entries = {{size_t(next - h), per_sector}};
    st.map_blocks_per_sector = per_sector;

    // Readers that only know 512-byte blocks find a second map from byte 512.
    if (driver) {
        uint8_t* small = h + 512;
        write_map_self_entry(small, entries, hfs_start * 4 - 1);
        small += 512;
        if (std::memcmp(boot.head + 1024, "PM", 2) == 0) {
            std::memcpy(small, boot.head + 1024, 512);
            put_be32(small + 4, entries + 1);
            put_be32(small + 8, (st.driver_sector - session) * 4);
            small += 512;
        }
        write_hfs_entry(small, entries, hfs_start * 4, hfs_size * 4, name);
        st.hfs_entries.emplace_back(size_t(small - h), 4);
    }
}

// The map's device size and HFS partition once the image's end is known: the
// partition runs to the end of the HFS volume, whose next-to-last 512-byte
// block holds the alternate Master Directory Block.
void size_partition_map(image_context& ctx, hfs_hybrid_state& st) {
    if (st.hfs_entries.empty()) return;
    uint8_t* h = st.area->header_area.data();
    auto* ddm = reinterpret_cast<apple_pm::driver_descriptor_map*>(h);
    ddm->sbBlkCount.set(st.map_blocks_per_sector * ctx.image_extent);
    const uint32_t sectors = st.volume_end - ctx.new_session_sector - st.area->partition_blocks / 4;
    for (const auto& [at, per_sector] : st.hfs_entries) {
        auto* e = reinterpret_cast<apple_pm::partition_map_entry*>(h + at);
        e->pmPartBlkCnt.set(per_sector * sectors);
        e->pmDataCnt.set(per_sector * sectors);
    }
}

// The sectors from start that close the HFS volume: the volume ends on a
// whole allocation block (readers fetch its last blocks in units of up to an
// allocation block, from the volume's start), at least one sector on.
uint32_t closing_sectors(const image_context& ctx, const hfs_image_area& area, uint32_t start) {
    const uint32_t lpa = area.allocation_block_size / BLOCK;
    uint32_t k = 1;
    while (((start + k - ctx.new_session_sector) * 4 - area.partition_blocks) % lpa != 0) ++k;
    return k;
}

// The last sector of the HFS volume: Inside Macintosh: Files 2-54 puts the
// alternate Master Directory Block in the volume's next-to-last 512-byte
// block, where readers look for it from the end of the device or partition.
void fill_end_sector(const hfs_hybrid_state& st, uint8_t* sector) {
    std::memcpy(sector + SECTOR - 2 * BLOCK, st.area->alternate_mdb(), BLOCK);
}

// The PC partition table of the PReP boot images, in the first block.
void write_prep_table(image_context& ctx, hfs_image_area& area) {
    const run_settings& settings = ctx.settings;
    if (settings.verbose_level > 1)
        message("Creating %d PReP boot partition(s)\n", int(settings.prep_boot.size()));
    // A PC table without entries would still be taken for one, and would hide
    // the Apple partition map from readers that try the PC table first.
    if (settings.prep_boot.empty()) return;
    uint8_t* h = area.header_area.data();
    h[510] = mbr::signature_0;
    h[511] = mbr::signature_1;
    for (size_t i = 0; i < settings.prep_boot.size(); ++i) {
        const std::string& name = settings.prep_boot[i];
        dir_item* e = search_tree_file(ctx.root_dir, name);
        if (!e) {
            message("Uh oh, I cant find the boot image \"%s\"!\n", name.c_str());
            throw fatal_exit{1};
        }
        message("PReP boot partition %d is \"%s\"\n", int(i + 1), name.c_str());
        uint8_t* p = h + mbr::table_offset + 16 * i;
        std::memset(p, 0, 16);
        p[4] = mbr::type_prep_boot;
        put_le32(p + 8, e->iso_record.header.extent_location.get() * 4);
        put_le32(p + 12, uint32_t(e->data_size / 512 + 1));
    }
}

// Catalog leaf records of one entry (Inside Macintosh: Files 2-70): the key
// (length byte, reserved byte, parent ID, name as a Pascal string, padded to
// an even length), the record and its offset in the node.
uint64_t catalog_record_bytes(size_t name, uint64_t record) { return (7 + name + 1) / 2 * 2 + record + 2; }

// The least catalog that can hold the tree, in bytes: its leaf records in
// nodes filled at least half (the nodes split in the middle and the copy
// inserts in key order, so that most stay half full), a fifth more for the
// index nodes, and the header node. An attempt with a smaller catalog clump
// fails with an overflow anyway; an estimate that falls short only leaves
// that to the retries.
uint64_t catalog_floor(const image_context& ctx) {
    constexpr uint64_t FILE_RECORD = 102, FOLDER_RECORD = 70, THREAD_RECORD = 46;
    constexpr uint64_t HALF_NODE = (BLOCK - 14 - 2) / 2;
    uint64_t leaf = 0;
    std::function<void(const dir_node*)> walk = [&](const dir_node* d) {
        for (const dir_item* e = d->entries; e; e = e->next) {
            if (!e->mac || e->is_directory_record() || (e->item_flags & ITEM_RELOC_PLACEHOLDER)) continue;
            if (e->iso_record.header.file_flags & ISO_FLAG_ASSOCIATED) continue;
            if (e->iso_record.header.extent_location.get() < ctx.new_session_sector) continue;
            leaf += catalog_record_bytes(std::strlen(e->mac->hfs_name), FILE_RECORD);
        }
        for (const dir_node* k = d->first_child; k; k = k->next_sibling) {
            const mac_info* m = k->mac ? k->mac : (k->self_item ? k->self_item->mac : nullptr);
            if (!m) continue;
            leaf += catalog_record_bytes(std::strlen(m->hfs_name), FOLDER_RECORD) +
                    catalog_record_bytes(0, THREAD_RECORD);
            walk(k);
        }
    };
    walk(ctx.root_dir);
    const uint64_t leaf_nodes = ceil_div(leaf, HALF_NODE);
    return (1 + leaf_nodes + leaf_nodes / 5) * BLOCK;
}

void build_hfs(image_context& ctx, hfs_hybrid_state& st, const apple_state& apple, uint32_t planned) {
    const run_settings& settings = ctx.settings;
    st.library =
        std::make_unique<hfs_library>(hfs_clock{int64_t(ctx.clock.now()), int32_t(apple.utc_offset)});
    st.area = std::make_unique<hfs_image_area>();
    hfs_image_area& area = *st.area;
    // The partition blocks hold the maps; a boot driver's map counts in
    // 2048-byte blocks, and 32 of 512 bytes leave its own partition room
    // beyond its three entries.
    area.partition_blocks = settings.boot_hfs_file                                  ? 32
                            : settings.hfs_partition || !settings.prep_boot.empty() ? 16
                                                                                    : 0;
    st.parameters = parse_hfs_parameters(settings.hfs_parameters.value_or(std::string()));

    const uint32_t placed_end = ctx.image_extent;
    builder b{ctx, st, apple, *st.library, area, nullptr, ctx.new_session_sector, false, {}};
    uint32_t retries = st.parameters.catalog_retries;
    b.catalog_floor = catalog_floor(ctx);
    int a;
    while ((a = b.construct(planned, retries)) < 0) {
        if (st.library->error_code() != HFS_CATALOG_OVERFLOW || retries == 0) stop_build(st);
        --retries;
        st.parameters.catalog_clump_multiplier *= 2;
        ctx.image_extent = placed_end;
    }

    st.tree_sectors = tree_area_sectors(area);
    st.lead_sectors = aligned_data_start(ctx, area, planned) - planned;
    // A boot driver follows the volume in a partition of its own: the volume
    // closes before it.
    uint32_t end_sectors = 0;
    if (settings.boot_hfs_file) {
        st.end_in_data = true;
        end_sectors = closing_sectors(ctx, area, ctx.image_extent);
        st.volume_end = ctx.image_extent += end_sectors;
        st.end_bytes.assign(SECTOR, 0);
        fill_end_sector(st, st.end_bytes.data());
    }
    // The volume lies behind the partition blocks: only a map shows readers where.
    if (settings.hfs_partition || settings.boot_hfs_file || !settings.prep_boot.empty())
        make_partition_map(ctx, st);
    if (settings.autostart_file) {
        const std::string& n = *settings.autostart_file;
        if (n.size() > 11) fatal(-1, "Autostart filename must less than 12 characters\n");
        uint8_t* boot = area.partition_start();
        boot[106] = 0x00, boot[107] = 0x6A, boot[108] = 0x70, boot[109] = 0x68;
        boot[110] = uint8_t(n.size());
        std::memcpy(boot + 111, n.data(), n.size());
    }
    ctx.file_data.hfs_extra_sectors = st.tree_sectors + end_sectors + st.driver_sectors;
    write_prep_table(ctx, area);
}

void build_prep_only(image_context& ctx, hfs_hybrid_state& st, uint32_t) {
    st.area = std::make_unique<hfs_image_area>();
    st.area->partition_blocks = 16;
    st.area->header_area.assign(16 * BLOCK, 0);
    write_prep_table(ctx, *st.area);
}

void write_hfs_lead(image_context& ctx, hfs_hybrid_state& st, image_output& out) {
    write_zero_sectors(out, st.lead_sectors);
    ctx.written_extent += st.lead_sectors;
    if (st.tree_sectors == 0) return;
    const std::vector<uint8_t>& area = st.area->tree_area;
    const size_t bytes = size_t(st.tree_sectors) * SECTOR;
    if (area.size() == bytes && size_t(st.area->area_blocks) * BLOCK == bytes) {
        // Allocation blocks of whole sectors: the area is the sectors as they stand.
        image_write(area.data(), SECTOR, st.tree_sectors, out, true);
    } else {
        std::vector<uint8_t> tree(bytes, 0);
        std::memcpy(tree.data(), area.data(), std::min(tree.size(), size_t(st.area->area_blocks) * BLOCK));
        image_write(tree.data(), SECTOR, st.tree_sectors, out, true);
    }
    ctx.written_extent += st.tree_sectors;
}

void write_end_sectors(image_context& ctx, const hfs_hybrid_state& st, image_output& out) {
    uint32_t zeros = st.volume_end - ctx.written_extent - 1;
    write_zero_sectors(out, zeros);
    image_write(st.end_bytes.data(), SECTOR, 1, out, true);
    ctx.written_extent += zeros + 1;
}

void write_hfs_areas(image_context& ctx, hfs_hybrid_state& st, image_output& out) {
    if (st.end_in_data) write_end_sectors(ctx, st, out);
    if (!st.boot_file.empty()) copy_file(ctx, st.boot_file, int64_t(st.driver_length), out, 2048);
}

// The header area fills the front of the system area (at most 64 blocks of
// 512 bytes); the rest of its 16 sectors are zero, as the initial padding
// would leave them. The part takes the whole system area so that its size is
// fixed before the HFS geometry is known, wherever the session starts.
constexpr uint32_t SYSTEM_AREA_SECTORS = 16;

void emit_header(hfs_hybrid_state& st, image_context& ctx, image_output& out) {
    std::vector<uint8_t> bytes(size_t(SYSTEM_AREA_SECTORS) * SECTOR, 0);
    if (st.area) {
        uint32_t blocks = std::min<uint32_t>(blocks_before_allocation(*st.area), 64);
        std::memcpy(bytes.data(), st.area->header_area.data(),
                    std::min<size_t>(st.area->header_area.size(), size_t(blocks) * BLOCK));
    }
    image_write(bytes.data(), SECTOR, SYSTEM_AREA_SECTORS, out, true);
    ctx.written_extent += SYSTEM_AREA_SECTORS;
}

}  // namespace

hfs_parameters parse_hfs_parameters(const std::string& text) {
    hfs_parameters p;
    std::string upper = text;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    auto value = [&upper](const char* key, uint32_t fallback) -> uint32_t {
        size_t at = upper.find(key);
        if (at == std::string::npos) return fallback;
        size_t from = at + std::strlen(key) + 1;
        if (from >= upper.size()) return fallback;
        const char* start = upper.c_str() + from;
        char* end = nullptr;
        long v = std::strtol(start, &end, 10);
        if (end == start || v <= 0 || v > INT32_MAX) return fallback;
        return uint32_t(v);
    };
    p.catalog_clump_multiplier = value("CTC", p.catalog_clump_multiplier);
    p.max_extents_clump = value("MAX_XTCSIZE", p.max_extents_clump);
    p.catalog_retries = value("CTC_LOOP", p.catalog_retries);
    return p;
}

void connect_hfs_hybrid(image_context& ctx, hfs_hybrid_state& st, const apple_state& apple) {
    const run_settings& settings = ctx.settings;
    file_data_state& data = ctx.file_data;
    if (settings.hfs) {
        data.hfs_hybrid = true;
        data.lay_out_hybrid = [&st, &apple](image_context& c, uint32_t start) {
            build_hfs(c, st, apple, start);
        };
        data.write_hfs_lead = [&st](image_context& c, image_output& out) { write_hfs_lead(c, st, out); };
        data.write_hfs_areas = [&st](image_context& c, image_output& out) { write_hfs_areas(c, st, out); };
    } else if (!settings.prep_boot.empty()) {
        data.lay_out_hybrid = [&st](image_context& c, uint32_t start) { build_prep_only(c, st, start); };
    }
}

out_fragment hfs_volume_header_part(hfs_hybrid_state& st) {
    out_fragment f;
    f.reserve = [](image_context& ctx, uint32_t start) { ctx.image_extent = start + SYSTEM_AREA_SECTORS; };
    f.emit = [&st](image_context& ctx, image_output& out) { emit_header(st, ctx, out); };
    f.name = "HFS volume header";
    return f;
}

out_fragment hfs_volume_end_part(hfs_hybrid_state& st, bool own_sector) {
    out_fragment f;
    f.name = "HFS volume end";
    f.closing = true;
    f.reserve = [&st, own_sector](image_context& ctx, uint32_t start) {
        if (own_sector) st.volume_end = ctx.image_extent = start + closing_sectors(ctx, *st.area, start);
    };
    f.finalize = [&st, own_sector](image_context& ctx) {
        size_partition_map(ctx, st);
        if (!own_sector) return;
        st.end_bytes.assign(SECTOR, 0);
        if (st.udf_anchor) st.udf_anchor(st.end_bytes.data(), st.volume_end - 1);
        fill_end_sector(st, st.end_bytes.data());
    };
    if (own_sector)
        f.emit = [&st](image_context& ctx, image_output& out) { write_end_sectors(ctx, st, out); };
    return f;
}

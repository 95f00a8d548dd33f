// DVD-Video layout: reads the IFO files, checks them against the sizes of the
// files they describe and computes, set by set, the sectors each file has on
// the disc; the gaps become zero sectors after the files (the pads). All
// arithmetic on numbers from the IFO files is done in 64 bits and the result
// is refused when a pad would not fit a sector count of the image.
#include "udf/dvd_layout.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string_view>

#include "base/diag.h"
#include "base/sector.h"
#include "image/context.h"
#include "tree/context.h"
#include "tree/node.h"
#include "udf/ifo_read.h"

namespace {

// Matches the length of title_bytes in title_set_layout, which is filled without another bound,
// and the single digit that names the part; the three must change together.
constexpr int max_title_vobs = 9;

// Sectors a file of `bytes` takes in the image: a partial last sector is a
// whole one there, so the next file's place counts it.
int64_t sectors_of(uint64_t bytes) { return static_cast<int64_t>((bytes + SECTOR_SIZE - 1) / SECTOR_SIZE); }

// Any failure of stat gives nothing, not only a missing file. errno is left as stat set it, and
// callers that warn with it do so before any other call that could change it.
std::optional<uint64_t> size_of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

std::string dvd_path(const std::string& root, const char* name) { return root + "/VIDEO_TS/" + name; }

std::string vts_path(const std::string& root, int set, int part, const char* extension) {
    char name[40];
    std::snprintf(name, sizeof name, "VTS_%02d_%d.%s", set, part, extension);
    return dvd_path(root, name);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The video manager's files: VIDEO_TS.IFO, VIDEO_TS.VOB, VIDEO_TS.BUP.
bool manager_layout(const std::string& root, const ifo_info& vmg, uint64_t ifo_bytes,
                    const std::vector<uint32_t>& starts, title_set_layout& e) {
    e.ifo_bytes = ifo_bytes;
    int64_t I = sectors_of(ifo_bytes);
    std::optional<uint64_t> menu = size_of(dvd_path(root, "VIDEO_TS.VOB"));
    int64_t V = menu ? sectors_of(*menu) : 0;
    int64_t L = vmg.last_sector;
    if (!menu && L + 1 < 2 * I) {
        warn(-1, "IFO is not of correct size aborting\n");
        return false;
    }
    if (menu && L + 1 < 2 * I + V) {
        warn(-1, "Either VIDEO_TS.IFO or VIDEO_TS.VOB is not of correct size");
        return false;
    }
    int64_t info_end = int64_t{vmg.info_last_sector} + 1;
    if (menu)
        e.ifo_slot = std::max<int64_t>(info_end, vmg.menu_vob_sector);
    else
        e.ifo_slot = L + 1 > 2 * I ? L - I + 1 : info_end;
    e.ifo_pad = e.ifo_slot - I;
    if (menu) {
        e.menu_bytes = *menu;
        e.menu_slot = L - e.ifo_slot - I + 1;
        e.menu_pad = e.menu_slot - V;
    }
    e.bup_bytes = size_of(dvd_path(root, "VIDEO_TS.BUP")).value_or(ifo_bytes);
    // starts is empty only when there are no title sets, and the set then ends at L. Otherwise the
    // backup's slot reaches to the first title set, so a gap before that set becomes part of the
    // backup's pad.
    e.bup_slot = starts.empty() ? L - e.menu_slot - e.ifo_slot + 1 : starts[0] - e.menu_slot - e.ifo_slot;
    e.bup_pad = e.bup_slot - sectors_of(e.bup_bytes);
    return true;
}

// Title set k: VTS_kk_0.IFO, VTS_kk_0.VOB, VTS_kk_1.VOB ... VTS_kk_9.VOB,
// VTS_kk_0.BUP.
bool title_set_layout_of(const std::string& root, int k, const std::vector<uint32_t>& starts,
                         title_set_layout& e) {
    std::optional<ifo_info> vts = read_ifo(root, k);
    if (!vts) {
        warn(-1, "Can't open VTS info.\n");
        return false;
    }
    std::string ifo_path = vts_path(root, k, 0, "IFO");
    std::optional<uint64_t> ifo = size_of(ifo_path);
    if (!ifo) {
        warn(errno, "calc: Can't stat %s\n", ifo_path.c_str());
        return false;
    }
    e.ifo_bytes = *ifo;
    int64_t I = sectors_of(*ifo);
    std::optional<uint64_t> menu = size_of(vts_path(root, k, 0, "VOB"));
    int64_t M = menu ? sectors_of(*menu) : 0;
    int64_t B = 0;
    // Counting stops at the first part that cannot be read, so a part 3 without a part 2 is
    // ignored. Sizes are rounded up file by file: two files of one and a half sectors take four,
    // not three.
    for (int part = 1; part <= max_title_vobs; ++part) {
        std::optional<uint64_t> vob = size_of(vts_path(root, k, part, "VOB"));
        if (!vob) break;
        e.title_bytes[e.title_files++] = *vob;
        B += sectors_of(*vob);
    }
    int64_t L = vts->last_sector;
    if (L + 1 < 2 * I) {
        warn(-1, "IFO is not of correct size aborting.\n");
        return false;
    }
    if (L + 1 < 2 * I + B + M) {
        warn(-1, "Either VIDEO_TS.IFO or VIDEO_TS.VOB is not of correct size.\n");
        return false;
    }
    e.ifo_slot = std::max<int64_t>(int64_t{vts->info_last_sector} + 1, vts->menu_vob_sector);
    e.ifo_pad = e.ifo_slot - I;
    if (menu) {
        e.menu_bytes = *menu;
        // A menu sector of 0 means the IFO file records no menu, so only an empty menu VOB agrees
        // with it.
        if (vts->menu_vob_sector == 0) {
            if (*menu != 0) {
                warn(-1, "%s/VIDEO_TS/VTS_%02i_0.IFO appears to be corrupted.\n", root.c_str(), k);
                return false;
            }
            e.menu_slot = 0;
        } else {
            e.menu_slot = int64_t{vts->title_vob_sector} - vts->menu_vob_sector;
        }
        e.menu_pad = e.menu_slot - M;
    }
    e.title_slot = L - e.ifo_slot - e.menu_slot - I + 1;
    e.title_pad = e.title_slot - B;
    size_t n = starts.size();
    size_t index = static_cast<size_t>(k);
    // starts counts from 0 and sets from 1, so starts[k - 1] is where this set begins and
    // starts[k] where the next does. The backup's slot fills the distance between them; the last
    // set has no successor and ends at its own L.
    if (index < n)
        e.bup_slot = int64_t{starts[index]} - starts[index - 1] - e.title_slot - e.menu_slot - e.ifo_slot;
    else
        e.bup_slot = L - e.title_slot - e.menu_slot - e.ifo_slot + 1;
    e.bup_bytes = size_of(vts_path(root, k, 0, "BUP")).value_or(*ifo);
    e.bup_pad = e.bup_slot - sectors_of(e.bup_bytes);
    return true;
}

// Pads become sector counts of the image: each must fit one, and all of
// them together must leave the image addressable. A negative pad is left to
// the data placement, which refuses it.
bool pads_in_range(const dvd_title_sets& info) {
    // Negative pads add nothing here, so they cannot offset positive ones: pads of 10 and -4 count
    // as 10. Checking each pad before adding it also keeps the 64-bit sum from overflowing.
    int64_t added = 0;
    for (const title_set_layout& e : info.sets) {
        for (int64_t pad : {e.ifo_pad, e.menu_pad, e.title_pad, e.bup_pad}) {
            if (pad > INT32_MAX || pad < -int64_t{INT32_MAX}) return false;
            added += std::max<int64_t>(pad, 0);
        }
    }
    return added <= INT32_MAX;
}

}  // namespace

std::optional<dvd_title_sets> dvd_title_set_info(const std::string& root) {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) {
        warn(errno, "Can't stat %s\n", root.c_str());
        warn(-1, "Can't open device '%s'\n", root.c_str());
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
        warn(-1, "Could not open %s\n", root.c_str());
        warn(-1, "Can't open device '%s'\n", root.c_str());
        return std::nullopt;
    }
    std::optional<ifo_info> vmg = read_ifo(root, 0);
    if (!vmg) {
        warn(-1, "Can't open VMG info for '%s'.\n", root.c_str());
        return std::nullopt;
    }
    std::string ifo_path = dvd_path(root, "VIDEO_TS.IFO");
    std::optional<uint64_t> ifo = size_of(ifo_path);
    if (!ifo) {
        warn(errno, "Can't stat %s\n", ifo_path.c_str());
        return std::nullopt;
    }

    // The title sets start where their titles do, in ascending order. A
    // disc whose titles start at a different number of places than it has
    // title sets cannot be laid out by these rules: it is refused rather
    // than padded by guesswork.
    std::vector<uint32_t> starts = vmg->title_starts;
    // Several titles may start in the same set, so duplicates are dropped after sorting: 5000,
    // 300, 300 becomes 300, 5000, which fits two title sets. std::unique removes only neighbours,
    // hence the sort first.
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    int n = static_cast<int>(vmg->title_sets);
    if (starts.size() != vmg->title_sets) {
        warn(-1, "The titles of %s start at %zu different sectors for %d title sets.\n", ifo_path.c_str(),
             starts.size(), n);
        return std::nullopt;
    }

    dvd_title_sets info;
    info.count = n;
    // The manager must be added first and the sets in ascending order, since dvd_file_pad uses the
    // set number as the index into sets.
    if (!manager_layout(root, *vmg, *ifo, starts, info.sets.emplace_back())) return std::nullopt;
    for (int k = 1; k <= n; ++k)
        if (!title_set_layout_of(root, k, starts, info.sets.emplace_back())) return std::nullopt;
    if (!pads_in_range(info)) {
        warn(-1, "The IFO files of %s record more sectors than an image can hold.\n", root.c_str());
        return std::nullopt;
    }
    return info;
}

// Expects info as dvd_title_set_info returns it, with the manager's entry present. Extensions are
// searched for anywhere in the name, so a suffix after them, such as ";1", does no harm.
int64_t dvd_file_pad(const dvd_title_sets& info, const std::string& name) {
    auto contains = [&name](const char* text) { return name.find(text) != std::string::npos; };
    if (name.starts_with("VIDEO_TS")) {
        const title_set_layout& e = info.sets[0];
        if (contains(".IFO")) return e.ifo_pad;
        if (contains(".VOB")) return e.menu_pad;
        if (contains(".BUP")) return e.bup_pad;
        return 0;
    }
    // The size test comes before the digits are read, so a short name is never indexed past its
    // end.
    if (!name.starts_with("VTS_") || name.size() < 8 || !is_digit(name[4]) || !is_digit(name[5]) ||
        !is_digit(name[7]))
        return 0;
    int k = (name[4] - '0') * 10 + (name[5] - '0');
    int part = name[7] - '0';
    if (k > info.count) return 0;
    const title_set_layout& e = info.sets[static_cast<size_t>(k)];
    if (contains(".IFO")) return e.ifo_pad;
    if (contains(".BUP")) return e.bup_pad;
    if (part == 0) return e.menu_pad;
    // The title VOBs follow each other without gaps, so only the last one carries the pad: with
    // three files, parts 1 and 2 get 0 and part 3 gets title_pad.
    if (part == e.title_files) return e.title_pad;
    return 0;
}

int32_t dvd_weight(const tree_context& ctx, const dir_node* dir, const std::string& name,
                   int32_t default_weight) {
    // The root is ruled out first, so its parent is not looked at.
    if (dir == ctx.root_dir || dir->parent != ctx.root_dir || dir->leaf_name != "VIDEO_TS")
        return default_weight;
    bool audio = false;
    int set = 0, part = 0;
    if (name.starts_with("VIDEO_TS") || name.starts_with("AUDIO_TS")) {
        audio = name[0] == 'A';
    } else if (name.starts_with("VTS_") || name.starts_with("ATS_")) {
        audio = name[0] == 'A';
        if (name.size() < 8 || !is_digit(name[4]) || !is_digit(name[5]) || name[6] != '_' ||
            !is_digit(name[7]))
            return default_weight;
        set = (name[4] - '0') * 10 + (name[5] - '0');
        part = name[7] - '0';
    } else {
        return default_weight;
    }
    // Every name that gets here has at least eight characters, and its extension starts at the
    // ninth for both "VIDEO_TS.IFO" and "VTS_01_1.VOB". The comparisons below are exact, so
    // anything after the extension leads to default_weight.
    std::string_view rest = std::string_view(name).substr(8);
    // A set uses twelve consecutive weights: 11199 for the IFO file, 11198 to 11189 for parts 0 to
    // 9 and 11188 for the backup, falling in disc order. Twelve less per set keeps sets apart:
    // VTS_01_0.IFO gets 11187, just below VIDEO_TS.BUP. Set 99 ends at 10000, so video weights
    // stay below the audio ones, which start at 20000.
    int32_t base = (audio ? 10000 : 0) - 12 * set;
    if (rest == (audio ? ".AOB" : ".VOB")) return base + 11198 - part;
    if (rest == ".IFO") return base + 11199;
    if (rest == ".BUP") return base + 11188;
    return default_weight;
}

void set_dvd_video_hooks(image_context& ctx) {
    ctx.scan_services.dvd_weight = [](tree_context& tree, dir_node* dir, const std::string&,
                                      const std::string& name, int32_t default_weight) {
        return dvd_weight(tree, dir, name, default_weight);
    };
    // The IFO files are read once, when this is called. The lookup it returns owns the computed
    // sets and answers for each name from them; when no layout can be made, the lookup is an empty
    // one.
    ctx.file_data.read_video_pads = [](const std::string& dvd_root) -> video_pad_lookup {
        std::optional<dvd_title_sets> info = dvd_title_set_info(dvd_root);
        if (!info) return {};
        return [sets = std::move(*info)](const std::string& name) { return dvd_file_pad(sets, name); };
    };
}

// libFuzzer target for the ISO 9660 reader: the input is an image from its
// volume descriptor set on (16 zero sectors of system area are put in front),
// and everything reachable is walked: descriptors, both path tables of each
// tree, the directories, every record's System Use entries with their CE chain,
// and the file data. Each fault must come back as an error, never a crash.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "format/iso_reader.h"

namespace {

using namespace iso9660;

// Keeps a hostile tree of directories pointing at each other finite.
constexpr size_t max_directories = 256;

void walk_tree(const reader& r, const volume_descriptor& d, bool rock_ridge) {
    directory_entry root = root_entry(d);
    std::optional<uint32_t> skip;
    std::vector<directory_entry> pending{root};
    std::set<uint32_t> seen;
    while (!pending.empty() && seen.size() < max_directories) {
        directory_entry dir = pending.back();
        pending.pop_back();
        if (!seen.insert(dir.extent()).second) continue;
        auto entries = r.directory(dir);
        if (!entries) continue;
        for (const directory_entry& e : *entries) {
            if (rock_ridge && e.is_dot() && dir.extent() == root.extent() && !skip) skip = r.susp_skip(e);
            if (rock_ridge) (void)r.system_use(e, skip.value_or(0));
            if (e.is_directory() && !e.is_dot() && !e.is_dotdot())
                pending.push_back(e);
            else if (!e.is_directory())
                (void)r.extent_bytes(e.extent(), std::min<uint32_t>(e.size(), 4 * sector_size));
        }
    }
}

void walk_path_tables(const reader& r, const volume_descriptor& d) {
    (void)r.path_table(d.type_l_path_table.get(), d.path_table_size.get(), path_table_type::l);
    (void)r.path_table(d.type_m_path_table.get(), d.path_table_size.get(), path_table_type::m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> image(size_t{system_area_sectors} * sector_size, 0);
    image.insert(image.end(), data, data + size);
    span_source source(image);
    reader r(source);

    (void)parse_directory({data, size});
    auto set = r.volume_descriptors();
    if (!set) return 0;
    walk_path_tables(r, set->primary);
    walk_tree(r, set->primary, true);
    if (set->joliet) {
        walk_path_tables(r, *set->joliet);
        walk_tree(r, *set->joliet, false);
    }
    return 0;
}

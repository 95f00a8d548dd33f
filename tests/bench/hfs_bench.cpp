// Formats an HFS volume in memory and fills it with 100 000 entries through the HFS
// library the way the hybrid builder does (folders, files, a reserved data fork on
// every tenth file, Finder information), then unmounts it. Prints the time taken and
// the peak memory beside the volume's own memory. Usage: hfs_bench [ENTRIES]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apple/hfs/volume.h"

namespace {

// ru_maxrss is a high-water mark, in KiB on Linux, and never falls, so the difference of two
// readings is growth of the peak, not memory still held.
long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

[[noreturn]] void die(const char* what, hfs_library& lib) {
    std::fprintf(stderr, "hfs_bench: %s: %s (code %d)\n", what,
                 lib.error_message() ? lib.error_message() : "", lib.error_code());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int per_folder = 200;
    const long baseline = peak_kib();
    auto start = std::chrono::steady_clock::now();

    hfs_library lib(hfs_clock{1700000000, 0});
    hfs_image_area area;
    area.allocation_block_size = 8192;
    // Sixteen 512-byte blocks make one 8192-byte allocation block, so this asks for 65000 of them,
    // which fits the 16-bit block count of HFS.
    area.volume_blocks = 65000 * 16;
    area.extents_clump_size = 65536;
    area.catalog_clump_multiplier = 1024;  // 64 MiB: ascending names leave leaves half full
    if (lib.volume_format(area, 0, "Bench") < 0) die("format", lib);
    hfs_volume* vol = lib.volume_mount(area, 0, false);
    if (!vol) die("mount", lib);
    mac_info info;
    std::memcpy(info.file_type, "TEXT", 4);
    std::memcpy(info.file_creator, "ttxt", 4);
    char zeros[512] = {};
    int made = 0;
    // Folders count as entries too, so a full round adds 201: the default 100000 takes 497 full
    // folders and a last one with 102 files.
    for (int folder = 0; made < entries; ++folder) {
        std::string name = "Folder " + std::to_string(folder);
        // Going back to the root first keeps the folders siblings; the files below then land in
        // the folder just entered, since their calls name no folder.
        if (lib.cwd_set(vol, hfs::ROOT_FOLDER_ID) < 0 || lib.folder_create(vol, name) < 0 ||
            lib.cwd_enter(vol, ":" + name) < 0)
            die("folder", lib);
        ++made;
        for (int k = 0; k < per_folder && made < entries; ++k, ++made) {
            std::string file = "file " + std::to_string(made) + ".txt";
            if (lib.file_create(vol, file, "TEXT", "ttxt") < 0) die("file", lib);
            hfs_fork* fork = lib.fork_open(vol, file);
            if (!fork) die("open", lib);
            if (made % 10 == 0) {
                // Read before the write, because fork_reserve is given the start as it was then.
                uint16_t saved = lib.fork_allocation_start(fork);
                if (lib.fork_write(fork, zeros, 300) < 0 || lib.fork_reserve(fork, saved, 300) < 0)
                    die("fork", lib);
            }
            // made advances only after the loop body, so this test picks the same files as the one
            // above.
            if (lib.fork_set_info(fork, info) < 0 || lib.fork_close_at(fork, made % 10 == 0 ? 64 : 0, 0) < 0)
                die("close", lib);
        }
    }
    if (lib.volume_flush(vol) < 0) die("flush", lib);
    // The catalog header is read after the flush and before the unmount, the last call given vol.
    const int depth = vol->catalog.header.depth;
    const uint32_t nodes = vol->catalog.header.total_nodes - vol->catalog.header.free_nodes;
    if (lib.volume_unmount(vol, 64, true) < 0) die("unmount", lib);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const double area_mib = double(area.tree_area.size() + area.header_area.size()) / 1048576;
    const double peak_mib = double(peak_kib() - baseline) / 1024;
    std::printf("hfs: %d entries (catalog depth %d, %u nodes in use) in %.3f s\n", made, depth, nodes,
                seconds);
    // The last figure leaves out the volume's areas: a 60 MiB peak with 50 MiB of areas over
    // 100000 entries gives 105 bytes each.
    std::printf(
        "hfs: peak memory %.1f MiB above start, of which the volume's areas %.1f MiB: %.0f bytes per entry\n",
        peak_mib, area_mib, (peak_mib - area_mib) * 1048576 / made);
    return 0;
}

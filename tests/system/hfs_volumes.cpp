// Builds standalone HFS volumes through the HFS library, the way the hybrid builder
// does (forks reserved, then pointed at data placed by the caller), for the kernel to
// mount: test_hfs_kernel.sh. Usage: hfs_volumes OUTDIR. For each volume V it writes
// OUTDIR/V.img, OUTDIR/V.manifest ("file|HEX_PATH|TYPE|CREATOR|DATA_FILE|RSRC_FILE|FINDER_FLAGS|LOCKED" or
// "dir|HEX_PATH", paths in Mac Roman with ':' between components) and the fork contents
// under OUTDIR/V/.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "apple/hfs/volume.h"

namespace {

struct entry {
    std::vector<std::string> path;  // Mac Roman components
    bool directory = false;
    std::string data, rsrc;
    std::string type = "TEXT", creator = "ttxt";
    uint16_t finder_flags = 0;
    bool locked = false;
};

struct placed {
    uint32_t data_block = 0, rsrc_block = 0;  // image-relative 512-byte blocks
};

[[noreturn]] void die(const std::string& what, hfs_library& lib) {
    std::fprintf(stderr, "hfs_volumes: %s: %s (code %d)\n", what.c_str(),
                 lib.error_message() ? lib.error_message() : "<no message>", lib.error_code());
    std::exit(1);
}

std::string content(uint32_t seed, size_t size) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x);
    }
    return s;
}

std::string hex(const std::string& s) {
    std::string out;
    char buf[3];
    for (unsigned char c : s) std::snprintf(buf, sizeof buf, "%02x", c), out += buf;
    return out;
}

uint32_t blocks_for(uint64_t bytes, uint32_t ab) { return uint32_t((bytes + ab - 1) / ab) * (ab / 512); }

// One attempt at the whole volume; false on a catalog overflow (the caller retries bigger).
bool build(const std::vector<entry>& entries, const std::string& name, uint32_t ab, uint32_t multiplier,
           const std::string& out_dir, const std::string& volume) {
    hfs_library lib(hfs_clock{1700000000, 0});
    // First the geometry: the data area holds every fork in whole allocation blocks.
    uint32_t data_blocks = 0;
    for (const entry& e : entries)
        data_blocks += blocks_for(e.data.size(), ab) + blocks_for(e.rsrc.size(), ab);
    auto make_area = [&](uint32_t volume_blocks) {
        auto area = std::make_unique<hfs_image_area>();
        area->volume_blocks = volume_blocks;
        area->allocation_block_size = ab;
        area->extents_clump_size = 4 * ab;
        area->catalog_clump_multiplier = multiplier;
        return area;
    };
    // Room for the data and the tree area, and as much again as the trees for the clumps
    // the catalog takes while it fills (they are counted, never written). The tree area
    // ends the image so that the alternate Master Directory Block in its spare block is the
    // image's second-to-last 512-byte block (Inside Macintosh: Files 2-54).
    const uint32_t lpa = ab / 512;
    uint32_t volume_blocks = 1600;
    std::unique_ptr<hfs_image_area> area;
    for (int round = 0; round < 3; ++round) {
        area = make_area(volume_blocks);
        if (lib.volume_format(*area, 0, name) < 0) die("format", lib);
        uint32_t needed =
            area->first_allocation_block + data_blocks + area->area_blocks + 2 * area->tree_blocks + lpa;
        needed = std::max<uint32_t>(1600, needed);
        volume_blocks = std::max<uint32_t>(1600, needed);
        if (area->volume_blocks == volume_blocks) break;
    }
    const uint32_t volume_end = area->first_allocation_block + (volume_blocks / lpa - 1) * lpa;
    const uint32_t end_block = volume_end - area->area_blocks + lpa;  // where the tree area goes
    const uint32_t image_blocks = end_block + area->area_blocks + (lpa == 1 ? 1 : 0);
    hfs_volume* vol = lib.volume_mount(*area, 0, false);
    if (!vol) die("mount", lib);

    const uint32_t fab = area->first_allocation_block;
    uint32_t next_block = fab;  // where the next fork's data goes in the image
    std::vector<placed> where(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const entry& e = entries[i];
        std::string path;
        for (size_t k = 0; k < e.path.size(); ++k) path += (k ? ":" : ":") + e.path[k];
        lib.cwd_set(vol, hfs::ROOT_FOLDER_ID);
        if (e.directory) {
            if (lib.folder_create(vol, path) < 0) {
                if (lib.error_code() == HFS_CATALOG_OVERFLOW) return false;
                die("folder " + path, lib);
            }
            continue;
        }
        if (lib.file_create(vol, path, e.type.c_str(), e.creator.c_str()) < 0) {
            if (lib.error_code() == HFS_CATALOG_OVERFLOW) return false;
            die("file " + path, lib);
        }
        hfs_fork* fork = lib.fork_open(vol, path);
        if (!fork) die("open " + path, lib);
        auto reserve = [&](const std::string& bytes) {
            uint16_t saved = lib.fork_allocation_start(fork);
            std::string zeros(512, '\0');
            for (size_t at = 0; at < bytes.size(); at += 512) {
                uint32_t n = uint32_t(std::min<size_t>(512, bytes.size() - at));
                if (lib.fork_write(fork, zeros.data(), n) != int32_t(n)) return false;
            }
            return lib.fork_reserve(fork, saved, uint32_t(bytes.size())) == 0;
        };
        bool ok = true;
        if (!e.data.empty()) {
            ok = reserve(e.data);
            where[i].data_block = next_block;
            next_block += blocks_for(e.data.size(), ab);
        }
        if (ok && !e.rsrc.empty()) {
            ok = lib.fork_select_resource(fork) == 0 && reserve(e.rsrc);
            where[i].rsrc_block = next_block;
            next_block += blocks_for(e.rsrc.size(), ab);
        }
        mac_info info;
        info.created = 1600000000;
        info.modified = 1650000000;
        info.finder_flags = e.finder_flags;
        info.library_flags = e.locked ? MAC_INFO_LOCKED : 0;
        std::memcpy(info.file_type, e.type.data(), std::min<size_t>(4, e.type.size()));
        std::memcpy(info.file_creator, e.creator.data(), std::min<size_t>(4, e.creator.size()));
        ok = ok && lib.fork_set_info(fork, info) == 0 &&
             lib.fork_close_at(fork, e.data.empty() ? 0 : where[i].data_block,
                               e.rsrc.empty() ? 0 : where[i].rsrc_block) == 0;
        if (!ok) {
            if (lib.error_code() == HFS_CATALOG_OVERFLOW) return false;
            die("fork of " + path, lib);
        }
    }
    if (next_block > end_block) {
        std::fprintf(stderr, "hfs_volumes: the data runs into the tree area\n");
        std::exit(1);
    }
    if (lib.volume_flush(vol) < 0) die("flush", lib);
    if (lib.volume_unmount(vol, end_block, false) < 0) {
        if (lib.error_code() == HFS_CATALOG_OVERFLOW) return false;
        die("unmount", lib);
    }

    std::vector<char> image(size_t(image_blocks) * 512, 0);
    std::memcpy(image.data(), area->header_area.data(), area->header_area.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const entry& e = entries[i];
        if (!e.data.empty())
            std::memcpy(&image[size_t(where[i].data_block) * 512], e.data.data(), e.data.size());
        if (!e.rsrc.empty())
            std::memcpy(&image[size_t(where[i].rsrc_block) * 512], e.rsrc.data(), e.rsrc.size());
    }
    // Past the alternate Master Directory Block the spare block holds only zeros.
    std::memcpy(&image[size_t(end_block) * 512], area->tree_area.data(),
                std::min(area->tree_area.size(), image.size() - size_t(end_block) * 512));
    std::ofstream(out_dir + "/" + volume + ".img", std::ios::binary)
        .write(image.data(), std::streamsize(image.size()));

    std::string dir = out_dir + "/" + volume;
    std::ofstream manifest(out_dir + "/" + volume + ".manifest");
    for (size_t i = 0; i < entries.size(); ++i) {
        const entry& e = entries[i];
        std::string path;
        for (size_t k = 0; k < e.path.size(); ++k) path += (k ? ":" : "") + e.path[k];
        if (e.directory) {
            manifest << "dir|" << hex(path) << "\n";
            continue;
        }
        std::string data_file = dir + "/" + std::to_string(i) + ".data";
        std::string rsrc_file = dir + "/" + std::to_string(i) + ".rsrc";
        std::ofstream(data_file, std::ios::binary) << e.data;
        std::ofstream(rsrc_file, std::ios::binary) << e.rsrc;
        manifest << "file|" << hex(path) << "|" << e.type << "|" << e.creator << "|" << data_file << "|"
                 << rsrc_file << "|" << e.finder_flags << "|" << (e.locked ? 1 : 0) << "\n";
    }
    std::printf("%s: %zu entries, %u blocks of 512 bytes\n", volume.c_str(), entries.size(), image_blocks);
    return true;
}

void build_with_retries(const std::vector<entry>& entries, const std::string& name, uint32_t ab,
                        const std::string& out_dir, const std::string& volume) {
    std::string dir = out_dir + "/" + volume;
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        std::fprintf(stderr, "hfs_volumes: %s: %s\n", dir.c_str(), error.message().c_str());
        std::exit(1);
    }
    for (uint32_t multiplier = 2; multiplier <= 1024; multiplier *= 2)
        if (build(entries, name, ab, multiplier, out_dir, volume)) return;
    std::fprintf(stderr, "hfs_volumes: %s: the catalog never fits\n", volume.c_str());
    std::exit(1);
}

entry file(std::vector<std::string> path, std::string data, std::string rsrc = {}) {
    entry e;
    e.path = std::move(path);
    e.data = std::move(data);
    e.rsrc = std::move(rsrc);
    return e;
}

entry folder(std::vector<std::string> path) {
    entry e;
    e.path = std::move(path);
    e.directory = true;
    return e;
}

// (a) a few files with both forks, type and creator, Finder flags and a lock.
std::vector<entry> small_volume() {
    std::vector<entry> v;
    entry readme = file({"ReadMe"}, content(1, 1), content(2, 286));
    v.push_back(readme);
    entry app = file({"Application"}, "", content(3, 32769));
    app.type = "APPL", app.creator = "CARO", app.finder_flags = 0x2000;
    v.push_back(app);
    entry photo = file({"R\x8esum\x8e.jpg"}, content(4, 32768), content(5, 1));
    photo.type = "JPEG", photo.creator = "8BIM", photo.finder_flags = 0x4000;
    v.push_back(photo);
    entry locked = file({"Locked \xc4ile"}, content(6, 32767));
    locked.type = "ttro", locked.creator = "ttxt", locked.locked = true;
    v.push_back(locked);
    entry empty = file({"Empty"}, "");
    empty.type = "????", empty.creator = "????";
    v.push_back(empty);
    v.push_back(folder({"Folder \xa5"}));
    entry inner = file({"Folder \xa5", "Inner"}, content(7, 5000), content(8, 700));
    inner.type = "PICT", inner.creator = "ogle";
    v.push_back(inner);
    return v;
}

// (b) 5 000 files in nested folders: a catalog tree of height 3 or more.
std::vector<entry> big_volume() {
    std::vector<entry> v;
    int n = 0;
    for (int top = 0; top < 10; ++top) {
        std::string t = "Top " + std::to_string(top);
        v.push_back(folder({t}));
        for (int mid = 0; mid < 5; ++mid) {
            std::string m = "Mid " + std::to_string(mid);
            v.push_back(folder({t, m}));
            for (int k = 0; k < 100; ++k, ++n) {
                entry e = file({t, m, "file " + std::to_string(n)},
                               content(100 + n, size_t(n % 7 == 0 ? 0 : (n * 37) % 3000)),
                               n % 50 == 0 ? content(9000 + n, 100 + n % 300) : std::string());
                v.push_back(e);
            }
        }
    }
    return v;
}

// (c) 300 files in one folder whose names differ only in diacritics (which HFS
// keeps apart), some of 31 bytes; names differing only in case are refused.
std::vector<entry> names_volume(std::vector<std::string>& refused) {
    std::vector<entry> v;
    v.push_back(folder({"Names"}));
    const char* e_variants[] = {"e", "\x8e", "\x8f", "\x90", "\x91"};  // e é è ê ë
    // a á à â ä ã, and Á Â, which the HFS order keeps apart from á â.
    const char* a_variants[] = {"a", "\x87", "\x88", "\x89", "\x8a", "\x8b", "\xe7", "\xe5"};
    int n = 0;
    for (int g = 0; g < 10 && n < 300; ++g) {
        for (const char* ev : e_variants) {
            for (const char* av : a_variants) {
                if (n == 300) break;
                std::string name = "caf" + std::string(ev) + " " + std::string(av) + " " + std::to_string(g);
                if (g % 3 == 0) name.resize(31, g % 2 ? '\x9a' : 'z');  // ö or z up to 31 bytes
                v.push_back(file({"Names", name}, content(20000 + n, size_t(n % 200)),
                                 n % 25 == 0 ? content(30000 + n, 50) : std::string()));
                ++n;
            }
        }
    }
    // Upper-case twins of names above: the same name to HFS.
    refused = {"CAF\x83 \x8a 1", "Caf\x8e \x80 1", "CAFE A 2",
               "caf\x8e \xcb 1"};  // CAFÉ ä 1, Café Ä 1, ..., café À 1
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hfs_volumes OUTDIR\n");
        return 2;
    }
    std::string out = argv[1];
    build_with_retries(small_volume(), "Small \xa5 Volume", 512, out, "small");
    build_with_retries(big_volume(), "Many Files", 2048, out, "big");
    std::vector<std::string> refused;
    std::vector<entry> names = names_volume(refused);
    build_with_retries(names, "Names", 2048, out, "names");

    // Names equal to HFS must be refused with "exists" and leave the folder as it was.
    hfs_library lib(hfs_clock{1700000000, 0});
    hfs_image_area area;
    area.volume_blocks = 4000;
    area.allocation_block_size = 512;
    area.extents_clump_size = 8192;
    area.catalog_clump_multiplier = 64;
    if (lib.volume_format(area, 0, "Twins") < 0) die("format twins", lib);
    hfs_volume* vol = lib.volume_mount(area, 0, false);
    if (!vol) die("mount twins", lib);
    for (const entry& e : names)
        if (!e.directory && lib.file_create(vol, e.path.back(), "TEXT", "ttxt") < 0)
            die("twin " + e.path.back(), lib);
    for (const std::string& name : refused) {
        if (lib.file_create(vol, name, "TEXT", "ttxt") != -1 || lib.error_code() != EEXIST) {
            std::fprintf(stderr, "hfs_volumes: %s was not refused as existing\n", hex(name).c_str());
            return 1;
        }
    }
    std::printf("twins: %zu case twins refused with code %d\n", refused.size(), EEXIST);
    return 0;
}

// Rock Ridge and XA in written images: the program is run on small source
// trees and the image's own bytes are read back (continuation areas and their
// CE entries, the extension record, relocation links, link counts, XA).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/iso_bytes.h"
#include "format/iso_reader.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t sector = 2048;

using record = iso9660::directory_entry;
using su_entry = iso9660::su_entry;

class RrImage : public testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/quarrow-rr-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        src = dir / "src";
        fs::create_directory(src);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the program on src with the options; the image's bytes are kept.
    void make_image(const std::string& options) {
        fs::path iso = dir / "out.iso";
        std::string cmd = std::string(QUARROW_BINARY) + " -quiet " + options + " -o " + iso.string() + " " +
                          src.string() + " 2>" + (dir / "err").string();
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream in(iso, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_GT(image.size(), 20 * sector);
        source.emplace(image);
        auto set = reader().volume_descriptors();
        ASSERT_TRUE(set) << set.error();
        primary = set->primary;
    }
    iso9660::reader reader() const { return iso9660::reader(*source); }

    const uint8_t* at(uint64_t offset, size_t bytes) {
        if (offset + bytes > image.size()) {
            ADD_FAILURE() << "read past the image end at " << offset;
            static const uint8_t zeros[sector] = {};
            return zeros;
        }
        return image.data() + offset;
    }

    // The root directory record of the primary descriptor (ECMA-119 8.4.18).
    record root() const { return iso9660::root_entry(primary); }

    std::vector<record> read_directory(const record& d) const {
        auto list = reader().directory(d);
        EXPECT_TRUE(list) << list.error();
        return list ? *list : std::vector<record>{};
    }

    // All SUSP entries of a record, following every CE (SUSP 5.1). The reader
    // refuses entries that overrun their area, areas that cross a sector end
    // and endless chains; each continuation area must hold entries of exactly
    // the CE's length, and must not lie at sector 0.
    std::vector<su_entry> entries(const record& r, size_t skip = 0) const {
        auto su = reader().system_use(r, static_cast<uint32_t>(skip));
        EXPECT_TRUE(su) << su.error();
        if (!su) return {};
        for (const iso9660::continuation_area& area : su->areas) {
            EXPECT_EQ(area.used, area.length) << "continuation area length differs from its entries";
            EXPECT_NE(area.block, 0u) << "CE without a location";
        }
        for (const su_entry& e : su->entries) {
            if (e.signature != "CE") continue;
            susp::ce_entry ce;
            std::memcpy(&ce, e.bytes.data(), sizeof ce);
            EXPECT_TRUE(ce.block.consistent() && ce.length.consistent()) << "CE halves differ";
        }
        return su->entries;
    }

    static const su_entry* find(const std::vector<su_entry>& es, const char* sig) {
        for (const auto& e : es)
            if (e.signature == sig) return &e;
        return nullptr;
    }

    // The Rock Ridge name (NM pieces joined) and link text (SL components).
    static std::string rr_name(const std::vector<su_entry>& es) {
        std::string name;
        for (const auto& e : es)
            if (e.signature == "NM") name.append(e.bytes.begin() + sizeof(rrip::nm_entry), e.bytes.end());
        return name;
    }
    static std::string link_text(const std::vector<su_entry>& es) {
        std::string text;
        bool component_open = false;
        for (const auto& e : es) {
            if (e.signature != "SL") continue;
            for (size_t p = sizeof(rrip::sl_entry); p + 2 <= e.bytes.size(); p += 2 + e.bytes[p + 1]) {
                uint8_t flags = e.bytes[p];
                if (!component_open && !text.empty() && text.back() != '/') text += '/';
                if (flags & rrip::SLC_ROOT)
                    text += '/';
                else if (flags & rrip::SLC_PARENT)
                    text += "..";
                else if (flags & rrip::SLC_CURRENT)
                    text += ".";
                text.append(e.bytes.begin() + p + 2, e.bytes.begin() + p + 2 + e.bytes[p + 1]);
                component_open = flags & rrip::SLC_CONTINUE;
            }
        }
        return text;
    }
    static uint32_t px_links(const std::vector<su_entry>& es) {
        const su_entry* px = find(es, "PX");
        if (!px || px->bytes.size() < sizeof(rrip::px_entry)) return 0;
        rrip::px_entry fields;
        std::memcpy(&fields, px->bytes.data(), sizeof fields);
        return fields.links.get();
    }

    // The records of a directory keyed by Rock Ridge name ("." and ".." by
    // their identifier bytes).
    std::map<std::string, record> by_rr_name(const record& d) {
        std::map<std::string, record> out;
        for (const record& r : read_directory(d)) {
            std::string key = r.file_id == std::string(1, '\0')   ? "."
                              : r.file_id == std::string(1, '\1') ? ".."
                                                                  : rr_name(entries(r));
            out[key] = r;
        }
        return out;
    }

    fs::path dir, src;
    std::vector<uint8_t> image;
    std::optional<iso9660::span_source> source;
    iso9660::volume_descriptor primary{};
};

TEST_F(RrImage, ContinuationAreasHoldExactlyWhatTheirEntriesSay) {
    // A 255-byte name continues its NM in a continuation area; a link text of
    // about 3000 bytes needs two more areas, the second reached through a CE
    // that itself lies in a continuation area.
    std::string long_name(255, 'n');
    std::ofstream(src / long_name) << "x";
    std::string target;
    for (int i = 0; i < 12; ++i) target += std::string(240, char('a' + i)) + "/";
    target += "../x/./y//z";
    fs::create_symlink(target, src / "link");
    std::string target2 = "/" + std::string(2100, 'q');
    fs::create_symlink(target2, src / "link2");
    make_image("-R");

    auto list = by_rr_name(root());
    ASSERT_TRUE(list.count(long_name));
    ASSERT_TRUE(list.count("link"));
    ASSERT_TRUE(list.count("link2"));
    EXPECT_EQ(link_text(entries(list["link"])), target);
    EXPECT_EQ(link_text(entries(list["link2"])), target2);
    auto named = entries(list[long_name]);
    EXPECT_TRUE(find(named, "PX") && find(named, "TF")) << "entries behind the name are lost";
    int ces = 0;
    for (const auto& e : entries(list["link"])) ces += e.signature == "CE";
    EXPECT_GE(ces, 2);
}

TEST_F(RrImage, RootPointsAtTheExtensionRecordAndXaLeadsEveryEntry) {
    std::ofstream(src / "f") << "x";
    fs::create_directory(src / "d");
    struct {
        const char* options;
        bool rock_ridge, xa;
    } cases[] = {{"-R", true, false}, {"-R -XA", true, true}, {"-XA", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        make_image(c.options);
        std::vector<record> list = read_directory(root());
        ASSERT_EQ(list.size(), 4u);
        for (const record& d : read_directory(list[2])) list.push_back(d);

        // CD-ROM XA: the signature in the primary descriptor, the XA record
        // leading every entry's System Use bytes.
        const uint8_t* pvd = at(16 * sector, sector);
        EXPECT_EQ(std::string(pvd + 1024, pvd + 1032), c.xa ? "CD-XA001" : std::string(8, ' '));
        for (const record& entry : list) {
            EXPECT_EQ(xa_record_skip(entry.system_use) != 0, c.xa) << "record " << entry.file_id;
            if (c.xa && !c.rock_ridge) {
                EXPECT_EQ(entry.system_use.size(), 14u) << "record " << entry.file_id;
            }
        }

        const record& dot = list[0];
        size_t skip = c.xa ? 14 : 0;
        if (!c.rock_ridge) {
            EXPECT_TRUE(entries(dot, skip).empty());
            continue;
        }
        // SUSP 5.3: SP first, its skip byte telling readers about the XA record.
        ASSERT_GE(dot.system_use.size(), skip + 7);
        EXPECT_EQ(std::string(dot.system_use.begin() + skip, dot.system_use.begin() + skip + 2), "SP");
        EXPECT_EQ(dot.system_use[skip + 4], 0xBE);
        EXPECT_EQ(dot.system_use[skip + 5], 0xEF);
        EXPECT_EQ(static_cast<size_t>(dot.system_use[skip + 6]), skip);

        // The record's last entry is the CE aimed at the extension record.
        auto es = entries(dot, skip);
        ASSERT_GE(es.size(), 2u);
        ASSERT_EQ(es.back().signature, "ER") << "the CE chain does not reach the extension record";
        const su_entry& ce = es[es.size() - 2];
        ASSERT_EQ(ce.signature, "CE");
        uint32_t block = iso_get_lsb32(&ce.bytes[4]);
        EXPECT_EQ(iso_get_lsb32(&ce.bytes[12]), 0u);
        EXPECT_EQ(iso_get_lsb32(&ce.bytes[20]), 237u);
        const uint8_t* er = at(uint64_t{block} * sector, sector);
        EXPECT_EQ(std::string(er, er + 2), "ER");
        EXPECT_EQ(er[2], 237);
        EXPECT_EQ(er[4], 10);
        EXPECT_EQ(er[5], 84);
        EXPECT_EQ(er[6], 135);
        EXPECT_EQ(er[7], 1);
        EXPECT_EQ(std::string(er + 8, er + 18), "RRIP_1991A");
        EXPECT_EQ(std::string(er + 237, er + sector), std::string(sector - 237, '\0'));
    }
}

TEST_F(RrImage, RelocatedDirectoriesAreLinkedBackAndLinkCountsCountSubdirectories) {
    // Nine levels: level 8 and below go to the relocation directory.
    fs::path deep = src;
    for (int i = 1; i <= 9; ++i) deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    fs::create_directory(src / "d1" / "side");
    std::ofstream(deep / "leaf") << "x";
    for (const char* options : {"-R", "-R -hide-rr-moved"}) {
        SCOPED_TRACE(options);
        make_image(options);
        bool hidden = std::string(options).find("hide") != std::string::npos;
        std::string moved_name = hidden ? ".rr_moved" : "rr_moved";

        auto top = by_rr_name(root());
        ASSERT_TRUE(top.count(moved_name));
        EXPECT_EQ(top[moved_name].file_id, hidden ? "_RR_MOVE" : "RR_MOVED");
        // root: d1 and the relocation directory.
        EXPECT_EQ(px_links(entries(top["."], 0)), 4u);

        // Down to d7, whose d8 is a placeholder with CL.
        record parent = top["d1"];
        auto level = by_rr_name(parent);
        EXPECT_EQ(px_links(entries(top["d1"])), 4u);  // d2 and side
        EXPECT_EQ(px_links(entries(level["."])), 4u);
        for (int i = 2; i <= 7; ++i) {
            parent = level["d" + std::to_string(i)];
            level = by_rr_name(parent);
        }
        ASSERT_TRUE(level.count("d8"));
        auto placeholder = entries(level["d8"]);
        const su_entry* cl = find(placeholder, "CL");
        ASSERT_TRUE(cl);
        EXPECT_EQ(px_links(entries(level["."])), 3u);  // d8 counts although relocated
        uint32_t moved_extent = iso_get_lsb32(&cl->bytes[4]);
        EXPECT_EQ(iso_get_msb32(&cl->bytes[8]), moved_extent);

        // The relocated directory: found in the relocation directory with
        // RE, its "." at the CL location and its ".." naming d7 with PL.
        auto moved_list = by_rr_name(top[moved_name]);
        ASSERT_TRUE(moved_list.count("d8"));
        EXPECT_TRUE(find(entries(moved_list["d8"]), "RE"));
        EXPECT_EQ(moved_list["d8"].extent(), moved_extent);
        auto d8 = by_rr_name(moved_list["d8"]);
        EXPECT_EQ(d8["."].extent(), moved_extent);
        auto dotdot = entries(d8[".."]);
        const su_entry* pl = find(dotdot, "PL");
        ASSERT_TRUE(pl);
        EXPECT_EQ(iso_get_lsb32(&pl->bytes[4]), parent.extent());
        EXPECT_EQ(px_links(entries(d8["."])), 3u);  // d9
        EXPECT_TRUE(d8.count("d9"));
    }
}

TEST_F(RrImage, HidingEveryRelocatedDirectoryHidesTheRelocationDirectory) {
    // d8 is the one directory deep enough to be relocated; -hide takes it out
    // of the ISO 9660 view, so the relocation directory holds nothing visible
    // and goes too, without -hide-joliet or any other list being used.
    fs::path deep = src;
    for (int i = 1; i <= 9; ++i) deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    std::ofstream(deep / "leaf") << "x";
    make_image("-R -hide d8");

    auto top = by_rr_name(root());
    EXPECT_FALSE(top.count("rr_moved"));
    EXPECT_EQ(top.size(), 3u);                      // ".", ".." and d1
    EXPECT_EQ(px_links(entries(top["."], 0)), 3u);  // d1 is the root's one subdirectory
    record parent = top["d1"];
    for (int i = 2; i <= 7; ++i) parent = by_rr_name(parent)["d" + std::to_string(i)];
    EXPECT_FALSE(by_rr_name(parent).count("d8"));
}

}  // namespace

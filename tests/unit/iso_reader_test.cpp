// The ISO 9660 reader on an image the program wrote (descriptors, names,
// extents, path tables, SUSP entries behind CE) and on a small hand-built
// image with one fault each: every fault must come back as an error.
#include "format/iso_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/iso_bytes.h"
#include "program_run.h"

namespace {

namespace fs = std::filesystem;
using namespace iso9660;

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// An index past the end gives a name that matches no expected one, so a short list fails the
// comparison instead of being read out of bounds.
std::string name_of(const std::vector<directory_entry>& list, size_t i) {
    return i < list.size() ? list[i].file_id : "<none>";
}

// The Rock Ridge name of a record: its NM pieces joined.
std::string rr_name(const system_use_entries& su) {
    std::string name;
    // A long name is split over several NM entries, some of them possibly in a continuation area,
    // and they are joined in the order read. The name starts behind the entry's fixed part; a
    // record without NM gives an empty string.
    for (const su_entry& e : su.entries)
        if (e.signature == "NM") name.append(e.bytes.begin() + sizeof(rrip::nm_entry), e.bytes.end());
    return name;
}

TEST(IsoReader, ReadsBackAnImageOfTheProgram) {
    test_support::scratch_dir scratch{"reader"};
    const fs::path& dir = scratch.path();
    fs::create_directories(dir / "src" / "sub");
    std::ofstream(dir / "src" / "a.txt") << "hello";
    std::ofstream(dir / "src" / "sub" / "b.txt") << std::string(3000, 'b');
    // A directory record's length is a single byte, so 255 name bytes cannot fit in it beside the
    // header. This name, like the 1500-byte link text below, forces the writer to use continuation
    // areas.
    const std::string long_name(255, 'n');
    std::ofstream(dir / "src" / long_name) << "x";
    const std::string target(1500, 't');
    // The target does not exist and need not, since a symbolic link is stored as text.
    fs::create_symlink(target, dir / "src" / "link");
    auto run = test_support::run_program(dir, {"-quiet", "-R", "-J", "-o", "cd.iso", "src"});
    ASSERT_EQ(run.status, 0) << run.err;

    auto file = file_source::open((dir / "cd.iso").string());
    ASSERT_TRUE(file) << file.error();
    reader r(*file);
    auto set = r.volume_descriptors();
    ASSERT_TRUE(set) << set.error();
    // The primary descriptor is at 16, the supplementary one that -J asks for at 17 and the
    // terminator at 18. No boot option is given, so there must be no boot catalog either.
    ASSERT_EQ(set->descriptors.size(), 3u);
    EXPECT_EQ(set->descriptors[0].type, volume_descriptor_type::primary);
    EXPECT_EQ(set->descriptors[1].type, volume_descriptor_type::supplementary);
    EXPECT_EQ(set->descriptors[2].type, volume_descriptor_type::terminator);
    EXPECT_EQ(set->descriptors[2].sector, 18u);
    EXPECT_EQ(set->joliet_level, 3);
    EXPECT_FALSE(set->boot_catalog);
    // The sector count is widened to 64 bits first, so the product cannot wrap.
    EXPECT_EQ(uint64_t{set->primary.volume_space_size.get()} * sector_size, fs::file_size(dir / "cd.iso"));

    // The root: dots first, then the names in ISO 9660 order.
    directory_entry root = root_entry(set->primary);
    auto list = r.directory(root);
    ASSERT_TRUE(list) << list.error();
    // Two dot records and the four names: a.txt, link, the long name of n's, and sub. In upper
    // case they sort as A, L, N, S, which puts A.TXT;1 at index 2 and SUB at index 5.
    ASSERT_EQ(list->size(), 6u);
    EXPECT_TRUE((*list)[0].is_dot() && (*list)[1].is_dotdot());
    EXPECT_EQ((*list)[0].extent(), root.extent());
    EXPECT_EQ(name_of(*list, 2), "A.TXT;1");
    EXPECT_EQ(name_of(*list, 5), "SUB");
    EXPECT_TRUE((*list)[5].is_directory());
    const directory_entry& a = (*list)[2];
    EXPECT_EQ(a.size(), 5u);
    auto data = r.extent_bytes(a.extent(), a.size());
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, bytes_of("hello"));
    auto sub = r.directory((*list)[5]);
    ASSERT_TRUE(sub) << sub.error();
    ASSERT_EQ(sub->size(), 3u);
    EXPECT_EQ(name_of(*sub, 2), "B.TXT;1");
    EXPECT_EQ((*sub)[1].extent(), root.extent()) << "'..' of sub is the root";
    EXPECT_EQ((*sub)[2].size(), 3000u);

    // Both path tables list the root and sub, at their directories' extents.
    for (auto type : {path_table_type::l, path_table_type::m}) {
        uint32_t at = type == path_table_type::l ? set->primary.type_l_path_table.get()
                                                 : set->primary.type_m_path_table.get();
        auto table = r.path_table(at, set->primary.path_table_size.get(), type);
        ASSERT_TRUE(table) << table.error();
        // Path table numbers count from 1, so the root is number 1 and is its own parent, and sub
        // also has 1 as its parent.
        ASSERT_EQ(table->size(), 2u);
        EXPECT_EQ((*table)[0].extent, root.extent());
        EXPECT_EQ((*table)[0].parent, 1u);
        EXPECT_EQ((*table)[1].dir_id, "SUB");
        EXPECT_EQ((*table)[1].extent, (*list)[5].extent());
        EXPECT_EQ((*table)[1].parent, 1u);
    }

    // SUSP: SP in the root's "." without a skip; the long name and the link
    // text continue in areas that hold exactly what their CE says.
    std::optional<uint32_t> skip = r.susp_skip((*list)[0]);
    // The skip is read from the root's own "." record and is then handed to system_use for every
    // record in the list. Without an SP entry there is no value, and the dereference below would
    // be invalid.
    ASSERT_TRUE(skip);
    EXPECT_EQ(*skip, 0u);
    std::map<std::string, system_use_entries> by_name;
    for (const directory_entry& e : *list) {
        auto su = r.system_use(e, *skip);
        ASSERT_TRUE(su) << su.error();
        // Records without an NM entry all go under the empty name, where the last one stays; the
        // lookups below use real names.
        by_name[rr_name(*su)] = *su;
    }
    ASSERT_TRUE(by_name.count(long_name));
    ASSERT_TRUE(by_name.count("link"));
    const system_use_entries& link = by_name["link"];
    EXPECT_TRUE(link.find("SL") && link.find("PX") && link.find("CE"));
    // With no areas the loop below would pass without checking anything.
    ASSERT_FALSE(link.areas.empty());
    for (const continuation_area& area : link.areas) {
        EXPECT_NE(area.block, 0u);
        EXPECT_EQ(area.used, area.length);
    }
    // Area 0 is the directory record itself and continuation areas count from 1, so a last entry
    // above 0 was reached through a CE.
    EXPECT_GT(link.entries.back().area, 0u) << "entries behind the CE are read";

    // The Joliet tree names the same file in UCS-2.
    auto joliet = r.directory(root_entry(*set->joliet));
    ASSERT_TRUE(joliet) << joliet.error();
    ASSERT_GE(joliet->size(), 3u);
    // The length is given because the text contains zero bytes and would otherwise end at the
    // first. Five characters of two bytes, high byte first, make 10, so the name carries no
    // version suffix.
    EXPECT_EQ(name_of(*joliet, 2), std::string("\0a\0.\0t\0x\0t", 10));
    // Both trees point at one copy of the data.
    EXPECT_EQ((*joliet)[2].extent(), a.extent());

    EXPECT_FALSE(file_source::open((dir / "missing.iso").string()));
}

// A volume of 25 sectors built field by field: the descriptors at 16 and 17,
// a root of two sectors at 18 ("." and ".." in the first, FILE.TXT;1 at the
// start of the second, behind the zero padding), the path tables at 20 and
// 21, the file's data at 22 and its continuation area at 23.
struct tiny_image {
    static constexpr uint32_t root_sector = 18, path_l = 20, path_m = 21, data_sector = 22, ce_sector = 23;
    // The dot records end at byte 76 (42 + 34), so a walk has to step over zeros up to byte 2048
    // to find this record.
    static constexpr size_t file_at = sector_size;  // the file's record in the root

    // The parts stay separate and writable until build() puts them together, so a test can spoil
    // one field and leave the rest valid.
    volume_descriptor pvd{};
    std::vector<uint8_t> root = std::vector<uint8_t>(2 * sector_size, 0);
    std::vector<uint8_t> ce_area = std::vector<uint8_t>(sector_size, 0);
    // One record for the root: 8 bytes of fixed fields, a one-byte identifier that is zero, and a
    // padding byte.
    std::vector<uint8_t> path_table = std::vector<uint8_t>(10, 0);
    // Sets the size build() allocates. Changing it later does not alter the volume size in pvd,
    // which the constructor has already filled in.
    uint32_t sectors = 25;
    uint32_t primaries = 1;  // copies of the primary descriptor from sector 16 on
    bool terminator = true;
    size_t cut = 0;  // when not 0, the image's length in bytes

    tiny_image() {
        pvd.type = volume_descriptor_type::primary;
        std::memcpy(pvd.standard_id, standard_identifier, 5);
        pvd.version = 1;
        pvd.volume_space_size.set(sectors);
        pvd.logical_block_size.set(sector_size);
        pvd.path_table_size.set(10);
        pvd.type_l_path_table.set(path_l);
        pvd.type_m_path_table.set(path_m);
        // 34 is the 33-byte header and a one-byte identifier.
        pvd.root_directory_record.header = header(root_sector, 2 * sector_size, true, 1, 34);

        susp::sp_entry sp{{{'S', 'P'}, 7, 1}, {0xBE, 0xEF}, 0};
        // The length of 42 is the 33-byte header, 1 identifier byte, the 7 bytes of SP and 1 byte
        // to make it even. The identifier is a single zero byte, copied by its length and not as a
        // C string.
        put_record(0, header(root_sector, 2 * sector_size, true, 1, 42), "\0", &sp, sizeof sp);
        put_record(42, header(root_sector, 2 * sector_size, true, 1, 34), "\1", nullptr, 0);
        // FILE.TXT;1 with an NM in the record and a CE to a PX at 23.
        uint8_t su[9 + 28] = {'N', 'M', 9, 1, 0, 'f', 'i', 'l', 'e'};
        susp::ce_entry ce{{{'C', 'E'}, 28, 1}, {}, {}, {}};
        ce.block.set(ce_sector);
        ce.offset.set(0);
        // Exactly the size of the PX entry placed in the area below, so the area has no unused
        // bytes.
        ce.length.set(36);
        std::memcpy(su + 9, &ce, sizeof ce);
        // The 33-byte header and 10 identifier bytes make 43, padded to 44, where the system use
        // begins. NM takes 9 bytes and CE 28, giving 81, and one more makes the record an even 82.
        put_record(file_at, header(data_sector, 5, false, 10, 44 + sizeof su + 1), "FILE.TXT;1", su,
                   sizeof su);
        rrip::px_entry px{{{'P', 'X'}, 36, 1}, {}, {}, {}, {}};
        px.links.set(1);
        std::memcpy(ce_area.data(), &px, sizeof px);

        path_table_record_l record{1, 0, {}, {}};
        record.extent_location.set(root_sector);
        record.parent_directory_number.set(1);
        std::memcpy(path_table.data(), &record, sizeof record);
    }
    // Takes the record length from the caller instead of working it out, so a test can write a
    // length that does not match the content.
    static directory_record_header header(uint32_t extent, uint32_t size, bool directory, uint8_t id_length,
                                          uint8_t length) {
        directory_record_header h{};
        h.length = length;
        h.extent_location.set(extent);
        h.data_length.set(size);
        h.file_flags = directory ? static_cast<uint8_t>(file_flag::directory) : 0;
        h.volume_sequence_number.set(1);
        h.file_id_length = id_length;
        return h;
    }
    // The record must fit inside root, and id must have at least file_id_length bytes. System use
    // data goes behind the identifier and its padding byte, if there is one. Padding is not
    // written here, so it keeps what root held, which is zero in a fresh buffer.
    void put_record(size_t at, const directory_record_header& h, const char* id, const void* su,
                    size_t su_size) {
        h.write(&root[at]);
        std::memcpy(&root[at + sizeof h], id, h.file_id_length);
        if (su) std::memcpy(&root[at + system_use_offset(h.file_id_length)], su, su_size);
    }
    // The CE entry of the file's record.
    uint8_t* file_ce() { return &root[file_at + system_use_offset(10) + 9]; }
    directory_record_header& root_header() { return pvd.root_directory_record.header; }

    std::vector<uint8_t> build() const {
        std::vector<uint8_t> image(size_t{sectors} * sector_size, 0);
        auto put = [&](uint32_t sector, const void* p, size_t n) {
            // A sector that does not lie wholly inside the image is left out instead of being
            // written past the buffer. The test covers one sector, so n must not be larger than
            // that.
            if ((sector + 1) * size_t{sector_size} <= image.size())
                std::memcpy(&image[sector * size_t{sector_size}], p, n);
        };
        put(root_sector, root.data(), sector_size);
        put(root_sector + 1, root.data() + sector_size, sector_size);
        put(path_l, path_table.data(), path_table.size());
        std::vector<uint8_t> m = path_table;
        // The M table is made from the L table so that a change to one shows in both. A table cut
        // below the 8 fixed bytes has no record to convert and is written as it is.
        if (m.size() >= sizeof(path_table_record_l)) {
            path_table_record_l lr;
            std::memcpy(&lr, m.data(), sizeof lr);
            path_table_record_m mr{lr.dir_id_length, lr.ext_attr_length, {}, {}};
            mr.extent_location.set(lr.extent_location.get());
            mr.parent_directory_number.set(lr.parent_directory_number.get());
            std::memcpy(m.data(), &mr, sizeof mr);
        }
        put(path_m, m.data(), m.size());
        put(data_sector, "hello", 5);
        put(ce_sector, ce_area.data(), ce_area.size());
        // Last, so that more descriptors than usual cover what lies behind.
        for (uint32_t i = 0; i < primaries; ++i) put(16 + i, &pvd, sizeof pvd);
        volume_descriptor_set_terminator end{};
        end.type = volume_descriptor_type::terminator;
        std::memcpy(end.standard_id, standard_identifier, 5);
        end.version = 1;
        if (terminator) put(16 + primaries, &end, sizeof end);
        // Cutting comes after everything is in place, so the image can end in the middle of a
        // structure.
        if (cut) image.resize(cut);
        return image;
    }
};

TEST(IsoReader, ReadsTheHandBuiltVolume) {
    tiny_image t;
    std::vector<uint8_t> bytes = t.build();
    span_source source(bytes);
    reader r(source);
    auto set = r.volume_descriptors();
    ASSERT_TRUE(set) << set.error();
    auto list = r.directory(root_entry(set->primary));
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 3u);
    const directory_entry& file = (*list)[2];
    EXPECT_EQ(file.offset, tiny_image::file_at);
    EXPECT_EQ(file.file_id, "FILE.TXT;1");
    EXPECT_EQ(*r.extent_bytes(file.extent(), file.size()), bytes_of("hello"));
    EXPECT_EQ(r.susp_skip((*list)[0]), std::optional<uint32_t>(0));
    auto su = r.system_use(file);
    ASSERT_TRUE(su) << su.error();
    // NM and CE from the record itself, then PX from the area the CE leads to. The CE counts as an
    // entry of its own.
    ASSERT_EQ(su->entries.size(), 3u);
    EXPECT_EQ(rr_name(*su), "file");
    EXPECT_EQ(su->entries[2].signature, "PX");
    EXPECT_EQ(su->entries[2].area, 1u);
    ASSERT_EQ(su->areas.size(), 1u);
    EXPECT_EQ(su->areas[0].used, 36u);
    auto l = r.path_table(tiny_image::path_l, 10, path_table_type::l);
    auto m = r.path_table(tiny_image::path_m, 10, path_table_type::m);
    ASSERT_TRUE(l && m) << l.error() << m.error();
    EXPECT_EQ((*l)[0].extent, tiny_image::root_sector);
    EXPECT_EQ((*m)[0].extent, tiny_image::root_sector);
}

// Chooses which reading step must report the fault. The value bytes parses the root buffer
// directly, and the others read the built image.
enum class walk { descriptors, root, file_system_use, path_table, bytes };

TEST(IsoReader, EveryFaultOfAHostileImageIsAnError) {
    struct fault {
        const char* name;
        std::function<void(tiny_image&)> spoil;
        walk what;
        const char* error;  // part of the expected message
    } cases[] = {
        {"truncated inside the primary descriptor", [](tiny_image& t) { t.cut = 16 * sector_size + 1000; },
         walk::descriptors, "volume descriptor at sector 16 (2048 bytes) lies beyond the image end"},
        {"no standard identifier", [](tiny_image& t) { t.pvd.standard_id[0] = 'X'; }, walk::descriptors,
         "no volume descriptor at sector 16"},
        {"set without terminator", [](tiny_image& t) { t.terminator = false; }, walk::descriptors,
         "no volume descriptor at sector 17"},
        {"set without end",
         [](tiny_image& t) {
             // The copies fill sectors 16 to 79 and the terminator lands at 80, just behind the 64
             // descriptors that are read. The image therefore needs 81 sectors, more than the
             // usual 25.
             t.primaries = max_descriptors;
             t.sectors = 16 + max_descriptors + 1;
         },
         walk::descriptors, "no volume descriptor set terminator in the first 64"},
        {"other block size", [](tiny_image& t) { t.pvd.logical_block_size.set(512); }, walk::descriptors,
         "logical block size 512"},
        {"record shorter than its header", [](tiny_image& t) { t.root[42] = 20; }, walk::root, "too short"},
        {"record beyond the directory's end",
         [](tiny_image& t) { t.root_header().data_length.set(sector_size + 60); }, walk::root,
         "overruns the directory at byte 2048"},
        {"identifier longer than its record", [](tiny_image& t) { t.root[tiny_image::file_at + 32] = 200; },
         walk::root, "file identifier overruns"},
        {"directory extent beyond the image",
         [](tiny_image& t) { t.root_header().extent_location.set(1000); }, walk::root,
         "beyond the image end"},
        {"directory larger than the image",
         [](tiny_image& t) { t.root_header().data_length.set(0xFFFFF800); }, walk::root, "too large"},
        {"entry longer than its area", [](tiny_image& t) { t.root[tiny_image::file_at + 44 + 2] = 200; },
         walk::file_system_use, "NM overruns its area"},
        {"CE beyond the image", [](tiny_image& t) { iso_put_both32(t.file_ce() + 4, 5000); },
         walk::file_system_use, "continuation area at sector 5000"},
        {"CE across its sector end", [](tiny_image& t) { iso_put_both32(t.file_ce() + 12, 2040); },
         walk::file_system_use, "crosses the end of sector 23"},
        {"CE loop",
         [](tiny_image& t) {
             // The area ends with a CE back to itself.
             std::memcpy(&t.ce_area[36], t.file_ce(), 28);
             // The area now holds PX and the CE behind it, 36 + 28 = 64 bytes, and the record's CE
             // must cover both.
             iso_put_both32(t.file_ce() + 20, 36 + 28);
             // This copy was taken before the length above changed, so it still says 36. Setting
             // it to 64 makes it name the very same area.
             iso_put_both32(&t.ce_area[36 + 20], 36 + 28);
         },
         walk::file_system_use, "loop back to sector 23"},
        {"CE chain without end",
         [](tiny_image& t) {
             // Each area is one CE leading to the next 28 bytes on.
             iso_put_both32(t.file_ce() + 20, 28);
             // 60 entries of 28 bytes take 1680 bytes, so the chain stays inside one sector, and
             // no area comes up twice. That leaves the limit of 32 areas as the check that has to
             // stop it.
             for (uint32_t i = 0; i < 60; ++i) {
                 std::memcpy(&t.ce_area[28 * i], t.file_ce(), 28);
                 // The entry at byte 0 leads to byte 28, the one at 28 to 56, and so on; block and
                 // length are kept from the copied CE.
                 iso_put_both32(&t.ce_area[28 * i + 12], 28 * (i + 1));
             }
         },
         walk::file_system_use, "more continuation areas than 32"},
        {"path table cut inside a record", [](tiny_image& t) { t.path_table.resize(5); }, walk::path_table,
         "ends inside a record"},
        {"path table record without parent", [](tiny_image& t) { t.path_table[6] = 0; }, walk::path_table,
         "no earlier parent"},
        {"path table beyond the image", [](tiny_image& t) { t.pvd.type_l_path_table.set(99999); },
         walk::path_table, "beyond the image end"},
        {"record across a sector end",
         [](tiny_image& t) {
             // Eight records of 250 bytes, then one of 100 from byte 2000.
             t.root.assign(2 * sector_size, 0);
             for (size_t at = 0; at < 2000; at += 250)
                 t.put_record(at, tiny_image::header(0, 0, false, 1, 250), "A", nullptr, 0);
             // Only 48 bytes of the sector are left at byte 2000, so a record of 100 would end at
             // 2100, past the boundary at 2048.
             t.put_record(2000, tiny_image::header(0, 0, false, 1, 100), "B", nullptr, 0);
         },
         walk::bytes, "crosses a sector end at byte 2000"},
    };
    for (const fault& c : cases) {
        SCOPED_TRACE(c.name);
        // A new volume for each case, so that no fault carries over to the next.
        tiny_image t;
        c.spoil(t);
        std::vector<uint8_t> bytes = t.build();
        span_source source(bytes);
        reader r(source);
        std::string error;
        auto set = r.volume_descriptors();
        if (c.what == walk::descriptors) {
            error = set.error();
        } else if (!set) {
            ADD_FAILURE() << set.error();
        } else if (c.what == walk::root) {
            // With a directory length of 2048 + 60, for example, the 82-byte file record at byte
            // 2048 would end 22 bytes too late.
            error = r.directory(root_entry(set->primary)).error();
        } else if (c.what == walk::file_system_use) {
            auto list = r.directory(root_entry(set->primary));
            // A failure here leaves the whole test, not just this case, because the next line
            // needs the third record.
            ASSERT_TRUE(list && list->size() == 3) << list.error();
            // The file's system use area is 38 bytes, so an NM that claims 200 overruns it. A CE
            // with offset 2040 and length 36 would end at 2076, past its sector.
            error = r.system_use((*list)[2]).error();
        } else if (c.what == walk::path_table) {
            // The size is taken from the spoilt table, since the descriptor still says 10 after
            // the table is cut to 5 bytes.
            error = r.path_table(set->primary.type_l_path_table.get(),
                                 static_cast<uint32_t>(t.path_table.size()), path_table_type::l)
                        .error();
        } else {
            error = parse_directory(t.root).error();
        }
        // Looking for the expected text, and not just for a failure, shows that the fault was met
        // by the check meant for it.
        EXPECT_NE(error.find(c.error), std::string::npos) << "error: '" << error << "'";
    }
}

// The in-place walk gives parse_directory's records as views into the bytes
// themselves, steps over a padded sector end, and stops for good at a fault.
TEST(IsoReader, DirectoryRecordsAreViewsOfTheBytes) {
    tiny_image t;
    t.root.assign(2 * sector_size, 0);
    const uint8_t su[] = {'P', 'N', 4, 1};
    // 33 header bytes and 5 of identifier make 38, which is already even, so the system use
    // follows with no padding byte and the record is 42 long.
    t.put_record(0, tiny_image::header(7, 5, false, 5, 33 + 5 + sizeof su), "A.B;1", su, sizeof su);
    // The rest of the first sector is padding; the next record opens the second.
    t.put_record(sector_size, tiny_image::header(9, 0, true, 2, 36), "DD", nullptr, 0);
    auto parsed = parse_directory(t.root);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), 2u);

    directory_records walk(t.root);
    for (const directory_entry& want : *parsed) {
        auto got = walk.next();
        // The result has two layers: the outer one is empty on a fault and the inner one at the
        // end of the directory. Both must be set before the view can be read.
        ASSERT_TRUE(got && *got) << got.error();
        const directory_record_view& v = **got;
        EXPECT_EQ(v.offset, want.offset);
        EXPECT_EQ(v.header.extent_location.get(), want.extent());
        EXPECT_EQ(v.file_id, want.file_id);
        EXPECT_EQ(std::vector<uint8_t>(v.system_use.begin(), v.system_use.end()), want.system_use);
        // The second record is 33 + 2 bytes and one of padding, 36 in all, so nothing is left in
        // it for system use.
        EXPECT_EQ(v.system_use.size(), want.offset == 0 ? sizeof su : 0u);
        // Equal addresses, not just equal text, show that the identifier was not copied; it starts
        // right behind the 33-byte header.
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(v.file_id.data()), &t.root[want.offset + 33]);
    }
    auto end = walk.next();
    EXPECT_TRUE(end && !*end);

    // A record too short for its identifier: the error, then nothing more.
    t.root[sector_size] = 20;
    // The first record is still whole, so the walk gives it before it meets the fault at byte
    // 2048.
    directory_records faulty(t.root);
    ASSERT_TRUE(faulty.next());
    auto bad = faulty.next();
    EXPECT_NE(bad.error().find("too short at byte 2048"), std::string::npos) << bad.error();
    // Parsing the whole directory must give the same message as the walk, though it returns no
    // list of the records before the fault.
    EXPECT_EQ(parse_directory(t.root).error(), bad.error());
    // After a fault the walk looks just as it does at a normal end, so a caller has to examine the
    // error when it appears.
    auto after = faulty.next();
    EXPECT_TRUE(after && !*after);
}

}  // namespace

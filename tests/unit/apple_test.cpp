// The Apple/Unix companion formats read through the scanner: for each format
// a small source tree with one file whose Macintosh attributes are known; the
// decoded mac_info, the fork entries and the names left out are compared.
// Also the HFS name rules and the edge cases of the formats.
#include "apple/apple.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "apple/names.h"
#include "apple/views.h"
#include "apple_fixtures.h"
#include "base/diag.h"
#include "image_state.h"
#include "tree/node.h"
#include "tree/scan.h"

namespace {

namespace fs = std::filesystem;
using namespace apple_fixture;

// Each test writes a source tree under src, adjusts settings if it needs to, calls scan and then
// walks the entries below root(). Settings have to be complete before scan, since the context is
// built from them.
class Apple : public testing::Test {
  protected:
    // Each scan replaces the context and destroys the one before, so entries are looked up again
    // after every scan and not kept across two.
    std::unique_ptr<run_context> context;
    fs::path top, src;

    void SetUp() override {
        char name[] = "/tmp/quarrow-apple-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        top = name;
        src = top / "src";
        fs::create_directories(src);
        // The reset comes first so that it cannot undo the two settings that follow.
        test_support::reset_image_run();
        settings.apple = true;
        settings.apple_views = true;
    }
    void TearDown() override { fs::remove_all(top); }

    // Scans src with the formats selected (bits of the format table).
    void scan(uint32_t selection) {
        settings.format_selection = selection;
        // The Exchange formats need a cluster size. 512 is the size of the block finder_dat
        // builds, and a value that a test has set itself is kept.
        if ((selection & FORMAT_EXCHANGE) && settings.cluster_size == 0) settings.cluster_size = 512;
        // The order matters: the context takes the settings, the Apple part is started and its
        // views connected, and the root exists before anything is grafted onto it.
        // AGraftPointThatRenamesAFileKeepsItsCompanions repeats these steps with a different
        // graft.
        context = std::make_unique<run_context>(settings);
        start_apple(context->apple, settings, context->clock);
        connect_apple_views(*context, context->apple);
        create_root_dir(*context, new_detached_item(*context));
        graft_dir(*context, src.string(), false);
    }
    dir_node* root() { return context->root_dir; }

    // A multiset, because a file with a resource fork has two entries of the same name and the
    // tests count them. The dot entries are dropped.
    std::multiset<std::string> names(dir_node* dir) {
        std::multiset<std::string> out;
        for (dir_item* e = dir->entries; e; e = e->next)
            if (e->name != "." && e->name != "..") out.insert(e->name);
        return out;
    }
    // The data entry of name (the one without the associated bit).
    dir_item* data_entry(dir_node* dir, const std::string& name) {
        // Name alone does not tell the data entry from its fork, so the associated bit does.
        // Directories are found too, and a name that is missing gives nullptr.
        for (dir_item* e = dir->entries; e; e = e->next)
            if (e->name == name && !e->iso_record.header.has(iso9660::file_flag::associated_file)) return e;
        return nullptr;
    }
    // The bytes an entry's data is written from.
    static std::string entry_bytes(const dir_item* e) {
        // Data and fork may lie in one source file, so reading starts at the entry's own offset
        // and takes data_size bytes. If the file ends early the rest of the string stays zero, and
        // a comparison with the expected bytes fails.
        std::ifstream in(e->whole_name(), std::ios::binary);
        in.seekg(std::streamoff(e->hfs_fork_offset()));
        std::string s(size_t(e->data_size), '\0');
        in.read(s.data(), std::streamsize(s.size()));
        return s;
    }
};

// A percent sign or colon followed by two hex digits stands for that byte, so %41 gives A. A zero
// byte, digits that are not hex and an escape cut short stay as written, while a colon that starts
// no escape becomes a percent sign, since HFS separates path parts with colons. The last case cuts
// 40 characters to 31.
TEST(HfsNames, UnixNamesEscapesAndLength) {
    run_charsets charsets;  // no tables: bytes are copied
    const struct {
        const char* unix_name;
        const char* hfs;
    } cases[] = {
        {"%41bc", "Abc"}, {":41bc", "Abc"},
        {"%00x", "%00x"}, {"%zz", "%zz"},
        {"ab%4", "ab%4"}, {"a:b", "a%b"},
        {"%", "%"},       {"0123456789012345678901234567890123456789", "0123456789012345678901234567890"},
    };
    for (const auto& c : cases) {
        hfs_name_buffer out;
        unix_to_hfs_name(charsets, c.unix_name, out);
        EXPECT_STREQ(out, c.hfs) << c.unix_name;
    }
}

TEST(HfsNames, MacintoshAndStoredNames) {
    hfs_name_buffer out;
    const uint8_t colon[] = "Disk:Folder";
    // The length is passed separately, so the literal's closing zero is left out of it.
    mac_to_hfs_name(colon, sizeof colon - 1, out);
    EXPECT_STREQ(out, "Disk%Folder");

    // A 32-byte entry whose first byte is at most 31 is a Pascal string; the
    // same bytes in a 33-byte entry are a plain string.
    std::string entry(33, '\0');
    // Read as a Pascal string the 5 is a length and gives Hello; read as a plain string it is the
    // first character, and the name runs on to the first zero byte.
    entry[0] = 5;
    std::memcpy(&entry[1], "Hello world", 11);
    const auto* bytes = reinterpret_cast<const uint8_t*>(entry.data());
    ASSERT_TRUE(stored_mac_name(bytes, 32, 32, out));
    EXPECT_STREQ(out, "Hello");
    ASSERT_TRUE(stored_mac_name(bytes, 33, 33, out));
    EXPECT_STREQ(out, "\5Hello world");
    // As a plain string this entry is now empty, and an empty name is refused.
    entry[0] = 0;
    EXPECT_FALSE(stored_mac_name(bytes, 33, 33, out));
}

// One format: the files it keeps beside `name`, and what it records.
struct format_case {
    const char* label;
    // The bits handed to scan. EtherShare and UShare share one bit and one directory, so the
    // reader has to tell their files apart by content.
    uint32_t selection;
    std::string name;
    // Writes the file and its companions into an emptied src. The tree and attributes come in as
    // parameters, so the lambdas need no captures.
    std::function<void(const fs::path& src, const mac_file& f)> write;
    bool mac_name;                   // the Macintosh name is recorded
    int dates;                       // 0 none, 1 creation only, 2 both
    bool container;                  // data fork inside the same file as the header
    std::set<std::string> left_out;  // companion names that must not be entries
};

// Every case goes through the same steps: empty src, write the files, scan with that format's
// bits, then compare names, decoded attributes and the bytes of both forks. The flags in the table
// say which attributes the format can carry, so a new format needs only a new row.
TEST_F(Apple, EveryFormatDecodesItsFile) {
    const mac_file f;
    const format_case cases[] = {
        {"CAP",
         1u << TYPE_CAP,
         "foo",
         [](const fs::path& s, const mac_file& f) {
             write(s / "foo", f.data);
             // The CAP record holds the name and both dates, and the fork is a bare file in a
             // directory of its own.
             write(s / ".finderinfo/foo", cap_info(f));
             write(s / ".resource/foo", f.rsrc);
         },
         true,
         2,
         false,
         {".finderinfo", ".resource"}},
        {"Netatalk",
         1u << TYPE_NETATALK,
         "foo",
         [](const fs::path& s, const mac_file& f) {
             write(s / "foo", f.data);
             write(s / ".AppleDouble/foo", apple_double(f));
         },
         true,
         2,
         false,
         {".AppleDouble"}},
        {"AppleDouble",
         1u << TYPE_DBL,
         "foo",
         [](const fs::path& s, const mac_file& f) {
             write(s / "foo", f.data);
             write(s / "%foo", apple_double(f));
         },
         true,
         2,
         false,
         {"%foo"}},
        {"EtherShare",
         1u << TYPE_ESH,
         "foo",
         [](const fs::path& s, const mac_file& f) {
             write(s / "foo", f.data);
             // This header has both dates but no Macintosh name, so the Unix name is expected as
             // the HFS name.
             write(s / ".rsrc/foo", ethershare(f));
         },
         false,
         2,
         false,
         {".rsrc"}},
        {"UShare",
         1u << TYPE_ESH,
         "foo",
         [](const fs::path& s, const mac_file& f) {
             write(s / "foo", f.data);
             // Only the creation time is written into this header, hence the 1 for dates.
             write(s / ".rsrc/foo", ushare(f));
         },
         false,
         1,
         false,
         {".rsrc"}},
        {"Exchange",
         FORMAT_EXCHANGE,
         "FOO.TXT",
         [](const fs::path& s, const mac_file& f) {
             write(s / "FOO.TXT", f.data);
             // The record is found by the DOS name, padded with spaces to 8 and 3 characters. It
             // holds a Macintosh name but the fixture puts no dates in it.
             write(s / "FINDER.DAT", finder_dat(f, "FOO", "TXT"));
             write(s / "RESOURCE.FRK/FOO.TXT", f.rsrc);
         },
         true,
         0,
         false,
         {"FINDER.DAT", "RESOURCE.FRK"}},
        {"Exchange lower case",
         FORMAT_EXCHANGE,
         "README",
         [](const fs::path& s, const mac_file& f) {
             write(s / "README", f.data);
             // An empty extension is stored as three spaces. Both companion names are in lower
             // case here and must be recognised all the same.
             write(s / "finder.dat", finder_dat(f, "README", ""));
             write(s / "resource.frk/README", f.rsrc);
         },
         true,
         0,
         false,
         {"finder.dat", "resource.frk"}},
        {"XINET",
         1u << TYPE_XINET,
         "foo",
         [](const fs::path& s, const mac_file& f) {
             write(s / "foo", f.data);
             // The record carries the name foo and not the fixture's Foo Mac, so the expected HFS
             // name equals the file name.
             write(s / ".HSancillary", hs_ancillary(f, "foo"));
             write(s / ".HSResource/foo", f.rsrc);
         },
         false,
         0,
         false,
         {".HSancillary", ".HSResource"}},
        {"MacBinary",
         1u << TYPE_MBIN,
         "foo.bin",
         [](const fs::path& s, const mac_file& f) { write(s / "foo.bin", macbinary(f)); },
         true,
         2,
         true,
         {}},
        {"AppleSingle",
         1u << TYPE_SGL,
         "foo.as",
         [](const fs::path& s, const mac_file& f) { write(s / "foo.as", apple_single(f)); },
         true,
         2,
         true,
         {}},
        {"DAVE",
         1u << TYPE_DAVE,
         "foo",
         [](const fs::path& s, const mac_file& f) {
             write(s / "foo", f.data);
             // The directory has the name that Exchange uses, but the file in it is a whole
             // AppleDouble file and not a bare fork, so the selected format decides how it is
             // read.
             write(s / "resource.frk/foo", apple_double(f));
         },
         true,
         2,
         false,
         {"resource.frk"}},
        {"SFM",
         1u << TYPE_SFM,
         "foo",
         [](const fs::path& s, const mac_file& f) {
             write(s / "foo", f.data);
             // The streams are written as ordinary files with a colon in the name. The information
             // stream has Finder data only, without name or dates.
             write(s / "foo:Afp_AfpInfo", afp_info(f));
             write(s / "foo:Afp_Resource", f.rsrc);
         },
         false,
         0,
         false,
         {"foo:Afp_AfpInfo", "foo:Afp_Resource"}},
        {"MacOS X AppleDouble",
         1u << TYPE_OSX_DOUBLE,
         "foo",
         [](const fs::path& s, const mac_file& f) {
             write(s / "foo", f.data);
             write(s / "._foo", apple_double(f));
         },
         true,
         2,
         false,
         {"._foo"}},
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.label);
        // Companions left by the previous case could otherwise show up as entries in this one.
        fs::remove_all(src);
        fs::create_directories(src);
        c.write(src, f);
        scan(c.selection);

        std::multiset<std::string> seen = names(root());
        for (const std::string& hidden : c.left_out) EXPECT_EQ(seen.count(hidden), 0u) << hidden;
        EXPECT_EQ(seen.count(c.name), 2u);  // the data entry and its fork

        dir_item* e = data_entry(root(), c.name);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(e->mac, nullptr);
        const mac_info& m = *e->mac;
        // A selection may cover more than one kind, so the kind found only has to be among the
        // selected bits.
        EXPECT_TRUE(c.selection & (1u << e->hfs_file_kind())) << e->hfs_file_kind();
        EXPECT_STREQ(m.file_type, "APPL");
        EXPECT_STREQ(m.file_creator, "ttxt");
        EXPECT_EQ(m.finder_flags, 0x2400);
        // The fixture writes 0x10, but without icon_position the position is dropped, just as the
        // 0x0100 flag is.
        EXPECT_EQ(m.icon_v, 0);
        EXPECT_STREQ(m.hfs_name, c.mac_name ? "Foo Mac" : c.name.c_str());
        if (c.dates >= 1) {
            EXPECT_EQ(m.created, f.created);
        }
        if (c.dates >= 2) {
            EXPECT_EQ(m.modified, f.modified);
        }
        if (c.dates < 2) {
            // These formats never receive the fixture's modification time, so finding it here
            // would mean that it was read from the wrong place.
            EXPECT_NE(m.modified, f.modified);
        }

        // The data entry holds the data fork, the fork entry the resource
        // fork, wherever in the source files they lie.
        EXPECT_EQ(entry_bytes(e), f.data);
        EXPECT_EQ(m.data_size, f.data.size());
        if (c.container) {
            // The data starts behind a header in the same file: at 128 for MacBinary, and at 141
            // for AppleSingle (26 + 5 * 12 for the table, then 7 for the name, 16 for dates and 32
            // for Finder information).
            EXPECT_NE(e->hfs_fork_offset(), 0u);
        }
        dir_item* fork = e->assoc_item();
        ASSERT_NE(fork, nullptr);
        // The fork directly follows its data entry in the list and shares the same mac_info, so a
        // change made through one is seen through the other.
        EXPECT_EQ(e->next, fork);
        EXPECT_TRUE(fork->iso_record.header.has(iso9660::file_flag::associated_file));
        EXPECT_TRUE(fork->item_flags & ITEM_NO_JOLIET);
        EXPECT_FALSE(e->item_flags & ITEM_NO_JOLIET);
        EXPECT_EQ(fork->mac, e->mac);
        EXPECT_EQ(entry_bytes(fork), f.rsrc);
        EXPECT_EQ(m.rsrc_size, f.rsrc.size());
        EXPECT_EQ(fork->iso_record.header.data_length.get(), f.rsrc.size());
        // Both entries have the same ISO name; the associated bit is what keeps them apart.
        EXPECT_STREQ(fork->iso_record.name_text(), e->iso_record.name_text());
    }
}

TEST_F(Apple, ProbeSplitsMacBinaryAndReadsAppleSingle) {
    mac_file f;
    f.data = std::string(200, 'd');  // not a multiple of 128: the fork starts at 128 + 256
    // None of these names hints at a format, so each file has to be recognised by its contents.
    write(src / "mb", macbinary(f));
    write(src / "as", apple_single(f));
    write(src / "plain", "just text");
    scan(FORMAT_ALL);

    dir_item* mb = data_entry(root(), "mb");
    ASSERT_NE(mb, nullptr);
    EXPECT_EQ(mb->hfs_file_kind(), TYPE_MBIN);
    EXPECT_EQ(mb->hfs_fork_offset(), 128u);
    EXPECT_EQ(mb->data_size, 200);
    ASSERT_NE(mb->assoc_item(), nullptr);
    // The data is padded from 200 to 256 bytes, so the fork's offset counts the padding while
    // data_size above does not.
    EXPECT_EQ(mb->assoc_item()->hfs_fork_offset(), 128u + 256u);
    EXPECT_EQ(entry_bytes(mb->assoc_item()), f.rsrc);

    dir_item* as = data_entry(root(), "as");
    ASSERT_NE(as, nullptr);
    EXPECT_EQ(as->hfs_file_kind(), TYPE_SGL);
    EXPECT_EQ(entry_bytes(as), f.data);
    EXPECT_STREQ(as->mac->hfs_name, "Foo Mac");

    dir_item* plain = data_entry(root(), "plain");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->assoc_item(), nullptr);
    // A plain file has a mac_info as well, filled with the default codes, but no kind and no fork.
    EXPECT_EQ(plain->hfs_file_kind(), TYPE_NONE);
    EXPECT_STREQ(plain->mac->file_type, "TEXT");
    EXPECT_STREQ(plain->mac->file_creator, "unix");
    EXPECT_EQ(names(root()).count("plain"), 1u);
}

TEST_F(Apple, MacBinaryNamesAreCutTo31Bytes) {
    mac_file f;
    // 63 bytes fill the name field completely: it starts at 2 and the type follows at 65. HFS
    // names end at 31.
    f.mac_name = std::string(63, 'n');
    write(src / "long.bin", macbinary(f));
    scan(1u << TYPE_MBIN);
    dir_item* e = data_entry(root(), "long.bin");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->mac->hfs_name), std::string(31, 'n'));
}

TEST_F(Apple, EdgeCasesOfTheFormats) {
    mac_file f;
    // A 512-byte EtherShare file holds no fork: the fork entry goes again.
    write(src / "esh", f.data);
    // The cut keeps the whole header and removes every byte of the fork.
    write(src / ".rsrc/esh", ethershare(f).substr(0, 512));
    scan(1u << TYPE_ESH);
    dir_item* e = data_entry(root(), "esh");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->assoc_item(), nullptr);
    EXPECT_EQ(names(root()).count("esh"), 1u);
    EXPECT_EQ(e->mac->rsrc_size, 0u);
    EXPECT_STREQ(e->mac->file_type, "APPL");

    // A wrong AppleDouble magic is accepted for Netatalk only.
    std::string bad_magic = apple_double(f);
    put32(bad_magic, 0, 0x12345678);
    fs::remove_all(src);
    write(src / "nt", f.data);
    write(src / ".AppleDouble/nt", bad_magic);
    write(src / "db", f.data);
    write(src / "%db", bad_magic);
    // Both formats are selected in one scan, so the two files differ only in which format their
    // companion belongs to.
    scan((1u << TYPE_NETATALK) | (1u << TYPE_DBL));
    EXPECT_STREQ(data_entry(root(), "nt")->mac->file_type, "APPL");
    EXPECT_STREQ(data_entry(root(), "db")->mac->file_type, "TEXT");

    // Short type codes are filled with spaces; -icon-position keeps the
    // initialised flag and the position.
    fs::remove_all(src);
    mac_file shorty = f;
    // The explicit length keeps the two zero bytes, which a plain literal would lose.
    shorty.type = std::string("ab\0\0", 4);
    write(src / "s", f.data);
    write(src / "._s", apple_double(shorty));
    settings.icon_position = true;
    scan(1u << TYPE_OSX_DOUBLE);
    const mac_info& m = *data_entry(root(), "s")->mac;
    EXPECT_STREQ(m.file_type, "ab  ");
    // This is the fixture's full value: the 0x0100 bit that the other tests see cleared survives
    // here.
    EXPECT_EQ(m.finder_flags, 0x2500);
    EXPECT_EQ(m.icon_v, 0x10);
    EXPECT_EQ(m.icon_h, 0x20);
}

TEST_F(Apple, StoredNameEntriesOf32And33Bytes) {
    mac_file f;
    std::string pascal(32, '\0');
    // Only 5 of the 10 characters count when the entry is read as a Pascal string, so the expected
    // name is Short.
    pascal[0] = 5;
    std::memcpy(&pascal[1], "Short name", 10);
    write(src / "p", f.data);
    write(src / "._p", apple_file(0x00051607, {{3, pascal}, {9, finder_info(f)}}));
    // One more byte makes the entry 33 long and so a plain string. The zero after Short name ends
    // it, and the added character never shows.
    std::string plain = pascal + "!";
    write(src / "q", f.data);
    write(src / "._q", apple_file(0x00051607, {{3, plain}, {9, finder_info(f)}}));
    scan(1u << TYPE_OSX_DOUBLE);
    EXPECT_STREQ(data_entry(root(), "p")->mac->hfs_name, "Short");
    EXPECT_STREQ(data_entry(root(), "q")->mac->hfs_name, "\5Short name");
    // Without a fork descriptor the fork is the whole header file.
    EXPECT_EQ(data_entry(root(), "p")->assoc_item()->data_size, int64_t(fs::file_size(src / "._p")));
}

TEST_F(Apple, CompanionNamesAreLeftOutOnlyForTheirFormat) {
    // All of these are small plain files, even those named like directories, so the name alone
    // decides what is left out.
    for (const char* n : {"._foo", ".AppleDouble", "%RootInfo", "%zz", "%41", ".finderinfo"})
        write(src / n, "x");
    const struct {
        uint32_t selection;
        std::set<std::string> kept;
    } cases[] = {
        {0, {"._foo", ".AppleDouble", "%RootInfo", "%zz", "%41", ".finderinfo"}},
        {1u << TYPE_OSX_DOUBLE, {".AppleDouble", "%RootInfo", "%zz", "%41", ".finderinfo"}},
        {1u << TYPE_NETATALK, {"._foo", "%RootInfo", "%zz", "%41", ".finderinfo"}},
        {1u << TYPE_DBL, {"._foo", ".AppleDouble", "%41", ".finderinfo"}},
        {1u << TYPE_CAP, {"._foo", ".AppleDouble", "%RootInfo", "%zz", "%41"}},
        {FORMAT_ALL, {"%41"}},
    };
    for (const auto& c : cases) {
        scan(c.selection);
        std::multiset<std::string> seen = names(root());
        // Turning the multiset into a set drops duplicates: this test compares which names remain,
        // not how many entries each has. %41 stays in every row, because it reads as an escaped A
        // and not as the companion of a file 41.
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), c.kept) << c.selection;
    }
}

TEST_F(Apple, BadCompanionFilesLeaveAPlainFile) {
    mac_file f;
    // Offsets and lengths past the end, a negative descriptor count, a
    // truncated header and a fork beyond its file: each file is plain.
    std::string past = apple_double(f);
    // The fork is the fourth descriptor, index 3, and its offset field lies 4 bytes in: 26 + 36 +
    // 4 = 66.
    put32(past, 26 + 12 * 3 + 4, 0x7FFFFFF0);  // the fork descriptor's offset
    std::string negative = apple_double(f);
    // As a signed 16-bit number 0x8000 is negative, while the 0x7FFF used below is the largest
    // positive count.
    put16(negative, 24, 0x8000);
    std::string huge_count = apple_double(f);
    put16(huge_count, 24, 0x7FFF);
    std::string mb = macbinary(f);
    // Byte 87 of the header starts the resource fork's length.
    put32(mb, 87, 0x7FFFFFFF);
    std::string as = apple_single(f);
    // In AppleSingle the resource fork comes fifth, index 4, and its length lies 8 bytes into the
    // descriptor.
    put32(as, 26 + 12 * 4 + 8, 0x10000000);  // the resource fork's length
    write(src / "a", f.data);
    write(src / "._a", past);
    write(src / "b", f.data);
    write(src / "._b", negative);
    write(src / "c", f.data);
    // Twenty bytes end before the descriptor count at 24.
    write(src / "._c", past.substr(0, 20));
    write(src / "mb", mb);
    write(src / "as", as);
    write(src / "d", f.data);
    write(src / "._d", huge_count);
    scan(FORMAT_ALL);
    for (const char* n : {"a", "b", "c", "mb", "as"}) {
        dir_item* e = data_entry(root(), n);
        ASSERT_NE(e, nullptr) << n;
        EXPECT_STREQ(e->mac->file_type, "TEXT") << n;
        EXPECT_EQ(e->hfs_fork_offset(), 0u) << n;
        // For mb and as this is the size of the whole container: when the header is rejected, its
        // bytes count as ordinary data.
        EXPECT_EQ(e->data_size, int64_t(fs::file_size(src / n))) << n;
    }
    // A descriptor count beyond the header area reads only what is there.
    EXPECT_STREQ(data_entry(root(), "d")->mac->file_type, "APPL");
}

TEST_F(Apple, DirectoriesGetTheirFinderInformation) {
    mac_file f;
    // The value leaves out 0x0100, so the clearing of that bit without icon_position does not
    // affect the comparison.
    f.flags = 0x0400;
    fs::create_directories(src / "folder");
    write(src / "folder/inner", "x");
    write(src / "._folder", apple_double(f));
    scan(1u << TYPE_OSX_DOUBLE);
    dir_item* d = data_entry(root(), "folder");
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->mac, nullptr);
    EXPECT_EQ(d->mac->finder_flags, 0x0400);
    EXPECT_STREQ(d->mac->hfs_name, "Foo Mac");
    // The companion does contain a resource fork, but a directory gets no fork entry.
    EXPECT_EQ(d->assoc_item(), nullptr);
}

TEST_F(Apple, AGraftPointThatRenamesAFileKeepsItsCompanions) {
    mac_file f;
    write(src / "foo", f.data);
    write(src / "._foo", apple_double(f));
    // A decoy: the companion has to be looked up by the source name foo, beside the source file,
    // and not by the new name.
    write(top / "._renamed", "not the companion of anything");
    settings.format_selection = 1u << TYPE_OSX_DOUBLE;
    context = std::make_unique<run_context>(settings);
    start_apple(context->apple, settings, context->clock);
    connect_apple_views(*context, context->apple);
    create_root_dir(*context, new_detached_item(*context));
    // The argument has the form NAME=PATH and the last parameter is true, where scan passes a bare
    // path and false.
    graft_dir(*context, "renamed=" + (src / "foo").string(), true);
    dir_item* e = data_entry(root(), "renamed");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->mac->file_type, "APPL");
    ASSERT_NE(e->assoc_item(), nullptr);
    EXPECT_EQ(entry_bytes(e->assoc_item()), f.rsrc);
}

TEST_F(Apple, MacNamesNameTheOtherTreesAndTheRootTakesItsInfo) {
    mac_file f;
    write(src / "doc", f.data);
    write(src / "._doc", apple_double(f));
    // Changed only after the companion of doc is written, so the two files carry different flags.
    // 0x0520 includes 0x0100, which survives because icon_position is set below.
    f.flags = 0x0520;
    write(top / "rootinfo", apple_double(f));
    settings.mac_name = true;
    settings.root_info = (top / "rootinfo").string();
    settings.icon_position = true;
    scan(1u << TYPE_OSX_DOUBLE);
    dir_item* e = data_entry(root(), "doc");
    ASSERT_NE(e, nullptr);
    // The ISO name comes from Foo Mac, in upper case and with the space replaced, while the entry
    // itself is still found under its Unix name doc.
    EXPECT_STREQ(e->iso_record.name_text(), "FOO_MAC.;1");
    EXPECT_STREQ(e->assoc_item()->iso_record.name_text(), "FOO_MAC.;1");

    dir_item* self = new_detached_item(*context);
    // Called directly after the scan, with a detached item in the part of the root's own entry.
    // That item and the root directory must end up sharing one mac_info.
    read_root_info(*context, context->apple, *settings.root_info, self, root());
    ASSERT_NE(self->mac, nullptr);
    EXPECT_EQ(root()->mac, self->mac);
    EXPECT_EQ(self->mac->finder_flags, 0x0520);
    EXPECT_STREQ(self->mac->hfs_name, "Foo Mac");
}

}  // namespace

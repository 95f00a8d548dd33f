// The Joliet tree on small hand-built trees: UCS-2 names and their cut, the
// Joliet order, directory sizes at sector ends, the path tables, the
// supplementary descriptor, duplicate names and relocated directories.
#include "image/joliet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "base/settings.h"
#include "charset/charset.h"
#include "driver/assemble.h"
#include "driver/run_context.h"
#include "format/iso_reader.h"
#include "image/chain.h"
#include "image/descriptors.h"
#include "image/output.h"
#include "test_settings.h"
#include "tree/context.h"
#include "tree/node.h"

namespace {

// The UCS-2 big-endian form of an ASCII text.
std::string ucs2(const std::string& ascii) {
    // Puts a zero high byte before each character, so "ab" becomes 00 61 00 62 and the result is
    // twice as long as the text. This form holds for ASCII; names with other characters are
    // spelled out as bytes in the tests.
    std::string out;
    for (char c : ascii) {
        out.push_back('\0');
        out.push_back(c);
    }
    return out;
}

// The Joliet directory records in length bytes of what was written, from
// start on; a fault in them fails the test.
std::vector<iso9660::directory_entry> read_records(const std::vector<uint8_t>& bytes, size_t start,
                                                   size_t length) {
    // EXPECT_LE records the failure but lets the function go on, so the same condition is tested
    // again to return early. Without that return, subspan would be asked for bytes past the end of
    // the vector.
    EXPECT_LE(start + length, bytes.size());
    if (start + length > bytes.size()) return {};
    auto list = iso9660::parse_directory(std::span<const uint8_t>(bytes).subspan(start, length));
    EXPECT_TRUE(list) << list.error();
    return list ? *list : std::vector<iso9660::directory_entry>{};
}

// Fixture that holds one run context and a root directory built by hand, with helpers that add
// entries to it. The settings object is not a member and outlives a test, so SetUp and TearDown
// both put it back to its defaults.
class JolietTest : public ::testing::Test {
  protected:
    // A fresh run context for every test.
    std::unique_ptr<run_context> ctx = std::make_unique<run_context>(settings);

    // Leaves an empty root with its two dot entries. The root has no parent and an empty whole
    // name, and its own item is detached because no directory lists it.
    void SetUp() override {
        settings = run_settings{};
        settings.joliet = 1;
        select_run_charsets(ctx->charsets, nullptr, nullptr, nullptr, nullptr);
        clear_fragment_chain(*ctx);
        ctx->image_extent = ctx->written_extent = ctx->new_session_sector = 0;
        ctx->root_dir = new_dir_node(*ctx, nullptr, "");
        ctx->root_dir->self_item = new_detached_item(*ctx);
        add_dots(ctx->root_dir);
    }
    void TearDown() override {
        settings = run_settings{};
        ctx->image_extent = ctx->written_extent = 0;
    }

    // Adds one entry to dir with the record fields the tests depend on. As the root's whole name
    // is empty, a file "f" there gets the whole name "/f", which is the form the expected messages
    // use.
    dir_item* add_entry(dir_node* dir, const std::string& name, uint8_t flags) {
        dir_item* e = new_dir_item(*ctx, dir);
        e->name = name;
        e->set_whole_name(dir->whole_name + "/" + name);
        e->iso_record.header.file_flags = flags;
        e->iso_record.header.volume_sequence_number.set(1);
        return e;
    }
    // Stands in for what a directory scan would supply: both entries have a name but an empty
    // source path. They lead the Joliet order, so the tests look for the first real name at index
    // 2.
    void add_dots(dir_node* dir) {
        dir_item* dot = add_entry(dir, ".", ISO_FLAG_DIRECTORY);
        dot->source.clear();
        dir_item* dotdot = add_entry(dir, "..", ISO_FLAG_DIRECTORY);
        dotdot->source.clear();
    }
    // The extent and size go straight into the record and no file has to exist. Tests that read
    // records back pass distinct values to tell them apart.
    dir_item* add_file(dir_node* dir, const std::string& name, uint32_t extent = 100, uint32_t size = 5) {
        dir_item* e = add_entry(dir, name, 0);
        e->iso_record.header.extent_location.set(extent);
        e->iso_record.header.data_length.set(size);
        return e;
    }
    // Makes the two halves of a directory, the entry in the parent and the node with its own
    // contents, and ties them through self_item. Until something else is added to the parent, its
    // list starts with this entry.
    dir_node* add_dir(dir_node* parent, const std::string& name) {
        dir_item* e = add_entry(parent, name, ISO_FLAG_DIRECTORY);
        dir_node* d = new_dir_node(*ctx, parent, parent->whole_name + "/" + name);
        d->self_item = e;
        add_dots(d);
        return d;
    }

    // Follows the joliet_next links, not the plain entry list, and returns the names as they were
    // added, not their UCS-2 form. The dot entries are included.
    static std::vector<std::string> joliet_order(const dir_node* dir) {
        std::vector<std::string> names;
        for (const dir_item* e = dir->joliet_entries; e; e = e->joliet_next) names.push_back(e->name);
        return names;
    }

    // Runs emit of fragment f into a file and returns the bytes written.
    std::vector<uint8_t> emit_bytes(const out_fragment& f) {
        // mkstemp writes the chosen name over the X characters, so the path must be a writable
        // array and not a string literal.
        char path[] = "/tmp/joliet_test_XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        // With its name gone, the file lives until the last descriptor to it is closed, so nothing
        // is left behind in /tmp when a test fails.
        unlink(path);
        {
            // The output works on a duplicate of fd, so fd itself stays open for reading whatever
            // happens to the copy. The flush and the end of this scope both come before the size
            // is taken; bytes still buffered would otherwise be missing from it.
            image_output out;
            attach_image_output(settings, out, dup(fd), true);
            f.emit(*ctx, out);
            image_flush(out);
        }
        off_t size = lseek(fd, 0, SEEK_END);
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        // pread takes its own position. The duplicate shares its file offset with fd, so a plain
        // read would start at the end of what was written.
        EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), size);
        close(fd);
        return bytes;
    }

    // Completes the tree and lays out the Joliet path tables and directories
    // from sector 20.
    int complete_and_place() {
        // The tree is completed first because the sizes to be reserved come from it. The path
        // tables are then reserved ahead of the directories. The return value is the error count
        // of the tree, and the layout is done even when that is not zero.
        int errors = build_joliet_tree(*ctx, ctx->root_dir);
        ctx->image_extent = 20;
        joliet_path_table_fragment.reserve(*ctx, ctx->image_extent);
        joliet_directory_fragment.reserve(*ctx, ctx->image_extent);
        return errors;
    }
};

TEST_F(JolietTest, NamesAreUcs2FromUtf8AndCutToTheLimit) {
    struct name_case {
        std::string source;
        // Counted in characters, not bytes: a limit of 64 allows 128 bytes of UCS-2.
        int limit;
        // The bytes as they appear on the disc. Literals with zero bytes in them need an explicit
        // length, or the string would end at the first zero.
        std::string expected;
    } cases[] = {
        {"\xC3\x9Cn\xC3\xAF", 64, std::string("\x00\xDC\x00n\x00\xEF", 6)},
        {"\xE2\x82\xAC.txt", 64, std::string("\x20\xAC", 2) + ucs2(".txt")},
        {"\xF6", 64, std::string("\x00\xF6", 2)},  // Latin-1 byte through the input charset
        {"a*b:c", 64, ucs2("a_b_c")},
        {std::string(70, 'x'), 64, ucs2(std::string(64, 'x'))},
        {std::string(70, 'x'), 103, ucs2(std::string(70, 'x'))},
        {std::string(120, 'y'), 103, ucs2(std::string(103, 'y'))},
    };
    // Each name is tested by two routes: asked for directly on an entry of a directory not yet
    // completed, and through the record length that completing the directory sets. Two visible
    // entries of one name would clash, so the first is hidden before the second is added.
    for (const name_case& c : cases) {
        settings.joliet_name_limit = c.limit;
        dir_item* e = add_file(ctx->root_dir, c.source);
        EXPECT_EQ(joliet_name(*ctx, e), c.expected) << c.source;
        e->item_flags |= ITEM_NO_JOLIET;  // keep the next case's directory free of it
        dir_item* f = add_file(ctx->root_dir, c.source);
        ASSERT_EQ(joliet_complete_directory(*ctx, ctx->root_dir), 0);
        // A record has 33 fixed bytes before the name. A UCS-2 name has an even length, so one
        // padding byte is needed to make the record even, which gives 34 plus the name: 34 + 6 =
        // 40 for the first case.
        EXPECT_EQ(f->joliet_record_length, 34 + c.expected.size()) << c.source;
        f->item_flags |= ITEM_NO_JOLIET;
    }
    // -jcharset koi8-r: a byte that is no UTF-8 lead byte is read in that set.
    select_run_charsets(ctx->charsets, "koi8-r", nullptr, nullptr, nullptr);
    // Byte B3 is the Cyrillic capital Io in KOI8-R, which is U+0401. In UTF-8 it could only
    // continue a character, so it falls to the input charset.
    EXPECT_EQ(joliet_name(*ctx, add_file(ctx->root_dir, "\xB3")), std::string("\x04\x01", 2));
}

TEST_F(JolietTest, OrderFollowsUcs2ValuesAndSkipsOnlyJolietHidden) {
    // The order goes by character value: B (42), Z (5A), underscore (5F), a (61), and the e with
    // acute (E9) last. A name comes before a longer one that starts with it, as "a" before
    // "a.txt".
    for (const char* name : {"b", "\xC3\xA9", "a.txt", "Zz", "a", "_c", "B", "x;1", "xa"})
        add_file(ctx->root_dir, name);
    // The two hiding flags are independent: the first entry must be missing from the Joliet order,
    // while the second, hidden from the ISO 9660 tree alone, must still be there.
    add_file(ctx->root_dir, "secret")->item_flags |= ITEM_NO_JOLIET;
    add_file(ctx->root_dir, "joliet-only")->item_flags |= ITEM_NO_ISO;
    ASSERT_EQ(joliet_complete_directory(*ctx, ctx->root_dir), 0);
    std::vector<std::string> expected = {".",     "..", "B",           "Zz",  "_c", "a",
                                         "a.txt", "b",  "joliet-only", "x;1", "xa", "\xC3\xA9"};
    EXPECT_EQ(joliet_order(ctx->root_dir), expected);
    // 34-byte dots, then 34 + twice the characters of every name.
    EXPECT_EQ(ctx->root_dir->joliet_size, 68u + 36 + 38 + 38 + 36 + 44 + 36 + 56 + 40 + 38 + 36);

    // With DVD-Video the video manager's information file leads.
    settings.dvd_video = true;
    add_file(ctx->root_dir, "VIDEO_TS.IFO");
    add_file(ctx->root_dir, "VIDEO_TS.BUP");
    // Drops the chain of the first pass, so the order read below can only come from the second.
    ctx->root_dir->joliet_entries = nullptr;
    ASSERT_EQ(joliet_complete_directory(*ctx, ctx->root_dir), 0);
    std::vector<std::string> order = joliet_order(ctx->root_dir);
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[2], "VIDEO_TS.IFO");
    // By character value "B" would come before both VIDEO_TS names. Finding it right after the IFO
    // shows that the BUP file is not moved forward as well.
    EXPECT_EQ(order[3], "B");
}

// Names that agree in their first 8 or 16 bytes, or are the start of one
// another, are ordered by the rest; names of equal key keep the list's order.
TEST_F(JolietTest, OrderHoldsForNamesThatShareTheirStart) {
    // "abcdefgi" differs from the long names at its eighth character and so sorts after all of
    // them, however long they are. "same;1" and "same;2" have an equal sort key, as the part from
    // the semicolon on does not count there, yet they are not reported as duplicates.
    for (const char* name : {"abcdefgi", "abcdefghijklmnoq", "same;1", "abcdefghijklmnopr", "abcdefgh",
                             "abcdefghijklmnop", "same;2", "abcdefghijklmno", "abcdefghijklmnopq"})
        add_file(ctx->root_dir, name);
    ASSERT_EQ(joliet_complete_directory(*ctx, ctx->root_dir), 0);
    // Entries are added at the head of the list: "same;2" comes first there.
    std::vector<std::string> expected = {".",
                                         "..",
                                         "abcdefgh",
                                         "abcdefghijklmno",
                                         "abcdefghijklmnop",
                                         "abcdefghijklmnopq",
                                         "abcdefghijklmnopr",
                                         "abcdefghijklmnoq",
                                         "abcdefgi",
                                         "same;2",
                                         "same;1"};
    EXPECT_EQ(joliet_order(ctx->root_dir), expected);
}

TEST_F(JolietTest, RecordThatWouldEndAtSectorEndStartsTheNextSector) {
    // Twelve records of 154 bytes after the dots end at 1916; a 132-byte
    // record would end exactly at 2048, so it moves to the next sector.
    for (int i = 0; i < 12; ++i) {
        char prefix[8];
        std::snprintf(prefix, sizeof prefix, "f%02d", i);
        // Three characters of prefix and 57 more make 60, so the record takes 34 + 120 = 154
        // bytes. The dots take 68, and 68 + 12 * 154 = 1916.
        add_file(ctx->root_dir, prefix + std::string(57, 'x'), 200 + i, 1000);
    }
    // 49 characters give 34 + 98 = 132 bytes, exactly what is left in the first sector.
    add_file(ctx->root_dir, "g" + std::string(48, 'x'), 300, 7);
    ASSERT_EQ(complete_and_place(), 0);
    // The unused 132 bytes at the end of the first sector count towards the size: 2048 for that
    // sector and 132 for the record in the next.
    EXPECT_EQ(ctx->root_dir->joliet_size, 2048u + 132);

    testing::internal::CaptureStderr();
    std::vector<uint8_t> bytes = emit_bytes(joliet_directory_fragment);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(bytes.size(), 2u * 2048);
    // The gap has to be zero, since a reader takes a zero length byte to mean that the records go
    // on in the next sector.
    for (size_t i = 1916; i < 2048; ++i) ASSERT_EQ(bytes[i], 0) << i;
    std::vector<iso9660::directory_entry> records = read_records(bytes, 0, bytes.size());
    ASSERT_EQ(records.size(), 15u);
    const iso9660::directory_entry& last = records.back();
    EXPECT_EQ(last.offset, 2048u);
    EXPECT_EQ(last.header.length, 132);
    EXPECT_EQ(last.extent(), 300u);
    EXPECT_EQ(last.size(), 7u);
    EXPECT_EQ(last.file_id, ucs2("g" + std::string(48, 'x')));
    // "." and ".." of the root point at the root's Joliet directory.
    EXPECT_EQ(records[0].file_id, std::string(1, '\0'));
    EXPECT_EQ(records[1].file_id, std::string(1, '\1'));
    EXPECT_EQ(records[0].extent(), ctx->root_dir->joliet_extent);
    // The size in a directory's record is rounded up to whole sectors: the 2180 bytes of
    // joliet_size appear as 4096.
    EXPECT_EQ(records[1].size(), 4096u);
}

// A directory too large for the caches, its list far from its Joliet order,
// is written in that order over many sectors; completed again after an
// entry is added and one hidden, it is written in its new order.
TEST_F(JolietTest, LargeDirectoryIsWrittenInItsJolietOrder) {
    constexpr uint32_t count = 12000;
    for (uint32_t i = 0; i < count; ++i) {
        // 7919 has no factor in common with 12000, so every number below count turns up once, in
        // scattered order: 0, 7919, 3838 and so on. The largest product is about 95 million and
        // fits in 32 bits.
        uint32_t n = i * 7919 % count;
        char name[16];
        std::snprintf(name, sizeof name, "f%05u", n);
        // The extent and size are derived from n, so a record with the right name but another
        // entry's data would be noticed.
        add_file(ctx->root_dir, name, 1000 + n, n);
    }
    // The records after the dots, and the entries linked in the Joliet
    // order: `added` first when given, then f<from> to the last.
    auto check = [&](const char* added, uint32_t from) {
        std::vector<std::string> linked = joliet_order(ctx->root_dir);
        std::vector<uint8_t> bytes = emit_bytes(joliet_directory_fragment);
        // A record takes 34 + 12 = 46 bytes and 44 of them fit in a sector, so 12000 fill 273
        // sectors, or 559104 bytes, which is above this bound.
        ASSERT_GT(bytes.size(), 512u * 1024);
        std::vector<iso9660::directory_entry> records = read_records(bytes, 0, ctx->root_dir->joliet_size);
        uint32_t at = 2;
        // Both passes come to 12002 records: two dots and 12000 files at first, then two dots, the
        // added file and the 11999 still shown.
        ASSERT_EQ(records.size(), at + (added ? 1 : 0) + count - from);
        ASSERT_EQ(linked.size(), records.size());
        if (added) {
            EXPECT_EQ(linked[at], added);
            EXPECT_EQ(records[at++].file_id, ucs2(added));
        }
        for (uint32_t n = from; n < count; ++n, ++at) {
            char name[16];
            std::snprintf(name, sizeof name, "f%05u", n);
            ASSERT_EQ(linked[at], name) << at;
            ASSERT_EQ(records[at].file_id, ucs2(name)) << at;
            ASSERT_EQ(records[at].extent(), 1000 + n) << at;
        }
    };
    ASSERT_EQ(complete_and_place(), 0);
    check(nullptr, 0);

    for (dir_item* e = ctx->root_dir->entries; e; e = e->next)
        if (e->name == "f00000") e->item_flags |= ITEM_NO_JOLIET;
    // 'e' sorts before 'f', so although this entry is added last it must come right after the
    // dots.
    add_file(ctx->root_dir, "e-added", 999, 1);
    // The results of the first pass are cleared before the tree is completed and placed again.
    ctx->root_dir->joliet_entries = nullptr;
    ctx->root_dir->joliet_extent = 0;
    ASSERT_EQ(complete_and_place(), 0);
    check("e-added", 1);
}

TEST_F(JolietTest, PathTablesAreSortedByParentThenNameAndRenumbered) {
    // Added as b, c, a on purpose of the order: the numbers must come out as root 1, a 2, b 3 and
    // c 4, with both children of the root before the grandchild.
    dir_node* b = add_dir(ctx->root_dir, "b");
    dir_node* c = add_dir(b, "c");
    dir_node* a = add_dir(ctx->root_dir, "a");
    // The directory node and its entry in the parent have separate flags, and the test sets both.
    add_dir(ctx->root_dir, "hidden")->dir_state |= DIR_NO_JOLIET;
    // New entries go to the head of the list, so the head is the entry just made by add_dir.
    // Another add to the root between these two lines would hide the wrong entry.
    ctx->root_dir->entries->item_flags |= ITEM_NO_JOLIET;  // the hidden directory's entry
    ASSERT_EQ(complete_and_place(), 0);
    // A path table record is 8 bytes plus the identifier, padded to an even length. The root has a
    // one-byte identifier, so 8 + 1 + 1 = 10; a one-letter name has two bytes, so 8 + 2 = 10.
    EXPECT_EQ(ctx->joliet_path_table_size, 10u + 3 * 10);
    EXPECT_EQ(ctx->joliet_path_table_l_location, 20u);
    // The table has just 40 bytes, but two sectors are set aside for it, so the M table starts at
    // 20 + 2.
    EXPECT_EQ(ctx->joliet_path_table_m_location, 22u);

    testing::internal::CaptureStderr();
    // Called after the layout, because the table records hold the extents of the directories.
    joliet_path_table_fragment.finalize(*ctx);
    std::vector<uint8_t> bytes = emit_bytes(joliet_path_table_fragment);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(bytes.size(), 4u * 2048);
    EXPECT_EQ(a->joliet_path_number, 2u);
    EXPECT_EQ(b->joliet_path_number, 3u);
    EXPECT_EQ(c->joliet_path_number, 4u);

    // Listed in the order of the table, so the position plus one is the path number: c names
    // parent 3, which is b. The root is its own parent.
    struct expected_record {
        const dir_node* dir;
        uint16_t parent;
        std::string id;
    } expected[] = {
        {ctx->root_dir, 1, std::string(1, '\0')}, {a, 1, ucs2("a")}, {b, 1, ucs2("b")}, {c, 3, ucs2("c")}};
    // The L table in the first two sectors, the M table in the next two; the
    // reader checks that the records fill the recorded size exactly.
    iso9660::span_source tables(bytes);
    iso9660::reader r(tables);
    // The bytes begin with the L table, so sectors are counted from 0 here: 0 and 2 stand for 20
    // and 22 on the disc.
    auto l = r.path_table(0, ctx->joliet_path_table_size, iso9660::path_table_type::l);
    auto m = r.path_table(2, ctx->joliet_path_table_size, iso9660::path_table_type::m);
    ASSERT_TRUE(l && m) << l.error() << m.error();
    ASSERT_EQ(l->size(), std::size(expected));
    ASSERT_EQ(m->size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const expected_record& e = expected[i];
        for (const iso9660::path_table_entry& t : {(*l)[i], (*m)[i]}) {
            EXPECT_EQ(t.dir_id, e.id);
            EXPECT_EQ(t.extent, e.dir->joliet_extent);
            EXPECT_EQ(t.parent, e.parent);
            EXPECT_EQ(t.ext_attr_length, 0);
        }
    }
    size_t p = 0;
    for (const expected_record& e : expected) p += iso9660::path_table_record_size(e.id.size());
    EXPECT_EQ(p, ctx->joliet_path_table_size);
    // p is 40 here, so the rest of the two sectors of the L table must be zero.
    for (size_t i = p; i < 4096; ++i) ASSERT_EQ(bytes[i], 0);
}

TEST_F(JolietTest, DescriptorCarriesEscapeSequenceAndUcs2Identifiers) {
    add_file(ctx->root_dir, "f");
    ASSERT_EQ(complete_and_place(), 0);
    // The descriptors are made again on the same context for each level, so the escape sequence
    // must follow the setting each time and not keep the value of the round before.
    for (int level : {3, 1, 2}) {
        settings.ucs_level = level;
        // The primary descriptor has to be made first, because the Joliet descriptor starts from
        // its contents and then replaces the fields that differ.
        primary_descriptor_fragment.finalize(*ctx);
        emit_bytes(primary_descriptor_fragment);
        joliet_descriptor_fragment.finalize(*ctx);
        std::vector<uint8_t> s = emit_bytes(joliet_descriptor_fragment);
        ASSERT_EQ(s.size(), 2048u);
        // Type 2 marks a supplementary volume descriptor. It shares the "CD001" mark and version 1
        // with the primary one, so the escape sequence at byte 88 is what tells a reader that this
        // is Joliet.
        EXPECT_EQ(s[0], 2);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[1]), 5), "CD001");
        EXPECT_EQ(s[6], 1);
        const uint8_t escape[] = {0x25, 0x2F,
                                  level == 3   ? uint8_t{0x45}
                                  : level == 2 ? uint8_t{0x43}
                                               : uint8_t{0x40}};
        EXPECT_EQ(std::memcmp(&s[88], escape, 3), 0) << level;
        for (int i = 91; i < 120; ++i) ASSERT_EQ(s[i], 0);
        // The field has 32 bytes, which is 16 UCS-2 characters: five letters and eleven spaces.
        // The padding is two-byte spaces, not single ones.
        std::string volume(reinterpret_cast<const char*>(&s[40]), 32);
        EXPECT_EQ(volume, ucs2("CDROM" + std::string(11, ' ')));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[8]), 32),
                  ucs2("LINUX" + std::string(11, ' ')));
        // 18 characters and a zero byte in the 37-byte file identifiers.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[702]), 37), ucs2(std::string(18, ' ')) + '\0');
        // "/" is one of the characters Joliet names replace.
        std::string application = default_application_id;
        // The 128-byte field holds 64 characters, so the text is padded with spaces, or cut, to
        // that length before it is widened.
        application.resize(64, ' ');
        std::replace(application.begin(), application.end(), '/', '_');
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[574]), 128), ucs2(application));
        // The path table size is stored in both byte orders, one after the other. The locations
        // differ: the L table's is little-endian and the M table's big-endian.
        EXPECT_EQ(iso_get_lsb32(&s[132]), ctx->joliet_path_table_size);
        EXPECT_EQ(iso_get_msb32(&s[136]), ctx->joliet_path_table_size);
        EXPECT_EQ(iso_get_lsb32(&s[140]), ctx->joliet_path_table_l_location);
        EXPECT_EQ(iso_get_msb32(&s[148]), ctx->joliet_path_table_m_location);
        const uint8_t* root = &s[156];
        EXPECT_EQ(root[0], 34);
        EXPECT_EQ(iso_get_lsb32(root + 2), ctx->root_dir->joliet_extent);
        EXPECT_EQ(iso_get_msb32(root + 6), ctx->root_dir->joliet_extent);
        // The root's dots and one file use 68 + 36 = 104 bytes, shown here as one whole sector.
        EXPECT_EQ(iso_get_lsb32(root + 10), 2048u);
        EXPECT_EQ(root[25], ISO_FLAG_DIRECTORY);
        EXPECT_EQ(root[32], 1);
        EXPECT_EQ(root[33], 0);
        // Left as the primary descriptor has them: block size, file structure version.
        EXPECT_EQ(iso_get_lsb16(&s[128]), 2048u);
        EXPECT_EQ(s[881], 1);
    }

    // After the enhanced descriptor of -iso-level 4 the copy is still made
    // from the primary descriptor: ECMA-119 versions 1 (ECMA-119 8.5.2, 8.5.21).
    primary_descriptor_fragment.finalize(*ctx);
    emit_bytes(primary_descriptor_fragment);
    emit_bytes(enhanced_descriptor_fragment);
    std::vector<uint8_t> s = emit_bytes(joliet_descriptor_fragment);
    EXPECT_EQ(s[0], 2);
    EXPECT_EQ(s[6], 1);
    EXPECT_EQ(s[881], 1);
    EXPECT_EQ(s[88], '%');
}

TEST_F(JolietTest, DuplicateJolietNamesAreErrors) {
    struct dup_case {
        std::string a, b;
        int limit;
        int errors;
    } cases[] = {
        {std::string(64, 'n') + "-one", std::string(64, 'n') + "-two", 103, 0},
        {"a*b", "a?b", 64, 1},  // both become a_b on the disc
        // Equal in full beyond the cut as well: the cut does not make them so.
        {std::string(70, 'n') + "*", std::string(70, 'n') + "?", 64, 1},
        // 40 two-byte characters: the first 64 bytes agree, the names do not.
        {[] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += "\xC3\xA9";
             return s + "1";
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += "\xC3\xA9";
             return s + "2";
         }(),
         64, 0},
    };
    for (const dup_case& c : cases) {
        // A new root for each case keeps the names of earlier cases from clashing with these.
        ctx->root_dir = new_dir_node(*ctx, nullptr, "");
        ctx->root_dir->self_item = new_detached_item(*ctx);
        add_dots(ctx->root_dir);
        settings.joliet_name_limit = c.limit;
        add_file(ctx->root_dir, c.a);
        add_file(ctx->root_dir, c.b);
        testing::internal::CaptureStderr();
        int errors = build_joliet_tree(*ctx, ctx->root_dir);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(errors, c.errors) << c.a;
        if (c.errors) {
            std::string a = "/" + c.a, b = "/" + c.b;
            // Which of two equal names comes first is not fixed by this test. It is read from the
            // Joliet order, past the two dots, and the message must name the entries in that
            // order.
            bool a_first = joliet_order(ctx->root_dir)[2] == c.a;
            EXPECT_EQ(err, "Error: " + (a_first ? a : b) + " and " + (a_first ? b : a) +
                               " have the same Joliet name\n");
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// Names equal only after the cut to the limit are made unique as ISO 9660
// names are: shortened, with a counter before the extension, within the
// limit; each renaming is told.
TEST_F(JolietTest, NamesEqualAfterTheCutAreMadeUnique) {
    // Exactly as long as the shorter limit, so whatever is appended to it is lost in the cut at
    // 64.
    const std::string n64(64, 'n');
    struct unique_case {
        std::vector<std::string> names;
        int limit;
        std::vector<std::string> joliet;  // in any order
        size_t notices;
    } cases[] = {
        {{"R" + n64 + " (copy 2).docx", "R" + n64 + " (copy 1).docx"},
         64,
         {"R" + n64.substr(0, 63), "R" + n64.substr(0, 55) + "000.docx"},
         1},
        // The one that is not cut keeps its name.
        {{n64 + "b", n64}, 64, {n64, n64.substr(0, 61) + "000"}, 1},
        // A counter already in use as a name is passed over.
        {{n64 + "1", n64 + "2", n64.substr(0, 61) + "000"},
         64,
         {n64.substr(0, 61) + "000", n64, n64.substr(0, 61) + "001"},
         1},
        {{n64 + "x1.txt", n64 + "x2.txt"}, 103, {n64 + "x1.txt", n64 + "x2.txt"}, 0},
        // An extension too long to keep counts as part of the name.
        {{"a" + std::string(70, 'b') + ".0123456789abcdefg",
          "a" + std::string(70, 'b') + ".0123456789abcdefh"},
         64,
         {"a" + std::string(63, 'b'), "a" + std::string(60, 'b') + "000"},
         1},
    };
    for (const unique_case& c : cases) {
        // Replaces the context built by SetUp, so the charset and root steps are repeated here. No
        // name or counter from an earlier case can carry over.
        ctx = std::make_unique<run_context>(settings);
        select_run_charsets(ctx->charsets, nullptr, nullptr, nullptr, nullptr);
        ctx->root_dir = new_dir_node(*ctx, nullptr, "");
        ctx->root_dir->self_item = new_detached_item(*ctx);
        add_dots(ctx->root_dir);
        settings.joliet_name_limit = c.limit;
        for (const std::string& name : c.names) add_file(ctx->root_dir, name);
        testing::internal::CaptureStderr();
        int errors = build_joliet_tree(*ctx, ctx->root_dir);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(errors, 0) << err;
        std::vector<std::string> written;
        std::vector<std::string> expected;
        for (const dir_item* e = ctx->root_dir->joliet_entries; e; e = e->joliet_next) {
            if (e->name == "." || e->name == "..") continue;
            // Asked after the tree is built, joliet_name gives the name as renamed, and the record
            // length must have been worked out from that name too.
            written.push_back(joliet_name(*ctx, e));
            EXPECT_EQ(e->joliet_record_length, 34 + written.back().size());
        }
        for (const std::string& j : c.joliet) expected.push_back(ucs2(j));
        // Both lists are sorted because the test does not fix which entry keeps the plain cut
        // name.
        std::sort(written.begin(), written.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(written, expected) << c.names[0];
        // A notice is one line, so the newlines give the number of renamed entries. The entry that
        // keeps its name adds none.
        size_t renamed = std::count(err.begin(), err.end(), '\n');
        EXPECT_EQ(renamed, c.notices) << err;
    }
    // The notice names both entries and the way to longer names.
    settings.joliet_name_limit = 64;
    ctx = std::make_unique<run_context>(settings);
    select_run_charsets(ctx->charsets, nullptr, nullptr, nullptr, nullptr);
    ctx->root_dir = new_dir_node(*ctx, nullptr, "");
    ctx->root_dir->self_item = new_detached_item(*ctx);
    add_dots(ctx->root_dir);
    add_file(ctx->root_dir, n64 + "-one.txt");
    add_file(ctx->root_dir, n64 + "-two.txt");
    testing::internal::CaptureStderr();
    EXPECT_EQ(build_joliet_tree(*ctx, ctx->root_dir), 0);
    // 57 letters, "000" and ".txt" again make 64. The limit in the text is the one in force, and
    // the hint names the option that raises it to 103.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Joliet names of /" + n64 + "-one.txt and /" + n64 +
                                                          "-two.txt are the same in their first 64 "
                                                          "characters; the second is " +
                                                          n64.substr(0, 57) +
                                                          "000.txt in the Joliet tree (-joliet-long keeps "
                                                          "103 characters)\n");
}

TEST_F(JolietTest, RelocatedDirectoryIsShownWhereItCameFrom) {
    dir_node* a = add_dir(ctx->root_dir, "a");
    // The placeholder is a plain entry with no extent and no size, left where the directory used
    // to be. The directory itself is made under rr_moved, and set_moved_from joins the two.
    dir_item* placeholder = add_file(a, "deep", 0, 0);
    placeholder->item_flags |= ITEM_RELOC_PLACEHOLDER;

    ctx->reloc_dir = add_dir(ctx->root_dir, "rr_moved");
    ctx->reloc_dir->dir_state |= DIR_NO_JOLIET;
    ctx->reloc_dir->self_item->item_flags |= ITEM_NO_JOLIET;
    dir_node* deep = add_dir(ctx->reloc_dir, "deep");
    deep->self_item->set_moved_from(placeholder);
    add_file(deep, "leaf", 400, 3);

    testing::internal::CaptureStderr();
    ASSERT_EQ(complete_and_place(), 0);
    // The parent in the Joliet tree is the directory that holds the placeholder, not the
    // relocation directory that holds the node.
    EXPECT_EQ(joliet_parent(*ctx, deep), a);
    // Number 0 means that the directory has no record in the path table; real numbers start at 1.
    EXPECT_EQ(ctx->reloc_dir->joliet_path_number, 0u);
    EXPECT_NE(deep->joliet_extent, 0u);
    // "deep" has four characters, so its record takes 8 + 8 = 16 bytes, and the whole table 36.
    EXPECT_EQ(ctx->joliet_path_table_size, 10u + 10 + 16);  // root, a, deep

    std::vector<uint8_t> bytes = emit_bytes(joliet_directory_fragment);
    joliet_path_table_fragment.finalize(*ctx);
    std::vector<uint8_t> tables = emit_bytes(joliet_path_table_fragment);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The bytes start at the root's extent, so a directory is found at the distance of its extent
    // from that, times 2048.
    uint32_t first = ctx->root_dir->joliet_extent;
    auto listing = [&](const dir_node* d) {
        return read_records(bytes, (d->joliet_extent - first) * 2048, d->joliet_size);
    };
    std::vector<iso9660::directory_entry> in_root = listing(ctx->root_dir);
    ASSERT_EQ(in_root.size(), 3u);  // ".", "..", "a": no relocation directory
    EXPECT_EQ(in_root[2].file_id, ucs2("a"));

    std::vector<iso9660::directory_entry> in_a = listing(a);
    ASSERT_EQ(in_a.size(), 3u);
    EXPECT_EQ(in_a[2].file_id, ucs2("deep"));
    // The placeholder was added without the directory flag, so the flag, extent and size seen here
    // must come from the relocated directory.
    EXPECT_TRUE(in_a[2].is_directory());
    EXPECT_EQ(in_a[2].extent(), deep->joliet_extent);
    EXPECT_EQ(in_a[2].size(), 2048u);

    std::vector<iso9660::directory_entry> in_deep = listing(deep);
    ASSERT_EQ(in_deep.size(), 3u);
    EXPECT_EQ(in_deep[1].extent(), a->joliet_extent);  // ".." leads back to a
    EXPECT_EQ(in_deep[2].file_id, ucs2("leaf"));
    EXPECT_EQ(in_deep[2].extent(), 400u);

    // deep's path table record names a as its parent.
    iso9660::span_source source(tables);
    auto table =
        iso9660::reader(source).path_table(0, ctx->joliet_path_table_size, iso9660::path_table_type::l);
    ASSERT_TRUE(table) << table.error();
    ASSERT_EQ(table->size(), 3u);
    EXPECT_EQ((*table)[2].dir_id, ucs2("deep"));
    EXPECT_EQ((*table)[2].parent, a->joliet_path_number);
}

// A relocated directory whose name is the same as a sibling's after the cut
// is shown under its unique name: in its record, its path table record and
// the path table size, whichever directory is completed first.
TEST_F(JolietTest, RelocatedDirectoryTakesItsUniqueName) {
    const std::string n70(70, 'n');
    for (bool relocation_first : {true, false}) {
        ctx = std::make_unique<run_context>(settings);
        select_run_charsets(ctx->charsets, nullptr, nullptr, nullptr, nullptr);
        ctx->root_dir = new_dir_node(*ctx, nullptr, "");
        ctx->root_dir->self_item = new_detached_item(*ctx);
        add_dots(ctx->root_dir);
        // The two rounds swap the order of rr_moved and a in the root's list, and with it which of
        // them is met first when the tree is completed.
        if (relocation_first) ctx->reloc_dir = add_dir(ctx->root_dir, "rr_moved");
        dir_node* a = add_dir(ctx->root_dir, "a");
        if (!relocation_first) ctx->reloc_dir = add_dir(ctx->root_dir, "rr_moved");
        ctx->reloc_dir->dir_state |= DIR_NO_JOLIET;
        ctx->reloc_dir->self_item->item_flags |= ITEM_NO_JOLIET;
        add_dir(a, n70 + "1");
        // The clash is between the placeholder and its sibling in a. In rr_moved the directory has
        // no sibling of that name, so its unique name has to be taken over from the placeholder.
        dir_item* placeholder = add_file(a, n70 + "2", 0, 0);
        placeholder->item_flags |= ITEM_RELOC_PLACEHOLDER;
        dir_node* deep = add_dir(ctx->reloc_dir, n70 + "2");
        deep->self_item->set_moved_from(placeholder);

        testing::internal::CaptureStderr();
        ASSERT_EQ(complete_and_place(), 0);
        std::vector<uint8_t> bytes = emit_bytes(joliet_directory_fragment);
        joliet_path_table_fragment.finalize(*ctx);
        std::vector<uint8_t> tables = emit_bytes(joliet_path_table_fragment);
        std::string err = testing::internal::GetCapturedStderr();
        // One clash gives one notice. The relocated directory must not cause a second one, and the
        // two checks below make sure that the one line is not a complaint about sizes or order
        // instead.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.find("do not match"), std::string::npos) << err;
        EXPECT_EQ(err.find("Unexpected"), std::string::npos) << err;

        uint32_t first = ctx->root_dir->joliet_extent;
        auto in_a = read_records(bytes, (a->joliet_extent - first) * 2048, a->joliet_size);
        ASSERT_EQ(in_a.size(), 4u);
        std::vector<std::string> names{in_a[2].file_id, in_a[3].file_id};
        std::sort(names.begin(), names.end());
        // The name with the counter sorts first, as '0' is below 'n' at the 62nd character.
        EXPECT_EQ(names,
                  (std::vector<std::string>{ucs2(n70.substr(0, 61) + "000"), ucs2(n70.substr(0, 64))}));
        for (const auto& r : in_a) {
            // The check above has shown that a record of this name exists, so the loop is sure to
            // compare one extent.
            if (r.file_id == ucs2(n70.substr(0, 61) + "000")) {
                EXPECT_EQ(r.extent(), deep->joliet_extent);
            }
        }

        iso9660::span_source source(tables);
        auto table =
            iso9660::reader(source).path_table(0, ctx->joliet_path_table_size, iso9660::path_table_type::l);
        ASSERT_TRUE(table) << table.error();
        ASSERT_EQ(table->size(), 4u);  // root, a and the two below a
        // Path numbers start at 1 and the vector at 0, hence the subtraction. Using the
        // directory's own number finds its record whichever way the two siblings are sorted.
        EXPECT_EQ((*table)[deep->joliet_path_number - 1].dir_id, ucs2(n70.substr(0, 61) + "000"));
    }
}

TEST_F(JolietTest, PlaceholderWithoutItsDirectoryIsFatal) {
    // No directory is tied to this placeholder with set_moved_from, and the relocation directory
    // holds nothing but its dots.
    add_file(ctx->root_dir, "lost", 0, 0)->item_flags |= ITEM_RELOC_PLACEHOLDER;
    ctx->reloc_dir = add_dir(ctx->root_dir, "rr_moved");
    ctx->reloc_dir->dir_state |= DIR_NO_JOLIET;
    ctx->reloc_dir->self_item->item_flags |= ITEM_NO_JOLIET;
    // Completing and placing the tree still succeeds; the missing directory comes to light when
    // the records are written.
    ASSERT_EQ(complete_and_place(), 0);
    testing::internal::CaptureStderr();
    int status = 0;
    // The fatal error arrives as an exception that carries the exit status. Should none be thrown,
    // status stays 0 and the check for 255 fails.
    try {
        image_output out;
        attach_image_output(settings, out, open("/dev/null", O_WRONLY), true);
        joliet_directory_fragment.emit(*ctx, out);
    } catch (const fatal_exit& e) {
        status = e.status;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 255);
    EXPECT_NE(err.find("Unable to locate relocated directory\n"), std::string::npos) << err;
}

TEST_F(JolietTest, ChainCarriesTheJolietFragmentsWhereReadersLookForThem) {
    // SetUp has turned Joliet on, so three Joliet fragments are expected, each right after its ISO
    // 9660 counterpart. The names are compared exactly as the fragments spell them.
    assemble_chain(*ctx);
    std::vector<std::string> names;
    for (out_fragment* f = fragment_chain(*ctx); f; f = f->next) names.push_back(f->name);
    EXPECT_EQ(names, (std::vector<std::string>{"Initial Padbock", "Primary Volume Descriptor",
                                               "Joliet Volume Descriptor", "End Volume Descriptor",
                                               "Version block", "Path table", "Joliet path table",
                                               "Directory tree", "Joliet directory tree",
                                               "Directory tree cleanup", "The File(s)", "Ending Padblock"}));
    // The fragments are linked through their own next pointers and are not owned by this test, so
    // the chain is taken apart before it ends.
    clear_fragment_chain(*ctx);
}

}  // namespace

// The System Use builder on its own bytes: entry sets and sizes, NM and SL
// splitting into continuation areas, CE lengths, PN, TF, ZF, the extension
// record and attribute rationalisation.
#include "rockridge/rock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "base/iso_date.h"
#include "base/settings.h"
#include "test_settings.h"
#include "tree/context.h"
#include "tree/node.h"

namespace {

// Builds System Use bytes for items made by hand and reads them back with a small independent
// reader. parse() turns an item's flat byte buffer into a list of parsed_entry, each holding its
// whole entry, header included, and the number of the area it came from; signatures(), find() and
// decode_link() then answer questions about that list. Tests set the shared settings and name the
// item first, then build, then parse, because the builder's result depends on both. Tests of the
// extension record, the attribute word and attribute rationalisation call their function directly
// and compare plain values.
struct parsed_entry {
    std::string sig;
    std::vector<uint8_t> bytes;
    int area;  // 0 = in the directory record, 1.. = continuation areas
};

// Walks an item's System Use bytes the way a reader does: the entries of the
// record, then the area each CE points to. Checks every length on the way: a
// CE's length equals the bytes of its area, a CE ends its area, no entry
// crosses an area end, the record stays within 255 bytes.
std::vector<parsed_entry> parse(const dir_item& item) {
    // All areas lie one behind another in su_data, so a single position runs through the whole
    // buffer and a CE's location fields are not needed to follow it. The checks are EXPECTs, which
    // do not stop the walk; where a wrong length would make it loop or read too far, an explicit
    // return or break does.
    std::vector<parsed_entry> out;
    const auto& su = item.su_data;
    EXPECT_EQ(su.size(), item.su_total_size);
    EXPECT_LE(item.record_length() + item.su_size, 255u);
    // The XA record has no signature at its start, so the entry loop could not recognise it. It is
    // taken off first as 14 raw bytes, and pos then stands on the first real entry, or stays 0
    // when there is no XA record.
    size_t pos = xa_record_skip(su);
    if (pos) out.push_back({"XA", {su.begin(), su.begin() + 14}, 0});
    size_t area_end = item.su_size;
    int area = 0;
    // One round per area. The record's area ends at su_size; later ones end where the preceding
    // CE's length says. A CE of length 0, as in the root's "." before layout, gives one more round
    // with an empty area and then the walk ends.
    while (true) {
        uint32_t next_length = 0;
        bool has_next = false;
        // Four bytes are the smallest entry: signature, length and version. If one to three stray
        // bytes remain, this loop stops before them and the comparison of pos with area_end after
        // it reports them.
        while (pos + 4 <= area_end) {
            uint8_t len = su[pos + 2];
            EXPECT_GE(len, 4) << "at " << pos;
            EXPECT_LE(pos + len, area_end) << "entry crosses its area end at " << pos;
            // A length below 4 would stall the walk (0 would repeat the same entry for good), and
            // one past the area end could read outside the buffer, so the walk gives up with what
            // it has.
            if (len < 4 || pos + len > area_end) return out;
            parsed_entry e{std::string(reinterpret_cast<const char*>(&su[pos]), 2),
                           {su.begin() + pos, su.begin() + pos + len},
                           area};
            // Stepping over the entry before looking at its signature lets the CE check compare
            // pos with the area end directly: nothing may follow a CE in its area.
            pos += len;
            if (e.sig == "CE") {
                EXPECT_EQ(pos, area_end) << "a CE ends its area";
                // The length of the next area is stored twice, little-endian at offset 20 and
                // big-endian at 24. Both copies must agree, as readers may use either.
                next_length = iso_get_lsb32(&e.bytes[20]);
                EXPECT_EQ(iso_get_msb32(&e.bytes[24]), next_length);
                has_next = true;
            }
            // Moved last, because the CE branch still reads the signature and bytes of e.
            out.push_back(std::move(e));
        }
        EXPECT_EQ(pos, area_end);
        if (!has_next) break;
        EXPECT_LE(next_length, 2040u);
        area++;
        area_end = pos + next_length;
        EXPECT_LE(area_end, su.size());
        // The expectation above only records the failure; this break keeps the next round from
        // reading beyond su_data.
        if (area_end > su.size()) break;
    }
    EXPECT_EQ(pos, su.size()) << "every byte belongs to an area";
    return out;
}

// Keeps the reading order across areas, so comparing with a literal list checks both which entries
// exist and how they are ordered.
std::vector<std::string> signatures(const std::vector<parsed_entry>& entries) {
    std::vector<std::string> s;
    for (auto& e : entries) s.push_back(e.sig);
    return s;
}

// Returns the first match in reading order, or null, which several tests use to assert absence.
// The pointer refers into the given vector, so it must not be kept across a new assignment to that
// vector.
const parsed_entry* find(const std::vector<parsed_entry>& entries, const char* sig) {
    for (auto& e : entries)
        if (e.sig == sig) return &e;
    return nullptr;
}

// The record is reset as a whole, so no header field of an earlier name survives. The name is a
// std::string because "." and ".." are the single bytes 0 and 1, and a C string would lose the
// zero byte.
void set_iso_name(dir_item& item, const std::string& iso) {
    item.iso_record = {};
    item.iso_record.name.assign(iso);
}

// Fields left out are zero, st_rdev among them. The owner differs from the group and the three
// times lie a minute apart, so a mix-up of two fields changes the bytes and is noticed.
struct stat make_stat(mode_t mode, nlink_t links = 1) {
    struct stat st {};
    st.st_mode = mode;
    st.st_nlink = links;
    st.st_uid = 1000;
    st.st_gid = 100;
    st.st_mtime = 1000000000;
    st.st_atime = 1000000060;
    st.st_ctime = 1000000120;
    return st;
}

class RockTest : public ::testing::Test {
  protected:
    // The settings object lives outside the fixture and is shared by the tests, so SetUp and
    // TearDown both put it back to its defaults. Tests change it freely after ctx has been made.
    tree_context ctx{settings};

    void SetUp() override {
        settings = run_settings{};
        settings.rock_ridge = 1;
        ctx.su_hooks = system_use_hooks{};
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal. A failed ASSERT here keeps the test body from running.
        char tmpl[] = "/tmp/rock_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        settings = run_settings{};
        ctx.su_hooks = system_use_hooks{};
    }
    std::string path(const std::string& leaf) { return dir_ + "/" + leaf; }
    // The counter gives each link a fresh name, since symlink() fails on one that exists. The
    // target need not exist: the tests are about the text of the link, and most of their links
    // dangle.
    std::string make_link(const std::string& target) {
        std::string p = path("link" + std::to_string(links_++));
        EXPECT_EQ(symlink(target.c_str(), p.c_str()), 0) << target.size();
        return p;
    }
    std::string make_file(const std::string& leaf, const std::vector<uint8_t>& bytes) {
        std::string p = path(leaf);
        // The stream is a temporary, destroyed at the end of the statement, so the bytes are
        // flushed and the file closed before the path is handed to the builder.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return p;
    }

    std::string dir_;
    int links_ = 0;
};

// --- Entry sets and their sizes ---------------------------------------------

struct entry_set_case {
    const char* what;
    std::string rr_name;
    std::string iso_name;
    mode_t mode;
    // Requests for entries that depend on the item's place in the tree and not on its status. They
    // are flags and combine with |, as in sp | er_ce for the root's own record.
    su_request extra;
    // Copied into settings.xa_records, as rock is into settings.rock_ridge, so one table covers XA
    // with and without Rock Ridge.
    int xa;
    int rock;
    std::vector<std::string> sigs;
    // Written in the table as a sum in entry order. RR takes 5 bytes, NM 5 plus the name, PX 36,
    // PN 20, TF 26, CE 28, CL and PL 12, SP 7, RE 4 and the XA record 14.
    uint32_t total;
    // One bit per kind of entry: PX 0x01, PN 0x02, SL 0x04, NM 0x08, CL 0x10, PL 0x20, RE 0x40, TF
    // 0x80. A plain file has PX, NM and TF, so 0x89; a device adds PN for 0x8B; a relocated
    // directory adds RE for 0xC9. SP and CE have no bit.
    int rr_flags;  // -1: no RR
};

// Runs one table of item kinds through the builder. "." and ".." get no NM, and the three
// relocation requests each add their own entry at the end.
TEST_F(RockTest, EntrySetsAndSizes) {
    const entry_set_case cases[] = {
        {"plain file",
         "hello.txt",
         "HELLO.TXT;1",
         S_IFREG | 0644,
         su_request::none,
         0,
         1,
         {"RR", "NM", "PX", "TF"},
         5 + (5 + 9) + 36 + 26,
         0x89},
        {"one-byte name",
         "a",
         "A;1",
         S_IFREG | 0644,
         su_request::none,
         0,
         1,
         {"RR", "NM", "PX", "TF"},
         5 + 6 + 36 + 26,
         0x89},
        {"dot",
         ".",
         std::string(1, '\0'),
         S_IFDIR | 0755,
         su_request::none,
         0,
         1,
         {"RR", "PX", "TF"},
         67,
         0x81},
        {"dot-dot",
         "..",
         std::string(1, '\1'),
         S_IFDIR | 0755,
         su_request::none,
         0,
         1,
         {"RR", "PX", "TF"},
         67,
         0x81},
        {"root dot",
         ".",
         std::string(1, '\0'),
         S_IFDIR | 0755,
         su_request::sp | su_request::er_ce,
         0,
         1,
         {"SP", "RR", "PX", "TF", "CE"},
         7 + 5 + 36 + 26 + 28,
         0x81},
        {"root dot with XA",
         ".",
         std::string(1, '\0'),
         S_IFDIR | 0755,
         su_request::sp | su_request::er_ce,
         1,
         1,
         {"XA", "SP", "RR", "PX", "TF", "CE"},
         14 + 7 + 5 + 36 + 26 + 28,
         0x81},
        {"file with XA",
         "f",
         "F;1",
         S_IFREG | 0644,
         su_request::none,
         1,
         1,
         {"XA", "RR", "NM", "PX", "TF"},
         14 + 73,
         0x89},
        {"XA only", "f", "F;1", S_IFREG | 0644, su_request::none, 1, 0, {"XA"}, 14, -1},
        {"relocated directory",
         "deep",
         "DEEP",
         S_IFDIR | 0755,
         su_request::re,
         0,
         1,
         {"RR", "NM", "PX", "TF", "RE"},
         5 + 9 + 36 + 26 + 4,
         0xC9},
        {"dot-dot of a relocated directory",
         "..",
         std::string(1, '\1'),
         S_IFDIR | 0755,
         su_request::pl,
         0,
         1,
         {"RR", "PX", "TF", "PL"},
         5 + 36 + 26 + 12,
         0xA1},
        {"placeholder",
         "deep",
         "DEEP;1",
         0644,
         su_request::cl,
         0,
         1,
         {"RR", "NM", "PX", "TF", "CL"},
         5 + 9 + 36 + 26 + 12,
         0x99},
        {"character device",
         "tty",
         "TTY;1",
         S_IFCHR | 0620,
         su_request::none,
         0,
         1,
         {"RR", "NM", "PX", "PN", "TF"},
         5 + 8 + 36 + 20 + 26,
         0x8B},
        {"block device",
         "sda",
         "SDA;1",
         S_IFBLK | 0660,
         su_request::none,
         0,
         1,
         {"RR", "NM", "PX", "PN", "TF"},
         5 + 8 + 36 + 20 + 26,
         0x8B},
        {"fifo",
         "p",
         "P;1",
         S_IFIFO | 0644,
         su_request::none,
         0,
         1,
         {"RR", "NM", "PX", "TF"},
         5 + 6 + 36 + 26,
         0x89},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings.xa_records = c.xa;
        settings.rock_ridge = c.rock;
        dir_item item;
        set_iso_name(item, c.iso_name);
        struct stat st = make_stat(c.mode);
        // The return value counts the bytes of all areas. It is compared with su_size further
        // down, which covers the record alone, so equality there proves that no case spills into a
        // continuation area.
        EXPECT_EQ(build_system_use(ctx, "", c.rr_name, &item, st, c.extra), c.total);
        auto entries = parse(item);
        EXPECT_EQ(signatures(entries), c.sigs);
        EXPECT_EQ(item.su_size, c.total) << "all in the record";
        int len = c.rr_name == "." || c.rr_name == ".." ? 1 : static_cast<int>(c.iso_name.size());
        EXPECT_EQ(item.iso_record.header.file_id_length, len);
        // The length at this stage is the fixed 33 bytes, the name and a pad byte that makes the
        // sum even; System Use bytes are not in it. "HELLO.TXT;1" has 11 characters and gives 44
        // with no pad, "DEEP" has 4 and gives 38 with one.
        EXPECT_EQ(item.iso_record.header.length, 33 + len + (len % 2 == 0 ? 1 : 0));
        if (c.rr_flags >= 0) {
            ASSERT_NE(find(entries, "RR"), nullptr);
            EXPECT_EQ(find(entries, "RR")->bytes[4], c.rr_flags);
        }
        if (auto* sp = find(entries, "SP")) {
            // The last byte tells a reader how many bytes to skip at the start of each System Use
            // area. It must be 14 with XA records, or a reader would take the XA record for an
            // entry.
            EXPECT_EQ(sp->bytes, (std::vector<uint8_t>{'S', 'P', 7, 1, 0xBE, 0xEF, uint8_t(c.xa ? 14 : 0)}));
        }
        if (auto* ce = find(entries, "CE")) {
            // The extension record's CE: everything left for the layout to fill.
            EXPECT_EQ(ce->bytes, (std::vector<uint8_t>{'C', 'E', 28, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                       0,   0,   0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        }
        // Both carry one block number in both byte orders. The directory addresses are not known
        // while entries are built, so the eight bytes must still be zero here.
        for (const char* loc : {"PL", "CL"}) {
            if (auto* e = find(entries, loc)) {
                EXPECT_EQ(e->bytes, (std::vector<uint8_t>{uint8_t(loc[0]), uint8_t(loc[1]), 12, 1, 0, 0, 0, 0,
                                                          0, 0, 0, 0}));
            }
        }
        if (auto* re = find(entries, "RE")) {
            EXPECT_EQ(re->bytes, (std::vector<uint8_t>{'R', 'E', 4, 1}));
        }
    }
}

// The record stores group before owner, both big-endian, so 0x5678 for the group comes first.
// Values with four different bytes make a swap of fields or of byte order visible.
TEST_F(RockTest, XaRecordAndAttributeWord) {
    settings.xa_records = 1;
    dir_item item;
    set_iso_name(item, "F;1");
    struct stat st = make_stat(S_IFREG | 0754);
    st.st_uid = 0x1234;
    st.st_gid = 0x5678;
    build_system_use(ctx, "", "f", &item, st, su_request::none);
    const std::vector<uint8_t> xa(item.su_data.begin(), item.su_data.begin() + 14);
    // 0754: owner r+x, group r+x, others r, plus mode 2 form 1.
    EXPECT_EQ(xa, (std::vector<uint8_t>{0x56, 0x78, 0x12, 0x34, 0x09, 0x55, 'X', 'A', 0, 0, 0, 0, 0, 0}));

    // Read and execute bits sit at 0x001 and 0x004 for the owner, and four and eight bits higher
    // for group and others; write permission has no bit, so 0222 gives the bare 0x0800. Mode 0644
    // adds 0x111 for 0x0911. A directory also sets 0x8000, a symbolic link does not.
    const struct {
        uint32_t mode;
        uint16_t word;
    } words[] = {
        {S_IFREG | 0000, 0x0800}, {S_IFREG | 0644, 0x0911}, {S_IFREG | 0222, 0x0800},
        {S_IFDIR | 0755, 0x8D55}, {S_IFREG | 0111, 0x0C44}, {S_IFLNK | 0777, 0x0D55},
    };
    for (auto& w : words) EXPECT_EQ(xa_attributes(w.mode), w.word) << std::oct << w.mode;
}

// The first build makes 73 bytes and the second 75 for the longer name. A total of 75 and not 148
// shows that a rebuild replaces the earlier bytes instead of appending to them.
TEST_F(RockTest, HiddenItemGetsNothingAndRebuildReplacesBytes) {
    dir_item item;
    set_iso_name(item, "A;1");
    struct stat st = make_stat(S_IFREG | 0644);
    EXPECT_GT(build_system_use(ctx, "", "a", &item, st, su_request::none), 0u);
    EXPECT_EQ(build_system_use(ctx, "", "abc", &item, st, su_request::none), 5u + 8 + 36 + 26);
    EXPECT_EQ(item.su_data.size(), 5u + 8 + 36 + 26);
    // The item still holds the 75 bytes of the last build. Hiding it must clear the buffer and
    // both sizes, not merely return 0, since these fields are what parse() and the size checks
    // read.
    item.item_flags = ITEM_NO_ISO;
    EXPECT_EQ(build_system_use(ctx, "", "a", &item, st, su_request::none), 0u);
    EXPECT_TRUE(item.su_data.empty());
    EXPECT_EQ(item.su_size, 0u);
    EXPECT_EQ(item.su_total_size, 0u);
}

// PX holds mode, link count, owner and group, each little-endian and then big-endian, from offset
// 4 on in steps of 8. The set-user-id bit has to come through the builder unchanged; dropping it
// is the work of rationalize_status().
TEST_F(RockTest, PosixAttributesAndTimes) {
    dir_item item;
    set_iso_name(item, "A;1");
    struct stat st = make_stat(S_IFREG | 04755, 3);
    build_system_use(ctx, "", "a", &item, st, su_request::none);
    auto entries = parse(item);
    const auto* px = find(entries, "PX");
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(px->bytes.size(), 36u);
    EXPECT_EQ(iso_get_lsb32(&px->bytes[4]), S_IFREG | 04755u);
    EXPECT_EQ(iso_get_msb32(&px->bytes[8]), S_IFREG | 04755u);
    EXPECT_EQ(iso_get_lsb32(&px->bytes[12]), 3u);
    EXPECT_EQ(iso_get_msb32(&px->bytes[16]), 3u);
    EXPECT_EQ(iso_get_lsb32(&px->bytes[20]), 1000u);
    EXPECT_EQ(iso_get_lsb32(&px->bytes[28]), 100u);
    EXPECT_EQ(iso_get_msb32(&px->bytes[32]), 100u);

    const auto* tf = find(entries, "TF");
    ASSERT_NE(tf, nullptr);
    // The flag byte 0x0E announces three times in the 7-byte form: modification, access, attribute
    // change. They must follow in that order, because a reader assigns them by the order of the
    // flag bits. 5 + 3 * 7 gives the length 26.
    std::vector<uint8_t> want = {'T', 'F', 26, 1, 0x0E};
    for (time_t t : {st.st_mtime, st.st_atime, st.st_ctime}) {
        uint8_t d[7];
        // The expected dates come from the same conversion with the same local zone, so the test
        // gives the same verdict whatever zone the machine is set to.
        iso_date7(d, t, date_zone::local);
        want.insert(want.end(), d, d + 7);
    }
    EXPECT_EQ(tf->bytes, want);
}

TEST_F(RockTest, DeviceNumbers) {
    // The pairs go past the old 8-bit limits on purpose: major 259 needs more than one byte and
    // minor 70000 more than two, so a narrowed field would show. The pair of zeros checks that PN
    // is written even when st_rdev is 0.
    const struct {
        unsigned major_number, minor_number;
    } devices[] = {{8, 3}, {4, 64}, {0, 0}, {255, 255}, {259, 1}, {136, 70000}};
    for (auto d : devices) {
        dir_item item;
        set_iso_name(item, "DEV;1");
        struct stat st = make_stat(S_IFBLK | 0660);
        st.st_rdev = makedev(d.major_number, d.minor_number);
        build_system_use(ctx, "", "dev", &item, st, su_request::none);
        auto entries = parse(item);
        const auto* pn = find(entries, "PN");
        ASSERT_NE(pn, nullptr);
        EXPECT_EQ(iso_get_lsb32(&pn->bytes[4]), d.major_number);
        EXPECT_EQ(iso_get_msb32(&pn->bytes[8]), d.major_number);
        EXPECT_EQ(iso_get_lsb32(&pn->bytes[12]), d.minor_number);
        EXPECT_EQ(iso_get_msb32(&pn->bytes[16]), d.minor_number);
    }
}

// --- NM ----------------------------------------------------------------------

TEST_F(RockTest, LongNamesSplitIntoContinuationAreas) {
    // 254 - 70 (record base) - 5 (RR) - 33 (NM header and a CE) = 146 bytes of
    // name fit into the record.
    const struct {
        // Length of the Rock Ridge name. 146 and 147 stand on either side of the point where the
        // name no longer fits into the record.
        size_t length;
        // Expected name bytes per NM entry. For 600 they are 146 in the record, 248 in the first
        // continuation area and the remaining 206 in the next.
        std::vector<size_t> pieces;
    } cases[] = {
        {1, {1}}, {146, {146}}, {147, {146, 1}}, {255, {146, 109}}, {300, {146, 154}}, {600, {146, 248, 206}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string name;
        // The letters cycle, so a piece that is lost, doubled or out of order changes the joined
        // name and not just its length.
        for (size_t i = 0; i < c.length; i++) name += char('a' + i % 26);
        // A slash cannot stand in a file name and must come out as "_". For length 300 it sits at
        // index 150, behind the first 146 bytes, so the replacement is also tested in a
        // continuation piece.
        name[c.length / 2] = '/';
        dir_item item;
        set_iso_name(item, "LONG;1");
        build_system_use(ctx, "", name, &item, make_stat(S_IFREG | 0644), su_request::none);
        auto entries = parse(item);
        std::string joined;
        std::vector<size_t> pieces;
        for (size_t i = 0; i < entries.size(); i++) {
            const auto& e = entries[i];
            if (e.sig != "NM") continue;
            // Five bytes come before the text of an NM: signature, length, version and flags.
            pieces.push_back(e.bytes.size() - 5);
            joined.append(e.bytes.begin() + 5, e.bytes.end());
            // The joined length tells whether this piece completes the name. CONTINUE, value 1,
            // has to be set on the pieces before that and clear on the last, or a reader would cut
            // the name short or wait for more.
            bool last = joined.size() == name.size();
            EXPECT_EQ(e.bytes[4], last ? 0 : 1);
            if (!last) {
                ASSERT_LT(i + 1, entries.size());
                EXPECT_EQ(entries[i + 1].sig, "CE") << "a CE follows every unfinished piece";
            }
        }
        std::string want = name;
        want[c.length / 2] = '_';
        EXPECT_EQ(joined, want);
        EXPECT_EQ(pieces, c.pieces);
        // The entries that follow the name must still be written after it has used up the record
        // and moved on to another area.
        EXPECT_NE(find(entries, "TF"), nullptr);
    }
}

TEST_F(RockTest, LongestIsoNameLeavesOnlyTheContinuationEntryInTheRecord) {
    // 33 + 193 + 28 = 254: the record holds just the CE.
    dir_item item;
    // The odd length needs no pad byte, so the record without System Use is 226 bytes. With the CE
    // it reaches 254, and even RR, the smallest entry, has to go to the continuation area.
    set_iso_name(item, std::string(193, 'A'));
    build_system_use(ctx, "", std::string(193, 'a'), &item, make_stat(S_IFREG | 0644), su_request::none);
    auto entries = parse(item);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].sig, "CE");
    EXPECT_EQ(item.su_size, 28u);
    EXPECT_EQ(item.record_length() + item.su_size, 254u);
}

TEST_F(RockTest, NoRoomForContinuationEntryIsFatal) {
    settings.xa_records = 1;
    dir_item item;
    // The even length costs a pad byte: 33 + 180 + 1 = 214. The XA record makes it 228, and a CE
    // of 28 would reach 256, two bytes over the 254 allowed. These are the numbers in the expected
    // message.
    set_iso_name(item, std::string(180, 'A'));
    // A fatal error arrives as a fatal_exit exception, so the test can go on and read what was
    // printed. The capture is closed after the catch, on both paths.
    testing::internal::CaptureStderr();
    try {
        build_system_use(ctx, "", "a", &item, make_stat(S_IFREG | 0644), su_request::none);
        ADD_FAILURE() << "no fatal error";
    } catch (const fatal_exit& e) {
        EXPECT_EQ(e.status, 255);
    }
    std::string err = testing::internal::GetCapturedStderr();
    const std::string p = program_name() + ": ";
    // Compared byte for byte, spelling and spacing included, so changing the wording of the
    // message breaks this test.
    EXPECT_EQ(err, p + "Panic: no space, cannot add RR CE entry (2 bytes mising) for RR line 326.\n" + p +
                       "currlen: 214 ipnt: 14, recstart: 0\n" + p + "Send  bug report to the maintainer.\n" +
                       p + "Aborting.\n");
}

// --- SL ----------------------------------------------------------------------

// One component of a decoded link: kind 0 with text, or the CURRENT, PARENT
// or ROOT flag.
struct component {
    // The record's flag byte without its CONTINUE bit: 2 for ".", 4 for "..", 8 for root, 0 for
    // text.
    int kind;
    std::string text;
    bool operator==(const component&) const = default;
};
// Used by the test library when a comparison fails. Long text is cut to 20 characters but shown
// with its full length, since some components have 1500.
std::ostream& operator<<(std::ostream& os, const component& c) {
    return os << "{" << c.kind << "," << (c.text.size() > 20 ? c.text.substr(0, 20) + "..." : c.text) << "("
              << c.text.size() << ")}";
}

// Works out the components from the target text alone, independently of the builder. An empty
// piece between slashes counts as ROOT wherever it stands, so "a//b" gives a, ROOT, b.
std::vector<component> expected_components(const std::string& target) {
    std::vector<component> out;
    size_t pos = 0;
    while (pos < target.size()) {
        size_t slash = target.find('/', pos);
        size_t end = slash == std::string::npos ? target.size() : slash;
        std::string c = target.substr(pos, end - pos);
        if (c == "..")
            out.push_back({4, ""});
        else if (c == ".")
            out.push_back({2, ""});
        else if (c.empty())
            out.push_back({8, ""});
        else
            out.push_back({0, c});
        // The step over the slash is taken only if there was one, so pos ends exactly at the size.
        // A trailing slash adds no component: for "a/" pos goes from 0 to 2, which is the end.
        pos = end == target.size() ? end : end + 1;
    }
    return out;
}

// Decodes all SL entries in reading order, joining CONTINUE pieces, and checks
// the entries' own lengths and CONTINUE flags. The record before every later
// entry has CONTINUE, so that readers that put a "/" between entries
// after a complete component (RRIP, the Linux kernel) and readers that put
// nothing (libarchive) read the same link. An empty record with CONTINUE
// before a "..", "." or root record adds nothing to it.
std::vector<component> decode_link(const std::vector<parsed_entry>& entries) {
    std::vector<component> out;
    // Whether the last component record had CONTINUE. It is declared outside the loop over entries
    // because a component may go on in the next SL entry.
    bool joining = false;
    std::vector<const parsed_entry*> sls;
    for (auto& e : entries)
        if (e.sig == "SL") sls.push_back(&e);
    for (size_t i = 0; i < sls.size(); i++) {
        const auto& b = sls[i]->bytes;
        EXPECT_LE(b.size(), 255u);
        // The entry's own flag says that another SL follows. It is separate from the CONTINUE flag
        // in each component record.
        EXPECT_EQ(b[4], i + 1 < sls.size() ? 1 : 0) << "SL " << i;
        if (!out.empty()) {
            EXPECT_TRUE(joining) << "SL " << i << " follows a complete component";
        }
        size_t p = 5;
        // A component record is a flag byte and a length byte followed by the text, so two bytes
        // must remain for another one to start. A single byte left over is caught by the check
        // after the loop.
        while (p + 2 <= b.size()) {
            uint8_t flags = b[p], len = b[p + 1];
            EXPECT_LE(p + 2 + len, b.size());
            std::string text(b.begin() + p + 2, b.begin() + p + 2 + len);
            // A special record may follow a CONTINUE record only if that one was empty. It then
            // replaces the empty component: {0, ""} followed by {4, ""} reads as one "..", not as
            // two components.
            if (joining && (flags & 0x0E)) {
                EXPECT_EQ(out.back(), (component{0, ""})) << "a special record continues a component";
                out.back() = {flags & 0x0E, text};
            } else if (joining) {
                out.back().text += text;
            } else {
                out.push_back({flags & 0x0E, text});
            }
            joining = flags & 1;
            p += 2 + len;
        }
        EXPECT_EQ(p, b.size());
    }
    EXPECT_FALSE(joining) << "last component record has CONTINUE";
    return out;
}

TEST_F(RockTest, SymbolicLinkComponents) {
    // Longer than any single SL entry can hold, so it has to be cut even with
    // -no-split-symlink-components.
    const std::string long_component(300, 'c');
    std::string many;
    for (int i = 0; i < 40; i++) many += "/component" + std::to_string(i);
    // Besides the simple forms, the table has links that overflow several areas. The 3000 slashes
    // become 3000 ROOT records of 2 bytes, 6000 in all, while parse() allows an area 2040. The
    // text stays below the 4096 bytes Linux permits for a link target.
    const struct {
        std::string target;
        std::vector<component> records;
    } cases[] = {
        {"/usr/lib", {{8, ""}, {0, "usr"}, {0, "lib"}}},
        {"../x", {{4, ""}, {0, "x"}}},
        {"a//b", {{0, "a"}, {8, ""}, {0, "b"}}},
        {"a/", {{0, "a"}}},
        {"./.", {{2, ""}, {2, ""}}},
        {"/", {{8, ""}}},
        {"//", {{8, ""}, {8, ""}}},
        {"..a/...", {{0, "..a"}, {0, "..."}}},
        {"", {}},
        {long_component, {{0, long_component}}},
        {many, expected_components(many)},
        {std::string(3000, '/'), std::vector<component>(3000, {8, ""})},
        {[] {
             std::string s;
             for (int i = 0; i < 1300; i++) s += "../";
             return s;
         }(),
         std::vector<component>(1300, {4, ""})},
        {std::string(1500, '.') + "/" + std::string(1500, '.'),
         {{0, std::string(1500, '.')}, {0, std::string(1500, '.')}}},
        // A component that fills an SL entry of a continuation area alone.
        {std::string(248, 'f') + "/b", {{0, std::string(248, 'f')}, {0, "b"}}},
        {std::string(248, 'f') + "/..", {{0, std::string(248, 'f')}, {4, ""}}},
    };
    for (const auto& c : cases) {
        // Both modes must decode to the same components; they may differ only in where the records
        // are cut.
        for (bool whole : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << c.target.substr(0, 40) << (whole ? " -no-split-symlink-components" : ""));
            settings.split_symlink_components = !whole;
            dir_item item;
            set_iso_name(item, "LINK;1");
            // A nonzero length is planted here so that the checks below prove the builder clears
            // it, in both byte orders.
            item.iso_record.header.data_length.set(1234);
            // An unreadable link (no link at all) counts as an empty target.
            std::string link = c.target.empty() ? path("missing") : make_link(c.target);
            build_system_use(ctx, link, "link", &item, make_stat(S_IFLNK | 0777), su_request::none);
            auto entries = parse(item);
            EXPECT_EQ(decode_link(entries), c.records);
            // 0x8D is the 0x89 of a plain file plus 0x04 for SL.
            EXPECT_EQ(find(entries, "RR")->bytes[4], 0x8D) << "SL flag even for an empty target";
            EXPECT_EQ(find(entries, "SL") == nullptr, c.target.empty());
            EXPECT_EQ(item.iso_record.header.data_length.get(), 0u);
            EXPECT_EQ(item.iso_record.header.data_length.get_msb(), 0u);
        }
    }
}

TEST_F(RockTest, SymbolicLinkInTheRecordMatchesTheEntryBudget) {
    // "/usr/lib" in the record: SL 5 + ROOT 2 + usr 5 + lib 5.
    dir_item item;
    set_iso_name(item, "L;1");
    build_system_use(ctx, make_link("/usr/lib"), "l", &item, make_stat(S_IFLNK | 0777), su_request::none);
    auto entries = parse(item);
    // The SL entry belongs between PX and TF. With a link this short all five entries stay in the
    // record.
    EXPECT_EQ(signatures(entries), (std::vector<std::string>{"RR", "NM", "PX", "SL", "TF"}));
    EXPECT_EQ(find(entries, "SL")->bytes,
              (std::vector<uint8_t>{'S', 'L', 17, 1, 0, 8, 0, 0, 3, 'u', 's', 'r', 0, 3, 'l', 'i', 'b'}));
}

TEST_F(RockTest, SymbolicLinkSplitsWhereverSpaceRunsOut) {
    // Move the cut points over every byte of a component that ends in "..":
    // whatever remains of a cut component (even "..", ".") stays its text.
    for (bool whole : {false, true}) {
        settings.split_symlink_components = !whole;
        // A longer name uses up record space, so the link starts with less room and its first cut
        // falls elsewhere.
        for (size_t name_length : {1, 100}) {
            for (size_t k : {1, 7, 40, 200}) {
                for (size_t y = 1; y <= 300; y++) {
                    // With k = 1 and y = 1 this is "x/y.././zzz/..", which has the components x,
                    // "y..", ".", "zzz" and "..". As y grows, a cut sooner or later leaves "y"
                    // behind and ".." alone in the next record, which must be text there and not
                    // PARENT.
                    std::string target = std::string(k, 'x') + "/" + std::string(y, 'y') + "../." + "/" +
                                         std::string(k * 3, 'z') + "/..";
                    SCOPED_TRACE(testing::Message() << whole << " " << name_length << " " << k << " " << y);
                    dir_item item;
                    set_iso_name(item, "L;1");
                    build_system_use(ctx, make_link(target), std::string(name_length, 'n'), &item,
                                     make_stat(S_IFLNK | 0777), su_request::none);
                    auto entries = parse(item);
                    ASSERT_EQ(decode_link(entries), expected_components(target));
                    // parse() and decode_link() report through EXPECT, which does not end the
                    // loop. Stopping at the first bad combination avoids thousands of follow-up
                    // messages out of the 4800 links.
                    if (HasFailure()) return;
                }
            }
        }
    }
}

TEST_F(RockTest, NoSplitSymlinkComponentsKeepsComponentsWhole) {
    // In the record, "b"*100 does not fit behind "aaaa": by default it is cut,
    // with -no-split-symlink-components it goes whole to the continuation area.
    const std::string target = "aaaa/" + std::string(100, 'b');
    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole);
        settings.split_symlink_components = !whole;
        dir_item item;
        set_iso_name(item, "L;1");
        build_system_use(ctx, make_link(target), "l", &item, make_stat(S_IFLNK | 0777), su_request::none);
        auto entries = parse(item);
        EXPECT_EQ(decode_link(entries), expected_components(target));
        // Counts the component records whose text starts with "b". A cut component leaves two of
        // them, a whole one leaves one, which tells the modes apart although both decode alike.
        int b_records = 0;
        for (auto& e : entries)
            if (e.sig == "SL")
                for (size_t p = 5; p + 2 <= e.bytes.size(); p += 2 + e.bytes[p + 1])
                    if (e.bytes[p + 1] && e.bytes[p + 2] == 'b') b_records++;
        EXPECT_EQ(b_records, whole ? 1 : 2);
    }
}

TEST_F(RockTest, NoSplitSymlinkFieldsMovesTheWholeLink) {
    // With this switch off, a link that does not fit into the record is not divided between the
    // record and an area: all of it moves to the continuation area, as long as one SL entry can
    // hold it.
    settings.split_symlink_fields = false;
    const struct {
        std::string target;
        // Area of the first SL entry: 0 for the record, 1 for the first continuation area.
        int sl_area;
        // One SL entry has 250 bytes for component records, 255 less its 5-byte header. A
        // component of 251 characters needs 253 with its own two bytes, so it is split with a
        // warning; ROOT plus 246 characters needs 2 + 248 = 250 and just fits.
        bool warned;
    } cases[] = {
        {"/usr/lib", 0, false},
        {"aaaa/" + std::string(100, 'b'), 1, false},
        {std::string(251, 'w'), 1, true},
        {"/" + std::string(246, 'w'), 1, false},  // w = 4 + 246 = 250
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.size());
        dir_item item;
        set_iso_name(item, "L;1");
        std::string link = make_link(c.target);
        testing::internal::CaptureStderr();
        build_system_use(ctx, link, "l", &item, make_stat(S_IFLNK | 0777), su_request::none);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.warned ? "symbolic link ``" + c.target +
                                      "'' to long for one SL System Use Field, splitting"
                                : "");
        auto entries = parse(item);
        EXPECT_EQ(decode_link(entries), expected_components(c.target));
        EXPECT_EQ(find(entries, "SL")->area, c.sl_area);
    }
}

TEST_F(RockTest, FullSlEntriesSplitInsideAComponent) {
    // In a continuation area an SL entry fills up to 255 bytes; the component
    // that does not fit is cut (CONTINUE) rather than moved whole, and one
    // that just fits hands its last byte on, so every entry ends inside a
    // component (decode_link checks that) and only that byte may stay free.
    settings.split_symlink_fields = false;
    // Ten components of 19 characters and fifty of 20 need 1310 bytes with their two-byte headers,
    // and the leading ROOT adds 2. At 250 per entry that takes at least six SL entries.
    std::string target;
    for (int i = 0; i < 60; i++) target += "/component" + std::to_string(i) + "_xxxxxxxx";
    dir_item item;
    set_iso_name(item, "L;1");
    // A link this long draws the warning about splitting, which another test checks; here it is
    // captured just to keep it out of the test output.
    testing::internal::CaptureStderr();
    build_system_use(ctx, make_link(target), "l", &item, make_stat(S_IFLNK | 0777), su_request::none);
    testing::internal::GetCapturedStderr();
    auto entries = parse(item);
    EXPECT_EQ(decode_link(entries), expected_components(target));
    std::vector<const parsed_entry*> sls;
    for (auto& e : entries)
        if (e.sig == "SL") sls.push_back(&e);
    ASSERT_GE(sls.size(), 4u);
    // The last entry is left out because it holds whatever remains. The bound is 254 and not 255
    // to allow for the one byte that may stay free.
    for (size_t i = 0; i + 1 < sls.size(); i++) EXPECT_GE(sls[i]->bytes.size(), 254u) << "SL " << i;
}

// --- ZF ----------------------------------------------------------------------

TEST_F(RockTest, ZisofsHeaderDetection) {
    const uint8_t header_rest[] = {0x40, 0xE2, 0x01, 0x00, 4, 15, 0, 0, 0xAA, 0xBB};  // 123456 bytes
    // The file starts with the 8 magic bytes, then the uncompressed size in little-endian, the
    // header size in units of 4 bytes (4, so 16 bytes) and the block size as a power of two (15,
    // so 32768). Two bytes of data follow the header.
    std::vector<uint8_t> zisofs(8 + sizeof header_rest);
    std::copy_n(zisofs::magic, 8, zisofs.begin());
    std::copy(std::begin(header_rest), std::end(header_rest), zisofs.begin() + 8);
    std::vector<uint8_t> plain(64, 'p');
    // One byte short of the 16-byte header. The magic is complete, so this checks that a truncated
    // header is turned down as well.
    std::vector<uint8_t> short_header(zisofs.begin(), zisofs.begin() + 15);
    const struct {
        const char* what;
        std::string path;
        mode_t mode;
        // Value for settings.transparent_compression. Without it a file with a valid header gets
        // no ZF.
        bool z;
        bool zf;
    } cases[] = {
        {"zisofs file", make_file("z", zisofs), S_IFREG | 0644, true, true},
        {"zisofs file without -z", make_file("z2", zisofs), S_IFREG | 0644, false, false},
        {"plain file", make_file("p", plain), S_IFREG | 0644, true, false},
        {"15-byte header", make_file("s", short_header), S_IFREG | 0644, true, false},
        {"missing file", path("none"), S_IFREG | 0644, true, false},
        {"synthesized entry", "", S_IFREG | 0644, true, false},
        {"not a regular file", make_file("d", zisofs), S_IFDIR | 0755, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings.transparent_compression = c.z;
        dir_item item;
        set_iso_name(item, "Z;1");
        // The file type comes from the status passed in, not from the path: the last case points
        // to a real zisofs file but says directory, and must get no ZF.
        build_system_use(ctx, c.path, "z", &item, make_stat(c.mode), su_request::none);
        auto entries = parse(item);
        const auto* zf = find(entries, "ZF");
        ASSERT_EQ(zf != nullptr, c.zf);
        if (!zf) continue;
        EXPECT_EQ(entries.back().sig, "ZF");
        // The entry repeats the header size and block size bytes of the file and gives the
        // uncompressed size, 123456, in both byte orders.
        EXPECT_EQ(zf->bytes, (std::vector<uint8_t>{'Z', 'F', 16, 1, 'p', 'z', 4, 15, 0x40, 0xE2, 1, 0, 0, 1,
                                                   0xE2, 0x40}));
        EXPECT_EQ(find(entries, "RR")->bytes[4], 0x89) << "ZF has no RR flag";
    }
}

// --- Apple hooks -----------------------------------------------------------------

TEST_F(RockTest, AppleFinderDataAndMacName) {
    // The hooks supply the Apple data, so no real Mac file is needed. The flags 0x0102 have two
    // different bytes, which shows that AA stores them high byte first.
    ctx.su_hooks.finder_data = [](const dir_item&, finder_entry_data& out) {
        out.file_type = {'T', 'E', 'X', 'T'};
        out.file_creator = {'t', 't', 'x', 't'};
        out.finder_flags = 0x0102;
        return true;
    };
    // The slash must turn into "_" here too: a name from the hook is cleaned in the same way as a
    // Rock Ridge name.
    ctx.su_hooks.hfs_name = [](const dir_item&) { return std::string("Mac/Name"); };
    settings.xa_records = 1;
    settings.apple = true;
    settings.mac_name = true;
    int fake_mac = 0;
    dir_item item;
    set_iso_name(item, "F;1");
    // The hooks here ignore their item, so the address of an int is enough to make the pointer
    // non-null.
    item.mac = reinterpret_cast<mac_info*>(&fake_mac);
    // A nonzero kind, together with -mac-name, makes the NM entry take the name from the hook. The
    // last part of the test sets it to 0 and gets the Rock Ridge name back.
    item.set_hfs_file_kind(1);
    build_system_use(ctx, "", "f", &item, make_stat(S_IFREG | 0644), su_request::none);
    auto entries = parse(item);
    EXPECT_EQ(signatures(entries), (std::vector<std::string>{"XA", "AA", "RR", "NM", "PX", "TF"}));
    EXPECT_EQ(find(entries, "AA")->bytes,
              (std::vector<uint8_t>{'A', 'A', 14, 2, 'T', 'E', 'X', 'T', 't', 't', 'x', 't', 1, 2}));
    EXPECT_EQ(std::string(find(entries, "NM")->bytes.begin() + 5, find(entries, "NM")->bytes.end()),
              "Mac_Name");

    // Without -apple and -mac-name the hooks are not consulted.
    settings.apple = settings.mac_name = false;
    build_system_use(ctx, "", "f", &item, make_stat(S_IFREG | 0644), su_request::none);
    entries = parse(item);
    EXPECT_EQ(signatures(entries), (std::vector<std::string>{"XA", "RR", "NM", "PX", "TF"}));
    EXPECT_EQ(std::string(find(entries, "NM")->bytes.begin() + 5, find(entries, "NM")->bytes.end()), "f");
    // Switched on again, so that the missing AA and the plain name below are due to the directory
    // mode and the kind, not to the switches.
    settings.apple = settings.mac_name = true;

    // Directories get no AA; without an HFS kind the name is the Rock Ridge name.
    item.set_hfs_file_kind(0);
    build_system_use(ctx, "", "dir", &item, make_stat(S_IFDIR | 0755), su_request::none);
    entries = parse(item);
    EXPECT_EQ(find(entries, "AA"), nullptr);
    EXPECT_EQ(std::string(find(entries, "NM")->bytes.begin() + 5, find(entries, "NM")->bytes.end()), "dir");
}

// --- Extension record ----------------------------------------------------------

TEST_F(RockTest, ExtensionRecord) {
    const std::string id = "RRIP_1991A";
    const std::string des =
        "THE ROCK RIDGE INTERCHANGE PROTOCOL PROVIDES SUPPORT FOR POSIX FILE SYSTEM SEMANTICS";
    const std::string src =
        "PLEASE CONTACT DISC PUBLISHER FOR SPECIFICATION SOURCE.  SEE PUBLISHER IDENTIFIER IN PRIMARY VOLUME "
        "DESCRIPTOR FOR CONTACT INFORMATION.";
    // Receives the number of bytes used, while the returned buffer is always one full sector,
    // filled up with zeros.
    uint32_t length = 0;
    auto sector = build_extension_record(id, des, src, length);
    // 8 header bytes, then 10 for the identifier, 84 for the description and 135 for the source.
    // The same three lengths stand in bytes 4 to 6 of the entry.
    EXPECT_EQ(length, 237u);
    ASSERT_EQ(sector.size(), 2048u);
    EXPECT_EQ(std::vector<uint8_t>(sector.begin(), sector.begin() + 8),
              (std::vector<uint8_t>{'E', 'R', 237, 1, 10, 84, 135, 1}));
    EXPECT_EQ(std::string(sector.begin() + 8, sector.begin() + 237), id + des + src);
    for (size_t i = 237; i < sector.size(); i++) ASSERT_EQ(sector[i], 0) << i;

    // The length byte cannot describe more than 255 bytes.
    build_extension_record("X", std::string(246, 'd'), "", length);
    EXPECT_EQ(length, 255u);
    testing::internal::CaptureStderr();
    EXPECT_THROW(build_extension_record("X", std::string(247, 'd'), "", length), fatal_exit);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Extension record too long\n"), std::string::npos);
}

// --- Rationalisation -------------------------------------------------------------

TEST_F(RockTest, AttributeRationalisation) {
    // The first member is the master switch, copied to settings.rationalize_attributes; the next
    // four say which attributes to force, and the numbers are the values to force. The last case
    // shows that the four have no effect without the master switch.
    struct switches {
        bool on, owner, group, file_mode, dir_mode;
        uint32_t uid, gid, fmode, dmode;
    };
    // In the -r set the mode values are 0, which does not mean mode 0: read is given to all,
    // execute to all if it was set, and the write, set-id and sticky bits are dropped. So 0600
    // becomes 0444, and 0700 becomes 0555.
    const switches none{}, rational{true, true, true, true, true, 0, 0, 0, 0};
    const struct {
        const char* what;
        switches sw;
        mode_t in;
        // Expected mode with the file type, which must come through unchanged. A nonzero value is
        // taken exactly for its own type, even 04750 for a directory. A link or device has no
        // value of its own and falls back to the general rule: with -file-mode 0640 a link still
        // becomes 0555.
        mode_t out;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"off", none, S_IFREG | 0600, S_IFREG | 0600, 1000, 100},
        {"-r file", rational, S_IFREG | 0600, S_IFREG | 0444, 0, 0},
        {"-r executable", rational, S_IFREG | 0700, S_IFREG | 0555, 0, 0},
        {"-r set-user-id", rational, S_IFREG | 04755, S_IFREG | 0555, 0, 0},
        {"-r sticky directory", rational, S_IFDIR | 01777, S_IFDIR | 0555, 0, 0},
        {"-r link", rational, S_IFLNK | 0777, S_IFLNK | 0555, 0, 0},
        {"-r fifo", rational, S_IFIFO | 0620, S_IFIFO | 0444, 0, 0},
        {"-uid only",
         {true, true, false, false, false, 42, 0, 0, 0},
         S_IFREG | 0600,
         S_IFREG | 0600,
         42,
         100},
        {"-gid only", {true, false, true, false, false, 0, 7, 0, 0}, S_IFREG | 0600, S_IFREG | 0600, 1000, 7},
        {"-file-mode on a file",
         {true, false, false, true, false, 0, 0, 0640, 0},
         S_IFREG | 0755,
         S_IFREG | 0640,
         1000,
         100},
        {"-file-mode on a directory",
         {true, false, false, true, false, 0, 0, 0640, 0},
         S_IFDIR | 0700,
         S_IFDIR | 0700,
         1000,
         100},
        {"-file-mode on a link",
         {true, false, false, true, false, 0, 0, 0640, 0},
         S_IFLNK | 0777,
         S_IFLNK | 0555,
         1000,
         100},
        {"-dir-mode on a directory",
         {true, false, false, false, true, 0, 0, 0, 04750},
         S_IFDIR | 0700,
         S_IFDIR | 04750,
         1000,
         100},
        {"-dir-mode on a device",
         {true, false, false, false, true, 0, 0, 0, 0750},
         S_IFCHR | 0660,
         S_IFCHR | 0444,
         1000,
         100},
        {"switches without rationalise",
         {false, true, true, true, true, 1, 1, 0, 0},
         S_IFREG | 0600,
         S_IFREG | 0600,
         1000,
         100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All nine settings are assigned for each case, so nothing carries over from the one
        // before.
        settings.rationalize_attributes = c.sw.on;
        settings.force_uid = c.sw.owner;
        settings.force_gid = c.sw.group;
        settings.force_file_mode = c.sw.file_mode;
        settings.force_dir_mode = c.sw.dir_mode;
        settings.uid_value = c.sw.uid;
        settings.gid_value = c.sw.gid;
        settings.file_mode_value = c.sw.fmode;
        settings.dir_mode_value = c.sw.dmode;
        struct stat st = make_stat(c.in);
        // Works in place on the status, before any entry is built from it. Owner and group start
        // as 1000 and 100 from make_stat(), which is what the cases expect where they are not
        // forced.
        rationalize_status(settings, st);
        EXPECT_EQ(st.st_mode, c.out) << std::oct << st.st_mode;
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
    }
}

}  // namespace

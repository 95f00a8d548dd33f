// The UDF bridge read back from whole runs of the program by a small reader
// of its own (raw ECMA-167 offsets, a bitwise CRC-ITU): the fixed layout,
// every descriptor's seal, names in both compressions and their cuts, the
// closing anchors, and the file entries' allocation descriptors.
#include "udf/udf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "program_run.h"

namespace {

namespace fs = std::filesystem;

uint32_t le16(const std::string& s, size_t at) {
    return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8;
}
uint32_t le32(const std::string& s, size_t at) { return le16(s, at) | le16(s, at + 2) << 16; }
uint64_t le64(const std::string& s, size_t at) { return le32(s, at) | uint64_t{le32(s, at + 4)} << 32; }

// CRC-ITU bit by bit, as ECMA-167 1/7.2.6 defines it.
uint16_t reference_crc(const std::string& bytes) {
    uint32_t crc = 0;
    for (unsigned char c : bytes) {
        crc ^= uint32_t{c} << 8;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1) & 0xFFFF;
    }
    return static_cast<uint16_t>(crc);
}

// One directory entry as the bridge records it.
struct entry {
    std::string name;  // decoded to UTF-8
    int compression = 0;
    bool directory = false;
    uint32_t icb = 0;  // partition-relative block of its file entry
};

struct udf_image {
    std::string bytes;
    std::vector<std::string> faults;
    uint32_t partition = 0;

    uint32_t sectors() const { return static_cast<uint32_t>(bytes.size() / 2048); }
    std::string sector(uint32_t n) const { return bytes.substr(size_t{n} * 2048, 2048); }

    // Checks the tag at byte offset at: identifier, version, checksum, the
    // CRC of its body, and its location. Returns the identifier.
    uint32_t tag(size_t at, uint32_t want_id, uint32_t want_location) {
        std::string t = bytes.substr(at, 16);
        uint8_t sum = 0;
        for (int i = 0; i < 16; ++i)
            if (i != 4) sum = static_cast<uint8_t>(sum + t[i]);
        uint32_t id = le16(t, 0), crc_length = le16(t, 10);
        std::string where = "tag " + std::to_string(id) + " at byte " + std::to_string(at);
        if (id != want_id) faults.push_back(where + ": identifier, not " + std::to_string(want_id));
        if (le16(t, 2) != 2) faults.push_back(where + ": version");
        if (static_cast<uint8_t>(t[4]) != sum) faults.push_back(where + ": checksum");
        if (reference_crc(bytes.substr(at + 16, crc_length)) != le16(t, 8)) faults.push_back(where + ": CRC");
        if (le32(t, 12) != want_location)
            faults.push_back(where + ": location " + std::to_string(le32(t, 12)) + ", not " +
                             std::to_string(want_location));
        return id;
    }

    // The OSTA compressed unicode of d, L bytes, as UTF-8.
    static std::string decode(const std::string& d, int* compression) {
        if (d.empty()) return {};
        *compression = static_cast<uint8_t>(d[0]);
        std::string out;
        size_t step = *compression == 16 ? 2 : 1;
        for (size_t i = 1; i + step <= d.size(); i += step) {
            unsigned u = step == 2 ? static_cast<uint8_t>(d[i]) << 8 | static_cast<uint8_t>(d[i + 1])
                                   : static_cast<uint8_t>(d[i]);
            if (u < 0x80) {
                out += static_cast<char>(u);
            } else if (u < 0x800) {
                out += static_cast<char>(0xC0 | u >> 6);
                out += static_cast<char>(0x80 | (u & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | u >> 12);
                out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
                out += static_cast<char>(0x80 | (u & 0x3F));
            }
        }
        return out;
    }

    size_t block(uint32_t b) const { return (size_t{partition} + b) * 2048; }

    // The file entry at partition block b: its checked tag; returns its
    // offset in the image.
    size_t file_entry(uint32_t b) {
        size_t at = block(b);
        tag(at, 261, b);
        return at;
    }

    // The data of a file entry, gathered from its short allocation descriptors.
    std::vector<std::pair<uint32_t, uint32_t>> extents(size_t fe) const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        uint32_t ea = le32(bytes, fe + 168), ad = le32(bytes, fe + 172);
        for (uint32_t i = 0; i < ad; i += 8)
            out.emplace_back(le32(bytes, fe + 176 + ea + i), le32(bytes, fe + 176 + ea + i + 4));
        return out;
    }

    // The entries of the directory whose file entry is at block b; its
    // parent entry must lead to parent.
    std::vector<entry> directory(uint32_t b, uint32_t parent) {
        size_t fe = file_entry(b);
        uint64_t size = le64(bytes, fe + 56);
        auto ext = extents(fe);
        if (ext.size() != 1) {
            faults.push_back("a directory in " + std::to_string(ext.size()) + " extents");
            return {};
        }
        uint32_t data = ext[0].second;
        std::vector<entry> out;
        for (size_t pos = 0; pos < size;) {
            size_t at = block(data) + pos;
            tag(at, 257, data + static_cast<uint32_t>(pos / 2048));
            entry e;
            uint8_t characteristics = static_cast<uint8_t>(bytes[at + 18]);
            uint32_t length = static_cast<uint8_t>(bytes[at + 19]);
            e.directory = characteristics & 2;
            e.icb = le32(bytes, at + 24);
            uint32_t iu = le16(bytes, at + 36);
            e.name = decode(bytes.substr(at + 38 + iu, length), &e.compression);
            if (!(characteristics & 8))
                out.push_back(e);
            else if (e.icb != parent)
                faults.push_back("the parent entry of block " + std::to_string(b) + " leads to " +
                                 std::to_string(e.icb) + ", not " + std::to_string(parent));
            pos += (38 + iu + length + 3) / 4 * 4;
        }
        return out;
    }

    // Every path under the root, '/'-separated, with its entry.
    std::map<std::string, entry> tree() {
        std::map<std::string, entry> all;
        uint32_t fsd = partition;
        tag(size_t{fsd} * 2048, 256, 0);
        uint32_t root = le32(bytes, size_t{fsd} * 2048 + 404);
        std::vector<std::tuple<std::string, uint32_t, uint32_t>> todo{{"", root, root}};
        while (!todo.empty()) {
            auto [path, b, parent] = todo.back();
            todo.pop_back();
            for (entry& e : directory(b, parent)) {
                std::string p = path.empty() ? e.name : path + "/" + e.name;
                if (e.directory)
                    todo.emplace_back(p, e.icb, b);
                else
                    file_entry(e.icb);
                all[p] = e;
            }
        }
        return all;
    }
};

class UdfRun : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "src" / "sub");
        std::ofstream(dir / "src" / "a.txt") << std::string(5000, 'a');
        std::ofstream(dir / "src" / "sub" / "c.txt") << "c";
        std::ofstream(dir / "src" / "empty.txt").close();
    }

    udf_image build(std::vector<std::string> args, std::string* err_out = nullptr) {
        args.insert(args.begin(), {"-o", "cd.iso"});
        test_support::program_result r = test_support::run_program(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (err_out) *err_out = r.err;
        udf_image img{test_support::read_whole_file(dir / "cd.iso"), {}, 0};
        if (img.sectors() > 257) {
            // The partition starts where the first anchor's main sequence says.
            uint32_t main = le32(img.bytes, 256 * 2048 + 20);
            img.partition = le32(img.bytes, size_t{main + 2} * 2048 + 188);
        }
        return img;
    }

    test_support::scratch_dir scratch{"udf"};
    const fs::path& dir = scratch.path();
};

TEST_F(UdfRun, DefaultLayoutAndEverySeal) {
    udf_image img = build({"-udf", "src"});
    ASSERT_GT(img.sectors(), 300u);
    const char* vrs[] = {"BEA01", "NSR02", "TEA01"};
    for (uint32_t i = 0; i < 3; ++i) {
        std::string s = img.sector(18 + i);
        EXPECT_EQ(s.substr(0, 7), std::string(1, '\0') + vrs[i] + "\x01") << "sector " << 18 + i;
        EXPECT_EQ(s.substr(7), std::string(2041, '\0'));
    }
    EXPECT_EQ(img.sector(21).substr(0, 4), "QRW ") << "the version block follows the recognition sequence";
    for (uint32_t s : {22u, 31u, 70u, 255u}) EXPECT_EQ(img.sector(s), std::string(2048, '\0')) << s;

    // Main and reserve sequences: the same descriptors, each tagged with its own sector.
    for (uint32_t start : {32u, 48u}) {
        const uint32_t ids[] = {1, 4, 5, 6, 7, 8};
        for (uint32_t i = 0; i < 6; ++i) img.tag(size_t{start + i} * 2048, ids[i], start + i);
        EXPECT_EQ(le32(img.bytes, size_t{start + 3} * 2048 + 212), 2048u) << "logical block size";
        EXPECT_EQ(le32(img.bytes, size_t{start + 3} * 2048 + 436), 64u) << "integrity sequence";
        EXPECT_EQ(img.bytes.substr(size_t{start} * 2048 + 24, 7), std::string("\x08"
                                                                              "CDROM") +
                                                                      '\0');
        EXPECT_EQ(static_cast<uint8_t>(img.bytes[size_t{start} * 2048 + 55]), 6) << "dstring length";
    }
    img.tag(64 * 2048, 9, 64);
    img.tag(65 * 2048, 8, 65);
    img.tag(256 * 2048, 2, 256);
    EXPECT_EQ(le32(img.bytes, 256 * 2048 + 20), 32u);
    EXPECT_EQ(le32(img.bytes, 256 * 2048 + 28), 48u);
    EXPECT_EQ(img.partition, 257u) << "the file set descriptor opens the partition";
    img.tag(258 * 2048, 8, 1);

    std::map<std::string, entry> tree = img.tree();
    std::vector<std::string> names;
    for (auto& [path, e] : tree) names.push_back(path);
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "empty.txt", "sub", "sub/c.txt"}));
    EXPECT_EQ(le32(img.bytes, 64 * 2048 + 120), 3u) << "files";
    EXPECT_EQ(le32(img.bytes, 64 * 2048 + 124), 2u) << "directories";

    // A file's entry points at the data the ISO 9660 tree holds; an empty one has no descriptor.
    size_t a = img.file_entry(tree["a.txt"].icb);
    EXPECT_EQ(le64(img.bytes, a + 56), 5000u);
    auto ext = img.extents(a);
    ASSERT_EQ(ext.size(), 1u);
    EXPECT_EQ(ext[0].first, 5000u);
    EXPECT_EQ(img.bytes.substr(img.block(ext[0].second), 5000), std::string(5000, 'a'));
    size_t empty = img.file_entry(tree["empty.txt"].icb);
    EXPECT_EQ(le64(img.bytes, empty + 56), 0u);
    EXPECT_EQ(le32(img.bytes, empty + 172), 0u);
    for (const std::string& f : img.faults) ADD_FAILURE() << f;
}

// A file's times are those of its ISO 9660 record, in the zone the run
// breaks dates down in, the zone's offset in minutes (ECMA-167 1/7.3.1).
TEST_F(UdfRun, ModificationTimeCarriesTheZone) {
    struct timespec times[2] = {{1234567890, 0}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src" / "a.txt").c_str(), times, 0), 0);
    struct {
        const char* tz;
        int minutes;
        std::vector<int> fields;  // year, month, day, hour, minute, second
    } cases[] = {
        {"UTC0", 0, {2009, 2, 13, 23, 31, 30}},
        {"QRW-5:30", 330, {2009, 2, 14, 5, 1, 30}},
        {"QRW+3:30", -210, {2009, 2, 13, 20, 1, 30}},
    };
    const char* saved = getenv("TZ");
    std::string before = saved ? saved : "";
    for (auto& c : cases) {
        setenv("TZ", c.tz, 1);
        udf_image img = build({"-udf", "src"});
        size_t fe = img.file_entry(img.tree()["a.txt"].icb);
        std::string ts = img.bytes.substr(fe + 84, 12);
        EXPECT_EQ(le16(ts, 0), 0x1000u | (static_cast<uint32_t>(c.minutes) & 0xFFF)) << c.tz;
        std::vector<int> fields{static_cast<int>(le16(ts, 2))};
        for (int i = 4; i < 9; ++i) fields.push_back(static_cast<uint8_t>(ts[i]));
        EXPECT_EQ(fields, c.fields) << c.tz;
        EXPECT_EQ(img.bytes.substr(fe + 72, 12), ts) << "access time";
        EXPECT_EQ(img.bytes.substr(fe + 96, 12), ts) << "attribute time";
    }
    if (saved)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
}

// The UDF view is the Joliet view: what -hide takes from the ISO 9660 tree
// stays, with its data; what -hide-joliet takes goes from both.
TEST_F(UdfRun, HiddenEntriesFollowTheJolietView) {
    std::ofstream(dir / "src" / "no_iso.txt") << "only in Joliet and UDF";
    std::ofstream(dir / "src" / "no_joliet.txt") << "only in ISO 9660";
    udf_image img = build({"-udf", "-J", "-hide", "no_iso.txt", "-hide-joliet", "no_joliet.txt", "src"});
    auto tree = img.tree();
    EXPECT_FALSE(tree.count("no_joliet.txt"));
    ASSERT_TRUE(tree.count("no_iso.txt"));
    size_t fe = img.file_entry(tree["no_iso.txt"].icb);
    auto ext = img.extents(fe);
    ASSERT_EQ(ext.size(), 1u);
    EXPECT_EQ(img.bytes.substr(img.block(ext[0].second), ext[0].first), "only in Joliet and UDF");
    for (const std::string& f : img.faults) ADD_FAILURE() << f;
}

// Directories deeper than ISO 9660 allows, relocated by Rock Ridge, are
// shown where they were, their parent entries leading back up the source
// hierarchy; the relocation directory is not shown.
TEST_F(UdfRun, RelocatedDirectoriesWhereTheyWere) {
    fs::path deep = dir / "src" / "deep";
    std::string want = "deep";
    for (int i = 1; i <= 10; ++i) {
        deep /= "l" + std::to_string(i);
        want += "/l" + std::to_string(i);
    }
    fs::create_directories(deep);
    std::ofstream(deep / "leaf.txt") << "leaf";
    udf_image img = build({"-udf", "-R", "src"});
    auto tree = img.tree();
    EXPECT_TRUE(tree.count(want + "/leaf.txt"));
    for (auto& [path, e] : tree) EXPECT_EQ(path.find("rr_moved"), std::string::npos) << path;
    for (const std::string& f : img.faults) ADD_FAILURE() << f;
}

// Names as the Joliet view has them: Latin-1 in 8 bits, anything beyond in
// 16; cut to 64 characters with -J, whole without; a name longer than the
// identifier field holds is cut to fit it, with a warning.
TEST_F(UdfRun, NamesCompressionAndCuts) {
    const std::string long100(100, 'n');
    const std::string wide = "\xce\xa9mega";  // U+03A9
    std::ofstream(dir / "src" / "caf\xc3\xa9.txt") << "x";
    std::ofstream(dir / "src" / wide) << "x";
    std::ofstream(dir / "src" / long100) << "x";
    std::ofstream(dir / "src" / std::string(255, 'z')) << "x";
    // 128 characters, one beyond Latin-1: 127 fit the field in 16 bits.
    const std::string omegas = wide.substr(0, 2) + std::string(127, 'w');
    std::ofstream(dir / "src" / omegas) << "x";

    struct {
        std::vector<std::string> args;
        std::string long_name, z_name, omega_name;
    } cases[] = {
        {{"-udf", "-J", "src"}, std::string(64, 'n'), std::string(64, 'z'), omegas.substr(0, 2 + 63)},
        {{"-udf", "src"}, long100, std::string(254, 'z'), omegas.substr(0, 2 + 126)},
    };
    for (auto& c : cases) {
        std::string err;
        udf_image img = build(c.args, &err);
        auto tree = img.tree();
        ASSERT_TRUE(tree.count("caf\xc3\xa9.txt")) << c.args[1];
        EXPECT_EQ(tree["caf\xc3\xa9.txt"].compression, 8);
        ASSERT_TRUE(tree.count(wide));
        EXPECT_EQ(tree[wide].compression, 16);
        EXPECT_TRUE(tree.count(c.long_name)) << c.args[1];
        EXPECT_TRUE(tree.count(c.z_name)) << c.args[1];
        EXPECT_TRUE(tree.count(c.omega_name)) << c.args[1];
        bool cut = c.args[1] == "src";
        EXPECT_EQ(err.find("UDF name of") != std::string::npos, cut) << err;
        for (const std::string& f : img.faults) ADD_FAILURE() << f;
    }
}

TEST_F(UdfRun, NamesTheSameOnlyAfterTheCutEndTheRun) {
    std::ofstream(dir / "src" / (std::string(254, 'z') + "1")) << "x";
    std::ofstream(dir / "src" / (std::string(254, 'z') + "2")) << "x";
    test_support::program_result r = test_support::run_program(dir, {"-udf", "-o", "cd.iso", "src"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("have the same UDF name"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "cd.iso")) << "refused before the output is opened";
}

// A previous session's files lie before the partition: no block number of
// the bridge reaches them, so the run is refused rather than pointing there.
TEST_F(UdfRun, PreviousSessionFilesAreRefused) {
    ASSERT_EQ(test_support::run_program(dir, {"-quiet", "-o", "old.iso", "src"}).status, 0);
    std::string next = std::to_string(fs::file_size(dir / "old.iso") / 2048);
    fs::create_directories(dir / "new");
    std::ofstream(dir / "new" / "n.txt") << "n";
    test_support::program_result r =
        test_support::run_program(dir, {"-udf", "-M", "old.iso", "-C", "0," + next, "-o", "cd.iso", "new"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("lies before the UDF partition"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "cd.iso"));
}

// A file more than one block of allocation descriptors can describe (a
// sparse one: nothing is read before the refusal) ends the run before the
// output is opened.
TEST_F(UdfRun, FileTooLargeForOneFileEntryIsRefused) {
    uint64_t size = 235ull * 0x3FFFF800;
    ASSERT_EQ(truncate((dir / "src" / "a.txt").c_str(), static_cast<off_t>(size)), 0);
    test_support::program_result r =
        test_support::run_program(dir, {"-udf", "-iso-level", "3", "-o", "cd.iso", "src"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("File src/a.txt is too large for a UDF file entry"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "cd.iso"));
}

// The closing anchor: the last sector without padding, outside the
// partition; with padding inside it, and 150 anchors follow, each at its own
// sector. -print-size tells the size either way.
TEST_F(UdfRun, ClosingAnchorsAndSize) {
    for (bool pad : {false, true}) {
        std::vector<std::string> args{"-udf", "-J", "src"};
        if (!pad) args.insert(args.begin(), "-no-pad");
        udf_image img = build(args);
        uint32_t last = img.sectors() - 1;
        uint32_t closing = pad ? last - 150 : last;
        for (uint32_t s = closing; s <= last; ++s) img.tag(size_t{s} * 2048, 2, s);
        uint32_t length = le32(img.bytes, 34 * 2048 + 192);
        EXPECT_EQ(img.partition + length, pad ? closing + 1 : closing);
        EXPECT_EQ(le32(img.bytes, 64 * 2048 + 84), length) << "size table";
        for (const std::string& f : img.faults) ADD_FAILURE() << f << (pad ? " (pad)" : " (no pad)");

        args.insert(args.begin(), "-print-size");
        test_support::program_result r = test_support::run_program(dir, args);
        EXPECT_EQ(r.out, std::to_string(img.sectors()) + "\n");
    }
}

// Files above what one descriptor holds take several, over contiguous
// blocks; one too large for the descriptors one block holds is refused.
TEST(UdfFileEntry, AllocationDescriptorsSplit) {
    struct {
        uint64_t size;
        std::vector<uint32_t> lengths;
    } cases[] = {
        {0, {}},
        {1, {1}},
        {0x3FFFF800, {0x3FFFF800}},
        {0x3FFFF801, {0x3FFFF800, 1}},
        {3ull << 30, {0x3FFFF800, 0x3FFFF800, 0x3FFFF800, 0x1800}},
        {5ull << 30, {0x3FFFF800, 0x3FFFF800, 0x3FFFF800, 0x3FFFF800, 0x3FFFF800, 0x2800}},
    };
    uint8_t date[7] = {120, 1, 2, 3, 4, 5, 4};
    for (auto& c : cases) {
        std::string block(2048, '\0');
        file_entry_fields f;
        f.location = 7;
        f.data_block = 100;
        f.size = c.size;
        f.date7 = date;
        f.unique_id = 1234;
        ASSERT_TRUE(build_file_entry(reinterpret_cast<uint8_t*>(block.data()), f));
        EXPECT_EQ(le64(block, 56), c.size);
        EXPECT_EQ(le64(block, 64), (c.size + 2047) / 2048) << "logical blocks recorded";
        ASSERT_EQ(le32(block, 172), 8 * c.lengths.size());
        uint32_t next = 100;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            EXPECT_EQ(le32(block, 176 + 8 * i), c.lengths[i]) << c.size << " #" << i;
            EXPECT_EQ(le32(block, 180 + 8 * i), next) << c.size << " #" << i;
            next += c.lengths[i] / 2048;
        }
        size_t length = 176 + 8 * c.lengths.size();
        EXPECT_EQ(le16(block, 10), length - 16);
        EXPECT_EQ(le16(block, 8), reference_crc(block.substr(16, length - 16)));
        EXPECT_EQ(le32(block, 12), 7u);
    }
    std::string block(2048, '\0');
    file_entry_fields huge;
    huge.size = 235ull * 0x3FFFF800;
    EXPECT_FALSE(build_file_entry(reinterpret_cast<uint8_t*>(block.data()), huge));
}

}  // namespace

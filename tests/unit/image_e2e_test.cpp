// Whole runs of the program on small real trees, read back from the image
// bytes: where the fixed structures lie, padding, -print-size, hard links
// sharing data (also after -sort moves it), exclusion and hiding.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "format/iso_reader.h"
#include "program_run.h"

namespace {

namespace fs = std::filesystem;

using test_support::read_whole_file;
std::string slurp(const fs::path& path) { return read_whole_file(path); }

// An image the program wrote, read back through the ISO 9660 reader; a fault
// in what it reads fails the test.
struct image {
    std::string bytes;

    // The offset is widened before the multiplication so that it cannot wrap in 32 bits. A sector
    // number equal to sectors() gives an empty string and a larger one makes substr throw, so
    // tests check the image's size before they reach far into it.
    std::string sector(uint32_t n) const { return bytes.substr(size_t(n) * 2048, 2048); }
    uint32_t sectors() const { return uint32_t(bytes.size() / 2048); }

    // The fault is reported with EXPECT because ASSERT cannot return from a function that gives a
    // value. After a fault the caller gets an empty set and runs on, so it must check the
    // descriptor count before it indexes.
    iso9660::volume_set descriptors() const {
        iso9660::span_source source({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        auto set = iso9660::reader(source).volume_descriptors();
        EXPECT_TRUE(set) << set.error();
        return set ? *set : iso9660::volume_set{};
    }
    // Finds the root through the primary descriptor, which it reads again on each call, so it
    // depends on descriptors() having succeeded.
    std::vector<iso9660::directory_entry> root() const {
        iso9660::span_source source({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        auto list = iso9660::reader(source).directory(iso9660::root_entry(descriptors().primary));
        EXPECT_TRUE(list) << list.error();
        return list ? *list : std::vector<iso9660::directory_entry>{};
    }
    // Keys are the identifiers as recorded, such as "A.TXT;1" for a file and "SUB" for a
    // directory. If two records had the same identifier, the later one would replace the earlier.
    // Looking up a missing name with [] adds an empty entry, so tests ask count() first where
    // presence matters.
    std::map<std::string, iso9660::directory_entry> root_by_name() const {
        std::map<std::string, iso9660::directory_entry> m;
        for (auto& r : root()) m[r.file_id] = r;
        return m;
    }
};

class ImageRun : public testing::Test {
  protected:
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the program runs. In 2048-byte sectors a.txt takes 3, b.txt takes 35 and
    // c.txt takes 1; later size checks rest on the 35.
    void SetUp() override {
        fs::create_directories(dir / "src" / "sub");
        std::ofstream(dir / "src" / "a.txt") << std::string(5000, 'a');
        std::ofstream(dir / "src" / "b.txt") << std::string(70000, 'b');
        std::ofstream(dir / "src" / "sub" / "c.txt") << "c";
        std::ofstream(dir / "src" / "empty.txt").close();
    }

    // Runs the program in dir with the given arguments; returns the status.
    int run(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
        test_support::program_result r = test_support::run_program(dir, std::move(args));
        if (out) *out = r.out;
        if (err) *err = r.err;
        return r.status;
    }
    // Puts the output option ahead of the caller's arguments. The image is read into memory, so a
    // test can build again over the same cd.iso and still compare it with the earlier result.
    image build(std::vector<std::string> args) {
        args.insert(args.begin(), {"-o", "cd.iso"});
        std::string err;
        EXPECT_EQ(run(args, nullptr, &err), 0) << err;
        return image{slurp(dir / "cd.iso")};
    }

    // Must stay ahead of dir: members are initialised in the order they are declared, and dir
    // refers to the path that scratch holds.
    test_support::scratch_dir scratch{"e2e"};
    const fs::path& dir = scratch.path();
};

TEST_F(ImageRun, FixedStructuresAndPadding) {
    image img = build({"src"});
    // Stops the test here if the image is too short, since the steps below take 150 and 151
    // sectors off its size and would wrap around.
    ASSERT_GT(img.sectors(), 170u);
    // Comparing inside EXPECT_TRUE keeps a failure from printing 32 KiB of bytes; the other large
    // comparisons do the same.
    EXPECT_TRUE(img.bytes.substr(0, 16 * 2048) == std::string(16 * 2048, '\0')) << "system area";

    iso9660::volume_set set = img.descriptors();
    ASSERT_EQ(set.descriptors.size(), 2u);
    EXPECT_EQ(set.descriptors[0].sector, 16u);
    EXPECT_EQ(set.descriptors[0].type, iso9660::volume_descriptor_type::primary);
    EXPECT_EQ(set.descriptors[0].version, 1);
    EXPECT_EQ(set.descriptors[1].sector, 17u);
    EXPECT_EQ(set.descriptors[1].type, iso9660::volume_descriptor_type::terminator);
    EXPECT_EQ(set.descriptors[1].version, 1);
    const iso9660::volume_descriptor& pvd = set.primary;
    // The field is 32 bytes filled with spaces and has no terminating zero, so it is taken by
    // range: 5 letters and 27 spaces.
    EXPECT_EQ(std::string(pvd.volume_id, pvd.volume_id + 32), "CDROM" + std::string(27, ' '));
    EXPECT_EQ(pvd.volume_space_size.get(), img.sectors()) << "volume space size";
    EXPECT_EQ(pvd.type_l_path_table.get(), 19u) << "L path table";
    // Sector 18 lies between the terminator at 17 and the L path table at 19. It records the
    // command line, in which "-o cd.iso" comes from build().
    EXPECT_EQ(img.sector(18).substr(0, 4), "QRW ");
    EXPECT_NE(img.sector(18).find("quarrow 2.01v24+UTF-8 -o cd.iso src"), std::string::npos);

    // The image ends with 150 zero sectors, right after the last file's data.
    const std::string tail = img.bytes.substr(img.bytes.size() - 150 * 2048);
    EXPECT_TRUE(tail == std::string(150 * 2048, '\0'));
    // With n sectors the padding is n-150 to n-1, so n-151 is the last one before it. It must hold
    // something, or the padding would be longer than 150 sectors.
    EXPECT_TRUE(img.sector(img.sectors() - 151) != std::string(2048, '\0'));

    image nopad = build({"-no-pad", "src"});
    EXPECT_EQ(nopad.sectors(), img.sectors() - 150);
    EXPECT_TRUE(nopad.sector(nopad.sectors() - 1) != std::string(2048, '\0'));
}

TEST_F(ImageRun, PrintSizeIsTheSectorCountOfTheRealImage) {
    for (auto extra : {std::vector<std::string>{}, std::vector<std::string>{"-no-pad"},
                       std::vector<std::string>{"-T", "-iso-level", "4"}}) {
        std::vector<std::string> args = extra;
        args.push_back("src");
        image img = build(args);
        // build() took its arguments by value, so args still lacks the output option here. The
        // size run gets the same options as the real one, and its standard output must be the
        // number and a newline with nothing else.
        args.insert(args.begin(), "-print-size");
        std::string out;
        EXPECT_EQ(run(args, &out), 0);
        EXPECT_EQ(out, std::to_string(img.sectors()) + "\n");
    }
}

TEST_F(ImageRun, FileDataAndEmptyFiles) {
    image img = build({"src"});
    auto root = img.root_by_name();
    ASSERT_TRUE(root.count("A.TXT;1"));
    ASSERT_TRUE(root.count("B.TXT;1"));
    const iso9660::directory_entry& b = root["B.TXT;1"];
    EXPECT_EQ(b.size(), 70000u);
    // The extent is a sector number. 70000 bytes need 35 sectors, or 71680 bytes, which leaves
    // 1680 bytes of fill to check.
    EXPECT_TRUE(img.bytes.substr(size_t(b.extent()) * 2048, 70000) == std::string(70000, 'b'));
    // The rest of the last sector is zero.
    EXPECT_TRUE(img.bytes.substr(size_t(b.extent()) * 2048 + 70000, 35 * 2048 - 70000) ==
                std::string(35 * 2048 - 70000, '\0'));
    const iso9660::directory_entry& e = root["EMPTY.TXT;1"];
    EXPECT_EQ(e.size(), 0u);
    EXPECT_NE(e.extent(), 0u) << "an empty file points where the next data goes";
    ASSERT_TRUE(root.count("SUB"));
    EXPECT_TRUE(root["SUB"].is_directory());
}

TEST_F(ImageRun, HardLinksShareOneCopyAlsoAfterSortMovesIt) {
    fs::create_hard_link(dir / "src" / "b.txt", dir / "src" / "z.txt");
    image plain = build({"src"});
    auto root = plain.root_by_name();
    EXPECT_EQ(root["B.TXT;1"].extent(), root["Z.TXT;1"].extent());

    // Giving the link a weight that puts it first moves the shared data ahead
    // of a.txt; both records follow it.
    std::ofstream(dir / "sort.txt") << "src/z.txt 100\n";
    image sorted = build({"-sort", "sort.txt", "src"});
    auto moved = sorted.root_by_name();
    EXPECT_EQ(moved["B.TXT;1"].extent(), moved["Z.TXT;1"].extent());
    EXPECT_LT(moved["Z.TXT;1"].extent(), moved["A.TXT;1"].extent());
    EXPECT_TRUE(sorted.bytes.substr(size_t(moved["Z.TXT;1"].extent()) * 2048, 70000) ==
                std::string(70000, 'b'));
    // An equal size shows that the move did not write the data twice: a second copy of b.txt would
    // add 35 sectors.
    EXPECT_EQ(sorted.sectors(), plain.sectors());
}

TEST_F(ImageRun, ExclusionAndHidingByPatternAndListFile) {
    std::ofstream(dir / "src" / "skip.o") << "x";
    std::ofstream(dir / "src" / "secret.txt") << "x";
    std::ofstream(dir / "exclude.lst") << "*.o\n";
    std::ofstream(dir / "hide.lst") << "secret.txt\n";
    // Each case pairs options with the identifiers that must be missing from the root. The last
    // one mixes a hide list with an exclusion pattern, so both have to work in the same run.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> gone;
    } cases[] = {
        {{"-m", "*.o"}, {"SKIP.O;1"}},
        {{"-exclude-list", "exclude.lst"}, {"SKIP.O;1"}},
        {{"-hide", "secret.txt"}, {"SECRET.TXT;1"}},
        {{"-hide-list", "hide.lst", "-m", "sub"}, {"SECRET.TXT;1", "SUB"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("src");
        auto root = build(args).root_by_name();
        for (const auto& name : c.gone) EXPECT_EQ(root.count(name), 0u) << name << " with " << c.args[0];
        // A file that no pattern matches must remain, otherwise an image with an empty root would
        // pass.
        EXPECT_EQ(root.count("A.TXT;1"), 1u);
    }
    // A hidden file keeps its data in the image (other views show it); an
    // excluded one does not.
    image hidden = build({"-hide", "b.txt", "src"});
    image excluded = build({"-m", "b.txt", "src"});
    // Both images lack the record of b.txt in this root, so the difference is its data alone:
    // 70000 bytes rounded up to 35 sectors.
    EXPECT_EQ(hidden.sectors(), excluded.sectors() + 35);
}

TEST_F(ImageRun, SourceTreeIsNeverWritten) {
    // Joins every path under src with the content of regular files, so a file that is added,
    // removed or changed alters the string.
    auto listing = [&] {
        std::string all;
        for (auto& e : fs::recursive_directory_iterator(dir / "src"))
            all += e.path().string() + ":" + (e.is_regular_file() ? slurp(e.path()) : "") + "\n";
        return all;
    };
    const std::string before = listing();
    build({"-T", "-o", "cd.iso", "src"});
    EXPECT_EQ(listing(), before);
}

TEST_F(ImageRun, WriteFailuresEndNonZero) {
    std::string err;
    // /dev/full can be opened but refuses writes for lack of space, so this run fails while
    // writing. The second run fails earlier, when the file is opened. run() replaces err each
    // time, so the second check cannot match the first message.
    EXPECT_NE(run({"-o", "/dev/full", "src"}, nullptr, &err), 0);
    EXPECT_NE(err.find("cannot fwrite"), std::string::npos) << err;
    EXPECT_NE(run({"-o", "no/such/dir/cd.iso", "src"}, nullptr, &err), 0);
    EXPECT_NE(err.find("Unable to open disc image file"), std::string::npos) << err;
}

}  // namespace

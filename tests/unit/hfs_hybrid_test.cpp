// The ISO 9660/HFS hybrid as the program writes it: the -hfs-parms list, the
// geometry of tiny and partitioned images and where the volume ends, the PReP table with and without
// -hfs, the boot driver's double map, -auto and the refusals. What the kernel
// reads back is proven in tests/system/test_hybrid_kernel.sh.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "apple/hybrid.h"
#include "program_run.h"

namespace {

namespace fs = std::filesystem;
using test_support::program_result;
using test_support::read_whole_file;

uint32_t be16(const std::string& b, size_t at) { return uint8_t(b[at]) << 8 | uint8_t(b[at + 1]); }
uint32_t be32(const std::string& b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
uint32_t le32(const std::string& b, size_t at) {
    return uint8_t(b[at]) | uint8_t(b[at + 1]) << 8 | uint8_t(b[at + 2]) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

TEST(HfsParameters, KeysAreUpperCasedAndFoundAtTheirFirstOccurrence) {
    const struct {
        const char* text;
        uint32_t ctc, max_xtc, loop;
    } cases[] = {
        {"", 2, 4194304, 4},
        {"ctc=4", 4, 4194304, 4},
        {"CTC=4", 4, 4194304, 4},
        // "CTC" is first found inside "CTC_LOOP", where no number follows it.
        {"CTC_LOOP=2,CTC=4", 2, 4194304, 2},
        {"MAX_XTCSIZE=8192,CTC=3", 3, 8192, 4},
        {"CTC=0,MAX_XTCSIZE=none", 2, 4194304, 4},
        {"CTC", 2, 4194304, 4},
    };
    for (const auto& c : cases) {
        hfs_parameters p = parse_hfs_parameters(c.text);
        EXPECT_EQ(p.catalog_clump_multiplier, c.ctc) << c.text;
        EXPECT_EQ(p.max_extents_clump, c.max_xtc) << c.text;
        EXPECT_EQ(p.catalog_retries, c.loop) << c.text;
    }
}

class Hybrid : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "src" / "boot");
        std::ofstream(dir / "src" / "file") << "data\n";
        std::string prep(3000, '\0');
        for (size_t i = 0; i < prep.size(); ++i) prep[i] = char(i * 7 + 1);
        std::ofstream(dir / "src" / "boot" / "prep.img", std::ios::binary) << prep;
    }
    program_result run(std::vector<std::string> args) {
        args.insert(args.begin(), {"-quiet", "-o", "a.iso"});
        args.push_back("src");
        return test_support::run_program(dir, std::move(args));
    }
    std::string image() { return read_whole_file(dir / "a.iso"); }
    test_support::scratch_dir scratch{"hybrid"};
    const fs::path& dir = scratch.path();
};

TEST_F(Hybrid, TinyImageIsPaddedToAnHfsVolumeOf800K) {
    ASSERT_EQ(run({"-hfs", "-hfs-volid", "Tiny"}).status, 0);
    std::string img = image();
    const size_t mdb = 1024;
    ASSERT_EQ(be16(img, mdb), 0x4244u);
    EXPECT_EQ(img.substr(mdb + 37, 4), "Tiny");
    uint32_t ab = be32(img, mdb + 20), blocks = be16(img, mdb + 18), first = be16(img, mdb + 28);
    EXPECT_EQ(ab, 2048u);
    // The volume reaches 1600 blocks, and the image holds all of them.
    EXPECT_GE(first + blocks * (ab / 512), 1600u);
    EXPECT_GE(img.size() / 512, 1600u + 150 * 4);
    // Locked unless -hfs-unlock; no PC table without PReP images.
    EXPECT_EQ(be16(img, mdb + 10) & 0x8000, 0x8000u);
    EXPECT_EQ(img.substr(510, 2), std::string(2, '\0'));
    ASSERT_EQ(run({"-hfs", "-hfs-unlock"}).status, 0);
    EXPECT_EQ(be16(image(), mdb + 10) & 0x8000, 0u);
}

TEST_F(Hybrid, PrepBootPartitionsPointAtTheirImages) {
    for (bool hfs : {false, true}) {
        std::vector<std::string> args = {"-prep-boot", "boot/prep.img"};
        if (hfs) args.push_back("-hfs");
        program_result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("PReP boot partition 1 is \"boot/prep.img\"\n"), std::string::npos) << r.err;
        std::string img = image();
        EXPECT_EQ(img.substr(510, 2), "\x55\xAA");
        const size_t entry = 446;
        EXPECT_EQ(uint8_t(img[entry + 4]), 0x41);
        uint32_t start = le32(img, entry + 8), count = le32(img, entry + 12);
        EXPECT_EQ(count, 3000u / 512 + 1);
        EXPECT_EQ(img.substr(size_t(start) * 512, 3000), read_whole_file(dir / "src" / "boot" / "prep.img"));
        EXPECT_EQ(img.substr(entry + 16, 16), std::string(16, '\0'));
        // With -hfs the MDB follows the 16 partition blocks.
        EXPECT_EQ(be16(img, 16 * 512 + 1024), hfs ? 0x4244u : 0u);
    }
    program_result r = run({"-prep-boot", "boot/none.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Uh oh, I cant find the boot image \"boot/none.img\"!\n"), std::string::npos)
        << r.err;
}

TEST_F(Hybrid, AutoStartNameIsPatchedIntoTheBootBlocks) {
    ASSERT_EQ(run({"-hfs", "-auto", "Start Me 11"}).status, 0);
    std::string img = image();
    EXPECT_EQ(img.substr(106, 5), std::string("\x00\x6A\x70\x68\x0B", 5));
    EXPECT_EQ(img.substr(111, 11), "Start Me 11");
    program_result r = run({"-hfs", "-auto", "Start Me 12!"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Autostart filename must less than 12 characters"), std::string::npos) << r.err;
}

// A boot file as Apple's tools leave it: block 0 with "ER", the driver's map
// entries at 512 (2048-byte blocks) and 1024 (512-byte blocks), the driver
// from 2048 on and the HFS boot blocks ("LK") in the last 1024 bytes.
std::string apple_boot_file(size_t driver_bytes) {
    std::string f(2048 + driver_bytes + 1024, '\0');
    std::memcpy(&f[0], "ER\x08\x00", 4);
    for (size_t at : {512, 1024}) {
        std::memcpy(&f[at], "PM", 2);
        std::memcpy(&f[at + 48], "Apple_Driver43", 14);
        std::memcpy(&f[at + 16], "Macintosh", 9);
    }
    for (size_t i = 0; i < driver_bytes; ++i) f[2048 + i] = char(i % 251 + 1);
    std::memcpy(&f[f.size() - 1024], "LK\x60\x00", 4);
    return f;
}

TEST_F(Hybrid, BootDriverGetsBothPartitionMaps) {
    std::ofstream(dir / "driver", std::ios::binary) << apple_boot_file(5000);
    program_result r = run({"-hfs", "-boot-hfs-file", "driver"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string img = image();
    EXPECT_EQ(img.substr(0, 2), "ER");
    EXPECT_EQ(be16(img, 2), 2048u);
    uint32_t driver = be32(img, 18);  // 2048-byte blocks
    EXPECT_EQ(img.substr(size_t(driver) * 2048, 5000), apple_boot_file(5000).substr(2048, 5000));
    // The 2048-byte map: itself (its partition has room beyond the three
    // entries, up to the HFS volume), the driver, the HFS volume.
    EXPECT_EQ(img.substr(2048, 2), "PM");
    EXPECT_EQ(img.substr(2048 + 48, 19), "Apple_partition_map");
    EXPECT_EQ(be32(img, 2048 + 4), 3u);
    EXPECT_EQ(be32(img, 2048 + 12), 7u);
    EXPECT_EQ(be32(img, 4096 + 8), driver);
    EXPECT_EQ(img.substr(6144 + 48, 9), "Apple_HFS");
    EXPECT_EQ(be32(img, 6144 + 8), 8u);
    // The 512-byte map from byte 512, never into bytes 2048-2559.
    EXPECT_EQ(img.substr(512 + 48, 19), "Apple_partition_map");
    EXPECT_EQ(be32(img, 512 + 12), 31u);
    EXPECT_EQ(be32(img, 1024 + 8), driver * 4);
    EXPECT_EQ(img.substr(1536 + 48, 9), "Apple_HFS");
    EXPECT_EQ(be32(img, 1536 + 8), 32u);
    EXPECT_EQ(be32(img, 1536 + 12), be32(img, 6144 + 12) * 4);
    // The HFS boot blocks come from the file's end.
    EXPECT_EQ(img.substr(32 * 512, 2), "LK");

    std::ofstream(dir / "driver", std::ios::binary) << std::string(4096, 'x');
    r = run({"-hfs", "-boot-hfs-file", "driver"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("driver is not a HFS boot file\n"), std::string::npos) << r.err;
    r = run({"-hfs", "-boot-hfs-file", "missing"});
    EXPECT_NE(r.err.find("unable to stat HFS boot file missing\n"), std::string::npos) << r.err;
}

TEST_F(Hybrid, CatalogOverflowIsRetriedWithALargerClump) {
    // 5 000 entries overflow the first catalog clump twice: those attempts
    // are skipped, counting as retries, and the clump is the one the retries
    // reach (that of CTC=8).
    for (int i = 0; i < 5000; ++i) {
        fs::path d = dir / "src" / ("d" + std::to_string(i % 10));
        fs::create_directories(d);
        std::ofstream(d / ("f" + std::to_string(i))) << "x";
    }
    const struct {
        const char* parameters;
        int status, attempts;
    } cases[] = {
        {"", 0, 1},
        {"CTC_LOOP=1", 255, 1},
        {"ctc=8", 0, 1},
    };
    std::string sizes[std::size(cases)];
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-v", "-v", "-hfs", "-print-size"};
        if (*c.parameters) args.insert(args.end(), {"-hfs-parms", c.parameters});
        program_result r = test_support::run_program(dir, [&] {
            args.push_back("src");
            return args;
        }());
        EXPECT_EQ(r.status, c.status) << c.parameters;
        int attempts = 0;
        for (size_t at = 0; (at = r.err.find("Creating HFS Volume info\n", at)) != std::string::npos; ++at)
            ++attempts;
        EXPECT_EQ(attempts, c.attempts) << c.parameters;
        sizes[&c - cases] = r.out;
        if (c.status != 0) {
            EXPECT_NE(r.err.find("can't HFS create file src/"), std::string::npos)
                << r.err.substr(r.err.size() - 300);
            EXPECT_NE(r.err.find(": Possible Catalog file overflow - please report error\n"),
                      std::string::npos);
        }
    }
    EXPECT_EQ(sizes[0], sizes[2]);
}

// Readers look for the alternate Master Directory Block in the next-to-last
// 512-byte block of the device or partition: the volume ends there, on a whole
// allocation block, with its allocation blocks before it; a partition map
// counts the whole image. The trees lie in front of the data, so that other
// views find only their own sectors and zeros after their last file.
TEST_F(Hybrid, VolumeEndsWithTheAlternateMdbWhereTheDeviceOrPartitionEnds) {
    std::ofstream(dir / "driver", std::ios::binary) << apple_boot_file(5000);
    struct {
        std::vector<std::string> options;
        bool partitioned;
    } cases[] = {
        {{"-hfs"}, false},
        {{"-hfs", "-no-pad"}, false},
        {{"-hfs", "-udf"}, false},
        {{"-hfs", "-udf", "-no-pad"}, false},
        {{"-hfs", "-part"}, true},
        {{"-hfs", "-part", "-udf"}, true},
        {{"-hfs", "-boot-hfs-file", "driver"}, true},
    };
    for (const auto& c : cases) {
        std::string what;
        for (const std::string& o : c.options) what += o + " ";
        program_result r = run(c.options);
        ASSERT_EQ(r.status, 0) << what << r.err;
        std::string img = image();
        // The HFS entry of the 512-byte map (the second map with a driver).
        size_t start = 0, blocks = img.size() / 512;
        if (c.partitioned) {
            ASSERT_EQ(img.substr(0, 2), "ER") << what;
            EXPECT_EQ(uint64_t(be32(img, 4)) * be16(img, 2), img.size()) << what << "device size";
            for (size_t at = 512; at < 2048; at += 512)
                if (img.substr(at + 48, 9) == "Apple_HFS")
                    start = be32(img, at + 8), blocks = be32(img, at + 12);
            ASSERT_GE(start, 16u) << what;
        }
        const size_t mdb = (start + 2) * 512, alternate = (start + blocks - 2) * 512;
        ASSERT_EQ(be16(img, mdb), 0x4244u) << what;
        EXPECT_EQ(img.substr(alternate, 512), img.substr(mdb, 512)) << what;
        const uint32_t lpa = be32(img, mdb + 20) / 512;
        EXPECT_EQ(blocks % lpa, 0u) << what;
        EXPECT_LE(be16(img, mdb + 28) + be16(img, mdb + 18) * lpa, blocks - 2) << what;
        // The extents tree comes before the first file's data.
        const size_t file = img.find("data\n");
        EXPECT_LT((start + be16(img, mdb + 28) + be16(img, mdb + 134) * lpa) * 512, file) << what;
    }
}

// Options whose layout the hybrid cannot share: the hybrid disk's master
// boot record takes block 0 (the Apple map's, the PReP table's), DVD-Video
// fixes sectors that HFS would move to allocation blocks.
TEST_F(Hybrid, CombinationsThatCannotShareTheImageAreRefused) {
    const char* mbr =
        "Cannot use -isohybrid-mbr with -hfs, -part or -prep-boot: each writes the first sector.\n";
    const struct {
        std::vector<std::string> options;
        const char* says;
    } cases[] = {
        {{"-hfs", "-isohybrid-mbr", "mbr.bin"}, mbr},
        {{"-part", "-isohybrid-mbr", "mbr.bin"}, mbr},
        {{"-prep-boot", "boot/prep.img", "-isohybrid-mbr", "mbr.bin"}, mbr},
        {{"-hfs", "-dvd-video"},
         "Can't have -hfs with -dvd-video: HFS allocation blocks would move the DVD-Video files\n"},
    };
    for (const auto& c : cases) {
        fs::remove(dir / "a.iso");
        program_result r = run(c.options);
        EXPECT_EQ(r.status, 255) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "a.iso")) << c.says;
    }
}

TEST_F(Hybrid, StatisticsCountTheHfsSectors) {
    program_result r = test_support::run_program(dir, {"-hfs", "-o", "a.iso", "src"});
    ASSERT_EQ(r.status, 0) << r.err;
    int total = 0, iso = 0, extra = 0;
    size_t at = r.err.find("Total extents actually written (inc HFS) = ");
    ASSERT_NE(at, std::string::npos) << r.err;
    ASSERT_EQ(std::sscanf(
                  r.err.c_str() + at,
                  "Total extents actually written (inc HFS) = %d\n(Size of ISO volume = %d, HFS extra = %d)",
                  &total, &iso, &extra),
              3)
        << r.err;
    // Everything but the ending padding and the HFS volume's closing sector;
    // the tree area is the HFS part.
    EXPECT_EQ(size_t(total), image().size() / 2048 - 150 - 1);
    EXPECT_EQ(iso + extra, total);
    EXPECT_GT(extra, 0);
}

}  // namespace

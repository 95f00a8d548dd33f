// Sun sparc and x86 labels: the fields and checksums of the label sector, the
// partitions the layout gives for the edge cases of boot lists, and the
// refusals of bad lists and unreadable images.
#include "boot/sunboot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "base/settings.h"
#include "driver/assemble.h"
#include "driver/run_context.h"
#include "image/chain.h"
#include "test_settings.h"

namespace fs = std::filesystem;

namespace {

class SunBootTest : public ::testing::Test {
  protected:
    // A fresh run context for every test.
    std::unique_ptr<run_context> ctx = std::make_unique<run_context>(settings);

    void SetUp() override {
        char tmpl[] = "/tmp/quarrow_sunboot_XXXXXX";
        dir = mkdtemp(tmpl);
        settings = run_settings{};
        set_program_name("quarrow");
        ctx = std::make_unique<run_context>(settings);
        ctx->image_extent = ctx->written_extent = ctx->new_session_sector = 0;
    }
    void TearDown() override {
        ctx = std::make_unique<run_context>(settings);
        settings = run_settings{};
        fs::remove_all(dir);
    }
    // A file of `size` bytes of a repeating pattern; returns its path.
    std::string make_file(const std::string& name, size_t size) {
        std::string path = (dir / name).string();
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 + 1));
        return path;
    }
    // The message and status of a call that must end the run.
    std::pair<int, std::string> fatal_of(void (*call)(boot_context&, const std::string&),
                                         const std::string& arg) {
        testing::internal::CaptureStderr();
        int status = 0;
        try {
            call(*ctx, arg);
        } catch (const fatal_exit& e) {
            status = e.status;
        }
        return {status, testing::internal::GetCapturedStderr()};
    }
    std::vector<uint8_t> label_sector() {
        std::vector<uint8_t> s(SECTOR_SIZE);
        build_sun_label_sector(settings, ctx->sun, std::span<uint8_t, SECTOR_SIZE>(s.data(), SECTOR_SIZE));
        return s;
    }
    fs::path dir;
};

struct sparc_part {
    uint16_t tag, flags;
    uint32_t start_cylinder, blocks;
};
sparc_part sparc_partition(const boot_context& ctx, int i) {
    const sun_sparc_label& l = ctx.sun.sparc;
    return {static_cast<uint16_t>(iso_get_msb16(l.part_info[i].tag)),
            static_cast<uint16_t>(iso_get_msb16(l.part_info[i].flags)),
            iso_get_msb32(l.part_map[i].start_cylinder), iso_get_msb32(l.part_map[i].block_count)};
}

struct x86_slice {
    uint16_t tag, flags;
    uint32_t start, size;
};
x86_slice x86_partition(const boot_context& ctx, int i) {
    const sun_x86_slice& s = ctx.sun.x86.slices[i];
    return {static_cast<uint16_t>(iso_get_lsb16(s.tag)), static_cast<uint16_t>(iso_get_lsb16(s.flags)),
            iso_get_lsb32(s.start), iso_get_lsb32(s.size)};
}

void expect_sparc(const boot_context& ctx, int i, sparc_part want) {
    sparc_part got = sparc_partition(ctx, i);
    EXPECT_EQ(got.tag, want.tag) << "partition " << i;
    EXPECT_EQ(got.flags, want.flags) << "partition " << i;
    EXPECT_EQ(got.start_cylinder, want.start_cylinder) << "partition " << i;
    EXPECT_EQ(got.blocks, want.blocks) << "partition " << i;
}

void expect_x86(const boot_context& ctx, int i, x86_slice want) {
    x86_slice got = x86_partition(ctx, i);
    EXPECT_EQ(got.tag, want.tag) << "slice " << i;
    EXPECT_EQ(got.flags, want.flags) << "slice " << i;
    EXPECT_EQ(got.start, want.start) << "slice " << i;
    EXPECT_EQ(got.size, want.size) << "slice " << i;
}

std::string c_text(const uint8_t* p, size_t max) {
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), max));
}

}  // namespace

// The label sector's fixed fields, in the byte order of each label, read at
// their absolute offsets, and checksums whose words XOR to zero.
TEST_F(SunBootTest, SparcLabelSectorFieldsAndChecksum) {
    sparc_boot_files(*ctx, make_file("boot", 1000));
    ctx->image_extent = 200;
    sparc_layout(ctx->sun, ctx->image_extent);
    std::vector<uint8_t> s = label_sector();
    const uint8_t* p = s.data();
    EXPECT_EQ(c_text(p, 128), "CD-ROM Disc with Sun sparc boot created by quarrow");
    EXPECT_EQ(iso_get_msb32(p + 128), 1u);
    EXPECT_EQ(iso_get_msb16(p + 140), 8u);
    EXPECT_EQ(iso_get_msb32(p + 188), 0x600DDEEEu);
    EXPECT_EQ(iso_get_msb16(p + 420), 350u);
    EXPECT_EQ(iso_get_msb16(p + 422), 2048u);
    EXPECT_EQ(iso_get_msb16(p + 430), 1u);
    EXPECT_EQ(iso_get_msb16(p + 432), 2048u);
    EXPECT_EQ(iso_get_msb16(p + 436), 1u);
    EXPECT_EQ(iso_get_msb16(p + 438), 640u);
    EXPECT_EQ(iso_get_msb16(p + 508), 0xDABEu);
    // Partition 0 at bytes 142/444, partition 1 at 146/452.
    EXPECT_EQ(iso_get_msb16(p + 142), 4u);
    EXPECT_EQ(iso_get_msb16(p + 144), 0x10u);
    EXPECT_EQ(iso_get_msb32(p + 448), 2u * 640);
    EXPECT_EQ(iso_get_msb16(p + 146), 2u);
    EXPECT_EQ(iso_get_msb32(p + 452), 2u);
    EXPECT_EQ(iso_get_msb32(p + 456), 640u);
    EXPECT_EQ(sun_label_xor(std::span<const uint8_t, 512>(p, 512)), 0);
    // Nothing else in the sector.
    for (size_t i = 512; i < SECTOR_SIZE; ++i) ASSERT_EQ(p[i], 0) << i;
}

TEST_F(SunBootTest, X86LabelSectorFieldsPartitionTableAndChecksum) {
    sunx86_boot_files(*ctx, make_file("boot", 1000));
    ctx->image_extent = 100;
    sunx86_layout(ctx->sun, ctx->image_extent);
    std::vector<uint8_t> s = label_sector();
    const uint8_t* l = s.data() + 1024;
    EXPECT_EQ(iso_get_lsb32(l + 12), 0x600DDEEEu);
    EXPECT_EQ(iso_get_lsb32(l + 16), 1u);
    EXPECT_EQ(iso_get_lsb16(l + 28), 512u);
    EXPECT_EQ(iso_get_lsb16(l + 30), 16u);
    EXPECT_EQ(c_text(l + 328, 128), "CD-ROM Disc with Sun x86 boot created by quarrow");
    EXPECT_EQ(iso_get_lsb32(l + 456), 2048u);
    EXPECT_EQ(iso_get_lsb32(l + 460), 2048u);
    EXPECT_EQ(iso_get_lsb32(l + 468), 1u);
    EXPECT_EQ(iso_get_lsb32(l + 472), 640u);
    EXPECT_EQ(iso_get_lsb16(l + 476), 1u);
    EXPECT_EQ(iso_get_lsb16(l + 482), 350u);
    EXPECT_EQ(iso_get_lsb16(l + 508), 0xDABEu);
    // Slice 0 at byte 72: tag 2, flags 0x10, after the one ISO 9660 cylinder.
    EXPECT_EQ(iso_get_lsb16(l + 72), 2u);
    EXPECT_EQ(iso_get_lsb16(l + 74), 0x10u);
    EXPECT_EQ(iso_get_lsb32(l + 76), 639u);
    EXPECT_EQ(iso_get_lsb32(l + 80), 640u);
    EXPECT_EQ(sun_label_xor(std::span<const uint8_t, 512>(l, 512)), 0);
    // The PC partition: active, Solaris, from block 1 to the end of the boot image.
    const uint8_t* pc = s.data() + 446;
    EXPECT_EQ(pc[0], 0x80);
    EXPECT_EQ(pc[4], 0x82);
    EXPECT_EQ(iso_get_lsb32(pc + 8), 1u);
    EXPECT_EQ(iso_get_lsb32(pc + 12), 2u * 640 - 1);
    for (size_t i = 16; i < 64; ++i) EXPECT_EQ(pc[i], 0) << i;
    EXPECT_EQ(s[510], 0x55);
    EXPECT_EQ(s[511], 0xAA);
    for (size_t i = 0; i < 446; ++i) ASSERT_EQ(s[i], 0) << i;
    for (size_t i = 1536; i < SECTOR_SIZE; ++i) ASSERT_EQ(s[i], 0) << i;
}

// A 300000-byte image takes one cylinder (640 blocks, 160 sectors) behind the
// ISO 9660 cylinders; a 327681-byte one takes two.
TEST_F(SunBootTest, SparcPartitionsOnWholeCylinders) {
    std::string a = make_file("a", 300000), b = make_file("b", 327681);
    sparc_boot_files(*ctx, a + ",," + b);
    ctx->image_extent = 161;  // two ISO 9660 cylinders
    EXPECT_EQ(sparc_layout(ctx->sun, ctx->image_extent), 2u * 160 - 161 + 160 + 320);
    expect_sparc(*ctx, 0, {4, 0x10, 0, 2 * 640});
    expect_sparc(*ctx, 1, {2, 0x10, 2, 640});
    expect_sparc(*ctx, 2, {0, 0, 0, 0});
    expect_sparc(*ctx, 3, {2, 0x10, 3, 2 * 640});
    for (int i = 4; i < 8; ++i) expect_sparc(*ctx, i, {0, 0, 0, 0});
}

// "..." lets every later partition describe the area of the one before it;
// only the partitions before it are written.
TEST_F(SunBootTest, SparcRepeatEntryCopiesThePreviousPartition) {
    sparc_boot_files(*ctx, make_file("a", 300000) + ",...");
    ctx->image_extent = 160;
    EXPECT_EQ(sparc_layout(ctx->sun, ctx->image_extent), 160u);
    expect_sparc(*ctx, 0, {4, 0x10, 0, 640});
    for (int i = 1; i < 8; ++i) expect_sparc(*ctx, i, {2, 0x10, 1, 640});
}

// x, two empty entries and y: x in slice 0, y in slice 3, behind the ISO 9660
// data; slices start at the PC partition, one block into the disk.
TEST_F(SunBootTest, X86SlicesBehindTheData) {
    std::string x = make_file("x", 300000), y = make_file("y", 700000);
    sunx86_boot_files(*ctx, x + ",,," + y);
    ctx->image_extent = 300;  // two ISO 9660 cylinders: 1280 blocks
    EXPECT_EQ(sunx86_layout(ctx->sun, ctx->image_extent), 320u - 300 + (640 + 1920) / 4);
    expect_x86(*ctx, 0, {2, 0x10, 1280 - 1, 640});
    expect_x86(*ctx, 1, {4, 0x10, 0, 1280});
    expect_x86(*ctx, 2, {0, 0, 0, 1280 + 640 + 1920});
    expect_x86(*ctx, 3, {4, 0x10, 1280 + 640 - 1, 1920});
    for (int i = 4; i < 16; ++i) expect_x86(*ctx, i, {0, 0, 0, 0});
    const pc_partition_entry& e = ctx->sun.pc.entries[0];
    EXPECT_EQ(iso_get_lsb32(e.start_block), 1u);
    EXPECT_EQ(iso_get_lsb32(e.block_count), 1280u + 640 + 1920 - 1);
}

TEST_F(SunBootTest, X86WithoutImagesDescribesTheDataOnly) {
    sunx86_boot_files(*ctx, "");
    ctx->image_extent = 160;
    EXPECT_EQ(sunx86_layout(ctx->sun, ctx->image_extent), 0u);
    expect_x86(*ctx, 0, {2, 0x10, 639, 0});
    expect_x86(*ctx, 1, {4, 0x10, 0, 640});
    expect_x86(*ctx, 2, {0, 0, 0, 640});
}

TEST_F(SunBootTest, BadListsAndImagesEndTheRun) {
    std::string f = make_file("f", 10);
    struct {
        void (*call)(boot_context&, const std::string&);
        std::string list;
        std::string message;
    } cases[] = {
        {sparc_boot_files, f + "," + f + "," + f + "," + f + "," + f + "," + f + "," + f + "," + f,
         "Too many boot partitions.\n"},
        {sunx86_boot_files, f + ",,," + f + "," + f + "," + f + "," + f + "," + f + "," + f,
         "Too many boot partitions.\n"},
        {sunx86_boot_files, f + "," + f, "Partition 1 may not have a filename.\n"},
        {sunx86_boot_files, ",," + f, "Partition 2 may not have a filename.\n"},
        {sparc_boot_files, f + "," + (dir / "missing").string(),
         "No such file or directory. Cannot access '" + (dir / "missing").string() + "'.\n"},
        {sparc_boot_files, dir.string(), "Is a directory. Cannot access '" + dir.string() + "'.\n"},
    };
    for (const auto& c : cases) {
        ctx = std::make_unique<run_context>(settings);
        auto [status, err] = fatal_of(c.call, c.list);
        EXPECT_NE(status, 0) << c.list;
        EXPECT_EQ(err, "quarrow: " + c.message) << c.list;
    }
    // Seven sparc and eight x86 entries are allowed.
    ctx = std::make_unique<run_context>(settings);
    EXPECT_NO_THROW(sparc_boot_files(*ctx, f + "," + f + "," + f + "," + f + "," + f + "," + f + "," + f));
    ctx = std::make_unique<run_context>(settings);
    EXPECT_NO_THROW(sunx86_boot_files(*ctx, f + ",,," + f + "," + f + "," + f + "," + f + "," + f));
}

// An empty text leaves the default; a long one is cut to 127 bytes and ends
// with a NUL; the checksum covers the text.
TEST_F(SunBootTest, LabelTexts) {
    struct {
        std::string given, shown;
    } cases[] = {
        {"", "CD-ROM Disc with Sun sparc boot created by quarrow"},
        {"my disc", "my disc"},
        {std::string(200, 'L'), std::string(127, 'L')},
    };
    for (const auto& c : cases) {
        ctx = std::make_unique<run_context>(settings);
        sparc_boot_files(*ctx, "");
        sparc_label_text(*ctx, c.given);
        ctx->image_extent = 20;
        sparc_layout(ctx->sun, ctx->image_extent);
        std::vector<uint8_t> s = label_sector();
        EXPECT_EQ(c_text(s.data(), 128), c.shown);
        EXPECT_EQ(s[127], 0);
        EXPECT_EQ(sun_label_xor(std::span<const uint8_t, 512>(s.data(), 512)), 0);
    }
    ctx = std::make_unique<run_context>(settings);
    sunx86_boot_files(*ctx, "");
    sunx86_label_text(*ctx, std::string(200, 'x'));
    sunx86_layout(ctx->sun, ctx->image_extent);
    std::vector<uint8_t> s = label_sector();
    EXPECT_EQ(c_text(s.data() + 1024 + 328, 128), std::string(127, 'x'));
}

// With -generic-boot the label sector is the file's first 2048 bytes with
// the label laid over them.
TEST_F(SunBootTest, LabelSectorOverGenericBoot) {
    std::string g = make_file("generic", 40000);
    settings.generic_boot = g;
    std::ifstream in(g, std::ios::binary);
    std::vector<uint8_t> head(SECTOR_SIZE);
    in.read(reinterpret_cast<char*>(head.data()), SECTOR_SIZE);

    sunx86_boot_files(*ctx, "");
    sunx86_layout(ctx->sun, ctx->image_extent);
    std::vector<uint8_t> s = label_sector();
    EXPECT_TRUE(std::equal(s.begin(), s.begin() + 446, head.begin()));
    EXPECT_TRUE(std::equal(s.begin() + 512, s.begin() + 1024, head.begin() + 512));
    EXPECT_TRUE(std::equal(s.begin() + 1536, s.end(), head.begin() + 1536));
    EXPECT_EQ(s[510], 0x55);
    EXPECT_EQ(sun_label_xor(std::span<const uint8_t, 512>(s.data() + 1024, 512)), 0);

    ctx = std::make_unique<run_context>(settings);
    sparc_boot_files(*ctx, "");
    sparc_layout(ctx->sun, ctx->image_extent);
    s = label_sector();
    EXPECT_TRUE(std::equal(s.begin() + 512, s.end(), head.begin() + 512));
    EXPECT_EQ(sun_label_xor(std::span<const uint8_t, 512>(s.data(), 512)), 0);
}

// The label and the generic boot area open the system area; the boot
// partitions follow the data on a multiple of 16 sectors and come before the
// final padding, which is left out with -no-pad.
TEST_F(SunBootTest, ChainPlacesTheBootFragments) {
    std::string a = make_file("a", 300000);
    for (bool pad : {true, false}) {
        ctx = std::make_unique<run_context>(settings);
        clear_fragment_chain(*ctx);
        settings.pad_output = pad;
        settings.generic_boot = make_file("g", 100);
        settings.sparc_boot = a;
        apply_sun_boot_settings(*ctx);
        assemble_chain(*ctx);
        std::vector<std::string> names, closing;
        ctx->image_extent = 170;  // two ISO 9660 cylinders, 176 with the padding to 16
        for (out_fragment* f = fragment_chain(*ctx); f; f = f->next) {
            names.push_back(f->name);
            if (!f->closing) continue;
            closing.push_back(f->name);
            if (f->reserve) f->reserve(*ctx, ctx->image_extent);
        }
        ASSERT_GE(names.size(), 3u);
        EXPECT_EQ(names[0], "Sun Disk Label");
        EXPECT_EQ(names[1], "Generic Boot");
        EXPECT_EQ(names[2], "Initial Padbock");
        if (pad) {
            EXPECT_EQ(closing,
                      (std::vector<std::string>{"Intermediate Padblock", "Sun Boot", "Ending Padblock"}));
            EXPECT_EQ(ctx->image_extent, 2u * 160 + 160 + 150);
        } else {
            EXPECT_EQ(closing, (std::vector<std::string>{"Sun Boot"}));
            EXPECT_EQ(ctx->image_extent, 2u * 160 + 160);
        }
    }
    clear_fragment_chain(*ctx);
}

// The label must be the session's first sector; the generic boot area may
// follow it and ends the system area at sector 16 of the session.
TEST_F(SunBootTest, SystemAreaFragmentsStartAtTheSession) {
    ctx->new_session_sector = 1000;
    ctx->image_extent = 1000;
    const out_fragment label = sun_label_part(ctx->sun);
    const out_fragment generic = generic_boot_part(ctx->sun);
    label.reserve(*ctx, 1000);
    EXPECT_EQ(ctx->image_extent, 1001u);
    generic.reserve(*ctx, 1001);
    EXPECT_EQ(ctx->image_extent, 1016u);
    struct {
        const out_fragment& fragment;
        uint32_t start;
        std::string message;
    } cases[] = {
        {label, 1001, "Cannot create sparc boot on offset != 0.\n"},
        {generic, 1002, "Cannot create generic boot on offset != 0.\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_THROW(c.fragment.reserve(*ctx, c.start), fatal_exit);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "quarrow: " + c.message);
    }
}

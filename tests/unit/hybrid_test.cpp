// Hybrid disks: the disk's size in whole 1 MiB cylinders with room for the
// backup GPT, the MBR's CHS and block fields on disks past what CHS (and 32
// bits) can address, and the CRC-32 the GPT carries. Whole images are read
// back by tests/system/test_hybrid_boot.sh.
#include "boot/hybrid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "base/crc32.h"
#include "base/iso_bytes.h"
#include "format/mbr.h"

namespace {

TEST(HybridDisk, SizeIsWholeCylindersWithRoomForTheBackupGpt) {
    struct size_case {
        uint32_t data_sectors;
        bool gpt;
        uint64_t blocks;
    };
    const size_case cases[] = {
        {1, false, 2048},   {512, false, 2048},
        {513, false, 4096}, {503, true, 2048},  // 2012 blocks of data and 33 of the backup GPT fit
        {504, true, 4096},                      // 2016 + 33 do not
        {512, true, 4096},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.data_sectors << (c.gpt ? " with GPT" : ""));
        EXPECT_EQ(hybrid_disk_blocks(c.data_sectors, c.gpt), c.blocks);
    }
}

struct chs {
    unsigned cylinder, head, sector;
};
chs last_chs(const mbr::partition_entry& p) {
    return {unsigned(p.last_sector_cylinder[1]) | (unsigned(p.last_sector_cylinder[0] & 0xC0) << 2),
            p.last_head, unsigned(p.last_sector_cylinder[0] & 0x3F)};
}

TEST(HybridDisk, MbrFieldsOfSmallAndLargeDisks) {
    struct disk_case {
        uint64_t blocks;
        chs end;
        uint32_t count;
    };
    const disk_case cases[] = {
        {2048, {0, 63, 32}, 2048},
        {3 * 2048, {2, 63, 32}, 3 * 2048},
        // Beyond cylinder 1023 CHS says as much as it can; the count still holds.
        {2048 * 3000, {1023, 63, 32}, 2048 * 3000},
        // Beyond 2 TiB the count says as much as it can too.
        {uint64_t(1) << 33, {1023, 63, 32}, 0xFFFFFFFF},
    };
    for (const disk_case& c : cases) {
        SCOPED_TRACE(c.blocks);
        hybrid_disk_plan plan;
        plan.boot_code.fill(0x90);
        plan.bios_image_block = uint64_t(0x12345678) << 8;
        plan.data_blocks = plan.disk_blocks = c.blocks;
        std::vector<uint8_t> head = build_hybrid_head(plan);
        ASSERT_EQ(head.size(), 2048u);
        mbr::master_boot_record m;
        std::memcpy(&m, head.data(), sizeof m);
        EXPECT_EQ(m.boot_code[0], 0x90);
        EXPECT_EQ(m.boot_code[431], 0x90);
        EXPECT_EQ(iso_get_lsb32(&m.boot_code[432]), 0x34567800u);
        EXPECT_EQ(iso_get_lsb32(&m.boot_code[436]), 0x12u);
        const mbr::partition_entry& p = m.table.entries[0];
        EXPECT_EQ(p.status, 0x80);
        EXPECT_EQ(p.type, 0x17);
        EXPECT_EQ(p.first_head, 0);
        EXPECT_EQ(iso_get_lsb16(p.first_sector_cylinder), 1u);
        chs end = last_chs(p);
        EXPECT_EQ(end.cylinder, c.end.cylinder);
        EXPECT_EQ(end.head, c.end.head);
        EXPECT_EQ(end.sector, c.end.sector);
        EXPECT_EQ(iso_get_lsb32(p.start_block), 0u);
        EXPECT_EQ(iso_get_lsb32(p.block_count), c.count);
        for (int i = 1; i < 4; ++i) EXPECT_EQ(m.table.entries[i].type, 0) << i;
        EXPECT_EQ(m.table.signature[0], 0x55);
        EXPECT_EQ(m.table.signature[1], 0xAA);
        EXPECT_TRUE(build_hybrid_tail(plan).empty());
    }
}

TEST(HybridDisk, Crc32OfTheCheckString) {
    std::string_view check = "123456789";
    EXPECT_EQ(crc32({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0xCBF43926u);
    EXPECT_EQ(crc32({}), 0u);
}

}  // namespace

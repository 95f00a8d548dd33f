// ISO 9660 directories on disc: placement, the L and M path tables, directory
// records as written (sector ends, continuation areas) and their warnings.
#include "image/dirtree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "base/settings.h"
#include "boot/context.h"
#include "image/output.h"
#include "test_settings.h"
#include "tree/complete.h"
#include "tree/context.h"
#include "tree/node.h"
#include "tree/scan.h"

namespace {

// Builds small trees by hand, without scanning real files, and captures what the fragments write.
// Tests usually complete the tree, reserve sectors, set written_extent to where output should
// begin, and then emit.
class DirTree : public testing::Test {
  protected:
    // A fresh run context for every test.
    std::unique_ptr<boot_context> ctx = std::make_unique<boot_context>(settings);

    void SetUp() override {
        settings = run_settings{};
        settings.verbose_level = 0;
        ctx->path_table_size = 0;
        ctx->image_extent = ctx->written_extent = ctx->new_session_sector = 0;
        set_program_name("quarrow");
        ctx->root_dir = new_dir_node(*ctx, nullptr, "");
        // The root has no parent directory to list it, so its item is a detached one.
        ctx->root_dir->self_item = new_detached_item(*ctx);
    }
    void TearDown() override { settings = run_settings{}; }

    // Adds an entry to a directory with the same text as source name and ISO name, so tests
    // control record lengths directly: 33 bytes plus the name, padded to an even number.
    dir_item* file(dir_node* in, const std::string& iso) {
        dir_item* item = new_dir_item(*ctx, in);
        item->name = iso;
        item->set_whole_name(in->whole_name + "/" + iso);
        item->iso_record.name.assign(iso);
        return item;
    }
    // A directory needs two objects: the node that holds its children and the item that stands for
    // it in the parent. The directory flag goes on the item's record.
    dir_node* subdir(dir_node* parent, const std::string& iso) {
        dir_node* node = new_dir_node(*ctx, parent, parent->whole_name + "/" + iso);
        node->self_item = file(parent, iso);
        node->self_item->iso_record.header.file_flags = ISO_FLAG_DIRECTORY;
        return node;
    }

    // Runs write into an output on a scratch file and returns the bytes written.
    template <typename F>
    std::vector<uint8_t> written(F write) {
        FILE* scratch = tmpfile();
        image_output out;
        attach_image_output(settings, out, fileno(scratch), false);
        write(out);
        // Buffered output must reach the file before its length is measured.
        image_flush(out);
        std::vector<uint8_t> bytes(lseek(fileno(scratch), 0, SEEK_END));
        // pread takes its own offset, so the position left at the end by lseek does not matter.
        EXPECT_EQ(pread(fileno(scratch), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        fclose(scratch);
        return bytes;
    }

    // Runs the emit of each fragment into a scratch file and returns its bytes.
    std::vector<uint8_t> emit(std::initializer_list<const out_fragment*> fragments) {
        // The fragments share one output and run in the order given, so byte 0 of the result is
        // the sector written_extent held at the start.
        return written([&](image_output& out) {
            for (const out_fragment* f : fragments) f->emit(*ctx, out);
        });
    }

    // Writes directory d as its part does; returns its bytes and, in messages,
    // what the writer printed.
    std::vector<uint8_t> written_directory(dir_node* d, std::string& messages) {
        testing::internal::CaptureStderr();
        std::vector<uint8_t> bytes = written([&](image_output& out) { write_directory(*ctx, d, out); });
        messages = testing::internal::GetCapturedStderr();
        return bytes;
    }
};

TEST_F(DirTree, PlacementAndPathTables) {
    // root { A { C }, B, H (hidden, with a child) }: placed in pre-order,
    // numbered in the path tables by parent, then name.
    dir_node* a = subdir(ctx->root_dir, "A");
    dir_node* c = subdir(a, "C");
    dir_node* b = subdir(ctx->root_dir, "B");
    dir_node* h = subdir(ctx->root_dir, "H");
    dir_node* below_h = subdir(h, "X");
    // The node, its item and the child node are flagged one by one; a hidden directory gets
    // neither a sector nor a path table record.
    h->dir_state |= DIR_NO_ISO;
    h->self_item->item_flags |= ITEM_NO_ISO;
    below_h->dir_state |= DIR_NO_ISO;
    complete_tree(*ctx, ctx->root_dir);
    // Four visible directories, root, A, B and C, take 10 bytes apiece: 8 fixed, a one-byte name
    // and a pad byte.
    EXPECT_EQ(ctx->path_table_size, 40u);

    ctx->image_extent = 18;
    path_table_fragment.reserve(*ctx, ctx->image_extent);
    // 40 bytes: one sector, made even.
    EXPECT_EQ(ctx->path_table_l_location, 18u);
    EXPECT_EQ(ctx->path_table_m_location, 20u);
    EXPECT_EQ(ctx->image_extent, 22u);
    directory_tree_fragment.reserve(*ctx, ctx->image_extent);
    // Pre-order puts C straight after its parent A and before B. The hidden H keeps extent 0.
    EXPECT_EQ(ctx->root_dir->extent, 22u);
    EXPECT_EQ(a->extent, 23u);
    EXPECT_EQ(c->extent, 24u);
    EXPECT_EQ(b->extent, 25u);
    EXPECT_EQ(h->extent, 0u);
    EXPECT_EQ(ctx->image_extent, 26u);
    // Still the number from the pre-order walk. The finalize call below renumbers level by level,
    // so B becomes 3 and C becomes 4.
    EXPECT_EQ(c->path_number, 3u);

    testing::internal::CaptureStderr();
    path_table_fragment.finalize(*ctx);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(b->path_number, 3u);
    EXPECT_EQ(c->path_number, 4u);

    // Output starts where the tables were reserved; 4 table sectors and 4 directories lead from 18
    // to 26.
    ctx->written_extent = 18;
    std::vector<uint8_t> image = emit({&path_table_fragment, &directory_tree_fragment});
    EXPECT_EQ(ctx->written_extent, 26u);
    ASSERT_EQ(image.size(), 8u * 2048);
    // Parents are path table numbers, not sectors. The root is its own parent and has a single
    // zero byte as its name.
    struct {
        uint32_t extent, parent;
        uint8_t id;
    } records[] = {{22, 1, 0}, {23, 1, 'A'}, {25, 1, 'B'}, {24, 2, 'C'}};
    for (size_t i = 0; i < 4; ++i) {
        const uint8_t* l = &image[i * 10];
        // The M table begins two sectors after the L table and holds the same records with
        // big-endian numbers.
        const uint8_t* m = &image[2 * 2048 + i * 10];
        EXPECT_EQ(l[0], 1);
        EXPECT_EQ(l[1], 0);
        EXPECT_EQ(iso_get_lsb32(l + 2), records[i].extent);
        EXPECT_EQ(iso_get_lsb16(l + 6), records[i].parent);
        EXPECT_EQ(l[8], records[i].id);
        EXPECT_EQ(l[9], 0);
        EXPECT_EQ(m[0], 1);
        EXPECT_EQ(iso_get_msb32(m + 2), records[i].extent);
        EXPECT_EQ(iso_get_msb16(m + 6), records[i].parent);
        EXPECT_EQ(m[8], records[i].id);
    }
    // Nothing follows the fourth record, and the sector added to make the table even is blank.
    EXPECT_EQ(image[40], 0);
    EXPECT_EQ(image[2048], 0);
    // The root directory: ".", "..", A, B (H hidden), at sector 22.
    const uint8_t* root = &image[4 * 2048];
    // A dot record is 33 fixed bytes and one name byte, 0 for the directory itself and 1 for its
    // parent. Names therefore begin at offset 33.
    EXPECT_EQ(root[0], 34);
    EXPECT_EQ(root[33], 0);
    EXPECT_EQ(root[34], 34);
    EXPECT_EQ(root[34 + 33], 1);
    EXPECT_EQ(root[68 + 33], 'A');
    EXPECT_EQ(root[68 + 34 + 33], 'B');
    EXPECT_EQ(root[68 + 68], 0);
}

// Sizes are rounded up to whole sectors and then to an even count: 2049 bytes already fill two,
// while 4097 need three and get four.
TEST_F(DirTree, PathTableSectorsAreEven) {
    struct {
        uint32_t bytes, sectors;
    } cases[] = {{0, 0}, {10, 2}, {2048, 2}, {2049, 2}, {4097, 4}, {6144, 4}};
    for (const auto& c : cases) EXPECT_EQ(path_table_sectors(c.bytes), c.sectors) << c.bytes;
}

TEST_F(DirTree, RecordThatWouldReachTheSectorEndMovesOn) {
    dir_node* d = subdir(ctx->root_dir, "D");
    // 68 bytes of dot entries + 8 × 234 + 60 = 2000; then a record of 48.
    for (int i = 0; i < 8; ++i) file(d, "A" + std::to_string(i) + std::string(199, 'X'));
    // The 27-character name makes a 60-byte record, which begins at 68 + 8 * 234 = 1940 and ends
    // at 2000.
    file(d, "B" + std::string(26, 'X'));
    // A 48-byte record would end exactly at 2048. Even that exact fit moves to the next sector.
    file(d, "Z" + std::string(14, 'X'));
    complete_tree(*ctx, ctx->root_dir);
    // The directory size counts the 48 unused bytes at the end of the first sector.
    ASSERT_EQ(d->size, 2048u + 48);
    directory_tree_fragment.reserve(*ctx, ctx->image_extent);
    EXPECT_EQ(ctx->image_extent, 1u + 2);
    ctx->written_extent = d->extent;
    std::string messages;
    std::vector<uint8_t> image = written_directory(d, messages);
    EXPECT_EQ(messages, "");
    ASSERT_GE(image.size(), 4096u);
    EXPECT_EQ(ctx->written_extent, d->extent + 2);
    // The gap must be zero, since a zero length byte tells a reader to go on to the next sector.
    for (size_t i = 2000; i < 2048; ++i) EXPECT_EQ(image[i], 0) << i;
    EXPECT_EQ(image[1940], 60);
    EXPECT_EQ(image[2048], 48);
    EXPECT_EQ(image[2048 + 33], 'Z');
    EXPECT_EQ(image[2048 + 48], 0);
}

// A file over 4294967294 bytes takes one record per extent, consecutive in
// the directory: every extent but the last 0xFFFFF800 bytes and the
// multi-extent flag on all records but the last.
TEST_F(DirTree, FileOverOneExtentTakesConsecutiveRecords) {
    struct size_case {
        int64_t size;
        std::vector<uint32_t> lengths;
    };
    // The lengths add up to the file size: 4294967295 is 0xFFFFF800 + 0x7FF, one byte too many for
    // a single record. The largest case needs two full extents and a remainder.
    for (const size_case& c :
         {size_case{4294967294, {4294967294u}},
          {4294967295, {0xFFFFF800u, 0x7FFu}},
          {9663677000, {0xFFFFF800u, 0xFFFFF800u, uint32_t(9663677000 - 2 * int64_t{0xFFFFF800})}}}) {
        // Gives every size a new root and zeroed sector counters; otherwise the directories of
        // earlier sizes would remain in the tree.
        SetUp();
        dir_node* d = subdir(ctx->root_dir, "D");
        dir_item* big = file(d, "BIG.BIN;1");
        big->data_size = c.size;
        // The 32-bit field cannot hold the larger sizes, so the lengths expected below have to
        // come from data_size.
        big->iso_record.header.data_length.set(static_cast<uint32_t>(c.size));  // as the scan sets it
        file(d, "C.TXT;1");
        complete_tree(*ctx, ctx->root_dir);
        size_t records = c.lengths.size();
        // Two dot records, 33 + 9 = 42 bytes for every extent of BIG.BIN;1, and 33 + 7 = 40 for
        // C.TXT;1.
        ASSERT_EQ(d->size, 68u + 42 * records + 40) << c.size;
        big->iso_record.header.extent_location.set(100);
        directory_tree_fragment.reserve(*ctx, ctx->image_extent);
        ctx->written_extent = d->extent;
        std::string messages;
        std::vector<uint8_t> image = written_directory(d, messages);
        EXPECT_EQ(messages, "");
        ASSERT_GE(image.size(), 2048u);
        size_t at = 68;
        for (size_t k = 0; k < records; ++k, at += 42) {
            auto h = iso9660::directory_record_header::read(&image[at]);
            EXPECT_EQ(h.length, 42);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[at + 33]), 9), "BIG.BIN;1");
            // A full extent is a whole number of sectors, 0xFFFFF800 / 2048 = 2097151, so the
            // second one starts at 100 + 2097151.
            EXPECT_EQ(h.extent_location.get(), 100 + k * (0xFFFFF800u / 2048)) << c.size << " extent " << k;
            EXPECT_EQ(h.data_length.get(), c.lengths[k]) << c.size << " extent " << k;
            EXPECT_EQ(h.has(iso9660::file_flag::multi_extent), k + 1 < records) << c.size << " extent " << k;
        }
        EXPECT_EQ(image[at + 33], 'C');
    }
}

TEST_F(DirTree, WrongSizeIsReportedAndContinuationAreasFollowTheDirectory) {
    settings.rock_ridge = 1;
    dir_node* d = subdir(ctx->root_dir, "D");
    dir_item* f = file(d, "F.;1");
    // A CE entry in the record; its 100 bytes go to the continuation area.
    std::vector<uint8_t> su(28 + 100, 0);
    // The entry is 28 bytes long, version 1. Its location and offset stay zero here, and just the
    // length of the continuation, 100, is filled in at byte 20.
    su[0] = 'C', su[1] = 'E', su[2] = 28, su[3] = 1;
    iso_put_both32(&su[20], 100);
    for (int i = 0; i < 100; ++i) su[28 + i] = static_cast<uint8_t>(i + 1);
    f->su_data = su;
    // The first 28 bytes belong in the directory record; the remaining 100 of the 128 go to the
    // continuation area.
    f->su_size = 28;
    f->su_total_size = 128;
    complete_tree(*ctx, ctx->root_dir);
    EXPECT_EQ(d->continuation_bytes, 100u);
    directory_tree_fragment.reserve(*ctx, ctx->image_extent);
    // One sector each for the root, D and D's continuation area.
    EXPECT_EQ(ctx->image_extent, 1u + 1 + 1);

    // The real length is 68 for the dot records plus 66 for the file, 134. The writer reports the
    // mismatch but still writes the directory and its continuation area.
    d->size += 2;  // what the writer lays out no longer matches
    ctx->written_extent = d->extent;
    std::string messages;
    std::vector<uint8_t> image = written_directory(d, messages);
    EXPECT_EQ(messages, "quarrow: Unexpected directory length 136 expected: 134 'D'\n");
    ASSERT_GE(image.size(), 4096u);
    EXPECT_EQ(ctx->written_extent, d->extent + 2);
    EXPECT_EQ(ctx->rock_ridge_bytes, 128u);

    const uint8_t* record = &image[68];
    ASSERT_EQ(record[0], 33 + 4 + 1 + 28);
    const uint8_t* ce = record + 38;
    EXPECT_EQ(ce[0], 'C');
    // The writer filled in the location: the sector right after D's single directory sector.
    EXPECT_EQ(iso_get_both32(ce + 4), d->extent + 1);
    EXPECT_EQ(iso_get_msb32(ce + 8), d->extent + 1);
    EXPECT_EQ(iso_get_both32(ce + 12), 0u);
    EXPECT_EQ(image[2048], 1);
    EXPECT_EQ(image[2048 + 99], 100);
    EXPECT_EQ(image[2048 + 100], 0);
}

// A directory that already has an extent is passed over and uses up no sector, so B directly
// follows the root at 31.
TEST_F(DirTree, PlacedDirectoryKeepsItsExtent) {
    dir_node* a = subdir(ctx->root_dir, "A");
    dir_node* b = subdir(ctx->root_dir, "B");
    complete_tree(*ctx, ctx->root_dir);
    a->extent = 5;
    ctx->image_extent = 30;
    directory_tree_fragment.reserve(*ctx, ctx->image_extent);
    EXPECT_EQ(ctx->root_dir->extent, 30u);
    EXPECT_EQ(a->extent, 5u);
    EXPECT_EQ(b->extent, 31u);
    EXPECT_EQ(ctx->image_extent, 32u);
}

TEST_F(DirTree, RelocatedDirectoryIsAChildOfTheRelocationDirectory) {
    settings.reloc_depth = 1;
    // root/A/B/DEEP: DEEP sits below a parent deeper than the limit.
    dir_node* a = subdir(ctx->root_dir, "A");
    dir_node* b = subdir(a, "B");
    // The placeholder keeps DEEP's old position in B, while the directory itself is attached to
    // the relocation directory.
    dir_item* placeholder = file(b, "DEEP.;1");
    placeholder->item_flags |= ITEM_RELOC_PLACEHOLDER;
    make_reloc_dir(*ctx);
    dir_node* deep = new_dir_node(*ctx, ctx->reloc_dir, "./A/B/DEEP");
    deep->self_item = file(ctx->reloc_dir, "DEEP");
    deep->self_item->iso_record.header.file_flags = ISO_FLAG_DIRECTORY;
    deep->self_item->set_moved_from(placeholder);
    // The item refers back to B, yet the path table must name the relocation directory as the
    // parent.
    deep->self_item->parent_dir = b;
    complete_tree(*ctx, ctx->root_dir);
    ctx->image_extent = 20;
    path_table_fragment.reserve(*ctx, ctx->image_extent);
    directory_tree_fragment.reserve(*ctx, ctx->image_extent);
    path_table_fragment.finalize(*ctx);
    // Path table: root 1, A 2, RR_MOVED 3 (both under the root), B 4, DEEP 5.
    EXPECT_EQ(a->path_number, 2u);
    EXPECT_EQ(ctx->reloc_dir->path_number, 3u);
    EXPECT_EQ(b->path_number, 4u);
    EXPECT_EQ(deep->path_number, 5u);
    ctx->written_extent = 20;
    std::vector<uint8_t> image = emit({&path_table_fragment});
    // Records of 10, 10, 16 and 10 bytes: DEEP's parent is RR_MOVED.
    const uint8_t* rec = &image[10 + 10 + 16 + 10];
    EXPECT_EQ(rec[0], 4);
    EXPECT_EQ(iso_get_lsb16(rec + 6), 3u);
    EXPECT_EQ(iso_get_lsb32(rec + 2), deep->extent);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + 8), 4), "DEEP");
}

TEST_F(DirTree, TooManyDirectoriesForPathTables) {
    // 256 directories of 256 each: the last of them is numbered 65793, and
    // its child's record names that parent.
    auto named = [this](dir_node* parent, char letter, int i) {
        char name[8];
        snprintf(name, sizeof name, "%c%03d", letter, i);
        dir_node* d = subdir(parent, name);
        // complete_tree is not run in this test, so the name length is set by hand.
        d->self_item->iso_record.header.file_id_length = 4;
        return d;
    };
    dir_node* last = nullptr;
    for (int i = 0; i < 256; ++i) {
        dir_node* mid = named(ctx->root_dir, 'D', i);
        for (int j = 0; j < 256; ++j) last = named(mid, 'E', j);
    }
    // The root is 1, the middle level ends at 257 and the lowest at 257 + 65536 = 65793. A parent
    // number has 16 bits in the table, so this child's record cannot hold it.
    named(last, 'X', 0);
    directory_tree_fragment.reserve(*ctx, ctx->image_extent);
    testing::internal::CaptureStderr();
    EXPECT_THROW(path_table_fragment.finalize(*ctx), fatal_exit);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarrow: Unable to generate sane path tables - too many directories (65793)\n");
}

TEST_F(DirTree, CleanupListsTheTreeAndReleasesEntries) {
    settings.verbose_level = 3;
    dir_node* a = subdir(ctx->root_dir, "A");
    complete_tree(*ctx, ctx->root_dir);
    ctx->image_extent = 20;
    directory_tree_fragment.reserve(*ctx, ctx->image_extent);
    testing::internal::CaptureStderr();
    // At this verbosity the reserve step prints extent, size and path. The root's 102 bytes are
    // the dot records plus A's 34.
    dir_cleanup_fragment.reserve(*ctx, ctx->image_extent);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "  20   102 \n  21    68 A\n");
    // Releasing the entries is left to emit. The nodes themselves remain, so their entry lists can
    // still be checked.
    emit({&dir_cleanup_fragment});
    EXPECT_EQ(ctx->root_dir->entries, nullptr);
    EXPECT_EQ(a->entries, nullptr);
}

}  // namespace

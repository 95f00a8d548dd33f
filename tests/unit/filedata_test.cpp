// File data placement (pre-order, shared data, weights) and copying (shrunk,
// grown, unreadable and vanished sources, XA unit ends, progress lines).
#include "image/filedata.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "base/settings.h"
#include "driver/run_context.h"
#include "image/output.h"
#include "image_state.h"
#include "test_settings.h"
#include "tree/hash.h"
#include "tree/node.h"

namespace fs = std::filesystem;

namespace {

// Reads the file in binary up to its end. A file that cannot be opened gives an empty vector,
// because both stream iterators then compare equal at once.
std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Multiplying by 13 alone repeats after 256 bytes, so i / 4096 raises each later 4 KiB block by
// one. With seed 1, byte 0 is 1 and byte 4096 is 2, which makes data from a neighbouring block
// show up as a mismatch. Different seeds tell the files of one test apart.
std::vector<uint8_t> pattern(size_t bytes, int seed = 1) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 13 + seed + i / 4096);
    return data;
}

// Replaces what the file held before. The stream is a temporary that closes at the end of the
// statement, so the bytes can be read back by the next one.
void write_bytes(const fs::path& p, const std::vector<uint8_t>& data) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

// Takes the value from the ISO directory record, which is kept apart from the item's own
// start_sector; the tests compare the two where both must agree.
uint32_t extent_of(const dir_item* e) { return e->iso_record.header.extent_location.get(); }
uint32_t length_of(const dir_item* e) { return e->iso_record.header.data_length.get(); }

class FileDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset();
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/quarrow_files_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        reset();
        fs::remove_all(dir);
    }
    // Replaces the whole run context. Nodes have to be created after this call, since the old
    // context is destroyed once the new one is assigned.
    void reset() { ctx = test_support::fresh_image_run(); }
    std::unique_ptr<run_context> ctx;
    // A directory with its dot entries, placed at extent with size bytes.
    dir_node* make_dir(dir_node* parent, const std::string& name, uint32_t extent, uint32_t size) {
        // The root gets an empty path, so its children become "/a" or "/sub" and theirs "/sub/c".
        dir_node* d = new_dir_node(*ctx, parent, parent ? parent->whole_name + "/" + name : "");
        d->extent = extent;
        d->size = size;
        if (parent) {
            // self_item is the entry that stands for this directory in its parent's list. A root
            // has no parent and keeps none.
            d->self_item = add(parent, name, 0, IDENT_NONE);
            d->self_item->iso_record.header.file_flags = ISO_FLAG_DIRECTORY;
        }
        // The dot entries go in before any file, so entries is "." and entries->next is "..", an
        // order the placement test relies on.
        for (const char* dot : {".", ".."})
            add(d, dot, 0, IDENT_NONE)->iso_record.header.file_flags = ISO_FLAG_DIRECTORY;
        return d;
    }
    // Appends an entry to dir's list (completion order).
    dir_item* add(dir_node* d, const std::string& name, int64_t size, uint64_t inode, int32_t weight = 0) {
        dir_item* e = new_detached_item(*ctx);
        e->parent_dir = d;
        e->name = name;
        e->set_whole_name(d->whole_name + "/" + name);
        e->data_size = size;
        e->inode = inode;
        // Entries with a real inode share device 1, so giving two of them the same inode makes
        // them hard links to each other. IDENT_NONE stays without an identity in both fields.
        e->device = inode == IDENT_NONE ? IDENT_NONE : 1;
        e->set_sort_weight(weight);
        // Walks the links themselves and not the items, so an empty list needs no special case:
        // tail then still points at d->entries.
        dir_item** tail = &d->entries;
        while (*tail) tail = &(*tail)->next;
        *tail = e;
        return e;
    }
    // Copies a file through a fresh output and returns the image bytes.
    std::vector<uint8_t> copy_through(const fs::path& src, int64_t size, int* status, std::string* err) {
        settings.output_name = (dir / "out.img").string();
        image_output out;
        open_image_output(settings, out);
        testing::internal::CaptureStderr();
        *status = 0;
        try {
            // Copying and closing are both inside the try, so a fatal error from either one is
            // reported through status.
            copy_file(*ctx, src.string(), size, out, 0);
            close_image_output(out);
        } catch (const fatal_exit& e) {
            *status = e.status;
            // A fatal copy skips the close, so what is still buffered is pushed out before the
            // image is read back.
            image_flush(out);
        }
        *err = testing::internal::GetCapturedStderr();
        return read_file(dir / "out.img");
    }
    fs::path dir;
};

// Files of a directory are placed before those of its subdirectories: b follows a although sub was
// added between them. From sector 30, a (3000 bytes) takes 30 and 31, b takes 32 and c takes 33.
// An empty file takes no sector and gets the next free one, even when no data follows, as with z
// at 34.
TEST_F(FileDataTest, DataFollowsThePreOrderAndEmptyFilesPointAtTheNextData) {
    dir_node* root = make_dir(nullptr, "", 20, 100);
    ctx->root_dir = root;
    dir_item* a = add(root, "a", 3000, 10);
    dir_item* empty = add(root, "empty", 0, 11);
    dir_node* sub = make_dir(root, "sub", 21, 2100);
    dir_item* b = add(root, "b", 1, 12);
    dir_item* c = add(sub, "c", 2048, 13);
    dir_item* tail_empty = add(sub, "z", 0, 14);
    ctx->image_extent = 30;
    assign_data_sectors(*ctx, ctx->root_dir);

    EXPECT_EQ(extent_of(a), 30u);
    EXPECT_EQ(extent_of(empty), 32u);
    EXPECT_EQ(length_of(empty), 0u);
    EXPECT_EQ(extent_of(b), 32u);
    EXPECT_EQ(extent_of(c), 33u);
    EXPECT_EQ(extent_of(tail_empty), 34u);
    EXPECT_EQ(ctx->image_extent, 34u);
    // Directory entries and their dot entries point at the directory, in whole sectors.
    EXPECT_EQ(extent_of(sub->self_item), 21u);
    // 2100 bytes round up to two sectors in the record, while the root's 100 bytes become 2048.
    EXPECT_EQ(length_of(sub->self_item), 4096u);
    EXPECT_EQ(extent_of(sub->entries), 21u);        // sub's "."
    EXPECT_EQ(extent_of(sub->entries->next), 20u);  // sub's ".."
    EXPECT_EQ(length_of(sub->entries->next), 2048u);
    // The expected total takes sub at its rounded 4096 bytes but the root at its bare 100.
    EXPECT_EQ(ctx->directory_bytes, 4096 + 100);
    // Only a, b and c are queued; the two empty files have nothing to write. The assertion also
    // guards the index used next.
    ASSERT_EQ(pending_writes(*ctx).size(), 3u);
    EXPECT_EQ(pending_writes(*ctx)[2].source_path(), "/sub/c");
}

// Both rounds use the same tree. Unsorted, b takes sector 30 and a takes 31 and 32, and the link's
// weight of 10 changes nothing even though the sort is called. Sorted, the shared data goes first,
// at 30 and 31, and b moves to 32. The total of three sectors is the same either way.
TEST_F(FileDataTest, HardLinksShareOneExtentAlsoAfterTheWeightSort) {
    for (bool sorted : {false, true}) {
        reset();
        ctx->sort_rules = sorted;
        ctx->root_dir = make_dir(nullptr, "", 20, 100);
        dir_item* b = add(ctx->root_dir, "b", 100, 7);
        dir_item* a = add(ctx->root_dir, "a", 3000, 5);
        dir_item* a_link = add(ctx->root_dir, "a_link", 3000, 5, 10);
        ctx->image_extent = 30;
        assign_data_sectors(*ctx, ctx->root_dir);
        sort_pending_writes(*ctx);

        ASSERT_EQ(pending_writes(*ctx).size(), 2u) << "one copy of the shared data";
        EXPECT_EQ(extent_of(a_link), extent_of(a));
        EXPECT_EQ(length_of(a_link), 3000u);
        EXPECT_EQ(ctx->image_extent, 33u);
        if (sorted) {
            // The link's weight moves the shared data in front of b, and both names follow it.
            EXPECT_EQ(extent_of(a), 30u);
            // The sector is held in the ISO record, in the item and in the pending write. A move
            // has to update all three, or the directory would point away from the data.
            EXPECT_EQ(a->start_sector, 30u);
            EXPECT_EQ(extent_of(b), 32u);
            // The queued write belongs to a, the first name met, although the weight that moved it
            // came from a_link.
            EXPECT_EQ(pending_writes(*ctx)[0].item, a);
            EXPECT_EQ(pending_writes(*ctx)[0].data_sector, 30u);
        } else {
            EXPECT_EQ(extent_of(b), 30u);
            EXPECT_EQ(extent_of(a), 31u);
        }
    }
}

TEST_F(FileDataTest, EqualWeightsKeepTheUnsortedOrder) {
    ctx->sort_rules = true;
    ctx->root_dir = make_dir(nullptr, "", 20, 100);
    std::vector<dir_item*> files;
    // Each file is one sector longer than the one before, giving starts at 30, 31, 33, 36 and 40.
    // Any change of order would therefore shift an extent.
    for (int i = 0; i < 5; ++i)
        files.push_back(add(ctx->root_dir, "f" + std::to_string(i), 2048 * (i + 1), 40 + i, 3));
    ctx->image_extent = 30;
    assign_data_sectors(*ctx, ctx->root_dir);
    sort_pending_writes(*ctx);
    uint32_t s = 30;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(extent_of(files[i]), s);
        s += i + 1;
    }
}

TEST_F(FileDataTest, DirectoryEntryWithoutItsDirectoryIsFatal) {
    ctx->root_dir = make_dir(nullptr, "", 20, 100);
    // Has the directory flag, but no directory node was made for it, unlike the entries from
    // make_dir.
    add(ctx->root_dir, "lost", 0, IDENT_NONE)->iso_record.header.file_flags = ISO_FLAG_DIRECTORY;
    testing::internal::CaptureStderr();
    EXPECT_THROW(assign_data_sectors(*ctx, ctx->root_dir), fatal_exit);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarrow: Fatal goof - could not find dir entry for 'lost'\n");
}

TEST_F(FileDataTest, CopiesWholeSectorsOfWhatTheScanSaw) {
    struct copy_case {
        const char* what;
        size_t actual;     // bytes in the file when it is copied
        int64_t recorded;  // size seen by the scan
    };
    // The sizes lie around sector, 32 KiB unit and 1 MiB transfer boundaries. Where the recorded
    // size ends exactly on a boundary, as with 4096 against 4097, the scanned bytes are read in
    // full without meeting the extra one, so growth has to be noticed separately.
    const copy_case cases[] = {
        {"one byte", 1, 1},
        {"two units", 32769, 32769},
        {"several transfers", 3 * 1048576 + 5, 3 * 1048576 + 5},
        {"shrunk within its last unit", 100, 5000},
        {"shrunk by more than a unit", 40000, 100000},
        {"emptied", 0, 5000},
        {"shrunk into the transfer before", 1000000, 1100000},
        {"grown", 10000, 5000},
        {"grown from whole sectors", 4097, 4096},
        {"grown by a transfer", 2 * 1048576 + 7, 1048576 + 7},
        // Transfers of half a MiB and more go from the source into the image
        // inside the kernel, all but their last partial sector.
        {"shrunk within a transfer the kernel moves", 600000, 700000},
        {"shrunk into the last sector of such a transfer", 1048576 - 150, 1048576 - 100},
        {"grown within the last sector of such a transfer", 1048576 - 50, 1048576 - 100},
        {"grown from whole transfers", 2 * 1048576 + 1, 2 * 1048576},
    };
    // The context is shared by all cases, so the counter adds up: 11 of the 14 cases differ in
    // size, and the closing message must name that number.
    uint32_t changed = 0;
    for (const auto& c : cases) {
        auto data = pattern(c.actual);
        write_bytes(dir / "src", data);
        ctx->written_extent = 0;
        int status;
        std::string err;
        auto img = copy_through(dir / "src", c.recorded, &status, &err);
        size_t sectors = (c.recorded + 2047) / 2048;
        // A changed size does not stop the copy; the failure is held back until finish_file_data.
        EXPECT_EQ(status, 0) << c.what;
        if (static_cast<int64_t>(c.actual) == c.recorded) {
            EXPECT_EQ(err, "") << c.what;
        } else {
            ++changed;
            EXPECT_EQ(err, "quarrow: File " + (dir / "src").string() + " changed while being read (" +
                               std::to_string(c.recorded) + " bytes when scanned, " +
                               std::to_string(c.actual) +
                               " when copied); the image holds the scanned size.\n")
                << c.what;
        }
        EXPECT_EQ(ctx->file_data.changed_sources, changed) << c.what;
        // The scanned size, cut or padded with zeros, in as many sectors.
        ASSERT_EQ(img.size(), sectors * 2048) << c.what;
        EXPECT_EQ(ctx->written_extent, sectors) << c.what;
        // For 5000 recorded bytes the image has 6144. If the source shrank to 100, the other 6044
        // are zeros; if it grew to 10000, the 1144 after the scanned size must be zeros too, not
        // the file's further data.
        size_t kept = std::min<size_t>(c.actual, c.recorded);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + kept, img.begin())) << c.what;
        EXPECT_TRUE(std::all_of(img.begin() + kept, img.end(), [](uint8_t b) { return b == 0; })) << c.what;
    }

    // The image is complete and kept, but the run fails.
    testing::internal::CaptureStderr();
    try {
        finish_file_data(*ctx);
        ADD_FAILURE() << "changed sources did not fail the run";
    } catch (const fatal_exit& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarrow: " + std::to_string(changed) +
                  " file(s) changed while being read; the image holds their sizes when scanned.\n");
}

TEST_F(FileDataTest, DataTheKernelMovesKeepsItsPlaceAmongBufferedWrites) {
    // Small writes wait in the output's buffer; a large copy must not pass them.
    auto big = pattern(3 * 1048576 + 5, 2);
    auto small = pattern(3000, 3);
    write_bytes(dir / "big", big);
    write_bytes(dir / "small", small);
    settings.output_name = (dir / "out.img").string();
    {
        image_output out;
        open_image_output(settings, out);
        auto lead = pattern(3 * 2048, 4);
        image_write(lead.data(), 2048, 3, out, true);
        copy_file(*ctx, (dir / "small").string(), 3000, out, 0);
        copy_file(*ctx, (dir / "big").string(), static_cast<int64_t>(big.size()), out, 0);
        // Written again after the large copy, to show that buffered output carries on behind the
        // data the kernel moved.
        copy_file(*ctx, (dir / "small").string(), 3000, out, 0);
        // A fork read from an offset in its file.
        copy_file(*ctx, (dir / "big").string(), 1048576, out, 1000);
        close_image_output(out);
        std::vector<uint8_t> expected = lead;
        // Builds the expected image by the same rule as the copy: append the bytes, then fill up
        // to a whole sector, so 3000 bytes take 4096. It relies on expected ending on a sector
        // boundary, which lead does with its three sectors.
        auto append = [&expected](const std::vector<uint8_t>& data, size_t from, size_t n) {
            expected.insert(expected.end(), data.begin() + from, data.begin() + from + n);
            expected.resize((expected.size() + 2047) / 2048 * 2048, 0);
        };
        append(small, 0, small.size());
        append(big, 0, big.size());
        append(small, 0, small.size());
        append(big, 1000, 1048576);
        EXPECT_EQ(read_file(dir / "out.img"), expected);
    }
}

TEST_F(FileDataTest, SourcesThatVanishOrCannotBeReadEndTheRun) {
    int status;
    std::string err;
    copy_through(dir / "missing", 10, &status, &err);
    EXPECT_EQ(status, ENOENT);
    EXPECT_EQ(err, "quarrow: " + error_text(ENOENT) + ". cannot open '" + (dir / "missing").string() + "'\n");

    // Replaced by a directory: it opens, but every read fails.
    fs::create_directory(dir / "now_a_dir");
    copy_through(dir / "now_a_dir", 5000, &status, &err);
    EXPECT_EQ(status, EISDIR);
    EXPECT_EQ(err, "quarrow: " + error_text(EISDIR) + ". cannot read from '" + (dir / "now_a_dir").string() +
                       "'\n");
    // An unreadable source ends its copy at once and is not counted as changed, so
    // finish_file_data has nothing to report.
    EXPECT_EQ(ctx->file_data.changed_sources, 0u);
    EXPECT_NO_THROW(finish_file_data(*ctx));
}

TEST_F(FileDataTest, XaMarksOnlyTheLastSectorOfAFile) {
    settings.sector_type = 2056;
    write_bytes(dir / "src", pattern(32769));
    int status;
    std::string err;
    auto img = copy_through(dir / "src", 32769, &status, &err);
    ASSERT_EQ(img.size(), 17u * 2056);
    // 32769 bytes fill one 16-sector unit and one byte more. Sector 15 ends the first unit but not
    // the file, so it must stay 0x08. The last sector adds 0x80 and 0x01, XA's end-of-file and
    // end-of-record bits, to the data bit, giving 0x89.
    for (size_t s = 0; s < 17; ++s) EXPECT_EQ(img[s * 2056 + 2], s == 16 ? 0x89 : 0x08) << "sector " << s;
}

TEST_F(FileDataTest, ProgressLineEachTimeTheCountPassesAMultiple) {
    // 1100 sectors pass 500 and 1000 but not 1500, hence two progress lines.
    write_bytes(dir / "src", pattern(1100 * 2048));
    struct progress_case {
        int verbose;
        bool gui;
        size_t lines;
    };
    // Lines are expected only when both the verbose level and the GUI mode are set; either one
    // alone prints none.
    for (const auto& c : {progress_case{1, true, 2}, progress_case{1, false, 0}, progress_case{0, true, 0}}) {
        // Clears the output name as well, which copy_through sets again before opening.
        settings = run_settings{};
        settings.verbose_level = c.verbose;
        settings.gui_mode = c.gui;
        // The total that the percentage is taken from: 512 / 4000 is 12.80.
        ctx->image_extent = 4000;
        ctx->written_extent = 0;
        int status;
        std::string err;
        copy_through(dir / "src", 1100 * 2048, &status, &err);
        size_t lines = 0;
        for (size_t at = err.find("% done, estimate finish "); at != std::string::npos;
             at = err.find("% done, estimate finish ", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.lines) << err;
        if (c.lines) {
            EXPECT_EQ(err.substr(0, 6), " 12.80") << err;  // 512 of 4000 sectors, at the first unit past 500
        }
    }
}

TEST_F(FileDataTest, InMemoryDataIsWrittenPaddedAndCounted) {
    ctx->root_dir = make_dir(nullptr, "", 20, 100);
    dir_item* table = add(ctx->root_dir, "TRANS.TBL", 5, IDENT_MEMORY);
    // add gives device 1 to any inode other than IDENT_NONE, so the device of in-memory data is
    // cleared by hand.
    table->device = IDENT_NONE;
    table->set_memory_data("F A;1");
    ctx->image_extent = 30;
    assign_data_sectors(*ctx, ctx->root_dir);
    settings.output_name = (dir / "out.img").string();
    // Starts the written count where placement started, so that one sector of data brings it to
    // 31. The output itself holds only that sector, not the 30 before it.
    ctx->written_extent = 30;
    {
        image_output out;
        open_image_output(settings, out);
        write_file_data(*ctx, out);
        close_image_output(out);
    }
    auto img = read_file(dir / "out.img");
    ASSERT_EQ(img.size(), 2048u);
    EXPECT_EQ(std::string(img.begin(), img.begin() + 5), "F A;1");
    // Counts the table's own 5 bytes, without the padding to 2048.
    EXPECT_EQ(ctx->translation_table_bytes, 5);
    EXPECT_EQ(ctx->written_extent, 31u);
}

// Patches belong to their entry's data wherever the weight sort puts it; the
// data is read from the entry's source path at write time.
TEST_F(FileDataTest, PatchesFollowTheirDataThroughTheWeightSort) {
    ctx->sort_rules = true;
    ctx->root_dir = make_dir(nullptr, "", 20, 100);
    // Has to be set before the files are added: add builds their paths from it, and the data is
    // later opened by those paths.
    ctx->root_dir->whole_name = dir.string();
    auto a_data = pattern(3000, 1), b_data = pattern(100, 2);
    write_bytes(dir / "a", a_data);
    write_bytes(dir / "b", b_data);
    dir_item* a = add(ctx->root_dir, "a", 3000, 5, 1);
    dir_item* b = add(ctx->root_dir, "b", 100, 6, 9);
    ctx->image_extent = 30;
    assign_data_sectors(*ctx, ctx->root_dir);
    sort_pending_writes(*ctx);
    // b has the higher weight and goes first, so a fills sectors 31 and 32. The patches below are
    // addressed by these sectors, hence the assertions.
    ASSERT_EQ(a->start_sector, 31u);
    ASSERT_EQ(b->start_sector, 30u);
    EXPECT_TRUE(patch_pending_write(*ctx, 31, 2, {0xAA, 0xBB}));
    // Sector 32 lies inside a's data but does not start it, and only a start sector finds a
    // pending write.
    EXPECT_FALSE(patch_pending_write(*ctx, 32, 0, {1}));

    settings.output_name = (dir / "out.img").string();
    {
        image_output out;
        open_image_output(settings, out);
        write_file_data(*ctx, out);
        close_image_output(out);
    }
    auto img = read_file(dir / "out.img");
    ASSERT_EQ(img.size(), 3u * 2048);
    a_data[2] = 0xAA, a_data[3] = 0xBB;
    EXPECT_TRUE(std::equal(b_data.begin(), b_data.end(), img.begin()));
    // The output begins with sector 30, so a's data at sector 31 is found at byte 2048.
    EXPECT_TRUE(std::equal(a_data.begin(), a_data.end(), img.begin() + 2048));
}

}  // namespace

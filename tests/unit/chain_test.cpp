// The fragment chain end to end on a small hand-built tree: chain order and
// sectors, padding, -print-size, split and XA output, and the consistency checks.
#include "image/chain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "base/settings.h"
#include "boot/sunboot.h"
#include "driver/assemble.h"
#include "image/dirtree.h"
#include "image/filedata.h"
#include "image/output.h"
#include "image_state.h"
#include "program_run.h"
#include "test_settings.h"
#include "tree/complete.h"
#include "tree/hash.h"
#include "tree/node.h"

namespace fs = std::filesystem;

namespace {

// Reads raw bytes through stream buffer iterators, so no whitespace or newline is skipped or
// changed. A file that can't be opened gives an empty vector, not an error, so a missing image
// shows up in the caller's size check.
std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A directory record as completion leaves it: name, lengths, flags.
dir_item* make_entry(tree_context& ctx, dir_node* dir, const std::string& name, const std::string& iso_name,
                     bool is_dir) {
    dir_item* e = new_detached_item(ctx);
    e->parent_dir = dir;
    e->name = name;
    size_t n = iso_name.size();
    e->iso_record.name.assign(iso_name);
    iso9660::directory_record_header& h = e->iso_record.header;
    h.file_id_length = static_cast<uint8_t>(n);
    // A record is 33 fixed bytes plus the name, rounded up to an even length. The integer division
    // does the rounding: the one-byte name of "." gives (33+1+0+1)/2*2 = 34, "A.TXT;1" with 7
    // bytes gives 40, and an 8-byte name gives (33+8+1+1)/2*2 = 42. The result must fit the
    // one-byte length field.
    h.length = static_cast<uint8_t>((33 + n + (n % 2 == 0 ? 1 : 0) + 1) / 2 * 2);
    h.file_flags = is_dir ? ISO_FLAG_DIRECTORY : 0;
    h.volume_sequence_number.set(1);
    // No file identity by default; make_tree overwrites both fields for the one entry that stands
    // for a file on disk.
    e->inode = IDENT_NONE;
    e->device = IDENT_NONE;
    return e;
}

// Gives each test a private directory holding a.txt and a new run context. A test changes settings
// or the context first and then calls run_image; the chain stays in the context afterwards, so
// names, sectors and counters can be compared with the bytes on disk.
class ChainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/quarrow_chain_XXXXXX";
        dir = mkdtemp(tmpl);
        // The temporary stream is closed at the end of this statement, so the 12 bytes are on disk
        // before a test runs. That length is repeated by hand as data_size in make_tree; change
        // both together.
        std::ofstream(dir / "a.txt") << "hello, image";
        reset();
    }
    void TearDown() override {
        reset();
        fs::remove_all(dir);
    }
    // The new context is built before the old one is destroyed. Pointers taken from the old
    // context, such as tree nodes or fragments, must not be used after this call.
    void reset() { ctx = test_support::fresh_image_run(); }
    // The root with ".", ".." and one file, completed as the tree phase would.
    void make_tree() {
        ctx->root_dir = new_dir_node(*ctx, nullptr, "");
        // ISO 9660 names the directory itself with a single byte 0 and its parent with a single
        // byte 1. The counted string constructor is needed because a "\0" literal would turn into
        // an empty string.
        dir_item* dot = make_entry(*ctx, ctx->root_dir, ".", std::string(1, '\0'), true);
        dir_item* dotdot = make_entry(*ctx, ctx->root_dir, "..", std::string(1, '\1'), true);
        dir_item* file = make_entry(*ctx, ctx->root_dir, "a.txt", "A.TXT;1", false);
        file->set_whole_name((dir / "a.txt").string());
        file->data_size = 12;
        // Any device and inode pair would do here, as the tree holds one file and nothing else can
        // share its identity.
        file->device = 1;
        file->inode = 100;
        // The "." entry serves twice: as the root's own item and as the head of the entry list,
        // which runs ".", "..", a.txt.
        ctx->root_dir->self_item = dot;
        ctx->root_dir->entries = dot;
        dot->next = dotdot;
        dotdot->next = file;
        // The directory size is the sum of the three records, so an entry added to the list must
        // be added here too.
        ctx->root_dir->size = dot->record_length() + dotdot->record_length() + file->record_length();
        ctx->root_dir->dir_state = DIR_DOT_ADDED | DIR_DOTDOT_ADDED;
        // A path table with the root alone is one record: 8 fixed bytes, a one-byte name and one
        // byte of padding.
        ctx->path_table_size = 10;
    }
    std::vector<std::string> chain_names() {
        std::vector<std::string> names;
        for (out_fragment* f = fragment_chain(*ctx); f; f = f->next) names.push_back(f->name);
        return names;
    }
    // Returns the first match. A missing name also returns 0, which is a valid sector, so the
    // failure is recorded here and does not depend on the caller's comparison.
    uint32_t first_sector_of(const char* name) {
        for (out_fragment* f = fragment_chain(*ctx); f; f = f->next)
            if (std::string(f->name) == name) return f->first_sector;
        ADD_FAILURE() << name << " not in the chain";
        return 0;
    }
    // Runs the whole image with the current settings; returns the exit status.
    int run_image(const std::string& name = "img.iso") {
        settings.output_name = (dir / name).string();
        make_tree();
        return write_image(*ctx);
    }
    fs::path dir;
    std::unique_ptr<run_context> ctx;
};

TEST_F(ChainTest, DefaultChainAndItsSectors) {
    ASSERT_EQ(run_image(), 0);
    EXPECT_EQ(chain_names(), (std::vector<std::string>{"Initial Padbock", "Primary Volume Descriptor",
                                                       "End Volume Descriptor", "Version block", "Path table",
                                                       "Directory tree", "Directory tree cleanup",
                                                       "The File(s)", "Ending Padblock"}));
    EXPECT_EQ(first_sector_of("Initial Padbock"), 0u);
    EXPECT_EQ(first_sector_of("Primary Volume Descriptor"), 16u);
    EXPECT_EQ(first_sector_of("End Volume Descriptor"), 17u);
    EXPECT_EQ(first_sector_of("Version block"), 18u);
    EXPECT_EQ(first_sector_of("Path table"), 19u);
    // The ending pad is expected to report sector 0 although its zeros are the last thing in the
    // file. Its real position is checked through the bytes below.
    EXPECT_EQ(first_sector_of("Ending Padblock"), 0u);

    auto img = read_file(dir / "img.iso");
    // The sector count is widened to size_t before the multiplication, so the byte count is not
    // limited to 32 bits.
    ASSERT_EQ(img.size(), size_t{ctx->image_extent} * 2048);
    EXPECT_EQ(ctx->written_extent, ctx->image_extent);
    EXPECT_EQ(std::vector<uint8_t>(img.begin(), img.begin() + 16 * 2048), std::vector<uint8_t>(16 * 2048, 0));
    EXPECT_EQ(img[16 * 2048], 1);
    EXPECT_EQ(std::string(&img[16 * 2048 + 1], &img[16 * 2048 + 6]), "CD001");
    // Offset 80 of the primary descriptor is the volume space size, stored in both byte orders and
    // counted in sectors.
    EXPECT_EQ(iso_get_both32(&img[16 * 2048 + 80]), ctx->image_extent);
    EXPECT_EQ(img[17 * 2048], 255);
    EXPECT_EQ(std::string(&img[18 * 2048], &img[18 * 2048 + 4]), "QRW ");
    // The file's one sector comes right before the 150 zero sectors.
    size_t data = (ctx->image_extent - 151) * size_t{2048};
    EXPECT_EQ(std::string(&img[data], &img[data + 12]), "hello, image");
    EXPECT_EQ(std::vector<uint8_t>(img.end() - 150 * 2048, img.end()), std::vector<uint8_t>(150 * 2048, 0));
}

TEST_F(ChainTest, NoPadEndsWithTheLastFilesSector) {
    settings.pad_output = 0;
    ASSERT_EQ(run_image(), 0);
    EXPECT_EQ(chain_names().back(), "The File(s)");
    auto img = read_file(dir / "img.iso");
    ASSERT_EQ(img.size(), size_t{ctx->image_extent} * 2048);
    EXPECT_EQ(std::string(img.end() - 2048, img.end() - 2048 + 12), "hello, image");
}

TEST_F(ChainTest, PrintSizeReportsWhatAWriteWouldWrite) {
    ASSERT_EQ(run_image(), 0);
    uint32_t written = ctx->image_extent;
    // The second run needs an empty chain and zeroed counters, or it would not be comparable with
    // the first. The source file is untouched by reset(), so both runs lay out the same tree.
    reset();
    settings.print_size_only = true;
    settings.verbose_level = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_image("size.iso"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // Standard output must hold the bare number and nothing else, so a caller can read it
    // directly; the worded line goes to standard error.
    EXPECT_EQ(out, std::to_string(written) + "\n");
    EXPECT_EQ(err, "Total extents scheduled to be written = " + std::to_string(written) + "\n");
    EXPECT_FALSE(fs::exists(dir / "size.iso"));
}

TEST_F(ChainTest, ContinuedSessionStartsItsSectorsAtTheSessionStart) {
    // Sector numbers are absolute while the file holds only the new session: the primary
    // descriptor is at sector 1000 + 16 = 1016 but at offset 16 * 2048 in the file, and the file
    // is 1000 sectors shorter than image_extent.
    ctx->new_session_sector = 1000;
    ASSERT_EQ(run_image(), 0);
    EXPECT_EQ(first_sector_of("Primary Volume Descriptor"), 1016u);
    auto img = read_file(dir / "img.iso");
    ASSERT_EQ(img.size(), size_t{ctx->image_extent - 1000} * 2048);
    EXPECT_EQ(std::vector<uint8_t>(img.begin(), img.begin() + 16 * 2048), std::vector<uint8_t>(16 * 2048, 0));
    EXPECT_EQ(img[16 * 2048], 1);
    // The volume space runs from sector 0: it holds the old files too.
    EXPECT_EQ(iso_get_both32(&img[16 * 2048 + 80]), ctx->image_extent);
}

TEST_F(ChainTest, IsoLevelFourAddsTheEnhancedDescriptor) {
    // The extra descriptor takes sector 17, which moves the terminator to 18 and the version block
    // to 19. It is told apart by its type byte, 2.
    settings.iso_level = 4;
    ASSERT_EQ(run_image(), 0);
    EXPECT_EQ(first_sector_of("Enhanced Volume Descriptor"), 17u);
    EXPECT_EQ(first_sector_of("End Volume Descriptor"), 18u);
    EXPECT_EQ(first_sector_of("Version block"), 19u);
    auto img = read_file(dir / "img.iso");
    EXPECT_EQ(img[17 * 2048], 2);
    EXPECT_EQ(img[18 * 2048], 255);
}

TEST_F(ChainTest, XaSectorsAreFramedAndUnitEndsMarked) {
    settings.sector_type = 2056;
    ASSERT_EQ(run_image(), 0);
    auto img = read_file(dir / "img.iso");
    ASSERT_EQ(img.size(), size_t{ctx->image_extent} * 2056);
    // Each 2056-byte sector is an 8-byte subheader followed by 2048 data bytes, and the submode is
    // the subheader's third byte. 0x08 marks data; 0x89 adds the end-of-file bit 0x80 and the
    // end-of-record bit 0x01. The primary descriptor stays at 0x08 because the terminator closes
    // the descriptor set.
    auto submode = [&](size_t sector) { return img[sector * 2056 + 2]; };
    EXPECT_EQ(submode(16), 0x08);                       // primary descriptor
    EXPECT_EQ(submode(17), 0x89);                       // terminator
    EXPECT_EQ(submode(18), 0x89);                       // version block
    EXPECT_EQ(submode(ctx->image_extent - 151), 0x89);  // the file's last sector
    EXPECT_EQ(submode(ctx->image_extent - 1), 0x08);    // padding
    EXPECT_EQ(img[16 * 2056 + 8], 1);
}

TEST_F(ChainTest, SplitOutputReplacesTheImageFileByParts) {
    settings.split_output = true;
    ASSERT_EQ(run_image(), 0);
    EXPECT_FALSE(fs::exists(dir / "img.iso"));
    // Parts are numbered from _00. This image fits in a single part, so that part has the full
    // size and _01 must not appear.
    auto part = read_file(dir / "img.iso_00");
    EXPECT_EQ(part.size(), size_t{ctx->image_extent} * 2048);
    EXPECT_FALSE(fs::exists(dir / "img.iso_01"));
}

TEST_F(ChainTest, VerboseLinesNameEveryWrittenFragment) {
    settings.verbose_level = 2;
    testing::internal::CaptureStderr();
    ASSERT_EQ(run_image(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Writing:   Initial Padbock                         Start Block 0\n"
                       "Done with: Initial Padbock                         Block(s)    16\n"
                       "Writing:   Primary Volume Descriptor               Start Block 16\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Done with: Ending Padblock                         Block(s)    150\n"),
              std::string::npos);
    // 512 sectors of 2048 bytes make one megabyte, and the integer division drops the remainder:
    // 1000 sectors would be shown as 1 Mb.
    EXPECT_NE(err.find(std::to_string(ctx->image_extent) + " extents written (" +
                       std::to_string(ctx->image_extent / 512) + " Mb)\n"),
              std::string::npos);
    EXPECT_NE(err.find("Max brk space used "), std::string::npos);
}

// A fragment that reserves one sector but writes none.
void reserve_one(image_context& c, uint32_t) { ++c.image_extent; }
void emit_none(image_context&, image_output&) {}
// Writing a sector does not advance written_extent, so an emit function must count what it writes
// itself; otherwise the write pass sees it as out of step with the layout.
void emit_one(image_context& c, image_output& out) {
    write_zero_sectors(out, 1);
    ++c.written_extent;
}

// Layout advances image_extent and writing advances written_extent, and the two must agree at each
// fragment's start and at the end. With the liar before another fragment, Honest was laid out at
// 17 but only the 16 pad sectors are written. With the liar last, no later start can reveal it, so
// the final check reports 18 against 17.
TEST_F(ChainTest, ReserveAndEmitDisagreeingIsABotch) {
    const out_fragment liar{reserve_one, nullptr, emit_none, "Liar"};
    const out_fragment honest{reserve_one, nullptr, emit_one, "Honest"};
    struct botch_case {
        std::vector<const out_fragment*> chain;
        const char* message;
    };
    const botch_case cases[] = {
        {{&initial_padblock_fragment, &liar, &honest},
         "quarrow: Implementation botch: Honest should start at 17 but starts at 16.\n"},
        {{&initial_padblock_fragment, &honest, &liar},
         "quarrow: Implementation botch: FS should end at 18 but ends at 17.\n"},
    };
    for (const auto& c : cases) {
        // Both cases share one context, so the chain and both counters are cleared to make each
        // layout begin at sector 0.
        clear_fragment_chain(*ctx);
        ctx->image_extent = ctx->written_extent = 0;
        for (const out_fragment* f : c.chain) append_fragment(*ctx, *f);
        layout_pass(*ctx);
        image_output out;
        settings.output_name = (dir / "botch.img").string();
        open_image_output(settings, out);
        testing::internal::CaptureStderr();
        // Starting from 0 means a write pass that returns normally fails the status check below.
        int status = 0;
        try {
            write_pass(*ctx, out);
        } catch (const fatal_exit& e) {
            status = e.status;
        }
        EXPECT_EQ(status, 255);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST_F(ChainTest, FullDiscEndsTheRunWithTheSystemError) {
    // On Linux, writes to /dev/full fail with ENOSPC, and that error number is expected as the
    // exit status.
    settings.output_name = "/dev/full";
    make_tree();
    testing::internal::CaptureStderr();
    int status = 0;
    try {
        write_image(*ctx);
    } catch (const fatal_exit& e) {
        status = e.status;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, ENOSPC);
    EXPECT_NE(err.find("cannot fwrite"), std::string::npos) << err;
}

// A pinned part starts at its session sector whatever comes before it: the
// sectors in between are zeros; a layout that already reaches past it is a
// botch.
TEST_F(ChainTest, PinnedPartStartsAtItsSector) {
    out_fragment marker{reserve_one, nullptr,
                        [](image_context& c, image_output& out) {
                            uint8_t sector[SECTOR_SIZE];
                            // A non-zero fill lets the marker be told apart from the zero sectors
                            // around it.
                            std::memset(sector, 0xAB, sizeof sector);
                            image_write(sector, SECTOR_SIZE, 1, out, false);
                            ++c.written_extent;
                        },
                        "Marker"};
    marker.pinned_sector = 20;
    const out_fragment honest{reserve_one, nullptr, emit_one, "Honest"};
    // The pin counts from the session start. The pad takes 100 to 115, Honest 116, the gap 117 to
    // 119, the marker 100 + 20 = 120 and the second Honest 121, so the layout ends at 122 and the
    // file has 22 sectors.
    ctx->new_session_sector = 100;
    const std::vector<const out_fragment*> parts = {&initial_padblock_fragment, &honest, &marker, &honest};
    for (const out_fragment* f : parts) append_fragment(*ctx, *f);
    layout_pass(*ctx);
    EXPECT_EQ(first_sector_of("Marker"), 120u);
    EXPECT_EQ(ctx->image_extent, 122u);
    settings.output_name = (dir / "pinned.img").string();
    {
        image_output out;
        open_image_output(settings, out);
        // Layout began at sector 100, so the write counter has to begin there too, or the start
        // checks would not match.
        ctx->written_extent = ctx->new_session_sector;
        write_pass(*ctx, out);
    }
    auto img = read_file(dir / "pinned.img");
    ASSERT_EQ(img.size(), 22u * SECTOR_SIZE);
    EXPECT_EQ(std::vector<uint8_t>(img.begin(), img.begin() + 20 * SECTOR_SIZE),
              std::vector<uint8_t>(20 * SECTOR_SIZE, 0));
    EXPECT_EQ(img[20 * SECTOR_SIZE], 0xAB);
    EXPECT_EQ(img[21 * SECTOR_SIZE], 0);

    reset();
    // The pad and Honest already fill sectors 0 to 16, so the next free sector is 17 and a pin at
    // 16 can't be met. The layout pass itself throws, before any output is opened.
    marker.pinned_sector = 16;
    const std::vector<const out_fragment*> short_parts = {&initial_padblock_fragment, &honest, &marker};
    for (const out_fragment* f : short_parts) append_fragment(*ctx, *f);
    testing::internal::CaptureStderr();
    EXPECT_THROW(layout_pass(*ctx), fatal_exit);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarrow: Implementation botch: Marker should start at 16 but starts at 17.\n");
}

// Input refused while the image is laid out or finalized never leaves an
// image behind: the output is opened only once nothing can refuse the run.
TEST_F(ChainTest, RefusedInputLeavesNoImageFile) {
    // These cases run the real program as a child process, so its messages begin with the binary's
    // path and not with the plain "quarrow" seen in the in-process tests.
    const std::string prog = std::string(QUARROW_BINARY) + ": ";
    test_support::scratch_dir scratch{"refused"};
    const fs::path& top = scratch.path();
    fs::create_directories(top / "src");
    std::ofstream(top / "src" / "a.txt") << "data";
    std::ofstream(top / "boot.img") << "sun boot";
    struct refused_case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Both names given to -sunx86-boot exist, so that refusal is about the partition and not a
    // missing file. For -sparc-boot only the second name is missing, and the status is then the
    // system error instead of 255.
    const refused_case cases[] = {
        {{"-b", "nosuch.bin"}, 255, prog + "Uh oh, I cant find the boot image 'nosuch.bin' !\n"},
        {{"-c", "boot.cat"}, 255, prog + "No boot image specified.\n"},
        {{"-sunx86-boot", "boot.img,boot.img"}, 255, prog + "Partition 1 may not have a filename.\n"},
        {{"-sparc-boot", "boot.img,gone.img"},
         ENOENT,
         prog + "No such file or directory. Cannot access 'gone.img'.\n"},
    };
    for (const refused_case& c : cases) {
        std::vector<std::string> args = {"-quiet", "-o", "cd.iso"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("src");
        test_support::program_result r = test_support::run_program(top, args);
        EXPECT_EQ(r.status, c.status) << c.message;
        // Standard error is compared whole, so one extra line of output also fails the case.
        EXPECT_EQ(r.err, c.message);
        EXPECT_FALSE(fs::exists(top / "cd.iso")) << c.message;
    }
}

// A boot file that goes away between the options and the write refuses the
// run in finalize, before the output is opened.
TEST_F(ChainTest, BootFileGoneBeforeTheWriteLeavesNoImageFile) {
    for (bool sparc : {true, false}) {
        // Each round starts from a new context, so the sparc round leaves nothing in it for the
        // generic one.
        reset();
        const fs::path boot = dir / "boot.img";
        std::ofstream(boot) << "boot image";
        if (sparc) {
            settings.sparc_boot = boot.string();
            // The Sun boot settings are applied while the file still exists, so they are accepted;
            // the file is removed only afterwards, which leaves the failure to run_image.
            apply_sun_boot_settings(*ctx);
        } else {
            settings.generic_boot = boot.string();
        }
        fs::remove(boot);
        testing::internal::CaptureStderr();
        int status = 0;
        try {
            run_image();
        } catch (const fatal_exit& e) {
            status = e.status;
        }
        // The wording is "Cannot open", unlike the "Cannot access" given for a -sparc-boot name
        // that was missing from the start, so the exact text also shows which check refused the
        // run.
        EXPECT_EQ(status, ENOENT);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "quarrow: No such file or directory. Cannot open '" + boot.string() + "'.\n");
        EXPECT_FALSE(fs::exists(dir / "img.iso")) << sparc;
    }
}

}  // namespace

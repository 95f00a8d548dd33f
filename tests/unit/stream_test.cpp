// Stream mode: images of exactly N sectors from a pipe on standard input, the
// directory and path tables that describe them, too small sizes, input that
// outlasts the area or cannot be read, and the options stream mode refuses.
#include "image/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "base/iso_date.h"
#include "base/settings.h"
#include "driver/assemble.h"
#include "driver/run_context.h"
#include "format/iso_reader.h"
#include "image/chain.h"
#include "image/descriptors.h"
#include "image_state.h"
#include "test_settings.h"
#include "tree/node.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The term i / 2048 keeps neighbouring sectors apart. Since 7 * 2048 is a multiple of 256, i * 7
// alone would give every sector the same bytes, and a sector written in the wrong place would go
// unnoticed. With it, offset 0 holds 1 and offset 2048 holds 2.
std::vector<uint8_t> pattern(size_t bytes) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 2048 + 1);
    return data;
}

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Runs the image writer inside the test process with standard input replaced. A test changes the
// settings, calls feed() and then run(), which fills errors and bytes; the accessors below parse
// bytes, so they mean nothing before run(). A test that goes round a loop has to restore standard
// input and join the writer itself before it feeds again.
class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The writer thread meets a closed pipe when the run stops reading.
        std::signal(SIGPIPE, SIG_IGN);
        // Keeps a duplicate of the real standard input, because feed() overwrites the descriptor
        // and later tests in the same process need it back.
        saved_stdin = dup(STDIN_FILENO);
        char tmpl[] = "/tmp/quarrow_stream_XXXXXX";
        dir = mkdtemp(tmpl);
        image = dir / "s.iso";
        reset();
        // The output name is set after reset(), and the loops that call reset() again name the
        // output again as well.
        settings.output_name = image.string();
    }
    void TearDown() override {
        // Restoring standard input closes the pipe, which ends the writer.
        dup2(saved_stdin, STDIN_FILENO);
        close(saved_stdin);
        if (writer.joinable()) writer.join();
        reset();
        fs::remove_all(dir);
    }
    std::unique_ptr<run_context> ctx;
    void reset() {
        ctx = test_support::fresh_image_run();
        ctx->root_dir = new_dir_node(*ctx, nullptr, "");
    }
    // Standard input becomes a pipe that receives data in pieces of chunk bytes.
    void feed(std::vector<uint8_t> data, size_t chunk = 1000) {
        // The assertions here return from feed() only, not from the calling test. No writer may
        // still be joinable at this point, since assigning to a joinable std::thread ends the
        // process.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_GE(dup2(fds[0], STDIN_FILENO), 0);
        // Leaves standard input as the only read end, so that replacing it later makes the
        // writer's next write fail instead of block.
        close(fds[0]);
        // The data goes in from a thread because a pipe holds a limited amount: writing it all
        // before run() starts to read could block for good. The thread owns its copy of the data
        // and the write end.
        writer = std::thread([fd = fds[1], data = std::move(data), chunk] {
            for (size_t at = 0; at < data.size();) {
                ssize_t n = write(fd, data.data() + at, std::min(chunk, data.size() - at));
                // An error here is the normal end when the run stops reading early; with SIGPIPE
                // ignored, write returns -1 instead of killing the process.
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            // Closing the only write end is what gives the reader its end of input.
            close(fd);
        });
    }
    // Runs the image writer; returns its exit status, keeps its messages.
    int run(uint32_t sectors) {
        settings.stream_media_size = sectors;
        testing::internal::CaptureStderr();
        int status;
        try {
            // A fatal error arrives as an exception carrying the exit status, so both ways out
            // give one number to compare. The capture of standard error is ended after either of
            // them.
            status = write_image(*ctx);
        } catch (const fatal_exit& e) {
            status = e.status;
        }
        errors = testing::internal::GetCapturedStderr();
        // An absent image gives empty bytes, so nothing is left over from an earlier run() in the
        // same test.
        bytes = fs::exists(image) ? read_file(image) : std::vector<uint8_t>{};
        return status;
    }
    // Counts in plain sectors of SECTOR_SIZE, so it does not fit an image with XA framing, whose
    // sectors are 2056 bytes long.
    const uint8_t* sector(uint32_t n) const { return bytes.data() + size_t(n) * SECTOR_SIZE; }
    // The primary descriptor and the stream directory's records, through the
    // ISO 9660 reader; a fault in them fails the test.
    iso9660::volume_descriptor primary() const {
        iso9660::span_source source(bytes);
        auto set = iso9660::reader(source).volume_descriptors();
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
        // After a fault the caller gets an empty descriptor and goes on.
        EXPECT_TRUE(set) << set.error();
        return set ? set->primary : iso9660::volume_descriptor{};
    }
    std::vector<iso9660::directory_entry> root() const {
        iso9660::span_source source(bytes);
        auto list = iso9660::reader(source).directory(iso9660::root_entry(primary()));
        EXPECT_TRUE(list) << list.error();
        EXPECT_TRUE(list && list->size() == 3) << "\".\", \"..\" and the stream file";
        return list ? *list : std::vector<iso9660::directory_entry>{};
    }
    uint32_t directory_sector() const { return primary().root_directory_record.header.extent_location.get(); }
    uint32_t file_length() const {
        std::vector<iso9660::directory_entry> list = root();
        // The value ~0u stands for a directory of the wrong size; no test expects that length, so
        // the comparison fails too.
        return list.size() == 3 ? list[2].size() : ~0u;
    }

    int saved_stdin = -1;
    fs::path dir, image;
    std::thread writer;
    std::string errors;
    std::vector<uint8_t> bytes;
};

TEST_F(StreamTest, ThousandSectorsHoldTenThousandBytes) {
    std::vector<uint8_t> input = pattern(10000);
    feed(input);
    ASSERT_EQ(run(1000), 0) << errors;
    ASSERT_EQ(bytes.size(), 1000u * SECTOR_SIZE);

    // The primary descriptor describes the whole medium and points at the
    // stream directory and the one-entry path tables.
    const iso9660::volume_descriptor pvd = primary();
    EXPECT_EQ(pvd.volume_space_size.get(), 1000u);
    EXPECT_EQ(pvd.path_table_size.get(), 10u);
    EXPECT_EQ(pvd.type_l_path_table.get(), 19u);
    EXPECT_EQ(pvd.type_m_path_table.get(), 20u);
    // With padding on, the last 150 sectors follow the directory, which takes one sector: 1000 -
    // 150 - 1 = 849.
    EXPECT_EQ(pvd.root_directory_record.header.extent_location.get(), 849u);
    EXPECT_EQ(pvd.root_directory_record.header.data_length.get(), 2048u);

    // Both tables hold one record for the root, with parent number 1. Sector 849 is 0x351, stored
    // as 51 03 in the little-endian table and 03 51 in the big-endian one; the last byte pads the
    // one-byte name to an even length.
    const uint8_t l_table[10] = {1, 0, 0x51, 0x03, 0, 0, 1, 0, 0, 0};
    const uint8_t m_table[10] = {1, 0, 0, 0, 0x03, 0x51, 0, 1, 0, 0};
    EXPECT_EQ(std::memcmp(sector(19), l_table, 10), 0);
    EXPECT_EQ(std::memcmp(sector(20), m_table, 10), 0);
    EXPECT_TRUE(all_zero(sector(19) + 10, SECTOR_SIZE - 10));
    EXPECT_TRUE(all_zero(sector(20) + 10, SECTOR_SIZE - 10));

    // The data from sector 21, zeros up to the directory at 849, then padding.
    EXPECT_EQ(std::memcmp(sector(21), input.data(), input.size()), 0);
    EXPECT_TRUE(all_zero(sector(21) + input.size(), (849 - 21) * size_t(SECTOR_SIZE) - input.size()));
    EXPECT_TRUE(all_zero(sector(850), 150 * size_t(SECTOR_SIZE)));

    uint8_t date[7];
    iso_date7(date, run_time_stamp(*ctx), date_zone::local);
    std::vector<iso9660::directory_entry> list = root();
    ASSERT_EQ(list.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        const iso9660::directory_record_header& r = list[i].header;
        // The fixed part of a record is 33 bytes and the names of "." and ".." are one byte each,
        // 0 and 1, so each record takes 34 bytes and the file's record starts at 68.
        EXPECT_EQ(list[i].offset, 34u * i);
        EXPECT_EQ(r.length, 34);
        EXPECT_EQ(r.ext_attr_length, 0);
        EXPECT_EQ(r.extent_location.get(), 849u);
        EXPECT_TRUE(r.extent_location.consistent());
        EXPECT_EQ(r.data_length.get(), 2048u);
        EXPECT_EQ(r.file_flags, ISO_FLAG_DIRECTORY);
        EXPECT_EQ(r.volume_sequence_number.get(), 1u);
        EXPECT_EQ(list[i].file_id, std::string(1, char(i)));
        EXPECT_EQ(std::memcmp(r.recording_date, date, 7), 0);
    }
    const iso9660::directory_record_header& f = list[2].header;
    EXPECT_EQ(list[2].offset, 68u);
    // 33 bytes and the 12 of "STREAM.IMG;1" make 45, padded to an even 46. The zero check below
    // starts at byte 45 of this record and so covers the padding byte.
    EXPECT_EQ(f.length, 46);
    EXPECT_EQ(f.extent_location.get(), 21u);
    EXPECT_EQ(f.data_length.get(), 10000u);
    EXPECT_TRUE(f.data_length.consistent());
    EXPECT_EQ(f.file_flags, 0);
    EXPECT_EQ(list[2].file_id, "STREAM.IMG;1");
    EXPECT_EQ(std::memcmp(f.recording_date, date, 7), 0);
    EXPECT_TRUE(all_zero(sector(849) + 68 + 45, SECTOR_SIZE - 68 - 45));
    // Area and filler fill the gap between the path tables and the directory: 21 + 800 + 28 = 849.
    EXPECT_EQ(last_stream_result(*ctx).area_sectors, 800u);
    EXPECT_EQ(last_stream_result(*ctx).filler_sectors, 28u);
}

TEST_F(StreamTest, NoPadPutsTheDirectoryInTheLastSector) {
    settings.pad_output = 0;
    feed(pattern(10000));
    ASSERT_EQ(run(1000), 0) << errors;
    ASSERT_EQ(bytes.size(), 1000u * SECTOR_SIZE);
    // Without the 150 sectors of padding the directory moves to 1000 - 1 = 999.
    EXPECT_EQ(directory_sector(), 999u);
    EXPECT_EQ(file_length(), 10000u);
}

TEST_F(StreamTest, EmptyInputGivesAnEmptyFileAndAZeroArea) {
    feed({});
    ASSERT_EQ(run(1000), 0) << errors;
    ASSERT_EQ(bytes.size(), 1000u * SECTOR_SIZE);
    EXPECT_EQ(directory_sector(), 849u);
    EXPECT_EQ(file_length(), 0u);
    EXPECT_TRUE(all_zero(sector(21), (849 - 21) * size_t(SECTOR_SIZE)));
}

// N = 210 leaves an area of 10 sectors, which takes 9 sectors of data.
TEST_F(StreamTest, InputBeyondTheAreaFailsTheRunWithTheImageComplete) {
    // The probe for left-over input reads what the pipe holds at that moment,
    // so "at least" counts between 1 and 2048 bytes for the larger input.
    struct {
        size_t input;
        int status;
        uint32_t length;
        unsigned least_min, least_max;
    } cases[] = {
        {18432, 0, 18432, 0, 0},
        {18433, 1, 18432, 1, 1},
        {40000, 1, 18432, 1, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        reset();
        settings.output_name = image.string();
        std::vector<uint8_t> input = pattern(c.input);
        // Pieces of 777 bytes do not line up with sectors, so the writer has to put sectors
        // together from short reads.
        feed(input, 777);
        EXPECT_EQ(run(210), c.status);
        // Ends and joins this round's writer, which may still hold unread input, before the next
        // feed() starts another.
        dup2(saved_stdin, STDIN_FILENO);
        writer.join();
        ASSERT_EQ(bytes.size(), 210u * SECTOR_SIZE);
        // 210 - 150 - 1 = 59, which leaves 59 - 21 - 28 = 10 sectors of area.
        EXPECT_EQ(directory_sector(), 59u);
        EXPECT_EQ(file_length(), c.length);
        EXPECT_EQ(std::memcmp(sector(21), input.data(), c.length), 0);
        // The area's last sector stays zero even when the input was cut: 10 * 2048 - 18432 = 2048
        // bytes.
        EXPECT_TRUE(all_zero(sector(21) + c.length, 10 * size_t(SECTOR_SIZE) - c.length));
        if (c.least_max) {
            unsigned least = 0;
            char tail[64] = "";
            ASSERT_EQ(
                std::sscanf(errors.c_str(),
                            "quarrow: Input exceeds the stream area by at least %u bytes; the stream file "
                            "was cut to 18432 bytes%63[.\n]",
                            &least, tail),
                2)
                << errors;
            EXPECT_STREQ(tail, ".\n");
            EXPECT_GE(least, c.least_min);
            EXPECT_LE(least, c.least_max);
        } else {
            EXPECT_EQ(errors, "");
        }
    }
}

TEST_F(StreamTest, UnreadableInputFailsTheRunWithTheImageComplete) {
    // A descriptor open only for writing makes read fail with EBADF, which the run hands on as its
    // exit status. There is no writer thread in this test.
    int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(dup2(fd, STDIN_FILENO), 0);
    close(fd);
    EXPECT_EQ(run(1000), EBADF);
    EXPECT_NE(errors.find("Cannot read standard input; the stream file was cut to 0 bytes.\n"),
              std::string::npos)
        << errors;
    EXPECT_EQ(bytes.size(), 1000u * SECTOR_SIZE);
}

TEST_F(StreamTest, TooSmallSizesAreRefusedBeforeTheOutputIsOpened) {
    // The smallest image has an area of no sectors: 21 + 28 = 49 sectors and the directory at 49,
    // so 50 without padding and 200 with it. Each limit is tried together with the size one below
    // it.
    struct {
        uint32_t sectors;
        int pad;
        uint32_t directory;  // 0: refused
    } cases[] = {{199, 1, 0}, {200, 1, 49}, {49, 0, 0}, {50, 0, 49}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sectors);
        reset();
        settings.output_name = image.string();
        settings.pad_output = c.pad;
        // Removes the image of the round before, so that the check for its absence speaks of this
        // run.
        fs::remove(image);
        feed({});
        int status = run(c.sectors);
        dup2(saved_stdin, STDIN_FILENO);
        writer.join();
        if (c.directory == 0) {
            EXPECT_EQ(status, 255);
            EXPECT_NE(errors.find("is too small; the image needs at least"), std::string::npos) << errors;
            EXPECT_FALSE(fs::exists(image));
        } else {
            EXPECT_EQ(status, 0) << errors;
            EXPECT_EQ(bytes.size(), size_t(c.sectors) * SECTOR_SIZE);
            EXPECT_EQ(directory_sector(), c.directory);
        }
    }
}

TEST_F(StreamTest, PrintSizePrintsTheMediaSizeWithoutReading) {
    settings.print_size_only = true;
    feed(pattern(100));
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(1000), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1000\n");
    uint8_t buf[200];
    // All 100 bytes were sent in one write and are still in the pipe; had the run read any of
    // them, fewer would come back.
    EXPECT_EQ(read(STDIN_FILENO, buf, sizeof buf), 100);
}

// The stream is written in whole sectors, so XA framing takes any input length
// and marks the file's last sector as the end of a unit.
TEST_F(StreamTest, XaFramingMarksTheLastDataSector) {
    settings.sector_type = 2056;
    feed(pattern(10000));
    ASSERT_EQ(run(1000), 0) << errors;
    ASSERT_EQ(bytes.size(), 1000u * 2056);
    // The 10000 bytes need five sectors, 21 to 25, so 25 is the last one with data. Its neighbours
    // on both sides must not carry the mark.
    EXPECT_EQ(bytes[24 * 2056 + 2], 0x08);
    EXPECT_EQ(bytes[25 * 2056 + 2], 0x89);
    EXPECT_EQ(bytes[26 * 2056 + 2], 0x08);
}

TEST(StreamCapacity, LastSectorStaysFreeAndLengthFitsThirtyTwoBits) {
    EXPECT_EQ(stream_capacity(0), 0u);
    EXPECT_EQ(stream_capacity(1), 0u);
    EXPECT_EQ(stream_capacity(2), 2048u);
    EXPECT_EQ(stream_capacity(800), 799u * 2048);
    EXPECT_EQ(stream_capacity(2097152), 2097151ull * 2048);
    // From here the 32-bit length sets the limit: 0xFFFFF800 is 2097151 * 2048, the largest whole
    // number of sectors that fits, and a larger area adds nothing.
    EXPECT_EQ(stream_capacity(2097153), 0xFFFFF800ull);
    EXPECT_EQ(stream_capacity(2294904), 0xFFFFF800ull);
}

// The program itself refuses what stream mode cannot combine with.
TEST(StreamOptions, ForbiddenCombinationsEndTheRunBeforeAnythingIsWritten) {
    char tmpl[] = "/tmp/quarrow_stream_opts_XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    std::ofstream(dir / "prev.iso").put('\0');
    std::ofstream(dir / "boot.img").put('\0');
    const std::string mixed = "Cannot use XA, Rock Ridge, UDF or Joliet with -stream-media-size\n";
    struct {
        std::string options;
        std::string message;
    } cases[] = {
        {"-R", mixed},
        {"-J", mixed},
        {"-XA", mixed},
        {"-udf", mixed},
        {"-M " + (dir / "prev.iso").string() + " -C 0,100",
         "Cannot use multi session with -stream-media-size\n"},
        {"-b boot.img", "Cannot use boot options with -stream-media-size\n"},
        {"-hfs", "Cannot use Apple hybrid options with -stream-media-size\n"},
        {"-stream-file-name x", "-stream-file-name not yet implemented\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        fs::path out = dir / "s.iso", err = dir / "err";
        // The command changes into the directory first, so that the relative name boot.img is
        // found there.
        std::string command = "cd " + dir.string() + " && " + QUARROW_BINARY +
                              " -quiet -stream-media-size 1000 " + c.options + " -o " + out.string() +
                              " </dev/null 2>" + err.string();
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 255);
        std::vector<uint8_t> text = read_file(err);
        std::string got(text.begin(), text.end());
        EXPECT_NE(got.find(": " + c.message), std::string::npos) << got;
        EXPECT_FALSE(fs::exists(out));
    }
    fs::remove_all(dir);
}

}  // namespace

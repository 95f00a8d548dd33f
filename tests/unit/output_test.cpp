// The sector writer: XA framing, split parts, and write failures.
#include "image/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "base/diag.h"
#include "base/settings.h"
#include "boot/context.h"
#include "image/directory_bytes.h"
#include "test_settings.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> pattern(size_t bytes) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 2048);
    return data;
}

class OutputTest : public ::testing::Test {
  protected:
    // A fresh run context for every test.
    std::unique_ptr<boot_context> ctx = std::make_unique<boot_context>(settings);

    void SetUp() override {
        settings = run_settings{};
        set_program_name("quarrow");
        char tmpl[] = "/tmp/quarrow_output_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        fs::remove_all(dir);
        settings = run_settings{};
    }
    fs::path dir;
};

TEST_F(OutputTest, XaFramingMarksOnlyTheLastSectorOfAUnit) {
    settings.sector_type = 2056;
    settings.output_name = (dir / "xa.img").string();
    auto data = pattern(10 * 2048);
    {
        image_output out;
        open_image_output(settings, out);
        image_write(data.data(), 2048, 3, out, true);
        image_write(data.data() + 3 * 2048, 2048, 2, out, false);
        // Units of two sectors, the last unit one sector: only the final one ends a unit.
        image_write_pieces(data.data() + 5 * 2048, 5 * 2048, 4096, out, true);
        close_image_output(out);
    }
    auto img = read_file(dir / "xa.img");
    ASSERT_EQ(img.size(), 10 * XA_SECTOR_SIZE);
    const uint8_t expected_submode[10] = {0x08, 0x08, 0x89, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x89};
    for (size_t s = 0; s < 10; ++s) {
        const uint8_t* sector = &img[s * XA_SECTOR_SIZE];
        const uint8_t sub[8] = {0, 0, expected_submode[s], 0, 0, 0, expected_submode[s], 0};
        EXPECT_EQ(0, memcmp(sector, sub, 8)) << "sector " << s;
        EXPECT_EQ(0, memcmp(sector + 8, &data[s * 2048], 2048)) << "sector " << s;
    }
}

TEST_F(OutputTest, XaFramingRejectsPartialSectors) {
    settings.sector_type = 2056;
    settings.output_name = (dir / "xa.img").string();
    image_output out;
    open_image_output(settings, out);
    uint8_t bytes[3 * 2048] = {};
    // A whole write, a unit of a bulk write, the short last unit of one.
    const std::function<void()> writes[] = {
        [&] { image_write(bytes, 100, 1, out, false); },
        [&] { image_write_pieces(bytes, 200, 100, out, false); },
        [&] { image_write_pieces(bytes, 2048 + 100, 2048, out, false); },
    };
    for (const auto& write : writes) {
        testing::internal::CaptureStderr();
        try {
            write();
            ADD_FAILURE() << "accepted a partial sector";
        } catch (const fatal_exit& e) {
            EXPECT_EQ(e.status, 255);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "quarrow: Trying to write 100 bytes (not a multiple of 2048).\n");
    }
    EXPECT_EQ(out.position, 0u);
}

// Bulk writes must begin parts exactly where one write per unit would.
TEST_F(OutputTest, SplitPartsFallWhereSingleUnitWritesPutThem) {
    struct split_case {
        uint64_t limit;
        size_t unit;
        size_t bytes;
        int sector_type;
    };
    const split_case cases[] = {
        {4095, 2048, 10 * 2048, 0},  // parts of 3 sectors (writes start at 0, 2048, 4096...)
        {32767, 32768, 200000, 0},   // a short last unit
        {65535, 32768, 32768 * 2 + 2048, 0},
        {4 * 2056 - 1, 4096, 16 * 2048, 2056},  // positions count framed bytes
    };
    int case_number = 0;
    for (const auto& c : cases) {
        ++case_number;
        auto data = pattern((c.bytes + 2047) / 2048 * 2048);
        std::vector<std::vector<uint8_t>> results[2];
        for (int bulk = 0; bulk < 2; ++bulk) {
            fs::path base = dir / ("img" + std::to_string(case_number) + "_" + std::to_string(bulk));
            settings = run_settings{};
            settings.split_output = true;
            settings.sector_type = c.sector_type;
            settings.output_name = base.string();
            {
                image_output out;
                open_image_output(settings, out);
                out.split_limit = c.limit;
                if (bulk) {
                    image_write_pieces(data.data(), data.size(), c.unit, out, true);
                } else {
                    for (size_t off = 0; off < data.size(); off += c.unit) {
                        size_t n = std::min(c.unit, data.size() - off);
                        image_write(data.data() + off, n, 1, out, off + n == data.size());
                    }
                }
                close_image_output(out);
            }
            EXPECT_FALSE(fs::exists(base)) << "the -o file stays beside its parts";
            for (int part = 0;; ++part) {
                char suffix[16];
                snprintf(suffix, sizeof suffix, "_%02d", part);
                fs::path p = base.string() + suffix;
                if (!fs::exists(p)) break;
                results[bulk].push_back(read_file(p));
            }
        }
        EXPECT_GT(results[0].size(), 1u) << "limit " << c.limit;
        EXPECT_EQ(results[0], results[1]) << "limit " << c.limit;
        // Plain parts concatenate to the data itself.
        if (c.sector_type == 0) {
            std::vector<uint8_t> joined;
            for (auto& part : results[1]) joined.insert(joined.end(), part.begin(), part.end());
            EXPECT_EQ(joined, data);
        }
    }
}

// A directory made through directory_bytes, records front to back, comes out
// as one image_write of all its bytes would put it: in pieces through a
// window into a regular file, held whole where a split part begins at it;
// with XA the last sector alone is marked; bytes beyond those planned (a
// size computed wrongly) follow, the gap zeros.
TEST_F(OutputTest, DirectoryBytesGoWhereOneWriteOfThemWould) {
    struct directory_case {
        int sector_type;
        uint64_t split_limit;  // 0: no split output
        size_t before;         // bytes written ahead of the directory
        size_t planned, made, bytes;
    };
    const directory_case cases[] = {
        {0, 0, 2048, 3 << 20, 3 << 20, 3 << 20},         {2056, 0, 0, 1 << 20, 1 << 20, 1 << 20},
        {0, 4095, 8192, 1 << 20, 1 << 20, 1 << 20},       // begins a part: held whole
        {0, 1 << 20, 8192, 2 << 20, 2 << 20, 2 << 20},    // crosses the limit within one part
        {0, 0, 0, 1 << 20, (3 << 20) - 4096, 3 << 20},    // grows past its plan
        {0, 0, 0, 1 << 20, 1 << 20, (1 << 20) + 600000},  // zeros after the records
    };
    int case_number = 0;
    for (const directory_case& c : cases) {
        ++case_number;
        std::vector<std::vector<uint8_t>> results[2];
        for (int windowed = 0; windowed < 2; ++windowed) {
            fs::path base = dir / ("dir" + std::to_string(case_number) + "_" + std::to_string(windowed));
            settings = run_settings{};
            settings.sector_type = c.sector_type;
            settings.split_output = c.split_limit != 0;
            settings.output_name = base.string();
            {
                image_output out;
                open_image_output(settings, out);
                if (c.split_limit) out.split_limit = c.split_limit;
                auto ahead = pattern(c.before);
                if (c.before) image_write(ahead.data(), 2048, c.before / 2048, out, false);
                std::vector<uint8_t> window, whole(c.bytes);
                directory_bytes made(out, window, c.planned);
                // Records of 37 to 291 bytes, none reaching a sector's end.
                for (size_t at = 0, n = 0; at < c.made; ++n) {
                    size_t length = 37 + n * 13 % 255;
                    if (at % 2048 + length > 2047) at = (at + 2047) / 2048 * 2048;
                    if (at + length > c.made) break;
                    uint8_t* to = windowed ? made.span(at, length) : &whole[at];
                    for (size_t i = 0; i < length; ++i) to[i] = static_cast<uint8_t>(n + i);
                    at += length;
                }
                if (windowed)
                    made.write(c.bytes, c.bytes, 1, true);
                else
                    image_write(whole.data(), c.bytes, 1, out, true);
                close_image_output(out);
            }
            fs::path only = base;
            for (int part = 0;; ++part) {
                char suffix[16];
                snprintf(suffix, sizeof suffix, "_%02d", part);
                fs::path p = c.split_limit ? fs::path(base.string() + suffix) : only;
                if (!fs::exists(p)) break;
                results[windowed].push_back(read_file(p));
                if (!c.split_limit) break;
            }
        }
        EXPECT_FALSE(results[0].empty()) << "case " << case_number;
        EXPECT_EQ(results[0], results[1]) << "case " << case_number;
    }
}

// A write given in pieces fails as one write does, only at its end: after
// what its writer has to say first.
TEST_F(OutputTest, DirectoryBytesReportAFailureAtTheirEnd) {
    settings.output_name = (dir / "read-only.img").string();
    { std::ofstream(dir / "read-only.img") << ""; }
    image_output out;
    attach_image_output(settings, out, open((dir / "read-only.img").c_str(), O_RDONLY), true);
    out.written_files.push_back(*settings.output_name);
    std::vector<uint8_t> window;
    directory_bytes made(out, window, 2 << 20);
    for (size_t at = 0; at < (2u << 20); at += 2048) made.span(at, 100)[0] = 1;
    testing::internal::CaptureStderr();
    int status = 0;
    try {
        made.write(2 << 20, 2048, 1024, false);
    } catch (const fatal_exit& e) {
        status = e.status;
    }
    EXPECT_EQ(status, EBADF);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarrow: " + error_text(EBADF) + ". cannot fwrite 2048*1024\n");
}

// A failed run removes the regular files it wrote the image into, every split
// part included, and nothing else: not a device it wrote to.
TEST_F(OutputTest, DiscardRemovesOnlyTheFilesTheRunWrote) {
    fs::path base = dir / "parts";
    settings.split_output = true;
    settings.output_name = base.string();
    auto data = pattern(10 * 2048);
    {
        image_output out;
        open_image_output(settings, out);
        out.split_limit = 4095;
        image_write_pieces(data.data(), data.size(), 2048, out, false);
        ASSERT_TRUE(fs::exists(base.string() + "_02"));
        discard_image_output(out);
    }
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        ADD_FAILURE() << "left behind: " << e.path();

    // A pipe named with -o is the reader's, not the run's.
    fs::path pipe = dir / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    settings = run_settings{};
    settings.output_name = pipe.string();
    {
        image_output out;
        open_image_output(settings, out);
        discard_image_output(out);
    }
    close(reader);
    EXPECT_TRUE(fs::exists(pipe));
}

// Data goes from a source into the image inside the kernel only where a cut
// short copy leaves nothing behind and no byte of the image differs: a
// regular file of the run's own, unsplit and unframed, in writes that
// bypass the buffer anyway.
TEST_F(OutputTest, KernelCopiesOnlyIntoThePlainFileOfTheRun) {
    struct direct_case {
        const char* what;
        bool split;
        int sector_type;
        bool attached;  // an open descriptor, as standard output is
        size_t bytes;
        bool direct;
    };
    const direct_case cases[] = {
        {"the -o file", false, 0, false, 1 << 20, true},
        {"sector type data", false, 2048, false, 1 << 19, true},
        {"a write the buffer takes", false, 0, false, (1 << 19) - 2048, false},
        {"split parts", true, 0, false, 1 << 20, false},
        {"XA framing", false, 2056, false, 1 << 20, false},
        {"standard output", false, 0, true, 1 << 20, false},
    };
    for (const auto& c : cases) {
        settings = run_settings{};
        settings.split_output = c.split;
        settings.sector_type = c.sector_type;
        settings.output_name = (dir / "img").string();
        image_output out;
        if (c.attached) {
            int fd = open((dir / "img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            attach_image_output(settings, out, fd, true);
        } else {
            open_image_output(settings, out);
        }
        EXPECT_EQ(image_copies_directly(out, c.bytes), c.direct) << c.what;
    }
}

TEST_F(OutputTest, WriteFailureIsFatalWithTheSystemError) {
    for (size_t bytes : {size_t{2048}, size_t{1} << 20}) {
        image_output out;
        int fd = open("/dev/full", O_WRONLY);
        ASSERT_GE(fd, 0);
        attach_image_output(settings, out, fd, true);
        auto data = pattern(bytes);
        testing::internal::CaptureStderr();
        int status = 0;
        try {
            image_write(data.data(), 2048, bytes / 2048, out, false);
            image_flush(out);
        } catch (const fatal_exit& e) {
            status = e.status;
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, ENOSPC);
        EXPECT_NE(err.find("quarrow: " + error_text(ENOSPC) + ". cannot fwrite 2048*"), std::string::npos)
            << err;
        out.buffered = 0;
    }
}

TEST_F(OutputTest, OpenFailuresAreFatal) {
    settings.output_name = (dir / "missing" / "x.iso").string();
    testing::internal::CaptureStderr();
    try {
        image_output out;
        open_image_output(settings, out);
        FAIL();
    } catch (const fatal_exit& e) {
        EXPECT_EQ(e.status, ENOENT);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarrow: " + error_text(ENOENT) + ". Unable to open disc image file\n");

    settings.output_name.reset();
    settings.split_output = true;
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        {
            image_output out;
            open_image_output(settings, out);
        },
        fatal_exit);
    testing::internal::GetCapturedStderr();
}

}  // namespace

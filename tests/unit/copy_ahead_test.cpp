// The helpers that copy large files into their places ahead of the writer: a
// file comes back as copied only when its bytes lie at its place exactly as
// the writer would put them; any change of the source, and entries that do
// not follow each other, leave the file to the writer.
#include "image/copy_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr uint32_t SECTOR = 2048;

struct case_entry {
    std::string path;
    int64_t size;  // the size the "scan" recorded
    std::string content;
    bool copy;       // offered to the helpers
    bool unchanged;  // may come back as copied (whether it does depends on who got there first)
};

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7) >> 3);
    return s;
}

std::string read_at(int fd, uint64_t offset, size_t n) {
    std::string s(n, '\0');
    ssize_t got = ::pread(fd, s.data(), n, static_cast<off_t>(offset));
    s.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return s;
}

class CopyAheadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A folder of each test's own: the test runner may run them at once.
        dir = std::filesystem::temp_directory_path() /
              (std::string("quarrow-copy-ahead-") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    case_entry make(const std::string& name, size_t bytes, int64_t recorded, bool copy, bool copied) {
        case_entry e{(dir / name).string(), recorded, pattern(bytes, static_cast<int>(bytes % 251)), copy,
                     copied};
        std::ofstream(e.path, std::ios::binary) << e.content;
        return e;
    }
    int open_output() {
        return ::open((dir / "image").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }

    std::filesystem::path dir;
};

uint32_t sectors(int64_t size) { return static_cast<uint32_t>((size + SECTOR - 1) / SECTOR); }

TEST_F(CopyAheadTest, CopiedOnlyWhatTheSourceStillHoldsAsScanned) {
    const size_t mib = 1 << 20;
    std::vector<case_entry> entries = {
        make("unchanged", 3 * mib + 5, 3 * mib + 5, true, true),
        make("small", 100, 100, false, false),
        make("whole", 2 * mib, 2 * mib, true, true),
        make("shrunk", 2 * mib, 2 * mib + 4096, true, false),
        make("grown", 2 * mib + 100, 2 * mib + 5, true, false),
        make("grown_whole", 2 * mib + 1, 2 * mib, true, false),
        make("last_sector", mib + 1, mib + 1, true, true),
    };
    case_entry gone{(dir / "gone").string(), static_cast<int64_t>(2 * mib), "", true, false};
    entries.push_back(gone);
    entries.push_back(make("after", 5 * mib + 77, 5 * mib + 77, true, true));

    // A reach of a few files makes the helpers wait for the writer; one
    // helper or three. A file that no helper has reached yet is the writer's.
    for (auto [threads, reach] : {std::tuple{1u, uint64_t{8} << 20}, {3u, uint64_t{64} << 20}}) {
        int fd = open_output();
        ASSERT_GE(fd, 0);
        const uint32_t first_sector = 40;
        const uint64_t first_offset = 7 * SECTOR;
        {
            copy_ahead helpers(
                entries.size(),
                [&](size_t k, placed_file& f) {
                    uint32_t s = first_sector;
                    for (size_t i = 0; i < k; ++i) s += sectors(entries[i].size) + 1;
                    f.sector = s;
                    f.sectors = sectors(entries[k].size) + 1;  // a pad sector after each
                    f.copy = entries[k].copy;
                    f.path = entries[k].path;
                    f.size = entries[k].size;
                },
                fd, first_sector, first_offset, threads, reach);
            uint64_t at = first_offset;
            for (size_t k = 0; k < entries.size(); ++k) {
                const case_entry& e = entries[k];
                bool copied = e.copy && helpers.take(k, at);
                EXPECT_TRUE(!copied || e.unchanged) << e.path << " threads " << threads;
                if (copied) {
                    std::string want = e.content;
                    want.resize(static_cast<size_t>(sectors(e.size)) * SECTOR, '\0');
                    EXPECT_TRUE(read_at(fd, at, want.size()) == want) << e.path;
                }
                at += (static_cast<uint64_t>(sectors(e.size)) + 1) * SECTOR;
            }
        }
        ::close(fd);
    }
}

// An entry that does not start where the one before it ends stops the
// helpers before they write anything at or past it.
TEST_F(CopyAheadTest, EntriesThatDoNotFollowEachOtherAreLeftToTheWriter) {
    const size_t mib = 1 << 20;
    std::vector<case_entry> entries = {
        make("first", 2 * mib, 2 * mib, true, true),
        make("second", 2 * mib, 2 * mib, true, false),
        make("third", 2 * mib, 2 * mib, true, false),
    };
    int fd = open_output();
    ASSERT_GE(fd, 0);
    const uint32_t per = sectors(2 * mib);
    {
        copy_ahead helpers(
            entries.size(),
            [&](size_t k, placed_file& f) {
                // The second entry claims a place one sector past the first's end.
                f.sector = static_cast<uint32_t>(k * per + (k > 0 ? 1 : 0));
                f.sectors = per;
                f.copy = true;
                f.path = entries[k].path;
                f.size = entries[k].size;
            },
            fd, 0, 0, 3, uint64_t{64} << 20);
        // The writer puts nothing: the image holds at most the first file.
        helpers.take(0, 0);
        struct stat st;
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_LE(st.st_size, static_cast<off_t>(per) * SECTOR);
        EXPECT_FALSE(helpers.take(1, uint64_t{per} * SECTOR));
        EXPECT_FALSE(helpers.take(2, uint64_t{2} * per * SECTOR));
    }
    ::close(fd);
}

}  // namespace

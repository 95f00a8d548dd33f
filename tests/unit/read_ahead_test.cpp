// The readers that fetch small files ahead of the writer: every job comes back
// in its turn with its own bytes or its own failure, whatever the budget and
// window make the readers wait for.
#include "image/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

struct case_file {
    std::string path;
    int64_t size;  // the size the "scan" recorded
    std::string content;
    bool ahead;  // read ahead, or left to the writer
};

TEST(ReadAhead, EveryJobInItsTurnWithItsOwnOutcome) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "quarrow-read-ahead";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::vector<case_file> files;
    for (int i = 0; i < 300; ++i) {
        case_file f;
        f.path = (dir / ("f" + std::to_string(i))).string();
        f.content = std::string(static_cast<size_t>(1 + i * 37 % 5000), static_cast<char>('a' + i % 26));
        f.size = static_cast<int64_t>(f.content.size());
        f.ahead = i % 7 != 3;
        if (i % 50 == 10) f.size += 10;    // shrunk since the scan
        if (i % 50 == 20) f.size = 2048;   // grown past whole sectors
        if (i % 50 == 30) f.path += ".x";  // gone since the scan
        if (i % 50 != 30) std::ofstream(f.path) << f.content;
        files.push_back(f);
    }

    // Small budgets and windows make the readers wait for the writer often.
    for (auto [threads, budget, window] : {std::tuple{1u, 1u, 1u}, {3u, 8192u, 4u}, {4u, 1u << 20, 64u}}) {
        read_ahead ahead(
            files.size(),
            [&files](size_t k, read_job& job) {
                if (!files[k].ahead) return false;
                job = {files[k].path, files[k].size};
                return true;
            },
            threads, budget, window);
        for (size_t k = 0; k < files.size(); ++k) {
            const case_file& f = files[k];
            std::unique_ptr<fetched_file> got = ahead.take(k);
            if (!f.ahead) {
                EXPECT_EQ(got, nullptr) << k;
                continue;
            }
            ASSERT_NE(got, nullptr) << k;
            if (k % 50 == 30) {
                EXPECT_EQ(got->open_error, ENOENT) << k;
                continue;
            }
            EXPECT_EQ(got->open_error, 0) << k;
            EXPECT_EQ(got->read_error, 0) << k;
            size_t expect = std::min(f.content.size(), (static_cast<size_t>(f.size) + 2047) / 2048 * 2048);
            ASSERT_EQ(got->got, expect) << k;
            EXPECT_EQ(std::memcmp(got->data.get(), f.content.data(), expect), 0) << k;
            // The size is asked exactly where more than the recorded size
            // came or the read could not look past whole sectors.
            bool asked = got->got > static_cast<size_t>(f.size) ||
                         (got->got == static_cast<size_t>(f.size) && f.size % 2048 == 0);
            EXPECT_EQ(got->size_checked, asked) << k;
            if (asked) {
                EXPECT_EQ(got->size_now, static_cast<int64_t>(f.content.size())) << k;
            }
        }
    }
    std::filesystem::remove_all(dir);
}

// A writer that stops early (a fatal error) leaves no reader behind.
TEST(ReadAhead, StoppingEarlyJoinsTheReaders) {
    std::string path = (std::filesystem::temp_directory_path() / "quarrow-read-ahead-one").string();
    std::ofstream(path) << "data";
    {
        read_ahead ahead(
            100000,
            [&path](size_t, read_job& job) {
                job = {path, 4};
                return true;
            },
            4, 4096, 8);
        ASSERT_NE(ahead.take(0), nullptr);
    }
    std::filesystem::remove(path);
}

// Files none of which is read ahead (all too large), the writer asking for
// the first one as soon as the readers start: when it waits before they pass
// over the last job it must still learn that none is read ahead (it once
// slept for ever). Many rounds, each on a thread of its own, so that a round
// that never ends fails the test instead of hanging it.
TEST(ReadAhead, WriterLearnsThatNothingIsReadAhead) {
    std::atomic<int> rounds{0};
    std::thread writer([&] {
        for (int round = 0; round < 200; ++round) {
            read_ahead ahead(
                32, [](size_t, read_job&) { return false; }, 4, 1 << 20, 16);
            for (size_t k = 0; k < 32; ++k) EXPECT_EQ(ahead.take(k), nullptr);
            ++rounds;
        }
    });
    for (int i = 0; i < 1000 && rounds < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (rounds < 200) {
        writer.detach();  // left waiting; the process ends with the test run
        FAIL() << "the writer still waits in round " << rounds;
    }
    writer.join();
}

}  // namespace

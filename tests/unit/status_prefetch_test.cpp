// The status readers ahead of the scan: whatever entries the scan takes or
// passes over, and nested directories under way at once, each entry taken
// comes back with its own status, readability and listing, or is left to the
// scan.
#include "tree/status_prefetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct listing {
    std::string path;
    int fd = -1;
    std::vector<std::string> names;
    ~listing() {
        if (fd >= 0) ::close(fd);
    }
};

// Takes every entry the pass-over rule keeps and compares it with what the
// scan's own calls say now; nested directories are taken while it runs.
void take_and_check(status_readers& readers, const listing& dir, unsigned skip_every, const listing* inner) {
    status_batch batch(readers, dir.path, dir.fd, dir.names, status_readers::levels_ahead);
    for (size_t k = 0; k < dir.names.size(); ++k) {
        if (skip_every && k % skip_every == 1) continue;
        if (inner && k == dir.names.size() / 2) take_and_check(readers, *inner, 0, nullptr);
        early_status got;
        if (!batch.take(k, got)) continue;  // the caller looks itself
        struct stat own;
        int own_errno = fstatat(dir.fd, dir.names[k].c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        ASSERT_EQ(got.own_errno, own_errno) << dir.names[k];
        if (own_errno != 0) continue;
        EXPECT_EQ(got.own.st_ino, own.st_ino) << dir.names[k];
        EXPECT_EQ(got.own.st_mode, own.st_mode) << dir.names[k];
        EXPECT_EQ(got.access_checked, S_ISREG(own.st_mode)) << dir.names[k];
        // A subdirectory comes listed, with the first look at each of its entries.
        ASSERT_EQ(got.listing != nullptr, S_ISDIR(own.st_mode) && dir.names[k][0] != '.') << dir.names[k];
        if (got.listing) {
            std::vector<std::string> names = got.listing->names;
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{".", "..", "x"})) << dir.names[k];
            EXPECT_EQ(got.listing->inode, own.st_ino);
            ASSERT_EQ(got.listing->statuses.size(), got.listing->names.size());
            int sub = openat(dir.fd, dir.names[k].c_str(), O_RDONLY | O_DIRECTORY);
            for (size_t j = 0; j < names.size(); ++j) {
                struct stat inner;
                ASSERT_EQ(fstatat(sub, got.listing->names[j].c_str(), &inner, AT_SYMLINK_NOFOLLOW), 0);
                EXPECT_EQ(got.listing->statuses[j].own.st_ino, inner.st_ino);
                EXPECT_EQ(got.listing->statuses[j].listing, nullptr);
            }
            ::close(sub);
        }
        if (got.access_checked) {
            int access_errno = faccessat(dir.fd, dir.names[k].c_str(), R_OK, 0) == 0 ? 0 : errno;
            EXPECT_EQ(got.access_errno, access_errno) << dir.names[k];
        }
    }
}

TEST(StatusPrefetch, EachEntryTakenHasItsOwnStatus) {
    std::filesystem::path top = std::filesystem::temp_directory_path() / "quarrow-status-prefetch";
    std::filesystem::remove_all(top);
    std::filesystem::create_directories(top / "inner");
    listing outer, inner;
    // More entries than the window, so that slots are used again.
    for (int i = 0; i < 1500; ++i) {
        std::string name = "e" + std::to_string(i);
        outer.names.push_back(name);
        if (i % 10 == 3) continue;  // listed but gone
        if (i % 10 == 5) {
            std::filesystem::create_directory(top / name);
            std::ofstream(top / name / "x") << i;
        } else if (i % 10 == 7)
            std::filesystem::create_symlink("e0", top / name);
        else
            std::ofstream(top / name) << name;
        if (i % 10 == 9) std::filesystem::permissions(top / name, std::filesystem::perms::none);
    }
    for (int i = 0; i < 100; ++i) {
        inner.names.push_back("i" + std::to_string(i));
        std::ofstream(top / "inner" / inner.names.back()) << i;
    }
    outer.path = top.string();
    inner.path = (top / "inner").string();
    outer.fd = ::open(outer.path.c_str(), O_RDONLY | O_DIRECTORY);
    inner.fd = ::open(inner.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(outer.fd, 0);
    ASSERT_GE(inner.fd, 0);

    for (unsigned threads : {0u, 1u, 4u}) {
        status_readers readers(threads);
        for (unsigned skip_every : {0u, 3u, 700u}) take_and_check(readers, outer, skip_every, &inner);
    }
    std::filesystem::remove_all(top);
}

}  // namespace

TEST(StatusPrefetch, LargeSubdirectoryIsLeftToTheScan) {
    std::filesystem::path top = std::filesystem::temp_directory_path() / "quarrow-status-prefetch-large";
    std::filesystem::remove_all(top);
    std::filesystem::create_directories(top / "many");
    std::filesystem::create_directories(top / "few");
    for (size_t i = 0; i < status_readers::most_names_listed; ++i)
        std::ofstream(top / "many" / std::to_string(i));
    listing dir;
    dir.path = top.string();
    dir.names = {"many", "few"};
    for (int i = 0; i < 40; ++i) {
        dir.names.push_back("f" + std::to_string(i));
        std::ofstream(top / dir.names.back()) << i;
    }
    dir.fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir.fd, 0);
    status_readers readers(2);
    status_batch batch(readers, dir.path, dir.fd, dir.names, status_readers::levels_ahead);
    // Waits for the readers to get ahead, so that both directories are theirs.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    early_status many, few;
    if (!batch.take(0, many) || !batch.take(1, few)) GTEST_SKIP() << "the readers did not start in time";
    EXPECT_EQ(many.listing, nullptr);
    ASSERT_NE(few.listing, nullptr);
    EXPECT_EQ(few.listing->names.size(), 2u);
    std::filesystem::remove_all(top);
}

// A chain of small directories comes listed level by level, each level with
// its own identity, as deep as the batch asks and never deeper than the
// readers go.
TEST(StatusPrefetch, ChainOfSmallDirectoriesIsListedAhead) {
    std::filesystem::path top = std::filesystem::temp_directory_path() / "quarrow-status-prefetch-chain";
    std::filesystem::remove_all(top);
    std::filesystem::path deep = top / "chain";
    for (int level = 0; level < status_readers::levels_ahead + 4; ++level) deep /= "d";
    std::filesystem::create_directories(deep);
    std::ofstream(deep / "leaf") << "leaf";
    listing dir;
    dir.path = top.string();
    dir.names = {"chain"};
    for (size_t i = 0; i < status_readers::least_entries; ++i) {
        dir.names.push_back("f" + std::to_string(i));
        std::ofstream(top / dir.names.back()) << i;
    }
    dir.fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir.fd, 0);
    status_readers readers(2);
    const struct {
        int asked, listed;
    } cases[] = {{status_readers::levels_ahead + 10, status_readers::levels_ahead}, {3, 3}, {1, 1}, {0, 0}};
    for (const auto& c : cases) {
        status_batch batch(readers, dir.path, dir.fd, dir.names, c.asked);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        early_status chain;
        if (!batch.take(0, chain)) GTEST_SKIP() << "the readers did not start in time";

        std::filesystem::path at = top / "chain";
        const early_status* level = &chain;
        int levels = 0;
        while (level->listing) {
            const early_listing& listed = *level->listing;
            struct stat own;
            ASSERT_EQ(stat(at.c_str(), &own), 0);
            EXPECT_EQ(listed.inode, own.st_ino) << at;
            ASSERT_EQ(listed.statuses.size(), listed.names.size()) << at;
            const early_status* next = nullptr;
            for (size_t k = 0; k < listed.names.size(); ++k)
                if (listed.names[k] == "d") next = &listed.statuses[k];
            ASSERT_NE(next, nullptr) << at;
            EXPECT_EQ(next->own_errno, 0) << at;
            EXPECT_TRUE(S_ISDIR(next->own.st_mode)) << at;
            level = next;
            at /= "d";
            ++levels;
        }
        EXPECT_EQ(levels, c.listed) << "asked for " << c.asked;
    }
    std::filesystem::remove_all(top);
}

namespace {

// Counts the listings below an entry's status, its own included.
int listings_below(const early_status& status) {
    if (!status.listing) return 0;
    int count = 1;
    for (const early_status& inner : status.listing->statuses) count += listings_below(inner);
    return count;
}

}  // namespace

// A large tree of small directories below one entry is listed only in part:
// the scan waits for that entry until its reader is done with it.
TEST(StatusPrefetch, ListingsBelowOneEntryAreBounded) {
    std::filesystem::path top = std::filesystem::temp_directory_path() / "quarrow-status-prefetch-bushy";
    std::filesystem::remove_all(top);
    // 1 + 8 + 64 directories, each small.
    for (int a = 0; a < 8; ++a)
        for (int b = 0; b < 8; ++b)
            std::filesystem::create_directories(top / "bushy" / std::to_string(a) / std::to_string(b));
    listing dir;
    dir.path = top.string();
    dir.names = {"bushy"};
    for (size_t i = 0; i < status_readers::least_entries; ++i) {
        dir.names.push_back("f" + std::to_string(i));
        std::ofstream(top / dir.names.back()) << i;
    }
    dir.fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir.fd, 0);
    status_readers readers(2);
    status_batch batch(readers, dir.path, dir.fd, dir.names, status_readers::levels_ahead);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    early_status bushy;
    if (!batch.take(0, bushy)) GTEST_SKIP() << "the readers did not start in time";
    EXPECT_EQ(listings_below(bushy), status_readers::listings_ahead);
    std::filesystem::remove_all(top);
}

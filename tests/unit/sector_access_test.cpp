// Reading the previous session from an image file: sectors at absolute numbers with 64-bit
// offsets, the read and seek failures with their messages and statuses, what is refused as a
// medium, and the user's own rights for the file under set-user-id privilege.
#include "multisession/sector_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/diag.h"
#include "program_run.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_whole_file;

struct child_result {
    int status = -1;
    std::string err;
};

// Runs body in a child whose standard error goes to a file; a fatal error becomes its status.
child_result in_child(const fs::path& dir, const std::function<void()>& body) {
    const fs::path err = dir / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
        set_program_name("quarrow");
        int status = 0;
        try {
            body();
        } catch (const fatal_exit& e) {
            status = e.status;
        }
        std::fflush(stderr);
        _exit(status);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, read_whole_file(err)};
}

// A sparse file of `sectors` sectors where sector n holds the marker byte n % 251 + 1 at its
// start, for each n in `marked`.
void make_image(const fs::path& path, uint64_t sectors, const std::vector<uint64_t>& marked) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(sectors * 2048)), 0);
    for (uint64_t n : marked) {
        uint8_t b = static_cast<uint8_t>(n % 251 + 1);
        ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(n * 2048)), 1);
    }
    close(fd);
}

class SectorAccess : public testing::Test {
  protected:
    test_support::scratch_dir scratch{"sectors"};
    const fs::path& dir = scratch.path();
};

TEST_F(SectorAccess, ReadsSectorsAtAbsoluteNumbersBeyondFourGiB) {
    // Sector 2^21 + 5 lies past 4 GiB: a 32-bit offset would wrap to sector 5.
    const uint64_t far = (uint64_t{1} << 21) + 5;
    const fs::path image = dir / "old.iso";
    make_image(image, far + 2, {5, 16, far, far + 1});
    auto source = open_old_session(image.string());
    ASSERT_TRUE(source);
    EXPECT_EQ(source->sector_count(), far + 2);
    std::vector<uint8_t> buf(3 * 2048, 0xEE);
    source->read_sectors(far - 1, buf);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[2048], far % 251 + 1);
    EXPECT_EQ(buf[4096], (far + 1) % 251 + 1);
    std::vector<uint8_t> one(2048, 0xEE);
    source->read_sectors(16, one);
    EXPECT_EQ(one[0], 16 % 251 + 1);
    EXPECT_EQ(one[1], 0);
    source->read_sectors(5, one);
    EXPECT_EQ(one[0], 5 + 1);
    source->read_sectors(0, std::span<uint8_t>());  // nothing asked, nothing read
}

TEST_F(SectorAccess, FailedReadsEndTheRun) {
    const fs::path image = dir / "short.iso";
    make_image(image, 20, {});
    struct failing_read {
        const char* what;
        uint64_t sector, count;
        int status;
        std::string err;
    } cases[] = {
        // Running into the end of the medium has no error number; the status still says failure.
        {"past the end", 19, 2, 255, "quarrow: Read error on old image\n"},
        {"wholly after the end", 40, 1, 255, "quarrow: Read error on old image\n"},
        {"offset beyond any file", uint64_t{1} << 62, 1, EOVERFLOW,
         "quarrow: " + error_text(EOVERFLOW) + ". Seek error on old image\n"},
    };
    for (const auto& c : cases) {
        child_result r = in_child(dir, [&] {
            auto source = open_old_session(image.string());
            if (!source) _exit(100);
            std::vector<uint8_t> buf(c.count * 2048);
            source->read_sectors(c.sector, buf);
        });
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

TEST_F(SectorAccess, RefusesWhatIsNoImage) {
    fs::create_directory(dir / "sub");
    struct refused {
        fs::path name;
        int err;
    } cases[] = {{dir / "sub", EISDIR}, {dir / "missing.iso", ENOENT}};
    for (const auto& c : cases) {
        int err = 0;
        child_result r = in_child(dir, [&] {
            errno = 0;
            auto source = open_old_session(c.name.string());
            _exit(source ? 100 : errno);
        });
        err = r.status;
        EXPECT_EQ(err, c.err) << c.name;
    }
}

// Under set-user-id root (real user nobody, effective root), a file nobody may read is not
// opened for them, one they may read is, and the privilege is still there afterwards for the
// drop that follows.
TEST_F(SectorAccess, OpensFilesWithTheRealUsersRights) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play set-user-id root";
    const fs::path secret = dir / "secret.iso", open_to_all = dir / "public.iso";
    make_image(secret, 20, {16});
    make_image(open_to_all, 20, {16});
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    child_result r = in_child(dir, [&] {
        if (setresuid(65534, 0, 0) != 0) _exit(101);
        errno = 0;
        bool secret_opened = open_old_session(secret.string()) != nullptr;
        int secret_err = errno;
        bool public_opened = open_old_session(open_to_all.string()) != nullptr;
        if (geteuid() != 0) _exit(102);
        _exit(secret_opened ? 103 : !public_opened ? 104 : secret_err == EACCES ? 0 : 105);
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(SectorAccess, TheRunEndsWhenThePreviousSessionDoesNotOpen) {
    fs::create_directory(dir / "tree");
    struct refused {
        std::string name;
        int status;
        std::string err_text;
    } cases[] = {{"missing.iso", ENOENT, error_text(ENOENT)}, {"tree", EISDIR, error_text(EISDIR)}};
    for (const auto& c : cases) {
        auto r = test_support::run_program(dir, {"-M", c.name, "-C", "0,100", "-o", "out.iso", "tree"});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_NE(r.err.find(c.err_text + ". Unable to open previous session image " + c.name + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.iso")) << c.name;
    }
}

}  // namespace

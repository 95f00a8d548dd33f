// Opens the previous session's medium and reads its 2048-byte sectors: an image file or a block
// device is read as a file with 64-bit offsets; anything else is handed to the device access
// layer as a target text.
#include "multisession/sector_access.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "base/diag.h"
#include "base/file_io.h"
#include "multisession/drive_session.h"
#include "scsi/target.h"

namespace {

constexpr uint64_t sector_bytes = 2048;

class file_source final : public sector_source {
  public:
    file_source(int fd, std::optional<uint64_t> sectors) : fd_(fd), sectors_(sectors) {}
    ~file_source() override { ::close(fd_); }
    file_source(const file_source&) = delete;
    file_source& operator=(const file_source&) = delete;

    void read_sectors(uint64_t sector, std::span<uint8_t> out) override {
        if (out.empty()) return;
        if (sector > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) / sector_bytes) {
            errno = EOVERFLOW;
            fatal_errno("Seek error on old image\n");
        }
        if (::lseek(fd_, static_cast<off_t>(sector * sector_bytes), SEEK_SET) < 0)
            fatal_errno("Seek error on old image\n");
        if (read_fully(fd_, out.data(), out.size()) == out.size()) return;
        // The end of the medium leaves no error number: reporting errno 0 would end the run
        // with status 0 as if it had succeeded.
        if (errno == 0) fatal(-1, "Read error on old image\n");
        fatal_errno("Read error on old image\n");
    }

    std::optional<uint64_t> sector_count() const override { return sectors_; }
    bool reads_again_cheaply() const override { return true; }

  private:
    int fd_;
    std::optional<uint64_t> sectors_;
};

// Installed set-user-id or set-group-id, the program keeps its privilege only for the drive: a
// file the user names is opened with the user's own rights, so that an image or a disk the user
// may not read never ends up in the new session's directories. The effective ids are switched to
// the real ones for the open and back again after it (the saved ids allow both ways).
class real_ids {
  public:
    real_ids() : euid_(geteuid()), egid_(getegid()) {
        active_ = euid_ != getuid() || egid_ != getgid();
        if (!active_) return;
        // The group first, while a set-user-id root may still change it.
        if (setegid(getgid()) != 0) fatal(-1, "Panic cannot set back effective gid.\n");
        if (seteuid(getuid()) != 0) fatal(-1, "Panic cannot set back effective uid.\n");
    }
    // Back to the privilege the run holds until it drops it for good.
    void restore() {
        if (!active_) return;
        int saved = errno;
        if (seteuid(euid_) != 0 || setegid(egid_) != 0) fatal(-1, "Panic cannot set back effective uid.\n");
        errno = saved;
        active_ = false;
    }
    ~real_ids() {
        // Only reached without restore() when a fatal error ends the run anyway.
        if (active_) {
            [[maybe_unused]] int ignored = seteuid(euid_);
            ignored = setegid(egid_);
        }
    }
    real_ids(const real_ids&) = delete;
    real_ids& operator=(const real_ids&) = delete;

  private:
    uid_t euid_;
    gid_t egid_;
    bool active_ = false;
};

enum class file_kind { readable, not_a_file, refused };

struct file_open {
    file_kind kind = file_kind::not_a_file;
    int fd = -1;
    std::optional<uint64_t> sectors;
    int err = 0;  // why the name did not open as a file
};

// Opens NAME as a file when it is a regular file or a block device; a directory, or a file that
// does not open, is refused; a character device (a SCSI generic node), a fifo, a block device
// that does not open or a name that is not there (a target text) is left to the device layer.
file_open open_as_file(const std::string& name) {
    real_ids as_user;
    file_open result;
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) {
        result.err = errno;
    } else if (S_ISDIR(st.st_mode)) {
        result.kind = file_kind::refused;
        result.err = EISDIR;
    } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        result.fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (result.fd < 0) {
            result.err = errno;
            // A block device that does not open (no medium, no permission) may still be a
            // drive; a file that does not open is no target.
            if (S_ISREG(st.st_mode)) result.kind = file_kind::refused;
        }
    }
    if (result.fd >= 0) {
        // Checked again on the open descriptor: the name may have been replaced meanwhile.
        uint64_t bytes = 0;
        if (::fstat(result.fd, &st) == 0 && S_ISREG(st.st_mode)) {
            result.kind = file_kind::readable;
            result.sectors = static_cast<uint64_t>(st.st_size) / sector_bytes;
        } else if (S_ISBLK(st.st_mode)) {
            result.kind = file_kind::readable;
            if (::ioctl(result.fd, BLKGETSIZE64, &bytes) == 0) result.sectors = bytes / sector_bytes;
        } else {
            ::close(result.fd);
            result.fd = -1;
            result.err = ENODEV;
        }
    }
    as_user.restore();
    return result;
}

// A name that is no file goes to the device layer as a target text.
std::unique_ptr<sector_source> open_device_target(const std::string& name) {
    std::string error;
    std::unique_ptr<scsi_drive> drive = open_target(name, error);
    if (!drive) {
        int err = errno != 0 ? errno : -1;
        warn(err, "%s%sCannot open SCSI driver.\n", error.c_str(), error.empty() ? "" : ". ");
        errno = err == -1 ? 0 : err;
        return nullptr;
    }
    return open_drive_session(std::move(drive));
}

}  // namespace

std::unique_ptr<sector_source> open_old_session(const std::string& name) {
    file_open file = open_as_file(name);
    switch (file.kind) {
        case file_kind::readable:
            return std::make_unique<file_source>(file.fd, file.sectors);
        case file_kind::refused:
            errno = file.err;
            return nullptr;
        case file_kind::not_a_file:
            break;
    }
    return open_device_target(name);
}

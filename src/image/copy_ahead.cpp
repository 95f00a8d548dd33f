// The helper threads: each takes the next large file in image order while it
// lies within reach of the writer, copies it into its place with pwrite and
// wakes the writer; any doubt about the source leaves the file to the writer.
#include "image/copy_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/file_io.h"
#include "base/sector.h"
#include "base/workers.h"

namespace {

// Bytes a helper moves per read and write, as the writer does.
constexpr size_t HELPER_TRANSFER = 1 << 20;
// Files copied and not yet taken by the writer, at most.
constexpr size_t HELD_FILES = 8;
// Entries looked at per turn of the lock while passing over those no helper copies.
constexpr size_t PASS_MOST = 256;

uint64_t rounded(int64_t bytes) {
    return (static_cast<uint64_t>(bytes) + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
}

bool put_at(int fd, const uint8_t* p, size_t n, uint64_t offset) {
    while (n > 0) {
        ssize_t done = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        p += done;
        n -= static_cast<size_t>(done);
        offset += static_cast<uint64_t>(done);
    }
    return true;
}

// Gives the disc space of bytes put ahead of the writer back.
void take_out(int fd, uint64_t offset, uint64_t bytes) {
    if (bytes == 0) return;
    [[maybe_unused]] int ignored = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                               static_cast<off_t>(offset), static_cast<off_t>(bytes));
}

}  // namespace

copy_ahead::copy_ahead(size_t count, std::function<void(size_t, placed_file&)> entry, int out_fd,
                       uint32_t first_sector, uint64_t first_offset, unsigned threads, uint64_t bytes_ahead)
    : count_(count),
      entry_(std::move(entry)),
      out_fd_(out_fd),
      first_sector_(first_sector),
      first_offset_(first_offset),
      bytes_ahead_(bytes_ahead),
      slots_(HELD_FILES),
      expected_(first_sector),
      writer_offset_(first_offset) {
    struct stat st;
    if (::fstat(out_fd, &st) != 0) return;
    out_device_ = st.st_dev;
    out_inode_ = st.st_ino;
    // Fewer helpers, or none: the writer then copies every file itself.
    start_workers(helpers_, count_ > 0 ? threads : 0, [this] { helper(); });
}

copy_ahead::~copy_ahead() { stop_workers(helpers_, mutex_, stop_, room_); }

copy_ahead::slot* copy_ahead::slot_of(size_t k) {
    for (slot& s : slots_)
        if (s.entry == k) return &s;
    return nullptr;
}

void copy_ahead::release_ahead(std::unique_lock<std::mutex>& lock) {
    std::vector<slot*> held;
    for (slot& s : slots_) {
        if ((s.now == state::done || s.now == state::failed) && s.written > 0) {
            s.now = state::releasing;
            held.push_back(&s);
        }
    }
    if (held.empty()) return;
    lock.unlock();
    for (slot* s : held) take_out(out_fd_, s->offset, s->written);
    lock.lock();
    for (slot* s : held) {
        s->written = 0;
        s->now = state::failed;
    }
    if (writer_waiting_) done_.notify_all();
}

void copy_ahead::helper() {
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(HELPER_TRANSFER);
    placed_file f;
    std::unique_lock lock(mutex_);
    while (!stop_ && !broken_) {
        size_t passed = 0;
        for (; next_ < count_ && passed < PASS_MOST; ++next_, ++passed) {
            entry_(next_, f);
            if (f.sector != expected_) {
                broken_ = true;
                break;
            }
            if (f.copy) break;
            expected_ += f.sectors;
        }
        if (broken_ || next_ >= count_) break;
        if (!f.copy) {
            // Let the writer in between long runs of entries passed over.
            lock.unlock();
            lock.lock();
            continue;
        }
        uint64_t offset = first_offset_ + static_cast<uint64_t>(f.sector - first_sector_) * SECTOR_SIZE;
        uint64_t bytes = rounded(f.size);
        slot* s = slot_of(SIZE_MAX);
        if (s == nullptr || offset + bytes > writer_offset_ + bytes_ahead_) {
            ++helpers_waiting_;
            room_.wait(lock);
            --helpers_waiting_;
            continue;
        }
        *s = slot{next_, state::copying, offset, bytes, 0};
        expected_ += f.sectors;
        ++next_;
        lock.unlock();
        bool copied = copy_one(*s, f, buffer.get());
        lock.lock();
        if (broken_ && s->written > 0) {
            // The writer may meet a full disc: what is put ahead of it goes.
            lock.unlock();
            take_out(out_fd_, s->offset, s->written);
            lock.lock();
            s->written = 0;
            copied = false;
        }
        s->now = copied ? state::done : state::failed;
        if (writer_waiting_) done_.notify_all();
    }
    if (broken_) release_ahead(lock);
    if (writer_waiting_) done_.notify_all();
}

bool copy_ahead::copy_one(slot& s, const placed_file& f, uint8_t* buffer) {
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    fd_closer closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || (st.st_dev == out_device_ && st.st_ino == out_inode_)) return false;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    uint64_t size = static_cast<uint64_t>(f.size);
    for (uint64_t done = 0; done < size;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_ || broken_) return false;
        }
        size_t span = static_cast<size_t>(std::min<uint64_t>(size - done, HELPER_TRANSFER));
        size_t bytes = static_cast<size_t>(rounded(static_cast<int64_t>(span)));
        // The last read asks for the whole last sector, as the writer's does,
        // so that a grown file shows.
        size_t got = read_fully(fd, buffer, bytes, span);
        if (errno != 0 || got != span) return false;
        std::memset(buffer + span, 0, bytes - span);
        if (!put_at(out_fd_, buffer, bytes, s.offset + done)) {
            std::lock_guard lock(mutex_);
            broken_ = true;
            return false;
        }
        done += bytes;
        s.written = done;
    }
    return ::fstat(fd, &st) == 0 && st.st_size == f.size;
}

bool copy_ahead::take(size_t k, uint64_t writer_offset) {
    if (helpers_.empty()) return false;
    std::unique_lock lock(mutex_);
    writer_offset_ = writer_offset;
    slot* s = slot_of(k);
    bool copied = false;
    if (s == nullptr) {
        // No helper has come this far: the writer copies the file, and the
        // helpers go on after it.
        if (next_ <= k && !broken_) {
            placed_file f;
            entry_(k, f);
            if (writer_offset !=
                first_offset_ + static_cast<uint64_t>(f.sector - first_sector_) * SECTOR_SIZE) {
                broken_ = true;
            } else {
                next_ = k + 1;
                expected_ = f.sector + f.sectors;
            }
        }
    } else {
        writer_waiting_ = true;
        done_.wait(lock, [&] { return s->now == state::done || s->now == state::failed; });
        writer_waiting_ = false;
        copied = s->now == state::done && s->offset == writer_offset;
        *s = slot{};
    }
    bool wake = helpers_waiting_ > 0;
    lock.unlock();
    if (wake) room_.notify_all();
    return copied;
}

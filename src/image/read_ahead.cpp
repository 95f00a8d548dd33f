// The reader threads: each takes the next job in image order while the window
// and the byte budget allow, reads it into its slot and wakes the writer.
#include "image/read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file_io.h"
#include "base/sector.h"
#include "base/workers.h"

namespace {

// The least buffer a file is read into, and the largest kept for another
// file once written.
constexpr size_t SMALL_BUFFER = 4096;
constexpr size_t SPARE_BUFFER_MOST = 65536;

}  // namespace

void fetch_file(const std::string& path, int64_t size, fetched_file& out) {
    size_t span = static_cast<size_t>(size);
    size_t bytes = (span + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.open_error = errno;
        return;
    }
    fd_closer closer{fd};
    if (out.capacity < bytes) {
        // Room for the files of most trees, so that the buffer serves again.
        out.capacity = std::max(bytes, SMALL_BUFFER);
        out.data = std::make_unique_for_overwrite<uint8_t[]>(out.capacity);
    }
    out.got = read_fully(fd, out.data.get(), bytes, span);
    out.read_error = errno;
    if (out.read_error != 0) return;
    // A file that ended early needs no size; one that gave more than its
    // size, or whose size is whole sectors (the read could not look past it),
    // may have grown.
    bool ended = out.got < span;
    if (!ended && (out.got > span || span % SECTOR_SIZE == 0)) {
        struct stat st;
        if (::fstat(fd, &st) == 0) {
            out.size_checked = true;
            out.size_now = static_cast<int64_t>(st.st_size);
        }
    }
}

read_ahead::read_ahead(size_t count, std::function<bool(size_t, read_job&)> job, unsigned threads,
                       size_t budget, size_t window)
    : count_(count), job_(std::move(job)), budget_(budget), slots_(window) {
    // Fewer readers, or none: the writer then reads every file itself.
    start_workers(readers_, count_ > 0 ? threads : 0, [this] { reader(); });
}

read_ahead::~read_ahead() { stop_workers(readers_, mutex_, stop_, room_); }

void read_ahead::reader() {
    // Jobs one reader claims at a time: a few files per turn of the lock
    // keep the threads from queueing on it at every small file.
    constexpr size_t claim_most = 8;
    struct claimed {
        size_t k;
        read_job job;
        std::unique_ptr<fetched_file> file;
    };
    std::vector<claimed> turn;
    turn.reserve(claim_most);
    std::unique_lock lock(mutex_);
    while (!stop_) {
        turn.clear();
        for (;;) {
            read_job job;
            size_t first = next_;
            while (next_ < count_ && !job_(next_, job)) ++next_;
            // The writer may be waiting to learn that the jobs passed over are
            // not read ahead; after the last job nobody else would tell it.
            if (next_ != first && writer_waiting_) done_.notify_one();
            if (next_ >= count_) break;
            size_t bytes = static_cast<size_t>(job.size);
            // Within the window, and within the budget unless nothing else is
            // held (the writer may be waiting for exactly this one).
            if (next_ >= consumed_ + slots_.size() || (held_ > 0 && held_ + bytes > budget_)) break;
            size_t k = next_++;
            slot& s = slots_[k % slots_.size()];
            s.job = k;
            s.ready = false;
            s.bytes = bytes;
            held_ += bytes;
            std::unique_ptr<fetched_file> file;
            if (!spare_.empty()) {
                file = std::move(spare_.back());
                spare_.pop_back();
                spare_bytes_ -= file->capacity;
            }
            turn.push_back({k, job, std::move(file)});
            if (turn.size() == claim_most) break;
        }
        if (turn.empty()) {
            if (next_ >= count_) return;
            ++readers_waiting_;
            room_.wait(lock);
            --readers_waiting_;
            continue;
        }
        // The writer may be waiting to learn that the jobs before these are not read ahead.
        if (writer_waiting_) done_.notify_one();
        lock.unlock();
        for (claimed& c : turn) {
            if (c.file) {
                // Only the buffer serves again.
                c.file->open_error = c.file->read_error = 0;
                c.file->got = 0;
                c.file->size_checked = false;
                c.file->size_now = 0;
            } else {
                c.file = std::make_unique<fetched_file>();
            }
            fetch_file(c.job.path, c.job.size, *c.file);
        }
        lock.lock();
        for (claimed& c : turn) {
            slot& s = slots_[c.k % slots_.size()];
            s.file = std::move(c.file);
            s.ready = true;
        }
        if (writer_waiting_) done_.notify_one();
    }
}

std::unique_ptr<fetched_file> read_ahead::take(size_t k, std::unique_ptr<fetched_file> written) {
    if (readers_.empty()) return nullptr;
    std::unique_lock lock(mutex_);
    if (written && written->capacity <= SPARE_BUFFER_MOST &&
        spare_bytes_ + written->capacity <= budget_ / 2) {
        spare_bytes_ += written->capacity;
        spare_.push_back(std::move(written));
    }
    slot& s = slots_[k % slots_.size()];
    // Jobs are claimed in order: one that is not read ahead is passed over
    // by every reader, which then stands beyond it.
    auto wait_for = [&](auto ready) {
        writer_waiting_ = true;
        done_.wait(lock, ready);
        writer_waiting_ = false;
    };
    wait_for([&] { return s.job == k || next_ > k; });
    std::unique_ptr<fetched_file> file;
    if (s.job == k) {
        wait_for([&] { return s.ready; });
        file = std::move(s.file);
        held_ -= s.bytes;
        s.job = SIZE_MAX;
    }
    consumed_ = k + 1;
    // Sleeping readers are woken once an eighth of the window and half the
    // budget are free, not at every file: a wake-up per file would cost more
    // than reading it from the page cache. A writer about to wait for a job
    // nobody took has the whole window and budget free, so it always wakes them.
    size_t ahead = next_ - std::min(next_, consumed_);
    bool wake = readers_waiting_ > 0 && ahead + slots_.size() / 8 <= slots_.size() && held_ <= budget_ / 2;
    lock.unlock();
    if (wake) room_.notify_all();
    return file;
}

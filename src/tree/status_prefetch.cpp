// The status readers: each claims the next entry of the innermost directory
// under way, within a window ahead of the scan, and leaves what it found in
// that entry's slot; the scan claims an entry itself when no reader has.
#include "tree/status_prefetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace {

// Entries a batch reads ahead of the scan at most (its slots).
constexpr size_t WINDOW = 512;

// The scan's own first calls for an entry, in its order: the status not
// following a link, then, for a regular file, the readability check.
void look(int dir_fd, const std::string& name, early_status& out) {
    out = {};
    if (fstatat(dir_fd, name.c_str(), &out.own, AT_SYMLINK_NOFOLLOW) != 0) {
        out.own_errno = errno;
        return;
    }
    if (!S_ISREG(out.own.st_mode)) return;
    out.access_checked = true;
    out.access_errno = faccessat(dir_fd, name.c_str(), R_OK, 0) == 0 ? 0 : errno;
}

}  // namespace

status_batch::status_batch(status_readers& readers, int dir_fd, const std::vector<std::string>& names)
    : readers_(readers),
      fd_(dir_fd),
      names_(names),
      window_(std::max<size_t>(1, std::min(names.size(), WINDOW))) {
    slots_ = std::make_unique<slot[]>(window_);
    {
        std::lock_guard lock(readers_.mutex_);
        readers_.batches_.push_back(this);
    }
    readers_.wake();
}

status_batch::~status_batch() {
    // Nothing more is claimed; what a reader holds it finishes.
    next_.store(names_.size());
    std::unique_lock lock(readers_.mutex_);
    std::erase(readers_.batches_, this);
    readers_.idle_.wait(lock, [this] { return workers_in_ == 0; });
}

bool status_batch::claimable() const {
    size_t i = next_.load();
    return i < names_.size() && i < base_.load(std::memory_order_acquire) + window_;
}

void status_batch::work() {
    for (;;) {
        size_t i = next_.load();
        if (i >= names_.size() || i >= base_.load(std::memory_order_acquire) + window_) return;
        if (!next_.compare_exchange_weak(i, i + 1)) continue;
        slot& s = slots_[i % window_];
        look(fd_, names_[i], s.status);
        s.holds.store(i, std::memory_order_release);
    }
}

bool status_batch::take(size_t k, early_status& out) {
    auto wait_for = [this](size_t j) -> slot& {
        slot& s = slots_[j % window_];
        for (int tries = 0; s.holds.load(std::memory_order_acquire) != j; ++tries)
            if (tries > 16) std::this_thread::yield();
        return s;
    };
    // An entry passed over that a reader holds keeps its slot until the
    // reader is done with it.
    size_t taken = base_.load(std::memory_order_relaxed);
    for (size_t j = taken; j < k && j < next_.load(); ++j) wait_for(j);

    size_t v = next_.load();
    bool claimed_here = false;
    while (v <= k) {
        if (next_.compare_exchange_weak(v, k + 1)) {
            claimed_here = true;
            break;
        }
    }
    if (!claimed_here) out = wait_for(k).status;
    base_.store(k + 1, std::memory_order_release);
    if (readers_.sleeping_.load(std::memory_order_relaxed) > 0) {
        size_t n = next_.load();
        if (n < names_.size() && n < k + 1 + window_ / 2) readers_.wake();
    }
    return !claimed_here;
}

status_readers::status_readers(unsigned threads) {
    try {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { reader(); });
    } catch (const std::system_error&) {
        // Fewer readers, or none: the scan then looks at every entry itself.
    }
}

status_readers::~status_readers() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void status_readers::wake() {
    if (sleeping_.load() == 0) return;
    std::lock_guard lock(mutex_);
    work_.notify_all();
}

void status_readers::reader() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        status_batch* batch = nullptr;
        for (auto b = batches_.rbegin(); b != batches_.rend() && !batch; ++b)
            if ((*b)->claimable()) batch = *b;
        if (!batch) {
            ++sleeping_;
            work_.wait(lock);
            --sleeping_;
            continue;
        }
        ++batch->workers_in_;
        lock.unlock();
        batch->work();
        lock.lock();
        if (--batch->workers_in_ == 0) idle_.notify_all();
    }
}

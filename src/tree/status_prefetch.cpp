// The status readers: each claims the next entry of the innermost directory
// under way, within a window ahead of the scan, and leaves what it found in
// that entry's slot; the scan claims an entry itself when no reader has.
#include "tree/status_prefetch.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/workers.h"

namespace {

// Entries a batch reads ahead of the scan at most (its slots).
constexpr size_t WINDOW = 512;

// Directories with fewer entries are not worth a batch of their own.
constexpr size_t SMALL_DIRECTORY = status_readers::least_entries;

bool is_dot_name(const std::string& name) { return name == "." || name == ".."; }

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

// How far below a claimed entry the readers list ahead: the levels left,
// and the listings left, which keep the scan from waiting long for any one
// entry of a large tree of small directories.
struct reach {
    std::atomic<size_t>* held;  // the readers' count of names held, or null: list nothing
    int levels;
    int listings;
};

void look_at(int dir_fd, const std::string& dir_path, const std::string& name, early_status& out,
             reach& ahead);

// What entering the subdirectory name of the directory held open as
// parent_fd (source path path) would read: its listing, then its identity,
// and the first look at each entry of a small one, with the small
// subdirectories among them listed in turn while ahead reaches them. None
// while the readers hold as many names as they may, nor for a large
// directory.
std::unique_ptr<early_listing> list_directory(int parent_fd, const std::string& path, const std::string& name,
                                              reach& ahead) {
    std::atomic<size_t>& held = *ahead.held;
    if (ahead.listings <= 0) return nullptr;
    if (held.load() + status_readers::most_names_listed > status_readers::most_names_held) return nullptr;
    --ahead.listings;
    auto listing = std::make_unique<early_listing>();
    // Opened from the parent, as opening by path would find it: no walk of
    // the whole path for every level.
    int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, dir_closer> d(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!d) {
        listing->open_errno = errno;
        if (fd >= 0) ::close(fd);
        return listing;
    }
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(d.get());
        if (!e) {
            listing->read_errno = errno;
            break;
        }
        if (listing->names.size() == status_readers::most_names_listed) return nullptr;
        listing->names.emplace_back(e->d_name);
    }
    held += listing->names.size();
    listing->held = &held;
    listing->counted = listing->names.size();
    struct stat st;
    if (fstat(dirfd(d.get()), &st) == 0) {
        listing->identity_known = true;
        listing->device = uint64_t(st.st_dev);
        listing->inode = uint64_t(st.st_ino);
    }
    if (listing->read_errno == 0 && listing->names.size() < SMALL_DIRECTORY) {
        listing->statuses.resize(listing->names.size());
        reach below{ahead.levels > 1 ? &held : nullptr, ahead.levels - 1, ahead.listings};
        for (size_t k = 0; k < listing->names.size(); ++k)
            look_at(dirfd(d.get()), path, listing->names[k], listing->statuses[k], below);
        ahead.listings = below.listings;
    }
    return listing;
}

// The scan's own first calls for an entry, in its order: the status not
// following a link, then, for a regular file, the readability check. A
// subdirectory is listed too while ahead reaches it.
void look_at(int dir_fd, const std::string& dir_path, const std::string& name, early_status& out,
             reach& ahead) {
    out = {};
    if (fstatat(dir_fd, name.c_str(), &out.own, AT_SYMLINK_NOFOLLOW) != 0) {
        out.own_errno = errno;
        return;
    }
    if (S_ISDIR(out.own.st_mode) && ahead.held && !is_dot_name(name)) {
        std::string path = dir_path;
        if (path.empty() || path.back() != '/') path += '/';
        path += name;
        out.listing = list_directory(dir_fd, path, name, ahead);
    }
    if (!S_ISREG(out.own.st_mode)) return;
    out.access_checked = true;
    out.access_errno = faccessat(dir_fd, name.c_str(), R_OK, 0) == 0 ? 0 : errno;
}

}  // namespace

status_batch::status_batch(status_readers& readers, const std::string& path, int dir_fd,
                           const std::vector<std::string>& names, int levels)
    : readers_(readers),
      path_(path),
      fd_(dir_fd),
      names_(names),
      window_(std::max<size_t>(1, std::min(names.size(), WINDOW))),
      levels_(std::min(levels, status_readers::levels_ahead)) {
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
        reach ahead{levels_ > 0 ? &readers_.names_held_ : nullptr, levels_, status_readers::listings_ahead};
        look_at(fd_, path_, names_[i], s.status, ahead);
        s.holds.store(i, std::memory_order_release);
        readers_.free_given_back(status_readers::free_in_bulk);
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
    if (!claimed_here) out = std::move(wait_for(k).status);
    base_.store(k + 1, std::memory_order_release);
    if (readers_.sleeping_.load(std::memory_order_relaxed) > 0) {
        size_t n = next_.load();
        if (n < names_.size() && n < k + 1 + window_ / 2) readers_.wake();
    }
    return !claimed_here;
}

status_readers::status_readers(unsigned threads) {
    // Fewer readers, or none: the scan then looks at every entry itself.
    start_workers(threads_, threads, [this] { reader(); });
}

status_readers::~status_readers() { stop_workers(threads_, mutex_, stop_, work_); }

void status_readers::give_back(std::unique_ptr<early_listing> listing) {
    if (!listing) return;
    bool wake_one;
    {
        std::lock_guard lock(mutex_);
        given_back_.push_back(std::move(listing));
        wake_one = given_back_count_.fetch_add(1) + 1 >= free_in_bulk && sleeping_.load() > 0;
    }
    if (wake_one) work_.notify_one();
}

void status_readers::free_given_back(size_t at_least) {
    if (given_back_count_.load(std::memory_order_relaxed) < at_least) return;
    std::vector<std::unique_ptr<early_listing>> done;
    {
        std::lock_guard lock(mutex_);
        done.swap(given_back_);
        given_back_count_.store(0);
    }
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
        if (!batch && !given_back_.empty()) {
            lock.unlock();
            free_given_back(1);
            lock.lock();
            continue;
        }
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

// Reads the status of a large source directory's entries on a few threads
// ahead of the scan, which takes them in its own order: the scan then finds
// most lookups done, and what it takes is what its own calls would return.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct early_listing;

// What the scan's first look at an entry finds: its own status (a symbolic
// link not followed), for a regular file whether it may be read, and for a
// directory its listing.
struct early_status {
    struct stat own {};
    int own_errno = 0;  // 0 when own was read
    bool access_checked = false;
    int access_errno = 0;  // 0 when the file may be read
    std::unique_ptr<early_listing> listing;
};

// A subdirectory read as the scan would read it on entering it: its names,
// its identity and, when it is small (a batch of its own would not pay), the
// first look at each of its entries, its own small subdirectories listed in
// turn.
struct early_listing {
    early_listing() = default;
    early_listing(const early_listing&) = delete;
    early_listing& operator=(const early_listing&) = delete;
    ~early_listing() { release(); }
    // The names no longer count against what the readers may hold (they
    // went to the scan, or are dropped).
    void release() {
        if (held && counted) held->fetch_sub(counted);
        counted = 0;
    }

    int open_errno = 0;  // errno of opening it, 0 when it opened
    int read_errno = 0;  // errno that stopped the listing, 0 when none did
    std::vector<std::string> names;
    bool identity_known = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    std::vector<early_status> statuses;   // one per name, or none
    std::atomic<size_t>* held = nullptr;  // the readers' count of names held
    size_t counted = 0;
};

class status_readers;

// One directory's entries read ahead while its scan lasts. Entries are
// numbered as in names; the scan takes them counting up and may pass over
// any.
class status_batch {
  public:
    // path is the directory's source path, dir_fd the directory held open;
    // small subdirectories are listed ahead down to levels below it (none
    // at 0), as far as the scan will read them.
    status_batch(status_readers& readers, const std::string& path, int dir_fd,
                 const std::vector<std::string>& names, int levels);
    // Withdraws the batch and waits until no reader works on it.
    ~status_batch();
    status_batch(const status_batch&) = delete;
    status_batch& operator=(const status_batch&) = delete;

    // Entry k's status when a reader has taken it (waiting for it to finish),
    // false when the caller is to look itself (nobody will).
    bool take(size_t k, early_status& out);

  private:
    friend class status_readers;
    struct slot {
        std::atomic<size_t> holds{SIZE_MAX};  // the entry whose status is in it
        early_status status;
    };
    // Whether a reader may claim an entry now.
    bool claimable() const;
    // Claims and reads entries while any is claimable.
    void work();

    status_readers& readers_;
    const std::string& path_;
    int fd_;
    const std::vector<std::string>& names_;
    std::unique_ptr<slot[]> slots_;
    size_t window_;
    int levels_;
    std::atomic<size_t> next_{0};  // the next entry a reader may claim
    std::atomic<size_t> base_{0};  // entries before it are no longer wanted
    int workers_in_ = 0;           // readers working on it (under the readers' lock)
};

// The reader threads, started once and kept for the rest of the scan.
class status_readers {
  public:
    explicit status_readers(unsigned threads);
    ~status_readers();
    status_readers(const status_readers&) = delete;
    status_readers& operator=(const status_readers&) = delete;

    // Directories with fewer entries are not worth the hand-over.
    static constexpr size_t least_entries = 32;
    // Threads that did start.
    size_t count() const { return threads_.size(); }
    // The names of subdirectories listed ahead that the readers may hold
    // between them, and in one listing (a larger directory is left to the
    // scan): the memory stays bounded whatever the tree.
    static constexpr size_t most_names_held = 65536;
    static constexpr size_t most_names_listed = 4096;
    // Levels of small subdirectories listed ahead below a batch's directory:
    // a chain of them is read on one reader as a whole, and the recursion
    // stays shallow whatever the tree.
    static constexpr int levels_ahead = 32;
    // Listings made below one entry of a batch at most: the scan waits for
    // an entry until its reader is done with it.
    static constexpr int listings_ahead = 64;

    // Takes back a listing the scan is done with, its names and statuses in
    // it, for a reader to free: memory a reader allocated is freed under the
    // lock of that reader's allocator, which the scan would otherwise wait
    // on while the reader lists.
    void give_back(std::unique_ptr<early_listing> listing);

  private:
    friend class status_batch;
    void reader();
    // Wakes sleeping readers when there is work for them.
    void wake();
    // Frees the listings given back when there are at least that many.
    void free_given_back(size_t at_least);
    // Listings given back that a reader frees at once, whatever it is doing.
    static constexpr size_t free_in_bulk = 64;

    std::mutex mutex_;
    std::condition_variable work_, idle_;
    // Batches under way, innermost (wanted first) last.
    std::vector<status_batch*> batches_;
    std::atomic<int> sleeping_{0};
    std::atomic<size_t> names_held_{0};
    std::vector<std::unique_ptr<early_listing>> given_back_;  // under the lock
    std::atomic<size_t> given_back_count_{0};
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

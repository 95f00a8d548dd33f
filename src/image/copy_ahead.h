// Copies the next large source files into their places in a plain image file
// on a few threads while the one writer writes the data before them, so that
// the kernel copies several files at once; the writer takes each file's
// outcome in its turn and copies it itself whenever a helper did not.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One entry of the image order as the helpers see it: the sectors it takes
// (its data and its pad), and, when a helper may copy it, the source and
// the size the scan recorded.
struct placed_file {
    uint32_t sector = 0;
    uint32_t sectors = 0;
    bool copy = false;
    std::string path;
    int64_t size = 0;
};

class copy_ahead {
  public:
    // Entries are numbered 0 to count - 1 in image order; entry(k, out) fills
    // out (called on the helper threads, one call at a time, every k in
    // order). The first entry's sector lies at byte first_offset of out_fd;
    // every entry must start where the one before it ends, or nothing more is
    // copied. Up to threads helpers copy at most bytes_ahead past the writer.
    copy_ahead(size_t count, std::function<void(size_t, placed_file&)> entry, int out_fd,
               uint32_t first_sector, uint64_t first_offset, unsigned threads, uint64_t bytes_ahead);
    ~copy_ahead();
    copy_ahead(const copy_ahead&) = delete;
    copy_ahead& operator=(const copy_ahead&) = delete;

    // The writer's turn for entry k, one that a helper may copy (k counting
    // up; writer_offset the byte where the writer stands). True when a helper
    // has put the entry's bytes into the image exactly as the writer would
    // (its data, then zeros to the end of its last sector), its source
    // looking unchanged throughout; false when the writer copies it itself.
    bool take(size_t k, uint64_t writer_offset);

  private:
    enum class state : uint8_t { free, copying, done, failed, releasing };
    struct slot {
        size_t entry = SIZE_MAX;
        state now = state::free;
        uint64_t offset = 0;
        uint64_t bytes = 0;    // the entry's rounded size
        uint64_t written = 0;  // bytes a helper has put at offset so far
    };
    void helper();
    bool copy_one(slot& s, const placed_file& f, uint8_t* buffer);
    void release_ahead(std::unique_lock<std::mutex>& lock);
    slot* slot_of(size_t k);

    size_t count_;
    std::function<void(size_t, placed_file&)> entry_;
    int out_fd_;
    dev_t out_device_ = 0;
    ino_t out_inode_ = 0;
    uint32_t first_sector_;
    uint64_t first_offset_;
    uint64_t bytes_ahead_;
    std::vector<slot> slots_;
    std::mutex mutex_;
    std::condition_variable room_, done_;
    size_t next_ = 0;        // the next entry a helper looks at
    uint32_t expected_ = 0;  // the sector where entry next_ must start
    uint64_t writer_offset_ = 0;
    // Set once the entries do not follow each other or a write into the
    // image failed: no more entries are copied, and the bytes the helpers
    // put ahead of the writer are taken out of the file again so that the
    // writer meets a full disc where it would have met it alone.
    bool broken_ = false;
    bool stop_ = false;
    bool writer_waiting_ = false;
    int helpers_waiting_ = 0;
    std::vector<std::thread> helpers_;
};

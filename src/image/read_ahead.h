// Reads the data of the next small source files in image order on a few
// threads while the one writer writes, so that many small files are read at
// once; the memory held stays within a fixed budget whatever the tree.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One file read whole, as one transfer of the copy would read it: the
// outcome of each step, for the writer to act on in its turn (the readers
// never report anything themselves).
struct fetched_file {
    int open_error = 0;  // errno of the open, 0 when it opened
    int read_error = 0;  // errno that stopped the read, 0 when none did
    size_t got = 0;      // bytes read into data (up to its rounded size)
    // Set when the size was asked for after the read (where the copy asks):
    // the source's size then.
    bool size_checked = false;
    int64_t size_now = 0;
    std::unique_ptr<uint8_t[]> data;  // the file's size rounded up to whole sectors
    size_t capacity = 0;              // bytes data has room for (it may be larger)
};

// What one file to read is: its path and the byte size the scan recorded.
struct read_job {
    std::string path;
    int64_t size = 0;
};

class read_ahead {
  public:
    // Jobs are numbered 0 to count - 1 in image order; job(k, out) says
    // whether k is read ahead and, if so, fills out (called on the reader
    // threads, one call at a time; what it reads must not change meanwhile).
    // Up to threads readers hold at most budget bytes between them and work
    // at most window jobs ahead of the writer. With 0 threads nothing is read
    // ahead.
    read_ahead(size_t count, std::function<bool(size_t, read_job&)> job, unsigned threads, size_t budget,
               size_t window);
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    // The writer's turn for job k (k counting up by one from 0): its data once
    // read, or null when k is not read ahead (the writer reads it itself).
    // written, when not null, is a file taken before and written: its buffer
    // may serve a later job.
    std::unique_ptr<fetched_file> take(size_t k, std::unique_ptr<fetched_file> written = nullptr);

  private:
    struct slot {
        size_t job = SIZE_MAX;  // the job this slot holds, SIZE_MAX when free
        bool ready = false;
        size_t bytes = 0;
        std::unique_ptr<fetched_file> file;
    };
    void reader();

    size_t count_;
    std::function<bool(size_t, read_job&)> job_;
    size_t budget_;
    std::vector<slot> slots_;
    std::mutex mutex_;
    std::condition_variable room_, done_;
    size_t next_ = 0;      // the next job a reader looks at
    size_t consumed_ = 0;  // jobs the writer has taken
    size_t held_ = 0;      // bytes in slots
    // Files written whose buffers wait for another job, and their bytes
    // (at most half the budget again).
    std::vector<std::unique_ptr<fetched_file>> spare_;
    size_t spare_bytes_ = 0;
    bool stop_ = false;
    // Who sleeps, so that nobody is woken for nothing.
    bool writer_waiting_ = false;
    int readers_waiting_ = 0;
    std::vector<std::thread> readers_;
};

// Reads one file as a single transfer of the copy does (the rounded size,
// stopping once size bytes are in; the size asked afterwards exactly where
// the copy asks it).
void fetch_file(const std::string& path, int64_t size, fetched_file& out);

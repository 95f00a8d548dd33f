// The buffer the sectors of old directories are read into: kept from one
// directory to the next and mapped with its pages present from the start,
// so that reading a directory of megabytes does not stop for a page fault
// at every 4 KiB of it.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

class sector_buffer {
  public:
    sector_buffer() = default;
    sector_buffer(const sector_buffer&) = delete;
    sector_buffer& operator=(const sector_buffer&) = delete;
    ~sector_buffer() { release(); }

    // At least `bytes` bytes, their contents undefined: every byte is read
    // into before it is looked at.
    uint8_t* reserve(size_t bytes) {
        if (bytes <= size_) return data_;
        release();
        void* p =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(p);
        size_ = bytes;
        return data_;
    }
    void release() {
        if (data_) ::munmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }

  private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// The bytes of one directory while its records are made, for the ISO 9660
// and Joliet directory writers: held whole, or for a large directory going
// into an image file, a window of them that goes to the image as the
// records move on, so that no buffer of the whole directory is allocated,
// faulted in and cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "image/output.h"

class directory_bytes {
  public:
    // planned: the bytes the directory is to take (whole sectors); window:
    // storage kept from one directory to the next.
    directory_bytes(image_output& out, std::vector<uint8_t>& window, size_t planned);

    // The bytes [at, at + n) of the directory, zeros until written. Records
    // are made front to back: at never lies in a sector before the one of
    // an earlier call.
    uint8_t* span(size_t at, size_t n) {
        if (at + n > base_ + storage_->size()) move_on(at, n);
        return storage_->data() + (at - base_);
    }

    // Writes the directory's first `bytes` (whole sectors, covering every
    // byte asked for) as image_write(data, item_size, item_count, out, last)
    // of them would.
    void write(size_t bytes, size_t item_size, size_t item_count, bool last);

  private:
    image_output& out_;
    std::vector<uint8_t> whole_;
    std::vector<uint8_t>* storage_;
    // The directory's byte at storage_[0].
    size_t base_ = 0;
    std::optional<image_piece_writer> pieces_;

    void move_on(size_t at, size_t n);
};

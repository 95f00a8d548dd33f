// Directory bytes held whole or written through a window (directory_bytes.h).
#include "image/directory_bytes.h"

#include <algorithm>
#include <cstring>

#include "format/iso9660.h"

namespace {
// Large enough that the pieces go out in large transfers, small enough to
// stay in the caches while the records are made.
constexpr size_t WINDOW_BYTES = 256 * 1024;
constexpr size_t SECTOR = iso9660::sector_size;
}  // namespace

directory_bytes::directory_bytes(image_output& out, std::vector<uint8_t>& window, size_t planned)
    : out_(out), storage_(&whole_) {
    if (planned > WINDOW_BYTES && image_write_goes_in_pieces(out, planned)) {
        pieces_.emplace(out);
        storage_ = &window;
        window.assign(WINDOW_BYTES, 0);
    } else {
        whole_.assign(planned, 0);
    }
}

void directory_bytes::move_on(size_t at, size_t n) {
    std::vector<uint8_t>& w = *storage_;
    if (pieces_) {
        // Every sector before the one at starts in is complete.
        size_t keep = at / SECTOR * SECTOR;
        if (keep > base_) {
            size_t done = std::min(keep - base_, w.size());
            pieces_->put(w.data(), done, false);
            std::memmove(w.data(), w.data() + done, w.size() - done);
            std::memset(w.data() + w.size() - done, 0, done);
            base_ += done;
            // A gap beyond the window is zeros.
            while (base_ < keep) {
                size_t zeros = std::min(keep - base_, w.size());
                pieces_->put(w.data(), zeros, false);
                base_ += zeros;
            }
        }
    }
    if (at + n > base_ + w.size()) w.resize((at + n - base_ + SECTOR - 1) / SECTOR * SECTOR, 0);
}

void directory_bytes::write(size_t bytes, size_t item_size, size_t item_count, bool last) {
    if (!pieces_) {
        whole_.resize(bytes, 0);
        image_write(whole_.data(), item_size, item_count, out_, last);
        return;
    }
    std::vector<uint8_t>& w = *storage_;
    while (base_ < bytes) {
        size_t piece = std::min(bytes - base_, w.size());
        bool final = base_ + piece == bytes;
        pieces_->put(w.data(), piece, last && final);
        base_ += piece;
        if (!final) std::memset(w.data(), 0, piece);
    }
    pieces_->finish(item_size, item_count);
}

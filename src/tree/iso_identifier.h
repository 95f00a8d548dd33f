// The file identifier of a tree entry's ISO 9660 record (ECMA-119 9.1.11),
// kept in 16 bytes when it is short, as level 1 names always are, and on the
// heap otherwise, instead of a 208-byte area in every entry.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

// Holds up to max_size bytes, always followed by a NUL; every byte past the
// stored ones reads as zero, as in a zero-filled identifier area.
class iso_identifier {
  public:
    static constexpr size_t max_size = 207;

    iso_identifier() noexcept = default;
    iso_identifier(const iso_identifier& other) { copy_from(other); }
    iso_identifier(iso_identifier&& other) noexcept : raw_(other.raw_) { other.raw_ = {}; }
    iso_identifier& operator=(const iso_identifier& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    iso_identifier& operator=(iso_identifier&& other) noexcept {
        if (this != &other) {
            release();
            raw_ = other.raw_;
            other.raw_ = {};
        }
        return *this;
    }
    ~iso_identifier() { release(); }

    // Stores the first max_size bytes of text; text may lie in this
    // identifier's own storage.
    void assign(std::string_view text) {
        size_t n = std::min(text.size(), max_size);
        std::array<uint8_t, 16> next{};
        if (n <= inline_capacity) {
            std::memcpy(next.data(), text.data(), n);
            next[tag_at] = static_cast<uint8_t>(n);
        } else {
            auto* heap = static_cast<uint8_t*>(std::malloc(n + 1));
            if (!heap) throw std::bad_alloc();
            std::memcpy(heap, text.data(), n);
            heap[n] = 0;
            std::memcpy(next.data(), &heap, sizeof heap);
            next[heap_size_at] = static_cast<uint8_t>(n);
            next[tag_at] = heap_tag;
        }
        release();
        raw_ = next;
    }
    // Keeps the first n bytes (all of them when n is not smaller).
    void cut(size_t n) {
        if (n < size()) assign(view().substr(0, n));
    }

    size_t size() const { return on_heap() ? raw_[heap_size_at] : raw_[tag_at]; }
    const uint8_t* data() const { return on_heap() ? heap_bytes() : raw_.data(); }
    std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }
    // The stored bytes as C text: it ends at the first NUL.
    const char* text() const { return reinterpret_cast<const char*>(data()); }
    uint8_t operator[](size_t i) const { return i < size() ? data()[i] : 0; }
    // Writes n bytes: the stored ones, zeros past them.
    void copy_to(uint8_t* out, size_t n) const {
        size_t have = std::min(n, size());
        std::memcpy(out, data(), have);
        std::memset(out + have, 0, n - have);
    }

  private:
    // Inline: bytes 0-14 hold the identifier and its NUL, byte 15 its length.
    // On the heap: bytes 0-7 the pointer, byte 8 the length, byte 15 the tag.
    static constexpr size_t inline_capacity = 14;
    static constexpr size_t tag_at = 15;
    static constexpr size_t heap_size_at = 8;
    static constexpr uint8_t heap_tag = 0xFF;

    bool on_heap() const { return raw_[tag_at] == heap_tag; }
    uint8_t* heap_bytes() const {
        uint8_t* heap;
        std::memcpy(&heap, raw_.data(), sizeof heap);
        return heap;
    }
    void release() {
        if (on_heap()) std::free(heap_bytes());
        raw_ = {};
    }
    void copy_from(const iso_identifier& other) {
        if (other.on_heap())
            assign(other.view());
        else
            raw_ = other.raw_;
    }

    std::array<uint8_t, 16> raw_{};
};
static_assert(sizeof(iso_identifier) == 16 && alignof(iso_identifier) == 1);

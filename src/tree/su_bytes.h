// A tree entry's System Use bytes (SUSP, IEEE P1281): the record's own area
// followed by its continuation areas. Twelve bytes in the entry, the bytes
// themselves in one allocation of exactly their size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

class su_bytes {
  public:
    su_bytes() = default;
    su_bytes(const su_bytes& other) { assign(other.view()); }
    su_bytes(su_bytes&& other) noexcept : pointer_(other.pointer_), size_(other.size_) { other.forget(); }
    su_bytes& operator=(const su_bytes& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    su_bytes& operator=(su_bytes&& other) noexcept {
        if (this != &other) {
            clear();
            pointer_ = other.pointer_;
            size_ = other.size_;
            other.forget();
        }
        return *this;
    }
    su_bytes& operator=(const std::vector<uint8_t>& bytes) {
        assign(bytes);
        return *this;
    }
    ~su_bytes() { clear(); }

    void assign(std::span<const uint8_t> bytes) {
        uint8_t* copy = bytes.empty() ? nullptr : new uint8_t[bytes.size()];
        if (copy) std::memcpy(copy, bytes.data(), bytes.size());
        clear();
        set_pointer(copy);
        size_ = static_cast<uint32_t>(bytes.size());
    }
    // Empties the bytes and gives their memory back.
    void clear() {
        delete[] pointer();
        forget();
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t* data() { return pointer(); }
    const uint8_t* data() const { return pointer(); }
    uint8_t& operator[](size_t i) { return pointer()[i]; }
    const uint8_t& operator[](size_t i) const { return pointer()[i]; }
    const uint8_t* begin() const { return pointer(); }
    const uint8_t* end() const { return pointer() + size_; }
    std::span<const uint8_t> view() const { return {pointer(), size_}; }
    operator std::span<const uint8_t>() const { return view(); }

  private:
    // The pointer is kept as bytes so that the whole takes twelve bytes at
    // four-byte alignment and packs among the entry's 32-bit fields.
    uint8_t* pointer() const {
        uint8_t* p;
        std::memcpy(&p, pointer_.data(), sizeof p);
        return p;
    }
    void set_pointer(uint8_t* p) { std::memcpy(pointer_.data(), &p, sizeof p); }
    void forget() {
        set_pointer(nullptr);
        size_ = 0;
    }

    std::array<uint8_t, sizeof(uint8_t*)> pointer_{};
    uint32_t size_ = 0;
};
static_assert(sizeof(su_bytes) == 12 && alignof(su_bytes) == 4);

// A tree entry's System Use bytes (SUSP, IEEE P1281): the record's own area
// followed by its continuation areas. Twelve bytes in the entry; the bytes
// themselves in one allocation of exactly their size, or, for the usual Rock
// Ridge set of a file or directory, packed in the tree's store.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

// Where the packed System Use areas of one tree live: blocks that are never
// freed one by one and go with the tree. A packed area is never changed, so
// entries that are copies of each other share it.
class su_store {
  public:
    uint8_t* allocate(size_t n);

  private:
    static constexpr size_t block_size = 65536;
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    size_t used_ = block_size;
};

class su_bytes {
  public:
    su_bytes() = default;
    su_bytes(const su_bytes& other) { copy_from(other); }
    su_bytes(su_bytes&& other) noexcept : pointer_(other.pointer_), size_(other.size_) { other.forget(); }
    su_bytes& operator=(const su_bytes& other) {
        if (this != &other) {
            clear();
            copy_from(other);
        }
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

    void assign(std::span<const uint8_t> bytes);
    // As assign, but bytes of the usual form (an RR, one NM, PX and TF with
    // three dates, nothing else) are kept packed in store: about 40 bytes
    // instead of 90 and an allocation.
    void assign(std::span<const uint8_t> bytes, su_store& store);
    // Empties the bytes and gives their memory back.
    void clear() {
        if (!packed()) delete[] pointer();
        forget();
    }

    size_t size() const { return size_ & size_mask; }
    // Whether the bytes are held packed in a store.
    bool packed() const { return size_ & packed_bit; }
    bool empty() const { return size() == 0; }
    // The NM name of packed bytes (which say nothing else of a name: no CE,
    // no other entry, the one NM complete), without unpacking them; empty
    // for bytes that are not packed.
    std::string_view packed_name() const;
    // Writes the size() bytes to out, without unpacking packed bytes.
    void copy_to(uint8_t* out) const;

    // Byte access: packed bytes are unpacked into an allocation of their own
    // first (the bytes stay the same, so this counts as reading them).
    uint8_t* data() { return raw(); }
    const uint8_t* data() const { return raw(); }
    uint8_t& operator[](size_t i) { return raw()[i]; }
    const uint8_t& operator[](size_t i) const { return raw()[i]; }
    const uint8_t* begin() const { return raw(); }
    const uint8_t* end() const { return raw() + size(); }
    std::span<const uint8_t> view() const { return {raw(), size()}; }
    operator std::span<const uint8_t>() const { return view(); }

  private:
    static constexpr uint32_t packed_bit = 0x80000000;
    static constexpr uint32_t size_mask = ~packed_bit;

    uint8_t* raw() const;
    void copy_from(const su_bytes& other);

    // The pointer is kept as bytes so that the whole takes twelve bytes at
    // four-byte alignment and packs among the entry's 32-bit fields. It
    // points to an allocation of the entry's own or, with packed_bit, into
    // the store; unpacking packed bytes on a read changes only which.
    uint8_t* pointer() const {
        uint8_t* p;
        std::memcpy(&p, pointer_.data(), sizeof p);
        return p;
    }
    void set_pointer(uint8_t* p) const { std::memcpy(pointer_.data(), &p, sizeof p); }
    void forget() {
        set_pointer(nullptr);
        size_ = 0;
    }

    mutable std::array<uint8_t, sizeof(uint8_t*)> pointer_{};
    mutable uint32_t size_ = 0;
};
static_assert(sizeof(su_bytes) == 12 && alignof(su_bytes) == 4);

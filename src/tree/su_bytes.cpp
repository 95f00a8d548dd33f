// Storage of a tree entry's System Use bytes, and the packed form of the
// usual Rock Ridge set (RRIP 1.12: RR, NM, PX, TF) that most entries of a
// large tree carry.
#include "tree/su_bytes.h"

#include <algorithm>
#include <cstddef>

#include "base/iso_bytes.h"
#include "format/susp.h"

namespace {

// The usual set: RR naming NM, PX and TF; one NM with the whole name; PX
// without a serial number; TF with the modification, access and attribute
// change dates. Its bytes are these 72 and the name's.
constexpr size_t usual_fixed = sizeof(rrip::rr_entry) + sizeof(rrip::nm_entry) + sizeof(rrip::px_entry) +
                               sizeof(susp::entry_header) + 1 + 3 * 7;
static_assert(usual_fixed == 72);
constexpr uint8_t usual_rr_flags = rrip::RR_NM | rrip::RR_PX | rrip::RR_TF;
constexpr uint8_t usual_tf_flags = rrip::TF_MODIFY | rrip::TF_ACCESS | rrip::TF_ATTRIBUTES;
constexpr size_t max_name = 255 - sizeof(rrip::nm_entry);
constexpr size_t px_numbers = 4;  // mode, links, owner, group

// The packed form: a byte of flags, the name's length, the name, the four
// PX numbers (seven bits a byte, lowest first, the high bit set on all but
// the last), the modification date, then the access and attribute change
// dates unless they equal it. The set may be followed by one zero byte, as
// it is in a record read from an image, where it pads the record to an even
// length (ECMA-119 9.1.13).
constexpr uint8_t access_as_modify = 0x01;
constexpr uint8_t attributes_as_modify = 0x02;
constexpr uint8_t zero_after = 0x04;
constexpr size_t max_packed = 2 + max_name + px_numbers * 5 + 3 * 7;

void put_header(uint8_t*& out, char a, char b, size_t length) {
    *out++ = static_cast<uint8_t>(a);
    *out++ = static_cast<uint8_t>(b);
    *out++ = static_cast<uint8_t>(length);
    *out++ = 1;
}

bool is_header(const uint8_t* at, char a, char b, size_t length) {
    return at[0] == static_cast<uint8_t>(a) && at[1] == static_cast<uint8_t>(b) && at[2] == length &&
           at[3] == 1;
}

// Writes the usual set from its packed form; returns the bytes written.
size_t unpack(const uint8_t* packed, uint8_t* out) {
    uint8_t* const start = out;
    const uint8_t flags = *packed++;
    const size_t name_length = *packed++;
    put_header(out, 'R', 'R', sizeof(rrip::rr_entry));
    *out++ = usual_rr_flags;
    put_header(out, 'N', 'M', sizeof(rrip::nm_entry) + name_length);
    *out++ = 0;
    out = std::copy_n(packed, name_length, out);
    packed += name_length;
    put_header(out, 'P', 'X', sizeof(rrip::px_entry));
    for (size_t k = 0; k < px_numbers; ++k) {
        uint32_t value = 0;
        for (int shift = 0;; shift += 7) {
            uint8_t b = *packed++;
            value |= uint32_t{b & 0x7Fu} << shift;
            if (!(b & 0x80)) break;
        }
        iso_put_both32(out, value);
        out += 8;
    }
    put_header(out, 'T', 'F', sizeof(susp::entry_header) + 1 + 3 * 7);
    *out++ = usual_tf_flags;
    const uint8_t* modify = packed;
    packed += 7;
    out = std::copy_n(modify, 7, out);
    for (uint8_t same : {access_as_modify, attributes_as_modify}) {
        const uint8_t* date = (flags & same) ? modify : packed;
        if (!(flags & same)) packed += 7;
        out = std::copy_n(date, 7, out);
    }
    if (flags & zero_after) *out++ = 0;
    return static_cast<size_t>(out - start);
}

// The packed form of bytes when they are the usual set; returns its length,
// 0 for bytes of any other form.
size_t pack(std::span<const uint8_t> bytes, uint8_t* packed) {
    if (bytes.size() < usual_fixed) return 0;
    // The name's length is the NM entry's; a byte past the set is padding.
    const uint8_t nm_length = bytes[sizeof(rrip::rr_entry) + offsetof(susp::entry_header, length)];
    if (nm_length < sizeof(rrip::nm_entry)) return 0;
    const size_t name_length = nm_length - sizeof(rrip::nm_entry);
    if (name_length > max_name || bytes.size() - usual_fixed < name_length) return 0;
    const size_t extra = bytes.size() - usual_fixed - name_length;
    const bool padded = extra == 1 && bytes.back() == 0;
    if (extra != 0 && !padded) return 0;
    const uint8_t* at = bytes.data();
    if (!is_header(at, 'R', 'R', sizeof(rrip::rr_entry)) || at[4] != usual_rr_flags) return 0;
    at += sizeof(rrip::rr_entry);
    if (!is_header(at, 'N', 'M', sizeof(rrip::nm_entry) + name_length) || at[4] != 0) return 0;
    const uint8_t* name = at + sizeof(rrip::nm_entry);
    at = name + name_length;
    if (!is_header(at, 'P', 'X', sizeof(rrip::px_entry))) return 0;
    const uint8_t* numbers = at + sizeof(susp::entry_header);
    at += sizeof(rrip::px_entry);
    if (!is_header(at, 'T', 'F', sizeof(susp::entry_header) + 1 + 3 * 7) || at[4] != usual_tf_flags) return 0;
    const uint8_t* modify = at + sizeof(susp::entry_header) + 1;
    const uint8_t* access = modify + 7;
    const uint8_t* attributes = access + 7;
    // unpack writes every header and flag byte checked above, copies the
    // name and dates, and makes the big-endian half of each PX number again
    // from the little-endian one: it gives back these bytes exactly when the
    // two halves agree.
    for (size_t k = 0; k < px_numbers; ++k)
        if (iso_get_msb32(numbers + 8 * k + 4) != iso_get_lsb32(numbers + 8 * k)) return 0;

    uint8_t* out = packed;
    const bool access_same = std::equal(modify, modify + 7, access);
    const bool attributes_same = std::equal(modify, modify + 7, attributes);
    *out++ = (access_same ? access_as_modify : 0) | (attributes_same ? attributes_as_modify : 0) |
             (padded ? zero_after : 0);
    *out++ = static_cast<uint8_t>(name_length);
    out = std::copy_n(name, name_length, out);
    for (size_t k = 0; k < px_numbers; ++k) {
        for (uint32_t n = iso_get_lsb32(numbers + 8 * k);; n >>= 7) {
            *out++ = static_cast<uint8_t>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
            if (n <= 0x7F) break;
        }
    }
    out = std::copy_n(modify, 7, out);
    if (!access_same) out = std::copy_n(access, 7, out);
    if (!attributes_same) out = std::copy_n(attributes, 7, out);
    return static_cast<size_t>(out - packed);
}

}  // namespace

uint8_t* su_store::allocate(size_t n) {
    if (block_size - used_ < n) {
        blocks_.push_back(std::make_unique<uint8_t[]>(std::max(block_size, n)));
        used_ = 0;
    }
    uint8_t* p = blocks_.back().get() + used_;
    used_ += n;
    return p;
}

void su_bytes::assign(std::span<const uint8_t> bytes) {
    uint8_t* copy = bytes.empty() ? nullptr : new uint8_t[bytes.size()];
    if (copy) std::memcpy(copy, bytes.data(), bytes.size());
    clear();
    set_pointer(copy);
    size_ = static_cast<uint32_t>(bytes.size());
}

void su_bytes::assign(std::span<const uint8_t> bytes, su_store& store) {
    uint8_t packed_bytes[max_packed];
    size_t length = pack(bytes, packed_bytes);
    if (length == 0) {
        assign(bytes);
        return;
    }
    uint8_t* kept = store.allocate(length);
    std::memcpy(kept, packed_bytes, length);
    clear();
    set_pointer(kept);
    size_ = static_cast<uint32_t>(bytes.size()) | packed_bit;
}

std::string_view su_bytes::packed_name() const {
    if (!packed()) return {};
    const uint8_t* p = pointer();
    return {reinterpret_cast<const char*>(p + 2), p[1]};
}

void su_bytes::copy_to(uint8_t* out) const {
    if (packed())
        unpack(pointer(), out);
    else if (size() > 0)
        std::memcpy(out, pointer(), size());
}

uint8_t* su_bytes::raw() const {
    if (packed()) {
        auto* bytes = new uint8_t[size()];
        unpack(pointer(), bytes);
        set_pointer(bytes);
        size_ &= size_mask;
    }
    return pointer();
}

void su_bytes::copy_from(const su_bytes& other) {
    if (other.packed()) {
        pointer_ = other.pointer_;
        size_ = other.size_;
    } else {
        assign(other.view());
    }
}

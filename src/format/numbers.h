// The numerical field forms of ECMA-119 7.2 and 7.3 as byte-array types with
// get/set, so that on-disc structures declare a field by its form and stay
// free of padding (every type is aligned to 1).
#pragma once

#include <cstdint>

#include "base/iso_bytes.h"

namespace iso9660 {

// 7.2.1: 16-bit, least significant byte first.
struct lsb16 {
    uint8_t bytes[2];
    uint32_t get() const { return iso_get_lsb16(bytes); }
    void set(uint32_t v) { iso_put_lsb16(bytes, v); }
};
// 7.2.2: 16-bit, most significant byte first.
struct msb16 {
    uint8_t bytes[2];
    uint32_t get() const { return iso_get_msb16(bytes); }
    void set(uint32_t v) { iso_put_msb16(bytes, v); }
};
// 7.2.3: 16-bit, both byte orders. Readers take the little-endian half;
// consistent() says whether both halves agree.
struct both16 {
    uint8_t bytes[4];
    uint32_t get() const { return iso_get_lsb16(bytes); }
    uint32_t get_msb() const { return iso_get_msb16(bytes + 2); }
    bool consistent() const { return get() == get_msb(); }
    void set(uint32_t v) { iso_put_both16(bytes, v); }
};
// 7.3.1: 32-bit, least significant byte first.
struct lsb32 {
    uint8_t bytes[4];
    uint32_t get() const { return iso_get_lsb32(bytes); }
    void set(uint32_t v) { iso_put_lsb32(bytes, v); }
};
// 7.3.2: 32-bit, most significant byte first.
struct msb32 {
    uint8_t bytes[4];
    uint32_t get() const { return iso_get_msb32(bytes); }
    void set(uint32_t v) { iso_put_msb32(bytes, v); }
};
// 7.3.3: 32-bit, both byte orders.
struct both32 {
    uint8_t bytes[8];
    uint32_t get() const { return iso_get_lsb32(bytes); }
    uint32_t get_msb() const { return iso_get_msb32(bytes + 4); }
    bool consistent() const { return get() == get_msb(); }
    void set(uint32_t v) { iso_put_both32(bytes, v); }
};

static_assert(sizeof(lsb16) == 2 && alignof(lsb16) == 1);
static_assert(sizeof(msb16) == 2 && alignof(msb16) == 1);
static_assert(sizeof(both16) == 4 && alignof(both16) == 1);
static_assert(sizeof(lsb32) == 4 && alignof(lsb32) == 1);
static_assert(sizeof(msb32) == 4 && alignof(msb32) == 1);
static_assert(sizeof(both32) == 8 && alignof(both32) == 1);

}  // namespace iso9660

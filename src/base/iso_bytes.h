// ECMA-119 7.2.1 to 7.3.3 number forms: little-, big- and both-endian 16- and
// 32-bit fields, written into and read from raw byte buffers.
#pragma once

#include <cstdint>

inline void iso_put_lsb16(uint8_t* p, uint32_t v) {
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
}
inline void iso_put_msb16(uint8_t* p, uint32_t v) {
    p[0] = (v >> 8) & 0xFF;
    p[1] = v & 0xFF;
}
inline void iso_put_both16(uint8_t* p, uint32_t v) {
    iso_put_lsb16(p, v);
    iso_put_msb16(p + 2, v);
}
inline void iso_put_lsb32(uint8_t* p, uint32_t v) {
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
    p[2] = (v >> 16) & 0xFF;
    p[3] = (v >> 24) & 0xFF;
}
inline void iso_put_msb32(uint8_t* p, uint32_t v) {
    p[0] = (v >> 24) & 0xFF;
    p[1] = (v >> 16) & 0xFF;
    p[2] = (v >> 8) & 0xFF;
    p[3] = v & 0xFF;
}
inline void iso_put_both32(uint8_t* p, uint32_t v) {
    iso_put_lsb32(p, v);
    iso_put_msb32(p + 4, v);
}
inline uint32_t iso_get_lsb16(const uint8_t* p) { return p[0] | (uint32_t(p[1]) << 8); }
inline uint32_t iso_get_msb16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t iso_get_lsb32(const uint8_t* p) {
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint32_t iso_get_msb32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// Both-endian fields are read from their little-endian half.
inline uint32_t iso_get_both32(const uint8_t* p) { return iso_get_lsb32(p); }

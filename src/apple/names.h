// HFS names and Macintosh dates from what the companion formats store: Unix
// names with %xx escapes, Macintosh names (':' is the HFS path separator),
// length-prefixed name entries, and the two Macintosh epochs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct run_charsets;

using hfs_name_buffer = char[32];

// A Unix name as an HFS name of at most 31 bytes: "%41" or ":41" stands for
// the byte 0x41 (not for 0), any other '%' or ':' for '%', and every other
// byte is converted from the input to the HFS output character set.
void unix_to_hfs_name(const run_charsets& charsets, std::string_view name, hfs_name_buffer& out);
// A Macintosh name as an HFS name: at most n (<= 31) bytes, up to a NUL, with
// every ':' replaced by '%'.
void mac_to_hfs_name(const uint8_t* name, size_t n, hfs_name_buffer& out);
// A stored Macintosh name entry of `length` bytes (of which `held` are in
// bytes): a 32-byte entry whose first byte is at most 31 is a Pascal string
// (Apple's Str31), anything else a plain string. Returns false when the name
// is empty, so that the caller takes the Unix name instead.
bool stored_mac_name(const uint8_t* bytes, size_t held, size_t length, hfs_name_buffer& out);

// Local time minus UTC in seconds, worked out once per process.
long utc_offset_seconds();
// Macintosh seconds since 1904-01-01 in the zone utc_offset seconds east of
// UTC, as Unix seconds.
int64_t mac_to_unix_time(uint32_t t, long utc_offset);
// AppleSingle/AppleDouble version 2 seconds since 2000-01-01, as Unix seconds.
int64_t double2_to_unix_time(uint32_t t, long utc_offset);

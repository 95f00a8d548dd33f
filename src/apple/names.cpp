// HFS name conversion and the Macintosh date forms of the companion formats.
#include "apple/names.h"

#include <cctype>
#include <cstring>
#include <ctime>

#include "charset/charset.h"

namespace {

// Turns stored names into HFS name buffers and Macintosh dates into Unix seconds. The name
// functions clear all 32 bytes and write at most 31, so the result ends in a NUL. stored_mac_name
// passes both of its layouts through mac_to_hfs_name, and the date functions take the zone offset
// from their caller.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void unix_to_hfs_name(const run_charsets& charsets, std::string_view name, hfs_name_buffer& out) {
    std::memset(out, 0, sizeof out);
    size_t n = 0;
    for (size_t i = 0; i < name.size() && n < 31; ++i) {
        char c = name[i];
        if (c == '%' || c == ':') {
            int hi = i + 2 < name.size() ? hex_value(name[i + 1]) : -1;
            int lo = i + 2 < name.size() ? hex_value(name[i + 2]) : -1;
            // An escape counts as one output byte and skips the character conversion: "a%41b"
            // gives "aAb". "%00" fails the test, since a zero would end the name early, and comes
            // out as '%' followed by "00".
            if (hi >= 0 && lo >= 0 && (hi << 4 | lo) != 0) {
                out[n++] = static_cast<char>(hi << 4 | lo);
                i += 2;
                continue;
            }
            c = '%';
        }
        out[n++] =
            static_cast<char>(convert_byte(static_cast<uint8_t>(c), charsets.input, charsets.hfs_output));
    }
}

void mac_to_hfs_name(const uint8_t* name, size_t n, hfs_name_buffer& out) {
    std::memset(out, 0, sizeof out);
    if (n > 31) n = 31;
    for (size_t i = 0; i < n && name[i] != 0; ++i) out[i] = name[i] == ':' ? '%' : static_cast<char>(name[i]);
}

bool stored_mac_name(const uint8_t* bytes, size_t held, size_t length, hfs_name_buffer& out) {
    std::memset(out, 0, sizeof out);
    if (held == 0) return false;
    if (length == 32 && bytes[0] <= 31) {
        size_t n = bytes[0];
        // The length byte may claim more than was read: with 5 bytes held and a length of 10, only
        // 4 are taken.
        if (n > held - 1) n = held - 1;
        mac_to_hfs_name(bytes + 1, n, out);
    } else {
        mac_to_hfs_name(bytes, held < 31 ? held : 31, out);
    }
    return out[0] != 0;
}

long utc_offset_seconds() {
    // The zone offset only, never a recorded date: the broken-down UTC time,
    // read back as local time with the current daylight flag, is behind (or
    // ahead of) now by the offset.
    static const long offset = [] {
        time_t now = time(nullptr);
        struct tm local {};
        struct tm utc {};
        if (!localtime_r(&now, &local) || !gmtime_r(&now, &utc)) return 0L;
        // gmtime_r clears the daylight flag; without this copy mktime would read the time as
        // standard time and the offset would miss the daylight hour. One hour east of UTC, back
        // lies 3600 seconds before now, so the result is 3600.
        utc.tm_isdst = local.tm_isdst;
        time_t back = mktime(&utc);
        if (back == static_cast<time_t>(-1)) return 0L;
        return static_cast<long>(now - back);
    }();
    return offset;
}

// Widened before subtracting, so that dates before 1970 become negative instead of wrapping.
int64_t mac_to_unix_time(uint32_t t, long utc_offset) { return int64_t{t} - utc_offset - 2082844800; }

int64_t double2_to_unix_time(uint32_t t, long utc_offset) {
    // The stored count is signed: 0xFFFFFFFF is -1, one second before 2000, and gives 946684799 at
    // offset 0.
    return int64_t{static_cast<int32_t>(t)} - utc_offset + 946684800;
}

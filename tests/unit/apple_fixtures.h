// Companion files of the Apple/Unix formats, written from their published
// layouts (RFC 1740 AppleSingle/AppleDouble, MacBinary II, CAP, EtherShare,
// UShare, PC Exchange, XINET, SFM) for a file whose every Macintosh attribute
// is known, so that tests can compare what the readers decode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apple/names.h"

namespace apple_fixture {

namespace fs = std::filesystem;

// What the Macintosh knows about the file.
struct mac_file {
    std::string data = "data fork: 0123456789";
    std::string rsrc = "resource fork bytes, 33 of them!!";
    std::string type = "APPL", creator = "ttxt";
    uint16_t flags = 0x2500;  // with 0x0100, which is cleared without -icon-position
    int16_t icon_v = 0x0010, icon_h = 0x0020;
    std::string mac_name = "Foo Mac";
    int64_t created = 1000000000, modified = 1100000000;  // Unix seconds
};

inline void put16(std::string& s, size_t at, uint16_t v) {
    if (s.size() < at + 2) s.resize(at + 2);
    s[at] = char(v >> 8);
    s[at + 1] = char(v);
}
inline void put32(std::string& s, size_t at, uint32_t v) {
    if (s.size() < at + 4) s.resize(at + 4);
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}
inline void put(std::string& s, size_t at, const std::string& bytes) {
    if (s.size() < at + bytes.size()) s.resize(at + bytes.size());
    s.replace(at, bytes.size(), bytes);
}

inline uint32_t mac_time(int64_t unix_seconds) {
    return uint32_t(unix_seconds + utc_offset_seconds() + 2082844800);
}
inline uint32_t double2_time(int64_t unix_seconds) {
    return uint32_t(unix_seconds + utc_offset_seconds() - 946684800);
}

// The 32 bytes of Finder information (FInfo then FXInfo).
inline std::string finder_info(const mac_file& f) {
    std::string s(32, '\0');
    put(s, 0, f.type.substr(0, 4));
    put(s, 4, f.creator.substr(0, 4));
    put16(s, 8, f.flags);
    put16(s, 10, uint16_t(f.icon_v));
    put16(s, 12, uint16_t(f.icon_h));
    return s;
}

inline void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

struct descriptor {
    uint32_t id;
    std::string bytes;
};
// An AppleSingle (magic 0x00051600) or AppleDouble (0x00051607) file of
// version 2 with the entries in order, their data behind the table.
inline std::string apple_file(uint32_t magic, const std::vector<descriptor>& entries,
                              uint32_t version = 0x00020000) {
    std::string s;
    put32(s, 0, magic);
    put32(s, 4, version);
    s.resize(24);
    put16(s, 24, uint16_t(entries.size()));
    size_t data = 26 + 12 * entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        put32(s, 26 + 12 * i, entries[i].id);
        put32(s, 30 + 12 * i, uint32_t(data));
        put32(s, 34 + 12 * i, uint32_t(entries[i].bytes.size()));
        put(s, data, entries[i].bytes);
        data += entries[i].bytes.size();
    }
    return s;
}

inline std::string double_dates(const mac_file& f) {
    std::string d(16, '\0');
    put32(d, 0, double2_time(f.created));
    put32(d, 4, double2_time(f.modified));
    return d;
}

// An AppleDouble header with name, dates, Finder information and the fork.
inline std::string apple_double(const mac_file& f) {
    return apple_file(0x00051607, {{3, f.mac_name}, {8, double_dates(f)}, {9, finder_info(f)}, {2, f.rsrc}});
}

inline std::string apple_single(const mac_file& f) {
    return apple_file(0x00051600,
                      {{3, f.mac_name}, {8, double_dates(f)}, {9, finder_info(f)}, {1, f.data}, {2, f.rsrc}});
}

inline std::string pad128(std::string s) {
    s.resize((s.size() + 127) / 128 * 128);
    return s;
}

// MacBinary II: 128-byte header, data fork, resource fork, each padded to 128.
inline std::string macbinary(const mac_file& f) {
    std::string h(128, '\0');
    h[1] = char(f.mac_name.size());
    put(h, 2, f.mac_name);
    put(h, 65, f.type);
    put(h, 69, f.creator);
    h[73] = char(f.flags >> 8);
    put16(h, 75, uint16_t(f.icon_v));
    put16(h, 77, uint16_t(f.icon_h));
    put32(h, 83, uint32_t(f.data.size()));
    put32(h, 87, uint32_t(f.rsrc.size()));
    put32(h, 91, mac_time(f.created));
    put32(h, 95, mac_time(f.modified));
    h[101] = char(f.flags & 0xFF);
    h[122] = char(129);
    h[123] = char(129);
    return h + pad128(f.data) + f.rsrc;
}

// The CAP .finderinfo record.
inline std::string cap_info(const mac_file& f) {
    std::string s(299, '\0');
    put(s, 0, finder_info(f));
    s[34] = char(0xFF);
    s[36] = char(0xDA);
    s[37] = 0x02;
    put(s, 51, f.mac_name);
    s[285] = 0x03;
    put32(s, 287, mac_time(f.created));
    put32(s, 291, mac_time(f.modified));
    return s;
}

// Helios EtherShare .rsrc file: 512-byte header, then the fork.
inline std::string ethershare(const mac_file& f) {
    std::string s(512, '\0');
    put(s, 0, finder_info(f));
    put32(s, 40, uint32_t(f.created));
    put32(s, 52, uint32_t(f.modified));
    return s + f.rsrc;
}

// IPT UShare .rsrc file.
inline std::string ushare(const mac_file& f) {
    std::string s(512, '\0');
    put32(s, 0, 0x03681093);
    put16(s, 8, 0x0102);
    put32(s, 24, uint32_t(f.created));
    put(s, 32, finder_info(f));
    return s + f.rsrc;
}

// One 92-byte PC Exchange FINDER.DAT record in a 512-byte cluster.
inline std::string finder_dat(const mac_file& f, const std::string& dos_name, const std::string& dos_ext) {
    std::string s(512, '\0');
    s[0] = char(f.mac_name.size());
    put(s, 1, f.mac_name);
    put(s, 32, finder_info(f));
    put(s, 80, (dos_name + "        ").substr(0, 8));
    put(s, 88, (dos_ext + "   ").substr(0, 3));
    return s;
}

// One 300-byte XINET .HSancillary record.
inline std::string hs_ancillary(const mac_file& f, const std::string& mac_name) {
    std::string s(300, '\0');
    put(s, 8, finder_info(f));
    put(s, 254, mac_name);
    return s;
}

// The SFM AFP_AfpInfo stream.
inline std::string afp_info(const mac_file& f) {
    std::string s(60, '\0');
    put(s, 0, std::string("AFP\0\0\0\1\0", 8));
    put(s, 16, finder_info(f));
    return s;
}

}  // namespace apple_fixture

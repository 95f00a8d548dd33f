// The companion-file formats: the table of formats, the readers of each
// one's Finder information, names, dates and fork places, and the searches
// that find a file's companions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>

#include "apple/apple.h"
#include "apple/names.h"
#include "base/diag.h"
#include "base/file_io.h"
#include "base/settings.h"
#include "tree/context.h"
#include "tree/node.h"

namespace {

// Row flags; "disabled" is kept in apple_state.
constexpr unsigned one_per_directory = 2;
// The companion's name is the whole path with the row's text added at its end, so "/d/a" gives
// "/d/a:Afp_AfpInfo"; without this flag the text goes in front of the last path component.
constexpr unsigned suffix = 4;
// find_resource_file accepts such a row on a readable information file alone, so the fork path it
// hands back may name something that cannot be opened.
constexpr unsigned fork_optional = 8;
// read_dir_info does not look for a companion on such a row; it keeps the row as the fallback when
// no other selected row has a readable one.
constexpr unsigned directory_default = 16;

// Bundles the run's tree context and Apple state so that one reader signature serves all formats.
// It holds references and lives for a single call, so no reader should keep it.
struct reader_env {
    tree_context& ctx;
    apple_state& st;
};

using file_reader = int (*)(reader_env& env, const std::string& info, const std::string& name, dir_item* item,
                            int code);
using dir_reader = file_reader;

// These are declared ahead because the table below takes their addresses. File and directory
// readers share one signature, so a reader leaves unnamed the parameters it has no use for.
int default_file(reader_env&, const std::string&, const std::string&, dir_item*, int);
int name_only_dir(reader_env&, const std::string&, const std::string&, dir_item*, int);
int cap_file(reader_env&, const std::string&, const std::string&, dir_item*, int);
int cap_dir(reader_env&, const std::string&, const std::string&, dir_item*, int);
int double_file(reader_env&, const std::string&, const std::string&, dir_item*, int);
int double_dir(reader_env&, const std::string&, const std::string&, dir_item*, int);
int esh_file(reader_env&, const std::string&, const std::string&, dir_item*, int);
int esh_dir(reader_env&, const std::string&, const std::string&, dir_item*, int);
int exchange_file(reader_env&, const std::string&, const std::string&, dir_item*, int);
int exchange_dir(reader_env&, const std::string&, const std::string&, dir_item*, int);
int macbinary_file(reader_env&, const std::string&, const std::string&, dir_item*, int);
int single_file(reader_env&, const std::string&, const std::string&, dir_item*, int);
int sfm_file(reader_env&, const std::string&, const std::string&, dir_item*, int);

// One format's flags, companion names and readers. Info and resource texts ending in "/" name a
// folder beside the object; the others are a prefix, a suffix or a fixed file name, as the flags
// say.
struct format_row {
    int code;
    unsigned flags;
    const char* info;      // nullptr: no companion files
    const char* resource;  // nullptr: no companion files
    // Returns the row's code when the companion was accepted. On TYPE_NONE it has already filled
    // the entry with default type, creator and name, so a caller may stop there or try another
    // row.
    file_reader file;
    dir_reader dir;
    const char* description;
};

// Code indexes this table directly, so each row must stand at the position of its code: TYPE_DAVE
// is 10 and sits at index 10. The searches walk it upwards from row 1 and stop at the first match,
// so the order is also the priority between formats. A new row needs a new code, a larger
// apple_format_rows and a free bit in the 32-bit selection.
const std::array<format_row, apple_format_rows> format_table = {{
    {TYPE_NONE, 0, nullptr, nullptr, default_file, name_only_dir, "None"},
    {TYPE_CAP, 0, ".finderinfo/", ".resource/", cap_file, cap_dir, "CAP"},
    {TYPE_NETATALK, 0, ".AppleDouble/", ".AppleDouble/", double_file, double_dir, "Netatalk"},
    {TYPE_DBL, 0, "%", "%", double_file, double_dir, "AppleDouble"},
    {TYPE_ESH, 0, ".rsrc/", ".rsrc/", esh_file, esh_dir, "EtherShare/UShare"},
    {TYPE_EXCHANGE_UPPER, one_per_directory, "FINDER.DAT", "RESOURCE.FRK/", exchange_file, exchange_dir,
     "Exchange"},
    {TYPE_EXCHANGE_LOWER, one_per_directory, "finder.dat", "resource.frk/", exchange_file, exchange_dir,
     "Exchange"},
    {TYPE_XINET, one_per_directory, ".HSancillary", ".HSResource/", exchange_file, exchange_dir, "XINET/SGI"},
    {TYPE_MBIN, 0, nullptr, nullptr, macbinary_file, name_only_dir, "MacBinary"},
    {TYPE_SGL, 0, nullptr, nullptr, single_file, name_only_dir, "AppleSingle"},
    {TYPE_DAVE, 0, "resource.frk/", "resource.frk/", double_file, double_dir, "DAVE"},
    {TYPE_SFM, suffix | fork_optional, ":Afp_AfpInfo", ":Afp_Resource", sfm_file, name_only_dir, "SFM"},
    {TYPE_OSX_DOUBLE, 0, "._", "._", double_file, double_dir, "MacOS X AppleDouble"},
    {TYPE_OSX_HFS, suffix | directory_default, "/rsrc", "/rsrc", default_file, name_only_dir, "MacOS X HFS"},
}};

// Copies all five bytes of the destination, the four characters and the byte that ends them, so
// code.data() must supply five.
void set_code(char (&out)[5], const four_char_code& code) { std::memcpy(out, code.data(), sizeof out); }

// The multi-byte fields of these companions are read high byte first, whatever the host's own
// order: bytes 0x01 0x02 give 0x0102.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Widening each byte before the shift keeps a first byte of 0x80 or more out of the sign bit of an
// int. Working byte by byte also permits odd offsets, which CAP and MacBinary headers have.
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// An open companion file with its size: every read is bounded by it.
struct source_file {
    // Minus one stands for "not open", whether the open failed or the path was something other
    // than a regular file. Test ok() before trusting size or calling read_at.
    int fd = -1;
    uint64_t size = 0;
    explicit source_file(const std::string& path) {
        // Without O_NONBLOCK, opening a FIFO that happens to bear a companion's name would wait
        // for a writer and hang the run; the check below then turns it away.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
        }
        if (fd >= 0) size = uint64_t(st.st_size);
    }
    ~source_file() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would share the descriptor, and both destructors would close it.
    source_file(const source_file&) = delete;
    source_file& operator=(const source_file&) = delete;
    bool ok() const { return fd >= 0; }
    // Up to n bytes at offset; how many were read.
    size_t read_at(uint64_t offset, uint8_t* p, size_t n) const {
        // Loops because pread may return fewer bytes than asked for. End of file and a read error
        // both end the loop, so a result below n means either, and callers compare the count with
        // what they need.
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += size_t(r);
        }
        return got;
    }
};

// Where the source object's own name starts in its path. Companion files sit
// beside the object under that name, whatever the image calls the entry (a
// graft point may rename it).
size_t name_offset(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// The info (or resource) file name of a row for the object at path.
std::string companion_path(const format_row& row, const char* part, const std::string& path) {
    // For "/d/a" the three forms are "/d/a/rsrc" (suffix), "/d/FINDER.DAT" (one per directory, the
    // object's own name dropped) and "/d/%a" or "/d/.rsrc/a" (the rest).
    size_t off = name_offset(path);
    if (row.flags & suffix) return path + part;
    if (row.flags & one_per_directory) return path.substr(0, off) + part;
    return path.substr(0, off) + part + path.substr(off);
}

// Tests permission alone, so a directory passes too; source_file later refuses what is not a
// regular file, and the reader then reports failure.
bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// Reads bytes 0 to 13 of a file's Finder record: type, creator, flags, then the icon's vertical
// and horizontal place. A type or creator containing a zero byte is cut there before make_code
// sees it.
void decode_file_finder(const uint8_t* f, mac_info& m, bool icon_position) {
    set_code(m.file_type, make_code(std::string_view(reinterpret_cast<const char*>(f),
                                                     strnlen(reinterpret_cast<const char*>(f), 4))));
    set_code(m.file_creator, make_code(std::string_view(reinterpret_cast<const char*>(f + 4),
                                                        strnlen(reinterpret_cast<const char*>(f + 4), 4))));
    m.finder_flags = be16(f + 8);
    if (icon_position) {
        m.icon_v = static_cast<int16_t>(be16(f + 10));
        m.icon_h = static_cast<int16_t>(be16(f + 12));
    } else {
        // The Finder places icons whose has-been-inited flag is clear itself.
        m.finder_flags &= ~0x0100;
    }
}

// Reads bytes 0 to 19. A folder's record has the window rectangle in the eight bytes where a file
// has type and creator, so the two decoders must not be exchanged. Rectangle, view and scroll
// place are taken only together with icon positions.
void decode_dir_finder(const uint8_t* f, mac_info& m, bool icon_position) {
    m.finder_flags = be16(f + 8);
    if (icon_position) {
        m.window_rect[0] = static_cast<int16_t>(be16(f + 0));
        m.window_rect[1] = static_cast<int16_t>(be16(f + 2));
        m.window_rect[2] = static_cast<int16_t>(be16(f + 4));
        m.window_rect[3] = static_cast<int16_t>(be16(f + 6));
        m.icon_v = static_cast<int16_t>(be16(f + 10));
        m.icon_h = static_cast<int16_t>(be16(f + 12));
        m.view = be16(f + 14);
        m.scroll_v = static_cast<int16_t>(be16(f + 16));
        m.scroll_h = static_cast<int16_t>(be16(f + 18));
    } else {
        m.finder_flags &= ~0x0100;
    }
}

void unix_name(reader_env& env, const std::string& name, mac_info& m) {
    unix_to_hfs_name(env.ctx.charsets, name, m.hfs_name);
}

// The name from a stored Macintosh name entry, the Unix name when it is empty.
void stored_or_unix_name(reader_env& env, const uint8_t* bytes, size_t held, size_t length,
                         const std::string& name, mac_info& m) {
    if (!stored_mac_name(bytes, held, length, m.hfs_name)) unix_name(env, name, m);
}

// Takes type, creator and flags from the mapping instead of a companion. It returns TYPE_NONE even
// when called through the TYPE_OSX_HFS row, so callers comparing the result with the row's code
// see no match there.
int default_file(reader_env& env, const std::string&, const std::string& name, dir_item* item, int) {
    mac_info& m = *item->mac;
    type_creator tc = env.st.mapping.lookup(name, item->whole_name());
    m.finder_flags = tc.finder_flags;
    set_code(m.file_type, tc.type);
    set_code(m.file_creator, tc.creator);
    unix_name(env, name, m);
    return TYPE_NONE;
}

// Hands the code back unchanged, so a row that has no directory information to read still counts
// as having handled the directory.
int name_only_dir(reader_env& env, const std::string&, const std::string& name, dir_item* item, int code) {
    unix_name(env, name, *item->mac);
    return code;
}

// A file reader's way out when the companion is not of its format.
int file_failed(reader_env& env, const std::string& name, dir_item* item, int code) {
    // The message appears from verbosity 3 upwards; at any level the entry then gets the mapping's
    // defaults, so a damaged companion costs its Finder data and not the file.
    if (env.ctx.settings.verbose_level >= 3)
        message("warning: %s doesn't appear to be a %s file\n", item->whole_name().c_str(),
                format_table[size_t(code)].description);
    return default_file(env, "", name, item, TYPE_NONE);
}

// Sets the name and nothing else, leaving flags and window fields as they were. The mapping is not
// consulted, since a folder has no type or creator.
int dir_failed(reader_env& env, const std::string& name, dir_item* item) {
    unix_name(env, name, *item->mac);
    return TYPE_NONE;
}

int dir_failed_loudly(reader_env& env, const std::string& name, dir_item* item, int code) {
    if (env.ctx.settings.verbose_level >= 3)
        message("warning: %s doesn't appear to be a %s file\n", item->whole_name().c_str(),
                format_table[size_t(code)].description);
    return dir_failed(env, name, item);
}

// Moves the resource fork to its place in the companion file; the fork entry
// is missing only when the companion was not a plain regular file when the
// scan looked at it, and then there is no fork to record.
void place_fork(dir_item* item, uint64_t offset, uint32_t length) {
    dir_item* fork = item->assoc_item();
    if (!fork) return;
    // Shrinks the fork's entry from the companion as a whole to the part that is the fork. Size,
    // offset and rsrc_size have to change together, or the entry would describe header bytes as
    // fork data.
    set_entry_size(fork, length);
    fork->set_hfs_fork_offset(offset);
    item->mac->rsrc_size = length;
}

// CAP (Columbia AppleTalk Package) .finderinfo files.
struct cap_info {
    // Starts as zeros, so fields beyond the end of a short file read as zero instead of leftover
    // bytes.
    std::array<uint8_t, 299> bytes{};
    bool valid = false;
};
cap_info read_cap(const std::string& info) {
    cap_info c;
    source_file f(info);
    if (!f.ok()) return c;
    size_t n = f.read_at(0, c.bytes.data(), c.bytes.size());
    // Two marker bytes identify the format. A file of fewer than 37 bytes leaves byte 36 at zero
    // and so fails the second test.
    c.valid = n > 0 && c.bytes[34] == 0xFF && c.bytes[36] == 0xDA;
    return c;
}

int cap_file(reader_env& env, const std::string& info, const std::string& name, dir_item* item, int code) {
    cap_info c = read_cap(info);
    if (!c.valid) return file_failed(env, name, item, code);
    mac_info& m = *item->mac;
    const uint8_t* b = c.bytes.data();
    // Bit 0x02 of byte 37 says that a Macintosh name is stored. With the bit clear, hfs_name is
    // still empty from the zero-filled mac_info, or holds the Unix name from an earlier failed
    // reader, and the next line fills it when empty.
    if (b[37] & 0x02) mac_to_hfs_name(b + 51, 31, m.hfs_name);
    if (m.hfs_name[0] == 0) unix_name(env, name, m);
    decode_file_finder(b, m, env.st.icon_position);
    // Byte 285 tells which dates are present: 0x02 for creation, 0x01 for modification. A value of
    // 0x01 sets just the modification date and leaves the creation date as it was.
    if (b[285] & 0x02) m.created = mac_to_unix_time(be32(b + 287), env.st.utc_offset);
    if (b[285] & 0x01) m.modified = mac_to_unix_time(be32(b + 291), env.st.utc_offset);
    return code;
}

int cap_dir(reader_env& env, const std::string& info, const std::string& name, dir_item* item, int code) {
    cap_info c = read_cap(info);
    // For a folder the stored name is required: without bit 0x02 the whole record is refused,
    // Finder flags included, where cap_file would fall back to the Unix name and go on.
    if (!c.valid || !(c.bytes[37] & 0x02)) return dir_failed(env, name, item);
    mac_info& m = *item->mac;
    mac_to_hfs_name(c.bytes.data() + 51, 31, m.hfs_name);
    if (m.hfs_name[0] == 0) unix_name(env, name, m);
    decode_dir_finder(c.bytes.data(), m, env.st.icon_position);
    return code;
}

// AppleDouble header files (RFC 1740 layout): Netatalk, "%" files, DAVE and
// MacOS X "._" files.
constexpr uint32_t appledouble_magic = 0x00051607;
// The version decides how date entries are converted, here and in AppleSingle: mac_to_unix_time
// for version 1, double2_to_unix_time for version 2.
constexpr uint32_t appledouble_v1 = 0x00010000;
constexpr uint32_t appledouble_v2 = 0x00020000;
// The descriptors that fit the 4096-byte header area behind the 26-byte header.
constexpr size_t max_descriptors = (4096 - 26) / 12;

int read_double(reader_env& env, const std::string& info, const std::string& name, dir_item* item, int code,
                bool directory) {
    // Every failure leaves through here, and all of them come before the entry is first written.
    // What the descriptors yield is gathered in locals, so a companion that proves bad halfway
    // leaves no mixture of its values and the defaults.
    auto failed = [&] {
        return directory ? dir_failed_loudly(env, name, item, code) : file_failed(env, name, item, code);
    };
    source_file f(info);
    if (!f.ok()) return failed();
    std::array<uint8_t, 26> header{};
    if (f.read_at(0, header.data(), header.size()) < header.size()) return failed();
    uint32_t magic = be32(header.data());
    uint32_t version = be32(header.data() + 4);
    // Netatalk headers are accepted without looking at magic or version. The other rows that share
    // this reader must show the AppleDouble magic and one of the two versions.
    if (code != TYPE_NETATALK &&
        (magic != appledouble_magic || (version != appledouble_v1 && version != appledouble_v2)))
        return failed();
    // The count is read as signed, so 0xFFFF becomes -1 and then 0. With no descriptors wanted,
    // got stays 0 and the companion is refused.
    int count = static_cast<int16_t>(be16(header.data() + 24));
    if (count < 0) count = 0;
    // Limits what is allocated and read whatever the header claims: a count of 1000 becomes 339
    // descriptors, 4068 bytes.
    size_t wanted = std::min(size_t(count), max_descriptors);
    std::vector<uint8_t> table(wanted * 12);
    // A table cut short by the end of the file is still used: the loop below takes the whole
    // 12-byte descriptors that arrived and drops a partial last one.
    size_t got = wanted ? f.read_at(26, table.data(), table.size()) : 0;
    if (got == 0) return failed();

    bool have_fork = false;
    uint32_t fork_offset = 0, fork_length = 0;
    std::array<uint8_t, 64> name_bytes{};
    size_t name_held = 0, name_length = 0;
    bool have_dates = false;
    int64_t created = 0, modified = 0;
    // Zeros stand in for a missing entry 9, so a companion without Finder information is still
    // accepted, with an empty type and creator and no flags. AppleSingle treats the same lack as a
    // failure.
    std::array<uint8_t, 32> finder{};
    for (size_t i = 0; i + 12 <= got; i += 12) {
        uint32_t id = be32(&table[i]);
        uint32_t offset = be32(&table[i + 4]);
        uint32_t length = be32(&table[i + 8]);
        switch (id) {
            case 2:
                // Leaves the switch, not the loop: a folder has no resource fork, so the entry is
                // passed over and the next descriptor is examined.
                if (directory) break;
                // The sum is made in 64 bits. With offset 0xFFFFFFF0 and length 0x20, a 32-bit sum
                // would wrap to 0x10 and pass. A fork ending exactly at the end of the file is
                // allowed.
                if (uint64_t{offset} + length > f.size) return failed();
                have_fork = true;
                fork_offset = offset;
                fork_length = length;
                break;
            case 3: {
                size_t n = std::min<size_t>(length, name_bytes.size());
                name_bytes.fill(0);
                // A name that cannot be read in full counts as nothing held, rather than being
                // offered cut short. The stated length is kept apart from the bytes held: a length
                // of 100 gives 64 held and 100 stated.
                name_held = f.read_at(offset, name_bytes.data(), n) == n ? n : 0;
                name_length = length;
                break;
            }
            case 7:
            case 8: {
                if (directory) break;
                // An entry 7 in a Netatalk file marked version 1 has its dates converted the
                // version 2 way. The change to version lasts for the descriptors that follow, so
                // their order in the table matters.
                if (id == 7 && code == TYPE_NETATALK && version == appledouble_v1) version = appledouble_v2;
                std::array<uint8_t, 16> d{};
                size_t n = std::min<size_t>(length, d.size());
                // Fewer bytes than the entry states fails the companion. An entry that itself
                // states fewer than 8 bytes is accepted, and the part of the dates it lacks is
                // converted from zero.
                if (f.read_at(offset, d.data(), n) < n) return failed();
                if (version == appledouble_v1) {
                    have_dates = true;
                    created = mac_to_unix_time(be32(d.data()), env.st.utc_offset);
                    modified = mac_to_unix_time(be32(d.data() + 4), env.st.utc_offset);
                } else if (version == appledouble_v2) {
                    have_dates = true;
                    created = double2_to_unix_time(be32(d.data()), env.st.utc_offset);
                    modified = double2_to_unix_time(be32(d.data() + 4), env.st.utc_offset);
                }
                break;
            }
            case 9: {
                size_t n = std::min<size_t>(length, finder.size());
                // Clears what an earlier entry 9 may have left, so an entry of 16 bytes is
                // followed by zeros in the other 16.
                finder.fill(0);
                if (f.read_at(offset, finder.data(), n) < n) return failed();
                break;
            }
            default:
                break;
        }
    }

    // Nothing below can fail, so the entry may now be written.
    mac_info& m = *item->mac;
    if (directory)
        decode_dir_finder(finder.data(), m, env.st.icon_position);
    else
        decode_file_finder(finder.data(), m, env.st.icon_position);
    stored_or_unix_name(env, name_bytes.data(), name_held, name_length, name, m);
    // Dates are replaced only when a date entry was understood; otherwise those already in the
    // mac_info stand.
    if (have_dates) {
        m.created = created;
        m.modified = modified;
    }
    if (have_fork) place_fork(item, fork_offset, fork_length);
    return code;
}

// The two wrappers give read_double the table's signature and tell it whether the entry is a
// folder, which decides the Finder layout and whether forks and dates are read.
int double_file(reader_env& env, const std::string& info, const std::string& name, dir_item* item, int code) {
    return read_double(env, info, name, item, code, false);
}
int double_dir(reader_env& env, const std::string& info, const std::string& name, dir_item* item, int code) {
    return read_double(env, info, name, item, code, true);
}

// Helios EtherShare and IPT UShare .rsrc files: a 512-byte header, then the fork.
int read_esh(reader_env& env, const std::string& info, const std::string& name, dir_item* item, int code,
             bool directory) {
    // Holds the whole header; n records how much of it the file really supplied, and the layouts
    // below are told apart by it.
    std::array<uint8_t, 512> b{};
    size_t n = 0;
    {
        source_file f(info);
        if (f.ok()) n = f.read_at(0, b.data(), b.size());
    }
    mac_info& m = *item->mac;
    // The marked layout has its Finder record at byte 32, and 32 + 32 = 64 explains the least
    // length asked for.
    if (n >= 64 && be32(b.data()) == 0x03681093 && be16(b.data() + 8) == 0x0102) {
        if (directory) {
            decode_dir_finder(b.data() + 32, m, env.st.icon_position);
        } else {
            decode_file_finder(b.data() + 32, m, env.st.icon_position);
            // Taken as it stands, without mac_to_unix_time, so the stored number is treated as
            // Unix seconds already. This layout sets no modification date here.
            m.created = be32(b.data() + 24);
        }
    } else if (n == 512) {
        // Without the marker a full 512-byte header is demanded, and the Finder record then starts
        // at byte 0. An unmarked file of 300 bytes matches neither layout and fails.
        if (directory) {
            decode_dir_finder(b.data(), m, env.st.icon_position);
        } else {
            decode_file_finder(b.data(), m, env.st.icon_position);
            m.created = be32(b.data() + 40);
            m.modified = be32(b.data() + 52);
        }
    } else {
        return directory ? dir_failed_loudly(env, name, item, code) : file_failed(env, name, item, code);
    }
    // Neither layout has a name read from it, so the Macintosh name is made from the Unix one.
    unix_name(env, name, m);
    if (!directory && item->assoc_item()) {
        dir_item* fork = item->assoc_item();
        // The fork's size still counts the header at this point. A companion of 2000 bytes gives a
        // fork of 1488 at offset 512. Handling the same entry twice would take the header off
        // twice.
        if (fork->data_size > 512) {
            set_entry_size(fork, uint64_t(fork->data_size) - 512);
            fork->set_hfs_fork_offset(512);
            // Must follow set_entry_size, which has just lowered data_size; read earlier, it would
            // still count the header.
            m.rsrc_size = static_cast<uint32_t>(fork->data_size);
        } else {
            // A companion with nothing behind its header has no fork, so the entry is set to zero
            // bytes and the header is not recorded as fork data.
            set_entry_size(fork, 0);
            m.rsrc_size = 0;
        }
    }
    return code;
}

int esh_file(reader_env& env, const std::string& info, const std::string& name, dir_item* item, int code) {
    return read_esh(env, info, name, item, code, false);
}
int esh_dir(reader_env& env, const std::string& info, const std::string& name, dir_item* item, int code) {
    return read_esh(env, info, name, item, code, true);
}

// PC Exchange FINDER.DAT and XINET .HSancillary: one file of Finder records
// per directory, read once while the directory is scanned.
std::string trimmed(const uint8_t* p, size_t n) {
    // Stops at the first space, so the padded field "README  " gives "README". The length is
    // bounded by n because these fields have no ending zero.
    size_t k = 0;
    while (k < n && p[k] != ' ') ++k;
    return std::string(reinterpret_cast<const char*>(p), k);
}

void read_exchange_list(const source_file& f, int cluster_size, dir_finder_list& list) {
    // A cluster size of zero would keep the loop below on the same cluster. Leaving the list empty
    // makes each lookup miss, and the entries get their defaults.
    if (cluster_size <= 0) return;
    // Records do not straddle clusters. A cluster of 2048 bytes holds 22 records, 2024 bytes; the
    // last 24 are skipped and the next record starts at 2048.
    const size_t per_cluster = size_t(cluster_size) / 92;
    if (per_cluster == 0) return;
    std::array<uint8_t, 92> r;
    for (uint64_t cluster = 0; cluster < f.size; cluster += uint64_t(cluster_size)) {
        for (size_t i = 0; i < per_cluster; ++i) {
            // A short read means the end of the file, so it finishes the whole list and not just
            // this cluster.
            if (f.read_at(cluster + i * 92, r.data(), r.size()) < r.size()) return;
            // Byte 0 is the length of the Macintosh name. Zero marks a record not in use, and
            // later ones may still be filled, so the scan goes on.
            if (r[0] == 0) continue;
            dir_finder_list::record rec;
            hfs_name_buffer mac;
            mac_to_hfs_name(r.data() + 1, r[0], mac);
            rec.mac_name = mac;
            std::copy(r.begin() + 32, r.begin() + 64, rec.finder.begin());
            // The key is the short name the file has on disk: fields "README  " and "TXT" give
            // "README.TXT", and a blank extension adds no dot. It is compared exactly with the
            // object's name, case included.
            rec.key = trimmed(r.data() + 80, 8);
            if (std::memcmp(r.data() + 88, "   ", 3) != 0) rec.key += "." + trimmed(r.data() + 88, 3);
            list.records.push_back(std::move(rec));
        }
    }
}

void read_xinet_list(const source_file& f, dir_finder_list& list) {
    std::array<uint8_t, 300> r;
    // Takes whole 300-byte records only: a file of 700 bytes yields two, and the last 100 bytes
    // are ignored.
    for (uint64_t at = 0; at + r.size() <= f.size; at += r.size()) {
        if (f.read_at(at, r.data(), r.size()) < r.size()) return;
        dir_finder_list::record rec;
        std::copy(r.begin() + 8, r.begin() + 40, rec.finder.begin());
        hfs_name_buffer mac;
        mac_to_hfs_name(r.data() + 254, 31, mac);
        // XINET records are looked up by the Macintosh name itself, so exchange_key must convert
        // the Unix name in the same way.
        rec.mac_name = rec.key = mac;
        list.records.push_back(std::move(rec));
    }
}

dir_finder_list& finder_list_for(reader_env& env, dir_node* dir, const std::string& info, int code) {
    auto& held = env.st.finder_lists[dir];
    // Reads the file on the first request for a directory and again when another format asks about
    // it. That second case destroys the earlier list, so references returned before it must no
    // longer be used.
    if (!held || held->code != code) {
        held = std::make_unique<apple_state::held_list>();
        held->code = code;
        source_file f(info);
        // A file that cannot be opened leaves an empty list in the cache, so it is not tried again
        // for each entry of the directory.
        if (f.ok()) {
            if (code == TYPE_XINET)
                read_xinet_list(f, held->list);
            else
                read_exchange_list(f, env.st.cluster_size, held->list);
        }
    }
    // Repeated on every call, so the node follows the list when it has been replaced. A null
    // directory keeps its list under the null key and has no node to update.
    if (dir) dir->finder_list = &held->list;
    return held->list;
}

// The record for the entry: the last in file order whose key matches.
const dir_finder_list::record* find_record(const dir_finder_list& list, const std::string& key) {
    for (auto it = list.records.rbegin(); it != list.records.rend(); ++it)
        if (it->key == key) return &*it;
    return nullptr;
}

// The key of the object at path in its directory's Finder records.
std::string exchange_key(int code, const std::string& path) {
    std::string name = path.substr(name_offset(path));
    // Exchange keys are names as they stand on disk. XINET keys went through mac_to_hfs_name with
    // a limit of 31, so the name sought takes the same path; otherwise a longer name could not
    // match.
    if (code != TYPE_XINET) return name;
    hfs_name_buffer mac;
    mac_to_hfs_name(reinterpret_cast<const uint8_t*>(name.data()), std::min<size_t>(name.size(), 31), mac);
    return mac;
}

int exchange_file(reader_env& env, const std::string& info, const std::string& name, dir_item* item,
                  int code) {
    const dir_finder_list& list = finder_list_for(env, item->parent_dir, info, code);
    // Looks up by the source path and not by name, because a graft point may have given the entry
    // another name in the image.
    const dir_finder_list::record* rec = find_record(list, exchange_key(code, item->whole_name()));
    if (!rec) {
        if (env.ctx.settings.verbose_level >= 3)
            message("warning: %s doesn't appear to be a %s file\n", item->whole_name().c_str(),
                    format_table[size_t(code)].description);
        default_file(env, info, name, item, TYPE_NONE);
        return TYPE_NONE;
    }
    mac_info& m = *item->mac;
    // The copy below writes at most 31 bytes and no ending zero, so clearing the field first is
    // what ends the name.
    std::memset(m.hfs_name, 0, sizeof m.hfs_name);
    std::copy_n(rec->mac_name.begin(), std::min<size_t>(rec->mac_name.size(), 31), m.hfs_name);
    if (m.hfs_name[0] == 0) unix_name(env, name, m);
    decode_file_finder(rec->finder.data(), m, env.st.icon_position);
    return code;
}

int exchange_dir(reader_env& env, const std::string& info, const std::string& name, dir_item* item,
                 int code) {
    // A folder's record lies in its parent's list, beside those of the files there, not in a list
    // inside the folder.
    const dir_finder_list& list = finder_list_for(env, item->parent_dir, info, code);
    const dir_finder_list::record* rec = find_record(list, exchange_key(code, item->whole_name()));
    // No message here, unlike exchange_file: the folder just gets its Unix name.
    if (!rec) return dir_failed(env, name, item);
    mac_info& m = *item->mac;
    std::memset(m.hfs_name, 0, sizeof m.hfs_name);
    std::copy_n(rec->mac_name.begin(), std::min<size_t>(rec->mac_name.size(), 31), m.hfs_name);
    if (m.hfs_name[0] == 0) unix_name(env, name, m);
    decode_dir_finder(rec->finder.data(), m, env.st.icon_position);
    return code;
}

// MacBinary (I, II and III share the fields read here): a 128-byte header,
// the data fork, then the resource fork, each padded to 128 bytes.
uint64_t round128(uint64_t n) { return (n + 127) / 128 * 128; }

// MacBinary is recognised here by plausible header values rather than a magic number, so every
// test counts: loosening one lets ordinary files be split into forks.
bool macbinary_probe(const uint8_t* b, size_t n, uint64_t file_size) {
    if (n < 128 || b[0] != 0) return false;
    unsigned length = b[1];
    // The name follows its length byte. At the limit of 63 it fills bytes 2 to 64 and ends just
    // before the type at 65.
    if (length < 1 || length > 63) return false;
    for (unsigned i = 2; i <= 1 + length; ++i)
        if (b[i] == 0) return false;
    // Bytes 74 and 82 must be zero, while the eight bytes of type and creator, 65 to 72, must all
    // be non-zero.
    if (b[74] != 0 || b[82] != 0) return false;
    for (unsigned i = 65; i <= 72; ++i)
        if (b[i] == 0) return false;
    // Both forks must lie inside the file.
    uint64_t data = be32(b + 83), rsrc = be32(b + 87);
    if (128 + data > file_size) return false;
    // With data 1000 and resource 200, the resource fork starts at 128 + 1024 = 1152 and the file
    // needs 1352 bytes. Padding after the last fork is not demanded, so a file cut right behind it
    // still passes.
    if (rsrc != 0 && 128 + round128(data) + rsrc > file_size) return false;
    return true;
}

int macbinary_file(reader_env& env, const std::string&, const std::string& name, dir_item* item, int code) {
    apple_state& st = env.st;
    // The probe buffer is shared by the whole run and holds the last file probed. The path
    // comparison ensures that these bytes belong to this entry, so find_resource_file must have
    // probed the same path with no other file probed in between.
    if (st.probe_path != item->whole_name() ||
        !macbinary_probe(st.probe_buffer.data(), st.probe_count, st.probe_file_size))
        return file_failed(env, name, item, code);
    const uint8_t* b = st.probe_buffer.data();
    mac_info& m = *item->mac;
    // All four bytes can be taken because the probe has just shown that none of them is zero.
    set_code(m.file_type, make_code(std::string_view(reinterpret_cast<const char*>(b + 65), 4)));
    set_code(m.file_creator, make_code(std::string_view(reinterpret_cast<const char*>(b + 69), 4)));
    // The flags are stored in two places, high byte at 73 and low byte at 101: 0x21 and 0x40 make
    // 0x2140.
    m.finder_flags = static_cast<uint16_t>(b[73] << 8 | b[101]);
    if (st.icon_position) {
        m.icon_v = static_cast<int16_t>(be16(b + 75));
        m.icon_h = static_cast<int16_t>(be16(b + 77));
    } else {
        m.finder_flags &= ~0x0100;
    }
    m.created = mac_to_unix_time(be32(b + 91), env.st.utc_offset);
    m.modified = mac_to_unix_time(be32(b + 95), env.st.utc_offset);
    // The probe allows names of up to 63 bytes, but a Macintosh volume name field here takes 31,
    // so the length is cut first.
    unix_to_hfs_name(env.ctx.charsets,
                     std::string_view(reinterpret_cast<const char*>(b + 2), std::min(b[1], uint8_t{31})),
                     m.hfs_name);
    m.data_size = be32(b + 83);
    m.rsrc_size = be32(b + 87);
    // The entry now stands for the data fork alone, which begins behind the 128-byte header, and
    // no longer for the container file.
    set_entry_size(item, m.data_size);
    item->set_hfs_fork_offset(128);
    if (dir_item* fork = item->assoc_item()) {
        set_entry_size(fork, m.rsrc_size);
        // Uses the padded data length: 1000 bytes of data put the resource fork at 1152, not at
        // 1128. The probe made the same calculation when it checked the file size.
        fork->set_hfs_fork_offset(128 + round128(m.data_size));
    }
    return code;
}

// AppleSingle (RFC 1740): one file holding the data fork, the resource fork
// and the Finder information as numbered entries.
constexpr uint32_t applesingle_magic = 0x00051600;

bool single_probe(const uint8_t* b, size_t n, uint64_t file_size) {
    if (n < 26 || be32(b) != applesingle_magic) return false;
    uint32_t version = be32(b + 4);
    if (version != appledouble_v1 && version != appledouble_v2) return false;
    int count = static_cast<int16_t>(be16(b + 24));
    // The whole descriptor table must lie in the probed bytes, which lets this loop and those in
    // single_file walk it without further checks. 4096 bytes allow 339 descriptors.
    if (count < 0 || 26 + 12 * size_t(count) > n) return false;
    // The forks must lie inside the file.
    for (int i = 0; i < count; ++i) {
        const uint8_t* d = b + 26 + 12 * i;
        uint32_t id = be32(d);
        // Forks may lie far beyond the probed bytes, so they are measured against the file's size.
        // Other entries are left for single_file, which checks them against the bytes it holds.
        if ((id == 1 || id == 2) && uint64_t{be32(d + 4)} + be32(d + 8) > file_size) return false;
    }
    return true;
}

int single_file(reader_env& env, const std::string&, const std::string& name, dir_item* item, int code) {
    apple_state& st = env.st;
    const uint8_t* b = st.probe_buffer.data();
    const size_t held = st.probe_count;
    // As for MacBinary, the buffer must hold this very file. Probing again also ensures that the
    // descriptor table fits before it is walked.
    if (st.probe_path != item->whole_name() || !single_probe(b, held, st.probe_file_size))
        return file_failed(env, name, item, code);
    const uint32_t version = be32(b + 4);
    const int count = static_cast<int16_t>(be16(b + 24));
    mac_info& m = *item->mac;

    // Name, dates and Finder information are taken only from entries that
    // lie wholly inside the probed bytes.
    auto inside = [&](uint32_t offset, size_t n) { return uint64_t{offset} + n <= held; };
    // The table is walked twice: first to find the Finder record and the name, then to change
    // sizes and offsets. A file that has to be refused is thus still untouched when refused.
    const uint8_t* finder = nullptr;
    const uint8_t* name_bytes = nullptr;
    size_t name_length = 0;
    for (int i = 0; i < count; ++i) {
        const uint8_t* d = b + 26 + 12 * i;
        uint32_t offset = be32(d + 4), length = be32(d + 8);
        switch (be32(d)) {
            case 9:
                // Requires all 32 bytes, whatever length the descriptor states. When several
                // entries qualify, the last one wins.
                if (inside(offset, 32)) finder = b + offset;
                break;
            case 3:
                if (length > 0 && inside(offset, std::min<size_t>(length, 64))) {
                    name_bytes = b + offset;
                    name_length = length;
                }
                break;
            default:
                break;
        }
    }
    // Leaves before the entry is cut down to its data fork, so the file goes into the tree whole,
    // as an ordinary file with default type and creator.
    if (!finder) return file_failed(env, name, item, code);

    for (int i = 0; i < count; ++i) {
        const uint8_t* d = b + 26 + 12 * i;
        uint32_t offset = be32(d + 4), length = be32(d + 8);
        switch (be32(d)) {
            case 1:
                // From here the entry covers the data fork within the container; size and offset
                // must be set together for the right bytes to be read.
                set_entry_size(item, length);
                item->set_hfs_fork_offset(offset);
                m.data_size = length;
                break;
            case 2:
                place_fork(item, offset, length);
                break;
            case 8:
                // Two 4-byte dates are used, so 8 bytes must be held. Dates lying beyond the
                // probed bytes are passed over without failing the file.
                if (inside(offset, 8)) {
                    uint32_t c = be32(b + offset), md = be32(b + offset + 4);
                    m.created = version == appledouble_v1 ? mac_to_unix_time(c, env.st.utc_offset)
                                                          : double2_to_unix_time(c, env.st.utc_offset);
                    m.modified = version == appledouble_v1 ? mac_to_unix_time(md, env.st.utc_offset)
                                                           : double2_to_unix_time(md, env.st.utc_offset);
                }
                break;
            default:
                break;
        }
    }
    decode_file_finder(finder, m, st.icon_position);
    // With no usable name entry the pointer is null and the held count 0, and the Unix name is the
    // one meant to be used.
    stored_or_unix_name(env, name_bytes, name_bytes ? std::min<size_t>(name_length, 64) : 0, name_length,
                        name, m);
    return code;
}

// Services for Macintosh (Windows NT/2000): the AFP_AfpInfo stream.
int sfm_file(reader_env& env, const std::string& info, const std::string& name, dir_item* item, int code) {
    std::array<uint8_t, 60> b{};
    size_t n = 0;
    {
        source_file f(info);
        if (f.ok()) n = f.read_at(0, b.data(), b.size());
    }
    static constexpr uint8_t signature[8] = {'A', 'F', 'P', 0, 0, 0, 1, 0};
    // A longer stream is accepted, since reading stops at 60 bytes; a shorter one is refused even
    // if its signature matches.
    if (n != 60 || std::memcmp(b.data(), signature, 8) != 0) return file_failed(env, name, item, code);
    // The Finder record starts at byte 16 and its 32 bytes end at 48, inside the 60 read. Dates
    // and fork entry are left as they are.
    decode_file_finder(b.data() + 16, *item->mac, env.st.icon_position);
    unix_name(env, name, *item->mac);
    return code;
}

// Separates formats found by companion names from those recognised by the file's own content.
// find_resource_file probes the file for each selected row where this is false.
bool has_names(const format_row& row) { return row.info && row.resource; }

}  // namespace

const char* apple_format_description(int code) {
    // Guards the table index, so a code outside the rows prints as "None".
    if (code < 0 || code >= apple_format_rows) return "None";
    return format_table[size_t(code)].description;
}

void set_entry_size(dir_item* item, uint64_t size) {
    // The scan's size and the ISO record's length describe the same bytes, so reader code should
    // change them through here and not one by one.
    item->data_size = int64_t(size);
    item->iso_record.header.data_length.set(uint32_t(size));
}

mac_info* new_mac_info(tree_context& ctx) { return ctx.records.macs.make(); }

void start_apple(apple_state& st, const run_settings& settings, const run_clock& clock) {
    // A run with a fixed clock records every date in UTC, so Macintosh local
    // times are taken as UTC too.
    st.utc_offset = clock.zone() == date_zone::utc ? 0 : utc_offset_seconds();
    st.selection = settings.format_selection;
    // The reverse of the selection bits: a selection of 0x1002 leaves rows 1 and 12 enabled. Row 0
    // is not touched, as the searches start at row 1.
    for (int row = 1; row < apple_format_rows; ++row)
        st.disabled[size_t(row)] = !(st.selection & (1u << row));
    st.icon_position = settings.icon_position;
    st.cluster_size = settings.cluster_size;
    st.mapping.set_default(settings.hfs_type, settings.hfs_creator);
    st.mapping.set_magic_first(settings.map_after_magic);
    if (settings.magic_file) st.mapping.load_magic(*settings.magic_file);
    if (settings.map_file) st.mapping.load_map(*settings.map_file);
}

bool hfs_exclude(const apple_state& st, const std::string& name) {
    // Directory scans need these two entries, and they must be let through before the prefix
    // tests.
    if (name == "." || name == "..") return false;
    auto selected = [&](int row) { return (st.selection & (1u << row)) != 0; };
    auto one_of = [&](std::initializer_list<const char*> names) {
        return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
    };
    // Whole names are compared, case included. Each group also covers desktop or volume files of
    // the format that the readers here do not use but that do not belong in the image.
    if (selected(TYPE_CAP) &&
        one_of({".finderinfo", ".resource", ".ADeskTop", ".IDeskTop", "Network Trash Folder", ".rootinfo"}))
        return true;
    if (selected(TYPE_ESH) && one_of({".rsrc", ".Desktop", ".DeskServer", ".Label"})) return true;
    if (selected(TYPE_DBL)) {
        if (name == "%RootInfo") return true;
        if (name[0] == '%') {
            auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
            // A "%" followed by two hex digits is taken as an escaped character in an ordinary
            // name: "%41bc" stays in the tree, while "%file" is a companion because "i" is no hex
            // digit. "%00" does not count as an escape, so names starting with it are excluded.
            bool escape =
                name.size() >= 3 && hex(name[1]) && hex(name[2]) && !(name[1] == '0' && name[2] == '0');
            if (!escape) return true;
        }
    }
    if (selected(TYPE_NETATALK) && one_of({".AppleDouble", ".AppleDesktop"})) return true;
    // Selecting either Exchange row excludes both spellings.
    if ((selected(TYPE_EXCHANGE_UPPER) || selected(TYPE_EXCHANGE_LOWER)) &&
        one_of({"RESOURCE.FRK", "FINDER.DAT", "DESKTOP", "FILEID.DAT", "resource.frk", "finder.dat",
                "desktop", "fileid.dat"}))
        return true;
    if (selected(TYPE_XINET) && one_of({".HSResource", ".HSancillary"})) return true;
    if (selected(TYPE_DAVE) && one_of({"resource.frk", "DesktopFolderDB"})) return true;
    if (selected(TYPE_SFM)) {
        // The last colon is used, so an ordinary name may contain colons itself: "a:b:Afp_AfpInfo"
        // is still seen as a companion.
        size_t colon = name.rfind(':');
        if (colon != std::string::npos) {
            std::string tail = name.substr(colon);
            if (tail == ":Afp_Resource" || tail == ":Comments" || tail == ":Afp_AfpInfo") return true;
        }
    }
    if (selected(TYPE_OSX_DOUBLE) && name.starts_with("._")) return true;
    return false;
}

int find_resource_file(tree_context& ctx, apple_state& st, const std::string& path,
                       std::string& resource_path) {
    (void)ctx;
    // Lets the MacBinary and AppleSingle rows share one read of the file when both are selected.
    bool probed = false;
    for (int code = 1; code < apple_format_rows; ++code) {
        if (st.disabled[size_t(code)]) continue;
        const format_row& row = format_table[size_t(code)];
        resource_path = path;
        if (has_names(row)) {
            // The information file is required: a readable fork without one does not select the
            // format.
            if (!readable(companion_path(row, row.info, path))) continue;
            // For one-per-directory rows companion_path would drop the object's name, but their
            // forks are separate files in a folder, so the path is built here: "/d/a" gives
            // "/d/RESOURCE.FRK/a".
            std::string fork =
                row.flags & one_per_directory
                    ? path.substr(0, name_offset(path)) + row.resource + path.substr(name_offset(path))
                    : companion_path(row, row.resource, path);
            if ((row.flags & fork_optional) || readable(fork)) {
                resource_path = fork;
                return code;
            }
            continue;
        }
        if (!probed) {
            probed = true;
            source_file f(path);
            // A file that cannot be opened, or is empty below, ends the search at once, so rows
            // further down the table are not tried for it.
            if (!f.ok()) return TYPE_NONE;
            st.probe_buffer.fill(0);
            st.probe_count = f.read_at(0, st.probe_buffer.data(), st.probe_buffer.size());
            st.probe_file_size = f.size;
            // Recorded together with the bytes, because the MacBinary and AppleSingle readers
            // compare it with the entry's path before they decode the buffer.
            st.probe_path = path;
            if (st.probe_count == 0) return TYPE_NONE;
        }
        // Among rows 1 and up only MacBinary and AppleSingle lack companion names. Another format
        // recognised by content would need its own branch here, or it would be probed as
        // AppleSingle.
        bool accepted = code == TYPE_MBIN
                            ? macbinary_probe(st.probe_buffer.data(), st.probe_count, st.probe_file_size)
                            : single_probe(st.probe_buffer.data(), st.probe_count, st.probe_file_size);
        if (accepted) return code;
    }
    resource_path = path;
    return TYPE_NONE;
}

int read_file_info(tree_context& ctx, apple_state& st, const std::string& path, const std::string& name,
                   dir_item* item) {
    reader_env env{ctx, st};
    int f = item->hfs_file_kind();
    // The kind already recorded on the entry is tried first; container formats are read only this
    // way, as the search below skips rows without an information name.
    if (f > 0 && f < apple_format_rows) {
        const format_row& row = format_table[size_t(f)];
        std::string info = has_names(row) ? companion_path(row, row.info, path) : path;
        // A refusal has already written the defaults, but the search still goes on with the other
        // selected rows, leaving out this one.
        if (row.file(env, info, name, item, f) == f) return f;
    }
    for (int code = 1; code < apple_format_rows; ++code) {
        const format_row& row = format_table[size_t(code)];
        if (st.disabled[size_t(code)] || !row.info || code == f) continue;
        std::string info = companion_path(row, row.info, path);
        if (!readable(info)) continue;
        // The first readable companion decides. If its reader refuses it, TYPE_NONE is recorded
        // and returned, and later rows are not tried.
        item->set_hfs_file_kind(row.file(env, info, name, item, code));
        return item->hfs_file_kind();
    }
    return default_file(env, "", name, item, TYPE_NONE);
}

int read_dir_info(tree_context& ctx, apple_state& st, const std::string& path, const std::string& name,
                  dir_item* item) {
    reader_env env{ctx, st};
    int found = TYPE_NONE, fallback = TYPE_NONE;
    std::string info;
    for (int code = 1; code < apple_format_rows && found == TYPE_NONE; ++code) {
        const format_row& row = format_table[size_t(code)];
        if (st.disabled[size_t(code)] || !row.info) continue;
        // Remembered and passed by, so that any other selected row with a readable companion takes
        // precedence, wherever it stands in the table.
        if (row.flags & directory_default) {
            fallback = code;
            continue;
        }
        std::string candidate =
            code == TYPE_NETATALK ? path + "/.AppleDouble/.Parent" : companion_path(row, row.info, path);
        if (readable(candidate)) {
            found = code;
            info = candidate;
        }
    }
    if (found == TYPE_NONE) found = fallback;
    // With nothing found, this is row 0, whose reader sets just the name. The information path may
    // be empty here, which does no harm because the readers reached that way ignore it.
    return format_table[size_t(found)].dir(env, info, name, item, found);
}

void set_root_info(tree_context& ctx, apple_state& st, const std::string& file, dir_item* root_self,
                   dir_node* root) {
    reader_env env{ctx, st};
    mac_info* m = new_mac_info(ctx);
    // Root entry and root node share one mac_info, so what a reader writes through the entry is
    // seen through the node too.
    root_self->mac = m;
    if (root) root->mac = m;
    for (int code = 1; code < apple_format_rows; ++code) {
        const format_row& row = format_table[size_t(code)];
        // A row read by default_file has no information file format, so the given file cannot be
        // decoded by it.
        if (st.disabled[size_t(code)] || row.file == default_file) continue;
        // The rows are tried in table order on the same file until one accepts it. A directory
        // reader that refuses has written no more than the name, so the same mac_info can go on to
        // the next row.
        if (row.dir(env, file, "", root_self, code) == code) return;
    }
}

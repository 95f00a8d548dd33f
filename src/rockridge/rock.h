// The System Use area of ISO 9660 directory records: the CD-ROM XA record, the
// Apple AA entry, the Rock Ridge entries with their continuation areas, and the
// one extension record (ER) the root points to. The entry layouts above SUSP
// live here.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/susp.h"
#include "tree/su_request.h"

struct dir_item;

// Rock Ridge, zisofs and Apple entry layouts, byte arrays only like the SUSP
// entries of format/susp.h, so that offsetof() gives the on-disc offset.
namespace rrip {
// RRIP 1.09 "RR": which Rock Ridge entries the record carries (dropped by
// RRIP 1.12; readers still honour it).
struct rr_entry {
    susp::entry_header header;
    uint8_t flags;
};
static_assert(sizeof(rr_entry) == 5);
inline constexpr uint8_t RR_PX = 0x01, RR_PN = 0x02, RR_SL = 0x04, RR_NM = 0x08, RR_CL = 0x10, RR_PL = 0x20,
                         RR_RE = 0x40, RR_TF = 0x80;

// RRIP 1.12 4.1.1: POSIX file attributes, in the 1.09 form without the
// serial number (36 bytes).
struct px_entry {
    susp::entry_header header;
    uint8_t file_mode[8];
    uint8_t links[8];
    uint8_t user_id[8];
    uint8_t group_id[8];
};
static_assert(sizeof(px_entry) == 36);

// RRIP 1.12 4.1.2: device number of a character or block device.
struct pn_entry {
    susp::entry_header header;
    uint8_t dev_high[8];
    uint8_t dev_low[8];
};
static_assert(sizeof(pn_entry) == 20);

// RRIP 1.12 4.1.3: symbolic link; component records follow.
struct sl_entry {
    susp::entry_header header;
    uint8_t flags;  // SL_CONTINUE: the link text goes on in the next SL
};
static_assert(sizeof(sl_entry) == 5);
inline constexpr uint8_t SL_CONTINUE = 0x01;

// RRIP 1.12 4.1.3.1: one component record of an SL entry; content follows.
struct sl_component {
    uint8_t flags;
    uint8_t len_cp;
};
static_assert(sizeof(sl_component) == 2);
inline constexpr uint8_t SLC_CONTINUE = 0x01, SLC_CURRENT = 0x02, SLC_PARENT = 0x04, SLC_ROOT = 0x08;
inline constexpr int sl_max_piece = 248;  // one record fills an SL entry of 255 bytes

// RRIP 1.12 4.1.4: alternate name; name content follows.
struct nm_entry {
    susp::entry_header header;
    uint8_t flags;  // NM_CONTINUE: the name goes on in the next NM
};
static_assert(sizeof(nm_entry) == 5);
inline constexpr uint8_t NM_CONTINUE = 0x01;
inline constexpr int nm_max_piece = 248;  // keeps NM entries within 253 bytes

// RRIP 1.12 4.1.5.1 and 4.1.5.2: location of a relocated child directory (CL)
// and of the real parent of a relocated directory (PL).
struct location_entry {
    susp::entry_header header;
    uint8_t location[8];
};
static_assert(sizeof(location_entry) == 12);

// RRIP 1.12 4.1.5.3: this directory has been relocated.
struct re_entry {
    susp::entry_header header;
};
static_assert(sizeof(re_entry) == 4);

// RRIP 1.12 4.1.6: time stamps, short (7-byte, ECMA-119 9.1.5) form.
struct tf_entry {
    susp::entry_header header;
    uint8_t flags;  // TF_MODIFY | TF_ACCESS | TF_ATTRIBUTES
    uint8_t modify[7];
    uint8_t access[7];
    uint8_t attributes[7];
};
static_assert(sizeof(tf_entry) == 26);
inline constexpr uint8_t TF_MODIFY = 0x02, TF_ACCESS = 0x04, TF_ATTRIBUTES = 0x08;
}  // namespace rrip

namespace zisofs {
// Header at the start of a zisofs-compressed file (Linux zisofs format).
struct file_header {
    uint8_t magic[8];
    uint8_t uncompressed_size[4];  // little-endian
    uint8_t header_size;           // in 4-byte units
    uint8_t block_size_log2;
    uint8_t reserved[2];
};
static_assert(sizeof(file_header) == 16);
inline constexpr uint8_t magic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};

// The ZF System Use entry that tells readers to decompress the file.
struct zf_entry {
    susp::entry_header header;
    uint8_t algorithm[2];  // "pz"
    uint8_t header_size;   // in 4-byte units
    uint8_t block_size_log2;
    uint8_t uncompressed_size[8];
};
static_assert(sizeof(zf_entry) == 16);
}  // namespace zisofs

namespace apple_iso {
// Apple's ISO 9660 extension carrying the Finder type, creator and flags.
struct aa_entry {
    susp::entry_header header;  // "AA", 14, version 2
    uint8_t file_type[4];
    uint8_t file_creator[4];
    uint8_t finder_flags[2];  // big-endian
};
static_assert(sizeof(aa_entry) == 14);
}  // namespace apple_iso

// Services of the Apple code, set by the driver when the Apple views are on
// (used with -apple for AA and with -mac-name for NM); the System Use builder
// sits below the Apple code and must not include it.
struct finder_entry_data {
    std::array<uint8_t, 4> file_type{};
    std::array<uint8_t, 4> file_creator{};
    uint16_t finder_flags = 0;
};
struct system_use_hooks {
    // Fills the AA fields from the item's mac_info; false when it has none.
    bool (*finder_data)(const dir_item& item, finder_entry_data& out) = nullptr;
    // The HFS name of an item with mac_info and a non-zero hfs_file_kind.
    std::string (*hfs_name)(const dir_item& item) = nullptr;
};
// Set once by the driver before scanning; read by every build.
extern system_use_hooks su_hooks;

// Builds the System Use bytes of item into item->su_data, su_size and
// su_total_size, and sets the record length and name length bytes of its
// ISO record. whole_name is the source path (empty for synthesized entries),
// rr_name the Rock Ridge name, attributes the entry's own status after
// rationalize_status(), extra what the caller asks for beyond the usual entries. Returns the total bytes
// (0 for an item hidden from ISO 9660). Callers test that Rock Ridge or XA is on.
uint32_t build_system_use(const std::string& whole_name, const std::string& rr_name, dir_item* item,
                          const struct stat& attributes, su_request extra);

// The 16-bit CD-ROM XA attribute word for a file mode.
uint16_t xa_attributes(uint32_t mode);

// The extension record at the start of a zero-filled 2048-byte sector;
// length receives its size in bytes.
std::vector<uint8_t> build_extension_record(std::string_view identifier, std::string_view descriptor,
                                            std::string_view source, uint32_t& length);

// Owner, group and mode replacement of -r, -xa, -uid, -gid, -file-mode and
// -dir-mode, applied to every status record the scanner obtains.
void rationalize_status(struct stat& st);

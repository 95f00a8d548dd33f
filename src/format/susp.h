// The entries of the System Use area of ISO 9660 directory records: SUSP 1.12,
// the Rock Ridge entries (RRIP 1.12, with the 1.09 RR and short PX), zisofs'
// ZF, the CD-ROM XA record that may lead the area and Apple's AA, and the walk
// over the CE entries of a record's System Use bytes. Variable parts follow
// the fixed structs; 32-bit numbers are both-endian (ECMA-119 7.3.3).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/numbers.h"

namespace susp {
// SUSP 1.12 4.1: common header of every System Use entry.
struct entry_header {
    uint8_t signature[2];
    uint8_t length;  // LEN_SUE, header included
    uint8_t version;

    bool is(char a, char b) const {
        return signature[0] == static_cast<uint8_t>(a) && signature[1] == static_cast<uint8_t>(b);
    }
};
static_assert(sizeof(entry_header) == 4);

// SUSP 1.12 5.1: continuation area pointer.
struct ce_entry {
    entry_header header;
    iso9660::both32 block;   // CA_LOC
    iso9660::both32 offset;  // OFFSET
    iso9660::both32 length;  // LEN_CONT
};
static_assert(sizeof(ce_entry) == 28);

// SUSP 1.12 5.2: padding; its length covers the bytes it skips.
struct pd_entry {
    entry_header header;
};
static_assert(sizeof(pd_entry) == 4);

// SUSP 1.12 5.3: SUSP indicator, only in the root's "." record.
struct sp_entry {
    entry_header header;
    uint8_t check_bytes[2];  // 0xBE 0xEF
    uint8_t len_skp;         // bytes to skip before the first SUSP entry
};
static_assert(sizeof(sp_entry) == 7);
inline constexpr uint8_t SP_CHECK_0 = 0xBE, SP_CHECK_1 = 0xEF;

// SUSP 1.12 5.4: System Use area terminator; nothing after it is read.
struct st_entry {
    entry_header header;
};
static_assert(sizeof(st_entry) == 4);

// SUSP 1.12 5.5: extension reference; texts follow the fixed part.
struct er_entry {
    entry_header header;
    uint8_t len_id;
    uint8_t len_des;
    uint8_t len_src;
    uint8_t ext_ver;
};
static_assert(sizeof(er_entry) == 8);

// SUSP 1.12 5.6: extension selector.
struct es_entry {
    entry_header header;
    uint8_t ext_seq;
};
static_assert(sizeof(es_entry) == 5);
}  // namespace susp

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
// serial number (36 bytes; RRIP 1.12 appends a both-endian serial, 44).
struct px_entry {
    susp::entry_header header;
    iso9660::both32 file_mode;
    iso9660::both32 links;
    iso9660::both32 user_id;
    iso9660::both32 group_id;
};
static_assert(sizeof(px_entry) == 36);

// RRIP 1.12 4.1.2: device number of a character or block device.
struct pn_entry {
    susp::entry_header header;
    iso9660::both32 dev_high;
    iso9660::both32 dev_low;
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
inline constexpr uint8_t NM_CONTINUE = 0x01, NM_CURRENT = 0x02, NM_PARENT = 0x04;
inline constexpr int nm_max_piece = 248;  // keeps NM entries within 253 bytes

// RRIP 1.12 4.1.5.1 and 4.1.5.2: location of a relocated child directory (CL)
// and of the real parent of a relocated directory (PL).
struct location_entry {
    susp::entry_header header;
    iso9660::both32 location;
};
static_assert(sizeof(location_entry) == 12);

// RRIP 1.12 4.1.5.3: this directory has been relocated.
struct re_entry {
    susp::entry_header header;
};
static_assert(sizeof(re_entry) == 4);

// RRIP 1.12 4.1.6: time stamps, short (7-byte, ECMA-119 9.1.5) form. The
// flags say which stamps follow, in bit order; TF_LONG_FORM makes them 17
// bytes (ECMA-119 8.4.26.1). The struct is the form this program writes.
struct tf_entry {
    susp::entry_header header;
    uint8_t flags;  // TF_MODIFY | TF_ACCESS | TF_ATTRIBUTES
    uint8_t modify[7];
    uint8_t access[7];
    uint8_t attributes[7];
};
static_assert(sizeof(tf_entry) == 26);
inline constexpr uint8_t TF_CREATION = 0x01, TF_MODIFY = 0x02, TF_ACCESS = 0x04, TF_ATTRIBUTES = 0x08,
                         TF_BACKUP = 0x10, TF_EXPIRATION = 0x20, TF_EFFECTIVE = 0x40, TF_LONG_FORM = 0x80;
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
    iso9660::both32 uncompressed_size;
};
static_assert(sizeof(zf_entry) == 16);
}  // namespace zisofs

namespace cdxa {
// CD-ROM XA system use information that leads the System Use area of a
// record (CD-ROM XA, "Green Book", directory record extension). Big-endian.
struct xa_record {
    uint8_t owner_group[2];
    uint8_t owner_user[2];
    uint8_t attributes[2];
    uint8_t signature[2];  // "XA"
    uint8_t file_number;
    uint8_t reserved[5];
};
static_assert(sizeof(xa_record) == 14);
}  // namespace cdxa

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

// Bytes of a leading CD-ROM XA record in su (14), or 0 when there is none:
// the walks over System Use bytes start behind it.
inline size_t xa_record_skip(std::span<const uint8_t> su) {
    if (su.size() > 13 && su[offsetof(cdxa::xa_record, signature)] == 'X' &&
        su[offsetof(cdxa::xa_record, signature) + 1] == 'A' && su[offsetof(cdxa::xa_record, reserved)] == 0)
        return sizeof(cdxa::xa_record);
    return 0;
}

// Calls visit(offset) for the offset of every CE entry in su, main area and
// continuation areas in order, stopping at a zero-length entry.
template <typename Visit>
void for_each_ce_entry(std::span<const uint8_t> su, Visit visit) {
    size_t at = xa_record_skip(su);
    while (at + offsetof(susp::entry_header, version) < su.size()) {
        uint8_t length = su[at + offsetof(susp::entry_header, length)];
        if (length == 0) break;
        if (su[at] == 'C' && su[at + 1] == 'E' && at + sizeof(susp::ce_entry) <= su.size()) visit(at);
        at += length;
    }
}

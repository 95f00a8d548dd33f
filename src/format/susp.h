// System Use Sharing Protocol (SUSP 1.12) entries as they stand on disc: the
// common header, CE, SP and ER, the CD-ROM XA record that may lead a System Use
// area, and the walk over the CE entries of a record's System Use bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Every field is a byte array, so the structs have no padding and offsetof()
// gives the on-disc offset. 32-bit numbers are 8-byte both-endian fields
// (ECMA-119 7.3.3).
namespace susp {
// SUSP 1.12 4.1: common header of every System Use entry.
struct entry_header {
    uint8_t signature[2];
    uint8_t length;  // LEN_SUE, header included
    uint8_t version;
};
static_assert(sizeof(entry_header) == 4);

// SUSP 1.12 5.1: continuation area pointer.
struct ce_entry {
    entry_header header;
    uint8_t block[8];   // CA_LOC
    uint8_t offset[8];  // OFFSET
    uint8_t length[8];  // LEN_CONT
};
static_assert(sizeof(ce_entry) == 28);

// SUSP 1.12 5.3: SUSP indicator, only in the root's "." record.
struct sp_entry {
    entry_header header;
    uint8_t check_bytes[2];  // 0xBE 0xEF
    uint8_t len_skp;         // bytes to skip before the first SUSP entry
};
static_assert(sizeof(sp_entry) == 7);

// SUSP 1.12 5.5: extension reference; texts follow the fixed part.
struct er_entry {
    entry_header header;
    uint8_t len_id;
    uint8_t len_des;
    uint8_t len_src;
    uint8_t ext_ver;
};
static_assert(sizeof(er_entry) == 8);
}  // namespace susp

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

// Bytes of a leading CD-ROM XA record in su (14), or 0 when there is none:
// the walks over System Use bytes start behind it.
inline size_t xa_record_skip(const std::vector<uint8_t>& su) {
    if (su.size() > 13 && su[offsetof(cdxa::xa_record, signature)] == 'X' &&
        su[offsetof(cdxa::xa_record, signature) + 1] == 'A' && su[offsetof(cdxa::xa_record, reserved)] == 0)
        return sizeof(cdxa::xa_record);
    return 0;
}

// Calls visit(offset) for the offset of every CE entry in su, main area and
// continuation areas in order, stopping at a zero-length entry.
template <typename Visit>
void for_each_ce_entry(const std::vector<uint8_t>& su, Visit visit) {
    size_t at = xa_record_skip(su);
    while (at + offsetof(susp::entry_header, version) < su.size()) {
        uint8_t length = su[at + offsetof(susp::entry_header, length)];
        if (length == 0) break;
        if (su[at] == 'C' && su[at + 1] == 'E' && at + sizeof(susp::ce_entry) <= su.size()) visit(at);
        at += length;
    }
}

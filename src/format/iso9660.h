// The ECMA-119 (ISO 9660) structures of a volume as recorded: volume
// descriptors, directory records and path table records, each field named as
// the standard names it. Writers fill these, readers parse into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "format/numbers.h"

namespace iso9660 {

// 6.1.2: the logical sector (and, here, logical block) size.
inline constexpr uint32_t sector_size = 2048;
// 6.2.1: the system area fills sectors 0 to 15; the descriptor set follows.
inline constexpr uint32_t system_area_sectors = 16;
// 8.1.2: "CD001".
inline constexpr char standard_identifier[5] = {'C', 'D', '0', '0', '1'};

// 8.1.1: Volume Descriptor Type.
enum class volume_descriptor_type : uint8_t {
    boot_record = 0,
    primary = 1,
    supplementary = 2,  // also the ISO 9660:1999 enhanced descriptor, version 2
    partition = 3,
    terminator = 255,
};

// 9.1.6: File Flags bits.
enum class file_flag : uint8_t {
    existence = 0x01,  // set: the file need not be shown to the user (hidden)
    directory = 0x02,
    associated_file = 0x04,
    record = 0x08,
    protection = 0x10,
    multi_extent = 0x80,  // the file goes on in the next record
};

// 9.1.5 and 8.4.26.1: the two date and time forms.
inline constexpr size_t record_date_size = 7;
inline constexpr size_t volume_date_size = 17;

// 9.1: the fixed part of a directory record; 9.1.11 the file identifier, 9.1.12
// a padding byte after an even-length identifier and 9.1.13 the System Use
// area follow within `length` bytes.
struct directory_record_header {
    uint8_t length;                            // 9.1.1 Length of Directory Record
    uint8_t ext_attr_length;                   // 9.1.2 Extended Attribute Record Length
    both32 extent_location;                    // 9.1.3 Location of Extent
    both32 data_length;                        // 9.1.4 Data Length
    uint8_t recording_date[record_date_size];  // 9.1.5 Recording Date and Time
    uint8_t file_flags;                        // 9.1.6 File Flags
    uint8_t file_unit_size;                    // 9.1.7
    uint8_t interleave_gap_size;               // 9.1.8
    both16 volume_sequence_number;             // 9.1.9
    uint8_t file_id_length;                    // 9.1.10 Length of File Identifier

    bool has(file_flag f) const { return (file_flags & static_cast<uint8_t>(f)) != 0; }
    bool is_directory() const { return has(file_flag::directory); }
    // Copies between the header and record bytes (at least 33 of them).
    static directory_record_header read(const uint8_t* bytes) {
        directory_record_header h;
        std::memcpy(&h, bytes, sizeof h);
        return h;
    }
    void write(uint8_t* bytes) const { std::memcpy(bytes, this, sizeof *this); }
};
static_assert(sizeof(directory_record_header) == 33);
// Held in place inside larger records and copied as bytes, so it must have no
// padding, no alignment demand and nothing a byte copy would break.
static_assert(alignof(directory_record_header) == 1);
static_assert(std::is_trivially_copyable_v<directory_record_header>);
static_assert(offsetof(directory_record_header, extent_location) == 2);
static_assert(offsetof(directory_record_header, data_length) == 10);
static_assert(offsetof(directory_record_header, recording_date) == 18);
static_assert(offsetof(directory_record_header, file_flags) == 25);
static_assert(offsetof(directory_record_header, volume_sequence_number) == 28);
static_assert(offsetof(directory_record_header, file_id_length) == 32);

// 9.1.11 and 9.1.12: where the System Use area of a record starts.
inline constexpr size_t system_use_offset(size_t file_id_length) {
    return sizeof(directory_record_header) + file_id_length + (file_id_length % 2 == 0 ? 1 : 0);
}

// 8.4.18: the root's record in a volume descriptor, with its one-byte
// identifier 0x00 (6.8.2.2).
struct root_directory_record {
    directory_record_header header;
    uint8_t file_id;
};
static_assert(sizeof(root_directory_record) == 34 && alignof(root_directory_record) == 1);

// 9.4: the fixed part of a path table record; the directory identifier and,
// after an odd-length one, a padding byte follow. Type L records hold their
// numbers least significant byte first, type M records most significant first.
template <typename Number32, typename Number16>
struct path_table_record {
    uint8_t dir_id_length;             // 9.4.1 Length of Directory Identifier
    uint8_t ext_attr_length;           // 9.4.2 Extended Attribute Record Length
    Number32 extent_location;          // 9.4.3 Location of Extent
    Number16 parent_directory_number;  // 9.4.4 Parent Directory Number
};
using path_table_record_l = path_table_record<lsb32, lsb16>;
using path_table_record_m = path_table_record<msb32, msb16>;
static_assert(sizeof(path_table_record_l) == 8 && sizeof(path_table_record_m) == 8);
static_assert(offsetof(path_table_record_l, extent_location) == 2);
static_assert(offsetof(path_table_record_l, parent_directory_number) == 6);

// 9.4: the bytes a path table record takes for an identifier of n bytes.
inline constexpr size_t path_table_record_size(size_t dir_id_length) {
    return sizeof(path_table_record_l) + dir_id_length + (dir_id_length % 2);
}

// 8.1: the fields every volume descriptor starts with.
struct volume_descriptor_header {
    volume_descriptor_type type;  // 8.1.1
    uint8_t standard_id[5];       // 8.1.2: "CD001"
    uint8_t version;              // 8.1.3
};
static_assert(sizeof(volume_descriptor_header) == 7);

// 8.4: the primary volume descriptor; 8.5 the supplementary (Joliet) and the
// ISO 9660:1999 enhanced descriptor share its layout, using the two fields
// the primary leaves unused.
struct volume_descriptor {
    volume_descriptor_type type;                           // 8.4.1: primary (supplementary for 8.5)
    uint8_t standard_id[5];                                // 8.4.2: "CD001"
    uint8_t version;                                       // 8.4.3: 1 (2 enhanced)
    uint8_t volume_flags;                                  // 8.5.3 (8.4.4 unused: zero)
    uint8_t system_id[32];                                 // 8.4.5
    uint8_t volume_id[32];                                 // 8.4.6
    uint8_t unused2[8];                                    // 8.4.7
    both32 volume_space_size;                              // 8.4.8
    uint8_t escape_sequences[32];                          // 8.5.6 (8.4.9 unused: zero)
    both16 volume_set_size;                                // 8.4.10
    both16 volume_sequence_number;                         // 8.4.11
    both16 logical_block_size;                             // 8.4.12
    both32 path_table_size;                                // 8.4.13
    lsb32 type_l_path_table;                               // 8.4.14
    lsb32 opt_type_l_path_table;                           // 8.4.15
    msb32 type_m_path_table;                               // 8.4.16
    msb32 opt_type_m_path_table;                           // 8.4.17
    iso9660::root_directory_record root_directory_record;  // 8.4.18
    uint8_t volume_set_id[128];                            // 8.4.19
    uint8_t publisher_id[128];                             // 8.4.20
    uint8_t preparer_id[128];                              // 8.4.21
    uint8_t application_id[128];                           // 8.4.22
    uint8_t copyright_file_id[37];                         // 8.4.23
    uint8_t abstract_file_id[37];                          // 8.4.24
    uint8_t bibliographic_file_id[37];                     // 8.4.25
    uint8_t creation_date[volume_date_size];               // 8.4.26
    uint8_t modification_date[volume_date_size];           // 8.4.27
    uint8_t expiration_date[volume_date_size];             // 8.4.28
    uint8_t effective_date[volume_date_size];              // 8.4.29
    uint8_t file_structure_version;                        // 8.4.31: 1 (2 enhanced)
    uint8_t reserved1;                                     // 8.4.32
    uint8_t application_use[512];                          // 8.4.33
    uint8_t reserved2[653];                                // 8.4.34
};
static_assert(sizeof(volume_descriptor) == 2048);
static_assert(offsetof(volume_descriptor, volume_space_size) == 80);
static_assert(offsetof(volume_descriptor, escape_sequences) == 88);
static_assert(offsetof(volume_descriptor, volume_set_size) == 120);
static_assert(offsetof(volume_descriptor, logical_block_size) == 128);
static_assert(offsetof(volume_descriptor, path_table_size) == 132);
static_assert(offsetof(volume_descriptor, type_l_path_table) == 140);
static_assert(offsetof(volume_descriptor, type_m_path_table) == 148);
static_assert(offsetof(volume_descriptor, root_directory_record) == 156);
static_assert(offsetof(volume_descriptor, volume_set_id) == 190);
static_assert(offsetof(volume_descriptor, application_id) == 574);
static_assert(offsetof(volume_descriptor, copyright_file_id) == 702);
static_assert(offsetof(volume_descriptor, creation_date) == 813);
static_assert(offsetof(volume_descriptor, file_structure_version) == 881);
static_assert(offsetof(volume_descriptor, application_use) == 883);
static_assert(offsetof(volume_descriptor, reserved2) == 1395);

// 8.2: a boot record; El Torito gives boot_system_use its meaning.
struct boot_record {
    volume_descriptor_type type;  // 8.2.1: boot_record
    uint8_t standard_id[5];       // 8.2.2
    uint8_t version;              // 8.2.3: 1
    uint8_t boot_system_id[32];   // 8.2.4
    uint8_t boot_id[32];          // 8.2.5
    uint8_t boot_system_use[1977];
};
static_assert(sizeof(boot_record) == 2048);

// 8.3: the volume descriptor set terminator.
struct volume_descriptor_set_terminator {
    volume_descriptor_type type;  // 8.3.1: terminator
    uint8_t standard_id[5];       // 8.3.2
    uint8_t version;              // 8.3.3: 1
    uint8_t reserved[2041];
};
static_assert(sizeof(volume_descriptor_set_terminator) == 2048);

}  // namespace iso9660

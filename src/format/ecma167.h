// The ECMA-167 (3rd edition) structures a UDF 1.02 bridge records, each
// declared once with its fields named as the standard names them, and the
// CRC-ITU and checksum that seal every descriptor tag (ECMA-167 3/7.2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "format/numbers.h"

namespace ecma167 {

using iso9660::lsb16;
using iso9660::lsb32;

// 1/7.1.5: 64-bit, least significant byte first.
struct lsb64 {
    uint8_t bytes[8];
    uint64_t get() const {
        return iso_get_lsb32(bytes) | static_cast<uint64_t>(iso_get_lsb32(bytes + 4)) << 32;
    }
    void set(uint64_t v) {
        iso_put_lsb32(bytes, static_cast<uint32_t>(v));
        iso_put_lsb32(bytes + 4, static_cast<uint32_t>(v >> 32));
    }
};
static_assert(sizeof(lsb64) == 8 && alignof(lsb64) == 1);

inline constexpr uint32_t block_size = 2048;

// 3/7.2.1 tag identifiers of the volume structure, 4/7.2.1 of the file structure.
enum class tag_id : uint16_t {
    primary_volume = 1,
    anchor_volume_pointer = 2,
    implementation_use_volume = 4,
    partition = 5,
    logical_volume = 6,
    unallocated_space = 7,
    terminating = 8,
    logical_volume_integrity = 9,
    file_set = 256,
    file_identifier = 257,
    file_entry = 261,
};

// 3/7.2: the descriptor tag.
struct tag {
    lsb16 identifier;
    lsb16 descriptor_version;
    uint8_t checksum;
    uint8_t reserved;
    lsb16 serial_number;
    lsb16 descriptor_crc;
    lsb16 descriptor_crc_length;
    lsb32 location;
};
static_assert(sizeof(tag) == 16);

// 1/7.2.1: character set specification (CS0 with the OSTA text, UDF 2.1.2).
struct charspec {
    uint8_t type;
    uint8_t information[63];
};
static_assert(sizeof(charspec) == 64);
inline constexpr char osta_compressed_unicode[] = "OSTA Compressed Unicode";

// 1/7.3: timestamp.
struct timestamp {
    lsb16 type_and_timezone;
    lsb16 year;
    uint8_t month, day, hour, minute, second;
    uint8_t centiseconds, hundreds_of_microseconds, microseconds;
};
static_assert(sizeof(timestamp) == 12);

// 1/7.4: entity identifier.
struct entity_id {
    uint8_t flags;
    uint8_t identifier[23];
    uint8_t identifier_suffix[8];
};
static_assert(sizeof(entity_id) == 32);

// 3/7.1: extent descriptor.
struct extent_ad {
    lsb32 length;
    lsb32 location;
};
static_assert(sizeof(extent_ad) == 8);

// 4/7.1: recorded address, a block within a partition.
struct lb_addr {
    lsb32 logical_block_number;
    lsb16 partition_reference_number;
};
static_assert(sizeof(lb_addr) == 6);

// 4/14.14.1: short allocation descriptor; the top two bits of the length
// are the extent type (0: recorded and allocated).
struct short_ad {
    lsb32 extent_length;
    lsb32 extent_position;
};
static_assert(sizeof(short_ad) == 8);
// The longest extent one descriptor holds that is a whole number of blocks.
inline constexpr uint32_t max_extent_length = 0x3FFFF800;

// 4/14.14.2: long allocation descriptor; UDF 2.3.10.1 keeps the unique ID
// of the referenced entry in bytes 2-5 of its implementation use.
struct long_ad {
    lsb32 extent_length;
    lb_addr extent_location;
    lsb16 implementation_flags;
    lsb32 udf_unique_id;
};
static_assert(sizeof(long_ad) == 16);

// 2/9.1: a volume structure descriptor of the recognition sequence.
struct volume_structure_descriptor {
    uint8_t structure_type;
    uint8_t standard_identifier[5];  // "BEA01", "NSR02", "TEA01"
    uint8_t structure_version;
    uint8_t structure_data[2041];
};
static_assert(sizeof(volume_structure_descriptor) == block_size);

// 3/10.1: primary volume descriptor.
struct primary_volume_descriptor {
    tag descriptor_tag;
    lsb32 volume_descriptor_sequence_number;
    lsb32 primary_volume_descriptor_number;
    uint8_t volume_identifier[32];
    lsb16 volume_sequence_number;
    lsb16 maximum_volume_sequence_number;
    lsb16 interchange_level;
    lsb16 maximum_interchange_level;
    lsb32 character_set_list;
    lsb32 maximum_character_set_list;
    uint8_t volume_set_identifier[128];
    charspec descriptor_character_set;
    charspec explanatory_character_set;
    extent_ad volume_abstract;
    extent_ad volume_copyright_notice;
    entity_id application_identifier;
    timestamp recording_date_and_time;
    entity_id implementation_identifier;
    uint8_t implementation_use[64];
    lsb32 predecessor_volume_descriptor_sequence_location;
    lsb16 flags;
    uint8_t reserved[22];
};
static_assert(sizeof(primary_volume_descriptor) == 512);
static_assert(offsetof(primary_volume_descriptor, recording_date_and_time) == 376);

// 3/10.2: anchor volume descriptor pointer.
struct anchor_volume_descriptor_pointer {
    tag descriptor_tag;
    extent_ad main_volume_descriptor_sequence_extent;
    extent_ad reserve_volume_descriptor_sequence_extent;
    uint8_t reserved[480];
};
static_assert(sizeof(anchor_volume_descriptor_pointer) == 512);

// 3/10.4 with the UDF 2.2.7.2 logical volume information in its
// implementation use.
struct implementation_use_volume_descriptor {
    tag descriptor_tag;
    lsb32 volume_descriptor_sequence_number;
    entity_id implementation_identifier;
    charspec lvi_charset;
    uint8_t logical_volume_identifier[128];
    uint8_t lv_info[3][36];
    entity_id implementation_id;
    uint8_t implementation_use[128];
};
static_assert(sizeof(implementation_use_volume_descriptor) == 512);

// 3/10.5: partition descriptor.
struct partition_descriptor {
    tag descriptor_tag;
    lsb32 volume_descriptor_sequence_number;
    lsb16 partition_flags;
    lsb16 partition_number;
    entity_id partition_contents;
    uint8_t partition_contents_use[128];
    lsb32 access_type;
    lsb32 partition_starting_location;
    lsb32 partition_length;
    entity_id implementation_identifier;
    uint8_t implementation_use[128];
    uint8_t reserved[156];
};
static_assert(sizeof(partition_descriptor) == 512);
static_assert(offsetof(partition_descriptor, access_type) == 184);

// 3/10.7.2: type 1 partition map.
struct type1_partition_map {
    uint8_t partition_map_type;
    uint8_t partition_map_length;
    lsb16 volume_sequence_number;
    lsb16 partition_number;
};
static_assert(sizeof(type1_partition_map) == 6);

// 3/10.6: logical volume descriptor, with the one partition map a bridge has.
struct logical_volume_descriptor {
    tag descriptor_tag;
    lsb32 volume_descriptor_sequence_number;
    charspec descriptor_character_set;
    uint8_t logical_volume_identifier[128];
    lsb32 logical_block_size;
    entity_id domain_identifier;
    long_ad logical_volume_contents_use;  // 4/3.1: where the file set descriptor is
    lsb32 map_table_length;
    lsb32 number_of_partition_maps;
    entity_id implementation_identifier;
    uint8_t implementation_use[128];
    extent_ad integrity_sequence_extent;
    type1_partition_map partition_map;
};
static_assert(sizeof(logical_volume_descriptor) == 446);
static_assert(offsetof(logical_volume_descriptor, integrity_sequence_extent) == 432);

// 3/10.8: unallocated space descriptor without allocation descriptors.
struct unallocated_space_descriptor {
    tag descriptor_tag;
    lsb32 volume_descriptor_sequence_number;
    lsb32 number_of_allocation_descriptors;
};
static_assert(sizeof(unallocated_space_descriptor) == 24);

// 3/10.9 and 4/14.2: terminating descriptor.
struct terminating_descriptor {
    tag descriptor_tag;
    uint8_t reserved[496];
};
static_assert(sizeof(terminating_descriptor) == 512);

// 3/10.10 for one partition, with the UDF 2.2.6.4 implementation use.
struct logical_volume_integrity_descriptor {
    tag descriptor_tag;
    timestamp recording_date_and_time;
    lsb32 integrity_type;
    extent_ad next_integrity_extent;
    lsb64 unique_id;  // 4/3.1 logical volume header: the next unique ID
    uint8_t logical_volume_contents_use_rest[24];
    lsb32 number_of_partitions;
    lsb32 length_of_implementation_use;
    lsb32 free_space_table;
    lsb32 size_table;
    entity_id implementation_id;
    lsb32 number_of_files;
    lsb32 number_of_directories;
    lsb16 minimum_udf_read_revision;
    lsb16 minimum_udf_write_revision;
    lsb16 maximum_udf_write_revision;
};
static_assert(sizeof(logical_volume_integrity_descriptor) == 134);
static_assert(offsetof(logical_volume_integrity_descriptor, number_of_partitions) == 72);

// 4/14.1: file set descriptor.
struct file_set_descriptor {
    tag descriptor_tag;
    timestamp recording_date_and_time;
    lsb16 interchange_level;
    lsb16 maximum_interchange_level;
    lsb32 character_set_list;
    lsb32 maximum_character_set_list;
    lsb32 file_set_number;
    lsb32 file_set_descriptor_number;
    charspec logical_volume_identifier_character_set;
    uint8_t logical_volume_identifier[128];
    charspec file_set_character_set;
    uint8_t file_set_identifier[32];
    uint8_t copyright_file_identifier[32];
    uint8_t abstract_file_identifier[32];
    long_ad root_directory_icb;
    entity_id domain_identifier;
    long_ad next_extent;
    uint8_t reserved[48];
};
static_assert(sizeof(file_set_descriptor) == 512);
static_assert(offsetof(file_set_descriptor, root_directory_icb) == 400);

// 4/14.6: ICB tag.
struct icb_tag {
    lsb32 prior_recorded_number_of_direct_entries;
    lsb16 strategy_type;
    lsb16 strategy_parameter;
    lsb16 maximum_number_of_entries;
    uint8_t reserved;
    uint8_t file_type;  // 4/14.6.6
    lb_addr parent_icb_location;
    lsb16 flags;
};
static_assert(sizeof(icb_tag) == 20);
inline constexpr uint8_t file_type_directory = 4;
inline constexpr uint8_t file_type_file = 5;

// 4/14.9: file entry, up to its extended attributes; the allocation
// descriptors follow.
struct file_entry {
    tag descriptor_tag;
    icb_tag icb;
    lsb32 uid;
    lsb32 gid;
    lsb32 permissions;
    lsb16 file_link_count;
    uint8_t record_format;
    uint8_t record_display_attributes;
    lsb32 record_length;
    lsb64 information_length;
    lsb64 logical_blocks_recorded;
    timestamp access_time;
    timestamp modification_time;
    timestamp attribute_time;
    lsb32 checkpoint;
    long_ad extended_attribute_icb;
    entity_id implementation_identifier;
    lsb64 unique_id;
    lsb32 length_of_extended_attributes;
    lsb32 length_of_allocation_descriptors;
};
static_assert(sizeof(file_entry) == 176);

// 4/14.4: file identifier descriptor, up to its implementation use; the
// identifier follows, then zeros to a multiple of 4 bytes.
struct file_identifier_descriptor {
    tag descriptor_tag;
    lsb16 file_version_number;
    uint8_t file_characteristics;  // 4/14.4.3
    uint8_t length_of_file_identifier;
    long_ad icb;
    lsb16 length_of_implementation_use;
};
static_assert(sizeof(file_identifier_descriptor) == 38);
inline constexpr uint8_t characteristic_directory = 0x02;
inline constexpr uint8_t characteristic_parent = 0x08;
// The longest identifier length_of_file_identifier can count.
inline constexpr size_t max_file_identifier = 255;

// CRC-ITU (x^16 + x^12 + x^5 + 1, initial 0, not reflected), ECMA-167 1/7.2.6.
uint16_t crc_itu(std::span<const uint8_t> bytes);

// Seals the descriptor of length bytes at d: fills its tag (identifier,
// version 2, location) and the CRC of the bytes after the tag, then the
// tag checksum (3/7.2.3).
void seal_tag(uint8_t* d, size_t length, tag_id id, uint32_t location);

}  // namespace ecma167

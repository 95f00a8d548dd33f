// The volume descriptor set of a session (primary, ISO 9660:1999 enhanced,
// terminator) and the version block that records which program and command
// line made the image; also the run time stamp all descriptor dates share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "image/fragment.h"

// ECMA-119 8.4: the primary volume descriptor (8.5 the supplementary one,
// which the Joliet descriptor derives from this same buffer). Numbers are in
// the 7.2.x/7.3.x forms named beside each field.
struct iso_primary_descriptor {
    uint8_t type;                       // 8.4.1: 1 (2 for the enhanced descriptor)
    uint8_t id[5];                      // 8.4.2: "CD001"
    uint8_t version;                    // 8.4.3: 1 (2 enhanced)
    uint8_t unused1;                    // 8.4.4
    uint8_t system_id[32];              // 8.4.5
    uint8_t volume_id[32];              // 8.4.6
    uint8_t unused2[8];                 // 8.4.7
    uint8_t volume_space_size[8];       // 8.4.8, 7.3.3
    uint8_t escape_sequences[32];       // 8.4.9 (8.5.6 in a supplementary descriptor)
    uint8_t volume_set_size[4];         // 8.4.10, 7.2.3
    uint8_t volume_sequence_number[4];  // 8.4.11, 7.2.3
    uint8_t logical_block_size[4];      // 8.4.12, 7.2.3
    uint8_t path_table_size[8];         // 8.4.13, 7.3.3
    uint8_t type_l_path_table[4];       // 8.4.14, 7.3.1
    uint8_t opt_type_l_path_table[4];   // 8.4.15, 7.3.1
    uint8_t type_m_path_table[4];       // 8.4.16, 7.3.2
    uint8_t opt_type_m_path_table[4];   // 8.4.17, 7.3.2
    uint8_t root_directory_record[34];  // 8.4.18, 9.1
    uint8_t volume_set_id[128];         // 8.4.19
    uint8_t publisher_id[128];          // 8.4.20
    uint8_t preparer_id[128];           // 8.4.21
    uint8_t application_id[128];        // 8.4.22
    uint8_t copyright_file_id[37];      // 8.4.23
    uint8_t abstract_file_id[37];       // 8.4.24
    uint8_t bibliographic_file_id[37];  // 8.4.25
    uint8_t creation_date[17];          // 8.4.26, 8.4.26.1
    uint8_t modification_date[17];      // 8.4.27
    uint8_t expiration_date[17];        // 8.4.28
    uint8_t effective_date[17];         // 8.4.29
    uint8_t file_structure_version;     // 8.4.31: 1 (2 enhanced)
    uint8_t reserved1;                  // 8.4.32
    uint8_t application_use[512];       // 8.4.33
    uint8_t reserved2[653];             // 8.4.34
};
static_assert(sizeof(iso_primary_descriptor) == 2048);
static_assert(offsetof(iso_primary_descriptor, volume_space_size) == 80);
static_assert(offsetof(iso_primary_descriptor, volume_set_size) == 120);
static_assert(offsetof(iso_primary_descriptor, path_table_size) == 132);
static_assert(offsetof(iso_primary_descriptor, type_l_path_table) == 140);
static_assert(offsetof(iso_primary_descriptor, type_m_path_table) == 148);
static_assert(offsetof(iso_primary_descriptor, root_directory_record) == 156);
static_assert(offsetof(iso_primary_descriptor, volume_set_id) == 190);
static_assert(offsetof(iso_primary_descriptor, application_id) == 574);
static_assert(offsetof(iso_primary_descriptor, copyright_file_id) == 702);
static_assert(offsetof(iso_primary_descriptor, creation_date) == 813);
static_assert(offsetof(iso_primary_descriptor, file_structure_version) == 881);
static_assert(offsetof(iso_primary_descriptor, application_use) == 883);
static_assert(offsetof(iso_primary_descriptor, reserved2) == 1395);

// ECMA-119 8.4.26.1: the 17-byte date and time form.
inline constexpr size_t LONG_DATE_SIZE = 17;
// CD-ROM XA signature inside the application use field (byte 1024 of the sector).
inline constexpr size_t XA_SIGNATURE_OFFSET = 1024;

// The version block's signature; the program version (version_name) follows.
inline constexpr const char* VERSION_BLOCK_SIGNATURE = "QRW ";

// Fragment templates: one sector each.
extern const out_fragment primary_descriptor_fragment;   // "Primary Volume Descriptor"
extern const out_fragment enhanced_descriptor_fragment;  // "Enhanced Volume Descriptor"
extern const out_fragment end_descriptor_fragment;       // "End Volume Descriptor"
extern const out_fragment version_block_fragment;        // "Version block"

// The descriptor buffer as last written by the primary (and enhanced)
// descriptor; the Joliet descriptor starts from a copy of it.
const iso_primary_descriptor& primary_descriptor();

// The image's creation time: taken when the primary descriptor is written,
// used by every later descriptor date, the version block and the progress
// estimate. 0 until then.
time_t run_time_stamp();
// Sets the time stamp (tests; a run takes it in the primary descriptor's emit).
void set_run_time_stamp(time_t t);

// The command line the version block records: the arguments after the program
// name, as they stand after option parsing, and the index (into argv) where
// option parsing stopped.
void set_version_args(int argc, char** argv, int first_pathspec);

// The classic 24-character calendar text of the local time of t, with its
// line feed ("Thu Jan  2 13:05:09 2003\n").
std::string calendar_text(time_t t);
// ECMA-119 8.4.26.1 from the local time of t, with the zone offset.
void iso_long_date(uint8_t* out, time_t t);
// The 15-minute zone offset of local time at t, from the local and UTC
// calendar breakdowns of that instant.
int zone_offset_quarters(time_t t);

// Fills the 2048-byte primary descriptor (pure: the fields from the current
// settings, tree and layout). The emit operation calls it with the run time.
void fill_primary_descriptor(iso_primary_descriptor& pvd, time_t now);
// Builds the version block sector (2048 bytes) for the recorded command line.
std::vector<uint8_t> build_version_block(time_t now);
// The short path form: ".../last" for a path with directories in front.
std::string short_path_form(const std::string& path);

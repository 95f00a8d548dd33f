// The volume descriptor set of a session (primary, ISO 9660:1999 enhanced,
// terminator) and the version block that records which program and command
// line made the image; also the run time stamp all descriptor dates share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/iso_date.h"
#include "format/iso9660.h"
#include "image/fragment.h"

struct image_context;
struct run_settings;

// The descriptor buffer the primary, enhanced and Joliet descriptors are
// filled in (ECMA-119 8.4, 8.5).
using iso_primary_descriptor = iso9660::volume_descriptor;

// ECMA-119 8.4.26.1: the 17-byte date and time form.
inline constexpr size_t LONG_DATE_SIZE = iso9660::volume_date_size;
// CD-ROM XA signature inside the application use field (byte 1024 of the sector).
inline constexpr size_t XA_SIGNATURE_OFFSET = 1024;

// The version block's signature; the program version follows.
inline constexpr const char* VERSION_BLOCK_SIGNATURE = "QRW ";

// What the descriptors keep between their fragments: the primary descriptor
// buffer (the enhanced and the Joliet descriptors start from copies of it),
// the root record it holds, the run time stamp, and the command
// line the version block records.
struct descriptor_state {
    iso_primary_descriptor buffer{};
    iso9660::root_directory_record root_record{};
    time_t stamp = 0;
    // The wall clock at that moment, where the progress estimate starts
    // (the stamp itself may be a fixed instant).
    time_t started = 0;
    // The program and version that the version block names.
    std::string program_version;
    std::vector<std::string> version_args;
    // Index into version_args of the first path argument.
    size_t first_path_arg = 0;
};

// Fragment templates: one sector each.
extern const out_fragment primary_descriptor_fragment;   // "Primary Volume Descriptor"
extern const out_fragment enhanced_descriptor_fragment;  // "Enhanced Volume Descriptor"
extern const out_fragment end_descriptor_fragment;       // "End Volume Descriptor"
extern const out_fragment version_block_fragment;        // "Version block"

// The primary descriptor as written; the Joliet descriptor starts from a
// copy of it.
const iso_primary_descriptor& primary_descriptor(const image_context& ctx);

// The image's creation time: taken when the primary descriptor is written,
// used by every later descriptor date, the version block and the progress
// estimate. 0 until then.
time_t run_time_stamp(const image_context& ctx);
// Sets the time stamp (tests; a run takes it in the primary descriptor's emit).
void set_run_time_stamp(image_context& ctx, time_t t);

// What the version block records: the program version, the arguments after
// the program name, as they stand after option parsing, and the index (into
// argv) where option parsing stopped.
void set_version_args(image_context& ctx, const char* program_version, int argc, char** argv,
                      int first_pathspec);

// The classic 24-character calendar text of t in the zone, with its line
// feed ("Thu Jan  2 13:05:09 2003\n").
std::string calendar_text(time_t t, date_zone zone);
// ECMA-119 8.4.26.1 from t in the zone, with the zone offset.
void iso_long_date(uint8_t* out, time_t t, date_zone zone);
// The 15-minute offset of the zone at t: for local time from the local and
// UTC calendar breakdowns of that instant, 0 for UTC.
int zone_offset_quarters(time_t t, date_zone zone);

// Fills the 2048-byte primary descriptor (pure: the fields from the current
// settings, tree and layout). The emit operation calls it with the run time.
void fill_primary_descriptor(const image_context& ctx, iso_primary_descriptor& pvd, time_t now);
// Builds the version block sector (2048 bytes) for the recorded command line.
std::vector<uint8_t> build_version_block(const image_context& ctx, time_t now);
// The short path form: ".../last" for a path with directories in front.
std::string short_path_form(const std::string& path);

// Volume descriptors (ECMA-119 8.4, 8.3; ISO 9660:1999 enhanced descriptor)
// and the version block. The primary descriptor buffer is kept: the enhanced
// and the Joliet descriptors are made from copies of it.
#include "image/descriptors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/iso_bytes.h"
#include "base/iso_date.h"
#include "image/context.h"
#include "image/dirtree.h"
#include "image/output.h"
#include "tree/complete.h"
#include "tree/node.h"
#include "tree/scan.h"
#include "tree/status.h"

namespace {

// Fills a fixed-width text field: the text is cut at N bytes or padded with spaces, and no NUL is
// added. "ABC" in a five-byte field is followed by two spaces; an absent text leaves the field all
// spaces. N comes from the array type, so the field must be passed as an array, not a pointer.
template <size_t N>
void put_text(uint8_t (&field)[N], const std::optional<std::string>& text) {
    std::memset(field, ' ', N);
    if (text) std::memcpy(field, text->data(), std::min(N, text->size()));
}

// ECMA-119 9.1: the root directory record held in the descriptor.
void build_root_record(image_context& ctx, iso9660::root_directory_record& root) {
    root = {};
    iso9660::directory_record_header& h = root.header;
    h.length = sizeof root;
    // Without a root directory both place and size are recorded as 0. Otherwise the size is
    // rounded up to whole sectors, so 3000 bytes are recorded as 4096.
    uint32_t extent = ctx.root_dir ? ctx.root_dir->extent : 0;
    uint32_t size = ctx.root_dir ? (ctx.root_dir->size + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE : 0;
    h.extent_location.set(extent);
    h.data_length.set(size);
    // Dated like the directories the program makes up itself.
    iso_date7(h.recording_date, fallback_status(ctx).st_mtime, ctx.clock.zone());
    h.file_flags = ISO_FLAG_DIRECTORY;
    h.volume_sequence_number.set(static_cast<uint32_t>(ctx.settings.volume_seq_number));
    // The root is identified by a single zero byte instead of a name.
    h.file_id_length = 1;
    root.file_id = 0;
}

// Shared by all four fragments here; it matches the one sector by which each of their emit
// functions advances written_extent.
void reserve_one(image_context& ctx, uint32_t) { ctx.image_extent += 1; }

// Waits for finalize because the root directory's extent must be settled by layout first. The
// record is kept in the descriptor state until fill_primary_descriptor copies it into the buffer.
void finalize_primary(image_context& ctx) { build_root_record(ctx, ctx.descriptors.root_record); }

// Has to run before the enhanced descriptor and the version block are emitted: it fills the buffer
// the one copies and sets the stamp the other prints.
void emit_primary(image_context& ctx, image_output& out) {
    descriptor_state& d = ctx.descriptors;
    // Read once: without a fixed instant the image's date and the start of
    // the progress estimate are the same second.
    d.started = ctx.clock.wall_time();
    d.stamp = ctx.clock.fixed.value_or(d.started);
    fill_primary_descriptor(ctx, d.buffer, d.stamp);
    image_write(&d.buffer, SECTOR_SIZE, 1, out, false);
    ctx.written_extent += 1;
}

// A copy: the kept buffer stays the primary descriptor, which the Joliet
// descriptor is made from (its version bytes must stay 1, ECMA-119 8.5.2).
void emit_enhanced(image_context& ctx, image_output& out) {
    iso_primary_descriptor enhanced = ctx.descriptors.buffer;
    enhanced.type = iso9660::volume_descriptor_type::supplementary;
    // Joliet descriptors have the supplementary type too; version 2 marks this one as the enhanced
    // descriptor.
    enhanced.version = 2;
    enhanced.file_structure_version = 2;
    image_write(&enhanced, SECTOR_SIZE, 1, out, false);
    ctx.written_extent += 1;
}

void emit_terminator(image_context& ctx, image_output& out) {
    iso9660::volume_descriptor_set_terminator terminator{};
    terminator.type = iso9660::volume_descriptor_type::terminator;
    std::memcpy(terminator.standard_id, iso9660::standard_identifier, sizeof terminator.standard_id);
    terminator.version = 1;
    image_write(&terminator, SECTOR_SIZE, 1, out, true);
    ctx.written_extent += 1;
}

void emit_version_block(image_context& ctx, image_output& out) {
    // Uses the stamp set by emit_primary, so the date in the text is the same instant as the
    // volume dates.
    std::vector<uint8_t> block = build_version_block(ctx, ctx.descriptors.stamp);
    image_write(block.data(), SECTOR_SIZE, 1, out, true);
    ctx.written_extent += 1;
}

// Appends text at p, never past byte 2047 of the block.
void copy_limited(uint8_t* block, size_t& p, const std::string& text) {
    for (char c : text) {
        // Text that does not fit is cut silently, and p stops at 2047, which leaves the last byte
        // for the NUL.
        if (p >= SECTOR_SIZE - 1) return;
        block[p++] = static_cast<uint8_t>(c);
    }
}

// With graft points on, only the part after the first unescaped '=' is shortened: "a=/x/y" becomes
// "a=.../y". An '=' after a backslash belongs to the name, and one at index 0 is not a separator
// because the search starts at 1.
std::string graft_form(const run_settings& settings, const std::string& arg) {
    if (settings.graft_points) {
        for (size_t i = 1; i < arg.size(); ++i) {
            if (arg[i] == '=' && arg[i - 1] != '\\')
                return arg.substr(0, i) + "=" + short_path_form(arg.substr(i + 1));
        }
    }
    return short_path_form(arg);
}

}  // namespace

const out_fragment primary_descriptor_fragment{reserve_one, finalize_primary, emit_primary,
                                               "Primary Volume Descriptor"};
const out_fragment enhanced_descriptor_fragment{reserve_one, nullptr, emit_enhanced,
                                                "Enhanced Volume Descriptor"};
const out_fragment end_descriptor_fragment{reserve_one, nullptr, emit_terminator, "End Volume Descriptor"};
const out_fragment version_block_fragment{reserve_one, nullptr, emit_version_block, "Version block"};

const iso_primary_descriptor& primary_descriptor(const image_context& ctx) { return ctx.descriptors.buffer; }

time_t run_time_stamp(const image_context& ctx) { return ctx.descriptors.stamp; }
// The value lasts until emit_primary runs, which sets the stamp anew from the clock.
void set_run_time_stamp(image_context& ctx, time_t t) { ctx.descriptors.stamp = t; }

void set_version_args(image_context& ctx, const char* program_version, int argc, char** argv,
                      int first_pathspec) {
    ctx.descriptors.program_version = program_version;
    std::vector<std::string>& version_args = ctx.descriptors.version_args;
    version_args.clear();
    // Skips the program name, so argv[i] lands at index i - 1; first_path_arg is shifted the same
    // way, and a pathspec at argv[3] is stored as 2. A null argument becomes an empty string to
    // keep the indexes in step.
    for (int i = 1; i < argc; ++i) version_args.emplace_back(argv[i] ? argv[i] : "");
    // Without an index every argument counts as an option.
    ctx.descriptors.first_path_arg =
        first_pathspec > 0 ? static_cast<size_t>(first_pathspec - 1) : version_args.size();
}

// The text is 25 characters for a four-digit year, 24 and the newline; build_version_block relies
// on that width.
std::string calendar_text(time_t t, date_zone zone) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local = break_down(t, zone);
    char text[64];
    // Fixed English names: the classic form does not follow the locale.
    std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d\n", days[local.tm_wday % 7],
                  months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_year + 1900);
    return text;
}

// Gives local time minus UTC in quarter hours, east positive. With 12:00 local and 10:00 UTC,
// hours is -2 and the result is 120 / 15 = 8.
int zone_offset_quarters(time_t t, date_zone zone) {
    if (zone == date_zone::utc) return 0;
    struct tm local = break_down(t, date_zone::local), utc = break_down(t, date_zone::utc);
    int days = utc.tm_yday - local.tm_yday;
    // Across a new year the day numbers jump by a whole year, so the year decides the sign. With
    // local 01:00 on the first day and UTC still at 23:00 the day before, days is -1 and hours 22:
    // (1440 - 1320) / 15 = 8.
    if (utc.tm_year != local.tm_year) days = utc.tm_year > local.tm_year ? 1 : -1;
    int hours = utc.tm_hour - local.tm_hour;
    int minutes = utc.tm_min - local.tm_min;
    return (days * -1440 - hours * 60 - minutes) / 15;
}

void iso_long_date(uint8_t* out, time_t t, date_zone zone) {
    struct tm local = break_down(t, zone);
    char digits[80];
    std::snprintf(digits, sizeof digits, "%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d00", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // Fourteen digits of date and time and "00" for the hundredths make 16 bytes, copied without
    // the NUL. Byte 17 is the zone offset as a signed number, not a digit.
    std::memcpy(out, digits, 16);
    out[16] = static_cast<uint8_t>(static_cast<int8_t>(zone_offset_quarters(t, zone)));
}

// Reads what the earlier passes settled, so it must follow layout and finalize: the extent total,
// the path table places and the root record. The opening memset also clears the fields not set
// below.
void fill_primary_descriptor(const image_context& ctx, iso_primary_descriptor& pvd, time_t now) {
    const run_settings& settings = ctx.settings;
    std::memset(&pvd, 0, sizeof pvd);
    pvd.type = iso9660::volume_descriptor_type::primary;
    std::memcpy(pvd.standard_id, iso9660::standard_identifier, sizeof pvd.standard_id);
    pvd.version = 1;
    put_text(pvd.system_id, settings.system_id);
    put_text(pvd.volume_id, settings.volume_id);
    // ECMA-119 8.4.8: the volume space holds every block the volume refers
    // to, so a continued session counts from sector 0, over the old files
    // its directories still point at; readers refuse extents beyond it.
    pvd.volume_space_size.set(ctx.image_extent);
    pvd.volume_set_size.set(static_cast<uint32_t>(settings.volume_set_size));
    pvd.volume_sequence_number.set(static_cast<uint32_t>(settings.volume_seq_number));
    pvd.logical_block_size.set(SECTOR_SIZE);
    pvd.path_table_size.set(ctx.path_table_size);
    pvd.type_l_path_table.set(ctx.path_table_l_location);
    pvd.type_m_path_table.set(ctx.path_table_m_location);
    pvd.root_directory_record = ctx.descriptors.root_record;
    put_text(pvd.volume_set_id, settings.volume_set_id);
    put_text(pvd.publisher_id, settings.publisher);
    put_text(pvd.preparer_id, settings.preparer);
    put_text(pvd.application_id, settings.application_id);
    put_text(pvd.copyright_file_id, settings.copyright_file);
    put_text(pvd.abstract_file_id, settings.abstract_file);
    put_text(pvd.bibliographic_file_id, settings.biblio_file);
    const date_zone zone = ctx.clock.zone();
    iso_long_date(pvd.creation_date, now, zone);
    iso_long_date(pvd.modification_date, now, zone);
    // Sixteen '0' digits and a zero offset mean that no expiration date is given.
    std::memset(pvd.expiration_date, '0', 16);
    pvd.expiration_date[16] = 0;
    iso_long_date(pvd.effective_date, now, zone);
    pvd.file_structure_version = 1;
    std::memset(pvd.application_use, ' ', sizeof pvd.application_use);
    if (settings.xa_records) {
        // XA_SIGNATURE_OFFSET counts from the start of the sector, not from application_use. This
        // must come after the blanks are filled in, or they would overwrite the signature.
        uint8_t* sector = reinterpret_cast<uint8_t*>(&pvd);
        std::memcpy(sector + XA_SIGNATURE_OFFSET, "CD-XA001", 8);
        // XA flags and start directory.
        std::memset(sector + XA_SIGNATURE_OFFSET + 8, 0, 18);
    }
}

// Keeps the last component and puts "..." for what precedes it: "/a/b/c" becomes ".../c", and "c"
// is returned as it is.
std::string short_path_form(const std::string& path) {
    size_t s = path.rfind('/');
    if (s == std::string::npos) return path;
    if (s + 1 == path.size()) {
        // A trailing slash belongs to the last component, so the cut moves to the slash before it:
        // "/a/b/" gives ".../b/", and "dir/" has none and stays whole. For s == 0 the search is
        // skipped, since s - 1 would wrap and search the entire string.
        size_t prev = s == 0 ? std::string::npos : path.rfind('/', s - 1);
        s = prev == std::string::npos ? 0 : prev;
    }
    std::string result = path[s] == '/' ? "..." : "";
    return result + path.substr(s);
}

std::vector<uint8_t> build_version_block(const image_context& ctx, time_t now) {
    const run_settings& settings = ctx.settings;
    const std::vector<std::string>& version_args = ctx.descriptors.version_args;
    // One spare byte beyond the sector for the terminating NUL of the texts.
    std::vector<uint8_t> block(SECTOR_SIZE + 1, 0);
    std::memcpy(block.data(), VERSION_BLOCK_SIGNATURE, 4);
    std::string when = calendar_text(now, ctx.clock.zone());
    std::memcpy(&block[4], when.data(), std::min<size_t>(25, when.size()));
    // Four signature bytes and 25 of date text end at byte 28.
    size_t p = 29;
    const std::string& version = ctx.descriptors.program_version;
    std::memcpy(&block[p], version.data(), version.size());
    p += version.size();
    for (size_t i = 0; i < version_args.size(); ++i) {
        const std::string& arg = version_args[i];
        // Measures the argument as typed, with some room to spare; the first that does not fit
        // ends the list. The stored form can be longer, as "/x" becomes ".../x", which is why the
        // copying is limited as well.
        if (p + arg.size() + 2 > SECTOR_SIZE - 1) break;
        block[p++] = ' ';
        // Debug tracing records arguments unshortened. Otherwise path arguments go through
        // graft_form, and options are shortened only if they begin with '/'.
        if (settings.debug_trace)
            copy_limited(block.data(), p, arg);
        else if (i >= ctx.descriptors.first_path_arg)
            copy_limited(block.data(), p, graft_form(settings, arg));
        else if (!arg.empty() && arg[0] == '/')
            copy_limited(block.data(), p, short_path_form(arg));
        else
            copy_limited(block.data(), p, arg);
    }
    block[SECTOR_SIZE - 1] = 0;
    // Drops the spare byte, so the caller gets exactly one sector ending in NUL.
    block.resize(SECTOR_SIZE);
    return block;
}

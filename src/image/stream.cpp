// Stream mode: the three fragments that replace the path tables, the directory
// tree and the file data, the size check made before the output is opened, and
// the report of input the stream area could not take.
#include "image/stream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "base/iso_date.h"
#include "image/context.h"
#include "image/descriptors.h"
#include "image/dirtree.h"
#include "image/output.h"
#include "tree/complete.h"
#include "tree/node.h"

namespace {

// A path table record with a one-byte identifier and its padding byte.
inline constexpr int root_path_record_size = path_record::name + 2;

// The directory records of the stream directory (ECMA-119 9.1).
inline constexpr int DOT_RECORD_SIZE = 34;
inline constexpr int FILE_RECORD_SIZE = 46;  // 33 + 12 name bytes + 1 padding byte (9.1.12)

// The directory never lies before this sector; what the fixed structures
// leave free in front of it is zero filler.
inline constexpr uint32_t FIRST_DIRECTORY_SECTOR = 50;
inline constexpr uint32_t ENDING_PAD_SECTORS = 150;

// Sectors of the structures in front of the stream area: system area,
// primary descriptor, enhanced descriptor (-iso-level 4), terminator, version
// block, both path tables. Stream mode admits nothing else there (check H).
uint32_t fixed_sectors(const run_settings& settings) {
    return 16 + 1 + (settings.iso_level > 3 ? 1 : 0) + 1 + 1 + 2;
}

// Data moves through this buffer; its last sector is held back so that the
// final write of the file carries the end-of-unit mark.
constexpr size_t COPY_BUFFER = 1 << 20;

[[noreturn]] void refuse_size(const run_settings& settings, uint32_t minimum) {
    fatal(-1, "-stream-media-size %u is too small; the image needs at least %u sectors%s\n",
          settings.stream_media_size, minimum, settings.pad_output ? "" : " with -no-pad");
}

void reserve_path_tables(image_context& ctx, uint32_t start) {
    ctx.path_table_l_location = start;
    ctx.path_table_m_location = start + 1;
    ctx.path_table_size = root_path_record_size;
    ctx.image_extent += 2;
}

// Both tables hold the root alone: identifier 0x00, parent number 1.
std::vector<uint8_t> path_table_sectors_image(const stream_result& result) {
    std::vector<uint8_t> sectors(2 * SECTOR_SIZE, 0);
    uint8_t* l = sectors.data();
    uint8_t* m = l + SECTOR_SIZE;
    for (uint8_t* p : {l, m}) {
        p[path_record::name_len] = 1;
        p[path_record::ext_attr_length] = 0;
        p[path_record::name] = 0;
    }
    iso_put_lsb32(l + path_record::extent, result.directory_sector);
    iso_put_lsb16(l + path_record::parent, 1);
    iso_put_msb32(m + path_record::extent, result.directory_sector);
    iso_put_msb16(m + path_record::parent, 1);
    return sectors;
}

void finalize_path_tables(image_context& ctx) {
    ctx.stream.path_tables = path_table_sectors_image(ctx.stream.result);
}

void emit_path_tables(image_context& ctx, image_output& out) {
    image_write(ctx.stream.path_tables.data(), SECTOR_SIZE, 2, out, false);
    ctx.written_extent += 2;
}

void reserve_stream_file(image_context& ctx, uint32_t start) {
    const run_settings& settings = ctx.settings;
    stream_result& result = ctx.stream.result;
    result = stream_result{};
    uint64_t after = uint64_t(start) + 1;  // the directory sector that follows the area
    uint32_t filler = 0;
    if (after < FIRST_DIRECTORY_SECTOR) {
        filler = FIRST_DIRECTORY_SECTOR - static_cast<uint32_t>(after);
        after = FIRST_DIRECTORY_SECTOR;
    }
    uint64_t needed = after + (settings.pad_output ? ENDING_PAD_SECTORS : 0);
    // The size check before the output was opened used the same layout; this
    // catches a session start it could not know.
    if (settings.stream_media_size < needed)
        refuse_size(settings, static_cast<uint32_t>(std::min<uint64_t>(needed, UINT32_MAX)));
    result.file_sector = start;
    result.area_sectors = static_cast<uint32_t>(settings.stream_media_size - needed);
    result.filler_sectors = filler;
    ctx.image_extent += result.area_sectors + filler;
}

// Reads up to n bytes of standard input; 0 at its end, -1 with errno on failure.
ssize_t read_input(uint8_t* p, size_t n) {
    for (;;) {
        ssize_t got = ::read(STDIN_FILENO, p, n);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking standard input has simply nothing yet: wait for it.
            pollfd pfd{STDIN_FILENO, POLLIN, 0};
            if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return -1;
    }
}

void emit_stream_file(image_context& ctx, image_output& out) {
    stream_result& result = ctx.stream.result;
    const uint64_t capacity = stream_capacity(result.area_sectors);
    std::vector<uint8_t> buffer(COPY_BUFFER);
    size_t pending = 0;
    bool input_ended = false;
    while (result.bytes_copied < capacity) {
        if (pending == buffer.size()) {
            image_write_pieces(buffer.data(), pending - SECTOR_SIZE, SECTOR_SIZE, out, false);
            std::memmove(buffer.data(), buffer.data() + pending - SECTOR_SIZE, SECTOR_SIZE);
            pending = SECTOR_SIZE;
        }
        size_t want =
            static_cast<size_t>(std::min<uint64_t>(buffer.size() - pending, capacity - result.bytes_copied));
        ssize_t got = read_input(buffer.data() + pending, want);
        if (got <= 0) {
            if (got < 0) result.read_error = errno;
            input_ended = true;
            break;
        }
        pending += static_cast<size_t>(got);
        result.bytes_copied += static_cast<uint64_t>(got);
    }
    if (pending > 0) {
        // Whole sectors only, so that XA framing and split parts see sectors.
        size_t whole = (pending + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
        std::memset(buffer.data() + pending, 0, whole - pending);
        image_write_pieces(buffer.data(), whole, SECTOR_SIZE, out, true);
    }
    if (!input_ended) {
        // The area is full: one more piece tells a complete input from a cut one.
        ssize_t got = read_input(buffer.data(), SECTOR_SIZE);
        if (got < 0) result.read_error = errno;
        if (got > 0) result.bytes_left = static_cast<uint64_t>(got);
    }
    uint64_t data_sectors = (result.bytes_copied + SECTOR_SIZE - 1) / SECTOR_SIZE;
    write_zero_sectors(out,
                       result.area_sectors - static_cast<uint32_t>(data_sectors) + result.filler_sectors);
    ctx.written_extent += result.area_sectors + result.filler_sectors;
}

void reserve_stream_directory(image_context& ctx, uint32_t start) {
    ctx.stream.result.directory_sector = start;
    // The primary descriptor's root record and the path tables point here.
    if (!ctx.root_dir) ctx.root_dir = new_dir_node(ctx, nullptr, "");
    ctx.root_dir->extent = start;
    ctx.root_dir->size = SECTOR_SIZE;
    ctx.image_extent += 1;
    // The listing "Directory tree cleanup" makes of a placed tree.
    if (ctx.settings.verbose_level > 2) dump_tree(ctx.root_dir);
}

// ECMA-119 9.1: one directory record of the stream directory.
void put_record(const run_settings& settings, uint8_t* p, int length, uint32_t extent, uint32_t data_length,
                uint8_t flags, const uint8_t* date, const char* name, int name_len) {
    iso9660::directory_record_header h{};
    h.length = static_cast<uint8_t>(length);
    h.extent_location.set(extent);
    h.data_length.set(data_length);
    std::memcpy(h.recording_date, date, sizeof h.recording_date);
    h.file_flags = flags;
    h.volume_sequence_number.set(static_cast<uint32_t>(settings.volume_seq_number));
    h.file_id_length = static_cast<uint8_t>(name_len);
    h.write(p);
    std::memcpy(p + sizeof h, name, static_cast<size_t>(name_len));
}

void emit_stream_directory(image_context& ctx, image_output& out) {
    const run_settings& settings = ctx.settings;
    const stream_result& result = ctx.stream.result;
    std::vector<uint8_t> sector(SECTOR_SIZE, 0);
    uint8_t date[iso9660::record_date_size];
    iso_date7(date, run_time_stamp(ctx), ctx.clock.zone());
    uint8_t* p = sector.data();
    put_record(settings, p, DOT_RECORD_SIZE, result.directory_sector, SECTOR_SIZE, ISO_FLAG_DIRECTORY, date,
               "\0", 1);
    p += DOT_RECORD_SIZE;
    put_record(settings, p, DOT_RECORD_SIZE, result.directory_sector, SECTOR_SIZE, ISO_FLAG_DIRECTORY, date,
               "\1", 1);
    p += DOT_RECORD_SIZE;
    put_record(settings, p, FILE_RECORD_SIZE, result.file_sector, static_cast<uint32_t>(result.bytes_copied),
               0, date, STREAM_FILE_NAME, static_cast<int>(std::strlen(STREAM_FILE_NAME)));
    image_write(sector.data(), SECTOR_SIZE, 1, out, false);
    ctx.written_extent += 1;
}

}  // namespace

const out_fragment stream_path_table_fragment{reserve_path_tables, finalize_path_tables, emit_path_tables,
                                              "Stream File Path table"};
const out_fragment stream_file_fragment{reserve_stream_file, nullptr, emit_stream_file, "Stream File"};
const out_fragment stream_directory_fragment{reserve_stream_directory, nullptr, emit_stream_directory,
                                             "Stream File Directory"};

uint32_t stream_minimum_media_size(const run_settings& settings, uint32_t session_start) {
    uint64_t after =
        std::max<uint64_t>(uint64_t(session_start) + fixed_sectors(settings) + 1, FIRST_DIRECTORY_SECTOR);
    uint64_t minimum = after + (settings.pad_output ? ENDING_PAD_SECTORS : 0);
    return static_cast<uint32_t>(std::min<uint64_t>(minimum, UINT32_MAX));
}

void check_stream_media_size(const image_context& ctx) {
    const run_settings& settings = ctx.settings;
    if (settings.stream_media_size == 0) return;
    uint32_t minimum = stream_minimum_media_size(settings, ctx.new_session_sector);
    if (settings.stream_media_size < minimum) refuse_size(settings, minimum);
}

uint64_t stream_capacity(uint32_t area_sectors) {
    if (area_sectors < 2) return 0;
    // The largest whole number of sectors a 32-bit data length can describe.
    constexpr uint64_t LENGTH_LIMIT = 0xFFFFFFFFull / SECTOR_SIZE * SECTOR_SIZE;
    return std::min<uint64_t>(uint64_t(area_sectors - 1) * SECTOR_SIZE, LENGTH_LIMIT);
}

const stream_result& last_stream_result(const image_context& ctx) { return ctx.stream.result; }

void finish_stream_mode(const image_context& ctx) {
    if (ctx.settings.stream_media_size == 0) return;
    const stream_result& result = ctx.stream.result;
    auto copied = static_cast<unsigned long long>(result.bytes_copied);
    if (result.read_error != 0) {
        warn(result.read_error, "Cannot read standard input; the stream file was cut to %llu bytes.\n",
             copied);
        std::fflush(stderr);
        throw fatal_exit{result.read_error};
    }
    if (result.bytes_left != 0) {
        warn(-1,
             "Input exceeds the stream area by at least %llu bytes; the stream file was cut to %llu bytes.\n",
             static_cast<unsigned long long>(result.bytes_left), copied);
        std::fflush(stderr);
        throw fatal_exit{1};
    }
}

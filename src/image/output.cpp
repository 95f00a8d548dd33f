// The sector writer: gathers small writes into large transfers or splices file data into a plain
// image file, begins a new split part at the first write that starts past 1 GiB, and frames sectors
// as CD-ROM XA Mode 2 Form 1 data (8-byte subheader, CD-ROM XA 4.3) with -sectype xa1.
#include "image/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/diag.h"
#include "base/settings.h"

namespace {

constexpr size_t BUFFER_SIZE = 1 << 20;
// Writes at least this large bypass the buffer.
constexpr size_t DIRECT_WRITE = BUFFER_SIZE / 2;
// The pipe that carries file data into the image holds a whole transfer of
// the copy: through the default 64 KiB the kernel writes the image in pieces
// too small to keep pace with a read loop.
constexpr int SPLICE_PIPE_SIZE = 1 << 20;

// What the write in progress was asked to do, for the failure message.
// With `deferred` set, a failure is kept there (its errno) instead, and
// nothing more is written: a write given in pieces reports it at its end.
struct write_context {
    size_t item_size;
    size_t items;
    int* deferred = nullptr;
};

[[noreturn]] void write_failed(const write_context& ctx) {
    if (errno == 0) errno = EIO;
    fatal_errno("cannot fwrite %d*%d\n", static_cast<int>(ctx.item_size), static_cast<int>(ctx.items));
}

void write_all(int fd, const uint8_t* p, size_t n, const write_context& ctx) {
    if (ctx.deferred && *ctx.deferred) return;
    while (n > 0) {
        ssize_t done = ::write(fd, p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            if (done == 0) errno = EIO;
            if (ctx.deferred) {
                *ctx.deferred = errno;
                return;
            }
            write_failed(ctx);
        }
        p += done;
        n -= static_cast<size_t>(done);
    }
}

void flush_buffer(image_output& out, const write_context& ctx) {
    if (out.buffered == 0) return;
    size_t n = out.buffered;
    out.buffered = 0;
    write_all(out.fd, out.buffer.get(), n, ctx);
}

void put_raw(image_output& out, const uint8_t* p, size_t n, const write_context& ctx) {
    if (n >= DIRECT_WRITE) {
        flush_buffer(out, ctx);
        write_all(out.fd, p, n, ctx);
        return;
    }
    if (!out.buffer) out.buffer = std::make_unique<uint8_t[]>(BUFFER_SIZE);
    if (out.buffered + n > BUFFER_SIZE) flush_buffer(out, ctx);
    std::memcpy(out.buffer.get() + out.buffered, p, n);
    out.buffered += n;
}

size_t framed_size(const image_output& out, size_t bytes) {
    return out.sector_type == static_cast<int>(XA_SECTOR_SIZE) ? bytes / SECTOR_SIZE * XA_SECTOR_SIZE : bytes;
}

// Puts n bytes into the current part; with XA framing the last sector is
// marked as the end of a unit when mark_last is set.
void emit_bytes(image_output& out, const uint8_t* p, size_t n, bool mark_last, const write_context& ctx) {
    if (out.sector_type != static_cast<int>(XA_SECTOR_SIZE)) {
        put_raw(out, p, n, ctx);
        out.position += n;
        return;
    }
    size_t sectors = n / SECTOR_SIZE;
    for (size_t i = 0; i < sectors; ++i) {
        uint8_t submode = (mark_last && i + 1 == sectors) ? XA_SUBMODE_LAST : XA_SUBMODE_DATA;
        // File number, channel, submode, coding; then the same four again.
        const uint8_t subheader[8] = {0, 0, submode, 0, 0, 0, submode, 0};
        put_raw(out, subheader, sizeof subheader, ctx);
        put_raw(out, p + i * SECTOR_SIZE, SECTOR_SIZE, ctx);
        out.position += XA_SECTOR_SIZE;
    }
}

// Remembers path when fd is a regular file: the run's own output to remove
// should it fail.
void note_written_file(image_output& out, int fd, const std::string& path) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.written_files.push_back(path);
}

void forget_written_file(image_output& out, const std::string& path) { std::erase(out.written_files, path); }

void begin_split_part(image_output& out, const write_context& ctx) {
    flush_buffer(out, ctx);
    // The -o file was created when the output was opened; the parts replace it.
    if (out.split_parts == 0) {
        ::unlink(out.name.c_str());
        forget_written_file(out, out.name);
    }
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%02d", out.split_parts);
    std::string part = out.name + suffix;
    if (out.fd >= 0 && out.owns_fd && ::close(out.fd) != 0) write_failed(ctx);
    out.fd = -1;
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) fatal_errno("Cannot open '%s'.\n", part.c_str());
    note_written_file(out, fd, part);
    out.fd = fd;
    out.owns_fd = true;
    out.position = 0;
    ++out.split_parts;
}

void check_split(image_output& out, const write_context& ctx) {
    if (out.split && (out.split_parts == 0 || out.position > out.split_limit)) begin_split_part(out, ctx);
}

void close_splice_pipe(image_output& out) {
    for (int& end : out.splice_pipe) {
        if (end >= 0) ::close(end);
        end = -1;
    }
}

// Errors that say the kernel cannot splice between these files at all, not
// that a byte could not be read or written.
bool splice_unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EXDEV;
}

void check_xa_multiple(const image_output& out, size_t bytes) {
    if (out.sector_type == static_cast<int>(XA_SECTOR_SIZE) && bytes % SECTOR_SIZE != 0)
        fatal(-1, "Trying to write %d bytes (not a multiple of 2048).\n", static_cast<int>(bytes));
}

}  // namespace

image_output::~image_output() {
    // A fatal error leaves an image that is not a regular file of this run
    // (standard output, a device, a pipe) as far as it was written.
    if (fd >= 0 && buffered > 0) {
        [[maybe_unused]] ssize_t ignored = ::write(fd, buffer.get(), buffered);
    }
    if (fd >= 0 && owns_fd) ::close(fd);
    close_splice_pipe(*this);
}

void attach_image_output(const run_settings& settings, image_output& out, int fd, bool owns_fd) {
    out.fd = fd;
    out.owns_fd = owns_fd;
    out.split = settings.split_output;
    out.sector_type = settings.sector_type;
    if (settings.output_name) out.name = *settings.output_name;
}

void open_image_output(const run_settings& settings, image_output& out) {
    if (settings.print_size_only) {
        int fd = ::open("/dev/null", O_WRONLY);
        if (fd < 0) fatal_errno("Unable to open /dev/null\n");
        attach_image_output(settings, out, fd, true);
        // Nothing reaches the null device, so there are no parts to make.
        out.split = false;
        return;
    }
    if (settings.output_name) {
        int fd = ::open(settings.output_name->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) fatal_errno("Unable to open disc image file\n");
        attach_image_output(settings, out, fd, true);
        note_written_file(out, fd, out.name);
        return;
    }
    // Parts are named after the -o file; without one there is nothing to name them by.
    if (settings.split_output) fatal(-1, "-split-output requires an output file name (-o).\n");
    attach_image_output(settings, out, STDOUT_FILENO, false);
}

void image_write(const void* buffer, size_t item_size, size_t item_count, image_output& out, bool last) {
    write_context ctx{item_size, item_count};
    check_split(out, ctx);
    size_t bytes = item_size * item_count;
    check_xa_multiple(out, bytes);
    emit_bytes(out, static_cast<const uint8_t*>(buffer), bytes, last, ctx);
}

void image_write_pieces(const void* buffer, size_t bytes, size_t piece, image_output& out, bool last) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    if (piece == 0 || piece > bytes) piece = bytes;
    if (bytes == 0) return;
    // Every piece, the last one included, must be whole sectors to be framed.
    check_xa_multiple(out, piece);
    check_xa_multiple(out, bytes - (bytes - 1) / piece * piece);
    while (bytes > 0) {
        write_context ctx{piece, (bytes + piece - 1) / piece};
        check_split(out, ctx);
        size_t chunk = bytes;
        if (out.split) {
            // Pieces that start at or before the part limit still go into this part.
            uint64_t fits = (out.split_limit - out.position) / framed_size(out, piece) + 1;
            if (fits < (bytes + piece - 1) / piece) chunk = static_cast<size_t>(fits) * piece;
        }
        emit_bytes(out, p, chunk, last && chunk == bytes, ctx);
        p += chunk;
        bytes -= chunk;
    }
}

bool image_write_goes_in_pieces(const image_output& out, size_t bytes) {
    bool new_part = out.split && (out.split_parts == 0 || out.position > out.split_limit);
    return bytes >= DIRECT_WRITE && !out.written_files.empty() && !new_part;
}

void image_piece_writer::put(const void* data, size_t bytes, bool last_piece) {
    write_context ctx{0, 0, &failure_};
    const auto* p = static_cast<const uint8_t*>(data);
    check_xa_multiple(out_, bytes);
    if (out_.sector_type == static_cast<int>(XA_SECTOR_SIZE)) {
        // Sector by sector through the buffer, as one write frames them.
        emit_bytes(out_, p, bytes, last_piece, ctx);
        return;
    }
    // One write of all the pieces is large enough to bypass the buffer.
    if (!begun_) flush_buffer(out_, ctx);
    begun_ = true;
    write_all(out_.fd, p, bytes, ctx);
    out_.position += bytes;
}

void image_piece_writer::finish(size_t item_size, size_t item_count) {
    if (failure_ == 0) return;
    errno = failure_;
    write_failed(write_context{item_size, item_count});
}

bool image_copies_directly(image_output& out, size_t bytes) {
    if (bytes < DIRECT_WRITE || out.splice_refused || out.split || out.written_files.empty() ||
        out.sector_type == static_cast<int>(XA_SECTOR_SIZE))
        return false;
    if (out.splice_pipe[0] < 0) {
        if (::pipe2(out.splice_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            out.splice_pipe[0] = out.splice_pipe[1] = -1;
            out.splice_refused = true;
            return false;
        }
        if (::fcntl(out.splice_pipe[1], F_SETPIPE_SZ, SPLICE_PIPE_SIZE) < SPLICE_PIPE_SIZE) {
            close_splice_pipe(out);
            out.splice_refused = true;
            return false;
        }
    }
    return true;
}

size_t take_from_source(image_output& out, int source_fd, size_t n) {
    size_t taken = 0;
    while (taken < n) {
        // Never waits for room in the pipe: with a source that does not start
        // on a page it may fill up before n bytes are in.
        ssize_t done =
            ::splice(source_fd, nullptr, out.splice_pipe[1], nullptr, n - taken, SPLICE_F_NONBLOCK);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            if (done < 0 && splice_unsupported(errno)) out.splice_refused = true;
            break;
        }
        taken += static_cast<size_t>(done);
    }
    return taken;
}

void finish_direct_write(image_output& out, uint8_t* data, size_t taken, size_t bytes, size_t piece) {
    write_context ctx{piece, (bytes + piece - 1) / piece};
    flush_buffer(out, ctx);
    size_t put = 0;
    while (put < taken) {
        ssize_t done = ::splice(out.splice_pipe[0], nullptr, out.fd, nullptr, taken - put, SPLICE_F_NONBLOCK);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            if (done < 0 && splice_unsupported(errno)) out.splice_refused = true;
            break;
        }
        put += static_cast<size_t>(done);
    }
    // Bytes the kernel did not put into the image are still in the pipe.
    for (size_t back = put; back < taken;) {
        ssize_t done = ::read(out.splice_pipe[0], data + back, taken - back);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            // They are lost: the image cannot be complete.
            if (done == 0) errno = EIO;
            write_failed(ctx);
        }
        back += static_cast<size_t>(done);
    }
    write_all(out.fd, data + put, bytes - put, ctx);
    out.position += bytes;
}

bool image_takes_placed_writes(const image_output& out) {
    return !out.split && !out.written_files.empty() && out.fd >= 0 &&
           out.sector_type != static_cast<int>(XA_SECTOR_SIZE);
}

uint64_t image_file_offset(const image_output& out) { return out.position; }

bool skip_placed_bytes(image_output& out, uint64_t bytes, size_t piece, size_t first_pieces) {
    flush_buffer(out, write_context{piece, first_pieces});
    if (::lseek(out.fd, static_cast<off_t>(bytes), SEEK_CUR) < 0) return false;
    out.position += bytes;
    return true;
}

void write_zero_sectors(image_output& out, uint32_t count) {
    static const uint8_t zeros[64 * SECTOR_SIZE] = {};
    while (count > 0) {
        uint32_t n = std::min<uint32_t>(count, sizeof zeros / SECTOR_SIZE);
        image_write_pieces(zeros, n * SECTOR_SIZE, SECTOR_SIZE, out, false);
        count -= n;
    }
}

void image_flush(image_output& out) {
    write_context ctx{SECTOR_SIZE, out.buffered / SECTOR_SIZE};
    flush_buffer(out, ctx);
}

void close_image_output(image_output& out) {
    image_flush(out);
    if (out.fd >= 0 && out.owns_fd) {
        int fd = out.fd;
        out.fd = -1;
        if (::close(fd) != 0) write_failed(write_context{SECTOR_SIZE, 0});
    }
}

void discard_image_output(image_output& out) {
    // Standard output, a device or a pipe keeps what got this far, as the
    // destructor leaves it.
    if (out.written_files.empty()) return;
    out.buffered = 0;
    if (out.fd >= 0 && out.owns_fd) ::close(out.fd);
    out.fd = -1;
    close_splice_pipe(out);
    for (const std::string& path : out.written_files) ::unlink(path.c_str());
    out.written_files.clear();
}

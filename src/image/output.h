// The image's output stream and its one writer: plain output, split output
// (parts of about 1 GiB) and CD-ROM XA framing (2056-byte sectors). Every
// fragment puts its bytes into the image through image_write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/fragment.h"

struct run_settings;

// Parts of a split image begin at the first write that starts past this byte.
inline constexpr uint64_t SPLIT_PART_LIMIT = 1073741823;
// Bytes of one framed sector with -sectype xa1: 8-byte subheader + 2048.
inline constexpr size_t XA_SECTOR_SIZE = 2056;
// CD-ROM XA subheader submodes (data, and data ending a file and a record).
inline constexpr uint8_t XA_SUBMODE_DATA = 0x08;
inline constexpr uint8_t XA_SUBMODE_LAST = 0x89;

struct image_output {
    int fd = -1;
    bool owns_fd = false;
    // The -o name: the base of split part names.
    std::string name;
    bool split = false;
    // Parts begun so far (0 before the first write of a split image).
    int split_parts = 0;
    // 0 plain, 2048 "data", 2056 "xa1".
    int sector_type = 0;
    // A new part begins at the first write that starts past this byte
    // (smaller in tests).
    uint64_t split_limit = SPLIT_PART_LIMIT;
    // Byte position of the stream in the current part, buffered bytes included.
    uint64_t position = 0;

    // The regular files this run opened for the image (the -o file, the
    // split parts): a run that fails after opening them removes them, so no
    // broken image is left looking finished. Devices, pipes and standard
    // output are never listed.
    std::vector<std::string> written_files;

    // Small writes are gathered here so that a tree of small directories and
    // files still reaches the file system in large transfers.
    std::unique_ptr<uint8_t[]> buffer;
    size_t buffered = 0;

    // The pipe through which file data goes from a source into the image
    // inside the kernel (splice), made at the first such copy. Set refused
    // once it cannot be made or the kernel has refused a copy: copies are
    // not tried again.
    int splice_pipe[2] = {-1, -1};
    bool splice_refused = false;

    image_output() = default;
    image_output(const image_output&) = delete;
    image_output& operator=(const image_output&) = delete;
    ~image_output();
};

// Opens the output the run asks for: the null device with -print-size, the
// -o file (created or truncated), else standard output. Takes the split and
// sector-type settings. Failures are fatal with the messages of the writer.
void open_image_output(const run_settings& settings, image_output& out);
// Opens out onto an already open descriptor (standard output, tests).
void attach_image_output(const run_settings& settings, image_output& out, int fd, bool owns_fd);

// Equivalent to image_write of successive pieces of `piece` bytes (the last
// one possibly shorter) with `last` only on the final piece: split parts and
// XA end-of-unit marks fall exactly where those writes would put them, while
// the bytes move in large transfers. bytes and piece are multiples of 2048
// with XA framing.
void image_write_pieces(const void* buffer, size_t bytes, size_t piece, image_output& out, bool last);

// Whether a write of at least `bytes` may be given to image_piece_writer:
// into files of this run that a failed run removes (so that a run ending
// half-way through the pieces leaves nothing), large enough to bypass the
// buffer, and not beginning a split part (a part begins only where a write
// begins, and beginning one can fail with that write's message).
bool image_write_goes_in_pieces(const image_output& out, size_t bytes);

// One image_write given in pieces as its bytes are made, so that a large
// directory need not be held whole: the pieces go where that one write
// would put them, with -sectype xa1 the last sector of the last piece
// marked when asked. A failure is kept until finish, which reports it as
// image_write(item_size, item_count) would; the caller first says what it
// would have said before that write.
class image_piece_writer {
  public:
    explicit image_piece_writer(image_output& out) : out_(out) {}
    // bytes, a multiple of 2048; last_piece marks the end of an XA unit.
    void put(const void* data, size_t bytes, bool last_piece);
    void finish(size_t item_size, size_t item_count);

  private:
    image_output& out_;
    bool begun_ = false;
    int failure_ = 0;
};

// Whether a write of `bytes` may take its data straight from a source file,
// the source's pages going into the image inside the kernel (splice) instead
// of through this process: only into a regular file this run created and
// removes should the run fail (a copy cut short then leaves nothing behind),
// without split parts or XA framing, and only for a write large enough to
// bypass the buffer anyway, so that a failure shows at the same write as
// without it. Makes the pipe at the first call.
bool image_copies_directly(image_output& out, size_t bytes);
// Takes up to n bytes from source_fd's position into the kernel's keeping
// for the write in progress. Returns the bytes taken: fewer at the source's
// end, or whenever the kernel does not take them for any reason; the caller
// then reads the rest itself, so that a true failure of the source shows
// there.
size_t take_from_source(image_output& out, int source_fd, size_t n);
// Ends that write of `bytes` in pieces of `piece` bytes: hands the buffered
// bytes to the system, puts the `taken` bytes into the image, then
// data[taken, bytes). Should the kernel not put them all, those left come
// back into data at their place and are written from there, so that a
// failure of the image is reported as this write's.
void finish_direct_write(image_output& out, uint8_t* data, size_t taken, size_t bytes, size_t piece);

// Whether bytes may be put into the image at their final places ahead of
// the writer (pwrite on fd): only into a regular file this run created and
// removes should the run fail, without split parts or XA framing.
bool image_takes_placed_writes(const image_output& out);
// The byte of the image file where the next write lands, buffered bytes
// included.
uint64_t image_file_offset(const image_output& out);
// Passes over `bytes` already put at their places from the stream's
// position on: hands the buffered bytes to the system as a write of
// `first_pieces` pieces of `piece` bytes would (fatal, with that write's
// message, when it fails), then moves past them. False, with nothing
// passed, when the stream cannot move; the caller then writes them.
bool skip_placed_bytes(image_output& out, uint64_t bytes, size_t piece, size_t first_pieces);

// Writes count zero sectors, one sector per write.
void write_zero_sectors(image_output& out, uint32_t count);

// Hands every buffered byte to the system; fatal when that fails. Called at the
// end of the write pass, so a full disc is reported, not taken for success.
void image_flush(image_output& out);
// Flushes and closes the stream; fatal when either fails.
void close_image_output(image_output& out);
// After a failure: when the image went into regular files of this run, drops
// what is buffered, closes the stream and removes those files; other outputs
// are left as they are. Reports nothing.
void discard_image_output(image_output& out);

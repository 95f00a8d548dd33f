// A reader of ISO 9660 volumes as they stand in an image (a byte span or a
// file): the volume descriptor set, directories, path tables and the SUSP
// entries of a record with their continuation areas. Built for images nobody
// vouches for: every length and location is checked against the image before
// it is used, and whatever the bytes, a fault comes back as an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "format/iso9660.h"
#include "format/susp.h"

namespace iso9660 {

// Why a read failed, in words for a message.
struct read_error {
    std::string message;
};

// A value or the error that kept it from being read.
template <typename T>
class read_result {
  public:
    read_result(T value) : state_(std::move(value)) {}
    read_result(read_error error) : state_(std::move(error)) {}

    explicit operator bool() const { return std::holds_alternative<T>(state_); }
    const T& operator*() const { return std::get<T>(state_); }
    T& operator*() { return std::get<T>(state_); }
    const T* operator->() const { return &std::get<T>(state_); }
    T* operator->() { return &std::get<T>(state_); }
    // Empty when there is a value.
    std::string error() const { return *this ? std::string() : std::get<read_error>(state_).message; }

  private:
    std::variant<T, read_error> state_;
};

// Where the image bytes come from. read() fails for any range that is not
// wholly inside the image.
class image_source {
  public:
    virtual ~image_source() = default;
    virtual uint64_t size() const = 0;
    virtual bool read(uint64_t offset, void* out, size_t length) const = 0;
};

// An image in memory; the bytes must outlive the source.
class span_source : public image_source {
  public:
    explicit span_source(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    bool read(uint64_t offset, void* out, size_t length) const override;

  private:
    std::span<const uint8_t> bytes_;
};

// An image file, read with pread; the descriptor is closed with the source.
class file_source : public image_source {
  public:
    static read_result<file_source> open(const std::string& path);
    file_source(file_source&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
    file_source& operator=(file_source&&) = delete;
    file_source(const file_source&) = delete;
    ~file_source() override;
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void* out, size_t length) const override;

  private:
    file_source(int fd, uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    uint64_t size_;
};

// One descriptor of the set, as recorded.
struct descriptor_entry {
    uint32_t sector = 0;
    volume_descriptor_type type{};
    uint8_t version = 0;
};

// The volume descriptor set of one session (ECMA-119 8).
struct volume_set {
    std::vector<descriptor_entry> descriptors;  // in order, the terminator last
    volume_descriptor primary{};
    std::optional<volume_descriptor> joliet;    // 8.5 with a Joliet escape sequence
    int joliet_level = 0;                       // 1 to 3 (%/@, %/C, %/E)
    std::optional<volume_descriptor> enhanced;  // 8.5 of version 2 (ISO 9660:1999)
    std::optional<uint32_t> boot_catalog;       // El Torito boot record's catalog sector
};

// One directory record (ECMA-119 9.1).
struct directory_entry {
    uint32_t offset = 0;  // of the record in its directory's extent
    directory_record_header header{};
    std::string file_id;              // 9.1.11, as recorded
    std::vector<uint8_t> system_use;  // 9.1.13

    uint32_t extent() const { return header.extent_location.get(); }
    uint32_t size() const { return header.data_length.get(); }
    bool is_directory() const { return header.is_directory(); }
    bool is_dot() const { return file_id.size() == 1 && file_id[0] == '\0'; }
    bool is_dotdot() const { return file_id.size() == 1 && file_id[0] == '\1'; }
};

// The root directory's record of a descriptor as a directory entry.
directory_entry root_entry(const volume_descriptor& descriptor);

// One path table record (ECMA-119 9.4), numbered from 1 in table order.
struct path_table_entry {
    uint32_t number = 0;
    uint32_t extent = 0;
    uint32_t parent = 0;
    uint8_t ext_attr_length = 0;
    std::string dir_id;
};
enum class path_table_type { l, m };

// One System Use entry; area 0 is the record's own System Use field, 1 and
// on the continuation areas in the order the CE entries lead to them.
struct su_entry {
    std::string signature;
    std::vector<uint8_t> bytes;  // the whole entry, header included
    uint32_t area = 0;
};
// A continuation area a CE led to (SUSP 1.12 5.1) and how many of its bytes
// the entries in it took.
struct continuation_area {
    uint32_t block = 0, offset = 0, length = 0;
    uint32_t used = 0;
};
struct system_use_entries {
    std::vector<su_entry> entries;
    std::vector<continuation_area> areas;

    // The first entry of that signature, or null.
    const su_entry* find(const char* signature) const;
};

// Limits that keep a hostile image from making the reader loop or allocate
// without end.
inline constexpr uint32_t max_descriptors = 64;           // sectors of one descriptor set
inline constexpr uint32_t max_continuation_areas = 32;    // per record, as Linux allows
inline constexpr uint64_t max_extent_bytes = 256u << 20;  // read into memory at once

class reader {
  public:
    // The session's descriptors start at session_start + 16; locations in
    // the volume are absolute sectors of the image.
    explicit reader(const image_source& source, uint32_t session_start = 0)
        : source_(source), session_start_(session_start) {}

    read_result<volume_set> volume_descriptors() const;
    // The records of a directory of size bytes at extent. Records never
    // cross a sector end; a zero length byte pads to the end of its sector.
    read_result<std::vector<directory_entry>> directory(uint32_t extent, uint32_t size) const;
    read_result<std::vector<directory_entry>> directory(const directory_entry& dir) const {
        return directory(dir.extent(), dir.size());
    }
    read_result<std::vector<path_table_entry>> path_table(uint32_t location, uint32_t size,
                                                          path_table_type type) const;
    // The SUSP skip length of a volume from the root's "." record (SUSP 1.12
    // 5.3): none when there is no SP entry, that is, no SUSP.
    std::optional<uint32_t> susp_skip(const directory_entry& root_dot) const;
    // The System Use entries of a record, skip bytes into its field, and of
    // the continuation areas its CE entries lead to. A walk through one area
    // ends at its end, at ST, or at a zero byte where an entry would start.
    read_result<system_use_entries> system_use(const directory_entry& record, uint32_t skip = 0) const;
    // size bytes from sector extent on (file data).
    read_result<std::vector<uint8_t>> extent_bytes(uint32_t extent, uint32_t size) const;

  private:
    const image_source& source_;
    uint32_t session_start_;
};

// The records of one directory's bytes, on their own (the bytes a writer
// emitted, say): the same checks as reader::directory.
read_result<std::vector<directory_entry>> parse_directory(std::span<const uint8_t> bytes);

// One directory record where it lies: the fixed part read out, the
// identifier and the System Use field as views into the directory's bytes.
struct directory_record_view {
    uint32_t offset = 0;  // of the record in its directory's extent
    directory_record_header header{};
    std::string_view file_id;             // 9.1.11, as recorded
    std::span<const uint8_t> system_use;  // 9.1.13
};

// Steps through the records of one directory's bytes, copying nothing: for a
// directory of many records, where parse_directory's owned copies cost more
// than the reading. The checks and error texts are parse_directory's.
class directory_records {
  public:
    explicit directory_records(std::span<const uint8_t> bytes) : bytes_(bytes), size_(bytes.size()) {}
    // The records of one piece of a directory of `size` bytes: `piece` holds
    // its bytes from `first` (a sector start) on, up to a sector end or the
    // directory's end. Offsets, in views and error texts, are the
    // directory's; a record is checked against the directory's size, as
    // with the directory whole.
    directory_records(std::span<const uint8_t> piece, size_t first, size_t size);
    // The next record, or none at the end; an error for a bad record (and
    // from then on none).
    read_result<std::optional<directory_record_view>> next();
    // Steps over every record left, checking each as next() does, without
    // making their views: how many there were, or next()'s error.
    read_result<size_t> count();

  private:
    // Steps over the next record and sets `at` to its offset (the end of
    // the bytes when none is left); for a bad record, the error text that
    // its offset completes.
    const char* step(size_t& at);

    std::span<const uint8_t> bytes_;
    size_t first_ = 0;  // of bytes_[0] in the directory
    size_t size_;       // of the directory
    size_t pos_ = 0;    // in the directory
};

}  // namespace iso9660

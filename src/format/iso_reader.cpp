// The ISO 9660 reader: each structure is read into its format/ declaration
// only after its place and length have been checked against the image (or
// the buffer around it), so no byte outside them is ever touched.
#include "format/iso_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <set>

#include "format/boot_catalog.h"

namespace iso9660 {

namespace {

std::string text(const char* what, uint64_t a) { return what + std::to_string(a); }

// Only the start sector and the byte count are reported; a byte offset inside the sector does not
// appear in the message.
read_error beyond_image(const char* what, uint64_t sector, uint64_t bytes) {
    return {std::string(what) + " at sector " + std::to_string(sector) + " (" + std::to_string(bytes) +
            " bytes) lies beyond the image end"};
}

// Reads length bytes at sector, or says why not.
read_result<std::vector<uint8_t>> read_bytes(const image_source& source, const char* what, uint64_t sector,
                                             uint64_t byte_offset, uint64_t length) {
    // The length often comes straight from a field in the image, so it is capped before it can
    // decide the size of an allocation.
    if (length > max_extent_bytes)
        return read_error{std::string(what) + " of " + std::to_string(length) + " bytes is too large"};
    // Worked in 64 bits: a 32-bit sector number times 2048 stays below 2^43, so the product cannot
    // wrap.
    uint64_t start = sector * sector_size + byte_offset;
    // The start is tested first because source.size() - start would wrap if start were larger. In
    // a 4096-byte image, sector 1 with length 2048 just fits and 2049 is refused; a zero length at
    // the very end passes.
    if (start > source.size() || length > source.size() - start) return beyond_image(what, sector, length);
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    if (!source.read(start, bytes.data(), bytes.size()))
        return read_error{std::string("cannot read ") + what + " at sector " + std::to_string(sector)};
    return bytes;
}

// The third byte picks the level: '@' gives 1, 'C' gives 2 and 'E' gives 3. On false, level keeps
// the value the caller gave it.
bool is_joliet_escape(const uint8_t* escape, int& level) {
    if (escape[0] != '%' || escape[1] != '/') return false;
    switch (escape[2]) {
        case '@':
            level = 1;
            return true;
        case 'C':
            level = 2;
            return true;
        case 'E':
            level = 3;
            return true;
        default:
            return false;
    }
}

}  // namespace

bool span_source::read(uint64_t offset, void* out, size_t length) const {
    if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
    // An empty destination or view may have a null data pointer, which memcpy must not be given
    // even for zero bytes.
    if (length != 0) std::memcpy(out, bytes_.data() + offset, length);
    return true;
}

// Takes the file's size once, here; read() checks every range against that stored size and not
// against the file as it is later.
read_result<file_source> file_source::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return read_error{"cannot open " + path + ": " + std::strerror(errno)};
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0) {
        // The message is built before close(), which may change errno.
        std::string why = std::strerror(errno);
        ::close(fd);
        return read_error{"cannot stat " + path + ": " + why};
    }
    // From here on the file_source owns the descriptor and its destructor closes it.
    return file_source(fd, static_cast<uint64_t>(st.st_size));
}

file_source::~file_source() {
    if (fd_ >= 0) ::close(fd_);
}

// Succeeds only when the full length has been read; after a failure, out may already hold part of
// the data.
bool file_source::read(uint64_t offset, void* out, size_t length) const {
    if (offset > size_ || length > size_ - offset) return false;
    auto* p = static_cast<uint8_t*>(out);
    while (length > 0) {
        // pread may return fewer bytes than asked, so the loop goes on from where it stopped. It
        // takes its own offset and leaves the descriptor's file position alone, so calls do not
        // depend on each other's order.
        ssize_t got = ::pread(fd_, p, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended before the size seen at opening, for instance because it was
        // cut short since. That counts as a failure, and stopping here also keeps the loop from
        // running forever.
        if (got <= 0) return false;
        p += got;
        offset += static_cast<uint64_t>(got);
        length -= static_cast<size_t>(got);
    }
    return true;
}

// Makes an entry from the 34-byte record in the descriptor, which has no room for a System Use
// area. susp_skip() therefore needs the "." record read from the root directory itself, not this
// one.
directory_entry root_entry(const volume_descriptor& descriptor) {
    directory_entry root;
    root.header = descriptor.root_directory_record.header;
    // The count form of assign keeps a 0x00 identifier as a string of length one; as a C string it
    // would come out empty.
    root.file_id.assign(1, static_cast<char>(descriptor.root_directory_record.file_id));
    return root;
}

// Returns the first match in recorded order, or null. The pointer leads into entries and lasts
// only as long as that vector is left unchanged.
const su_entry* system_use_entries::find(const char* signature) const {
    for (const su_entry& e : entries)
        if (e.signature == signature) return &e;
    return nullptr;
}

// Walks the descriptors one sector at a time and succeeds only on reaching a terminator with a
// primary seen before it. Of each kind the first usable one is kept, while the descriptors list
// takes in every one passed, including repeats, unknown types and the terminator.
read_result<volume_set> reader::volume_descriptors() const {
    volume_set set;
    bool have_primary = false;
    for (uint32_t i = 0; i < max_descriptors; ++i) {
        // Widened before adding so the sum cannot wrap in 32 bits. A session starting at 0 has its
        // first descriptor at sector 16.
        uint64_t sector = uint64_t{session_start_} + system_area_sectors + i;
        auto bytes = read_bytes(source_, "volume descriptor", sector, 0, sector_size);
        if (!bytes) return read_error{bytes.error()};
        volume_descriptor_header header;
        std::memcpy(&header, bytes->data(), sizeof header);
        if (std::memcmp(header.standard_id, standard_identifier, sizeof header.standard_id) != 0)
            return read_error{text("no volume descriptor at sector ", sector)};
        set.descriptors.push_back({static_cast<uint32_t>(sector), header.type, header.version});

        switch (header.type) {
            case volume_descriptor_type::terminator:
                if (!have_primary) return read_error{"no primary volume descriptor"};
                return set;
            case volume_descriptor_type::primary:
                if (have_primary) break;  // 8.4: the first one counts
                std::memcpy(&set.primary, bytes->data(), sizeof set.primary);
                // The rest of the reader turns block numbers into byte positions with sector_size,
                // so a volume with another block size would be read from the wrong places.
                if (set.primary.logical_block_size.get() != sector_size)
                    return read_error{
                        text("unsupported logical block size ", set.primary.logical_block_size.get())};
                have_primary = true;
                break;
            case volume_descriptor_type::supplementary: {
                volume_descriptor d;
                std::memcpy(&d, bytes->data(), sizeof d);
                int level = 0;
                // Version 2 alone marks the enhanced descriptor, whatever its escape sequences
                // say. Any other version counts only with a Joliet escape sequence, and level is a
                // local so that a second Joliet descriptor cannot change the recorded level.
                if (d.version == 2) {
                    if (!set.enhanced) set.enhanced = d;
                } else if (is_joliet_escape(d.escape_sequences, level) && !set.joliet) {
                    set.joliet = d;
                    set.joliet_level = level;
                }
                break;
            }
            case volume_descriptor_type::boot_record: {
                eltorito::boot_record_descriptor d;
                std::memcpy(&d, bytes->data(), sizeof d);
                constexpr size_t id_length = sizeof eltorito::boot_system_identifier - 1;
                // A boot record with another system identifier is passed over, and only the first
                // match supplies the catalog sector.
                if (std::memcmp(d.system_id, eltorito::boot_system_identifier, id_length) == 0 &&
                    !set.boot_catalog)
                    set.boot_catalog = d.catalog_sector.get();
                break;
            }
            default:
                break;
        }
    }
    return read_error{"no volume descriptor set terminator in the first " + std::to_string(max_descriptors) +
                      " descriptors"};
}

directory_records::directory_records(std::span<const uint8_t> piece, size_t first, size_t size)
    : bytes_(piece), first_(first), size_(size), pos_(first) {
    // A piece that does not keep to sectors, or lies past the directory's
    // end, is taken as the directory's end: nothing outside it is read.
    size_t end = first + piece.size();
    // Lowering size_ to end makes step() measure records against the piece. With a directory of
    // 6144 bytes, a piece of 2048 bytes at 2048 leaves size_ alone, but one of 3000 bytes at 0
    // sets it to 3000.
    if (first % sector_size != 0 || end > size || (end % sector_size != 0 && end != size)) size_ = end;
}

// Moves to the next record and puts its position in the directory into at. A non-null result is
// the fault text for that position; null with at equal to the piece's end means no more records.
// next() and count() share pos_ through this, so records passed by one are not seen again by the
// other.
const char* directory_records::step(size_t& at) {
    const size_t end = first_ + bytes_.size();
    while (pos_ < end) {
        size_t pos = pos_;
        size_t in_sector = pos % sector_size;
        // At position 2100 the sector ends at 4096, or at size_ if that comes first.
        size_t sector_end = std::min(size_, pos - in_sector + sector_size);
        // Positions count from the start of the directory, while bytes_ begins at first_.
        const uint8_t* record = &bytes_[pos - first_];
        uint8_t length = record[0];
        if (length == 0) {  // 6.8.1.1: the rest of the sector is unused
            pos_ = sector_end;
            continue;
        }
        // A bad record ends the walk: nothing after it is read.
        pos_ = end;
        at = pos;
        // A record needs its 33 fixed bytes and at least one identifier byte. The length tests
        // must come before the identifier length is read, as that byte lies at offset 32 of the
        // record.
        if (length < sizeof(directory_record_header) + 1) return "directory record too short at byte ";
        if (pos + length > size_) return "directory record overruns the directory at byte ";
        if (pos + length > sector_end) return "directory record crosses a sector end at byte ";
        size_t id_length = record[offsetof(directory_record_header, file_id_length)];
        if (id_length == 0 || sizeof(directory_record_header) + id_length > length)
            return "file identifier overruns its directory record at byte ";
        pos_ = pos + length;
        return nullptr;
    }
    at = end;
    return nullptr;
}

// An empty optional marks the end. After an error pos_ is already at the end, so a further call
// would report a normal end; the caller has to act on the error when it comes.
read_result<std::optional<directory_record_view>> directory_records::next() {
    size_t pos = 0;
    if (const char* fault = step(pos)) return read_error{text(fault, pos)};
    if (pos == first_ + bytes_.size()) return std::optional<directory_record_view>();
    const size_t in_piece = pos - first_;
    directory_record_view e;
    e.offset = static_cast<uint32_t>(pos);
    e.header = directory_record_header::read(&bytes_[in_piece]);
    size_t id_length = e.header.file_id_length, length = e.header.length;
    size_t su_start = system_use_offset(id_length);
    // file_id and system_use are views into the piece, so its bytes must outlive the returned
    // record.
    e.file_id = std::string_view(
        reinterpret_cast<const char*>(&bytes_[in_piece + sizeof(directory_record_header)]), id_length);
    // A 34-byte record with a one-byte identifier has su_start 34 and so no System Use area. If
    // the padding byte is missing, su_start can exceed length, and the test keeps the subtraction
    // from wrapping.
    if (su_start < length) e.system_use = bytes_.subspan(in_piece + su_start, length - su_start);
    return std::optional<directory_record_view>(e);
}

// Applies the same checks as next() and uses up the walk: afterwards next() finds no records.
read_result<size_t> directory_records::count() {
    size_t records = 0;
    for (size_t pos = 0;; ++records) {
        if (const char* fault = step(pos)) return read_error{text(fault, pos)};
        if (pos == first_ + bytes_.size()) return records;
    }
}

read_result<std::vector<directory_entry>> parse_directory(std::span<const uint8_t> bytes) {
    // A first pass over the length bytes sizes the vector: a directory of
    // 100 000 records would otherwise be moved a dozen times as it grows.
    size_t records = 0;
    for (size_t pos = 0; pos < bytes.size();) {
        size_t sector_end = std::min(bytes.size(), pos - pos % sector_size + sector_size);
        // This count only sizes the reservation, so a bad length is not reported here but skipped
        // to the next sector; the walk below finds the fault. Either branch moves pos forward, so
        // the loop ends.
        if (bytes[pos] == 0 || pos + bytes[pos] > sector_end) {
            pos = sector_end;
        } else {
            ++records;
            pos += bytes[pos];
        }
    }
    std::vector<directory_entry> out;
    out.reserve(records);
    directory_records walk(bytes);
    for (;;) {
        auto record = walk.next();
        if (!record) return read_error{record.error()};
        if (!*record) return out;
        const directory_record_view& v = **record;
        directory_entry& e = out.emplace_back();
        e.offset = v.offset;
        e.header = v.header;
        // The identifier and System Use bytes are copied, so the entries stay valid after the
        // caller's buffer is gone.
        e.file_id.assign(v.file_id);
        e.system_use.assign(v.system_use.begin(), v.system_use.end());
    }
}

read_result<std::vector<directory_entry>> reader::directory(uint32_t extent, uint32_t size) const {
    auto bytes = read_bytes(source_, "directory", extent, 0, size);
    if (!bytes) return read_error{bytes.error()};
    auto entries = parse_directory(*bytes);
    // Parse errors give only a byte offset within the directory, so the sector is added here.
    if (!entries) return read_error{text("directory at sector ", extent) + ": " + entries.error()};
    return entries;
}

read_result<std::vector<path_table_entry>> reader::path_table(uint32_t location, uint32_t size,
                                                              path_table_type type) const {
    auto bytes = read_bytes(source_, "path table", location, 0, size);
    if (!bytes) return read_error{bytes.error()};
    const std::vector<uint8_t>& b = *bytes;
    std::vector<path_table_entry> out;
    size_t pos = 0;
    while (pos < b.size()) {
        if (b.size() - pos < sizeof(path_table_record_l))
            return read_error{text("path table ends inside a record at byte ", pos)};
        path_table_entry e;
        // Directory numbers are not recorded; they follow from the order of records, counting from
        // 1.
        e.number = static_cast<uint32_t>(out.size() + 1);
        if (type == path_table_type::l) {
            path_table_record_l r;
            std::memcpy(&r, &b[pos], sizeof r);
            e.extent = r.extent_location.get();
            e.parent = r.parent_directory_number.get();
        } else {
            path_table_record_m r;
            std::memcpy(&r, &b[pos], sizeof r);
            e.extent = r.extent_location.get();
            e.parent = r.parent_directory_number.get();
        }
        uint8_t id_length = b[pos];
        e.ext_attr_length = b[pos + 1];
        size_t record = path_table_record_size(id_length);
        if (id_length == 0) return read_error{text("path table record without identifier at byte ", pos)};
        // The padding byte of the last record may be left out of the size.
        if (sizeof(path_table_record_l) + id_length > b.size() - pos)
            return read_error{text("path table record overruns the table at byte ", pos)};
        // 9.4.4: a parent comes before its children; the root is its own.
        if (e.parent == 0 || e.parent > e.number)
            return read_error{text("path table record names no earlier parent at byte ", pos)};
        e.dir_id.assign(reinterpret_cast<const char*>(&b[pos + sizeof(path_table_record_l)]), id_length);
        out.push_back(std::move(e));
        // An identifier of 5 bytes makes a record of 8 + 5 + 1 = 14 bytes. If it is the last one
        // in a table whose size leaves out the padding, only 13 remain, and the minimum lands pos
        // exactly on the end.
        pos += std::min(record, b.size() - pos);
    }
    return out;
}

// The result is the number of bytes to pass as skip to system_use() for other records; no value
// means no valid SP entry was found.
std::optional<uint32_t> reader::susp_skip(const directory_entry& root_dot) const {
    // SP opens the field; a CD-ROM XA record may stand in front of it.
    for (size_t at : {size_t{0}, sizeof(cdxa::xa_record)}) {
        const std::vector<uint8_t>& su = root_dot.system_use;
        // The second place lies further in, so an area too short for the first is too short for
        // both.
        if (su.size() < at + sizeof(susp::sp_entry)) break;
        susp::sp_entry sp;
        std::memcpy(&sp, &su[at], sizeof sp);
        if (sp.header.is('S', 'P') && sp.header.length >= sizeof sp &&
            sp.check_bytes[0] == susp::SP_CHECK_0 && sp.check_bytes[1] == susp::SP_CHECK_1)
            return sp.len_skp;
    }
    return std::nullopt;
}

// Reads the record's own area as number 0, then follows CE entries from one continuation area to
// the next until an area has none. A bad entry or area fails the whole call.
read_result<system_use_entries> reader::system_use(const directory_entry& record, uint32_t skip) const {
    system_use_entries out;
    std::vector<uint8_t> area;
    // A skip at or past the end leaves the area empty, which gives no entries and no error.
    if (skip < record.system_use.size())
        area.assign(record.system_use.begin() + skip, record.system_use.end());
    std::set<std::pair<uint32_t, uint32_t>> visited;
    for (uint32_t index = 0;; ++index) {
        std::optional<susp::ce_entry> next;
        size_t pos = 0;
        while (area.size() - pos >= sizeof(susp::entry_header)) {
            susp::entry_header header;
            std::memcpy(&header, &area[pos], sizeof header);
            if (header.signature[0] == 0) break;  // padding
            // A length below the header size could leave pos standing still, and one beyond the
            // remainder would make area.size() - pos wrap.
            if (header.length < sizeof header || header.length > area.size() - pos)
                return read_error{"System Use entry " +
                                  std::string(reinterpret_cast<char*>(header.signature), 2) +
                                  text(" overruns its area at byte ", pos)};
            // ST ends this area only and is not stored; a CE met earlier in the area is still
            // followed.
            if (header.is('S', 'T')) break;
            su_entry e;
            e.signature.assign(reinterpret_cast<const char*>(header.signature), 2);
            e.bytes.assign(&area[pos], &area[pos] + header.length);
            e.area = index;
            // Only the first CE of an area is followed, and only after the rest of that area has
            // been read. Later ones are stored like other entries.
            if (header.is('C', 'E') && !next) {
                if (header.length < sizeof(susp::ce_entry))
                    return read_error{text("CE entry too short at byte ", pos)};
                susp::ce_entry ce;
                std::memcpy(&ce, &area[pos], sizeof ce);
                next = ce;
            }
            out.entries.push_back(std::move(e));
            pos += header.length;
        }
        // Areas are appended just before they are parsed, so the last one is the area just
        // finished. Area 0 belongs to the record and has no element here.
        if (index > 0) out.areas.back().used = static_cast<uint32_t>(pos);
        if (!next) return out;

        continuation_area ca{next->block.get(), next->offset.get(), next->length.get(), 0};
        if (out.areas.size() >= max_continuation_areas)
            return read_error{text("more continuation areas than ", max_continuation_areas)};
        // Block and offset identify an area, so a chain that comes back to one is stopped even if
        // the length differs.
        if (!visited.insert({ca.block, ca.offset}).second)
            return read_error{text("CE entries loop back to sector ", ca.block)};
        // Offset 2000 with length 48 just fits a sector; 49 is refused. Testing the offset first
        // keeps the subtraction from wrapping.
        if (ca.offset > sector_size || ca.length > sector_size - ca.offset)
            return read_error{text("continuation area crosses the end of sector ", ca.block)};
        auto bytes = read_bytes(source_, "continuation area", ca.block, ca.offset, ca.length);
        if (!bytes) return read_error{bytes.error()};
        area = std::move(*bytes);
        out.areas.push_back(ca);
    }
}

read_result<std::vector<uint8_t>> reader::extent_bytes(uint32_t extent, uint32_t size) const {
    return read_bytes(source_, "extent", extent, 0, size);
}

}  // namespace iso9660

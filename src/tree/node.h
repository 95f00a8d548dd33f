// The in-memory image tree: one dir_node per image directory, one dir_item per
// directory entry. Every view (ISO 9660, Joliet, UDF, HFS) walks these same
// records; records live in the run context's record pools until the run ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "format/iso9660.h"
#include "tree/boxed_text.h"
#include "tree/iso_identifier.h"
#include "tree/mac_info.h"
#include "tree/source_path.h"
#include "tree/su_bytes.h"

struct dir_item;
struct tree_context;

// dir_node::dir_state bits.
inline constexpr uint16_t DIR_DOT_ADDED = 0x0002;
inline constexpr uint16_t DIR_DOTDOT_ADDED = 0x0004;
inline constexpr uint16_t DIR_NO_JOLIET = 0x0008;
inline constexpr uint16_t DIR_NO_ISO = 0x0040;
inline constexpr uint16_t DIR_SCANNED = 0x0200;

// dir_item::item_flags bits.
inline constexpr uint32_t ITEM_REUSE_PREV = 0x01;
inline constexpr uint32_t ITEM_NO_JOLIET = 0x08;
inline constexpr uint32_t ITEM_RELOC_PLACEHOLDER = 0x20;
inline constexpr uint32_t ITEM_NO_ISO = 0x40;
inline constexpr uint32_t ITEM_IN_MEMORY = 0x80;
inline constexpr uint32_t ITEM_HIDDEN_ATTR = 0x100;
// The entry is a translation table whose memory data holds its lines packed,
// most of them as the addresses of their entries (see copy_memory_data).
inline constexpr uint32_t ITEM_PACKED_TABLE = 0x200;

// Special identities in dir_item::inode / dir_item::device.
inline constexpr uint64_t IDENT_NONE = 0x7FFFFFFF;
inline constexpr uint64_t IDENT_MEMORY = 0x7FFFFFFE;
inline constexpr uint64_t IDENT_PREV_SESSION = 0x7FFFFFFD;

// name_priority values.
inline constexpr uint16_t PRIORITY_SYNTHESIZED = 0x8000;
inline constexpr uint16_t PRIORITY_SCANNED = 0x7FFF;
inline constexpr uint16_t PRIORITY_PREV_SESSION = 0;

// The longest identifier of a tree entry's ISO 9660 record.
namespace iso_dr {
inline constexpr int max_name = static_cast<int>(iso_identifier::max_size);
}  // namespace iso_dr

// A tree entry's ISO 9660 directory record (ECMA-119 9.1): the fixed part by
// field name, and the file identifier. Directory writing puts the fixed part
// and header.file_id_length bytes of the identifier into the sector.
struct iso_record_image {
    iso9660::directory_record_header header{};
    iso_identifier name;

    // The identifier as text; the first NUL ends it.
    const char* name_text() const { return name.text(); }
};

// ECMA-119 9.1.6 file flags.
inline constexpr uint8_t ISO_FLAG_HIDDEN = static_cast<uint8_t>(iso9660::file_flag::existence);
inline constexpr uint8_t ISO_FLAG_DIRECTORY = static_cast<uint8_t>(iso9660::file_flag::directory);
inline constexpr uint8_t ISO_FLAG_ASSOCIATED = static_cast<uint8_t>(iso9660::file_flag::associated_file);

struct dir_node {
    dir_node* next_sibling = nullptr;
    dir_node* first_child = nullptr;
    // Where new_dir_node appends, so that a directory of many subdirectories
    // is built in linear time. new_dir_node and delete_dir_node keep it; code
    // that re-links children by hand may leave it on any child still in the
    // list (appending then walks on from there), or set it to null.
    dir_node* last_child = nullptr;
    dir_node* parent = nullptr;
    // While the tree is built, the scanner finds entries by name and children
    // by leaf name and by self_item through an index (tree/name_index.h). It
    // follows entries pushed at the head, appended children and a new first
    // child by itself; code that unlinks, reorders or renames entries or
    // children in any other way before the scan is over, or changes a
    // child's self_item, calls forget_name_index.
    dir_item* entries = nullptr;
    dir_item* joliet_entries = nullptr;
    dir_item* self_item = nullptr;
    std::string whole_name;
    std::string leaf_name;
    uint32_t continuation_bytes = 0;
    uint32_t depth = 0;
    uint32_t size = 0;
    uint32_t extent = 0;
    uint32_t joliet_size = 0;
    uint32_t joliet_extent = 0;
    uint32_t path_number = 0;
    uint32_t joliet_path_number = 0;
    uint16_t dir_state = 0;
    mac_info* mac = nullptr;
    dir_finder_list* finder_list = nullptr;
    int32_t default_weight = 0;
};

// The members of a tree entry that only some entries use (relocated
// directories, Apple forks and formats, weighted data), kept out of the
// entry behind one pointer.
struct dir_item_extra {
    dir_item* moved_from = nullptr;
    dir_item* assoc_item = nullptr;
    uint64_t hfs_fork_offset = 0;
    int32_t hfs_file_kind = 0;
    int32_t sort_weight = 0;
};

// A dir_item_extra made the first time one of its members is set to a value
// other than zero; copied with the entry, so that copies never share one.
class dir_item_extra_box {
  public:
    dir_item_extra_box() = default;
    dir_item_extra_box(const dir_item_extra_box& other) { *this = other; }
    dir_item_extra_box(dir_item_extra_box&&) noexcept = default;
    dir_item_extra_box& operator=(const dir_item_extra_box& other) {
        if (this != &other) box_ = other.box_ ? std::make_unique<dir_item_extra>(*other.box_) : nullptr;
        return *this;
    }
    dir_item_extra_box& operator=(dir_item_extra_box&&) noexcept = default;

    const dir_item_extra& get() const {
        static const dir_item_extra none;
        return box_ ? *box_ : none;
    }
    template <typename T>
    void set(T dir_item_extra::*member, T value) {
        if (!box_) {
            if (value == T{}) return;
            box_ = std::make_unique<dir_item_extra>();
        }
        (*box_).*member = value;
    }

  private:
    std::unique_ptr<dir_item_extra> box_;
};

// A tree of a million files holds a million of these, so the members go
// largest alignment first, leaving no padding between them.
struct dir_item {
    dir_item* next = nullptr;
    dir_item* joliet_next = nullptr;
    dir_node* parent_dir = nullptr;
    mac_info* mac = nullptr;
    int64_t data_size = 0;
    uint64_t inode = 0;
    uint64_t device = 0;
    std::string name;
    // The translation table line when it is not the usual type letter, tab,
    // name and line feed; for an entry whose data lives in memory
    // (translation tables, the boot catalog), that data once it has no line.
    boxed_text table_text;
    // The source path: see whole_name().
    source_path source;
    dir_item_extra_box extra;
    su_bytes su_data;
    uint32_t start_sector = 0;
    uint32_t item_flags = 0;
    uint32_t su_size = 0;
    uint32_t su_total_size = 0;
    uint32_t udf_entry_sector = 0;
    uint16_t name_priority = 0;
    uint8_t joliet_record_length = 0;
    // The type letter of the entry's translation table line, 0 for none.
    char table_type = 0;
    uint8_t name_from_rr = 0;
    iso_record_image iso_record{};

    // The directory entry this one is the relocated copy of (a relocated
    // directory's entry names its placeholder).
    dir_item* moved_from() const { return extra.get().moved_from; }
    void set_moved_from(dir_item* v) { extra.set(&dir_item_extra::moved_from, v); }
    // The resource fork entry that follows this entry (Apple files).
    dir_item* assoc_item() const { return extra.get().assoc_item; }
    void set_assoc_item(dir_item* v) { extra.set(&dir_item_extra::assoc_item, v); }
    // Where the entry's data starts in its source file (Apple formats that
    // hold both forks in one file).
    uint64_t hfs_fork_offset() const { return extra.get().hfs_fork_offset; }
    void set_hfs_fork_offset(uint64_t v) { extra.set(&dir_item_extra::hfs_fork_offset, v); }
    // The Apple file format the entry was found in (0: none).
    int32_t hfs_file_kind() const { return extra.get().hfs_file_kind; }
    void set_hfs_file_kind(int32_t v) { extra.set(&dir_item_extra::hfs_file_kind, v); }
    // The placement weight of the entry's data (higher comes first).
    int32_t sort_weight() const { return extra.get().sort_weight; }
    void set_sort_weight(int32_t v) { extra.set(&dir_item_extra::sort_weight, v); }

    // The ISO 9660 name as it stands in the record (without the NUL).
    std::string_view iso_name() const {
        return iso_record.name.view().substr(0, iso_record.header.file_id_length);
    }
    // The path of the source object (empty for synthesized entries); with -T
    // the boot catalog's data waits here until its directory's table is made.
    std::string whole_name() const { return source.text(name); }
    void set_whole_name(std::string path) { source.set(std::move(path)); }
    // The translation table line ("F\tname\n"), empty for none.
    bool has_table_line() const { return table_type != 0; }
    // Whether that line is the usual one, made from the type letter and name.
    bool has_usual_table_line() const { return has_table_line() && table_text.empty(); }
    std::string table_line() const {
        if (!has_table_line()) return {};
        if (!table_text.empty()) return table_text.str();
        return std::string{table_type, '\t'}.append(name).append(1, '\n');
    }
    void set_table_line(std::string line) {
        table_type = line.empty() ? 0 : line[0];
        bool usual = line.size() == name.size() + 3 && line[1] == '\t' && line.back() == '\n' &&
                     std::string_view(line).substr(2, name.size()) == name;
        table_text = usual ? std::string() : std::move(line);
    }
    void clear_table_line() {
        table_type = 0;
        table_text.clear();
    }
    // The data of an entry whose data lives in memory (inode IDENT_MEMORY).
    const std::string& memory_data() const { return table_text.str(); }
    void set_memory_data(std::string data) {
        table_type = 0;
        table_text = std::move(data);
    }
    uint8_t record_length() const { return iso_record.header.length; }
    bool is_directory_record() const { return iso_record.header.is_directory(); }
};

// A file whose size a 32-bit data length cannot hold (ECMA-119 9.1.4) is
// recorded in several extents at -iso-level 3 and 4 (ECMA-119 6.5.1): its
// data stays one run of sectors, and the entry is written as consecutive
// records, each extent but the last of multi_extent_bytes (a whole number of
// sectors), every record but the last with the multi-extent flag. Lower levels
// refuse such a file while the tree is read.
namespace multi_extent {
// The largest file one record holds (0xFFFFFFFF is left out, as it always was).
inline constexpr int64_t single_limit = 0xFFFFFFFE;
inline constexpr uint32_t extent_bytes = 0xFFFFF800;

// How many records the entry takes in a directory: one, but for a file over
// single_limit.
inline uint32_t count(const dir_item& item) {
    if (item.is_directory_record() || item.data_size <= single_limit) return 1;
    return static_cast<uint32_t>((item.data_size + extent_bytes - 1) / extent_bytes);
}

// The record header of extent `index` of the entry, from the entry's header
// (whose extent location is the start of the data).
inline iso9660::directory_record_header record(const dir_item& item, iso9660::directory_record_header header,
                                               uint32_t index) {
    uint32_t records = count(item);
    if (records == 1) return header;
    constexpr uint32_t sectors = extent_bytes / iso9660::sector_size;
    header.extent_location.set(header.extent_location.get() + index * sectors);
    bool last = index + 1 == records;
    header.data_length.set(last ? static_cast<uint32_t>(item.data_size - int64_t{index} * extent_bytes)
                                : extent_bytes);
    constexpr uint8_t more = static_cast<uint8_t>(iso9660::file_flag::multi_extent);
    header.file_flags = last ? header.file_flags & ~more : header.file_flags | more;
    return header;
}
}  // namespace multi_extent

// Records of one tree, made in blocks of 256: one allocation per block
// instead of one for every record or two (a deque makes 512-byte chunks).
// Records are created zeroed, never freed one by one, and their addresses
// stay put as the tree grows.
template <typename T>
class record_pool {
  public:
    T* make() {
        if (used_ == block_size) {
            blocks_.push_back(std::make_unique<T[]>(block_size));
            used_ = 0;
        }
        return &blocks_.back()[used_++];
    }
    // How many records were made.
    size_t size() const { return blocks_.empty() ? 0 : (blocks_.size() - 1) * block_size + used_; }

  private:
    static constexpr size_t block_size = 256;
    std::vector<std::unique_ptr<T[]>> blocks_;
    size_t used_ = block_size;
};

struct tree_records {
    source_directories source_dirs;
    record_pool<dir_node> nodes;
    record_pool<dir_item> items;
    record_pool<mac_info> macs;
    su_store system_use;
};

// Creates a zero-filled entry at the head of dir's entry list.
dir_item* new_dir_item(tree_context& ctx, dir_node* dir);
// Creates a zero-filled entry that belongs to no list (the root's self item).
dir_item* new_detached_item(tree_context& ctx);
// Creates a directory appended as the last child of parent (the root when
// parent is null: its own parent, depth 0).
dir_node* new_dir_node(tree_context& ctx, dir_node* parent, std::string whole_name);
// Unlinks an empty directory from its parent's child list. Returns false when
// dir still has entries or children.
bool delete_dir_node(tree_context& ctx, dir_node* dir);
// Unlinks item from dir's ISO 9660 entry list; the record stays in the pool.
void unlink_dir_item(tree_context& ctx, dir_node* dir, dir_item* item);

// Sets the entry's source path. A path that ends in "/" and the entry's name
// (as every path read from a directory listing does) keeps only its
// directory part, shared with the entry's siblings.
void set_source_path(tree_context& ctx, dir_item* item, std::string path);

// The last path component of a path ("a/b/c" gives "c").
std::string leaf_of(const std::string& path);

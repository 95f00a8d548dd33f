// The HFS library: builds an HFS volume entirely in memory for a hybrid image. It
// never writes file contents: the header area (boot blocks, Master Directory Block,
// bitmap) and the tree area (extents and catalog trees, desktop clump, spare block)
// are all it fills; each fork records one extent that points at data placed by others.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apple/hfs/btree.h"
#include "format/hfs.h"
#include "format/mac_info.h"

// The memory an HFS volume is built in, and its geometry (sizes in 512-byte blocks
// unless said otherwise). The caller sets the volume size, allocation block size and
// clumps; volume_format sets the rest and allocates the areas.
struct hfs_image_area {
    uint32_t tree_blocks = 0;             // extents clump + catalog clump
    uint32_t first_allocation_block = 0;  // from the start of the HFS partition
    uint32_t desktop_clump_blocks = 0;    // 4 allocation blocks
    uint32_t area_blocks = 0;             // tree blocks + desktop clump + one allocation block
    uint32_t partition_blocks = 0;        // in front of the HFS partition: 16 with a partition map
    uint32_t volume_blocks = 0;
    std::vector<uint8_t> tree_area;      // area blocks × 512 bytes, written after the file data
    std::vector<uint8_t> header_area;    // (partition blocks + first allocation block) × 512 bytes
    uint32_t allocation_block_size = 0;  // bytes
    uint32_t extents_clump_size = 0;     // bytes
    uint32_t max_extents_clump_size = 0x400000;
    uint32_t catalog_clump_multiplier = 2;
    std::string error_text;  // prepared by the caller for its messages

    uint8_t* partition_start() { return header_area.data() + partition_blocks * hfs::BLOCK_SIZE; }
    // The last allocation block of the tree area, which holds the alternate Master Directory Block.
    uint8_t* spare_block() { return tree_area.data() + tree_area.size() - allocation_block_size; }
    // Readers look for the alternate Master Directory Block in the second-to-last 512-byte block
    // of the volume (Inside Macintosh: Files 2-54): the tree area ends the volume, so that is the
    // spare block's second-to-last 512 bytes, or the spare block itself when it has only 512.
    uint8_t* alternate_mdb() {
        return allocation_block_size >= 2 * hfs::BLOCK_SIZE
                   ? spare_block() + allocation_block_size - 2 * hfs::BLOCK_SIZE
                   : spare_block();
    }
};

// The clock of a build: every date the library records is this one moment.
struct hfs_clock {
    int64_t now = 0;         // Unix seconds
    int32_t utc_offset = 0;  // local time minus UTC, seconds
};

inline constexpr int HFS_CATALOG_OVERFLOW = -9999;

inline constexpr uint32_t HFS_VOL_READ_ONLY = 0x01;
inline constexpr uint32_t HFS_VOL_MDB_DIRTY = 0x10;
inline constexpr uint32_t HFS_VOL_TREE_GROWN = 0x20;
inline constexpr uint32_t HFS_VOL_BITMAP_DIRTY = 0x40;

class hfs_library;
struct hfs_fork;

// The Master Directory Block decoded.
struct hfs_mdb {
    uint32_t created = 0, modified = 0;  // Macintosh seconds
    uint16_t attributes = 0;
    uint16_t root_files = 0;
    uint16_t bitmap_start = hfs::BITMAP_FIRST_BLOCK;
    uint16_t allocation_search_start = 0;
    uint16_t allocation_blocks = 0;
    uint32_t allocation_block_size = 0;
    uint32_t default_clump = 0;
    uint16_t first_allocation_block = 0;
    uint32_t next_catalog_id = 0;
    uint16_t free_blocks = 0;
    std::string name;
    uint32_t backup = 0;
    uint16_t sequence = 0;
    uint32_t write_count = 0;
    uint32_t extents_clump = 0, catalog_clump = 0;
    uint16_t root_folders = 0;
    uint32_t file_count = 0;
    uint32_t folder_count = 0;
    uint32_t finder_info[8] = {};
};

struct hfs_volume {
    hfs_library* library = nullptr;
    hfs_image_area* area = nullptr;
    uint32_t flags = 0;
    uint32_t length = 0;  // 512-byte blocks
    int partition = 0;
    uint32_t blocks_per_allocation_block = 1;
    hfs_mdb mdb;
    std::vector<uint8_t> bitmap;  // bit 7 of byte 0 = allocation block 0, set = in use
    hfs_btree extents;
    hfs_btree catalog;
    uint32_t cwd = hfs::ROOT_FOLDER_ID;
    struct {
        bool found = false;
        uint32_t folder = 0;
        uint32_t parent = 0;
        std::string name;
    } last_thread;  // the thread record read last
    // Entries counted in a folder whose catalog record does not show them yet: a build adds
    // the entries of one folder in a row, and its record is rewritten once for all of them.
    struct {
        uint32_t folder = 0;
        uint32_t entries = 0;
    } uncounted;
    std::list<std::unique_ptr<hfs_fork>> forks;
    int references = 0;

    int fail(const char* message, int code);
    uint32_t mac_now() const;
    // Logical 512-byte blocks of the partition: in the header area, the tree area, or nowhere.
    int read_logical(uint32_t block, uint8_t* out);
    void write_logical(uint32_t block, const uint8_t* in);
    uint8_t* logical_block(uint32_t block);  // in the header or tree area; null elsewhere
    // Block b of a fork, found through its first extent only.
    int read_fork_block(const hfs_fork_space& fork, uint32_t b, uint8_t* out);
    int write_fork_block(const hfs_fork_space& fork, uint32_t b, const uint8_t* in);
    // Everything writing block b of a fork does but the copy: target is where its bytes
    // go, null when they go nowhere (file data lies in the image, not in the areas).
    int prepare_fork_write(const hfs_fork_space& fork, uint32_t b, uint8_t*& target);
    // Writes zeros into fork blocks first..last, in order, as write_fork_block would, but
    // touching only the blocks that lie in the areas (most are file data in the image).
    int write_fork_zeros(const hfs_fork_space& fork, uint32_t first, uint32_t last);
    // What n block writes leave in the Master Directory Block.
    void note_writes(uint32_t n);
    // Block b of a fork in the tree area, read in place; null (and no error recorded) when
    // read_fork_block would not simply copy it from there.
    const uint8_t* fork_block_in_place(const hfs_fork_space& fork, uint32_t b) const;
    int grow_fork(hfs_fork_space& fork);  // by one clump
    int check_extents(const hfs_fork_space& fork, const char* exceed);
    int allocate(uint32_t wanted, hfs_extent& run);
    void release(hfs_extent run);
    bool in_use(uint32_t block) const { return bitmap[block / 8] & (0x80 >> (block % 8)); }
    int flush(bool clean);
    // Writes the uncounted entries into their folder's record.
    int settle_counts();
};

// An open file: one of its forks selected.
struct hfs_fork {
    hfs_volume* volume = nullptr;
    uint32_t parent_id = 0;
    std::string name;
    hfs::file_record record{};
    bool resource = false;
    hfs_fork_space space;
    uint32_t position = 0;
};

// Where a file made in one step (file_create_reserved) failed: while it was
// created (code 17: the name is taken), or while its forks were reserved and closed.
enum class hfs_file_step { create, close };

// Holds what a caller reads after a failure (every call returns -1 or a null
// handle then) and the volumes it has mounted; nothing is shared between libraries.
class hfs_library {
  public:
    explicit hfs_library(hfs_clock clock) : clock_(clock) {}
    hfs_library(const hfs_library&) = delete;
    hfs_library& operator=(const hfs_library&) = delete;
    ~hfs_library();

    const char* error_message() const { return error_message_; }
    int error_code() const { return error_code_; }
    const hfs_clock& clock() const { return clock_; }

    int volume_format(hfs_image_area& area, int partition, std::string_view name);
    hfs_volume* volume_mount(hfs_image_area& area, int partition, bool read_only);
    int volume_flush(hfs_volume* vol);
    int volume_unmount(hfs_volume* vol, uint32_t end_block, bool lock);
    void volume_set_blessed(hfs_volume* vol, uint32_t directory_id);
    // Ends the allocation blocks after the first `blocks` when the volume
    // has more: the blocks the data really takes, so that none lies past
    // the end of the volume.
    void volume_limit_allocation(hfs_volume* vol, uint32_t blocks);

    uint32_t cwd_get(hfs_volume* vol);
    int cwd_set(hfs_volume* vol, uint32_t directory_id);
    int cwd_enter(hfs_volume* vol, std::string_view path);

    int folder_create(hfs_volume* vol, std::string_view path);
    int file_create(hfs_volume* vol, std::string_view path, const char* type, const char* creator);
    // file_create, fork_open, the reservation of each fork (writing its size in zeros, then
    // fork_reserve), fork_set_info and fork_close_at in one call, leaving the volume as those
    // calls do; the file record is written once. `info` gives the type, creator, Finder data,
    // dates and both fork sizes; the starts are those fork_close_at takes.
    int file_create_reserved(hfs_volume* vol, std::string_view path, const mac_info& info,
                             uint32_t data_start, uint32_t resource_start, hfs_file_step& failed);
    int entry_stat(hfs_volume* vol, std::string_view path, mac_info& out);
    int entry_set_info(hfs_volume* vol, std::string_view path, const mac_info& info);

    hfs_fork* fork_open(hfs_volume* vol, std::string_view path);
    int fork_select_resource(hfs_fork* fork);
    uint16_t fork_allocation_start(hfs_fork* fork);
    int32_t fork_write(hfs_fork* fork, const void* bytes, uint32_t count);
    int fork_reserve(hfs_fork* fork, uint16_t saved_start, uint32_t size);
    int fork_set_info(hfs_fork* fork, const mac_info& info);
    int fork_close_at(hfs_fork* fork, uint32_t data_start, uint32_t resource_start);

    int fail(const char* message, int code) {
        error_message_ = message;
        error_code_ = code;
        return -1;
    }

  private:
    hfs_volume* resolve_volume(hfs_volume* vol);
    hfs_clock clock_;
    const char* error_message_ = nullptr;
    int error_code_ = 0;
    std::list<std::unique_ptr<hfs_volume>> mounted_;  // most recent first
    friend struct hfs_path;
};

// Sun and generic boot areas: the Sun sparc or x86 disk label in the first
// sector with its partitions (the x86 label behind a PC partition table), the
// generic boot blocks copied into the system area, and the Sun boot partitions
// appended behind the ISO 9660 data on whole cylinders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "format/mbr.h"
#include "format/sun_label.h"
#include "image/fragment.h"

struct boot_context;
struct run_settings;

// A cylinder of the labels' fixed geometry: 1 head of 640 blocks of 512 bytes,
// which is 160 sectors of 2048 bytes.
inline constexpr uint32_t SUN_BLOCKS_PER_CYLINDER = 640;
inline constexpr uint32_t SUN_SECTORS_PER_CYLINDER = 160;
inline constexpr uint32_t SUN_CYLINDER_BYTES = 327680;
inline constexpr int SUN_BOOT_SLOTS = 8;
// The generic boot file fills the 16 sectors of the system area.
inline constexpr size_t GENERIC_BOOT_BYTES = 32768;

// The PC partition table in front of the x86 label (format/mbr.h).
using pc_partition_entry = mbr::partition_entry;
using pc_partition_table = mbr::partition_table;
inline constexpr size_t PC_TABLE_OFFSET = mbr::table_offset;
// The x86 label is the second block of the PC partition, which starts at block 1.
inline constexpr size_t X86_LABEL_OFFSET = 1024;
inline constexpr uint8_t PC_STATUS_ACTIVE = mbr::status_active;
inline constexpr uint8_t PC_TYPE_SOLARIS = mbr::type_solaris;

enum class sun_label_kind { none, sparc, x86 };

// A boot file open for reading; failures to open or read end the run with
// "Cannot open '%s'.\n" or "Read error on '%s'.\n".
class sun_boot_file {
  public:
    explicit sun_boot_file(const std::string& path);
    sun_boot_file(const sun_boot_file&) = delete;
    sun_boot_file& operator=(const sun_boot_file&) = delete;
    ~sun_boot_file();
    // Fills the buffer from the file; fewer bytes only at its end.
    void read_into(uint8_t* buffer, size_t size);

  private:
    std::string path_;
    int fd_ = -1;
};

// Everything the options, the layout and the fragments share. One label per
// run: -sparc-boot and -sunx86-boot exclude each other.
struct sun_boot_state {
    sun_label_kind kind = sun_label_kind::none;
    sun_sparc_label sparc{};
    sun_x86_label x86{};
    pc_partition_table pc{};
    std::string images[SUN_BOOT_SLOTS];
    // Block counts (512-byte blocks) of the partitions; starts as the label
    // records them (cylinders for sparc, blocks relative to the PC partition
    // for x86).
    uint32_t blocks[SUN_BOOT_SLOTS] = {};
    uint32_t starts[SUN_BOOT_SLOTS] = {};
    // From finalize to the write pass: the label sector (which holds the
    // generic boot file's first sector under the label), the generic boot
    // sectors still to write, and the boot images, open.
    std::vector<uint8_t> label_sector;
    bool label_sector_built = false;
    std::vector<uint8_t> generic_sectors;
    std::unique_ptr<sun_boot_file> open_images[SUN_BOOT_SLOTS];
};

// Option handling: set up the label's fixed fields, store the list, check and
// size every boot image. Fatal: "Too many boot partitions.\n",
// "Partition %d may not have a filename.\n", "Cannot access '%s'.\n".
void sparc_boot_files(boot_context& ctx, const std::string& list);
void sunx86_boot_files(boot_context& ctx, const std::string& list);
// At most 127 bytes of the text go into the label, NUL-terminated.
void sparc_label_text(boot_context& ctx, const std::string& text);
void sunx86_label_text(boot_context& ctx, const std::string& text);
// Applies the Sun options of the run settings through the four calls above.
void apply_sun_boot_settings(boot_context& ctx);

// Place the boot partitions behind the data laid out so far (image_extent)
// and return the sectors to add: cylinder padding and the partitions.
uint32_t sparc_layout(sun_boot_state& state, uint32_t image_extent);
uint32_t sunx86_layout(sun_boot_state& state, uint32_t image_extent);

// The label sector as "Sun Disk Label" writes it (the generic boot file's
// first 2048 bytes under the label when -generic-boot is given).
void build_sun_label_sector(const run_settings& settings, sun_boot_state& state,
                            std::span<uint8_t, SECTOR_SIZE> sector);
// The XOR of the 256 16-bit words of a 512-byte label (0 for a valid one).
uint16_t sun_label_xor(std::span<const uint8_t, 512> label);

// The parts of the chain, each working on the run's Sun boot state:
// "Sun Disk Label" (one sector at the session's start), "Generic Boot" (the
// rest of the system area) and "Sun Boot" (the boot partitions, a closing
// part: it lays them out behind everything before it).
out_fragment sun_label_part(sun_boot_state& state);
out_fragment generic_boot_part(sun_boot_state& state);
out_fragment sun_boot_part(sun_boot_state& state);

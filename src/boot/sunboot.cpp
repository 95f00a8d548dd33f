// Sun sparc and x86 disk labels, the generic boot area and the Sun boot
// partitions: the boot images are checked and sized when the options are
// taken, placed on whole cylinders behind the ISO 9660 data once it is laid
// out, and written by three fragments of the chain.
#include "boot/sunboot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "boot/context.h"
#include "image/output.h"
#include "tree/scan.h"

namespace {

constexpr const char* SPARC_DEFAULT_TEXT = "CD-ROM Disc with Sun sparc boot created by quarrow";
constexpr const char* X86_DEFAULT_TEXT = "CD-ROM Disc with Sun x86 boot created by quarrow";
// An entry of the sparc list that lets every remaining partition describe the
// area of the partition before it.
constexpr const char* REPEAT_ENTRY = "...";
constexpr size_t LABEL_TEXT_MAX = 127;

// The fixed geometry both labels announce; it is not compared with the
// partitions, which may reach past it.
constexpr uint32_t GEOMETRY_CYLINDERS = 2048;
constexpr uint32_t GEOMETRY_RPM = 350;

using label_kind = sun_label_kind;

// The list split at every comma: n commas give n + 1 entries.
std::vector<std::string> split_list(const std::string& list) {
    std::vector<std::string> entries;
    size_t from = 0;
    for (;;) {
        size_t comma = list.find(',', from);
        entries.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return entries;
}

// The blocks a boot image's partition takes: its size rounded up to whole
// cylinders. The file must be readable now, so a run does not fail halfway.
uint32_t boot_image_blocks(const boot_context& ctx, const std::string& path) {
    struct stat st;
    int err = read_source_status(ctx, path, st, true);
    if (err == 0 && access(path.c_str(), R_OK) != 0) err = errno;
    if (err == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
    if (err != 0) {
        errno = err;
        fatal_errno("Cannot access '%s'.\n", path.c_str());
    }
    uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t cylinders = (size + SUN_CYLINDER_BYTES - 1) / SUN_CYLINDER_BYTES;
    // Block counts and sector numbers are 32-bit on the disc.
    if (cylinders * SUN_BLOCKS_PER_CYLINDER > std::numeric_limits<uint32_t>::max() / 4)
        fatal(-1, "Boot image '%s' is too large.\n", path.c_str());
    return static_cast<uint32_t>(cylinders * SUN_BLOCKS_PER_CYLINDER);
}

void put_text(uint8_t (&field)[128], const std::string& text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), LABEL_TEXT_MAX));
}

void set_sparc_info(sun_boot_state& state, int i, uint16_t tag, uint16_t flags) {
    iso_put_msb16(state.sparc.part_info[i].tag, tag);
    iso_put_msb16(state.sparc.part_info[i].flags, flags);
}

void set_x86_info(sun_boot_state& state, int i, uint16_t tag, uint16_t flags) {
    iso_put_lsb16(state.x86.slices[i].tag, tag);
    iso_put_lsb16(state.x86.slices[i].flags, flags);
}

// ISO 9660 cylinders: the data laid out so far, rounded up to whole cylinders.
uint32_t iso_cylinders(uint32_t image_extent) {
    return (image_extent + SUN_SECTORS_PER_CYLINDER - 1) / SUN_SECTORS_PER_CYLINDER;
}

// The checksum that makes the XOR of the label's 256 words zero. The XOR of
// 16-bit words is the XOR of their even and of their odd bytes, so the same
// bytes serve either byte order.
void seal_label(std::span<uint8_t, 512> label) {
    label[510] = label[511] = 0;
    uint16_t x = sun_label_xor(label);
    label[510] = static_cast<uint8_t>(x >> 8);
    label[511] = static_cast<uint8_t>(x);
}

template <typename T>
std::span<uint8_t, 512> label_bytes(T& label) {
    return std::span<uint8_t, 512>(reinterpret_cast<uint8_t*>(&label), 512);
}

// The slots whose boot images "Sun Boot" writes, in disc order.
template <typename Visit>
void for_each_boot_image(const sun_boot_state& state, Visit&& visit) {
    for (int i = 0; i < SUN_BOOT_SLOTS; ++i) {
        if (state.kind == label_kind::sparc ? i == 0 : i == 1 || i == 2) continue;
        const std::string& image = state.images[i];
        // Only the sparc list has the repeat entry; an x86 image may be a
        // file named so, and was sized as one.
        if (state.kind == label_kind::sparc && image == REPEAT_ENTRY) break;
        if (image.empty() || state.blocks[i] == 0) continue;
        visit(i);
    }
}

}  // namespace

sun_boot_file::sun_boot_file(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fatal_errno("Cannot open '%s'.\n", path.c_str());
}

sun_boot_file::~sun_boot_file() { close(fd_); }

void sun_boot_file::read_into(uint8_t* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd_, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fatal_errno("Read error on '%s'.\n", path_.c_str());
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
}

out_fragment sun_label_part(sun_boot_state& state) {
    out_fragment part;
    part.name = "Sun Disk Label";
    part.reserve = [](image_context& ctx, uint32_t start) {
        if (start != ctx.new_session_sector) fatal(-1, "Cannot create sparc boot on offset != 0.\n");
        ctx.image_extent = start + 1;
    };
    // The partitions are placed by "Sun Boot", which closes the chain.
    part.finalize = [&state](image_context& ctx) {
        state.label_sector.assign(SECTOR_SIZE, 0);
        build_sun_label_sector(ctx.settings, state,
                               std::span<uint8_t, SECTOR_SIZE>(state.label_sector.data(), SECTOR_SIZE));
        state.label_sector_built = true;
    };
    part.emit = [&state](image_context& ctx, image_output& out) {
        image_write(state.label_sector.data(), SECTOR_SIZE, 1, out, false);
        ctx.written_extent += 1;
    };
    return part;
}

out_fragment generic_boot_part(sun_boot_state& state) {
    out_fragment part;
    part.name = "Generic Boot";
    part.reserve = [](image_context& ctx, uint32_t start) {
        if (start > ctx.new_session_sector + 1) fatal(-1, "Cannot create generic boot on offset != 0.\n");
        ctx.image_extent = ctx.new_session_sector + 16;
    };
    // The first 32 KiB of the file, zero-padded; the label sector already
    // holds the first piece when there is a Sun label.
    part.finalize = [&state](image_context& ctx) {
        state.generic_sectors.assign(GENERIC_BOOT_BYTES, 0);
        sun_boot_file(*ctx.settings.generic_boot).read_into(state.generic_sectors.data(), GENERIC_BOOT_BYTES);
        if (state.label_sector_built)
            state.generic_sectors.erase(state.generic_sectors.begin(),
                                        state.generic_sectors.begin() + SECTOR_SIZE);
    };
    part.emit = [&state](image_context& ctx, image_output& out) {
        for (size_t at = 0; at < state.generic_sectors.size(); at += SECTOR_SIZE) {
            image_write(&state.generic_sectors[at], SECTOR_SIZE, 1, out, false);
            ctx.written_extent += 1;
        }
    };
    return part;
}

out_fragment sun_boot_part(sun_boot_state& state) {
    out_fragment part;
    part.name = "Sun Boot";
    // The partitions go behind the data laid out so far: cylinder padding,
    // then the boot images on whole cylinders.
    part.reserve = [&state](image_context& ctx, uint32_t) {
        ctx.image_extent += state.kind == label_kind::sparc ? sparc_layout(state, ctx.image_extent)
                                                            : sunx86_layout(state, ctx.image_extent);
    };
    // Every image is opened now, so that one gone since the options were
    // taken refuses the run before the output exists.
    part.finalize = [&state](image_context&) {
        for_each_boot_image(state, [&state](int i) {
            state.open_images[i] = std::make_unique<sun_boot_file>(state.images[i]);
        });
    };
    part.emit = [&state](image_context& ctx, image_output& out) {
        // The ISO 9660 data fills whole cylinders.
        uint32_t pad = (SUN_SECTORS_PER_CYLINDER - ctx.written_extent % SUN_SECTORS_PER_CYLINDER) %
                       SUN_SECTORS_PER_CYLINDER;
        write_zero_sectors(out, pad);
        ctx.written_extent += pad;
        for_each_boot_image(state, [&](int i) {
            for (uint32_t s = 0; s < state.blocks[i] / 4; ++s) {
                uint8_t sector[SECTOR_SIZE] = {};
                state.open_images[i]->read_into(sector, SECTOR_SIZE);
                image_write(sector, SECTOR_SIZE, 1, out, false);
                ctx.written_extent += 1;
            }
            state.open_images[i].reset();
        });
        message("Total extents including sparc boot = %d\n", ctx.written_extent - ctx.new_session_sector);
    };
    return part;
}

uint16_t sun_label_xor(std::span<const uint8_t, 512> label) {
    uint16_t x = 0;
    for (size_t i = 0; i < label.size(); i += 2) x ^= static_cast<uint16_t>(iso_get_msb16(&label[i]));
    return x;
}

void sparc_boot_files(boot_context& ctx, const std::string& list) {
    sun_boot_state& state = ctx.sun;
    sun_sparc_label& l = state.sparc;
    state.kind = label_kind::sparc;
    iso_put_msb32(l.version, 1);
    iso_put_msb16(l.nparts, 8);
    iso_put_msb32(l.sanity, SUN_VTOC_SANITY);
    iso_put_msb16(l.rpm, GEOMETRY_RPM);
    iso_put_msb16(l.pcyl, GEOMETRY_CYLINDERS);
    iso_put_msb16(l.interleave, 1);
    iso_put_msb16(l.ncyl, GEOMETRY_CYLINDERS);
    iso_put_msb16(l.nhead, 1);
    iso_put_msb16(l.nsect, SUN_BLOCKS_PER_CYLINDER);
    iso_put_msb16(l.magic, SUN_LABEL_MAGIC);

    // Partition 0 is the ISO 9660 data; the list fills partitions 1 to 7.
    std::vector<std::string> entries = split_list(list);
    if (entries.size() > size_t{SUN_BOOT_SLOTS} - 1) fatal(-1, "Too many boot partitions.\n");
    for (size_t i = 0; i < entries.size(); ++i) state.images[i + 1] = entries[i];
    set_sparc_info(state, 0, SUN_TAG_USR, SUN_FLAG_READ_ONLY);
    for (int i = 1; i < SUN_BOOT_SLOTS; ++i) {
        const std::string& image = state.images[i];
        if (image.empty()) continue;
        if (image == REPEAT_ENTRY) break;
        state.blocks[i] = boot_image_blocks(ctx, image);
        iso_put_msb32(l.part_map[i].block_count, state.blocks[i]);
        set_sparc_info(state, i, SUN_TAG_ROOT, SUN_FLAG_READ_ONLY);
    }
}

void sunx86_boot_files(boot_context& ctx, const std::string& list) {
    sun_boot_state& state = ctx.sun;
    sun_x86_label& l = state.x86;
    state.kind = label_kind::x86;
    iso_put_lsb32(l.sanity, SUN_VTOC_SANITY);
    iso_put_lsb32(l.version, 1);
    iso_put_lsb16(l.sector_size, 512);
    iso_put_lsb16(l.nparts, 16);
    iso_put_lsb32(l.pcyl, GEOMETRY_CYLINDERS);
    iso_put_lsb32(l.ncyl, GEOMETRY_CYLINDERS);
    iso_put_lsb32(l.nhead, 1);
    iso_put_lsb32(l.nsect, SUN_BLOCKS_PER_CYLINDER);
    iso_put_lsb16(l.interleave, 1);
    iso_put_lsb16(l.rpm, GEOMETRY_RPM);
    iso_put_lsb16(l.magic, SUN_LABEL_MAGIC);
    // Slice 0 is the boot image, 1 the ISO 9660 data, 2 the whole disk.
    set_x86_info(state, 0, SUN_TAG_ROOT, SUN_FLAG_READ_ONLY);
    set_x86_info(state, 1, SUN_TAG_USR, SUN_FLAG_READ_ONLY);
    set_x86_info(state, 2, 0, 0);

    std::vector<std::string> entries = split_list(list);
    if (entries.size() > size_t{SUN_BOOT_SLOTS}) fatal(-1, "Too many boot partitions.\n");
    for (size_t i = 0; i < entries.size(); ++i) state.images[i] = entries[i];
    for (int i = 0; i < SUN_BOOT_SLOTS; ++i) {
        const std::string& image = state.images[i];
        if (image.empty()) continue;
        if (i == 1 || i == 2) fatal(-1, "Partition %d may not have a filename.\n", i);
        state.blocks[i] = boot_image_blocks(ctx, image);
        iso_put_lsb32(l.slices[i].size, state.blocks[i]);
        if (i >= 3) set_x86_info(state, i, SUN_TAG_USR, SUN_FLAG_READ_ONLY);
    }
}

void sparc_label_text(boot_context& ctx, const std::string& text) {
    put_text(ctx.sun.sparc.ascii_label, text);
}

void sunx86_label_text(boot_context& ctx, const std::string& text) {
    put_text(ctx.sun.x86.ascii_label, text);
}

void apply_sun_boot_settings(boot_context& ctx) {
    const run_settings& settings = ctx.settings;
    if (settings.sparc_boot) sparc_boot_files(ctx, *settings.sparc_boot);
    if (settings.sunx86_boot) sunx86_boot_files(ctx, *settings.sunx86_boot);
    if (settings.sparc_label) sparc_label_text(ctx, *settings.sparc_label);
    if (settings.sunx86_label) sunx86_label_text(ctx, *settings.sunx86_label);
}

uint32_t sparc_layout(sun_boot_state& state, uint32_t image_extent) {
    uint32_t c0 = iso_cylinders(image_extent);
    state.blocks[0] = c0 * SUN_BLOCKS_PER_CYLINDER;
    uint32_t cylinder = 0;
    uint32_t sum = 0;
    for (int i = 0; i < SUN_BOOT_SLOTS; ++i) {
        if (state.images[i] == REPEAT_ENTRY) {
            for (int j = i; j < SUN_BOOT_SLOTS; ++j) {
                state.starts[j] = state.starts[i - 1];
                state.blocks[j] = state.blocks[i - 1];
                set_sparc_info(state, j, SUN_TAG_ROOT, SUN_FLAG_READ_ONLY);
            }
            break;
        }
        if (state.blocks[i] == 0) continue;
        state.starts[i] = cylinder;
        cylinder += state.blocks[i] / SUN_BLOCKS_PER_CYLINDER;
        if (i > 0) sum += state.blocks[i];
    }
    for (int i = 0; i < SUN_BOOT_SLOTS; ++i) {
        iso_put_msb32(state.sparc.part_map[i].start_cylinder, state.starts[i]);
        iso_put_msb32(state.sparc.part_map[i].block_count, state.blocks[i]);
    }
    return c0 * SUN_SECTORS_PER_CYLINDER - image_extent + sum / 4;
}

uint32_t sunx86_layout(sun_boot_state& state, uint32_t image_extent) {
    uint32_t c0 = iso_cylinders(image_extent);
    uint32_t iso_blocks = c0 * SUN_BLOCKS_PER_CYLINDER;
    state.blocks[1] = iso_blocks;
    // Slices count from the PC partition's first block, block 1 of the disk.
    uint32_t cylinder = 0;
    uint32_t sum = 0;
    for (int i = 0; i < SUN_BOOT_SLOTS; ++i) {
        if (i == 2 || state.blocks[i] == 0) continue;
        state.starts[i] = cylinder * SUN_BLOCKS_PER_CYLINDER - 1;
        cylinder += state.blocks[i] / SUN_BLOCKS_PER_CYLINDER;
        if (i != 1) sum += state.blocks[i];
    }
    // The data order on the disk: ISO 9660 data, boot image 0, images 3 to 7.
    state.starts[0] = iso_blocks - 1;
    state.starts[1] = 0;
    state.starts[2] = 0;
    state.blocks[2] = sum + iso_blocks;
    for (int i = 0; i < SUN_BOOT_SLOTS; ++i) {
        iso_put_lsb32(state.x86.slices[i].start, state.starts[i]);
        iso_put_lsb32(state.x86.slices[i].size, state.blocks[i]);
    }
    pc_partition_entry& e = state.pc.entries[0];
    e.status = PC_STATUS_ACTIVE;
    e.type = PC_TYPE_SOLARIS;
    iso_put_lsb32(e.start_block, 1);
    iso_put_lsb32(e.block_count, sum + iso_blocks - 1);
    state.pc.signature[0] = 0x55;
    state.pc.signature[1] = 0xAA;
    return c0 * SUN_SECTORS_PER_CYLINDER - image_extent + sum / 4;
}

void build_sun_label_sector(const run_settings& settings, sun_boot_state& state,
                            std::span<uint8_t, SECTOR_SIZE> sector) {
    std::memset(sector.data(), 0, sector.size());
    if (settings.generic_boot) sun_boot_file(*settings.generic_boot).read_into(sector.data(), sector.size());
    if (state.kind == label_kind::sparc) {
        if (state.sparc.ascii_label[0] == 0) put_text(state.sparc.ascii_label, SPARC_DEFAULT_TEXT);
        seal_label(label_bytes(state.sparc));
        std::memcpy(sector.data(), &state.sparc, sizeof state.sparc);
    } else if (state.kind == label_kind::x86) {
        if (state.x86.ascii_label[0] == 0) put_text(state.x86.ascii_label, X86_DEFAULT_TEXT);
        seal_label(label_bytes(state.x86));
        std::memcpy(sector.data() + PC_TABLE_OFFSET, &state.pc, sizeof state.pc);
        std::memcpy(sector.data() + X86_LABEL_OFFSET, &state.x86, sizeof state.x86);
    }
}

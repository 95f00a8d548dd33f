// Hybrid disk images: the master boot record made from an ISOLINUX-style
// template, the GPT with the ISO 9660 data as basic data partitions and the
// UEFI boot image as the EFI system partition, and the padding to whole
// cylinders that ends with the backup GPT.
#include "boot/hybrid.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/crc32.h"
#include "base/file_io.h"
#include "base/iso_bytes.h"
#include "boot/context.h"
#include "format/boot_catalog.h"
#include "format/gpt.h"
#include "image/output.h"
#include "tree/node.h"
#include "tree/scan.h"

namespace {

constexpr uint64_t BLOCKS_PER_SECTOR = SECTOR_SIZE / mbr::block_size;
constexpr uint64_t CYLINDER_BLOCKS = mbr::hybrid_heads * mbr::hybrid_sectors_per_track;
// The primary header and array (LBA 1 to 33) and, at the disk's end, the
// backup array and header.
constexpr uint64_t GPT_BLOCKS = 1 + gpt::entry_array_blocks;
// The ISO 9660 partitions begin with the volume descriptors (sector 16),
// clear of the primary GPT and of the rest of the system area.
constexpr uint64_t ISO_PARTITION_FIRST_BLOCK = 16 * BLOCKS_PER_SECTOR;
// UDF 2.2.3: an anchor at N - 256, N being the last sector.
constexpr uint32_t UDF_ANCHOR_DISTANCE = 256;

uint64_t sectors_for(uint64_t blocks) { return (blocks + BLOCKS_PER_SECTOR - 1) / BLOCKS_PER_SECTOR; }

// Numbers drawn from the seed (splitmix64): the same layout and clock give
// the same disk, and two disks made at different times differ.
struct id_source {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A random GUID (RFC 4122 4.4: version 4, variant 10).
    gpt::guid guid() {
        gpt::guid g{};
        uint64_t a = next(), b = next();
        for (int i = 0; i < 8; ++i) g.bytes[i] = static_cast<uint8_t>(a >> (8 * i));
        for (int i = 0; i < 8; ++i) g.bytes[8 + i] = static_cast<uint8_t>(b >> (8 * i));
        g.bytes[7] = static_cast<uint8_t>((g.bytes[7] & 0x0F) | 0x40);
        g.bytes[8] = static_cast<uint8_t>((g.bytes[8] & 0x3F) | 0x80);
        return g;
    }
};

// CHS of a block in the hybrid geometry; blocks beyond cylinder 1023 get the
// largest address it can state.
void put_chs(uint8_t& head, uint8_t (&sector_cylinder)[2], uint64_t block) {
    uint64_t cylinder = block / CYLINDER_BLOCKS;
    uint64_t h = block / mbr::hybrid_sectors_per_track % mbr::hybrid_heads;
    uint64_t s = block % mbr::hybrid_sectors_per_track + 1;
    if (cylinder > 1023) cylinder = 1023, h = mbr::hybrid_heads - 1, s = mbr::hybrid_sectors_per_track;
    head = static_cast<uint8_t>(h);
    sector_cylinder[0] = static_cast<uint8_t>(s | ((cylinder >> 2) & 0xC0));
    sector_cylinder[1] = static_cast<uint8_t>(cylinder & 0xFF);
}

void put_partition(mbr::partition_entry& p, uint8_t status, uint8_t type, uint64_t first, uint64_t count) {
    p.status = status;
    p.type = type;
    put_chs(p.first_head, p.first_sector_cylinder, first);
    put_chs(p.last_head, p.last_sector_cylinder, first + count - 1);
    // Fields of 32 bits: a disk past 2 TiB shows as large as they can say.
    iso_put_lsb32(p.start_block, static_cast<uint32_t>(std::min<uint64_t>(first, UINT32_MAX)));
    iso_put_lsb32(p.block_count, static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX)));
}

struct gpt_partition {
    gpt::guid type;
    uint64_t first, last;  // inclusive
    const char* name;
};

// The GPT's partitions in disk order: the ISO 9660 data around the EFI system
// partition, which lies inside it (a file of the image), so that none overlap.
std::vector<gpt_partition> gpt_partitions(const hybrid_disk_plan& plan) {
    std::vector<gpt_partition> parts;
    uint64_t esp_last = plan.esp_first_block + plan.esp_blocks - 1;
    if (plan.esp_first_block > ISO_PARTITION_FIRST_BLOCK)
        parts.push_back(
            {gpt::basic_data_partition, ISO_PARTITION_FIRST_BLOCK, plan.esp_first_block - 1, "ISO 9660"});
    parts.push_back({gpt::efi_system_partition, plan.esp_first_block, esp_last, "EFI boot image"});
    if (esp_last + 1 < plan.data_blocks)
        parts.push_back({gpt::basic_data_partition, esp_last + 1, plan.data_blocks - 1, "ISO 9660"});
    return parts;
}

std::vector<uint8_t> gpt_entry_array(const hybrid_disk_plan& plan, id_source& ids) {
    std::vector<uint8_t> array(gpt::entry_count * sizeof(gpt::partition_entry), 0);
    size_t i = 0;
    for (const gpt_partition& p : gpt_partitions(plan)) {
        gpt::partition_entry e{};
        e.partition_type_guid = p.type;
        e.unique_partition_guid = ids.guid();
        e.starting_lba.set(p.first);
        e.ending_lba.set(p.last);
        for (size_t c = 0; p.name[c] != '\0'; ++c) e.partition_name[2 * c] = static_cast<uint8_t>(p.name[c]);
        std::memcpy(&array[i++ * sizeof e], &e, sizeof e);
    }
    return array;
}

// A header at my_lba whose array lies at array_lba; the CRC is taken with
// its own field zero (UEFI 2.10 5.3.2).
gpt::header gpt_header(const hybrid_disk_plan& plan, const gpt::guid& disk, uint32_t array_crc,
                       uint64_t my_lba, uint64_t alternate_lba, uint64_t array_lba) {
    gpt::header h{};
    std::memcpy(h.signature, gpt::header_signature, sizeof h.signature);
    h.revision.set(gpt::header_revision);
    h.header_size.set(sizeof h);
    h.my_lba.set(my_lba);
    h.alternate_lba.set(alternate_lba);
    h.first_usable_lba.set(1 + GPT_BLOCKS);
    h.last_usable_lba.set(plan.disk_blocks - GPT_BLOCKS - 1);
    h.disk_guid = disk;
    h.partition_entry_lba.set(array_lba);
    h.number_of_partition_entries.set(gpt::entry_count);
    h.size_of_partition_entry.set(sizeof(gpt::partition_entry));
    h.partition_entry_array_crc32.set(array_crc);
    h.header_crc32.set(crc32({reinterpret_cast<const uint8_t*>(&h), sizeof h}));
    return h;
}

struct gpt_tables {
    std::vector<uint8_t> array;
    gpt::header primary, backup;
};

gpt_tables make_gpt(const hybrid_disk_plan& plan) {
    id_source ids{plan.seed};
    ids.next();  // the disk signature's
    gpt::guid disk = ids.guid();
    gpt_tables t;
    t.array = gpt_entry_array(plan, ids);
    uint32_t array_crc = crc32(t.array);
    uint64_t last = plan.disk_blocks - 1;
    t.primary = gpt_header(plan, disk, array_crc, 1, last, 2);
    t.backup = gpt_header(plan, disk, array_crc, last, 1, last - gpt::entry_array_blocks);
    return t;
}

mbr::master_boot_record make_mbr(const hybrid_disk_plan& plan) {
    mbr::master_boot_record m{};
    std::memcpy(m.boot_code, plan.boot_code.data(), plan.boot_code.size());
    uint8_t* where = &m.boot_code[mbr::hybrid_boot_block_offset];
    iso_put_lsb32(where, static_cast<uint32_t>(plan.bios_image_block));
    iso_put_lsb32(where + 4, static_cast<uint32_t>(plan.bios_image_block >> 32));
    id_source ids{plan.seed};
    iso_put_lsb32(m.disk_signature, static_cast<uint32_t>(ids.next()) | 1);
    mbr::partition_entry* p = m.table.entries;
    if (!plan.gpt) {
        // One active partition over the whole image, from block 0: the boot
        // code and ISOLINUX find everything at its absolute place.
        put_partition(p[0], mbr::status_active, mbr::type_hidden_ifs, 0, plan.disk_blocks);
    } else {
        // UEFI 2.10 5.2.3: the GPT's own blocks behind a protective entry
        // from block 1; then each GPT partition once more, the same blocks,
        // so that what reads only the MBR sees the same disk (an active one
        // for the BIOS, the EFI system partition by its type).
        put_partition(p[0], 0, mbr::type_gpt_protective, 1, ISO_PARTITION_FIRST_BLOCK - 1);
        int i = 1;
        bool active = true;
        for (const gpt_partition& g : gpt_partitions(plan)) {
            bool esp = std::memcmp(&g.type, &gpt::efi_system_partition, sizeof g.type) == 0;
            uint8_t status = !esp && active ? mbr::status_active : 0;
            if (status) active = false;
            put_partition(p[i++], status, esp ? mbr::type_efi_system : mbr::type_hidden_ifs, g.first,
                          g.last - g.first + 1);
        }
    }
    m.table.signature[0] = mbr::signature_0;
    m.table.signature[1] = mbr::signature_1;
    return m;
}

uint32_t platform_of(eltorito::platform_id id) { return static_cast<uint32_t>(id); }

// The first El Torito entry of the platform, or null.
const boot_entry* first_entry_of(const run_settings& settings, eltorito::platform_id id) {
    for (const boot_entry& e : settings.boot_entries)
        if (e.platform == platform_of(id)) return &e;
    return nullptr;
}

dir_item* boot_image_item(image_context& ctx, held_messages& notes, const boot_entry& entry) {
    dir_item* item = search_tree_file(ctx.root_dir, entry.image_path);
    if (item == nullptr) notes.refuse("Uh oh, I cant find the boot image '%s' !\n", entry.image_path.c_str());
    return item;
}

// The template's boot code: bytes 0-431, the rest of the block is made here.
std::array<uint8_t, mbr::hybrid_code_size> read_template(held_messages& notes, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) notes.refuse_errno("Cannot open MBR template '%s'.\n", path.c_str());
    fd_closer closer{fd};
    std::array<uint8_t, mbr::hybrid_code_size> code{};
    errno = 0;
    size_t got = read_fully(fd, code.data(), code.size());
    if (got < code.size() && errno != 0) notes.refuse_errno("Cannot read MBR template '%s'.\n", path.c_str());
    if (got < code.size())
        notes.refuse("MBR template '%s' is too short: its boot code takes %zu bytes, the file has %zu.\n",
                     path.c_str(), code.size(), got);
    return code;
}

// The BIOS boot image must be one that the template's code can enter.
void check_hybrid_capable(held_messages& notes, const std::string& image_path, const std::string& source) {
    int fd = ::open(source.c_str(), O_RDONLY);
    if (fd < 0) notes.refuse_errno("Error opening boot image '%s' for read.\n", image_path.c_str());
    fd_closer closer{fd};
    uint8_t head[mbr::hybrid_signature_offset + 4];
    size_t got = read_fully(fd, head, sizeof head);
    if (got < sizeof head || iso_get_lsb32(&head[mbr::hybrid_signature_offset]) != mbr::hybrid_signature)
        notes.refuse(
            "Boot image '%s' is not hybrid capable: it lacks the isohybrid signature at byte 64 that the MBR "
            "template's code needs.\n",
            image_path.c_str());
}

// FNV-1a over what names this disk: the clock, the volume, the layout.
uint64_t disk_seed(const image_context& ctx, const hybrid_disk_plan& plan) {
    uint64_t h = 0xCBF29CE484222325ull;
    auto mix = [&h](const void* data, size_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    };
    int64_t now = static_cast<int64_t>(ctx.clock.now());
    mix(&now, sizeof now);
    if (ctx.settings.volume_id) mix(ctx.settings.volume_id->data(), ctx.settings.volume_id->size());
    for (uint64_t v : {plan.disk_blocks, plan.bios_image_block, plan.esp_first_block, plan.esp_blocks})
        mix(&v, sizeof v);
    return h;
}

}  // namespace

uint64_t hybrid_disk_blocks(uint32_t data_sectors, bool gpt) {
    uint64_t need = uint64_t(data_sectors) * BLOCKS_PER_SECTOR + (gpt ? GPT_BLOCKS : 0);
    return (need + CYLINDER_BLOCKS - 1) / CYLINDER_BLOCKS * CYLINDER_BLOCKS;
}

std::vector<uint8_t> build_hybrid_head(const hybrid_disk_plan& plan) {
    uint64_t blocks = plan.gpt ? 1 + GPT_BLOCKS : 1;
    std::vector<uint8_t> head(sectors_for(blocks) * SECTOR_SIZE, 0);
    mbr::master_boot_record m = make_mbr(plan);
    std::memcpy(head.data(), &m, sizeof m);
    if (plan.gpt) {
        gpt_tables t = make_gpt(plan);
        std::memcpy(&head[mbr::block_size], &t.primary, sizeof t.primary);
        std::memcpy(&head[2 * mbr::block_size], t.array.data(), t.array.size());
    }
    return head;
}

std::vector<uint8_t> build_hybrid_tail(const hybrid_disk_plan& plan) {
    if (!plan.gpt) return {};
    uint64_t first_block =
        (plan.disk_blocks / BLOCKS_PER_SECTOR - sectors_for(GPT_BLOCKS)) * BLOCKS_PER_SECTOR;
    std::vector<uint8_t> tail(sectors_for(GPT_BLOCKS) * SECTOR_SIZE, 0);
    gpt_tables t = make_gpt(plan);
    uint64_t array_at = (plan.disk_blocks - GPT_BLOCKS - first_block) * mbr::block_size;
    std::memcpy(&tail[array_at], t.array.data(), t.array.size());
    std::memcpy(&tail[tail.size() - mbr::block_size], &t.backup, sizeof t.backup);
    return tail;
}

out_fragment hybrid_mbr_part(hybrid_disk_state& state) {
    out_fragment part;
    part.name = "Hybrid MBR";
    part.reserve = [](image_context& ctx, uint32_t start) {
        bool gpt = ctx.settings.isohybrid_gpt_basdat;
        ctx.image_extent = start + static_cast<uint32_t>(sectors_for(gpt ? 1 + GPT_BLOCKS : 1));
    };
    part.emit = [&state](image_context& ctx, image_output& out) {
        image_write(state.head.data(), SECTOR_SIZE, state.head.size() / SECTOR_SIZE, out, false);
        ctx.written_extent += static_cast<uint32_t>(state.head.size() / SECTOR_SIZE);
    };
    return part;
}

out_fragment hybrid_disk_end_part(hybrid_disk_state& state, held_messages& notes) {
    out_fragment part;
    part.name = "Hybrid disk end";
    part.reserve = [&state](image_context& ctx, uint32_t) {
        state.data_end = ctx.image_extent;
        uint64_t blocks = hybrid_disk_blocks(ctx.image_extent, ctx.settings.isohybrid_gpt_basdat);
        state.disk_end = static_cast<uint32_t>(blocks / BLOCKS_PER_SECTOR);
        // The UDF anchor 256 sectors before the last one must fall into the
        // padding.
        if (state.udf_anchor && state.disk_end < state.data_end + UDF_ANCHOR_DISTANCE + 1)
            state.disk_end += static_cast<uint32_t>(CYLINDER_BLOCKS / BLOCKS_PER_SECTOR);
        ctx.image_extent = state.disk_end;
    };
    // After El Torito's finalize, which has judged the boot images.
    part.finalize = [&state, &notes](image_context& ctx) {
        const run_settings& settings = ctx.settings;
        hybrid_disk_plan plan;
        plan.gpt = settings.isohybrid_gpt_basdat;
        plan.data_blocks = uint64_t(state.data_end) * BLOCKS_PER_SECTOR;
        plan.disk_blocks = uint64_t(state.disk_end) * BLOCKS_PER_SECTOR;

        const boot_entry* bios = first_entry_of(settings, eltorito::platform_id::x86);
        if (bios == nullptr) notes.refuse("-isohybrid-mbr needs an El Torito BIOS boot image (-b).\n");
        dir_item* bios_item = boot_image_item(ctx, notes, *bios);
        check_hybrid_capable(notes, bios->image_path, bios_item->whole_name());
        plan.bios_image_block =
            uint64_t(bios_item->iso_record.header.extent_location.get()) * BLOCKS_PER_SECTOR;
        plan.boot_code = read_template(notes, *settings.isohybrid_mbr);

        if (plan.gpt) {
            const boot_entry* efi = first_entry_of(settings, eltorito::platform_id::efi);
            if (efi == nullptr)
                notes.refuse("-isohybrid-gpt-basdat needs an El Torito UEFI boot image (-e).\n");
            dir_item* efi_item = boot_image_item(ctx, notes, *efi);
            if (efi_item->data_size <= 0)
                notes.refuse("UEFI boot image '%s' is empty.\n", efi->image_path.c_str());
            plan.esp_first_block =
                uint64_t(efi_item->iso_record.header.extent_location.get()) * BLOCKS_PER_SECTOR;
            plan.esp_blocks =
                (static_cast<uint64_t>(efi_item->data_size) + mbr::block_size - 1) / mbr::block_size;
        }
        plan.seed = disk_seed(ctx, plan);
        state.head = build_hybrid_head(plan);
        state.tail = build_hybrid_tail(plan);
        state.anchors.clear();
        if (state.udf_anchor) {
            uint32_t last = state.disk_end - 1;
            std::vector<uint32_t> places{last - UDF_ANCHOR_DISTANCE};
            if (!plan.gpt) places.push_back(last);
            for (uint32_t at : places) {
                std::vector<uint8_t> sector(SECTOR_SIZE, 0);
                state.udf_anchor(sector.data(), at);
                state.anchors.emplace_back(at, std::move(sector));
            }
        }
    };
    part.emit = [&state](image_context& ctx, image_output& out) {
        uint32_t tail_sectors = static_cast<uint32_t>(state.tail.size() / SECTOR_SIZE);
        for (const auto& [at, sector] : state.anchors) {
            write_zero_sectors(out, at - ctx.written_extent);
            image_write(sector.data(), SECTOR_SIZE, 1, out, false);
            ctx.written_extent = at + 1;
        }
        write_zero_sectors(out, state.disk_end - tail_sectors - ctx.written_extent);
        if (tail_sectors) image_write(state.tail.data(), SECTOR_SIZE, tail_sectors, out, false);
        ctx.written_extent = state.disk_end;
    };
    return part;
}

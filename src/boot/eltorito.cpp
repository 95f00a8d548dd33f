// El Torito: the boot catalog file among the image's entries, the boot record
// descriptor, one catalog entry per boot image with its emulation chosen by
// size, the hard-disk image checks, and the boot information table, which is
// laid over the image's copy of the boot file so that the source stays as it is.
#include "boot/eltorito.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "base/diag.h"
#include "base/file_io.h"
#include "base/iso_bytes.h"
#include "base/iso_date.h"
#include "boot/context.h"
#include "format/mbr.h"
#include "image/filedata.h"
#include "image/output.h"
#include "tree/match.h"
#include "tree/name.h"
#include "tree/node.h"
#include "tree/scan.h"
#include "tree/status.h"

namespace {

constexpr size_t CATALOG_SIZE = 2048;
constexpr size_t CATALOG_ENTRY_SIZE = 32;
// El Torito counts the image in 512-byte virtual sectors.
constexpr int64_t VIRTUAL_SECTORS_PER_SECTOR = 4;
constexpr int64_t VIRTUAL_SECTOR_SIZE = 512;
constexpr int64_t MAX_SECTOR_COUNT = 0xFFFF;

// The cylinder and sector of a packed CHS word: sector in bits 0-5, cylinder
// bits 8-9 in bits 6-7, cylinder bits 0-7 in the high byte.
int chs_cylinder(uint32_t w) { return static_cast<int>((w >> 8) + ((w & 0xC0) << 2)); }
int chs_sector(uint32_t w) { return static_cast<int>(w & 0x3F); }

// Checks a hard-disk image's master boot record and returns the type of its
// one partition; n is the image size in 512-byte sectors.
uint8_t check_master_boot_record(held_messages& notes, const std::string& path, const boot_entry& entry,
                                 int64_t n) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) notes.refuse_errno("Error opening boot image '%s' for read.\n", path.c_str());
    uint8_t sector[mbr::block_size];
    {
        fd_closer closer{fd};
        if (read_fully(fd, sector, mbr::block_size) < mbr::block_size) {
            if (errno != 0) notes.refuse_errno("Error reading MBR from boot image '%s'.\n", path.c_str());
            notes.refuse("Error reading MBR from boot image '%s'.\n", path.c_str());
        }
    }
    mbr::partition_table table;
    std::memcpy(&table, &sector[mbr::table_offset], sizeof table);
    if (table.signature[0] != mbr::signature_0 || table.signature[1] != mbr::signature_1)
        notes.warn("Warning: boot image '%s' MBR is not a boot sector.\n", path.c_str());

    uint8_t system_type = 0;
    for (const mbr::partition_entry& p : table.entries) {
        if (p.type == 0) continue;
        if (system_type != 0) notes.refuse("Boot image '%s' has multiple partitions.\n", path.c_str());
        system_type = p.type;
        if (!entry.not_bootable && p.status != mbr::status_active)
            notes.say("Warning: partition not marked active.\n");
        uint32_t start = iso_get_lsb16(p.first_sector_cylinder);
        if (chs_cylinder(start) != 0 || p.first_head != 1 || start != 1)
            notes.say("Warning: partition does not start at 0/1/1.\n");
        uint32_t end = iso_get_lsb16(p.last_sector_cylinder);
        int64_t geometry = int64_t(chs_cylinder(end) + 1) * (p.last_head + 1) * chs_sector(end);
        if (geometry != n)
            notes.say("Warning: image size does not match geometry (%lld)\n", (long long)geometry);
    }
    if (system_type == 0) notes.refuse("Boot image '%s' has no partitions.\n", path.c_str());
    return system_type;
}

void put_entry_data(const run_settings& settings, dir_item* item) {
    // With -T the data waits in whole_name until the directory's table has
    // been built from table_line; completion then moves it into place.
    std::string data(CATALOG_SIZE, '\0');
    if (settings.translation_tables && !(item->item_flags & ITEM_NO_ISO)) {
        item->set_table_line("F\t" + item->name + "\n");
        item->set_whole_name(std::move(data));
    } else {
        item->set_memory_data(std::move(data));
    }
}

}  // namespace

out_fragment eltorito_descriptor_part(eltorito_descriptor_state& state) {
    out_fragment part;
    part.name = "Eltorito Volume Descriptor";
    part.reserve = [](image_context& ctx, uint32_t) { ctx.image_extent += 1; };
    // The catalog and the information tables need every data sector; the
    // boot images are read and judged here, before the output exists.
    part.finalize = [&state](image_context& ctx) {
        if (!ctx.settings.last_boot_image) state.notes.refuse("No boot image specified.\n");
        state.sector.assign(SECTOR_SIZE, 0);
        boot_record_descriptor(ctx, state.notes, state.sector.data());
    };
    part.emit = [&state](image_context& ctx, image_output& out) {
        state.notes.release();
        image_write(state.sector.data(), SECTOR_SIZE, 1, out, false);
        ctx.written_extent += 1;
    };
    return part;
}

void set_catalog_source(boot_context& ctx, const std::string& source_dir) {
    eltorito_catalog_state& catalog = ctx.catalog;
    catalog.source_path = source_dir;
    if (catalog.source_path.empty() || catalog.source_path.back() != '/') catalog.source_path += '/';
    catalog.source_path += ctx.settings.boot_catalog;
    // A source file of that name would take the catalog's place.
    add_pattern(ctx, catalog.source_path.c_str(), pattern_list::exclude);
    const char* tree_path = ctx.settings.boot_catalog.c_str();
    const char* source_path = catalog.source_path.c_str();
    catalog.flags = 0;
    if (matches(ctx, tree_path, pattern_list::hide) || matches(ctx, source_path, pattern_list::hide))
        catalog.flags |= ITEM_NO_ISO;
    if (matches(ctx, tree_path, pattern_list::hide_joliet) ||
        matches(ctx, source_path, pattern_list::hide_joliet))
        catalog.flags |= ITEM_NO_JOLIET;
}

void insert_boot_catalog(boot_context& ctx) {
    const run_settings& settings = ctx.settings;
    const eltorito_catalog_state& catalog = ctx.catalog;
    struct stat status = fallback_status(ctx);
    const std::string& path = settings.boot_catalog;

    dir_node* dir = ctx.root_dir;
    std::string leaf = path;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        std::string dir_part = path.substr(0, slash);
        leaf = path.substr(slash + 1);
        dir_item* found = search_tree_file(ctx.root_dir, dir_part);
        if (found == nullptr || found->parent_dir == nullptr)
            fatal(-1, "Uh oh, I cant find the boot catalog directory '%s'!\n", dir_part.c_str());
        std::string dir_leaf = leaf_of(dir_part);
        dir_node* match = nullptr;
        for (dir_node* k = found->parent_dir->first_child; k; k = k->next_sibling)
            if (k->leaf_name == dir_leaf) match = k;
        if (match == nullptr)
            fatal(-1, "Uh oh, I cant find the boot catalog directory '%s'!\n", dir_part.c_str());
        dir = match;
    }

    dir_item* item = new_dir_item(ctx, dir);
    iso9660::directory_record_header& record = item->iso_record.header;
    record.file_flags = 0;
    iso_date7(record.recording_date, status.st_mtime, ctx.clock.zone());
    record.data_length.set(CATALOG_SIZE);
    record.volume_sequence_number.set(static_cast<uint32_t>(settings.volume_seq_number));
    item->data_size = CATALOG_SIZE;
    item->name_priority = PRIORITY_SYNTHESIZED;
    item->name = leaf;
    map_iso_name(ctx, item->name, item, false);
    item->inode = IDENT_MEMORY;
    item->device = IDENT_NONE;
    item->parent_dir = dir;
    item->set_sort_weight(dir->default_weight);
    if (ctx.sort_rules)
        item->set_sort_weight(sort_weight_for(ctx, catalog.source_path.c_str(), dir->default_weight));
    item->item_flags = ITEM_IN_MEMORY | catalog.flags;

    if ((settings.rock_ridge || settings.xa_records) && !(item->item_flags & ITEM_NO_ISO) &&
        ctx.scan_services.build_system_use) {
        status.st_mode = S_IFREG | 0444;
        status.st_nlink = 1;
        ctx.scan_services.build_system_use(ctx, "", item->name, item, status, su_request::none);
    }
    put_entry_data(settings, item);
}

std::array<uint8_t, 56> make_boot_info_table(const image_context& ctx, held_messages& notes,
                                             const std::string& source_path, int64_t recorded_size,
                                             uint32_t image_sector) {
    int fd = ::open(source_path.c_str(), O_RDONLY);
    if (fd < 0) notes.refuse_errno("Error opening boot image file '%s' for update.\n", source_path.c_str());
    fd_closer closer{fd};

    uint32_t checksum = 0;
    uint64_t offset = 0;
    std::vector<uint8_t> block(SECTOR_SIZE);
    for (;;) {
        size_t got = read_fully(fd, block.data(), block.size());
        if (got == 0) break;
        if (offset % 4 != 0)
            notes.refuse("Odd alignment at non-end-of-file in boot image '%s'.\n", source_path.c_str());
        // The table itself and what precedes it are not summed.
        if (offset < eltorito::boot_info_checksum_start)
            std::fill_n(block.begin(), eltorito::boot_info_checksum_start - offset, 0);
        std::fill(block.begin() + static_cast<std::ptrdiff_t>(got), block.end(), 0);
        for (size_t i = 0; i < block.size(); i += 4) checksum += iso_get_lsb32(&block[i]);
        offset += got;
        if (got < block.size()) break;
    }
    if (offset != static_cast<uint64_t>(recorded_size))
        notes.refuse("Boot image file '%s' changed underneath us!\n", source_path.c_str());

    eltorito::boot_info_table table{};
    table.pvd_sector.set(ctx.new_session_sector + 16);
    table.file_sector.set(image_sector);
    table.file_length.set(static_cast<uint32_t>(recorded_size));
    table.checksum.set(checksum);
    std::array<uint8_t, 56> bytes;
    std::memcpy(bytes.data(), &table, sizeof table);
    return bytes;
}

void fill_boot_entry(image_context& ctx, held_messages& notes, uint8_t* entry32, const boot_entry& entry) {
    dir_item* image = search_tree_file(ctx.root_dir, entry.image_path);
    if (image == nullptr)
        notes.refuse("Uh oh, I cant find the boot image '%s' !\n", entry.image_path.c_str());
    // A directory's extent holds its records: no firmware boots that.
    if (image->iso_record.header.file_flags & ISO_FLAG_DIRECTORY)
        notes.refuse("Boot image '%s' is a directory, not a file.\n", entry.image_path.c_str());

    eltorito::boot_catalog_entry e{};
    e.indicator =
        entry.not_bootable ? eltorito::boot_indicator::not_bootable : eltorito::boot_indicator::bootable;
    e.load_segment.set(static_cast<uint32_t>(entry.load_segment));

    // UEFI firmware takes the count as the size of the FAT image it mounts,
    // in 512-byte sectors; BIOS loads whole 2048-byte sectors.
    bool efi = entry.platform == static_cast<uint8_t>(eltorito::platform_id::efi);
    int64_t n = entry.load_size;
    if (n == 0 && efi) n = (image->data_size + VIRTUAL_SECTOR_SIZE - 1) / VIRTUAL_SECTOR_SIZE;
    if (n == 0) n = VIRTUAL_SECTORS_PER_SECTOR * ((image->data_size + SECTOR_SIZE - 1) / SECTOR_SIZE);
    notes.say("\nSize of boot image is %lld sectors -> ", (long long)n);

    int64_t count = 1;
    if (entry.hard_disk) {
        e.media = eltorito::media_type::hard_disk;
        notes.say("Emulating a hard disk\n");
        e.system_type = check_master_boot_record(notes, image->whole_name(), entry, n);
    } else if (entry.no_emulation) {
        e.media = eltorito::media_type::no_emulation;
        notes.say("No emulation\n");
        count = n;
        if (count > MAX_SECTOR_COUNT && efi) {
            // A FAT image too large for the field: firmware (EDK II among
            // them) takes a count below 2 as "up to the end of the medium".
            count = 1;
        } else if (count > MAX_SECTOR_COUNT) {
            // The field cannot say how large the image is; load as much as
            // it can state. Loaders this large find the rest of themselves.
            notes.warn(
                "Warning: boot image '%s' is too large for the 16-bit sector count; recording %lld sectors "
                "(set -boot-load-size to choose).\n",
                entry.image_path.c_str(), (long long)MAX_SECTOR_COUNT);
            count = MAX_SECTOR_COUNT;
        }
    } else if (n == 2880) {
        e.media = eltorito::media_type::floppy_1440;
        notes.say("Emulating a 1440 kB floppy\n");
    } else if (n == 5760) {
        e.media = eltorito::media_type::floppy_2880;
        notes.say("Emulating a 2880 kB floppy\n");
    } else if (n == 2400) {
        e.media = eltorito::media_type::floppy_1200;
        notes.say("Emulating a 1200 kB floppy\n");
    } else {
        notes.refuse("Error - boot image '%s' has not an allowable size.\n", entry.image_path.c_str());
    }
    e.sector_count.set(static_cast<uint32_t>(count));
    // A hard link shares its data sectors; the record's extent is the truth.
    uint32_t sector = image->iso_record.header.extent_location.get();
    e.load_rba.set(sector);
    std::memcpy(entry32, &e, sizeof e);

    if (entry.boot_info_table) {
        std::array<uint8_t, 56> table =
            make_boot_info_table(ctx, notes, image->whole_name(), image->data_size, sector);
        // An empty image has no data to carry the table.
        patch_pending_write(ctx, sector, eltorito::boot_info_table_offset, {table.begin(), table.end()});
    }
}

void boot_record_descriptor(image_context& ctx, held_messages& notes, uint8_t* buffer) {
    const run_settings& settings = ctx.settings;
    eltorito::boot_record_descriptor d{};
    d.type = iso9660::volume_descriptor_type::boot_record;
    std::memcpy(d.standard_id, iso9660::standard_identifier, sizeof d.standard_id);
    d.version = 1;
    std::memcpy(d.system_id, eltorito::boot_system_identifier, sizeof eltorito::boot_system_identifier - 1);

    dir_item* cat = search_tree_file(ctx.root_dir, settings.boot_catalog);
    if (cat == nullptr || !(cat->item_flags & ITEM_IN_MEMORY))
        notes.refuse("Uh oh, I cant find the boot catalog '%s'!\n", settings.boot_catalog.c_str());
    uint32_t catalog_sector = cat->iso_record.header.extent_location.get();
    d.catalog_sector.set(catalog_sector);
    std::memcpy(buffer, &d, sizeof d);

    std::vector<uint8_t> content(CATALOG_SIZE, 0);
    eltorito::validation_entry v{};
    v.header = eltorito::header_id::validation;
    // The platform of the default entry: 0xEF, which the UEFI specification
    // adds, when UEFI firmware alone boots the image.
    v.platform = settings.boot_entries.empty()
                     ? eltorito::platform_id::x86
                     : static_cast<eltorito::platform_id>(settings.boot_entries.front().platform);
    if (settings.publisher)
        std::memcpy(v.id_string, settings.publisher->data(),
                    std::min<size_t>(settings.publisher->size(), 23));
    v.key55 = 0x55;
    v.keyAA = 0xAA;
    const uint8_t* words = reinterpret_cast<const uint8_t*>(&v);
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof v; i += 2) sum += iso_get_lsb16(&words[i]);
    v.checksum.set((0x10000 - (sum & 0xFFFF)) & 0xFFFF);
    std::memcpy(content.data(), &v, sizeof v);

    // El Torito 2.3-2.4: the default entry, then every further entry in a
    // section behind a header naming its platform and how many entries it
    // holds; consecutive entries of one platform share a section, and the
    // last header says that no section follows it.
    const std::vector<boot_entry>& entries = settings.boot_entries;
    size_t at = CATALOG_ENTRY_SIZE;
    auto next_slot = [&]() {
        if (at >= CATALOG_SIZE) notes.refuse("Too many El Torito boot entries\n");
        uint8_t* slot = &content[at];
        at += CATALOG_ENTRY_SIZE;
        return slot;
    };
    if (!entries.empty()) fill_boot_entry(ctx, notes, next_slot(), entries.front());
    for (size_t first = 1; first < entries.size();) {
        size_t end = first;
        while (end < entries.size() && entries[end].platform == entries[first].platform) ++end;
        eltorito::section_header h{};
        h.header = end == entries.size() ? eltorito::header_id::last_section : eltorito::header_id::section;
        h.platform = static_cast<eltorito::platform_id>(entries[first].platform);
        h.entry_count.set(static_cast<uint32_t>(end - first));
        std::memcpy(next_slot(), &h, sizeof h);
        for (; first < end; ++first) fill_boot_entry(ctx, notes, next_slot(), entries[first]);
    }
    // The catalog's place among the file data was fixed by the layout; its
    // content is known only now.
    if (!patch_pending_write(ctx, catalog_sector, 0, std::move(content)))
        notes.refuse("Uh oh, I cant find the boot catalog '%s'!\n", settings.boot_catalog.c_str());
}

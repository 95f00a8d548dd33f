// The UDF bridge's parts: recognition sequence, volume descriptor sequences,
// integrity sequence, anchors, file set, directories and file entries. The
// tree is the Joliet view: same entries, same order, same names, and the
// file entries point at the data the ISO 9660 records point at.
#include "udf/udf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "base/diag.h"
#include "base/iso_date.h"
#include "charset/charset.h"
#include "image/context.h"
#include "image/descriptors.h"
#include "image/joliet.h"
#include "image/output.h"
#include "tree/node.h"

namespace {

using namespace ecma167;

// ---- Common fields ----

void set_charspec(charspec& c) {
    // Clearing first leaves the character set type at 0 and zeroes the tail of the information
    // field. The copy length is one less than sizeof, so the string's closing NUL is left out.
    c = {};
    std::memcpy(c.information, osta_compressed_unicode, sizeof osta_compressed_unicode - 1);
}

// N is deduced from the literal and counts its closing NUL, so N - 1 characters are copied. The
// first two suffix bytes take the revision, low byte first (0x0102 becomes 02 01), and third goes
// into the byte after them, where set_domain puts its write-protect flags.
template <size_t N>
void set_identifier(entity_id& e, uint8_t flags, const char (&id)[N], uint16_t revision = 0,
                    uint8_t third = 0) {
    // A literal too long for the field fails to compile instead of running into the suffix.
    static_assert(N - 1 <= sizeof e.identifier);
    e = {};
    e.flags = flags;
    std::memcpy(e.identifier, id, N - 1);
    iso_put_lsb16(e.identifier_suffix, revision);
    e.identifier_suffix[2] = third;
}

// UDF 2.1.5: the revision the structures follow.
constexpr uint16_t udf_revision = 0x0102;

// No revision is passed, so the suffix stays zero, unlike in the identifiers that name a UDF
// structure.
void set_implementation(entity_id& e) { set_identifier(e, 0, "*quarrow"); }
// UDF 2.1.5.3: the domain, with the hard and soft write-protect flags.
void set_domain(entity_id& e) { set_identifier(e, 0, "*OSTA UDF Compliant", udf_revision, 3); }

const charset_table* input_table(const image_context& ctx) {
    return ctx.charsets.input ? ctx.charsets.input : default_charset();
}

// 1/7.2.12: a dstring, the compressed text and its length in the last
// byte; a text without characters leaves the field zero (UDF 2.1.3).
template <size_t N>
void set_dstring(uint8_t (&field)[N], const image_context& ctx, const std::string& text) {
    // The field is cleared first so that the bytes between a short text and the length byte are
    // zero. "DISC" in a 32-byte field becomes 8, D, I, S, C, and the last byte holds 5, since the
    // compression byte counts as well.
    std::memset(field, 0, N);
    std::string ucs2(ucs2_full_length(text.c_str()), '\0');
    to_ucs2(reinterpret_cast<uint8_t*>(ucs2.data()), ucs2.size(), text.c_str(), input_table(ctx));
    // Without this return an empty text would still give a lone compression byte and a length of
    // 1, as osta_compressed puts that byte out for no characters too.
    if (ucs2.empty()) return;
    // The room is N - 1 because the last byte of the field is kept for the length. A longer text
    // is cut without a message here.
    std::string compressed = osta_compressed(ucs2, N - 1);
    std::memcpy(field, compressed.data(), compressed.size());
    field[N - 1] = static_cast<uint8_t>(compressed.size());
}

// The time passes through the 7-byte ISO date, so UDF and ISO 9660 times share one conversion, and
// fractions of a second are lost on the way.
timestamp run_timestamp(const image_context& ctx) {
    uint8_t date[7];
    iso_date7(date, run_time_stamp(ctx), ctx.clock.zone());
    return udf_timestamp(date);
}

std::string volume_identifier(const image_context& ctx) { return ctx.settings.volume_id.value_or(""); }

// Rounds up: 0 bytes take no sector, block_size bytes take one and block_size + 1 take two. The
// result is 32 bits wide.
uint32_t sectors_of(uint64_t bytes) { return static_cast<uint32_t>((bytes + block_size - 1) / block_size); }

// Must be the last step on a descriptor: the ECMA-167 tag carries a CRC of the contents, so a
// field changed afterwards would no longer match it.
template <typename D>
void seal(D& d, tag_id id, uint32_t location) {
    seal_tag(reinterpret_cast<uint8_t*>(&d), sizeof d, id, location);
}

// The buffer has to hold whole blocks, as a remainder would be dropped by the division.
// written_extent moves on only after the write, so callers can take it as the sector of their
// first block until they call this. An empty buffer writes nothing.
void emit_sectors(image_context& ctx, image_output& out, const std::vector<uint8_t>& sectors) {
    uint32_t count = static_cast<uint32_t>(sectors.size() / block_size);
    if (count) image_write(sectors.data(), block_size, count, out, false);
    ctx.written_extent += count;
}

// ---- The Joliet view, walked as its directories are ----

bool shown(const dir_node* dir) { return !(dir->dir_state & DIR_NO_JOLIET); }

// Pre-order over the shown directories; the relocation directory, hidden,
// is passed through so that its directories appear where they came from.
template <typename Visit>
void walk_directories(const image_context& ctx, dir_node* first, Visit&& visit) {
    // Siblings are taken by the loop and children by recursion. Reserving, checking and writing go
    // through this same walk, and the sectors handed out when reserving match the written ones
    // only while the order stays the same.
    for (dir_node* d = first; d; d = d->next_sibling) {
        if (shown(d)) visit(d);
        // A hidden directory takes its whole subtree out of the view; the relocation directory is
        // the exception and is descended into without being visited itself.
        if (shown(d) || d == ctx.reloc_dir) walk_directories(ctx, d->first_child, visit);
    }
}

// Each entry a directory shows, but its "." and "..": the entry that names
// it (a relocation placeholder stays the name) and the entry shown.
template <typename Visit>
void for_each_entry(const image_context& ctx, dir_node* dir, Visit&& visit) {
    // The visitor gets two entries: take the name from the first, and the type, size and location
    // from the second. They differ where a placeholder stands for a directory that was moved.
    for (dir_item* e = dir->joliet_entries; e; e = e->joliet_next) {
        if (e->item_flags & ITEM_NO_JOLIET) continue;
        if (e->name == "." || e->name == "..") continue;
        visit(e, joliet_view_entry(ctx, e));
    }
}

// The identifier of a directory entry: the Joliet name, compressed into
// what length_of_file_identifier can count. Only names longer than
// the Joliet limit of a run without Joliet (255) can be cut here.
std::string identifier_of(const image_context& ctx, const dir_item* named, bool* cut = nullptr) {
    // Sizing and writing both get the name here, so the lengths counted when reserving are those
    // written later. When cut is given, it reports whether characters were dropped.
    return osta_compressed(joliet_name(ctx, named), max_file_identifier, cut);
}

// Rounds up to a multiple of 4, as ECMA-167 pads these descriptors. With its fixed part of 38
// bytes, the parent entry without a name takes (38 + 0 + 3) & ~3 = 40 bytes and a 5-byte
// identifier takes 44.
uint32_t fid_length(size_t identifier) {
    return static_cast<uint32_t>((sizeof(file_identifier_descriptor) + identifier + 3) & ~size_t{3});
}

// The directory's data: its parent's descriptor, then one per entry.
uint32_t directory_data_size(const image_context& ctx, dir_node* dir) {
    // The first descriptor is the parent's, which has an empty identifier. reserve_directories and
    // write_directory both rely on this sum, so the names and entries must not change between the
    // two.
    uint32_t size = fid_length(0);
    for_each_entry(ctx, dir,
                   [&](dir_item* named, dir_item*) { size += fid_length(identifier_of(ctx, named).size()); });
    return size;
}

uint32_t directory_unique_id(const image_context& ctx, const dir_node* dir) {
    // UDF gives the root the unique id 0. Other directories use the image sector of their file
    // entry, which no other entry shares, and files follow the same scheme.
    return dir == ctx.root_dir ? 0 : dir->self_item->udf_entry_sector;
}

// ---- "UDF volume recognition area" (ECMA-167 2/8.3) ----

void reserve_recognition(image_context& ctx, uint32_t) { ctx.image_extent += 3; }

// Each of the three descriptors fills one sector, and their order matters: the begin and end
// markers enclose the one that names the standard.
void emit_recognition(image_context& ctx, image_output& out) {
    std::vector<uint8_t> sectors(3 * block_size, 0);
    const char* ids[] = {"BEA01", "NSR02", "TEA01"};
    for (int i = 0; i < 3; ++i) {
        auto* vsd = reinterpret_cast<volume_structure_descriptor*>(&sectors[i * block_size]);
        vsd->structure_type = 0;
        // Copies the five letters without a NUL, as the field is exactly an identifier and the
        // version byte comes after it.
        std::memcpy(vsd->standard_identifier, ids[i], 5);
        vsd->structure_version = 1;
    }
    emit_sectors(ctx, out, sectors);
}

// ---- Padding to the fixed places ----

void pad_to(image_context& ctx, image_output& out, uint32_t offset) {
    // The offset counts from the start of the session, not of the image, just as in the sizing
    // step of the padding parts.
    uint32_t limit = ctx.new_session_sector + offset;
    // Nothing is written when the place is already reached or passed. The sizing step takes the
    // larger of the two positions for the same case, so both agree.
    if (ctx.written_extent >= limit) return;
    write_zero_sectors(out, limit - ctx.written_extent);
    ctx.written_extent = limit;
}

// ---- Volume descriptor sequences (3/8.4) ----

void fill_sequence(image_context& ctx, udf_state& udf, uint8_t* s, uint32_t first) {
    // Fills six blocks from s, which the caller hands over zeroed; first is the image sector of
    // the first one. Main and reserve sequence both come from here and differ in their tag
    // locations. The partition bounds and the integrity sector must already be set, so the sizing
    // steps, the end part's included, have to run before any writing.
    const std::string volume_id = volume_identifier(ctx);
    timestamp now = run_timestamp(ctx);

    auto& pvd = *reinterpret_cast<primary_volume_descriptor*>(s);
    pvd.volume_descriptor_sequence_number.set(0);
    pvd.primary_volume_descriptor_number.set(0);
    set_dstring(pvd.volume_identifier, ctx, volume_id);
    pvd.volume_sequence_number.set(1);
    pvd.maximum_volume_sequence_number.set(1);
    pvd.interchange_level.set(2);
    pvd.maximum_interchange_level.set(2);
    pvd.character_set_list.set(1);
    pvd.maximum_character_set_list.set(1);
    // This id is made when the main sequence is written, and the reserve sequence takes the stored
    // one, so both copies name the same volume set.
    set_dstring(pvd.volume_set_identifier, ctx, udf.volume_set_id);
    set_charspec(pvd.descriptor_character_set);
    set_charspec(pvd.explanatory_character_set);
    pvd.recording_date_and_time = now;
    set_implementation(pvd.implementation_identifier);
    seal(pvd, tag_id::primary_volume, first);

    auto& iuvd = *reinterpret_cast<implementation_use_volume_descriptor*>(s + block_size);
    iuvd.volume_descriptor_sequence_number.set(1);
    set_identifier(iuvd.implementation_identifier, 0, "*UDF LV Info", udf_revision);
    set_charspec(iuvd.lvi_charset);
    set_dstring(iuvd.logical_volume_identifier, ctx, volume_id);
    set_implementation(iuvd.implementation_id);
    seal(iuvd, tag_id::implementation_use_volume, first + 1);

    auto& pd = *reinterpret_cast<partition_descriptor*>(s + 2 * block_size);
    pd.volume_descriptor_sequence_number.set(2);
    pd.partition_flags.set(1);
    pd.partition_number.set(0);
    set_identifier(pd.partition_contents, 2, "+NSR02");
    pd.access_type.set(1);  // read only
    // An image sector. Block numbers inside the partition count from here, which is why the file
    // set, directories and file entries subtract partition_start.
    pd.partition_starting_location.set(udf.partition_start);
    pd.partition_length.set(udf.partition_end - udf.partition_start);
    set_implementation(pd.implementation_identifier);
    seal(pd, tag_id::partition, first + 2);

    auto& lvd = *reinterpret_cast<logical_volume_descriptor*>(s + 3 * block_size);
    lvd.volume_descriptor_sequence_number.set(3);
    set_charspec(lvd.descriptor_character_set);
    set_dstring(lvd.logical_volume_identifier, ctx, volume_id);
    lvd.logical_block_size.set(block_size);
    set_domain(lvd.domain_identifier);
    // The extent covers the file set descriptor and its terminator. Its location is left at zero,
    // which is right because the partition begins with the file set; anything placed before that
    // would need a location here.
    lvd.logical_volume_contents_use.extent_length.set(2 * block_size);
    lvd.map_table_length.set(sizeof lvd.partition_map);
    lvd.number_of_partition_maps.set(1);
    set_implementation(lvd.implementation_identifier);
    // Unlike the file set, the integrity sequence lies outside the partition and is given as an
    // image sector.
    lvd.integrity_sequence_extent.length.set(2 * block_size);
    lvd.integrity_sequence_extent.location.set(udf.integrity_sequence);
    lvd.partition_map.partition_map_type = 1;
    lvd.partition_map.partition_map_length = sizeof lvd.partition_map;
    lvd.partition_map.volume_sequence_number.set(1);
    lvd.partition_map.partition_number.set(0);
    seal(lvd, tag_id::logical_volume, first + 3);

    auto& usd = *reinterpret_cast<unallocated_space_descriptor*>(s + 4 * block_size);
    usd.volume_descriptor_sequence_number.set(4);
    // No free extents are listed, so the descriptor ends after its fixed part.
    usd.number_of_allocation_descriptors.set(0);
    seal(usd, tag_id::unallocated_space, first + 4);

    // The terminator is the sixth block; the other ten of the sixteen stay zero.
    auto& td = *reinterpret_cast<terminating_descriptor*>(s + 5 * block_size);
    seal(td, tag_id::terminating, first + 5);
}

// Used for the space reserved, the buffer written and the extent lengths in the anchors, which
// must agree.
constexpr uint32_t sequence_sectors = 16;

void emit_sequence(image_context& ctx, udf_state& udf, image_output& out) {
    std::vector<uint8_t> sectors(sequence_sectors * block_size, 0);
    // The tags carry the sector being written, so written_extent must by now equal the start noted
    // for this sequence in the sizing step.
    fill_sequence(ctx, udf, sectors.data(), ctx.written_extent);
    emit_sectors(ctx, out, sectors);
}

// UDF 2.2.2.5: the first 16 characters make the volume set unique: the
// creation time and the processor time used so far (0 on a fixed clock, so
// that a reproducible image stays so).
std::string make_volume_set_id(const image_context& ctx) {
    // Room for two numbers of eight hex digits and the NUL. The casts to 32 bits keep either
    // number from needing more: 0x65000000 seconds and no processor time give "6500000000000000".
    char text[17];
    auto seconds = static_cast<uint32_t>(run_time_stamp(ctx));
    auto micros = static_cast<uint32_t>(ctx.clock.processor_microseconds());
    std::snprintf(text, sizeof text, "%08X%08X", seconds, micros);
    return text;
}

// ---- Logical volume integrity sequence (3/8.4.2) ----

void emit_integrity(image_context& ctx, udf_state& udf, image_output& out) {
    std::vector<uint8_t> sectors(2 * block_size, 0);
    auto& lvid = *reinterpret_cast<logical_volume_integrity_descriptor*>(sectors.data());
    lvid.recording_date_and_time = run_timestamp(ctx);
    lvid.integrity_type.set(1);  // close
    // The next free unique id. Ids are the sectors of file entries, and those of files are
    // reserved after the directories, so the last one is the highest: with the last entry at
    // sector 1200 this is 1201.
    lvid.unique_id.set(uint64_t{udf.last_file_entry} + 1);
    lvid.number_of_partitions.set(1);
    // The implementation use is a 32-byte identifier, two 4-byte counts and three 2-byte
    // revisions: 32 + 8 + 6 = 46. A field added there changes this number.
    lvid.length_of_implementation_use.set(46);
    lvid.free_space_table.set(0);
    // Must be the same length as in the partition descriptor.
    lvid.size_table.set(udf.partition_end - udf.partition_start);
    set_implementation(lvid.implementation_id);
    // Both counts were taken while the sectors were reserved, as this part is written before the
    // directories and files themselves.
    lvid.number_of_files.set(udf.files);
    lvid.number_of_directories.set(udf.directories);
    lvid.minimum_udf_read_revision.set(udf_revision);
    lvid.minimum_udf_write_revision.set(udf_revision);
    lvid.maximum_udf_write_revision.set(udf_revision);
    seal(lvid, tag_id::logical_volume_integrity, ctx.written_extent);
    auto& td = *reinterpret_cast<terminating_descriptor*>(&sectors[block_size]);
    seal(td, tag_id::terminating, ctx.written_extent + 1);
    emit_sectors(ctx, out, sectors);
}

// ---- Anchors (3/10.2) ----

void fill_anchor(const udf_state& udf, uint8_t* sector, uint32_t location) {
    // The anchors at sector 256, at the end and in the end padding share these contents and differ
    // in the location sealed into the tag. Both extents are image sectors.
    auto& avdp = *reinterpret_cast<anchor_volume_descriptor_pointer*>(sector);
    avdp.main_volume_descriptor_sequence_extent.length.set(sequence_sectors * block_size);
    avdp.main_volume_descriptor_sequence_extent.location.set(udf.main_sequence);
    avdp.reserve_volume_descriptor_sequence_extent.length.set(sequence_sectors * block_size);
    avdp.reserve_volume_descriptor_sequence_extent.location.set(udf.reserve_sequence);
    seal(avdp, tag_id::anchor_volume_pointer, location);
}

void emit_anchor(image_context& ctx, udf_state& udf, image_output& out) {
    std::vector<uint8_t> sector(block_size, 0);
    fill_anchor(udf, sector.data(), ctx.written_extent);
    emit_sectors(ctx, out, sector);
}

// ---- File set (4/8.3) ----

void emit_file_set(image_context& ctx, udf_state& udf, image_output& out) {
    std::vector<uint8_t> sectors(2 * block_size, 0);
    auto& fsd = *reinterpret_cast<file_set_descriptor*>(sectors.data());
    const std::string volume_id = volume_identifier(ctx);
    fsd.recording_date_and_time = run_timestamp(ctx);
    fsd.interchange_level.set(3);
    fsd.maximum_interchange_level.set(3);
    fsd.character_set_list.set(1);
    fsd.maximum_character_set_list.set(1);
    set_charspec(fsd.logical_volume_identifier_character_set);
    set_dstring(fsd.logical_volume_identifier, ctx, volume_id);
    set_charspec(fsd.file_set_character_set);
    set_dstring(fsd.file_set_identifier, ctx, volume_id);
    fsd.root_directory_icb.extent_length.set(block_size);
    // Turns the image sector of the root's file entry into a block of the partition: with the
    // partition at sector 257 and the entry at 259, it is block 2, right after the file set and
    // its terminator.
    if (ctx.root_dir && ctx.root_dir->self_item)
        fsd.root_directory_icb.extent_location.logical_block_number.set(
            ctx.root_dir->self_item->udf_entry_sector - udf.partition_start);
    set_domain(fsd.domain_identifier);
    // Tags inside the partition count from its start, so these two blocks are 0 and 1, where the
    // volume descriptors before it use image sectors.
    seal(fsd, tag_id::file_set, 0);
    auto& td = *reinterpret_cast<terminating_descriptor*>(&sectors[block_size]);
    seal(td, tag_id::terminating, 1);
    emit_sectors(ctx, out, sectors);
}

// ---- "UDF directory tree" ----

void reserve_directories(image_context& ctx, udf_state& udf) {
    // Starting from zero keeps the count right if sizes are worked out more than once.
    udf.directories = 0;
    if (!ctx.root_dir) return;
    walk_directories(ctx, ctx.root_dir, [&](dir_node* d) {
        // The sector is kept in the directory's own entry, and parents, children and the file set
        // look it up there, so a directory without one cannot be recorded.
        if (!d->self_item) fatal(-1, "Fatal goof - directory has amnesia\n");
        d->self_item->udf_entry_sector = ctx.image_extent;
        // One block for the file entry, then the data directly behind it. write_directory counts
        // on that layout when it sets its data block to location + 1.
        ctx.image_extent += 1 + sectors_of(directory_data_size(ctx, d));
        ++udf.directories;
    });
}

// A link count is the number of identifiers that refer to the directory:
// the one in its parent and the parent entry of every subdirectory.
uint32_t directory_link_count(const image_context& ctx, dir_node* dir) {
    // Starts with the identifier in the parent and adds one for each shown subdirectory, whose
    // parent descriptor points back here.
    uint32_t count = 1;
    for_each_entry(ctx, dir, [&](dir_item*, dir_item* e) { count += e->is_directory_record(); });
    return count;
}

// What a field of the bridge cannot hold ends the run here, before the
// output is opened: an identifier cut to fit that then equals another in its
// directory, a directory with more subdirectories than a link count counts,
// a file too large for the descriptors one file entry holds, data before the
// partition (a previous session's), which no block number reaches.
void check_directories(image_context& ctx, udf_state& udf) {
    if (!ctx.root_dir) return;
    walk_directories(ctx, ctx.root_dir, [&](dir_node* d) {
        // The link count field has 16 bits. 65534 subdirectories give 65535 and fit; one more
        // gives 65536 and does not.
        if (directory_link_count(ctx, d) > 0xFFFF)
            fatal(-1, "Too many subdirectories in %s for a UDF link count (at most 65534)\n",
                  d->whole_name.empty() ? "/" : d->whole_name.c_str());
        std::unordered_map<std::string, const dir_item*> cut_names;
        bool any_cut = false;
        for_each_entry(ctx, d, [&](dir_item* named, dir_item* e) {
            // The same limit as in build_file_entry, whose result the writing code does not look
            // at, so the two must stay in step. With 2048-byte blocks, the 176-byte file entry
            // leaves 1872 bytes, enough for 234 descriptors of 8 bytes.
            if (!e->is_directory_record() &&
                allocation_descriptor_count(static_cast<uint64_t>(e->data_size)) >
                    (block_size - sizeof(file_entry)) / sizeof(short_ad))
                fatal(-1, "File %s is too large for a UDF file entry\n", e->whole_name().c_str());
            // Empty files are let through, since they get no allocation descriptor and their
            // recorded location is not used.
            if (!e->is_directory_record() && e->data_size > 0 &&
                e->iso_record.header.extent_location.get() < udf.partition_start)
                fatal(
                    -1,
                    "File %s lies before the UDF partition; -udf cannot record a previous session's files\n",
                    e->whole_name().c_str());
            bool cut = false;
            identifier_of(ctx, named, &cut);
            if (cut) {
                any_cut = true;
                message("Warning: the UDF name of %s is cut to fit 255 bytes\n", named->whole_name().c_str());
            }
        });
        // Names are compared only when a cut happened, which spares the other directories the map.
        if (!any_cut) return;
        // This pass takes in uncut names too, as a cut name can also equal one that fitted.
        for_each_entry(ctx, d, [&](dir_item* named, dir_item*) {
            // A failed emplace leaves the first holder of the name in place, so the message can
            // show both entries.
            auto [it, inserted] = cut_names.emplace(identifier_of(ctx, named), named);
            if (!inserted)
                fatal(-1, "Error: %s and %s have the same UDF name\n", it->second->whole_name().c_str(),
                      named->whole_name().c_str());
        });
    });
}

// 4/14.4: one file identifier descriptor at offset within the directory
// data; returns its length.
uint32_t put_identifier(uint8_t* data, uint32_t offset, uint32_t data_block, const std::string& identifier,
                        uint8_t characteristics, uint32_t icb_block, uint32_t unique_id) {
    // The data must be zeroed beforehand, because the padding after the identifier is not written
    // here. The descriptor may run over a block boundary.
    auto* fid = reinterpret_cast<file_identifier_descriptor*>(data + offset);
    uint32_t length = fid_length(identifier.size());
    fid->file_version_number.set(1);
    fid->file_characteristics = characteristics;
    // Fits one byte because identifier_of limits the length; the parent entry has 0.
    fid->length_of_file_identifier = static_cast<uint8_t>(identifier.size());
    fid->icb.extent_length.set(block_size);
    fid->icb.extent_location.logical_block_number.set(icb_block);
    fid->icb.udf_unique_id.set(unique_id);
    fid->length_of_implementation_use.set(0);
    std::memcpy(data + offset + sizeof *fid, identifier.data(), identifier.size());
    // The tag names the block in which the descriptor starts: with 2048-byte blocks, offset 2040
    // gives data_block itself and offset 2080 the block after it. The length includes the padding,
    // and the identifier must be in place before sealing.
    seal_tag(data + offset, length, tag_id::file_identifier, data_block + offset / block_size);
    return length;
}

void write_directory(image_context& ctx, udf_state& udf, dir_node* dir, image_output& out) {
    uint32_t p = udf.partition_start;
    uint32_t size = directory_data_size(ctx, dir);
    // The first block takes the file entry and the rest the data. Zero filling supplies the
    // padding of the identifiers and of the last block.
    std::vector<uint8_t> sectors((1 + size_t{sectors_of(size)}) * block_size, 0);
    // Taken from the write position, this must come out as the sector reserved for the directory
    // less the partition start, since parents and children point there.
    uint32_t location = ctx.written_extent - p;
    uint8_t* data = &sectors[block_size];
    uint32_t data_block = location + 1;

    // The parent in the Joliet view, so that a relocated directory leads back to the place where
    // it is shown.
    dir_node* parent = joliet_parent(ctx, dir);
    uint32_t offset =
        put_identifier(data, 0, data_block, {}, characteristic_directory | characteristic_parent,
                       parent->self_item->udf_entry_sector - p, directory_unique_id(ctx, parent));
    // Counts as directory_link_count does, but in the same pass as the identifiers; a change to
    // one is needed in the other.
    uint32_t links = 1;
    for_each_entry(ctx, dir, [&](dir_item* named, dir_item* e) {
        bool directory = e->is_directory_record();
        links += directory;
        // The name comes from the entry in this directory, the block and id from the entry shown.
        // The offsets add up to the size worked out above, which is what keeps the writes inside
        // the buffer.
        offset += put_identifier(data, offset, data_block, identifier_of(ctx, named),
                                 directory ? characteristic_directory : 0, e->udf_entry_sector - p,
                                 e->udf_entry_sector);
    });
    file_entry_fields f;
    f.location = location;
    f.data_block = data_block;
    f.size = size;
    f.date7 = dir->self_item->iso_record.header.recording_date;
    f.directory = true;
    f.link_count = links;
    f.unique_id = directory_unique_id(ctx, dir);
    build_file_entry(sectors.data(), f);
    emit_sectors(ctx, out, sectors);
}

void emit_directories(image_context& ctx, udf_state& udf, image_output& out) {
    if (!ctx.root_dir) return;
    // The walk is the one reserve_directories made, so each directory lands on the sector it was
    // given.
    walk_directories(ctx, ctx.root_dir, [&](dir_node* d) { write_directory(ctx, udf, d, out); });
}

// ---- "UDF file entries" ----

template <typename Visit>
void for_each_file(const image_context& ctx, Visit&& visit) {
    if (!ctx.root_dir) return;
    walk_directories(ctx, ctx.root_dir, [&](dir_node* d) {
        for_each_entry(ctx, d, [&](dir_item* named, dir_item* e) {
            // Directories, reached directly or through a placeholder, are left out because
            // write_directory gives them their file entries.
            if (!(named->item_flags & ITEM_RELOC_PLACEHOLDER) && !e->is_directory_record()) visit(e);
        });
    });
}

// One sector per file, handed out in walk order; emit_file_entries writes in the same order and
// depends on it.
void reserve_file_entries(image_context& ctx, udf_state& udf) {
    udf.files = 0;
    for_each_file(ctx, [&](dir_item* e) {
        e->udf_entry_sector = ctx.image_extent++;
        ++udf.files;
    });
    // Without files this is the last sector reserved before this part, so the next unique id still
    // lies above those of the directories.
    udf.last_file_entry = ctx.image_extent - 1;
}

void emit_file_entries(image_context& ctx, udf_state& udf, image_output& out) {
    // Written in batches: one write per entry would cost a call per file.
    constexpr size_t batch = 256;
    std::vector<uint8_t> sectors;
    sectors.reserve(batch * block_size);
    auto flush = [&] {
        // emit_sectors advances the write position, and clear keeps the memory for the next batch.
        emit_sectors(ctx, out, sectors);
        sectors.clear();
    };
    uint32_t p = udf.partition_start;
    for_each_file(ctx, [&](dir_item* e) {
        size_t at = sectors.size();
        sectors.resize(at + block_size, 0);
        file_entry_fields f;
        f.location = e->udf_entry_sector - p;
        // The file data is not copied: the ISO 9660 extent, an image sector, becomes a partition
        // block. For an empty file the difference may be meaningless, but build_file_entry then
        // writes no descriptor that would use it.
        f.data_block = e->iso_record.header.extent_location.get() - p;
        f.size = static_cast<uint64_t>(e->data_size);
        f.date7 = e->iso_record.header.recording_date;
        f.unique_id = e->udf_entry_sector;
        build_file_entry(&sectors[at], f);
        if (sectors.size() == batch * block_size) flush();
    });
    // Writes the last, partly filled batch; if the files came out at a multiple of 256, the buffer
    // is empty and nothing happens.
    flush();
}

}  // namespace

// The input is two bytes per character, high byte first. The output is the compression byte, 8 or
// 16, followed by one or two bytes for each character kept.
std::string osta_compressed(const std::string& ucs2, size_t room, bool* cut) {
    size_t chars = ucs2.size() / 2;
    bool wide = false;
    // One character with a high byte makes the whole text wide, even if that character is later
    // cut off.
    for (size_t i = 0; i < chars; ++i) wide |= ucs2[2 * i] != 0;
    // One byte of the room goes to the compression byte. A room of 255 holds 254 narrow or 127
    // wide characters; a room of 31 holds 30 or 15. With no room nothing is kept, but the
    // compression byte is still returned.
    size_t fit = room == 0 ? 0 : wide ? (room - 1) / 2 : room - 1;
    size_t kept = std::min(chars, fit);
    if (cut) *cut = kept < chars;
    std::string out(1, static_cast<char>(wide ? 16 : 8));
    for (size_t i = 0; i < kept; ++i) {
        if (wide) out += ucs2[2 * i];
        out += ucs2[2 * i + 1];
    }
    return out;
}

// Takes the 7-byte ISO 9660 date: years since 1900 up to seconds, then the zone as a signed number
// of quarter hours. The fractions of a second stay zero.
timestamp udf_timestamp(const uint8_t* date7) {
    timestamp t{};
    int zone_minutes = static_cast<int8_t>(date7[6]) * 15;
    // The type, local time, sits above a 12-bit signed offset in minutes. One hour east is 4
    // quarters, 60 minutes, 0x103C; five hours west is -20 quarters, -300 minutes, 0x1ED4. The
    // mask keeps the sign bits of a negative offset out of the type.
    t.type_and_timezone.set(0x1000 | (static_cast<uint32_t>(zone_minutes) & 0x0FFF));
    t.year.set(1900u + date7[0]);
    t.month = date7[1];
    t.day = date7[2];
    t.hour = date7[3];
    t.minute = date7[4];
    t.second = date7[5];
    return t;
}

uint64_t allocation_descriptor_count(uint64_t size) {
    // Rounds up, so a size of exactly max_extent_length needs one descriptor and one byte more
    // needs two. An empty file needs none.
    return (size + max_extent_length - 1) / max_extent_length;
}

// Fills one block with a file entry and its allocation descriptors. A file that needs more
// descriptors than fit returns false with the block untouched, because the test comes before the
// clearing.
bool build_file_entry(uint8_t* block, const file_entry_fields& f) {
    uint64_t descriptors = allocation_descriptor_count(f.size);
    size_t length = sizeof(file_entry) + descriptors * sizeof(short_ad);
    if (length > block_size) return false;
    std::memset(block, 0, block_size);
    auto& fe = *reinterpret_cast<file_entry*>(block);
    fe.icb.prior_recorded_number_of_direct_entries.set(0);
    fe.icb.strategy_type.set(4);
    fe.icb.strategy_parameter.set(0);
    fe.icb.maximum_number_of_entries.set(1);
    fe.icb.file_type = f.directory ? file_type_directory : file_type_file;
    // Short allocation descriptors, not relocatable, archive, contiguous.
    fe.icb.flags.set(0x0230);
    // In UDF this value, for owner and group alike, says that none is specified.
    fe.uid.set(0xFFFFFFFF);
    fe.gid.set(0xFFFFFFFF);
    // 4/14.9.5: read (and search) for owner, group and others.
    fe.permissions.set(f.directory ? 0x14A5 : 0x1084);
    fe.file_link_count.set(f.link_count);
    fe.information_length.set(f.size);
    fe.logical_blocks_recorded.set((f.size + block_size - 1) / block_size);
    // Without a date the three times stay zero from the clearing above.
    if (f.date7) {
        timestamp t = udf_timestamp(f.date7);
        fe.access_time = fe.modification_time = fe.attribute_time = t;
    }
    fe.checkpoint.set(1);
    set_implementation(fe.implementation_identifier);
    fe.unique_id.set(f.unique_id);
    fe.length_of_extended_attributes.set(0);
    fe.length_of_allocation_descriptors.set(static_cast<uint32_t>(descriptors * sizeof(short_ad)));
    uint64_t remaining = f.size;
    uint32_t position = f.data_block;
    // The descriptors start right behind the fixed part because there are no extended attributes;
    // a nonzero length of those would have to move this pointer.
    auto* ad = reinterpret_cast<short_ad*>(block + sizeof(file_entry));
    // Runs once for each descriptor counted at the top, so the length test there also bounds these
    // writes.
    for (; remaining > 0; ++ad) {
        auto piece = static_cast<uint32_t>(std::min<uint64_t>(remaining, max_extent_length));
        ad->extent_length.set(piece);
        ad->extent_position.set(position);
        // The division is exact for each piece but the last as long as max_extent_length is a
        // multiple of block_size; otherwise the following extents would start too early.
        position += piece / block_size;
        remaining -= piece;
    }
    // Seals the fixed part and the descriptors in use, not the zero rest of the block. The
    // location is a partition block.
    seal_tag(block, length, tag_id::file_entry, f.location);
    return true;
}

// The callbacks of a part reserve its sectors, optionally check, and write it. What a part
// reserves must equal what it writes, or the sectors recorded elsewhere go wrong.
out_fragment udf_recognition_part(udf_state&) {
    return {reserve_recognition, nullptr, emit_recognition, "UDF volume recognition area"};
}

// The order of the parts is the layout. In a session at sector 0 that has not passed sector 32,
// the sequences start at 32 and 48, integrity at 64, the anchor is at 256 and the partition starts
// at 257. The callbacks hold udf by reference, so it must outlive the parts.
std::vector<out_fragment> udf_volume_parts(udf_state& udf) {
    std::vector<out_fragment> parts;
    parts.push_back({[](image_context& ctx, uint32_t) {
                         ctx.image_extent = std::max(ctx.image_extent, ctx.new_session_sector + 32);
                     },
                     nullptr, [](image_context& ctx, image_output& out) { pad_to(ctx, out, 32); },
                     "UDF pad to sector 32"});
    parts.push_back({[&udf](image_context& ctx, uint32_t start) {
                         udf.main_sequence = start;
                         ctx.image_extent += sequence_sectors;
                     },
                     nullptr,
                     [&udf](image_context& ctx, image_output& out) {
                         // Has to happen before emit_sequence, and in this part alone: making the
                         // id again for the reserve sequence could give another processor time and
                         // so another id.
                         udf.volume_set_id = make_volume_set_id(ctx);
                         emit_sequence(ctx, udf, out);
                     },
                     "UDF main seq"});
    parts.push_back({[&udf](image_context& ctx, uint32_t start) {
                         udf.reserve_sequence = start;
                         ctx.image_extent += sequence_sectors;
                     },
                     nullptr, [&udf](image_context& ctx, image_output& out) { emit_sequence(ctx, udf, out); },
                     "UDF second seq"});
    parts.push_back({[&udf](image_context& ctx, uint32_t start) {
                         udf.integrity_sequence = start;
                         ctx.image_extent += 2;
                     },
                     nullptr,
                     [&udf](image_context& ctx, image_output& out) { emit_integrity(ctx, udf, out); },
                     "UDF integ seq"});
    // Fixes the next part at sector 256 of the session, one of the places where readers look for
    // an anchor.
    parts.push_back({[](image_context& ctx, uint32_t) {
                         ctx.image_extent = std::max(ctx.image_extent, ctx.new_session_sector + 256);
                     },
                     nullptr, [](image_context& ctx, image_output& out) { pad_to(ctx, out, 256); },
                     "UDF pad to sector 256"});
    parts.push_back({[](image_context& ctx, uint32_t) { ctx.image_extent += 1; }, nullptr,
                     [&udf](image_context& ctx, image_output& out) { emit_anchor(ctx, udf, out); },
                     "UDF Anchor volume"});
    // The partition begins here, so file set blocks 0 and 1 match the zero location left in the
    // logical volume descriptor.
    parts.push_back({[&udf](image_context& ctx, uint32_t start) {
                         udf.partition_start = start;
                         ctx.image_extent += 2;
                     },
                     nullptr, [&udf](image_context& ctx, image_output& out) { emit_file_set(ctx, udf, out); },
                     "UDF file set"});
    // The check comes after sizing because it compares data locations with partition_start, which
    // the file set part has set by then.
    parts.push_back({[&udf](image_context& ctx, uint32_t) { reserve_directories(ctx, udf); },
                     [&udf](image_context& ctx) { check_directories(ctx, udf); },
                     [&udf](image_context& ctx, image_output& out) { emit_directories(ctx, udf, out); },
                     "UDF directory tree"});
    // Follows the directory tree so that file ids lie above directory ids, which the next free id
    // in the integrity descriptor relies on.
    parts.push_back({[&udf](image_context& ctx, uint32_t) { reserve_file_entries(ctx, udf); }, nullptr,
                     [&udf](image_context& ctx, image_output& out) { emit_file_entries(ctx, udf, out); },
                     "UDF file entries"});
    return parts;
}

void fill_udf_anchor(const udf_state& udf, uint8_t* sector, uint32_t location) {
    fill_anchor(udf, sector, location);
}

out_fragment udf_end_anchor_part(udf_state& udf) {
    // The end is noted before the anchor's own sector is added, so this anchor lies just outside
    // the partition.
    return {[&udf](image_context& ctx, uint32_t) {
                udf.partition_end = ctx.image_extent;
                ctx.image_extent += 1;
            },
            nullptr, [&udf](image_context& ctx, image_output& out) { emit_anchor(ctx, udf, out); },
            "UDF Anchor end volume"};
}

// With padding on, the partition takes in the closing anchor, and the
// padding is anchors, so that the last sector of the image holds one
// (3/8.4.2.1) wherever a reader takes the end to be.
out_fragment udf_pad_end_part(udf_state& udf) {
    // Sets partition_end anew, so when udf_end_anchor_part has been sized before it, this later
    // value is the one recorded.
    return {[&udf](image_context& ctx, uint32_t) {
                udf.partition_end = ctx.image_extent;
                // The first form adds 16 to 31 sectors and ends on a multiple of 16: an end of
                // 1008 gives 1024, and 1001 gives 1024 as well. The other adds a fixed 150.
                if (ctx.settings.sparc_boot)
                    ctx.image_extent = (udf.partition_end + 31) / 16 * 16;
                else
                    ctx.image_extent = udf.partition_end + 150;
                udf.pad_end = ctx.image_extent;
            },
            nullptr,
            [&udf](image_context& ctx, image_output& out) {
                std::vector<uint8_t> sectors;
                // Counts the sectors already in the buffer, as written_extent does not move until
                // the single write at the end. If the position is already at pad_end, nothing is
                // added.
                while (ctx.written_extent + sectors.size() / block_size < udf.pad_end) {
                    size_t at = sectors.size();
                    sectors.resize(at + block_size, 0);
                    // Each copy is sealed with its own sector, since an anchor whose tag names
                    // another place would not be accepted there.
                    fill_anchor(udf, &sectors[at],
                                ctx.written_extent + static_cast<uint32_t>(at / block_size));
                }
                emit_sectors(ctx, out, sectors);
            },
            "UDF Pad end"};
}

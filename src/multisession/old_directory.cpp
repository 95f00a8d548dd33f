// Reads one directory of the previous session into old entries: each record
// checked by the format layer's directory parser, its Rock Ridge name taken
// from NM entries across CE areas, long names from an old translation table,
// files recorded in several extents joined again, and the old-name check.
#include "multisession/old_directory.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/diag.h"
#include "base/settings.h"
#include "format/iso_reader.h"
#include "format/susp.h"
#include "image/context.h"
#include "multisession/session.h"
#include "tree/name.h"
#include "tree/node.h"

namespace {

constexpr uint32_t sector_bytes = iso9660::sector_size;
// RRIP 1.12 allows as many CE areas as a record needs; no real record needs
// more than Linux follows.
constexpr uint32_t max_continuation_areas = iso9660::max_continuation_areas;
// A Rock Ridge name longer than this is no name a file system gave.
constexpr size_t max_rr_name = 1023;
// An old translation table is read into memory whole.
constexpr uint32_t max_table_bytes = 64u << 20;

void dump_bytes(const char* label, std::span<const uint8_t> bytes) {
    std::string hex = label, text = label;
    text += ' ';
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, " %02X", b);
        hex += buf;
        text += std::isprint(b) ? static_cast<char>(b) : '.';
    }
    message("%s\n", hex.c_str());
    message("%s\n", text.c_str());
}

// The entry's record as it was read: the fixed part and the identifier.
std::vector<uint8_t> record_bytes(const dir_item* item) {
    const auto& record = item->iso_record;
    std::vector<uint8_t> bytes(sizeof record.header + record.header.file_id_length);
    record.header.write(bytes.data());
    record.name.copy_to(bytes.data() + sizeof record.header, record.header.file_id_length);
    return bytes;
}

// The start of a System Use walk: past a leading CD-ROM XA record; an area
// whose first entry has a zero length is corrupt and ends the run.
size_t su_area_start(multisession_state& ms, std::span<const uint8_t> su, const dir_item* item) {
    size_t at = 0;
    if (su.size() > 13 && su[6] == 'X' && su[7] == 'A' && su[9] == 0) {
        at = sizeof(cdxa::xa_record);
        if (!ms.xa_reported) {
            warn(-1, "Found XA directory extension record.\n");
            ms.xa_reported = true;
        }
    } else if (su.size() > 13 && su[2] == 0) {
        if (item) {
            dump_bytes("ISOREC:", record_bytes(item));
            dump_bytes("XA REC:", su);
        }
        if (!ms.rock_ridge_off) {
            message("Disabling RR / XA / AA.\n");
            ms.rock_ridge_off = true;
        }
        if (item)
            message("Problems with old ISO directory entry for file: '%s'.\n", item->iso_record.name_text());
        message("Illegal extended directory attributes found (bad XA disk?).\n");
        fatal(-1, "Try again using the -no-rr option.\n");
    }
    if (su.size() - at > 3 && su[at + 3] != 1 && su[at + 3] != 2)
        dump_bytes("BAD RR ATTRIBUTES:", su.subspan(at));
    return at;
}

// The bytes of one continuation area (SUSP 1.12 5.1): a CE names a piece of
// one sector.
std::span<const uint8_t> continuation_area(multisession_state& ms, const susp::ce_entry& ce,
                                           const std::string& where) {
    uint32_t block = ce.block.get(), offset = ce.offset.get(), length = ce.length.get();
    if (offset >= sector_bytes || length > sector_bytes - offset)
        damaged_session(where, "a CE entry names bytes outside sector " + std::to_string(block));
    std::optional<uint64_t> sectors = ms.source->sector_count();
    if (sectors && block >= *sectors)
        damaged_session(where,
                        "a CE entry names sector " + std::to_string(block) + " beyond the medium's end");
    if (ms.cached_sector != block) {
        ms.cached_bytes = read_old_sectors(ms, block, 1);
        ms.cached_sector = block;
    }
    return std::span<const uint8_t>(ms.cached_bytes).subspan(offset, length);
}

std::string_view up_to(std::string_view name, char c, bool last) {
    size_t at = last ? name.rfind(c) : name.find(c);
    return at == std::string_view::npos ? name : name.substr(0, at);
}

bool usable_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name.size() <= max_rr_name;
}

// The Rock Ridge name of an old entry (RRIP 1.12 4.1.4): the NM pieces in
// order while each says CONTINUE. Empty when the entry has none.
std::string rock_ridge_name(multisession_state& ms, const dir_item* item, const std::string& where) {
    std::string name;
    bool found = false, complete = false;
    walk_old_system_use(ms, item->su_data, item, where, [&](std::span<const uint8_t> e) {
        if (!rr_version_ok(e))
            fatal(-1, "Cannot parse Rock Ridge attributes for '%s'.\n", item->iso_record.name_text());
        if (e[0] == 'N' && e[1] == 'M' && e.size() >= sizeof(rrip::nm_entry)) {
            name.append(reinterpret_cast<const char*>(e.data()) + sizeof(rrip::nm_entry),
                        e.size() - sizeof(rrip::nm_entry));
            found = true;
            if (name.size() > max_rr_name)
                damaged_session(where, "an NM name of more than " + std::to_string(max_rr_name) + " bytes");
            complete = !(e[offsetof(rrip::nm_entry, flags)] & rrip::NM_CONTINUE);
        }
        return !complete;
    });
    return found ? name : std::string();
}

// Brings the continuation areas of an old entry into its System Use bytes,
// each area behind the CE that leads to it (the form the directory writer
// aims anew): readers refuse CE areas that lie behind the directory they
// read, so the new session carries its own copy.
void gather_continuation_areas(multisession_state& ms, dir_item* item, const std::string& where) {
    // Nearly every entry has no CE: a look for one, which copies nothing,
    // spares them the gathering (and its checks run once, here).
    bool continued = false;
    walk_old_system_use(ms, item->su_data, item, where, [&](std::span<const uint8_t> e) {
        continued = e[0] == 'C' && e[1] == 'E';
        return !continued;
    });
    if (!continued) return;
    std::vector<std::vector<uint8_t>> areas(1);
    std::span<const uint8_t> own(item->su_data);
    walk_old_system_use(
        ms, own.subspan(xa_record_skip(item->su_data)), item, where,
        [&](std::span<const uint8_t> e) {
            if (ms.walk_area >= areas.size()) areas.resize(ms.walk_area + 1);
            if (!(e[0] == 'C' && e[1] == 'E'))
                areas[ms.walk_area].insert(areas[ms.walk_area].end(), e.begin(), e.end());
            return true;
        },
        false);
    // A CE of an area whose continuation has no entries is dropped.
    while (areas.size() > 1 && areas.back().empty()) areas.pop_back();
    std::vector<uint8_t> su(item->su_data.begin(), item->su_data.begin() + xa_record_skip(item->su_data));
    uint32_t main_size = 0;
    for (size_t i = 0; i < areas.size(); ++i) {
        su.insert(su.end(), areas[i].begin(), areas[i].end());
        if (i + 1 < areas.size()) {
            susp::ce_entry ce{};
            ce.header = {{'C', 'E'}, sizeof ce, 1};
            ce.length.set(static_cast<uint32_t>(areas[i + 1].size()));
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&ce);
            su.insert(su.end(), bytes, bytes + sizeof ce);
        }
        if (i == 0) main_size = static_cast<uint32_t>(su.size());
    }
    item->su_data = std::move(su);
    item->su_size = main_size;
    item->su_total_size = static_cast<uint32_t>(item->su_data.size());
}

// Joins the records of a file recorded in several extents (ECMA-119 6.5.1)
// into its first entry; the writer records it again as one run of sectors,
// so the extents must follow each other.
struct multi_extent_join {
    dir_item* open = nullptr;
    uint64_t next_sector = 0;

    // Whether the record goes into the open entry.
    bool take(const iso9660::directory_record_view& e, const std::string& where) {
        if (!open) return false;
        uint32_t extent = e.header.extent_location.get(), size = e.header.data_length.get();
        if (e.file_id !=
                std::string_view(open->iso_record.name_text(), open->iso_record.header.file_id_length) ||
            extent != next_sector)
            damaged_session(where, "file '" + std::string(open->iso_record.name_text()) +
                                       "' is recorded in extents that do not follow each other");
        open->data_size += size;
        next_sector = extent + uint64_t{size} / sector_bytes;
        if (!e.header.has(iso9660::file_flag::multi_extent)) close();
        return true;
    }
    void start(dir_item* item, const iso9660::directory_record_view& e, const std::string& where) {
        if (!e.header.has(iso9660::file_flag::multi_extent) || e.header.is_directory()) return;
        uint32_t size = e.header.data_length.get();
        if (size % sector_bytes != 0)
            damaged_session(where,
                            "file '" + std::string(e.file_id) + "' has an extent that is not whole sectors");
        open = item;
        next_sector = e.header.extent_location.get() + uint64_t{size} / sector_bytes;
    }
    void close() {
        if (!open) return;
        auto& h = open->iso_record.header;
        h.file_flags &= static_cast<uint8_t>(~static_cast<uint8_t>(iso9660::file_flag::multi_extent));
        if (open->data_size <= multi_extent::single_limit)
            h.data_length.set(static_cast<uint32_t>(open->data_size));
        open = nullptr;
    }
};

// ECMA-119 names are compared as the record holds them.
void old_name_check(image_context& ctx, dir_item* item) {
    std::string old(up_to(item->iso_name(), ';', true));
    map_iso_name(ctx, old, item, item->is_directory_record());
    item->name_priority = PRIORITY_PREV_SESSION;
    std::string_view mapped = up_to(item->iso_record.name_text(), ';', true);
    if (mapped != old) {
        warn(-1, "Old session has illegal name '%.*s' length %d\n", static_cast<int>(old.size()), old.c_str(),
             static_cast<int>(old.size()));
        warn(-1, "New session will use    name '%s'\n", item->iso_record.name_text());
    }
}

void read_translation_table(multisession_state& ms, old_directory& dir,
                            const std::vector<std::string_view>& iso_names, uint32_t extent, uint32_t length,
                            const std::string& where) {
    if (length > max_table_bytes)
        damaged_session(where, "its translation table of " + std::to_string(length) + " bytes is too large");
    std::vector<uint8_t> bytes = read_old_sectors(ms, extent, (length + sector_bytes - 1) / sector_bytes);
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), length);

    // The first entry in record order of each ISO name.
    std::unordered_map<std::string_view, size_t> by_name;
    for (size_t i = iso_names.size(); i-- > 0;)
        if (dir.entries[i]) by_name[iso_names[i]] = i;

    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(std::string_view("\n\0", 2), at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() < 3) continue;
        std::string_view token = line.substr(2);
        token = token.substr(0, token.find(' '));
        auto found = by_name.find(token);
        if (found == by_name.end()) continue;
        size_t blank = 2 + token.size();
        if (blank >= line.size() || line[blank] != ' ') continue;
        size_t tab = line.find('\t', blank + 1);
        if (tab == std::string_view::npos) continue;
        std::string_view long_name = line.substr(tab + 1);
        if (long_name.empty()) continue;
        dir_item* item = dir.entries[found->second];
        item->set_table_line(std::string(1, line[0]) + "\t" + std::string(long_name) + "\n");
        if (!item->name_from_rr && usable_name(long_name)) item->name = long_name;
    }
}

}  // namespace

void damaged_session(const std::string& path, const std::string& what) {
    warn(-1, "Previous session directory '%s' is damaged: %s.\n", path.empty() ? "/" : path.c_str(),
         what.c_str());
    fatal(-1, "Cannot merge previous session.\n");
}

bool rr_version_ok(std::span<const uint8_t> entry) {
    if (entry[3] == 1 || entry[3] == 2) return true;
    message("**BAD RRVERSION (%d) for %c%c\n", entry[3], entry[0], entry[1]);
    return false;
}

std::vector<uint8_t> read_old_sectors(multisession_state& ms, uint64_t sector, uint32_t count) {
    std::vector<uint8_t> bytes(size_t{count} * sector_bytes);
    if (count) ms.source->read_sectors(sector, bytes);
    return bytes;
}

void walk_old_system_use(multisession_state& ms, std::span<const uint8_t> su, const dir_item* item,
                         const std::string& where, const su_visit& visit, bool start_checks) {
    std::span<const uint8_t> area = start_checks ? su.subspan(su_area_start(ms, su, item)) : su;
    // Areas gathered into the entry's bytes follow each other there.
    bool gathered = item && item->su_size != item->su_total_size;
    for (uint32_t areas = 0;; ++areas) {
        ms.walk_area = areas;
        std::optional<susp::ce_entry> next;
        size_t at = 0;
        while (area.size() - at >= sizeof(susp::entry_header)) {
            std::span<const uint8_t> e = area.subspan(at);
            uint8_t length = e[offsetof(susp::entry_header, length)];
            // A length that cannot hold the header, or runs past the area,
            // ends the area's entries.
            if (length < sizeof(susp::entry_header) || length > e.size()) break;
            e = e.first(length);
            if (e[0] == 'S' && e[1] == 'T') return;
            if (e[0] == 'C' && e[1] == 'E' && length >= sizeof(susp::ce_entry) && !next && !gathered) {
                susp::ce_entry ce;
                std::memcpy(&ce, e.data(), sizeof ce);
                next = ce;
            }
            if (!visit(e)) return;
            at += length;
        }
        if (!next) return;
        if (areas >= max_continuation_areas)
            damaged_session(where, "an entry has more than " + std::to_string(max_continuation_areas) +
                                       " continuation areas");
        area = continuation_area(ms, *next, where);
    }
}

old_directory read_old_directory(image_context& ctx, multisession_state& ms,
                                 const iso9660::directory_record_header& record, const std::string& path) {
    const run_settings& settings = ctx.settings;
    old_directory dir;
    uint32_t extent = record.extent_location.get(), size = record.data_length.get();
    if (size == 0) return dir;
    if (size > iso9660::max_extent_bytes)
        damaged_session(path, "its size of " + std::to_string(size) + " bytes is beyond any directory");
    uint32_t sectors = (size + sector_bytes - 1) / sector_bytes;

    std::optional<uint64_t> medium = ms.source->sector_count();
    if (medium && uint64_t{extent} + sectors > *medium)
        damaged_session(path, "its sectors " + std::to_string(extent) + " to " +
                                  std::to_string(uint64_t{extent} + sectors - 1) +
                                  " lie beyond the end of the medium at " + std::to_string(*medium));
    // A directory that shares sectors with one read before: itself, an
    // ancestor, or a web of records that would never end.
    auto after = ms.directories_read.upper_bound(extent);
    if (after != ms.directories_read.end() && after->first < uint64_t{extent} + sectors)
        damaged_session(path, "it shares sectors with directory '" + after->second.second + "'");
    if (after != ms.directories_read.begin()) {
        auto before = std::prev(after);
        if (before->second.first > extent)
            damaged_session(path, "it shares sectors with directory '" + before->second.second + "'");
    }
    ms.directories_read.emplace(extent, std::make_pair(extent + sectors, path.empty() ? "/" : path));

    // The sectors go into a buffer kept for the whole import and never
    // cleared: every byte of it is read before it is looked at, and the
    // records are taken straight from it. Every record is checked before any
    // becomes an entry; from a source that reads again cheaply, a directory
    // larger than a piece is checked a piece at a time and read again for
    // its entries, so that its size in fresh memory is never needed.
    const size_t bytes_needed = size_t{sectors} * sector_bytes;
    size_t piece = bytes_needed;
    if (ms.source->reads_again_cheaply())
        piece = std::min(piece, std::max<size_t>(ms.directory_piece_bytes / sector_bytes, 1) * sector_bytes);
    uint8_t* buffer = ms.directory_bytes.reserve(piece);
    auto read_piece = [&](size_t first) {
        size_t length = std::min(piece, bytes_needed - first);
        try {
            ms.source->read_sectors(extent + first / sector_bytes, std::span<uint8_t>(buffer, length));
        } catch (const fatal_exit&) {
            warn(-1, "Cannot read previous session directory '%s' (sector %u).\n",
                 path.empty() ? "/" : path.c_str(), extent);
            throw;
        }
        return iso9660::directory_records(
            std::span<const uint8_t>(buffer, std::min<size_t>(length, size - first)), first, size);
    };
    // As with the directory read whole, a piece that does not read ends the
    // run before a bad record of an earlier piece is reported.
    size_t record_count = 0;
    std::optional<std::string> fault;
    for (size_t first = 0; first < size; first += piece) {
        iso9660::directory_records check = read_piece(first);
        if (fault) continue;
        auto counted = check.count();
        if (counted)
            record_count += *counted;
        else
            fault = counted.error();
    }
    if (fault) damaged_session(path, *fault);
    ms.records_read += record_count;
    if (ms.records_read > ms.max_records)
        damaged_session(path,
                        "the previous session has more than " + std::to_string(ms.max_records) + " records");

    // The names as recorded: those of the entries' own records, or for an
    // entry whose name the old-name check maps, a copy.
    std::vector<std::string_view> iso_names;
    std::deque<std::string> recorded_names;
    iso_names.reserve(record_count);
    dir.entries.reserve(record_count);
    multi_extent_join join;
    uint32_t table_extent = 0, table_length = 0;
    bool table_found = false;
    bool any_associated = false;
    // A directory of one piece is still in the buffer.
    size_t first = 0;
    iso9660::directory_records records =
        piece == bytes_needed ? iso9660::directory_records(std::span<const uint8_t>(buffer, size))
                              : read_piece(first);
    auto next_record = [&]() -> std::optional<iso9660::directory_record_view> {
        for (;;) {
            if (std::optional<iso9660::directory_record_view> next = *records.next()) return next;
            first += piece;
            if (first >= size) return std::nullopt;
            records = read_piece(first);
        }
    };
    while (std::optional<iso9660::directory_record_view> next = next_record()) {
        const iso9660::directory_record_view& e = *next;
        if (join.take(e, path)) continue;
        uint32_t e_extent = e.header.extent_location.get();
        dir_item* item = new_detached_item(ctx);
        item->iso_record.header = e.header;
        item->iso_record.name.assign(e.file_id);
        size_t name_length = item->iso_record.name.size();
        item->iso_record.header.file_id_length = static_cast<uint8_t>(name_length);
        item->start_sector = e_extent;
        item->data_size = e.header.data_length.get();
        item->inode = e_extent;
        item->device = IDENT_PREV_SESSION;
        item->item_flags = ITEM_REUSE_PREV;
        item->name_priority = PRIORITY_PREV_SESSION;
        if (!ms.rock_ridge_off && !e.system_use.empty()) {
            // The usual Rock Ridge set is kept packed: it has its name in
            // one NM and no CE, and asks for none of the checks a walk makes.
            item->su_data.assign(e.system_use, ctx.records.system_use);
            item->su_size = item->su_total_size = static_cast<uint32_t>(item->su_data.size());
            dir.rock_ridge_seen = true;
        }
        std::string_view iso_name = item->iso_name();
        any_associated |= e.header.has(iso9660::file_flag::associated_file);
        bool dot = e.file_id.size() == 1 && (e.file_id[0] == '\0' || e.file_id[0] == '\1');

        if (!dot && (e.file_id.size() > 31 || settings.check_old_names)) {
            iso_name = recorded_names.emplace_back(iso_name);
            old_name_check(ctx, item);
        }
        if (dot) {
            item->name = e.file_id[0] == '\0' ? "." : "..";
        } else {
            std::string rr = ms.rock_ridge_off        ? std::string()
                             : item->su_data.packed() ? std::string(item->su_data.packed_name())
                                                      : rock_ridge_name(ms, item, path);
            if (!rr.empty()) {
                if (!usable_name(rr)) damaged_session(path, "an entry has the Rock Ridge name '" + rr + "'");
                item->name = std::move(rr);
                item->name_from_rr = 1;
            } else {
                item->name = up_to(iso_name, ';', false);
                if (!usable_name(item->name))
                    damaged_session(path, "an entry has the ISO 9660 name '" + std::string(iso_name) + "'");
            }
            if (iso_name.starts_with(settings.table_name)) {
                item->name = settings.table_name;
                if (!table_found) {
                    table_found = true;
                    table_extent = e_extent;
                    table_length = table_extent ? e.header.data_length.get() : 0;
                }
            }
        }
        if (!item->su_data.empty() && !item->su_data.packed() && settings.rock_ridge)
            gather_continuation_areas(ms, item, path);
        join.start(item, e, path);
        dir.entries.push_back(item);
        iso_names.push_back(iso_name);
    }
    if (join.open) damaged_session(path, "its last file in several extents has no last extent");

    // Associated files (ECMA-119 9.1.6 bit 2) go with the entry of their name.
    std::unordered_map<std::string_view, dir_item*> owners;
    for (size_t i = any_associated ? dir.entries.size() : 0; i-- > 0;)
        if (!dir.entries[i]->iso_record.header.has(iso9660::file_flag::associated_file))
            owners[iso_names[i]] = dir.entries[i];
    for (size_t i = 0; any_associated && i < dir.entries.size(); ++i) {
        dir_item* item = dir.entries[i];
        if (!item->iso_record.header.has(iso9660::file_flag::associated_file)) continue;
        auto owner = owners.find(iso_names[i]);
        if (owner != owners.end()) owner->second->set_assoc_item(item);
        item->item_flags |= ITEM_NO_JOLIET;
    }

    if (table_extent != 0 && table_length != 0)
        read_translation_table(ms, dir, iso_names, table_extent, table_length, path);
    else if (!dir.rock_ridge_seen && !ms.translation_warned) {
        message("Warning: Neither Rock Ridge (-R) nor TRANS.TBL (-T) \n");
        message("name translations were found on previous session.\n");
        message("ISO (8.3) file names have been used instead.\n");
        ms.translation_warned = true;
    }
    return dir;
}

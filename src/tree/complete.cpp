// Completes every directory of the ISO 9660 tree after insertion: "." and
// "..", clash-free ISO names, the translation table, record lengths (ECMA-119
// 9.1), the entry order, the directory size and the path table size.
#include "tree/complete.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "base/iso_date.h"
#include "base/sector.h"
#include "base/settings.h"
#include "format/susp.h"
#include "tree/context.h"
#include "tree/entry_order.h"
#include "tree/name.h"
#include "tree/name_hash.h"
#include "tree/node.h"
#include "tree/status.h"

namespace {

// The translation table line of one entry: type letter, space, the ISO name
// in a field of this width, then the rest of the entry's table line.
constexpr size_t table_name_field = 208;
constexpr size_t table_line_overhead = table_name_field + 1;
constexpr size_t table_line_head = table_name_field + 2;
static_assert(table_line_head > 2 + iso_dr::max_name, "every ISO name fits its field");

// In memory a table keeps each line without the padding of its name field,
// in one of two forms. Most lines are the type letter, a tab, the entry's
// name and a line feed: such a line is kept as its type letter with the high
// bit set and the entry's address, and made from the entry's ISO name and
// name when the table is written (entries stay until the run ends). Any
// other line is kept whole: the type letter, the ISO name's length (one
// byte), the length of the rest of the line (seven bits a byte, lowest
// first, the high bit set on all but the last), the ISO name, the rest.
constexpr uint8_t table_reference = 0x80;
constexpr size_t table_reference_size = 1 + sizeof(const dir_item*);

void pack_table_line(std::string& packed, char type, std::string_view iso, std::string_view rest) {
    packed += type;
    packed += static_cast<char>(iso.size());
    for (size_t n = rest.size();; n >>= 7) {
        packed += static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
        if (n <= 0x7F) break;
    }
    packed += iso;
    packed += rest;
}

void pack_table_reference(std::string& packed, char type, const dir_item* item) {
    packed += static_cast<char>(static_cast<uint8_t>(type) | table_reference);
    char address[sizeof item];
    std::memcpy(address, &item, sizeof item);
    packed.append(address, sizeof address);
}

// Writes the padded lines of a packed table, at most size bytes of them.
void unpack_table(std::string_view packed, uint8_t* out, size_t size) {
    size_t written = 0;
    auto put = [&](const char* bytes, size_t n) {
        n = std::min(n, size - written);
        std::memcpy(out + written, bytes, n);
        written += n;
    };
    auto put_head = [&](char type, std::string_view iso) {
        char head[table_line_head];
        std::memset(head, ' ', sizeof head);
        head[0] = type;
        std::memcpy(head + 2, iso.data(), iso.size());
        put(head, sizeof head);
    };
    for (size_t at = 0; at < packed.size() && written < size;) {
        auto type = static_cast<uint8_t>(packed[at++]);
        if (type & table_reference) {
            const dir_item* item;
            std::memcpy(&item, packed.data() + at, sizeof item);
            at += sizeof item;
            put_head(static_cast<char>(type & ~table_reference), item->iso_name());
            put("\t", 1);
            put(item->name.data(), item->name.size());
            put("\n", 1);
            continue;
        }
        size_t iso_length = static_cast<uint8_t>(packed[at++]);
        size_t rest_length = 0;
        for (int shift = 0;; shift += 7) {
            uint8_t b = static_cast<uint8_t>(packed[at++]);
            rest_length |= size_t{b & 0x7Fu} << shift;
            if (!(b & 0x80)) break;
        }
        put_head(static_cast<char>(type), std::string_view(packed.data() + at, iso_length));
        put(packed.data() + at + iso_length, rest_length);
        at += iso_length + rest_length;
    }
    std::memset(out + written, 0, size - written);
}

// Bytes of the candidate suffix alphabet: digits, then capital letters.
constexpr char unique_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int unique_radix = 36;

// The modification time of synthesized entries (dot entries of created
// directories, translation tables).
time_t fallback_time(tree_context& ctx) { return fallback_status(ctx).st_mtime; }

// The fallback status with the mode and link count of one kind of made-up
// entry; a copy, so that no later user of the fallback sees them.
struct stat synthesized_status(tree_context& ctx, mode_t mode, nlink_t links) {
    struct stat st = fallback_status(ctx);
    st.st_mode = mode;
    st.st_nlink = links;
    return st;
}

// System Use bytes of an entry that has no source object (empty source path).
void rr_synthesized_entry(tree_context& ctx, dir_item* item, const char* rr_name, const struct stat& status,
                          su_request requests = su_request::none) {
    if (ctx.scan_services.build_system_use)
        ctx.scan_services.build_system_use(ctx, "", rr_name, item, status, requests);
}

bool is_dot_name(const dir_item* item) { return item->name == "." || item->name == ".."; }

std::string_view without_version(std::string_view name) {
    auto semi = name.find(';');
    return semi == std::string_view::npos ? name : name.substr(0, semi);
}

// Stores text as the entry's ISO name (at most 207 bytes).
void store_iso_name(dir_item* item, std::string_view text) { item->iso_record.name.assign(text); }

void set_common_fields(tree_context& ctx, dir_item* item, uint8_t flags) {
    iso9660::directory_record_header& h = item->iso_record.header;
    ctx.clock.date7(h.recording_date, fallback_time(ctx));
    h.file_flags = flags;
    h.volume_sequence_number.set(ctx.settings.volume_seq_number);
}

// Finds the new names of one directory's clashing entries. The candidates of
// a name are its base, shortened so that three characters fit, then 000 ...
// ZZZ, the extension and the version; the first one the hash does not hold
// wins. When all 46 656 are taken the counter grows to four characters (0000
// ... ZZZZ), then five and so on, each time taking one more character from
// the base (or from the extension once the base is gone), so that the name
// stays within the level's limit. In a directory of thousands of clashing
// names (a camera's PHOTO_00.JPG ... PHOTO_99.JPG all give PHOTO000.JPG,
// PHOTO001.JPG, ...) trying every candidate from 000 each time is quadratic,
// so each base and extension remembers where its last search stopped. That
// gives the same names: while a directory is made unique its hash only gains
// names (an entry that takes a new name leaves its old one to the entry it
// clashed with), so candidates found taken stay taken. Only renaming an
// entry that is still held could free a name; then every search starts from
// 000 again.
class unique_namer {
  public:
    // entries: how many the directory has.
    unique_namer(const run_settings& settings, iso_name_hash& hash, size_t entries)
        : settings_(settings), hash_(hash), long_search_(64 + entries / 16) {}

    std::string generate(const dir_item* entry, const dir_item* taker) {
        std::string_view name = without_version(stored_iso_name(entry));
        size_t dot = name.find('.');
        if (dot == 0) {
            size_t last = name.rfind('.');
            if (last != 0) dot = last;
        }
        std::string base(dot == std::string_view::npos ? name : name.substr(0, dot));
        std::string ext(dot == std::string_view::npos ? std::string_view() : name.substr(dot));
        fit(base, ext, first_width);
        // The version follows the entry that will carry the name: a directory
        // identifier never has one (ECMA-119 7.6.3).
        std::string version = taker->is_directory_record() || settings_.omit_version ? "" : ";1";

        // The last winner is tried again: a name cut to fit the name area may
        // not hold it. The key is the three-character form, from which every
        // wider form follows.
        std::string key = base + '\0' + ext;
        position& from = resume_[key];
        bool gathered = false;
        for (int width = from.width; width <= max_width(); ++width) {
            std::string b = base, e = ext;
            fit(b, e, width);
            std::string candidate = b + std::string(width, '0') + e + version;
            const uint64_t count = candidate_count(width);
            const uint64_t start = width == from.width ? from.index : 0;
            // A search that ran long at the last width runs long at this one.
            const taken_counters* taken =
                gathered ? &collect_taken(key, b, e, width, start, count) : taken_.of(key, width);
            uint64_t misses = 0;
            for (uint64_t i = start; i < count; ++i) {
                if (taken && taken->holds(i)) continue;
                uint64_t rest = i;
                for (int k = width; k-- > 0; rest /= unique_radix)
                    candidate[b.size() + k] = unique_alphabet[rest % unique_radix];
                if (!hash_.find(candidate)) {
                    from = {width, i};
                    return candidate;
                }
                if (++misses > long_search_) {
                    taken = &collect_taken(key, b, e, width, i + 1, count);
                    gathered = true;
                    misses = 0;
                }
            }
        }
        fatal(-1, "Unable to generate unique name for file %s\n", entry->name.c_str());
    }

    // Stores the entry's new ISO name, telling the hash.
    void rename(dir_item* item, std::string_view text) {
        std::string old_name(stored_iso_name(item));
        store_iso_name(item, text);
        ++renames_;
        if (hash_.name_changed(item, old_name)) {
            resume_.clear();
            taken_ = {};
        }
    }

    // How many names rename has stored so far.
    uint64_t renames() const { return renames_; }

  private:
    const run_settings& settings_;
    iso_name_hash& hash_;
    uint64_t renames_ = 0;
    static constexpr int first_width = 3;

    // Where a search starts: the counter's width and its value.
    struct position {
        int width = first_width;
        uint64_t index = 0;
    };

    static uint64_t candidate_count(int width) {
        uint64_t count = 1;
        for (int k = 0; k < width; ++k) count *= unique_radix;
        return count;
    }

    bool full_names() const { return settings_.full_names || settings_.iso_level > 1; }

    // Level 1 names hold 8 characters before the extension; other names the
    // name limit with the extension. Eight characters count past any number
    // of entries one directory can have.
    int max_width() const {
        int room = full_names() ? settings_.iso_name_limit : 8;
        return std::max(first_width, std::min(room, 8));
    }

    // Shortens base and extension so that a counter of width characters fits.
    void fit(std::string& base, std::string& ext, int width) const {
        if (full_names()) {
            size_t room = settings_.iso_name_limit > width ? settings_.iso_name_limit - width : 0;
            if (base.size() + ext.size() > room) {
                // An extension that leaves no room for the base is cut too.
                if (ext.size() > room) ext.resize(room);
                base.resize(room - ext.size());
            }
        } else if (base.size() > static_cast<size_t>(8 - width)) {
            base.resize(8 - width);
        }
    }

    // Per base and extension of the three-character form (NUL between them),
    // the candidate to start at.
    std::unordered_map<std::string, position> resume_;

    // A search that has found this many candidates taken, one find each,
    // gathers the taken ones in one walk over the hash instead (the walk
    // costs about as much as this many finds, so the whole stays linear).
    const uint64_t long_search_;

    // The counters of one key and width, from first on, that the hash held
    // when they were gathered. They stay taken (see above: only a rename of
    // a held entry frees a name, and that drops them), so a search passes
    // over them without a find; one not marked may have been taken since and
    // is still looked up.
    struct taken_counters {
        std::string key;
        int width = 0;
        uint64_t first = 0;
        std::vector<uint64_t> bits;
        const taken_counters* of(const std::string& k, int w) const {
            return w == width && k == key ? this : nullptr;
        }
        bool holds(uint64_t i) const {
            return i >= first && i - first < bits.size() * 64 &&
                   (bits[(i - first) / 64] >> ((i - first) % 64) & 1);
        }
    };
    taken_counters taken_;

    static int digit_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
        return -1;
    }

    // Gathers the counters from first on that spell a name the hash holds:
    // as many as it holds names and as many again, so that the first free
    // one lies among them unless names are added meanwhile.
    const taken_counters& collect_taken(const std::string& key, const std::string& b, const std::string& e,
                                        int width, uint64_t first, uint64_t count) {
        const uint64_t span = std::min<uint64_t>(count - first, 2 * uint64_t{hash_.size()} + 64);
        taken_.key = key;
        taken_.width = width;
        taken_.first = first;
        taken_.bits.assign((span + 63) / 64, 0);
        const size_t length = b.size() + width + e.size();
        hash_.for_each_findable([&](std::string_view name) {
            if (name.size() != length || std::memcmp(name.data(), b.data(), b.size()) ||
                std::memcmp(name.data() + length - e.size(), e.data(), e.size()))
                return;
            uint64_t value = 0;
            for (char c : name.substr(b.size(), width)) {
                int digit = digit_value(c);
                if (digit < 0) return;
                value = value * unique_radix + static_cast<uint64_t>(digit);
            }
            if (value < first || value - first >= span) return;
            taken_.bits[(value - first) / 64] |= uint64_t{1} << ((value - first) % 64);
        });
        return taken_;
    }
};

void make_names_unique(const run_settings& settings, dir_node* dir) {
    // The entries are listed first: the loop below can then ask for the
    // memory of those a few places ahead, where following the list would
    // wait for each entry in turn.
    std::vector<dir_item*> entries;
    for (dir_item* entry = dir->entries; entry; entry = entry->next) entries.push_back(entry);
    const size_t count = entries.size();
    iso_name_hash hash;
    hash.reserve(count);
    unique_namer namer(settings, hash, count);
    // An entry's name (and flags) is asked for far ahead; a few places ahead
    // its name's slot is asked for, so that its load overlaps the work on the
    // entries before it. The probe made for that serves its lookup too,
    // unless a name has changed since (a renamed fork may lie ahead).
    constexpr size_t item_distance = 16, prefetch_distance = 8;
    struct ahead_probe {
        iso_name_hash::probe probe;
        uint64_t renames;
    } ring[prefetch_distance];
    auto ask_early = [&](size_t i) {
        if (i + item_distance < count) {
            // Where a short name is kept, in the entry itself.
            const dir_item* far = entries[i + item_distance];
            const char* name = reinterpret_cast<const char*>(&far->iso_record.name);
            __builtin_prefetch(&far->item_flags);
            __builtin_prefetch(name);
            __builtin_prefetch(name + sizeof far->iso_record.name - 1);
        }
        if (i + prefetch_distance < count) {
            ahead_probe& slot = ring[(i + prefetch_distance) % prefetch_distance];
            slot = {iso_name_hash::probe_of(stored_iso_name(entries[i + prefetch_distance])),
                    namer.renames()};
            hash.prefetch(slot.probe);
        }
    };
    for (size_t i = 0; i < std::min(count, prefetch_distance); ++i) {
        ring[i] = {iso_name_hash::probe_of(stored_iso_name(entries[i])), namer.renames()};
        hash.prefetch(ring[i].probe);
    }
    for (size_t i = 0; i < count; ++i) {
        dir_item* entry = entries[i];
        iso_name_hash::probe probe = ring[i % prefetch_distance].probe;
        if (ring[i % prefetch_distance].renames != namer.renames())
            probe = iso_name_hash::probe_of(stored_iso_name(entry));
        ask_early(i);
        if (entry->item_flags & ITEM_NO_ISO) continue;
        dir_item* found = hash.find_or_add(probe, entry);
        if (!found) continue;
        // A resource fork shares its file's name (assoc_item is only ever
        // set with the Apple views on).
        if (found->assoc_item() == entry) continue;
        if (found == entry)
            fatal(-1, "Fatal goof, file '%s' already in hash table.\n",
                  std::string(stored_iso_name(entry)).c_str());

        // The entry of lower priority takes the new name: a scanned entry
        // yields to a synthesized one, and of equal ones the earlier.
        bool found_takes = entry->name_priority >= found->name_priority;
        dir_item* taker = found_takes ? found : entry;
        dir_item* other = found_takes ? entry : found;
        std::string new_name = namer.generate(entry, taker);
        if (found_takes) {
            hash.remove(found);
            namer.rename(found, new_name);
            hash.add(found);
        } else {
            namer.rename(entry, new_name);
        }
        if (settings.verbose_level > 0) {
            message("Using %s for  %s%s%s (%s)\n", new_name.c_str(), dir->whole_name.c_str(), "/",
                    taker->name.c_str(), other->name.c_str());
        }
        if (taker->assoc_item()) namer.rename(taker->assoc_item(), new_name);
        hash.add(entry);
    }
}

bool listed_in_table(const dir_item* item) {
    return item->has_table_line() && !is_dot_name(item) && !(item->item_flags & ITEM_NO_ISO) &&
           !item->iso_record.header.has(iso9660::file_flag::associated_file);
}

// Creates the directory's translation table entry when one is due; returns
// it, or null.
dir_item* add_translation_table(tree_context& ctx, dir_node* dir) {
    const run_settings& settings = ctx.settings;
    if (!settings.translation_tables || dir == ctx.reloc_dir || dir->extent != 0) return nullptr;
    std::string_view table = without_version(settings.table_name);
    size_t size = 0;
    for (dir_item* item = dir->entries; item; item = item->next) {
        if (without_version(stored_iso_name(item)) == table) return nullptr;
        if (listed_in_table(item)) size += table_line_overhead + item->table_line().size();
    }
    if (size == 0) return nullptr;

    dir_item* entry = new_dir_item(ctx, dir);
    set_common_fields(ctx, entry, 0);
    entry->name_priority = PRIORITY_SYNTHESIZED;
    entry->inode = IDENT_MEMORY;
    entry->device = IDENT_NONE;
    entry->iso_record.header.data_length.set(static_cast<uint32_t>(size));
    entry->data_size = static_cast<int64_t>(size);
    if (settings.hide_table_joliet) entry->item_flags |= ITEM_NO_JOLIET;
    entry->name = settings.table_name;
    entry->item_flags |= ITEM_PACKED_TABLE;
    map_iso_name(ctx, entry->name, entry, false);
    if (settings.rock_ridge || settings.xa_records)
        rr_synthesized_entry(ctx, entry, entry->name.c_str(), synthesized_status(ctx, S_IFREG | 0444, 1));
    return entry;
}

// Whether the entry's table line can be made again from its name when the
// table is written: the usual line, of an entry whose data does not live in
// memory (the boot catalog's takes the place of its line here).
bool line_from_name(const dir_item* item) {
    return item->has_usual_table_line() && !(item->item_flags & ITEM_IN_MEMORY);
}

void fill_translation_table(dir_node* dir, dir_item* table) {
    size_t written = 0, bytes = 0;
    for (dir_item* item = dir->entries; item; item = item->next) {
        if (item == table || !listed_in_table(item)) continue;
        bytes += line_from_name(item) ? table_reference_size
                                      : 8 + item->iso_name().size() + item->table_line().size();
    }
    std::string packed;
    packed.reserve(bytes);
    for (dir_item* item = dir->entries; item; item = item->next) {
        if (item == table || !listed_in_table(item)) continue;
        if (line_from_name(item)) {
            pack_table_reference(packed, item->table_type, item);
            written += table_line_head + item->name.size() + 2;
        } else {
            std::string entry_line = item->table_line();
            std::string_view rest = std::string_view(entry_line).substr(1);
            pack_table_line(packed, entry_line[0], item->iso_name(), rest);
            written += table_line_head + rest.size();
        }
        item->clear_table_line();
        if (item->item_flags & ITEM_IN_MEMORY) item->set_memory_data(item->source.take(item->name));
    }
    table->set_memory_data(std::move(packed));
    if (written != static_cast<size_t>(table->data_size)) {
        fatal(-1, "Translation table size mismatch %d %d\n", static_cast<int>(written),
              static_cast<int>(table->data_size));
    }
}

void set_record_lengths(tree_context& ctx, dir_node* dir) {
    for (dir_item* item = dir->entries; item; item = item->next) {
        if (item->item_flags & ITEM_NO_ISO) continue;
        bool is_dir = item->is_directory_record();
        uint32_t length = stored_iso_name(item).size();
        if (is_dir && is_dot_name(item)) length = 1;

        if (is_dir && dir == ctx.root_dir && item->name == ".") {
            ctx.path_table_size += 9;
        } else if (is_dir && !is_dot_name(item)) {
            ctx.path_table_size += 8 + length + (length & 1);
        }
        ctx.path_table_size += ctx.path_table_size & 1;

        uint32_t record = static_cast<uint32_t>(iso9660::system_use_offset(length)) + item->su_size;
        record += record & 1;
        if (record > 255)
            fatal(-1, "Fatal error - RR overflow (reclen %d) for file %s\n", record, item->name.c_str());
        item->iso_record.header.file_id_length = static_cast<uint8_t>(length);
        item->iso_record.header.length = static_cast<uint8_t>(record);
    }
}

void add_continuation_sizes(dir_node* dir, const dir_item* item) {
    for_each_ce_entry(item->su_data, [&](size_t at) {
        uint32_t ce = iso_get_lsb32(&item->su_data[at + offsetof(susp::ce_entry, length)]);
        uint32_t& bytes = dir->continuation_bytes;
        if (bytes % SECTOR_SIZE + ce >= SECTOR_SIZE)
            bytes = (bytes + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
        bytes += ce;
        bytes += bytes & 1;
    });
}

// With -T an in-memory entry (the boot catalog) keeps its data in whole_name
// until the table is filled. Where no table is made (a source file already
// holds the table's name), the data moves now, or the entry would be written
// with its table line for data.
void settle_in_memory_data(dir_node* dir) {
    for (dir_item* item = dir->entries; item; item = item->next) {
        if (!(item->item_flags & ITEM_IN_MEMORY) || !listed_in_table(item)) continue;
        item->set_memory_data(item->source.take(item->name));
    }
}

void compute_directory_size(const run_settings& settings, dir_node* dir) {
    dir->size = 0;
    dir->continuation_bytes = 0;
    for (dir_item* item = dir->entries; item; item = item->next) {
        if (item->item_flags & ITEM_NO_ISO) continue;
        uint32_t length = item->record_length();
        // A file in several extents repeats its record, System Use entries
        // and continuation areas included, once per extent.
        for (uint32_t k = multi_extent::count(*item); k > 0; --k) {
            // A record never ends at or runs past a sector end (ECMA-119 6.8.1.1).
            if (dir->size % SECTOR_SIZE + length >= SECTOR_SIZE)
                dir->size = (dir->size + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
            dir->size += length;
            if (settings.rock_ridge && item->su_size != item->su_total_size)
                add_continuation_sizes(dir, item);
        }
    }
}

dir_item* new_dot_entry(tree_context& ctx, dir_node* dir, bool dotdot) {
    dir_item* item = new_detached_item(ctx);
    if (dir->self_item) *item = *dir->self_item;
    // Keep the identity and priority of the directory's own entry; the rest
    // belongs to that entry alone.
    item->next = item->joliet_next = nullptr;
    item->source.clear();
    item->clear_table_line();
    item->su_data.clear();
    item->su_size = item->su_total_size = 0;
    item->set_moved_from(nullptr);
    item->set_assoc_item(nullptr);
    item->mac = nullptr;
    item->item_flags &= ~(ITEM_NO_ISO | ITEM_RELOC_PLACEHOLDER | ITEM_HIDDEN_ATTR);
    item->iso_record = {};
    item->name = dotdot ? ".." : ".";
    set_common_fields(ctx, item, ISO_FLAG_DIRECTORY);
    map_iso_name(ctx, item->name, item, true);
    item->iso_record.header.file_id_length = 1;
    item->iso_record.header.data_length.set(SECTOR_SIZE);
    item->parent_dir = dotdot ? dir->parent : dir;
    // ".." must lead to the parent (ECMA-119 6.8.2.2); with the directory's
    // own identity the data placement would find the directory itself in the
    // identity cache and give ".." its sectors.
    if (dotdot) item->inode = item->device = IDENT_NONE;
    item->next = dir->entries;
    dir->entries = item;
    return item;
}

}  // namespace

void add_dot_entries(tree_context& ctx, dir_node* dir, const struct stat& status) {
    const run_settings& settings = ctx.settings;
    if (!(dir->dir_state & DIR_DOTDOT_ADDED)) {
        dir_item* dotdot = new_dot_entry(ctx, dir, true);
        if (settings.rock_ridge || settings.xa_records) {
            // A fallback status whose mode was never set still describes a
            // directory here.
            struct stat st = status;
            if (!S_ISDIR(st.st_mode)) st = synthesized_status(ctx, S_IFDIR | settings.new_dir_mode, 2);
            rr_synthesized_entry(ctx, dotdot, "..", st);
        }
        dir->dir_state |= DIR_DOTDOT_ADDED;
    }
    if (!(dir->dir_state & DIR_DOT_ADDED)) {
        dir_item* dot = new_dot_entry(ctx, dir, false);
        // The root's "." carries SP and the extension record's CE.
        if (settings.rock_ridge || settings.xa_records)
            rr_synthesized_entry(ctx, dot, ".", synthesized_status(ctx, S_IFDIR | settings.new_dir_mode, 2),
                                 dir == ctx.root_dir ? su_request::sp | su_request::er_ce : su_request::none);
        dir->dir_state |= DIR_DOT_ADDED;
    }
}

void complete_directory(tree_context& ctx, dir_node* dir) {
    const run_settings& settings = ctx.settings;
    if (dir->dir_state & DIR_NO_ISO) return;
    if ((dir->dir_state & (DIR_DOT_ADDED | DIR_DOTDOT_ADDED)) != (DIR_DOT_ADDED | DIR_DOTDOT_ADDED))
        add_dot_entries(ctx, dir, fallback_status(ctx));
    make_names_unique(settings, dir);
    dir_item* table = add_translation_table(ctx, dir);
    set_record_lengths(ctx, dir);
    if (sort_directory_entries(settings, &dir->entries, dir == ctx.reloc_dir) > 0)
        fatal(-1, "Unable to sort directory %s\n", dir->whole_name.c_str());
    if (table)
        fill_translation_table(dir, table);
    else if (settings.translation_tables)
        settle_in_memory_data(dir);
    compute_directory_size(settings, dir);
}

void complete_tree(tree_context& ctx, dir_node* dir) {
    for (; dir; dir = dir->next_sibling) {
        complete_directory(ctx, dir);
        complete_tree(ctx, dir->first_child);
    }
}

void make_reloc_dir(tree_context& ctx) {
    const run_settings& settings = ctx.settings;
    const char* whole = settings.hidden_reloc_name ? "./.rr_moved" : "./rr_moved";
    dir_node* dir = new_dir_node(ctx, ctx.root_dir, whole);
    // Unlike every other directory, it goes first among the root's children.
    for (dir_node** link = &ctx.root_dir->first_child; *link; link = &(*link)->next_sibling) {
        if (*link == dir) {
            *link = dir->next_sibling;
            break;
        }
    }
    dir->next_sibling = ctx.root_dir->first_child;
    ctx.root_dir->first_child = dir;
    dir->dir_state |= DIR_NO_JOLIET;

    dir_item* item = new_dir_item(ctx, ctx.root_dir);
    item->name = dir->leaf_name;
    item->name_priority = PRIORITY_SYNTHESIZED;
    iso_date7(item->iso_record.header.recording_date, ctx.clock.now(), ctx.clock.zone());
    item->iso_record.header.file_flags = ISO_FLAG_DIRECTORY;
    item->iso_record.header.volume_sequence_number.set(settings.volume_seq_number);
    item->inode = item->device = IDENT_NONE;
    item->item_flags |= ITEM_NO_JOLIET;
    map_iso_name(ctx, item->name, item, true);
    dir->self_item = item;
    ctx.reloc_dir = dir;
    if (settings.rock_ridge || settings.xa_records)
        rr_synthesized_entry(ctx, item, item->name.c_str(), synthesized_status(ctx, S_IFDIR | 0555, 2));

    // Its ".." shows the root's own attributes.
    add_dot_entries(ctx, dir, root_status(ctx));
}

void hide_empty_reloc_dir(tree_context& ctx) {
    if (!ctx.reloc_dir) return;
    for (dir_item* item = ctx.reloc_dir->entries; item; item = item->next) {
        if (!is_dot_name(item) && !(item->item_flags & ITEM_NO_ISO)) return;
    }
    ctx.reloc_dir->dir_state |= DIR_NO_ISO;
    if (ctx.reloc_dir->self_item) ctx.reloc_dir->self_item->item_flags |= ITEM_NO_ISO;
}

void dump_tree(dir_node* dir) {
    for (; dir; dir = dir->next_sibling) {
        message("%4d %5d %s\n", static_cast<int>(dir->extent), static_cast<int>(dir->size),
                dir->leaf_name.c_str());
        dump_tree(dir->first_child);
    }
}

void copy_memory_data(const dir_item& item, uint8_t* out, size_t size) {
    const std::string& data = item.memory_data();
    if (item.item_flags & ITEM_PACKED_TABLE) {
        unpack_table(data, out, size);
        return;
    }
    size_t n = std::min(size, data.size());
    std::memcpy(out, data.data(), n);
    std::memset(out + n, 0, size - n);
}

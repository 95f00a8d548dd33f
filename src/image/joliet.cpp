// The Joliet tree: a second set of directories and path tables with UCS-2
// names over the same file data, and the supplementary volume descriptor
// that leads readers to it (ECMA-119 8.5, 9.1, 9.4; Joliet escape sequences).
#include "image/joliet.h"

#include <algorithm>
#include <compare>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "charset/charset.h"
#include "image/context.h"
#include "image/descriptors.h"
#include "image/directory_bytes.h"
#include "image/dirtree.h"
#include "image/output.h"
#include "tree/node.h"

namespace {

// Joliet escape sequences (ECMA-35 designations of UCS-2 levels 1 to 3).
inline constexpr uint8_t UCS_LEVEL_FINAL[] = {0x40, 0x43, 0x45};

const charset_table* input_table(const image_context& ctx) {
    return ctx.charsets.input ? ctx.charsets.input : default_charset();
}
const charset_table* hfs_input_table(const image_context& ctx) {
    return ctx.charsets.hfs_input ? ctx.charsets.hfs_input : default_charset();
}

bool is_dot(const dir_item* item) { return item->name == "."; }
bool is_dotdot(const dir_item* item) { return item->name == ".."; }
bool is_root(const dir_node* dir) { return dir->parent == dir; }

// The name text an entry's Joliet name is made from, and its charset.
struct name_text {
    const char* text;
    const charset_table* table;
};

name_text joliet_source(const image_context& ctx, const dir_item* item) {
    if (ctx.settings.mac_name && item->mac && item->hfs_file_kind() != 0 && ctx.joliet_hfs_name_hook) {
        if (const char* hfs = ctx.joliet_hfs_name_hook(item)) return {hfs, hfs_input_table(ctx)};
    }
    return {item->name.c_str(), input_table(ctx)};
}

// Sort keys of names, kept one after another in one array so that sorting a
// directory of many entries makes no allocation per entry. A key is the
// UCS-2 value at every byte position of the name, so that a UTF-8 sequence
// counts first by its decoded value and then by its continuation bytes, each
// stored one higher. With the version rule a ';' ends the key as the lowest
// value, 0: two names equal up to their ';' are equal. While every value
// fits in a byte (names of ASCII), keys are bytes and compare as memcmp does.
class order_keys {
  public:
    struct key {
        uint32_t at, length;
        // While keys are bytes, the first eight and the next eight as
        // big-endian numbers, zeros behind a shorter key: where two heads
        // differ they order the keys.
        uint64_t head, head2;
    };

    // The key of name, after the value first when it is given (a rank that
    // orders before the name does).
    key add(name_text name, bool version_rule, std::optional<uint8_t> first = std::nullopt) {
        key k{static_cast<uint32_t>(size()), 0, 0, 0};
        if (first) push(*first);
        const char* p = name.text;
        if (wide_.empty()) {
            // A run of ASCII in one step: every byte one value, its
            // character's plus one, as the loop below would push it.
            const char* end = p;
            for (auto b = static_cast<uint8_t>(*end); b != 0 && b < 0x80 && !(version_rule && b == ';');
                 b = static_cast<uint8_t>(*++end)) {
            }
            size_t at = narrow_.size();
            narrow_.resize(at + static_cast<size_t>(end - p));
            for (char* to = narrow_.data() + at; p < end; ++p, ++to) {
                auto b = static_cast<uint8_t>(*p);
                *to = static_cast<char>((is_joliet_forbidden(b) ? '_' : b) + 1);
            }
        }
        for (; *p; ++p) {
            if (version_rule && *p == ';') {
                push(0);
                break;
            }
            push(uint32_t{next_ucs2(p, name.table).value} + 1);
        }
        k.length = static_cast<uint32_t>(size()) - k.at;
        if (wide_.empty()) {
            auto byte = [&](uint32_t i) -> uint64_t {
                return i < k.length ? static_cast<uint8_t>(narrow_[k.at + i]) : 0;
            };
            for (uint32_t i = 0; i < 8; ++i) {
                k.head = k.head << 8 | byte(i);
                k.head2 = k.head2 << 8 | byte(8 + i);
            }
        }
        return k;
    }

    // Below 0 when a sorts before b, 0 when they are equal, above 0 after:
    // value by value, a key that is the start of the other first.
    int compare(key a, key b) const {
        if (wide_.empty()) {
            if (a.head != b.head) return a.head < b.head ? -1 : 1;
            if (a.head2 != b.head2) return a.head2 < b.head2 ? -1 : 1;
            return std::string_view(narrow_.data() + a.at, a.length)
                .compare(std::string_view(narrow_.data() + b.at, b.length));
        }
        const uint32_t* va = wide_.data() + a.at;
        const uint32_t* vb = wide_.data() + b.at;
        auto order = std::lexicographical_compare_three_way(va, va + a.length, vb, vb + b.length);
        return order < 0 ? -1 : order > 0 ? 1 : 0;
    }
    bool less(key a, key b) const { return compare(a, b) < 0; }

  private:
    std::string narrow_;
    std::vector<uint32_t> wide_;

    size_t size() const { return wide_.empty() ? narrow_.size() : wide_.size(); }
    void push(uint32_t value) {
        if (wide_.empty() && value <= 0xFF) {
            narrow_.push_back(static_cast<char>(value));
            return;
        }
        if (wide_.empty()) {
            wide_.assign(narrow_.begin(), narrow_.end());
            for (uint32_t& v : wide_) v &= 0xFF;
            std::string().swap(narrow_);
        }
        wide_.push_back(value);
    }
};

// Appends the entry's Joliet name, as joliet_name gives it, to out.
void append_joliet_name(const image_context& ctx, const dir_item* item, std::string& out) {
    if (is_dot(item) || is_dotdot(item)) return;
    const auto& unique = ctx.joliet.unique_names;
    if (!unique.empty()) {
        if (auto it = unique.find(item); it != unique.end()) {
            out += it->second;
            return;
        }
    }
    name_text source = joliet_source(ctx, item);
    // As many characters as the limit allows, each as to_ucs2 writes it.
    // A character takes a byte at least, so the text's length bounds them.
    size_t room = 2 * static_cast<size_t>(ctx.settings.joliet_name_limit);
    size_t start = out.size();
    size_t most = std::min(std::strlen(source.text), room / 2);
    out.resize(start + 2 * most);
    char* to = out.data() + start;
    size_t chars = 0;
    for (const char* p = source.text; *p && chars < most; ++chars) {
        ucs2_char c = next_ucs2(p, source.table);
        to[2 * chars] = static_cast<char>(c.value >> 8);
        to[2 * chars + 1] = static_cast<char>(c.value);
        p += c.length;
    }
    out.resize(start + 2 * chars);
    // An identifier is never empty, "." or ".." (ECMA-119 7.6, 9.1.11),
    // whatever the name text (an HFS name) holds.
    std::string_view name(out.data() + start, out.size() - start);
    if (name.empty() || name == std::string_view("\0.", 2) || name == std::string_view("\0.\0.", 4)) {
        size_t chars = std::max<size_t>(name.size() / 2, 1);
        out.resize(start);
        for (size_t i = 0; i < chars; ++i) out += std::string_view("\0_", 2);
    }
}

// The record length of an entry whose Joliet name takes name_bytes; dots
// ("." or "..") have a one-byte identifier of their own.
int record_length_for(bool dots, size_t name_bytes) {
    if (dots) return JOLIET_DOT_RECORD_LENGTH;
    // Only -udf without Joliet allows names longer than a record can hold;
    // such runs write no Joliet records, so the cap never reaches the disc.
    size_t length = JOLIET_DOT_RECORD_LENGTH + name_bytes;
    return static_cast<int>(std::min<size_t>(length, 255));
}
int record_length_for(const dir_item* item, size_t name_bytes) {
    return record_length_for(is_dot(item) || is_dotdot(item), name_bytes);
}

int record_length_of(const image_context& ctx, const dir_item* item) {
    return record_length_for(item, joliet_name(ctx, item).size());
}

// The whole UCS-2 form of an entry's name, before the cut.
std::string full_ucs2_name(const image_context& ctx, const dir_item* item) {
    name_text source = joliet_source(ctx, item);
    std::string name(ucs2_full_length(source.text), '\0');
    to_ucs2(reinterpret_cast<uint8_t*>(name.data()), name.size(), source.text, source.table);
    return name;
}

// UCS-2 big-endian to UTF-8, for messages.
std::string ucs2_to_utf8(const std::string& ucs2) {
    std::string out;
    for (size_t i = 0; i + 1 < ucs2.size(); i += 2) {
        unsigned u = static_cast<uint8_t>(ucs2[i]) << 8 | static_cast<uint8_t>(ucs2[i + 1]);
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | u >> 6);
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | u >> 12);
            out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

std::string ucs2_of(char c) { return std::string{'\0', c}; }

// ISO 9660 style counters: "000" ... "ZZZ".
std::string counter_text(unsigned n) {
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    return ucs2_of(digits[n / 1296 % 36]) + ucs2_of(digits[n / 36 % 36]) + ucs2_of(digits[n % 36]);
}
inline constexpr unsigned COUNTER_VALUES = 36 * 36 * 36;
// The longest extension (with its dot, in characters) kept in front of which
// a counter goes; a longer one is taken as part of the name.
inline constexpr size_t KEPT_EXTENSION = 16;

// A name of at most limit characters, made from the whole name full: its
// start, a counter, and its extension; not in taken. Empty when all
// counters are taken.
std::string unique_candidate(const std::string& full, size_t limit,
                             const std::unordered_set<std::string>& taken) {
    size_t chars = full.size() / 2;
    size_t dot = chars;
    for (size_t i = chars; i-- > 1;) {
        if (full[2 * i] == 0 && full[2 * i + 1] == '.') {
            dot = i;
            break;
        }
    }
    if (chars - dot > KEPT_EXTENSION || chars - dot + 4 > limit) dot = chars;
    std::string extension = full.substr(2 * dot);
    std::string base = full.substr(0, 2 * std::min(dot, limit - 3 - extension.size() / 2));
    for (unsigned n = 0; n < COUNTER_VALUES; ++n) {
        std::string candidate = base + counter_text(n) + extension;
        if (!taken.count(candidate)) return candidate;
    }
    return {};
}

// The entry of the relocation directory moved from placeholder, or null.
dir_item* relocated_entry(const image_context& ctx, const dir_item* placeholder) {
    auto it = ctx.joliet.relocated_entries.find(placeholder);
    if (it != ctx.joliet.relocated_entries.end()) return it->second;
    // Not indexed (the Joliet tree was not built): search as the index would.
    if (ctx.reloc_dir) {
        for (dir_item* e = ctx.reloc_dir->entries; e; e = e->next)
            if (e->moved_from() == placeholder) return e;
    }
    return nullptr;
}

// The relocation directory's child whose entry is item, or null.
dir_node* relocated_dir(const image_context& ctx, const dir_item* item) {
    auto it = ctx.joliet.relocated_dirs.find(item);
    if (it != ctx.joliet.relocated_dirs.end()) return it->second;
    if (ctx.reloc_dir) {
        for (dir_node* c = ctx.reloc_dir->first_child; c; c = c->next_sibling)
            if (c->self_item == item) return c;
    }
    return nullptr;
}

void index_relocations(image_context& ctx) {
    ctx.joliet.relocated_entries.clear();
    ctx.joliet.relocated_dirs.clear();
    if (!ctx.reloc_dir) return;
    for (dir_item* e = ctx.reloc_dir->entries; e; e = e->next)
        if (e->moved_from()) ctx.joliet.relocated_entries.emplace(e->moved_from(), e);
    for (dir_node* c = ctx.reloc_dir->first_child; c; c = c->next_sibling)
        ctx.joliet.relocated_dirs.emplace(c->self_item, c);
}

// A relocated directory is shown through its placeholder, under the name
// of its entry in the relocation directory: that entry takes the
// placeholder's unique name. When the relocation directory was completed
// before (it is, in a real tree: it sits in the root, the placeholders
// deeper), the entry's record length and path table share follow.
void rename_relocated(image_context& ctx, dir_item* placeholder) {
    if (!ctx.reloc_dir) return;
    if (dir_item* e = relocated_entry(ctx, placeholder)) {
        size_t before = joliet_name(ctx, e).size();
        ctx.joliet.unique_names[e] = ctx.joliet.unique_names[placeholder];
        if (e->joliet_record_length) {
            size_t after = joliet_name(ctx, e).size();
            ctx.joliet_path_table_size = static_cast<uint32_t>(ctx.joliet_path_table_size - before + after);
            e->joliet_record_length = static_cast<uint8_t>(record_length_of(ctx, e));
        }
    }
}

// Entries of one directory whose Joliet names are the same only because the
// names are cut to the limit get names of their own: one keeps its name (one
// that is not cut, if there is one), the others are shortened and take a
// counter before their extension. Names that are the same in full stay, to
// be reported as duplicates.
void make_cut_names_unique(image_context& ctx, const std::vector<dir_item*>& entries) {
    size_t limit = static_cast<size_t>(ctx.settings.joliet_name_limit);
    if (limit < 8) return;
    std::unordered_map<std::string, std::vector<dir_item*>> groups;
    std::vector<std::string> order;
    std::unordered_set<std::string> taken;
    for (dir_item* e : entries) {
        if (is_dot(e) || is_dotdot(e)) continue;
        std::string name = joliet_name(ctx, e);
        auto& group = groups[name];
        if (group.empty()) order.push_back(name);
        group.push_back(e);
        taken.insert(name);
    }
    for (const std::string& name : order) {
        std::vector<dir_item*>& group = groups[name];
        if (group.size() < 2) continue;
        std::vector<std::string> full;
        std::unordered_set<std::string> distinct;
        for (dir_item* e : group) {
            full.push_back(full_ucs2_name(ctx, e));
            distinct.insert(full.back());
        }
        if (distinct.size() != group.size()) continue;
        size_t keep = 0;
        for (size_t i = 0; i < group.size(); ++i) {
            if (full[i].size() <= 2 * limit) {
                keep = i;
                break;
            }
        }
        for (size_t i = 0; i < group.size(); ++i) {
            if (i == keep) continue;
            std::string unique = unique_candidate(full[i], limit, taken);
            if (unique.empty()) continue;
            taken.insert(unique);
            ctx.joliet.unique_names[group[i]] = unique;
            message(
                "Joliet names of %s and %s are the same in their first %zu characters; the second is %s in "
                "the Joliet tree%s\n",
                group[keep]->whole_name().c_str(), group[i]->whole_name().c_str(), limit,
                ucs2_to_utf8(unique).c_str(), limit < 103 ? " (-joliet-long keeps 103 characters)" : "");
        }
    }
}

// Directories of this many entries keep their Joliet order as an array
// until they are written (joliet_state::large_orders).
inline constexpr size_t LARGE_DIRECTORY = 2048;

// An entry of a directory being completed, with what the passes after the
// sort ask of it, read once: entries lie scattered in memory, and every
// further look at one in a large directory costs a cache miss of its own.
struct sort_entry {
    dir_item* item;
    // Its Joliet name among those made in the directory's list order.
    uint32_t name_at, name_bytes;
    // Its records (more than one for a file in several extents).
    uint32_t records;
    bool dot, dotdot, directory, placeholder;
};

// Whether two of the names whose hashes these are can be the same.
bool names_may_repeat(std::vector<size_t>& hashes) {
    std::sort(hashes.begin(), hashes.end());
    return std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end();
}

// Reports entries whose Joliet names are the same. The names compared are
// the identifiers as written, so names that differ only in characters that
// Joliet replaces, or only beyond the length cut, are caught, while UTF-8
// names that agree in a prefix of the limit's bytes are not taken for equal.
int report_duplicates(const image_context& ctx, dir_item* first) {
    int errors = 0;
    std::unordered_map<std::string, const dir_item*> seen;
    for (dir_item* e = first; e; e = e->joliet_next) {
        if (is_dot(e) || is_dotdot(e)) continue;
        auto [it, inserted] = seen.emplace(joliet_name(ctx, e), e);
        if (inserted) continue;
        const dir_item* a = it->second;
        message("Error: %s and %s have the same Joliet name\n", a->whole_name().c_str(),
                e->whole_name().c_str());
        if (a->whole_name().rfind("/rr_moved/", 0) != 0) ++errors;
    }
    return errors;
}

uint32_t round_to_sector(uint32_t bytes) { return (bytes + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE; }

// Where a record of length bytes starts when the directory has reached
// position: a record never reaches the end of a sector (ECMA-119 6.8.1.1).
uint32_t record_start(uint32_t position, uint32_t length) {
    if (position % SECTOR_SIZE + length >= SECTOR_SIZE) return round_to_sector(position);
    return position;
}

bool in_joliet(const dir_node* dir) { return !(dir->dir_state & DIR_NO_JOLIET); }

// Pre-order over the Joliet directories: a hidden directory is skipped with
// its subtree, except the relocation directory, whose moved directories the
// Joliet view shows where they came from.
template <typename Visit>
void walk_joliet_dirs(const image_context& ctx, dir_node* first, Visit&& visit) {
    for (dir_node* d = first; d; d = d->next_sibling) {
        if (in_joliet(d)) visit(d);
        if (in_joliet(d) || d == ctx.reloc_dir) walk_joliet_dirs(ctx, d->first_child, visit);
    }
}

// ---- "Joliet directory tree" ----

void reserve_directories(image_context& ctx, uint32_t) {
    ctx.joliet.next_number = 1;
    if (!ctx.root_dir) return;
    walk_joliet_dirs(ctx, ctx.root_dir, [&ctx](dir_node* d) {
        d->joliet_path_number = ctx.joliet.next_number++;
        if (d->joliet_extent == 0) {
            d->joliet_extent = ctx.image_extent;
            ctx.image_extent += round_to_sector(d->joliet_size) / SECTOR_SIZE;
        }
    });
}

void write_joliet_directory(image_context& ctx, dir_node* dir, image_output& out) {
    uint32_t total = round_to_sector(dir->joliet_size);
    directory_bytes buffer(out, ctx.directory_window, total);
    // Child directories by their entry, so that large directories are not
    // searched once per record.
    std::unordered_map<const dir_item*, dir_node*> children;
    for (dir_node* c = dir->first_child; c; c = c->next_sibling) children.emplace(c->self_item, c);

    // The list is taken first, so that the entries' own bytes can be asked
    // for a few entries ahead: one after another through the list, each
    // entry of a large directory would wait for its cache misses alone.
    std::vector<dir_item*> listed;
    if (auto it = ctx.joliet.large_orders.find(dir); it != ctx.joliet.large_orders.end()) {
        listed.swap(it->second);
        ctx.joliet.large_orders.erase(it);
    } else {
        for (dir_item* e = dir->joliet_entries; e; e = e->joliet_next) listed.push_back(e);
    }
    constexpr size_t ahead = 8;
    auto prefetch = [&listed](size_t i) {
        if (i >= listed.size()) return;
        const dir_item* e = listed[i];
        __builtin_prefetch(&e->mac);
        __builtin_prefetch(&e->name);
        __builtin_prefetch(&e->item_flags);
        __builtin_prefetch(&e->iso_record.header.file_flags);
    };
    for (size_t i = 0; i < ahead; ++i) prefetch(i);

    uint32_t position = 0;
    std::string file_id;
    for (size_t i = 0; i < listed.size(); ++i) {
        prefetch(i + ahead);
        dir_item* e = listed[i];
        if (e->item_flags & ITEM_NO_JOLIET) continue;
        bool placeholder = e->item_flags & ITEM_RELOC_PLACEHOLDER;
        dir_item* shown = joliet_view_entry(ctx, e);
        uint32_t length = shown->joliet_record_length;
        // The ISO 9660 record's fields, with the Joliet length, identifier and
        // (for a directory) the Joliet directory's place.
        iso9660::directory_record_header header = shown->iso_record.header;
        header.length = static_cast<uint8_t>(length);
        file_id.clear();
        if (shown->is_directory_record()) {
            const dir_node* target;
            if (is_dot(shown)) {
                target = dir;
            } else if (is_dotdot(shown)) {
                target = joliet_parent(ctx, dir);
            } else {
                target = nullptr;
                if (placeholder) {
                    target = relocated_dir(ctx, shown);
                } else if (auto it = children.find(shown); it != children.end()) {
                    target = it->second;
                }
                if (!target) fatal(-1, "Fatal goof - unable to find directory location\n");
            }
            header.extent_location.set(target->joliet_extent);
            header.data_length.set(round_to_sector(target->joliet_size));
        }
        if (is_dot(shown) || is_dotdot(shown)) {
            file_id.assign(1, is_dot(shown) ? '\0' : '\1');
        } else {
            append_joliet_name(ctx, shown, file_id);
            // A cut record length (only without Joliet) never gets here.
            file_id.resize(std::min<size_t>(file_id.size(), length - JOLIET_DOT_RECORD_LENGTH));
        }
        header.file_id_length = static_cast<uint8_t>(file_id.size());
        // A file in several extents gets one record per extent, as in the
        // ISO 9660 tree.
        for (uint32_t k = 0, records = multi_extent::count(*shown); k < records; ++k) {
            position = record_start(position, length);
            if (position + length > total)
                fatal(-1, "Unexpected joliet directory length %d expected: %d '%s'\n", dir->joliet_size,
                      position + length, dir->leaf_name.c_str());
            uint8_t* record = buffer.span(position, length);
            multi_extent::record(*shown, header, k).write(record);
            std::memcpy(record + sizeof header, file_id.data(), file_id.size());
            position += length;
        }
    }
    if (position != dir->joliet_size)
        warn(-1, "Unexpected joliet directory length %d expected: %d '%s'\n", dir->joliet_size, position,
             dir->leaf_name.c_str());
    if (total) buffer.write(total, SECTOR_SIZE, total / SECTOR_SIZE, false);
    ctx.written_extent += total / SECTOR_SIZE;
}

void emit_directories(image_context& ctx, image_output& out) {
    if (!ctx.root_dir) return;
    walk_joliet_dirs(ctx, ctx.root_dir, [&ctx, &out](dir_node* d) {
        if (d->joliet_extent > ctx.new_session_sector) write_joliet_directory(ctx, d, out);
    });
    // Directories of the previous session are not written again.
    ctx.joliet.large_orders.clear();
}

// ---- "Joliet path table" ----

void reserve_path_tables(image_context& ctx, uint32_t) {
    uint32_t sectors = path_table_sectors(ctx.joliet_path_table_size);
    ctx.joliet.path_table_sectors = sectors;
    ctx.joliet_path_table_l_location = ctx.image_extent;
    ctx.joliet_path_table_m_location = ctx.image_extent + sectors;
    ctx.image_extent += 2 * sectors;
}

struct path_entry {
    dir_node* dir;
    order_keys::key key;
};

// The order of the Joliet path table (ECMA-119 9.4.3): the root, then every
// directory's children by name, directory by directory in that same order.
// The table is first in the order the directories were numbered; children
// with the same name keep it. When every directory's Joliet parent is in the
// table, the table is put in that order directly and true returned. Else
// nothing changes and false is returned.
bool order_by_levels(const image_context& ctx, std::vector<path_entry>& table, const order_keys& keys) {
    uint32_t count = static_cast<uint32_t>(table.size());
    if (count < 2 || !is_root(table[1].dir)) return false;
    // Each directory's children in table order, by table index: a
    // directory's index is still its number here.
    std::vector<uint32_t> first(count, 0), next(count, 0), last(count, 0);
    for (uint32_t i = 2; i < count; ++i) {
        if (is_root(table[i].dir)) return false;
        const dir_node* parent = joliet_parent(ctx, table[i].dir);
        uint32_t p = parent->joliet_path_number;
        if (p >= count || table[p].dir != parent) return false;
        (first[p] ? next[last[p]] : first[p]) = i;
        last[p] = i;
    }
    std::vector<path_entry> ordered;
    ordered.reserve(count);
    ordered.push_back(table[0]);
    ordered.push_back(table[1]);
    for (size_t done = 1; done < ordered.size(); ++done) {
        size_t from = ordered.size();
        for (uint32_t c = first[ordered[done].dir->joliet_path_number]; c; c = next[c])
            ordered.push_back(table[c]);
        std::stable_sort(
            ordered.begin() + static_cast<std::ptrdiff_t>(from), ordered.end(),
            [&keys](const path_entry& a, const path_entry& b) { return keys.less(a.key, b.key); });
    }
    // A directory that no path from the root reaches: keep the slow way.
    if (ordered.size() != count) return false;
    table.swap(ordered);
    return true;
}

void finalize_path_tables(image_context& ctx) {
    uint32_t count = ctx.joliet.next_number;
    std::vector<path_entry> table(count);
    if (ctx.root_dir) {
        walk_joliet_dirs(ctx, ctx.root_dir, [&table](dir_node* d) {
            if (d->joliet_path_number < table.size()) table[d->joliet_path_number].dir = d;
        });
    }
    order_keys keys;
    for (uint32_t i = 1; i < count; ++i) {
        if (!table[i].dir) fatal(-1, "Entry %d not in path tables\n", i);
        if (!table[i].dir->self_item) fatal(-1, "Fatal Joliet goof - directory has amnesia\n");
        if (!is_root(table[i].dir))
            table[i].key = keys.add(joliet_source(ctx, table[i].dir->self_item), false);
    }
    // Sorting by parent number and name, renumbering, and repeating until the
    // numbers stand still ends in the order by levels: that order is the one
    // table that the sort leaves as it is. Where it cannot be made (a parent
    // missing from the table), the numbers are settled that way.
    bool settled = order_by_levels(ctx, table, keys);
    if (settled) {
        for (uint32_t i = 1; i < count; ++i) table[i].dir->joliet_path_number = i;
    }
    for (bool changed = count > 1 && !settled; changed;) {
        std::stable_sort(table.begin() + 1, table.end(),
                         [&ctx, &keys](const path_entry& a, const path_entry& b) {
                             if (is_root(a.dir) != is_root(b.dir)) return is_root(a.dir);
                             uint32_t pa = joliet_parent(ctx, a.dir)->joliet_path_number;
                             uint32_t pb = joliet_parent(ctx, b.dir)->joliet_path_number;
                             if (pa != pb) return pa < pb;
                             return keys.less(a.key, b.key);
                         });
        changed = false;
        for (uint32_t i = 1; i < count; ++i) {
            if (table[i].dir->joliet_path_number != i) {
                table[i].dir->joliet_path_number = i;
                changed = true;
            }
        }
    }

    size_t bytes = size_t{ctx.joliet.path_table_sectors} * SECTOR_SIZE;
    std::vector<uint8_t>& path_table_l = ctx.joliet.path_table_l;
    std::vector<uint8_t>& path_table_m = ctx.joliet.path_table_m;
    path_table_l.assign(bytes, 0);
    path_table_m.assign(bytes, 0);
    size_t position = 0;
    for (uint32_t i = 1; i < count; ++i) {
        dir_node* d = table[i].dir;
        std::string name = is_root(d) ? std::string(1, '\0') : joliet_name(ctx, d->self_item);
        uint32_t parent = joliet_parent(ctx, d)->joliet_path_number;
        if (parent > 65535)
            fatal(-1, "Unable to generate sane path tables - too many directories (%d)\n", parent);
        size_t length = path_record::name + name.size();
        length += length & 1;
        if (position + length > bytes)
            fatal(-1, "Joliet path table lengths do not match %d expected: %d\n",
                  static_cast<int>(position + length), ctx.joliet_path_table_size);
        uint8_t* l = &path_table_l[position];
        uint8_t* m = &path_table_m[position];
        l[path_record::name_len] = m[path_record::name_len] = static_cast<uint8_t>(name.size());
        l[path_record::ext_attr_length] = m[path_record::ext_attr_length] = 0;
        iso_put_lsb32(l + path_record::extent, d->joliet_extent);
        iso_put_msb32(m + path_record::extent, d->joliet_extent);
        iso_put_lsb16(l + path_record::parent, parent);
        iso_put_msb16(m + path_record::parent, parent);
        std::memcpy(l + path_record::name, name.data(), name.size());
        std::memcpy(m + path_record::name, name.data(), name.size());
        position += length;
    }
    if (position != ctx.joliet_path_table_size)
        warn(-1, "Joliet path table lengths do not match %d expected: %d\n", static_cast<int>(position),
             ctx.joliet_path_table_size);
}

void emit_path_tables(image_context& ctx, image_output& out) {
    joliet_state& j = ctx.joliet;
    if (j.path_table_sectors) {
        image_write(j.path_table_l.data(), SECTOR_SIZE, j.path_table_sectors, out, false);
        image_write(j.path_table_m.data(), SECTOR_SIZE, j.path_table_sectors, out, false);
    }
    ctx.written_extent += 2 * j.path_table_sectors;
    std::vector<uint8_t>().swap(j.path_table_l);
    std::vector<uint8_t>().swap(j.path_table_m);
}

// ---- "Joliet Volume Descriptor" ----

void reserve_descriptor(image_context& ctx, uint32_t) { ctx.image_extent += 1; }

void finalize_descriptor(image_context& ctx) {
    iso9660::root_directory_record& root = ctx.joliet.root_record;
    root = {};
    iso9660::directory_record_header& h = root.header;
    h.length = JOLIET_DOT_RECORD_LENGTH;
    h.extent_location.set(ctx.root_dir ? ctx.root_dir->joliet_extent : 0);
    h.data_length.set(ctx.root_dir ? round_to_sector(ctx.root_dir->joliet_size) : 0);
    h.file_flags = ISO_FLAG_DIRECTORY;
    h.volume_sequence_number.set(static_cast<uint32_t>(ctx.settings.volume_seq_number));
    h.file_id_length = 1;
    root.file_id = 0;
}

template <size_t N>
void field_to_ucs2(const image_context& ctx, uint8_t (&field)[N]) {
    to_ucs2(field, N, nullptr, input_table(ctx));
}

void emit_descriptor(image_context& ctx, image_output& out) {
    iso_primary_descriptor svd = primary_descriptor(ctx);
    svd.type = iso9660::volume_descriptor_type::supplementary;
    std::memset(svd.escape_sequences, 0, sizeof svd.escape_sequences);
    int level = std::clamp(ctx.settings.ucs_level, 1, 3);
    svd.escape_sequences[0] = '%';
    svd.escape_sequences[1] = '/';
    svd.escape_sequences[2] = UCS_LEVEL_FINAL[level - 1];
    svd.path_table_size.set(ctx.joliet_path_table_size);
    svd.type_l_path_table.set(ctx.joliet_path_table_l_location);
    svd.opt_type_l_path_table.set(0);
    svd.type_m_path_table.set(ctx.joliet_path_table_m_location);
    svd.opt_type_m_path_table.set(0);
    // Both roots carry the date of the ISO 9660 root record.
    iso9660::root_directory_record& joliet_root = ctx.joliet.root_record;
    std::memcpy(joliet_root.header.recording_date, svd.root_directory_record.header.recording_date,
                sizeof joliet_root.header.recording_date);
    svd.root_directory_record = joliet_root;
    field_to_ucs2(ctx, svd.system_id);
    field_to_ucs2(ctx, svd.volume_id);
    field_to_ucs2(ctx, svd.volume_set_id);
    field_to_ucs2(ctx, svd.publisher_id);
    field_to_ucs2(ctx, svd.preparer_id);
    field_to_ucs2(ctx, svd.application_id);
    field_to_ucs2(ctx, svd.copyright_file_id);
    field_to_ucs2(ctx, svd.abstract_file_id);
    field_to_ucs2(ctx, svd.bibliographic_file_id);
    image_write(&svd, SECTOR_SIZE, 1, out, false);
    ctx.written_extent += 1;
}

}  // namespace

const out_fragment joliet_descriptor_fragment{reserve_descriptor, finalize_descriptor, emit_descriptor,
                                              "Joliet Volume Descriptor"};
const out_fragment joliet_path_table_fragment{reserve_path_tables, finalize_path_tables, emit_path_tables,
                                              "Joliet path table"};
const out_fragment joliet_directory_fragment{reserve_directories, nullptr, emit_directories,
                                             "Joliet directory tree"};

std::string joliet_name(const image_context& ctx, const dir_item* item) {
    std::string name;
    append_joliet_name(ctx, item, name);
    return name;
}

dir_node* joliet_parent(const image_context& ctx, const dir_node* dir) {
    if (ctx.reloc_dir && dir->parent == ctx.reloc_dir && dir != ctx.reloc_dir && dir->self_item &&
        dir->self_item->moved_from() && dir->self_item->moved_from()->parent_dir)
        return dir->self_item->moved_from()->parent_dir;
    return dir->parent;
}

dir_item* joliet_view_entry(const image_context& ctx, dir_item* item) {
    if (!(item->item_flags & ITEM_RELOC_PLACEHOLDER)) return item;
    if (dir_item* e = relocated_entry(ctx, item)) return e;
    fatal(-1, "Unable to locate relocated directory\n");
}

int joliet_complete_directory(image_context& ctx, dir_node* dir) {
    uint32_t& joliet_path_table_size = ctx.joliet_path_table_size;
    bool relocation = dir == ctx.reloc_dir;
    if ((dir->dir_state & DIR_NO_JOLIET) && !relocation) return 0;
    // The relocation directory hidden from Joliet has no Joliet order: its
    // directories are shown where they came from.
    bool ordered = !(dir->dir_state & DIR_NO_JOLIET);

    // One walk over the list reads each entry's sort key, Joliet name and
    // kind; the names lie one after another in list order. The keys go with
    // the entries' places, which are smaller to sort than the entries.
    struct ranked {
        order_keys::key key;
        uint32_t index;
    };
    std::vector<sort_entry> visible;
    std::vector<ranked> order;
    std::string listed_names;
    // The hashes of the Joliet names but those of "." and "..", which have none.
    std::vector<size_t> hashes;
    order_keys keys;
    bool placeholders = false;
    for (dir_item* e = dir->entries; e; e = e->next) {
        if (e->item_flags & ITEM_NO_JOLIET) continue;
        sort_entry s{e,
                     static_cast<uint32_t>(listed_names.size()),
                     0,
                     multi_extent::count(*e),
                     is_dot(e),
                     is_dotdot(e),
                     e->is_directory_record(),
                     (e->item_flags & ITEM_RELOC_PLACEHOLDER) != 0};
        append_joliet_name(ctx, e, listed_names);
        s.name_bytes = static_cast<uint32_t>(listed_names.size()) - s.name_at;
        if (ordered && !s.dot && !s.dotdot)
            hashes.push_back(std::hash<std::string_view>{}(
                std::string_view(listed_names).substr(s.name_at, s.name_bytes)));
        if (ordered) {
            name_text source = joliet_source(ctx, e);
            std::string_view text = source.text;
            uint8_t rank = 3;
            if (s.dot)
                rank = 0;
            else if (s.dotdot)
                rank = 1;
            else if (ctx.settings.dvd_video && text == "VIDEO_TS.IFO")
                rank = 2;
            order.push_back({keys.add(source, true, rank), static_cast<uint32_t>(visible.size())});
        }
        placeholders |= s.placeholder;
        visible.push_back(s);
    }

    // Where names repeat, every entry's Joliet name in the directory's
    // order once they are made unique: entry i's from at[i] to at[i + 1].
    std::string names;
    std::vector<size_t> at;
    bool repeats = false;
    if (ordered) {
        // Joliet order; for entries of equal key the ISO 9660 order (the
        // list's) stays.
        std::sort(order.begin(), order.end(), [&keys](const ranked& a, const ranked& b) {
            int c = keys.compare(a.key, b.key);
            return c != 0 ? c < 0 : a.index < b.index;
        });
        // Names that are the same after the cut, or in full, are rare: only
        // then are they sought out.
        repeats = names_may_repeat(hashes);
        if (repeats) {
            std::vector<dir_item*> sorted;
            for (const ranked& r : order) sorted.push_back(visible[r.index].item);
            make_cut_names_unique(ctx, sorted);
            at.assign(1, 0);
            for (const ranked& r : order) {
                append_joliet_name(ctx, visible[r.index].item, names);
                at.push_back(names.size());
            }
        }
    }

    // The entries in the Joliet order.
    uint32_t count = static_cast<uint32_t>(visible.size());
    std::vector<dir_item*> in_order;
    if (ordered) {
        in_order.reserve(count);
        for (const ranked& r : order) in_order.push_back(visible[r.index].item);
    }
    // The Joliet name's bytes of the entry at place i of the walk below.
    auto name_bytes_of = [&](size_t i, const sort_entry& s) -> size_t {
        return repeats ? at[i + 1] - at[i] : s.name_bytes;
    };
    // Without placeholders, whose renaming reads record lengths of this
    // directory as far as they are set, each entry's record length and link
    // are stored in the list's order, close to the one the entries lie in
    // memory: in the Joliet order every store of a large directory waits for
    // a cache miss of its own.
    bool in_list_order = ordered && !placeholders;
    if (in_list_order) {
        std::vector<uint32_t> place(count);
        for (uint32_t i = 0; i < count; ++i) place[order[i].index] = i;
        for (uint32_t j = 0; j < count; ++j) {
            const sort_entry& s = visible[j];
            uint32_t i = place[j];
            s.item->joliet_record_length =
                static_cast<uint8_t>(record_length_for(s.dot || s.dotdot, name_bytes_of(i, s)));
            s.item->joliet_next = i + 1 < count ? in_order[i + 1] : nullptr;
        }
        dir->joliet_entries = count ? in_order[0] : nullptr;
    }

    // One walk in the Joliet order counts what each entry's records need.
    dir_item** link = &dir->joliet_entries;
    bool renamed = false;
    uint32_t size = 0;
    for (size_t i = 0; i < count; ++i) {
        const sort_entry& s = visible[ordered ? order[i].index : i];
        dir_item* e = s.item;
        size_t name_bytes = name_bytes_of(i, s);
        if (s.dot) {
            if (is_root(dir)) joliet_path_table_size = (joliet_path_table_size + 9 + 1) & ~1u;
        } else if (s.directory && !s.dotdot) {
            joliet_path_table_size += 8 + static_cast<uint32_t>(name_bytes);
            joliet_path_table_size += joliet_path_table_size & 1;
        }
        uint8_t length = static_cast<uint8_t>(record_length_for(s.dot || s.dotdot, name_bytes));
        if (!in_list_order) e->joliet_record_length = length;
        if (s.placeholder && ctx.joliet.unique_names.count(e)) {
            rename_relocated(ctx, e);
            renamed = true;
        }
        if (!ordered) continue;
        if (!in_list_order) {
            *link = e;
            link = &e->joliet_next;
        }
        for (uint32_t k = s.records; k > 0; --k) size = record_start(size, length) + length;
    }
    if (!ordered) return 0;
    if (!in_list_order) *link = nullptr;
    if (ctx.settings.joliet && count >= LARGE_DIRECTORY)
        ctx.joliet.large_orders[dir] = std::move(in_order);
    else
        ctx.joliet.large_orders.erase(dir);

    // A renamed relocated entry can change a record length already counted.
    if (renamed) {
        size = 0;
        for (const ranked& r : order) {
            const sort_entry& s = visible[r.index];
            for (uint32_t k = s.records; k > 0; --k)
                size = record_start(size, s.item->joliet_record_length) + s.item->joliet_record_length;
        }
    }
    dir->joliet_size = size;
    return repeats ? report_duplicates(ctx, dir->joliet_entries) : 0;
}

namespace {
int complete_siblings(image_context& ctx, dir_node* first) {
    int errors = 0;
    for (dir_node* d = first; d; d = d->next_sibling) {
        errors = joliet_complete_directory(ctx, d);
        if (errors) return errors;
    }
    for (dir_node* d = first; d; d = d->next_sibling) {
        errors = complete_siblings(ctx, d->first_child);
        if (errors) return errors;
    }
    return 0;
}
}  // namespace

int build_joliet_tree(image_context& ctx, dir_node* root) {
    ctx.joliet_path_table_size = 0;
    ctx.joliet.unique_names.clear();
    ctx.joliet.large_orders.clear();
    index_relocations(ctx);
    return root ? complete_siblings(ctx, root) : 0;
}

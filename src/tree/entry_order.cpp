// The ISO 9660 order of one directory's entries (ECMA-119 9.3), made while the
// directory is completed: "." and ".." first, then names byte by byte, the
// version separator and the extension dot before every other character.
#include "tree/entry_order.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/diag.h"
#include "base/settings.h"
#include "tree/node.h"

namespace {

struct sort_context {
    const run_settings& settings;
    bool is_relocation_directory;
    int errors = 0;
};

int compare_entries(const dir_item* a, const dir_item* b, sort_context& ctx) {
    if (a->assoc_item() == b) return 1;
    if (b->assoc_item() == a) return -1;

    std::string_view an = a->iso_name(), bn = b->iso_name();
    // Where the names first differ, within the shorter one's length.
    size_t common = std::min(an.size(), bn.size());
    size_t i =
        static_cast<size_t>(std::mismatch(an.begin(), an.begin() + common, bn.begin()).first - an.begin());
    if (i == common && an.size() == bn.size()) {
        message("Error: '%s' and '%s' have the same ISO9660 name '%s'.\n", a->whole_name().c_str(),
                b->whole_name().c_str(), std::string(an).c_str());
        ++ctx.errors;
    }
    if (ctx.settings.rock_ridge && !ctx.is_relocation_directory && a->name == b->name) {
        message("Error: '%s' and '%s' have the same Rock Ridge name '%s'.\n", a->whole_name().c_str(),
                b->whole_name().c_str(), a->name.c_str());
        if (a->whole_name().find("/rr_moved/") == std::string::npos) ++ctx.errors;
    }

    auto is_byte = [](std::string_view n, char c) { return n.size() == 1 && n[0] == c; };
    if (is_byte(an, '\0')) return -1;
    if (is_byte(bn, '\0')) return 1;
    if (is_byte(an, '\1')) return -1;
    if (is_byte(bn, '\1')) return 1;

    // The version separator sorts first, then the extension dot: the name
    // without extension precedes every longer one (ECMA-119 9.3). Names that
    // agree up to a separator are equal, whatever their versions.
    if (std::memchr(an.data(), ';', i)) return 0;
    if (i == common) return an.size() < bn.size() ? -1 : an.size() > bn.size() ? 1 : 0;
    char ca = an[i], cb = bn[i];
    if (ca == ';') return -1;
    if (cb == ';') return 1;
    if (ca == '.') return -1;
    if (cb == '.') return 1;
    return static_cast<uint8_t>(ca) < static_cast<uint8_t>(cb) ? -1 : 1;
}

// A plain merge sort with bounded loops: it stays in range even if the
// comparison is inconsistent (two "." entries, say), where std::sort may not.
template <typename T, typename Compare>
void merge_sort(std::vector<T>& v, Compare&& compare) {
    std::vector<T> tmp(v.size());
    for (size_t width = 1; width < v.size(); width *= 2) {
        for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
            size_t mid = std::min(lo + width, v.size()), hi = std::min(lo + 2 * width, v.size());
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) tmp[k++] = compare(v[j], v[i]) < 0 ? v[j++] : v[i++];
            while (i < mid) tmp[k++] = v[i++];
            while (j < hi) tmp[k++] = v[j++];
        }
        v.swap(tmp);
    }
}

// An entry as the keyed sort sees it: its key (from at, length bytes, in the
// directory's key buffer) and a hash of its Rock Ridge name.
struct keyed_entry {
    dir_item* item;
    uint32_t at, length;
    // Its place among the directory's visible entries.
    uint32_t place;
    size_t rr_hash;
    // The key's first eight bytes and the next eight as big-endian numbers,
    // zeros behind a shorter key: where two heads differ they order the
    // keys. Names in a large directory often agree in their first eight.
    uint64_t head, head2;
};

uint64_t key_head(std::string_view key, size_t from) {
    uint64_t head = 0;
    for (size_t i = from; i < from + 8; ++i)
        head = head << 8 | (i < key.size() ? static_cast<uint8_t>(key[i]) : 0);
    return head;
}

// Appends the key of an ISO name, whose bytes compare as compare_entries
// orders names: a rank that puts "\0" (".") and then "\1" ("..") first, then
// each byte raised by two, with the extension dot as 1 and the version
// separator as 0, which ends the key. False when a byte cannot be raised.
bool append_key(std::string& keys, std::string_view name) {
    // Made in place: a name has at most 207 bytes.
    char key[iso_dr::max_name + 2];
    size_t n = 0;
    key[n++] = name.size() == 1 && name[0] == '\0' ? 0 : name.size() == 1 && name[0] == '\1' ? 1 : 2;
    for (char c : name.substr(0, iso_dr::max_name)) {
        auto b = static_cast<uint8_t>(c);
        if (c == ';') {
            key[n++] = 0;
            break;
        }
        if (b >= 0xFE) return false;
        key[n++] = static_cast<char>(c == '.' ? 1 : b + 2);
    }
    keys.append(key, n);
    return true;
}

// The keys of one directory's visible entries, in list order.
struct keyed_list {
    std::string keys;
    std::vector<keyed_entry> entries;
    int dots = 0, dotdots = 0;
    // False once an entry cannot be keyed: an associated entry or a byte the
    // key cannot hold.
    bool usable = true;

    // Adds the next visible entry.
    void push(dir_item* item, bool rock_ridge) {
        if (!usable) return;
        if (item->assoc_item()) {
            usable = false;
            return;
        }
        std::string_view name = item->iso_name();
        uint32_t at = static_cast<uint32_t>(keys.size());
        if (!append_key(keys, name)) {
            usable = false;
            return;
        }
        dots += keys[at] == 0;
        dotdots += keys[at] == 1;
        entries.push_back({item, at, static_cast<uint32_t>(keys.size() - at),
                           static_cast<uint32_t>(entries.size()),
                           rock_ridge ? std::hash<std::string>{}(item->name) : 0, 0, 0});
    }
    // Whether the keys stand for compare_entries (see keyed_sort); makes
    // their heads.
    bool finish() {
        if (!usable || dots > 1 || dotdots > 1) return false;
        for (keyed_entry& k : entries) {
            std::string_view key(keys.data() + k.at, k.length);
            k.head = key_head(key, 0);
            k.head2 = key_head(key, 8);
        }
        return true;
    }
    int order(const keyed_entry& a, const keyed_entry& b) const {
        int order = a.head < b.head ? -1 : a.head > b.head ? 1 : 0;
        if (order == 0) order = a.head2 < b.head2 ? -1 : a.head2 > b.head2 ? 1 : 0;
        if (order == 0)
            order = std::string_view(keys.data() + a.at, a.length)
                        .compare(std::string_view(keys.data() + b.at, b.length));
        return order;
    }
};

// Sorts entries as merge_sort with compare_entries does, making the same
// comparisons and the same messages, on keys made once per entry (which
// must stand for compare_entries: no associated entry, no byte the key
// cannot hold, at most one "." and one "..").
void keyed_sort(keyed_list& list, sort_context& ctx) {
    bool rock_ridge = ctx.settings.rock_ridge && !ctx.is_relocation_directory;
    merge_sort(list.entries, [&](const keyed_entry& a, const keyed_entry& b) {
        int order = list.order(a, b);
        // Names that differ give different keys; of equal keys only names
        // equal in full are reported, as compare_entries does.
        if (order == 0 && a.item->iso_name() == b.item->iso_name()) {
            message("Error: '%s' and '%s' have the same ISO9660 name '%s'.\n", a.item->whole_name().c_str(),
                    b.item->whole_name().c_str(), std::string(a.item->iso_name()).c_str());
            ++ctx.errors;
        }
        if (rock_ridge && a.rr_hash == b.rr_hash && a.item->name == b.item->name) {
            message("Error: '%s' and '%s' have the same Rock Ridge name '%s'.\n",
                    a.item->whole_name().c_str(), b.item->whole_name().c_str(), a.item->name.c_str());
            if (a.item->whole_name().find("/rr_moved/") == std::string::npos) ++ctx.errors;
        }
        return order;
    });
}

// Merges the sorted runs v[lo, mid) and v[mid, hi), the left one first
// where they tie. What is already in place at either end stays there.
template <typename T, typename Less>
void merge_runs(std::vector<T>& v, std::vector<T>& tmp, size_t lo, size_t mid, size_t hi, Less&& less) {
    lo = static_cast<size_t>(std::upper_bound(v.begin() + lo, v.begin() + mid, v[mid], less) - v.begin());
    hi = static_cast<size_t>(std::lower_bound(v.begin() + mid, v.begin() + hi, v[mid - 1], less) - v.begin());
    if (lo == mid || mid == hi) return;
    tmp.assign(v.begin() + lo, v.begin() + mid);
    size_t i = 0, j = mid, k = lo;
    while (i < tmp.size() && j < hi) v[k++] = less(v[j], tmp[i]) ? v[j++] : tmp[i++];
    while (i < tmp.size()) v[k++] = tmp[i++];
}

// A stable merge sort that takes the runs already in the input, in either
// direction (a run that falls is reversed, so it must fall strictly), and
// merges neighbouring runs of like length first, as TimSort does: a list
// that is sorted, or sorted backwards, but for a few entries costs about one
// comparison per entry.
template <typename T, typename Less>
void run_merge_sort(std::vector<T>& v, Less&& less) {
    constexpr size_t min_run = 32;
    struct run {
        size_t start, length;
    };
    std::vector<run> runs;
    std::vector<T> tmp;
    auto merge_at = [&](size_t i) {
        merge_runs(v, tmp, runs[i].start, runs[i + 1].start, runs[i + 1].start + runs[i + 1].length, less);
        runs[i].length += runs[i + 1].length;
        runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    };
    for (size_t lo = 0; lo < v.size();) {
        size_t hi = lo + 1;
        if (hi < v.size() && less(v[hi], v[lo])) {
            while (hi < v.size() && less(v[hi], v[hi - 1])) ++hi;
            std::reverse(v.begin() + lo, v.begin() + hi);
        } else {
            while (hi < v.size() && !less(v[hi], v[hi - 1])) ++hi;
        }
        // A short run is made longer by inserting the entries after it.
        for (size_t end = std::min(v.size(), lo + min_run); hi < end; ++hi) {
            T moving = v[hi];
            size_t at = static_cast<size_t>(std::upper_bound(v.begin() + lo, v.begin() + hi, moving, less) -
                                            v.begin());
            std::move_backward(v.begin() + at, v.begin() + hi, v.begin() + hi + 1);
            v[at] = moving;
        }
        runs.push_back({lo, hi - lo});
        lo = hi;
        // Each run is longer than the next two together (and the next one
        // longer than the last), so there are never more than about log n.
        while (runs.size() > 1) {
            size_t n = runs.size() - 1;
            if ((n >= 2 && runs[n - 2].length <= runs[n - 1].length + runs[n].length) ||
                (n >= 3 && runs[n - 3].length <= runs[n - 2].length + runs[n - 1].length)) {
                merge_at(runs[n - 2].length < runs[n].length ? n - 2 : n - 1);
            } else if (runs[n - 1].length <= runs[n].length) {
                merge_at(n - 1);
            } else {
                break;
            }
        }
    }
    while (runs.size() > 1) merge_at(runs.size() - 2);
}

// Whether no two entries have the same Rock Ridge name. Each name's hash
// marks one bit of a table that stays in cache; only the entries of bits
// marked twice are compared.
bool rock_ridge_names_differ(const std::vector<keyed_entry>& entries) {
    // About sixteen bits per entry, at most 2^20 (128 KiB): a small
    // directory clears a small table.
    unsigned table_bits = 6;
    while (table_bits < 20 && (size_t{1} << table_bits) < 16 * entries.size()) ++table_bits;
    std::vector<uint64_t> once(size_t{1} << (table_bits - 6)), twice(once.size());
    auto bit = [table_bits](size_t hash) {
        return static_cast<size_t>(static_cast<uint64_t>(hash) >> (64 - table_bits));
    };
    for (const keyed_entry& k : entries) {
        size_t b = bit(k.rr_hash);
        uint64_t mask = uint64_t{1} << (b % 64);
        if (once[b / 64] & mask) twice[b / 64] |= mask;
        once[b / 64] |= mask;
    }
    std::vector<const keyed_entry*> shared;
    for (const keyed_entry& k : entries) {
        size_t b = bit(k.rr_hash);
        if (twice[b / 64] >> (b % 64) & 1) shared.push_back(&k);
    }
    std::sort(shared.begin(), shared.end(),
              [](const keyed_entry* a, const keyed_entry* b) { return a->rr_hash < b->rr_hash; });
    for (size_t i = 0; i + 1 < shared.size(); ++i) {
        for (size_t j = i + 1; j < shared.size() && shared[j]->rr_hash == shared[i]->rr_hash; ++j)
            if (shared[i]->item->name == shared[j]->item->name) return false;
    }
    return true;
}

// Sorts the keyed entries where no comparison of keyed_sort could print a
// message: no two keys are equal (so no two ISO names are, and the order is
// the only one there is) and, with Rock Ridge, no two Rock Ridge names are.
// Then any sort gives what keyed_sort gives, and one that takes the runs
// already there is much faster on a directory read back from a previous
// session. False, with the entries in list order, where that does not hold.
bool quiet_sort(keyed_list& list, const sort_context& ctx) {
    if (ctx.settings.rock_ridge && !ctx.is_relocation_directory && !rock_ridge_names_differ(list.entries))
        return false;
    run_merge_sort(list.entries,
                   [&](const keyed_entry& a, const keyed_entry& b) { return list.order(a, b) < 0; });
    // Each key must come strictly after the one before it: equal keys send
    // the entries to the old sort, and so would keys out of order, so that
    // this sort can never give an order the old one would not.
    for (size_t i = 0; i + 1 < list.entries.size(); ++i) {
        if (list.order(list.entries[i], list.entries[i + 1]) >= 0) {
            std::vector<keyed_entry> in_list(list.entries.size());
            for (const keyed_entry& k : list.entries) in_list[k.place] = k;
            list.entries.swap(in_list);
            return false;
        }
    }
    return true;
}

}  // namespace

int sort_directory_entries(const run_settings& settings, dir_item** list, bool is_relocation_directory) {
    if (!*list) return 0;

    // One walk of the list: each visible entry's key is made while the
    // entry is at hand.
    sort_context ctx{settings, is_relocation_directory};
    const bool rock_ridge = settings.rock_ridge && !is_relocation_directory;
    std::vector<dir_item*> visible, hidden;
    keyed_list keyed;
    for (dir_item* item = *list; item; item = item->next) {
        // The next entry's memory is asked for while this one is worked on.
        if (const dir_item* next = item->next) {
            __builtin_prefetch(&next->name);
            __builtin_prefetch(&next->item_flags);
            __builtin_prefetch(reinterpret_cast<const char*>(&next->iso_record.name) + 15);
        }
        // Hidden entries never get their length byte; terminating the name
        // there would wipe their stored name.
        if (item->item_flags & ITEM_NO_ISO) {
            hidden.push_back(item);
        } else {
            item->iso_record.name.cut(item->iso_record.header.file_id_length);
            visible.push_back(item);
            keyed.push(item, rock_ridge);
        }
    }
    if (visible.size() <= 1) {
        warn(-1, "Directory size too small (. or .. missing ??\?)\n");
        return 1;
    }

    if (keyed.finish()) {
        if (!quiet_sort(keyed, ctx)) keyed_sort(keyed, ctx);
        for (size_t i = 0; i < visible.size(); ++i) visible[i] = keyed.entries[i].item;
    } else {
        merge_sort(visible,
                   [&ctx](const dir_item* a, const dir_item* b) { return compare_entries(a, b, ctx); });
    }
    // Hidden entries go last, in the reverse of their list order.
    visible.insert(visible.end(), hidden.rbegin(), hidden.rend());
    constexpr size_t link_distance = 16;
    for (size_t i = 0; i + 1 < visible.size(); ++i) {
        if (i + link_distance < visible.size()) __builtin_prefetch(&visible[i + link_distance]->next, 1);
        visible[i]->next = visible[i + 1];
    }
    visible.back()->next = nullptr;
    *list = visible.front();
    return ctx.errors;
}

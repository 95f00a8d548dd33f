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
    keys.push_back(name.size() == 1 && name[0] == '\0' ? 0 : name.size() == 1 && name[0] == '\1' ? 1 : 2);
    for (char c : name) {
        auto b = static_cast<uint8_t>(c);
        if (c == ';') {
            keys.push_back(0);
            break;
        }
        if (b >= 0xFE) return false;
        keys.push_back(static_cast<char>(c == '.' ? 1 : b + 2));
    }
    return true;
}

// Sorts entries as merge_sort with compare_entries does, making the same
// comparisons and the same messages, on keys made once per entry: false,
// with nothing done, where the keys cannot stand for compare_entries (an
// associated entry, a byte the key cannot hold, two "." or ".." entries).
bool keyed_sort(std::vector<dir_item*>& entries, sort_context& ctx) {
    std::string keys;
    std::vector<keyed_entry> keyed;
    keyed.reserve(entries.size());
    bool rock_ridge = ctx.settings.rock_ridge && !ctx.is_relocation_directory;
    int dots = 0, dotdots = 0;
    for (dir_item* item : entries) {
        if (item->assoc_item()) return false;
        std::string_view name = item->iso_name();
        uint32_t at = static_cast<uint32_t>(keys.size());
        if (!append_key(keys, name)) return false;
        dots += keys[at] == 0;
        dotdots += keys[at] == 1;
        keyed.push_back({item, at, static_cast<uint32_t>(keys.size() - at),
                         rock_ridge ? std::hash<std::string>{}(item->name) : 0, 0, 0});
    }
    for (keyed_entry& k : keyed) {
        std::string_view key(keys.data() + k.at, k.length);
        k.head = key_head(key, 0);
        k.head2 = key_head(key, 8);
    }
    if (dots > 1 || dotdots > 1) return false;
    merge_sort(keyed, [&](const keyed_entry& a, const keyed_entry& b) {
        int order = a.head < b.head ? -1 : a.head > b.head ? 1 : 0;
        if (order == 0) order = a.head2 < b.head2 ? -1 : a.head2 > b.head2 ? 1 : 0;
        if (order == 0)
            order = std::string_view(keys.data() + a.at, a.length)
                        .compare(std::string_view(keys.data() + b.at, b.length));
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
    for (size_t i = 0; i < keyed.size(); ++i) entries[i] = keyed[i].item;
    return true;
}

}  // namespace

int sort_directory_entries(const run_settings& settings, dir_item** list, bool is_relocation_directory) {
    size_t count = 0;
    for (dir_item* item = *list; item; item = item->next) ++count;
    if (count == 0) return 0;

    std::vector<dir_item*> all(count);
    size_t front = 0, back = count;
    for (dir_item* item = *list; item; item = item->next) {
        // Hidden entries never get their length byte; terminating the name
        // there would wipe their stored name.
        if (item->item_flags & ITEM_NO_ISO) {
            all[--back] = item;
        } else {
            item->iso_record.name.cut(item->iso_record.header.file_id_length);
            all[front++] = item;
        }
    }
    if (front <= 1) {
        warn(-1, "Directory size too small (. or .. missing ??\?)\n");
        return 1;
    }

    sort_context ctx{settings, is_relocation_directory};
    std::vector<dir_item*> visible(all.begin(), all.begin() + front);
    if (!keyed_sort(visible, ctx))
        merge_sort(visible,
                   [&ctx](const dir_item* a, const dir_item* b) { return compare_entries(a, b, ctx); });
    std::copy(visible.begin(), visible.end(), all.begin());
    for (size_t i = 0; i + 1 < count; ++i) all[i]->next = all[i + 1];
    all[count - 1]->next = nullptr;
    *list = all[0];
    return ctx.errors;
}

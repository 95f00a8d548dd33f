// The registry of character set tables, the built-in and "default" tables,
// and the conversions from local bytes to other tables and to UCS-2.
#include <cerrno>
#include <cstring>

#include "base/diag.h"
#include "base/settings.h"
#include "charset/builtin_tables.h"
#include "charset/charset.h"

namespace {

bool is_registered(const run_charsets& charsets, const charset_table* table) {
    for (const charset_table* t = charsets.registry_head; t; t = t->next)
        if (t == table) return true;
    return false;
}

uint8_t local_code(const charset_table* table, uint16_t u) {
    const uint8_t* page = table->from_unicode[u >> 8];
    return page ? page[u & 0xFF] : 0;
}

// One character of a name: the bytes it takes and its UCS-2 value.
struct name_char {
    size_t length;
    unsigned value;
};

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// A well-formed UTF-8 sequence (RFC 3629: shortest form, no surrogates, at
// most U+10FFFF) at text, or length 0. Characters beyond U+FFFF, which
// UCS-2 cannot hold, come out as one '_'.
name_char utf8_char(const uint8_t* text) {
    uint8_t b = text[0];
    if (b >= 0xC2 && b <= 0xDF && continuation(text[1])) return {2, (b & 0x1Fu) << 6 | (text[1] & 0x3Fu)};
    if (b >= 0xE0 && b <= 0xEF && continuation(text[1]) && continuation(text[2])) {
        unsigned value = (b & 0x0Fu) << 12 | (text[1] & 0x3Fu) << 6 | (text[2] & 0x3Fu);
        if (value >= 0x800 && (value < 0xD800 || value > 0xDFFF)) return {3, value};
        return {0, 0};
    }
    if (b >= 0xF0 && b <= 0xF4 && continuation(text[1]) && continuation(text[2]) && continuation(text[3])) {
        unsigned value =
            (b & 0x07u) << 18 | (text[1] & 0x3Fu) << 12 | (text[2] & 0x3Fu) << 6 | (text[3] & 0x3Fu);
        if (value >= 0x10000 && value <= 0x10FFFF) return {4, '_'};
    }
    return {0, 0};
}

// The character at text: a UTF-8 sequence where the bytes form one, else
// the byte through the table, when the table maps it both ways and it may
// stand in a name.
name_char next_char(const uint8_t* text, const charset_table* table) {
    if (text[0] < 0x80) return {1, text[0]};
    if (name_char c = utf8_char(text); c.length) return c;
    uint8_t b = text[0];
    uint8_t back = local_code(table, table->to_unicode[b]);
    if (back != b || is_joliet_forbidden(back)) back = '_';
    return {1, table->to_unicode[back]};
}

}  // namespace

void charset_table::build_from_unicode() {
    std::array<uint8_t*, 256> writable{};
    pages.clear();
    for (unsigned code = 0; code < 256; code++) {
        uint16_t u = to_unicode[code];
        if (u == 0) continue;
        if (!writable[u >> 8]) {
            pages.push_back(std::make_unique<std::array<uint8_t, 256>>());
            pages.back()->fill(0);
            writable[u >> 8] = pages.back()->data();
        }
        writable[u >> 8][u & 0xFF] = static_cast<uint8_t>(code);
    }
    for (unsigned high = 0; high < 256; high++) from_unicode[high] = writable[high];
}

int register_charset(run_charsets& charsets, charset_table* table) {
    if (!table) return -EINVAL;
    if (table->next || is_registered(charsets, table)) return -EBUSY;
    table->next = charsets.registry_head;
    charsets.registry_head = table;
    return 0;
}

int unregister_charset(run_charsets& charsets, charset_table* table) {
    for (charset_table** link = &charsets.registry_head; *link; link = &(*link)->next) {
        if (*link == table) {
            *link = table->next;
            table->next = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}

void register_builtin_charsets(run_charsets& charsets) {
    std::vector<std::unique_ptr<charset_table>>& builtins = charsets.builtins;
    if (!builtins.empty()) return;
    for (const builtin_table& b : builtin_tables) {
        auto table = std::make_unique<charset_table>();
        table->charset_name = b.name;
        std::memcpy(table->to_unicode.data(), b.to_unicode, sizeof b.to_unicode);
        table->build_from_unicode();
        register_charset(charsets, table.get());
        builtins.push_back(std::move(table));
    }
}

const charset_table* find_charset(const run_charsets& charsets, const std::string& name) {
    for (const charset_table* t = charsets.registry_head; t; t = t->next)
        if (t->charset_name == name) return t;
    return nullptr;
}

// Tables need no preparation before use, so loading is finding.
const charset_table* load_charset(const run_charsets& charsets, const std::string& name) {
    return find_charset(charsets, name);
}

const charset_table* default_charset() {
    // Built once and never changed: a constant of the program.
    static const charset_table* table = [] {
        static charset_table t;
        t.charset_name = "default";
        for (unsigned c = 0; c < 256; c++) t.to_unicode[c] = static_cast<uint16_t>(c);
        t.build_from_unicode();
        return &t;
    }();
    return table;
}

void list_charsets(const run_charsets& charsets) {
    for (const charset_table* t = charsets.registry_head; t; t = t->next)
        message("%s\n", t->charset_name.c_str());
}

const charset_table* utf8_charset() {
    // Built once and never changed: a constant of the program. Bytes that
    // form no UTF-8 sequence are taken as ISO 8859-1, as a stray byte in a
    // UTF-8 tree most often is.
    static const charset_table* table = [] {
        static charset_table t;
        t.charset_name = "utf-8";
        for (unsigned c = 0; c < 256; c++)
            t.to_unicode[c] = static_cast<uint16_t>(c < 0x80 || c >= 0xA0 ? c : 0);
        t.build_from_unicode();
        return &t;
    }();
    return table;
}

uint8_t convert_byte(uint8_t c, const charset_table* from, const charset_table* to) {
    // UTF-8 names go to 8-bit names unchanged: a byte of a sequence has no
    // meaning of its own.
    if (from == to || from == utf8_charset() || to == utf8_charset()) return c;
    uint8_t result = local_code(to, from->to_unicode[c]);
    return result ? result : '_';
}

void to_ucs2(uint8_t* destination, size_t size, const char* source, const charset_table* table) {
    if (size == 0) return;
    // In place, the text is copied first: each byte becomes two in front of
    // the bytes still to be read.
    std::vector<uint8_t> copy;
    const uint8_t* text = reinterpret_cast<const uint8_t*>(source);
    if (!source) {
        const void* end = std::memchr(destination, 0, size);
        size_t length = end ? static_cast<const uint8_t*>(end) - destination : size;
        copy.assign(destination, destination + length);
        copy.push_back(0);
        text = copy.data();
    }
    size_t i = 0;
    while (i + 1 < size && *text) {
        name_char c = next_char(text, table);
        unsigned value = is_joliet_forbidden(c.value) ? '_' : c.value;
        destination[i] = static_cast<uint8_t>(value >> 8);
        destination[i + 1] = static_cast<uint8_t>(value);
        i += 2;
        text += c.length;
    }
    if (i < size) std::memset(destination + i, 0, size - i);
}

ucs2_char next_non_ascii_ucs2(const char* text, const charset_table* table) {
    name_char c = next_char(reinterpret_cast<const uint8_t*>(text), table);
    return {c.length, static_cast<uint16_t>(is_joliet_forbidden(c.value) ? '_' : c.value)};
}

size_t ucs2_full_length(const char* name) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(name);
    size_t count = 0;
    // The table only changes values, never how many bytes a character takes.
    while (*s) {
        s += next_char(s, default_charset()).length;
        count += 2;
    }
    return count;
}

size_t ucs2_length(const run_settings& settings, const char* name) {
    size_t count = ucs2_full_length(name);
    size_t cap = 2 * static_cast<size_t>(settings.joliet_name_limit);
    return count < cap ? count : cap;
}

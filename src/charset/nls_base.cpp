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

// Characters that no Joliet name may hold (ECMA-119 and the Joliet
// specification reserve them), besides the controls.
bool is_joliet_forbidden(unsigned value) {
    return value < 0x20 || value == 0x7F || value == '*' || value == '/' || value == ':' || value == ';' ||
           value == '?' || value == '\\';
}

uint8_t local_code(const charset_table* table, uint16_t u) {
    const uint8_t* page = table->from_unicode[u >> 8];
    return page ? page[u & 0xFF] : 0;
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

uint8_t convert_byte(uint8_t c, const charset_table* from, const charset_table* to) {
    if (from == to) return c;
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
    size_t i = 0, j = 0;
    while (i + 1 < size) {
        uint8_t b = text[j];
        if (b == 0) break;
        unsigned value;
        if (b < 0x80) {
            value = b;
        } else if (b >= 0xC0 && b <= 0xDF) {
            if (text[j + 1] == 0) break;
            value = ((b & 0x1Fu) << 6) | (text[j + 1] & 0x3Fu);
            j += 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            if (text[j + 1] == 0 || text[j + 2] == 0) break;
            value = ((b & 0x0Fu) << 12) | ((text[j + 1] & 0x3Fu) << 6) | (text[j + 2] & 0x3Fu);
            j += 2;
        } else {
            // Not a UTF-8 lead byte: the table's character, when the table
            // maps it both ways and it may stand in a name.
            uint8_t back = local_code(table, table->to_unicode[b]);
            if (back != b || is_joliet_forbidden(back)) back = '_';
            value = table->to_unicode[back];
        }
        if (is_joliet_forbidden(value)) value = '_';
        destination[i] = static_cast<uint8_t>(value >> 8);
        destination[i + 1] = static_cast<uint8_t>(value);
        i += 2;
        j += 1;
    }
    if (i < size) std::memset(destination + i, 0, size - i);
}

size_t ucs2_length(const run_settings& settings, const char* name) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(name);
    size_t count = 0;
    while (*s) {
        uint8_t b = *s;
        size_t step = 1;
        if (b >= 0xC0 && b <= 0xDF) {
            if (s[1] == 0) break;
            step = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            if (s[1] == 0 || s[2] == 0) break;
            step = 3;
        }
        count += 2;
        s += step;
    }
    size_t cap = 2 * static_cast<size_t>(settings.joliet_name_limit);
    return count < cap ? count : cap;
}

// 8-bit character set tables, the registry of known tables, the four
// character sets of a run, and the conversions between local bytes and UCS-2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct run_settings;

struct charset_table {
    std::string charset_name;  // for a table read from a file: its path
    // Indexed by the high byte of a UCS-2 value; each page, when present,
    // gives the local code for the low byte (0 = no mapping).
    std::array<const uint8_t*, 256> from_unicode{};
    // One UCS-2 value per local code (0 = no mapping).
    std::array<uint16_t, 256> to_unicode{};
    charset_table* next = nullptr;
    // The pages from_unicode points at.
    std::vector<std::unique_ptr<std::array<uint8_t, 256>>> pages;

    // Makes from_unicode the inverse of to_unicode; where two codes map to one
    // value, the higher code wins.
    void build_from_unicode();
};

// The four character sets of a run, fixed by select_run_charsets(), and the
// registry of tables they are chosen from.
struct run_charsets {
    const charset_table* input = nullptr;
    const charset_table* output = nullptr;
    const charset_table* hfs_input = nullptr;
    const charset_table* hfs_output = nullptr;

    // The registered tables, most recently registered first, linked through
    // their next fields; the built-in tables and those read from files are
    // owned here, other registered tables by whoever registered them.
    charset_table* registry_head = nullptr;
    std::vector<std::unique_ptr<charset_table>> builtins;
    std::vector<std::unique_ptr<charset_table>> files;
};

// Registers the built-in tables (once; later calls do nothing).
void register_builtin_charsets(run_charsets& charsets);
// Puts table at the head of the registry: 0, -EINVAL when it is absent,
// -EBUSY when it is registered or linked already. The caller keeps it alive.
int register_charset(run_charsets& charsets, charset_table* table);
// Takes table out of the registry: 0, or -EINVAL when it is not registered.
int unregister_charset(run_charsets& charsets, charset_table* table);
const charset_table* find_charset(const run_charsets& charsets, const std::string& name);
const charset_table* load_charset(const run_charsets& charsets, const std::string& name);
// The identity table "default", which is never registered.
const charset_table* default_charset();
// The table "utf-8" (also named "utf8"), never registered: names in UTF-8.
// to_ucs2 decodes them as it does with any table; bytes that form no UTF-8
// sequence count as ISO 8859-1. convert_byte passes names from or to it
// unchanged.
const charset_table* utf8_charset();
// Writes every registered name, one per line, in registry order, to stderr.
void list_charsets(const run_charsets& charsets);
// Reads a mapping file and registers it under the name path: 0 or negative.
int load_charset_file(run_charsets& charsets, const std::string& path);
// Unregisters and frees the table read from the file path: 0, or -EINVAL
// when no such table was read.
int unload_charset_file(run_charsets& charsets, const std::string& path);

// Selects the run's four character sets; a null name is one not given. An
// unknown one ends the run with status 1 after listing the known ones.
void select_run_charsets(run_charsets& charsets, const char* input_name, const char* output_name,
                         const char* hfs_input_name, const char* hfs_output_name);

// One local code of table from to table to; unmapped codes become '_'.
// With the UTF-8 table on either side the code stays as it is.
uint8_t convert_byte(uint8_t c, const charset_table* from, const charset_table* to);
// A name to big-endian UCS-2 in size bytes, zero-filled after the text.
// Well-formed UTF-8 sequences (shortest form, no surrogates) are decoded
// whatever the table, those beyond U+FFFF to one '_'; every other byte is
// taken through the table. With source null, the text in destination (up
// to its first NUL) is converted in place.
void to_ucs2(uint8_t* destination, size_t size, const char* source, const charset_table* table);
// Characters that no Joliet name may hold (ECMA-119 and the Joliet
// specification reserve them), besides the controls.
inline bool is_joliet_forbidden(unsigned value) {
    return value < 0x20 || value == 0x7F || value == '*' || value == '/' || value == ':' || value == ';' ||
           value == '?' || value == '\\';
}
// The character of a name that starts at text (not at its end), as to_ucs2
// writes it: the bytes it takes and its UCS-2 value.
struct ucs2_char {
    size_t length;
    uint16_t value;
};
ucs2_char next_non_ascii_ucs2(const char* text, const charset_table* table);
inline ucs2_char next_ucs2(const char* text, const charset_table* table) {
    // ASCII stands for itself whatever the table.
    auto b = static_cast<uint8_t>(*text);
    if (b < 0x80) return {1, static_cast<uint16_t>(is_joliet_forbidden(b) ? '_' : b)};
    return next_non_ascii_ucs2(text, table);
}
// Bytes of the UCS-2 form of name (characters as to_ucs2 takes them), at
// most twice the Joliet name limit.
size_t ucs2_length(const run_settings& settings, const char* name);
// Bytes of the whole UCS-2 form of name, without the cap.
size_t ucs2_full_length(const char* name);

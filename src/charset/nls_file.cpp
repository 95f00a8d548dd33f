// Character set tables read from mapping files: one "code value" pair of
// hexadecimal numbers per line, "#" starting a comment.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/diag.h"
#include "base/file_io.h"
#include "charset/charset.h"

namespace {

// One number as scanf's "%x" reads it: white space, an optional sign, an
// optional "0x", hex digits. Values too large for the tables saturate instead
// of wrapping, and a negative one is too large unless it is zero.
bool scan_hex(const char*& p, unsigned long& value) {
    while (std::isspace(static_cast<unsigned char>(*p))) p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') p++;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2])))
        p += 2;
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    value = 0;
    for (; std::isxdigit(static_cast<unsigned char>(*p)); p++) {
        unsigned digit = std::isdigit(static_cast<unsigned char>(*p))
                             ? *p - '0'
                             : (std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10);
        if (value <= 0xFFFFFF) value = value * 16 + digit;
    }
    if (negative && value != 0) value = 0x1000000;
    return true;
}

}  // namespace

int load_charset_file(run_charsets& charsets, const std::string& path) {
    std::vector<std::unique_ptr<charset_table>>& file_tables = charsets.files;
    if (find_charset(charsets, path)) return -EEXIST;
    file_ptr file(std::fopen(path.c_str(), "r"));
    if (!file) {
        // A name that is no file may still be a table's; a file that cannot
        // be read is said so, not only as an unknown character set.
        int err = errno;
        if (err != ENOENT && err != ENOTDIR) warn(err, "Can't open charset file %s\n", path.c_str());
        return -err;
    }
    // A device such as /dev/zero would be read for ever.
    if (!is_file_or_pipe(file.get())) {
        warn(-1, "Can't read charset file %s: not a regular file or a pipe\n", path.c_str());
        return -EINVAL;
    }
    try {
        auto table = std::make_unique<charset_table>();
        for (unsigned c = 0; c < 0x20; c++) table->to_unicode[c] = static_cast<uint16_t>(c);
        table->to_unicode[0x7F] = 0x7F;

        // A line longer than the buffer is read as several lines.
        char line[1024];
        bool used = false;
        while (std::fgets(line, sizeof line, file.get())) {
            if (char* comment = std::strchr(line, '#')) *comment = '\0';
            const char* p = line;
            unsigned long code, value;
            if (!scan_hex(p, code) || !scan_hex(p, value)) continue;
            if (code > 0xFF || value > 0xFFFF) continue;
            table->to_unicode[code] = static_cast<uint16_t>(value);
            used = true;
        }
        if (!used) return -EINVAL;

        table->build_from_unicode();
        table->charset_name = path;
        file_tables.push_back(std::move(table));
        int result = register_charset(charsets, file_tables.back().get());
        if (result < 0) {
            file_tables.pop_back();
            return result;
        }
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    return 0;
}

int unload_charset_file(run_charsets& charsets, const std::string& path) {
    std::vector<std::unique_ptr<charset_table>>& file_tables = charsets.files;
    for (auto it = file_tables.begin(); it != file_tables.end(); ++it) {
        if ((*it)->charset_name == path && unregister_charset(charsets, it->get()) == 0) {
            file_tables.erase(it);
            return 0;
        }
    }
    return -EINVAL;
}

// libFuzzer target for character set files: any bytes as a mapping file must
// give a table whose pages invert it, or no table; the data as a name must
// convert to UCS-2 without reading past its end.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/settings.h"
#include "charset/charset.h"

namespace {

const std::string& file_path() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/charset_fuzz_XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = mkstemp(name.data());
        if (fd < 0) std::abort();
        close(fd);
        return std::string(name.data());
    }();
    return path;
}

void check_table(const run_charsets& charsets, const charset_table* t) {
    for (unsigned c = 0; c < 256; c++) {
        uint16_t u = t->to_unicode[c];
        if (u == 0) continue;
        const uint8_t* page = t->from_unicode[u >> 8];
        // Where codes share a value the highest wins, so check the value only.
        if (!page || t->to_unicode[page[u & 0xFF]] != u) __builtin_trap();
    }
    const charset_table* latin1 = find_charset(charsets, "iso8859-1");
    for (unsigned c = 0; c < 256; c++) {
        (void)convert_byte(static_cast<uint8_t>(c), t, latin1);
        (void)convert_byte(static_cast<uint8_t>(c), latin1, t);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One registry for the whole fuzzing process, so that the built-in tables
    // are built once; every input's table leaves it again.
    static run_charsets charsets;
    static const run_settings defaults;
    register_builtin_charsets(charsets);
    const std::string& path = file_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    int loaded = load_charset_file(charsets, path);
    // libFuzzer ends without running exit handlers, so the file goes now.
    unlink(path.c_str());
    if (loaded == 0) {
        const charset_table* t = find_charset(charsets, path);
        if (!t) __builtin_trap();
        check_table(charsets, t);
        // The data as a name in this table, and in place in a buffer of
        // exactly its size (no NUL needs to follow it).
        std::string name(reinterpret_cast<const char*>(data), size);
        std::vector<uint8_t> out(2 * size + 2);
        to_ucs2(out.data(), out.size(), name.c_str(), t);
        (void)ucs2_length(defaults, name.c_str());
        std::vector<uint8_t> in_place(data, data + size);
        to_ucs2(in_place.data(), in_place.size(), nullptr, t);
        if (unload_charset_file(charsets, path) != 0) __builtin_trap();
    }
    return 0;
}

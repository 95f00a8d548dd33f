// Scratch files for fuzz targets whose parsers read a named file: one private
// directory per process, and the input written to a fixed name inside it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

// The process's own directory under $TMPDIR (or /tmp), made on first use.
// libFuzzer ends without running exit handlers, so it is left behind empty
// by callers that unlink what they write.
inline const std::string& scratch_dir() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/quarrow_fuzz_XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) std::abort();
        return std::string(name.data());
    }();
    return path;
}

// Writes the bytes to scratch_dir()/name and returns that path.
inline std::string write_file(const std::string& name, const uint8_t* data, size_t size) {
    std::string path = scratch_dir() + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    if (std::fclose(f) != 0) std::abort();
    return path;
}

}  // namespace fuzz

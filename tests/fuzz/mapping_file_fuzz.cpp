// libFuzzer target for the type/creator mapping file (-map): reading never
// crashes, and every lookup gives four-character codes; the names looked up
// are the words of the file itself.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "apple/mapping.h"
#include "base/diag.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_program_name("quarrow");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzz::write_file("map", data, size);
    type_creator_map map;
    map.load_map(path);
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (int n = 0; n < 32 && start < text.size(); ++n) {
        size_t end = text.find_first_of(" \t\n", start);
        if (end == std::string::npos) end = text.size();
        type_creator tc = map.lookup("name" + text.substr(start, end - start), "/nonexistent");
        if (std::strlen(tc.type.data()) > 4 || std::strlen(tc.creator.data()) > 4) __builtin_trap();
        if (map.size() && map.cursor() >= map.size()) __builtin_trap();
        start = end + 1;
    }
    unlink(path.c_str());
    return 0;
}

// libFuzzer target for pattern list files and the sort rules file: the first
// byte picks one of the five lists or the sort file, the rest is the file.
// Reading never crashes, a refused sort file ends through fatal_exit, and the
// patterns read can be matched against names taken from the same bytes.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>

#include "base/diag.h"
#include "base/settings.h"
#include "fuzz_files.h"
#include "tree/context.h"
#include "tree/match.h"

namespace {
// The settings this target hands to the code it drives.
run_settings settings;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_program_name("quarrow");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int choice = data[0] % (pattern_list_count + 1);
    const auto list = static_cast<pattern_list>(choice);  // a list, unless the sort file is chosen
    std::string path = fuzz::write_file("list", data + 1, size - 1);
    tree_context ctx{settings};
    bool read = true;
    try {
        if (choice == pattern_list_count)
            read_sort_file(ctx, path.c_str());
        else
            read_pattern_file(ctx, path.c_str(), list);
    } catch (const fatal_exit& e) {
        // Only the sort file refuses a line; an unopenable file cannot happen here.
        if (choice != pattern_list_count || e.status != 255) __builtin_trap();
        read = false;
    }
    unlink(path.c_str());

    // Names from the file's own bytes: its first lines (a few, so that a
    // file of many short lines stays quick).
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (read) {
        int names = 0;
        for (size_t start = 0; start <= text.size() && names < 16; ++names) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string name = text.substr(start, end - start);
            if (choice == pattern_list_count) {
                int32_t w = sort_weight_for(ctx, name.c_str(), 7);
                // 0x80000000 is reserved for entries sharing data.
                if (w == INT32_MIN) __builtin_trap();
            } else {
                (void)matches(ctx, name.c_str(), list);
            }
            start = end + 1;
        }
        if (choice != pattern_list_count && size > 1 && !has_patterns(ctx, list)) __builtin_trap();
    }
    return 0;
}

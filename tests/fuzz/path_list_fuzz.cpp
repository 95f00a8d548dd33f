// libFuzzer target for path-list lines: any bytes as the -path-list stream
// come back line by line without their newline, each cut at a NUL, and each
// line's graft-point source part is taken without a crash.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/diag.h"
#include "base/settings.h"
#include "tree/scan.h"

namespace {
// The settings this target hands to the code it drives.
run_settings settings;
}  // namespace

namespace {

// The most bytes one path-list line gives in one piece.
constexpr size_t list_piece = 8193;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_program_name("quarrow");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    std::FILE* stream = fmemopen(input.data(), input.size(), "r");
    if (!stream) __builtin_trap();
    pathspec_source source(0, nullptr, 0, stream);

    // Each line is the next physical line of the input (up to a newline, or
    // a piece of list_piece bytes, or the end), cut at its first NUL.
    size_t at = 0;
    bool first = true;
    while (std::optional<std::string> line = source.next()) {
        if (at >= input.size()) __builtin_trap();
        size_t newline = input.find('\n', at);
        size_t end, next;
        if (newline != std::string::npos && newline - at + 1 <= list_piece) {
            end = newline;
            next = newline + 1;
        } else {
            end = next = std::min(input.size(), at + list_piece);
        }
        std::string physical = input.substr(at, end - at);
        if (*line != physical.substr(0, physical.find('\0'))) __builtin_trap();
        at = next;
        // Unescaping only ever drops characters.
        if (pathspec_source_part(settings, *line, true).size() > line->size()) __builtin_trap();
        if (pathspec_source_part(settings, *line, false) != *line) __builtin_trap();
        if (first) {
            // Delivering again gives the same line once.
            source.deliver_again();
            std::optional<std::string> again = source.next();
            if (!again || *again != *line) __builtin_trap();
            first = false;
        }
    }
    std::fclose(stream);
    if (at != input.size()) __builtin_trap();
    return 0;
}

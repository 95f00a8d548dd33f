// libFuzzer target for path-list lines: any bytes as the -path-list stream
// come back as lines without their newline that together are the input, and
// each line's graft-point source part is taken without a crash.
#include <cstdint>
#include <cstdio>
#include <string>

#include "driver/diag.h"
#include "tree/scan.h"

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

    // Each line is the next bytes of the input, then a newline or the end of
    // a piece (a line too long for one piece) or of the input.
    size_t at = 0;
    bool first = true;
    while (std::optional<std::string> line = source.next()) {
        if (line->find('\n') != std::string::npos) __builtin_trap();
        if (input.compare(at, line->size(), *line) != 0) __builtin_trap();
        at += line->size();
        if (line->size() < list_piece && at < input.size() && input[at] == '\n') ++at;
        // Unescaping only ever drops characters.
        if (pathspec_source_part(*line, true).size() > line->size()) __builtin_trap();
        if (pathspec_source_part(*line, false) != *line) __builtin_trap();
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

// libFuzzer target for magic files (-magic): the first byte splits the input
// into the rules and the data they are matched against. Parsing and matching
// never crash; parsed rules keep their documented bounds.
#include <cstdint>
#include <string_view>
#include <vector>

#include "apple/magic/magic.h"
#include "base/diag.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_program_name("quarrow");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t split = 1 + (size - 1) * data[0] / 256;
    std::string_view rules(reinterpret_cast<const char*>(data + 1), split - 1);
    magic_rules m;
    if (!m.parse(rules)) return 0;
    for (const magic_rule& r : m.rules())
        if (r.string_value.size() > 31 || r.description.size() > 49) __builtin_trap();
    std::vector<uint8_t> bytes(data + split, data + size);
    bytes.push_back(0);
    (void)m.match(bytes.data(), bytes.size());
    return 0;
}

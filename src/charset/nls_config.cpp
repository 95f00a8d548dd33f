// Selection of the four character sets of a run from the names given on the
// command line, with the list of known sets when a name is unknown.
#include <cstdio>

#include "base/diag.h"
#include "charset/charset.h"

namespace {

bool names_utf8(const std::string& name) { return name == "utf-8" || name == "utf8"; }

// "default" is the identity table; name_for_mac lets "mac-roman" stand for
// the Mac OS Roman table. UTF-8 is a name form of file names only, so HFS
// names, which are written byte for byte, cannot take it.
const charset_table* by_name(const run_charsets& charsets, const char* name, bool name_for_mac) {
    std::string n = name;
    if (n == "default") return default_charset();
    if (!name_for_mac && names_utf8(n)) return utf8_charset();
    if (name_for_mac && n == "mac-roman") n = "cp10000";
    return load_charset(charsets, n);
}

[[noreturn]] void unknown(const run_charsets& charsets, const char* what) {
    message("Unknown %scharset\nKnown charsets are:\n", what);
    list_charsets(charsets);
    std::fflush(stderr);
    throw fatal_exit{1};
}

}  // namespace

void select_run_charsets(run_charsets& charsets, const char* input_name, const char* output_name,
                         const char* hfs_input_name, const char* hfs_output_name) {
    register_builtin_charsets(charsets);
    // A name that is no known table may be a file of mappings; whether it
    // loads shows when the name is looked up below.
    for (const char* name : {input_name, output_name, hfs_input_name, hfs_output_name})
        if (name && !names_utf8(name) && !find_charset(charsets, name))
            (void)load_charset_file(charsets, name);

    charsets.input = input_name ? by_name(charsets, input_name, false) : load_charset(charsets, "iso8859-1");
    charsets.output = output_name ? by_name(charsets, output_name, false) : charsets.input;
    if (!charsets.input || !charsets.output) unknown(charsets, "");

    charsets.hfs_input =
        hfs_input_name ? by_name(charsets, hfs_input_name, true) : load_charset(charsets, "cp10000");
    charsets.hfs_output = hfs_output_name ? by_name(charsets, hfs_output_name, true) : charsets.hfs_input;
    if (!charsets.hfs_input || !charsets.hfs_output) unknown(charsets, "HFS ");
}

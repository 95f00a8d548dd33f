// Writes the parts of the manual page and the bash completion that come from
// the option table, so that neither can drift from the options the program
// takes. `make generated` runs it; a test runs it again and compares.
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "driver/options.h"

namespace {

// One help entry: its row and the alias rows after it, as -help groups them.
struct entry_span {
    size_t first, end;
};

std::vector<entry_span> help_entries() {
    std::vector<entry_span> spans;
    for (size_t i = 0; i < option_table.size(); ++i) {
        if (option_table[i].help == nullptr) continue;
        size_t end = i + 1;
        while (end < option_table.size() && option_table[end].help == nullptr) ++end;
        spans.push_back({i, end});
    }
    return spans;
}

// Text safe in a roff text line: backslashes and hyphens escaped, and a
// leading dot or quote kept from reading as a request.
std::string roff_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// The names of one entry as -help prints them: short letters first, then
// long names, each with its argument.
std::string roff_names(const entry_span& span) {
    std::string line;
    auto add = [&line](const std::string& name, const char* argument, bool glued) {
        if (!line.empty()) line += ", ";
        line += "\\fB" + roff_text(name) + "\\fR";
        if (argument) line += std::string(glued ? "" : " ") + "\\fI" + roff_text(argument) + "\\fR";
    };
    for (size_t k = span.first; k < span.end; ++k) {
        const option_row& row = option_table[k];
        if (row.short_letter == 0 || row.help_style == HELP_HIDDEN) continue;
        add(std::string("-") + row.short_letter, row.argument, row.argument_kind == OPTIONAL_ARGUMENT);
    }
    for (size_t k = span.first; k < span.end; ++k) {
        const option_row& row = option_table[k];
        if (row.long_name == nullptr || row.help_style == HELP_HIDDEN) continue;
        add((row.help_style == HELP_TWO_DASHES ? "--" : "-") + std::string(row.long_name), row.argument,
            false);
    }
    return line;
}

std::string option_list() {
    std::string out;
    for (const entry_span& span : help_entries()) {
        out += ".TP\n" + roff_names(span) + "\n" + roff_text(option_table[span.first].help) + "\n";
    }
    return out;
}

// Fills the template: @VERSION@ and the line @OPTIONS@.
int write_manual(const char* template_path) {
    std::ifstream in(template_path);
    if (!in) {
        std::cerr << "docgen: cannot read " << template_path << "\n";
        return 1;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line == "@OPTIONS@") {
            std::cout << option_list();
            continue;
        }
        for (size_t at; (at = line.find("@VERSION@")) != std::string::npos;)
            line.replace(at, std::strlen("@VERSION@"), version_name);
        std::cout << line << "\n";
    }
    return 0;
}

// Placeholders of arguments that name files (or devices) of the machine;
// other arguments (identifiers, numbers, names inside the image) get no
// completion.
bool names_a_local_file(const char* argument) {
    static const std::set<std::string> kinds = {"FILE",         "FILES",   "LOG_FILE", "GLOBFILE",
                                                "MAPPING_FILE", "SCSIdev", "ADD_FILES"};
    return argument && kinds.count(argument);
}

std::string join(const std::vector<std::string>& words, const char* separator) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : separator) + w;
    return out;
}

int write_completion() {
    std::vector<std::string> all, file_options, other_options;
    for (const option_row& row : option_table) {
        std::vector<std::string> names;
        if (row.short_letter) names.push_back(std::string("-") + row.short_letter);
        if (row.long_name) {
            names.push_back(std::string("-") + row.long_name);
            if (row.help_style == HELP_TWO_DASHES) names.push_back(std::string("--") + row.long_name);
        }
        for (const std::string& n : names) {
            bool seen = false;
            for (const std::string& a : all) seen = seen || a == n;
            if (seen) continue;
            all.push_back(n);
            if (row.argument_kind != REQUIRED_ARGUMENT) continue;
            (names_a_local_file(row.argument) ? file_options : other_options).push_back(n);
        }
    }
    std::cout << "# bash completion for quarrow: every option, and file names where an option takes a file.\n"
                 "# Generated from the option table by tools/docgen (`make generated`); do not edit.\n"
                 "\n"
                 "_quarrow_files() {\n"
                 "    compopt -o filenames 2>/dev/null\n"
                 "    mapfile -t COMPREPLY < <(compgen -f -- \"$1\")\n"
                 "}\n"
                 "\n"
                 "_quarrow() {\n"
                 "    local cur=${COMP_WORDS[COMP_CWORD]} prev=\n"
                 "    [ \"$COMP_CWORD\" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
                 "    COMPREPLY=()\n"
                 "    case $prev in\n"
              << "    " << join(file_options, " | ") << ")\n"
              << "        _quarrow_files \"$cur\"\n"
                 "        return\n"
                 "        ;;\n"
              << "    " << join(other_options, " | ") << ")\n"
              << "        return\n"
                 "        ;;\n"
                 "    esac\n"
                 "    if [[ $cur == -* ]]; then\n"
                 "        mapfile -t COMPREPLY < <(compgen -W \"$_quarrow_options\" -- \"$cur\")\n"
                 "        return\n"
                 "    fi\n"
                 "    _quarrow_files \"$cur\"\n"
                 "}\n"
                 "\n"
              << "_quarrow_options='" << join(all, " ") << "'\n"
              << "complete -F _quarrow quarrow\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "man") == 0) return write_manual(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "completion") == 0) return write_completion();
    std::cerr << "usage: docgen man TEMPLATE | docgen completion\n";
    return 2;
}

// Pattern lists and sort rules. Patterns are POSIX globs matched with
// FNM_PATHNAME, so "*" never crosses a "/"; the scanner tries each list on an
// entry's name and on its whole source path.
#include "tree/match.h"

#include <fnmatch.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <forward_list>
#include <memory>
#include <new>
#include <string>

#include "base/diag.h"
#include "base/file_io.h"
#include "tree/context.h"

namespace {

const char* const list_names[pattern_list_count] = {
    "excluded", "excluded ISO-9660", "excluded Joliet", "hidden attribute ISO-9660", "excluded HFS",
};

// The longest line a list or sort file gives in one piece; longer lines are
// read as several.
constexpr int max_line = 4095;

// The list's index, or -1 for a value that names no list.
int list_index(pattern_list list) {
    int i = static_cast<int>(list);
    return i >= 0 && i < pattern_list_count ? i : -1;
}

bool glob_matches(const std::string& pattern, const char* text) {
    return fnmatch(pattern.c_str(), text, FNM_PATHNAME) != FNM_NOMATCH;
}

// Decimal with an optional sign, stopping at the first non-digit; values
// beyond 32 bits are held at the nearest end of the range.
int32_t read_weight(const char* p) {
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    // 0x80000000 marks an entry that shares another entry's data.
    if (value <= INT32_MIN) value = INT32_MIN + 1;
    return int32_t(value);
}

}  // namespace

bool add_pattern(tree_context& ctx, const char* text, pattern_list list) {
    int i = list_index(list);
    if (i < 0) return false;
    try {
        ctx.patterns.lists[i].emplace_front(text);
    } catch (const std::bad_alloc&) {
        warn(ENOMEM, "Can't allocate memory for %s filename\n", list_names[i]);
        return false;
    }
    return true;
}

void read_pattern_file(tree_context& ctx, const char* file, pattern_list list) {
    int i = list_index(list);
    if (i < 0) return;
    file_ptr f(std::fopen(file, "r"));
    if (!f) fatal_errno("Can't open %s file list %s\n", list_names[i], file);
    if (!is_file_or_pipe(f.get()))
        fatal(-1, "Can't read %s file list %s: not a regular file or a pipe\n", list_names[i], file);
    char line[max_line + 1];
    while (std::fgets(line, sizeof line, f.get())) {
        size_t len = std::strlen(line);
        if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
        if (!add_pattern(ctx, line, list)) break;
    }
}

bool matches(const tree_context& ctx, const char* text, pattern_list list) {
    int i = list_index(list);
    if (i < 0) return false;
    for (const std::string& pattern : ctx.patterns.lists[i])
        if (glob_matches(pattern, text)) return true;
    return false;
}

bool has_patterns(const tree_context& ctx, pattern_list list) {
    int i = list_index(list);
    return i >= 0 && !ctx.patterns.lists[i].empty();
}

void release_patterns(tree_context& ctx, pattern_list list) {
    int i = list_index(list);
    if (i >= 0) ctx.patterns.lists[i].clear();
}

void read_sort_file(tree_context& ctx, const char* file) {
    file_ptr f(std::fopen(file, "r"));
    if (!f) fatal_errno("Can't open sort file list %s\n", file);
    if (!is_file_or_pipe(f.get()))
        fatal(-1, "Can't read sort file list %s: not a regular file or a pipe\n", file);
    char line[max_line + 1];
    while (std::fgets(line, sizeof line, f.get())) {
        // The weight follows the last space, or a tab after it, or, without
        // any space, the last tab: patterns may themselves hold spaces.
        char* space = std::strrchr(line, ' ');
        char* tab = std::strrchr(line, '\t');
        char* separator = space;
        if (!separator || (tab && tab > separator)) separator = tab;
        if (!separator) fatal(-1, "Incorrect sort file format\n\t%s", line);
        try {
            ctx.patterns.sort_rules.push_front({std::string(line, separator), read_weight(separator + 1)});
        } catch (const std::bad_alloc&) {
            warn(-1, "Can't allocate memory for sort filename\n");
            break;
        }
    }
}

int32_t sort_weight_for(const tree_context& ctx, const char* path, int32_t default_weight) {
    for (const sort_rule& rule : ctx.patterns.sort_rules)
        if (glob_matches(rule.pattern, path)) return rule.weight;
    return default_weight;
}

void release_sort_rules(tree_context& ctx) { ctx.patterns.sort_rules.clear(); }

void release_all_patterns(tree_context& ctx) {
    for (auto& list : ctx.patterns.lists) list.clear();
    release_sort_rules(ctx);
}

void add_pattern_option(tree_context& ctx, pattern_option_kind kind, const char* arg) {
    switch (kind) {
        case pattern_option_kind::exclude:
            add_pattern(ctx, arg, pattern_list::exclude);
            break;
        case pattern_option_kind::exclude_list:
            read_pattern_file(ctx, arg, pattern_list::exclude);
            break;
        case pattern_option_kind::hide:
            add_pattern(ctx, arg, pattern_list::hide);
            break;
        case pattern_option_kind::hide_list:
            read_pattern_file(ctx, arg, pattern_list::hide);
            break;
        case pattern_option_kind::hide_joliet:
            add_pattern(ctx, arg, pattern_list::hide_joliet);
            break;
        case pattern_option_kind::hide_joliet_list:
            read_pattern_file(ctx, arg, pattern_list::hide_joliet);
            break;
        case pattern_option_kind::hidden:
            add_pattern(ctx, arg, pattern_list::hidden);
            break;
        case pattern_option_kind::hidden_list:
            read_pattern_file(ctx, arg, pattern_list::hidden);
            break;
        case pattern_option_kind::hide_hfs:
            add_pattern(ctx, arg, pattern_list::hide_hfs);
            break;
        case pattern_option_kind::hide_hfs_list:
            read_pattern_file(ctx, arg, pattern_list::hide_hfs);
            break;
        case pattern_option_kind::sort_file:
            ctx.sort_rules = true;
            read_sort_file(ctx, arg);
            break;
        default:
            fatal(-1, "Implementation botch: unknown pattern option %d\n", static_cast<int>(kind));
    }
}

// Glob patterns that leave source objects out of the image or hide them from
// one of its views, and the sort rules that give files placement weights.
// Collected while options are parsed, read by the scanner, released before completion.
#pragma once

#include <cstdint>
#include <forward_list>
#include <string>

struct tree_context;

// The five pattern lists; the numbers are the list indexes.
enum class pattern_list : int {
    exclude = 0,      // "excluded": the object is not inserted
    hide = 1,         // "excluded ISO-9660": ITEM_NO_ISO
    hide_joliet = 2,  // "excluded Joliet": ITEM_NO_JOLIET
    hidden = 3,       // "hidden attribute ISO-9660": ITEM_HIDDEN_ATTR
    hide_hfs = 4,     // "excluded HFS": hidden from the HFS view
};
inline constexpr int pattern_list_count = 5;

// A sort rule: files whose path matches the pattern get the weight.
struct sort_rule {
    std::string pattern;
    int32_t weight;
};

// The lists of one run, filled while options are parsed and read during the
// scan (the newest pattern or rule first).
struct pattern_store {
    std::forward_list<std::string> lists[pattern_list_count];
    std::forward_list<sort_rule> sort_rules;
};

// Pushes a copy of text on the list. Returns false (after a message) only when
// memory runs out.
bool add_pattern(tree_context& ctx, const char* text, pattern_list list);
// Adds every line of file (newline removed) to the list; an unopenable file is fatal.
void read_pattern_file(tree_context& ctx, const char* file, pattern_list list);
// True when a pattern of the list matches text (fnmatch with FNM_PATHNAME;
// a malformed pattern counts as a match).
bool matches(const tree_context& ctx, const char* text, pattern_list list);
bool has_patterns(const tree_context& ctx, pattern_list list);
void release_patterns(tree_context& ctx, pattern_list list);

// Reads a sort rules file: "pattern weight" per line, the later rule tried first.
void read_sort_file(tree_context& ctx, const char* file);
// The weight of the first rule whose pattern matches path, else default_weight.
int32_t sort_weight_for(const tree_context& ctx, const char* path, int32_t default_weight);
void release_sort_rules(tree_context& ctx);
// Releases the five lists and the sort rules together, before directory completion.
void release_all_patterns(tree_context& ctx);

// What a pattern option asks for; each such option with its argument is
// handed to add_pattern_option.
enum class pattern_option_kind : int {
    exclude,           // -m, -exclude, -x, -old-exclude
    exclude_list,      // -exclude-list
    hide,              // -hide
    hide_list,         // -hide-list
    hide_joliet,       // -hide-joliet
    hide_joliet_list,  // -hide-joliet-list
    hidden,            // -hidden
    hidden_list,       // -hidden-list
    hide_hfs,          // -hide-hfs
    hide_hfs_list,     // -hide-hfs-list
    sort_file,         // -sort (also switches the context's sort_rules on)
};
// Adds the pattern, or reads the list or sort file. The parser adds single
// patterns as it meets them; list and sort files are read once privilege is gone.
void add_pattern_option(tree_context& ctx, pattern_option_kind kind, const char* arg);

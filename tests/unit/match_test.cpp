// Pattern lists, list files, sort rules and the identity caches.
#include "tree/match.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/settings.h"
#include "test_settings.h"
#include "tree/context.h"
#include "tree/hash.h"
#include "tree/node.h"

namespace {

// Checks which paths a pattern list matches, which weight a sort file gives a path, and which
// files and directories the identity caches recognise. The tests build a tree_context of their
// own, fill it, query it and often release it again, so rules do not pass from one test to
// another. The settings object is shared and is read at the time of a call, so the cache tests set
// cache_inodes themselves. temp_file supplies list files that vanish with the object, and fatal_of
// turns the end of a run into a status and text to compare.
struct temp_file {
    std::string path;
    explicit temp_file(const std::string& text) {
        // mkstemp fills in the X's in place, so the name must be a writable array.
        char name[] = "/tmp/quarrow-match-XXXXXX";
        int fd = mkstemp(name);
        // EXPECT and not ASSERT, because the ASSERT macros return from the function and do not
        // compile in a constructor.
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        path = name;
    }
    // The file goes with the object, so the object must outlive the calls that read its path.
    ~temp_file() { unlink(path.c_str()); }
};

// Runs f, which must end the run; returns its status and what it printed.
template <class F>
std::pair<int, std::string> fatal_of(F f) {
    set_program_name("quarrow");
    testing::internal::CaptureStderr();
    // Stays -1 if f returns normally, which matches none of the statuses the tests expect.
    int status = -1;
    try {
        f();
    } catch (const fatal_exit& e) {
        status = e.status;
    }
    // Reached with or without the exception, so the capture started above is closed before the
    // next one begins.
    return {status, testing::internal::GetCapturedStderr()};
}

TEST(Patterns, GlobWithPathNameRule) {
    // The pattern is held against the whole path, not its last part: "*.o" fails on "src/a.o". "?"
    // does not stand for a slash either, so "src/?" fails on "src//".
    struct {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*.o", "a.o", true},         {"*.o", "src/a.o", false},  // "*" never crosses "/"
        {"src/*.o", "src/a.o", true}, {"src/*.o", "src/sub/a.o", false},
        {"src/?", "src//", false},    {"a\\*", "a*", true},  // backslash quotes
        {"a\\*", "ab", false},        {"", "x", false},  // the empty pattern matches nothing that has a name
        {"[!x]y", "ay", true},
    };
    for (const auto& c : cases) {
        // A new context per case, because patterns add up: an earlier "*.o" would otherwise still
        // match later texts.
        tree_context ctx{settings};
        ASSERT_TRUE(add_pattern(ctx, c.pattern, pattern_list::exclude));
        EXPECT_EQ(matches(ctx, c.text, pattern_list::exclude), c.match) << c.pattern << " on " << c.text;
        // A pattern put in one list must not show up in another.
        EXPECT_FALSE(matches(ctx, c.text, pattern_list::hide));
    }
}

TEST(Patterns, OptionsFillTheirLists) {
    temp_file list("one\n\nthree");
    // Pairs an option with the list it must fill, and says whether its argument is a pattern or
    // the path of a file of patterns.
    struct {
        pattern_option_kind kind;
        pattern_list list;
        bool from_file;
    } cases[] = {
        {pattern_option_kind::exclude, pattern_list::exclude, false},
        {pattern_option_kind::exclude_list, pattern_list::exclude, true},
        {pattern_option_kind::hide, pattern_list::hide, false},
        {pattern_option_kind::hide_list, pattern_list::hide, true},
        {pattern_option_kind::hide_joliet, pattern_list::hide_joliet, false},
        {pattern_option_kind::hide_joliet_list, pattern_list::hide_joliet, true},
        {pattern_option_kind::hidden, pattern_list::hidden, false},
        {pattern_option_kind::hidden_list, pattern_list::hidden, true},
        {pattern_option_kind::hide_hfs, pattern_list::hide_hfs, false},
        {pattern_option_kind::hide_hfs_list, pattern_list::hide_hfs, true},
    };
    for (const auto& c : cases) {
        tree_context ctx{settings};
        add_pattern_option(ctx, c.kind, c.from_file ? list.path.c_str() : "one");
        // Walks the lists by number to show that the option filled its own list and left the
        // others empty. This relies on the enumerators running from 0 to pattern_list_count - 1.
        for (int l = 0; l < pattern_list_count; ++l) {
            auto other = static_cast<pattern_list>(l);
            EXPECT_EQ(has_patterns(ctx, other), other == c.list) << static_cast<int>(c.kind);
        }
        EXPECT_TRUE(matches(ctx, "one", c.list));
        // A list file's lines lose their newline; the last needs none.
        EXPECT_EQ(matches(ctx, "three", c.list), c.from_file);
        EXPECT_FALSE(matches(ctx, "one\n", c.list));
        // An empty line in a list file is kept as a pattern, which matches just the empty text.
        EXPECT_EQ(matches(ctx, "", c.list), c.from_file);  // the empty line
        release_patterns(ctx, c.list);
        EXPECT_FALSE(has_patterns(ctx, c.list));
    }
}

TEST(Patterns, UnreadableListFileIsFatal) {
    tree_context ctx{settings};
    auto [status, text] =
        fatal_of([&] { add_pattern_option(ctx, pattern_option_kind::hide_joliet_list, "/nonexistent/l"); });
    // The status is the errno of the failed open, and the message names the kind of list as well
    // as the path.
    EXPECT_EQ(status, ENOENT);
    EXPECT_EQ(text,
              "quarrow: No such file or directory. Can't open excluded Joliet file list /nonexistent/l\n");
}

// A device never ends (/dev/zero gives empty lines for ever): list and sort
// files must be regular files or pipes, and a pipe still works.
TEST(Patterns, DevicesAreRefusedPipesRead) {
    tree_context ctx{settings};
    auto [status, text] =
        fatal_of([&] { add_pattern_option(ctx, pattern_option_kind::exclude_list, "/dev/zero"); });
    // No system call failed here, so there is no errno to report and the status is 255.
    EXPECT_EQ(status, 255);
    EXPECT_EQ(text, "quarrow: Can't read excluded file list /dev/zero: not a regular file or a pipe\n");
    auto [status2, text2] = fatal_of([&] { read_sort_file(ctx, "/dev/zero"); });
    EXPECT_EQ(status2, 255);
    EXPECT_EQ(text2, "quarrow: Can't read sort file list /dev/zero: not a regular file or a pipe\n");
    // A directory is refused too. The text is printed on failure but not compared.
    auto [status3, text3] = fatal_of([&] { read_pattern_file(ctx, "/tmp", pattern_list::hide); });
    EXPECT_EQ(status3, 255) << text3;

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Six bytes fit in the pipe's buffer, so this write does not wait for a reader.
    ASSERT_EQ(write(fds[1], "piped\n", 6), 6);
    // The write end must be closed before the list is read, or the reader would wait for an end of
    // file that does not come.
    close(fds[1]);
    // Linux lets an open descriptor be opened again by this name, which gives the pipe a path to
    // pass as the option's argument.
    std::string name = "/proc/self/fd/" + std::to_string(fds[0]);
    add_pattern_option(ctx, pattern_option_kind::hide_list, name.c_str());
    // Closed after the option has read the list; earlier, the name would no longer lead to the
    // pipe.
    close(fds[0]);
    EXPECT_TRUE(matches(ctx, "piped", pattern_list::hide));
}

TEST(SortRules, LaterRuleWinsAndSeparatorRules) {
    tree_context ctx{settings};
    // "abc" fits the first two rules and gets 20 from the later one, while "abd" fits just "a*"
    // and gets 10. "my file  +7" has two spaces before the number: the last is the separator, so
    // the pattern is "my file " with one space at its end. Weights out of range are clamped,
    // 99999999999 to 2147483647, and "12abc" is read as 12.
    temp_file rules(
        "a* 10\n"
        "abc 20\n"
        "my file  +7\n"      // the last space separates; the pattern keeps its spaces
        "tabbed\t-3\n"       // no space: the last tab
        "sp ace\t4\n"        // a tab after the last space
        "low -2147483648\n"  // the data-sharing marker is never a weight
        "high 99999999999\n"
        "junk 12abc\n");
    add_pattern_option(ctx, pattern_option_kind::sort_file, rules.path.c_str());
    // Reading a sort file also turns on this flag in the context.
    EXPECT_TRUE(ctx.sort_rules);
    struct {
        const char* path;
        int32_t weight;
    } cases[] = {
        {"abc", 20},   {"abd", 10},          {"my file ", 7},      {"tabbed", -3},
        {"sp ace", 4}, {"low", -2147483647}, {"high", 2147483647}, {"junk", 12},
        {"zzz", 5},    {"dir/abc", 5},  // "*" does not cross "/"
    };
    // The last argument is the weight returned when no rule fits, as for "zzz".
    for (const auto& c : cases) EXPECT_EQ(sort_weight_for(ctx, c.path, 5), c.weight) << c.path;
    release_sort_rules(ctx);
    // Once the rules are released, even a path that had one gets the fallback.
    EXPECT_EQ(sort_weight_for(ctx, "abc", 5), 5);
}

TEST(SortRules, BadFilesAreFatal) {
    tree_context ctx{settings};
    // An empty line is an error here, unlike in a pattern list. The message quotes the offending
    // line after a tab, so nothing follows the tab.
    temp_file empty_line("a 1\n\nb 2\n");
    auto [status, text] = fatal_of([&] { read_sort_file(ctx, empty_line.path.c_str()); });
    EXPECT_EQ(status, 255);
    EXPECT_EQ(text, "quarrow: Incorrect sort file format\n\t\n");
    auto [status2, text2] = fatal_of([&] { read_sort_file(ctx, "/nonexistent/s"); });
    EXPECT_EQ(status2, ENOENT);
    EXPECT_EQ(text2, "quarrow: No such file or directory. Can't open sort file list /nonexistent/s\n");
}

TEST(IdentityCaches, SpecialIdentities) {
    tree_context ctx{settings};
    settings.cache_inodes = true;

    dir_cache_add(ctx, 3, 8);
    EXPECT_TRUE(dir_cache_find(ctx, 3, 8));
    // The low 32 bits of this device number are 3, so a comparison cut to 32 bits would wrongly
    // find the entry above.
    EXPECT_FALSE(dir_cache_find(ctx, 0x100000003ull, 8));  // full values compare
    dir_cache_add(ctx, IDENT_NONE, IDENT_NONE);
    // IDENT_NONE marks a missing identity: two items without one must not be taken for the same
    // file, so adding it leaves nothing to find.
    EXPECT_FALSE(dir_cache_find(ctx, IDENT_NONE, IDENT_NONE));
    ctx.root_dir = new_dir_node(ctx, nullptr, "");
    dir_item* a = new_dir_item(ctx, ctx.root_dir);
    // An item with data needs a nonzero start sector to be added; see the check at the end of this
    // test.
    a->inode = 8, a->device = 3, a->start_sector = 40, a->data_size = 100;
    dir_item* none = new_dir_item(ctx, ctx.root_dir);
    none->inode = none->device = IDENT_NONE;
    none->start_sector = 50;
    none->data_size = 1;
    inode_cache_empty(ctx);
    inode_cache_add(ctx, a);
    inode_cache_add(ctx, none);
    const dir_item* hit = inode_cache_find(ctx, 3, 8);
    ASSERT_NE(hit, nullptr);
    // The cache hands back the item itself, not a copy.
    EXPECT_EQ(hit, a);
    EXPECT_EQ(hit->start_sector, 40u);
    EXPECT_EQ(inode_cache_find(ctx, IDENT_NONE, IDENT_NONE), nullptr);

    settings.cache_inodes = false;
    // Both entries were added, yet with caching off neither lookup answers.
    EXPECT_EQ(inode_cache_find(ctx, 3, 8), nullptr);
    EXPECT_FALSE(dir_cache_find(ctx, 3, 8));
    settings.cache_inodes = true;
    // Caching is on again, so the miss that follows comes from the emptying.
    inode_cache_empty(ctx);
    EXPECT_EQ(inode_cache_find(ctx, 3, 8), nullptr);

    // The consistency check runs even where caching does not apply.
    a->start_sector = 0;
    a->name = "lost";
    settings.cache_inodes = false;
    // The item has 100 bytes of data and start sector 0, which ends the run although caching is
    // off.
    auto [status, text] = fatal_of([&] { inode_cache_add(ctx, a); });
    EXPECT_EQ(status, 255);
    EXPECT_EQ(text, "quarrow: Non zero-length file 'lost' assigned zero extent.\n");
    // The settings outlive this test, so caching is switched back on.
    settings.cache_inodes = true;
}

TEST(IdentityCaches, ManyFilesAndTheLatestOfAnIdentity) {
    tree_context ctx{settings};
    settings.cache_inodes = true;
    ctx.root_dir = new_dir_node(ctx, nullptr, "");
    // Identities equal in their low 32 bits, on two devices, enough to make
    // the table grow several times; every one is found as it was added.
    std::vector<dir_item*> items;
    for (uint64_t i = 0; i < 5000; ++i) {
        dir_item* e = new_dir_item(ctx, ctx.root_dir);
        // The shift binds before the "or". Items 10 and 11 both get inode 5 << 32 | 7 and differ
        // only in device, 0 and 1.
        e->inode = (i / 2) << 32 | 7;
        e->device = i % 2;
        // Starts at 100 so that no item with data has sector 0.
        e->start_sector = static_cast<uint32_t>(100 + i);
        e->data_size = 1;
        inode_cache_add(ctx, e);
        dir_cache_add(ctx, e->device, e->inode);
        items.push_back(e);
    }
    // Looked up after all the additions, so that entries moved by a growing table are covered too.
    for (dir_item* e : items) {
        const dir_item* hit = inode_cache_find(ctx, e->device, e->inode);
        ASSERT_NE(hit, nullptr);
        EXPECT_EQ(hit, e);
        EXPECT_TRUE(dir_cache_find(ctx, e->device, e->inode));
    }
    // Inode 7 is in the table for devices 0 and 1, so a match on the inode alone would show here.
    EXPECT_EQ(inode_cache_find(ctx, 2, 7), nullptr);
    EXPECT_FALSE(dir_cache_find(ctx, 2, 7));

    // A hard link placed later answers for the identity from then on.
    dir_item* link = new_dir_item(ctx, ctx.root_dir);
    link->inode = items[10]->inode, link->device = items[10]->device;
    link->start_sector = 9000, link->data_size = 1;
    inode_cache_add(ctx, link);
    EXPECT_EQ(inode_cache_find(ctx, link->device, link->inode), link);
    // Same inode as the replaced entry but on the other device, so it must keep its own answer.
    EXPECT_EQ(inode_cache_find(ctx, items[11]->device, items[11]->inode), items[11]);
}

}  // namespace

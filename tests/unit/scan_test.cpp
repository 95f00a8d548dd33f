// Scanning small temporary source trees: graft points, links, loops, hard
// links, backups, patterns, weights and the messages the scan prints.
#include "tree/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "base/diag.h"
#include "base/settings.h"
#include "test_settings.h"
#include "tree/context.h"
#include "tree/hash.h"
#include "tree/match.h"
#include "tree/node.h"

namespace {

// Each case builds a source tree under top with the make_ helpers, scans it with graft_dir into
// the context's tree, and reads the result back from ctx().root_dir. Settings are one global
// object shared by the whole test program, so the fixture resets them before a case and puts them
// back afterwards.
class Scan : public testing::Test {
  protected:
    // A fresh context for every SetUp: a case that calls TearDown and SetUp
    // again scans as a new run.
    std::unique_ptr<tree_context> context;
    tree_context& ctx() { return *context; }

    std::string top;
    // Copied while the fixture object is constructed, which is before SetUp overwrites the global,
    // so TearDown has the earlier values to restore.
    run_settings saved = settings;

    // The order matters: the settings are reset before the context is built from them, and the
    // root directory can only be made inside an existing context. A case that needs other settings
    // must change them after this has run.
    void SetUp() override {
        char name[] = "/tmp/quarrow-scan-XXXXXX";
        // mkdtemp writes the generated name over the X's, so name has to be a writable array and
        // not a pointer to a literal.
        ASSERT_NE(mkdtemp(name), nullptr);
        top = name;
        set_program_name("quarrow");
        // Every case starts from the default settings, whatever ran before.
        settings = run_settings{};
        // Assigning here destroys the context of an earlier SetUp, and with it that tree; node
        // pointers taken before a second SetUp must not be used after it.
        context = std::make_unique<tree_context>(settings);
        // graft_dir and the checks both start from ctx().root_dir, so the root has to exist before
        // the case body runs.
        create_root_dir(ctx(), new_detached_item(ctx()));
    }
    // Cases that loop call TearDown and then SetUp at the start of a round. The framework's own
    // final TearDown then pairs with the last SetUp, so no temporary tree is left behind.
    void TearDown() override {
        settings = saved;
        std::filesystem::remove_all(top);
    }

    // The path is joined as plain text and not normalised, because many cases compare it byte for
    // byte with paths in messages and in whole_name().
    std::string at(const std::string& rel) const { return top + "/" + rel; }
    void make_dir(const std::string& rel) { std::filesystem::create_directories(at(rel)); }
    // Missing parent directories are made too. The data is written without a newline, so the size
    // equals the string's length: "12345" must give a data_size of 5. The temporary stream closes
    // at the end of its statement, so the file is complete before any scan.
    void make_file(const std::string& rel, const std::string& data = "x") {
        std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
        std::ofstream(at(rel)) << data;
    }
    // The target is stored as given: a relative one resolves from the link's own directory, and it
    // need not exist. Parent directories are not created here, so make_file or make_dir must have
    // made them first.
    void make_link(const std::string& target, const std::string& rel) {
        ASSERT_EQ(symlink(target.c_str(), at(rel).c_str()), 0);
    }

    // Runs f, capturing standard error; returns the exit status it ended
    // with, or -1 when it returned.
    template <class F>
    int run(F f, std::string* err = nullptr) {
        testing::internal::CaptureStderr();
        // The value -1 stands for a normal return, which keeps it apart from every status the
        // cases expect of a fatal end, such as 1, 255 or ENOENT.
        int status = -1;
        try {
            f();
        } catch (const fatal_exit& e) {
            // Only fatal_exit is turned into a status; any other exception passes on to the test
            // framework.
            status = e.status;
        }
        // Reached on both paths, since googletest allows one capture of standard error at a time
        // and the next run would otherwise fail to start its own.
        std::string text = testing::internal::GetCapturedStderr();
        // The text replaces what err held, so a case that reuses one string sees only the latest
        // run's messages.
        if (err) *err = text;
        return status;
    }
};

// Returns the first match from the head of the list, or null. Two entries may share a name, as
// "only1" does after a merge, and then only the one nearer the head is found; use names() to count
// them.
dir_item* entry(dir_node* dir, const std::string& name) {
    for (dir_item* e = dir->entries; e; e = e->next)
        if (e->name == name) return e;
    return nullptr;
}

// Searches directory nodes, not entries, so a plain file of that name gives null. The dir argument
// must not be null: in a chain such as child(child(root, "a"), "b") the inner directory has to
// exist.
dir_node* child(dir_node* dir, const std::string& leaf) {
    for (dir_node* c = dir->first_child; c; c = c->next_sibling)
        if (c->leaf_name == leaf) return c;
    return nullptr;
}

// A multiset ignores the order in which the file system delivered the names but keeps duplicates,
// so two files of one name show up as two.
std::multiset<std::string> names(dir_node* dir) {
    std::multiset<std::string> out;
    for (dir_item* e = dir->entries; e; e = e->next)
        if (e->name != "." && e->name != "..") out.insert(e->name);
    return out;
}

// Unlike names(), this keeps the list order, so comparing with {"y", "w"} also checks the order in
// which directories were made.
std::vector<std::string> child_leaves(dir_node* dir) {
    std::vector<std::string> out;
    for (dir_node* c = dir->first_child; c; c = c->next_sibling) out.push_back(c->leaf_name);
    return out;
}

// The name as stored in the ISO 9660 record, for example "ONLY1.;1" for the file only1 and "AA"
// for the directory aa.
std::string iso_name(const dir_item* e) { return e->iso_record.name_text(); }

TEST(Graft, SourcePartAndEscapes) {
    struct {
        const char* pathspec;
        bool graft;
        const char* source;
    } cases[] = {
        {"a\\=b", true, "a=b"},  // escaped separator: no graft point
        {"=x", true, "=x"},      // the separator is never the first character
        {"img=src", true, "src"},
        {"a\\\\b=c\\\\d", true, "c\\d"},
        {"x=a\\qb", true, "a\\qb"},  // other escapes stay as they are
        {"x=ab\\", true, "ab"},      // a trailing backslash is dropped
        {"x=a=b", true, "a=b"},      // only the first "=" separates
        {"img=src", false, "img=src"},
    };
    // Backslashes are doubled in the table for C++. In a\\b=c\\d the first pair is an escaped
    // backslash, so the "=" after b still separates, and the source c\\d becomes c\d. With graft
    // off the text comes back whole, as "img=src" shows.
    for (const auto& c : cases)
        EXPECT_EQ(pathspec_source_part(settings, c.pathspec, c.graft), c.source) << c.pathspec;
}

TEST_F(Scan, GraftPointsMakeAndReuseDirectories) {
    make_file("src/f1");
    make_file("src/sub/f2");
    make_file("file", "12345");
    make_file("a=b", "eq");
    std::string err;
    run(
        [&] {
            // A trailing slash before "=" names the directory to fill: src goes into x/y, and file
            // keeps its own name in x. Without the slash the last part is the new name: file
            // becomes z, while the contents of src land in a directory w. All the specs share one
            // context, so x must be reused and not made again.
            for (std::string spec : {"./x//y/=" + at("src"), "x/z=" + at("file"), "x/w=" + at("src"),
                                     "x/=" + at("file"), at("a\\=b")})
                graft_dir(ctx(), spec, true);
        },
        &err);
    // src/sub is met a second time through x/w, which is no loop.
    EXPECT_EQ(err.find("Directory loop"), std::string::npos) << err;

    EXPECT_EQ(child_leaves(ctx().root_dir), (std::vector<std::string>{"x"}));
    dir_node* x = child(ctx().root_dir, "x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->whole_name, "x");
    EXPECT_EQ(child_leaves(x), (std::vector<std::string>{"y", "w"}));
    EXPECT_EQ(names(x), (std::multiset<std::string>{"y", "w", "z", "file"}));
    EXPECT_EQ(entry(x, "z")->data_size, 5);
    // The entry is called z in the image, but whole_name() remains the path of the source file.
    EXPECT_EQ(entry(x, "z")->whole_name(), at("file"));
    // Directory y exists only because a graft point named it, so its entry carries the synthesized
    // priority and no device or inode identity.
    EXPECT_EQ(entry(x, "y")->name_priority, PRIORITY_SYNTHESIZED);
    EXPECT_EQ(entry(x, "y")->inode, IDENT_NONE);
    EXPECT_TRUE(entry(x, "y")->is_directory_record());
    for (const char* leaf : {"y", "w"}) {
        dir_node* d = child(x, leaf);
        ASSERT_NE(d, nullptr) << leaf;
        EXPECT_EQ(d->depth, 2u);
        EXPECT_EQ(names(d), (std::multiset<std::string>{"f1", "sub"}));
        // Only the dot entries completion made: the source's own were skipped.
        EXPECT_EQ(entry(d, ".")->whole_name(), "");
        EXPECT_EQ(names(child(d, "sub")), (std::multiset<std::string>{"f2"}));
    }
    // The node keeps the image path as it was spelled, doubled slash included, though the leading
    // "./" is gone.
    EXPECT_EQ(child(x, "y")->whole_name, "x//y");
    // "<top>/a\=b" has no separator: the whole text is the source.
    ASSERT_NE(entry(ctx().root_dir, "a=b"), nullptr);
    // Two bytes is the length of "eq", which shows that the file a=b itself was found once the
    // escape was removed.
    EXPECT_EQ(entry(ctx().root_dir, "a=b")->data_size, 2);
}

TEST_F(Scan, DebugTraces) {
    make_file("f");
    settings.debug_trace = true;
    std::string f = at("f"), err;
    run([&] { graft_dir(ctx(), "a/c/b=" + f, true); }, &err);
    // The whole output is compared, so one extra line on standard error fails the case. Each half
    // of the spec gives a FROM and ESC pair; a and c then become graft points, while b is left as
    // the name of the file. The relative path 'a' is an image path, and the trace expects stat to
    // fail on it with -1.
    EXPECT_EQ(err, "FROM: 'a/c/b'\nESC:  'a/c/b'\nFROM: '" + f + "'\nESC:  '" + f +
                       "'\n"
                       "GRAFT:'a/c/b'\n"
                       "GRAFT Point:'a' in ' : ' (a)\n"
                       "GRAFT Point:'c' in 'a : a' (a/c)\n"
                       "stat parent->whole_name: 'a' -> -1.\n"
                       "graft_dir: 'a/c : c', node: '" +
                       f + "', short_name: 'b'\n");
}

TEST_F(Scan, DirectorySourcesMergeIntoTheRoot) {
    make_file("one/common/a");
    make_file("one/only1");
    make_file("two/common/b");
    make_file("two/only1");
    graft_dir(ctx(), at("one"), false);
    graft_dir(ctx(), at("two"), false);
    // Files of the same name stay two entries; directories merge.
    EXPECT_EQ(names(ctx().root_dir), (std::multiset<std::string>{"common", "only1", "only1"}));
    EXPECT_EQ(child_leaves(ctx().root_dir), (std::vector<std::string>{"common"}));
    EXPECT_EQ(names(child(ctx().root_dir, "common")), (std::multiset<std::string>{"a", "b"}));
    // Masking leaves just the two dot bits, so other state bits may be set without failing the
    // check.
    EXPECT_EQ(ctx().root_dir->dir_state & (DIR_DOT_ADDED | DIR_DOTDOT_ADDED),
              DIR_DOT_ADDED | DIR_DOTDOT_ADDED);
    // The root's ".." shows the root's own status.
    EXPECT_EQ(entry(ctx().root_dir, "..")->inode, entry(ctx().root_dir, ".")->inode);
    // Two files are called only1, yet the one found first still has its plain ISO name after the
    // scan.
    EXPECT_EQ(iso_name(entry(ctx().root_dir, "only1")), "ONLY1.;1");
}

TEST_F(Scan, LargeDirectoriesMergeByNameToo) {
    // Enough entries that the scanner looks names up through its index.
    for (int i = 0; i < 150; ++i) {
        // Both sources hold d0 to d149 with different files inside, so each directory must be
        // found by name the second time and end with both a and b.
        make_file("one/d" + std::to_string(i) + "/a");
        make_file("two/d" + std::to_string(i) + "/b");
    }
    make_file("one/x");
    make_file("two/x/from_two");
    make_file("three/x/from_three");
    make_file("file");
    // Source one comes first, so the file x is already in the root when two and three bring a
    // directory x.
    for (const char* source : {"one", "two", "three"}) graft_dir(ctx(), at(source), false);
    // The graft path must reach the merged d7 and add to it, not start a second one.
    graft_dir(ctx(), "d7/extra=" + at("file"), true);

    // The 150 numbered directories plus a single x; a failed merge would give more.
    EXPECT_EQ(child_leaves(ctx().root_dir).size(), 151u);
    for (int i = 0; i < 150; ++i) {
        std::string leaf = "d" + std::to_string(i);
        std::multiset<std::string> want{"a", "b"};
        if (i == 7) want.insert("extra");
        EXPECT_EQ(names(child(ctx().root_dir, leaf)), want) << leaf;
    }
    // The file x holds no directory: two's x is a new entry, three's x is
    // merged into it.
    EXPECT_EQ(names(ctx().root_dir).count("x"), 2u);
    EXPECT_EQ(names(child(ctx().root_dir, "x")), (std::multiset<std::string>{"from_two", "from_three"}));
}

TEST_F(Scan, ImagePathsAboveTheRootAreRefused) {
    make_dir("src");
    make_file("file");
    // The specs leave the root in different ways: directly, by going down one level and up two, or
    // with ".." as the final part. The last two try to give a file the name ".." or ".", which
    // cannot be an entry name.
    for (std::string spec : {"../x=" + at("src"), "a/../../x=" + at("src"), "..=" + at("src"),
                             "../=" + at("file"), "a/..=" + at("file"), "./.=" + at("file")}) {
        std::string err;
        EXPECT_EQ(run([&] { graft_dir(ctx(), spec, true); }, &err), 1) << spec;
        // Searching backwards from position 0 can only match at the start, so this checks the
        // beginning of the message and leaves the reason after the colon open.
        EXPECT_EQ(err.rfind("quarrow: Invalid graft point '" + spec + "': ", 0), 0u) << err;
    }
    // Climbing back to the root from below it is fine.
    graft_dir(ctx(), "d/../e/=" + at("src"), true);
    // Here d goes down one level and ".." returns to the root without passing it, so e is made
    // directly in the root.
    EXPECT_NE(child(ctx().root_dir, "e"), nullptr);
}

TEST_F(Scan, MissingSourceIsFatal) {
    std::string err;
    // The exit status is the errno value of the failed lookup, and the message carries the
    // matching system error text.
    EXPECT_EQ(run([&] { graft_dir(ctx(), at("nothing"), false); }, &err), ENOENT);
    EXPECT_EQ(err, "quarrow: No such file or directory. Invalid node - " + at("nothing") + "\n");
}

TEST_F(Scan, SymbolicLinks) {
    make_file("src/target", "abcd");
    make_dir("src/dir");
    make_link("target", "src/link");
    make_link("nowhere", "src/dangling");
    make_link("dir", "src/dirlink");
    // A date far in the past differs from that of the freshly made link, so the date comparison
    // below can only succeed if the link's record took its date from the target.
    struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(at("src/target").c_str(), times), 0);
    struct {
        bool follow, rock;
        const char* expect_err;  // %s is the source directory
        std::multiset<std::string> names;
    } cases[] = {
        {false,
         false,
         "quarrow: Symlink %s/dangling ignored - continuing.\n"
         "quarrow: Symlink %s/dirlink ignored - continuing.\n"
         "quarrow: Symlink %s/link ignored - continuing.\n",
         {"target", "dir"}},
        {false, true, "", {"target", "dir", "link", "dangling", "dirlink"}},
        {true,
         false,
         "quarrow: No such file or directory. Unable to stat file %s/dangling - ignoring and continuing.\n",
         {"target", "dir", "link", "dirlink"}},
        {true, true, "", {"target", "dir", "link", "dangling", "dirlink"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("follow ") + (c.follow ? "on" : "off") + ", rock " +
                     (c.rock ? "on" : "off"));
        TearDown();
        SetUp();
        make_file("src/target", "abcd");
        make_dir("src/dir");
        make_link("target", "src/link");
        make_link("nowhere", "src/dangling");
        make_link("dir", "src/dirlink");
        ASSERT_EQ(utimes(at("src/target").c_str(), times), 0);
        // These must follow SetUp, which has just put the defaults back.
        settings.follow_links = c.follow;
        settings.rock_ridge = c.rock;
        // The directory is known before the link to it is met, whatever
        // order the directory delivers its names in: followed, the link
        // leads to it all the same, since it is no ancestor of the link.
        struct stat st;
        // A directory's identity is its device and inode pair, the key under which the cache call
        // below registers it.
        ASSERT_EQ(stat(at("src/dir").c_str(), &st), 0);
        if (c.follow) dir_cache_add(ctx(), st.st_dev, st.st_ino);
        std::string err;
        EXPECT_EQ(run([&] { graft_dir(ctx(), at("src"), false); }, &err), -1);
        // Directory order is not specified, so the messages are compared as sets of lines and not
        // as one string.
        std::set<std::string> lines_got, lines_want;
        // Here n is the position of the next newline and p the start of the line. Text after the
        // last newline is not collected.
        for (size_t p = 0, n; (n = err.find('\n', p)) != std::string::npos; p = n + 1)
            lines_got.insert(err.substr(p, n - p));
        std::string want = c.expect_err;
        // Each round replaces the first remaining %s. The search restarts from the beginning,
        // which ends because the temporary path contains no %s itself.
        for (size_t p; (p = want.find("%s")) != std::string::npos;) want.replace(p, 2, at("src"));
        for (size_t p = 0, n; (n = want.find('\n', p)) != std::string::npos; p = n + 1)
            lines_want.insert(want.substr(p, n - p));
        EXPECT_EQ(lines_got, lines_want);
        EXPECT_EQ(names(ctx().root_dir), c.names);
        // With neither following nor Rock Ridge the link has no entry, so these checks are
        // skipped; the name comparison above already settles which entries must exist.
        if (dir_item* link = entry(ctx().root_dir, "link")) {
            if (c.follow) {
                EXPECT_EQ(link->data_size, 4);  // the target itself
                EXPECT_NE(link->inode, IDENT_NONE);
            } else {
                // A Rock Ridge link: no data, no identity, the target's date.
                EXPECT_EQ(link->data_size, 0);
                EXPECT_EQ(link->inode, IDENT_NONE);
                EXPECT_EQ(link->device, IDENT_NONE);
                EXPECT_EQ(std::memcmp(link->iso_record.header.recording_date,
                                      entry(ctx().root_dir, "target")->iso_record.header.recording_date,
                                      iso9660::record_date_size),
                          0);
            }
        }
        if (dir_item* dangling = entry(ctx().root_dir, "dangling")) {
            EXPECT_EQ(dangling->data_size, 0);
        }
        if (dir_item* dirlink = entry(ctx().root_dir, "dirlink")) {
            // A followed link to a directory becomes a directory record, while a link kept as a
            // link does not, even though it points to one.
            EXPECT_EQ(dirlink->is_directory_record(), c.follow);
        }
    }
}

// A directory met again outside its own scan is written again in its new
// place; only a directory met inside its own scan would be a loop.
TEST_F(Scan, DirectoryMetTwiceElsewhereIsNoLoop) {
    make_file("src/sub/f");
    std::string err;
    graft_dir(ctx(), "a/=" + at("src"), true);
    // The second graft runs in the same context, so src/sub is already known from the first and
    // must still be scanned again in full.
    EXPECT_EQ(run([&] { graft_dir(ctx(), "b/=" + at("src"), true); }, &err), -1);
    EXPECT_EQ(err, "");
    for (const char* place : {"a", "b"})
        EXPECT_EQ(names(child(child(ctx().root_dir, place), "sub")), (std::multiset<std::string>{"f"}))
            << place;
}

TEST_F(Scan, FollowedLinkBackToTheSourceStops) {
    for (bool rock : {false, true}) {
        TearDown();
        SetUp();
        make_file("src/sub/f");
        // The target ".." resolves from src/sub, so following the link leads back to src, an
        // ancestor of the link.
        make_link("..", "src/sub/up");
        settings.follow_links = true;
        settings.rock_ridge = rock;
        // Called before the scan so that src is already known when the link leads back to it.
        enter_source_identity(ctx(), at("src"));
        std::string err;
        run([&] { graft_dir(ctx(), at("src"), false); }, &err);
        dir_node* sub = child(ctx().root_dir, "sub");
        ASSERT_NE(sub, nullptr);
        // With Rock Ridge the link can stay as a link, so nothing is reported. Without it there is
        // no way to record it, so the entry is dropped with a message.
        EXPECT_EQ(err, rock ? "" : "Already cached directory seen (" + at("src/sub/up") + ")\n");
        EXPECT_EQ(names(sub),
                  rock ? (std::multiset<std::string>{"f", "up"}) : (std::multiset<std::string>{"f"}));
        EXPECT_EQ(sub->first_child, nullptr);  // the link is never entered
    }
}

TEST_F(Scan, HardLinksShareIdentityUnlessCachingIsOff) {
    make_file("src/f", "data");
    // A hard link gives one inode two names, so f and g have the same device and inode on disk.
    ASSERT_EQ(link(at("src/f").c_str(), at("src/g").c_str()), 0);
    for (bool caching : {true, false}) {
        settings.cache_inodes = caching;
        // Each pass scans the same files into a new tree, so entries of the first pass cannot be
        // found in the second.
        context = std::make_unique<tree_context>(settings);
        create_root_dir(ctx(), new_detached_item(ctx()));
        graft_dir(ctx(), at("src"), false);
        dir_item* f = entry(ctx().root_dir, "f");
        dir_item* g = entry(ctx().root_dir, "g");
        EXPECT_EQ(f->inode, g->inode);
        EXPECT_EQ(f->device, g->device);
        // The equality checks above hold in both passes: with caching both entries carry the real
        // inode, without it both carry IDENT_NONE. This line tells the two apart.
        EXPECT_EQ(f->inode == IDENT_NONE, !caching);
        // IDENT_NONE entries never find each other in the inode cache.
        inode_cache_empty(ctx());
        f->start_sector = 30;
        inode_cache_add(ctx(), f);
        // Only f was added, so a hit through g's identity shows that the hard link would share f's
        // data.
        EXPECT_EQ(inode_cache_find(ctx(), g->device, g->inode) != nullptr, caching);
    }
}

TEST_F(Scan, BackupNamesWithNobak) {
    // The first three names have the backup forms: a trailing "~", "#" at both ends, and the
    // ending ".bak". The last two show that "bak" alone, or ".bak" in the middle of a name, does
    // not count.
    for (const char* n : {"x~", "#x#", "old.bak", "bak", "a.bak.txt"}) make_file(std::string("src/") + n);
    settings.include_backups = false;
    std::string err;
    run([&] { graft_dir(ctx(), at("src"), false); }, &err);
    EXPECT_EQ(names(ctx().root_dir), (std::multiset<std::string>{"bak", "a.bak.txt"}));
    for (const char* n : {"x~", "#x#", "old.bak"})
        EXPECT_NE(err.find(std::string("Ignoring file ") + n + "\n"), std::string::npos) << n;
}

TEST_F(Scan, PatternsExcludeAndHide) {
    make_file("src/a.o");
    make_file("src/sub/b.o");
    make_file("src/keep.c");
    make_file("src/hid/in");
    make_file("src/jol/in");
    make_file("src/attr");
    make_file("src/TRANS.TBL");
    // The list file lies beside src and not in it, so it is not scanned as a source file.
    std::string list_file = at("hide.list");
    std::ofstream(list_file) << "hid\n";
    add_pattern_option(ctx(), pattern_option_kind::exclude,
                       (at("src") + "/sub/*.o").c_str());  // whole-path pattern
    // A pattern without a directory is matched against the leaf name: "a.*" takes a.o, but not
    // attr, which has no dot after the a.
    add_pattern_option(ctx(), pattern_option_kind::exclude, "a.*");
    add_pattern_option(ctx(), pattern_option_kind::hide_list, list_file.c_str());
    add_pattern_option(ctx(), pattern_option_kind::hide_joliet, (at("src") + "/jol").c_str());
    add_pattern_option(ctx(), pattern_option_kind::hidden, "attr");
    // Needed for both the table_line() checks and the exclusion of the source's own TRANS.TBL.
    settings.translation_tables = true;
    settings.verbose_level = 2;
    std::string err;
    run([&] { graft_dir(ctx(), at("src"), false); }, &err);

    EXPECT_EQ(names(ctx().root_dir), (std::multiset<std::string>{"sub", "keep.c", "hid", "jol", "attr"}));
    // Excluding its only file empties sub but does not remove the directory.
    EXPECT_EQ(names(child(ctx().root_dir, "sub")), std::multiset<std::string>{});
    EXPECT_EQ(entry(ctx().root_dir, "hid")->item_flags, ITEM_NO_ISO);
    // No pattern names "in"; its flag comes from the hidden directory around it. The same holds
    // for jol below.
    EXPECT_EQ(entry(child(ctx().root_dir, "hid"), "in")->item_flags, ITEM_NO_ISO);
    EXPECT_EQ(entry(ctx().root_dir, "jol")->item_flags, ITEM_NO_JOLIET);
    EXPECT_EQ(entry(child(ctx().root_dir, "jol"), "in")->item_flags, ITEM_NO_JOLIET);
    EXPECT_EQ(entry(ctx().root_dir, "attr")->item_flags, ITEM_HIDDEN_ATTR);
    // A file with the hidden attribute stays in the tree and only has the bit set in its record.
    // The exact comparison also shows that no other file flag is set.
    EXPECT_EQ(entry(ctx().root_dir, "attr")->iso_record.header.file_flags, ISO_FLAG_HIDDEN);
    EXPECT_EQ(entry(ctx().root_dir, "keep.c")->item_flags, 0u);
    EXPECT_EQ(entry(ctx().root_dir, ".")->item_flags, 0u);
    EXPECT_EQ(entry(ctx().root_dir, "keep.c")->table_line(), "F\tkeep.c\n");
    EXPECT_EQ(entry(ctx().root_dir, "hid")->table_line(), "D\thid\n");
    for (std::string line : {"Excluded by match: " + at("src/a.o"), "Excluded by match: " + at("src/sub/b.o"),
                             "Excluded: " + at("src/TRANS.TBL"), "Hidden from ISO9660 tree: " + at("src/hid"),
                             "Hidden from Joliet tree: " + at("src/jol"),
                             "Hidden ISO9660 attribute: " + at("src/attr"), "Scanning " + at("src/hid")})
        EXPECT_NE(err.find(line + "\n"), std::string::npos) << line;
}

TEST_F(Scan, SortWeightsFollowRulesAndDirectories) {
    make_file("src/abc");
    make_file("src/abd");
    make_file("src/heavy/inside");
    make_file("src/heavy/own");
    std::string rules = at("rules");
    // The file abc matches the first two rules and must end at 20, while abd matches only the
    // first and gets 10. No rule matches heavy/inside, so it takes 7 from its directory, and
    // heavy/own replaces that 7 with its own -4.
    std::ofstream(rules) << at("src") << "/a* 10\n"
                         << at("src") << "/abc 20\n"
                         << at("src") << "/heavy 7\n"
                         << at("src") << "/heavy/own -4\n";
    add_pattern_option(ctx(), pattern_option_kind::sort_file, rules.c_str());
    graft_dir(ctx(), at("src"), false);
    EXPECT_EQ(entry(ctx().root_dir, "abc")->sort_weight(), 20);
    EXPECT_EQ(entry(ctx().root_dir, "abd")->sort_weight(), 10);
    dir_node* heavy = child(ctx().root_dir, "heavy");
    EXPECT_EQ(heavy->default_weight, 7);
    EXPECT_EQ(entry(heavy, "inside")->sort_weight(), 7);
    EXPECT_EQ(entry(heavy, "own")->sort_weight(), -4);
    EXPECT_EQ(entry(heavy, ".")->sort_weight(), 7);  // dot entries keep the default
}

TEST_F(Scan, SpecialAndMissingObjects) {
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0644), 0);
    make_file("secret", "s");
    // Mode 0 does not get in the way of TearDown, since deleting a file needs rights on its
    // directory and not on the file.
    ASSERT_EQ(chmod(at("secret").c_str(), 0), 0);
    settings.translation_tables = true;
    std::string err;
    // insert_entry is called directly because its result is part of the check: true when an entry
    // was added, false when the object was skipped with a message but the run goes on.
    EXPECT_TRUE(insert_entry(ctx(), ctx().root_dir, at("pipe"), "pipe", 0));
    // A FIFO has no stored content, so it gets size 0, and its translation table line starts with
    // P.
    EXPECT_EQ(entry(ctx().root_dir, "pipe")->data_size, 0);
    EXPECT_EQ(entry(ctx().root_dir, "pipe")->table_line(), "P\tpipe\n");
    run([&] { EXPECT_FALSE(insert_entry(ctx(), ctx().root_dir, at("gone"), "gone", 0)); }, &err);
    EXPECT_EQ(err, "quarrow: No such file or directory. Non-existent or inaccessible: " + at("gone") + "\n");
    if (access(at("secret").c_str(), R_OK) != 0) {  // root reads everything
        run([&] { EXPECT_FALSE(insert_entry(ctx(), ctx().root_dir, at("secret"), "secret", 0)); }, &err);
        EXPECT_EQ(err, "quarrow: Permission denied. File " + at("secret") + " is not readable - ignoring\n");
    }
}

// One extent holds 4294967294 bytes; a larger file ends the run at levels 1
// and 2 and is kept whole at 3 and 4 (the writers split it into extents).
TEST_F(Scan, FileSizeLimit) {
    struct size_case {
        off_t size;
        int level;
        bool accepted;
    };
    // 4294967294 is 2^32 - 2, so the second size is exactly one byte over the limit. The others
    // are 5 GiB and 9 GiB, well past what 32 bits can hold.
    for (auto [size, level, accepted] : {size_case{4294967294, 1, true},
                                         {4294967295, 1, false},
                                         {5368709120, 2, false},
                                         {4294967295, 3, true},
                                         {9663676416, 4, true}}) {
        std::string path = at("big");
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // ftruncate sets the size without writing data, so the file stays sparse and takes almost
        // no disk space, provided the file system allows files of 9 GiB.
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
        settings.iso_level = level;
        // A new context each round keeps the entry big of an accepted size from being found when
        // the next size should be refused.
        context = std::make_unique<tree_context>(settings);
        create_root_dir(ctx(), new_detached_item(ctx()));
        std::string err;
        int status = run([&] { graft_dir(ctx(), path, false); }, &err);
        dir_item* e = entry(ctx().root_dir, "big");
        if (accepted) {
            ASSERT_NE(e, nullptr) << size << " at level " << level;
            EXPECT_EQ(status, -1);
            EXPECT_EQ(e->data_size, size);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(e, nullptr) << size << " at level " << level;
            // A refused file ends the run with 255 and leaves no entry, unlike an unreadable one,
            // which is skipped with a message.
            EXPECT_EQ(status, 255);
            EXPECT_EQ(err, "quarrow: File " + path + " (" + std::to_string(size) +
                               " bytes) is too large for one extent, the most -iso-level " +
                               std::to_string(level) + " allows; -iso-level 3 keeps it\n");
        }
    }
}

TEST_F(Scan, TooDeepWithoutRockRidge) {
    make_file("src/a/b/c/f");
    // The contents of src go straight into the root, so a is at depth 1 and b at depth 2, the
    // first level over the limit. That gives the "(2) max is 1" in the message.
    settings.reloc_depth = 1;
    std::string err;
    run([&] { graft_dir(ctx(), at("src"), false); }, &err);
    dir_node* b = child(child(ctx().root_dir, "a"), "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->entries, nullptr);  // exists in its parent, empty
    EXPECT_NE(entry(child(ctx().root_dir, "a"), "b"), nullptr);
    EXPECT_EQ(err, "quarrow: Directories too deep for '" + at("src/a/b") +
                       "' (2) max is 1; ignored - continuing.\n"
                       "quarrow: To incude the complete directory tree,\n"
                       "quarrow: use Rock Ridge extensions via -R or -r,\n"
                       "quarrow: or allow deep ISO9660 directory nesting via -D.\n");
    // The hint comes once per run.
    make_file("src2/a/b/c/f");
    // This time z is at depth 1, so src2/a is already at depth 2 and is refused one name earlier
    // than in the first graft.
    run([&] { graft_dir(ctx(), "z/=" + at("src2"), true); }, &err);
    EXPECT_EQ(err, "quarrow: Directories too deep for '" + at("src2/a") +
                       "' (2) max is 1; ignored - continuing.\n");
}

TEST_F(Scan, DeepDirectoriesMoveToTheRelocationDirectory) {
    make_file("src/a/b/c/f");
    settings.reloc_depth = 1;
    settings.rock_ridge = 1;
    graft_dir(ctx(), at("src"), false);
    // Directory b stays in its place at depth 2, and its subdirectory c is the first to move.
    dir_node* b = child(child(ctx().root_dir, "a"), "b");
    ASSERT_NE(b, nullptr);
    dir_item* placeholder = entry(b, "c");
    ASSERT_NE(placeholder, nullptr);
    EXPECT_TRUE(placeholder->item_flags & ITEM_RELOC_PLACEHOLDER);
    // With no directory bit set, the placeholder is recorded as a plain file, although it stands
    // for a directory.
    EXPECT_EQ(placeholder->iso_record.header.file_flags, 0);
    EXPECT_EQ(placeholder->inode, IDENT_NONE);
    ASSERT_NE(ctx().reloc_dir, nullptr);
    dir_item* moved = entry(ctx().reloc_dir, "c");
    ASSERT_NE(moved, nullptr);
    // The moved entry and its old place stay connected: moved_from() gives the placeholder, and
    // parent_dir still names b although the entry is now listed in the relocation directory.
    EXPECT_EQ(moved->moved_from(), placeholder);
    EXPECT_EQ(moved->parent_dir, b);
    EXPECT_EQ(moved->name_priority, PRIORITY_SYNTHESIZED);
    EXPECT_EQ(names(child(ctx().reloc_dir, "c")), (std::multiset<std::string>{"f"}));
}

// Directories are held open while their entries are read, up to a bound;
// below it entries are found by path. Both must give the same entries, and
// no descriptor may stay open after the scan.
TEST_F(Scan, TreesDeeperThanTheHeldDirectoriesScanWhole) {
    // Each entry of /proc/self/fd is an open descriptor of this process. The one used for the
    // listing is counted too, but equally in both calls, so it cancels out in the comparison.
    auto open_descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    std::string deep = "src";
    for (int level = 0; level < 300; ++level) deep += "/d";
    make_file(deep + "/leaf", "12345");
    make_link("leaf", deep + "/link");
    // The same pair of a file and a link exists near the top and at the bottom, so an entry found
    // through an open directory and one found by path are both checked.
    make_file("src/d/shallow", "123");
    make_link("shallow", "src/d/link");
    settings.rock_ridge = 1;
    // A limit far above 300 keeps any level from being relocated, so the tree can be followed
    // straight down by child().
    settings.reloc_depth = 32767;
    auto before = open_descriptors();
    graft_dir(ctx(), at("src"), false);
    EXPECT_EQ(open_descriptors(), before);
    // The scan's own counter of held directories must return to zero as well, or a later scan
    // would have fewer to use.
    EXPECT_EQ(ctx().open_scan_directories, 0);

    dir_node* dir = ctx().root_dir;
    for (int level = 0; level < 300; ++level) {
        dir = child(dir, "d");
        ASSERT_NE(dir, nullptr) << "level " << level;
        if (level == 0) {
            ASSERT_NE(entry(dir, "shallow"), nullptr);
            EXPECT_EQ(entry(dir, "shallow")->data_size, 3);
            ASSERT_NE(entry(dir, "link"), nullptr);
            EXPECT_EQ(entry(dir, "link")->inode, IDENT_NONE);
        }
    }
    EXPECT_EQ(names(dir), (std::multiset<std::string>{"leaf", "link"}));
    EXPECT_EQ(entry(dir, "leaf")->data_size, 5);
    EXPECT_EQ(entry(dir, "link")->data_size, 0);
    // No identity and no data means that the link itself was recorded and not the file leaf behind
    // it, which has 5 bytes.
    EXPECT_EQ(entry(dir, "link")->inode, IDENT_NONE);
    EXPECT_EQ(entry(dir, "leaf")->whole_name(), at(deep + "/leaf"));
}

TEST_F(Scan, FindOrCreateDirOrderDepthAndDeletion) {
    dir_node* a = find_or_create_dir(ctx(), ctx().root_dir, "a", nullptr, true);
    dir_node* b = find_or_create_dir(ctx(), ctx().root_dir, "b", nullptr, true);
    // The parent is given by pointer, so only the last part of "x/a" is looked up; no directory x
    // is needed or made.
    EXPECT_EQ(find_or_create_dir(ctx(), ctx().root_dir, "x/a", nullptr, true), a);  // reuse by leaf name
    dir_node* aa = find_or_create_dir(ctx(), a, "a/aa", nullptr, true);
    EXPECT_EQ(child_leaves(ctx().root_dir), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(aa->depth, 2u);
    EXPECT_EQ(entry(a, "aa")->whole_name(), "a/aa");
    EXPECT_EQ(iso_name(entry(a, "aa")), "AA");
    // Entries push at the head: b was made after a; created directories get
    // their dot entries at once.
    EXPECT_EQ(ctx().root_dir->entries->name, "b");
    EXPECT_EQ(b->dir_state & (DIR_DOT_ADDED | DIR_DOTDOT_ADDED), DIR_DOT_ADDED | DIR_DOTDOT_ADDED);
    EXPECT_EQ(entry(b, "..")->parent_dir, ctx().root_dir);

    std::string err;
    settings.reloc_depth = 1;
    // The 2 in the message is the depth of the parent aa, checked above. The limit is lowered only
    // after aa exists.
    EXPECT_EQ(run([&] { find_or_create_dir(ctx(), aa, "a/aa/deep", nullptr, true); }, &err), 255);
    EXPECT_EQ(err, "quarrow: Directories too deep for 'a/aa/deep' (2) max is 1.\n");

    EXPECT_EQ(run([&] { delete_dir(ctx(), ctx().root_dir, a); }, &err), 255);
    EXPECT_EQ(err, "quarrow: Unable to delete non-empty directory\n");
    // A directory made for a scanned entry has no entries of its own yet.
    dir_item* e_item = new_dir_item(ctx(), ctx().root_dir);
    e_item->name = "e";
    dir_node* e = find_or_create_dir(ctx(), ctx().root_dir, "src/e", e_item, true);
    EXPECT_EQ(e->entries, nullptr);
    // Directory e is empty, so the refusal can only concern the parent: e belongs to the root and
    // not to a.
    EXPECT_EQ(run([&] { delete_dir(ctx(), a, e); }, &err), 255);
    EXPECT_EQ(err, "quarrow: Unable to locate child directory in parent list\n");
    // With the right parent the empty directory is unlinked, and e must not be used after this
    // call.
    delete_dir(ctx(), ctx().root_dir, e);
    EXPECT_EQ(child_leaves(ctx().root_dir), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Scan, NotADirectoryWhenOpened) {
    make_file("file");
    dir_node* d = find_or_create_dir(ctx(), ctx().root_dir, "d", nullptr, true);
    dir_item* item = entry(ctx().root_dir, "d");
    std::string err;
    run([&] { EXPECT_FALSE(scan_directory(ctx(), d, at("file"), item)); }, &err);
    EXPECT_EQ(err, "quarrow: Not a directory. Unable to open directory " + at("file") + "\n");
    // After the failed open the entry must not remain marked as a directory, since nothing could
    // be read for it.
    EXPECT_FALSE(item->is_directory_record());
}

TEST_F(Scan, SearchTreeFile) {
    make_file("src/boot/img");
    graft_dir(ctx(), at("src"), false);
    dir_item* img = entry(child(ctx().root_dir, "boot"), "img");
    // Pointers are compared, so the search must return the very entry in the tree and not merely
    // one of the same name. A missing file and a missing directory on the way both give null.
    EXPECT_EQ(search_tree_file(ctx().root_dir, "boot/img"), img);
    EXPECT_EQ(search_tree_file(ctx().root_dir, "boot/none"), nullptr);
    EXPECT_EQ(search_tree_file(ctx().root_dir, "none/img"), nullptr);
    std::string err;
    // A leading slash is removed with a warning, and the search then succeeds as if it had not
    // been there.
    run([&] { EXPECT_EQ(search_tree_file(ctx().root_dir, "/boot/img"), img); }, &err);
    EXPECT_EQ(err,
              "call to search_tree_file with an absolute path, stripping\n"
              "initial path separator. Hope this was intended...\n");
}

TEST_F(Scan, PathspecSource) {
    std::string list = at("list");
    // A piece holds at most 8193 characters here, so 8195 come back as 8193 and then "pp" as a
    // separate pathspec.
    std::string long_line(8195, 'p');
    // The list also has an empty line, which must come back as an empty string, and a last line
    // without a newline, which must not be lost.
    std::ofstream(list) << "one\n\nthree\n" << long_line << "\nlast";
    FILE* f = std::fopen(list.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char arg0[] = "quarrow", arg1[] = "-R", arg2[] = "cmd";
    char* argv[] = {arg0, arg1, arg2};
    // Index 2 makes "cmd" the first pathspec; the list file is read only after the command line is
    // used up.
    pathspec_source source(3, argv, 2, f);
    EXPECT_EQ(source.next(), "cmd");
    EXPECT_EQ(source.next(), "cmd");  // not consumed until the driver advances
    source.advance();
    EXPECT_FALSE(source.has_command_line_pathspec());
    EXPECT_EQ(source.next(), "one");
    // Reading from the list consumes the line, so it has to be put back explicitly to be seen
    // again. A command line argument, by contrast, repeats until advance().
    source.deliver_again();
    EXPECT_EQ(source.next(), "one");
    for (const std::string& want :
         std::vector<std::string>{"", "three", long_line.substr(0, 8193), "pp", "last"}) {
        EXPECT_EQ(source.next(), want);
        // After a list line this must not skip anything, because next() has already moved on to
        // the following line.
        source.advance();
    }
    // The end is nullopt and not an empty string, which keeps it apart from the blank line above.
    EXPECT_EQ(source.next(), std::nullopt);
    std::fclose(f);
}

// A path-list line is a C string to everything after it (stat, opendir): the
// bytes behind a NUL would make every path built below it name the source
// itself, so the scan would nest the source into itself. The line ends there.
TEST_F(Scan, PathListLineEndsAtNul) {
    std::string list = at("list");
    // The explicit length of 17 counts the NUL and both newlines; without it the string would stop
    // at the NUL and the file would hold only "a=/src".
    std::ofstream(list) << std::string("a=/src\0junk\nnext\n", 17);
    FILE* f = std::fopen(list.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // With no arguments at all, reading starts directly with the list.
    pathspec_source source(0, nullptr, 0, f);
    EXPECT_EQ(source.next(), "a=/src");
    // The bytes between the NUL and the newline are dropped, so "junk" neither joins the first
    // line nor appears as one of its own.
    EXPECT_EQ(source.next(), "next");
    EXPECT_EQ(source.next(), std::nullopt);
    std::fclose(f);
}

}  // namespace

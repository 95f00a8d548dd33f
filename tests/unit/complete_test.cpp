// Directory completion: unique ISO names and their notice, dot entries,
// translation tables, record lengths and directory sizes, the path table
// size, the relocation directory, the entry order and the name hash.
#include "tree/complete.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/settings.h"
#include "test_settings.h"
#include "tree/context.h"
#include "tree/entry_order.h"
#include "tree/name_hash.h"
#include "tree/node.h"
#include "tree/scan.h"
#include "tree/status.h"

namespace {

class Completion : public testing::Test {
  protected:
    // A fresh context for every SetUp: a case that calls SetUp again
    // completes a new tree.
    std::unique_ptr<tree_context> context;
    tree_context& ctx() { return *context; }

    void SetUp() override {
        settings = run_settings{};
        context = std::make_unique<tree_context>(settings);
        set_program_name("quarrow");
        ctx().root_dir = new_dir_node(ctx(), nullptr, "");
        ctx().root_dir->self_item = new_detached_item(ctx());
        dir = new_dir_node(ctx(), ctx().root_dir, "./d");
        dir->self_item = entry(ctx().root_dir, "d", "D", true, PRIORITY_SCANNED);
    }
    void TearDown() override { settings = run_settings{}; }

    // An entry with the ISO name set directly, as the name mapping would.
    dir_item* entry(dir_node* in, const std::string& name, const std::string& iso, bool is_dir = false,
                    uint16_t priority = PRIORITY_SCANNED, const std::string& table_line = "") {
        dir_item* item = new_dir_item(ctx(), in);
        item->name = name;
        item->set_whole_name(in->whole_name + "/" + name);
        item->name_priority = priority;
        item->set_table_line(table_line);
        if (is_dir) item->iso_record.header.file_flags = ISO_FLAG_DIRECTORY;
        item->iso_record.name.assign(iso);
        return item;
    }
    dir_node* subdir(dir_node* parent, const std::string& name, const std::string& iso) {
        dir_node* node = new_dir_node(ctx(), parent, parent->whole_name + "/" + name);
        node->self_item = entry(parent, name, iso, true, PRIORITY_SCANNED, "D\t" + name + "\n");
        return node;
    }
    static std::vector<std::string> iso_names(const dir_node* d) {
        std::vector<std::string> names;
        // Hidden entries have no length byte: their stored name stands.
        for (dir_item* item = d->entries; item; item = item->next)
            names.emplace_back(item->item_flags & ITEM_NO_ISO ? stored_iso_name(item) : item->iso_name());
        return names;
    }

    dir_node* dir = nullptr;
};

TEST_F(Completion, ClashingNamesGetNumberedNamesAndANotice) {
    struct clash_case {
        int level;
        int verbose;
        // Inserted in this order, so the last one heads the list.
        std::vector<std::pair<std::string, std::string>> entries;
        std::vector<std::string> expected;  // final ISO order
        std::string notice;
    } cases[] = {
        {2,
         1,
         {{"filename.txt", "FILENAME.TXT;1"}, {"FILENAME.TXT", "FILENAME.TXT;1"}},
         {"\0", "\1", "FILENAME.TXT;1", "FILENAME000.TXT;1"},
         "Using FILENAME000.TXT;1 for  ./d/FILENAME.TXT (filename.txt)\n"},
        {1,
         1,
         {{"longfile.txt", "LONGFILE.TXT;1"},
          {"LongFile.txt", "LONGFILE.TXT;1"},
          {"LONGFILE.TXT", "LONGFILE.TXT;1"}},
         {"\0", "\1", "LONGF000.TXT;1", "LONGF001.TXT;1", "LONGFILE.TXT;1"},
         "Using LONGF000.TXT;1 for  ./d/LONGFILE.TXT (LongFile.txt)\n"
         "Using LONGF001.TXT;1 for  ./d/LongFile.txt (longfile.txt)\n"},
        // A leading dot: the extension starts at the last dot.
        {2,
         0,
         {{"a", ".PROFILE.X;1"}, {"b", ".PROFILE.X;1"}},
         {"\0", "\1", ".PROFILE.X;1", ".PROFILE000.X;1"},
         ""},
        // Level 2 with a long base: cut to leave room for 000.
        {2,
         0,
         {{"a", "ABCDEFGHIJKLMNOPQRSTUVWXYZAB.C;1"}, {"b", "ABCDEFGHIJKLMNOPQRSTUVWXYZAB.C;1"}},
         {"\0", "\1", "ABCDEFGHIJKLMNOPQRSTUVWXYZ000.C;1", "ABCDEFGHIJKLMNOPQRSTUVWXYZAB.C;1"},
         ""},
    };
    for (const auto& c : cases) {
        SetUp();
        settings.iso_level = c.level;
        settings.verbose_level = c.verbose;
        for (const auto& [name, iso] : c.entries) entry(dir, name, iso);
        testing::internal::CaptureStderr();
        complete_directory(ctx(), dir);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.notice);
        std::vector<std::string> expected;
        for (const auto& e : c.expected) expected.emplace_back(e.empty() ? std::string(1, '\0') : e);
        EXPECT_EQ(iso_names(dir), expected) << c.entries[0].second;
    }
}

// Many clashes of one base and extension: each takes the first candidate
// that no entry holds at that moment, whatever earlier searches found.
TEST_F(Completion, ClashesTakeTheFirstFreeCandidate) {
    struct listed {
        std::string name, iso;
        bool is_dir = false;
        uint16_t priority = PRIORITY_SCANNED;
    };
    auto complete = [&](const std::vector<listed>& list) {
        // entry() pushes at the head: insert backwards to get this list order.
        std::vector<dir_item*> items(list.size());
        for (size_t i = list.size(); i-- > 0;)
            items[i] = entry(dir, list[i].name, list[i].iso, list[i].is_dir, list[i].priority);
        return items;
    };
    auto notices = [&]() {
        testing::internal::CaptureStderr();
        complete_directory(ctx(), dir);
        return testing::internal::GetCapturedStderr();
    };

    // Real names that look generated, a directory (no version), two bases
    // sharing one sequence and an extension with its own.
    SetUp();
    complete({{"photo001.jpg", "PHOTO001.JPG;1"},
              {"photo_00001.jpg", "PHOTO_00.JPG;1"},
              {"photo_00002.jpg", "PHOTO_00.JPG;1"},
              {"photo_00.jpg", "PHOTO_00.JPG", true},
              {"photo_00001.mov", "PHOTO_00.MOV;1"},
              {"photo_00003.jpg", "PHOTO_00.JPG;1"},
              {"photo_00002.mov", "PHOTO_00.MOV;1"},
              {"photo_01001.jpg", "PHOTO_01.JPG;1"},
              {"photo_01002.jpg", "PHOTO_01.JPG;1"},
              {"photo003.jpg", "PHOTO003.JPG;1"},
              {"photo_00004.jpg", "PHOTO_00.JPG;1"}});
    EXPECT_EQ(notices(),
              "Using PHOTO000.JPG;1 for  ./d/photo_00001.jpg (photo_00002.jpg)\n"
              "Using PHOTO002.JPG;1 for  ./d/photo_00002.jpg (photo_00.jpg)\n"
              "Using PHOTO003.JPG for  ./d/photo_00.jpg (photo_00003.jpg)\n"
              "Using PHOTO000.MOV;1 for  ./d/photo_00001.mov (photo_00002.mov)\n"
              "Using PHOTO004.JPG;1 for  ./d/photo_01001.jpg (photo_01002.jpg)\n"
              "Using PHOTO005.JPG for  ./d/photo_00.jpg (photo003.jpg)\n"
              "Using PHOTO006.JPG;1 for  ./d/photo_00003.jpg (photo_00004.jpg)\n");
    EXPECT_EQ(iso_names(dir),
              (std::vector<std::string>{std::string(1, '\0'), "\1", "PHOTO000.JPG;1", "PHOTO000.MOV;1",
                                        "PHOTO001.JPG;1", "PHOTO002.JPG;1", "PHOTO003.JPG;1",
                                        "PHOTO004.JPG;1", "PHOTO005.JPG", "PHOTO006.JPG;1", "PHOTO_00.JPG;1",
                                        "PHOTO_00.MOV;1", "PHOTO_01.JPG;1"}));

    // 38 clashes, the last entry keeps its name; the third character runs fastest, 00Z is followed by 010.
    SetUp();
    std::vector<listed> many;
    for (int i = 0; i < 39; ++i) many.push_back({"p" + std::to_string(i), "LONGFILE.TXT;1"});
    std::vector<dir_item*> items = complete(many);
    settings.verbose_level = 0;
    notices();
    EXPECT_EQ(items[0]->iso_name(), "LONGF000.TXT;1");
    EXPECT_EQ(items[35]->iso_name(), "LONGF00Z.TXT;1");
    EXPECT_EQ(items[36]->iso_name(), "LONGF010.TXT;1");
    EXPECT_EQ(items[37]->iso_name(), "LONGF011.TXT;1");
    EXPECT_EQ(items[38]->iso_name(), "LONGFILE.TXT;1");

    // An Apple fork renamed with its file while the hash holds it frees its
    // old name: the next search finds that name free again.
    SetUp();
    items = complete({{"photo000.jpg", "PHOTO000.JPG;1", false, PRIORITY_SYNTHESIZED},
                      {"photo_00001.jpg", "PHOTO_00.JPG;1"},
                      {"photo_00002.jpg", "PHOTO_00.JPG;1"},
                      {"file", "PHOTO000.JPG;1"},
                      {"photo_00003.jpg", "PHOTO_00.JPG;1"}});
    items[3]->set_assoc_item(items[0]);
    EXPECT_EQ(notices(),
              "Using PHOTO001.JPG;1 for  ./d/photo_00001.jpg (photo_00002.jpg)\n"
              "Using PHOTO002.JPG;1 for  ./d/file (photo000.jpg)\n"
              "Using PHOTO000.JPG;1 for  ./d/photo_00002.jpg (photo_00003.jpg)\n");
    EXPECT_EQ(iso_names(dir),
              (std::vector<std::string>{std::string(1, '\0'), "\1", "PHOTO000.JPG;1", "PHOTO001.JPG;1",
                                        "PHOTO002.JPG;1", "PHOTO002.JPG;1", "PHOTO_00.JPG;1"}));

    // A fork further down the list renamed with its file before its turn:
    // it is looked up by its new name (its file's, so no clash), not by the
    // one it had when the loop began (held by another entry, and the start
    // of the new one).
    SetUp();
    items = complete(
        {{"x", "A0", true}, {"a", "A", true, PRIORITY_SYNTHESIZED}, {"b", "A", true}, {"fork", "A0"}});
    items[2]->set_assoc_item(items[3]);
    EXPECT_EQ(notices(), "Using A000 for  ./d/b (a)\n");
    EXPECT_EQ(items[0]->iso_name(), "A0");
    EXPECT_EQ(items[3]->iso_name(), "A000");
}

// Past the 46 656 three-character counters of one name the counter takes
// four characters, one of them from the base; the first 46 656 names stay.
TEST_F(Completion, CounterWidensWhenThreeCharactersAreUsedUp) {
    struct widen_case {
        int level;
        std::string iso;
        bool is_dir;
        std::string base3, base4, tail;  // tail: extension and version
    } cases[] = {
        {1, "LONGFILE.TXT;1", false, "LONGF", "LONG", ".TXT;1"},
        {1, "LONGDIRS", true, "LONGD", "LONG", ""},
        // A short base keeps its characters: the name grows instead.
        {1, "AB.C;1", false, "AB", "AB", ".C;1"},
        // At level 2 the name stays within 31 characters.
        {2, "ABCDEFGHIJKLMNOPQRSTUVWXYZAB.C;1", false, "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
         "ABCDEFGHIJKLMNOPQRSTUVWXY", ".C;1"},
    };
    auto counter = [](uint64_t value, int width) {
        std::string text(width, '0');
        for (int k = width; k-- > 0; value /= 36)
            text[k] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[value % 36];
        return text;
    };
    constexpr int clashing = 50000, three = 36 * 36 * 36;
    for (const auto& c : cases) {
        SetUp();
        settings.iso_level = c.level;
        settings.verbose_level = 0;
        // entry() pushes at the head: the list runs from the last one made.
        std::vector<dir_item*> items(clashing);
        for (int i = clashing; i-- > 0;) items[i] = entry(dir, "n" + std::to_string(i), c.iso, c.is_dir);
        complete_directory(ctx(), dir);
        // Each renamed entry takes the next counter; the last entry holds the
        // plain name all along, so a counter that spells it is passed over.
        std::vector<std::string> expected;
        for (int i = 0; i < three; ++i)
            if (c.base3 + counter(i, 3) + c.tail != c.iso)
                expected.push_back(c.base3 + counter(i, 3) + c.tail);
        for (int i = 0; expected.size() < clashing - 1; ++i)
            expected.push_back(c.base4 + counter(i, 4) + c.tail);
        expected.push_back(c.iso);
        std::set<std::string> seen;
        for (int i = 0; i < clashing; ++i) {
            ASSERT_EQ(items[i]->iso_name(), expected[i]) << c.iso << " entry " << i;
            seen.emplace(items[i]->iso_name());
        }
        EXPECT_EQ(seen.size(), size_t{clashing}) << c.iso;
        if (c.level == 1) {
            for (const auto& name : seen)
                EXPECT_LE(name.substr(0, name.find_first_of(".;")).size(), 8u) << name;
        } else {
            for (const auto& name : seen) EXPECT_LE(name.substr(0, name.find(';')).size(), 31u) << name;
        }
    }
}

// A search that finds many candidates taken gathers the taken ones in one
// walk over the hash and passes over them; what it finds must be what trying
// each one gives: gaps past the point where it gathered them, names taken
// after that, a name freed by renaming a held entry, the next width.
TEST_F(Completion, LongSearchesFindWhatTryingEachCandidateFinds) {
    auto counter = [](uint64_t value, int width) {
        std::string text(width, '0');
        for (int k = width; k-- > 0; value /= 36)
            text[k] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[value % 36];
        return text;
    };
    auto three = [&](uint64_t value) { return "LONGF" + counter(value, 3) + ".TXT;1"; };
    struct listed {
        std::string name, iso;
        uint16_t priority = PRIORITY_SCANNED;
        // Index of the entry this one is the associated entry of, or -1.
        int fork_of = -1;
    };
    // Entries spelling three-character counters from..to, less those in except.
    auto counters = [&](std::vector<listed>& list, uint64_t from, uint64_t to, std::set<uint64_t> except) {
        for (uint64_t i = from; i <= to; ++i)
            if (!except.count(i)) list.push_back({"t" + std::to_string(i), three(i)});
    };
    auto clash = [](std::vector<listed>& list, const std::string& name) {
        list.push_back({name, "LONGFILE.TXT;1"});
    };
    struct long_case {
        const char* label;
        std::vector<listed> list;
        std::string notices;
    } cases[3];

    // Gaps at 1000 and 1200 past where the first search gathers; 1100 is
    // taken only after it did. Of two equal entries the earlier one takes
    // the new name, leaving its node behind.
    cases[0].label = "gaps";
    counters(cases[0].list, 0, 1295, {1000, 1100, 1200});
    clash(cases[0].list, "c1");
    clash(cases[0].list, "c2");
    cases[0].list.push_back({"late", three(1100)});
    clash(cases[0].list, "c3");
    clash(cases[0].list, "c4");
    cases[0].notices = "Using " + three(1000) + " for  ./d/c1 (c2)\n" + "Using " + three(1200) +
                       " for  ./d/c2 (c3)\n" + "Using " + three(1296) + " for  ./d/c3 (c4)\n";

    // A fork renamed with its file while the hash holds it frees its old
    // name (1000, past where the first search gathered): the next search
    // starts over and finds it.
    cases[1].label = "freed";
    counters(cases[1].list, 0, 1295, {1000});
    cases[1].list.push_back({"syn", three(1000), PRIORITY_SYNTHESIZED});
    clash(cases[1].list, "c1");
    clash(cases[1].list, "c2");
    cases[1].list.push_back(
        {"file", three(1000), PRIORITY_SCANNED, static_cast<int>(cases[1].list.size()) - 3});
    clash(cases[1].list, "c3");
    cases[1].notices = "Using " + three(1296) + " for  ./d/c1 (c2)\n" + "Using " + three(1297) +
                       " for  ./d/file (syn)\n" + "Using " + three(1000) + " for  ./d/c2 (c3)\n";

    // Every three-character counter is taken (LONGFILE itself among them),
    // and the first 36 of four characters.
    cases[2].label = "wider";
    counters(cases[2].list, 0, 36 * 36 * 36 - 1, {});
    for (int i = 0; i < 36; ++i)
        cases[2].list.push_back({"w" + std::to_string(i), "LONG" + counter(i, 4) + ".TXT;1"});
    clash(cases[2].list, "c1");
    cases[2].notices =
        "Using LONG0010.TXT;1 for  ./d/t" + std::to_string(18 * 1296 + 21 * 36 + 14) + " (c1)\n";

    for (const long_case& c : cases) {
        SetUp();
        settings.iso_level = 1;
        settings.verbose_level = 1;
        // entry() pushes at the head: insert backwards to get this list order.
        std::vector<dir_item*> items(c.list.size());
        for (size_t i = c.list.size(); i-- > 0;)
            items[i] = entry(dir, c.list[i].name, c.list[i].iso, false, c.list[i].priority);
        for (size_t i = 0; i < c.list.size(); ++i)
            if (c.list[i].fork_of >= 0) items[i]->set_assoc_item(items[c.list[i].fork_of]);
        testing::internal::CaptureStderr();
        complete_directory(ctx(), dir);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.notices) << c.label;
        std::set<std::string> names;
        for (dir_item* item : items) names.emplace(item->iso_name());
        // Only the fork shares its file's name.
        EXPECT_EQ(names.size(), c.list.size() - (c.label == std::string("freed"))) << c.label;
    }
}

TEST_F(Completion, ScannedEntryYieldsToSynthesizedOne) {
    for (bool synthesized_first : {false, true}) {
        SetUp();
        settings.verbose_level = 0;
        dir_item *made, *scanned;
        if (synthesized_first) {
            scanned = entry(dir, "rr_moved", "RR_MOVED;1");
            made = entry(dir, "rr_moved", "RR_MOVED", true, PRIORITY_SYNTHESIZED);
        } else {
            made = entry(dir, "rr_moved", "RR_MOVED", true, PRIORITY_SYNTHESIZED);
            scanned = entry(dir, "rr_moved", "RR_MOVED;1");
        }
        complete_directory(ctx(), dir);
        EXPECT_EQ(made->iso_name(), "RR_MOVED");
        EXPECT_EQ(scanned->iso_name(), "RR_MO000;1") << synthesized_first;
    }
}

TEST_F(Completion, DotEntriesAndRecordLengths) {
    dir_item* file = entry(dir, "ab", "AB;1");  // odd name length: no pad byte
    dir_item* even = entry(dir, "a", "A.B;1");  // even length: one pad byte
    complete_directory(ctx(), dir);
    dir_item* dot = dir->entries;
    dir_item* dotdot = dot->next;
    ASSERT_EQ(dot->name, ".");
    ASSERT_EQ(dotdot->name, "..");
    EXPECT_EQ(dot->iso_name(), std::string(1, '\0'));
    EXPECT_EQ(dotdot->iso_name(), std::string(1, '\1'));
    EXPECT_EQ(dot->parent_dir, dir);
    EXPECT_EQ(dotdot->parent_dir, ctx().root_dir);
    EXPECT_TRUE(dot->is_directory_record() && dotdot->is_directory_record());
    EXPECT_EQ(dot->record_length(), 34);
    EXPECT_EQ(dotdot->record_length(), 34);
    EXPECT_EQ(dot->next->next, even);  // A.B;1 before AB;1: the dot sorts first
    EXPECT_EQ(even->record_length(), 33 + 5);
    EXPECT_EQ(file->record_length(), 33 + 4 + 1);
    EXPECT_EQ(dir->size, 34u + 34 + 38 + 38);
    EXPECT_EQ(dir->dir_state & (DIR_DOT_ADDED | DIR_DOTDOT_ADDED), DIR_DOT_ADDED | DIR_DOTDOT_ADDED);

    // Only the two dot entries: 68 bytes.
    dir_node* empty = subdir(ctx().root_dir, "e", "E");
    complete_directory(ctx(), empty);
    EXPECT_EQ(empty->size, 68u);
}

TEST_F(Completion, RecordAbove255BytesIsFatal) {
    struct {
        uint32_t su_size;
        bool fits;
    } cases[] = {{220, true}, {222, false}};  // 33 + 1 + 220 = 254; 33 + 1 + 222 = 256
    for (const auto& c : cases) {
        SetUp();
        entry(dir, "x", "X")->su_size = c.su_size;
        testing::internal::CaptureStderr();
        if (c.fits) {
            complete_directory(ctx(), dir);
        } else {
            EXPECT_THROW(complete_directory(ctx(), dir), fatal_exit);
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.fits ? "" : "quarrow: Fatal error - RR overflow (reclen 256) for file x\n");
    }
}

TEST_F(Completion, RecordNeverEndsAtOrCrossesASectorEnd) {
    // 68 bytes of dot entries, 8 records of 234 and one of 60 make 2000 bytes;
    // then one last record of the given length.
    struct {
        size_t last_name;
        uint32_t size;
    } cases[] = {{13, 2000 + 46}, {15, 2048 + 48}, {17, 2048 + 50}};
    for (const auto& c : cases) {
        SetUp();
        for (int i = 0; i < 8; ++i)
            entry(dir, "a" + std::to_string(i), "A" + std::to_string(i) + std::string(199, 'X'));
        entry(dir, "b", "B" + std::string(26, 'X'));
        entry(dir, "z", "Z" + std::string(c.last_name - 1, 'X'));
        complete_directory(ctx(), dir);
        EXPECT_EQ(dir->size, c.size) << c.last_name;
    }
}

TEST_F(Completion, TranslationTableListsVisibleEntriesInIsoOrder) {
    for (bool custom : {false, true}) {
        SetUp();
        settings.translation_tables = true;
        settings.verbose_level = 0;
        // -table-name and -hide-joliet-trans-tbl
        if (custom) settings.table_name = "names.lst";
        settings.hide_table_joliet = custom;
        entry(dir, "zeta.txt", "ZETA.TXT;1", false, PRIORITY_SCANNED, "F\tzeta.txt\n");
        // A long line's length takes more than one byte in memory.
        std::string target = custom ? std::string(20000, 't') : "target";
        entry(dir, "link", "LINK.;1", false, PRIORITY_SCANNED, "L\tlink\t" + target + "\n");
        dir_item* hidden = entry(dir, "secret", "SECRET.;1", false, PRIORITY_SCANNED, "F\tsecret\n");
        hidden->item_flags |= ITEM_NO_ISO;
        subdir(dir, "sub", "SUB");
        complete_directory(ctx(), dir);

        dir_item* table = nullptr;
        for (dir_item* item = dir->entries; item; item = item->next)
            if (item->name == settings.table_name) table = item;
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->iso_name(), custom ? "NAMES.LST;1" : "TRANS.TBL;1");
        EXPECT_EQ(bool(table->item_flags & ITEM_NO_JOLIET), custom);
        EXPECT_EQ(table->inode, IDENT_MEMORY);
        EXPECT_EQ(table->device, IDENT_NONE);
        EXPECT_EQ(table->name_priority, PRIORITY_SYNTHESIZED);

        auto line = [](char type, const std::string& iso, const std::string& rest) {
            std::string l(1, type);
            l += ' ';
            l += iso;
            l.resize(2 + 208, ' ');
            return l + rest;
        };
        std::string expected = line('L', "LINK.;1", "\tlink\t" + target + "\n") +
                               line('D', "SUB", "\tsub\n") + line('F', "ZETA.TXT;1", "\tzeta.txt\n");
        ASSERT_EQ(table->data_size, static_cast<int64_t>(expected.size()));
        // The lines come out padded (past the data: zeros), from a copy in
        // memory that holds them without the padding.
        std::string data((expected.size() + 2047) / 2048 * 2048, '\x5A');
        copy_memory_data(*table, reinterpret_cast<uint8_t*>(data.data()), data.size());
        EXPECT_EQ(data.substr(0, expected.size()), expected);
        EXPECT_EQ(data.find_first_not_of('\0', expected.size()), std::string::npos);
        EXPECT_LT(table->memory_data().size() + 3 * 190, expected.size());
        std::string cut(100, '\x5A');
        copy_memory_data(*table, reinterpret_cast<uint8_t*>(cut.data()), cut.size());
        EXPECT_EQ(cut, expected.substr(0, 100));
        EXPECT_EQ(hidden->table_line(), "F\tsecret\n");  // not listed, not released
    }
}

TEST_F(Completion, NoTranslationTableWhenNothingIsListedOrOneExists) {
    settings.translation_tables = true;
    struct {
        std::string name, iso;
        uint32_t flags;
    } cases[] = {{"a", "A.;1", ITEM_NO_ISO}, {"trans.tbl", "TRANS.TBL;1", 0}};
    for (const auto& c : cases) {
        SetUp();
        settings.translation_tables = true;
        entry(dir, c.name, c.iso, false, PRIORITY_SCANNED, "F\t" + c.name + "\n")->item_flags |= c.flags;
        complete_directory(ctx(), dir);
        int tables = 0;
        for (dir_item* item = dir->entries; item; item = item->next) tables += item->inode == IDENT_MEMORY;
        EXPECT_EQ(tables, 0) << c.name;
    }
}

TEST_F(Completion, InMemoryDataLeavesWholeNameWithOrWithoutATable) {
    // The boot catalog waits in whole_name while -T builds the table; a
    // source TRANS.TBL suppresses the table but the data must still move.
    for (bool source_table : {false, true}) {
        SetUp();
        settings.translation_tables = true;
        settings.verbose_level = 0;
        dir_item* catalog =
            entry(dir, "boot.cat", "BOOT.CAT;1", false, PRIORITY_SYNTHESIZED, "F\tboot.cat\n");
        catalog->item_flags |= ITEM_IN_MEMORY;
        catalog->inode = IDENT_MEMORY;
        catalog->set_whole_name(std::string(2048, '\x5A'));
        if (source_table) entry(dir, "trans.tbl", "TRANS.TBL;1", false, PRIORITY_SCANNED, "F\ttrans.tbl\n");
        complete_directory(ctx(), dir);
        EXPECT_EQ(catalog->memory_data(), std::string(2048, '\x5A')) << source_table;
        EXPECT_EQ(catalog->whole_name(), "");
    }
}

TEST_F(Completion, PathTableSizeCountsEveryVisibleDirectory) {
    subdir(dir, "a", "A");                                            // 8 + 1 + 1
    subdir(dir, "bc", "BC");                                          // 8 + 2
    subdir(dir, "hid", "HID")->self_item->item_flags |= ITEM_NO_ISO;  // not counted
    entry(dir, "file", "FILE.;1");                                    // not a directory
    complete_tree(ctx(), ctx().root_dir);
    EXPECT_EQ(ctx().path_table_size, 10u /* root */ + 10 /* D */ + 10 + 10);
}

TEST_F(Completion, RelocationDirectory) {
    struct {
        bool hidden;
        const char* leaf;
        const char* iso;
    } cases[] = {{false, "rr_moved", "RR_MOVED"}, {true, ".rr_moved", "_RR_MOVE"}};
    for (const auto& c : cases) {
        SetUp();
        settings.hidden_reloc_name = c.hidden;
        // root/d/deep is moved: the placeholder stays in d, the copy in rr_moved.
        dir_item* placeholder = entry(dir, "deep", "DEEP.;1");
        placeholder->item_flags |= ITEM_RELOC_PLACEHOLDER;
        make_reloc_dir(ctx());
        dir_node* moved = ctx().reloc_dir;
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(ctx().root_dir->first_child, moved);
        EXPECT_EQ(moved->leaf_name, c.leaf);
        EXPECT_EQ(moved->whole_name, std::string("./") + c.leaf);
        EXPECT_TRUE(moved->dir_state & DIR_NO_JOLIET);
        EXPECT_TRUE(moved->self_item->item_flags & ITEM_NO_JOLIET);
        EXPECT_EQ(moved->self_item->name_priority, PRIORITY_SYNTHESIZED);
        dir_node* deep = new_dir_node(ctx(), ctx().reloc_dir, "./d/deep");
        deep->self_item = entry(ctx().reloc_dir, "deep", "DEEP", true, PRIORITY_SYNTHESIZED, "D\tdeep\n");
        deep->self_item->set_moved_from(placeholder);

        settings.translation_tables = true;
        settings.verbose_level = 0;
        complete_tree(ctx(), ctx().root_dir);
        EXPECT_EQ(moved->self_item->iso_name(), c.iso);
        EXPECT_EQ(iso_names(ctx().reloc_dir), (std::vector<std::string>{std::string(1, '\0'), "\1", "DEEP"}));
        EXPECT_EQ(deep->size, 68u);
        // The placeholder is an empty file in d; only the copy is a directory.
        EXPECT_FALSE(placeholder->is_directory_record());
        // Root, the relocation directory, d and deep; not the placeholder.
        EXPECT_EQ(ctx().path_table_size, 10u + (8 + 8) + 10 + (8 + 4));
    }
}

TEST_F(Completion, EmptyRelocationDirectoryIsHidden) {
    for (bool visible_entry : {false, true}) {
        SetUp();
        make_reloc_dir(ctx());
        add_dot_entries(ctx(), ctx().reloc_dir, fallback_status(ctx()));
        entry(ctx().reloc_dir, "x", "X")->item_flags |= visible_entry ? 0 : ITEM_NO_ISO;
        hide_empty_reloc_dir(ctx());
        EXPECT_EQ(bool(ctx().reloc_dir->dir_state & DIR_NO_ISO), !visible_entry);
        EXPECT_EQ(bool(ctx().reloc_dir->self_item->item_flags & ITEM_NO_ISO), !visible_entry);
    }
}

TEST_F(Completion, DuplicateIsoNamesAreReported) {
    // Names the hash let through (an Apple fork shares its file's name) are
    // still caught by the sort when they are equal byte for byte.
    dir_item* a = entry(dir, "a", "SAME.;1");
    dir_item* b = entry(dir, "b", "SAME.;1");
    add_dot_entries(ctx(), dir, fallback_status(ctx()));
    for (dir_item* item = dir->entries; item; item = item->next)
        item->iso_record.header.file_id_length = item == a || item == b ? 7 : 1;
    testing::internal::CaptureStderr();
    EXPECT_GT(sort_directory_entries(settings, &dir->entries, false), 0);
    std::string err = testing::internal::GetCapturedStderr();
    bool either =
        err.find("Error: './d/b' and './d/a' have the same ISO9660 name 'SAME.;1'.\n") != std::string::npos ||
        err.find("Error: './d/a' and './d/b' have the same ISO9660 name 'SAME.;1'.\n") != std::string::npos;
    EXPECT_TRUE(either) << err;
}

TEST_F(Completion, SortOrderAndErrors) {
    struct {
        std::vector<std::string> names;  // inserted in this order
        std::vector<std::string> order;
    } cases[] = {
        {{"A0.TXT;1", "A.TXT;1"}, {"A.TXT;1", "A0.TXT;1"}},
        {{"AB.C;1", "AB;1"}, {"AB;1", "AB.C;1"}},
        {{"ABA;1", "AB.C;1"}, {"AB.C;1", "ABA;1"}},
        {{"FOO.;1", "FOO;1"}, {"FOO;1", "FOO.;1"}},
        {{"\xE9", "Z"}, {"Z", "\xE9"}},  // bytes compare unsigned
        // Hidden entries go last, in the reverse of their list order.
        {{"-H1", "B", "-H2", "A"}, {"A", "B", "H1", "H2"}},
    };
    for (const auto& c : cases) {
        SetUp();
        for (const auto& n : c.names) {
            if (n[0] == '-')
                entry(dir, n.substr(1), n.substr(1))->item_flags |= ITEM_NO_ISO;
            else
                entry(dir, n, n);
        }
        complete_directory(ctx(), dir);
        std::vector<std::string> order = iso_names(dir);
        order.erase(order.begin(), order.begin() + 2);
        EXPECT_EQ(order, c.order);
    }

    // Too few visible entries: a warning, one error, the list untouched.
    SetUp();
    dir_item* only = entry(dir, "x", "X");
    only->iso_record.header.file_id_length = 1;
    entry(dir, "h", "H")->item_flags |= ITEM_NO_ISO;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sort_directory_entries(settings, &dir->entries, false), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarrow: Directory size too small (. or .. missing ??\?)\n");
}

TEST_F(Completion, SameRockRidgeNameIsAnErrorOutsideTheRelocationDirectory) {
    struct {
        bool in_reloc_dir;
        const char* path;
        bool fails;
    } cases[] = {{false, "./d", true}, {false, "./x/rr_moved", false}, {true, "./d", false}};
    for (const auto& c : cases) {
        SetUp();
        settings.rock_ridge = 1;
        dir->whole_name = c.path;
        entry(dir, "same", "SAME1")->iso_record.header.file_id_length = 5;
        entry(dir, "same", "SAME2")->iso_record.header.file_id_length = 5;
        add_dot_entries(ctx(), dir, fallback_status(ctx()));
        dir->entries->iso_record.header.file_id_length = 1;
        dir->entries->next->iso_record.header.file_id_length = 1;
        testing::internal::CaptureStderr();
        int errors = sort_directory_entries(settings, &dir->entries, c.in_reloc_dir);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(errors > 0, c.fails) << c.path << c.in_reloc_dir;
        EXPECT_EQ(err.find("have the same Rock Ridge name 'same'") != std::string::npos, !c.in_reloc_dir);
    }
}

// Directories of many entries in the orders their lists come in (sorted,
// sorted backwards as a previous session's entries arrive, shuffled, sorted
// but for a few): the ISO order, and the same reports of shared names.
TEST_F(Completion, ManyEntriesSortInAnyListOrder) {
    constexpr int n = 600;
    auto iso = [](int i) {
        std::string text = std::to_string(i);
        return "F" + std::string(5 - text.size(), '0') + text + ".DAT;1";
    };
    std::vector<int> ascending(n);
    for (int i = 0; i < n; ++i) ascending[i] = i;
    std::vector<std::vector<int>> orders;
    orders.push_back(ascending);
    orders.push_back({ascending.rbegin(), ascending.rend()});
    std::vector<int> shuffled = ascending;
    std::mt19937 random(7);
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    orders.push_back(shuffled);
    // Backwards, but for five entries from all over at the front.
    std::vector<int> mostly{17, 598, 300, 0, 451};
    for (int i = n; i-- > 0;)
        if (std::find(mostly.begin(), mostly.end(), i) == mostly.end()) mostly.push_back(i);
    orders.push_back(mostly);
    // Runs of 50 in turn up and down, and a short run of each length.
    std::vector<int> saw;
    for (int run = 0; saw.size() < size_t{n}; ++run) {
        int from = static_cast<int>(saw.size()), length = std::min(n - from, run % 2 ? 50 : 1 + run % 7);
        for (int k = 0; k < length; ++k) saw.push_back(run % 2 ? from + length - 1 - k : from + k);
    }
    orders.push_back(saw);

    // Completes the list (names index -> Rock Ridge name, ISO name) in this
    // order; returns the errors, with the messages in err.
    auto sort_list = [&](const std::vector<int>& order, auto&& rr_name, auto&& iso_name, std::string& err) {
        // entry() pushes at the head: insert backwards to get this list order.
        for (size_t k = order.size(); k-- > 0;) {
            std::string name = iso_name(order[k]);
            entry(dir, rr_name(order[k]), name)->iso_record.header.file_id_length = name.size();
        }
        add_dot_entries(ctx(), dir, fallback_status(ctx()));
        dir->entries->iso_record.header.file_id_length = 1;
        dir->entries->next->iso_record.header.file_id_length = 1;
        testing::internal::CaptureStderr();
        int errors = sort_directory_entries(settings, &dir->entries, false);
        err = testing::internal::GetCapturedStderr();
        std::vector<std::string> names = iso_names(dir);
        names.erase(names.begin(), names.begin() + 2);
        return std::make_pair(errors, names);
    };
    auto plain_rr = [](int i) { return "f" + std::to_string(i); };
    std::vector<std::string> sorted;
    for (int i = 0; i < n; ++i) sorted.push_back(iso(i));
    for (size_t o = 0; o < orders.size(); ++o) {
        for (int rock_ridge : {0, 1}) {
            SetUp();
            settings.rock_ridge = rock_ridge;
            std::string err;
            auto [errors, names] = sort_list(orders[o], plain_rr, iso, err);
            EXPECT_EQ(errors, 0) << o;
            EXPECT_EQ(err, "") << o;
            EXPECT_EQ(names, sorted) << "order " << o << " rock ridge " << rock_ridge;
        }
    }

    // Two entries next to each other in the ISO order share a name, so every
    // sort compares them; the list runs backwards.
    struct shared_case {
        const char* label;
        int rock_ridge;
        std::string rr_301, iso_301;  // entry 301's names
        int errors;
        std::string err;
        std::vector<std::string> order;  // where it differs from sorted: entries 300 and 301
    } cases[] = {
        {"rock ridge",
         1,
         "f300",
         iso(301),
         1,
         "Error: './d/f300' and './d/f300' have the same Rock Ridge name 'f300'.\n",
         {iso(300), iso(301)}},
        {"rock ridge off", 0, "f300", iso(301), 0, "", {iso(300), iso(301)}},
        {"iso",
         0,
         "f301",
         iso(300),
         1,
         "Error: './d/f300' and './d/f301' have the same ISO9660 name 'F00300.DAT;1'.\n",
         {iso(300), iso(300)}},
        // Equal up to the version: no report, and they keep their list order.
        {"version", 1, "f301", "F00300.DAT;2", 0, "", {"F00300.DAT;2", iso(300)}},
    };
    for (const shared_case& c : cases) {
        SetUp();
        settings.rock_ridge = c.rock_ridge;
        std::string err;
        auto [errors, names] = sort_list(
            orders[1], [&](int i) { return i == 301 ? c.rr_301 : plain_rr(i); },
            [&](int i) { return i == 301 ? c.iso_301 : iso(i); }, err);
        std::vector<std::string> expected = sorted;
        expected[300] = c.order[0];
        expected[301] = c.order[1];
        EXPECT_EQ(errors, c.errors) << c.label;
        EXPECT_EQ(err, c.err) << c.label;
        EXPECT_EQ(names, expected) << c.label;
    }
}

TEST_F(Completion, UnsortableDirectoryIsFatal) {
    settings.rock_ridge = 1;
    entry(dir, "same", "SAME1.;1");
    entry(dir, "same", "SAME2.;1");
    testing::internal::CaptureStderr();
    EXPECT_THROW(complete_directory(ctx(), dir), fatal_exit);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quarrow: Unable to sort directory ./d\n"), std::string::npos) << err;
}

TEST(NameHash, VersionIsIgnoredBytesCountSignedAndRenamedEntriesKeepTheirBucket) {
    tree_context ctx{settings};
    struct {
        const char* name;
        unsigned bucket;
    } cases[] = {{"ABC", 29},
                 {"ABC;1", 29},
                 {"ABC;2", 29},
                 {"TRANS.TBL;1", 88},
                 {"\xE9"
                  "A",
                  6},
                 {"\xE9\xE9\xE9", 62}};
    for (const auto& c : cases) EXPECT_EQ(iso_name_bucket(c.name), c.bucket) << c.name;

    dir_node* d = new_dir_node(ctx, nullptr, "");
    auto item = [&](const char* iso) {
        dir_item* i = new_dir_item(ctx, d);
        i->iso_record.name.assign(iso);
        return i;
    };
    dir_item* one = item("ABC;1");
    dir_item* other = item("ABD;1");
    iso_name_hash hash;
    hash.add(one);
    hash.add(other);
    EXPECT_EQ(hash.find("ABC;2"), one);
    EXPECT_EQ(hash.find("ABC"), one);
    EXPECT_EQ(hash.find("AB"), nullptr);
    // The names find gives an entry under, as a walk over the table lists them.
    auto findable = [&hash]() {
        std::vector<std::string> keys;
        hash.for_each_findable([&](std::string_view key) { keys.emplace_back(key); });
        return keys;
    };
    EXPECT_EQ(findable(), (std::vector<std::string>{"ABC", "ABD"}));
    // Found: nothing added; not found: added as add() would.
    dir_item* third = item("ABE;1");
    EXPECT_EQ(hash.find_or_add(iso_name_hash::probe_of("ABC;2"), third), one);
    EXPECT_EQ(hash.find("ABE"), nullptr);
    EXPECT_EQ(hash.find_or_add(iso_name_hash::probe_of("ABE;1"), third), nullptr);
    EXPECT_EQ(hash.find("ABE;3"), third);
    hash.remove(third);
    hash.remove(other);  // only this entry goes
    EXPECT_EQ(hash.find("ABD;1"), nullptr);
    EXPECT_EQ(hash.find("ABC;1"), one);
    EXPECT_EQ(findable(), (std::vector<std::string>{"ABC"}));
    EXPECT_EQ(hash.size(), 1u);
    hash.remove(other);  // absent: no effect
    hash.clear();
    EXPECT_EQ(hash.find("ABC;1"), nullptr);

    // A held entry renamed in place stays in the bucket of its old name (29):
    // found under a new name of that bucket (AAK), not under one of another
    // (XYZ, 94), where removal does not reach it either.
    auto rename = [](dir_item* i, const char* iso) { i->iso_record.name.assign(iso); };
    EXPECT_FALSE(hash.name_changed(one, "ABC;1"));  // not held
    hash.add(one);
    rename(one, "AAK;1");
    EXPECT_TRUE(hash.name_changed(one, "ABC;1"));
    EXPECT_EQ(hash.find("AAK;1"), one);
    EXPECT_EQ(hash.find("ABC;1"), nullptr);
    EXPECT_EQ(findable(), (std::vector<std::string>{"AAK"}));
    rename(one, "XYZ;1");
    EXPECT_TRUE(hash.name_changed(one, "AAK;1"));
    EXPECT_EQ(hash.find("XYZ;1"), nullptr);
    EXPECT_EQ(findable(), (std::vector<std::string>{}));  // held, but not where XYZ is looked for
    EXPECT_EQ(hash.size(), 1u);
    hash.remove(one);
    rename(one, "AAK;1");
    EXPECT_TRUE(hash.name_changed(one, "XYZ;1"));
    EXPECT_EQ(hash.find("AAK;1"), one);
    hash.clear();
}

}  // namespace

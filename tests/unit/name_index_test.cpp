// The name index must answer exactly as a walk of the lists from their heads:
// a long run of list changes is checked against that walk after every step.
#include "tree/name_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "test_settings.h"
#include "tree/context.h"
#include "tree/node.h"

namespace {

// Gathers the matches in list order from the head. The vectors are compared whole, so an index
// that returns the right entries of a repeated name in another order fails too.
std::vector<dir_item*> walk_entries(dir_node* dir, const std::string& name) {
    std::vector<dir_item*> found;
    for (dir_item* e = dir->entries; e; e = e->next)
        if (e->name == name) found.push_back(e);
    return found;
}

// Stops at the first match, so of several children with one leaf name the one nearest the head is
// the expected answer.
dir_node* walk_children(dir_node* dir, const std::string& leaf) {
    for (dir_node* c = dir->first_child; c; c = c->next_sibling)
        if (c->leaf_name == leaf) return c;
    return nullptr;
}

// Compares pointers, not names. A null item is a valid key too: it finds the first child that has
// no entry of its own.
dir_node* walk_self(dir_node* dir, dir_item* item) {
    for (dir_node* c = dir->first_child; c; c = c->next_sibling)
        if (c->self_item == item) return c;
    return nullptr;
}

class NameIndex : public testing::Test {
  protected:
    tree_context ctx{settings};

    // The fixed seed replays the same steps on each run, so a failure can be reproduced.
    std::mt19937 random{20261220};
    std::vector<std::string> pool;
    // Only ever grows: entries that were unlinked or dropped from the list stay here and are still
    // used as lookup keys.
    std::vector<dir_item*> items;

    void SetUp() override {
        ctx.root_dir = new_dir_node(ctx, nullptr, "");
        // Few names for many records: most names are held several times.
        for (int i = 0; i < 40; ++i) pool.push_back("n" + std::to_string(i));
    }
    const std::string& some_name() { return pool[random() % pool.size()]; }

    // One vector serves all the names, so entries_named must replace its contents, not append to
    // them. A failed ASSERT leaves only this helper, which is why the caller checks
    // HasFatalFailure.
    void expect_same_answers(dir_node* dir, const char* step) {
        std::vector<dir_item*> found;
        for (const std::string& name : pool) {
            entries_named(ctx, dir, name, found);
            ASSERT_EQ(found, walk_entries(dir, name)) << step << ": entries named " << name;
            ASSERT_EQ(first_child_named(ctx, dir, name), walk_children(dir, name))
                << step << ": child " << name;
        }
        for (dir_item* item : items)
            ASSERT_EQ(child_with_item(ctx, dir, item), walk_self(dir, item)) << step << ": child of an item";
        ASSERT_EQ(child_with_item(ctx, dir, nullptr), walk_self(dir, nullptr)) << step;
    }
};

TEST_F(NameIndex, AnswersAsTheListWalkThroughEveryKindOfChange) {
    dir_node* dir = ctx.root_dir;
    // Peaks are kept because the entry list is emptied now and then, so its final length would
    // prove little.
    size_t most_entries = 0, most_children = 0;
    for (int step = 0; step < 2000; ++step) {
        const char* what = "";
        switch (random() % 12) {
            case 0:
            case 1:
            case 2: {
                what = "new entry";
                // The entry joins the list here, before it has its name, so a name noted at
                // linking time would be out of date.
                dir_item* item = new_dir_item(ctx, dir);
                item->name = some_name();
                items.push_back(item);
                break;
            }
            case 3: {
                what = "entry pushed by hand";
                // A detached entry is linked by the test itself, so no library call sees the list
                // change.
                dir_item* item = new_detached_item(ctx);
                item->name = some_name();
                item->next = dir->entries;
                dir->entries = item;
                items.push_back(item);
                break;
            }
            case 4:
            case 5: {
                what = "new child";
                // The path has a directory part, but lookups use the leaf alone: "src/n7" is found
                // as "n7".
                dir_node* child = new_dir_node(ctx, dir, "src/" + some_name());
                // Sometimes one entry stands for several children, as the
                // same entry may be found again.
                child->self_item =
                    items.empty() || random() % 4 == 0 ? nullptr : items[random() % items.size()];
                break;
            }
            case 6: {
                what = "last child moved to the front by hand";
                dir_node* last = dir->first_child;
                if (!last || !last->next_sibling) break;
                // Walks to the pointer that holds the last child, so that clearing it cuts that
                // child off: A B C becomes C A B.
                dir_node** link = &dir->first_child;
                while ((*link)->next_sibling) link = &(*link)->next_sibling;
                last = *link;
                *link = nullptr;
                last->next_sibling = dir->first_child;
                dir->first_child = last;
                // The moved node is now the head, so a tail pointer still naming it would be
                // wrong.
                dir->last_child = nullptr;
                break;
            }
            case 7: {
                what = "entry unlinked";
                if (items.empty()) break;
                // The pick may have left the list in an earlier step, so unlinking is also tried
                // on entries the list no longer holds.
                dir_item* item = items[random() % items.size()];
                unlink_dir_item(ctx, dir, item);
                break;
            }
            case 8: {
                what = "child deleted";
                size_t n = 0;
                for (dir_node* c = dir->first_child; c; c = c->next_sibling) ++n;
                if (n == 0) break;
                dir_node* victim = dir->first_child;
                // k runs from 0 to n - 1, so the walk ends on a child; the check for n == 0 also
                // prevents a modulo by zero.
                for (size_t k = random() % n; k > 0; --k) victim = victim->next_sibling;
                ASSERT_TRUE(delete_dir_node(ctx, victim));
                break;
            }
            case 9:
                what = "indexes released";
                if (random() % 8 == 0) ctx.name_indexes.clear();
                break;
            case 10: {
                what = "several entries between two lookups";
                for (int k = 0; k < 6; ++k) {
                    dir_item* item = new_dir_item(ctx, dir);
                    // Six entries share three names, so duplicates are certain within one batch.
                    item->name = pool[random() % 3];
                    items.push_back(item);
                }
                break;
            }
            case 11:
                what = "entry list emptied by hand";
                // Happens about once in 192 steps, which leaves the list time to grow long in
                // between. Children keep pointing at the dropped entries.
                if (random() % 16 == 0) dir->entries = nullptr;
                break;
        }
        expect_same_answers(dir, what);
        if (HasFatalFailure()) return;
        size_t entries = 0, children = 0;
        for (dir_item* e = dir->entries; e; e = e->next) ++entries;
        for (dir_node* c = dir->first_child; c; c = c->next_sibling) ++children;
        most_entries = std::max(most_entries, entries);
        most_children = std::max(most_children, children);
    }
    // The lists must have grown well past the point where they are indexed
    // and where an index grows.
    EXPECT_GT(most_entries, 4 * name_index_threshold);
    EXPECT_GT(most_children, 2 * name_index_threshold);
}

TEST_F(NameIndex, TheFirstInListOrderIsFound) {
    // Entries are pushed at the head: the newest of equal names comes first.
    // Children are appended: the oldest comes first.
    std::vector<dir_item*> older, newer, found;
    for (size_t i = 0; i < 2 * name_index_threshold; ++i) {
        dir_item* item = new_dir_item(ctx, ctx.root_dir);
        // Odd rounds give "same", so exactly half of the entries, name_index_threshold of them,
        // carry it.
        item->name = i % 2 ? "same" : "f" + std::to_string(i);
        (i < name_index_threshold ? older : newer).push_back(item);
        new_dir_node(ctx, ctx.root_dir, i % 2 ? "a/same" : "a/d" + std::to_string(i))->self_item =
            older.front();
    }
    entries_named(ctx, ctx.root_dir, "same", found);
    // Fatal on purpose: front() and back() below need a vector that is not empty.
    ASSERT_EQ(found.size(), name_index_threshold);
    EXPECT_EQ(found.front(), newer.back());
    // Round 0 made "f0", so the oldest "same" is from round 1, at older[1].
    EXPECT_EQ(found.back(), older[1]);
    // The first child is "d0" and the second is the oldest "same".
    EXPECT_EQ(first_child_named(ctx, ctx.root_dir, "same"), ctx.root_dir->first_child->next_sibling);
    // Every child was given this same entry, so list order alone decides.
    EXPECT_EQ(child_with_item(ctx, ctx.root_dir, older.front()), ctx.root_dir->first_child);
    EXPECT_EQ(first_child_named(ctx, ctx.root_dir, "none"), nullptr);
}

}  // namespace

// List orders and deletion rules of the image tree records.
#include "tree/node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_settings.h"
#include "tree/context.h"

namespace {

TEST(TreeModel, EntriesPushAtHeadChildrenAppend) {
    tree_context ctx{settings};
    ctx.root_dir = new_dir_node(ctx, nullptr, "");
    EXPECT_EQ(ctx.root_dir->parent, ctx.root_dir);
    dir_item* a = new_dir_item(ctx, ctx.root_dir);
    dir_item* b = new_dir_item(ctx, ctx.root_dir);
    EXPECT_EQ(ctx.root_dir->entries, b);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(a->parent_dir, ctx.root_dir);

    dir_node* x = new_dir_node(ctx, ctx.root_dir, "src/x");
    dir_node* y = new_dir_node(ctx, ctx.root_dir, "src/y");
    EXPECT_EQ(ctx.root_dir->first_child, x);
    EXPECT_EQ(x->next_sibling, y);
    EXPECT_EQ(y->depth, 1u);
    EXPECT_EQ(y->leaf_name, "y");

    new_dir_item(ctx, x);
    EXPECT_FALSE(delete_dir_node(ctx, x));
    EXPECT_TRUE(delete_dir_node(ctx, y));
    EXPECT_EQ(x->next_sibling, nullptr);
}

// Appending goes through the remembered last child; deleting the last one,
// and moving it to the front by hand (as the relocation directory is), must
// still leave every later child at the end.
TEST(TreeModel, ChildrenStayInOrderAfterDeletingAndRelinking) {
    tree_context ctx{settings};
    ctx.root_dir = new_dir_node(ctx, nullptr, "");
    auto children = [&ctx] {
        std::vector<dir_node*> list;
        for (dir_node* d = ctx.root_dir->first_child; d; d = d->next_sibling) list.push_back(d);
        return list;
    };
    dir_node* a = new_dir_node(ctx, ctx.root_dir, "a");
    dir_node* b = new_dir_node(ctx, ctx.root_dir, "b");
    EXPECT_TRUE(delete_dir_node(ctx, b));
    dir_node* c = new_dir_node(ctx, ctx.root_dir, "c");
    EXPECT_EQ(children(), (std::vector<dir_node*>{a, c}));

    EXPECT_TRUE(delete_dir_node(ctx, a));
    EXPECT_TRUE(delete_dir_node(ctx, c));
    dir_node* d = new_dir_node(ctx, ctx.root_dir, "d");
    EXPECT_EQ(children(), (std::vector<dir_node*>{d}));

    dir_node* e = new_dir_node(ctx, ctx.root_dir, "e");
    // e to the front, the way the relocation directory goes first.
    d->next_sibling = nullptr;
    e->next_sibling = d;
    ctx.root_dir->first_child = e;
    dir_node* f = new_dir_node(ctx, ctx.root_dir, "f");
    dir_node* g = new_dir_node(ctx, ctx.root_dir, "g");
    EXPECT_EQ(children(), (std::vector<dir_node*>{e, d, f, g}));
}

// Identifiers either side of the inline limit keep their bytes through
// copies, moves, assignment from their own storage and cuts; bytes past the
// stored ones read as zero.
TEST(TreeModel, IsoIdentifierKeepsShortAndLongNames) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{14}, size_t{15}, size_t{31}, iso_identifier::max_size}) {
        std::string text(n, 'A');
        for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('A' + i % 26);
        iso_identifier id;
        id.assign(text);
        EXPECT_EQ(id.view(), text) << n;
        EXPECT_EQ(id.text()[n], '\0') << n;
        EXPECT_EQ(id[n], 0) << n;

        iso_identifier copy = id;
        iso_identifier moved = std::move(copy);
        EXPECT_EQ(moved.view(), text) << n;
        EXPECT_EQ(copy.size(), 0u) << n;
        copy = moved;
        EXPECT_EQ(copy.view(), text) << n;

        moved.assign(moved.view().substr(n / 2));
        EXPECT_EQ(moved.view(), text.substr(n / 2)) << n;
        copy.cut(n / 3);
        EXPECT_EQ(copy.view(), text.substr(0, n / 3)) << n;

        std::vector<uint8_t> out(n + 4, 0xEE);
        id.copy_to(out.data(), out.size());
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(n)), text) << n;
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + static_cast<long>(n), out.end()),
                  std::vector<uint8_t>(4, 0));
    }
    iso_identifier longest;
    longest.assign(std::string(300, 'X'));
    EXPECT_EQ(longest.size(), iso_identifier::max_size);
}

// Source paths come back as they were set, whether they share their
// directory with siblings or are held whole; copies keep them and take()
// empties them.
TEST(TreeModel, SourcePathsComeBackAsSet) {
    tree_context ctx{settings};
    ctx.root_dir = new_dir_node(ctx, nullptr, "");
    struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"f.txt", "src/d/f.txt"}, {"g.txt", "src/d/g.txt"}, {"f.txt", "f.txt"},
        {"name", "src/dname"},    {"b", "a/b/b"},           {"x", "/x"},
        {"alias", "src/d/f.txt"}, {"", "src/d/"},
    };
    for (const auto& c : cases) {
        dir_item* item = new_dir_item(ctx, ctx.root_dir);
        item->name = c.name;
        set_source_path(ctx, item, c.path);
        EXPECT_EQ(item->whole_name(), c.path) << c.name;
        dir_item copy = *item;
        EXPECT_EQ(copy.whole_name(), c.path) << c.name;
        EXPECT_EQ(copy.source.take(copy.name), c.path) << c.name;
        EXPECT_EQ(copy.whole_name(), "") << c.name;
        EXPECT_EQ(item->whole_name(), c.path) << c.name;
    }
    dir_item memory;
    memory.set_whole_name(std::string(2048, '\0'));
    EXPECT_EQ(memory.whole_name(), std::string(2048, '\0'));
}

}  // namespace

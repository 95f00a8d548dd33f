// List orders and deletion rules of the image tree records.
#include "tree/node.h"

#include <gtest/gtest.h>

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

}  // namespace

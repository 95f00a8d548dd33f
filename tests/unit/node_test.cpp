// List orders and deletion rules of the image tree records.
#include "tree/node.h"

#include <gtest/gtest.h>

namespace {

TEST(TreeModel, EntriesPushAtHeadChildrenAppend) {
    release_tree();
    root_dir = new_dir_node(nullptr, "");
    EXPECT_EQ(root_dir->parent, root_dir);
    dir_item* a = new_dir_item(root_dir);
    dir_item* b = new_dir_item(root_dir);
    EXPECT_EQ(root_dir->entries, b);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(a->parent_dir, root_dir);

    dir_node* x = new_dir_node(root_dir, "src/x");
    dir_node* y = new_dir_node(root_dir, "src/y");
    EXPECT_EQ(root_dir->first_child, x);
    EXPECT_EQ(x->next_sibling, y);
    EXPECT_EQ(y->depth, 1u);
    EXPECT_EQ(y->leaf_name, "y");

    new_dir_item(x);
    EXPECT_FALSE(delete_dir_node(x));
    EXPECT_TRUE(delete_dir_node(y));
    EXPECT_EQ(x->next_sibling, nullptr);
    release_tree();
}

}  // namespace

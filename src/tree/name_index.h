// Finds a directory's entries by name and its child directories by leaf name
// without walking the lists each time, so that scanning a directory of many
// thousands of entries stays linear. Every answer is exactly what a walk of
// the list from its head would give, in the same order.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

struct dir_node;
struct dir_item;
struct tree_context;

// The indexes of one tree's large directories, kept beside the tree records
// so that a directory costs nothing more until it is large.
class name_index_table {
  public:
    name_index_table();
    ~name_index_table();
    name_index_table(const name_index_table&) = delete;
    name_index_table& operator=(const name_index_table&) = delete;

    // Drops every index (the scan is over, or the tree is released).
    void clear();

    struct directories;  // the indexes by directory, in name_index.cpp
    directories& all() { return *all_; }

  private:
    std::unique_ptr<directories> all_;
};

// Lists shorter than this are simply walked; a longer one gets an index the
// first time it is searched.
inline constexpr size_t name_index_threshold = 64;

// Every entry of dir whose name is name, in list order (the head first), into
// out (which is cleared first).
void entries_named(tree_context& ctx, dir_node* dir, std::string_view name, std::vector<dir_item*>& out);

// The first child of parent, in list order, whose leaf_name is leaf; null when
// there is none.
dir_node* first_child_named(tree_context& ctx, dir_node* parent, std::string_view leaf);

// The first child of parent, in list order, whose self_item is item; null when
// there is none.
dir_node* child_with_item(tree_context& ctx, dir_node* parent, dir_item* item);

// An index follows on its own what new_dir_item and new_dir_node do, pushes
// made by hand at the head of an entry list, and a new first child. After any
// other change to dir's entries or children (unlinking, reordering, renaming)
// the index of dir must be forgotten; unlink_dir_item and delete_dir_node do
// so themselves.
void forget_name_index(tree_context& ctx, dir_node* dir);

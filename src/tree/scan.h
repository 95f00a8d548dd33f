// Builds the image tree from pathspecs: graft points, the recursive scan of
// source directories, one dir_item per source object, loops and hard links
// through the identity caches, and lookups of image paths.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

struct dir_node;
struct dir_item;
struct run_settings;
struct tree_context;

// The source part of a pathspec: with graft_mode the unescaped text after the
// graft separator, or the whole pathspec unescaped; else the pathspec itself.
std::string pathspec_source_part(const run_settings& settings, const std::string& pathspec, bool graft_mode);

// The status of a source path, following a final symbolic link or not, after
// attribute rationalisation; 0 or the error number. The merge of a previous
// session reads the new entries' status through this.
int read_source_status(const tree_context& ctx, const std::string& path, struct stat& st, bool follow);

// Enters the identity of the first source (followed status) into the directory
// cache, so that a link back to it is seen as a loop; nothing when unreadable.
void enter_source_identity(tree_context& ctx, const std::string& source_path);

// Creates the root dir_node (whole name "") around the driver's self item.
dir_node* create_root_dir(tree_context& ctx, dir_item* self_item);

// Inserts one pathspec into the tree under the context's root: resolves its
// graft point, scans a directory source into the target or inserts a single
// entry. Image paths that climb above the root, and a source directory that
// turns out not to be one, end the run with status 1.
void graft_dir(tree_context& ctx, const std::string& pathspec, bool graft_mode);

// Pathspecs from the command line (from the first pathspec index on), then the
// lines of the path list with their newline removed. The driver owns the path
// list stream and advances past each command-line pathspec it has inserted.
class pathspec_source {
  public:
    pathspec_source(int argc, char** argv, int first_index, FILE* path_list)
        : argc_(argc), argv_(argv), index_(first_index), path_list_(path_list) {}

    // The next pathspec, or none when both sources are exhausted.
    std::optional<std::string> next();
    // The next call of next() returns the pathspec last returned again.
    void deliver_again() { again_ = true; }
    // Steps past the current command-line pathspec (no effect on path-list lines).
    void advance() {
        if (index_ < argc_) ++index_;
    }
    int index() const { return index_; }
    bool has_command_line_pathspec() const { return index_ < argc_; }

  private:
    int argc_;
    char** argv_;
    int index_;
    FILE* path_list_;
    bool again_ = false;
    std::optional<std::string> last_;
};

// Reads the source directory path into dir; item stands for dir in its parent.
// Returns false only when the source is not a directory when opened.
bool scan_directory(tree_context& ctx, dir_node* dir, const std::string& path, dir_item* item);

// Creates the entry for one source object in dir, scanning it when it is a
// directory; fork_kind is 0, or the Apple fork kind for a resource fork.
// Returns whether an entry was created.
bool insert_entry(tree_context& ctx, dir_node* dir, const std::string& path, const std::string& name,
                  int fork_kind);

// The dir_node for path under parent: with reuse a child of that leaf name is
// returned; else one is created, with its own created dir_item when item is null.
dir_node* find_or_create_dir(tree_context& ctx, dir_node* parent, const std::string* path, dir_item* item,
                             bool reuse);
inline dir_node* find_or_create_dir(tree_context& ctx, dir_node* parent, const std::string& path,
                                    dir_item* item, bool reuse) {
    return find_or_create_dir(ctx, parent, &path, item, reuse);
}

// Removes the empty directory dir from parent's children.
void delete_dir(tree_context& ctx, dir_node* parent, dir_node* dir);

// The entry for an image path relative to dir, or null.
dir_item* search_tree_file(dir_node* dir, const std::string& path);

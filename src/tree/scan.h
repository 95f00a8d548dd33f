// Builds the image tree from pathspecs: graft points, the recursive scan of
// source directories, one dir_item per source object, loops and hard links
// through the identity caches, and lookups of image paths.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "tree/su_request.h"

struct dir_node;
struct dir_item;

// Services of other subsystems that the scanner calls at fixed points. The run
// driver sets them; a null hook means the feature is off.
struct scan_hooks {
    // Attribute rationalisation (-r, -xa, -uid, -gid, -file-mode, -dir-mode):
    // applied to every status record the scanner reads, before it is used.
    void (*rationalize_status)(struct stat& st) = nullptr;

    // The System Use builder; called only while Rock Ridge or XA output is on.
    // source_path is empty for synthesized entries; requests says which
    // entries the record needs beyond the usual ones.
    uint32_t (*build_system_use)(const std::string& source_path, const std::string& rr_name, dir_item* item,
                                 const struct stat& attributes, su_request requests) = nullptr;

    // DVD-Video placement weight of a new entry (with dvd_video on); returns
    // default_weight when it has none to give.
    int32_t (*dvd_weight)(dir_node* dir, const std::string& path, const std::string& name,
                          int32_t default_weight) = nullptr;

    // Apple views: all null while they are off. is_companion skips companion
    // files and folders while a directory is read. prepare_entry runs before a
    // source object's entry is made (hide-HFS test, resource-fork lookup, which
    // may insert the fork through insert_entry first); it returns the fork kind
    // found, 0 for none. finish_entry runs at the three points where an entry
    // receives its Apple data. release_finder_list runs when a directory's scan ends.
    bool (*is_companion)(dir_node* dir, const std::string& dir_path, const std::string& name) = nullptr;
    int (*prepare_entry)(dir_node* dir, const std::string& path, const std::string& name, int fork_kind,
                         const struct stat& own) = nullptr;
    enum apple_stage { apple_entry_data, apple_directory_data, apple_file_data };
    void (*finish_entry)(apple_stage stage, dir_item* item, const std::string& path, int fork_kind,
                         int found_kind, const struct stat& followed, const struct stat& own) = nullptr;
    void (*release_finder_list)(dir_node* dir) = nullptr;
};
extern scan_hooks scan_services;

// The status that stands for objects without a source (created directories,
// the relocation directory, translation tables, the boot catalog): times are
// the moment it is first prepared, owner and group the -uid/-gid values or the
// real ids. Callers set its mode and link count before use.
struct stat& fallback_status();
// The status of the root's "." as scanned, which the root's ".." and the
// relocation directory's ".." take over; the fallback status until one is seen.
const struct stat& root_status();

// Forgets everything the scanner keeps between calls (root status, fallback
// status, one-time hints, both identity caches), for a fresh tree.
void reset_scan_state();

// The source part of a pathspec: with graft_mode the unescaped text after the
// graft separator, or the whole pathspec unescaped; else the pathspec itself.
std::string pathspec_source_part(const std::string& pathspec, bool graft_mode);

// The status of a source path, following a final symbolic link or not, after
// attribute rationalisation; 0 or the error number. The merge of a previous
// session reads the new entries' status through this.
int read_source_status(const std::string& path, struct stat& st, bool follow);

// Enters the identity of the first source (followed status) into the directory
// cache, so that a link back to it is seen as a loop; nothing when unreadable.
void enter_source_identity(const std::string& source_path);

// Creates the root dir_node (whole name "") around the driver's self item.
dir_node* create_root_dir(dir_item* self_item);

// Inserts one pathspec into the tree under root_dir: resolves its graft point,
// scans a directory source into the target or inserts a single entry. Image
// paths that climb above the root, and a source directory that turns out not
// to be one, end the run with status 1.
void graft_dir(const std::string& pathspec, bool graft_mode);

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
bool scan_directory(dir_node* dir, const std::string& path, dir_item* item);

// Creates the entry for one source object in dir, scanning it when it is a
// directory; fork_kind is 0, or the Apple fork kind for a resource fork.
// Returns whether an entry was created.
bool insert_entry(dir_node* dir, const std::string& path, const std::string& name, int fork_kind);

// The dir_node for path under parent: with reuse a child of that leaf name is
// returned; else one is created, with its own created dir_item when item is null.
dir_node* find_or_create_dir(dir_node* parent, const std::string* path, dir_item* item, bool reuse);
inline dir_node* find_or_create_dir(dir_node* parent, const std::string& path, dir_item* item, bool reuse) {
    return find_or_create_dir(parent, &path, item, reuse);
}

// Removes the empty directory dir from parent's children.
void delete_dir(dir_node* parent, dir_node* dir);

// The entry for an image path relative to dir, or null.
dir_item* search_tree_file(dir_node* dir, const std::string& path);

// Services of other subsystems that the scanner calls at fixed points: the
// attribute rationalisation and the System Use builder of the Rock Ridge code,
// the DVD-Video weights and the Apple views. They sit above the tree, so the
// driver hands them in through the run context.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "tree/su_request.h"

struct dir_item;
struct dir_node;
struct run_settings;
struct tree_context;

// A null hook means the feature is off.

// What prepare_entry returns for an entry that a -hide-hfs pattern hides.
inline constexpr int apple_hidden_from_hfs = -1;

struct scan_hooks {
    // Attribute rationalisation (-r, -xa, -uid, -gid, -file-mode, -dir-mode):
    // applied to every status record the scanner reads, before it is used.
    void (*rationalize_status)(const run_settings& settings, struct stat& st) = nullptr;

    // The System Use builder; called only while Rock Ridge or XA output is on.
    // source_path is empty for synthesized entries; requests says which
    // entries the record needs beyond the usual ones.
    uint32_t (*build_system_use)(tree_context& ctx, const std::string& source_path,
                                 const std::string& rr_name, dir_item* item, const struct stat& attributes,
                                 su_request requests) = nullptr;

    // DVD-Video placement weight of a new entry (with dvd_video on); returns
    // default_weight when it has none to give.
    int32_t (*dvd_weight)(tree_context& ctx, dir_node* dir, const std::string& path, const std::string& name,
                          int32_t default_weight) = nullptr;

    // Apple views: all empty while they are off; the Apple code binds its own
    // state into them. is_companion skips companion
    // files and folders while a directory is read. prepare_entry runs before a
    // source object's entry is made (hide-HFS test, resource-fork lookup, which
    // may insert the fork through insert_entry first); it returns the fork kind
    // found, 0 for none. finish_entry runs at the three points where an entry
    // receives its Apple data (found_kind is what prepare_entry returned, or
    // apple_hidden_from_hfs). release_finder_list runs when a directory's scan ends.
    std::function<bool(tree_context& ctx, dir_node* dir, const std::string& dir_path,
                       const std::string& name)>
        is_companion;
    std::function<int(tree_context& ctx, dir_node* dir, const std::string& path, const std::string& name,
                      int fork_kind, const struct stat& own)>
        prepare_entry;
    enum apple_stage { apple_entry_data, apple_directory_data, apple_file_data };
    std::function<void(tree_context& ctx, apple_stage stage, dir_item* item, const std::string& path,
                       int fork_kind, int found_kind, const struct stat& followed, const struct stat& own)>
        finish_entry;
    std::function<void(tree_context& ctx, dir_node* dir)> release_finder_list;
};

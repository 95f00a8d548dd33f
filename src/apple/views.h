// The Apple views joined to the scan, the System Use builder and the Joliet
// names: companion files are skipped, resource forks become associated
// entries, and every file and directory gets its mac_info.
#pragma once

#include <string>

struct apple_state;
struct image_context;
struct dir_item;
struct dir_node;

// Hands the Apple services to the scanner, the System Use builder and the
// Joliet writer; st must outlive the run.
void connect_apple_views(image_context& ctx, apple_state& st);

// -root-info: the root's Finder information from file, once the root exists.
void read_root_info(image_context& ctx, apple_state& st, const std::string& file, dir_item* root_self,
                    dir_node* root);

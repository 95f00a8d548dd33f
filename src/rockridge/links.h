// Rock Ridge links filled in once directory extents are known: the CL and PL
// entries of relocated directories and the PX link counts of directories.
#pragma once

struct dir_node;
struct tree_context;

// Fills the CL/PL links of the relocated directories and counts the relocation
// directory as one more subdirectory of the root (Rock Ridge only).
void finish_relocations(tree_context& ctx);
// Sets the PX link count of dir, its following siblings and everything below
// them (Rock Ridge only).
void update_link_counts(dir_node* dir);

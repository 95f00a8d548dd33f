// Completion of the ISO 9660 tree once everything is inserted: dot entries,
// unique names, translation tables, record lengths, entry order, directory
// and path table sizes; the relocation directory for deep directories.
#pragma once

#include <cstddef>
#include <cstdint>

struct dir_node;
struct dir_item;
struct stat;
struct tree_context;

// Completes one directory (skipped when hidden from ISO 9660).
void complete_directory(tree_context& ctx, dir_node* dir);
// Completes dir, everything below it, then its following siblings.
void complete_tree(tree_context& ctx, dir_node* dir);
// Creates the missing "." and ".." entries; status describes ".." to Rock
// Ridge (the fallback status when the caller has none).
void add_dot_entries(tree_context& ctx, dir_node* dir, const struct stat& status);

// Copies the first `size` bytes of an in-memory entry's data to out: a
// translation table's lines padded as they go into the image, any other
// entry's memory data as it stands (zeros past its end).
void copy_memory_data(const dir_item& item, uint8_t* out, size_t size);

// Creates the relocation directory "rr_moved" (".rr_moved" with
// -hide-rr-moved) at the head of the root's children and sets ctx.reloc_dir.
void make_reloc_dir(tree_context& ctx);
// Hides the relocation directory when none of its entries is visible.
void hide_empty_reloc_dir(tree_context& ctx);

// Lists every directory as "extent size leaf" (verbose level 3 and above).
void dump_tree(dir_node* dir);

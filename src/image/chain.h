// The chain of output fragments and the passes over it: building the chain
// for the options in force, the layout and prepare passes, the closing
// fragments, -print-size, and the write pass with its consistency checks.
#pragma once

#include <cstdint>

#include "image/fragment.h"

struct boot_context;

// The padding fragments.
extern const out_fragment initial_padblock_fragment;       // "Initial Padbock"
extern const out_fragment intermediate_padblock_fragment;  // "Intermediate Padblock"
extern const out_fragment ending_padblock_fragment;        // "Ending Padblock"

// Appends the fragments of the image, in disc order, for the current settings.
void build_fragment_chain(image_context& ctx);
// Sets first_sector and lets every fragment reserve from new_session_sector,
// then runs every prepare operation.
void layout_pass(image_context& ctx);
// Appends and reserves the fragments that close the image.
void append_closing_fragments(boot_context& ctx);
// The -print-size report: the sector count of this session on standard output.
int print_image_size(const image_context& ctx);
// Writes every fragment in chain order, checks each starts where it was
// reserved and that the total matches, then prints the closing statistics.
void write_pass(image_context& ctx, image_output& out);
// Empties the chain (tests).
void clear_fragment_chain(image_context& ctx);

// The whole image: opens the output, builds and lays out the chain, then
// reports the size (-print-size) or writes the image. Returns the exit status;
// fatal errors propagate as fatal_exit.
int write_image(boot_context& ctx);

// The passes over the chain of output fragments: layout, finalize,
// -print-size, and the write pass with its consistency checks; and the
// padding fragments every image uses.
#pragma once

#include <cstdint>

#include "image/fragment.h"

// The padding fragments.
extern const out_fragment initial_padblock_fragment;       // "Initial Padbock"
extern const out_fragment intermediate_padblock_fragment;  // "Intermediate Padblock"
extern const out_fragment ending_padblock_fragment;        // "Ending Padblock"

// Appends a copy of the template as a part that closes the image.
out_fragment* append_closing_fragment(image_context& ctx, const out_fragment& tmpl);
// Lets every fragment reserve from new_session_sector on, in chain order:
// sets first_sector (but for closing parts) and moves a pinned part to its
// sector. Every size of the image is fixed afterwards.
void layout_pass(image_context& ctx);
// Runs every finalize operation in chain order: cross-references and the
// checks that can refuse the run, before the output is opened.
void finalize_pass(image_context& ctx);
// The -print-size report: the sector count of this session on standard output.
int print_image_size(const image_context& ctx);
// Writes every fragment in chain order, checks each starts where it was
// reserved and that the total matches, then prints the closing statistics.
void write_pass(image_context& ctx, image_output& out);
// Empties the chain (tests).
void clear_fragment_chain(image_context& ctx);

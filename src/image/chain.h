// The passes over the chain of output fragments: the layout and prepare
// passes, closing fragments, -print-size, and the write pass with its
// consistency checks; and the padding fragments every image uses.
#pragma once

#include <cstdint>

#include "image/fragment.h"

// The padding fragments.
extern const out_fragment initial_padblock_fragment;       // "Initial Padbock"
extern const out_fragment intermediate_padblock_fragment;  // "Intermediate Padblock"
extern const out_fragment ending_padblock_fragment;        // "Ending Padblock"

// Sets first_sector and lets every fragment reserve from new_session_sector,
// then runs every prepare operation.
void layout_pass(image_context& ctx);
// Appends a fragment that closes the image and reserves it right away.
void append_and_reserve(image_context& ctx, const out_fragment& tmpl);
// The -print-size report: the sector count of this session on standard output.
int print_image_size(const image_context& ctx);
// Writes every fragment in chain order, checks each starts where it was
// reserved and that the total matches, then prints the closing statistics.
void write_pass(image_context& ctx, image_output& out);
// Empties the chain (tests).
void clear_fragment_chain(image_context& ctx);

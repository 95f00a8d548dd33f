// The chain of output fragments and the passes over it: building the chain
// for the options in force, the layout and prepare passes, the closing
// fragments, -print-size, and the write pass with its consistency checks.
#pragma once

#include <cstdint>

#include "image/fragment.h"

// The padding fragments.
extern const out_fragment initial_padblock_fragment;       // "Initial Padbock"
extern const out_fragment intermediate_padblock_fragment;  // "Intermediate Padblock"
extern const out_fragment ending_padblock_fragment;        // "Ending Padblock"

// Appends the fragments of the image, in disc order, for the current settings.
void build_fragment_chain();
// Sets first_sector and lets every fragment reserve from new_session_sector,
// then runs every prepare operation.
void layout_pass();
// Appends and reserves the fragments that close the image.
void append_closing_fragments();
// The -print-size report: the sector count of this session on standard output.
int print_image_size();
// Writes every fragment in chain order, checks each starts where it was
// reserved and that the total matches, then prints the closing statistics.
void write_pass(image_output& out);

// The heap's end at start-up, for the "Max brk space used" figure; the
// program break when the program was loaded unless the driver hands its own.
void set_heap_start_mark(uintptr_t mark);

// The whole image: opens the output, builds and lays out the chain, then
// reports the size (-print-size) or writes the image. Returns the exit status;
// fatal errors propagate as fatal_exit.
int write_image();

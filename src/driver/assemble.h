// The image of a run as a table of contents: which parts make up the chain,
// in which order, which parts close it, and the passes that lay it out and
// write it.
#pragma once

struct run_context;

// Appends the parts of the image, in disc order, for the run's settings,
// the closing parts last.
void assemble_chain(run_context& ctx);
// Appends the parts that close the image.
void append_closing_parts(run_context& ctx);

// The whole image: assembles and lays out the chain, then reports the size
// (-print-size), or finalizes it, opens the output and writes the image. Returns the exit status;
// fatal errors propagate as fatal_exit.
int write_image(run_context& ctx);

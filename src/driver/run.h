// The run driver: one pass from start-up to exit status.
#pragma once

// Runs the whole program and returns its exit status. Fatal errors anywhere
// below end up here as the status they carry.
int quarrow_main(int argc, char** argv);

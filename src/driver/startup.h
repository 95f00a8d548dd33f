// The startup file ".quarrowrc": preset identification texts read before
// any option, so that every option on the command line wins over it.
#pragma once

// Looks for the startup file (current directory, $QUARROWRC, $HOME, the
// program's directory) and sets the identification settings from the first
// one that can be read. program_path is the program's first argument. Never
// ends the run; problems are reported and skipped.
struct run_settings;
void read_startup_file(const char* program_path, run_settings& settings);

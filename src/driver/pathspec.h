// The supply of pathspecs: the command-line ones from the first pathspec
// index on, then the lines of the path list (-path-list, "-" being standard
// input). One pathspec can be handed back to be delivered again.
#pragma once

#include <optional>
#include <string>

// Starts the supply with the command line and the first pathspec's index.
void start_pathspecs(int argc, char** argv, int first_index);
// Opens the path list named by the settings, if any.
void open_path_list();
// Closes the path list unless it is standard input.
void close_path_list();

// The next pathspec, or none when the command line and the list are done.
// A command-line pathspec stays current until advance_pathspec().
std::optional<std::string> next_pathspec();
// The pathspec returned last is returned again by the next call.
void redeliver_pathspec();
// Moves the argument index past the pathspec just inserted.
void advance_pathspec();
// The current argument index (the version block tells options from
// pathspecs by it).
int pathspec_index();

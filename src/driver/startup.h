// The startup file ".quarrowrc": preset identification texts, which every
// option on the command line wins over.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct run_settings;
// An identification text of the settings, as the options record the ones
// they set.
using text_setting = std::optional<std::string> run_settings::*;

// Looks for the startup file (current directory, $QUARROWRC, $HOME, the
// program's directory) and sets the identification settings from the first
// one that can be read. program_path is the program's first argument. The
// texts in `given`, and the HFS codes marked as given, were set by options
// and are left alone, so the file may be read after the options. Never ends
// the run; problems are reported and skipped.
void read_startup_file(const char* program_path, run_settings& settings,
                       const std::vector<text_setting>& given = {});

// The run driver: one pass from start-up to exit status.
#pragma once

struct run_settings;

// Runs the whole program and returns its exit status. Fatal errors anywhere
// below end up here as the status they carry.
int quarrow_main(int argc, char** argv);

// The Rock Ridge extension record texts (RRIP 1991A, SUSP ER entry) that the
// "Extension record" fragment carries when Rock Ridge is on.
inline constexpr const char* rr_extension_id = "RRIP_1991A";
inline constexpr const char* rr_extension_descriptor =
    "THE ROCK RIDGE INTERCHANGE PROTOCOL PROVIDES SUPPORT FOR POSIX FILE SYSTEM SEMANTICS";
inline constexpr const char* rr_extension_source =
    "PLEASE CONTACT DISC PUBLISHER FOR SPECIFICATION SOURCE.  SEE PUBLISHER IDENTIFIER IN PRIMARY VOLUME "
    "DESCRIPTOR FOR CONTACT INFORMATION.";

// Phases with effects worth testing on their own.
// Switches standard error to the -log-file file (nothing without one).
void redirect_to_log_file(const run_settings& settings, int argc, char** argv);
// Ends the run with "No pathnames found." and the short usage when no
// pathspec was inserted and none was needed.
void require_pathnames(const run_settings& settings, int inserted);

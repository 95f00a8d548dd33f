// The checks that follow option parsing: each one derives settings from the
// options given and rejects combinations that cannot work. The run driver
// calls them in letter order at fixed points of the run, while the settings
// are still its to change.
#pragma once

struct run_settings;
struct run_charsets;
struct run_context;
struct tree_context;

void check_name_limits(run_settings& s);
void check_warnings(const run_settings& s);
void check_charsets(const run_settings& s, run_charsets& charsets);
void check_joliet_patterns(run_settings& s, const tree_context& ctx);
void check_apple_views(run_settings& s, run_context& ctx);
void check_rationalize(run_settings& s);
void check_multisession(const run_settings& s);
void check_stream_mode(const run_settings& s);
// -isohybrid-gpt-basdat needs -isohybrid-mbr; neither goes with a later
// session or a Sun or generic boot area.
void check_hybrid_disk(const run_settings& s);

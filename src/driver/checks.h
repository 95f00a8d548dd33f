// The checks that follow option parsing: each one derives settings from the
// options given and rejects combinations that cannot work. The run driver
// calls them in letter order at fixed points of the run.
#pragma once

// A: DVD-Video against Joliet, the UDF name limit, the ISO name limit with
// Rock Ridge.
void check_name_limits();
// B: warnings about non-standard results.
void check_warnings();
// C: the four character sets of the run.
void check_charsets();
// D: a hide-Joliet pattern switches Joliet on.
void check_joliet_patterns();
// E: the Apple views.
void check_apple_views();
// F: -r and -xa rationalise all four attributes.
void check_rationalize();
// G: multi-session options.
void check_multisession();
// H: stream mode excludes most other features.
void check_stream_mode();

// The option table that drives both the command-line parser and the help
// text, the usage, help and version output, and the parser that turns the
// options into the run settings in command-line order.
#pragma once

#include <array>

// Version data printed by -version and, at verbose level 2, on standard error.
inline constexpr const char* version_name = "quarrow 2.01v24+UTF-8";
// The host triple names the machine the program was compiled for, as the
// compiler sees it, in the GNU form ("x86_64-pc-linux-gnu").
#if defined(__x86_64__)
inline constexpr const char* host_cpu = "x86_64";
#elif defined(__i386__)
inline constexpr const char* host_cpu = "i686";
#elif defined(__aarch64__)
inline constexpr const char* host_cpu = "aarch64";
#elif defined(__arm__)
inline constexpr const char* host_cpu = "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
inline constexpr const char* host_cpu = "powerpc64le";
#elif defined(__powerpc64__)
inline constexpr const char* host_cpu = "powerpc64";
#elif defined(__s390x__)
inline constexpr const char* host_cpu = "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr const char* host_cpu = "riscv64";
#elif defined(__loongarch64)
inline constexpr const char* host_cpu = "loongarch64";
#elif defined(__mips64)
inline constexpr const char* host_cpu = "mips64";
#elif defined(__mips__)
inline constexpr const char* host_cpu = "mips";
#else
inline constexpr const char* host_cpu = "unknown";
#endif
#if defined(__x86_64__) || defined(__i386__)
inline constexpr const char* host_vendor = "pc";
#else
inline constexpr const char* host_vendor = "unknown";
#endif
inline constexpr const char* host_os = "linux-gnu";

// Argument kinds of an option row.
inline constexpr int NO_ARGUMENT = 0;
inline constexpr int REQUIRED_ARGUMENT = 1;
inline constexpr int OPTIONAL_ARGUMENT = 2;

// Help styles of an option row.
inline constexpr int HELP_ONE_DASH = 0;
inline constexpr int HELP_TWO_DASHES = 1;
inline constexpr int HELP_HIDDEN = 2;

struct option_row {
    const char* long_name;  // null: short letter only
    int argument_kind;
    int* flag;  // always null: every option returns its code
    int code;
    char short_letter;     // 0: none
    const char* argument;  // placeholder in the help, or null
    const char* help;      // null: an alias of the nearest row above with help
    int help_style;
};

inline constexpr int option_count = 145;
extern const std::array<option_row, option_count> option_table;

// Parses argv (argv[0] is the program) into the run settings, stopping at
// the first pathspec; returns the index of that pathspec (argc when there is
// none). Single patterns go into the context's lists; list and sort files,
// and the identification texts an option set, are recorded there for
// read_pattern_files and the startup file. Usage
// errors print the parser's message and the short usage and end the run with
// status 1; -help and -version end it with status 0.
struct run_settings;
struct run_context;
int parse_options(int argc, char** argv, run_settings& settings, run_context& ctx);

// The short usage on standard error, then the run ends with status 1.
[[noreturn]] void usage_exit();
void print_short_usage();
// The option list on standard error.
void print_help();
// The version line and notices on standard output.
void print_version();

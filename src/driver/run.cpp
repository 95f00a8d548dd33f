// The run driver: reads the startup file and the options, checks them, builds
// and completes the tree, lays the image out and writes it. Each phase is one
// named function, called in order from quarrow_main.
#include "driver/run.h"

#include <cstdio>

#include "driver/diag.h"
#include "driver/settings.h"

namespace {

void print_short_usage() {
    message("Usage: %s [options] file...\n", "quarrow");
    message("\nUse %s -help\n", "quarrow");
    message("to get a list of valid options.\n");
}

int run(int argc, char** argv) {
    set_program_name(argc > 0 ? argv[0] : nullptr);
    if (argc < 2) {
        warn(-1, "Missing pathspec.\n");
        print_short_usage();
        return 1;
    }
    // Option parsing, scanning and writing join here as they are built.
    warn(-1, "the image writer is not built yet; no image was written.\n");
    return 1;
}

}  // namespace

int quarrow_main(int argc, char** argv) {
    int status;
    try {
        status = run(argc, argv);
    } catch (const fatal_exit& e) {
        status = e.status;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}

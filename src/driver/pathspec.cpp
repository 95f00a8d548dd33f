// Pathspecs from the command line and the path list, one at a time.
#include "driver/pathspec.h"

#include <cstdio>
#include <cstring>

#include "driver/diag.h"
#include "driver/settings.h"

namespace {

// The run's one pathspec supply; the driver owns the path list through it.
struct pathspec_supply {
    int argc = 0;
    char** argv = nullptr;
    int index = 0;
    FILE* list = nullptr;
    bool list_is_stdin = false;
    std::string last;
    bool redeliver = false;
};
pathspec_supply supply;

}  // namespace

void start_pathspecs(int argc, char** argv, int first_index) {
    close_path_list();
    supply = pathspec_supply{};
    supply.argc = argc;
    supply.argv = argv;
    supply.index = first_index;
}

void open_path_list() {
    if (!settings.path_list_name) return;
    const std::string& name = *settings.path_list_name;
    if (name == "-") {
        supply.list = stdin;
        supply.list_is_stdin = true;
        return;
    }
    supply.list = std::fopen(name.c_str(), "r");
    if (supply.list == nullptr) fatal(-1, "Unable to open pathname list %s.\n", name.c_str());
}

void close_path_list() {
    if (supply.list != nullptr && !supply.list_is_stdin) std::fclose(supply.list);
    supply.list = nullptr;
}

std::optional<std::string> next_pathspec() {
    if (supply.redeliver) {
        supply.redeliver = false;
        return supply.last;
    }
    if (supply.index < supply.argc) return supply.last = supply.argv[supply.index];
    if (supply.list == nullptr) return std::nullopt;
    // A line holds at most 8193 characters; a longer one is read as several
    // pathspecs.
    char line[8194];
    if (std::fgets(line, sizeof line, supply.list) == nullptr) return std::nullopt;
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    return supply.last = std::string(line, length);
}

void redeliver_pathspec() { supply.redeliver = true; }

void advance_pathspec() { ++supply.index; }

int pathspec_index() { return supply.index; }

// Runs the program's main several times in one process, each run's standard
// error going to a file of its own: "two_runs LOG ARGS... -- ARGS..." writes
// LOG.1, LOG.2, ... and prints each run's exit status on a line. A run must
// not see anything an earlier one left behind.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/run.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: two_runs LOG ARGS... [-- ARGS...]...\n");
        return 2;
    }
    std::vector<std::vector<char*>> runs(1);
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            runs.emplace_back();
        } else {
            runs.back().push_back(argv[i]);
        }
    }
    int number = 0;
    for (std::vector<char*>& args : runs) {
        std::string log = std::string(argv[1]) + "." + std::to_string(++number);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return 2;
        close(fd);
        std::vector<char*> run_argv;
        static char name[] = "quarrow";
        run_argv.push_back(name);
        run_argv.insert(run_argv.end(), args.begin(), args.end());
        run_argv.push_back(nullptr);
        int status = quarrow_main(static_cast<int>(run_argv.size()) - 1, run_argv.data());
        std::printf("%d\n", status);
        std::fflush(stdout);
    }
    return 0;
}

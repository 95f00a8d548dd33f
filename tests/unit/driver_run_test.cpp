// Run driver phases whose effect is on the process's own streams, run in a
// child process so that the test's standard error stays as it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/diag.h"
#include "base/settings.h"
#include "driver/run.h"
#include "program_run.h"
#include "test_settings.h"

namespace {

namespace fs = std::filesystem;

using test_support::read_whole_file;
std::string slurp(const fs::path& path) { return read_whole_file(path); }

// Runs body in a child whose standard error is the file terminal; returns
// the child's exit status.
template <typename F>
int in_child(const fs::path& terminal, F body) {
    // The child has its own copy of memory, so changes that body makes to the global settings do
    // not reach the parent or later tests.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
        int status = 0;
        try {
            body();
        } catch (const fatal_exit& e) {
            status = e.status;
        }
        std::fflush(stderr);
        _exit(status);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

class DriverRun : public testing::Test {
  protected:
    test_support::scratch_dir scratch{"run"};
    // Refers into scratch, so scratch must be declared first to be constructed before it.
    const fs::path& dir = scratch.path();
};

TEST_F(DriverRun, NoPathnamesFoundGoesToTheLogFile) {
    const fs::path terminal = dir / "terminal", log = dir / "log";
    int status = in_child(terminal, [&] {
        settings = run_settings{};
        set_program_name("quarrow");
        settings.log_name = log.string();
        char arg0[] = "quarrow";
        char* argv[] = {arg0, nullptr};
        // The redirection comes first, so the terminal file gets the announcement alone and the
        // message and usage text of the next call land in the log.
        redirect_to_log_file(settings, 1, argv);
        require_pathnames(settings, 0);
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(slurp(terminal), "re-directing all messages to " + log.string() + "\n");
    EXPECT_EQ(slurp(log),
              "quarrow: No pathnames found.\n"
              "Usage: quarrow [options] file...\n\nUse quarrow -help\nto get a list of valid options.\n");
}

TEST_F(DriverRun, PathnamesNotNeeded) {
    const fs::path terminal = dir / "terminal";
    // Runs 0 and 1 pass no pathnames but set an option that does without them; run 2 sets neither
    // option and passes one pathname. Each has to return without a fatal error, which leaves
    // status 0 and an empty terminal file.
    for (int which = 0; which < 3; ++which) {
        int status = in_child(terminal, [&] {
            settings = run_settings{};
            if (which == 0) settings.check_session = true;
            if (which == 1) settings.stream_media_size = 100;
            require_pathnames(settings, which == 2 ? 1 : 0);
        });
        EXPECT_EQ(status, 0) << which;
        EXPECT_EQ(slurp(terminal), "");
    }
}

}  // namespace

// Running the real quarrow program from tests: a scratch directory that is
// removed afterwards, and one run with its exit status and both streams. The
// run happens inside the scratch directory with HOME there and QUARROWRC
// unset, so no startup file of the machine is read.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

inline std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh directory under /tmp, removed with everything in it at the end.
class scratch_dir {
  public:
    explicit scratch_dir(const std::string& tag) {
        std::string name = "/tmp/quarrow-" + tag + "-XXXXXX";
        if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~scratch_dir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

struct program_result {
    int status = -1;  // exit status, -1 when the program did not exit normally
    std::string out, err;
};

// Runs quarrow with args (the program name is added) in dir, standard input
// from stdin_path.
inline program_result run_program(const fs::path& dir, std::vector<std::string> args,
                                  const char* stdin_path = "/dev/null") {
    args.insert(args.begin(), QUARROW_BINARY);
    const fs::path out = dir / ".out", err = dir / ".err";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(120);
        setenv("HOME", dir.c_str(), 1);
        unsetenv("QUARROWRC");
        int in = open(stdin_path, O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0) _exit(121);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(QUARROW_BINARY, argv.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    program_result r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = read_whole_file(out);
    r.err = read_whole_file(err);
    return r;
}

}  // namespace test_support

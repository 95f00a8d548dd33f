// The program as users run it: message forms on the terminal and in the log
// file, standard output, and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/options.h"
#include "program_run.h"

namespace {

namespace fs = std::filesystem;

using test_support::read_whole_file;
using result = test_support::program_result;
std::string slurp(const fs::path& path) { return read_whole_file(path); }

// Every test gets its own scratch directory with a small source tree.
class Cli : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(dir / "src");
        std::ofstream(dir / "src" / "file") << "data\n";
    }
    // The program runs with the scratch directory as its working directory, so tests can use
    // relative names. Standard input is empty unless a path is given, which keeps a run from
    // waiting for the terminal.
    result run(std::vector<std::string> args, const char* stdin_path = "/dev/null") {
        return test_support::run_program(dir, std::move(args), stdin_path);
    }

    test_support::scratch_dir scratch{"cli"};
    // This reference is bound to the member above, so scratch has to stay declared first: members
    // are initialised in the order of their declaration.
    const fs::path& dir = scratch.path();
};

const std::string usage =
    "Usage: quarrow [options] file...\n\nUse quarrow -help\nto get a list of valid options.\n";
const std::string prog = std::string(QUARROW_BINARY) + ": ";

// A finished run closes its messages with the count of sectors written.
bool wrote_image(const result& r) {
    const std::string tail = " Mb)\n";
    // The size test comes first so that the subtraction in the next condition cannot wrap around
    // on a short message.
    return r.status == 0 && r.err.size() > tail.size() &&
           r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0 &&
           r.err.find(" extents written (") != std::string::npos;
}

TEST_F(Cli, NoArgumentsAtAll) {
    result r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, prog + "Missing pathspec.\n" + usage);
}

TEST_F(Cli, HelpVersionAndUsageErrors) {
    result r = run({"-help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Usage: quarrow [options] file...\nOptions:\n  -nobak, -no-bak ", 0), 0u);

    r = run({"-version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(
        r.out.rfind(
            std::string("quarrow 2.01v24+UTF-8 (") + host_cpu + "-" + host_vendor + "-" + host_os + ")\n", 0),
        0u);

    // "-ver" shows that a shortened form of -version is not accepted. In each case the message
    // starts with the program's name and closes with the usage text, and the wording between them
    // is left open.
    for (const char* bad : {"--no-such-option", "-ver", "-Q"}) {
        r = run({bad, "src"});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out, "");
        ASSERT_GT(r.err.size(), usage.size());
        EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage);
        EXPECT_EQ(r.err.rfind(prog, 0), 0u) << r.err;
    }
    r = run({"-o"});
    EXPECT_EQ(r.status, 1);
}

TEST_F(Cli, FatalStatuses) {
    result r = run({"-iso-level", "9", "src"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, prog + "Illegal iso9660 Level 9, use 1..3 or 4.\n");

    r = run({"-path-list", "missing.lst"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, prog + "Unable to open pathname list missing.lst.\n");

    r = run({"-input-charset", "no-such-set", "src"});
    EXPECT_EQ(r.status, 1);
    // Unlike the other messages here, the charset listing carries no program name in front, and
    // the status is 1 instead of 255.
    EXPECT_EQ(r.err.rfind("Unknown charset\nKnown charsets are:\n", 0), 0u);

    // A list file is read when its option is met: a missing one ends the run
    // with the system's error number.
    r = run({"-exclude-list", "missing.lst", "src"});
    EXPECT_EQ(r.status, 2);
}

TEST_F(Cli, WritesTheImageToTheFileOrStandardOutput) {
    result r = run({"-o", "a.iso", "src"});
    EXPECT_TRUE(wrote_image(r)) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(fs::exists(dir / "a.iso"));
    // The size is kept to compare it with the image the second run writes to standard output.
    const auto size = fs::file_size(dir / "a.iso");
    EXPECT_EQ(size % 2048, 0u);

    r = run({"src"});
    EXPECT_TRUE(wrote_image(r)) << r.err;
    // Only the first 0x8000 bytes, 16 sectors of 2048, are really compared with the file. The rest
    // of the expected text comes from r.out itself, so differences between the two runs after that
    // point do not fail the test.
    EXPECT_EQ(r.out, slurp(dir / "a.iso").substr(0, 0x8000) + r.out.substr(0x8000)) << "system area";
    EXPECT_EQ(r.out.size(), size);
}

TEST_F(Cli, PreviousSessionThatIsNoImageEndsTheRunBeforeAnyOutput) {
    // A source that is no previous session must not yield an image that
    // passes for its continuation.
    fs::create_directory(dir / "adir");
    std::ofstream(dir / "empty.iso").close();
    // These 120 sectors can be read, unlike the empty file, so the run gets as far as looking for
    // the volume descriptor and fails there with another message.
    std::ofstream(dir / "zeros.iso") << std::string(120 * 2048, '\0');
    struct bad_source {
        const char* name;
        int status;
        std::string message;
    } cases[] = {
        {"missing.iso", ENOENT,
         "No such file or directory. Unable to open previous session image missing.iso\n"},
        {"adir", EISDIR, "Is a directory. Unable to open previous session image adir\n"},
        {"empty.iso", 255, "Read error on old image\n"},
        {"zeros.iso", 255, "Unable to find previous session PVD zeros.iso\n"},
    };
    for (const bad_source& c : cases) {
        // Each source is tried twice, once only checked and once continued with an output file
        // named, and both must give the same status and message.
        for (auto args : {std::vector<std::string>{"-check-session", c.name},
                          std::vector<std::string>{"-M", c.name, "-C", "0,200", "-o", "new.iso", "src"}}) {
            result r = run(args);
            EXPECT_EQ(r.status, c.status) << c.name;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
            // The old session has to be examined before the output is opened, otherwise a failed
            // run would leave a file behind.
            EXPECT_FALSE(fs::exists(dir / "new.iso")) << c.name;
        }
    }
}

TEST_F(Cli, UnknownCharsetListsTheKnownOnesAndAFileNameLoadsIt) {
    // The listing begins with the tables registered last and ends with the first ones. The
    // pathspec x does not exist, but the unknown charset ends the run before that matters.
    result r = run({"-input-charset", "nosuch", "x"});
    EXPECT_EQ(r.status, 1);
    const std::string head = "Unknown charset\nKnown charsets are:\ncp10081\ncp10079\n";
    EXPECT_EQ(r.err.substr(0, head.size()), head);
    const std::string tail = "iso8859-2\niso8859-1\n";
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    EXPECT_EQ(r.err.find("default\n"), std::string::npos);

    // A name that is no built-in table is read as a mapping file: here 0xE4
    // stands for U+00F6, which iso8859-1 writes as 0xF6 in a level 4 name.
    std::ofstream(dir / "my.map") << "# local table\n0xE4 0x00F6  # o with diaeresis\n";
    std::ofstream(dir / "src" / "x\xe4").close();
    r = run({"-input-charset", "my.map", "-output-charset", "iso8859-1", "-iso-level", "4", "-o", "a.iso",
             "src"});
    EXPECT_TRUE(wrote_image(r)) << r.err;
    EXPECT_NE(slurp(dir / "a.iso").find("x\xf6"), std::string::npos);
}

TEST_F(Cli, PathspecsFromThePathList) {
    std::ofstream(dir / "empty.lst").close();
    // A list without entries counts as no pathspec at all, so it gives the same message as a run
    // without arguments.
    result r = run({"-path-list", "empty.lst"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, prog + "Missing pathspec.\n" + usage);

    std::ofstream(dir / "one.lst") << "src\n";
    r = run({"-path-list", "one.lst"});
    EXPECT_TRUE(wrote_image(r)) << r.err;
    // The source file is named "file"; in the image its name is in upper case with a dot and a
    // version number.
    EXPECT_NE(r.out.find("FILE.;1"), std::string::npos);

    // "-" reads the list from standard input.
    r = run({"-path-list", "-"}, (dir / "one.lst").c_str());
    EXPECT_TRUE(wrote_image(r)) << r.err;
    EXPECT_NE(r.out.find("FILE.;1"), std::string::npos);
    // Standard input defaults to /dev/null here, which makes the list empty.
    r = run({"-path-list", "-"});
    EXPECT_EQ(r.err, prog + "Missing pathspec.\n" + usage);
}

TEST_F(Cli, LogFile) {
    // "Missing pathspec." comes before the redirection: it stays on the terminal.
    result r = run({"-log-file", "log.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, prog + "Missing pathspec.\n" + usage);
    EXPECT_FALSE(fs::exists(dir / "log.txt"));

    // Later messages, fatal ones included, go to the log.
    std::ofstream(dir / "log.txt") << "old contents\n";
    r = run({"-log-file", "log.txt", "-v", "-v", "src"});
    EXPECT_EQ(r.status, 0);
    const std::string version =
        std::string("quarrow 2.01v24+UTF-8 (") + host_cpu + "-" + host_vendor + "-" + host_os + ")\n";
    // Only the version and the redirection notice reach the terminal; what follows goes to the
    // log.
    EXPECT_EQ(r.err, version + "re-directing all messages to log.txt\n");
    const std::string log = slurp(dir / "log.txt");
    // The log has to start with the command line, each argument followed by a space, so the old
    // contents must have been replaced and not appended to.
    EXPECT_EQ(log.rfind(std::string(QUARROW_BINARY) + " -log-file log.txt -v -v src \n" + version, 0), 0u)
        << log;
    // The closing sector count is in the log now, so the log takes the place of the error output
    // in a result made up for the check.
    EXPECT_TRUE(wrote_image({0, "", log})) << log;
    EXPECT_FALSE(r.out.empty());

    // When the log cannot be opened the message still has to reach the terminal.
    r = run({"-log-file", "no/such/dir/log", "src"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, prog + "can't open logfile: no/such/dir/log\n");
}

TEST_F(Cli, StartupFileNoticeEvenWhenQuiet) {
    std::ofstream(dir / ".quarrowrc") << "VOLI=x\n";
    result r = run({"-quiet", "src"});
    EXPECT_EQ(r.status, 0);
    // The whole error output is compared, so -quiet must have silenced everything else, the
    // closing sector count included.
    EXPECT_EQ(r.err, "Using \".quarrowrc\"\n");
}

TEST_F(Cli, WarningsKeepTheStatus) {
    result r = run({"-iso-level", "4", "-R", "-f", "src"});
    // The expected text borrows its end from r.err itself, starting at the statistics. This pins
    // the three warnings, their order and their place at the very start, while the figures after
    // them may vary. If the statistics are missing, substr throws and the test fails.
    EXPECT_EQ(r.err,
              prog + "Warning: -follow-links does not always work correctly; be careful.\n" +
                  "Warning: Creating ISO-9660:1999 (version 2) filesystem.\n"
                  "Warning: ISO-9660 filenames longer than 31 may cause buffer overflows in the OS.\n" +
                  r.err.substr(r.err.find("Total translation table size")));
    EXPECT_TRUE(wrote_image(r)) << r.err;
    // A pathspec ends option processing: -J after it is a pathspec (one that
    // does not exist), not an option.
    r = run({"-o", "a.iso", "src", "-J"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, prog + "No such file or directory. Invalid node - -J\n");
}

}  // namespace

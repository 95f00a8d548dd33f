// The startup file: where it is looked for, its line syntax and messages,
// and that command-line options win over it.
#include "driver/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/settings.h"
#include "driver/options.h"
#include "driver/run_context.h"
#include "test_settings.h"
#include "tree/context.h"

namespace {

namespace fs = std::filesystem;

// Runs each case in a fresh temporary directory that is the current
// directory, with HOME and QUARROWRC under the test's control.
class Startup : public testing::Test {
  protected:
    // The working directory and both variables are saved before they are changed, so TearDown can
    // put them back. QUARROWRC starts unset and HOME points to an empty directory, so no startup
    // file is found until a test writes one.
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the name must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/quarrow-startup-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        old_cwd = fs::current_path();
        fs::current_path(dir);
        save_env("HOME", old_home);
        save_env("QUARROWRC", old_rc);
        unsetenv("QUARROWRC");
        fs::create_directory(dir / "home");
        setenv("HOME", (dir / "home").c_str(), 1);
        // The settings object outlives each test, so it is reset here and again in TearDown to
        // keep values from leaking between tests.
        settings = run_settings{};
        set_program_name("quarrow");
    }
    void TearDown() override {
        // Leave the scratch directory before it is deleted, and return to where the test program
        // was started.
        fs::current_path(old_cwd);
        restore_env("HOME", old_home);
        restore_env("QUARROWRC", old_rc);
        fs::remove_all(dir);
        settings = run_settings{};
    }
    // The slot stays empty when the variable is unset. restore_env can then tell an unset variable
    // from one set to an empty string, and unsets it again.
    static void save_env(const char* name, std::optional<std::string>& slot) {
        if (const char* v = std::getenv(name)) slot = v;
    }
    static void restore_env(const char* name, const std::optional<std::string>& slot) {
        if (slot)
            setenv(name, slot->c_str(), 1);
        else
            unsetenv(name);
    }
    // The text is written exactly as given, with no newline added, so a test can end a file in an
    // unterminated line.
    static void write(const fs::path& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    // read_startup_file with the given program path; returns its messages.
    static std::string read(const char* program = "quarrow") {
        // Settings are not reset here, so values from an earlier read stay until a test assigns a
        // fresh run_settings.
        testing::internal::CaptureStderr();
        read_startup_file(program, settings);
        return testing::internal::GetCapturedStderr();
    }

    fs::path dir, old_cwd;
    std::optional<std::string> old_home, old_rc;
};

// The order shown is the current directory, QUARROWRC, the HOME directory, then the program's
// directory. The candidates are added or removed step by step, and the single "Using" line proves
// that only the first one found is read.
TEST_F(Startup, SearchOrder) {
    write(dir / "rc", "VOLI=from rc\n");
    write(dir / "home" / ".quarrowrc", "VOLI=from home\n");
    fs::create_directory(dir / "bin");
    write(dir / "bin" / ".quarrowrc", "VOLI=from program dir\n");
    const std::string program = (dir / "bin" / "quarrow").string();

    EXPECT_EQ(read(program.c_str()), "Using \"" + (dir / "home" / ".quarrowrc").string() + "\"\n");
    EXPECT_EQ(settings.volume_id, "from home");

    setenv("QUARROWRC", (dir / "rc").c_str(), 1);
    EXPECT_EQ(read(program.c_str()), "Using \"" + (dir / "rc").string() + "\"\n");
    EXPECT_EQ(settings.volume_id, "from rc");

    // A file in the current directory hides the others even without a valid line.
    write(dir / ".quarrowrc", "# nothing here\n");
    // Without this reset the volume ID would still be "from rc", and the check for the default
    // "CDROM" could not show that the file set nothing.
    settings = run_settings{};
    EXPECT_EQ(read(program.c_str()), "Using \".quarrowrc\"\n");
    EXPECT_EQ(settings.volume_id, "CDROM");

    fs::remove(dir / ".quarrowrc");
    unsetenv("QUARROWRC");
    unsetenv("HOME");
    EXPECT_EQ(read(program.c_str()), "Using \"" + (dir / "bin" / ".quarrowrc").string() + "\"\n");
    EXPECT_EQ(settings.volume_id, "from program dir");

    // A program path without "/" names no directory; nothing is found.
    settings = run_settings{};
    EXPECT_EQ(read("quarrow"), "");
    EXPECT_EQ(settings.volume_id, "CDROM");
}

TEST_F(Startup, OverlongNamesAreNotTried) {
    write(dir / "home" / ".quarrowrc", "VOLI=home\n");
    // The name is 1001 slashes plus "rc", 1003 characters in all; the search passes over it and
    // goes on to the HOME directory.
    setenv("QUARROWRC", (std::string(1001, '/') + "rc").c_str(), 1);
    read();
    EXPECT_EQ(settings.volume_id, "home");
}

TEST_F(Startup, UnopenableCandidateIsReportedAndSkipped) {
    // A regular file used as a directory makes the open fail with "Not a directory". A candidate
    // that merely does not exist is passed over without a message, as SearchOrder shows.
    write(dir / "plain", "");
    write(dir / "home" / ".quarrowrc", "VOLI=home\n");
    const std::string bad = (dir / "plain" / "rc").string();
    setenv("QUARROWRC", bad.c_str(), 1);
    std::string err = read();
    EXPECT_EQ(err, "quarrow: Not a directory. Cannot open '" + bad + "'.\nUsing \"" +
                       (dir / "home" / ".quarrowrc").string() + "\"\n");
    EXPECT_EQ(settings.volume_id, "home");
}

TEST_F(Startup, LineSyntaxAndMessages) {
    // Names match in either case, and blanks before the name and around the equals sign are
    // dropped. The last line has no newline and must still take effect.
    write(dir / ".quarrowrc",
          "voli = My Disc \n"
          "volid=x\n"
          "VOLI\n"
          "COLOR=red\n"
          "\n"
          "VOL1=x\n"
          "   # a comment\n"
          "\tPUBL\t=\tThe Publisher\n"
          "APPI=first\n"
          "appi=second\n"
          "HFS_TYPE=AB\n"
          "hfs_creator=long creator\n"
          "PREP=p\nCOPY=c\nBIBL=b\nABST=a\nVOLS=s\nSYSI=y");
    std::string err = read();
    // A bad line is reported and skipped, and reading continues. Names are shown in upper case. An
    // empty line is an error while a comment is not, and "VOL1" ends the name at the digit, so the
    // complaint is about the equals sign after "VOL".
    EXPECT_EQ(err,
              "Using \".quarrowrc\"\n"
              ".quarrowrc:2: field name \"VOLID\" unknown\n"
              ".quarrowrc:3: equals sign required after 'VOLI'\n"
              ".quarrowrc:4: field name \"COLOR\" unknown\n"
              ".quarrowrc:5: name required\n"
              ".quarrowrc:6: equals sign required after 'VOL'\n");
    // The blank after the value is kept; only those before it are dropped.
    EXPECT_EQ(settings.volume_id, "My Disc ");
    EXPECT_EQ(settings.publisher, "The Publisher");
    // When a field appears twice, in whatever case, the later line wins.
    EXPECT_EQ(settings.application_id, "second");
    // Texts from the file are not length-checked.
    EXPECT_EQ(settings.hfs_type, "AB");
    EXPECT_EQ(settings.hfs_creator, "long creator");
    EXPECT_EQ(settings.preparer, "p");
    EXPECT_EQ(settings.copyright_file, "c");
    EXPECT_EQ(settings.biblio_file, "b");
    EXPECT_EQ(settings.abstract_file, "a");
    EXPECT_EQ(settings.volume_set_id, "s");
    EXPECT_EQ(settings.system_id, "y");
    // A type from the file does not raise this flag, although hfs_type itself has changed.
    EXPECT_FALSE(settings.hfs_type_given);
}

TEST_F(Startup, LongLinesAreReadInPieces) {
    // The first line has 5 + 300 = 305 characters. The first 255 give "VOLI=" and 250 letters; the
    // other 50 are parsed as a line of their own, taken as a name and reported in upper case.
    write(dir / ".quarrowrc", "VOLI=" + std::string(300, 'a') + "\nSYSI=x\n");
    std::string err = read();
    // The first 255 characters are one line; the rest is line 2.
    EXPECT_EQ(settings.volume_id, std::string(250, 'a'));
    EXPECT_EQ(err, "Using \".quarrowrc\"\n.quarrowrc:2: equals sign required after '" + std::string(50, 'A') +
                       "'\n");
    EXPECT_EQ(settings.system_id, "x");
}

TEST_F(Startup, ReadErrorIsReported) {
    // A directory can be opened for reading but fails at the first read, so the "Using" line comes
    // before the error. The error does not end the run: read() returns normally.
    fs::create_directory(dir / ".quarrowrc");
    EXPECT_EQ(read(), "Using \".quarrowrc\"\nquarrow: Is a directory. Read error on '.quarrowrc'.\n");
}

TEST_F(Startup, CommandLineWins) {
    // The options are parsed first; the file, read after them, leaves what
    // they set.
    write(dir / ".quarrowrc", "APPI=from file\nVOLI=" + std::string(40, 'v') +
                                  "\nPUBL=from file\nHFS_TYPE=FILE\nHFS_CREATOR=FILC\n");
    run_context tree{settings};
    std::vector<std::string> args = {"quarrow", "-A", "from command line", "-P", "CDROM", "-hfs-type",
                                     "OPTS",    "x"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged while argv is in use. That
    // is why argv is cleared and rebuilt after args is assigned again below.
    for (auto& a : args) argv.push_back(a.data());
    parse_options(static_cast<int>(argv.size()), argv.data(), settings, tree);
    testing::internal::CaptureStderr();
    // identification_given, filled while the options were parsed, tells the reader which fields to
    // leave alone.
    read_startup_file("quarrow", settings, tree.identification_given);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Using \".quarrowrc\"\n");
    EXPECT_EQ(settings.application_id, "from command line");
    EXPECT_EQ(settings.publisher, "CDROM");
    EXPECT_EQ(settings.volume_id, std::string(40, 'v'));  // cut later to the field width
    EXPECT_EQ(settings.hfs_type, "OPTS");
    // Precedence is decided field by field: the type came from the command line, but the creator
    // was not given there, so the file supplies it.
    EXPECT_EQ(settings.hfs_creator, "FILC");

    // The same 40 characters on the command line are refused.
    args = {"quarrow", "-V", std::string(40, 'v')};
    argv.clear();
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStderr();
    // The status stays -1 if parse_options returns normally, so the check for 255 also proves that
    // the error was thrown.
    int status = -1;
    try {
        parse_options(static_cast<int>(argv.size()), argv.data(), settings, tree);
    } catch (const fatal_exit& e) {
        status = e.status;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quarrow: Volume ID string too long\n");
    EXPECT_EQ(status, 255);
}

}  // namespace

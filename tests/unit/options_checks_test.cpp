// The checks A to H that follow option parsing: derived settings, warnings
// and the combinations they refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/diag.h"
#include "base/settings.h"
#include "driver/checks.h"
#include "driver/options.h"
#include "driver/run_context.h"
#include "test_settings.h"

namespace {

// What one run of options and checks left behind. A status of -1 means that neither the parse nor
// a check threw fatal_exit; any other value is the exit status carried by that exception.
struct outcome {
    int status = -1;  // exit status when a check ended the run
    std::string err;
};

// Parses "quarrow args..." into fresh settings, then runs the given checks
// in order, as the run driver does.
// Every check in the form the tests call it.
using check_fn = void (*)(run_settings&, run_context&);
// Wraps a check that takes the settings alone. The lambda captures nothing, so it converts to the
// plain function pointer check_fn; the context argument is dropped.
#define CHECK_FN(name) [](run_settings& s, run_context&) { name(s); }
// These three need more than the settings, so each has its own lambda: this one hands on just the
// charsets of the context, the next two the whole context.
check_fn check_charset_names = [](run_settings& s, run_context& ctx) { check_charsets(s, ctx.charsets); };
check_fn check_joliet = [](run_settings& s, run_context& ctx) { check_joliet_patterns(s, ctx); };
check_fn check_apple = [](run_settings& s, run_context& ctx) { check_apple_views(s, ctx); };

// The global settings are reset first and left as the checks made them, so tests read them after
// the call, and the next call wipes them. The context dies inside the try block; a test that needs
// it afterwards has to build its own.
outcome run_checks(std::vector<std::string> args, std::vector<check_fn> checks) {
    settings = run_settings{};
    set_program_name("quarrow");
    // The program name goes in before the pointers are taken: an insertion moves the strings, and
    // pointers into them would dangle.
    args.insert(args.begin(), "quarrow");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The null ends the vector as it does for main(), and args.size() leaves it out of the count.
    argv.push_back(nullptr);
    outcome r;
    // Capturing begins before the parse, so err holds the parser's messages in front of those of
    // the checks.
    testing::internal::CaptureStderr();
    try {
        run_context ctx{settings};
        parse_options(static_cast<int>(args.size()), argv.data(), settings, ctx);
        // A check that throws ends the loop, so the checks after it do not run and add nothing to
        // err.
        for (auto check : checks) check(settings, ctx);
    } catch (const fatal_exit& e) {
        r.status = e.status;
    }
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

const std::vector<check_fn> checks_a_b = {CHECK_FN(check_name_limits), CHECK_FN(check_warnings)};
const std::vector<check_fn> all_checks = {CHECK_FN(check_name_limits),
                                          CHECK_FN(check_warnings),
                                          check_charset_names,
                                          check_joliet,
                                          check_apple,
                                          CHECK_FN(check_rationalize),
                                          CHECK_FN(check_multisession),
                                          CHECK_FN(check_stream_mode)};

// Limits are looked at after both checks have run, since the parser alone gives other values:
// -iso-level 4 leaves 207 behind, which has become 193 here with -R.
TEST(CheckA, NameLimits) {
    outcome r = run_checks({"-iso-level", "4", "-R"}, checks_a_b);
    EXPECT_EQ(settings.iso_name_limit, 193);
    EXPECT_EQ(r.err,
              "Warning: Creating ISO-9660:1999 (version 2) filesystem.\n"
              "Warning: ISO-9660 filenames longer than 31 may cause buffer overflows in the OS.\n");

    // The Joliet limit rises to 255 with -udf although Joliet itself stays off.
    r = run_checks({"-udf"}, checks_a_b);
    EXPECT_EQ(settings.joliet_name_limit, 255);
    EXPECT_EQ(settings.joliet, 0);
    EXPECT_EQ(r.err, "");

    // The parser has switched Joliet on for -J, and the checks take it back and turn UDF on
    // instead. The warning about it is the sole output.
    r = run_checks({"-dvd-video", "-J", "-R"}, checks_a_b);
    EXPECT_EQ(settings.joliet, 0);
    EXPECT_TRUE(settings.udf);
    EXPECT_EQ(settings.joliet_name_limit, 255);
    EXPECT_EQ(r.err, "Warning: Disabling Joliet support for DVD-Video.\n");

    // With -joliet-long the limit stays at 103 in spite of -udf, which gives 255 in the cases
    // above. Without -R the 37 set by -max-iso9660-filenames is kept whole.
    run_checks({"-udf", "-J", "-joliet-long", "-max-iso9660-filenames"}, {CHECK_FN(check_name_limits)});
    EXPECT_EQ(settings.joliet_name_limit, 103);
    EXPECT_EQ(settings.iso_name_limit, 37);
}

// Each expected text is compared whole, so a case also fails when an additional warning appears.
TEST(CheckB, Warnings) {
    EXPECT_EQ(run_checks({"-L", "-R"}, checks_a_b).err,
              "Warning: creating filesystem that does not conform to ISO-9660.\n");
    EXPECT_EQ(run_checks({"-J"}, checks_a_b).err,
              "Warning: creating filesystem with (nonstandard) Joliet extensions\n"
              "         but without (standard) Rock Ridge extensions.\n"
              "         It is highly recommended to add Rock Ridge\n");
    // Shared by the next two runs. Without -R the second warning has to follow this text, not
    // precede it.
    const std::string compression =
        "Warning: using transparent compression. This is a nonstandard Rock Ridge\n"
        "         extension. The resulting filesystem can only be transparently\n"
        "         read on Linux. On other operating systems you need to call\n"
        "         mkzftree by hand to decompress the files.\n";
    EXPECT_EQ(run_checks({"-z", "-R"}, checks_a_b).err, compression);
    EXPECT_EQ(run_checks({"-z"}, checks_a_b).err,
              compression +
                  "Warning: transparent decompression is a Linux Rock Ridge extension, but\n"
                  "         creating filesystem without Rock Ridge attributes; files\n"
                  "         will not be transparently decompressed.\n");
    EXPECT_EQ(run_checks({"-R", "-J"}, checks_a_b).err, "");
}

// An unknown charset ends the run with status 1, not with the 255 of the refused combinations
// below. The rfind from position 0 compares just the beginning, because the list of known names
// follows it.
TEST(CheckC, UnknownCharsetsEndWithStatus1) {
    outcome r = run_checks({"-input-charset", "no-such-set"}, {check_charset_names});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Unknown charset\nKnown charsets are:\n", 0), 0u);
    r = run_checks({"-output-hfs-charset", "no-such-set"}, {check_charset_names});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Unknown HFS charset\nKnown charsets are:\n", 0), 0u);
    // Known names pass, and "default" is accepted for the output side; -1 shows that nothing ended
    // the run.
    EXPECT_EQ(
        run_checks({"-input-charset", "koi8-r", "-output-charset", "default"}, {check_charset_names}).status,
        -1);
}

// The second run starts from fresh settings, so its 0 shows that a plain -hide pattern does not
// switch Joliet on, and not merely that the first result was cleared.
TEST(CheckD, HideJolietPatternSwitchesJolietOn) {
    run_checks({"-hide-joliet", "x"}, all_checks);
    EXPECT_EQ(settings.joliet, 1);
    run_checks({"-hide", "x"}, all_checks);
    EXPECT_EQ(settings.joliet, 0);
}

// A command line without the program name, and the message that must end it, without the "quarrow:
// " in front.
struct refusal {
    std::vector<std::string> args;
    const char* message;
};

// The whole of stderr is compared, so no warning may come out before the refusal. The row with
// -map and -sunx86-boot names no -hfs: -map switches it on, and the -hfs refusal then applies.
TEST(CheckE, RefusedCombinations) {
    const refusal cases[] = {
        {{"-apple", "-hfs"}, "Can't have both -apple and -hfs options"},
        {{"-apple", "-R", "-boot-hfs-file", "b"}, "Can't have -hfs-boot-file with -apple\n"},
        {{"-apple", "-R", "-auto", "a"}, "Can't have -auto with -apple\n"},
        {{"-hfs", "-B", "a,b"}, "Can't have -hfs with -sparc-boot/-sunx86-boot\n"},
        {{"-map", "m", "-sunx86-boot", "a"}, "Can't have -hfs with -sparc-boot/-sunx86-boot\n"},
        {{"-hfs", "-G", "g"}, "Can't have -hfs with -generic-boot\n"},
        {{"-apple", "-R", "-prep-boot", "p"}, "Can't have -prep-boot with -apple\n"},
        {{"-apple", "-map", "m"}, "Need either -XA/-xa or -R/-r for -apple to become active.\n"},
    };
    for (const refusal& c : cases) {
        outcome r = run_checks(c.args, {check_apple});
        EXPECT_EQ(r.status, 255) << c.message;
        EXPECT_EQ(r.err, std::string("quarrow: ") + c.message);
    }
    // -XA is enough for -apple to become active, where the last row above had neither -XA nor -R.
    // With -apple given, -map leaves hfs off, although -map by itself switches it on.
    EXPECT_EQ(run_checks({"-apple", "-XA", "-map", "/dev/null"}, {check_apple}).status, -1);
    EXPECT_TRUE(settings.apple_views);
    EXPECT_FALSE(settings.hfs);
}

// One row for each option that implies a hybrid volume. The status is not looked at, so a row
// passes even if the check ended early, provided both flags were set by then.
TEST(CheckE, OptionsThatSwitchHfsOn) {
    const std::vector<std::vector<std::string>> switching = {
        {"-map", "m"},
        {"-probe"},
        {"-mac-name"},
        {"--cap"},
        {"--osx-double"},
        {"-boot-hfs-file", "b"},
        {"-magic", "m"},
        {"-hide-hfs", "x"},
        {"-part"},
        {"-auto", "a"},
        {"-cluster-size", "4"},
        {"-icon-position"},
        {"-root-info", "r"},
        {"-hfs-type", "ABCD"},
        {"-hfs-creator", "ABCD"},
        {"-input-hfs-charset", "x"},
        {"-output-hfs-charset", "x"},
    };
    for (const auto& args : switching) {
        run_checks(args, {check_apple});
        EXPECT_TRUE(settings.hfs && settings.apple_views) << args[0];
    }
    // Apple options that adjust a volume without asking for one, and -R as a plain option. Both
    // flags must stay off, so a single one left on fails the row.
    const std::vector<std::vector<std::string>> not_switching = {
        {"--osx-hfs"}, {"-no-mac-files"}, {"-hfs-volid", "v"}, {"-hfs-unlock"}, {"-no-desktop"}, {"-R"}};
    for (const auto& args : not_switching) {
        run_checks(args, {check_apple});
        EXPECT_FALSE(settings.hfs || settings.apple_views) << args[0];
    }
}

// With -hfs alone nothing says how Apple files are to be recognised, hence the warning. Either
// -quiet or a mapping file, even the empty /dev/null, silences it.
TEST(CheckE, WarningsClusterSizeAndMapping) {
    EXPECT_EQ(run_checks({"-hfs"}, {check_apple}).err,
              "quarrow: Warning: no Apple/Unix files will be decoded/mapped\n");
    EXPECT_EQ(run_checks({"-hfs", "-quiet"}, {check_apple}).err, "");
    EXPECT_EQ(run_checks({"-hfs", "-map", "/dev/null"}, {check_apple}).err, "");

    // The size of 512 is filled in by the check when --exchange comes without one. An explicit
    // -cluster-size is kept and needs no warning.
    outcome r = run_checks({"--exchange"}, {check_apple});
    EXPECT_EQ(r.err, "quarrow: Warning: assuming PC Exchange cluster size of 512 bytes\n");
    EXPECT_EQ(settings.cluster_size, 512);
    r = run_checks({"-cluster-size", "1024"}, {check_apple});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(settings.cluster_size, 1024);

    // -probe selects all formats, PC Exchange among them, so the cluster size has to be assumed
    // here too.
    r = run_checks({"-probe"}, {check_apple});
    EXPECT_EQ(settings.format_selection, FORMAT_ALL);
    EXPECT_EQ(r.err, "quarrow: Warning: assuming PC Exchange cluster size of 512 bytes\n");

    // The check starts the type/creator mapping with the run's defaults.
    settings = run_settings{};
    // Set by hand instead of through run_checks, because the mapping lives in the context and must
    // still exist after the check.
    settings.hfs = true;
    settings.hfs_type = "ABCD";
    settings.hfs_creator = "WXYZ";
    run_context ctx{settings};
    // Captured merely to keep the expected warning out of the test output; the text is thrown
    // away.
    testing::internal::CaptureStderr();
    check_apple_views(settings, ctx);
    testing::internal::GetCapturedStderr();
    // No mapping file was given, so the lookup has nothing but the defaults to answer with, and
    // both codes come back from the settings.
    type_creator tc = ctx.apple.mapping.lookup("plain.txt", "/nonexistent");
    EXPECT_STREQ(tc.type.data(), "ABCD");
    EXPECT_STREQ(tc.creator.data(), "WXYZ");
}

// A uid given on the command line survives the check as 5, while the gid, which nobody gave,
// becomes 0. Both -r and -xa force the attributes; -R does not.
TEST(CheckF, RationalizeSwitchesAllFourAttributes) {
    run_checks({"-r", "-uid", "5"}, {CHECK_FN(check_rationalize)});
    EXPECT_TRUE(settings.rationalize_attributes);
    EXPECT_TRUE(settings.force_uid && settings.force_gid && settings.force_file_mode &&
                settings.force_dir_mode);
    EXPECT_EQ(settings.uid_value, 5u);
    EXPECT_EQ(settings.gid_value, 0u);
    run_checks({"-xa"}, {CHECK_FN(check_rationalize)});
    EXPECT_TRUE(settings.force_dir_mode);
    run_checks({"-R"}, {CHECK_FN(check_rationalize)});
    EXPECT_FALSE(settings.force_uid || settings.rationalize_attributes);
}

// -M without -C is fatal, but -C without -M is just a warning. -check-session also names an old
// image and is still let through without -C.
TEST(CheckG, MultiSession) {
    outcome r = run_checks({"-M", "old.iso"}, {CHECK_FN(check_multisession)});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "quarrow: Multisession usage bug: Must specify -C if -M is used.\n");
    EXPECT_EQ(run_checks({"-check-session", "old.iso"}, {CHECK_FN(check_multisession)}).status, -1);
    EXPECT_EQ(run_checks({"-C", "0,1000"}, {CHECK_FN(check_multisession)}).err,
              "quarrow: Warning: -C specified without -M: old session data will not be merged.\n");
    r = run_checks({"-M", "old.iso", "-C", "0,1000", "-hfs"}, {CHECK_FN(check_multisession)});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err,
              "quarrow: Warning: files from previous sessions will not be included in the HFS volume.\n");
}

// The -uid row is refused although it names no extension: the parser switches Rock Ridge on for
// it. The row with -hfs and -boot-hfs-file breaks two rules and fixes their order, boot options
// before Apple hybrid ones.
TEST(CheckH, StreamMode) {
    const refusal cases[] = {
        {{"-J"}, "Cannot use XA, Rock Ridge, UDF or Joliet with -stream-media-size\n"},
        {{"-XA"}, "Cannot use XA, Rock Ridge, UDF or Joliet with -stream-media-size\n"},
        {{"-udf"}, "Cannot use XA, Rock Ridge, UDF or Joliet with -stream-media-size\n"},
        {{"-uid", "0"}, "Cannot use XA, Rock Ridge, UDF or Joliet with -stream-media-size\n"},
        {{"-M", "old.iso"}, "Cannot use multi session with -stream-media-size\n"},
        {{"-c", "boot.cat"}, "Cannot use boot options with -stream-media-size\n"},
        {{"-B", "a"}, "Cannot use boot options with -stream-media-size\n"},
        {{"-G", "g"}, "Cannot use boot options with -stream-media-size\n"},
        {{"-prep-boot", "p"}, "Cannot use boot options with -stream-media-size\n"},
        {{"-hfs", "-boot-hfs-file", "b"}, "Cannot use boot options with -stream-media-size\n"},
        {{"-hfs"}, "Cannot use Apple hybrid options with -stream-media-size\n"},
    };
    for (const refusal& c : cases) {
        // A copy, because the rows are const. The stream option is put in front of each row to
        // make the check apply.
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"-stream-media-size", "1000"});
        outcome r = run_checks(args, {CHECK_FN(check_stream_mode)});
        EXPECT_EQ(r.status, 255) << c.message;
        EXPECT_EQ(r.err, std::string("quarrow: ") + c.message);
    }
    // -print-size goes together with stream mode, and without -stream-media-size the refused
    // options -J and -M pass this check.
    EXPECT_EQ(run_checks({"-stream-media-size", "1000", "-print-size"}, {CHECK_FN(check_stream_mode)}).status,
              -1);
    EXPECT_EQ(run_checks({"-J", "-M", "x"}, {CHECK_FN(check_stream_mode)}).status, -1);
}

}  // namespace

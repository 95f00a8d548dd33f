// The option table, the help text built from it, and the parser's effects,
// parse-time checks and order rules, run in-process on argument vectors.
#include "driver/options.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/settings.h"
#include "driver/run_context.h"
#include "test_settings.h"
#include "tree/context.h"
#include "tree/match.h"

namespace {

// What one parse left behind. Either index or status leaves -1, never both: the parse returns a
// position or throws fatal_exit.
struct parsed {
    int index = -1;   // first pathspec index, when the parse returned
    int status = -1;  // exit status, when the parse ended the run
    std::string err;
    std::string out;
    // The context the parse filled (pattern lists, sort rules).
    std::unique_ptr<run_context> tree;
};

// Parses "quarrow args..." into fresh settings.
parsed parse(std::vector<std::string> args) {
    // The global settings keep the result after the call, so each further parse() wipes what the
    // one before it stored.
    settings = run_settings{};
    set_program_name("quarrow");
    // Inserted before the loop below takes pointers into the strings, since an insertion would
    // move them.
    args.insert(args.begin(), "quarrow");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    parsed r;
    // Held through a pointer so that the context outlives this call and keeps its address when the
    // result is moved.
    r.tree = std::make_unique<run_context>(settings);
    // Both streams are captured because help goes to stderr and the version to stdout, and the
    // tests check that the other one stays empty.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    try {
        r.index = parse_options(static_cast<int>(args.size()), argv.data(), settings, *r.tree);
    } catch (const fatal_exit& e) {
        // The assignment to index did not happen when the parse threw, so it still holds -1 here.
        r.status = e.status;
    }
    // Text waiting in the stdio buffers has to reach the captured streams before capturing ends.
    std::fflush(stdout);
    std::fflush(stderr);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// Closes the output of a usage error, after the parser's own diagnostic, so tests look for it at
// the end.
const char* const usage_text =
    "Usage: quarrow [options] file...\n\nUse quarrow -help\nto get a list of valid options.\n";

// The length test comes first: for a string shorter than the tail the subtraction would wrap round
// and compare() would throw.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Guards the rules that the parser's codes and the help text rest on. A row added with a code
// outside its range, or without help, makes this test fail.
TEST(OptionTable, RowsAndCodes) {
    std::vector<std::string> without_help;
    for (const option_row& row : option_table) {
        ASSERT_TRUE(row.long_name != nullptr || row.short_letter != 0);
        EXPECT_EQ(row.flag, nullptr);
        EXPECT_NE(row.argument_kind, OPTIONAL_ARGUMENT);
        // A row with a short letter uses that letter as its code, so the short and the long form
        // reach the parser as the same option.
        if (row.short_letter != 0) {
            EXPECT_EQ(row.code, row.short_letter);
        } else {
            // Rows with a long name alone take a number from one of four ranges, for example 1069
            // but not 1070. The code 'M' is allowed as well, for a further long name of -M.
            bool general = row.code >= 1000 && row.code <= 1069;
            bool udf = row.code >= 1500 && row.code <= 1501;
            bool apple = row.code >= 2000 && row.code <= 2041;
            bool hybrid = row.code >= 2500 && row.code <= 2502;
            EXPECT_TRUE(general || udf || apple || hybrid || row.code == 'M') << row.long_name;
        }
        if (row.help == nullptr) without_help.push_back(row.long_name);
    }
    // These two rows are further names of another option and appear within its help entry, as in
    // "-nobak, -no-bak" and "-M FILE, -prev-session FILE, -dev SCSIdev".
    EXPECT_EQ(without_help, (std::vector<std::string>{"no-bak", "dev"}));
    // Pins both ends of the table, whose order is also the order of the help text.
    EXPECT_STREQ(option_table.front().long_name, "nobak");
    EXPECT_STREQ(option_table.back().long_name, "osx-hfs");
}

// Help ends the run through fatal_exit with status 0, so 0 here differs from the -1 of a parse
// that returned.
TEST(Help, EntriesAndStatus) {
    parsed r = parse({"-help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.err.rfind("Usage: quarrow [options] file...\nOptions:\n", 0), 0u);
    const std::string pad(30, ' ');
    // Samples of the layout. "  -B FILES, -sparc-boot FILES" is 29 characters wide, so one blank
    // fits and the text starts in column 30. "  -b FILE, -eltorito-boot FILE" is 30 wide, so its
    // text moves to the next line.
    const std::string entries[] = {
        "  -nobak, -no-bak             Do not include backup files\n",
        "  -M FILE, -prev-session FILE, -dev SCSIdev\n" + pad + "Set path to previous session to merge\n",
        "  -b FILE, -eltorito-boot FILE\n" + pad + "Set El Torito boot image name\n",
        "  -B FILES, -sparc-boot FILES Set sparc boot image names\n",
        "  -e FILE, -efi-boot FILE     Set El Torito UEFI boot image name (a FAT image)\n",
        "  -eltorito-platform ID       Set El Torito platform of the next boot image: x86, PPC, Mac, efi or "
        "0-255\n",
        "  -isohybrid-mbr FILE         Make the image a bootable hard disk too, with the boot code of this "
        "MBR template\n",
        "  -isohybrid-gpt-basdat       Add a GPT to the hybrid disk, the -e image as its EFI system "
        "partition\n",
        "  -i ADD_FILES                No longer supported\n",
        "  -use-fileversion LEVEL      Use file version # from filesystem\n",
        "  -C PARAMS, -brennix-params PARAMS\n" + pad + "Magic paramters from brennix\n",
        "  --cap                       Look for AUFS CAP Macintosh files\n",
        "  --ushare                    Look for IPT UShare Macintosh files\n",
        "  --osx-hfs                   Look for MacOS X HFS Macintosh files\n",
    };
    // Searches the whole text, so the order of the samples does not matter; the next test checks
    // the order.
    for (const std::string& e : entries) EXPECT_NE(r.err.find(e), std::string::npos) << e;
}

TEST(Help, EveryTextStartsInColumn30InTableOrder) {
    parsed r = parse({"-help"});
    std::istringstream in(r.err);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    const std::string pad(30, ' ');
    std::vector<std::string> texts;
    // Skips the two heading lines, the usage line and "Options:".
    size_t i = 2;
    for (; i < lines.size() && lines[i] != "Environment:"; ++i) {
        const std::string& line = lines[i];
        ASSERT_EQ(line.rfind("  -", 0), 0u) << line;
        // A following line that begins with 30 blanks belongs to this entry, which then consists
        // of option words alone.
        if (i + 1 < lines.size() && lines[i + 1].rfind(pad, 0) == 0) {
            // Option words that reach column 30 put the text on the next line.
            EXPECT_GE(line.size(), 30u) << line;
            EXPECT_NE(line.back(), ' ') << line;
            // Steps over the text line as well, so that the loop goes on with the next entry.
            texts.push_back(lines[++i].substr(30));
        } else {
            // Asserted rather than expected, because the two lines after it read positions 29 and
            // 30. Columns count from 0: 29 is the last blank and 30 the first letter of the text.
            ASSERT_GT(line.size(), 30u) << line;
            EXPECT_EQ(line[29], ' ') << line;
            EXPECT_NE(line[30], ' ') << line;
            texts.push_back(line.substr(30));
        }
    }
    std::vector<std::string> expected;
    for (const option_row& row : option_table)
        if (row.help) expected.push_back(row.help);
    // Comparing whole lists finds a missing, doubled or misplaced entry at once. Rows without help
    // are left out on both sides.
    EXPECT_EQ(texts, expected);
    // The variables the run honours close the list, in the same columns.
    ASSERT_EQ(lines.size(), i + 3);
    // i still points at the "Environment:" line, with exactly two lines after it. Had that line
    // been absent, i would equal the line count and the size check would have failed.
    EXPECT_EQ(lines[i + 1].rfind("  SOURCE_DATE_EPOCH=SECONDS   ", 0), 0u) << lines[i + 1];
    EXPECT_NE(lines[i + 1][30], ' ');
    // The second line continues the description, so it has blanks where the variable name would
    // stand.
    EXPECT_EQ(lines[i + 2].rfind(pad, 0), 0u);
}

// The reverse of help: the text goes to stdout and stderr stays empty. The option after -version
// does not change the status.
TEST(Version, LineNoticesAndStatus) {
    parsed r = parse({"-version", "-R"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string triple = std::string(host_cpu) + "-" + host_vendor + "-" + host_os;
    ASSERT_EQ(r.out.rfind("quarrow 2.01v24+UTF-8 (" + triple + ")\n", 0), 0u) << r.out;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // One version line, five notice lines and a blank one. getline yields no further line for the
    // final newline, so the empty seventh line means that the output ends in two newlines.
    // Asserted because the lines are indexed next.
    ASSERT_EQ(lines.size(), 7u);
    for (int i = 1; i <= 5; ++i) EXPECT_FALSE(lines[i].empty());
    EXPECT_TRUE(lines[6].empty());
    EXPECT_TRUE(ends_with(r.out, "\n\n"));
}

// The version names the machine the program was built for: on a native
// 64-bit build that is the machine the tests run on.
TEST(Version, HostIsTheBuildMachine) {
    // Compares the built-in name with what the running kernel reports. A 32-bit program on a
    // 64-bit kernel would rightly differ, so such builds are skipped, as are machines other than
    // the two named.
    struct utsname host {};
    ASSERT_EQ(uname(&host), 0);
    std::string machine = host.machine;
    if (sizeof(void*) != 8 || (machine != "x86_64" && machine != "aarch64"))
        GTEST_SKIP() << "not a native 64-bit build on " << machine;
    EXPECT_EQ(std::string(host_cpu), machine);
}

// The index counts the program name as 0. In the first case -o is 1, a.iso 2 and dir 3, and since
// dir ends the options, the -R behind it has no effect.
TEST(Parse, PathspecsEndOptionProcessing) {
    parsed r = parse({"-o", "a.iso", "dir", "-R"});
    EXPECT_EQ(r.index, 3);
    EXPECT_EQ(settings.rock_ridge, 0);
    EXPECT_EQ(settings.output_name, "a.iso");

    // The "--" is consumed, so the index points past it at -J, which is now a pathspec and leaves
    // Joliet off.
    r = parse({"-R", "--", "-J"});
    EXPECT_EQ(r.index, 3);
    EXPECT_EQ(settings.rock_ridge, 1);
    EXPECT_EQ(settings.joliet, 0);

    // Without pathspecs the index equals the argument count, here 2.
    r = parse({"-R"});
    EXPECT_EQ(r.index, 2);

    // Attached short arguments, clusters, two dashes and abbreviations.
    r = parse({"-oout.iso", "-vv", "--rock", "-verb", "-table-n", "T.TBL", "x"});
    // T.TBL at 6 is taken as the argument of the abbreviated -table-n, which leaves x at 7 as the
    // first pathspec.
    EXPECT_EQ(r.index, 7);
    EXPECT_EQ(settings.output_name, "out.iso");
    EXPECT_EQ(settings.verbose_level, 4);
    EXPECT_EQ(settings.rock_ridge, 1);
    EXPECT_EQ(settings.table_name, "T.TBL");
    // Naming the table file also switches the tables themselves on.
    EXPECT_TRUE(settings.translation_tables);
}

// Covers unknown options, missing arguments and an ambiguous word: -ver fits -version as well as
// the name that -verb stands for, while -verb is accepted in the test above. Status 1 sets these
// apart from the 255 of a bad value.
TEST(Parse, UsageErrorsEndWithStatus1) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--bogus", "x"}, {"-ver", "x"}, {"-o"}, {"-Q", "x"}, {"-hide"}}) {
        parsed r = parse(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_TRUE(ends_with(r.err, usage_text)) << r.err;
        // The parser's own diagnostic comes first.
        EXPECT_NE(r.err.rfind("quarrow: ", 0), std::string::npos) << r.err;
    }
}

// Options added beyond the classic command line keep the abbreviations the
// classic ones had: "-iso" and "-is" still name -iso-level, "--iso" too, while
// an abbreviation of the added options alone is theirs or ambiguous among them.
TEST(Parse, AddedOptionsKeepClassicAbbreviations) {
    // Each word is also the beginning of -iso-level, and all but the last begin the -isohybrid
    // options too. They must still take 3 as the level.
    for (const char* word : {"-is", "-iso", "--iso", "-iso-"}) {
        parsed r = parse({word, "3", "x"});
        EXPECT_EQ(r.status, -1) << word << ": " << r.err;
        EXPECT_EQ(settings.iso_level, 3) << word;
    }
    // Past "-iso" the word fits just the added -isohybrid-mbr and -isohybrid-gpt-basdat, so
    // neither can be chosen.
    parsed r = parse({"-isoh", "x", "y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ambiguous"), std::string::npos) << r.err;
    // One letter more settles it, because no other option begins with -isohybrid-m.
    r = parse({"-isohybrid-m", "mbr.bin", "x"});
    EXPECT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(settings.isohybrid_mbr, std::optional<std::string>("mbr.bin"));
}

// Options that the parser itself refuses, and the message without the "quarrow: " in front.
struct fatal_case {
    std::vector<std::string> args;
    const char* message;
};

TEST(Parse, FatalChecksAtParseTime) {
    // Each string is one character over its limit of 32, 37 or 128.
    const std::string v33(33, 'v'), c38(38, 'c'), a129(129, 'a');
    // Many rows sit just outside a bound: 8 is no octal digit, 10000 is above 7777, 65536 needs
    // more than 16 bits, and TEX and unixx miss the four characters of a type or creator by one.
    // The first row depends on order: the sequence number is checked when it is read, before the
    // size of 3 is known.
    const fatal_case cases[] = {
        {{"-volset-seqno", "2", "-volset-size", "3"}, "Volume set sequence number too big\n"},
        {{"-s", "raw"}, "Unsupported sector type 'raw'.\n"},
        {{"-stream-file-name", "x"}, "-stream-file-name not yet implemented\n"},
        {{"-i", "x"}, "-i option no longer supported.\n"},
        {{"-iso-level", "5"}, "Illegal iso9660 Level 5, use 1..3 or 4.\n"},
        {{"-iso-level", "0"}, "Illegal iso9660 Level 0, use 1..3 or 4.\n"},
        {{"-ucs-level", "4"}, "Illegal UCS Level 4, use 1..3.\n"},
        {{"-uid", "12x"}, "Bad value for -uid\n"},
        {{"-uid", ""}, "Bad value for -uid\n"},
        {{"-gid", "-1"}, "Bad value for -gid\n"},
        {{"-file-mode", "8"}, "Bad mode for -file-mode\n"},
        {{"-dir-mode", "10000"}, "Bad mode for -dir-mode\n"},
        {{"-new-dir-mode", "7a"}, "Bad mode for -new-dir-mode\n"},
        {{"-boot-load-size", "65536"}, "Boot image load size invalid.\n"},
        {{"-boot-load-seg", "0x7c0z"}, "Boot image load address invalid.\n"},
        {{"-hfs-type", "TEX"}, "HFS default TYPE string has illegal length.\n"},
        {{"-hfs-creator", "unixx"}, "HFS default CREATOR string has illegal length.\n"},
        {{"-B", "a", "-sunx86-boot", "b"}, "-sparc-boot and -sunx86-boot are mutual exclusive.\n"},
        {{"-sunx86-boot", "a", "-B", "b"}, "-sparc-boot and -sunx86-boot are mutual exclusive.\n"},
        {{"-prep-boot", "1", "-prep-boot", "2", "-prep-boot", "3", "-prep-boot", "4", "-prep-boot", "5"},
         "Maximum of 4 PReP boot images are allowed\n"},
        {{"-V", v33}, "Volume ID string too long\n"},
        {{"-sysid", v33}, "System ID string too long\n"},
        {{"-copyright", c38}, "Copyright filename string too long\n"},
        {{"-biblio", c38}, "Bibliographic filename string too long\n"},
        {{"-abstract", c38}, "Abstract filename string too long\n"},
        {{"-A", a129}, "Application-id string too long\n"},
        {{"-p", a129}, "Preparer string too long\n"},
        {{"-P", a129}, "Publisher string too long\n"},
        {{"-volset", a129}, "Volume set ID string too long\n"},
        {{"-b", ""}, "Required Eltorito boot image pathname missing\n"},
        {{"-c", ""}, "Required boot catalog pathname missing\n"},
        {{"-G", ""}, "Required generic boot image pathname missing\n"},
    };
    for (const fatal_case& c : cases) {
        parsed r = parse(c.args);
        EXPECT_EQ(r.status, 255) << c.message;
        // The message must be the entire output, so a fatal value does not bring up the usage
        // text.
        EXPECT_EQ(r.err, std::string("quarrow: ") + c.message);
    }
}

TEST(Parse, AcceptedValuesAndLimits) {
    // The same two options as in the first fatal row, now with the size first, so that 2 of 3 is
    // in range.
    EXPECT_EQ(parse({"-volset-size", "3", "-volset-seqno", "2", "x"}).index, 5);
    EXPECT_EQ(settings.volume_set_size, 3);
    EXPECT_EQ(settings.volume_seq_number, 2);

    // An unknown sector type such as "foo" does not end the parse but leaves 0, while "raw" is
    // refused by name.
    parse({"-s", "foo"});
    EXPECT_EQ(settings.sector_type, 0);
    parse({"-s", "xa1"});
    EXPECT_EQ(settings.sector_type, 2056);
    parse({"-sectype", "data"});
    EXPECT_EQ(settings.sector_type, 2048);

    // The number's prefix decides its base: 0x10 is 16 and 010 is octal 8. Giving an owner also
    // turns Rock Ridge on, with the value 2 where -R gives 1.
    parse({"-uid", "0x10", "-gid", "010"});
    EXPECT_EQ(settings.uid_value, 16u);
    EXPECT_EQ(settings.gid_value, 8u);
    EXPECT_TRUE(settings.force_uid && settings.force_gid && settings.rationalize_attributes);
    EXPECT_EQ(settings.rock_ridge, 2);

    // Modes are read as octal with or without a leading zero, so "700" is 0700, and 7777 is the
    // largest value taken.
    parse({"-file-mode", "0644", "-dir-mode", "7777", "-new-dir-mode", "700"});
    EXPECT_EQ(settings.file_mode_value, 0644u);
    EXPECT_EQ(settings.dir_mode_value, 07777u);
    EXPECT_EQ(settings.new_dir_mode, 0700u);
    EXPECT_EQ(settings.rock_ridge, 2);

    // The longest strings that still fit, one character shorter than those in the fatal cases.
    const std::string v32(32, 'v'), c37(37, 'c');
    EXPECT_EQ(parse({"-V", v32, "-copyright", c37}).status, -1);
    EXPECT_EQ(settings.volume_id, v32);

    // Level 4 sets the same seven relaxations as -U below, but leaves non_conforming at 0 where -U
    // raises it to 1. The 207 is the parser's value, before check_name_limits has seen it.
    parse({"-iso-level", "4"});
    EXPECT_EQ(settings.iso_level, 4);
    EXPECT_EQ(settings.iso_name_limit, 207);
    EXPECT_EQ(settings.reloc_depth, 32767);
    EXPECT_EQ(settings.non_conforming, 0);
    EXPECT_TRUE(settings.full_names && settings.omit_version && settings.omit_period &&
                settings.leading_dots && settings.relaxed_names && settings.allow_lowercase &&
                settings.allow_multidot);

    parse({"-U"});
    EXPECT_EQ(settings.non_conforming, 1);
    EXPECT_TRUE(settings.full_names && settings.omit_period && settings.leading_dots &&
                settings.omit_version && settings.relaxed_names && settings.allow_lowercase &&
                settings.allow_multidot);

    // non_conforming is a count and not a flag: it stands at 3 after these three options.
    parse({"-max-iso9660-filenames", "-L", "-no-iso-translate"});
    EXPECT_EQ(settings.iso_name_limit, 37);
    EXPECT_EQ(settings.non_conforming, 3);
    EXPECT_FALSE(settings.iso_translate);

    // -jcharset sets the input charset and needs no separate -J, since Joliet is on afterwards.
    parse({"-jcharset", "koi8-r", "-joliet-long"});
    EXPECT_EQ(settings.input_charset, "koi8-r");
    EXPECT_EQ(settings.joliet, 2);
    EXPECT_EQ(settings.joliet_name_limit, 103);

    // Checking a session writes no image, so the output goes to /dev/null, and the old image is
    // stored where -M would put it.
    parse({"-check-session", "old.iso"});
    EXPECT_TRUE(settings.check_session && settings.check_old_names);
    EXPECT_EQ(settings.merge_image, "old.iso");
    EXPECT_EQ(settings.output_name, "/dev/null");

    // -dev fills the same setting as -M, and the -C value is kept as text, not yet split into
    // numbers.
    parse({"-dev", "1,0,0", "-C", "0,1000"});
    EXPECT_EQ(settings.merge_image, "1,0,0");
    EXPECT_EQ(settings.session_params, "0,1000");

    parse({"-pad", "-quiet", "-stream-media-size", "1000"});
    EXPECT_EQ(settings.pad_output, 2);
    EXPECT_EQ(settings.verbose_level, 0);
    EXPECT_EQ(settings.stream_media_size, 1000u);
    parse({"-no-pad"});
    EXPECT_EQ(settings.pad_output, 0);
}

// Index 4 shows that the parse went on through all three warnings to x. They come out in
// command-line order, and --osx-hfs selects no format.
TEST(Parse, NonFatalWarnings) {
    parsed r = parse({"-f", "-no-mac-files", "--osx-hfs", "x"});
    EXPECT_EQ(r.index, 4);
    EXPECT_TRUE(settings.follow_links);
    EXPECT_EQ(settings.format_selection, 0u);
    EXPECT_EQ(r.err,
              "quarrow: Warning: -follow-links does not always work correctly; be careful.\n"
              "quarrow: Warning: -no-mac-files no longer used ... ignoring\n"
              "quarrow: Warning: --osx-hfs only works on MacOS X ... ignoring\n");
}

TEST(Parse, BootEntriesInCommandLineOrder) {
    // Boot options fill the current entry whichever comes first, so -no-emul-boot in front of -b
    // still belongs to isolinux.bin. What follows -eltorito-alt-boot goes to the second entry.
    parse({"-no-emul-boot", "-b", "isolinux.bin", "-boot-load-size", "4", "-boot-info-table", "-c",
           "boot.cat", "-eltorito-alt-boot", "-b", "efi.img", "-no-boot", "-boot-load-seg", "0x7c0",
           "-hard-disk-boot"});
    ASSERT_EQ(settings.boot_entries.size(), 2u);
    const boot_entry& first = settings.boot_entries[0];
    EXPECT_EQ(first.image_path, "isolinux.bin");
    EXPECT_TRUE(first.no_emulation && first.boot_info_table);
    // Set by options behind -eltorito-alt-boot, so they must not show up in the first entry.
    EXPECT_FALSE(first.not_bootable || first.hard_disk);
    EXPECT_EQ(first.load_size, 4);
    const boot_entry& second = settings.boot_entries[1];
    EXPECT_EQ(second.image_path, "efi.img");
    EXPECT_TRUE(second.not_bootable && second.hard_disk);
    EXPECT_EQ(second.load_segment, 0x7c0);
    EXPECT_EQ(settings.boot_catalog, "boot.cat");
    // Follows the latest -b, unlike the entries, which keep both paths.
    EXPECT_EQ(settings.last_boot_image, "efi.img");
    // Counts every option of this command line, -c and -eltorito-alt-boot included: ten words that
    // begin with a dash.
    EXPECT_EQ(settings.eltorito_options, 10);

    // An alternative entry is begun only by the next option that fills one.
    parse({"-b", "a", "-eltorito-alt-boot"});
    // With nothing behind it, -eltorito-alt-boot must not leave an empty second entry.
    EXPECT_EQ(settings.boot_entries.size(), 1u);
    parse({"-b", "a", "-eltorito-alt-boot", "-no-emul-boot"});
    ASSERT_EQ(settings.boot_entries.size(), 2u);
    // The flag belongs to the entry begun after -eltorito-alt-boot, although that entry has no
    // image path yet.
    EXPECT_FALSE(settings.boot_entries[0].no_emulation);
    EXPECT_TRUE(settings.boot_entries[1].no_emulation);
}

TEST(Parse, PatternsAreStoredAndFilesRecorded) {
    // An array and not a string literal, because mkdtemp writes the real name over the X
    // characters.
    char dir_template[] = "/tmp/quarrow-options-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    // Writes a small file into the test directory and returns its full path, the form in which the
    // options and the later comparisons use it.
    auto write = [&](const char* name, const char* text) {
        std::string path = dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text, f);
        std::fclose(f);
        return path;
    };
    const std::string ex = write("ex.lst", "listed.o\n"), h = write("h.lst", "hl\n"),
                      j = write("j.lst", "jl\n"), hd = write("hd.lst", "hdl\n"),
                      hfs = write("hfs.lst", "hfsl\n"), sort = write("s", "abc 20\n");
    parsed r = parse({"-m",
                      "*.o",
                      "-x",
                      "core",
                      "-exclude-list",
                      ex,
                      "-hide",
                      "h*",
                      "-hide-joliet",
                      "j",
                      "-hidden",
                      "hid",
                      "-hide-hfs",
                      "m",
                      "-hide-hfs-list",
                      hfs,
                      "-sort",
                      sort,
                      "-hide-list",
                      h,
                      "-hidden-list",
                      hd,
                      "-hide-joliet-list",
                      j});
    EXPECT_EQ(r.status, -1) << r.err;
    // -m and -x feed one list, in the order given.
    EXPECT_EQ(settings.exclude_patterns, (std::vector<std::string>{"*.o", "core"}));
    EXPECT_EQ(settings.exclude_list_files, std::vector<std::string>{ex});
    EXPECT_EQ(settings.hide_patterns, std::vector<std::string>{"h*"});
    EXPECT_EQ(settings.hide_list_files, std::vector<std::string>{h});
    EXPECT_EQ(settings.hide_joliet_patterns, std::vector<std::string>{"j"});
    EXPECT_EQ(settings.hide_joliet_list_files, std::vector<std::string>{j});
    EXPECT_EQ(settings.hidden_patterns, std::vector<std::string>{"hid"});
    EXPECT_EQ(settings.hidden_list_files, std::vector<std::string>{hd});
    EXPECT_EQ(settings.hide_hfs_patterns, std::vector<std::string>{"m"});
    EXPECT_EQ(settings.hide_hfs_list_files, std::vector<std::string>{hfs});
    EXPECT_EQ(settings.sort_file, std::vector<std::string>{sort});
    run_context& ctx = *r.tree;
    EXPECT_TRUE(ctx.sort_rules);
    // The files are only recorded, in command-line order; read afterwards,
    // the lists hold both the single patterns and the lines of the files.
    using k = pattern_option_kind;
    // The settings keep a list for each kind, which loses the order between kinds. This list holds
    // all of them together, so the sort file stands between the HFS list and the hide list, as
    // typed.
    EXPECT_EQ(ctx.pattern_files,
              (std::vector<std::pair<pattern_option_kind, std::string>>{{k::exclude_list, ex},
                                                                        {k::hide_hfs_list, hfs},
                                                                        {k::sort_file, sort},
                                                                        {k::hide_list, h},
                                                                        {k::hidden_list, hd},
                                                                        {k::hide_joliet_list, j}}));
    // "hdl" stands just in hd.lst, so no match here shows that the parse did not read the file.
    EXPECT_FALSE(matches(ctx, "hdl", pattern_list::hidden));
    // Now the files are read; the matches below that come from file lines depend on this step.
    for (const auto& [kind, name] : ctx.pattern_files) add_pattern_option(ctx, kind, name.c_str());
    EXPECT_TRUE(matches(ctx, "core", pattern_list::exclude) &&
                matches(ctx, "listed.o", pattern_list::exclude));
    EXPECT_TRUE(matches(ctx, "hx", pattern_list::hide) && matches(ctx, "hl", pattern_list::hide));
    EXPECT_TRUE(matches(ctx, "j", pattern_list::hide_joliet) &&
                matches(ctx, "jl", pattern_list::hide_joliet));
    EXPECT_TRUE(matches(ctx, "hid", pattern_list::hidden) && matches(ctx, "hdl", pattern_list::hidden));
    EXPECT_TRUE(matches(ctx, "m", pattern_list::hide_hfs) && matches(ctx, "hfsl", pattern_list::hide_hfs));
    // The weight of 20 comes from the line "abc 20" of the sort file and replaces the 0 passed in.
    EXPECT_EQ(sort_weight_for(ctx, "abc", 0), 20);

    // The parse opens no file, so a missing one is only met when it is read.
    r = parse({"-exclude-list", dir + "/none", "x"});
    // A file name that does not exist gets through the parse without an error.
    EXPECT_EQ(r.status, -1) << r.err;
    std::filesystem::remove_all(dir);
}

TEST(Parse, AppleSelections) {
    // The flag records which of the two options came last, so swapping them turns it round.
    parse({"-magic", "m", "-map", "a"});
    EXPECT_TRUE(settings.map_after_magic);
    parse({"-map", "a", "-magic", "m"});
    EXPECT_FALSE(settings.map_after_magic);

    // Ten options, each adding its own formats to one bit mask. --exchange is not among them, so
    // its bits must be missing from the result.
    parse({"--cap", "--netatalk", "--double", "--ethershare", "--sgi", "--macbin", "--single", "--dave",
           "--sfm", "--osx-double"});
    // Row 13 (MacOS X HFS) is selected only by -probe.
    EXPECT_EQ(settings.format_selection, FORMAT_ALL & ~FORMAT_EXCHANGE & ~(1u << 13));
    // Giving a cluster size selects PC Exchange by itself, without --exchange.
    parse({"-cluster-size", "2048"});
    EXPECT_EQ(settings.format_selection, FORMAT_EXCHANGE);
    EXPECT_EQ(settings.cluster_size, 2048);

    parse({"-boot-hfs-file", "b", "-root-info", "r", "-input-hfs-charset", "cp10000"});
    // None of these three was asked for by an option of its own, such as -part, -icon-position or
    // -mac-name; they follow from the options above.
    EXPECT_TRUE(settings.hfs_partition && settings.icon_position && settings.mac_name);
}

}  // namespace

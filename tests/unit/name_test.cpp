// ISO 9660 names made from source names under the naming options: the
// documented examples, the limits and versions around them, and level 4 with
// character set conversion.
#include "tree/name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "base/settings.h"
#include "charset/charset.h"
#include "test_settings.h"
#include "tree/context.h"
#include "tree/node.h"

namespace {

// Sets what the naming options of the command line set. "-iso-level=N" and
// "-R" stand for -iso-level N and Rock Ridge's limit of 193.
void apply_options(const std::string& options) {
    std::istringstream words(options);
    std::string w;
    bool rock_ridge = false;
    while (words >> w) {
        if (w == "-l") {
            settings.full_names = true;
        } else if (w == "-d") {
            settings.omit_period = true;
        } else if (w == "-N") {
            settings.omit_version = true;
        } else if (w == "-L") {
            settings.leading_dots = true;
        } else if (w == "-allow-lowercase") {
            settings.allow_lowercase = true;
        } else if (w == "-allow-multidot") {
            settings.allow_multidot = true;
        } else if (w == "-relaxed-filenames") {
            settings.relaxed_names = true;
        } else if (w == "-no-iso-translate") {
            settings.iso_translate = false;
        } else if (w == "-use-fileversion") {
            settings.use_file_version = true;
        } else if (w == "-max-iso9660-filenames") {
            settings.iso_name_limit = 37;
            settings.full_names = settings.omit_version = true;
        } else if (w.starts_with("-iso-level=")) {
            settings.iso_level = std::stoi(w.substr(11));
            if (settings.iso_level == 4) {
                settings.iso_name_limit = 207;
                settings.full_names = settings.omit_version = settings.omit_period = true;
                settings.leading_dots = settings.relaxed_names = true;
                settings.allow_lowercase = settings.allow_multidot = true;
            }
        } else if (w == "-R") {
            rock_ridge = true;
        } else {
            ADD_FAILURE() << "unknown option in test table: " << w;
        }
    }
    if (rock_ridge && settings.iso_name_limit > 193) settings.iso_name_limit = 193;
}

class IsoName : public ::testing::Test {
  protected:
    tree_context ctx{settings};

    void SetUp() override {
        saved_settings_ = settings;
        settings = run_settings{};
    }
    void TearDown() override { settings = saved_settings_; }

    // The stored name as text, and the returned length checked against it.
    std::string map(const std::string& name, bool is_directory, const std::string& options = "") {
        settings = run_settings{};
        apply_options(options);
        dir_item item;
        int length = map_iso_name(ctx, name, &item, is_directory);
        const char* stored = item.iso_record.name_text();
        size_t stored_length = strnlen(stored, iso_dr::max_name + 1);
        EXPECT_LE(stored_length, size_t{iso_dr::max_name}) << name;
        EXPECT_EQ(static_cast<size_t>(length), stored_length) << name;
        return std::string(stored, stored_length);
    }

    run_settings saved_settings_;
};

struct name_case {
    std::string source;
    bool directory;
    std::string options;
    std::string expected;
};

const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789abcd";
const std::string upper_forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD";

struct IsoNameTable : IsoName {
    void run(const std::vector<name_case>& cases) {
        for (const auto& c : cases) {
            EXPECT_EQ(map(c.source, c.directory, c.options), c.expected)
                << "source \"" << c.source << "\" options \"" << c.options << "\"";
        }
    }
};

TEST_F(IsoNameTable, DocumentedExamples) {
    run({
        {"README", false, "", "README.;1"},
        {"longfilename.txt", false, "", "LONGFILE.TXT;1"},
        {"a.b.c", false, "", "A_B.C;1"},
        {".profile", false, "", "_PROFILE.;1"},
        {".profile", false, "-L", ".PRO;1"},
        {"foo.tar.gz", false, "", "FOO.TGZ;1"},
        {"paper.ps.gz", false, "", "PAPER.PSZ;1"},
        {"x.tar.gz.old", false, "", "X_TAR_GZ.OLD;1"},
        {"file.", false, "", "FILE.;1"},
        {"a.b.", false, "", "A.B_;1"},
        {"dir.name", true, "", "DIR.NAM"},
        {"README", false, "-N -d", "README"},
        {"ReadMe", false, "-allow-lowercase", "ReadMe.;1"},
        {"prog.c;3", false, "-use-fileversion", "PROG.C;3"},
        {"prog.c;123456", false, "-use-fileversion", "PROG.C_1;1"},
        {"a-b#c~d", false, "", "A_B_C_D.;1"},
        {"a-b#c~d", false, "-no-iso-translate", "A-B#C~D.;1"},
        {forty, false, "-l", upper_forty.substr(0, 30) + ".;1"},
        {"caf\xe9", false, "", "CAF_.;1"},
    });
}

TEST_F(IsoNameTable, LimitsOfBaseAndExtension) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    run({
        // Level 1 cuts directories like files, 8 + 3, and gives them no dot
        // or version.
        {"longdirectoryname", true, "", "LONGDIRE"},
        {"dir.name.ext", true, "", "DIR_NAME.EXT"},
        {"Docs", true, "-allow-lowercase", "Docs"},
        // -l: a directory takes the whole limit; a file without a dot gives
        // up its last character for the dot once it reaches limit - 1.
        {forty, true, "-l", upper_forty.substr(0, 31)},
        {forty.substr(0, 29), false, "-l", upper_forty.substr(0, 29) + ".;1"},
        {forty.substr(0, 30), false, "-l", upper_forty.substr(0, 29) + ".;1"},
        {forty.substr(0, 31), false, "-l", upper_forty.substr(0, 30) + ".;1"},
        // Level 2: the base yields to the extension, or both share the limit
        // when the extension is longer than half of it.
        {"averyveryverylongfilename.text", false, "-iso-level=2", "AVERYVERYVERYLONGFILENAME.TEXT;1"},
        {forty + ".c", false, "-iso-level=2", upper_forty.substr(0, 29) + ".C;1"},
        {alphabet + "." + alphabet, false, "-iso-level=2",
         upper.substr(0, 15) + "." + upper.substr(0, 15) + ";1"},
        {"a." + forty, false, "-iso-level=3", "A." + upper_forty.substr(0, 29) + ";1"},
        {forty, false, "-max-iso9660-filenames", upper_forty.substr(0, 36) + "."},
        {"README", false, "-d", "README;1"},
        {"README", false, "-N", "README."},
        {"a.txt", false, "-d", "A.TXT;1"},
        // Level 4: no dot, no version, case and dots kept, up to 207 bytes
        // (193 with Rock Ridge).
        {"Mixed.Case.Name.tar.gz", false, "-iso-level=4", "Mixed.Case.Name.tar.gz"},
        {".profile", false, "-iso-level=4", ".profile"},
        {std::string(250, 'a'), false, "-iso-level=4", std::string(207, 'a')},
        {std::string(250, 'a'), true, "-iso-level=4 -R", std::string(193, 'a')},
    });
}

TEST_F(IsoNameTable, DotsAndCharacters) {
    run({
        {"notes.txt.~1~", false, "", "NOTES.TXT_;1"},
        {"notes.txt~", false, "", "NOTES.TXT;1"},
        {"..foo", false, "", "_.FOO;1"},
        {".tar.gz", false, "", "_TGZ.;1"},
        {"a.tar.gz", false, "-allow-multidot", "A.TAR.GZ;1"},
        {"a.b.c", false, "-allow-multidot", "A.B.C;1"},
        {"ReadMe.txt", false, "-allow-lowercase", "ReadMe.txt;1"},
        {"tab\tx", false, "", "TAB_X.;1"},
        {"a b;c", false, "", "A_B_C.;1"},
        {"a b/c;d", false, "-l -relaxed-filenames", "A B_C;D.;1"},
        {"\xe4\xf6.txt", false, "-iso-level=3", "__.TXT;1"},
    });
}

TEST_F(IsoNameTable, FileVersions) {
    run({
        {"prog.c;", false, "-use-fileversion", "PROG.C;"},
        {"prog.c;32767", false, "-use-fileversion", "PROG.C;32767"},
        {"prog.c;32768", false, "-use-fileversion", "PROG.C_3;1"},
        {"prog.c;3", false, "", "PROG.C_3;1"},
        {"prog.c;3", false, "-use-fileversion -N", "PROG.C;3"},
        {"a.b;1;2", false, "-use-fileversion", "A.B_1;2"},
        // Only after the extension dot: here the ";" is an ordinary character.
        {"prog;3", false, "-use-fileversion", "PROG_3.;1"},
        // Directory identifiers have no version.
        {"dir.d;2", true, "-use-fileversion", "DIR.D_2"},
        // The limit is reached before the version: the file keeps ";1"
        // instead of ending up with no version at all.
        {"a.abcdefghijklmnopqrstuvwxyz0123;5", false, "-iso-level=2 -use-fileversion",
         "A.ABCDEFGHIJKLMNOPQRSTUVWXYZ012;1"},
        {"x.c;7", false, "-iso-level=4 -use-fileversion", "x.c;7"},
        // A version that would run past the 207-byte name area is left out
        // whole instead of overflowing it or being cut to another number.
        {"x." + std::string(200, 'b') + ";32767", false, "-iso-level=4 -use-fileversion",
         "x." + std::string(200, 'b')},
        {"x." + std::string(199, 'b') + ";32767", false, "-iso-level=4 -use-fileversion",
         "x." + std::string(199, 'b') + ";32767"},
    });
}

// Two small tables: a Latin-1 style identity as input, and an output table
// that has only a-diaeresis, at 0x84 as in code page 437.
struct test_tables {
    uint8_t latin_page[256]{};
    uint8_t dos_page[256]{};
    charset_table latin;
    charset_table dos;
    test_tables() {
        latin.charset_name = "test-latin";
        dos.charset_name = "test-dos";
        for (int c = 1; c < 256; ++c) {
            latin.to_unicode[c] = static_cast<uint16_t>(c);
            latin_page[c] = static_cast<uint8_t>(c);
        }
        latin.from_unicode[0] = latin_page;
        dos.to_unicode[0x84] = 0x00E4;
        dos_page[0xE4] = 0x84;
        dos.from_unicode[0] = dos_page;
    }
};

TEST_F(IsoName, Level4ConvertsHighBytesBetweenCharsets) {
    test_tables tables;
    run_charsets& charsets = ctx.charsets;
    charsets.input = &tables.latin;
    charsets.output = &tables.dos;
    // a-diaeresis has a counterpart, o-diaeresis none; ASCII is not converted.
    EXPECT_EQ(map("\xe4x\xf6.txt", false, "-iso-level=4"), "\x84x_.txt");
    // Below level 4 the tables play no part.
    EXPECT_EQ(map("\xe4x\xf6.txt", false, "-iso-level=3"), "_X_.TXT;1");
    charsets.output = &tables.latin;
    EXPECT_EQ(map("\xe4x\xf6.txt", false, "-iso-level=4"), "\xe4x\xf6.txt");

    // The same through the built-in tables: Cyrillic small a, KOI8-R to CP866.
    register_builtin_charsets(charsets);
    charsets.input = find_charset(charsets, "koi8-r");
    charsets.output = find_charset(charsets, "cp866");
    ASSERT_TRUE(charsets.input && charsets.output);
    EXPECT_EQ(map("\xc1.txt", false, "-iso-level=4"), "\xa0.txt");
}

TEST_F(IsoName, DotEntriesAndPriority) {
    dir_item item;
    map_iso_name(ctx, "longname.txt", &item, false);
    EXPECT_EQ(item.name_priority, PRIORITY_SCANNED);

    // The short name replaces the long one completely: nothing stale behind.
    map_iso_name(ctx, "..", &item, true);
    EXPECT_EQ(item.iso_record.name[0], 0x01);
    for (int i = 1; i <= iso_dr::max_name; ++i) ASSERT_EQ(item.iso_record.name[i], 0) << i;
    EXPECT_EQ(map_iso_name(ctx, ".", &item, true), 1);
    EXPECT_EQ(item.iso_record.name[0], 0x00);

    dir_item dot;
    map_iso_name(ctx, ".", &dot, true);
    EXPECT_EQ(dot.name_priority, 0);

    dir_item synthesized;
    synthesized.name_priority = PRIORITY_SYNTHESIZED;
    map_iso_name(ctx, "rr_moved", &synthesized, true);
    EXPECT_EQ(synthesized.name_priority, PRIORITY_SYNTHESIZED);
    // The length byte belongs to directory completion.
    EXPECT_EQ(synthesized.iso_record.header.file_id_length, 0);
}

// A previous session's entry is remapped from the name its record holds.
TEST_F(IsoName, RemapsTheNameItsOwnRecordHolds) {
    dir_item old;
    const char old_name[] = "OLD_NAME.TXT";
    old.iso_record.name.assign(old_name);
    map_iso_name(ctx, old.iso_record.name_text(), &old, false);
    EXPECT_STREQ(old.iso_record.name_text(), "OLD_NAME.TXT;1");
}

}  // namespace

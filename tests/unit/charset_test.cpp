// Character set tables: the built-in mappings, the registry and its listing,
// the run's selection, mapping files, and the conversions to other tables and
// to UCS-2.
#include "charset/charset.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/settings.h"
#include "test_settings.h"

namespace {

// The built-in tables in the order they are registered.
const char* const builtin_names[] = {
    "iso8859-1", "iso8859-2",  "iso8859-3",  "iso8859-4", "iso8859-5", "iso8859-6", "iso8859-7", "iso8859-8",
    "iso8859-9", "iso8859-14", "iso8859-15", "cp437",     "cp737",     "cp775",     "cp850",     "cp852",
    "cp855",     "cp857",      "cp860",      "cp861",     "cp862",     "cp863",     "cp864",     "cp865",
    "cp866",     "cp869",      "cp874",      "cp1250",    "cp1251",    "koi8-r",    "koi8-u",    "cp10000",
    "cp10006",   "cp10007",    "cp10029",    "cp10079",   "cp10081"};

// Registering again on each call leaves the earlier tables in place, so a test may call this many
// times for one run_charsets. A failed lookup only records a failure and still returns null, which
// is why callers that go on to dereference the result in a loop use ASSERT_NE first.
const charset_table* table(run_charsets& charsets, const char* name) {
    register_builtin_charsets(charsets);
    const charset_table* t = find_charset(charsets, name);
    EXPECT_NE(t, nullptr) << name;
    return t;
}

// The stream is a temporary, so it is flushed and closed at the end of its statement, before a
// caller can open the path. Writing the same name again replaces the old content.
std::string write_file(const std::string& name, const std::string& content) {
    std::string path = testing::TempDir() + "charset_test_" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Runs the selection and returns what it printed and the exit status it
// ended with (-1 when it did not end the run).
std::pair<std::string, int> select(run_charsets& charsets, const char* in, const char* out,
                                   const char* hfs_in, const char* hfs_out) {
    int status = -1;
    // The capture starts before the try and is ended after the catch, so a run that ends with
    // fatal_exit still hands over its message. GoogleTest allows one stderr capture at a time, so
    // a capture left open would make the next one abort.
    testing::internal::CaptureStderr();
    try {
        select_run_charsets(charsets, in, out, hfs_in, hfs_out);
    } catch (const fatal_exit& e) {
        status = e.status;
    }
    return {testing::internal::GetCapturedStderr(), status};
}

// Reads the converted text back as 16-bit units, high byte first, up to the first zero unit. For
// example the bytes 0x01 0x04 give 0x0104. The buffer starts out as 0xEE, so units that to_ucs2
// fails to clear show up as extra 0xEEEE characters instead of passing for the end.
std::vector<uint16_t> ucs2(const std::string& text, const charset_table* t, size_t size = 64) {
    std::vector<uint8_t> out(size, 0xEE);
    to_ucs2(out.data(), size, text.c_str(), t);
    std::vector<uint16_t> chars;
    // Testing i + 1 keeps an odd size from reading one byte past the buffer.
    for (size_t i = 0; i + 1 < size; i += 2) {
        uint16_t u = static_cast<uint16_t>(out[i] << 8 | out[i + 1]);
        if (u == 0) break;
        chars.push_back(u);
    }
    return chars;
}

// Checks both directions of every built-in table. Each mapped code must be found again through its
// value, and the count at the end shows that the reverse pages hold nothing else.
TEST(Charset, BuiltinTablesAreInverseOfTheirPages) {
    run_charsets charsets;
    for (const char* name : builtin_names) {
        const charset_table* t = table(charsets, name);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->to_unicode[0], 0) << name;
        size_t mapped = 0;
        for (unsigned c = 0; c < 256; c++) {
            uint16_t u = t->to_unicode[c];
            // The value 0 marks a code as unmapped, so such codes need no reverse entry and are
            // left out of the count.
            if (u == 0) continue;
            mapped++;
            // The high byte of the value picks the page and the low byte the entry: U+0104 is
            // entry 0x04 of page 1. A page without entries may be null, hence the assertion before
            // the next line dereferences it.
            ASSERT_NE(t->from_unicode[u >> 8], nullptr) << name << " code " << c;
            EXPECT_EQ(t->from_unicode[u >> 8][u & 0xFF], c) << name << " code " << c;
        }
        // Every mapped code has been found at its own entry by now, so equal counts leave no room
        // for a stray entry. Two codes sharing one value would already have failed above, because
        // an entry holds a single code.
        size_t entries = 0;
        for (const uint8_t* page : t->from_unicode)
            if (page)
                for (unsigned low = 0; low < 256; low++) entries += page[low] != 0;
        EXPECT_EQ(entries, mapped) << name;
    }
}

TEST(Charset, BuiltinTablesFollowTheirEditions) {
    run_charsets charsets;
    // A value of 0 means that the table leaves the code unmapped, as for 0x80 in iso8859-1. The
    // other values are the Unicode characters the code stands for, such as 0xA1 in iso8859-2
    // giving U+0104.
    struct {
        const char* name;
        uint8_t code;
        uint16_t value;
    } cases[] = {
        {"iso8859-1", 0x41, 0x0041},  {"iso8859-1", 0x80, 0},      {"iso8859-1", 0x9F, 0},
        {"iso8859-1", 0xA0, 0x00A0},  {"iso8859-2", 0x85, 0},      {"iso8859-2", 0xA1, 0x0104},
        {"iso8859-3", 0xA5, 0},       {"iso8859-5", 0xB0, 0x0410}, {"iso8859-6", 0x30, 0x0660},
        {"iso8859-6", 0x39, 0x0669},  {"iso8859-6", 0x90, 0},      {"iso8859-6", 0xC1, 0x0621},
        {"iso8859-7", 0xA1, 0x02BD},  {"iso8859-7", 0xA2, 0x02BC}, {"iso8859-7", 0xA4, 0},
        {"iso8859-7", 0xA5, 0},       {"iso8859-7", 0xAA, 0},      {"iso8859-7", 0xC1, 0x0391},
        {"iso8859-8", 0xAF, 0x203E},  {"iso8859-8", 0xFD, 0},      {"iso8859-8", 0xFE, 0},
        {"iso8859-8", 0xE0, 0x05D0},  {"iso8859-9", 0xD0, 0x011E}, {"iso8859-14", 0xA1, 0x1E02},
        {"iso8859-15", 0xA4, 0x20AC}, {"iso8859-15", 0x8A, 0},     {"cp437", 0x01, 0x0001},
        {"cp437", 0x80, 0x00C7},      {"cp850", 0x9B, 0x00F8},     {"cp857", 0xD5, 0},
        {"cp864", 0x25, 0x066A},      {"cp864", 0x9B, 0},          {"cp866", 0xA0, 0x0430},
        {"cp869", 0x80, 0},           {"cp874", 0x80, 0},          {"cp874", 0xA1, 0x0E01},
        {"cp1250", 0x81, 0},          {"cp1250", 0x8A, 0x0160},    {"cp1251", 0xC0, 0x0410},
        {"koi8-r", 0xC1, 0x0430},     {"koi8-u", 0xA4, 0x0454},    {"cp10000", 0x01, 0x0001},
        {"cp10000", 0x7F, 0x007F},    {"cp10000", 0xDB, 0x20AC},   {"cp10000", 0x80, 0x00C4},
        {"cp10006", 0x01, 0},         {"cp10006", 0x1F, 0},        {"cp10006", 0x7F, 0},
        {"cp10006", 0x20, 0x0020},    {"cp10006", 0x9C, 0x00AD},   {"cp10006", 0xFF, 0xF8A0},
        {"cp10007", 0x7F, 0},         {"cp10007", 0xA2, 0x0490},   {"cp10007", 0xFF, 0x20AC},
        {"cp10007", 0x80, 0x0410},    {"cp10029", 0x10, 0},        {"cp10029", 0x81, 0x0100},
        {"cp10079", 0x1F, 0},         {"cp10079", 0xA0, 0x00DD},   {"cp10081", 0x01, 0},
        {"cp10081", 0xDA, 0x011E},
    };
    for (const auto& c : cases) {
        const charset_table* t = table(charsets, c.name);
        ASSERT_NE(t, nullptr);
        // The cast makes the code print as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(t->to_unicode[c.code], c.value) << c.name << " code " << int(c.code);
    }
}

TEST(Charset, ControlRangesOfTheFamilies) {
    run_charsets charsets;
    // ISO 8859 leaves the C1 controls unmapped; the Mac tables other than
    // Mac OS Roman unmap the C0 controls and DEL.
    for (const char* name : builtin_names) {
        const charset_table* t = table(charsets, name);
        ASSERT_NE(t, nullptr);
        std::string n = name;
        bool iso = n.rfind("iso8859-", 0) == 0;
        // The prefix takes in cp10000, cp10006, cp10007, cp10029, cp10079 and cp10081 but not
        // cp1250 or cp1251. cp10000 is then excepted because it keeps its control codes.
        bool mac_unmapped = n.rfind("cp100", 0) == 0 && n != "cp10000";
        // The iso flag is part of the loop condition, so the loop makes no rounds for tables of
        // other families.
        for (unsigned c = 0x80; c < 0xA0 && iso; c++) EXPECT_EQ(t->to_unicode[c], 0) << name << " code " << c;
        // The step jumps from 0x1F straight to 0x7F and the next one ends the loop, so exactly the
        // codes 0x01 to 0x1F and 0x7F are visited. They map either to themselves or, in the Mac
        // tables without them, to 0.
        for (unsigned c = 1; c < 0x80; c = c == 0x1F ? 0x7F : c + 1)
            EXPECT_EQ(t->to_unicode[c], mac_unmapped ? 0 : c) << name << " code " << c;
    }
}

TEST(Charset, DefaultTableIsIdentityAndUnlisted) {
    run_charsets charsets;
    const charset_table* t = default_charset();
    EXPECT_EQ(t->charset_name, "default");
    for (unsigned c = 0; c < 256; c++) {
        EXPECT_EQ(t->to_unicode[c], c);
        EXPECT_EQ(t->from_unicode[0][c], c);
    }
    // All 256 values lie below U+0100, so page 0 holds the whole reverse mapping and the other
    // pages stay null.
    for (unsigned high = 1; high < 256; high++) EXPECT_EQ(t->from_unicode[high], nullptr);
    EXPECT_EQ(find_charset(charsets, "default"), nullptr);
    // Although a lookup in the registry does not find it, the selection accepts this name for both
    // kinds of names. The two output names are omitted, so each output takes the table of its
    // input.
    auto [out, status] = select(charsets, "default", nullptr, "default", nullptr);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(charsets.input, t);
    EXPECT_EQ(charsets.output, t);
    EXPECT_EQ(charsets.hfs_input, t);
    EXPECT_EQ(charsets.hfs_output, t);
}

TEST(Charset, SelectionDefaultsAndAliases) {
    run_charsets charsets;
    auto [out, status] = select(charsets, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(out, "");
    // Without any names the file name tables fall back to iso8859-1 and the HFS ones to cp10000.
    // The outputs are compared with the inputs by pointer: they share the table, not a copy of it.
    EXPECT_EQ(charsets.input, find_charset(charsets, "iso8859-1"));
    EXPECT_EQ(charsets.output, charsets.input);
    EXPECT_EQ(charsets.hfs_input, find_charset(charsets, "cp10000"));
    EXPECT_EQ(charsets.hfs_output, charsets.hfs_input);

    // The same run_charsets is selected again, so the new choice has to replace the old one in all
    // four places. Here each output is named and therefore does not follow its input.
    select(charsets, "koi8-r", "cp866", "mac-roman", "cp10007");
    EXPECT_EQ(charsets.input->charset_name, "koi8-r");
    EXPECT_EQ(charsets.output->charset_name, "cp866");
    EXPECT_EQ(charsets.hfs_input->charset_name, "cp10000");
    EXPECT_EQ(charsets.hfs_output->charset_name, "cp10007");

    // An output that is named keeps its own table even when its input is left to the default.
    select(charsets, nullptr, "default", "cp10029", "mac-roman");
    EXPECT_EQ(charsets.output, default_charset());
    EXPECT_EQ(charsets.hfs_input->charset_name, "cp10029");
    EXPECT_EQ(charsets.hfs_output->charset_name, "cp10000");
}

TEST(Charset, Utf8NamesForFileNamesOnly) {
    run_charsets charsets;
    for (const char* name : {"utf-8", "utf8"}) {
        auto [out, status] = select(charsets, name, nullptr, nullptr, nullptr);
        EXPECT_EQ(status, -1) << out;
        EXPECT_EQ(charsets.input, utf8_charset());
        EXPECT_EQ(charsets.output, utf8_charset());
        // The structured bindings cannot be declared again in this scope, so std::tie assigns the
        // new pair to them. This run names the input separately to show that UTF-8 is also
        // accepted as an output alone.
        std::tie(out, status) = select(charsets, "iso8859-1", name, nullptr, nullptr);
        EXPECT_EQ(status, -1) << out;
        EXPECT_EQ(charsets.output, utf8_charset());
        // HFS names are written byte for byte: UTF-8 is no HFS charset.
        std::tie(out, status) = select(charsets, nullptr, nullptr, name, nullptr);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out.rfind("Unknown HFS charset\nKnown charsets are:\n", 0), 0u);
    }
    // Not registered, so the list of known tables stays as it was.
    EXPECT_EQ(find_charset(charsets, "utf-8"), nullptr);
    EXPECT_EQ(find_charset(charsets, "utf8"), nullptr);
    // 8-bit names take UTF-8 names as they are, and give them unchanged.
    const charset_table* latin1 = table(charsets, "iso8859-1");
    // 0x85 is the telling case: iso8859-1 leaves it unmapped, so a conversion through the tables
    // would give '_'. With the UTF-8 table on either side the byte has to come back as it went in.
    for (unsigned c : {0x41u, 0x85u, 0xC3u, 0xA9u, 0xFFu}) {
        EXPECT_EQ(convert_byte(static_cast<uint8_t>(c), utf8_charset(), latin1), c);
        EXPECT_EQ(convert_byte(static_cast<uint8_t>(c), latin1, utf8_charset()), c);
    }
}

TEST(Charset, UnknownNamesListTheKnownTables) {
    run_charsets charsets;
    std::string file = write_file("listed", "0x41 0x42\n");
    std::string tail;
    // The listing runs from the newest table to the oldest, so each name is put in front of the
    // previous ones. The expected end thus begins with cp10081 and closes with iso8859-1.
    for (const char* name : builtin_names) tail = std::string(name) + "\n" + tail;

    // The input name is the path of a mapping file and is loaded before the unknown output name
    // ends the run. That is how the file's table gets into the listing checked below.
    auto [out, status] = select(charsets, file.c_str(), "no-such-charset", nullptr, nullptr);
    EXPECT_EQ(status, 1);
    const std::string head = "Unknown charset\nKnown charsets are:\n";
    // Stops the test on a short message, since the size subtractions below would wrap around and
    // substr would then throw.
    ASSERT_GE(out.size(), head.size() + tail.size());
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // Tables read from files were registered after the built-ins.
    std::string files = out.substr(head.size(), out.size() - head.size() - tail.size());
    EXPECT_NE(files.find(file + "\n"), std::string::npos);

    // "mac-roman" names Mac OS Roman only for the HFS character sets.
    std::tie(out, status) = select(charsets, "mac-roman", nullptr, nullptr, nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.substr(0, head.size()), head);

    // The unknown name is tried once as HFS input and once as HFS output; both must end the run
    // with the same message.
    for (auto hfs : {std::pair<const char*, const char*>{"no-such-hfs", nullptr}, {nullptr, "no-such-hfs"}}) {
        std::tie(out, status) = select(charsets, nullptr, nullptr, hfs.first, hfs.second);
        EXPECT_EQ(status, 1);
        // The two header lines are 20 characters each including their newlines, so 40 covers
        // exactly the header.
        EXPECT_EQ(out.substr(0, 40), "Unknown HFS charset\nKnown charsets are:\n");
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    }
}

TEST(Charset, ConvertByte) {
    run_charsets charsets;
    const charset_table* koi8 = table(charsets, "koi8-r");
    const charset_table* cp866 = table(charsets, "cp866");
    const charset_table* latin1 = table(charsets, "iso8859-1");
    // The conversion goes by way of Unicode: 0xC1 is U+0430 in koi8-r, and cp866 has that
    // character at 0xA0.
    EXPECT_EQ(convert_byte(0xC1, koi8, cp866), 0xA0);
    // A character that the target table lacks becomes an underscore.
    EXPECT_EQ(convert_byte(0xB0, koi8, latin1), '_');
    EXPECT_EQ(convert_byte('A', koi8, latin1), 'A');
    // Between two different tables 0 counts as unmapped and becomes '_', whereas the same table on
    // both sides returns it untouched.
    EXPECT_EQ(convert_byte(0, koi8, latin1), '_');
    // The same table passes every byte through, unmapped ones too.
    EXPECT_EQ(convert_byte(0x85, latin1, latin1), 0x85);
    EXPECT_EQ(convert_byte(0, latin1, latin1), 0);
    EXPECT_EQ(convert_byte(0xE4, latin1, table(charsets, "cp10000")), 0x8A);
    // The default table maps 0x85 to U+0085, but iso8859-1 has no code for that value, so the
    // result is '_'.
    EXPECT_EQ(convert_byte(0x85, default_charset(), latin1), '_');
}

TEST(Charset, DeviceFileIsRefused) {
    run_charsets charsets;
    // The expected message starts with the program name, so it is set here instead of depending on
    // what an earlier test left behind.
    set_program_name("quarrow");
    testing::internal::CaptureStderr();
    // Reading /dev/zero would never reach an end of file, so the kind of file has to be checked
    // before its content is read.
    EXPECT_EQ(load_charset_file(charsets, "/dev/zero"), -EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarrow: Can't read charset file /dev/zero: not a regular file or a pipe\n");
    EXPECT_EQ(find_charset(charsets, "/dev/zero"), nullptr);
    // A name that is no file is quietly no file table; one that is a file
    // but cannot be read is reported.
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_charset_file(charsets, "no-such-table"), -ENOENT);
    // /etc/passwd is a regular file, so looking for a name beneath it gives ENOTDIR. It is treated
    // as quietly as a missing file.
    EXPECT_EQ(load_charset_file(charsets, "/etc/passwd/x"), -ENOTDIR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Charset, FileTableWithComment) {
    run_charsets charsets;
    std::string path = write_file("single", "0xE4 0x00E4 # a with diaeresis\n");
    ASSERT_EQ(load_charset_file(charsets, path), 0);
    const charset_table* t = find_charset(charsets, path);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->charset_name, path);
    const charset_table* latin1 = table(charsets, "iso8859-1");
    // The file lists only 0xE4, and letters it does not list get no value of their own. The
    // control codes checked below are the exception: they map to themselves without being listed.
    EXPECT_EQ(t->to_unicode[0x41], 0);
    EXPECT_EQ(convert_byte(0x41, t, latin1), '_');
    EXPECT_EQ(convert_byte(0xE4, t, latin1), 0xE4);
    EXPECT_EQ(convert_byte(0xE4, latin1, t), 0xE4);
    for (unsigned c = 1; c < 0x20; c++) EXPECT_EQ(convert_byte(c, t, latin1), c);
    EXPECT_EQ(convert_byte(0x7F, t, latin1), 0x7F);
    // Unmapped codes must not turn into some code of the file's table.
    EXPECT_EQ(convert_byte(0x85, latin1, t), '_');
    // An unmapped code carries the value 0, so the entry for U+0000 must stay empty for a lookup
    // with that value to find no code.
    EXPECT_EQ(t->from_unicode[0][0], 0);
    // A second load of the same name fails and keeps the first table.
    EXPECT_LT(load_charset_file(charsets, path), 0);
    // The same pointer must come back, because selections hold pointers to tables and the refused
    // load must not replace the object behind them.
    EXPECT_EQ(find_charset(charsets, path), t);
    // Once unloaded, the name is free again.
    EXPECT_EQ(unload_charset_file(charsets, path), 0);
    EXPECT_EQ(find_charset(charsets, path), nullptr);
    EXPECT_LT(unload_charset_file(charsets, path), 0);
    // Unloading works for tables read from files; a built-in name is refused and its table stays
    // registered.
    EXPECT_LT(unload_charset_file(charsets, "iso8859-1"), 0);
    EXPECT_NE(find_charset(charsets, "iso8859-1"), nullptr);
    EXPECT_EQ(load_charset_file(charsets, path), 0);
}

TEST(Charset, FileParsing) {
    run_charsets charsets;
    // Lines that are not "code value" with a code up to 0xFF and a value up
    // to 0xFFFF are ignored; later lines win; a long line is read in pieces
    // of 1023 characters, so its tail counts as a line of its own.
    std::string content =
        "41 0x0391\n"
        "  0X42\t0x392  \n"
        "0x43 0x10000\n"
        "0x100 0x41\n"
        "44\n"
        "# 45 46\n"
        "46 # 0x47\n"
        "0x47, 0x48\n"
        "-1 0x49\n"
        "+4a 0x4a\n"
        "50 0x100\n"
        "51 0x100\n"
        "60 61\n"
        "60 62\n"
        "61 ffffffffffffffffffff\n" +
        std::string(1023, ' ') + "62 0x263A\n" + "#" + std::string(1022, 'x') + "63 0x63\n";
    // The two long lines trace the split at 1023 characters. The first piece of one is all blanks
    // and gives nothing, then "62 0x263A" is read as a line. The other begins as a comment that
    // fills its piece exactly, so "63 0x63" after it is no longer part of the comment and maps
    // 0x63.
    std::string path = write_file("parsing", content);
    ASSERT_EQ(load_charset_file(charsets, path), 0);
    const charset_table* t = find_charset(charsets, path);
    ASSERT_NE(t, nullptr);
    // Numbers are hexadecimal with or without a 0x or 0X prefix, and a leading plus is accepted,
    // so "+4a 0x4a" maps 0x4A. A value of 0x10000, a missing value, a comma after the code or an
    // overflowing value drops the line, leaving 0. For 0x60 the second line replaces 0x61 with
    // 0x62.
    struct {
        uint8_t code;
        uint16_t value;
    } expected[] = {{0x41, 0x0391}, {0x42, 0x0392}, {0x43, 0},      {0x44, 0},      {0x46, 0},
                    {0x47, 0},      {0x4A, 0x004A}, {0x50, 0x0100}, {0x51, 0x0100}, {0x60, 0x0062},
                    {0x61, 0},      {0x62, 0x263A}, {0x63, 0x0063}, {0x01, 0x0001}, {0x7F, 0x007F}};
    for (const auto& e : expected) EXPECT_EQ(t->to_unicode[e.code], e.value) << int(e.code);
    EXPECT_EQ(t->from_unicode[0x01][0x00], 0x51);  // the higher code wins
    // 0x60 had the value 0x61 until a later line replaced it, so the reverse entry must follow the
    // final values and not keep the overwritten one.
    EXPECT_EQ(t->from_unicode[0x00][0x61], 0);
    EXPECT_EQ(t->from_unicode[0x00][0x62], 0x60);
}

TEST(Charset, FilesThatGiveNoTable) {
    run_charsets charsets;
    EXPECT_LT(load_charset_file(charsets, testing::TempDir() + "charset_test_missing"), 0);
    // None of these gives a single valid pair: nothing at all, only a comment, or lines with a
    // missing value, a code that is not hexadecimal and a code above 0xFF. Such a file is refused
    // instead of yielding a table of control codes alone.
    for (const char* content : {"", "# only a comment\n", "0x41\nzz 41\n0x100 0x41\n"}) {
        std::string path = write_file("empty", content);
        EXPECT_LT(load_charset_file(charsets, path), 0) << content;
        EXPECT_EQ(find_charset(charsets, path), nullptr);
    }
    // The selection offers a file's name to the loader and uses its table.
    std::string path = write_file("selected", "0xE4 0x00E4\n");
    auto [out, status] = select(charsets, nullptr, nullptr, path.c_str(), nullptr);
    EXPECT_EQ(status, -1);
    ASSERT_NE(charsets.hfs_input, nullptr);
    EXPECT_EQ(charsets.hfs_input->charset_name, path);
}

TEST(Charset, RegisterRefusesAbsentAndLinkedTables) {
    run_charsets charsets;
    register_builtin_charsets(charsets);
    // The registry links the object itself, as the pointer comparisons below show, so the table
    // has to outlive its registration.
    static charset_table extra;
    extra.charset_name = "charset-test-extra";
    EXPECT_EQ(register_charset(charsets, nullptr), -EINVAL);
    EXPECT_EQ(register_charset(charsets, const_cast<charset_table*>(find_charset(charsets, "iso8859-1"))),
              -EBUSY);
    charset_table linked;
    // A next pointer that is set is enough for a table to count as linked, even though this one
    // was never registered.
    linked.next = &extra;
    EXPECT_EQ(register_charset(charsets, &linked), -EBUSY);
    EXPECT_EQ(register_charset(charsets, &extra), 0);
    EXPECT_EQ(register_charset(charsets, &extra), -EBUSY);
    EXPECT_EQ(find_charset(charsets, "charset-test-extra"), &extra);
    // A registered name is answered from the registry, so no file of that name is needed.
    EXPECT_EQ(load_charset(charsets, "charset-test-extra"), &extra);
    // This table was registered last and stands at the front of the list. The lookups below reach
    // for the newest and the oldest built-in, which would be lost if the unlinking broke the
    // chain.
    EXPECT_EQ(unregister_charset(charsets, &extra), 0);
    EXPECT_EQ(find_charset(charsets, "charset-test-extra"), nullptr);
    EXPECT_EQ(unregister_charset(charsets, &extra), -EINVAL);
    EXPECT_NE(find_charset(charsets, "cp10081"), nullptr);  // the rest of the list stays linked
    EXPECT_NE(find_charset(charsets, "iso8859-1"), nullptr);
}

// Valid UTF-8 sequences are decoded first, whatever the table; a byte that belongs to none is
// mapped through the table on its own. Characters that are unmapped, control codes or one of * / :
// ; ? and backslash end up as '_'.
TEST(Charset, ToUcs2) {
    run_charsets charsets;
    const charset_table* latin1 = table(charsets, "iso8859-1");
    const charset_table* koi8 = table(charsets, "koi8-r");
    // In the fifth row from the Japanese sample, E6 97 A5 decodes to U+65E5, while the cut-off E6
    // 97 is taken byte by byte as U+00E6 and '_'. F0 9F 98 80 is a valid sequence beyond U+FFFF
    // and gives one '_', but F4 90 80 80 exceeds the Unicode range and gives four characters.
    struct {
        const char* text;
        const charset_table* t;
        std::vector<uint16_t> chars;
    } cases[] = {
        {"\xC3\x9C\x6E\xC3\xAF", latin1, {0x00DC, 0x006E, 0x00EF}},
        {"\xF6", latin1, {0x00F6}},
        {"\xF6", koi8, {0x0416}},
        // Bytes that form no UTF-8 sequence go through the table.
        {"\xE4\x20\x41", latin1, {0x00E4, ' ', 'A'}},
        {"caf\xE9.txt", latin1, {'c', 'a', 'f', 0x00E9, '.', 't', 'x', 't'}},
        {"\xE9t\xE9", latin1, {0x00E9, 't', 0x00E9}},
        {"\xE9t\xE9", koi8, {0x0418, 't', 0x0418}},
        {"\xC0\xAE\xC0\xAE", latin1, {0x00C0, 0x00AE, 0x00C0, 0x00AE}},  // overlong ".."
        {"\xE0\x80\xAE", latin1, {0x00E0, '_', 0x00AE}},                 // overlong "."
        {"\xED\xA0\x80", latin1, {0x00ED, 0x00A0, '_'}},                 // a surrogate
        {"\xC3\xC3\xA9", latin1, {0x00C3, 0x00E9}},
        {"\xE6\x97\xA5\xE6\x97", latin1, {0x65E5, 0x00E6, '_'}},
        {"\xF0\x9F\x98\x80!", latin1, {'_', '!'}},  // beyond U+FFFF
        {"\xF4\x90\x80\x80", latin1, {0x00F4, '_', '_', '_'}},
        {"\xF0\x9F\x98", latin1, {0x00F0, '_', '_'}},
        {"\xEF\xBF\xBD", latin1, {0xFFFD}},
        {"caf\xC3\xA9", utf8_charset(), {'c', 'a', 'f', 0x00E9}},
        {"\x85\xE9", utf8_charset(), {'_', 0x00E9}},
        {"a*b", latin1, {'a', '_', 'b'}},
        {"a\x01z\x7F", latin1, {'a', '_', 'z', '_'}},
        {"/:;?\\", latin1, {'_', '_', '_', '_', '_'}},
        {"\xC3\x80\x2A", latin1, {0x00C0, '_'}},
        {"\xC0\xAA", latin1, {0x00C0, 0x00AA}},
        {"\x85x", latin1, {'_', 'x'}},
        {"\x85x", default_charset(), {0x0085, 'x'}},
        {"ab\xC3", latin1, {'a', 'b', 0x00C3}},
        {"ab\xE4\x41", latin1, {'a', 'b', 0x00E4, 'A'}},
    };
    for (const auto& c : cases) EXPECT_EQ(ucs2(c.text, c.t), c.chars) << c.text;
}

TEST(Charset, ToUcs2Sizes) {
    run_charsets charsets;
    const charset_table* latin1 = table(charsets, "iso8859-1");
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    // Two whole units fit into five bytes. The odd fifth byte is cleared, and the sixth, past the
    // given size, must keep its 0xEE.
    to_ucs2(out, 5, "abc", latin1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{0, 'a', 0, 'b', 0, 0xEE}));
    std::memset(out, 0xEE, sizeof out);
    to_ucs2(out, 0, "abc", latin1);
    EXPECT_EQ(out[0], 0xEE);

    // In place: the text ends at its NUL or at the end of the buffer.
    uint8_t field[12] = {'a', 'b', '*', 0, 'z', 'z'};
    // A null source means that the buffer holds the text as well. Each letter grows to two bytes,
    // so writing the first unit already covers the second letter; the text must be taken out
    // before it is overwritten. The bytes after the NUL must not survive in the result.
    to_ucs2(field, sizeof field, nullptr, latin1);
    EXPECT_EQ(std::vector<uint8_t>(field, field + 12),
              (std::vector<uint8_t>{0, 'a', 0, 'b', 0, '_', 0, 0, 0, 0, 0, 0}));
    uint8_t full[4] = {'w', 'x', 'y', 'z'};
    to_ucs2(full, sizeof full, nullptr, latin1);
    EXPECT_EQ(std::vector<uint8_t>(full, full + 4), (std::vector<uint8_t>{0, 'w', 0, 'x'}));
    // Two bytes become one unit here: C3 9C turns into U+00DC, and two of the four spaces fill the
    // remaining four bytes.
    uint8_t utf8[6] = {0xC3, 0x9C, ' ', ' ', ' ', ' '};
    to_ucs2(utf8, sizeof utf8, nullptr, latin1);
    EXPECT_EQ(std::vector<uint8_t>(utf8, utf8 + 6), (std::vector<uint8_t>{0, 0xDC, 0, ' ', 0, ' '}));
}

TEST(Charset, Ucs2Length) {
    // The settings object is shared with other tests, so the limit is put back at the end. The
    // checks use EXPECT, which lets the test reach that line even after a failure.
    int saved = settings.joliet_name_limit;
    settings.joliet_name_limit = 64;
    // The length is in bytes, two for each unit, and is capped by the limit: 70 letters count as
    // 64 and give 128. No table is passed because a byte outside any sequence makes one unit
    // whichever table maps it. The literal with the final "b" is split because the hex escape
    // would otherwise take in that letter.
    struct {
        std::string name;
        size_t length;
    } cases[] = {
        {std::string(70, 'a'), 128},
        {"\xF6", 2},
        {"a\xC3\x9C"
         "b",
         6},
        {"\xE4\x20\x41", 6},
        {"ab\xC3", 6},
        {"ab\xE4\x41", 8},
        {"\xC0\xAE\xC0\xAE", 8},
        {"\xE6\x97\xA5\xE6\x97", 6},
        {"\xF0\x9F\x98\x80!", 4},
        {"", 0},
        {"\x85\xF6\xFF", 6},
    };
    for (const auto& c : cases) EXPECT_EQ(ucs2_length(settings, c.name.c_str()), c.length) << c.name;
    settings.joliet_name_limit = 103;
    EXPECT_EQ(ucs2_length(settings, std::string(300, 'a').c_str()), 206u);
    settings.joliet_name_limit = saved;
}

}  // namespace

// The type/creator mapping file, the magic-file rules and the order between
// them, on small files written by the tests.
#include "apple/mapping.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "apple/magic/magic.h"
#include "base/diag.h"

namespace {

namespace fs = std::filesystem;

// Checks how a file's name and its first bytes turn into a type and creator pair. The fixture
// gives a test its own directory under /tmp, where file() writes small maps, magic files and
// samples; the tests load them into a type_creator_map and compare what lookup() returns through
// codes(). The last two tests feed text straight to magic_rules and match bytes held in memory. A
// type_creator_map remembers where its last search ended, so the order of lookups on one object is
// part of what is tested.
class Mapping : public testing::Test {
  protected:
    fs::path dir;
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/quarrow-map-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        // Fatal messages start with this name, and the tests compare them whole.
        set_program_name("quarrow");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string file(const std::string& name, const std::string& text) {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the caller hands the path to a loader.
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    }
    // Gives the type first, while a map line has the creator first: 'CWIE' 'TEXT' in the map reads
    // back as "TEXT/CWIE". Both arrays are read as C strings, so they must end in a null.
    static std::string codes(const type_creator& tc) {
        return std::string(tc.type.data()) + "/" + tc.creator.data();
    }
};

TEST_F(Mapping, ExtensionsDefaultsAndBadLines) {
    std::string map = file("map",
                           "# comment\n"
                           "   \n"
                           ".gif Raw '8BIM' 'GIFf' Photoshop\n"
                           ".three words only\n"
                           ".c Ascii 'CWIE' 'TEXT' C source\n"
                           "* Raw 'ttxt' 'BINA' first default\n"
                           "* Raw 'MACS' 'DATA' the default\n");
    type_creator_map m;
    testing::internal::CaptureStderr();
    m.load_map(map);
    std::string err = testing::internal::GetCapturedStderr();
    // The whole of stderr is compared: the comment and the blank line pass silently, and the line
    // with too few fields gives one notice without stopping the load.
    EXPECT_EQ(err, "error scanning afpfile " + map + " - continuing");
    // The .gif and .c lines count; the two "*" lines set the default instead, the second replacing
    // the first, hence DATA/MACS below.
    EXPECT_EQ(m.size(), 2u);
    // "/none" is no sample file and no magic is loaded, so the name alone decides. Letter case is
    // ignored.
    EXPECT_EQ(codes(m.lookup("x.GIF", "/none")), "GIFf/8BIM");
    EXPECT_EQ(codes(m.lookup("main.c", "/none")), "TEXT/CWIE");
    EXPECT_EQ(codes(m.lookup("c", "/none")), "DATA/MACS");  // the name must hold the extension
    EXPECT_EQ(codes(m.lookup("README", "/none")), "DATA/MACS");
}

TEST_F(Mapping, SearchesStartWhereTheLastOneEnded) {
    std::string map =
        file("map", ".gz Raw 'Gzip' 'Gzip' gzip\n.tar.gz Raw 'TARF' 'TARF' tar\n.z Raw 'ZZZZ' 'ZZZZ' z\n");
    type_creator_map m;
    m.load_map(map);
    // List order beats length: .gz at index 0 also ends this name, so the longer .tar.gz at index
    // 1 is not reached.
    EXPECT_EQ(codes(m.lookup("a.tar.gz", "/none")), "Gzip/Gzip");
    EXPECT_EQ(m.cursor(), 0u);
    std::string map2 = file("map2", ".tar.gz Raw 'TARF' 'TARF' tar\n.gz Raw 'Gzip' 'Gzip' gzip\n");
    type_creator_map fresh;
    fresh.load_map(map2);
    EXPECT_EQ(codes(fresh.lookup("a.tar.gz", "/none")), "TARF/TARF");
    // After a lookup that ended on .gz, the same name finds .gz first.
    type_creator_map n;
    n.load_map(map2);
    // Starting at 0, .tar.gz fails and .gz at index 1 hits; the cursor stays there, and the next
    // search begins at 1.
    EXPECT_EQ(codes(n.lookup("only.gz", "/none")), "Gzip/Gzip");
    EXPECT_EQ(n.cursor(), 1u);
    EXPECT_EQ(codes(n.lookup("a.tar.gz", "/none")), "Gzip/Gzip");
    // This map has no "*" line, so the built-in default answers.
    EXPECT_EQ(codes(n.lookup("plain", "/none")), "TEXT/unix");
    EXPECT_EQ(n.cursor(), 1u);  // a miss goes all the way round
    // A miss that goes round does not disturb the next hit.
    EXPECT_EQ(codes(n.lookup("b.tar.gz", "/none")), "Gzip/Gzip");
}

TEST_F(Mapping, UnopenableFilesEndTheRun) {
    type_creator_map m;
    testing::internal::CaptureStderr();
    EXPECT_THROW(m.load_map((dir / "missing").string()), fatal_exit);
    EXPECT_THROW(m.load_magic((dir / "missing").string()), fatal_exit);
    // A magic file that opens but holds an unknown test type ends the run with the same message as
    // a missing one.
    EXPECT_THROW(m.load_magic(file("bad", "0 quad 1 eight bytes\n")), fatal_exit);
    std::string err = testing::internal::GetCapturedStderr();
    // None of the three messages ends in a newline, so they run together in the captured text.
    EXPECT_EQ(err,
              "quarrow: unable to open mapping filequarrow: unable to open magic filequarrow: unable to open "
              "magic file");
}

TEST_F(Mapping, MagicFirstOrExtensionsFirst) {
    std::string map = file("map", ".gif Raw '8BIM' 'GIFf' Photoshop\n");
    // The description carries the codes, creator first: "ogle GIFm" gives type GIFm and creator
    // ogle.
    std::string magic = file("magic", "0 string GIF8 ogle GIFm\n0 string PK zip\n");
    std::string gif = file("x.gif", "GIF89a....");
    std::string other = file("pic.dat", "GIF87a....");
    std::string zip = file("z.dat", "PK\3\4");
    for (bool magic_first : {false, true}) {
        // A new map for both orders, so that no cursor is carried from one to the other.
        type_creator_map m;
        m.load_magic(magic);
        m.load_map(map);
        m.set_magic_first(magic_first);
        // Both sources know this file and disagree, so the answer shows which was asked first. For
        // pic.dat no extension fits, and magic decides in either order.
        EXPECT_EQ(codes(m.lookup("x.gif", gif)), magic_first ? "GIFm/ogle" : "GIFf/8BIM");
        EXPECT_EQ(codes(m.lookup("pic.dat", other)), "GIFm/ogle");
        // A description without two words leaves the default.
        EXPECT_EQ(codes(m.lookup("z.dat", zip)), "TEXT/unix");
    }
}

// A magic file of every test type and relation, with continuation lines that
// must never decide, matched against files made here.
TEST_F(Mapping, MagicRulesOfEveryType) {
    // The first rule that matches wins, so the order of these lines matters. The expected values
    // for short, long and date assume a little-endian host.
    const char* rules =
        "# every type, mask and relation\n"
        "\n"
        "0\tstring\t\\x7fELF\tELF object\n"
        ">4\tbyte\t1\t32-bit\n"
        ">>(0x18.l+4)\tlelong\tx\tcontinued, never tried\n"
        ">&2\tbyte\t2\trelative, never tried\n"
        "0\tbelong\t0xCAFEBABE\tJava class\n"
        "0\tbeshort\t0xFFD8\tJPEG image\n"
        "0\tleshort\t0x5A4D\tDOS executable\n"
        "0\tlelong\t0x464C457F\tnot reached: the string rule wins\n"
        "0\tshort\t0x1234\thost short\n"
        "0\tlong\t0x11223344\thost long\n"
        "4\tbedate\t0x5F5E1000\tbig-endian date\n"
        "4\tledate\t0x5F5E1000\tlittle-endian date\n"
        "4\tdate\t0x01020304\thost date\n"
        "0\tbyte\t0x1F\tgzip-ish\n"
        "0\tubyte\t>0xF0\tabove F0 unsigned\n"
        "0\tbyte\t<-0x50\tbelow -0x50 signed\n"
        "0\tbelong&0xFFFF0000\t0x12340000\tmasked belong\n"
        "0\tbyte&0x0F\t=0x0A\tmasked byte\n"
        "0\tbelong\t&0x80000001\tall bits set\n"
        "0\tstring\t%!PS\tPostScript\n"
        "0\tstring\t\\101\\102C\toctal ABC\n"
        "0\tstring\tline\\nbreak\tnever: data is cut at the newline\n"
        "0\tstring\t>y\tafter y\n"
        "8\tbelong\t!0\tsomething at 8\n"
        "0\tbelong\t^0x40000000\tnot all bits\n"
        "0\tstring\tspaced\t\\bno space\n";
    magic_rules m;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(m.parse(rules));
    testing::internal::GetCapturedStderr();
    // The comment and the empty line add no rule.
    EXPECT_EQ(m.rules().size(), 26u);
    EXPECT_EQ(m.rules()[1].level, 1);
    EXPECT_TRUE(m.rules()[2].indirect);
    // From (0x18.l+4): the part after the plus sign.
    EXPECT_EQ(m.rules()[2].indirect_addend, 4);
    EXPECT_EQ(m.rules()[2].level, 2);
    EXPECT_TRUE(m.rules()[3].relative);
    // The leading \b of the description becomes this flag and is removed from the text.
    EXPECT_TRUE(m.rules().back().no_space);
    EXPECT_EQ(m.rules().back().description, "no space");

    // Builds the data byte by byte, since a plain literal turned into a string would stop at its
    // first null.
    auto bytes = [](std::initializer_list<int> b) {
        std::string s;
        for (int c : b) s.push_back(char(c));
        return s;
    };
    // The data is chosen to slip past the earlier rules. 0xF5 is 245 unsigned, above 240, while
    // 0x90 is -112 signed, below -80. "All bits set" starts with 0xC0, which is -64; 0x80 would be
    // -128 and fall to the signed rule first. 0x2A masked with 0x0F leaves 0x0A. 0x61 has the 0x40
    // bit that 0x21 lacks, so the last numeric rule refuses it and nothing matches.
    const struct {
        std::string data;
        const char* description;  // nullptr: none
    } cases[] = {
        {bytes({0x7F, 'E', 'L', 'F', 1, 1}), "ELF object"},
        {bytes({0xCA, 0xFE, 0xBA, 0xBE}), "Java class"},
        {bytes({0xFF, 0xD8, 0xFF, 0xE0}), "JPEG image"},
        {"MZ\x90", "DOS executable"},
        {bytes({0x34, 0x12, 0, 0}), "host short"},
        {bytes({0x44, 0x33, 0x22, 0x11}), "host long"},
        {bytes({0x21, 0, 0, 0, 0x5F, 0x5E, 0x10, 0x00}), "big-endian date"},
        {bytes({0x21, 0, 0, 0, 0x00, 0x10, 0x5E, 0x5F}), "little-endian date"},
        {bytes({0x21, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}), "host date"},
        {bytes({0x1F, 0x8B}), "gzip-ish"},
        {bytes({0xF5}), "above F0 unsigned"},
        {bytes({0x90}), "below -0x50 signed"},
        {bytes({0x12, 0x34, 0x56, 0x78}), "masked belong"},
        {bytes({0x2A}), "masked byte"},
        {bytes({0xC0, 0, 0, 0x01}), "all bits set"},
        {bytes({0x21, 0, 0, 0}), "not all bits"},
        {bytes({0x61, 0, 0, 0}), nullptr},
        {"%!PS-Adobe", "PostScript"},
        {"ABCD", "octal ABC"},
        {"{", "after y"},
        {"line\nbreak", "something at 8"},
        {std::string("\x41\x41\x41\x41\x40\0\0\0\0\0\0\1", 12), "something at 8"},
        {"spaced", "no space"},
    };
    for (const auto& c : cases) {
        std::string data = c.data;
        // The closing null is counted in the size given to match().
        data.push_back('\0');
        auto got = m.match(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        if (c.description) {
            ASSERT_TRUE(got) << c.description;
            EXPECT_EQ(*got, c.description);
        } else {
            EXPECT_FALSE(got) << *got;
        }
    }
}

TEST_F(Mapping, MagicLinesThatAreRefusedOrCut) {
    // One bad line refuses the whole text, even after a good one. The last case has a valid size
    // letter, but an indirect offset is refused on a line without ">".
    for (const char* bad :
         {"0 quad 1 x\n", "0 byte 1 ok\n0 bytes 1 no\n", ">(4.q) byte 1 x\n", "(4.l) byte 1 x\n"}) {
        magic_rules m;
        EXPECT_FALSE(m.parse(bad)) << bad;
    }
    magic_rules m;
    testing::internal::CaptureStderr();
    // Too long a string is no error: the value is cut from 40 to 31 characters, the notice quotes
    // the line from the value on, and the description is still found after the full word.
    ASSERT_TRUE(m.parse("0 string " + std::string(40, 'a') + " long\n0 string x\n"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "String too long: " + std::string(40, 'a') + " long\n");
    EXPECT_EQ(m.rules()[0].string_value, std::string(31, 'a'));
    EXPECT_EQ(m.rules()[0].description, "long");
    // A string value of just "x" matches anything, with its notice.
    testing::internal::CaptureStderr();
    const uint8_t data[] = {'b', 0};
    // The first rule wants a run of a's and fails on "b"; the second matches.
    auto got = m.match(data, sizeof data);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "BOINK");
    ASSERT_TRUE(got);
    // A match with no description is an empty string, distinct from the empty optional that means
    // no match.
    EXPECT_EQ(*got, "");
    std::string long_description(80, 'd');
    ASSERT_TRUE(m.parse("0 byte x " + long_description + "\n"));
    // Descriptions are cut as well, here from 80 characters to 49.
    EXPECT_EQ(m.rules().back().description.size(), 49u);
}

}  // namespace

// Apple AA entries in written images: the program is run with -apple on a
// small tree and every directory record is read back with the image reader;
// each record of an Apple file (its data entry and its associated resource
// fork) carries the type, creator and Finder flags, and nothing else does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apple_fixtures.h"
#include "format/iso_reader.h"
#include "format/susp.h"

namespace {

namespace fs = std::filesystem;
using namespace apple_fixture;

// One directory record as the tests compare it, with its bytes copied out so that it outlives the
// image buffer. An empty aa means that the record has no AA entry at all.
struct seen_record {
    bool associated = false;
    std::optional<std::string> aa;  // type, creator, flags: 10 bytes
    std::string data;
};

// Each test fills src, calls image_records with the options to try and compares the records that
// come back. The image and the captured error text lie in dir beside src, not inside it, so a
// second run in the same test does not pick up the output of the first.
class AppleImage : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/quarrow-appleiso-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        src = dir / "src";
        fs::create_directory(src);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The root's records by Rock Ridge name (several for a file with a fork).
    std::multimap<std::string, seen_record> image_records(const std::string& options) {
        fs::path iso = dir / "out.iso";
        // The shell splits options at its spaces and does the 2> redirection. The text collected
        // in dir/err is what VerboseRunsShowEachFilesAppleData reads afterwards; each run
        // overwrites it.
        std::string cmd = std::string(QUARROW_BINARY) + " -quiet " + options + " -o " + iso.string() + " " +
                          src.string() + " 2>" + (dir / "err").string();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream in(iso, std::ios::binary);
        std::vector<uint8_t> image(std::istreambuf_iterator<char>(in), {});
        iso9660::span_source source(image);
        iso9660::reader reader(source);
        std::multimap<std::string, seen_record> out;
        auto set = reader.volume_descriptors();
        if (!set) {
            // The ASSERT macros need a function that returns void, so here a failure is recorded
            // by hand and the still empty map goes back to the test.
            ADD_FAILURE() << set.error();
            return out;
        }
        auto records = reader.directory(iso9660::root_entry(set->primary));
        if (!records) {
            ADD_FAILURE() << records.error();
            return out;
        }
        for (const iso9660::directory_entry& r : *records) {
            if (r.is_dot() || r.is_dotdot()) continue;
            // The skip is worked out from each record's own system use bytes, so the same loop
            // reads images made with and without -XA.
            auto su = reader.system_use(r, static_cast<uint32_t>(xa_record_skip(r.system_use)));
            EXPECT_TRUE(su) << su.error();
            seen_record s;
            s.associated = r.header.has(iso9660::file_flag::associated_file);
            std::string name = r.file_id;
            if (su) {
                std::string rr;
                for (const iso9660::su_entry& e : su->entries) {
                    // A Rock Ridge name may be spread over several NM entries, so the pieces are
                    // joined. Five bytes precede each piece: signature (2), length, version and
                    // flags.
                    if (e.signature == "NM") rr.append(e.bytes.begin() + 5, e.bytes.end());
                    if (e.signature == "AA") {
                        // Four header bytes (signature, length, version) and ten of type, creator
                        // and flags make 14; byte 3 is the version.
                        EXPECT_EQ(e.bytes.size(), 14u);
                        EXPECT_EQ(e.bytes[3], 2);
                        s.aa = std::string(e.bytes.begin() + 4, e.bytes.end());
                    }
                }
                // Without NM entries the ISO file identifier stays the key, which is why the test
                // without -R looks for DOC.;1.
                if (!rr.empty()) name = rr;
            }
            if (!r.is_directory()) {
                auto bytes = reader.extent_bytes(r.extent(), r.size());
                if (bytes) s.data.assign(bytes->begin(), bytes->end());
            }
            out.emplace(name, s);
        }
        return out;
    }

    fs::path dir, src;
};

// Builds the ten bytes expected in an AA entry, flags high byte first: 0x2400 ends the string with
// 0x24 0x00. Type and creator must have four characters each for the length to come out right.
std::string aa_of(const std::string& type, const std::string& creator, uint16_t flags) {
    return type + creator + char(flags >> 8) + char(flags & 0xFF);
}

TEST_F(AppleImage, EveryRecordOfAnAppleFileCarriesItsAaEntry) {
    mac_file f;
    write(src / "doc", f.data);
    write(src / "._doc", apple_double(f));
    write(src / "mb.bin", macbinary(f));
    write(src / "notes.txt", "plain text\n");
    fs::create_directory(src / "folder");
    fs::create_symlink("notes.txt", src / "link");
    for (const char* options : {"-apple -R -probe", "-apple -R -J -probe -hfs-type TYPE -hfs-creator CREA"}) {
        SCOPED_TRACE(options);
        bool own_defaults = std::strstr(options, "TYPE") != nullptr;
        auto records = image_records(options);
        // The fixture's flags are 0x2500; without -icon-position the 0x0100 bit is cleared, which
        // leaves 0x2400.
        const std::string apple_aa = aa_of("APPL", "ttxt", 0x2400);
        for (const char* name : {"doc", "mb.bin"}) {
            ASSERT_EQ(records.count(name), 2u) << name;
            auto [first, last] = records.equal_range(name);
            int forks = 0;
            for (auto it = first; it != last; ++it) {
                ASSERT_TRUE(it->second.aa) << name;
                EXPECT_EQ(*it->second.aa, apple_aa) << name;
                forks += it->second.associated;
                EXPECT_EQ(it->second.data, it->second.associated ? f.rsrc : f.data) << name;
            }
            // Two data records would also pass the count of 2 and the comparisons in the loop;
            // only this sum shows that one of the pair is the fork.
            EXPECT_EQ(forks, 1) << name;
        }
        ASSERT_EQ(records.count("notes.txt"), 1u);
        const seen_record& plain = records.find("notes.txt")->second;
        ASSERT_TRUE(plain.aa);
        // A file without Macintosh data still gets an AA entry, filled from the defaults: TEXT and
        // unix, or the codes given in the second option string.
        EXPECT_EQ(*plain.aa, own_defaults ? aa_of("TYPE", "CREA", 0) : aa_of("TEXT", "unix", 0));
        EXPECT_FALSE(records.find("folder")->second.aa);
        EXPECT_FALSE(records.find("link")->second.aa);
        EXPECT_EQ(records.count("._doc"), 0u);
    }
}

TEST_F(AppleImage, XaRecordsLeadTheAaEntry) {
    mac_file f;
    write(src / "doc", f.data);
    write(src / "._doc", apple_double(f));
    // There is no -R here, so names come from the ISO identifiers, and the AA entry has to be
    // found behind the XA data.
    auto records = image_records("-apple -XA -osx-double");
    ASSERT_EQ(records.count("DOC.;1"), 2u);
    for (auto [it, last] = records.equal_range("DOC.;1"); it != last; ++it) {
        ASSERT_TRUE(it->second.aa);
        EXPECT_EQ(*it->second.aa, aa_of("APPL", "ttxt", 0x2400));
    }
}

TEST_F(AppleImage, VerboseRunsShowEachFilesAppleData) {
    mac_file f;
    write(src / "doc", f.data);
    write(src / "._doc", apple_double(f));
    write(src / "bad", "x");
    // Five bytes cannot hold an AppleDouble header. The run must warn about the file and still end
    // with status 0, which image_records checks.
    write(src / "._bad", "short");
    image_records("-v -v -v -apple -R -osx-double");
    std::ifstream in(dir / "err");
    std::string err(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(err.find("Name: " + (src / "doc").string() +
                       "\n\tFile type: MacOS X AppleDouble\n\tHFS Name: Foo Mac\n\tISO Name: DOC.;1\n"
                       "\tCREATOR: ttxt\n\tTYPE:\tAPPL\n"),
              std::string::npos)
        << err;
    EXPECT_NE(
        err.find("warning: " + (src / "bad").string() + " doesn't appear to be a MacOS X AppleDouble file\n"),
        std::string::npos)
        << err;
}

TEST_F(AppleImage, MapAndMagicFilesInCommandLineOrder) {
    // In both files the creator stands before the type, while aa_of takes the type first.
    write(dir / "map", ".gif Raw '8BIM' 'GIFf' Photoshop\n");
    write(dir / "magic", "0\tstring\tGIF8\togle GIFm\n");
    write(src / "x.gif", "GIF89a");
    write(src / "y.dat", "GIF87a");
    write(src / "z.txt", "text");
    const std::string map = (dir / "map").string(), magic = (dir / "magic").string();
    // -map after -magic asks the magic file first; otherwise the extensions
    // come first and magic only where none matches.
    for (bool magic_first : {false, true}) {
        std::string options = magic_first ? "-apple -R -magic " + magic + " -map " + map
                                          : "-apple -R -map " + map + " -magic " + magic;
        SCOPED_TRACE(options);
        auto records = image_records(options);
        ASSERT_TRUE(records.find("x.gif")->second.aa);
        // x.gif matches both the .gif extension and the GIF8 magic, so its codes show which file
        // was asked first.
        EXPECT_EQ(*records.find("x.gif")->second.aa,
                  magic_first ? aa_of("GIFm", "ogle", 0) : aa_of("GIFf", "8BIM", 0));
        // The map has no .dat line, so the magic file decides in either order; z.txt matches
        // neither and falls back to the defaults.
        EXPECT_EQ(*records.find("y.dat")->second.aa, aa_of("GIFm", "ogle", 0));
        EXPECT_EQ(*records.find("z.txt")->second.aa, aa_of("TEXT", "unix", 0));
    }
}

}  // namespace

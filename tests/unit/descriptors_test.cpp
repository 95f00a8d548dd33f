// Volume descriptors, their dates and the version block, checked in the
// bytes they produce.
#include "image/descriptors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/iso_bytes.h"
#include "base/iso_date.h"
#include "base/settings.h"
#include "boot/context.h"
#include "driver/options.h"
#include "image/dirtree.h"
#include "image/output.h"
#include "test_settings.h"
#include "tree/complete.h"
#include "tree/context.h"
#include "tree/node.h"
#include "tree/scan.h"
#include "tree/status.h"

namespace {

// The explicit length keeps NUL bytes and trailing blanks in the result, so padding can be
// compared too.
std::string text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Switches the local time zone for the test's lifetime.
struct zone_guard {
    explicit zone_guard(const char* tz) {
        const char* old = getenv("TZ");
        had = old != nullptr;
        // The value is copied at once, because the setenv below may invalidate the pointer that
        // getenv returned.
        if (had) saved = old;
        setenv("TZ", tz, 1);
        // Makes the C library take up the new TZ value now; not every conversion function rereads
        // it by itself.
        tzset();
    }
    // An unset TZ is told apart from an empty one: had records which it was, so a variable that
    // did not exist is removed again.
    ~zone_guard() {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had = false;
    std::string saved;
};

// The context is built on the shared settings object, so a test may change settings after SetUp
// and still have the change seen when it fills a descriptor. The extents and sizes set here differ
// from one another, so a value that lands in the wrong field shows up.
class DescriptorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings = run_settings{};
        ctx = std::make_unique<boot_context>(settings);
        ctx->root_dir = new_dir_node(*ctx, nullptr, "");
        ctx->root_dir->extent = 23;
        // Two dot records of 34 bytes. The root record in the descriptor is expected to round this
        // up to one sector, 2048.
        ctx->root_dir->size = 68;
        ctx->image_extent = 200;
        ctx->new_session_sector = 0;
        ctx->path_table_size = 10;
        ctx->path_table_l_location = 19;
        ctx->path_table_m_location = 21;
    }
    // The settings outlive the test, so changes made by one test must not reach the next.
    void TearDown() override {
        settings = run_settings{};
        ctx->path_table_size = 0;
    }
    // Runs finalize before the fill, the same order the image test keeps before it emits. The
    // fixed default time makes the date fields predictable.
    iso_primary_descriptor filled(time_t t = 1700000000) {
        primary_descriptor_fragment.finalize(*ctx);
        iso_primary_descriptor pvd;
        fill_primary_descriptor(*ctx, pvd, t);
        return pvd;
    }
    std::unique_ptr<boot_context> ctx;
};

// Views the structure as raw bytes, so the checks cover the field offsets and byte orders and not
// just the member values.
TEST_F(DescriptorTest, PrimaryDescriptorFieldsByDefault) {
    // The volume dates are expected in local time; fixing the zone keeps their digits the same on
    // any machine.
    zone_guard tz("UTC");
    iso_primary_descriptor pvd = filled();
    const uint8_t* s = reinterpret_cast<const uint8_t*>(&pvd);
    EXPECT_EQ(s[0], 1);
    EXPECT_EQ(text(s + 1, 5), "CD001");
    EXPECT_EQ(s[6], 1);
    EXPECT_EQ(text(s + 8, 32), "LINUX" + std::string(27, ' '));
    EXPECT_EQ(text(s + 40, 32), "CDROM" + std::string(27, ' '));
    EXPECT_EQ(iso_get_lsb32(s + 80), 200u);
    EXPECT_EQ(iso_get_msb32(s + 84), 200u);
    // The 16-bit number 1 stored twice, low byte first and then high byte first: 01 00, 00 01.
    const uint8_t both_one[4] = {1, 0, 0, 1};
    EXPECT_EQ(0, memcmp(s + 120, both_one, 4));
    EXPECT_EQ(0, memcmp(s + 124, both_one, 4));
    // The sector size 2048 is 0x0800, so it reads 00 08 in little-endian order and 08 00 in
    // big-endian order.
    const uint8_t block[4] = {0x00, 0x08, 0x08, 0x00};
    EXPECT_EQ(0, memcmp(s + 128, block, 4));
    EXPECT_EQ(iso_get_lsb32(s + 132), 10u);
    EXPECT_EQ(iso_get_msb32(s + 136), 10u);
    EXPECT_EQ(iso_get_lsb32(s + 140), 19u);
    // The locations of the optional second L and M tables stay zero.
    EXPECT_EQ(iso_get_lsb32(s + 144), 0u);
    EXPECT_EQ(iso_get_msb32(s + 148), 21u);
    EXPECT_EQ(iso_get_msb32(s + 152), 0u);
    // Root record: length 34, extent, size in whole sectors, directory, one 0x00 name byte.
    EXPECT_EQ(s[156], 34);
    EXPECT_EQ(iso_get_both32(s + 156 + 2), 23u);
    EXPECT_EQ(iso_get_msb32(s + 156 + 6), 23u);
    EXPECT_EQ(iso_get_both32(s + 156 + 10), 2048u);
    // The fixture attaches no scanned entry to the root, so its record is expected to bear the
    // fallback date.
    uint8_t made_up[7];
    iso_date7(made_up, fallback_status(*ctx).st_mtime, date_zone::local);
    EXPECT_EQ(0, memcmp(s + 156 + 18, made_up, 7));
    EXPECT_EQ(s[156 + 25], 2);
    EXPECT_EQ(0, memcmp(s + 156 + 28, both_one, 4));
    EXPECT_EQ(s[156 + 32], 1);
    EXPECT_EQ(s[156 + 33], 0);
    EXPECT_EQ(text(s + 190, 128), std::string(128, ' '));
    EXPECT_EQ(text(s + 574, 128).substr(0, strlen(default_application_id)), default_application_id);
    EXPECT_EQ(text(s + 702, 37), std::string(37, ' '));
    // 2023-11-14 22:13:20 UTC.
    EXPECT_EQ(text(s + 813, 16), "2023111422132000");
    // The creation date is repeated as modification and effective date. The expiration date
    // between them is unset: sixteen '0' characters and a zero offset byte.
    EXPECT_EQ(0, memcmp(s + 813, s + 830, 17));
    EXPECT_EQ(0, memcmp(s + 813, s + 864, 17));
    EXPECT_EQ(text(s + 847, 17), std::string(16, '0') + std::string(1, '\0'));
    EXPECT_EQ(s[881], 1);
    EXPECT_EQ(text(s + 883, 512), std::string(512, ' '));
    EXPECT_EQ(std::vector<uint8_t>(s + 1395, s + 2048), std::vector<uint8_t>(653, 0));
}

// Overlong texts are cut at the field width, 40 characters to 32 and 50 to 37, and the bytes next
// to them are checked for spill.
TEST_F(DescriptorTest, TextsAreCutAtTheirFieldAndXaSignsTheApplicationUse) {
    settings.volume_id = std::string(40, 'V');
    settings.publisher = "ACME";
    settings.copyright_file = std::string(50, 'C');
    // An application id without a value gives a blank field, not the default text.
    settings.application_id.reset();
    settings.xa_records = 1;
    iso_primary_descriptor pvd = filled();
    const uint8_t* s = reinterpret_cast<const uint8_t*>(&pvd);
    EXPECT_EQ(text(s + 40, 32), std::string(32, 'V'));
    EXPECT_EQ(text(s + 72, 8), std::string(8, '\0'));
    EXPECT_EQ(text(s + 318, 128), "ACME" + std::string(124, ' '));
    EXPECT_EQ(text(s + 574, 128), std::string(128, ' '));
    EXPECT_EQ(text(s + 702, 37), std::string(37, 'C'));
    EXPECT_EQ(text(s + 739, 37), std::string(37, ' '));
    EXPECT_EQ(text(s + 883, 141), std::string(141, ' '));
    // The signature sits 141 bytes into the application use field, 883 + 141 = 1024. Its 8
    // characters and 18 zero bytes end at 1050, and blanks run from there to 1395.
    EXPECT_EQ(text(s + 1024, 8), "CD-XA001");
    EXPECT_EQ(text(s + 1032, 18), std::string(18, '\0'));
    EXPECT_EQ(text(s + 1050, 1395 - 1050), std::string(1395 - 1050, ' '));
}

// The offset byte counts quarter hours east of UTC, while a POSIX TZ string counts hours west. So
// "UTC-1" gives 4, "EST5" gives -20 and "IST-5:30" gives 22.
TEST_F(DescriptorTest, LongDatesCarryTheZoneOffsetAcrossDayAndYear) {
    struct date_case {
        const char* tz;
        date_zone zone;
        time_t t;
        const char* digits;
        int offset;
        const char* calendar;
    };
    const date_case cases[] = {
        // 2027-01-01 00:00 UTC
        {"UTC", date_zone::local, 1798761600, "2027010100000000", 0, "Fri Jan  1 00:00:00 2027\n"},
        // 23:30 UTC the day before
        {"UTC-1", date_zone::local, 1798759800, "2027010100300000", 4, "Fri Jan  1 00:30:00 2027\n"},
        // 02:00 UTC on New Year's Day
        {"EST5", date_zone::local, 1798768800, "2026123121000000", -20, "Thu Dec 31 21:00:00 2026\n"},
        // a half-hour zone
        {"IST-5:30", date_zone::local, 1700000000, "2023111503432000", 22, "Wed Nov 15 03:43:20 2023\n"},
        {"<-0930>9:30", date_zone::local, 1700000000, "2023111412432000", -38, "Tue Nov 14 12:43:20 2023\n"},
        // Reproducible dates ignore the local zone.
        {"EST5", date_zone::utc, 1798768800, "2027010102000000", 0, "Fri Jan  1 02:00:00 2027\n"},
        {"IST-5:30", date_zone::utc, 1700000000, "2023111422132000", 0, "Tue Nov 14 22:13:20 2023\n"},
    };
    for (const auto& c : cases) {
        zone_guard tz(c.tz);
        uint8_t d[17];
        iso_long_date(d, c.t, c.zone);
        EXPECT_EQ(text(d, 16), c.digits) << c.tz;
        // The offset is signed but kept in an unsigned byte, so it must be cast back before
        // negative zones compare equal.
        EXPECT_EQ(static_cast<int8_t>(d[16]), c.offset) << c.tz;
        uint8_t d7[7];
        iso_date7(d7, c.t, c.zone);
        EXPECT_EQ(static_cast<int8_t>(d7[6]), c.offset) << c.tz;
        // Joins the binary hour and minute into one number to match the digits: 03:43 gives 3 *
        // 100 + 43 = 343, as does "0343".
        EXPECT_EQ(d7[3] * 100 + d7[4], std::stoi(std::string(c.digits + 8, 4))) << c.tz;
        EXPECT_EQ(calendar_text(c.t, c.zone), c.calendar) << c.tz;
    }
}

TEST_F(DescriptorTest, EnhancedDescriptorChangesOnlyTypeAndVersions) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quarrow_desc_XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    settings.output_name = (dir / "vd.img").string();
    // This is only the sector counter; the file itself still begins with the first descriptor.
    // Three descriptors of one sector take the counter from 16 to 19.
    ctx->written_extent = 16;
    {
        image_output out;
        open_image_output(settings, out);
        primary_descriptor_fragment.finalize(*ctx);
        // The primary descriptor goes out first, as the enhanced one is expected to repeat its
        // bytes apart from the type and two version bytes.
        primary_descriptor_fragment.emit(*ctx, out);
        enhanced_descriptor_fragment.emit(*ctx, out);
        end_descriptor_fragment.emit(*ctx, out);
        close_image_output(out);
    }
    EXPECT_EQ(ctx->written_extent, 19u);
    // No time is passed to the emit calls, unlike in filled(), so the context must have taken a
    // stamp of its own.
    EXPECT_NE(run_time_stamp(*ctx), 0);
    std::ifstream in(dir / "vd.img", std::ios::binary);
    std::vector<uint8_t> img{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove_all(dir);
    ASSERT_EQ(img.size(), 3u * 2048);
    const uint8_t* pvd = &img[0];
    const uint8_t* evd = &img[2048];
    EXPECT_EQ(evd[0], 2);
    EXPECT_EQ(evd[6], 2);
    EXPECT_EQ(evd[881], 2);
    for (size_t i = 0; i < 2048; ++i)
        if (i != 0 && i != 6 && i != 881) {
            ASSERT_EQ(pvd[i], evd[i]) << "byte " << i;
        }
    const uint8_t* term = &img[4096];
    EXPECT_EQ(term[0], 255);
    EXPECT_EQ(text(term + 1, 5), "CD001");
    EXPECT_EQ(term[6], 1);
    EXPECT_EQ(std::vector<uint8_t>(term + 7, term + 2048), std::vector<uint8_t>(2041, 0));
    // The kept buffer stays the primary one, for a Joliet descriptor that follows.
    EXPECT_EQ(primary_descriptor(*ctx).version, 1);
    EXPECT_EQ(primary_descriptor(*ctx).file_structure_version, 1);
    EXPECT_EQ(primary_descriptor(*ctx).type, iso9660::volume_descriptor_type::primary);
}

// What precedes the last name becomes "...", and a trailing slash belongs to that name. Hence
// "tree/" has nothing to shorten, while "/tree" does.
TEST_F(DescriptorTest, ShortPathForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"tree", "tree"},
        {"/home/user/cd/tree", ".../tree"},
        {"/home/user/cd/tree/", ".../tree/"},
        {"tree/", "tree/"},
        {"a/b", ".../b"},
        {"/tree", ".../tree"},
        {"/", ".../"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(short_path_form(in), out) << in;
}

// Returns the recorded command line after the program name. The arguments are taken by value
// because argv needs writable characters, and they stay alive until the block is built.
// first_pathspec is the index in args of the first path argument.
std::string version_tail(image_context& ctx, std::vector<std::string> args, int first_pathspec) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    set_version_args(ctx, version_name, static_cast<int>(argv.size()), argv.data(), first_pathspec);
    std::vector<uint8_t> block = build_version_block(ctx, 1700000000);
    EXPECT_EQ(block.size(), 2048u);
    EXPECT_EQ(text(block.data(), 4), "QRW ");
    EXPECT_EQ(block[2047], 0);
    // The text starts after the 4-byte mark and the 25 characters of the date. The zero expected
    // in byte 2047 ends the string within the block.
    std::string after(reinterpret_cast<const char*>(&block[29]));
    EXPECT_EQ(after.substr(0, strlen(version_name)), version_name);
    return after.substr(strlen(version_name));
}

TEST_F(DescriptorTest, VersionBlockRecordsTheCommandLine) {
    zone_guard tz("UTC");
    std::vector<uint8_t> block = build_version_block(*ctx, 1700000000);
    EXPECT_EQ(text(&block[4], 25), "Tue Nov 14 22:13:20 2023\n");

    const std::vector<std::string> line = {"quarrow", "-o", "out.iso", "-V", "LABEL", "/home/user/cd"};
    EXPECT_EQ(version_tail(*ctx, line, 5), " -o out.iso -V LABEL .../cd");
    // With debug_trace set, paths are recorded in full.
    settings.debug_trace = true;
    EXPECT_EQ(version_tail(*ctx, line, 5), " -o out.iso -V LABEL /home/user/cd");
    settings.debug_trace = false;

    // Option values that are absolute paths are shortened too.
    EXPECT_EQ(version_tail(*ctx, {"quarrow", "-o", "/tmp/x/out.iso", "d"}, 3), " -o .../out.iso d");

    settings.graft_points = true;
    // With graft points, the name before the equals sign is kept and the path after it shortened.
    // An escaped equals sign does not split the argument, so "/a\=b/c" is shortened as one path,
    // and an empty name is dropped together with its sign.
    EXPECT_EQ(
        version_tail(*ctx, {"quarrow", "-graft-points", "docs=/home/user/docs", "/a\\=b/c", "=/x/y"}, 2),
        " -graft-points docs=.../docs .../c .../y");
}

TEST_F(DescriptorTest, VersionBlockKeepsOnlyArgumentsThatFitWhole) {
    std::vector<std::string> line = {"quarrow"};
    // Neighbouring arguments use different letters, so the last one kept can be identified: the
    // 19th has i = 18. With 31 as the first path index, none of them counts as a path.
    for (int i = 0; i < 30; ++i) line.push_back(std::string(99, 'a' + i % 26));
    std::string tail = version_tail(*ctx, line, 31);
    // 29 + 21 characters of header; each argument takes 100. 19 fit, the 20th would pass 2047.
    EXPECT_EQ(tail.size(), 19u * 100);
    EXPECT_EQ(tail.substr(tail.size() - 99), std::string(99, 'a' + 18));
}

}  // namespace

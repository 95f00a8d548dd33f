// Runs of the program with SOURCE_DATE_EPOCH set, read back through the ISO
// 9660 reader: every date the run makes up is that instant in UTC, whatever
// the local zone, file times keep their own instant, and a value the run
// cannot use ends it before any image is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "format/iso_reader.h"
#include "program_run.h"

namespace {

namespace fs = std::filesystem;

// 2023-11-14 22:13:20 UTC and the seven-byte form of it (ECMA-119 9.1.5).
constexpr const char* instant = "1700000000";
const std::vector<uint8_t> instant_date = {123, 11, 14, 22, 13, 20, 0};
// 2020-02-02 02:02:02 UTC, the time of every source object.
constexpr time_t file_time = 1580608922;
const std::vector<uint8_t> file_date = {120, 2, 2, 2, 2, 2, 0};

// Sets an environment variable for the test's lifetime (the program run
// inherits it).
struct env_guard {
    env_guard(const char* name, const char* value) : name(name) {
        if (const char* old = getenv(name)) saved = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~env_guard() {
        if (saved)
            setenv(name, saved->c_str(), 1);
        else
            unsetenv(name);
    }
    const char* name;
    std::optional<std::string> saved;
};

struct dated_record {
    std::vector<uint8_t> date;
    std::vector<std::vector<uint8_t>> tf_dates;  // modify, access, attributes
};

class Reproducible : public testing::Test {
  protected:
    void SetUp() override {
        fs::path deep = dir / "src";
        for (int i = 1; i <= 9; ++i) deep /= "d" + std::to_string(i);
        fs::create_directories(deep);
        fs::create_directories(dir / "src" / "boot");
        fs::create_directories(dir / "src" / "docs");
        std::ofstream(deep / "leaf") << "deep";
        std::ofstream(dir / "src" / "boot" / "boot.img") << std::string(2048, 'B');
        std::ofstream(dir / "src" / "docs" / "a.txt") << "a";
        std::ofstream(dir / "src" / "top.txt") << "top";
        const struct timespec times[2] = {{file_time, 0}, {file_time, 0}};
        for (const auto& e : fs::recursive_directory_iterator(dir / "src"))
            utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
        utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0);
    }

    // Every record of the ISO 9660 tree by path ("/" for the root's own).
    std::map<std::string, dated_record> records(const iso9660::reader& r, const iso9660::directory_entry& d,
                                                const std::string& path, uint32_t skip) {
        std::map<std::string, dated_record> all;
        auto list = r.directory(d);
        EXPECT_TRUE(list) << list.error();
        if (!list) return all;
        for (const auto& e : *list) {
            std::string name = e.is_dot() ? "." : e.is_dotdot() ? ".." : e.file_id;
            dated_record rec;
            rec.date.assign(e.header.recording_date, e.header.recording_date + 7);
            auto su = r.system_use(e, skip);
            EXPECT_TRUE(su) << su.error();
            if (su) {
                if (const iso9660::su_entry* tf = su->find("TF"))
                    for (size_t at = 5; at + 7 <= tf->bytes.size(); at += 7)
                        rec.tf_dates.emplace_back(tf->bytes.begin() + at, tf->bytes.begin() + at + 7);
            }
            all[path + name] = rec;
            if (e.is_directory() && !e.is_dot() && !e.is_dotdot())
                all.merge(records(r, e, path + name + "/", skip));
        }
        return all;
    }

    test_support::scratch_dir scratch{"repro"};
    const fs::path& dir = scratch.path();
};

TEST_F(Reproducible, MadeUpDatesAreTheInstantInUtcAndFileTimesStay) {
    env_guard epoch("SOURCE_DATE_EPOCH", instant);
    env_guard zone("TZ", "EST5");
    auto run = test_support::run_program(
        dir, {"-R", "-J", "-T", "-graft-points", "-b", "boot/boot.img", "-c", "boot/boot.cat",
              "-no-emul-boot", "-o", "cd.iso", "src", "made/up/=src/docs"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string bytes = test_support::read_whole_file(dir / "cd.iso");
    iso9660::span_source source({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    iso9660::reader r(source);
    auto set = r.volume_descriptors();
    ASSERT_TRUE(set) << set.error();

    // Creation, modification and effective dates: the instant, offset 0.
    const iso9660::volume_descriptor& pvd = set->primary;
    for (const uint8_t* date : {pvd.creation_date, pvd.modification_date, pvd.effective_date}) {
        EXPECT_EQ(std::string(date, date + 16), "2023111422132000");
        EXPECT_EQ(date[16], 0);
    }
    ASSERT_TRUE(set->joliet);
    EXPECT_EQ(0, std::memcmp(set->joliet->creation_date, pvd.creation_date, 17));
    // The version block (the sector after the terminator) dates the run alike.
    const uint32_t version_block = set->descriptors.back().sector + 1;
    EXPECT_EQ(bytes.substr(size_t(version_block) * 2048, 29), "QRW Tue Nov 14 22:13:20 2023\n");

    iso9660::directory_entry root = iso9660::root_entry(pvd);
    EXPECT_EQ(std::vector<uint8_t>(root.header.recording_date, root.header.recording_date + 7), instant_date);
    auto root_list = r.directory(root);
    ASSERT_TRUE(root_list && !root_list->empty());
    std::map<std::string, dated_record> all =
        records(r, root, "/", r.susp_skip(root_list->front()).value_or(0));

    const char* made_up[] = {"/TRANS.TBL;1",     "/MADE",      "/MADE/.",
                             "/MADE/UP",         "/MADE/UP/.", "/MADE/UP/TRANS.TBL;1",
                             "/BOOT/BOOT.CAT;1", "/RR_MOVED",  "/RR_MOVED/."};
    for (const char* path : made_up) {
        ASSERT_TRUE(all.count(path)) << path;
        EXPECT_EQ(all[path].date, instant_date) << path;
    }
    for (const char* path : {"/TOP.TXT;1", "/BOOT/BOOT.IMG;1", "/DOCS", "/MADE/UP/A.TXT;1", "/RR_MOVED/D8"}) {
        ASSERT_TRUE(all.count(path)) << path;
        EXPECT_EQ(all[path].date, file_date) << path;
    }
    // Every record shows one of the two instants, and its Rock Ridge access
    // and change times are its modification time: nothing of the reading or
    // copying of the tree.
    for (const auto& [path, rec] : all) {
        EXPECT_TRUE(rec.date == instant_date || rec.date == file_date) << path;
        ASSERT_EQ(rec.tf_dates.size(), 3u) << path;
        EXPECT_TRUE(rec.tf_dates[0] == instant_date || rec.tf_dates[0] == file_date) << path;
        for (const auto& d : rec.tf_dates) EXPECT_EQ(d, rec.tf_dates[0]) << path;
    }
    EXPECT_EQ(all["/TOP.TXT;1"].tf_dates[0], file_date);
    EXPECT_EQ(all["/BOOT/BOOT.CAT;1"].tf_dates[0], instant_date);
}

TEST_F(Reproducible, UnusableValuesEndTheRunBeforeTheImage) {
    for (const char* value :
         {"", "-1", "+5", " 1", "17e8", "1700000000.5", "5869584000", "99999999999999999999"}) {
        env_guard epoch("SOURCE_DATE_EPOCH", value);
        auto run = test_support::run_program(dir, {"-R", "-o", "cd.iso", "src"});
        EXPECT_EQ(run.status, 1) << '"' << value << '"';
        EXPECT_NE(run.err.find("SOURCE_DATE_EPOCH"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir / "cd.iso")) << '"' << value << '"';
    }
}

}  // namespace

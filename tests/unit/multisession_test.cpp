// The import of a previous session, read from an image held in memory: the
// merge with a new tree (old extents kept, changed files written anew, a
// directory that is now a file), names from Rock Ridge, translation tables
// and ISO 9660, relocated directories, and damaged images, each ending the
// run with a message that names the old directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "format/iso_reader.h"
#include "image/context.h"
#include "multisession/session.h"
#include "program_run.h"
#include "test_settings.h"
#include "tree/node.h"
#include "tree/scan.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t sector = 2048;

// The previous session in memory; like the file reader, a read past the end
// fails the run. It tells its size only when asked to.
class memory_source : public sector_source {
  public:
    memory_source(const std::vector<uint8_t>& bytes, bool tell_size) : bytes_(bytes), tell_size_(tell_size) {}
    void read_sectors(uint64_t first, std::span<uint8_t> out) override {
        if (first * sector + out.size() > bytes_.size()) fatal(-1, "Read error on old image\n");
        std::memcpy(out.data(), bytes_.data() + first * sector, out.size());
    }
    std::optional<uint64_t> sector_count() const override {
        return tell_size_ ? std::optional<uint64_t>(bytes_.size() / sector) : std::nullopt;
    }
    bool reads_again_cheaply() const override { return true; }

  private:
    const std::vector<uint8_t>& bytes_;
    bool tell_size_;
};

class Import : public testing::Test {
  protected:
    void SetUp() override {
        settings = run_settings{};
        fs::create_directory(src);
    }
    void TearDown() override { settings = run_settings{}; }

    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // The first session, made by the program from src with these options.
    void make_old(std::vector<std::string> options) {
        options.insert(options.begin(), "-quiet");
        options.insert(options.end(), {"-o", "old.iso", "src"});
        test_support::program_result r = test_support::run_program(dir, options);
        ASSERT_EQ(r.status, 0) << r.err;
        std::ifstream in(dir / "old.iso", std::ios::binary);
        old.assign(std::istreambuf_iterator<char>(in), {});
        old_sectors = static_cast<uint32_t>(old.size() / sector);
    }

    // Imports the old session into a new tree scanned from `tree` (none: an
    // empty root, as -check-session has); the status is 0 or the fatal one.
    int import(const fs::path* tree = nullptr, bool tell_size = true) {
        session = "0," + std::to_string(old_sectors);
        settings.session_params = session;
        settings.merge_image = "old.iso";
        ctx = std::make_unique<image_context>(settings);
        ctx->root_dir = create_root_dir(*ctx, new_detached_item(*ctx));
        ms = std::make_unique<multisession_state>();
        ms->source = std::make_unique<memory_source>(old, tell_size);
        ms->max_depth = max_depth;
        if (piece_bytes) ms->directory_piece_bytes = piece_bytes;
        testing::internal::CaptureStderr();
        int status = 0;
        try {
            if (tree) graft_dir(*ctx, tree->string(), false);
            read_session_numbers(*ctx, *ms);
            read_previous_root(*ctx, *ms);
            merge_previous_session(*ctx, *ms);
        } catch (const fatal_exit& e) {
            status = e.status;
        }
        err = testing::internal::GetCapturedStderr();
        return status;
    }

    dir_item* find(const std::string& path) { return search_tree_file(ctx->root_dir, path); }
    static uint32_t extent(const dir_item* item) { return item->iso_record.header.extent_location.get(); }

    // The byte offset in the old image of the record at an ISO 9660 path
    // ("D/A.TXT;1"), for damaging it.
    size_t record_offset(const std::string& path) {
        iso9660::span_source image(old);
        iso9660::reader r(image);
        auto set = r.volume_descriptors();
        EXPECT_TRUE(set) << set.error();
        iso9660::directory_entry dir = iso9660::root_entry(set->primary);
        std::string rest = path;
        for (;;) {
            std::string part = rest.substr(0, rest.find('/'));
            auto list = r.directory(dir);
            EXPECT_TRUE(list) << list.error();
            const iso9660::directory_entry* hit = nullptr;
            for (const auto& e : *list)
                if (e.file_id == part) hit = &e;
            if (!hit) {
                ADD_FAILURE() << "no record " << path;
                return 0;
            }
            if (part.size() == rest.size()) return size_t{dir.extent()} * sector + hit->offset;
            dir = *hit;
            rest = rest.substr(part.size() + 1);
        }
    }

    test_support::scratch_dir scratch{"import"};
    const fs::path& dir = scratch.path();
    const fs::path src = dir / "src";
    std::vector<uint8_t> old;
    uint32_t old_sectors = 0;
    uint32_t max_depth = 2048;
    size_t piece_bytes = 0;  // the import's own when 0
    std::string session, err;
    std::unique_ptr<image_context> ctx;
    std::unique_ptr<multisession_state> ms;
};

TEST_F(Import, UnchangedFilesKeepTheirExtentsAndEverythingElseIsNewOrCarriedOver) {
    write(src / "same.txt", "same");
    write(src / "grows.txt", "short");
    write(src / "gone.txt", "only in the old session");
    write(src / "d" / "in.txt", "inside");
    write(src / "d" / "old_only" / "deep.txt", "deep");
    write(src / "was_dir" / "inner.txt", "inner");
    make_old({"-R"});
    write(src / "grows.txt", "much longer now");
    fs::remove(src / "gone.txt");
    fs::remove_all(src / "was_dir");
    fs::remove_all(src / "d" / "old_only");
    write(src / "was_dir", "a file now");
    write(src / "new.txt", "new");

    ASSERT_EQ(import(&src), 0) << err;
    EXPECT_NE(err.find("Rock Ridge signatures found\n"), std::string::npos) << err;
    for (const char* kept : {"same.txt", "d/in.txt"}) {
        dir_item* item = find(kept);
        ASSERT_TRUE(item) << kept;
        EXPECT_GT(extent(item), 16u) << kept;
        EXPECT_LT(extent(item), old_sectors) << kept;
        EXPECT_TRUE(item->item_flags & ITEM_REUSE_PREV) << kept;
    }
    // Written anew: placed later, from extent 0.
    for (const char* fresh : {"grows.txt", "new.txt", "was_dir"}) {
        ASSERT_TRUE(find(fresh)) << fresh;
        EXPECT_EQ(extent(find(fresh)), 0u) << fresh;
    }
    EXPECT_FALSE(find("was_dir")->is_directory_record());
    EXPECT_EQ(find("was_dir/inner.txt"), nullptr);
    // Only in the old session: its name, extent and Rock Ridge bytes.
    dir_item* gone = find("gone.txt");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->device, IDENT_PREV_SESSION);
    EXPECT_TRUE(gone->name_from_rr);
    EXPECT_EQ(gone->data_size, 23);
    EXPECT_FALSE(gone->su_data.empty());
    // An adopted directory is found by path, its files too.
    dir_item* deep = find("d/old_only/deep.txt");
    ASSERT_TRUE(deep);
    EXPECT_NE(extent(deep), 0u);
    EXPECT_NE(err.find("merge 3 d/old_only\n"), std::string::npos) << err;
}

TEST_F(Import, NamesComeFromRockRidgeTranslationTablesOrIsoNames) {
    const std::string long_name(180, 'n');
    write(src / (long_name + ".txt"), "long");
    write(src / "Mixed Case.txt", "mixed");
    write(src / "sub" / "x.txt", "x");

    // Rock Ridge: a name this long needs a continuation area for its NM.
    make_old({"-R"});
    ASSERT_EQ(import(), 0) << err;
    EXPECT_TRUE(find(long_name + ".txt"));
    EXPECT_TRUE(find("Mixed Case.txt"));

    // A translation table names the entries of its directory; its line is kept.
    make_old({"-T"});
    ASSERT_EQ(import(), 0) << err;
    dir_item* mixed = find("Mixed Case.txt");
    ASSERT_TRUE(mixed) << err;
    EXPECT_EQ(mixed->table_line(), "F\tMixed Case.txt\n");
    EXPECT_FALSE(mixed->name_from_rr);
    EXPECT_TRUE(find("sub/x.txt"));
    EXPECT_EQ(err.find("Warning: Neither"), std::string::npos);

    // Neither: the ISO 9660 names without their version, and the warning once.
    make_old({});
    ASSERT_EQ(import(), 0) << err;
    EXPECT_TRUE(find("MIXED_CA.TXT")) << err;
    EXPECT_TRUE(find("SUB/X.TXT"));
    const std::string warning =
        "Warning: Neither Rock Ridge (-R) nor TRANS.TBL (-T) \nname translations were found on previous "
        "session.\nISO (8.3) file names have been used instead.\n";
    size_t first = err.find(warning);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << err;
    EXPECT_NE(err.find("NO Rock Ridge present\nDisabling Rock Ridge / XA / AA\n"), std::string::npos) << err;
}

TEST_F(Import, DetectionDecidesWhetherRockRidgeIsRead) {
    write(src / "a.txt", "a");
    make_old({"-XA"});
    ASSERT_EQ(import(), 0) << err;
    EXPECT_NE(err.find("XA signatures found\nNO Rock Ridge present\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Disabling"), std::string::npos) << err;
    ASSERT_TRUE(find("A.TXT"));
    EXPECT_FALSE(find("A.TXT")->su_data.empty());

    settings.no_rr = true;
    make_old({"-R"});
    ASSERT_EQ(import(), 0) << err;
    EXPECT_NE(err.find("Disabling Rock Ridge / XA / AA\n"), std::string::npos) << err;
    ASSERT_TRUE(find("A.TXT"));
    EXPECT_TRUE(find("A.TXT")->su_data.empty());
    settings.no_rr = false;

    // Rock Ridge entries without the SP that announces them: ignored, unless
    // -force-rr.
    write(src / "Long Name.txt", "l");
    make_old({"-R"});
    size_t root_dot = size_t{iso_get_lsb32(&old[16 * sector + 158])} * sector;
    size_t sp = std::string(reinterpret_cast<const char*>(&old[root_dot]), old[root_dot]).find("SP\x07");
    ASSERT_NE(sp, std::string::npos);
    old[root_dot + sp] = 'X';
    ASSERT_EQ(import(), 0) << err;
    EXPECT_NE(
        err.find("Bad Rock Ridge signatures found (SU record missing)\nDisabling Rock Ridge / XA / AA\n"),
        std::string::npos)
        << err;
    EXPECT_TRUE(find("LONG_NAM.TXT"));
    settings.force_rr = true;
    ASSERT_EQ(import(), 0) << err;
    EXPECT_EQ(err.find("Disabling"), std::string::npos) << err;
    EXPECT_TRUE(find("Long Name.txt"));
}

TEST_F(Import, RelocatedDirectoriesArePairedWithTheirPlaceholders) {
    write(src / "1/2/3/4/5/6/7/8/9/leaf.txt", "leaf");
    make_old({"-R"});
    ASSERT_EQ(import(), 0) << err;
    // Without one of its own, the new session takes the old relocation
    // directory, and links its directories as it links its own: the one at
    // depth 8 ("8") with the placeholder left in "7".
    ASSERT_TRUE(ctx->reloc_dir);
    EXPECT_EQ(ctx->reloc_dir->leaf_name, "rr_moved");
    EXPECT_TRUE(ctx->reloc_dir->dir_state & DIR_NO_JOLIET);
    dir_item* placeholder = find("1/2/3/4/5/6/7/8");
    ASSERT_TRUE(placeholder);
    EXPECT_FALSE(placeholder->is_directory_record());
    EXPECT_TRUE(placeholder->item_flags & ITEM_RELOC_PLACEHOLDER);
    dir_item* moved = find("rr_moved/8");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->moved_from(), placeholder);
    EXPECT_EQ(moved->parent_dir, placeholder->parent_dir);
    EXPECT_TRUE(find("rr_moved/8/9/leaf.txt"));
    EXPECT_TRUE(ms->relocations.empty());
}

// Two relocated directories of one name, in both sessions: each old one
// merges into the new one that stands in its place, found through the
// placeholders, not by name in the relocation directory.
TEST_F(Import, RelocatedDirectoriesOfOneNameMergeThroughTheirPlaceholders) {
    for (const char* branch : {"a", "b"})
        write(src / branch / "2/3/4/5/6/7/x" / (branch + std::string("_old")), "o");
    make_old({"-R"});
    for (const char* branch : {"a", "b"})
        write(src / branch / "2/3/4/5/6/7/x" / (branch + std::string("_new")), "n");
    settings.rock_ridge = true;
    ASSERT_EQ(import(&src), 0) << err;
    ASSERT_TRUE(ctx->reloc_dir);
    for (std::string branch : {"a", "b"}) {
        dir_item* placeholder = find(branch + "/2/3/4/5/6/7/x");
        ASSERT_TRUE(placeholder) << branch;
        ASSERT_TRUE(placeholder->item_flags & ITEM_RELOC_PLACEHOLDER) << branch;
        dir_node* moved = nullptr;
        for (dir_node* k = ctx->reloc_dir->first_child; k; k = k->next_sibling)
            if (k->self_item && k->self_item->moved_from() == placeholder) moved = k;
        ASSERT_TRUE(moved) << branch;
        std::vector<std::string> names;
        for (dir_item* e = moved->entries; e; e = e->next)
            if (e->name != "." && e->name != "..") names.push_back(e->name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{branch + "_new", branch + "_old"})) << branch;
    }
    // The old relocated directories are not carried over beside them.
    size_t children = 0;
    for (dir_node* k = ctx->reloc_dir->first_child; k; k = k->next_sibling) ++children;
    EXPECT_EQ(children, 2u);
}

// Each damage ends the run with a message naming the old directory, never
// with a crash, a loop or an image pointing at missing data.
TEST_F(Import, DamagedPreviousSessionsEndTheRunNamingTheDirectory) {
    write(src / "a.txt", "a");
    write(src / "d" / "b.txt", "b");
    write(src / "d" / "e" / "c.txt", "c");
    write(src / (std::string(200, 'l') + ".txt"), "long");
    // A directory of several sectors, to be read a sector at a time too.
    for (int i = 0; i < 60; ++i) write(src / "many" / ("file-with-a-longer-name-" + std::to_string(i)), "m");
    make_old({"-R"});
    const std::vector<uint8_t> good = old;
    auto set32 = [&](size_t at, uint32_t value) { iso_put_both32(&old[at], value); };
    auto record = [&](const std::string& path) { return record_offset(path); };
    auto extent_of = [&](const std::string& path) { return iso_get_lsb32(&good[record(path) + 2]); };
    const uint32_t root_extent = iso_get_lsb32(&good[16 * sector + 158]);
    // The first CE entry of a record of the root (the long name's).
    auto ce_entry = [&]() -> size_t {
        iso9660::span_source image(good);
        iso9660::reader r(image);
        auto root = r.directory(iso9660::root_entry(r.volume_descriptors()->primary));
        for (const auto& e : *root) {
            if (e.is_dot()) continue;
            size_t at =
                size_t{root_extent} * sector + e.offset + iso9660::system_use_offset(e.header.file_id_length);
            for (size_t k = 0; k + 4 <= e.system_use.size() && e.system_use[k + 2] != 0;
                 k += e.system_use[k + 2])
                if (e.system_use[k] == 'C' && e.system_use[k + 1] == 'E') return at + k;
        }
        ADD_FAILURE() << "no CE entry";
        return 0;
    };
    struct damage {
        const char* what;
        std::function<void()> apply;
        std::string message;
    } cases[] = {
        {"a directory pointing at its own directory", [&] { set32(record("D/E") + 2, extent_of("D")); },
         "'/d/e' is damaged: it shares sectors with directory '/d'"},
        {"a directory pointing at an ancestor", [&] { set32(record("D/E") + 2, root_extent); },
         "'/d/e' is damaged: it shares sectors with directory '/'"},
        {"a directory past the medium's end", [&] { set32(record("D") + 2, old_sectors + 5); },
         "'/d' is damaged: its sectors"},
        {"a file with data but no extent", [&] { set32(record("D/B.TXT;1") + 2, 0); },
         "'/d' is damaged: file 'b.txt' has data but no extent"},
        {"a file longer than the medium", [&] { set32(record("D/B.TXT;1") + 10, 0x7FFFFFF0); },
         "'/d' is damaged: file 'b.txt' has data up to sector"},
        {"a CE area outside its sector", [&] { set32(ce_entry() + 12, 2040); },
         "'/' is damaged: a CE entry names bytes outside sector"},
        {"a CE area leading to itself",
         [&] {
             size_t ce = ce_entry();
             uint32_t block = iso_get_lsb32(&good[ce + 4]), offset = iso_get_lsb32(&good[ce + 12]);
             // The continuation area's own first entry becomes a CE back to it.
             size_t area = size_t{block} * sector + offset;
             std::memcpy(&old[area], &good[ce], 28);
         },
         "'/' is damaged: an entry has more than 32 continuation areas"},
        {"a record running past its directory", [&] { set32(record("D") + 10, 60); },
         "'/d' is damaged: directory record overruns the directory at byte 0"},
        {"a name longer than its record", [&] { old[record("D/B.TXT;1") + 32] = 120; },
         "'/d' is damaged: file identifier overruns its directory record"},
        {"a Rock Ridge name with a slash",
         [&] {
             size_t at = record("D/B.TXT;1");
             std::string su(reinterpret_cast<const char*>(&good[at]), good[at]);
             size_t nm = su.find("NM");
             ASSERT_NE(nm, std::string::npos);
             old[at + nm + 5] = '/';
         },
         "'/d' is damaged: an entry has the Rock Ridge name '/.txt'"},
    };
    for (const damage& c : cases) {
        old = good;
        c.apply();
        EXPECT_EQ(import(), 255) << c.what << ": " << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find("Cannot merge previous session.\n"), std::string::npos) << c.what << ": " << err;
        // Directories read a sector at a time end the same way.
        const std::string whole = err;
        piece_bytes = sector;
        EXPECT_EQ(import(), 255) << c.what;
        EXPECT_EQ(err, whole) << c.what;
        piece_bytes = 0;
    }

    // Damage in a later sector of a directory read in pieces is named at
    // its offset in the directory, and a sector that does not read ends the
    // run before a bad record of an earlier one is reported, as when the
    // directory is read whole.
    const size_t many = size_t{extent_of("MANY")} * sector;
    const uint32_t many_size = iso_get_lsb32(&good[record("MANY") + 10]);
    ASSERT_GT(many_size, 2 * sector);
    struct piece_case {
        const char* what;
        std::function<void()> apply;
        bool tell_size;
        std::string message;
    } piece_cases[] = {
        {"a record crossing the end of the second sector",
         [&] {
             // The last record of the second sector runs two bytes past its end.
             size_t last = many + sector, end = many + 2 * sector;
             while (last + good[last] < end && good[last + good[last]] != 0) last += good[last];
             old[last] = static_cast<uint8_t>(end - last + 2);
         },
         true, "'/many' is damaged: directory record crosses a sector end at byte "},
        {"a bad first record and the sectors after it past the medium",
         [&] {
             // The directory starts in the image's last sector, with a record too short.
             set32(record("MANY") + 2, old_sectors - 1);
             old[old.size() - sector] = 20;
         },
         false, "Read error on old image\n"},
    };
    for (const piece_case& c : piece_cases) {
        old = good;
        c.apply();
        std::string whole;
        for (size_t piece : {size_t{0}, sector, 2 * sector}) {
            piece_bytes = piece;
            EXPECT_EQ(import(nullptr, c.tell_size), 255) << c.what << " " << piece;
            EXPECT_NE(err.find(c.message), std::string::npos) << c.what << " " << piece << ": " << err;
            if (piece == 0) whole = err;
            EXPECT_EQ(err, whole) << c.what << " " << piece;
        }
        piece_bytes = 0;
    }

    // Deeper than the limit.
    old = good;
    max_depth = 1;
    EXPECT_EQ(import(), 255);
    EXPECT_NE(err.find("'/d/e' is damaged: it lies deeper than any directory tree can"), std::string::npos)
        << err;
    max_depth = 2048;

    // Old data the medium lacks, where neither the medium nor the old
    // descriptor tells: the one read at the end of the data fails.
    old = good;
    set32(16 * sector + 80, old_sectors + 2000);
    set32(record("D/B.TXT;1") + 2, old_sectors + 10);
    old_sectors += 1000;
    EXPECT_EQ(import(nullptr, false), 255);
    EXPECT_NE(err.find("Read error on old image\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Previous session file '/d/b.txt' has data beyond the end of 'old.iso'.\n"),
              std::string::npos)
        << err;
    old_sectors -= 1000;

    // Old data where the new session starts.
    old = good;
    old_sectors = 20;
    EXPECT_EQ(import(), 255);
    EXPECT_NE(err.find(", where the new session starts at 20"), std::string::npos) << err;
}

}  // namespace

namespace {

// -check-session reads the session from sector 0 without -C, reports every
// old name the current rules map otherwise, writes nothing and ends 0.
TEST_F(Import, CheckSessionReportsNamesTheCurrentRulesChange) {
    write(src / "a_rather_long_name.text", "x");
    write(src / "fine.txt", "y");
    make_old({"-l"});
    test_support::program_result r = test_support::run_program(dir, {"-check-session", "old.iso"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string prog = std::string(QUARROW_BINARY) + ": ";
    EXPECT_NE(r.err.find(prog + "Old session has illegal name 'A_RATHER_LONG_NAME.TEXT' length 23\n" + prog +
                         "New session will use    name 'A_RATHER.TEX;1'\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("'FINE.TXT'"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // The image went to /dev/null: the directory holds what it held.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string()[0] != '.') names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"old.iso", "src"}));
}

}  // namespace

namespace {

// The image of a session that starts at sector `start`, seen at its absolute
// sectors: nothing lies below the start.
class offset_source : public iso9660::image_source {
  public:
    offset_source(const std::vector<uint8_t>& bytes, uint64_t start) : bytes_(bytes), base_(start * sector) {}
    uint64_t size() const override { return base_ + bytes_.size(); }
    bool read(uint64_t offset, void* out, size_t length) const override {
        if (offset < base_ || offset - base_ + length > bytes_.size()) return false;
        std::memcpy(out, bytes_.data() + (offset - base_), length);
        return true;
    }

  private:
    const std::vector<uint8_t>& bytes_;
    uint64_t base_;
};

// -C 0,12345: every sector address in the image, read field by field, lies
// in the new session; the image file holds only its sectors.
TEST_F(Import, SessionStartOffsetsEveryAddressInTheImage) {
    constexpr uint32_t start = 12345;
    write(src / "a.txt", "a");
    write(src / std::string(220, 'q'), "a long name with a continuation area");
    write(src / "boot" / "boot.img", std::string(4096, '\x90'));
    write(src / "1/2/3/4/5/6/7/8/9/deep.txt", "deep");
    test_support::program_result r =
        test_support::run_program(dir, {"-quiet", "-R", "-J", "-C", "0,12345", "-b", "boot/boot.img",
                                        "-no-emul-boot", "-boot-info-table", "-o", "off.iso", "src"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(dir / "off.iso", std::ios::binary);
    std::vector<uint8_t> image{std::istreambuf_iterator<char>(in), {}};
    offset_source source(image, start);
    iso9660::reader reader(source, start);
    auto set = reader.volume_descriptors();
    ASSERT_TRUE(set) << set.error();
    const uint64_t end = start + image.size() / sector;
    EXPECT_EQ(set->primary.volume_space_size.get(), end);
    auto inside = [&](uint64_t first, uint64_t bytes) {
        return first >= start && first + (bytes + 2047) / 2048 <= end;
    };

    for (const iso9660::volume_descriptor* d : {&set->primary, &*set->joliet}) {
        for (auto [at, type] : {std::pair{d->type_l_path_table.get(), iso9660::path_table_type::l},
                                {d->type_m_path_table.get(), iso9660::path_table_type::m}}) {
            auto table = reader.path_table(at, d->path_table_size.get(), type);
            ASSERT_TRUE(table) << table.error();
            for (const auto& p : *table) EXPECT_TRUE(inside(p.extent, 1)) << p.dir_id << " at " << p.extent;
        }
        // Every directory and file, every continuation area.
        std::vector<iso9660::directory_entry> pending{iso9660::root_entry(*d)};
        size_t records = 0;
        while (!pending.empty()) {
            iso9660::directory_entry dir_record = pending.back();
            pending.pop_back();
            auto list = reader.directory(dir_record);
            ASSERT_TRUE(list) << list.error();
            for (const auto& e : *list) {
                ++records;
                if (e.size() > 0) {
                    EXPECT_TRUE(inside(e.extent(), e.size())) << e.file_id << " at " << e.extent();
                }
                if (d == &set->primary) {
                    auto su = reader.system_use(e);
                    ASSERT_TRUE(su) << su.error();
                    for (const auto& area : su->areas) EXPECT_TRUE(inside(area.block, 1)) << e.file_id;
                    for (const char* link : {"CL", "PL"})
                        if (const iso9660::su_entry* l = su->find(link)) {
                            EXPECT_TRUE(inside(iso_get_lsb32(&l->bytes[4]), 1))
                                << link << " of " << e.file_id;
                        }
                }
                if (e.is_directory() && !e.is_dot() && !e.is_dotdot()) pending.push_back(e);
            }
        }
        EXPECT_GT(records, 20u);
    }

    // El Torito: the catalog, its entry's image and the boot information
    // table written into the image's copy.
    ASSERT_TRUE(set->boot_catalog);
    EXPECT_TRUE(inside(*set->boot_catalog, 1));
    auto catalog = reader.extent_bytes(*set->boot_catalog, 64);
    ASSERT_TRUE(catalog) << catalog.error();
    uint32_t load = iso_get_lsb32(&(*catalog)[32 + 8]);
    EXPECT_TRUE(inside(load, 4096));
    auto boot = reader.extent_bytes(load, 64);
    ASSERT_TRUE(boot) << boot.error();
    EXPECT_EQ(iso_get_lsb32(&(*boot)[8]), start + 16);  // the primary descriptor
    EXPECT_EQ(iso_get_lsb32(&(*boot)[12]), load);       // the boot image itself
    EXPECT_EQ(iso_get_lsb32(&(*boot)[16]), 4096u);
}

}  // namespace

// DVD-Video layout: the title-set information computed from IFO files written
// here (consistent discs, the gaps players expect, every refusal and its
// messages, hostile numbers), the pad of each file, the placement weights,
// and the pads and the failure as the file-data placement uses them.
#include "udf/dvd_layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "driver/run_context.h"
#include "image/filedata.h"
#include "image_state.h"
#include "tree/node.h"

namespace fs = std::filesystem;

namespace {

// The numbers of one IFO file; sizes are in sectors.
struct ifo_fields {
    // Sector numbers inside a file or set count from 0, so the defaults agree: six sectors are
    // numbers 0 to 5, and info_last is 5.
    uint32_t sectors = 6;
    // Number of the last sector of the whole manager or title set, counted from its own start; the
    // length is one more.
    uint32_t last = 0;
    uint32_t info_last = 5;
    // 0 stands for no menu, as in the title sets of the default disc.
    uint32_t menu_start = 0;
    uint32_t title_start = 0;            // title sets
    uint32_t title_sets = 0;             // manager
    std::vector<uint32_t> title_starts;  // manager, from a table at sector 1
    const char* identifier = nullptr;    // default: the kind's own
};

ifo_fields title_set(uint32_t sectors, uint32_t last, uint32_t info_last, uint32_t menu_start,
                     uint32_t title_start) {
    ifo_fields f;
    f.sectors = sectors;
    f.last = last;
    f.info_last = info_last;
    f.menu_start = menu_start;
    f.title_start = title_start;
    return f;
}

ifo_fields manager(uint32_t sectors, uint32_t last, uint32_t info_last, uint32_t menu_start, uint32_t sets,
                   std::vector<uint32_t> starts) {
    ifo_fields f = title_set(sectors, last, info_last, menu_start, 0);
    f.title_sets = sets;
    f.title_starts = std::move(starts);
    return f;
}

// A disc as dvdauthor lays one out: a manager with a 166-sector menu and two
// title sets of 314 and 480 title sectors, every file exactly in its place.
struct disc {
    // The manager takes 6 + 166 + 6 = 178 sectors, so its last is 177 and title set 1 starts at
    // 178. That set takes 6 + 314 + 6 = 326, last 325, so set 2 starts at 178 + 326 = 504. A test
    // that changes one of these numbers has to change those that depend on it, unless a mismatch
    // is what it wants.
    ifo_fields vmg = manager(6, 177, 5, 6, 2, {178, 504});
    std::vector<ifo_fields> sets{title_set(6, 325, 5, 0, 6), title_set(6, 491, 5, 0, 6)};
    // Other files of VIDEO_TS by name, with their byte sizes.
    std::map<std::string, uint64_t> files{{"VIDEO_TS.VOB", 166 * 2048}, {"VIDEO_TS.BUP", 6 * 2048},
                                          {"VTS_01_1.VOB", 314 * 2048}, {"VTS_01_0.BUP", 6 * 2048},
                                          {"VTS_02_1.VOB", 480 * 2048}, {"VTS_02_0.BUP", 6 * 2048}};
};

std::vector<uint8_t> ifo_bytes(const ifo_fields& f, bool manager) {
    // At least one sector is needed, since the header fields below are written up to byte 199
    // without a check.
    std::vector<uint8_t> b(size_t{f.sectors} * 2048, 0);
    std::string id = f.identifier ? f.identifier : manager ? "DVDVIDEO-VMG" : "DVDVIDEO-VTS";
    std::copy(id.begin(), id.end(), b.begin());
    iso_put_msb32(&b[12], f.last);
    iso_put_msb32(&b[28], f.info_last);
    iso_put_msb32(&b[192], f.menu_start);
    if (!manager) {
        iso_put_msb32(&b[196], f.title_start);
        return b;
    }
    iso_put_msb16(&b[62], f.title_sets);
    // The same offset means different things in the two kinds: in a title set it is the sector
    // where the titles start, in the manager the sector of the title table, which is placed at
    // sector 1 here.
    iso_put_msb32(&b[196], 1);
    // The table at sector 1, as far as the file holds it.
    if (b.size() < 2048 + 8) return b;
    // The count is written in full even when the entries do not fit. 65535 titles in a file of six
    // sectors therefore announce a table that runs far past its end, which a reader has to notice.
    iso_put_msb16(&b[2048], static_cast<uint32_t>(f.title_starts.size()));
    // Entries are 12 bytes long after an 8-byte header, with the start sector in the last four:
    // entry 0 has it at byte 2064, entry 1 at 2076. In a file of 12288 bytes the condition lets
    // 852 entries through.
    for (size_t i = 0; i < f.title_starts.size() && 2048 + 16 + 12 * i + 4 <= b.size(); ++i)
        iso_put_msb32(&b[2048 + 16 + 12 * i], f.title_starts[i]);
    return b;
}

void write_file(const fs::path& p, const std::vector<uint8_t>& data) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

class DvdLayoutTest : public ::testing::Test {
  public:
    void SetUp() override {
        test_support::reset_image_run();
        char tmpl[] = "/tmp/quarrow_dvd_XXXXXX";
        // mkdtemp writes the generated name into its argument, so this has to be an array and not
        // a string literal.
        dir = mkdtemp(tmpl);
        // The path is set but not created; make() does that, and one test depends on the root
        // being absent at first.
        root = (dir / "dvd").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    void make(const disc& d) {
        fs::create_directories(fs::path(root) / "VIDEO_TS");
        write_file(video_ts("VIDEO_TS.IFO"), ifo_bytes(d.vmg, true));
        for (size_t k = 0; k < d.sets.size(); ++k) {
            char name[40];
            // Sets are numbered from 1 in two digits, so index 0 becomes VTS_01_0.IFO. The
            // remainder keeps the number within 1 to 99.
            std::snprintf(name, sizeof name, "VTS_%02d_0.IFO", static_cast<int>(k % 99 + 1));
            write_file(video_ts(name), ifo_bytes(d.sets[k], false));
        }
        for (const auto& [name, bytes] : d.files) {
            // The file has to exist before it can be resized. Growing it this way writes no data,
            // so large VOBs cost nothing; their size is what the layout is computed from.
            std::ofstream(video_ts(name)).close();
            fs::resize_file(video_ts(name), bytes);
        }
    }
    fs::path video_ts(const std::string& name) const { return fs::path(root) / "VIDEO_TS" / name; }

    // The information, with the messages it printed.
    std::optional<dvd_title_sets> info(std::string* messages = nullptr) {
        // The messages are caught in each call, asked for or not, so expected refusals do not
        // clutter the test output.
        testing::internal::CaptureStderr();
        std::optional<dvd_title_sets> result = dvd_title_set_info(root);
        std::string err = testing::internal::GetCapturedStderr();
        if (messages) *messages = err;
        return result;
    }

    fs::path dir;
    std::string root;
};

TEST_F(DvdLayoutTest, FilesThatFillTheirPlacesExactlyGetNoPads) {
    disc d;
    make(d);
    std::string err;
    std::optional<dvd_title_sets> sets = info(&err);
    ASSERT_TRUE(sets) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(sets->count, 2);
    for (const auto& name : {"VIDEO_TS.IFO", "VIDEO_TS.VOB", "VIDEO_TS.BUP", "VTS_01_0.IFO", "VTS_01_1.VOB",
                             "VTS_01_0.BUP", "VTS_02_0.IFO", "VTS_02_1.VOB", "VTS_02_0.BUP"})
        EXPECT_EQ(dvd_file_pad(*sets, name), 0) << name;
    // The slots add up to each set's span: the next set starts where the
    // manager says.
    const title_set_layout& s1 = sets->sets[1];
    // Index 1 is title set 1: 6 for the IFO, 0 for the menu, 314 for the titles and 6 for the
    // backup give 326, the distance between the two starts.
    EXPECT_EQ(s1.ifo_slot + s1.menu_slot + s1.title_slot + s1.bup_slot, 504 - 178);
}

TEST_F(DvdLayoutTest, GapsTheIfoFilesLeaveBecomePads) {
    // The manager's information ends 3 sectors after VIDEO_TS.IFO, where the
    // menu starts; title set 1 has three title VOBs and 5 sectors to spare,
    // and a menu of its own; title set 2 ends in a partial sector.
    disc d;
    // The information runs to sector 8, so the IFO has nine sectors for its six and gets a pad of
    // 3. The menu starts at 9, and 9 + 166 + 6 = 181 sectors put the last at 180 and title set 1
    // at 181.
    d.vmg = manager(6, 180, 8, 9, 2, {181, 507});
    // Of 326 sectors, 6 go to the IFO, 4 to the menu (6 to 9) and 6 to the backup, which leaves
    // 310 for titles. The three VOBs fill 100 + 100 + 105 = 305, and the pad of 5 goes to the last
    // of them, so the title data stays in one piece.
    d.sets[0] = title_set(6, 325, 5, 6, 10);
    d.files["VTS_01_0.VOB"] = 4 * 2048;
    d.files.erase("VTS_01_1.VOB");
    d.files["VTS_01_1.VOB"] = 100 * 2048;
    d.files["VTS_01_2.VOB"] = 100 * 2048;
    d.files["VTS_01_3.VOB"] = 105 * 2048;
    // Sizes are rounded up to whole sectors: 1000 bytes less still take 480 sectors, so no pad
    // results.
    d.files["VTS_02_1.VOB"] = 480 * 2048 - 1000;
    // Has the start of a title file's name but another extension, and must not count towards the
    // title sectors.
    d.files["VTS_02_2.TXT"] = 10;
    make(d);
    std::optional<dvd_title_sets> sets = info();
    ASSERT_TRUE(sets);
    const struct {
        const char* name;
        int64_t pad;
    } cases[] = {
        {"VIDEO_TS.IFO", 3}, {"VIDEO_TS.VOB", 0}, {"VIDEO_TS.BUP", 0}, {"VTS_01_0.IFO", 0},
        {"VTS_01_0.VOB", 0}, {"VTS_01_1.VOB", 0}, {"VTS_01_2.VOB", 0}, {"VTS_01_3.VOB", 5},
        {"VTS_01_0.BUP", 0}, {"VTS_02_1.VOB", 0}, {"VTS_02_0.BUP", 0}, {"README.TXT", 0},
        {"VIDEO_TS.TXT", 0}, {"VTS_03_0.IFO", 0}, {"VTS_0x_0.IFO", 0}, {"V", 0},
    };
    // Names that do not belong to the layout get 0 and no error: other extensions, a third title
    // set on a disc of two, a set number that is not digits, and a name of one letter.
    for (const auto& c : cases) EXPECT_EQ(dvd_file_pad(*sets, c.name), c.pad) << c.name;
    // Counts VTS_01_1 to VTS_01_3; the menu VOB with part number 0 is held apart in menu_slot.
    EXPECT_EQ(sets->sets[1].title_files, 3);
    EXPECT_EQ(sets->sets[1].menu_slot, 4);
}

TEST_F(DvdLayoutTest, UnusableIfoFilesAreRefusedWithTheirMessages) {
    const struct {
        const char* what;
        std::function<void(disc&)> change;
        std::function<void(DvdLayoutTest&)> after;  // on the files made
        // Fragments that must occur somewhere in the output, so paths in the temporary directory
        // need not be spelled out.
        std::vector<std::string> messages;
    } cases[] = {
        {"no VIDEO_TS.IFO",
         nullptr,
         [](DvdLayoutTest& t) { fs::remove(t.video_ts("VIDEO_TS.IFO")); },
         {"Faild to open ", "/VIDEO_TS/VIDEO_TS.IFO\n", "Can't open VMG info for '"}},
        {"an IFO of 12 bytes",
         nullptr,
         [](DvdLayoutTest& t) { fs::resize_file(t.video_ts("VIDEO_TS.IFO"), 12); },
         {"Faild to read VIDEO_TS.IFO\n", "Can't open VMG info for '"}},
        {"no identifier",
         [](disc& d) { d.vmg.identifier = "DVDVIDEO-XYZ"; },
         nullptr,
         {": Giving up this is not a valid IFO file\n", "Can't open VMG info for '"}},
        {"an IFO that ends in its table",
         nullptr,
         [](DvdLayoutTest& t) { fs::resize_file(t.video_ts("VIDEO_TS.IFO"), 150); },
         {"Faild to read VIDEO_TS.IFO\n"}},
        {"a title table beyond the file",
         [](disc& d) { d.vmg.sectors = 1; },
         nullptr,
         {"Faild to read VIDEO_TS.IFO\n"}},
        {"65535 titles in a small file",
         [](disc& d) { d.vmg.title_starts.assign(65535, 178); },
         nullptr,
         {"Faild to read VIDEO_TS.IFO\n"}},
        {"titles starting at fewer places than title sets",
         [](disc& d) {
             // Both titles start at sector 178, so there is one distinct start for two title sets
             // and the second set has no place.
             d.vmg.title_starts = {178, 178};
         },
         nullptr,
         {"start at 1 different sectors for 2 title sets.\n"}},
        {"a manager too small for its IFO and backup",
         [](disc& d) { d.vmg = manager(6, 10, 5, 0, 0, {}); },
         [](DvdLayoutTest& t) { fs::remove(t.video_ts("VIDEO_TS.VOB")); },
         {"IFO is not of correct size aborting\n"}},
        {"a manager too small for its menu",
         [](disc& d) { d.vmg.last = 170; },
         nullptr,
         {"Either VIDEO_TS.IFO or VIDEO_TS.VOB is not of correct size"}},
        {"a missing title set",
         nullptr,
         [](DvdLayoutTest& t) { fs::remove(t.video_ts("VTS_02_0.IFO")); },
         {"Faild to open ", "Can't open VTS info.\n"}},
        {"a title set with the manager's identifier",
         [](disc& d) { d.sets[1].identifier = "DVDVIDEO-VMG"; },
         nullptr,
         {"Giving up this is not a valid IFO file\n", "Can't open VTS info.\n"}},
        {"a title set too small for its IFO and backup",
         [](disc& d) { d.sets[0].last = 10; },
         nullptr,
         {"IFO is not of correct size aborting.\n"}},
        {"a title set too small for its VOBs",
         [](disc& d) { d.sets[0].last = 300; },
         nullptr,
         {"Either VIDEO_TS.IFO or VIDEO_TS.VOB is not of correct size.\n"}},
        {"a menu VOB the title set does not place",
         [](disc& d) {
             d.files["VTS_01_0.VOB"] = 2048;
             // The files need 6 + 1 + 314 + 6 = 327 sectors and the set now has 331, so the size
             // check passes. The refusal then comes from the menu VOB itself, for which the IFO
             // names no start.
             d.sets[0].last = 330;
         },
         nullptr,
         {"/VIDEO_TS/VTS_01_0.IFO appears to be corrupted.\n"}},
        {"sectors beyond what an image holds",
         [](disc& d) { d.sets[1].last = 0xFFFFFFFF; },
         nullptr,
         {"record more sectors than an image can hold.\n"}},
        {"a named pipe for VIDEO_TS.IFO",
         nullptr,
         [](DvdLayoutTest& t) {
             fs::remove(t.video_ts("VIDEO_TS.IFO"));
             // An ordinary open of a pipe for reading blocks until a writer appears, and there is
             // none here. The refusal has to come without waiting, or the test would hang.
             ASSERT_EQ(mkfifo(t.video_ts("VIDEO_TS.IFO").c_str(), 0600), 0);
         },
         {"Faild to read VIDEO_TS.IFO\n", "Can't open VMG info for '"}},
    };
    for (const auto& c : cases) {
        // Files of the previous case would otherwise stay, such as the added VTS_01_0.VOB, and
        // change the result of the next one.
        fs::remove_all(dir / "dvd");
        disc d;
        // The order matters: change edits the numbers before the files are written, after damages
        // the files on disk. An entry of nullptr makes an empty function, which is skipped.
        if (c.change) c.change(d);
        make(d);
        if (c.after) c.after(*this);
        std::string err;
        EXPECT_FALSE(info(&err)) << c.what;
        for (const std::string& m : c.messages)
            EXPECT_NE(err.find(m), std::string::npos) << c.what << ": " << err;
        // A search that may match at position 0 alone, so this checks that the output starts with
        // the program's name.
        EXPECT_EQ(err.rfind("quarrow: ", 0), 0u) << c.what << ": " << err;
    }
}

TEST_F(DvdLayoutTest, TheRootMustBeADirectory) {
    std::string err;
    EXPECT_FALSE(info(&err));
    EXPECT_NE(err.find("Can't stat " + root + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Can't open device '" + root + "'\n"), std::string::npos) << err;
    // Now the root exists but is a regular file: looking it up succeeds and opening it as a
    // directory fails, which gives a different first message.
    std::ofstream(root).close();
    EXPECT_FALSE(info(&err));
    EXPECT_EQ(err, "quarrow: Could not open " + root + "\nquarrow: Can't open device '" + root + "'\n");
}

TEST(DvdWeight, PutsTheFilesOfVideoTsBelowTheRootIntoDiscOrder) {
    test_support::reset_image_run();
    run_context ctx(settings);
    ctx.root_dir = new_dir_node(ctx, nullptr, "dvd");
    dir_node* video = new_dir_node(ctx, ctx.root_dir, "dvd/VIDEO_TS");
    dir_node* other = new_dir_node(ctx, ctx.root_dir, "dvd/OTHER");
    dir_node* deep = new_dir_node(ctx, other, "dvd/OTHER/VIDEO_TS");
    // The weights follow a formula. In title set n the IFO has 11199 - 12n, part k of its VOBs one
    // less and k less again, and the BUP 11188 - 12n. For set 1 that is 11187, 11186 to 11177 for
    // parts 0 to 9, and 11176, so set 2 continues at 11175. The audio names lie 10000 higher.
    const struct {
        dir_node* dir;
        const char* name;
        int32_t weight;
    } cases[] = {
        {video, "VIDEO_TS.IFO", 11199},
        {video, "VIDEO_TS.VOB", 11198},
        {video, "VIDEO_TS.BUP", 11188},
        {video, "VTS_01_0.IFO", 11187},
        {video, "VTS_01_0.VOB", 11186},
        {video, "VTS_01_1.VOB", 11185},
        {video, "VTS_01_9.VOB", 11177},
        {video, "VTS_01_0.BUP", 11176},
        {video, "VTS_02_0.IFO", 11175},
        {video, "VTS_99_0.BUP", 11188 - 12 * 99},
        {video, "AUDIO_TS.IFO", 21199},
        {video, "ATS_01_1.AOB", 21185},
        {video, "ATS_01_1.VOB", 7},
        {video, "VTS_01_1.AOB", 7},
        {video, "VIDEO_TS.TXT", 7},
        {video, "VTS_01_1.VOB.bak", 7},
        {video, "VTS_1_1.VOB", 7},
        {video, "VTS_01", 7},
        {video, "VIDEO_TS", 7},
        {video, "readme.txt", 7},
        {other, "VIDEO_TS.IFO", 7},
        {deep, "VIDEO_TS.IFO", 7},
        {ctx.root_dir, "VIDEO_TS.IFO", 7},
    };
    // The last argument is the weight the file already has. It comes back unchanged for names that
    // do not match in full and for directories other than the VIDEO_TS directly below the root,
    // even another directory called VIDEO_TS deeper down.
    for (const auto& c : cases)
        EXPECT_EQ(dvd_weight(ctx, c.dir, c.name, 7), c.weight) << c.dir->whole_name << " " << c.name;
}

// The pads as the file-data placement applies them, through the hook the
// driver sets.
class DvdPlacementTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx = test_support::fresh_image_run();
        settings.dvd_video = true;
        settings.verbose_level = 1;
        ctx->root_dir = make_dir(nullptr, "dvd", 20);
        // AUDIO_TS comes first, as the source directory may list it.
        make_dir(ctx->root_dir, "AUDIO_TS", 21);
        video = make_dir(ctx->root_dir, "VIDEO_TS", 22);
        ifo = add(video, "VIDEO_TS.IFO", 3 * 2048);
        bup = add(video, "VIDEO_TS.BUP", 3 * 2048);
        // The next free sector of the image, so the first file placed starts at 30.
        ctx->image_extent = 30;
    }
    void TearDown() override { test_support::reset_image_run(); }
    dir_node* make_dir(dir_node* parent, const std::string& name, uint32_t extent) {
        dir_node* d = new_dir_node(*ctx, parent, parent ? parent->whole_name + "/" + name : name);
        d->extent = extent;
        d->size = 2048;
        // The root is made with a null parent and gets no item of its own; another directory also
        // appears among its parent's entries, marked as a directory and with size 0.
        if (parent) {
            d->self_item = add(parent, name, 0);
            d->self_item->iso_record.header.file_flags = ISO_FLAG_DIRECTORY;
        }
        return d;
    }
    dir_item* add(dir_node* d, const std::string& name, int64_t size) {
        dir_item* e = new_detached_item(*ctx);
        e->parent_dir = d;
        e->name = name;
        e->set_whole_name(d->whole_name + "/" + name);
        e->data_size = size;
        e->inode = IDENT_NONE;
        e->device = IDENT_NONE;
        // Walks the links themselves, not the items, so an empty directory needs no special case.
        // Appending keeps the order of the calls, which puts AUDIO_TS before VIDEO_TS and the IFO
        // before its backup.
        dir_item** tail = &d->entries;
        while (*tail) tail = &(*tail)->next;
        *tail = e;
        return e;
    }
    // Places the data with a reader that answers with pads (or fails).
    std::string place(std::function<video_pad_lookup(const std::string&)> reader, int* status = nullptr) {
        // Has to be set before sectors are assigned, since the pads are asked for in that step.
        ctx->file_data.read_video_pads = std::move(reader);
        testing::internal::CaptureStderr();
        try {
            assign_data_sectors(*ctx, ctx->root_dir);
            finish_file_data(*ctx);
            if (status) *status = 0;
        } catch (const fatal_exit& e) {
            // The status is kept and the function goes on, so the text printed before a fatal
            // error is still collected below.
            if (status) *status = e.status;
        }
        return testing::internal::GetCapturedStderr();
    }
    std::unique_ptr<run_context> ctx;
    dir_node* video = nullptr;
    dir_item* ifo = nullptr;
    dir_item* bup = nullptr;
};

TEST_F(DvdPlacementTest, PadsFollowTheirFilesWhereverVideoTsIsAmongItsSiblings) {
    std::string asked;
    int status = -1;
    std::string err = place(
        [&asked](const std::string& dvd_root) -> video_pad_lookup {
            // Records the directory the hook was called with. It is the root with a slash at the
            // end and not VIDEO_TS itself, and AUDIO_TS coming first must not change it.
            asked = dvd_root;
            return [](const std::string& name) -> int64_t { return name == "VIDEO_TS.IFO" ? 26 : 0; };
        },
        &status);
    EXPECT_EQ(asked, "dvd/");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "The pad was 26 for file VIDEO_TS.IFO\n");
    EXPECT_EQ(ifo->start_sector, 30u);
    // The IFO takes sectors 30 to 32 and its pad 33 to 58, so the backup starts at 59 and the
    // image goes on at 62.
    EXPECT_EQ(bup->start_sector, 30u + 3 + 26);
    EXPECT_EQ(ctx->image_extent, 30u + 3 + 26 + 3);
    // One write for each of the two files with data; the directories add none. The pad is recorded
    // with the write of the file it follows.
    ASSERT_EQ(pending_writes(*ctx).size(), 2u);
    EXPECT_EQ(pending_writes(*ctx)[0].pad_sectors, 26u);
}

TEST_F(DvdPlacementTest, WithoutTitleSetInformationTheImageHasNoPadsAndTheRunFails) {
    int status = -1;
    int reads = 0;
    // A second VIDEO_TS elsewhere is not read once the layout has failed.
    dir_node* other = make_dir(ctx->root_dir, "OTHER", 23);
    make_dir(other, "VIDEO_TS", 24);
    std::string err = place(
        [&reads](const std::string&) -> video_pad_lookup {
            ++reads;
            // An empty function tells the placement that no layout could be computed.
            return {};
        },
        &status);
    EXPECT_EQ(err, "quarrow: Unable to make a DVD-Video image.\n");
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(status, 255);
    // The files still get their sectors, one directly after the other: 30 + 3 = 33 and 33 + 3 =
    // 36. The failure shows in the message and the status and not in the placement.
    EXPECT_EQ(bup->start_sector, 33u);
    EXPECT_EQ(ctx->image_extent, 36u);
}

TEST_F(DvdPlacementTest, ANegativePadEndsTheRun) {
    int status = -1;
    std::string err = place(
        [](const std::string&) -> video_pad_lookup {
            // A pad of -2 would put the next file at 30 + 3 - 2 = 31, on top of the IFO's own
            // sectors 31 and 32. The run ends at the first file asked about, so the backup is not
            // mentioned.
            return [](const std::string&) -> int64_t { return -2; };
        },
        &status);
    EXPECT_EQ(status, 255);
    EXPECT_EQ(err,
              "quarrow: Implementation botch. Video pad for file VIDEO_TS.IFO is -2\n"
              "quarrow: Either the *.IFO file is bad or you found a quarrow bug.\n");
}

}  // namespace

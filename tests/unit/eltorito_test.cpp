// El Torito: the catalog's entries for floppy, no-emulation and hard-disk
// images of the edge-case sizes, the validation entry, the catalog's place in
// the tree, hard-disk image checks, and the boot information table laid over
// the image's copy while the source file stays unchanged. Runs the program and
// reads the image's own bytes.
#include "boot/eltorito.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "base/settings.h"
#include "boot/context.h"
#include "format/iso_reader.h"
#include "format/mbr.h"
#include "program_run.h"
#include "test_settings.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// A file that cannot be opened reads as an empty vector, not an error, so a missing file and an
// empty one look the same to the caller.
bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held before, so a loop can rewrite the same name with a shorter image and
// no old tail remains.
void write_file(const fs::path& p, const bytes& data) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Repeatable contents in which a shifted or misplaced copy shows. The i / 251 term breaks the
// 256-byte cycle that i * 13 alone would have: byte 0 is 7, byte 256 is 3328 + 1 + 7 = 3336, which
// is 8 modulo 256.
bytes pattern(size_t n) {
    bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 251 + 7);
    return data;
}

// A master boot record with one partition entry (the classic PC layout).
struct partition {
    // The defaults describe a partition that passes the checks without a warning: marked active,
    // starting at cylinder 0, head 1, sector 1, and ending on head 15, the last of 16. Tests copy
    // it and spoil one property.
    uint8_t status = 0x80, start_head = 1;
    uint16_t start_word = 1;
    uint8_t type = 0x06, end_head = 15;
    // The sector sits in the low six bits and the cylinder's low eight bits in the high byte, so
    // this is 0x033F, stored as the bytes 3F 03.
    uint16_t end_word = (3 << 8) | 63;  // cylinder 3, sector 63
};
// The size must reach past the partition table and parts must not outnumber the table's entries,
// since neither is checked here. Entries not given stay zero, which is how an image without
// partitions is made.
bytes hard_disk_image(size_t size, const std::vector<partition>& parts, bool signature = true) {
    bytes data(size, 0);
    mbr::partition_table table{};
    for (size_t i = 0; i < parts.size(); ++i) {
        mbr::partition_entry& p = table.entries[i];
        p.status = parts[i].status;
        p.first_head = parts[i].start_head;
        iso_put_lsb16(p.first_sector_cylinder, parts[i].start_word);
        p.type = parts[i].type;
        p.last_head = parts[i].end_head;
        iso_put_lsb16(p.last_sector_cylinder, parts[i].end_word);
    }
    if (signature) table.signature[0] = mbr::signature_0, table.signature[1] = mbr::signature_1;
    std::memcpy(&data[mbr::table_offset], &table, sizeof table);
    return data;
}
// 4 cylinders x 16 heads x 63 sectors of 512 bytes.
constexpr size_t hd_size = 4 * 16 * 63 * 512;

// What one run of the program left behind. The image stays empty when no cd.iso was written.
struct result {
    int status = -1;
    std::string err;
    bytes image;
};

// One ISO 9660 directory record as the tests need it.
struct record {
    // The name is the full identifier with its version, such as "BOOT.IMG;1"; the extent is a
    // number of 2048-byte sectors and the length is in bytes.
    std::string name;
    uint32_t extent = 0, length = 0;
};

// Gives each test a scratch directory with a small source tree in it. A test adds its boot images
// under src, calls run() and inspects the returned bytes through the free functions below.
class ElTorito : public testing::Test {
  protected:
    // A fresh run context for every test.
    std::unique_ptr<boot_context> ctx = std::make_unique<boot_context>(settings);

    void SetUp() override {
        fs::create_directory(dir / "src");
        write_file(dir / "src" / "readme", {'h', 'i', '\n'});
    }

    // The test's options land between the fixed ones and the source directory: {"-b", "boot.img"}
    // becomes -quiet -o cd.iso -b boot.img src. The names are relative to the scratch directory,
    // so messages quote paths such as 'src/hd.img'.
    result run(std::vector<std::string> args) {
        args.insert(args.begin(), {"-quiet", "-o", "cd.iso"});
        args.push_back("src");
        // Tests call run() repeatedly in one directory. Without this, a run that fails early would
        // be credited with the image of the run before it.
        fs::remove(dir / "cd.iso");
        test_support::program_result p = test_support::run_program(dir, std::move(args));
        result r;
        r.status = p.status;
        r.err = p.err;
        if (fs::exists(dir / "cd.iso")) r.image = read_file(dir / "cd.iso");
        return r;
    }

    // Must stay declared before dir, which is bound to its path: members are initialized in the
    // order of their declaration.
    test_support::scratch_dir scratch{"eltorito"};
    const fs::path& dir = scratch.path();
};

// An image too short to hold the sector's first byte throws from at(), which fails the test
// instead of reading stray memory. The pointer points into r.image, so the result must outlive it.
// The multiplication is done in size_t because sector 2097152 already starts at byte 2^32.
const uint8_t* sector(const result& r, uint32_t n) { return &r.image.at(size_t(n) * 2048); }

// The image's volume descriptor set through the ISO 9660 reader.
iso9660::volume_set descriptors(const result& r) {
    iso9660::span_source source(r.image);
    auto set = iso9660::reader(source).volume_descriptors();
    // The streamed part runs only if the check fails, so error() is not called on a good result.
    EXPECT_TRUE(set) << set.error();
    // EXPECT_TRUE does not stop the test, so a failed read goes on with an empty set, and
    // catalog_sector() tests the size before it indexes.
    return set ? *set : iso9660::volume_set{};
}

// The catalog's sector from the boot record, which follows the primary
// descriptor and names El Torito with nothing else in its identifiers.
uint32_t catalog_sector(const result& r) {
    // Reads the boot record twice, through the reader and as raw bytes of sector 17, and requires
    // both to give the same catalog sector. Each call of catalog_entry() repeats these checks.
    iso9660::volume_set set = descriptors(r);
    EXPECT_GE(set.descriptors.size(), 2u);
    if (set.descriptors.size() >= 2) {
        EXPECT_EQ(set.descriptors[1].sector, 17u);
        EXPECT_EQ(set.descriptors[1].type, iso9660::volume_descriptor_type::boot_record);
        EXPECT_EQ(set.descriptors[1].version, 1);
    }
    eltorito::boot_record_descriptor d;
    // Copied out rather than cast in place, so the structure's alignment does not depend on where
    // the image's bytes lie.
    std::memcpy(&d, sector(r, 17), sizeof d);
    std::string system_id(reinterpret_cast<const char*>(d.system_id), sizeof d.system_id);
    // The name has 23 characters, and nine zero bytes fill the 32-byte field.
    EXPECT_EQ(system_id, "EL TORITO SPECIFICATION" + std::string(9, '\0'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.unused), sizeof d.unused), std::string(32, '\0'));
    EXPECT_TRUE(set.boot_catalog);
    EXPECT_EQ(set.boot_catalog.value_or(0), d.catalog_sector.get());
    return d.catalog_sector.get();
}

// The 32-byte catalog entry number i (0: the validation entry).
const uint8_t* catalog_entry(const result& r, int i) { return sector(r, catalog_sector(r)) + 32 * i; }

// Takes the place and size of a directory as its own record gives them. The list includes the "."
// and ".." records; a failed read is reported and yields an empty list.
std::vector<record> directory(const result& r, uint32_t extent, uint32_t length) {
    iso9660::span_source source(r.image);
    auto list = iso9660::reader(source).directory(extent, length);
    EXPECT_TRUE(list) << list.error();
    std::vector<record> out;
    if (list)
        for (const iso9660::directory_entry& e : *list) out.push_back({e.file_id, e.extent(), e.size()});
    return out;
}

// Starts from the root record inside the primary volume descriptor, so the tests find files the
// way an ISO 9660 system would.
std::vector<record> root_directory(const result& r) {
    iso9660::directory_entry root = iso9660::root_entry(descriptors(r).primary);
    return directory(r, root.extent(), root.size());
}

// Compares the whole identifier, version included. The match is returned as a copy because callers
// often pass a temporary list that is gone after the statement.
std::optional<record> find(const std::vector<record>& dir, const std::string& name) {
    for (const record& e : dir)
        if (e.name == name) return e;
    return std::nullopt;
}

TEST_F(ElTorito, EntryFieldsFollowEmulationAndSize) {
    // One image size with its options, and what must come of them: media goes into byte 1 of the
    // entry, count into bytes 6 and 7, and says must appear in standard error.
    struct edge {
        size_t size;
        std::vector<std::string> options;
        uint8_t media;
        uint16_t count;
        const char* says;
    };
    // Floppy sizes are counted in 512-byte sectors (1474560 / 512 = 2880), and an emulated floppy
    // loads one sector. Without emulation the length is first rounded up to whole 2048-byte
    // sectors: 5000 bytes take three, or 6144 bytes, hence 12. The last image comes to 65536 + 4 =
    // 65540 sectors, above the 65535 that 16 bits hold.
    const edge cases[] = {
        {1474560, {}, 2, 1, "\nSize of boot image is 2880 sectors -> Emulating a 1440 kB floppy\n"},
        {1228800, {}, 1, 1, "\nSize of boot image is 2400 sectors -> Emulating a 1200 kB floppy\n"},
        {2949120, {}, 3, 1, "\nSize of boot image is 5760 sectors -> Emulating a 2880 kB floppy\n"},
        {5000, {"-no-emul-boot"}, 0, 12, "\nSize of boot image is 12 sectors -> No emulation\n"},
        {5000,
         {"-no-emul-boot", "-boot-load-size", "4"},
         0,
         4,
         "\nSize of boot image is 4 sectors -> No emulation\n"},
        // The load size decides the floppy type whatever the length.
        {5000, {"-boot-load-size", "2880"}, 2, 1, "Emulating a 1440 kB floppy\n"},
        // Too large for the 16-bit count: the largest count that fits.
        {32 * 1024 * 1024 + 2048,
         {"-no-emul-boot"},
         0,
         0xFFFF,
         "Warning: boot image 'boot.img' is too large for the 16-bit sector count; recording 65535 sectors"},
    };
    for (const edge& c : cases) {
        SCOPED_TRACE(c.size);
        { std::ofstream(dir / "src" / "boot.img", std::ios::binary | std::ios::trunc); }
        // The stream above has created or emptied the file and closed it again, so growing it here
        // gives zeros throughout, with nothing left from the case before and no large buffer to
        // write.
        fs::resize_file(dir / "src" / "boot.img", c.size);
        std::vector<std::string> args = {"-b", "boot.img"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        const uint8_t* e = catalog_entry(r, 1);
        EXPECT_EQ(e[0], 0x88);
        EXPECT_EQ(e[1], c.media);
        // No load segment was asked for, so the field stays 0, which leaves the choice to the BIOS
        // default.
        EXPECT_EQ(iso_get_lsb16(e + 2), 0u);
        EXPECT_EQ(e[4], 0);
        EXPECT_EQ(iso_get_lsb16(e + 6), c.count);
        std::optional<record> image = find(root_directory(r), "BOOT.IMG;1");
        ASSERT_TRUE(image);
        // The entry must point at the same sector as the file's own directory record: the boot
        // image is not stored apart from the tree.
        EXPECT_EQ(iso_get_lsb32(e + 8), image->extent);
        for (int i = 12; i < 32; ++i) EXPECT_EQ(e[i], 0) << i;
    }
}

TEST_F(ElTorito, ImageOfNoAllowableSizeIsRefused) {
    // 1000000 bytes are a little over 1953 sectors, which matches none of the floppy sizes 2400,
    // 2880 and 5760, and no option here selects another kind of emulation.
    write_file(dir / "src" / "boot.img", bytes(1000000, 1));
    result r = run({"-b", "boot.img"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(std::string(QUARROW_BINARY) +
                         ": Error - boot image 'boot.img' has not an allowable size.\n"),
              std::string::npos)
        << r.err;
}

TEST_F(ElTorito, ValidationEntryAndOptionsOfTheEntry) {
    write_file(dir / "src" / "boot.img", bytes(1474560, 0));
    result r = run({"-publisher", "A PUBLISHER WITH A LONG NAME", "-b", "boot.img", "-no-boot",
                    "-boot-load-seg", "0x7c0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const uint8_t* v = catalog_entry(r, 0);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 0);
    // The field has 24 bytes and the publisher's name 28 characters, so it is cut to 23 and a zero
    // byte ends it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v + 4), 24),
              std::string("A PUBLISHER WITH A LONG", 23) + '\0');
    EXPECT_EQ(v[30], 0x55);
    EXPECT_EQ(v[31], 0xAA);
    uint32_t sum = 0;
    // The checksum word inside the entry is chosen so that its sixteen little-endian words add up
    // to 0 modulo 65536. The sum therefore includes that word and the 55 AA at the end.
    for (int i = 0; i < 32; i += 2) sum += iso_get_lsb16(v + i);
    EXPECT_EQ(sum % 65536, 0u);
    const uint8_t* e = catalog_entry(r, 1);
    // -no-boot changes the indicator from 0x88 to 0x00 but leaves the entry in place, with its
    // load segment filled in.
    EXPECT_EQ(e[0], 0x00);
    EXPECT_EQ(iso_get_lsb16(e + 2), 0x7c0u);
    // Nothing follows the one entry.
    for (int i = 64; i < 2048; ++i) ASSERT_EQ(sector(r, catalog_sector(r))[i], 0) << i;
}

TEST_F(ElTorito, AlternativeEntriesFollowInCommandLineOrder) {
    write_file(dir / "src" / "first.img", bytes(1474560, 0));
    write_file(dir / "src" / "second.img", bytes(5000, 0));
    // Two images without -eltorito-alt-boot fill the same entry.
    result same = run({"-b", "second.img", "-b", "first.img"});
    ASSERT_EQ(same.status, 0) << same.err;
    // The later -b wins. second.img, at 5000 bytes, has no floppy size and would be refused on its
    // own, so the successful run also shows that the replaced image is not judged.
    EXPECT_EQ(iso_get_lsb32(catalog_entry(same, 1) + 8), find(root_directory(same), "FIRST.IMG;1")->extent);
    EXPECT_EQ(catalog_entry(same, 2)[0], 0);

    // The expected slots are 0 for validation, 1 for first.img, 2 for the section header, 3 for
    // second.img, and 4 empty.
    result two = run({"-b", "first.img", "-eltorito-alt-boot", "-b", "second.img", "-no-emul-boot"});
    ASSERT_EQ(two.status, 0) << two.err;
    std::vector<record> root = root_directory(two);
    const uint8_t* e1 = catalog_entry(two, 1);
    const uint8_t* header = catalog_entry(two, 2);
    const uint8_t* e2 = catalog_entry(two, 3);
    EXPECT_EQ(e1[1], 2);
    EXPECT_EQ(iso_get_lsb32(e1 + 8), find(root, "FIRST.IMG;1")->extent);
    // El Torito 2.3: the alternative lies in the last (and only) section, of
    // the 80x86 platform, holding one entry.
    EXPECT_EQ(header[0], 0x91);
    EXPECT_EQ(header[1], 0x00);
    EXPECT_EQ(iso_get_lsb16(header + 2), 1u);
    EXPECT_EQ(e2[0], 0x88);
    EXPECT_EQ(e2[1], 0);
    // Again 5000 bytes rounded up to three 2048-byte sectors, which are 12 sectors of 512 bytes.
    EXPECT_EQ(iso_get_lsb16(e2 + 6), 12u);
    EXPECT_EQ(iso_get_lsb32(e2 + 8), find(root, "SECOND.IMG;1")->extent);
    EXPECT_EQ(catalog_entry(two, 4)[0], 0);
}

TEST_F(ElTorito, HardDiskImagesAreChecked) {
    // Each variant differs from the good partition in one respect, so a case can be tied to a
    // single message.
    partition good;
    partition inactive = good;
    inactive.status = 0;
    partition late = good;
    // Head 0 and sector 2 make the start 0/0/2 where 0/1/1 is wanted.
    late.start_head = 0;
    late.start_word = 2;
    partition small = good;
    // Ending on cylinder 1 leaves 2 x 16 x 63 = 2016 sectors, while the image has 4 x 16 x 63 =
    // 4032. The warning names the first number.
    small.end_word = (1 << 8) | 63;  // two cylinders
    partition other = good;
    other.type = 0x83;
    struct hd_case {
        const char* name;
        bytes image;
        std::vector<std::string> options;
        int status;
        std::string says;  // must appear in standard error
    };
    const std::string prog = std::string(QUARROW_BINARY) + ": ";
    // Faults that still leave one usable partition give a warning and status 0. No partition, more
    // than one, or a file too short to hold a master boot record ends the run with 255.
    const hd_case cases[] = {
        {"good",
         hard_disk_image(hd_size, {good}),
         {},
         0,
         "\nSize of boot image is 4032 sectors -> Emulating a hard disk\n"},
        {"no emulation too",
         hard_disk_image(hd_size, {good}),
         {"-no-emul-boot"},
         0,
         "Emulating a hard disk\n"},
        {"inactive",
         hard_disk_image(hd_size, {inactive}),
         {},
         0,
         "Emulating a hard disk\nWarning: partition not marked active.\n"},
        {"inactive, not bootable", hard_disk_image(hd_size, {inactive}), {"-no-boot"}, 0, ""},
        {"late start",
         hard_disk_image(hd_size, {late}),
         {},
         0,
         "\nWarning: partition does not start at 0/1/1.\n"},
        {"geometry",
         hard_disk_image(hd_size, {small}),
         {},
         0,
         "\nWarning: image size does not match geometry (2016)\n"},
        {"no signature",
         hard_disk_image(hd_size, {good}, false),
         {},
         0,
         prog + "Warning: boot image 'src/hd.img' MBR is not a boot sector.\n"},
        {"two partitions",
         hard_disk_image(hd_size, {good, other}),
         {},
         255,
         prog + "Boot image 'src/hd.img' has multiple partitions.\n"},
        {"none",
         hard_disk_image(hd_size, {}),
         {},
         255,
         prog + "Boot image 'src/hd.img' has no partitions.\n"},
        {"short",
         bytes(100, 0),
         {"-boot-load-size", "4"},
         255,
         prog + "Error reading MBR from boot image 'src/hd.img'.\n"},
    };
    for (const hd_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "src" / "hd.img", c.image);
        // The case's options come after -hard-disk-boot, so the case that adds -no-emul-boot shows
        // that hard-disk emulation holds even when the other option is given later.
        std::vector<std::string> args = {"-b", "hd.img", "-hard-disk-boot"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        result r = run(args);
        ASSERT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        bool warns = r.err.find("Warning") != std::string::npos;
        // Works in both directions: a case whose text has no warning must produce none, so the
        // good image and the inactive partition under -no-boot have to stay quiet.
        EXPECT_EQ(warns, c.says.find("Warning") != std::string::npos) << r.err;
        // Reading the catalog needs an image, so the cases that end the run stop here.
        if (c.status != 0) continue;
        const uint8_t* e = catalog_entry(r, 1);
        EXPECT_EQ(e[1], 4);
        // The system type is the partition's type byte taken from the image's own table, 0x06 in
        // the default partition.
        EXPECT_EQ(e[4], 0x06);
        EXPECT_EQ(iso_get_lsb16(e + 6), 1u);
    }
}

TEST_F(ElTorito, InformationTableGoesIntoTheCopyOnly) {
    // A length that is not a multiple of 4: the tail is summed as if padded.
    const bytes source = pattern(5001);
    const fs::path boot = dir / "src" / "boot.bin";
    write_file(boot, source);
    // With the write permission gone, a program that tried to patch the source in place would fail
    // for an ordinary user; the comparisons of contents and modification time below hold for other
    // users too.
    fs::permissions(boot, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    struct stat before {};
    ASSERT_EQ(stat(boot.c_str(), &before), 0);

    result r = run({"-b", "boot.bin", "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(boot), source);
    struct stat after {};
    ASSERT_EQ(stat(boot.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    std::optional<record> image = find(root_directory(r), "BOOT.BIN;1");
    ASSERT_TRUE(image);
    EXPECT_EQ(iso_get_lsb32(catalog_entry(r, 1) + 8), image->extent);
    const uint8_t* copy = sector(r, image->extent);
    // The table starts at byte 8 with four little-endian words: the primary descriptor's sector
    // (16), the image's sector, its length in bytes, and the checksum.
    EXPECT_EQ(iso_get_lsb32(copy + 8), 16u);
    EXPECT_EQ(iso_get_lsb32(copy + 12), image->extent);
    EXPECT_EQ(iso_get_lsb32(copy + 16), 5001u);
    bytes padded(source.begin(), source.end());
    // The last word starts at byte 5000 and has one byte of the file in it, so three zeros
    // complete it and iso_get_lsb32 stays inside the buffer.
    padded.resize(5004, 0);
    uint32_t sum = 0;
    // The sum starts at byte 64, behind the area that the table overwrites, so it can be taken
    // from the source file. It wraps modulo 2^32.
    for (size_t i = 64; i < padded.size(); i += 4) sum += iso_get_lsb32(&padded[i]);
    EXPECT_EQ(iso_get_lsb32(copy + 20), sum);
    for (int i = 24; i < 64; ++i) EXPECT_EQ(copy[i], 0) << i;
    // Everything else is the file as it is.
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + 8, copy));
    EXPECT_TRUE(std::equal(source.begin() + 64, source.end(), copy + 64));
    // 5001 bytes take up three sectors, 6144 bytes, and the rest of the last one must be zero.
    for (size_t i = 5001; i < 6144; ++i) ASSERT_EQ(copy[i], 0) << i;
}

// The table reaches from byte 8 to byte 63, past the end of a 20-byte file but still within its
// sector. The directory must go on giving 20 bytes as the length.
TEST_F(ElTorito, ShortBootImageGetsTheWholeTableInItsSector) {
    write_file(dir / "src" / "tiny.bin", pattern(20));
    result r = run({"-b", "tiny.bin", "-no-emul-boot", "-boot-info-table"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "src" / "tiny.bin"), pattern(20));
    std::optional<record> image = find(root_directory(r), "TINY.BIN;1");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->length, 20u);
    const uint8_t* copy = sector(r, image->extent);
    EXPECT_EQ(iso_get_lsb32(copy + 12), image->extent);
    EXPECT_EQ(iso_get_lsb32(copy + 16), 20u);
    // There are no bytes from 64 onward to sum, so the checksum is 0. This word already lies
    // beyond the recorded length.
    EXPECT_EQ(iso_get_lsb32(copy + 20), 0u);
}

// Calls the function directly instead of running the program, because the file has to differ from
// the size given for it: 2999 bytes are announced and 3000 are on disk.
TEST_F(ElTorito, ChangedBootImageIsRefused) {
    const fs::path boot = dir / "boot.bin";
    write_file(boot, pattern(3000));
    // The settings and the program name are shared by the whole process, so they are set here
    // rather than taken over from an earlier test. The name becomes the prefix of the expected
    // message.
    settings = run_settings{};
    set_program_name("quarrow");
    testing::internal::CaptureStderr();
    bool refused = false;
    try {
        held_messages notes;
        make_boot_info_table(*ctx, notes, boot.string(), 2999, 30);
    } catch (const fatal_exit& e) {
        refused = e.status == 255;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(refused);
    // Compared as a whole, so an additional message would fail the test as well.
    EXPECT_EQ(err, "quarrow: Boot image file '" + boot.string() + "' changed underneath us!\n");
}

TEST_F(ElTorito, CatalogTakesItsPlaceInTheTree) {
    fs::create_directory(dir / "src" / "boot");
    write_file(dir / "src" / "boot" / "boot.img", bytes(1474560, 0));
    // A source file of the catalog's name is left out in favour of the catalog.
    write_file(dir / "src" / "boot" / "boot.cat", bytes(100, 'x'));
    result r = run({"-b", "boot/boot.img", "-c", "boot/boot.cat"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::optional<record> boot_dir = find(root_directory(r), "BOOT");
    ASSERT_TRUE(boot_dir);
    std::vector<record> entries = directory(r, boot_dir->extent, boot_dir->length);
    std::optional<record> cat = find(entries, "BOOT.CAT;1");
    ASSERT_TRUE(cat);
    // One full sector, not the 100 bytes of the source file with the same name.
    EXPECT_EQ(cat->length, 2048u);
    // The directory record and the boot record must lead to the same sector, since firmware
    // follows one and a file system the other.
    EXPECT_EQ(cat->extent, catalog_sector(r));
    EXPECT_EQ(catalog_entry(r, 0)[0], 1);
    EXPECT_EQ(iso_get_lsb32(catalog_entry(r, 1) + 8), find(entries, "BOOT.IMG;1")->extent);
    EXPECT_EQ(entries.size(), 4u);  // ".", "..", the catalog and the image

    // Hidden from ISO 9660, the catalog is still written where the descriptor says.
    write_file(dir / "src" / "boot.img", bytes(1474560, 0));
    // Without -c the catalog is called boot.catalog and belongs in the root directory, so that is
    // the name to hide.
    result hidden = run({"-b", "boot.img", "-hide", "boot.catalog"});
    ASSERT_EQ(hidden.status, 0) << hidden.err;
    EXPECT_FALSE(find(root_directory(hidden), "BOOT.CATALOG;1"));
    EXPECT_TRUE(find(root_directory(hidden), "BOOT.IMG;1"));
    // The last byte of the validation entry and the indicator of the default entry show that the
    // catalog itself was written although no directory record names it.
    EXPECT_EQ(catalog_entry(hidden, 0)[31], 0xAA);
    EXPECT_EQ(catalog_entry(hidden, 1)[0], 0x88);
}

TEST_F(ElTorito, MissingPiecesEndTheRun) {
    const std::string prog = std::string(QUARROW_BINARY) + ": ";
    write_file(dir / "src" / "boot.img", bytes(1474560, 0));
    struct missing {
        std::vector<std::string> args;
        std::string says;
    };
    // In turn: a catalog whose directory does not exist, a boot image that does not exist, and a
    // catalog requested with no image to put in it.
    const missing cases[] = {
        {{"-b", "boot.img", "-c", "nodir/boot.cat"},
         prog + "Uh oh, I cant find the boot catalog directory 'nodir'!\n"},
        {{"-b", "none.img"}, prog + "Uh oh, I cant find the boot image 'none.img' !\n"},
        {{"-c", "boot.cat"}, prog + "No boot image specified.\n"},
    };
    for (const missing& c : cases) {
        SCOPED_TRACE(c.says);
        result r = run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// UEFI entries: platform 0xEF in their own section after a BIOS default, or
// in the validation entry when alone; the count is the FAT image's size in
// 512-byte sectors, 1 when that does not fit 16 bits, unless a load size is
// given. Consecutive entries of one platform share a section.
TEST_F(ElTorito, UefiEntriesAndPlatformSections) {
    write_file(dir / "src" / "bios.img", bytes(1474560, 0));
    // 1474660 bytes are 2880 sectors and 100 bytes more. The count of 2881 is not a multiple of 4,
    // which tells rounding to 512 bytes from the rounding to 2048 that x86 images get.
    write_file(dir / "src" / "efi.img", bytes(1474560 + 100, 0));  // 2881 virtual sectors
    { std::ofstream(dir / "src" / "big.img", std::ios::binary); }
    // 40 MiB are 81920 sectors of 512 bytes, more than a 16-bit count can hold, so the expected
    // count is 1. Growing the empty file avoids writing that much data.
    fs::resize_file(dir / "src" / "big.img", 40u << 20);
    // The header is 0x91 for the last section and 0x90 when another follows; count is the number
    // of entries in the section.
    struct section {
        uint8_t header, platform;
        uint16_t count;
    };
    struct entry {
        uint8_t media;
        uint16_t count;
        const char* name;
    };
    struct platform_case {
        std::vector<std::string> args;
        uint8_t validation_platform;
        // The catalog after the validation entry, slot by slot: the default
        // entry, then each section's header and entries.
        std::vector<std::variant<section, entry>> slots;
    };
    const entry bios{2, 1, "BIOS.IMG;1"}, efi{0, 2881, "EFI.IMG;1"};
    // In the longest case the default entry takes slot 1 and the Mac section slots 2 and 3. The
    // two neighbouring 0xEF images share one header in slot 4 and fill 5 and 6, and the x86 image
    // gets a section of its own in 7 and 8, although the default entry has the same platform.
    const platform_case cases[] = {
        {{"-b", "bios.img", "-eltorito-alt-boot", "-e", "efi.img", "-no-emul-boot"},
         0x00,
         {bios, section{0x91, 0xEF, 1}, efi}},
        {{"-efi-boot", "efi.img"}, 0xEF, {efi}},
        {{"-e", "big.img"}, 0xEF, {entry{0, 1, "BIG.IMG;1"}}},
        {{"-e", "efi.img", "-boot-load-size", "8"}, 0xEF, {entry{0, 8, "EFI.IMG;1"}}},
        {{"-b",
          "bios.img",
          "-eltorito-alt-boot",
          "-eltorito-platform",
          "Mac",
          "-b",
          "bios.img",
          "-eltorito-alt-boot",
          "-eltorito-platform",
          "0xef",
          "-b",
          "efi.img",
          "-no-emul-boot",
          "-eltorito-alt-boot",
          "-e",
          "efi.img",
          "-eltorito-alt-boot",
          "-eltorito-platform",
          "x86",
          "-b",
          "bios.img"},
         0x00,
         {bios, section{0x90, 0x02, 1}, bios, section{0x90, 0xEF, 2}, efi, efi, section{0x91, 0x00, 1},
          bios}},
        {{"-eltorito-platform", "PPC", "-b", "bios.img"}, 0x01, {bios}},
        // Before -eltorito-alt-boot too it names the next image's platform.
        {{"-b", "bios.img", "-eltorito-platform", "efi", "-eltorito-alt-boot", "-b", "efi.img",
          "-no-emul-boot"},
         0x00,
         {bios, section{0x91, 0xEF, 1}, efi}},
    };
    for (const platform_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        result r = run(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        const uint8_t* v = catalog_entry(r, 0);
        EXPECT_EQ(v[1], c.validation_platform);
        uint32_t sum = 0;
        for (int i = 0; i < 32; i += 2) sum += iso_get_lsb16(v + i);
        // The platform byte is part of the sum, so the checksum has to change with it.
        EXPECT_EQ(sum % 65536, 0u);
        std::vector<record> root = root_directory(r);
        int slot = 1;
        for (const auto& expected : c.slots) {
            const uint8_t* e = catalog_entry(r, slot++);
            if (const section* h = std::get_if<section>(&expected)) {
                EXPECT_EQ(e[0], h->header) << slot;
                EXPECT_EQ(e[1], h->platform) << slot;
                EXPECT_EQ(iso_get_lsb16(e + 2), h->count) << slot;
            } else {
                const entry& x = std::get<entry>(expected);
                EXPECT_EQ(e[0], 0x88) << slot;
                EXPECT_EQ(e[1], x.media) << slot;
                EXPECT_EQ(iso_get_lsb16(e + 6), x.count) << slot;
                EXPECT_EQ(iso_get_lsb32(e + 8), find(root, x.name)->extent) << slot;
            }
        }
        // After the loop, slot is the first one behind the expected entries. A zero there shows
        // that no further section or entry was written.
        EXPECT_EQ(catalog_entry(r, slot)[0], 0) << slot;
    }
}

TEST_F(ElTorito, BootImagesThatAreNoFilesAreRefused) {
    fs::create_directory(dir / "src" / "boot");
    // The platform cases name the directory as the image too, yet must complain about the
    // platform, so that option is judged first. 256 is the first number that does not fit the
    // platform's single byte.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-e", "boot"}, "Boot image 'boot' is a directory, not a file.\n"},
        {{"-b", "boot", "-no-emul-boot"}, "Boot image 'boot' is a directory, not a file.\n"},
        {{"-e", "missing.img"}, "Uh oh, I cant find the boot image 'missing.img' !\n"},
        {{"-eltorito-platform", "arm", "-b", "boot"},
         "Unknown El Torito platform 'arm': use x86, PPC, Mac, efi or a number from 0 to 255.\n"},
        {{"-eltorito-platform", "256", "-b", "boot"},
         "Unknown El Torito platform '256': use x86, PPC, Mac, efi or a number from 0 to 255.\n"},
    };
    for (const auto& [args, says] : cases) {
        SCOPED_TRACE(says);
        result r = run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(std::string(QUARROW_BINARY) + ": " + says), std::string::npos) << r.err;
        EXPECT_TRUE(r.image.empty());
    }
}

// The validation entry, the default entry and one section header leave room
// for 61 section entries: 62 images of one platform fit, 63 do not.
TEST_F(ElTorito, SixtyTwoEntriesFitTheCatalog) {
    write_file(dir / "src" / "boot.img", bytes(1474560, 0));
    for (int entries : {62, 63}) {
        SCOPED_TRACE(entries);
        std::vector<std::string> args;
        // The option also precedes the first image, where it must not use up a slot: that image
        // still becomes the default entry.
        for (int i = 0; i < entries; ++i) args.insert(args.end(), {"-eltorito-alt-boot", "-b", "boot.img"});
        result r = run(args);
        if (entries == 62) {
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(catalog_entry(r, 2)[0], 0x91);
            // 2048 bytes make 64 slots of 32 bytes. Less the validation entry, the default entry
            // and the header, 61 remain, and slot 63 checked below is the last of the sector.
            EXPECT_EQ(iso_get_lsb16(catalog_entry(r, 2) + 2), 61u);
            EXPECT_EQ(catalog_entry(r, 63)[0], 0x88);
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_NE(r.err.find(std::string(QUARROW_BINARY) + ": Too many El Torito boot entries\n"),
                      std::string::npos);
        }
    }
}

}  // namespace

// Reading from a drive through a scripted SCSI transport: how reads split into commands, the
// choice between READ(6) and READ(10), the residual check, the ready wait and its give-ups,
// sense lines, target texts, and the opening steps of a previous session on a drive.
#include "scsi/drive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/diag.h"
#include "multisession/drive_session.h"
#include "program_run.h"
#include "scsi/sense.h"
#include "scsi/target.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// Fixed-format sense data (SPC-4 4.5.3) with a key, ASC and ASCQ.
bytes fixed_sense(uint8_t key, uint8_t asc, uint8_t ascq) {
    // Byte 7 counts the bytes that follow it: 8 + 10 = 18, the whole vector. ASC and ASCQ at bytes
    // 12 and 13 therefore lie inside the declared length; a shorter length would make a decoder
    // ignore them.
    bytes s(18, 0);
    s[0] = 0x70;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return s;
}

// A SCSI command that the drive answered with CHECK CONDITION (status 0x02). The transport error
// keeps its default, so the code under test has to report the sense data and not an operating
// system error.
command_result check_condition(uint8_t key, uint8_t asc, uint8_t ascq) {
    command_result r;
    r.status = 0x02;
    r.sense = fixed_sense(key, asc, ascq);
    return r;
}

// A drive of `blocks` blocks of `block_length` bytes whose every byte of block n is n % 256,
// answering as scripted: each test replaces the parts it is about.
struct fake_transport final : scsi_transport {
    size_t limit = 65536;
    bool reserve_ok = true;
    bool mode_sense10_ok = true;
    uint32_t block_length = 2048;
    // 2^23 blocks reach past the 21-bit address field of READ(6), which ends at 0x1FFFFF, so a
    // test can also read from addresses that need READ(10).
    uint32_t blocks = 1u << 23;
    // Bytes that a successful READ reports as not transferred. The data is still filled in
    // completely, so a short read shows in this count alone.
    size_t read_residual = 0;
    std::function<command_result()> test_unit_ready = [] { return command_result{}; };
    std::function<command_result()> read_failure;  // set: every READ fails with it
    uint8_t peripheral_type = 0x05;                // INQUIRY: a CD/DVD drive
    // Receives the CDB of each command when set. The transport does not own it, so the vector has
    // to live as long as commands are sent.
    std::vector<bytes>* log = nullptr;

    command_result execute(const scsi_command& c) override {
        // Logged before the answer is chosen, so refused and failing commands are in the log as
        // well and its size counts the attempts.
        if (log) log->emplace_back(c.cdb.begin(), c.cdb.end());
        command_result ok;
        switch (c.cdb[0]) {
            case 0x00:
                return test_unit_ready();
            case 0x5A:
                // The refusal is Illegal Request with ASC 0x20, the same answer that opcodes
                // without a case get below. It makes the fake pass for an old drive, for which
                // READ(6) is then chosen.
                return mode_sense10_ok ? ok : check_condition(0x5, 0x20, 0x00);
            case 0x12:
                std::fill(c.data.begin(), c.data.end(), 0);
                c.data[0] = peripheral_type;
                return ok;
            case 0x25: {
                // READ CAPACITY(10) answers with the address of the last block, not the number of
                // blocks, and then the block length, both big-endian. With the defaults the last
                // block is 0x7FFFFF, sent as 00 7F FF FF, and the length 2048 is sent as 00 00 08
                // 00.
                uint32_t last = blocks - 1;
                uint8_t d[8] = {uint8_t(last >> 24),         uint8_t(last >> 16),
                                uint8_t(last >> 8),          uint8_t(last),
                                uint8_t(block_length >> 24), uint8_t(block_length >> 16),
                                uint8_t(block_length >> 8),  uint8_t(block_length)};
                std::copy(d, d + 8, c.data.begin());
                return ok;
            }
            case 0x08:
            case 0x28: {
                // A scripted failure returns before the buffer is touched, so the caller's data
                // stays as it was.
                if (read_failure) return read_failure();
                // READ(6) holds the address in the low five bits of byte 1 and in bytes 2 and 3;
                // READ(10) has four full bytes from byte 2. The cast to uint32_t comes before the
                // shift by 24 because a promoted int could not hold a top byte of 0x80 or more.
                uint32_t lba = c.cdb[0] == 0x08
                                   ? (c.cdb[1] & 0x1Fu) << 16 | c.cdb[2] << 8 | c.cdb[3]
                                   : uint32_t(c.cdb[2]) << 24 | c.cdb[3] << 16 | c.cdb[4] << 8 | c.cdb[5];
                // The fill follows the buffer's length, not the block count in the CDB. With
                // 512-byte blocks and address 56, bytes 0 to 511 become 56 and byte 512 becomes
                // 57, so a misplaced or wrongly split read shows in the data.
                for (size_t i = 0; i < c.data.size(); ++i)
                    c.data[i] = static_cast<uint8_t>(lba + i / block_length);
                ok.residual = read_residual;
                return ok;
            }
        }
        return check_condition(0x5, 0x20, 0x00);
    }
    size_t max_transfer() const override { return limit; }
    bool reserve_buffer(size_t) override { return reserve_ok; }
};

struct child_result {
    int status = -1;
    std::string err;
};

// Runs body in a child whose standard error goes to a file; a fatal error becomes its status.
child_result in_child(const std::function<void()>& body) {
    // Made before the fork, so parent and child agree on the path. The child leaves through _exit,
    // which runs no destructors, so the directory is not removed under the parent before it has
    // read the file.
    test_support::scratch_dir dir("drive");
    const fs::path err = dir.path() / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
        // Gives the messages the prefix "quarrow: " that the expected texts begin with.
        set_program_name("quarrow");
        int status = 0;
        // A fatal error has to be stopped here: if it left this function, the child would unwind
        // into the test framework's code and carry on as a second test process.
        try {
            body();
        } catch (const fatal_exit& e) {
            status = e.status;
        }
        // _exit does not flush stdio streams, so text still buffered for stderr would be lost
        // without this.
        std::fflush(stderr);
        _exit(status);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A child killed by a signal gives -1, which none of the expected statuses equals. The file is
    // read after waitpid, when the child has finished writing it. A status passes through exit in
    // eight bits, so the errno values compared by the tests must stay below 256.
    return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, test_support::read_whole_file(err)};
}

struct session_on_fake {
    // Declared before source, so it is destroyed after it: the transport inside source holds a
    // pointer to this vector.
    std::vector<bytes> log;
    fake_transport* fake;
    std::unique_ptr<sector_source> source;
};

// The previous session opened on a fake drive; `setup` adjusts the drive first.
session_on_fake open_on_fake(const std::function<void(fake_transport&)>& setup = {}) {
    session_on_fake s;
    auto transport = std::make_unique<fake_transport>();
    // The raw pointer is taken while the transport is still held here; ownership then moves
    // through the drive into the session, so the pointer is good only as long as source lives.
    s.fake = transport.get();
    transport->log = &s.log;
    // Runs before the session is opened because opening already sends commands, READ CAPACITY
    // among them, whose answers depend on these fields.
    if (setup) setup(*transport);
    // The second argument of the drive is its pause function. An empty one lets the ready wait run
    // through without real time passing.
    s.source = open_drive_session(std::make_unique<scsi_drive>(std::move(transport), [](unsigned) {}));
    return s;
}

// Takes the address back out of a logged READ: the bytes 08 1F FF FF give 0x1FFFFF, the highest
// address the six-byte form can hold.
uint32_t lba_of(const bytes& cdb) {
    return cdb[0] == 0x08 ? (cdb[1] & 0x1Fu) << 16 | cdb[2] << 8 | cdb[3]
                          : uint32_t(cdb[2]) << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5];
}
// The block count is one byte in READ(6) and two bytes in READ(10), so 01 00 there means 256.
uint32_t count_of(const bytes& cdb) { return cdb[0] == 0x08 ? cdb[4] : uint32_t(cdb[7]) << 8 | cdb[8]; }

TEST(DriveSession, OpensWithTheCommandsOfAReaderAndSplitsReadsByTheTransferSize) {
    session_on_fake s = open_on_fake();
    ASSERT_TRUE(s.source);
    // TEST UNIT READY, MODE SENSE(10) of all pages with 8 bytes, the ready test, READ CAPACITY.
    ASSERT_EQ(s.log.size(), 4u);
    // TEST UNIT READY has opcode 0, so its whole CDB is six zero bytes.
    EXPECT_EQ(s.log[0], bytes(6, 0));
    EXPECT_EQ(s.log[1], (bytes{0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 8, 0}));
    EXPECT_EQ(s.log[2], bytes(6, 0));
    EXPECT_EQ(s.log[3][0], 0x25);
    EXPECT_EQ(s.source->sector_count(), uint64_t{1} << 23);

    // 63488 bytes round down to 61440: 30 sectors per command.
    s.log.clear();
    bytes buf(40 * 2048);
    s.source->read_sectors(100, buf);
    ASSERT_EQ(s.log.size(), 2u);
    EXPECT_EQ(s.log[0], (bytes{0x28, 0, 0, 0, 0, 100, 0, 0, 30, 0}));
    EXPECT_EQ(s.log[1], (bytes{0x28, 0, 0, 0, 0, 130, 0, 0, 10, 0}));
    // The last byte of each sector is checked, which covers the seam between the two commands:
    // sector 29 of the buffer ends the first with 129, and sector 30 begins the second with 130.
    for (size_t sector = 0; sector < 40; ++sector)
        ASSERT_EQ(buf[sector * 2048 + 2047], static_cast<uint8_t>(100 + sector)) << sector;
}

TEST(DriveSession, SmallerBlocksAndASmallerDriverLimit) {
    // 512-byte blocks: four per sector; a driver limit of 10000 bytes gives 8192-byte commands.
    session_on_fake s = open_on_fake([](fake_transport& f) {
        f.block_length = 512;
        f.limit = 10000;
    });
    ASSERT_TRUE(s.source);
    EXPECT_EQ(s.source->sector_count(), (uint64_t{1} << 23) / 4);
    s.log.clear();
    bytes buf(5 * 2048);
    // Sector 10 is block 10 * 4 = 40 and five sectors are 20 blocks. One command of 8192 bytes
    // takes 16 blocks, so the second starts at 40 + 16 = 56 and takes the remaining 4.
    s.source->read_sectors(10, buf);
    ASSERT_EQ(s.log.size(), 2u);
    EXPECT_EQ(lba_of(s.log[0]), 40u);
    EXPECT_EQ(count_of(s.log[0]), 16u);
    EXPECT_EQ(lba_of(s.log[1]), 56u);
    EXPECT_EQ(count_of(s.log[1]), 4u);
    EXPECT_EQ(buf[2048 * 4 + 511], 56);  // sector 14 starts with block 56
}

TEST(DriveSession, ChoosesReadSixOnlyWhereItFits) {
    struct form {
        bool mode_sense10_ok;
        uint64_t sector;
        uint8_t opcode;
    } cases[] = {
        {true, 16, 0x28},                            // answers MODE SENSE(10): 10-byte only
        {false, 16, 0x08},                           // an old drive: READ(6)
        {false, 0x1FFFFF, 0x08},                     // the last address READ(6) holds
        {false, 0x200000, 0x28},                     // above 2^21
        {false, (uint64_t{1} << 21) + 12345, 0x28},  //
    };
    // Each case opens its own session, because the answer to MODE SENSE(10) is collected while
    // opening. The blocks have 2048 bytes here, so the sector number and the block address are the
    // same.
    for (const auto& c : cases) {
        session_on_fake s = open_on_fake([&](fake_transport& f) { f.mode_sense10_ok = c.mode_sense10_ok; });
        ASSERT_TRUE(s.source);
        s.log.clear();
        bytes buf(2048);
        s.source->read_sectors(c.sector, buf);
        ASSERT_EQ(s.log.size(), 1u);
        EXPECT_EQ(s.log[0][0], c.opcode) << c.sector;
        EXPECT_EQ(lba_of(s.log[0]), c.sector);
        EXPECT_EQ(buf[0], static_cast<uint8_t>(c.sector));
    }
    // 256 blocks do not fit READ(6)'s count byte.
    fake_transport f;
    // The fields of f are copied into the transport below, so this refusal goes with them.
    f.mode_sense10_ok = false;
    std::vector<bytes> log;
    auto transport = std::make_unique<fake_transport>(f);
    transport->block_length = 512;
    transport->log = &log;
    scsi_drive drive(std::move(transport), [](unsigned) {});
    // This part works on the drive without a session, so the opening calls are made by hand. The
    // drive refuses MODE SENSE(10), and READ(6) remains the form for reads that fit it.
    drive.allow_10_byte_commands();
    ASSERT_TRUE(drive.read_capacity());
    bytes buf(256 * 512);
    EXPECT_EQ(drive.read_blocks(std::span(buf).first(255 * 512), 7, 255), 255 * 512);
    // 256 * 512 is 131072 bytes, twice the fake's transfer limit, and still goes out as one
    // command: read_blocks does not split a read, that is left to the session above it.
    EXPECT_EQ(drive.read_blocks(buf, 7, 256), 256 * 512);
    // Counted from the end of the log, so the number of opening commands does not matter.
    EXPECT_EQ(log[log.size() - 2], (bytes{0x08, 0, 0, 7, 255, 0}));
    EXPECT_EQ(log.back(), (bytes{0x28, 0, 0, 0, 0, 7, 0, 0x01, 0x00, 0}));
}

// Each case stops in the first of the two commands that 40 sectors need, which is why the messages
// name 30 blocks at block 100. The residual case has no line about a failed command, since the
// command itself succeeded and just 2048 bytes were missing.
TEST(DriveSession, ShortOrFailedReadsEndTheRun) {
    struct failure {
        const char* what;
        std::function<void(fake_transport&)> setup;
        int status;
        std::string err;
    } cases[] = {
        {"residual", [](fake_transport& f) { f.read_residual = 2048; }, EIO,
         "quarrow: " + error_text(EIO) + ". Read error on old image\n"},
        {"medium error",
         [](fake_transport& f) { f.read_failure = [] { return check_condition(0x3, 0x11, 0x00); }; }, EIO,
         "quarrow: READ(10) of 30 blocks at block 100 failed: Sense Key: 0x3 Medium Error, ASC: 0x11 ASCQ: "
         "0x00 (Unrecovered read error)\nquarrow: " +
             error_text(EIO) + ". Read error on old image\n"},
        {"transport",
         [](fake_transport& f) {
             f.read_failure = [] {
                 command_result r;
                 r.transport_error = ENODEV;
                 return r;
             };
         },
         ENODEV,
         "quarrow: READ(10) of 30 blocks at block 100 failed: " + error_text(ENODEV) +
             "\nquarrow: " + error_text(ENODEV) + ". Read error on old image\n"},
    };
    for (const auto& c : cases) {
        child_result r = in_child([&] {
            session_on_fake s = open_on_fake(c.setup);
            // 100 differs from the errno values expected, so a session that failed to open is not
            // mistaken for the read error under test.
            if (!s.source) _exit(100);
            bytes buf(40 * 2048);
            s.source->read_sectors(100, buf);
        });
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

// The counts follow one pattern: up to three tests run without a pause, and each further test has
// one second of pause. Five tests give 5 - 3 = 2 seconds and 62 give 59. Sense data that waiting
// cannot change ends the wait after the third test, and a failure is printed once however many
// tests were made.
TEST(DriveSession, WaitsForTheUnitAndGivesUpEarlyWhenWaitingCannotHelp) {
    struct wait_case {
        const char* what;
        std::vector<command_result> answers;  // the last one repeats
        bool ready;
        size_t tests, pauses;
        std::string err;
    } cases[] = {
        {"ready", {command_result{}}, true, 1, 0, ""},
        {"unit attention first", {check_condition(0x6, 0x28, 0), command_result{}}, true, 2, 0, ""},
        {"becoming ready",
         {check_condition(0x2, 0x04, 0x01), check_condition(0x2, 0x04, 0x01),
          check_condition(0x2, 0x04, 0x01), check_condition(0x2, 0x04, 0x01), command_result{}},
         true,
         5,
         2,
         ""},
        {"no medium",
         {check_condition(0x2, 0x3A, 0x01)},
         false,
         3,
         0,
         "quarrow: TEST UNIT READY failed: Sense Key: 0x2 Not Ready, ASC: 0x3A ASCQ: 0x01 (Medium not "
         "present, tray closed)\n"},
        {"incompatible medium",
         {check_condition(0x2, 0x30, 0x02)},
         false,
         3,
         0,
         "quarrow: TEST UNIT READY failed: Sense Key: 0x2 Not Ready, ASC: 0x30 ASCQ: 0x02 (Cannot read "
         "medium, incompatible format)\n"},
        {"medium error",
         {check_condition(0x3, 0x02, 0x00)},
         false,
         3,
         0,
         "quarrow: TEST UNIT READY failed: Sense Key: 0x3 Medium Error, ASC: 0x02 ASCQ: 0x00\n"},
        {"never ready",
         {check_condition(0x2, 0x04, 0x01)},
         false,
         62,
         59,
         "quarrow: TEST UNIT READY failed: Sense Key: 0x2 Not Ready, ASC: 0x04 ASCQ: 0x01 (Logical unit is "
         "in process of becoming ready)\n"},
    };
    for (const auto& c : cases) {
        child_result r = in_child([&] {
            size_t tests = 0, pauses = 0;
            auto transport = std::make_unique<fake_transport>();
            // The index grows with each test and stops at the last answer. With five answers,
            // calls one to five use 0 to 4 and a sixth would use 4 again; with a single answer the
            // index stays 0.
            transport->test_unit_ready = [&] { return c.answers[std::min(tests++, c.answers.size() - 1)]; };
            scsi_drive drive(std::move(transport), [&](unsigned seconds) { pauses += seconds; });
            bool ready = drive.wait_ready(60);
            // The counters live in the child's memory, so they are compared here and the verdict
            // travels back as the exit status: 0 for a match, 100 otherwise.
            _exit(ready == c.ready && tests == c.tests && pauses == c.pauses ? 0 : 100);
        });
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

TEST(DriveSession, OpeningFailures) {
    struct open_failure {
        const char* what;
        std::function<void(fake_transport&)> setup;
        int err;
        std::string message;
    } cases[] = {
        {"no medium",
         [](fake_transport& f) { f.test_unit_ready = [] { return check_condition(0x2, 0x3A, 0); }; },
         ENOMEDIUM,
         "quarrow: TEST UNIT READY failed: Sense Key: 0x2 Not Ready, ASC: 0x3A ASCQ: 0x00 (Medium not "
         "present)\n"},
        {"buffer refused", [](fake_transport& f) { f.reserve_ok = false; }, ENOMEM,
         "quarrow: Cannot get SCSI I/O buffer.\n"},
        // Rounding down to whole sectors would leave nothing to read with.
        {"transfer below a sector", [](fake_transport& f) { f.limit = 1024; }, ENOMEM,
         "quarrow: Cannot get SCSI I/O buffer.\n"},
        {"raw CD blocks", [](fake_transport& f) { f.block_length = 2352; }, EMEDIUMTYPE,
         "quarrow: Cannot read 2048-byte sectors from a drive with 2352-byte blocks.\n"},
    };
    for (const auto& c : cases) {
        child_result r = in_child([&] {
            // Cleared first, so the value that comes back was set by the failed opening and is not
            // left over from earlier calls.
            errno = 0;
            session_on_fake s = open_on_fake(c.setup);
            _exit(s.source ? 100 : errno);
        });
        EXPECT_EQ(r.status, c.err) << c.what;
        EXPECT_EQ(r.err, c.message) << c.what;
    }
}

TEST(Sense, DecodesFixedAndDescriptorFormatsIntoOneLine) {
    struct sense_case {
        // The two formats keep their fields in different places: fixed format has the key in byte
        // 2 and ASC and ASCQ in bytes 12 and 13, descriptor format (0x72) has them in bytes 1, 2
        // and 3. The top bit of byte 0 is not part of the format code, so 0xF1 is read as 0x71.
        bytes sense;
        std::string line;
    } cases[] = {
        {fixed_sense(0x2, 0x3A, 0x00), "Sense Key: 0x2 Not Ready, ASC: 0x3A ASCQ: 0x00 (Medium not present)"},
        {fixed_sense(0x5, 0x21, 0x00),
         "Sense Key: 0x5 Illegal Request, ASC: 0x21 ASCQ: 0x00 (Logical block address out of range)"},
        // An ASCQ without its own text takes the text of its ASC.
        {fixed_sense(0x6, 0x29, 0x03),
         "Sense Key: 0x6 Unit Attention, ASC: 0x29 ASCQ: 0x03 (Power on, reset, or bus device reset "
         "occurred)"},
        {fixed_sense(0x3, 0x99, 0x01), "Sense Key: 0x3 Medium Error, ASC: 0x99 ASCQ: 0x01"},
        // Deferred error, descriptor format.
        {bytes{0x72, 0x03, 0x11, 0x00, 0, 0, 0, 0},
         "Sense Key: 0x3 Medium Error, ASC: 0x11 ASCQ: 0x00 (Unrecovered read error)"},
        // Fixed format whose additional length stops before the ASC: the key alone.
        {bytes{0xF1, 0, 0x04, 0, 0, 0, 0, 0},
         "Sense Key: 0x4 Hardware Error, ASC: 0x00 ASCQ: 0x00 (No additional "
         "sense information)"},
        {bytes{}, "No sense data"},
        {bytes{0x7F, 1, 2}, "Unknown sense data format 0x7F"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_sense(c.sense), c.line);
}

TEST(Target, AddressesAndTextsThatOpenNoDrive) {
    struct address_case {
        const char* text;
        bool valid;
        int bus = 0, target = 0, lun = 0;
    } addresses[] = {
        {"0,0,0", true, 0, 0, 0}, {"1,2,0", true, 1, 2, 0},   {"10,15,7", true, 10, 15, 7},
        {"1,2", false},           {"1,2,3,4", false},         {"1,,3", false},
        {"-1,0,0", false},        {" 1,2,3", false},          {"1,2,3 ", false},
        {"a,b,c", false},         {"99999999999,0,0", false}, {"", false},
    };
    // An address is exactly three unsigned decimal numbers with commas between them. Blanks,
    // signs, empty fields and a number too large for an int are refused as a whole, and a refused
    // text has no fields to compare.
    for (const auto& a : addresses) {
        std::optional<scsi_address> parsed = parse_scsi_address(a.text);
        ASSERT_EQ(parsed.has_value(), a.valid) << a.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->bus, a.bus);
        EXPECT_EQ(parsed->target, a.target);
        EXPECT_EQ(parsed->lun, a.lun);
    }

    struct text_case {
        const char* text;
        int err;
        std::string error;
    } texts[] = {
        {"REMOTE:me@host:1,2,0", EPROTONOSUPPORT,
         "Remote targets (REMOTE:) are not supported: no remote transport is built in"},
        {"/dev/null", ENOTTY, "'/dev/null' is not a SCSI device"},
        {"ATAPI:/nonexistent/sr9", ENOENT, "Cannot open '/nonexistent/sr9'"},
        {"help", 0, ""},
    };
    for (const auto& t : texts) {
        child_result r = in_child([&] {
            // A text from before the call must not survive it: the comparison below expects the
            // new message alone.
            std::string error = "stale";
            // If open_target left errno alone, the child would exit with 12345 % 256 = 57, which
            // matches no case. The help text has to set it to 0, since asking for help is not an
            // error although no drive comes back.
            errno = 12345;
            auto drive = open_target(t.text, error);
            std::fputs(error.c_str(), stderr);
            _exit(drive ? 100 : errno);
        });
        EXPECT_EQ(r.status, t.err) << t.text;
        if (std::string(t.text) == "help") {
            // The list of transports is printed by the call itself, so it is searched for single
            // lines and not compared as a whole.
            EXPECT_NE(r.err.find("  sg       Linux SCSI generic driver (SG_IO)"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("  ATAPI    "), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, t.error) << t.text;
        }
    }
}

// Installed set-user-id root (played here by root with the real user nobody), the layer drives a
// CD/DVD device and nothing else; without the privilege every device is the user's own business.
TEST(Target, UnderSetUserIdOnlyCdDvdDrivesAreDriven) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play set-user-id root";
    struct type_case {
        uint8_t type;
        bool privileged, taken;
    } cases[] = {{0x05, true, true}, {0x00, true, false}, {0x01, true, false}, {0x00, false, true}};
    for (const auto& c : cases) {
        child_result r = in_child([&] {
            // Sets the real user to 65534 and keeps effective and saved user 0, the state of a
            // set-user-id root program started by an ordinary user. Done in the child, so the test
            // process keeps its own identity. 101 marks a failed switch.
            if (c.privileged && setresuid(65534, 0, 0) != 0) _exit(101);
            auto transport = std::make_unique<fake_transport>();
            transport->peripheral_type = c.type;
            std::string error;
            errno = 0;
            auto drive = drive_for_target(std::move(transport), "/dev/sg1", error);
            std::fputs(error.c_str(), stderr);
            // A refusal has to set errno to EPERM; a drive that is accepted gives 0 whatever errno
            // holds.
            _exit(drive ? 0 : errno);
        });
        EXPECT_EQ(r.status, c.taken ? 0 : EPERM) << int(c.type) << c.privileged;
        EXPECT_EQ(r.err, c.taken ? "" : "'/dev/sg1' is not a CD/DVD drive") << int(c.type);
    }
}

}  // namespace

// SCSI commands of SPC-4 and SBC-3/MMC-6 for reading data sectors from a drive: TEST UNIT READY,
// MODE SENSE(10), READ CAPACITY(10), READ(6) and READ(10), with the ready wait and the errors
// reported from their sense data.
#include "scsi/drive.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/diag.h"
#include "scsi/sense.h"

namespace {

// Turns drive operations into command bytes and sends each through run(), which leaves the outcome
// in last_. The residual, the error number and the failure text are all derived from that one
// result, so they describe the latest command, whichever method sent it. read_blocks() sizes its
// transfer by block_length_, which stays 0 until read_capacity() succeeds, so a read before that
// is refused. allow_10_byte_commands() is optional and only steers the choice between READ(6) and
// READ(10).
constexpr uint8_t op_test_unit_ready = 0x00;
constexpr uint8_t op_read6 = 0x08;
constexpr uint8_t op_read_capacity10 = 0x25;
constexpr uint8_t op_read10 = 0x28;
constexpr uint8_t op_mode_sense10 = 0x5A;

constexpr unsigned short_timeout_ms = 10000;
constexpr unsigned read_timeout_ms = 60000;

// SCSI fields are big-endian; shifting bytes works on any host order and alignment. The bytes 00
// 00 08 00 give 2048.
uint32_t get_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

scsi_drive::scsi_drive(std::unique_ptr<scsi_transport> transport, std::function<void(unsigned)> pause)
    : transport_(std::move(transport)), pause_(std::move(pause)) {}

void scsi_drive::default_pause(unsigned seconds) { ::sleep(seconds); }

size_t scsi_drive::max_transfer(size_t wish) const {
    size_t limit = transport_->max_transfer();
    return limit < wish ? limit : wish;
}

bool scsi_drive::get_buffer(size_t bytes) { return transport_->reserve_buffer(bytes); }

// An empty data span is what marks a command without a data phase. The result is both kept and
// returned, so callers can test it at once and still report it later.
command_result scsi_drive::run(std::span<const uint8_t> cdb, std::span<uint8_t> data, unsigned timeout_ms) {
    scsi_command command;
    command.cdb = cdb;
    command.direction = data.empty() ? data_direction::none : data_direction::from_device;
    command.data = data;
    command.timeout_ms = timeout_ms;
    last_ = transport_->execute(command);
    return last_;
}

void scsi_drive::allow_10_byte_commands() {
    const uint8_t tur[6] = {op_test_unit_ready};
    // The result is ignored on purpose: a pending unit attention is used up here instead of
    // failing the MODE SENSE below.
    run(tur, {}, short_timeout_ms);
    // Page code 0x3F: all pages; only the 8-byte header is asked for.
    const uint8_t mode_sense[10] = {op_mode_sense10, 0, 0x3F, 0, 0, 0, 0, 0, 8, 0};
    uint8_t header[8] = {};
    if (run(mode_sense, header, short_timeout_ms).ok()) ten_byte_only_ = true;
}

bool scsi_drive::wait_ready(int tries, bool silent) {
    const uint8_t tur[6] = {op_test_unit_ready};
    // The first tests may only collect a unit attention after a medium change.
    for (int i = 0; i < 2; ++i)
        if (run(tur, {}, short_timeout_ms).ok()) return true;
    for (int i = 0; i < tries; ++i) {
        if (run(tur, {}, short_timeout_ms).ok()) return true;
        sense_info sense = decode_sense(last_.sense);
        // Other answers, such as ASC 0x04 while a disc spins up, or a failure without usable sense
        // data, keep the loop going.
        bool hopeless = sense.valid && ((sense.key == static_cast<uint8_t>(sense_key::not_ready) &&
                                         (sense.asc == 0x3A || sense.asc == 0x30)) ||
                                        sense.key == static_cast<uint8_t>(sense_key::medium_error));
        if (hopeless) break;
        // No pause follows the last test: tries = 3 gives at most five tests and two pauses.
        if (i + 1 < tries) pause_(1);
    }
    if (!silent) warn(-1, "TEST UNIT READY failed: %s\n", last_failure().c_str());
    return false;
}

bool scsi_drive::read_capacity() {
    const uint8_t cdb[10] = {op_read_capacity10};
    uint8_t data[8] = {};
    // A short answer would leave zeros in data that look like real values, so it counts as failure
    // and the earlier capacity stays.
    if (!run(cdb, data, short_timeout_ms).ok() || last_.residual != 0) return false;
    last_block_ = get_be32(data);
    block_length_ = get_be32(data + 4);
    return true;
}

int scsi_drive::read_blocks(std::span<uint8_t> buffer, uint32_t lba, uint32_t count) {
    // The product needs 64 bits: 0x8000 blocks of 0x20000 bytes make 2^32, which would wrap to 0
    // and pass the size test.
    uint64_t bytes = uint64_t{count} * block_length_;
    if (count == 0 || block_length_ == 0 || bytes > buffer.size() || count > 0xFFFF) {
        // No command is sent, so the previous result is replaced; last_errno() then reports EINVAL
        // rather than an older failure.
        last_ = command_result{};
        last_.transport_error = EINVAL;
        return -1;
    }
    // The transfer length must match the block count in the command, so spare room in the buffer
    // is cut off.
    std::span<uint8_t> data = buffer.first(static_cast<size_t>(bytes));
    const char* name;
    if (!ten_byte_only_ && lba <= 0x1FFFFF && count < 256) {
        // SBC-3 5.10: 21-bit address, 8-bit count (0 would mean 256).
        const uint8_t cdb[6] = {op_read6,
                                static_cast<uint8_t>(lba >> 16 & 0x1F),
                                static_cast<uint8_t>(lba >> 8),
                                static_cast<uint8_t>(lba),
                                static_cast<uint8_t>(count),
                                0};
        name = "READ(6)";
        run(cdb, data, read_timeout_ms);
    } else {
        uint8_t cdb[10] = {op_read10};
        put_be32(cdb + 2, lba);
        // The count is big-endian too: 300 blocks are 0x012C, stored as 0x01 and 0x2C.
        cdb[7] = static_cast<uint8_t>(count >> 8);
        cdb[8] = static_cast<uint8_t>(count);
        name = "READ(10)";
        run(cdb, data, read_timeout_ms);
    }
    // A short transfer still counts as success: 16 blocks of 2048 bytes with a residual of 2048
    // return 30720, so callers must compare the length.
    if (last_.ok()) return static_cast<int>(bytes - last_.residual);
    warn(-1, "%s of %u blocks at block %u failed: %s\n", name, count, lba, last_failure().c_str());
    return -1;
}

int scsi_drive::last_errno() const {
    // A transport failure comes first, because status and sense may then never have been filled
    // in.
    if (last_.transport_error != 0) return last_.transport_error;
    sense_info sense = decode_sense(last_.sense);
    if (sense.valid && sense.key == static_cast<uint8_t>(sense_key::not_ready)) {
        if (sense.asc == 0x3A) return ENOMEDIUM;
        if (sense.asc == 0x30) return EMEDIUMTYPE;
    }
    return EIO;
}

std::string scsi_drive::last_failure() const {
    if (last_.transport_error != 0) return error_text(last_.transport_error);
    if (last_.status == static_cast<uint8_t>(scsi_status::check_condition))
        return describe_sense(last_.sense);
    char line[48];
    std::snprintf(line, sizeof line, "SCSI status 0x%02X", last_.status);
    return line;
}

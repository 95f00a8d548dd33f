// A CD/DVD drive reached through a SCSI transport, with the few operations a reader of data
// sectors needs: transfer size and buffer, the choice between 6- and 10-byte commands, the wait
// until the unit is ready, READ CAPACITY and READ(6)/READ(10) with their residual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "scsi/transport.h"

class scsi_drive {
  public:
    // pause(seconds) waits between ready tests; tests hand in one that only counts.
    explicit scsi_drive(std::unique_ptr<scsi_transport> transport,
                        std::function<void(unsigned)> pause = default_pause);

    // The bytes one command may move, at most `wish`.
    size_t max_transfer(size_t wish) const;
    // Sets aside the transport's I/O buffer of that size.
    bool get_buffer(size_t bytes);

    // Quietly: TEST UNIT READY (which clears a pending unit attention), then MODE SENSE(10) of
    // all pages with 8 bytes of allocation. A drive that answers the 10-byte MODE SENSE is sent
    // only 10-byte commands from then on; one that does not may get READ(6).
    void allow_10_byte_commands();
    bool ten_byte_only() const { return ten_byte_only_; }

    // TEST UNIT READY twice quietly, then up to `tries` more times one second apart. Gives up at
    // once when the drive says there is no medium (NOT READY, ASC 0x3A), an incompatible one
    // (ASC 0x30) or a medium error; giving up prints the sense line unless `silent`.
    bool wait_ready(int tries, bool silent = false);

    // READ CAPACITY(10), quietly; the results are kept.
    bool read_capacity();
    uint32_t last_block() const { return last_block_; }
    uint32_t block_length() const { return block_length_; }

    // Reads `count` blocks from `lba` into the start of buffer (count × block length bytes):
    // READ(6) while the address fits its 21 bits, the count is below 256 and 6-byte commands are
    // allowed, else READ(10). Below 0 on failure, after printing what the drive said.
    int read_blocks(std::span<uint8_t> buffer, uint32_t lba, uint32_t count);
    // Bytes the last command did not transfer.
    size_t residual() const { return last_.residual; }

    // The error number that fits the last failure: the transport's own, ENOMEDIUM or
    // EMEDIUMTYPE for those sense codes, else EIO.
    int last_errno() const;
    // What the drive or the transport said about the last command, as one line.
    std::string last_failure() const;

    static void default_pause(unsigned seconds);

  private:
    command_result run(std::span<const uint8_t> cdb, std::span<uint8_t> data, unsigned timeout_ms);

    std::unique_ptr<scsi_transport> transport_;
    std::function<void(unsigned)> pause_;
    bool ten_byte_only_ = false;
    uint32_t last_block_ = 0;
    uint32_t block_length_ = 0;
    command_result last_;
};

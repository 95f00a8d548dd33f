// Reads 2048-byte sectors of the previous session from a drive: each read is split into commands
// of at most the transfer size, in the drive's own logical blocks, and every short or failed
// command ends the run.
#include "multisession/drive_session.h"

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/diag.h"

namespace {

constexpr uint64_t sector_bytes = 2048;
constexpr uint64_t page_bytes = 4096;

class drive_source final : public sector_source {
  public:
    drive_source(std::unique_ptr<scsi_drive> drive, size_t transfer, uint32_t block_length,
                 std::optional<uint64_t> sectors)
        : drive_(std::move(drive)), transfer_(transfer), block_length_(block_length), sectors_(sectors) {}

    void read_sectors(uint64_t sector, std::span<uint8_t> out) override {
        const uint64_t blocks_per_sector = sector_bytes / block_length_;
        if (sector > UINT32_MAX / blocks_per_sector ||
            sector * blocks_per_sector + out.size() / block_length_ > uint64_t{UINT32_MAX} + 1) {
            // READ(10) addresses 32 bits of blocks.
            errno = EOVERFLOW;
            fatal_errno("Read error on old image\n");
        }
        uint32_t lba = static_cast<uint32_t>(sector * blocks_per_sector);
        size_t done = 0;
        while (done < out.size()) {
            size_t bytes = std::min(out.size() - done, transfer_);
            uint32_t count = static_cast<uint32_t>(bytes / block_length_);
            if (drive_->read_blocks(out.subspan(done, bytes), lba, count) < 0 || drive_->residual() != 0) {
                errno = drive_->residual() != 0 ? EIO : drive_->last_errno();
                fatal_errno("Read error on old image\n");
            }
            done += bytes;
            lba += count;
        }
    }

    std::optional<uint64_t> sector_count() const override { return sectors_; }

  private:
    std::unique_ptr<scsi_drive> drive_;
    size_t transfer_;
    uint32_t block_length_;
    std::optional<uint64_t> sectors_;
};

}  // namespace

std::unique_ptr<sector_source> open_drive_session(std::unique_ptr<scsi_drive> drive) {
    size_t transfer = drive->max_transfer(wished_transfer);
    if (!drive->get_buffer(transfer) || transfer < sector_bytes) {
        warn(-1, "Cannot get SCSI I/O buffer.\n");
        errno = ENOMEM;
        return nullptr;
    }
    // Whole sectors, and whole 4 KiB pages where the limit allows, as drivers map a transfer
    // page by page: the 63488 bytes asked for become 61440, 30 sectors per command.
    transfer -= transfer % (transfer >= page_bytes ? page_bytes : sector_bytes);
    drive->allow_10_byte_commands();
    if (!drive->wait_ready(60)) {
        errno = drive->last_errno();
        return nullptr;
    }
    // A drive that does not tell its capacity is read in the 2048-byte blocks of CD and DVD data.
    uint32_t block_length = 2048;
    std::optional<uint64_t> sectors;
    if (drive->read_capacity() && drive->block_length() != 0) {
        block_length = drive->block_length();
        if (block_length > sector_bytes || sector_bytes % block_length != 0) {
            warn(-1, "Cannot read 2048-byte sectors from a drive with %u-byte blocks.\n", block_length);
            errno = EMEDIUMTYPE;
            return nullptr;
        }
        sectors = (uint64_t{drive->last_block()} + 1) * block_length / sector_bytes;
    }
    return std::make_unique<drive_source>(std::move(drive), transfer, block_length, sectors);
}

// The handle a SCSI command goes through: one command in, its status, sense data and residual
// out. The Linux SG_IO transport implements it; tests hand the drive a scripted one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

enum class data_direction { none, from_device };

struct scsi_command {
    std::span<const uint8_t> cdb;
    data_direction direction = data_direction::none;
    std::span<uint8_t> data;  // filled from the device; empty for none
    unsigned timeout_ms = 30000;
};

// SAM-5 status codes the layer tells apart.
enum class scsi_status : uint8_t { good = 0x00, check_condition = 0x02, busy = 0x08 };

struct command_result {
    // errno when the command did not reach the device or the host adapter failed it; 0 otherwise.
    int transport_error = 0;
    uint8_t status = 0;  // SCSI status byte
    std::vector<uint8_t> sense;
    size_t residual = 0;  // bytes asked for but not transferred

    bool ok() const { return transport_error == 0 && status == static_cast<uint8_t>(scsi_status::good); }
};

class scsi_transport {
  public:
    virtual ~scsi_transport() = default;
    virtual command_result execute(const scsi_command& command) = 0;
    // The most bytes one command may move through this transport.
    virtual size_t max_transfer() const = 0;
    // Sets aside a buffer of `bytes` for transfers, so that commands up to that size need no
    // allocation of their own; false when the driver refuses.
    virtual bool reserve_buffer(size_t bytes) = 0;
};

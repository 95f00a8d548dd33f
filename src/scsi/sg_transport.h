// The Linux SCSI generic transport: commands go through the SG_IO ioctl of a /dev/sg* node or
// of a SCSI block device such as /dev/sr0 (ATAPI drives are reached the same way).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "scsi/transport.h"

struct scsi_address {
    int bus = 0;  // the host adapter number, scsi<N> in the kernel's names
    int target = 0;
    int lun = 0;
};

// Opens a device node for SG_IO. On failure returns null with `error` filled in and errno set.
std::unique_ptr<scsi_transport> open_sg_node(const std::string& path, std::string& error);

// Opens the /dev/sg* node whose device answers at that address (SG_GET_SCSI_ID).
std::unique_ptr<scsi_transport> open_sg_address(const scsi_address& address, std::string& error);

struct sg_device {
    std::string node;
    scsi_address address;
    int type = 0;  // SPC peripheral device type: 5 for a CD/DVD drive
};

// Every /dev/sg* node that opens, in node order; `denied` tells whether some node was not
// opened for lack of permission.
std::vector<sg_device> list_sg_devices(bool* denied = nullptr);

// Opens a drive from the text that names it: a device node, "bus,target,lun", the same with
// "ATAPI:", "help" (lists the transports) or "REMOTE:..." (refused: no remote transport exists).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "scsi/drive.h"
#include "scsi/sg_transport.h"

// Three decimal numbers separated by commas and nothing else.
std::optional<scsi_address> parse_scsi_address(const std::string& text);

// On failure returns null with `error` filled in (empty when there is nothing to add, as after
// "help") and errno set (0 when no error number fits).
std::unique_ptr<scsi_drive> open_target(const std::string& text, std::string& error);

// The drive on an opened transport. Installed set-user-id or set-group-id, only a CD/DVD device
// (INQUIRY peripheral type 5) is taken; anything else is refused with EPERM.
std::unique_ptr<scsi_drive> drive_for_target(std::unique_ptr<scsi_transport> transport,
                                             const std::string& text, std::string& error);

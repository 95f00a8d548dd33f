// The previous session read from a drive: the opening steps on a drive that is already open
// (transfer size, buffer, command form, ready wait, capacity) and the reads split into commands.
#pragma once

#include <memory>

#include "multisession/sector_access.h"
#include "scsi/drive.h"

// The largest transfer asked of a drive.
constexpr size_t wished_transfer = 63488;

// Prepares DRIVE for reading; on failure reports why and returns null with errno set.
std::unique_ptr<sector_source> open_drive_session(std::unique_ptr<scsi_drive> drive);

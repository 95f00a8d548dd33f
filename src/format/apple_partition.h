// The Apple partition map (Inside Macintosh: Devices, "SCSI Manager": the
// driver descriptor map in block 0 and one partition map entry per block from
// block 1 on) and the PReP boot partition type of the PC partition table.
// Numbers big-endian, as on every Macintosh disk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/numbers.h"

namespace apple_pm {

using be16 = iso9660::msb16;
using be32 = iso9660::msb32;

// Driver descriptor map, block 0 (Inside Macintosh: Devices 3-32: Block0).
struct driver_descriptor_map {
    uint8_t sbSig[2];  // "ER"
    be16 sbBlkSize;    // block size of the device
    be32 sbBlkCount;   // blocks on the device
    be16 sbDevType;
    be16 sbDevId;
    be32 sbData;
    be16 sbDrvrCount;  // driver descriptors that follow
    be32 ddBlock;      // first driver's first block
    be16 ddSize;       // its size in 512-byte blocks
    be16 ddType;
};
static_assert(sizeof(driver_descriptor_map) == 26);
static_assert(offsetof(driver_descriptor_map, ddBlock) == 18);

// Partition map entry (Inside Macintosh: Devices 3-25: Partition).
struct partition_map_entry {
    uint8_t pmSig[2];  // "PM"
    be16 pmSigPad;
    be32 pmMapBlkCnt;     // blocks of the whole map
    be32 pmPyPartStart;   // first block of the partition
    be32 pmPartBlkCnt;    // blocks of the partition
    char pmPartName[32];  // zero-terminated
    char pmParType[32];   // zero-terminated ("Apple_HFS", "Apple_Driver", ...)
    be32 pmLgDataStart;   // first logical block of the data area
    be32 pmDataCnt;       // blocks of the data area
    be32 pmPartStatus;
};
static_assert(sizeof(partition_map_entry) == 92);
static_assert(offsetof(partition_map_entry, pmPartName) == 16);
static_assert(offsetof(partition_map_entry, pmParType) == 48);
static_assert(offsetof(partition_map_entry, pmPartStatus) == 88);

// pmPartStatus of the entries written here: valid, allocated, in use, readable
// and writable.
inline constexpr uint32_t STATUS_VALID_IN_USE = 0x33;

}  // namespace apple_pm

namespace mbr {
// The PowerPC Reference Platform boot partition.
inline constexpr uint8_t type_prep_boot = 0x41;
}  // namespace mbr

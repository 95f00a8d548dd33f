// Reads the previous session sector by sector: from an image file or a block device opened as a
// file, or from a drive through the device access layer. The import reads only through this, so
// tests can hand it an image held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

// A source of 2048-byte sectors at absolute sector numbers (64-bit: a previous session may lie
// beyond 4 GiB). Every read failure ends the run with its message.
class sector_source {
  public:
    virtual ~sector_source() = default;
    // Fills out (a whole number of 2048-byte sectors) from absolute sector `sector` on.
    virtual void read_sectors(uint64_t sector, std::span<uint8_t> out) = 0;
    // The number of sectors the medium holds, when it can tell (a file's size, a block device's
    // size, a drive's capacity): reads at or past it fail. Lets the import check extents before
    // following them.
    virtual std::optional<uint64_t> sector_count() const { return std::nullopt; }
    // Whether reading sectors again costs little more than copying them (a file, whose sectors
    // the page cache holds): the import then reads a large directory twice in pieces instead of
    // keeping a buffer of its size.
    virtual bool reads_again_cheaply() const { return false; }
};

// Opens the previous session NAME: as a file first, else as a device target. On failure reports
// the opening messages and returns null with errno set (0 when the layer gave no error number);
// the caller ends the run with "Unable to open previous session image %s\n". Closing is dropping
// the object.
std::unique_ptr<sector_source> open_old_session(const std::string& name);

// Sense data returned by a SCSI device after CHECK CONDITION, in the fixed (0x70/0x71) and
// descriptor (0x72/0x73) formats of SPC-4 4.5, decoded into its key and additional sense codes
// and into one readable line for messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Sense keys (SPC-4 table 49) the layer acts on.
enum class sense_key : uint8_t {
    no_sense = 0x0,
    recovered_error = 0x1,
    not_ready = 0x2,
    medium_error = 0x3,
    hardware_error = 0x4,
    illegal_request = 0x5,
    unit_attention = 0x6,
};

struct sense_info {
    bool valid = false;  // a known response code and enough bytes for the key
    uint8_t key = 0;
    uint8_t asc = 0;   // additional sense code
    uint8_t ascq = 0;  // additional sense code qualifier
};

sense_info decode_sense(std::span<const uint8_t> sense);

// "Sense Key: 0x2 Not Ready, ASC: 0x3A ASCQ: 0x00 (Medium not present)"; the additional codes
// are named where this layer knows them. Empty or unknown sense data gives a line saying so.
std::string describe_sense(std::span<const uint8_t> sense);

// Decoding of SCSI sense data (SPC-4 4.5) and the names of its keys and of the additional sense
// codes a CD/DVD reader meets.
#include "scsi/sense.h"

#include <cstdio>

namespace {

// Extracts the key and additional codes from raw sense bytes and turns them into one line of text.
// decode_sense() alone knows the byte layouts; describe_sense() builds on it and looks the numbers
// up in the key names and the table of additional codes. Callers must test valid before using the
// key, since the zeros of an undecoded result would otherwise read as No Sense. The key is masked
// to four bits, which keeps the index within the sixteen names.
const char* key_name(uint8_t key) {
    // SPC-4 table 49.
    static const char* const names[16] = {
        "No Sense",       "Recovered Error", "Not Ready",      "Medium Error",
        "Hardware Error", "Illegal Request", "Unit Attention", "Data Protect",
        "Blank Check",    "Vendor Specific", "Copy Aborted",   "Aborted Command",
        "Reserved",       "Volume Overflow", "Miscompare",     "Completed",
    };
    return names[key & 0x0F];
}

// One row of the lookup table. A code may have exact rows as well as a 0xFF row that catches its
// remaining qualifiers.
struct asc_text {
    uint8_t asc, ascq;  // ascq 0xFF: any qualifier
    const char* text;
};

// A subset of SPC-4 annex D (and the MMC additions) that a reading drive reports.
constexpr asc_text asc_texts[] = {
    {0x00, 0x00, "No additional sense information"},
    {0x04, 0x00, "Logical unit not ready, cause not reportable"},
    {0x04, 0x01, "Logical unit is in process of becoming ready"},
    {0x04, 0x02, "Logical unit not ready, initializing command required"},
    {0x04, 0x03, "Logical unit not ready, manual intervention required"},
    {0x04, 0x07, "Logical unit not ready, operation in progress"},
    {0x04, 0x08, "Logical unit not ready, long write in progress"},
    {0x06, 0x00, "No reference position found"},
    {0x08, 0xFF, "Logical unit communication failure"},
    {0x11, 0x00, "Unrecovered read error"},
    {0x11, 0x05, "L-EC uncorrectable error"},
    {0x11, 0x06, "CIRC unrecovered error"},
    {0x15, 0xFF, "Positioning error"},
    {0x1A, 0x00, "Parameter list length error"},
    {0x20, 0x00, "Invalid command operation code"},
    {0x21, 0x00, "Logical block address out of range"},
    {0x24, 0x00, "Invalid field in CDB"},
    {0x25, 0x00, "Logical unit not supported"},
    {0x26, 0x00, "Invalid field in parameter list"},
    {0x28, 0x00, "Not ready to ready change, medium may have changed"},
    {0x29, 0xFF, "Power on, reset, or bus device reset occurred"},
    {0x2A, 0xFF, "Parameters changed"},
    {0x30, 0x00, "Incompatible medium installed"},
    {0x30, 0x01, "Cannot read medium, unknown format"},
    {0x30, 0x02, "Cannot read medium, incompatible format"},
    {0x30, 0xFF, "Incompatible medium installed"},
    {0x3A, 0x00, "Medium not present"},
    {0x3A, 0x01, "Medium not present, tray closed"},
    {0x3A, 0x02, "Medium not present, tray open"},
    {0x3A, 0xFF, "Medium not present"},
    {0x44, 0x00, "Internal target failure"},
    {0x57, 0x00, "Unable to recover table-of-contents"},
    {0x64, 0x00, "Illegal mode for this track"},
    {0x6F, 0xFF, "Copy protection key exchange failure"},
};

// Two passes let an exact row win wherever it stands in the table. 0x30/0x01 finds its own text,
// 0x30/0x05 falls back to the 0xFF row, and 0x11/0x01 has neither and gives null.
const char* asc_name(uint8_t asc, uint8_t ascq) {
    for (const auto& t : asc_texts)
        if (t.asc == asc && t.ascq == ascq) return t.text;
    for (const auto& t : asc_texts)
        if (t.asc == asc && t.ascq == 0xFF) return t.text;
    return nullptr;
}

}  // namespace

sense_info decode_sense(std::span<const uint8_t> sense) {
    sense_info info;
    if (sense.empty()) return info;
    // The top bit is a flag apart from the response code, so 0xF0 is decoded like 0x70.
    switch (sense[0] & 0x7F) {
        case 0x70:
        case 0x71:
            // Fixed format: key in byte 2, ASC and ASCQ in bytes 12 and 13 when the additional
            // length (byte 7) reaches them.
            if (sense.size() < 3) return info;
            // The key alone makes the result valid; if the codes are cut off, asc and ascq stay 0.
            info.valid = true;
            info.key = sense[2] & 0x0F;
            // Byte 7 counts the bytes after itself, so a value of 6 means 14 bytes in total, just
            // enough to reach byte 13. The size is tested as well because fewer bytes may have
            // been received than the device announces.
            if (sense.size() >= 14 && 8u + sense[7] >= 14) {
                info.asc = sense[12];
                info.ascq = sense[13];
            }
            return info;
        case 0x72:
        case 0x73:
            // Descriptor format: key, ASC and ASCQ in bytes 1 to 3.
            if (sense.size() < 2) return info;
            info.valid = true;
            info.key = sense[1] & 0x0F;
            // The codes sit ahead of the length byte here, so the received size alone decides
            // whether they are present.
            if (sense.size() >= 4) {
                info.asc = sense[2];
                info.ascq = sense[3];
            }
            return info;
        default:
            return info;
    }
}

std::string describe_sense(std::span<const uint8_t> sense) {
    sense_info info = decode_sense(sense);
    if (!info.valid) {
        // This test must come before sense[0] is read below.
        if (sense.empty()) return "No sense data";
        char line[64];
        std::snprintf(line, sizeof line, "Unknown sense data format 0x%02X", sense[0]);
        return line;
    }
    char line[200];
    const char* name = asc_name(info.asc, info.ascq);
    int n = std::snprintf(line, sizeof line, "Sense Key: 0x%X %s, ASC: 0x%02X ASCQ: 0x%02X", info.key,
                          key_name(info.key), info.asc, info.ascq);
    // snprintf returns the length it wanted to write, so n is checked before it serves as an
    // offset; otherwise sizeof line - n could wrap around.
    if (name != nullptr && n > 0 && static_cast<size_t>(n) < sizeof line)
        std::snprintf(line + n, sizeof line - n, " (%s)", name);
    return line;
}

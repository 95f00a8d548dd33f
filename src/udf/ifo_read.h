// Reading the DVD-Video information files of a source tree: the numbers of
// VIDEO_TS.IFO and of VTS_nn_0.IFO that say where each file of the disc
// starts. The files are outside input: every offset and count is checked
// against what the file holds before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What one IFO file records; sectors count from the start of its own set
// (the manager's for VIDEO_TS.IFO, the title set's for VTS_nn_0.IFO).
struct ifo_info {
    uint32_t last_sector = 0;       // of the whole set
    uint32_t info_last_sector = 0;  // of the information in the IFO file
    uint32_t menu_vob_sector = 0;   // first sector of the menu VOB, 0 without one
    // Title sets only: first sector of the title VOBs.
    uint32_t title_vob_sector = 0;
    // Video manager only: its number of title sets, and the title set start
    // sector of each title from the title search pointer table.
    uint32_t title_sets = 0;
    std::vector<uint32_t> title_starts;
};

// Reads VIDEO_TS.IFO (title_set 0) or VTS_nn_0.IFO below dvd_root/VIDEO_TS.
// Prints why and returns nothing when the file cannot be opened, is not an
// IFO file of its kind or ends before a number it must hold.
std::optional<ifo_info> read_ifo(const std::string& dvd_root, int title_set);

// What the tree holds of the Apple views: each entry's mac_info record (the
// HFS library's entry record, so that the hybrid hands it over as it is) and
// the Finder records of the one-file-per-directory companion formats.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "format/mac_info.h"

// One directory's Finder records of the one-file-per-directory formats (PC
// Exchange FINDER.DAT, XINET .HSancillary), in file order; read the first time
// an entry of the directory needs them and dropped when its scan ends.
struct dir_finder_list {
    struct record {
        std::array<uint8_t, 32> finder{};
        std::string mac_name;  // ':' already replaced by '%'
        std::string key;       // what the Unix name is compared with
    };
    std::vector<record> records;
};

// Services of the Apple code that the System Use builder calls (with -apple
// for AA and with -mac-name for NM). The builder sits below the Apple code and
// must not include it, so the driver hands them in through the run context.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct dir_item;

struct finder_entry_data {
    std::array<uint8_t, 4> file_type{};
    std::array<uint8_t, 4> file_creator{};
    uint16_t finder_flags = 0;
};

struct system_use_hooks {
    // Fills the AA fields from the item's mac_info; false when it has none.
    bool (*finder_data)(const dir_item& item, finder_entry_data& out) = nullptr;
    // The HFS name of an item with mac_info and a non-zero hfs_file_kind.
    std::string (*hfs_name)(const dir_item& item) = nullptr;
};

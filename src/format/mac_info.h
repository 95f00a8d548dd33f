// The Apple record of one file or folder: HFS name, Finder information, dates and
// fork sizes. Filled from companion files while the tree is scanned and exchanged
// with the HFS library, which reads it to make catalog records and fills it back.
#pragma once

#include <cstdint>

// mac_info::library_flags bits, set by the HFS library.
inline constexpr uint32_t MAC_INFO_DIRECTORY = 0x01;
inline constexpr uint32_t MAC_INFO_LOCKED = 0x02;  // files only

struct mac_info {
    char hfs_name[32] = {};  // at most 31 bytes and a zero byte, in the HFS character set
    uint32_t library_flags = 0;
    uint32_t node_id = 0;    // catalog node id
    uint32_t parent_id = 0;  // catalog node id of the parent folder
    int64_t created = 0;     // Unix seconds
    int64_t modified = 0;
    int64_t backed_up = 0;
    uint16_t finder_flags = 0;
    int16_t icon_v = 0;  // icon position in its window
    int16_t icon_h = 0;
    uint16_t window_id = 0;
    // Files.
    uint32_t data_size = 0;  // fork lengths in bytes
    uint32_t rsrc_size = 0;
    char file_type[5] = {};  // four-character codes and a zero byte
    char file_creator[5] = {};
    // Folders.
    uint16_t valence = 0;         // number of entries
    int16_t window_rect[4] = {};  // top, left, bottom, right of the folder's window
    uint16_t view = 0;
    int16_t scroll_v = 0;
    int16_t scroll_h = 0;
};

// What the image parts of one run share on top of the tree: the layout
// counters, the sizes and places of the path tables and directory views, and
// the file-data state, from layout to the last written sector.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>

#include "image/descriptors.h"
#include "image/extension_record.h"
#include "image/filedata.h"
#include "image/fragment.h"
#include "image/joliet.h"
#include "image/stream.h"
#include "tree/context.h"

struct image_context : tree_context {
    using tree_context::tree_context;

    // Next free sector while laying out; next sector to be written; first
    // sector of this session (0 unless -C gives it). All absolute 2048-byte
    // sectors: every fragment reads and advances them.
    uint32_t image_extent = 0;
    uint32_t written_extent = 0;
    uint32_t new_session_sector = 0;

    // Set by the driver when a previous session is continued: aims the
    // links of its relocated directories once the directories are placed.
    std::function<void()> relink_previous_session;

    // The chain of this run's fragments; a deque keeps their addresses as it
    // grows, so next pointers stay valid.
    std::deque<out_fragment> chain;

    // First sectors of the L and M path tables, fixed when "Path table" (or
    // its stream-mode stand-in) reserves; the primary descriptor records them.
    uint32_t path_table_l_location = 0;
    uint32_t path_table_m_location = 0;
    // The built tables, from finalize until they are written.
    std::vector<uint8_t> path_table_l, path_table_m;

    // The Joliet view's path table: its byte size (summed while the Joliet
    // order is made), its places, and the view's own layout state.
    uint32_t joliet_path_table_size = 0;
    uint32_t joliet_path_table_l_location = 0;
    uint32_t joliet_path_table_m_location = 0;
    joliet_state joliet;
    // Set by the Apple code: with -mac-name, the HFS name of an entry that has
    // Apple data (converted with the HFS input charset), or null for none.
    const char* (*joliet_hfs_name_hook)(const dir_item* item) = nullptr;

    // The directory writers' window (directory_bytes), kept from one
    // directory to the next until the directories are written.
    std::vector<uint8_t> directory_window;

    // Summary totals printed after the file data: in-memory data written,
    // directory bytes placed, System Use bytes written with the records.
    int32_t translation_table_bytes = 0;
    int32_t directory_bytes = 0;
    uint64_t rock_ridge_bytes = 0;

    // The pending writes of "The File(s)" and their copy buffer.
    file_data_state file_data;
    // The descriptor buffer, the run time stamp and the recorded command line.
    descriptor_state descriptors;
    // The Rock Ridge extension record built at start-up.
    extension_record_state extension_record;
    // What stream mode laid out and copied.
    stream_state stream;

    // The program break when this run began, for the "Max brk space used"
    // figure; the driver moves it to the point where its own work starts.
    uintptr_t heap_start = reinterpret_cast<uintptr_t>(sbrk(0));
};

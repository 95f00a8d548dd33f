// Stream mode (-stream-media-size N): standard input wrapped as it arrives into
// an image of exactly N sectors holding one file, STREAM.IMG;1, with one-entry
// path tables and a one-sector root directory written after the file's area.
#pragma once

#include <cstdint>
#include <vector>

#include "image/fragment.h"

struct image_context;
struct run_settings;

// "Stream File Path table": both one-entry path tables, 2 sectors (in place of
// "Path table").
extern const out_fragment stream_path_table_fragment;
// "Stream File": the stream area and the filler before the directory (with
// "Stream File Directory" in place of "Directory tree" and "The File(s)").
extern const out_fragment stream_file_fragment;
// "Stream File Directory": the root directory, 1 sector.
extern const out_fragment stream_directory_fragment;

// The file the root directory holds.
inline constexpr const char* STREAM_FILE_NAME = "STREAM.IMG;1";

// The smallest -stream-media-size that holds the fixed structures, the root
// directory and, with padding on, the ending padding: the layout of a session
// starting at session_start under the current settings.
uint32_t stream_minimum_media_size(const run_settings& settings, uint32_t session_start);
// Ends the run (fatal) when -stream-media-size is too small for the image of a
// session starting at new_session_sector. Called before the output is opened,
// so a refused size leaves nothing written; does nothing outside stream mode.
void check_stream_media_size(const image_context& ctx);

// Bytes the stream file can hold for an area of area_sectors sectors. The copy
// reads in sector-sized steps and stops once another whole sector would no
// longer fit, so the area's last sector stays zero; a 32-bit data length
// (ECMA-119 9.1.4) bounds it as well.
uint64_t stream_capacity(uint32_t area_sectors);

// What the last stream run copied, for the end of the run and for tests.
struct stream_result {
    uint32_t file_sector = 0;     // first sector of the stream area
    uint32_t area_sectors = 0;    // L
    uint32_t filler_sectors = 0;  // zero sectors between the area and the directory
    uint32_t directory_sector = 0;
    uint64_t bytes_copied = 0;
    // Bytes found on standard input after the area was full (a lower bound:
    // only one more piece is read).
    uint64_t bytes_left = 0;
    // errno of a failed read of standard input, 0 when none failed.
    int read_error = 0;
};
// Stream mode's state between its fragments.
struct stream_state {
    stream_result result;
    // Both one-entry path tables, from finalize until they are written.
    std::vector<uint8_t> path_tables;
};
const stream_result& last_stream_result(const image_context& ctx);

// Called once the image is complete: when standard input held more than the
// stream area took, or reading it failed, says so and ends the run with a
// non-zero status (fatal_exit: 1 for input left over, the error number for a
// read error), so that a cut-off stream is never taken for a whole one.
// Does nothing outside stream mode or when the whole input was copied.
void finish_stream_mode(const image_context& ctx);

// DVD-Video layout: the placement weights that put the VIDEO_TS files into
// disc order, the title-set information computed from the IFO files and the
// sizes of the files beside them, and the zero sectors each file needs after
// it so that the next one starts where the IFO files say.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct dir_node;
struct tree_context;

// One set of the disc: entry 0 the video manager (VIDEO_TS.*), entry k title
// set k (VTS_kk_*). Slots are the sectors the IFO data reserve for a file
// (or, for the title VOBs, for all of them); a pad is a slot less the
// sectors the file takes in the image.
struct title_set_layout {
    // Byte sizes found on disk; the backup's is the IFO file's when it has
    // none of its own.
    uint64_t ifo_bytes = 0;
    uint64_t menu_bytes = 0;
    uint64_t bup_bytes = 0;
    uint64_t title_bytes[9] = {};
    int title_files = 0;
    int64_t ifo_slot = 0, menu_slot = 0, title_slot = 0, bup_slot = 0;
    int64_t ifo_pad = 0, menu_pad = 0, title_pad = 0, bup_pad = 0;
};

struct dvd_title_sets {
    int count = 0;                       // n, the number of title sets
    std::vector<title_set_layout> sets;  // n + 1 entries
};

// Reads the IFO files below dvd_root/VIDEO_TS and computes the layout; prints
// why and returns nothing when it cannot be made.
std::optional<dvd_title_sets> dvd_title_set_info(const std::string& dvd_root);

// The zero sectors to write after the file `name` of the VIDEO_TS directory.
int64_t dvd_file_pad(const dvd_title_sets& info, const std::string& name);

// The placement weight of an entry named `name` in dir: the DVD order for
// the files of the VIDEO_TS (and AUDIO_TS) sets directly below the root,
// default_weight for everything else.
int32_t dvd_weight(const tree_context& ctx, const dir_node* dir, const std::string& name,
                   int32_t default_weight);

struct image_context;

// Hands the weights to the scanner and the pads to the file-data placement
// (the driver calls it with -dvd-video, before the scan).
void set_dvd_video_hooks(image_context& ctx);

// The parts of the DVD-Video information files (VIDEO_TS.IFO, VTS_nn_0.IFO)
// that place the files of a disc: the start of the manager's and of a title
// set's information table, and the title search pointer table. All numbers
// are big-endian; sectors count from the first sector of their IFO file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/numbers.h"

namespace dvd_ifo {

inline constexpr char vmg_identifier[] = "DVDVIDEO-VMG";
inline constexpr char vts_identifier[] = "DVDVIDEO-VTS";

// VMGI_MAT, the video manager information management table at the start of
// VIDEO_TS.IFO, up to the table pointers this program reads.
struct vmgi_mat {
    char vmg_identifier[12];
    iso9660::msb32 vmg_last_sector;  // last sector of the whole manager set (IFO, menu VOB, BUP)
    uint8_t reserved_1[12];
    iso9660::msb32 vmgi_last_sector;  // last sector of the information in VIDEO_TS.IFO
    uint8_t version_and_category[30];
    iso9660::msb16 vmg_nr_of_title_sets;
    uint8_t provider_and_reserved[128];
    iso9660::msb32 vmgm_vobs;  // first sector of the menu VOB (VIDEO_TS.VOB), 0 without one
    iso9660::msb32 tt_srpt;    // sector of the title search pointer table
};
static_assert(sizeof(vmgi_mat) == 200);
static_assert(offsetof(vmgi_mat, vmg_last_sector) == 12);
static_assert(offsetof(vmgi_mat, vmgi_last_sector) == 28);
static_assert(offsetof(vmgi_mat, vmg_nr_of_title_sets) == 62);
static_assert(offsetof(vmgi_mat, vmgm_vobs) == 192);
static_assert(offsetof(vmgi_mat, tt_srpt) == 196);

// VTSI_MAT, the title set information management table at the start of
// VTS_nn_0.IFO.
struct vtsi_mat {
    char vts_identifier[12];
    iso9660::msb32 vts_last_sector;  // last sector of the title set (IFO, VOBs, BUP)
    uint8_t reserved_1[12];
    iso9660::msb32 vtsi_last_sector;  // last sector of the information in the IFO file
    uint8_t version_and_category[160];
    iso9660::msb32 vtsm_vobs;   // first sector of the menu VOB (VTS_nn_0.VOB)
    iso9660::msb32 vtstt_vobs;  // first sector of the title VOBs (VTS_nn_1.VOB on)
};
static_assert(sizeof(vtsi_mat) == 200);
static_assert(offsetof(vtsi_mat, vts_last_sector) == 12);
static_assert(offsetof(vtsi_mat, vtsi_last_sector) == 28);
static_assert(offsetof(vtsi_mat, vtsm_vobs) == 192);
static_assert(offsetof(vtsi_mat, vtstt_vobs) == 196);

// TT_SRPT: the title search pointer table, its header followed by one entry
// per title.
struct tt_srpt_header {
    iso9660::msb16 nr_of_srpts;  // number of titles
    uint8_t reserved[2];
    iso9660::msb32 last_byte;
};
static_assert(sizeof(tt_srpt_header) == 8);

struct title_info {
    uint8_t playback_type;
    uint8_t nr_of_angles;
    iso9660::msb16 nr_of_ptts;
    iso9660::msb16 parental_id;
    uint8_t title_set_nr;
    uint8_t vts_ttn;
    iso9660::msb32 title_set_sector;  // first sector of the title's title set
};
static_assert(sizeof(title_info) == 12);

}  // namespace dvd_ifo

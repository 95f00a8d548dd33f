// The "Extension record" fragment: the one sector that holds the Rock Ridge
// extension record (SUSP ER), aimed at by the CE that ends the in-record part
// of the root's "." System Use area.
#pragma once

#include <cstdint>
#include <vector>

#include "image/fragment.h"

struct image_context;

// The extension record sector (2048 bytes, the record at its start, length
// bytes long) built at start-up for the fragment to write.
struct extension_record_state {
    std::vector<uint8_t> sector;
    uint32_t length = 0;
};

// Keeps the extension record sector for the fragment to write.
void keep_extension_record(image_context& ctx, std::vector<uint8_t> sector, uint32_t length);
// Whether a record is kept: the fragment joins the chain only then.
bool extension_record_kept(const image_context& ctx);

// "Extension record": reserve aims the root's CE at the sector, emit writes it.
extern const out_fragment extension_record_fragment;

// The "Extension record" fragment: the one sector that holds the Rock Ridge
// extension record (SUSP ER), aimed at by the CE that ends the in-record part
// of the root's "." System Use area.
#pragma once

#include <cstdint>
#include <vector>

#include "image/fragment.h"

// Keeps the extension record sector (2048 bytes, the record at its start,
// length bytes long) built at start-up for the fragment to write.
void keep_extension_record(std::vector<uint8_t> sector, uint32_t length);
// Whether a record is kept: the fragment joins the chain only then.
bool extension_record_kept();
// Forgets the kept record (tests, a fresh run).
void release_extension_record();

// "Extension record": reserve aims the root's CE at the sector, emit writes it.
extern const out_fragment extension_record_fragment;

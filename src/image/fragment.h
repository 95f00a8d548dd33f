// The output fragment protocol: every piece of the image reserves its sectors
// in the layout pass, prepares in-memory data once all are placed, and emits
// its sectors in chain order through image_write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/sector.h"

struct image_context;
struct image_output;

struct out_fragment {
    // Advances ctx.image_extent past the sectors the fragment needs; start is
    // ctx.image_extent on entry.
    void (*reserve)(image_context& ctx, uint32_t start) = nullptr;
    // Builds data that needs the layout of other fragments.
    void (*prepare)(image_context& ctx) = nullptr;
    // Writes the fragment's sectors and advances ctx.written_extent by them.
    void (*emit)(image_context& ctx, image_output& out) = nullptr;
    const char* name = "";
    uint32_t first_sector = 0;
    out_fragment* next = nullptr;
};

// Appends a copy of the template (first_sector cleared) at the chain's end.
out_fragment* append_fragment(image_context& ctx, const out_fragment& tmpl);
// The chain's first fragment, or null.
out_fragment* fragment_chain(image_context& ctx);

// The only writer of image bytes: item_size * item_count bytes; last marks the
// end of a logical unit (matters for XA framing). Fatal on a write failure.
void image_write(const void* buffer, size_t item_size, size_t item_count, image_output& out, bool last);

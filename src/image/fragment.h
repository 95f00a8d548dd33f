// The output fragment protocol. Every part of the image is laid out first
// (reserve fixes its sectors), then finalized once every part has its place
// (cross-references filled in, every check that can refuse the input made),
// and only then, with the output open, emitted: emit copies bytes into the
// image through image_write and refuses nothing the input could have caused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/sector.h"

struct image_context;
struct image_output;

struct out_fragment {
    // Advances ctx.image_extent past the sectors the part needs; start is
    // ctx.image_extent on entry.
    std::function<void(image_context& ctx, uint32_t start)> reserve;
    // Fills in what depends on where other parts lie and makes the checks
    // that could refuse the run; called for every part in chain order after
    // the layout, before the output is opened.
    std::function<void(image_context& ctx)> finalize;
    // Writes the part's sectors and advances ctx.written_extent by them.
    std::function<void(image_context& ctx, image_output& out)> emit;
    const char* name = "";
    // A part that must begin at this sector of the session (ECMA-167 puts an
    // anchor at sector 256): the layout moves it there, and the write pass
    // fills the sectors before it with zeros. Laying out past it is a botch.
    // (Closing parts are never pinned: their place is the end.)
    std::optional<uint32_t> pinned_sector = std::nullopt;
    // A closing part comes after every other part, the file data included,
    // and its start is not checked by the write pass: what it reserves may
    // depend on the whole image before it (a backup table, an end anchor).
    bool closing = false;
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

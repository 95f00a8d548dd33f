// The fragment chain: the padding fragments and the passes that lay the image
// out, finalize it, and write it strictly front to back.
#include "image/chain.h"

#include <unistd.h>

#include <cstdio>
#include <deque>

#include "base/diag.h"
#include "image/context.h"
#include "image/output.h"

namespace {

// Each pad is a reserve and emit pair that must count the same sectors: reserve moves image_extent
// during layout, emit writes the zeros and moves written_extent. This pair fills the space up to
// 16 sectors past the session start, so a session at sector 1000 is padded up to 1016.
void reserve_initial_pad(image_context& ctx, uint32_t) { ctx.image_extent = ctx.new_session_sector + 16; }
void emit_initial_pad(image_context& ctx, image_output& out) {
    // The subtraction is unsigned, so written_extent must not already be past the end of the pad.
    uint32_t count = ctx.new_session_sector + 16 - ctx.written_extent;
    write_zero_sectors(out, count);
    ctx.written_extent += count;
}

// Rounds up to a multiple of 16 in absolute sectors: 35 becomes 50 / 16 * 16 = 48, while 48 stays
// 48.
void reserve_intermediate_pad(image_context& ctx, uint32_t) {
    ctx.image_extent = (ctx.image_extent + 15) / 16 * 16;
}
void emit_intermediate_pad(image_context& ctx, image_output& out) {
    // Has to match the rounding done in reserve: at sector 35 this gives 13, which reaches 48. The
    // outer % 16 turns the 16 of an already aligned position into 0.
    uint32_t count = (16 - ctx.written_extent % 16) % 16;
    write_zero_sectors(out, count);
    ctx.written_extent += count;
}

constexpr uint32_t ENDING_PAD_SECTORS = 150;
void reserve_ending_pad(image_context& ctx, uint32_t) { ctx.image_extent += ENDING_PAD_SECTORS; }
void emit_ending_pad(image_context& ctx, image_output& out) {
    write_zero_sectors(out, ENDING_PAD_SECTORS);
    ctx.written_extent += ENDING_PAD_SECTORS;
}

}  // namespace

const out_fragment initial_padblock_fragment{reserve_initial_pad, nullptr, emit_initial_pad,
                                             "Initial Padbock"};
const out_fragment intermediate_padblock_fragment{reserve_intermediate_pad, nullptr, emit_intermediate_pad,
                                                  "Intermediate Padblock"};
const out_fragment ending_padblock_fragment{reserve_ending_pad, nullptr, emit_ending_pad, "Ending Padblock"};

out_fragment* append_fragment(image_context& ctx, const out_fragment& tmpl) {
    std::deque<out_fragment>& chain = ctx.chain;
    out_fragment& f = chain.emplace_back(tmpl);
    // The copy starts unplaced and as the tail of the chain, whatever the template held; the
    // former tail, if there is one, is then linked to it.
    f.first_sector = 0;
    f.next = nullptr;
    if (chain.size() > 1) chain[chain.size() - 2].next = &f;
    return &f;
}

out_fragment* fragment_chain(image_context& ctx) { return ctx.chain.empty() ? nullptr : &ctx.chain.front(); }

void clear_fragment_chain(image_context& ctx) { ctx.chain.clear(); }

out_fragment* append_closing_fragment(image_context& ctx, const out_fragment& tmpl) {
    out_fragment* f = append_fragment(ctx, tmpl);
    f->closing = true;
    return f;
}

void layout_pass(image_context& ctx) {
    ctx.image_extent = ctx.new_session_sector;
    for (out_fragment* f = fragment_chain(ctx); f; f = f->next) {
        if (f->pinned_sector) {
            // pinned_sector counts from the session start: 64 in a session at 1000 means sector
            // 1064. Layout can skip forward to that place but not go back.
            uint32_t at = ctx.new_session_sector + *f->pinned_sector;
            if (ctx.image_extent > at)
                fatal(-1, "Implementation botch: %s should start at %u but starts at %u.\n", f->name, at,
                      ctx.image_extent);
            ctx.image_extent = at;
        }
        // A closing part keeps first_sector 0, which write_pass takes as having no start to check.
        if (!f->closing) f->first_sector = ctx.image_extent;
        if (f->reserve) f->reserve(ctx, ctx.image_extent);
    }
}

void finalize_pass(image_context& ctx) {
    for (out_fragment* f = fragment_chain(ctx); f; f = f->next)
        if (f->finalize) f->finalize(ctx);
}

int print_image_size(const image_context& ctx) {
    // Needs layout_pass to have run. The extent is absolute, so the session start comes off: 1500
    // with a session at 1000 reports 500.
    uint32_t sectors = ctx.image_extent - ctx.new_session_sector;
    if (ctx.settings.verbose_level > 0) message("Total extents scheduled to be written = %d\n", sectors);
    std::printf("%d\n", sectors);
    std::fflush(stdout);
    return 0;
}

void write_pass(image_context& ctx, image_output& out) {
    const run_settings& settings = ctx.settings;
    for (out_fragment* f = fragment_chain(ctx); f; f = f->next) {
        uint32_t w = ctx.written_extent;
        // What lies before a pinned part belongs to no part: zeros.
        if (f->pinned_sector && w < f->first_sector) {
            write_zero_sectors(out, f->first_sector - w);
            ctx.written_extent = w = f->first_sector;
        }
        // Catches an earlier fragment that wrote more or fewer sectors than it reserved. Zero
        // means unchecked: closing parts, and a fragment at sector 0.
        if (f->first_sector != 0 && f->first_sector != w)
            fatal(-1, "Implementation botch: %s should start at %u but starts at %u.\n", f->name,
                  f->first_sector, w);
        // Without emit nothing is written and written_extent stays put.
        if (!f->emit) continue;
        if (settings.verbose_level > 1) message("Writing:   %-40sStart Block %u\n", f->name, w);
        f->emit(ctx, out);
        if (settings.verbose_level > 1)
            message("Done with: %-40sBlock(s)    %d\n", f->name, ctx.written_extent - w);
    }
    image_flush(out);
    if (ctx.image_extent != ctx.written_extent)
        fatal(-1, "Implementation botch: FS should end at %u but ends at %u.\n", ctx.image_extent,
              ctx.written_extent);
    if (settings.verbose_level > 0) {
        uintptr_t now_break = reinterpret_cast<uintptr_t>(sbrk(0));
        message("Max brk space used %x\n", static_cast<unsigned>(now_break - ctx.heap_start));
        // 512 sectors of 2048 bytes make one megabyte.
        message("%d extents written (%d Mb)\n", ctx.image_extent, ctx.image_extent / 512);
    }
}

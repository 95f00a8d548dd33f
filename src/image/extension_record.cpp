// The "Extension record" fragment: places the Rock Ridge extension record in
// a sector of its own and points the root's "." CE entry (SUSP 5.1) at it.
#include "image/extension_record.h"

#include <utility>

#include "base/iso_bytes.h"
#include "image/context.h"
#include "rockridge/rock.h"
#include "tree/node.h"

namespace {

// The CE that build_system_use put at the end of the root "." entry's main
// area: its block field (4-11) and length field (20-27) get the sector and
// the record's length; the offset stays 0.
void aim_root_ce(image_context& ctx, uint32_t sector, uint32_t record_length) {
    dir_item* dot = ctx.root_dir ? ctx.root_dir->entries : nullptr;
    if (!dot || dot->su_size < sizeof(susp::ce_entry) || dot->su_data.size() < dot->su_size) return;
    uint8_t* ce = dot->su_data.data() + dot->su_size - sizeof(susp::ce_entry);
    if (ce[0] != 'C' || ce[1] != 'E') return;
    iso_put_both32(ce + offsetof(susp::ce_entry, block), sector);
    iso_put_both32(ce + offsetof(susp::ce_entry, length), record_length);
}

void reserve_extension_record(image_context& ctx, uint32_t) {
    aim_root_ce(ctx, ctx.image_extent, ctx.extension_record.length);
    ctx.image_extent += 1;
}

void emit_extension_record(image_context& ctx, image_output& out) {
    std::vector<uint8_t>& sector = ctx.extension_record.sector;
    sector.resize(SECTOR_SIZE, 0);
    image_write(sector.data(), SECTOR_SIZE, 1, out, true);
    ctx.written_extent += 1;
}

}  // namespace

void keep_extension_record(image_context& ctx, std::vector<uint8_t> sector, uint32_t length) {
    ctx.extension_record.sector = std::move(sector);
    ctx.extension_record.length = length;
}

bool extension_record_kept(const image_context& ctx) { return !ctx.extension_record.sector.empty(); }

const out_fragment extension_record_fragment{reserve_extension_record, nullptr, emit_extension_record,
                                             "Extension record"};

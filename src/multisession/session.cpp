// The start of a continued session: the -C numbers, opening the previous
// session, its primary volume descriptor and the Rock Ridge detection on
// the old root's "." record.
#include "multisession/session.h"

#include <cstdlib>
#include <cstring>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "base/settings.h"
#include "format/iso_reader.h"
#include "format/susp.h"
#include "image/context.h"
#include "multisession/old_directory.h"
#include "tree/node.h"

namespace {

// How far past the session start the primary descriptor is looked for.
constexpr uint32_t descriptor_search = 100;

// Rock Ridge presence flags of the old root's "." record.
enum : uint32_t {
    RR_FLAG_PX = 0x1,
    RR_FLAG_PN = 0x2,
    RR_FLAG_SL = 0x4,
    RR_FLAG_NM = 0x8,
    RR_FLAG_CL = 0x10,
    RR_FLAG_PL = 0x20,
    RR_FLAG_RE = 0x40,
    RR_FLAG_TF = 0x80,
    RR_FLAG_SP = 0x400,
    RR_FLAG_AA = 0x800,
    RR_FLAG_XA = 0x1000,
};

uint32_t signature_flag(std::span<const uint8_t> e) {
    static constexpr struct {
        char a, b;
        uint32_t flag;
    } known[] = {{'P', 'X', RR_FLAG_PX}, {'P', 'N', RR_FLAG_PN}, {'S', 'L', RR_FLAG_SL},
                 {'N', 'M', RR_FLAG_NM}, {'C', 'L', RR_FLAG_CL}, {'P', 'L', RR_FLAG_PL},
                 {'R', 'E', RR_FLAG_RE}, {'T', 'F', RR_FLAG_TF}, {'S', 'P', RR_FLAG_SP},
                 {'A', 'A', RR_FLAG_AA}};
    for (const auto& k : known)
        if (e[0] == k.a && e[1] == k.b) return k.flag;
    return 0;
}

// The presence flags of one System Use area and the continuation areas its
// CE entries lead to; an entry of a version other than 1 or 2 clears them.
uint32_t root_rr_flags(multisession_state& ms, std::span<const uint8_t> su) {
    uint32_t flags = 0;
    size_t at = 0;
    if (su.size() > 13 && su[6] == 'X' && su[7] == 'A' && su[9] == 0) {
        at = sizeof(cdxa::xa_record);
        flags |= RR_FLAG_XA;
    }
    bool bad = false;
    // The XA record was looked at above; the walk starts behind it.
    walk_old_system_use(
        ms, su.subspan(at), nullptr, "/",
        [&](std::span<const uint8_t> e) {
            if (!rr_version_ok(e)) {
                bad = true;
                return false;
            }
            flags |= signature_flag(e);
            return true;
        },
        false);
    return bad ? 0 : flags;
}

}  // namespace

void read_session_numbers(image_context& ctx, multisession_state& ms) {
    const run_settings& settings = ctx.settings;
    if (!settings.session_params) {
        if (settings.check_session) return;
        fatal(-1, "Special parameters for brennix not specified with -C\n");
    }
    const std::string& text = *settings.session_params;
    size_t comma = text.find(',');
    if (comma == std::string::npos) fatal(-1, "Malformed brennix parameters\n");
    // Each number as far as it is a sign and digits, as atol reads it.
    long previous = std::strtol(text.substr(0, comma).c_str(), nullptr, 10);
    long next = std::strtol(text.c_str() + comma + 1, nullptr, 10);
    ms.previous_start = static_cast<uint32_t>(previous);
    ctx.new_session_sector = ctx.image_extent = ctx.written_extent = static_cast<uint32_t>(next);
}

void read_previous_root(image_context& ctx, multisession_state& ms) {
    const run_settings& settings = ctx.settings;
    ms.rock_ridge_off = settings.no_rr;

    // ECMA-119 8.4: the first primary descriptor from the session's start.
    std::vector<uint8_t> sector;
    bool found = false;
    for (uint32_t i = 0; i < descriptor_search && !found; ++i) {
        sector = read_old_sectors(ms, uint64_t{ms.previous_start} + i, 1);
        found =
            sector[0] == static_cast<uint8_t>(iso9660::volume_descriptor_type::primary) &&
            std::memcmp(&sector[1], iso9660::standard_identifier, sizeof iso9660::standard_identifier) == 0;
    }
    iso9660::volume_descriptor pvd;
    std::memcpy(&pvd, sector.data(), sizeof pvd);
    if (!found || iso_get_lsb16(&sector[offsetof(iso9660::volume_descriptor, logical_block_size)]) != 2048 ||
        iso_get_lsb16(&sector[offsetof(iso9660::volume_descriptor, volume_set_size)]) != 1)
        fatal(-1, "Unable to find previous session PVD %s\n", settings.merge_image->c_str());
    ms.old_root = pvd.root_directory_record.header;
    ms.old_volume_end = uint64_t{ms.previous_start} + pvd.volume_space_size.get();

    // The old root's "." tells which extensions the previous session has.
    uint32_t root_extent = ms.old_root.extent_location.get();
    uint32_t first = std::min<uint32_t>(ms.old_root.data_length.get(), iso9660::sector_size);
    std::vector<uint8_t> root = read_old_sectors(ms, root_extent, 1);
    auto records = iso9660::parse_directory(std::span<const uint8_t>(root).first(first));
    if (!records) damaged_session("/", records.error());
    uint32_t flags = records->empty() ? 0 : root_rr_flags(ms, records->front().system_use);

    if (flags & RR_FLAG_XA) message("XA signatures found\n");
    if (flags & RR_FLAG_AA) message("AA signatures found\n");
    if ((flags & ~(RR_FLAG_XA | RR_FLAG_AA)) == 0) {
        message("NO Rock Ridge present\n");
        if (!(flags & (RR_FLAG_XA | RR_FLAG_AA)) && !settings.force_rr) ms.rock_ridge_off = true;
    } else if (flags & RR_FLAG_SP) {
        message("Rock Ridge signatures found\n");
    } else {
        message("Bad Rock Ridge signatures found (SU record missing)\n");
        if (!settings.force_rr) ms.rock_ridge_off = true;
    }
    if (ms.rock_ridge_off) message("Disabling Rock Ridge / XA / AA\n");
}

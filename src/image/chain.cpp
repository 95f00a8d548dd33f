// The fragment chain: its order on the disc, the padding fragments, and the
// passes that lay the image out and write it strictly front to back.
#include "image/chain.h"

#include <unistd.h>

#include <cstdio>
#include <deque>

#include "base/diag.h"
#include "base/settings.h"
#include "boot/eltorito.h"
#include "boot/sunboot.h"
#include "image/descriptors.h"
#include "image/dirtree.h"
#include "image/extension_record.h"
#include "image/filedata.h"
#include "image/joliet.h"
#include "image/output.h"
#include "image/stream.h"

uint32_t image_extent = 0;
uint32_t written_extent = 0;
uint32_t new_session_sector = 0;

namespace {

// The chain's records; a deque keeps their addresses as it grows.
std::deque<out_fragment> chain;

// The program break at start-up, for the heap-growth figure.
uintptr_t heap_start = reinterpret_cast<uintptr_t>(sbrk(0));

void reserve_initial_pad(uint32_t) { image_extent = new_session_sector + 16; }
void emit_initial_pad(image_output& out) {
    uint32_t count = new_session_sector + 16 - written_extent;
    write_zero_sectors(out, count);
    written_extent += count;
}

void reserve_intermediate_pad(uint32_t) { image_extent = (image_extent + 15) / 16 * 16; }
void emit_intermediate_pad(image_output& out) {
    uint32_t count = (16 - written_extent % 16) % 16;
    write_zero_sectors(out, count);
    written_extent += count;
}

constexpr uint32_t ENDING_PAD_SECTORS = 150;
void reserve_ending_pad(uint32_t) { image_extent += ENDING_PAD_SECTORS; }
void emit_ending_pad(image_output& out) {
    write_zero_sectors(out, ENDING_PAD_SECTORS);
    written_extent += ENDING_PAD_SECTORS;
}

void append_and_reserve(const out_fragment& tmpl) {
    out_fragment* f = append_fragment(tmpl);
    if (f->reserve) f->reserve(image_extent);
}

}  // namespace

const out_fragment initial_padblock_fragment{reserve_initial_pad, nullptr, emit_initial_pad,
                                             "Initial Padbock"};
const out_fragment intermediate_padblock_fragment{reserve_intermediate_pad, nullptr, emit_intermediate_pad,
                                                  "Intermediate Padblock"};
const out_fragment ending_padblock_fragment{reserve_ending_pad, nullptr, emit_ending_pad, "Ending Padblock"};

out_fragment* append_fragment(const out_fragment& tmpl) {
    out_fragment& f = chain.emplace_back(tmpl);
    f.first_sector = 0;
    f.next = nullptr;
    if (chain.size() > 1) chain[chain.size() - 2].next = &f;
    return &f;
}

void set_heap_start_mark(uintptr_t mark) { heap_start = mark; }

out_fragment* fragment_chain() { return chain.empty() ? nullptr : &chain.front(); }

void clear_fragment_chain() { chain.clear(); }

void build_fragment_chain() {
    // The system area: "HFS volume header" (-hfs, -prep-boot) joins here.
    if (settings.sparc_boot || settings.sunx86_boot) append_fragment(sun_label_fragment);
    if (settings.generic_boot) append_fragment(generic_boot_fragment);
    append_fragment(initial_padblock_fragment);
    append_fragment(primary_descriptor_fragment);
    if (settings.eltorito_options) append_fragment(eltorito_descriptor_fragment);
    if (settings.iso_level > 3) append_fragment(enhanced_descriptor_fragment);
    if (settings.joliet) append_fragment(joliet_descriptor_fragment);
    append_fragment(end_descriptor_fragment);
    // "UDF volume recognition area" joins here with UDF.
    append_fragment(version_block_fragment);
    // With UDF: "UDF pad to sector 32", "UDF main seq", "UDF second seq",
    // "UDF integ seq", "UDF pad to sector 256", "UDF Anchor volume",
    // "UDF file set", "UDF directory tree", "UDF file entries" join here.
    // Stream mode has one-entry path tables and no directory tree of its own.
    bool stream = settings.stream_media_size != 0;
    append_fragment(stream ? stream_path_table_fragment : path_table_fragment);
    if (settings.joliet) append_fragment(joliet_path_table_fragment);
    if (!stream) append_fragment(directory_tree_fragment);
    if (settings.joliet) append_fragment(joliet_directory_fragment);
    append_fragment(dir_cleanup_fragment);
    if (settings.rock_ridge && extension_record_kept()) append_fragment(extension_record_fragment);
    if (stream) {
        append_fragment(stream_file_fragment);
        append_fragment(stream_directory_fragment);
    } else {
        append_fragment(file_data_fragment);
    }
}

void layout_pass() {
    image_extent = new_session_sector;
    for (out_fragment* f = fragment_chain(); f; f = f->next) {
        f->first_sector = image_extent;
        if (f->reserve) f->reserve(image_extent);
    }
    for (out_fragment* f = fragment_chain(); f; f = f->next)
        if (f->prepare) f->prepare();
}

void append_closing_fragments() {
    // With UDF, "UDF Anchor end volume" and (padding on) "UDF Pad end" take
    // the place of "Ending Padblock".
    bool sun_boot = settings.sparc_boot || settings.sunx86_boot;
    if (settings.pad_output && !sun_boot) append_and_reserve(ending_padblock_fragment);
    // The Sun boot partitions start on a multiple of 16 sectors.
    if (sun_boot) {
        if (settings.pad_output) append_and_reserve(intermediate_padblock_fragment);
        image_extent += settings.sparc_boot ? sparc_layout() : sunx86_layout();
        append_fragment(sun_boot_fragment);
        if (settings.pad_output) append_and_reserve(ending_padblock_fragment);
    }
}

int print_image_size() {
    uint32_t sectors = image_extent - new_session_sector;
    if (settings.verbose_level > 0) message("Total extents scheduled to be written = %d\n", sectors);
    std::printf("%d\n", sectors);
    std::fflush(stdout);
    return 0;
}

void write_pass(image_output& out) {
    for (out_fragment* f = fragment_chain(); f; f = f->next) {
        uint32_t w = written_extent;
        if (f->first_sector != 0 && f->first_sector != w)
            fatal(-1, "Implementation botch: %s should start at %u but starts at %u.\n", f->name,
                  f->first_sector, w);
        if (!f->emit) continue;
        if (settings.verbose_level > 1) message("Writing:   %-40sStart Block %u\n", f->name, w);
        f->emit(out);
        if (settings.verbose_level > 1)
            message("Done with: %-40sBlock(s)    %d\n", f->name, written_extent - w);
    }
    image_flush(out);
    if (image_extent != written_extent)
        fatal(-1, "Implementation botch: FS should end at %u but ends at %u.\n", image_extent,
              written_extent);
    if (settings.verbose_level > 0) {
        uintptr_t now_break = reinterpret_cast<uintptr_t>(sbrk(0));
        message("Max brk space used %x\n", static_cast<unsigned>(now_break - heap_start));
        message("%d extents written (%d Mb)\n", image_extent, image_extent / 512);
    }
}

int write_image() {
    // A stream medium too small for the image is refused before the output
    // is opened, so nothing is truncated or written.
    check_stream_media_size();
    image_output out;
    open_image_output(out);
    written_extent = new_session_sector;
    build_fragment_chain();
    layout_pass();
    append_closing_fragments();
    if (settings.print_size_only) return print_image_size();
    write_pass(out);
    close_image_output(out);
    // Input the stream area could not take fails the run, image complete.
    finish_stream_mode();
    return 0;
}

// The chain of parts for the options in force, in disc order, and the run
// of its passes: layout, closing parts, -print-size or the write pass.
#include "driver/assemble.h"

#include "boot/eltorito.h"
#include "boot/sunboot.h"
#include "driver/run_context.h"
#include "image/chain.h"
#include "image/descriptors.h"
#include "image/dirtree.h"
#include "image/extension_record.h"
#include "image/filedata.h"
#include "image/joliet.h"
#include "image/output.h"
#include "image/stream.h"

void assemble_chain(run_context& ctx) {
    const run_settings& settings = ctx.settings;
    // The system area: "HFS volume header" (-hfs, -prep-boot) joins here.
    if (settings.sparc_boot || settings.sunx86_boot) append_fragment(ctx, sun_label_fragment);
    if (settings.generic_boot) append_fragment(ctx, generic_boot_fragment);
    append_fragment(ctx, initial_padblock_fragment);
    // The volume descriptor set.
    append_fragment(ctx, primary_descriptor_fragment);
    if (settings.eltorito_options) append_fragment(ctx, eltorito_descriptor_fragment);
    if (settings.iso_level > 3) append_fragment(ctx, enhanced_descriptor_fragment);
    if (settings.joliet) append_fragment(ctx, joliet_descriptor_fragment);
    append_fragment(ctx, end_descriptor_fragment);
    // "UDF volume recognition area" joins here with UDF.
    append_fragment(ctx, version_block_fragment);
    // With UDF: "UDF pad to sector 32", "UDF main seq", "UDF second seq",
    // "UDF integ seq", "UDF pad to sector 256", "UDF Anchor volume",
    // "UDF file set", "UDF directory tree", "UDF file entries" join here.
    // Stream mode has one-entry path tables and no directory tree of its own.
    bool stream = settings.stream_media_size != 0;
    append_fragment(ctx, stream ? stream_path_table_fragment : path_table_fragment);
    if (settings.joliet) append_fragment(ctx, joliet_path_table_fragment);
    if (!stream) append_fragment(ctx, directory_tree_fragment);
    if (settings.joliet) append_fragment(ctx, joliet_directory_fragment);
    append_fragment(ctx, dir_cleanup_fragment);
    if (settings.rock_ridge && extension_record_kept(ctx)) append_fragment(ctx, extension_record_fragment);
    // The data last.
    if (stream) {
        append_fragment(ctx, stream_file_fragment);
        append_fragment(ctx, stream_directory_fragment);
    } else {
        append_fragment(ctx, file_data_fragment);
    }
}

void append_closing_parts(run_context& ctx) {
    const run_settings& settings = ctx.settings;
    // With UDF, "UDF Anchor end volume" and (padding on) "UDF Pad end" take
    // the place of "Ending Padblock".
    bool sun_boot = settings.sparc_boot || settings.sunx86_boot;
    if (settings.pad_output && !sun_boot) append_and_reserve(ctx, ending_padblock_fragment);
    // The Sun boot partitions start on a multiple of 16 sectors.
    if (sun_boot) {
        if (settings.pad_output) append_and_reserve(ctx, intermediate_padblock_fragment);
        ctx.image_extent += settings.sparc_boot ? sparc_layout(ctx) : sunx86_layout(ctx);
        append_fragment(ctx, sun_boot_fragment);
        if (settings.pad_output) append_and_reserve(ctx, ending_padblock_fragment);
    }
}

int write_image(run_context& ctx) {
    // A stream medium too small for the image is refused before the output
    // is opened, so nothing is truncated or written.
    check_stream_media_size(ctx);
    image_output out;
    open_image_output(ctx.settings, out);
    ctx.written_extent = ctx.new_session_sector;
    assemble_chain(ctx);
    layout_pass(ctx);
    append_closing_parts(ctx);
    if (ctx.settings.print_size_only) return print_image_size(ctx);
    write_pass(ctx, out);
    close_image_output(out);
    // Input the stream area could not take fails the run, image complete.
    finish_stream_mode(ctx);
    return 0;
}

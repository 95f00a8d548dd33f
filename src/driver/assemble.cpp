// The chain of parts for the options in force, in disc order, and the run
// of its passes: layout, -print-size, finalize, and the write pass into the
// output, which is opened only once nothing can refuse the input any more.
#include "driver/assemble.h"

#include "apple/hybrid.h"
#include "boot/eltorito.h"
#include "boot/hybrid.h"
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
#include "udf/udf.h"

void assemble_chain(run_context& ctx) {
    const run_settings& settings = ctx.settings;
    // The system area.
    if (settings.hfs || !settings.prep_boot.empty())
        append_fragment(ctx, hfs_volume_header_part(ctx.hfs_hybrid));
    if (settings.isohybrid_mbr) append_fragment(ctx, hybrid_mbr_part(ctx.hybrid));
    if (settings.sparc_boot || settings.sunx86_boot) append_fragment(ctx, sun_label_part(ctx.sun));
    if (settings.generic_boot) append_fragment(ctx, generic_boot_part(ctx.sun));
    append_fragment(ctx, initial_padblock_fragment);
    // The volume descriptor set.
    append_fragment(ctx, primary_descriptor_fragment);
    if (settings.eltorito_options) append_fragment(ctx, eltorito_descriptor_part(ctx.eltorito));
    if (settings.iso_level > 3) append_fragment(ctx, enhanced_descriptor_fragment);
    if (settings.joliet) append_fragment(ctx, joliet_descriptor_fragment);
    append_fragment(ctx, end_descriptor_fragment);
    if (settings.udf) append_fragment(ctx, udf_recognition_part(ctx.udf));
    append_fragment(ctx, version_block_fragment);
    // The UDF volume and its tree lie before the ISO 9660 tables and
    // directories; the anchor at 256 among them.
    if (settings.udf)
        for (const out_fragment& part : udf_volume_parts(ctx.udf)) append_fragment(ctx, part);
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
    append_closing_parts(ctx);
}

void append_closing_parts(run_context& ctx) {
    const run_settings& settings = ctx.settings;
    // With UDF, the closing anchor and (padding on) the anchors that pad the
    // end take the place of "Ending Padblock".
    bool sun_boot = settings.sparc_boot || settings.sunx86_boot;
    if (settings.udf) {
        append_closing_fragment(ctx, udf_end_anchor_part(ctx.udf));
        if (settings.pad_output) append_closing_fragment(ctx, udf_pad_end_part(ctx.udf));
    } else if (settings.pad_output && !sun_boot) {
        append_closing_fragment(ctx, ending_padblock_fragment);
    }
    // The Sun boot partitions start on a multiple of 16 sectors.
    if (sun_boot) {
        if (settings.pad_output) append_closing_fragment(ctx, intermediate_padblock_fragment);
        append_closing_fragment(ctx, sun_boot_part(ctx.sun));
        if (settings.pad_output) append_closing_fragment(ctx, ending_padblock_fragment);
    }
    // The disk's end comes last of all: the padding to whole cylinders and
    // the backup GPT in the disk's last blocks.
    if (settings.isohybrid_mbr) {
        if (settings.udf)
            ctx.hybrid.udf_anchor = [&ctx](uint8_t* sector, uint32_t at) {
                fill_udf_anchor(ctx.udf, sector, at);
            };
        append_closing_fragment(ctx, hybrid_disk_end_part(ctx.hybrid, ctx.eltorito.notes));
    }
    // The HFS volume ends where the image does.
    if (settings.hfs) {
        if (settings.udf)
            ctx.hfs_hybrid.udf_anchor = [&ctx](uint8_t* sector, uint32_t at) {
                fill_udf_anchor(ctx.udf, sector, at);
            };
        append_closing_fragment(ctx, hfs_volume_end_part(ctx.hfs_hybrid, !settings.boot_hfs_file));
    }
}

int write_image(run_context& ctx) {
    const run_settings& settings = ctx.settings;
    // A stream medium too small for the image is refused before anything else.
    check_stream_media_size(ctx);
    assemble_chain(ctx);
    if (settings.print_size_only) {
        // The size alone: nothing is finalized, nothing reaches the null device.
        image_output null_device;
        open_image_output(settings, null_device);
        layout_pass(ctx);
        int status = print_image_size(ctx);
        // The size of an image without the DVD-Video layout asked for.
        finish_file_data(ctx);
        return status;
    }
    layout_pass(ctx);
    finalize_pass(ctx);
    image_output out;
    open_image_output(settings, out);
    ctx.written_extent = ctx.new_session_sector;
    try {
        write_pass(ctx, out);
        close_image_output(out);
    } catch (...) {
        // The message is out; what was written is not an image.
        discard_image_output(out);
        throw;
    }
    // Input the stream area could not take, or sources that changed while
    // they were copied, fail the run, image complete.
    finish_stream_mode(ctx);
    finish_file_data(ctx);
    return 0;
}

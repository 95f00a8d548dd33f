// The checks A to H that follow option parsing, with their derived settings
// and messages.
#include "driver/checks.h"

#include "apple/apple.h"
#include "base/diag.h"
#include "base/settings.h"
#include "charset/charset.h"
#include "driver/run_context.h"
#include "tree/match.h"

// Settles the run settings after option parsing: some checks derive or override a setting, some
// print warnings, and some stop the run with a fatal error when two options cannot work together.
// They pass results to one another through the run_settings they are given, so the order of calls
// matters. check_apple_views may turn hfs on, and the multi-session, hybrid disk and stream checks
// test hfs afterwards. In the same way check_name_limits and check_joliet_patterns may change
// joliet, which the warnings and the stream check read.
void check_name_limits(run_settings& s) {
    // DVD-Video comes first so that the UDF test below sees joliet already cleared. With
    // -dvd-video -J the settings arrive with udf set and joliet at 1; joliet drops to 0, and the
    // limit becomes 255.
    if (s.dvd_video && s.joliet) {
        s.joliet = 0;
        message("Warning: Disabling Joliet support for DVD-Video.\n");
    }
    if (s.udf && !s.joliet) s.joliet_name_limit = 255;
    // Lowers a larger limit and leaves a smaller one: the 207 of -iso-level 4 becomes 193 with
    // Rock Ridge, while the 37 of -max-iso9660-filenames stays.
    if (s.rock_ridge && s.iso_name_limit > 193) s.iso_name_limit = 193;
}

void check_warnings(const run_settings& s) {
    // An empty name is the name of every directory's own entry, which keeps
    // the table out of each directory.
    if (s.translation_tables && s.table_name.empty())
        warn(-1, "Warning: -table-name is empty: no translation tables will be written.\n");
    if (s.non_conforming) message("Warning: creating filesystem that does not conform to ISO-9660.\n");
    // -iso-level 4 does not raise non_conforming by itself, so it has a warning of its own.
    if (s.iso_level > 3) message("Warning: Creating ISO-9660:1999 (version 2) filesystem.\n");
    if (s.iso_name_limit > 31)
        message("Warning: ISO-9660 filenames longer than %d may cause buffer overflows in the OS.\n", 31);
    if (s.joliet && !s.rock_ridge) {
        message("Warning: creating filesystem with (nonstandard) Joliet extensions\n");
        message("         but without (standard) Rock Ridge extensions.\n");
        message("         It is highly recommended to add Rock Ridge\n");
    }
    if (s.transparent_compression) {
        message("Warning: using transparent compression. This is a nonstandard Rock Ridge\n");
        message("         extension. The resulting filesystem can only be transparently\n");
        message("         read on Linux. On other operating systems you need to call\n");
        message("         mkzftree by hand to decompress the files.\n");
        // -z does not turn Rock Ridge on, so the two options can arrive apart.
        if (!s.rock_ridge) {
            message("Warning: transparent decompression is a Linux Rock Ridge extension, but\n");
            message("         creating filesystem without Rock Ridge attributes; files\n");
            message("         will not be transparently decompressed.\n");
        }
    }
}

void check_charsets(const run_settings& s, run_charsets& charsets) {
    // Turns a charset that was not given into a null pointer, which keeps it distinct from an
    // empty name. The pointers refer to strings held in the settings.
    auto name = [](const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; };
    select_run_charsets(charsets, name(s.input_charset), name(s.output_charset), name(s.input_hfs_charset),
                        name(s.output_hfs_charset));
}

void check_joliet_patterns(run_settings& s, const tree_context& ctx) {
    // A pattern that hides Joliet names implies a Joliet tree to hide them from, so it turns
    // Joliet on without -J.
    if (!s.joliet && has_patterns(ctx, pattern_list::hide_joliet)) s.joliet = 1;
}

void check_apple_views(run_settings& s, run_context& ctx) {
    if (s.hfs && s.apple) fatal(-1, "Can't have both -apple and -hfs options");
    if (!s.hfs && !s.apple) {
        // With neither -hfs nor -apple given, any one of these Apple settings selects the HFS
        // hybrid. For example, -netatalk alone sets a bit in format_selection and so makes hfs
        // true. With -apple this block is skipped and hfs stays false.
        bool wants_hfs = s.map_file || s.probe || s.mac_name || s.format_selection != 0 || s.boot_hfs_file ||
                         s.magic_file || has_patterns(ctx, pattern_list::hide_hfs) || s.hfs_partition ||
                         s.autostart_file || s.cluster_size != 0 || s.icon_position || s.root_info ||
                         s.hfs_type_given || s.hfs_creator_given || s.input_hfs_charset ||
                         s.output_hfs_charset;
        if (wants_hfs) s.hfs = true;
    }
    if (s.apple && s.boot_hfs_file) fatal(-1, "Can't have -hfs-boot-file with -apple\n");
    if (s.apple && s.autostart_file) fatal(-1, "Can't have -auto with -apple\n");
    if (s.hfs && (s.sparc_boot || s.sunx86_boot))
        fatal(-1, "Can't have -hfs with -sparc-boot/-sunx86-boot\n");
    if (s.hfs && s.generic_boot) fatal(-1, "Can't have -hfs with -generic-boot\n");
    // HFS moves every file onto its allocation blocks, DVD-Video keeps each
    // title set's files where its IFO files say.
    if (s.hfs && s.dvd_video)
        fatal(-1, "Can't have -hfs with -dvd-video: HFS allocation blocks would move the DVD-Video files\n");
    if (s.apple && !s.prep_boot.empty()) fatal(-1, "Can't have -prep-boot with -apple\n");

    s.apple_views = s.hfs || s.apple;
    // Replaces the formats chosen one by one, and must come before the tests below that read
    // format_selection.
    if (s.probe) s.format_selection = FORMAT_ALL;
    if (s.apple_views) {
        if (s.verbose_level && s.format_selection == 0 && !s.map_file && !s.magic_file)
            warn(-1, "Warning: no Apple/Unix files will be decoded/mapped\n");
        // A cluster size of 0 counts as not given. -exchange without -cluster-size therefore ends
        // with 512.
        if ((s.format_selection & FORMAT_EXCHANGE) && s.cluster_size == 0) {
            s.cluster_size = 512;
            if (s.verbose_level) warn(-1, "Warning: assuming PC Exchange cluster size of 512 bytes\n");
        }
    }
    // Besides -R and -r, the options -uid, -gid, -file-mode and -dir-mode raise rock_ridge too, so
    // each of them also satisfies this test.
    if (s.apple && !s.xa_records && !s.rock_ridge)
        fatal(-1, "Need either -XA/-xa or -R/-r for -apple to become active.\n");
    // The mapping and magic files are read once the options are known to
    // fit together.
    if (s.apple_views) start_apple(ctx.apple, s, ctx.clock);
}

void check_rationalize(run_settings& s) {
    if (!s.rationalize) return;
    // Sets the switches but leaves the values alone: after -uid 500 -r the owner is still 500, and
    // group and modes use whatever values the settings hold.
    s.rationalize_attributes = true;
    s.force_uid = s.force_gid = s.force_file_mode = s.force_dir_mode = true;
}

void check_multisession(const run_settings& s) {
    // -check-session fills merge_image by itself and needs no -C, hence the exception.
    if (!s.session_params && s.merge_image && !s.check_session)
        fatal(-1, "Multisession usage bug: Must specify -C if -M is used.\n");
    if (s.session_params && !s.merge_image)
        warn(-1, "Warning: -C specified without -M: old session data will not be merged.\n");
    if (s.merge_image && s.hfs)
        warn(-1, "Warning: files from previous sessions will not be included in the HFS volume.\n");
}

void check_hybrid_disk(const run_settings& s) {
    // The GPT is an addition to the MBR: -isohybrid-mbr may stand alone, -isohybrid-gpt-basdat may
    // not.
    if (!s.isohybrid_mbr && !s.isohybrid_gpt_basdat) return;
    if (!s.isohybrid_mbr) fatal(-1, "-isohybrid-gpt-basdat needs -isohybrid-mbr.\n");
    // The disk's first block and its partitions describe one image from
    // sector 0; a later session starts elsewhere and cannot rewrite them.
    if (s.merge_image || s.session_params)
        fatal(-1,
              "Cannot use -isohybrid-mbr or -isohybrid-gpt-basdat with a multi-session image (-M or -C).\n");
    if (s.hfs || !s.prep_boot.empty())
        fatal(-1,
              "Cannot use -isohybrid-mbr with -hfs, -part or -prep-boot: each writes the first sector.\n");
    if (s.sparc_boot || s.sunx86_boot || s.generic_boot)
        fatal(-1,
              "Cannot use -isohybrid-mbr with -sparc-boot, -sunx86-boot or -generic-boot: each writes the "
              "first sector.\n");
}

void check_stream_mode(const run_settings& s) {
    // Zero means that stream mode is off, the same test by which assemble_chain chooses its parts.
    if (s.stream_media_size == 0) return;
    if (s.xa_records || s.rock_ridge || s.udf || s.joliet)
        fatal(-1, "Cannot use XA, Rock Ridge, UDF or Joliet with -stream-media-size\n");
    if (s.merge_image) fatal(-1, "Cannot use multi session with -stream-media-size\n");
    if (s.eltorito_options || s.sparc_boot || s.sunx86_boot || s.generic_boot || !s.prep_boot.empty() ||
        s.boot_hfs_file || s.isohybrid_mbr || s.isohybrid_gpt_basdat)
        fatal(-1, "Cannot use boot options with -stream-media-size\n");
    if (s.hfs) fatal(-1, "Cannot use Apple hybrid options with -stream-media-size\n");
}

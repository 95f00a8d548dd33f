// The option table, the parser built from it and the effect of every option,
// applied in command-line order as each one is parsed, with the checks that
// must happen at once (lengths, numbers, options that exclude each other).
#include "driver/options.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/settings.h"
#include "driver/run_context.h"
#include "format/boot_catalog.h"
#include "tree/context.h"
#include "tree/match.h"

namespace {

// Codes of the rows without a short letter: 1000-1069 general, 1500-1501 UDF,
// 2000-2035 Apple, 2500-2502 UEFI and hybrid disk booting. Rows with a short letter return that letter.
enum option_code : int {
    // The numbers start far above any character, so a code from this list cannot be mistaken for a
    // short letter, nor for the 1 by which the parser reports a pathspec. Each name without a
    // value is one more than the name before it, so a name inserted in the middle moves the ones
    // after it. That is harmless as long as the table and the switches use the names.
    OPT_NOBAK = 1000,
    OPT_ABSTRACT,
    OPT_BIBLIO,
    OPT_CACHE_INODES,
    OPT_NO_CACHE_INODES,
    OPT_CHECK_OLDNAMES,
    OPT_CHECK_SESSION,
    OPT_COPYRIGHT,
    OPT_DEBUG,
    OPT_ELTORITO_ALT_BOOT,
    OPT_SUNX86_BOOT,
    OPT_SPARC_LABEL,
    OPT_SUNX86_LABEL,
    OPT_DIR_MODE,
    OPT_FILE_MODE,
    OPT_GID,
    OPT_GRAFT_POINTS,
    OPT_HELP,
    OPT_HIDE,
    OPT_HIDE_LIST,
    OPT_HIDDEN,
    OPT_HIDDEN_LIST,
    OPT_HIDE_JOLIET,
    OPT_HIDE_JOLIET_LIST,
    OPT_HIDE_JOLIET_TRANS_TBL,
    OPT_HIDE_RR_MOVED,
    OPT_GUI,
    OPT_INPUT_CHARSET,
    OPT_OUTPUT_CHARSET,
    OPT_ISO_LEVEL,
    OPT_JOLIET_LONG,
    OPT_JCHARSET,
    OPT_MAX_ISO9660_FILENAMES,
    OPT_LOG_FILE,
    OPT_EXCLUDE_LIST,
    OPT_PAD,
    OPT_NO_PAD,
    OPT_NEW_DIR_MODE,
    OPT_FORCE_RR,
    OPT_NO_RR,
    OPT_NO_SPLIT_SL_COMPONENT,
    OPT_NO_SPLIT_SL_FIELD,
    OPT_PATH_LIST,
    OPT_PRINT_SIZE,
    OPT_QUIET,
    OPT_SORT,
    OPT_SPLIT_OUTPUT,
    OPT_STREAM_FILE_NAME,
    OPT_STREAM_MEDIA_SIZE,
    OPT_SYSID,
    OPT_TABLE_NAME,
    OPT_UCS_LEVEL,
    OPT_UID,
    OPT_RELAXED_FILENAMES,
    OPT_NO_ISO_TRANSLATE,
    OPT_ALLOW_LOWERCASE,
    OPT_ALLOW_MULTIDOT,
    OPT_USE_FILEVERSION,
    OPT_VERSION,
    OPT_VOLSET,
    OPT_VOLSET_SIZE,
    OPT_VOLSET_SEQNO,
    OPT_HARD_DISK_BOOT,
    OPT_NO_EMUL_BOOT,
    OPT_NO_BOOT,
    OPT_BOOT_LOAD_SEG,
    OPT_BOOT_LOAD_SIZE,
    OPT_BOOT_INFO_TABLE,
    OPT_XA,
    OPT_XA_RATIONALIZED,
    // Marks the end of the block and belongs to no option. Names added to the general block go
    // above it, so that the assertion below still measures the whole block.
    OPT_GENERAL_END,

    // An explicit value starts each further block, so a block can grow without renumbering the
    // others, and the order of the blocks in this list does not matter.
    OPT_UDF = 1500,
    OPT_DVD_VIDEO,

    OPT_ELTORITO_PLATFORM = 2500,
    OPT_ISOHYBRID_MBR,
    OPT_ISOHYBRID_GPT_BASDAT,
    OPT_HYBRID_END,

    OPT_HFS_TYPE = 2000,
    OPT_HFS_CREATOR,
    OPT_MAGIC,
    OPT_PROBE,
    OPT_MAC_NAME,
    OPT_NO_MAC_FILES,
    OPT_BOOT_HFS_FILE,
    OPT_PART,
    OPT_CLUSTER_SIZE,
    OPT_AUTO,
    OPT_NO_DESKTOP,
    OPT_HIDE_HFS,
    OPT_HIDE_HFS_LIST,
    OPT_HFS_VOLID,
    OPT_ICON_POSITION,
    OPT_ROOT_INFO,
    OPT_INPUT_HFS_CHARSET,
    OPT_OUTPUT_HFS_CHARSET,
    OPT_HFS_UNLOCK,
    OPT_HFS_BLESS,
    OPT_HFS_PARMS,
    OPT_PREP_BOOT,
    OPT_CAP,
    OPT_NETATALK,
    OPT_DOUBLE,
    OPT_ETHERSHARE,
    OPT_EXCHANGE,
    OPT_SGI,
    OPT_MACBIN,
    OPT_SINGLE,
    OPT_USHARE,
    OPT_XINET,
    OPT_DAVE,
    OPT_SFM,
    OPT_OSX_DOUBLE,
    OPT_OSX_HFS,
    OPT_APPLE_END,
};
// Checks at compile time that the blocks stay inside their ranges. The general block is full: it
// runs from 1000 to 1069, so OPT_GENERAL_END is 1070 and one more name breaks the build until the
// bound is raised. The hybrid block, 2500 to 2502, is just as tight. The Apple block ends at 2035
// and has room up to 2041.
static_assert(OPT_GENERAL_END - 1 <= 1069);
static_assert(OPT_APPLE_END - 1 <= 2041);
static_assert(OPT_HYBRID_END - 1 <= 2502);

// Short forms that keep a table row narrow. The number of dashes affects only what print_help
// shows, for the parser takes long names with one dash or two.
constexpr int N = NO_ARGUMENT;
constexpr int R = REQUIRED_ARGUMENT;
constexpr int S1 = HELP_ONE_DASH;
constexpr int S2 = HELP_TWO_DASHES;

}  // namespace

// A row holds the long name, argument kind, flag, code, short letter, argument text, help text and
// help style. The parser input and the help are both built from these rows, while the effect of an
// option is found by its code. A row without help text is an alias and must directly follow the
// row it belongs to, because print_help joins it to that one. An alias repeats the code but leaves
// the short letter at 0 when the main row has it, as -dev does after -prev-session, so that the
// letter enters the short-option string once.
const std::array<option_row, option_count> option_table = {{
    {"nobak", N, nullptr, OPT_NOBAK, 0, nullptr, "Do not include backup files", S1},
    {"no-bak", N, nullptr, OPT_NOBAK, 0, nullptr, nullptr, S1},
    {"abstract", R, nullptr, OPT_ABSTRACT, 0, "FILE", "Set Abstract filename", S1},
    {"appid", R, nullptr, 'A', 'A', "ID", "Set Application ID", S1},
    {"biblio", R, nullptr, OPT_BIBLIO, 0, "FILE", "Set Bibliographic filename", S1},
    {"cache-inodes", N, nullptr, OPT_CACHE_INODES, 0, nullptr, "Cache inodes (needed to detect hard links)",
     S1},
    {"no-cache-inodes", N, nullptr, OPT_NO_CACHE_INODES, 0, nullptr,
     "Do not cache inodes (if filesystem has no unique inodes)", S1},
    {"check-oldnames", N, nullptr, OPT_CHECK_OLDNAMES, 0, nullptr,
     "Check all imported ISO9660 names from old session", S1},
    {"check-session", R, nullptr, OPT_CHECK_SESSION, 0, "FILE",
     "Check all ISO9660 names from previous session", S1},
    {"copyright", R, nullptr, OPT_COPYRIGHT, 0, "FILE", "Set Copyright filename", S1},
    {"debug", N, nullptr, OPT_DEBUG, 0, nullptr, "Set debug flag", S1},
    {"eltorito-boot", R, nullptr, 'b', 'b', "FILE", "Set El Torito boot image name", S1},
    {"eltorito-alt-boot", N, nullptr, OPT_ELTORITO_ALT_BOOT, 0, nullptr,
     "Start specifying alternative El Torito boot parameters", S1},
    {"sparc-boot", R, nullptr, 'B', 'B', "FILES", "Set sparc boot image names", S1},
    {"sunx86-boot", R, nullptr, OPT_SUNX86_BOOT, 0, "FILES", "Set sunx86 boot image names", S1},
    {"generic-boot", R, nullptr, 'G', 'G', "FILE", "Set generic boot image name", S1},
    {"sparc-label", R, nullptr, OPT_SPARC_LABEL, 0, "label text", "Set sparc boot disk label", S1},
    {"sunx86-label", R, nullptr, OPT_SUNX86_LABEL, 0, "label text", "Set sunx86 boot disk label", S1},
    {"eltorito-catalog", R, nullptr, 'c', 'c', "FILE", "Set El Torito boot catalog name", S1},
    {"brennix-params", R, nullptr, 'C', 'C', "PARAMS", "Magic paramters from brennix", S1},
    {"omit-period", N, nullptr, 'd', 'd', nullptr, "Omit trailing periods from filenames (violates ISO9660)",
     S1},
    {"dir-mode", R, nullptr, OPT_DIR_MODE, 0, "mode", "Make the mode of all directories this mode.", S1},
    {"disable-deep-relocation", N, nullptr, 'D', 'D', nullptr,
     "Disable deep directory relocation (violates ISO9660)", S1},
    {"file-mode", R, nullptr, OPT_FILE_MODE, 0, "mode", "Make the mode of all plain files this mode.", S1},
    {"follow-links", N, nullptr, 'f', 'f', nullptr, "Follow symbolic links", S1},
    {"gid", R, nullptr, OPT_GID, 0, "gid", "Make the group owner of all files this gid.", S1},
    {"graft-points", N, nullptr, OPT_GRAFT_POINTS, 0, nullptr, "Allow to use graft points for filenames", S1},
    {"help", N, nullptr, OPT_HELP, 0, nullptr, "Print option help", S1},
    {"hide", R, nullptr, OPT_HIDE, 0, "GLOBFILE", "Hide ISO9660/RR file", S1},
    {"hide-list", R, nullptr, OPT_HIDE_LIST, 0, "FILE", "File with list of ISO9660/RR files to hide", S1},
    {"hidden", R, nullptr, OPT_HIDDEN, 0, "GLOBFILE", "Set hidden attribute on ISO9660 file", S1},
    {"hidden-list", R, nullptr, OPT_HIDDEN_LIST, 0, "FILE",
     "File with list of ISO9660 files with hidden attribute", S1},
    {"hide-joliet", R, nullptr, OPT_HIDE_JOLIET, 0, "GLOBFILE", "Hide Joliet file", S1},
    {"hide-joliet-list", R, nullptr, OPT_HIDE_JOLIET_LIST, 0, "FILE",
     "File with list of Joliet files to hide", S1},
    {"hide-joliet-trans-tbl", N, nullptr, OPT_HIDE_JOLIET_TRANS_TBL, 0, nullptr,
     "Hide translation tables from Joliet", S1},
    {"hide-rr-moved", N, nullptr, OPT_HIDE_RR_MOVED, 0, nullptr,
     "Rename rr_moved to .rr_moved (hidden on Unix)", S1},
    {"gui", N, nullptr, OPT_GUI, 0, nullptr, "Switch behaviour for GUI", S1},
    {nullptr, R, nullptr, 'i', 'i', "ADD_FILES", "No longer supported", S2},
    {"input-charset", R, nullptr, OPT_INPUT_CHARSET, 0, "CHARSET",
     "Local input charset for file name conversion", S1},
    {"output-charset", R, nullptr, OPT_OUTPUT_CHARSET, 0, "CHARSET",
     "Output charset for file name conversion", S1},
    {"iso-level", R, nullptr, OPT_ISO_LEVEL, 0, "LEVEL",
     "Set ISO9660 conformance level (1..3) or 4 for ISO9660 version 2", S1},
    {"joliet", N, nullptr, 'J', 'J', nullptr, "Generate Joliet directory information", S1},
    {"joliet-long", N, nullptr, OPT_JOLIET_LONG, 0, nullptr,
     "Allow Joliet file names to be 103 Unicode characters", S1},
    {"jcharset", R, nullptr, OPT_JCHARSET, 0, "CHARSET", "Local charset for Joliet directory information",
     S1},
    {"full-iso9660-filenames", N, nullptr, 'l', 'l', nullptr,
     "Allow full 31 character filenames for ISO9660 names", S1},
    {"max-iso9660-filenames", N, nullptr, OPT_MAX_ISO9660_FILENAMES, 0, nullptr,
     "Allow 37 character filenames for ISO9660 names (violates ISO9660)", S1},
    {"allow-leading-dots", N, nullptr, 'L', 'L', nullptr,
     "Allow ISO9660 filenames to start with '.' (violates ISO9660)", S1},
    {"log-file", R, nullptr, OPT_LOG_FILE, 0, "LOG_FILE", "Re-direct messages to LOG_FILE", S1},
    {"exclude", R, nullptr, 'm', 'm', "GLOBFILE", "Exclude file name", S1},
    {"exclude-list", R, nullptr, OPT_EXCLUDE_LIST, 0, "FILE", "File with list of file names to exclude", S1},
    {"pad", N, nullptr, OPT_PAD, 0, nullptr, "Pad output to a multiple of 32k (default)", S1},
    {"no-pad", N, nullptr, OPT_NO_PAD, 0, nullptr, "Do not pad output to a multiple of 32k", S1},
    {"prev-session", R, nullptr, 'M', 'M', "FILE", "Set path to previous session to merge", S1},
    {"dev", R, nullptr, 'M', 0, "SCSIdev", nullptr, S1},
    {"omit-version-number", N, nullptr, 'N', 'N', nullptr,
     "Omit version number from ISO9660 filename (violates ISO9660)", S1},
    {"new-dir-mode", R, nullptr, OPT_NEW_DIR_MODE, 0, "mode", "Mode used when creating new directories.", S1},
    {"force-rr", N, nullptr, OPT_FORCE_RR, 0, nullptr,
     "Inhibit automatic Rock Ridge detection for previous session", S1},
    {"no-rr", N, nullptr, OPT_NO_RR, 0, nullptr,
     "Inhibit reading of Rock Ridge attributes from previous session", S1},
    {"no-split-symlink-components", N, nullptr, OPT_NO_SPLIT_SL_COMPONENT, 0, nullptr,
     "Inhibit splitting symlink components", S1},
    {"no-split-symlink-fields", N, nullptr, OPT_NO_SPLIT_SL_FIELD, 0, nullptr,
     "Inhibit splitting symlink fields", S1},
    {"output", R, nullptr, 'o', 'o', "FILE", "Set output file name (removed if the run fails)", S1},
    {"path-list", R, nullptr, OPT_PATH_LIST, 0, "FILE", "File with list of pathnames to process", S1},
    {"preparer", R, nullptr, 'p', 'p', "PREP", "Set Volume preparer", S1},
    {"print-size", N, nullptr, OPT_PRINT_SIZE, 0, nullptr, "Print estimated filesystem size and exit", S1},
    {"publisher", R, nullptr, 'P', 'P', "PUB", "Set Volume publisher", S1},
    {"quiet", N, nullptr, OPT_QUIET, 0, nullptr, "Run quietly", S1},
    {"rational-rock", N, nullptr, 'r', 'r', nullptr, "Generate rationalized Rock Ridge directory information",
     S1},
    {"rock", N, nullptr, 'R', 'R', nullptr, "Generate Rock Ridge directory information", S1},
    {"sectype", R, nullptr, 's', 's', "TYPE", "Set output sector type: data or xa1", S1},
    {"sort", R, nullptr, OPT_SORT, 0, "FILE", "Sort file content locations according to rules", S1},
    {"split-output", N, nullptr, OPT_SPLIT_OUTPUT, 0, nullptr, "Split output into files of approx. 1GB size",
     S1},
    {"stream-file-name", R, nullptr, OPT_STREAM_FILE_NAME, 0, "FILE_NAME",
     "Set the stream file name (not yet implemented)", S1},
    {"stream-media-size", R, nullptr, OPT_STREAM_MEDIA_SIZE, 0, "#",
     "Set the size of your CD media in sectors", S1},
    {"sysid", R, nullptr, OPT_SYSID, 0, "ID", "Set System ID", S1},
    {"translation-table", N, nullptr, 'T', 'T', nullptr,
     "Generate translation tables for systems that don't understand long filenames", S1},
    {"table-name", R, nullptr, OPT_TABLE_NAME, 0, "TABLE_NAME", "Translation table file name", S1},
    {"ucs-level", R, nullptr, OPT_UCS_LEVEL, 0, "LEVEL", "Set Joliet UCS level (1..3)", S1},
    {"udf", N, nullptr, OPT_UDF, 0, nullptr, "Generate UDF file system", S1},
    {"dvd-video", N, nullptr, OPT_DVD_VIDEO, 0, nullptr, "Generate DVD-Video compliant UDF file system", S1},
    {"uid", R, nullptr, OPT_UID, 0, "uid", "Make the owner of all files this uid.", S1},
    {"untranslated-filenames", N, nullptr, 'U', 'U', nullptr,
     "Allow Untranslated filenames (for HPUX & AIX - violates ISO9660). Forces -l, -d, -L, -N, "
     "-relaxed-filenames, "
     "-allow-lowercase, -allow-multidot",
     S1},
    {"relaxed-filenames", N, nullptr, OPT_RELAXED_FILENAMES, 0, nullptr,
     "Allow 7 bit ASCII except lower case characters (violates ISO9660)", S1},
    {"no-iso-translate", N, nullptr, OPT_NO_ISO_TRANSLATE, 0, nullptr,
     "Do not translate illegal ISO characters '~', '-' and '#' (violates ISO9660)", S1},
    {"allow-lowercase", N, nullptr, OPT_ALLOW_LOWERCASE, 0, nullptr,
     "Allow lower case characters in addition to the current character set (violates ISO9660)", S1},
    {"allow-multidot", N, nullptr, OPT_ALLOW_MULTIDOT, 0, nullptr,
     "Allow more than one dot in filenames (e.g. .tar.gz) (violates ISO9660)", S1},
    {"use-fileversion", N, nullptr, OPT_USE_FILEVERSION, 0, "LEVEL", "Use file version # from filesystem",
     S1},
    {"verbose", N, nullptr, 'v', 'v', nullptr, "Verbose", S1},
    {"version", N, nullptr, OPT_VERSION, 0, nullptr, "Print the current version", S1},
    {"volid", R, nullptr, 'V', 'V', "ID", "Set Volume ID", S1},
    {"volset", R, nullptr, OPT_VOLSET, 0, "ID", "Set Volume set ID", S1},
    {"volset-size", R, nullptr, OPT_VOLSET_SIZE, 0, "#", "Set Volume set size", S1},
    {"volset-seqno", R, nullptr, OPT_VOLSET_SEQNO, 0, "#", "Set Volume set sequence number", S1},
    {"old-exclude", R, nullptr, 'x', 'x', "FILE", "Exclude file name(depreciated)", S1},
    {"hard-disk-boot", N, nullptr, OPT_HARD_DISK_BOOT, 0, nullptr, "Boot image is a hard disk image", S1},
    {"no-emul-boot", N, nullptr, OPT_NO_EMUL_BOOT, 0, nullptr, "Boot image is 'no emulation' image", S1},
    {"no-boot", N, nullptr, OPT_NO_BOOT, 0, nullptr, "Boot image is not bootable", S1},
    {"boot-load-seg", R, nullptr, OPT_BOOT_LOAD_SEG, 0, "#", "Set load segment for boot image", S1},
    {"boot-load-size", R, nullptr, OPT_BOOT_LOAD_SIZE, 0, "#", "Set numbers of load sectors", S1},
    {"boot-info-table", N, nullptr, OPT_BOOT_INFO_TABLE, 0, nullptr, "Patch boot image with info table", S1},
    {"efi-boot", R, nullptr, 'e', 'e', "FILE", "Set El Torito UEFI boot image name (a FAT image)", S1},
    {"eltorito-platform", R, nullptr, OPT_ELTORITO_PLATFORM, 0, "ID",
     "Set El Torito platform of the next boot image: x86, PPC, Mac, efi or 0-255", S1},
    {"isohybrid-mbr", R, nullptr, OPT_ISOHYBRID_MBR, 0, "FILE",
     "Make the image a bootable hard disk too, with the boot code of this MBR template", S1},
    {"isohybrid-gpt-basdat", N, nullptr, OPT_ISOHYBRID_GPT_BASDAT, 0, nullptr,
     "Add a GPT to the hybrid disk, the -e image as its EFI system partition", S1},
    {"XA", N, nullptr, OPT_XA, 0, nullptr, "Generate XA directory attruibutes", S1},
    {"xa", N, nullptr, OPT_XA_RATIONALIZED, 0, nullptr, "Generate rationalized XA directory attruibutes", S1},
    {"transparent-compression", N, nullptr, 'z', 'z', nullptr, "Enable transparent compression of files", S1},
    {"hfs-type", R, nullptr, OPT_HFS_TYPE, 0, "TYPE", "Set HFS default TYPE", S1},
    {"hfs-creator", R, nullptr, OPT_HFS_CREATOR, 0, "CREATOR", "Set HFS default CREATOR", S1},
    {"apple", N, nullptr, 'g', 'g', nullptr, "Add Apple ISO9660 extensions", S1},
    {"hfs", N, nullptr, 'h', 'h', nullptr, "Create ISO9660/HFS hybrid", S1},
    {"map", R, nullptr, 'H', 'H', "MAPPING_FILE", "Map file extensions to HFS TYPE/CREATOR", S1},
    {"magic", R, nullptr, OPT_MAGIC, 0, "FILE", "Magic file for HFS TYPE/CREATOR", S1},
    {"probe", N, nullptr, OPT_PROBE, 0, nullptr, "Probe all files for Apple/Unix file types", S1},
    {"mac-name", N, nullptr, OPT_MAC_NAME, 0, nullptr,
     "Use Macintosh name for ISO9660/Joliet/RockRidge file name", S1},
    {"no-mac-files", N, nullptr, OPT_NO_MAC_FILES, 0, nullptr, "Do not look for Unix/Mac files (depreciated)",
     S1},
    {"boot-hfs-file", R, nullptr, OPT_BOOT_HFS_FILE, 0, "FILE", "Set HFS boot image name", S1},
    {"part", N, nullptr, OPT_PART, 0, nullptr, "Generate HFS partition table", S1},
    {"cluster-size", R, nullptr, OPT_CLUSTER_SIZE, 0, "SIZE", "Cluster size for PC Exchange Macintosh files",
     S1},
    {"auto", R, nullptr, OPT_AUTO, 0, "FILE", "Set HFS AutoStart file name", S1},
    {"no-desktop", N, nullptr, OPT_NO_DESKTOP, 0, nullptr, "Do not create the HFS (empty) Desktop files", S1},
    {"hide-hfs", R, nullptr, OPT_HIDE_HFS, 0, "GLOBFILE", "Hide HFS file", S1},
    {"hide-hfs-list", R, nullptr, OPT_HIDE_HFS_LIST, 0, "FILE", "List of HFS files to hide", S1},
    {"hfs-volid", R, nullptr, OPT_HFS_VOLID, 0, "HFS_VOLID", "Volume name for the HFS partition", S1},
    {"icon-position", N, nullptr, OPT_ICON_POSITION, 0, nullptr, "Keep HFS icon position", S1},
    {"root-info", R, nullptr, OPT_ROOT_INFO, 0, "FILE", "finderinfo for root folder", S1},
    {"input-hfs-charset", R, nullptr, OPT_INPUT_HFS_CHARSET, 0, "CHARSET",
     "Local input charset for HFS file name conversion", S1},
    {"output-hfs-charset", R, nullptr, OPT_OUTPUT_HFS_CHARSET, 0, "CHARSET",
     "Output charset for HFS file name conversion", S1},
    {"hfs-unlock", N, nullptr, OPT_HFS_UNLOCK, 0, nullptr, "Leave HFS Volume unlocked", S1},
    {"hfs-bless", R, nullptr, OPT_HFS_BLESS, 0, "FOLDER_NAME", "Name of Folder to be blessed", S1},
    {"hfs-parms", R, nullptr, OPT_HFS_PARMS, 0, "PARAMETERS", "Comma separated list of HFS parameters", S1},
    {"prep-boot", R, nullptr, OPT_PREP_BOOT, 0, "FILE", "PReP boot image file -- up to 4 are allowed", S1},
    {"cap", N, nullptr, OPT_CAP, 0, nullptr, "Look for AUFS CAP Macintosh files", S2},
    {"netatalk", N, nullptr, OPT_NETATALK, 0, nullptr, "Look for NETATALK Macintosh files", S2},
    {"double", N, nullptr, OPT_DOUBLE, 0, nullptr, "Look for AppleDouble Macintosh files", S2},
    {"ethershare", N, nullptr, OPT_ETHERSHARE, 0, nullptr, "Look for Helios EtherShare Macintosh files", S2},
    {"exchange", N, nullptr, OPT_EXCHANGE, 0, nullptr, "Look for PC Exchange Macintosh files", S2},
    {"sgi", N, nullptr, OPT_SGI, 0, nullptr, "Look for SGI Macintosh files", S2},
    {"macbin", N, nullptr, OPT_MACBIN, 0, nullptr, "Look for MacBinary Macintosh files", S2},
    {"single", N, nullptr, OPT_SINGLE, 0, nullptr, "Look for AppleSingle Macintosh files", S2},
    {"ushare", N, nullptr, OPT_USHARE, 0, nullptr, "Look for IPT UShare Macintosh files", S2},
    {"xinet", N, nullptr, OPT_XINET, 0, nullptr, "Look for XINET Macintosh files", S2},
    {"dave", N, nullptr, OPT_DAVE, 0, nullptr, "Look for DAVE Macintosh files", S2},
    {"sfm", N, nullptr, OPT_SFM, 0, nullptr, "Look for SFM Macintosh files", S2},
    {"osx-double", N, nullptr, OPT_OSX_DOUBLE, 0, nullptr, "Look for MacOS X AppleDouble Macintosh files",
     S2},
    {"osx-hfs", N, nullptr, OPT_OSX_HFS, 0, nullptr, "Look for MacOS X HFS Macintosh files", S2},
}};

void print_short_usage() {
    message("Usage: %s [options] file...\n", "quarrow");
    message("\nUse %s -help\n", "quarrow");
    message("to get a list of valid options.\n");
}

// Ends the run by an exception with status 1 instead of calling exit, so callers up the stack are
// unwound. It does not return, and apply_option relies on it as its last step.
void usage_exit() {
    print_short_usage();
    std::fflush(stderr);
    throw fatal_exit{1};
}

// Prints one entry for each row that has help text, in table order: first the short letters of the
// entry, then its long names, then the help text from column 30. The column variable counts the
// characters written so far, so each message call that adds to the option part must be matched by
// the same amount in column.
void print_help() {
    message("Usage: %s [options] file...\n", "quarrow");
    message("Options:\n");
    for (size_t i = 0; i < option_table.size(); ++i) {
        const option_row& entry = option_table[i];
        if (entry.help == nullptr) continue;
        // The entry covers its own row and the alias rows that follow it.
        size_t end = i + 1;
        while (end < option_table.size() && option_table[end].help == nullptr) ++end;

        message("  ");
        // Two for the blanks just written.
        int column = 2;
        bool first = true;
        for (size_t k = i; k < end; ++k) {
            const option_row& row = option_table[k];
            if (row.short_letter == 0 || row.help_style == HELP_HIDDEN) continue;
            // The first name takes two characters, as in "-b". Each later one takes four, because
            // ", " goes before it.
            message("%s-%c", first ? "" : ", ", row.short_letter);
            column += first ? 2 : 4;
            first = false;
            if (row.argument != nullptr) {
                // An argument that must follow is set off by a blank. An optional one is printed
                // right against the letter, which is how the parser expects it to be written.
                if (row.argument_kind != OPTIONAL_ARGUMENT) {
                    message(" ");
                    ++column;
                }
                message("%s", row.argument);
                column += static_cast<int>(std::strlen(row.argument));
            }
        }
        for (size_t k = i; k < end; ++k) {
            const option_row& row = option_table[k];
            if (row.long_name == nullptr || row.help_style == HELP_HIDDEN) continue;
            bool two_dashes = row.help_style == HELP_TWO_DASHES;
            message("%s-%s%s", first ? "" : ", ", two_dashes ? "-" : "", row.long_name);
            // Counts one dash, the name, two more for ", " unless this is the first name, and one
            // more for a second dash. The -nobak entry starts at 2, reaches 8 after "-nobak" and
            // 17 after ", -no-bak".
            column +=
                1 + static_cast<int>(std::strlen(row.long_name)) + (first ? 0 : 2) + (two_dashes ? 1 : 0);
            first = false;
            if (row.argument != nullptr) {
                message(" %s", row.argument);
                column += 1 + static_cast<int>(std::strlen(row.argument));
            }
        }
        // An option part that reaches column 30 leaves no gap before the help text, so that text
        // moves to a line of its own. The -b entry shows the limit: 2 for the indent, 2 for "-b",
        // 5 for " FILE", 16 for ", -eltorito-boot" and 5 for " FILE" make 30, which breaks the
        // line.
        if (column > 29) {
            message("\n");
            column = 0;
        }
        // Fills up to column 30 in both cases: after a line break the count starts again from 0,
        // otherwise from the end of the option part.
        for (; column < 30; ++column) message(" ");
        message("%s\n", entry.help);
    }
    message("Environment:\n");
    message("  SOURCE_DATE_EPOCH=SECONDS   Record this instant (UTC) as the image's own dates, for\n");
    message("                              reproducible images\n");
}

// Uses printf on standard output rather than message, so the version text can be captured apart
// from the messages. The caller flushes that stream before it ends the run.
void print_version() {
    std::printf("%s (%s-%s-%s)\n", version_name, host_cpu, host_vendor, host_os);
    std::printf("NOTE: this is an unofficial, modified release of this program.\n");
    std::printf("It was modified by the quarrow developers for the quarrow premastering tool.\n");
    std::printf("It may contain faults that other releases of the program do not have.\n");
    std::printf("Do not send problem reports about it to the authors of other releases;\n");
    std::printf("report problems to the quarrow developers through the project's issue tracker.\n");
    std::printf("\n");
}

namespace {

// What the options fill, and the parser's own state: the El Torito entry
// being filled (an index into boot_entries, -1 when none is open).
struct option_parse {
    // Filled directly by the option functions. When one setting is given twice, the later option
    // usually replaces the earlier value, while counters and lists add up.
    run_settings& settings;
    // Single patterns go into the lists as they are met; list and sort files
    // are only recorded here.
    run_context& ctx;
    // An index rather than a pointer, so it stays valid when another entry is appended to the
    // list.
    int open_boot_entry = -1;
    // -eltorito-platform given while the open entry already names its image
    // (or none is open): the platform of the entry begun next.
    std::optional<uint8_t> next_platform;
};

// A whole C-style number (decimal, 0x hexadecimal, leading-0 octal for base
// 0) from 0 to max; false when the text is anything else.
bool whole_number(const char* text, int base, unsigned long long max, unsigned long long& value) {
    // The first character must be a digit because strtoull would also take leading blanks and a
    // sign, and would turn "-1" into a very large number without an error. This line also catches
    // a null or empty text.
    if (text == nullptr || !(text[0] >= '0' && text[0] <= '9')) return false;
    char* end = nullptr;
    // strtoull reports overflow only through errno and does not clear it on success, so an old
    // error left there would make a good number look bad.
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, base);
    // The whole text must have been used. In base 8 the text "789" stops at the 8 and is refused;
    // in base 0 the text "0x" stops at the x and is refused as well. The value of the caller is
    // left untouched on failure.
    if (errno != 0 || *end != '\0' || v > max) return false;
    value = v;
    return true;
}

// A decimal number read as far as it goes (leading sign allowed), clamped to
// the int range; text that is no number reads as 0.
int decimal_value(const char* text) {
    // Text too large even for long long comes back as its largest or smallest value, which the two
    // lines below clamp like any other. Trailing text is ignored, so "3abc" gives 3. Since text
    // without a number gives 0, callers that need at least 1 refuse it by their range check.
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int>(v);
}

// Reads a user or group ID over the full 32-bit range. Base 0 means that a leading 0 selects
// octal: "010" is owner 8, not 10. The bad text is printed as a plain string and not as a format.
uint32_t owner_value(const char* text, const char* bad) {
    unsigned long long v = 0;
    if (!whole_number(text, 0, UINT32_MAX, v)) fatal(-1, "%s", bad);
    return static_cast<uint32_t>(v);
}

// Reads permission bits in octal whether or not a 0 is written in front: "755" and "0755" both
// give 493. The limit 07777 leaves room for the set-ID and sticky bits but not for file type bits.
uint32_t mode_value(const char* text, const char* bad) {
    unsigned long long v = 0;
    if (!whole_number(text, 8, 07777, v)) fatal(-1, "%s", bad);
    return static_cast<uint32_t>(v);
}

// Reads the load segment or load size of a boot image, both 16-bit fields in the El Torito
// catalog. Hexadecimal is accepted, so "0x7C0" gives 1984, and "0x10000" is refused.
int boot_number(const char* text, const char* bad) {
    unsigned long long v = 0;
    if (!whole_number(text, 0, 0xFFFF, v)) fatal(-1, "%s", bad);
    return static_cast<int>(v);
}

// An El Torito platform ID by name (El Torito 2.1, and 0xEF of UEFI) or as a
// number from 0 to 255.
uint8_t platform_value(const char* text) {
    struct named {
        const char* name;
        eltorito::platform_id id;
    };
    static constexpr named names[] = {{"x86", eltorito::platform_id::x86},
                                      {"PPC", eltorito::platform_id::power_pc},
                                      {"Mac", eltorito::platform_id::mac},
                                      {"efi", eltorito::platform_id::efi}};
    // Names are tried before numbers and without regard to case, so "EFI" and "efi" are the same.
    // A number is another way to write a platform: "0xEF" gives 239, the same value as the name
    // efi.
    for (const named& n : names)
        if (strcasecmp(text, n.name) == 0) return static_cast<uint8_t>(n.id);
    unsigned long long v = 0;
    if (!whole_number(text, 0, 0xFF, v))
        fatal(-1, "Unknown El Torito platform '%s': use x86, PPC, Mac, efi or a number from 0 to 255.\n",
              text);
    return static_cast<uint8_t>(v);
}

// Stores one identification text and records which field was given. The pointer to member lets one
// function serve all these fields: it names the setting to fill and is also what goes into
// identification_given, so later code can tell a text from the command line from one that came
// from elsewhere. Giving an option twice replaces the text and records the field twice.
void set_identifier(option_parse& parse, std::optional<std::string> run_settings::*field, const char* text,
                    size_t limit, const char* too_long) {
    // The length is counted in bytes, and a text of exactly the limit passes. Nothing is stored
    // when the text is too long, because fatal does not return.
    if (std::strlen(text) > limit) fatal(-1, "%s", too_long);
    parse.settings.*field = text;
    parse.ctx.identification_given.push_back(field);
}

// The El Torito entry that boot options fill, begun when none is open.
boot_entry& current_entry(option_parse& parse) {
    run_settings& s = parse.settings;
    // A negative index means that no entry is open, either because this is the first boot option
    // or because -eltorito-alt-boot closed the last one. The new entry becomes the open one, and
    // later boot options fill the same entry until it is closed.
    if (parse.open_boot_entry < 0) {
        s.boot_entries.emplace_back();
        parse.open_boot_entry = static_cast<int>(s.boot_entries.size()) - 1;
        // A platform that was waiting goes to this entry and is then cleared, so that it applies
        // to one entry and not to those begun after it.
        if (parse.next_platform) s.boot_entries.back().platform = *parse.next_platform;
        parse.next_platform.reset();
    }
    return s.boot_entries[parse.open_boot_entry];
}

// The way in for options that describe a boot image. The count is what makes assemble_chain append
// the El Torito descriptor and what check_stream_mode tests, so it must rise even when the option
// only fills in an entry that is already open.
boot_entry& eltorito_option(option_parse& parse) {
    ++parse.settings.eltorito_options;
    return current_entry(parse);
}

void pattern_option(option_parse& parse, pattern_option_kind kind, std::vector<std::string>& list,
                    const char* arg) {
    // Each pattern or file name is kept in the settings as given, besides being applied or
    // recorded below.
    list.emplace_back(arg);
    switch (kind) {
        case pattern_option_kind::exclude_list:
        case pattern_option_kind::hide_list:
        case pattern_option_kind::hide_joliet_list:
        case pattern_option_kind::hidden_list:
        case pattern_option_kind::hide_hfs_list:
            // The kind is stored with the name, so files of several kinds can share one list and
            // keep their command-line order.
            parse.ctx.pattern_files.emplace_back(kind, arg);
            break;
        case pattern_option_kind::sort_file:
            // Set as soon as a sort file is named, before the file itself has been read.
            parse.ctx.sort_rules = true;
            parse.ctx.pattern_files.emplace_back(kind, arg);
            break;
        default:
            // The kinds that remain carry a single pattern, which takes effect at once.
            add_pattern_option(parse.ctx, kind, arg);
    }
}

// Refuses an empty path as well as a missing one. An empty argument is easy to produce when a
// build script passes a variable that is not set, as in -b "", and the parser itself lets it
// through.
void required_path(const char* arg, const char* missing) {
    if (arg == nullptr || *arg == '\0') fatal(-1, "%s", missing);
}

// Output, messages and scanning.
bool apply_output_option(option_parse& parse, int code, const char* arg) {
    // Like the other option functions, this one returns true when the code is one of its own and
    // false from the default case, which tells apply_option to try the next group. A case that
    // does not end the run must reach the return at the bottom, or the option would be offered to
    // the other groups and end as a usage error.
    run_settings& s = parse.settings;
    switch (code) {
        case OPT_HELP:
            print_help();
            std::fflush(stderr);
            // Help and version end the run from inside the parser with status 0, so options after
            // them are not looked at. Earlier ones have already taken effect, and a fatal error in
            // one of them comes first.
            throw fatal_exit{0};
        case OPT_VERSION:
            print_version();
            std::fflush(stdout);
            throw fatal_exit{0};
        case OPT_QUIET:
            // Sets the level back to 0 rather than subtracting, so order counts: -v -v -quiet
            // leaves 0, and -quiet -v leaves 1.
            s.verbose_level = 0;
            break;
        case 'v':
            ++s.verbose_level;
            break;
        case 'o':
            s.output_name = arg;
            break;
        case OPT_LOG_FILE:
            s.log_name = arg;
            break;
        case OPT_PATH_LIST:
            s.path_list_name = arg;
            break;
        case OPT_GRAFT_POINTS:
            s.graft_points = true;
            break;
        case OPT_PRINT_SIZE:
            s.print_size_only = true;
            break;
        case OPT_SPLIT_OUTPUT:
            s.split_output = true;
            break;
        case OPT_GUI:
            s.gui_mode = true;
            break;
        case OPT_DEBUG:
            s.debug_trace = true;
            break;
        case 's':
            if (std::strcmp(arg, "data") == 0) {
                s.sector_type = 2048;
            } else if (std::strcmp(arg, "xa1") == 0) {
                s.sector_type = 2056;
            } else if (std::strcmp(arg, "raw") == 0) {
                s.sector_type = 2352;
                fatal(-1, "Unsupported sector type '%s'.\n", arg);
            }
            break;
        case OPT_PAD:
            // A counter that code such as append_closing_parts tests for being nonzero. -no-pad
            // clears it whatever its height, so the last of -pad and -no-pad decides.
            ++s.pad_output;
            break;
        case OPT_NO_PAD:
            s.pad_output = 0;
            break;
        case 'f':
            s.follow_links = true;
            warn(-1, "Warning: -follow-links does not always work correctly; be careful.\n");
            break;
        case OPT_CACHE_INODES:
            s.cache_inodes = true;
            break;
        case OPT_NO_CACHE_INODES:
            s.cache_inodes = false;
            break;
        case OPT_NOBAK:
            s.include_backups = false;
            break;
        default:
            return false;
    }
    return true;
}

// Patterns and sort rules.
bool apply_pattern_option(option_parse& parse, int code, const char* arg) {
    // Each case pairs a kind with the settings list that belongs to it. pattern_option acts on the
    // kind alone, so a wrong pair would file the text under one name and apply it as another.
    run_settings& s = parse.settings;
    switch (code) {
        // -m and -x are two spellings of one option and go into the same list.
        case 'm':
        case 'x':
            pattern_option(parse, pattern_option_kind::exclude, s.exclude_patterns, arg);
            break;
        case OPT_EXCLUDE_LIST:
            pattern_option(parse, pattern_option_kind::exclude_list, s.exclude_list_files, arg);
            break;
        case OPT_HIDE:
            pattern_option(parse, pattern_option_kind::hide, s.hide_patterns, arg);
            break;
        case OPT_HIDE_LIST:
            pattern_option(parse, pattern_option_kind::hide_list, s.hide_list_files, arg);
            break;
        case OPT_HIDE_JOLIET:
            pattern_option(parse, pattern_option_kind::hide_joliet, s.hide_joliet_patterns, arg);
            break;
        case OPT_HIDE_JOLIET_LIST:
            pattern_option(parse, pattern_option_kind::hide_joliet_list, s.hide_joliet_list_files, arg);
            break;
        case OPT_HIDDEN:
            pattern_option(parse, pattern_option_kind::hidden, s.hidden_patterns, arg);
            break;
        case OPT_HIDDEN_LIST:
            pattern_option(parse, pattern_option_kind::hidden_list, s.hidden_list_files, arg);
            break;
        case OPT_HIDE_HFS:
            pattern_option(parse, pattern_option_kind::hide_hfs, s.hide_hfs_patterns, arg);
            break;
        case OPT_HIDE_HFS_LIST:
            pattern_option(parse, pattern_option_kind::hide_hfs_list, s.hide_hfs_list_files, arg);
            break;
        case OPT_SORT:
            pattern_option(parse, pattern_option_kind::sort_file, s.sort_file, arg);
            break;
        default:
            return false;
    }
    return true;
}

// Translation tables and directory relocation.
bool apply_table_option(option_parse& parse, int code, const char* arg) {
    run_settings& s = parse.settings;
    switch (code) {
        case 'T':
            s.translation_tables = true;
            break;
        case OPT_TABLE_NAME:
            s.table_name = arg;
            // Naming the table also asks for it, so -table-name works without -T. An empty name is
            // accepted here, and check_warnings reports it.
            s.translation_tables = true;
            break;
        case OPT_HIDE_JOLIET_TRANS_TBL:
            s.hide_table_joliet = true;
            break;
        case OPT_HIDE_RR_MOVED:
            s.hidden_reloc_name = true;
            break;
        case 'D':
            // A depth that ordinary trees do not reach, which in effect turns relocation off.
            // -iso-level 4 sets the same value.
            s.reloc_depth = 32767;
            break;
        default:
            return false;
    }
    return true;
}

// ISO 9660 names.
bool apply_name_option(option_parse& parse, int code, const char* arg) {
    run_settings& s = parse.settings;
    switch (code) {
        case 'l':
            // Does not raise non_conforming, unlike the options below that do. That count leads
            // check_warnings to print a single warning, however many such options were given.
            s.full_names = true;
            break;
        case OPT_MAX_ISO9660_FILENAMES:
            // The longer names take the room of the version number, so omit_version must be set
            // along with the limit. A later -iso-level 4 raises the limit to 207, while the
            // reverse order ends with 37.
            s.iso_name_limit = 37;
            s.full_names = true;
            s.omit_version = true;
            ++s.non_conforming;
            break;
        case 'L':
            s.leading_dots = true;
            ++s.non_conforming;
            break;
        case 'N':
            s.omit_version = true;
            ++s.non_conforming;
            break;
        case 'd':
            s.omit_period = true;
            ++s.non_conforming;
            break;
        case OPT_RELAXED_FILENAMES:
            s.relaxed_names = true;
            ++s.non_conforming;
            break;
        case OPT_ALLOW_LOWERCASE:
            s.allow_lowercase = true;
            ++s.non_conforming;
            break;
        case OPT_ALLOW_MULTIDOT:
            s.allow_multidot = true;
            ++s.non_conforming;
            break;
        case 'U':
            // Turns on the separate name options in one step and counts as one departure from the
            // standard. The limit on name length and the relocation depth are not changed here,
            // which is the difference from -iso-level 4.
            s.full_names = s.omit_period = s.leading_dots = s.omit_version = true;
            s.relaxed_names = s.allow_lowercase = s.allow_multidot = true;
            ++s.non_conforming;
            break;
        case OPT_NO_ISO_TRANSLATE:
            s.iso_translate = false;
            ++s.non_conforming;
            break;
        case OPT_USE_FILEVERSION:
            s.use_file_version = true;
            break;
        case OPT_ISO_LEVEL: {
            int level = decimal_value(arg);
            // Text that is no number reads as 0 and is refused here together with real numbers
            // outside the range.
            if (level < 1 || level > 4) fatal(-1, "Illegal iso9660 Level %d, use 1..3 or 4.\n", level);
            s.iso_level = level;
            if (level == 4) {
                // Level 4 is the version 2 format, which allows long names with few restrictions,
                // so it brings its own limit and opens all the name rules at once. With Rock
                // Ridge, check_name_limits later lowers the 207 to 193. assemble_chain adds the
                // enhanced descriptor by testing for a level above 3.
                s.iso_name_limit = 207;
                s.full_names = s.omit_version = s.omit_period = s.leading_dots = true;
                s.relaxed_names = s.allow_lowercase = s.allow_multidot = true;
                s.reloc_depth = 32767;
            }
            break;
        }
        default:
            return false;
    }
    return true;
}

// Rock Ridge and attributes.
bool apply_rock_ridge_option(option_parse& parse, int code, const char* arg) {
    run_settings& s = parse.settings;
    switch (code) {
        case 'r':
            ++s.rock_ridge;
            // Only a request: check_rationalize turns it into the separate force switches after
            // parsing, so -r may stand before or after -uid and the other value options.
            s.rationalize = true;
            break;
        case 'R':
            ++s.rock_ridge;
            break;
        case OPT_UID:
            // An owner value has an effect only through attributes recorded in the image, so this
            // option and the three after it also raise rock_ridge. The value and its force switch
            // are set together, because the value alone does not say whether it was given.
            s.uid_value = owner_value(arg, "Bad value for -uid\n");
            s.force_uid = true;
            s.rationalize_attributes = true;
            ++s.rock_ridge;
            break;
        case OPT_GID:
            s.gid_value = owner_value(arg, "Bad value for -gid\n");
            s.force_gid = true;
            s.rationalize_attributes = true;
            ++s.rock_ridge;
            break;
        case OPT_FILE_MODE:
            s.file_mode_value = mode_value(arg, "Bad mode for -file-mode\n");
            s.force_file_mode = true;
            s.rationalize_attributes = true;
            ++s.rock_ridge;
            break;
        case OPT_DIR_MODE:
            s.dir_mode_value = mode_value(arg, "Bad mode for -dir-mode\n");
            s.force_dir_mode = true;
            s.rationalize_attributes = true;
            ++s.rock_ridge;
            break;
        case OPT_NEW_DIR_MODE:
            // Applies to directories the program creates and, unlike -dir-mode, does not turn Rock
            // Ridge on.
            s.new_dir_mode = mode_value(arg, "Bad mode for -new-dir-mode\n");
            s.rationalize_attributes = true;
            break;
        case OPT_XA:
            ++s.xa_records;
            break;
        case OPT_XA_RATIONALIZED:
            ++s.xa_records;
            // The same request that -r makes, here with XA records instead of Rock Ridge.
            s.rationalize = true;
            break;
        case 'z':
            s.transparent_compression = true;
            break;
        case OPT_NO_SPLIT_SL_COMPONENT:
            s.split_symlink_components = false;
            break;
        case OPT_NO_SPLIT_SL_FIELD:
            s.split_symlink_fields = false;
            break;
        default:
            return false;
    }
    return true;
}

// Character sets, Joliet and UDF.
bool apply_charset_option(option_parse& parse, int code, const char* arg) {
    run_settings& s = parse.settings;
    switch (code) {
        case OPT_INPUT_CHARSET:
            s.input_charset = arg;
            break;
        case OPT_OUTPUT_CHARSET:
            s.output_charset = arg;
            break;
        case OPT_JCHARSET:
            // Shares its setting with -input-charset, so the later of the two decides. It also
            // turns Joliet on, which -input-charset does not.
            s.input_charset = arg;
            ++s.joliet;
            break;
        case 'J':
            ++s.joliet;
            break;
        case OPT_JOLIET_LONG:
            ++s.joliet;
            // check_name_limits replaces this by 255 when there is UDF and Joliet ends up turned
            // off, so the 103 holds only for an image with Joliet.
            s.joliet_name_limit = 103;
            break;
        case OPT_UCS_LEVEL: {
            int level = decimal_value(arg);
            if (level < 1 || level > 3) fatal(-1, "Illegal UCS Level %d, use 1..3.\n", level);
            s.ucs_level = level;
            break;
        }
        case OPT_UDF:
            s.udf = true;
            break;
        case OPT_DVD_VIDEO:
            s.dvd_video = true;
            // DVD-Video needs the UDF file system, so -udf need not be given as well.
            // check_name_limits later turns Joliet off for such an image.
            s.udf = true;
            break;
        default:
            return false;
    }
    return true;
}

// Identification texts.
bool apply_identification_option(option_parse& parse, int code, const char* arg) {
    // The limits are the widths of the matching fields in the volume descriptor: 128 for the long
    // texts, 37 for file names and 32 for the volume and system IDs. A longer text is refused
    // rather than cut, so the image does not carry a shortened name unnoticed.
    switch (code) {
        case 'p':
            set_identifier(parse, &run_settings::preparer, arg, 128, "Preparer string too long\n");
            break;
        case 'P':
            set_identifier(parse, &run_settings::publisher, arg, 128, "Publisher string too long\n");
            break;
        case 'A':
            set_identifier(parse, &run_settings::application_id, arg, 128,
                           "Application-id string too long\n");
            break;
        case OPT_COPYRIGHT:
            set_identifier(parse, &run_settings::copyright_file, arg, 37,
                           "Copyright filename string too long\n");
            break;
        case OPT_BIBLIO:
            set_identifier(parse, &run_settings::biblio_file, arg, 37,
                           "Bibliographic filename string too long\n");
            break;
        case OPT_ABSTRACT:
            set_identifier(parse, &run_settings::abstract_file, arg, 37,
                           "Abstract filename string too long\n");
            break;
        case OPT_VOLSET:
            set_identifier(parse, &run_settings::volume_set_id, arg, 128, "Volume set ID string too long\n");
            break;
        case 'V':
            set_identifier(parse, &run_settings::volume_id, arg, 32, "Volume ID string too long\n");
            break;
        case OPT_SYSID:
            set_identifier(parse, &run_settings::system_id, arg, 32, "System ID string too long\n");
            break;
        default:
            return false;
    }
    return true;
}

// Volume set: the two numbers are 16-bit fields (ECMA-119 8.4.10, 8.4.11).
bool apply_volume_set_option(option_parse& parse, int code, const char* arg) {
    run_settings& s = parse.settings;
    switch (code) {
        case OPT_VOLSET_SIZE: {
            int size = decimal_value(arg);
            // Text without a number reads as 0 and fails here. The upper bound is the largest
            // value of a 16-bit field.
            if (size < 1 || size > 65535) fatal(-1, "Illegal volume set size %d, use 1..65535.\n", size);
            s.volume_set_size = size;
            break;
        }
        case OPT_VOLSET_SEQNO: {
            int number = decimal_value(arg);
            // Compared with the size known at this moment, so -volset-size has to come first:
            // -volset-size 3 -volset-seqno 2 passes, while in the other order the 2 is compared
            // with the size set before. Since the size is at most 65535 when given as an option,
            // this test bounds the number from above as well.
            if (number > s.volume_set_size) fatal(-1, "Volume set sequence number too big\n");
            if (number < 1) fatal(-1, "Illegal volume set sequence number %d, use 1..65535.\n", number);
            s.volume_seq_number = number;
            break;
        }
        default:
            return false;
    }
    return true;
}

// Multi-session and stream mode.
bool apply_session_option(option_parse& parse, int code, const char* arg) {
    run_settings& s = parse.settings;
    switch (code) {
        case 'M':
            // Needs -C as well, which check_multisession enforces after parsing, so the two may
            // come in either order.
            s.merge_image = arg;
            break;
        case 'C':
            s.session_params = arg;
            break;
        case OPT_CHECK_OLDNAMES:
            s.check_old_names = true;
            break;
        case OPT_CHECK_SESSION:
            // Checking a session is a run that merges the given image and throws its own output
            // away. A -o after this option sets another output name again, since options act in
            // order. The check_session flag is what excuses the run from needing -C.
            s.check_session = true;
            s.check_old_names = true;
            s.merge_image = arg;
            s.output_name = "/dev/null";
            break;
        case OPT_FORCE_RR:
            s.force_rr = true;
            break;
        case OPT_NO_RR:
            s.no_rr = true;
            break;
        case OPT_STREAM_MEDIA_SIZE: {
            unsigned long long v = 0;
            // Decimal only, so "0x100" is refused. A value of 0 passes and leaves stream mode off,
            // because 0 is the value that means no stream medium.
            if (!whole_number(arg, 10, UINT32_MAX, v)) fatal(-1, "Bad value for -stream-media-size\n");
            s.stream_media_size = static_cast<uint32_t>(v);
            break;
        }
        case OPT_STREAM_FILE_NAME:
            // There is no break here or in the next case because fatal ends the run by an
            // exception.
            fatal(-1, "-stream-file-name not yet implemented\n");
        case 'i':
            fatal(-1, "-i option no longer supported.\n");
        default:
            return false;
    }
    return true;
}

// El Torito.
bool apply_eltorito_option(option_parse& parse, int code, const char* arg) {
    run_settings& s = parse.settings;
    switch (code) {
        case 'b':
            required_path(arg, "Required Eltorito boot image pathname missing\n");
            // Fills the open entry, or begins one. Two images need -eltorito-alt-boot between
            // them, since a second -b would otherwise write its path into the same entry.
            eltorito_option(parse).image_path = arg;
            // Kept apart from the entries, so that the image named last can be found without
            // searching them.
            s.last_boot_image = arg;
            break;
        case 'e': {
            required_path(arg, "Required UEFI boot image pathname missing\n");
            // UEFI firmware loads no emulated drive: the image is a FAT file
            // system it reads itself.
            boot_entry& entry = eltorito_option(parse);
            entry.image_path = arg;
            entry.no_emulation = true;
            // Set after the entry was fetched, so it wins over a platform that was waiting from
            // -eltorito-platform. Fetching the entry has used that one up.
            entry.platform = static_cast<uint8_t>(eltorito::platform_id::efi);
            s.last_boot_image = arg;
            break;
        }
        case OPT_ISOHYBRID_MBR:
            // Only the path is taken here. Conflicts with other options that write the first
            // sector are found by check_hybrid_disk, when the whole command line is known.
            required_path(arg, "Required MBR template pathname missing\n");
            s.isohybrid_mbr = arg;
            break;
        case OPT_ISOHYBRID_GPT_BASDAT:
            s.isohybrid_gpt_basdat = true;
            break;
        case OPT_ELTORITO_PLATFORM: {
            // Build scripts write it before or after -eltorito-alt-boot: it
            // names the platform of the next boot image either way.
            uint8_t platform = platform_value(arg);
            ++s.eltorito_options;
            // An open entry without an image is still being described, so the platform belongs to
            // it. Otherwise the value waits for the next entry. In -b a.img -eltorito-platform efi
            // -eltorito-alt-boot -b b.img the first entry already has its image, so efi waits, the
            // next option closes that entry, and the second -b begins a new one that takes efi.
            if (parse.open_boot_entry >= 0 && s.boot_entries[parse.open_boot_entry].image_path.empty())
                s.boot_entries[parse.open_boot_entry].platform = platform;
            else
                parse.next_platform = platform;
            break;
        }
        case 'c':
            required_path(arg, "Required boot catalog pathname missing\n");
            // The catalog belongs to the image as a whole, so this counts as an El Torito option
            // without opening an entry.
            ++s.eltorito_options;
            s.boot_catalog = arg;
            break;
        case OPT_ELTORITO_ALT_BOOT:
            ++s.eltorito_options;
            // Closes the entry but does not begin another. The next option that describes an image
            // does that through current_entry, so an -eltorito-alt-boot at the end of the command
            // line leaves no empty entry behind.
            parse.open_boot_entry = -1;
            break;
        case OPT_HARD_DISK_BOOT:
            // This flag and the three below may stand before or after the image path, as long as
            // no -eltorito-alt-boot comes between them, because they go to the same open entry.
            eltorito_option(parse).hard_disk = true;
            break;
        case OPT_NO_EMUL_BOOT:
            eltorito_option(parse).no_emulation = true;
            break;
        case OPT_NO_BOOT:
            eltorito_option(parse).not_bootable = true;
            break;
        case OPT_BOOT_INFO_TABLE:
            eltorito_option(parse).boot_info_table = true;
            break;
        case OPT_BOOT_LOAD_SEG: {
            // The number is read before the entry is fetched, so a bad value stops the run before
            // an entry is begun.
            int segment = boot_number(arg, "Boot image load address invalid.\n");
            eltorito_option(parse).load_segment = segment;
            break;
        }
        case OPT_BOOT_LOAD_SIZE: {
            int size = boot_number(arg, "Boot image load size invalid.\n");
            eltorito_option(parse).load_size = size;
            break;
        }
        default:
            return false;
    }
    return true;
}

// Sun and generic boot areas.
bool apply_sun_boot_option(option_parse& parse, int code, const char* arg) {
    run_settings& s = parse.settings;
    switch (code) {
        case 'B':
            // Each of the two options tests for the other, so the conflict is found in either
            // order. Both would describe the label in the same first sector.
            if (s.sunx86_boot) fatal(-1, "-sparc-boot and -sunx86-boot are mutual exclusive.\n");
            s.sparc_boot = arg;
            break;
        case OPT_SUNX86_BOOT:
            if (s.sparc_boot) fatal(-1, "-sparc-boot and -sunx86-boot are mutual exclusive.\n");
            s.sunx86_boot = arg;
            break;
        case OPT_SPARC_LABEL:
            // A label text alone does not ask for a boot area: assemble_chain looks at the boot
            // image settings.
            s.sparc_label = arg;
            break;
        case OPT_SUNX86_LABEL:
            s.sunx86_label = arg;
            break;
        case 'G':
            required_path(arg, "Required generic boot image pathname missing\n");
            s.generic_boot = arg;
            break;
        default:
            return false;
    }
    return true;
}

// Apple views.
bool apply_apple_option(option_parse& parse, int code, const char* arg) {
    run_settings& s = parse.settings;
    switch (code) {
        case 'g':
            s.apple = true;
            // Conflicts between -apple and -hfs are left to check_apple_views, so neither option
            // looks for the other here.
            break;
        case 'h':
            s.hfs = true;
            break;
        case 'H':
            s.map_file = arg;
            // Records which of the two files was named last. -magic m -map f gives true and -map f
            // -magic m gives false, since -magic clears it again. A -map without any -magic before
            // it gives false as well.
            s.map_after_magic = s.magic_file.has_value();
            break;
        case OPT_MAGIC:
            s.magic_file = arg;
            s.map_after_magic = false;
            break;
        case OPT_HFS_TYPE:
            // Types and creators are four bytes long. strlen counts bytes, so a character that
            // takes two bytes in the input encoding counts twice.
            if (std::strlen(arg) != 4) fatal(-1, "HFS default TYPE string has illegal length.\n");
            s.hfs_type = arg;
            // Tells a type given by the user from a default, even when the text is the same.
            // check_apple_views uses it to decide whether HFS is wanted.
            s.hfs_type_given = true;
            break;
        case OPT_HFS_CREATOR:
            if (std::strlen(arg) != 4) fatal(-1, "HFS default CREATOR string has illegal length.\n");
            s.hfs_creator = arg;
            s.hfs_creator_given = true;
            break;
        case OPT_PROBE:
            s.probe = true;
            break;
        case OPT_MAC_NAME:
            s.mac_name = true;
            break;
        case OPT_NO_MAC_FILES:
            warn(-1, "Warning: -no-mac-files no longer used ... ignoring\n");
            break;
        case OPT_BOOT_HFS_FILE:
            s.boot_hfs_file = arg;
            // A boot image needs a partition to live in, so this implies -part.
            s.hfs_partition = true;
            break;
        case OPT_PART:
            s.hfs_partition = true;
            break;
        case OPT_CLUSTER_SIZE:
            s.cluster_size = decimal_value(arg);
            // A cluster size has meaning only for PC Exchange files, so giving one also selects
            // that format. If the size is 0, check_apple_views puts 512 in its place.
            s.format_selection |= FORMAT_EXCHANGE;
            break;
        case OPT_AUTO:
            s.autostart_file = arg;
            break;
        case OPT_NO_DESKTOP:
            s.no_desktop = true;
            break;
        case OPT_HFS_VOLID:
            s.hfs_volume_name = arg;
            break;
        case OPT_ICON_POSITION:
            s.icon_position = true;
            break;
        case OPT_ROOT_INFO:
            s.root_info = arg;
            // Implies -icon-position, since window and icon data for the root folder would
            // otherwise not be kept.
            s.icon_position = true;
            break;
        case OPT_INPUT_HFS_CHARSET:
            s.input_hfs_charset = arg;
            // Converting names from an HFS charset presupposes that Macintosh names are used, so
            // this implies -mac-name. The output charset option does not.
            s.mac_name = true;
            break;
        case OPT_OUTPUT_HFS_CHARSET:
            s.output_hfs_charset = arg;
            break;
        case OPT_HFS_UNLOCK:
            s.hfs_unlock = true;
            break;
        case OPT_HFS_BLESS:
            s.hfs_bless = arg;
            break;
        case OPT_HFS_PARMS:
            s.hfs_parameters = arg;
            break;
        case OPT_PREP_BOOT:
            // Tested before the image is added, so the fourth is accepted and the fifth is
            // refused.
            if (s.prep_boot.size() >= 4) fatal(-1, "Maximum of 4 PReP boot images are allowed\n");
            s.prep_boot.emplace_back(arg);
            break;
        case OPT_CAP:
            // Each format option adds its bit, so several formats can be looked for in one run.
            // For example, -cap -double gives 2 | 8 = 10. With -probe, check_apple_views replaces
            // the whole set by FORMAT_ALL.
            s.format_selection |= 1u << 1;
            break;
        case OPT_NETATALK:
            s.format_selection |= 1u << 2;
            break;
        case OPT_DOUBLE:
            s.format_selection |= 1u << 3;
            break;
        // These two options share one bit and so select the same handling, as -sgi and -xinet do
        // below.
        case OPT_ETHERSHARE:
        case OPT_USHARE:
            s.format_selection |= 1u << 4;
            break;
        case OPT_EXCHANGE:
            s.format_selection |= FORMAT_EXCHANGE;
            break;
        case OPT_SGI:
        case OPT_XINET:
            s.format_selection |= 1u << 7;
            break;
        case OPT_MACBIN:
            s.format_selection |= 1u << 8;
            break;
        case OPT_SINGLE:
            s.format_selection |= 1u << 9;
            break;
        case OPT_DAVE:
            s.format_selection |= 1u << 10;
            break;
        case OPT_SFM:
            s.format_selection |= 1u << 11;
            break;
        case OPT_OSX_DOUBLE:
            s.format_selection |= 1u << 12;
            break;
        case OPT_OSX_HFS:
            warn(-1, "Warning: --osx-hfs only works on MacOS X ... ignoring\n");
            break;
        default:
            return false;
    }
    return true;
}

using option_group = bool (*)(option_parse&, int, const char*);
// Tried in this order. A new option needs a table row and a case in one of these functions; a code
// handled in two of them would reach only the first.
const option_group option_groups[] = {
    apply_output_option,     apply_pattern_option,  apply_table_option,          apply_name_option,
    apply_rock_ridge_option, apply_charset_option,  apply_identification_option, apply_volume_set_option,
    apply_session_option,    apply_eltorito_option, apply_sun_boot_option,       apply_apple_option};

// Each option belongs to one group; an option no group knows is an
// unrecognized, ambiguous or incomplete one.
void apply_option(option_parse& parse, int code, const char* arg) {
    // Stops at the first group that takes the code. The parser reports an option it cannot match
    // as '?', which no group handles, so it falls through to the usage message and exit status 1.
    for (option_group group : option_groups)
        if (group(parse, code, arg)) return;
    usage_exit();
}

// Long options added beyond the classic command line (for the build scripts
// of distributions). Their names must not take away an abbreviation that a
// script may already use: "-iso 3" meant -iso-level before -isohybrid-mbr
// existed, and still does.
constexpr std::string_view added_long_names[] = {"efi-boot", "eltorito-platform", "isohybrid-mbr",
                                                 "isohybrid-gpt-basdat"};

// A name added to the table for a newer option must also be listed above, or it would count as
// classic here and could take an abbreviation away.
bool is_added(std::string_view name) {
    return std::find(std::begin(added_long_names), std::end(added_long_names), name) !=
           std::end(added_long_names);
}

// Every abbreviation that named one classic option alone and now also begins
// an added one, with that classic option (the parser then takes it as an
// exact name, which wins over abbreviations).
std::vector<std::pair<std::string, const option_row*>> classic_abbreviations() {
    // Alias rows are included, since their names can be abbreviated too.
    std::vector<const option_row*> classic;
    for (const option_row& row : option_table)
        if (row.long_name != nullptr && !is_added(row.long_name)) classic.push_back(&row);
    auto begins = [](std::string_view name, std::string_view prefix) { return name.starts_with(prefix); };
    std::vector<std::pair<std::string, const option_row*>> kept;
    for (const option_row* row : classic) {
        std::string_view name = row->long_name;
        // Goes through the proper beginnings of the name, from one character to one short of the
        // whole. The full name is in the table already and needs no extra entry.
        for (size_t length = 1; length < name.size(); ++length) {
            std::string_view prefix = name.substr(0, length);
            // A beginning that no added name shares works as before and is left to the parser.
            bool clash = std::any_of(std::begin(added_long_names), std::end(added_long_names),
                                     [&](std::string_view added) { return begins(added, prefix); });
            // Asks whether the classic names alone would have settled the abbreviation. For "i"
            // the answer is no, because -input-charset and -icon-position begin with it as well as
            // -iso-level, so it stays ambiguous. For "is" and "iso" only -iso-level is left.
            bool alone = std::none_of(classic.begin(), classic.end(), [&](const option_row* other) {
                // Names of one option (same code and argument) are no choice between options.
                bool same = other->code == row->code && other->argument_kind == row->argument_kind;
                return !same && begins(other->long_name, prefix);
            });
            // Two names of one option can have the same beginning, which would otherwise be listed
            // twice.
            bool known =
                std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == prefix; });
            // With the present table this keeps "is" and "iso" for -iso-level. "iso-" is not kept,
            // since neither -isohybrid name begins with it.
            if (clash && alone && !known) kept.emplace_back(prefix, row);
        }
    }
    return kept;
}

// The parser input built from the table: the short-option string (leading
// "-" so that the first pathspec comes back as code 1) and the long options.
struct parser_input {
    // Also the place where each short letter says whether it takes an argument: one colon for a
    // required one, two for an optional one. The loop below appends for -b the text "b:" and for
    // -J just "J".
    std::string short_options = "-";
    std::vector<option> long_options;
    // A deque, because growing at the end leaves the strings already in it where they are. The
    // long options hold c_str pointers to them, and a vector would move its strings when it grows
    // and leave those pointers dangling.
    std::deque<std::string> abbreviations;  // names the long options point into
    parser_input() {
        for (const option_row& row : option_table) {
            if (row.short_letter != 0) {
                short_options += row.short_letter;
                if (row.argument_kind == REQUIRED_ARGUMENT) short_options += ":";
                if (row.argument_kind == OPTIONAL_ARGUMENT) short_options += "::";
            }
            // Rows without a long name, such as -i, can be given by their letter only. The flag is
            // null throughout the table, which makes the parser return the code instead of storing
            // it.
            if (row.long_name != nullptr)
                long_options.push_back({row.long_name, row.argument_kind, row.flag, row.code});
        }
        for (auto& [prefix, row] : classic_abbreviations()) {
            // The pointer must come from the stored copy and not from prefix, which goes away with
            // the temporary list after the loop.
            const std::string& name = abbreviations.emplace_back(prefix);
            long_options.push_back({name.c_str(), row->argument_kind, row->flag, row->code});
        }
        // getopt_long_only finds the end of the list by this row of zeros, so it must stay last.
        long_options.push_back({nullptr, 0, nullptr, 0});
    }
};

}  // namespace

int parse_options(int argc, char** argv, run_settings& settings, run_context& ctx) {
    // Built at the first call and kept for the rest of the program, because the parser holds
    // pointers into it and the table does not change.
    static const parser_input input;
    // The parser state is new for each call: no boot entry is open and no platform is waiting. The
    // settings and the context belong to the caller and are filled in place.
    option_parse parse{settings, ctx, -1, std::nullopt};
    optind = 0;  // a full restart of the parser, so that several parses work
    // Lets getopt print its own message about a bad option, which then appears before the usage
    // text from usage_exit.
    opterr = 1;
    for (;;) {
        int code =
            getopt_long_only(argc, argv, input.short_options.c_str(), input.long_options.data(), nullptr);
        // The command line ended without a pathspec before it, or "--" was met. optind is then the
        // index of the first argument that is not an option, or argc if there is none.
        if (code == -1) return optind;
        // optind already points behind the pathspec, hence the 1 taken off. For quarrow -R dir the
        // parser returns 'R' with optind at 2, then 1 with optind at 3, and the result is 2, the
        // index of dir. Everything from there on is left to the caller, even words that look like
        // options.
        if (code == 1) return optind - 1;  // the first pathspec ends option processing
        // optarg points into argv and is null for an option without an argument, so only the cases
        // whose table row requires an argument may use it unchecked.
        apply_option(parse, code, optarg);
    }
}

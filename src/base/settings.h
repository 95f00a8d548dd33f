// Run settings: filled once by the startup file, option parsing and the
// checks that follow it, then handed to every phase as const run_settings&.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The application identifier when neither -A nor APPI gives one.
inline constexpr const char* default_application_id =
    "QUARROW ISO 9660/HFS FILESYSTEM BUILDER & CD-R/DVD CREATOR";

// One El Torito boot image and the options that apply to it.
struct boot_entry {
    std::string image_path;  // inside the image tree
    bool not_bootable = false;
    bool no_emulation = false;
    bool hard_disk = false;
    bool boot_info_table = false;
    int load_size = 0;     // 512-byte sectors; 0: not given
    int load_segment = 0;  // 0: not given
    // El Torito platform ID of the entry (0 80x86, 0xEF UEFI); entries after
    // the default one are grouped into sections by it.
    uint8_t platform = 0;
};

// Companion-format rows of the Apple format table, as format_selection bits.
inline constexpr uint32_t FORMAT_ALL = 0x3FFE;  // rows 1 to 13
inline constexpr uint32_t FORMAT_EXCHANGE = (1u << 5) | (1u << 6);

struct run_settings {
    // Output and messages.
    int verbose_level = 1;
    std::optional<std::string> output_name;  // none: standard output
    std::optional<std::string> log_name;
    std::optional<std::string> path_list_name;  // "-" is standard input
    bool graft_points = false;
    bool print_size_only = false;
    bool split_output = false;
    bool gui_mode = false;
    bool debug_trace = false;
    int sector_type = 0;  // 0 plain, 2048 "data", 2056 "xa1"
    int pad_output = 1;

    // Scanning.
    bool follow_links = false;
    bool cache_inodes = true;
    bool include_backups = true;

    // Rock Ridge, XA and attributes.
    int rock_ridge = 0;
    bool rationalize = false;
    int xa_records = 0;
    bool rationalize_attributes = false;  // the rationalisation switch
    bool force_uid = false, force_gid = false, force_file_mode = false, force_dir_mode = false;
    uint32_t uid_value = 0, gid_value = 0, file_mode_value = 0, dir_mode_value = 0;
    uint32_t new_dir_mode = 0555;

    // Joliet and UDF.
    int joliet = 0;
    int joliet_name_limit = 64;
    bool udf = false;
    bool dvd_video = false;

    // ISO 9660 names.
    int iso_level = 1;
    int iso_name_limit = 31;
    bool full_names = false, omit_period = false, omit_version = false, leading_dots = false;
    bool relaxed_names = false, allow_lowercase = false, allow_multidot = false;
    bool iso_translate = true;
    bool use_file_version = false;
    int non_conforming = 0;

    // Directory completion.
    int reloc_depth = 6;
    bool translation_tables = false;
    std::string table_name = "TRANS.TBL";
    bool hide_table_joliet = false;
    bool hidden_reloc_name = false;

    // Character sets.
    std::optional<std::string> input_charset, output_charset;

    // Volume set.
    int volume_set_size = 1;
    int volume_seq_number = 1;

    // Multi-session.
    std::optional<std::string> merge_image;
    std::optional<std::string> session_params;
    bool check_session = false;
    bool check_old_names = false;

    // Stream mode.
    uint32_t stream_media_size = 0;

    // Identification texts (startup file keys and options); none leaves a
    // descriptor field blank.
    std::optional<std::string> preparer, publisher;
    std::optional<std::string> application_id = std::string(default_application_id);
    std::optional<std::string> copyright_file, biblio_file, abstract_file;
    std::optional<std::string> volume_set_id;
    std::optional<std::string> volume_id = std::string("CDROM");
    std::optional<std::string> system_id = std::string("LINUX");
    std::string hfs_type = "TEXT", hfs_creator = "unix";

    // Options whose effect belongs to later subsystems are stored below as
    // they are parsed.

    // Rock Ridge details.
    bool transparent_compression = false;  // -z
    bool split_symlink_components = true;  // off: -no-split-symlink-components
    bool split_symlink_fields = true;      // off: -no-split-symlink-fields

    // Joliet.
    int ucs_level = 3;

    // Previous session reading.
    bool force_rr = false;
    bool no_rr = false;

    // El Torito: the boot entries in command-line order, the catalog path
    // inside the image and the number of El Torito options met; El Torito is
    // in use when that count is non-zero.
    std::vector<boot_entry> boot_entries;
    std::string boot_catalog = "boot.catalog";
    std::optional<std::string> last_boot_image;
    int eltorito_options = 0;
    // The image as a hard disk too: the MBR template whose boot code starts
    // the BIOS boot image, and a GPT with the UEFI image as its EFI system
    // partition.
    std::optional<std::string> isohybrid_mbr;
    bool isohybrid_gpt_basdat = false;

    // Sun and generic boot areas: the comma-separated image lists as given.
    std::optional<std::string> sparc_boot, sunx86_boot;
    std::optional<std::string> sparc_label, sunx86_label;
    std::optional<std::string> generic_boot;

    // Apple views.
    bool apple = false;        // -apple
    bool hfs = false;          // -hfs, or switched on by check E
    bool apple_views = false;  // set by check E: -hfs or -apple in force
    std::optional<std::string> map_file, magic_file;
    bool map_after_magic = false;  // -map given after -magic: magic is consulted first
    bool probe = false;
    bool mac_name = false;
    uint32_t format_selection = 0;  // bit n selects companion format row n
    std::optional<std::string> boot_hfs_file;
    bool hfs_partition = false;  // -part, implied by -boot-hfs-file
    int cluster_size = 0;        // 0: not given
    std::optional<std::string> autostart_file;
    bool no_desktop = false;
    std::optional<std::string> hfs_volume_name;
    bool icon_position = false;
    std::optional<std::string> root_info;
    std::optional<std::string> input_hfs_charset, output_hfs_charset;
    bool hfs_unlock = false;
    std::optional<std::string> hfs_bless;
    std::optional<std::string> hfs_parameters;
    std::vector<std::string> prep_boot;
    bool hfs_type_given = false, hfs_creator_given = false;  // by option, not startup file

    // Patterns and sort rules as given, in command-line order. Each is also
    // handed to the pattern lists when its option is met, because a list
    // file is read at that moment.
    std::vector<std::string> exclude_patterns, exclude_list_files;
    std::vector<std::string> hide_patterns, hide_list_files;
    std::vector<std::string> hide_joliet_patterns, hide_joliet_list_files;
    std::vector<std::string> hidden_patterns, hidden_list_files;
    std::vector<std::string> hide_hfs_patterns, hide_hfs_list_files;
    std::vector<std::string> sort_file;
};


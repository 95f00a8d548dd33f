// Program-wide run settings: filled once by the startup file, option parsing
// and the checks that follow it, then only read by every other subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The application identifier when neither -A nor APPI gives one.
inline constexpr const char* default_application_id =
    "QUARROW ISO 9660/HFS FILESYSTEM BUILDER & CD-R/DVD CREATOR";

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

    // Sorting.
    bool sort_rules = false;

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
};

// The one settings record of the run.
extern run_settings settings;

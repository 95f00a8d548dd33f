// What the tree phases of one run share: the settings (read only once option
// processing is done) and, added by the tree, Rock Ridge and charset code, the
// state that lives from the scan to the end of the run. The layers above
// extend it, so a function's parameter says which layer's state it touches.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "charset/charset.h"
#include "tree/hash.h"
#include "tree/match.h"
#include "tree/name_index.h"
#include "tree/node.h"
#include "tree/scan_hooks.h"
#include "tree/system_use_hooks.h"

class status_readers;

struct tree_context {
    explicit tree_context(const run_settings& run) : settings(run) {}
    tree_context(const tree_context&) = delete;
    tree_context& operator=(const tree_context&) = delete;

    const run_settings& settings;

    // The run's one clock: every date the run records of its own reads it
    // (set by the driver from SOURCE_DATE_EPOCH; the wall clock otherwise).
    run_clock clock;

    // The image tree: its root and the relocation directory (none until made),
    // and the records of every directory and entry, released with the context.
    dir_node* root_dir = nullptr;
    dir_node* reloc_dir = nullptr;
    tree_records records;

    // Byte size of one ISO 9660 path table (ECMA-119 9.4), summed while
    // directories are completed.
    uint32_t path_table_size = 0;

    // The run's character sets and the registry of tables they come from.
    run_charsets charsets;

    // The services above the tree that the scanner calls (Rock Ridge, the
    // attribute rationalisation, DVD-Video, Apple); the driver sets them
    // before the scan, null ones are off.
    scan_hooks scan_services;

    // The status of objects without a source (see fallback_status()), fixed
    // the first time it is needed so that every made-up entry shows one time.
    struct fallback_state {
        bool ready = false;
        struct stat status {};
    };
    fallback_state fallback;
    // The root's "." status once the scan has seen it: the root's ".." and
    // the relocation directory's ".." show it (see root_status()).
    bool root_status_known = false;
    struct stat root_status_seen {};
    // The deep-directory hint is given once per run, at the first directory
    // left out for its depth.
    bool deep_hint_given = false;

    // The pattern lists and sort rules of the run, filled from the options
    // and their files and read during the scan.
    pattern_store patterns;
    // Whether entries get sort weights: set by -sort while options are
    // parsed, and by the first DVD-Video weight the scan gives an entry.
    bool sort_rules = false;

    // Source directories already entered, for loop detection; the scanner
    // consults it across the whole tree.
    directory_cache entered_directories;
    // Identities (device, inode) of the source directories whose scan is
    // under way, outermost first: only one of them met again is a loop; a
    // directory entered before elsewhere is simply written again.
    std::vector<std::pair<uint64_t, uint64_t>> scans_under_way;
    // Source directories held open while their entries are read (each
    // entry is then looked up from its directory, not by its whole path).
    int open_scan_directories = 0;
    // The threads that read the status of large directories' entries ahead
    // of the scan, started at the first such directory.
    std::shared_ptr<status_readers> status_lookups;

    // Placed files, for hard links: the data placement fills and consults it
    // across the whole tree.
    inode_cache placed_files;

    // The output file's identity when it exists before the run (set by the
    // driver): the scan leaves that file out, since it is about to be
    // truncated and written, and must not go into its own image.
    struct file_identity {
        bool known = false;
        dev_t device = 0;
        ino_t inode = 0;
    };
    file_identity output_file;

    // The lookup indexes of large directories while the tree is built.
    name_index_table name_indexes;

    // The Apple services the System Use builder calls; set by the driver
    // before the scan when the Apple views are on.
    system_use_hooks su_hooks;
    // The System Use builder's work bytes, kept between builds so that a
    // large tree does not allocate per entry.
    std::vector<uint8_t> system_use_scratch;
};

// The one object that holds everything a run builds, from the parsed options
// to the last written sector; handed to each phase, so that two runs in one
// process never meet.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apple/apple.h"
#include "apple/hybrid.h"
#include "base/settings.h"
#include "boot/context.h"
#include "multisession/session.h"
#include "tree/match.h"
#include "udf/udf.h"

struct run_context : boot_context {
    using boot_context::boot_context;

    // The Apple views (-apple, -hfs): the format selection, the probe buffer,
    // the type/creator mapping and the Finder lists of the directory scans.
    apple_state apple;
    // The HFS hybrid (-hfs) and the PReP boot table (-prep-boot).
    hfs_hybrid_state hfs_hybrid;

    // The list and sort files named by options, in command-line order. Option
    // parsing only records them: they are read once set-id privilege is gone,
    // so that a file the user may not read is never read for them.
    std::vector<std::pair<pattern_option_kind, std::string>> pattern_files;
    // The identification texts an option set; the startup file, read after
    // the options for the same reason, leaves them as the options made them.
    std::vector<std::optional<std::string> run_settings::*> identification_given;

    // The previous session being continued (-M, -dev, -check-session).
    multisession_state multisession;
    // The UDF bridge's layout, from its parts' reserve to their emit.
    udf_state udf;
};

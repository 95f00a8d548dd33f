// The one object that holds everything a run builds, from the parsed options
// to the last written sector; handed to each phase, so that two runs in one
// process never meet.
#pragma once

#include "boot/context.h"

struct run_context : boot_context {
    using boot_context::boot_context;

    // Sets up the type/creator mapping; called by the Apple views check with
    // the views on (map file, magic file and format selection are settings).
    void (*init_type_creator_mapping)(run_context& ctx) = nullptr;
};

// The one object that holds everything a run builds, from the parsed options
// to the last written sector; handed to each phase, so that two runs in one
// process never meet.
#pragma once

#include "boot/context.h"

struct run_context : boot_context {
    using boot_context::boot_context;
};

// Puts the program-wide settings back to their start and makes a fresh run
// context, so that in-process tests of the writer do not see each other's
// chain, tree, caches or counters.
#pragma once

#include <memory>

#include "base/diag.h"
#include "base/settings.h"
#include "driver/run_context.h"
#include "test_settings.h"

namespace test_support {

// The tree still reads the program-wide settings, so the context is made over
// them: a test sets `settings` and the image parts see the same values.
inline void reset_image_run() {
    settings = run_settings{};
    settings.verbose_level = 0;
    set_program_name("quarrow");
}

// reset_image_run, then a context of its own for the next run.
inline std::unique_ptr<run_context> fresh_image_run() {
    reset_image_run();
    return std::make_unique<run_context>(settings);
}

}  // namespace test_support

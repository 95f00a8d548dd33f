// What the tree phases of one run share: the settings (read only once option
// processing is done) and, added by the tree, Rock Ridge and charset code, the
// state that lives from the scan to the end of the run. The layers above
// extend it, so a function's parameter says which layer's state it touches.
#pragma once

#include "base/settings.h"

struct tree_context {
    explicit tree_context(const run_settings& run) : settings(run) {}
    tree_context(const tree_context&) = delete;
    tree_context& operator=(const tree_context&) = delete;

    const run_settings& settings;
};

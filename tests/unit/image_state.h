// Puts every program-wide piece of an image run back to its start, so that
// in-process tests of the writer do not see each other's chain, tree, caches
// or counters.
#pragma once

#include "base/diag.h"
#include "base/settings.h"
#include "image/dirtree.h"
#include "image/filedata.h"
#include "image/fragment.h"
#include "tree/complete.h"
#include "tree/hash.h"
#include "tree/node.h"

namespace test_support {

inline void reset_image_run() {
    settings = run_settings{};
    settings.verbose_level = 0;
    set_program_name("quarrow");
    clear_fragment_chain();
    reset_file_data();
    inode_cache_empty();
    release_tree();
    image_extent = written_extent = new_session_sector = 0;
    path_table_size = path_table_l_location = path_table_m_location = 0;
}

}  // namespace test_support

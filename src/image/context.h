// What the image parts of one run share on top of the tree: the layout
// counters, the sizes and places of the path tables and directory views, and
// the file-data state, from layout to the last written sector.
#pragma once

#include "tree/context.h"

struct image_context : tree_context {
    using tree_context::tree_context;
};

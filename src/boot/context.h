// What the boot parts of one run share on top of the image: the El Torito
// catalog and entries, the Sun and generic boot areas.
#pragma once

#include "image/context.h"

struct boot_context : image_context {
    using image_context::image_context;
};

// What the boot parts of one run share on top of the image: the El Torito
// catalog and entries, the Sun and generic boot areas, the hybrid disk.
#pragma once

#include "boot/eltorito.h"
#include "boot/hybrid.h"
#include "boot/sunboot.h"
#include "image/context.h"

struct boot_context : image_context {
    using image_context::image_context;

    // The boot catalog's source path and hide flags, fixed after option
    // processing and used when the catalog joins the tree.
    eltorito_catalog_state catalog;
    // The boot record descriptor and what making the catalog says, from
    // finalize to the write pass.
    eltorito_descriptor_state eltorito;
    // The Sun label and boot partitions: filled by the options, placed by the
    // layout, written by the Sun fragments.
    sun_boot_state sun;
    // The hybrid disk's first and last sectors: laid out by the disk's end,
    // built in its finalize, written by both parts.
    hybrid_disk_state hybrid;
};

// The status records that stand for what has no source object of its own:
// the fallback status of made-up entries and the root's own status, which the
// scanner learns and completion reuses.
#pragma once

#include <sys/stat.h>

struct tree_context;

// The status that stands for objects without a source (created directories,
// the relocation directory, translation tables, the boot catalog): times are
// the moment it is first prepared, owner and group the -uid/-gid values or the
// real ids. Callers set its mode and link count before use.
struct stat& fallback_status(tree_context& ctx);

// The status of the root's "." as scanned, which the root's ".." and the
// relocation directory's ".." take over; the fallback status until one is seen.
const struct stat& root_status(tree_context& ctx);

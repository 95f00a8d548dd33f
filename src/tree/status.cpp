// The fallback status is fixed the first time it is needed, so that every
// made-up entry of a run shows the same time; the root's status is what the
// scan saw of the root's ".".
#include "tree/status.h"

#include <unistd.h>

#include <cstring>

#include "base/settings.h"
#include "tree/context.h"

struct stat& fallback_status(tree_context& ctx) {
    const run_settings& settings = ctx.settings;
    tree_context::fallback_state& fallback = ctx.fallback;
    if (!fallback.ready) {
        std::memset(&fallback.status, 0, sizeof fallback.status);
        time_t now = ctx.clock.now();
        fallback.status.st_atime = fallback.status.st_mtime = fallback.status.st_ctime = now;
        fallback.status.st_uid = settings.force_uid ? settings.uid_value : getuid();
        fallback.status.st_gid = settings.force_gid ? settings.gid_value : getgid();
        fallback.ready = true;
    }
    return fallback.status;
}

const struct stat& root_status(tree_context& ctx) {
    return ctx.root_status_known ? ctx.root_status_seen : fallback_status(ctx);
}

// libFuzzer target for the MacBinary and AppleSingle probes (-probe): the
// input is one file; its data and fork entries lie inside it, whatever its
// header says, and a file that is neither stays one plain entry.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "apple/apple.h"
#include "apple/views.h"
#include "base/diag.h"
#include "base/settings.h"
#include "driver/run_context.h"
#include "fuzz_files.h"
#include "tree/node.h"
#include "tree/scan.h"

namespace {
run_settings settings;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_program_name("quarrow");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path src = fuzz::scratch_dir() + "/probe";
    std::filesystem::remove_all(src);
    std::filesystem::create_directories(src);
    fuzz::write_file("probe/file", data, size);

    settings = run_settings{};
    settings.verbose_level = 0;
    settings.apple = settings.apple_views = true;
    settings.format_selection = (1u << TYPE_MBIN) | (1u << TYPE_SGL);
    run_context ctx(settings);
    start_apple(ctx.apple, settings, ctx.clock);
    connect_apple_views(ctx, ctx.apple);
    create_root_dir(ctx, new_detached_item(ctx));
    try {
        graft_dir(ctx, src.string(), false);
    } catch (const fatal_exit&) {
        __builtin_trap();
    }
    int entries = 0;
    for (const dir_item* e = ctx.root_dir->entries; e; e = e->next) {
        if (e->name != "file") continue;
        ++entries;
        if (e->data_size < 0 || e->hfs_fork_offset() + uint64_t(e->data_size) > size) __builtin_trap();
        if (e->hfs_file_kind() == TYPE_NONE && (e->assoc_item() || e->hfs_fork_offset() != 0))
            __builtin_trap();
    }
    if (size > 0 && (entries < 1 || entries > 2)) __builtin_trap();
    return 0;
}

// libFuzzer target for the companion-file readers: the first byte picks a
// format, the second a PC Exchange cluster size, the rest is the companion
// file of a file and of a directory in that format. The scan never crashes,
// and every entry's data (its fork offset and size) lies inside its source.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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

struct format {
    int code;
    const char* file_companion;  // where the bytes go, beside the data file "f"
    const char* dir_companion;   // and beside the directory "d"
};
const std::array<format, 12> formats = {{
    {TYPE_CAP, ".finderinfo/f", ".finderinfo/d"},
    {TYPE_NETATALK, ".AppleDouble/f", "d/.AppleDouble/.Parent"},
    {TYPE_DBL, "%f", "%d"},
    {TYPE_ESH, ".rsrc/f", ".rsrc/d"},
    {TYPE_EXCHANGE_UPPER, "FINDER.DAT", nullptr},
    {TYPE_EXCHANGE_LOWER, "finder.dat", nullptr},
    {TYPE_XINET, ".HSancillary", nullptr},
    {TYPE_DAVE, "resource.frk/f", "resource.frk/d"},
    {TYPE_SFM, "f:Afp_AfpInfo", nullptr},
    {TYPE_OSX_DOUBLE, "._f", "._d"},
    {TYPE_MBIN, "f", nullptr},
    {TYPE_SGL, "f", nullptr},
}};

void check_entries(const dir_node* dir) {
    for (const dir_item* e = dir->entries; e; e = e->next) {
        if (e->is_directory_record() || e->whole_name().empty()) continue;
        struct stat st;
        if (stat(e->whole_name().c_str(), &st) != 0) __builtin_trap();
        if (e->data_size < 0 || e->hfs_fork_offset() + uint64_t(e->data_size) > uint64_t(st.st_size))
            __builtin_trap();
        if (e->mac && e->mac->hfs_name[31] != 0) __builtin_trap();
    }
    for (const dir_node* c = dir->first_child; c; c = c->next_sibling) check_entries(c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_program_name("quarrow");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const format& f = formats[data[0] % formats.size()];
    const std::filesystem::path src = fuzz::scratch_dir() + "/src";
    std::filesystem::remove_all(src);
    std::filesystem::create_directories(src / "d" / ".AppleDouble");
    std::filesystem::create_directories(src / "RESOURCE.FRK");
    std::filesystem::create_directories(src / "resource.frk");
    std::filesystem::create_directories(src / ".resource");
    std::filesystem::create_directories(src / ".HSResource");
    const std::string fork = "resource fork bytes";
    for (const char* rel :
         {".resource/f", "RESOURCE.FRK/f", "resource.frk/f", ".HSResource/f", "f:Afp_Resource"})
        fuzz::write_file("src/" + std::string(rel), reinterpret_cast<const uint8_t*>(fork.data()),
                         fork.size());
    const std::string plain = "data fork";
    fuzz::write_file("src/f", reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    std::filesystem::create_directories((src / f.file_companion).parent_path());
    fuzz::write_file("src/" + std::string(f.file_companion), data + 2, size - 2);
    if (f.dir_companion) {
        std::filesystem::create_directories((src / f.dir_companion).parent_path());
        fuzz::write_file("src/" + std::string(f.dir_companion), data + 2, size - 2);
    }

    settings = run_settings{};
    settings.verbose_level = 0;
    settings.apple = settings.apple_views = true;
    settings.format_selection = 1u << f.code;
    settings.cluster_size = data[1] * 7;
    settings.icon_position = data[1] & 1;
    run_context ctx(settings);
    start_apple(ctx.apple, settings, ctx.clock);
    connect_apple_views(ctx, ctx.apple);
    create_root_dir(ctx, new_detached_item(ctx));
    try {
        graft_dir(ctx, src.string(), false);
    } catch (const fatal_exit&) {
        __builtin_trap();  // a companion file never ends the run
    }
    check_entries(ctx.root_dir);
    return 0;
}

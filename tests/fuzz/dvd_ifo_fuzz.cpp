// libFuzzer target for the DVD-Video information: the input becomes
// VIDEO_TS.IFO and VTS_01_0.IFO of a VIDEO_TS tree of real files (its first
// byte picks which of the other files exist and how large they are), then
// the title-set information is computed and every file's pad looked up.
// Bad files must end in their messages, never a crash or a huge allocation.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/diag.h"
#include "fuzz_files.h"
#include "udf/dvd_layout.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_program_name("quarrow");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t choice = data[0];
    // The split between the two IFO files.
    size_t first = std::min<size_t>(size - 3, size_t{data[1]} << 8 | data[2]);
    const uint8_t* vmg = data + 3;
    const uint8_t* vts = vmg + first;
    size_t vts_size = size - 3 - first;

    const std::string root = fuzz::scratch_dir() + "/dvd";
    const fs::path video_ts = fs::path(root) / "VIDEO_TS";
    fs::create_directories(video_ts);
    fuzz::write_file("dvd/VIDEO_TS/VIDEO_TS.IFO", vmg, first);
    fuzz::write_file("dvd/VIDEO_TS/VTS_01_0.IFO", vts, vts_size);
    // Sparse files: their sizes matter, not their bytes.
    const char* others[] = {"VIDEO_TS.VOB", "VTS_01_0.VOB", "VTS_01_1.VOB", "VTS_01_2.VOB", "VTS_01_0.BUP"};
    for (int i = 0; i < 5; ++i) {
        fs::path p = video_ts / others[i];
        fs::remove(p);
        if (!(choice & (1u << i))) continue;
        fuzz::write_file(std::string("dvd/VIDEO_TS/") + others[i], nullptr, 0);
        fs::resize_file(p, (choice & 0x80) ? 2048u * (i + 1) * 100 + (choice & 0x60) : 2048u * (i + 1));
    }

    std::optional<dvd_title_sets> info = dvd_title_set_info(root);
    if (info) {
        const char* names[] = {"VIDEO_TS.IFO", "VIDEO_TS.VOB", "VIDEO_TS.BUP", "VTS_01_0.IFO",
                               "VTS_01_0.VOB", "VTS_01_1.VOB", "VTS_01_2.VOB", "VTS_01_0.BUP",
                               "VTS_02_0.IFO", "VTS_99_1.VOB"};
        for (const char* name : names) {
            int64_t pad = dvd_file_pad(*info, name);
            // A pad is a sector count the image can take, or negative (refused
            // where the data is placed).
            if (pad > INT32_MAX) __builtin_trap();
        }
    }
    return 0;
}

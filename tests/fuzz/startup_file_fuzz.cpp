// libFuzzer target for the startup file: any bytes as ".quarrowrc" (found
// through QUARROWRC) are read line by line without a crash, and every text a
// line presets is a newline-free copy of bytes of the file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/diag.h"
#include "base/settings.h"
#include "driver/startup.h"
#include "fuzz_files.h"

namespace {
// The settings this target hands to the code it drives.
run_settings settings;
}  // namespace

namespace {

void check_value(const std::string& value, std::string_view data) {
    if (value.find('\n') != std::string::npos) __builtin_trap();
    if (data.find(value) == std::string_view::npos) __builtin_trap();
}

void check_value(const std::optional<std::string>& value, std::string_view data) {
    if (value) check_value(*value, data);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // An empty current directory and HOME, so that only QUARROWRC is found.
    const std::string& dir = fuzz::scratch_dir();
    if (chdir(dir.c_str()) != 0) std::abort();
    setenv("HOME", dir.c_str(), 1);
    set_program_name("quarrow");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzz::write_file("rc", data, size);
    setenv("QUARROWRC", path.c_str(), 1);
    settings = run_settings{};
    // No defaults, so that every text left set came from the file.
    settings.application_id.reset();
    settings.volume_id.reset();
    settings.system_id.reset();
    settings.hfs_type.clear();
    settings.hfs_creator.clear();
    try {
        read_startup_file(nullptr, settings);
    } catch (const fatal_exit&) {
        // A refused file is a handled bad input.
    }
    unlink(path.c_str());

    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto* value : {&settings.preparer, &settings.publisher, &settings.application_id,
                              &settings.copyright_file, &settings.biblio_file, &settings.abstract_file,
                              &settings.volume_set_id, &settings.volume_id, &settings.system_id})
        check_value(*value, text);
    check_value(settings.hfs_type, text);
    check_value(settings.hfs_creator, text);
    return 0;
}

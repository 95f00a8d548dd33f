// libFuzzer target for El Torito boot images: the first byte picks the entry's
// emulation and options, the rest is the image file. Its master boot record
// (hard-disk emulation) and its words for the boot information table are read
// without a crash; a refused image ends through fatal_exit.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/diag.h"
#include "base/settings.h"
#include "boot/context.h"
#include "boot/eltorito.h"
#include "fuzz_files.h"
#include "tree/node.h"

namespace {
// The settings this target hands to the code it drives.
run_settings settings;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_program_name("quarrow");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    std::string path = fuzz::write_file("boot.img", data + 1, size - 1);

    boot_context ctx(settings);
    ctx.root_dir = new_dir_node(ctx, nullptr, "");
    dir_item* item = new_dir_item(ctx, ctx.root_dir);
    item->name = "boot.img";
    item->set_whole_name(path);
    // Now and then the recorded size is not the file's (it changed after the scan).
    item->data_size = int64_t(size - 1) + ((choice & 0x40) ? 1 : 0);

    boot_entry entry;
    entry.image_path = "boot.img";
    entry.hard_disk = choice & 0x01;
    entry.no_emulation = choice & 0x02;
    entry.boot_info_table = choice & 0x04;
    entry.not_bootable = choice & 0x08;
    static const int load_sizes[] = {0, 4, 2880, 65535};
    entry.load_size = load_sizes[(choice >> 4) & 3];

    uint8_t catalog_entry[32];
    try {
        held_messages notes;
        fill_boot_entry(ctx, notes, catalog_entry, entry);
    } catch (const fatal_exit&) {
        // A refused boot image is a handled bad input.
    }
    unlink(path.c_str());
    return 0;
}

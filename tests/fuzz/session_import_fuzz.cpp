// libFuzzer target for the import of a previous session: the input is the
// session from its volume descriptor set on (16 zero sectors of system area
// are put in front, as for iso_reader_fuzz, whose seeds serve here too), read
// through an in-memory sector source and merged into an empty new tree, which
// is then completed. Its last byte picks the switches (new Rock Ridge, -no-rr,
// -force-rr, -check-oldnames, -T, whether the source tells its size). Every
// fault must end through fatal_exit, and what is merged must be a finite tree.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/diag.h"
#include "base/settings.h"
#include "image/context.h"
#include "multisession/session.h"
#include "tree/complete.h"
#include "tree/node.h"
#include "tree/scan.h"

namespace {

// The settings this target hands to the code it drives.
run_settings settings;

constexpr size_t sector = 2048;

class memory_source : public sector_source {
  public:
    memory_source(const std::vector<uint8_t>& bytes, bool tell_size) : bytes_(bytes), tell_size_(tell_size) {}
    void read_sectors(uint64_t first, std::span<uint8_t> out) override {
        if (first > bytes_.size() / sector || out.size() > bytes_.size() - first * sector)
            fatal(-1, "Read error on old image\n");
        std::memcpy(out.data(), bytes_.data() + first * sector, out.size());
    }
    std::optional<uint64_t> sector_count() const override {
        return tell_size_ ? std::optional<uint64_t>(bytes_.size() / sector) : std::nullopt;
    }

  private:
    const std::vector<uint8_t>& bytes_;
    bool tell_size_;
};

// Every child points back at its parent, one level deeper, every entry has a
// directory, and the tree is finite.
void check_tree(const dir_node* dir, uint32_t& budget) {
    for (const dir_node* child = dir->first_child; child; child = child->next_sibling) {
        if (budget-- == 0 || child->parent != dir || child->depth != dir->depth + 1) __builtin_trap();
        check_tree(child, budget);
    }
    for (const dir_item* item = dir->entries; item; item = item->next)
        if (budget-- == 0 || !item->parent_dir) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_program_name("quarrow");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t switches = size ? data[size - 1] : 0;
    std::vector<uint8_t> image(16 * sector, 0);
    image.insert(image.end(), data, data + size);
    image.resize((image.size() + sector - 1) / sector * sector, 0);

    settings = run_settings{};
    settings.rock_ridge = switches & 0x01;
    settings.no_rr = switches & 0x02;
    settings.force_rr = switches & 0x04;
    settings.check_old_names = switches & 0x08;
    settings.translation_tables = switches & 0x10;
    settings.merge_image = "fuzz.iso";
    std::string session = "0," + std::to_string(image.size() / sector);
    settings.session_params = session;

    image_context ctx(settings);
    ctx.root_dir = create_root_dir(ctx, new_detached_item(ctx));
    multisession_state ms;
    ms.source = std::make_unique<memory_source>(image, switches & 0x20);
    ms.max_depth = 64;
    ms.max_records = 1 << 16;
    try {
        read_session_numbers(ctx, ms);
        read_previous_root(ctx, ms);
        merge_previous_session(ctx, ms);
        complete_tree(ctx, ctx.root_dir);
        relink_old_relocations(ms);
    } catch (const fatal_exit&) {
        // A refused session is a handled bad input.
    }
    uint32_t budget = 1u << 22;
    check_tree(ctx.root_dir, budget);
    return 0;
}

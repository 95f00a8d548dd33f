// libFuzzer target for graft points: the input is the image-path part of a
// pathspec (the first byte picks its source: a directory, a file or nothing,
// in a small private tree) and graft_dir either builds a well-formed tree or
// refuses the pathspec through fatal_exit.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/diag.h"
#include "base/settings.h"
#include "fuzz_files.h"
#include "tree/context.h"
#include "tree/node.h"
#include "tree/scan.h"

namespace {
// The settings this target hands to the code it drives.
run_settings settings;
}  // namespace

namespace {

std::string sources[3];

void make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0) std::abort();
}

// Every child points back at its parent, one level deeper, every entry has
// a directory ("..", for one, names the parent's), and the tree is finite (no
// list loops back on itself).
void check_tree(dir_node* dir, uint32_t& budget) {
    for (dir_node* child = dir->first_child; child; child = child->next_sibling) {
        if (budget-- == 0 || child->parent != dir || child->depth != dir->depth + 1) __builtin_trap();
        check_tree(child, budget);
    }
    for (dir_item* item = dir->entries; item; item = item->next)
        if (budget-- == 0 || !item->parent_dir) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The current directory is empty, so a relative source made of the
    // input's bytes names nothing; the fixed sources are absolute.
    const std::string& top = fuzz::scratch_dir();
    make_dir(top + "/cwd");
    if (chdir((top + "/cwd").c_str()) != 0) std::abort();
    make_dir(top + "/src");
    make_dir(top + "/src/d");
    static const uint8_t byte = 'x';
    fuzz::write_file("src/d/f", &byte, 1);
    fuzz::write_file("src/g", &byte, 1);
    sources[0] = top + "/src";
    sources[1] = top + "/src/g";
    sources[2] = top + "/none";
    set_program_name("quarrow");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // A pathspec never holds a NUL (an argument cannot, a path-list line ends
    // at one), so neither does the image path here.
    std::string image(reinterpret_cast<const char*>(data + 1), size - 1);
    image.resize(image.find('\0') == std::string::npos ? image.size() : image.find('\0'));
    std::string pathspec = image + "=" + sources[data[0] % 3];

    tree_context ctx{settings};
    create_root_dir(ctx, new_detached_item(ctx));
    try {
        graft_dir(ctx, pathspec, true);
    } catch (const fatal_exit&) {
        // A refused pathspec is a handled bad input.
    }
    uint32_t budget = 1u << 20;
    check_tree(ctx.root_dir, budget);
    return 0;
}

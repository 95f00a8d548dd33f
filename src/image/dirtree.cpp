// Placement and writing of the ISO 9660 directories and their path tables.
#include "image/dirtree.h"

#include "tree/node.h"

uint32_t path_table_size = 0;
uint32_t path_table_l_location = 0;
uint32_t path_table_m_location = 0;
uint64_t rock_ridge_bytes = 0;

uint32_t path_table_sectors(uint32_t bytes) {
    uint32_t sectors = (bytes + SECTOR_SIZE - 1) / SECTOR_SIZE;
    return sectors + (sectors & 1);
}

int sort_directory_entries(dir_item**, bool) { return 0; }
void write_directory(dir_node*, image_output&) {}

namespace {
void reserve_nothing(uint32_t) {}
void prepare_nothing() {}
void emit_nothing(image_output&) {}
}  // namespace

const out_fragment path_table_fragment{reserve_nothing, prepare_nothing, emit_nothing, "Path table"};
const out_fragment directory_tree_fragment{reserve_nothing, prepare_nothing, emit_nothing, "Directory tree"};
const out_fragment dir_cleanup_fragment{reserve_nothing, prepare_nothing, emit_nothing,
                                        "Directory tree cleanup"};

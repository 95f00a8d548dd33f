// The HFS library's block layer: logical blocks of the partition in the header and
// tree areas, fork blocks through a fork's first extent, and the allocation bitmap
// (Inside Macintosh: Files 2-52 to 2-62).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "apple/hfs/volume.h"

// ---------------------------------------------------------------------------------------------
// Blocks and allocation

int hfs_volume::fail(const char* message, int code) { return library->fail(message, code); }

// HFS dates are local time counted from 1904, so the clock's UTC offset is added before the epoch
// shift, and the cast keeps the low 32 bits.
uint32_t hfs_volume::mac_now() const {
    const hfs_clock& c = library->clock();
    return uint32_t(c.now + c.utc_offset + hfs::MAC_EPOCH_OFFSET);
}

// Two buffers back the volume: blocks below first_allocation_block lie in the header area after
// the partition's own blocks, later ones in the tree area, indexed from its start. A block in
// neither is an error here, unlike in write_logical.
int hfs_volume::read_logical(uint32_t block, uint8_t* out) {
    uint32_t fab = mdb.first_allocation_block;
    const uint8_t* p = nullptr;
    if (block < fab && (area->partition_blocks + block + 1) * hfs::BLOCK_SIZE <= area->header_area.size())
        p = area->header_area.data() + (area->partition_blocks + block) * hfs::BLOCK_SIZE;
    else if (block >= fab && block - fab < area->tree_area.size() / hfs::BLOCK_SIZE)
        p = area->tree_area.data() + (block - fab) * hfs::BLOCK_SIZE;
    if (!p) return fail("should not happen!", EIO);
    std::memcpy(out, p, hfs::BLOCK_SIZE);
    return 0;
}

// Blocks beyond the areas are file data placed in the image by others: writing them does nothing.
void hfs_volume::write_logical(uint32_t block, const uint8_t* in) {
    if (uint8_t* p = logical_block(block)) std::memcpy(p, in, hfs::BLOCK_SIZE);
}

// The mapping of read_logical for writers: null means the block is held by neither buffer, and
// callers then skip the store without failing.
uint8_t* hfs_volume::logical_block(uint32_t block) {
    uint32_t fab = mdb.first_allocation_block;
    if (block < fab && (area->partition_blocks + block + 1) * hfs::BLOCK_SIZE <= area->header_area.size())
        return area->header_area.data() + (area->partition_blocks + block) * hfs::BLOCK_SIZE;
    if (block >= fab && block - fab < area->tree_area.size() / hfs::BLOCK_SIZE)
        return area->tree_area.data() + (block - fab) * hfs::BLOCK_SIZE;
    return nullptr;
}

namespace {

// Allocation block and logical block of fork block b, through the first extent only: a
// catalog that had to take a second extent is too small, and the caller retries bigger.
int locate(hfs_volume& vol, const hfs_fork_space& fork, uint32_t b, uint32_t& ablock, uint32_t& logical) {
    uint32_t lpa = vol.blocks_per_allocation_block;
    // An empty fork stops here too, so extents[0] below exists.
    if (fork.extents.empty() || b / lpa >= fork.extents[0].count)
        return vol.fail("Possible Catalog file overflow - please report error", HFS_CATALOG_OVERFLOW);
    ablock = fork.extents[0].start + b / lpa;
    // With 4 logical blocks per allocation block, an extent of 5 at 10 and first_allocation_block
    // 20, fork block 6 is in allocation block 11, logical block 20 + 44 + 2 = 66. Fork block 20
    // would need a sixth allocation block and overflows.
    logical = vol.mdb.first_allocation_block + ablock * lpa + b % lpa;
    return 0;
}

}  // namespace

int hfs_volume::read_fork_block(const hfs_fork_space& fork, uint32_t b, uint8_t* out) {
    uint32_t ablock, logical;
    if (locate(*this, fork, b, ablock, logical) < 0) return -1;
    if (ablock >= mdb.allocation_blocks) return fail("read nonexistent block", EIO);
    if (!in_use(ablock)) return fail("read unallocated block", EIO);
    return read_logical(logical, out);
}

// Makes the checks of read_fork_block but answers null instead of reporting an error, so the tree
// code can fall back to a copying read. The pointer is into the live tree area: a later write of
// the block changes the bytes behind it.
const uint8_t* hfs_volume::fork_block_in_place(const hfs_fork_space& fork, uint32_t b) const {
    const uint32_t lpa = blocks_per_allocation_block;
    if (fork.extents.empty() || b / lpa >= fork.extents[0].count) return nullptr;
    const uint32_t ablock = fork.extents[0].start + b / lpa;
    if (ablock >= mdb.allocation_blocks || !in_use(ablock)) return nullptr;
    const uint32_t logical = mdb.first_allocation_block + ablock * lpa + b % lpa;
    const uint32_t fab = mdb.first_allocation_block;
    // The first test can hold only if the 32-bit sum above wrapped.
    if (logical < fab || logical - fab >= area->tree_area.size() / hfs::BLOCK_SIZE) return nullptr;
    return area->tree_area.data() + (logical - fab) * hfs::BLOCK_SIZE;
}

int hfs_volume::write_fork_block(const hfs_fork_space& fork, uint32_t b, const uint8_t* in) {
    uint8_t* target = nullptr;
    if (prepare_fork_write(fork, b, target) < 0) return -1;
    if (target) std::memcpy(target, in, hfs::BLOCK_SIZE);
    return 0;
}

// Success with a null target means the block is valid but outside the buffers. The write is
// counted before the caller stores its bytes; a failed check counts nothing.
int hfs_volume::prepare_fork_write(const hfs_fork_space& fork, uint32_t b, uint8_t*& target) {
    uint32_t ablock, logical;
    if (locate(*this, fork, b, ablock, logical) < 0) return -1;
    if (ablock >= mdb.allocation_blocks) return fail("write nonexistent block", EIO);
    if (!in_use(ablock)) return fail("write unallocated block", EIO);
    target = logical_block(logical);
    note_writes(1);
    return 0;
}

// Both ends are inclusive. With lpa 4, blocks 6 to 13 are cleared as 6-7, 8-11 and 12-13. A
// failure part way leaves the earlier blocks zeroed and uncounted.
int hfs_volume::write_fork_zeros(const hfs_fork_space& fork, uint32_t first, uint32_t last) {
    // The blocks of one allocation block pass or fail the same checks: each is made once.
    const uint32_t lpa = blocks_per_allocation_block;
    const uint32_t area_end = mdb.first_allocation_block + uint32_t(area->tree_area.size() / hfs::BLOCK_SIZE);
    for (uint32_t k = first / lpa; k <= last / lpa; ++k) {
        uint32_t ablock, logical;
        if (locate(*this, fork, k * lpa, ablock, logical) < 0) return -1;
        if (ablock >= mdb.allocation_blocks) return fail("write nonexistent block", EIO);
        if (!in_use(ablock)) return fail("write unallocated block", EIO);
        // Blocks past the tree area lie in the image; the first files may take blocks in it.
        if (logical >= area_end) continue;
        for (uint32_t b = std::max(first, k * lpa); b <= std::min(last, k * lpa + lpa - 1); ++b)
            if (uint8_t* p = logical_block(logical + b - k * lpa)) std::memset(p, 0, hfs::BLOCK_SIZE);
    }
    // Blocks skipped past the tree area count as well, as they do in prepare_fork_write.
    note_writes(last - first + 1);
    return 0;
}

// Changes the MDB in memory only; the dirty flag records that it has to be stored.
void hfs_volume::note_writes(uint32_t n) {
    mdb.attributes &= uint16_t(~hfs::VOL_ATTR_UNMOUNTED);
    mdb.modified = mac_now();
    mdb.write_count += n;
    flags |= HFS_VOL_MDB_DIRTY;
}

// Takes the first run of `wanted` free blocks from the search start, or else the longest one
// found, so callers must use run.count, not what they asked for.
int hfs_volume::allocate(uint32_t wanted, hfs_extent& run) {
    if (mdb.free_blocks == 0) return fail("volume full", ENOSPC);
    const uint32_t total = mdb.allocation_blocks;
    uint32_t pos = mdb.allocation_search_start < total ? mdb.allocation_search_start : 0;
    hfs_extent best;
    // The run loop below may carry scanned past total on purpose. With 100 blocks, 85-95 free and
    // the search starting at 90, the first run is 6 long; after wrapping, the run from 85 is seen
    // whole, 11 blocks.
    for (uint32_t scanned = 0; scanned < total;) {
        if (in_use(pos)) {
            ++scanned;
            if (++pos == total) pos = 0;
            continue;
        }
        uint32_t start = pos, length = 0;
        while (length < wanted && pos < total && !in_use(pos)) ++length, ++pos, ++scanned;
        // On equal lengths the run found first stays. Runs end at the last block and never wrap to
        // block 0.
        if (length > best.count) best = {uint16_t(start), uint16_t(length)};
        if (length == wanted) break;
        if (pos == total) pos = 0;
    }
    // Bitmap and free count disagree; nothing has been changed yet.
    if (best.count == 0 || mdb.free_blocks < best.count)
        return fail("bad volume bitmap or free block count", EIO);
    // The highest bit of a byte is its lowest block: block 10 is mask 0x20 of byte 1.
    for (uint32_t b = best.start; b < uint32_t(best.start) + best.count; ++b)
        bitmap[b / 8] |= uint8_t(0x80 >> (b % 8));
    mdb.free_blocks = uint16_t(mdb.free_blocks - best.count);
    uint32_t next = uint32_t(best.start) + best.count;
    mdb.allocation_search_start = uint16_t(next >= total ? 0 : next);
    flags |= HFS_VOL_BITMAP_DIRTY | HFS_VOL_MDB_DIRTY;
    run = best;
    return 0;
}

// The whole run must be in use, as the free count rises by its full length. The search start stays
// where it is.
void hfs_volume::release(hfs_extent run) {
    for (uint32_t b = run.start; b < uint32_t(run.start) + run.count; ++b)
        bitmap[b / 8] &= uint8_t(~(0x80 >> (b % 8)));
    mdb.free_blocks = uint16_t(mdb.free_blocks + run.count);
    flags |= HFS_VOL_BITMAP_DIRTY | HFS_VOL_MDB_DIRTY;
}

int hfs_volume::check_extents(const hfs_fork_space& fork, const char* exceed) {
    uint64_t blocks = 0;
    for (const hfs_extent& e : fork.extents) {
        if (e.count == 0) return fail("empty file extent", EIO);
        blocks += e.count;
    }
    // A fork without extents passes only if its physical size is 0.
    if (blocks * mdb.allocation_block_size != fork.physical) return fail(exceed, EIO);
    return 0;
}

int hfs_volume::grow_fork(hfs_fork_space& fork) {
    if (check_extents(fork, "file extents exceed file physical length") < 0) return -1;
    uint32_t clump = fork.clump ? fork.clump : mdb.default_clump;
    // A clump smaller than an allocation block still asks for one block.
    uint32_t wanted = std::max<uint32_t>(1, clump / mdb.allocation_block_size);
    hfs_extent run;
    if (allocate(wanted, run) < 0) return -1;
    // A run that directly follows the last extent is merged, {10, 6} and {16, 6} giving {10, 12},
    // while the sum fits the 16-bit count. This keeps a growing tree within its first extent, the
    // only one locate can reach.
    if (!fork.extents.empty() && fork.extents.back().start + fork.extents.back().count == run.start &&
        fork.extents.back().count + run.count <= 0xFFFF)
        fork.extents.back().count = uint16_t(fork.extents.back().count + run.count);
    else
        fork.extents.push_back(run);
    fork.physical += run.count * mdb.allocation_block_size;
    return 0;
}

// The HFS library's volumes: formatting in memory, block and allocation access,
// the Master Directory Block and bitmap, catalog entries, forks, and the final
// unmount that moves the trees behind the file data (Inside Macintosh: Files 2-52 to 2-75).
#include "apple/hfs/volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "apple/hfs/records.h"

namespace {

// Rounds up by adding b - 1 before the division, so an exact multiple stays as it is:
// ceil_div(4096, 4096) is 1 and ceil_div(4097, 4096) is 2. Zero gives 0. b must not be zero, and a
// + b - 1 has to fit in 32 bits.
uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// The length byte comes from disk, so it is clamped to the field's size: a length byte of 200 in a
// volume name field yields 27 characters instead of reading past the field.
std::string pascal_string(const uint8_t* p, size_t max) {
    return {reinterpret_cast<const char*>(p + 1), std::min<size_t>(p[0], max)};
}

// A longer name is cut to max bytes, and p needs room for max + 1. Bytes after the name are left
// alone, so callers pass a field of a zeroed record.
void set_pascal(uint8_t* p, std::string_view s, size_t max) {
    size_t n = std::min(s.size(), max);
    p[0] = uint8_t(n);
    // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(p + 1, s.data(), n);
}

// Fills all three slots of an on-disk extent record from extents[first] on. Slots without an
// extent are set to zero, so a fork that has become shorter leaves no old extent behind.
void put_extents(hfs::extent_record& rec, const std::vector<hfs_extent>& extents, size_t first) {
    for (size_t i = 0; i < 3; ++i) {
        // With four extents and first = 3, slot 0 takes extents[3] and slots 1 and 2 become zero.
        bool have = first + i < extents.size();
        rec.extents[i].xdrStABN.set(have ? extents[first + i].start : 0);
        rec.extents[i].xdrNumABlks.set(have ? extents[first + i].count : 0);
    }
}

// Appends to the list and skips slots with a count of zero, so the list never gains an empty
// extent from here. load_space relies on this: a size that is not a multiple of three means that
// the last record had a free slot.
void add_extents(std::vector<hfs_extent>& out, const hfs::extent_record& rec) {
    for (const auto& e : rec.extents)
        if (e.xdrNumABlks.get() != 0)
            out.push_back({uint16_t(e.xdrStABN.get()), uint16_t(e.xdrNumABlks.get())});
}

// key followed by data, as a leaf record holds them.
std::vector<uint8_t> leaf_record(std::span<const uint8_t> key, const void* data, size_t n) {
    std::vector<uint8_t> rec(key.begin(), key.end());
    const uint8_t* b = static_cast<const uint8_t*>(data);
    rec.insert(rec.end(), b, b + n);
    return rec;
}

// strnlen reads at most four bytes, so a four-byte code needs no terminator. A shorter code is
// padded with zero bytes, and a null pointer gives four zero bytes.
void four_chars(uint8_t* out, const char* code) {
    size_t n = code ? strnlen(code, 4) : 0;
    std::memset(out, 0, 4);
    if (n) std::memcpy(out, code, n);
}

}  // namespace

// What a path names: an entry (its leaf record) or a place where one could be made.
struct hfs_path {
    // When false after a successful resolve, parent_id and name still say where the entry would
    // go, and record is not to be read.
    bool exists = false;
    uint32_t parent_id = 0;
    std::string name;
    std::vector<uint8_t> record;  // key and data

    // The data starts after the key and its pad byte: a length byte of 7 gives (7 + 2) & ~1 = 8
    // bytes, and so does 6. The record must not be empty, since its first byte is read.
    const uint8_t* data() const { return record.data() + hfs_key_bytes(record.data()); }
    uint8_t type() const { return data()[0]; }
    size_t data_size() const { return record.size() - hfs_key_bytes(record.data()); }

    static int thread_of(hfs_volume& vol, uint32_t dir, uint32_t& parent, std::string& name);
    // vol is a reference because a path that starts with a volume name switches it to that volume;
    // callers must go on with the volume they get back.
    static int resolve(hfs_library& lib, hfs_volume*& vol, std::string_view path, hfs_path& out);
};

// ---------------------------------------------------------------------------------------------
// Master Directory Block, bitmap, flush

namespace {

// One 512-byte bitmap block holds 4096 bits, one per allocation block: 4096 allocation blocks need
// one bitmap block, 4097 need two.
uint32_t bitmap_blocks(const hfs_volume& vol) { return ceil_div(vol.mdb.allocation_blocks, 4096); }

// Builds the block from two sources: the counters and settings in vol.mdb, and the two trees'
// sizes and extents, which live in their fork spaces and not in hfs_mdb. The volume itself is not
// changed.
void encode_mdb(hfs_volume& vol, uint8_t* block) {
    const hfs_mdb& m = vol.mdb;
    hfs::master_directory_block d{};
    d.drSigWord.set(hfs::MDB_SIGNATURE);
    d.drCrDate.set(m.created);
    d.drLsMod.set(m.modified);
    d.drAtrb.set(m.attributes);
    d.drNmFls.set(m.root_files);
    d.drVBMSt.set(m.bitmap_start);
    d.drAllocPtr.set(m.allocation_search_start);
    d.drNmAlBlks.set(m.allocation_blocks);
    d.drAlBlkSiz.set(m.allocation_block_size);
    d.drClpSiz.set(m.default_clump);
    d.drAlBlSt.set(m.first_allocation_block);
    d.drNxtCNID.set(m.next_catalog_id);
    d.drFreeBks.set(m.free_blocks);
    set_pascal(d.drVN, m.name, hfs::MAX_VOLUME_NAME);
    d.drVolBkUp.set(m.backup);
    d.drVSeqNum.set(m.sequence);
    d.drWrCnt.set(m.write_count);
    d.drXTClpSiz.set(m.extents_clump);
    d.drCTClpSiz.set(m.catalog_clump);
    d.drNmRtDirs.set(m.root_folders);
    d.drFilCnt.set(m.file_count);
    d.drDirCnt.set(m.folder_count);
    for (int i = 0; i < 8; ++i) d.drFndrInfo[i].set(m.finder_info[i]);
    // The block has room for three extents of each tree file, so put_extents starts at 0 and takes
    // no more than that.
    d.drXTFlSize.set(vol.extents.file.physical);
    put_extents(d.drXTExtRec, vol.extents.file.extents, 0);
    d.drCTFlSize.set(vol.catalog.file.physical);
    put_extents(d.drCTExtRec, vol.catalog.file.extents, 0);
    // Cleared first so that bytes of the block beyond the structure are zero and not leftovers
    // from the caller's buffer.
    std::memset(block, 0, hfs::BLOCK_SIZE);
    std::memcpy(block, &d, sizeof d);
}

// Hands back the raw structure as well as the decoded fields, because volume_mount still needs the
// signature and the tree files' sizes and extents, which hfs_mdb does not hold. The signature is
// not checked here; the caller does that.
void decode_mdb(const uint8_t* block, hfs_mdb& m, hfs::master_directory_block& d) {
    std::memcpy(&d, block, sizeof d);
    m.created = d.drCrDate.get();
    m.modified = d.drLsMod.get();
    m.attributes = uint16_t(d.drAtrb.get());
    m.root_files = uint16_t(d.drNmFls.get());
    m.bitmap_start = uint16_t(d.drVBMSt.get());
    m.allocation_search_start = uint16_t(d.drAllocPtr.get());
    m.allocation_blocks = uint16_t(d.drNmAlBlks.get());
    m.allocation_block_size = d.drAlBlkSiz.get();
    m.default_clump = d.drClpSiz.get();
    m.first_allocation_block = uint16_t(d.drAlBlSt.get());
    m.next_catalog_id = d.drNxtCNID.get();
    m.free_blocks = uint16_t(d.drFreeBks.get());
    m.name = pascal_string(d.drVN, hfs::MAX_VOLUME_NAME);
    m.backup = d.drVolBkUp.get();
    m.sequence = uint16_t(d.drVSeqNum.get());
    m.write_count = d.drWrCnt.get();
    m.extents_clump = d.drXTClpSiz.get();
    m.catalog_clump = d.drCTClpSiz.get();
    m.root_folders = uint16_t(d.drNmRtDirs.get());
    m.file_count = d.drFilCnt.get();
    m.folder_count = d.drDirCnt.get();
    for (int i = 0; i < 8; ++i) m.finder_info[i] = d.drFndrInfo[i].get();
}

}  // namespace

// Writes pending state in order of dependence: folder counts change catalog records, tree headers
// follow the records, and the Master Directory Block goes last because its counters and attributes
// can change with the writes before it. With clean set, the volume is also marked as unmounted.
int hfs_volume::flush(bool clean) {
    if (settle_counts() < 0) return -1;
    for (hfs_btree* tree : {&extents, &catalog})
        if (tree->dirty && btree_write_header(*this, *tree) < 0) return -1;
    if (flags & HFS_VOL_BITMAP_DIRTY) {
        for (uint32_t i = 0; i < bitmap_blocks(*this); ++i)
            write_logical(mdb.bitmap_start + i, bitmap.data() + i * hfs::BLOCK_SIZE);
        flags &= ~HFS_VOL_BITMAP_DIRTY;
    }
    // Set after the tree writes, each of which marks the volume as in use.
    if (clean) {
        mdb.attributes |= hfs::VOL_ATTR_UNMOUNTED;
        flags |= HFS_VOL_MDB_DIRTY;
    }
    // Encoded after all other writes, so that the block holds the final write count and
    // attributes.
    if (flags & HFS_VOL_MDB_DIRTY) {
        uint8_t block[hfs::BLOCK_SIZE];
        encode_mdb(*this, block);
        write_logical(hfs::MDB_BLOCK, block);
        // The alternate copy is refreshed only when a tree file's place or size has changed. This
        // function leaves the tree flag set, so later writes of the block refresh the copy too.
        if (flags & HFS_VOL_TREE_GROWN) std::memcpy(area->alternate_mdb(), block, hfs::BLOCK_SIZE);
        flags &= ~HFS_VOL_MDB_DIRTY;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Catalog helpers

namespace {

uint16_t dir_valence(const hfs::directory_record& d) { return uint16_t(d.dirVal.get()); }

// A folder takes two catalog records: the directory record under (parent, name), and a thread
// record under (id, "") that leads from the id back to the parent and name. thread_of depends on
// the second. Callers reserve nodes for two insertions with btree_extend beforehand.
int insert_folder(hfs_volume& vol, uint32_t parent, std::string_view name, uint32_t id) {
    hfs::directory_record dir{};
    dir.cdrType = hfs::RECORD_DIRECTORY;
    dir.dirDirID.set(id);
    dir.dirCrDat.set(vol.mac_now());
    dir.dirMdDat.set(vol.mac_now());
    if (btree_insert(vol, vol.catalog, leaf_record(hfs_catalog_key(parent, name), &dir, sizeof dir)) < 0)
        return -1;
    hfs::thread_record thread{};
    thread.cdrType = hfs::RECORD_DIRECTORY_THREAD;
    thread.thdParID.set(parent);
    set_pascal(thread.thdCName, name, hfs::MAX_NAME);
    return btree_insert(vol, vol.catalog, leaf_record(hfs_catalog_key(id, ""), &thread, sizeof thread));
}

// One more entry in a folder: its valence and modification date. The folder's record takes
// them with the entries that follow in the same folder (settle_counts); the write that
// updating it would be is counted now.
int count_in_parent(hfs_volume& vol, uint32_t parent) {
    // The root folder's parent is an id without a folder record, so there is nothing to count.
    if (parent == hfs::ROOT_PARENT_ID) return 0;
    // The count of one folder at a time is held back. With two entries made in folder 20 and then
    // one in folder 21, the third call first writes +2 to folder 20 and then starts folder 21 at
    // 1.
    if (vol.uncounted.entries > 0 && vol.uncounted.folder != parent && vol.settle_counts() < 0) return -1;
    // A missing parent is reported now, at the creation, and not at some later flush. For repeated
    // entries in one folder last_thread already answers this, so no search is made.
    if (!(vol.last_thread.found && vol.last_thread.folder == parent)) {
        uint32_t grand;
        std::string name;
        if (hfs_path::thread_of(vol, parent, grand, name) < 0)
            return vol.fail("can't find parent directory", EIO);
    }
    vol.uncounted.folder = parent;
    vol.uncounted.entries++;
    vol.note_writes(1);
    return 0;
}

// Mac time is local time counted from another epoch, so both offsets are added: Unix time 0 with a
// zero utc_offset becomes MAC_EPOCH_OFFSET. The result is cut to 32 bits.
uint32_t to_mac(const hfs_clock& c, int64_t unix_time) {
    return uint32_t(unix_time + c.utc_offset + hfs::MAC_EPOCH_OFFSET);
}
// Undoes to_mac for times that fit in 32 bits. The arithmetic is signed and 64 bits wide because
// dates before 1970 come out negative, such as a stored date of 0.
int64_t from_mac(const hfs_clock& c, uint32_t mac) {
    return int64_t(mac) - c.utc_offset - int64_t(hfs::MAC_EPOCH_OFFSET);
}

// Sets dates, lock, Finder type, creator, flags and position, and leaves the file number, lengths
// and extents alone. It can therefore be applied to an open fork's record at any point before that
// is written.
void apply_file_info(const hfs_clock& c, hfs::file_record& f, const mac_info& info) {
    f.filCrDat.set(to_mac(c, info.created));
    f.filMdDat.set(to_mac(c, info.modified));
    f.filBkDat.set(to_mac(c, info.backed_up));
    // Just the lock bit is changed either way; the other bits of filFlags are kept as they were.
    if (info.library_flags & MAC_INFO_LOCKED)
        f.filFlags |= hfs::FILE_FLAG_LOCKED;
    else
        f.filFlags &= uint8_t(~hfs::FILE_FLAG_LOCKED);
    four_chars(f.filUsrWds.fdType, info.file_type);
    four_chars(f.filUsrWds.fdCreator, info.file_creator);
    f.filUsrWds.fdFlags.set(info.finder_flags);
    // Coordinates are signed but stored through an unsigned field: -1 is written as 0xFFFF, and
    // entry_stat's cast to int16_t turns it back into -1.
    f.filUsrWds.fdLocation.v.set(uint16_t(info.icon_v));
    f.filUsrWds.fdLocation.h.set(uint16_t(info.icon_h));
}

// The folder's id and its valence are not touched, so the record must be read from the catalog
// first and not built anew.
void apply_dir_info(const hfs_clock& c, hfs::directory_record& d, const mac_info& info) {
    d.dirCrDat.set(to_mac(c, info.created));
    d.dirMdDat.set(to_mac(c, info.modified));
    d.dirBkDat.set(to_mac(c, info.backed_up));
    d.dirUsrInfo.frRect.top.set(uint16_t(info.window_rect[0]));
    d.dirUsrInfo.frRect.left.set(uint16_t(info.window_rect[1]));
    d.dirUsrInfo.frRect.bottom.set(uint16_t(info.window_rect[2]));
    d.dirUsrInfo.frRect.right.set(uint16_t(info.window_rect[3]));
    d.dirUsrInfo.frFlags.set(info.finder_flags);
    d.dirUsrInfo.frLocation.v.set(uint16_t(info.icon_v));
    d.dirUsrInfo.frLocation.h.set(uint16_t(info.icon_h));
    d.dirUsrInfo.frView.set(info.view);
    d.dirFndrInfo.frScroll.v.set(uint16_t(info.scroll_v));
    d.dirFndrInfo.frScroll.h.set(uint16_t(info.scroll_h));
}

// The fork's extents and lengths from its file record and the overflow records that continue them.
int load_space(hfs_volume& vol, hfs_fork& fork) {
    const hfs::file_record& f = fork.record;
    hfs_fork_space& s = fork.space;
    // Starts from an empty space, which also drops the other fork's extents when the selection
    // changes and sets clump to 0, the volume's default.
    s = hfs_fork_space{};
    s.file_id = f.filFlNum.get();
    s.fork_type = fork.resource ? hfs::FORK_RESOURCE : hfs::FORK_DATA;
    s.logical = fork.resource ? f.filRLgLen.get() : f.filLgLen.get();
    s.physical = fork.resource ? f.filRPyLen.get() : f.filPyLen.get();
    add_extents(s.extents, fork.resource ? f.filRExtRec : f.filExtRec);
    // Summed in 64 bits so that the product with the allocation block size below does not
    // overflow.
    uint64_t blocks = 0;
    for (const hfs_extent& e : s.extents) blocks += e.count;
    // Overflow records are looked for only while the last record read was full and the extents do
    // not cover the physical length. For a file of 10 blocks with extents of 2, 2 and 2, the
    // search key starts at block 6; a record with 3 and 1 brings the sum to 10 and ends the loop.
    while (s.extents.size() % 3 == 0 && !s.extents.empty() &&
           blocks * vol.mdb.allocation_block_size < s.physical) {
        std::vector<uint8_t> rec;
        int found =
            btree_search(vol, vol.extents, hfs_extents_key(s.fork_type, s.file_id, uint16_t(blocks)), &rec);
        if (found < 0) return -1;
        if (found == 0) break;
        hfs::extent_record more;
        std::memcpy(&more, rec.data() + hfs_key_bytes(rec.data()), sizeof more);
        size_t before = s.extents.size();
        add_extents(s.extents, more);
        // A record without extents would leave the sum, and so the next key, unchanged, and the
        // loop would find the same record again without end.
        if (s.extents.size() == before) break;
        for (size_t i = before; i < s.extents.size(); ++i) blocks += s.extents[i].count;
    }
    // Loading a fork also rewinds it, so the first write after a switch begins at byte 0.
    fork.position = 0;
    return 0;
}

// Overflow extent record r (r >= 1) of a fork: its key and its three extents.
std::vector<uint8_t> overflow_record(const hfs_fork_space& fork, size_t r) {
    // An overflow record's key holds the fork-relative number of its first block, the sum of all
    // counts before it: with counts 4, 4, 4 and 2, record 1 has start 12. The fork must have at
    // least 3 × r extents.
    uint32_t start = 0;
    for (size_t i = 0; i < 3 * r; ++i) start += fork.extents[i].count;
    std::vector<uint8_t> key = hfs_extents_key(fork.fork_type, fork.file_id, uint16_t(start));
    hfs::extent_record rec{};
    put_extents(rec, fork.extents, 3 * r);
    return leaf_record(key, &rec, sizeof rec);
}

// Grows a file's fork by a clump; extents past the catalog record's three go into overflow records.
int grow_file_fork(hfs_volume& vol, hfs_fork_space& fork) {
    size_t before = fork.extents.size();
    if (vol.grow_fork(fork) < 0) return -1;
    // Growth may lengthen the last extent or append one; in both cases the last extent is the one
    // that changed. Indexes 0 to 2 belong to the file record, which the caller writes later.
    size_t last = fork.extents.size() - 1;
    if (last < 3) return 0;
    std::vector<uint8_t> rec = overflow_record(fork, last / 3);
    // An extent appended at index 3, 6 or 9 is the first of its group, so the record has to be
    // inserted. At index 4, or when an extent was just lengthened, the record exists and is
    // overwritten. This counts on grow_fork appending at most one extent per call.
    bool new_record = fork.extents.size() > before && last % 3 == 0;
    return new_record ? btree_insert(vol, vol.extents, rec) : btree_replace(vol, vol.extents, rec);
}

// Finds the record by fork.parent_id and fork.name, so both must be set. The key and the record's
// size do not change, as btree_replace requires.
int write_file_record(hfs_volume& vol, hfs_fork& fork) {
    return btree_replace(
        vol, vol.catalog,
        leaf_record(hfs_catalog_key(fork.parent_id, fork.name), &fork.record, sizeof fork.record));
}

// Cuts the fork back to its length in whole allocation blocks and puts its lengths and
// extents into the file record (not yet into the catalog).
int trim_fork(hfs_volume& vol, hfs_fork& fork) {
    hfs_fork_space& s = fork.space;
    if (s.logical > s.physical) return vol.fail("file size exceeds physical length", EIO);
    if (vol.check_extents(s, "file extents exceed physical size") < 0) return -1;
    const uint32_t ab = vol.mdb.allocation_block_size;
    // Counts the whole allocation blocks beyond the end of the data. With blocks of 1024 bytes, a
    // logical length of 2500 needs 3 blocks, so a physical length of 8192 has 5 to spare.
    uint32_t surplus = (s.physical - ceil_div(s.logical, ab) * ab) / ab;
    // Taken before the loop shortens the list. It rounds up and includes the file record's own
    // group: 4 extents make 2 records.
    size_t records_before = (s.extents.size() + 2) / 3;
    while (surplus > 0) {
        // Blocks are given back from the end of the fork. With extents {10, 4} and {30, 4} and a
        // surplus of 5, the first pass releases blocks 30 to 33 and drops the extent, and the
        // second releases block 13, leaving {10, 3}.
        hfs_extent& last = s.extents.back();
        uint16_t take = uint16_t(std::min<uint32_t>(surplus, last.count));
        // The range is worked out from the old count, so the release has to come before the count
        // is lowered.
        vol.release({uint16_t(last.start + last.count - take), take});
        last.count = uint16_t(last.count - take);
        surplus -= take;
        if (last.count == 0) s.extents.pop_back();
    }
    s.physical = ceil_div(s.logical, ab) * ab;
    hfs::file_record& f = fork.record;
    if (fork.resource) {
        f.filRLgLen.set(s.logical);
        f.filRPyLen.set(s.physical);
        put_extents(f.filRExtRec, s.extents, 0);
    } else {
        f.filLgLen.set(s.logical);
        f.filPyLen.set(s.physical);
        put_extents(f.filExtRec, s.extents, 0);
    }
    // Overflow records keep their keys; one left without extents stays, empty.
    for (size_t r = 1; r < records_before; ++r) {
        std::vector<uint8_t> rec;
        if (3 * r < s.extents.size()) {
            rec = overflow_record(s, r);
        } else {
            continue;
        }
        if (btree_replace(vol, vol.extents, rec) < 0) return -1;
    }
    return 0;
}

// Trims the fork and writes its catalog record.
int flush_fork(hfs_volume& vol, hfs_fork& fork) {
    if (trim_fork(vol, fork) < 0) return -1;
    return write_file_record(vol, fork);
}

// What writing `size` zero bytes from the start of a fork just selected and then
// fork_reserve do, but the catalog record's write: the fork grows a clump at a time as the
// writes reach its end, its blocks are written (only those in the areas take bytes), the
// fork is trimmed, and the allocation search goes on after the bytes.
int reserve_space(hfs_volume& vol, hfs_fork& fork, uint32_t size) {
    hfs_fork_space& s = fork.space;
    // Growing and trimming the fork can move the search start, so the old value is kept and the
    // final one is derived from it.
    const uint16_t saved = vol.mdb.allocation_search_start;
    for (uint32_t done = 0; done < size;) {
        // Growth happens when the bytes reach the physical end, and then the loop runs again with
        // the new length. Catalog nodes are reserved before the fork grows, in the same order as
        // in fork_write, so that both take allocation blocks in the same sequence.
        if (done >= s.physical) {
            if (btree_extend(vol, vol.catalog, 1) < 0 || grow_file_fork(vol, s) < 0) return -1;
            continue;
        }
        // The range of blocks includes its last one, hence end - 1: bytes 0 to 1299 lie in blocks
        // 0 to 2. A size of exactly 1024 ends at block 1.
        const uint32_t end = std::min(size, s.physical);
        if (vol.write_fork_zeros(s, done / hfs::BLOCK_SIZE, (end - 1) / hfs::BLOCK_SIZE) < 0) return -1;
        done = end;
    }
    // Must be set before trim_fork, which measures the surplus from the logical length; with the
    // old length of a new fork it would release everything.
    s.logical = size;
    fork.position = size;
    if (trim_fork(vol, fork) < 0) return -1;
    // Advances by the bytes' rounded-up size from the saved start, wherever growth ended: start
    // 100 with 2500 bytes in blocks of 1024 gives 103.
    vol.mdb.allocation_search_start = uint16_t(saved + ceil_div(size, vol.mdb.allocation_block_size));
    vol.flags |= HFS_VOL_MDB_DIRTY;
    return 0;
}

// A new file's record: file_create's, before anything is written into it.
hfs::file_record new_file_record(const hfs_volume& vol, const char* type, const char* creator, uint32_t id) {
    // Zeroed first, so both forks start with no length and no extents. The id is the caller's to
    // take from next_catalog_id; the volume is not changed here.
    hfs::file_record f{};
    f.cdrType = hfs::RECORD_FILE;
    four_chars(f.filUsrWds.fdType, type);
    four_chars(f.filUsrWds.fdCreator, creator);
    f.filFlNum.set(id);
    f.filCrDat.set(vol.mac_now());
    f.filMdDat.set(vol.mac_now());
    return f;
}

// A fork's lengths and first extent as they end when it is reserved for `size` bytes and
// closed with its data at image block `start`, in one extent (how a build places them).
void expect_fork(const hfs_volume& vol, uint32_t size, uint32_t start, hfs::be32& logical,
                 hfs::be32& physical, hfs::extent_record& extents) {
    // An empty fork has no blocks, and the zero lengths and extents that the new record starts
    // with are already right.
    if (size == 0) return;
    const uint32_t ab = vol.mdb.allocation_block_size;
    const uint32_t blocks = ceil_div(size, ab);
    logical.set(size);
    physical.set(blocks * ab);
    // Image blocks that lie before allocation block 0. With 16 partition blocks, a first
    // allocation block of 8 and 2 blocks per allocation block, image block 124 is allocation block
    // (124 - 24) / 2 = 50. start must not lie below this base, as the subtraction is unsigned.
    const uint32_t base = vol.area->partition_blocks + vol.mdb.first_allocation_block;
    extents.extents[0].xdrStABN.set((start - base) / vol.blocks_per_allocation_block);
    extents.extents[0].xdrNumABlks.set(blocks);
}

}  // namespace

// Finds the key of a folder from its id alone, by reading the thread record under (dir, ""). dir
// is passed by value, so a caller may give the same variable as dir and parent to climb one level.
// An unknown id fails with ENOENT.
int hfs_path::thread_of(hfs_volume& vol, uint32_t dir, uint32_t& parent, std::string& name) {
    // Nothing changes a folder's thread once made, and a build asks for the same folder's many times.
    if (vol.last_thread.found && vol.last_thread.folder == dir) {
        parent = vol.last_thread.parent;
        name = vol.last_thread.name;
        return 0;
    }
    std::vector<uint8_t> rec;
    int found = btree_search(vol, vol.catalog, hfs_catalog_key(dir, ""), &rec);
    if (found <= 0) return found < 0 ? -1 : vol.fail(nullptr, ENOENT);
    size_t at = hfs_key_bytes(rec.data());
    // Length and type are checked before the copy, so a short or different record under this key
    // is reported and not read as a thread.
    if (rec.size() < at + sizeof(hfs::thread_record) || rec[at] != hfs::RECORD_DIRECTORY_THREAD)
        return vol.fail("bad thread record", EIO);
    hfs::thread_record t;
    std::memcpy(&t, rec.data() + at, sizeof t);
    // Stored only after a good lookup, so the cached answer above never stands for a failed one.
    vol.last_thread = {true, dir, t.thdParID.get(), pascal_string(t.thdCName, hfs::MAX_NAME)};
    parent = vol.last_thread.parent;
    name = vol.last_thread.name;
    return 0;
}

// Adds the held-back entries to their folder's record. The folder is known by id only, so it takes
// two lookups: the thread gives its parent and name, and these give the directory record. Code
// that reads or rewrites folder records calls this first.
int hfs_volume::settle_counts() {
    if (uncounted.entries == 0) return 0;
    const uint32_t folder = uncounted.folder, entries = uncounted.entries;
    // Cleared before the lookups, so the same entries are not added twice, however the call ends.
    uncounted = {};
    uint32_t grand;
    std::string name;
    std::vector<uint8_t> rec;
    if (hfs_path::thread_of(*this, folder, grand, name) < 0 ||
        btree_search(*this, catalog, hfs_catalog_key(grand, name), &rec) != 1)
        return fail("can't find parent directory", EIO);
    size_t at = hfs_key_bytes(rec.data());
    if (rec.size() < at + sizeof(hfs::directory_record) || rec[at] != hfs::RECORD_DIRECTORY)
        return fail("can't find parent directory", EIO);
    hfs::directory_record d;
    std::memcpy(&d, rec.data() + at, sizeof d);
    d.dirVal.set(uint16_t(dir_valence(d) + entries));
    d.dirMdDat.set(mac_now());
    std::memcpy(rec.data() + at, &d, sizeof d);
    // Each entry counted its write when it was made.
    const uint32_t writes = mdb.write_count;
    int rc = btree_replace(*this, catalog, rec);
    // Puts back the count from before the replacement, which would otherwise add a write to those
    // that count_in_parent noted: three files made in one folder count three folder writes, not
    // four.
    mdb.write_count = writes;
    return rc;
}

// Walks a path one component at a time. "Disk:a:b" starts at that volume's root, while ":a:b" and
// "a" start at the current folder. A last component that is not found is no error: out then holds
// its parent and name, which is how new entries get their place.
int hfs_path::resolve(hfs_library& lib, hfs_volume*& vol, std::string_view path, hfs_path& out) {
    out = hfs_path{};
    if (path.empty()) return lib.fail("empty path", ENOENT);
    size_t i = 0;
    uint32_t dir = vol->cwd;
    // A colon anywhere but at the front makes the first part a volume name, so "a:b" means b on
    // volume a, and a relative path of several parts needs a leading colon.
    size_t colon = path.find(':');
    if (colon != std::string_view::npos && colon != 0) {
        std::string_view volume_name = path.substr(0, colon);
        if (volume_name.size() > size_t(hfs::MAX_VOLUME_NAME)) return lib.fail(nullptr, ENAMETOOLONG);
        hfs_volume* found = nullptr;
        // Newly mounted volumes go to the front of the list, so when two names match, ignoring
        // case, the one nearer the front is used.
        for (auto& v : lib.mounted_)
            if (hfs_compare_names(v->mdb.name, volume_name) == 0) {
                found = v.get();
                break;
            }
        if (!found) return lib.fail(nullptr, ENOENT);
        vol = found;
        dir = hfs::ROOT_FOLDER_ID;
        i = colon + 1;
    } else if (colon == 0) {
        // The leading colon just marks the path as relative; ":" alone names the current folder.
        i = 1;
    }
    for (;;) {
        // Each colon beyond a separator climbs one folder: "::x" is x in the parent of the current
        // folder, and "Disk:a::b" is b in the root. Climbing above the root asks for the thread of
        // the root's parent id, which formatting does not make, and fails.
        for (; i < path.size() && path[i] == ':'; ++i) {
            std::string ignored;
            if (thread_of(*vol, dir, dir, ignored) < 0) return -1;
        }
        if (i == path.size()) {
            // The path names the folder reached so far.
            if (thread_of(*vol, dir, out.parent_id, out.name) < 0) return -1;
            // The thread just read gives the folder's own key, which leads to its directory
            // record; the thread record itself is not what callers want.
            int found =
                btree_search(*vol, vol->catalog, hfs_catalog_key(out.parent_id, out.name), &out.record);
            if (found <= 0) return found < 0 ? -1 : lib.fail(nullptr, ENOENT);
            out.exists = true;
            return 0;
        }
        size_t end = path.find(':', i);
        std::string_view component =
            path.substr(i, end == std::string_view::npos ? path.size() - i : end - i);
        if (component.size() > size_t(hfs::MAX_NAME)) return lib.fail(nullptr, ENAMETOOLONG);
        std::vector<uint8_t> rec;
        int found = btree_search(*vol, vol->catalog, hfs_catalog_key(dir, component), &rec);
        if (found < 0) return -1;
        // This is the last component, so the result is settled here whether or not the entry
        // exists. Earlier components must exist and be folders, as checked below.
        if (end == std::string_view::npos) {
            out.parent_id = dir;
            out.name = std::string(component);
            out.exists = found == 1;
            out.record = std::move(rec);
            if (out.exists && out.type() != hfs::RECORD_FILE && out.type() != hfs::RECORD_DIRECTORY)
                return lib.fail("unexpected catalog record", EIO);
            return 0;
        }
        if (found == 0) return lib.fail(nullptr, ENOENT);
        uint8_t type = rec[hfs_key_bytes(rec.data())];
        if (type == hfs::RECORD_FILE) return lib.fail("invalid pathname", ENOTDIR);
        if (type != hfs::RECORD_DIRECTORY) return lib.fail("unexpected catalog record", EIO);
        hfs::directory_record d;
        std::memcpy(&d, rec.data() + hfs_key_bytes(rec.data()), sizeof d);
        dir = d.dirDirID.get();
        i = end + 1;
    }
}

// ---------------------------------------------------------------------------------------------
// The library's calls

hfs_library::~hfs_library() = default;

// A null volume stands for the front of the mounted list, which is the one most recently mounted
// or mounted again. With no volume mounted it sets the error and returns null, so callers just
// pass the failure on.
hfs_volume* hfs_library::resolve_volume(hfs_volume* vol) {
    if (vol) return vol;
    if (mounted_.empty()) {
        fail("no volume is current", EINVAL);
        return nullptr;
    }
    return mounted_.front().get();
}

// Lays out and fills a new volume in the area's buffers. The hfs_volume used here is local and
// never enters the mounted list; to work with the result, the area is mounted with volume_mount.
int hfs_library::volume_format(hfs_image_area& area, int partition, std::string_view name) {
    // The colon separates the parts of a path, so a volume with one in its name could not be
    // reached by resolve.
    if (name.find(':') != std::string_view::npos) return fail("volume name may not contain colons", EINVAL);
    if (name.empty() || name.size() > size_t(hfs::MAX_VOLUME_NAME))
        return fail("volume name must be 1-27 chars", EINVAL);
    // 1600 blocks of 512 bytes are 819200 bytes, that is 800K.
    if (area.volume_blocks < 1600) return fail("volume size must be >= 800K", EINVAL);
    const uint32_t ab = area.allocation_block_size;
    if (ab == 0 || ab % hfs::BLOCK_SIZE != 0) return fail("bad volume allocation block size", EINVAL);

    hfs_volume vol;
    vol.library = this;
    vol.area = &area;
    vol.partition = partition;
    vol.length = area.volume_blocks;
    const uint32_t lpa = ab / hfs::BLOCK_SIZE;
    vol.blocks_per_allocation_block = lpa;
    const uint32_t bitmap_count = ceil_div(vol.length / lpa, 4096);
    // The start is rounded up in image blocks and then made relative to the volume again, so that
    // allocation blocks are aligned in the image. With one bitmap block, 10 partition blocks and 4
    // blocks per allocation block, 14 rounds up to 16 and the result is 6.
    const uint16_t fab =
        uint16_t(ceil_div(bitmap_count + 3 + area.partition_blocks, lpa) * lpa - area.partition_blocks);

    hfs_mdb& m = vol.mdb;
    m.created = m.modified = vol.mac_now();
    m.allocation_blocks = uint16_t(vol.length / lpa - 1);
    m.allocation_block_size = ab;
    m.default_clump = 4 * ab;
    m.first_allocation_block = fab;
    m.next_catalog_id = hfs::ROOT_FOLDER_ID;
    m.free_blocks = m.allocation_blocks;
    m.name = std::string(name);
    m.extents_clump = area.extents_clump_size;
    m.catalog_clump = area.extents_clump_size * area.catalog_clump_multiplier;
    m.folder_count = 0xFFFFFFFF;  // the root is not made yet

    try {
        area.first_allocation_block = fab;
        area.tree_blocks = (m.extents_clump + m.catalog_clump) / hfs::BLOCK_SIZE;
        // The five allocation blocks after the two clumps match the desktop clump (4 × lpa blocks)
        // and the one further allocation block that area_blocks counts below, so buffer and block
        // count agree.
        area.tree_area.assign(size_t(m.extents_clump) + m.catalog_clump + 4 * ab + ab, 0);
        // Covers the image from its start up to allocation block 0, the partition blocks included.
        area.header_area.assign(size_t(area.partition_blocks + fab) * hfs::BLOCK_SIZE, 0);
        area.desktop_clump_blocks = 4 * lpa;
        area.area_blocks = area.tree_blocks + area.desktop_clump_blocks + lpa;
        vol.bitmap.assign(size_t(bitmap_count) * hfs::BLOCK_SIZE, 0);
    } catch (const std::bad_alloc&) {
        return fail(nullptr, ENOMEM);
    }

    btree_init(vol.extents, "extents overflow", hfs::EXTENTS_FILE_ID, false, m.extents_clump);
    btree_init(vol.catalog, "catalog", hfs::CATALOG_FILE_ID, true, m.catalog_clump);
    // The extents tree grows first and so gets allocation block 0, with the catalog after it.
    // volume_unmount depends on this order when it moves both.
    for (hfs_btree* tree : {&vol.extents, &vol.catalog}) {
        if (btree_grow(vol, *tree) < 0) return -1;
        // Growing counts all new nodes as free, although btree_init has already marked node 0 as
        // in use.
        tree->header.free_nodes--;  // the header node
    }
    // The root folder takes two insertions, its directory record and its thread.
    if (btree_extend(vol, vol.catalog, 2) < 0) return -1;
    if (insert_folder(vol, hfs::ROOT_PARENT_ID, name, hfs::ROOT_FOLDER_ID) < 0) return -1;
    // Goes from 0xFFFFFFFF round to 0, so the root folder itself is not counted.
    m.folder_count++;
    m.next_catalog_id = hfs::FIRST_USER_ID;

    uint8_t zero[hfs::BLOCK_SIZE] = {};
    vol.write_logical(0, zero);
    vol.write_logical(1, zero);
    // Set by hand so that flush writes both headers; the extents tree has had no insertion that
    // would mark it.
    vol.extents.dirty = vol.catalog.dirty = true;
    vol.flags |= HFS_VOL_BITMAP_DIRTY | HFS_VOL_MDB_DIRTY;
    return vol.flush(true);
}

namespace {

// The highest bit of a byte stands for the lowest block: block 10 is bit 0x20 of byte 1. Blocks at
// or beyond allocation_blocks are skipped, so a damaged extent cannot write outside the bitmap.
void mark_used(hfs_volume& vol, const std::vector<hfs_extent>& extents) {
    for (const hfs_extent& e : extents)
        for (uint32_t b = e.start; b < uint32_t(e.start) + e.count && b < vol.mdb.allocation_blocks; ++b)
            vol.bitmap[b / 8] |= uint8_t(0x80 >> (b % 8));
}

// Rebuilds the bitmap of a volume not cleanly unmounted from the extents the trees record.
int scavenge(hfs_volume& vol) {
    std::fill(vol.bitmap.begin(), vol.bitmap.end(), 0);
    // The trees' own files are described by the Master Directory Block and not by a catalog entry,
    // so their blocks are marked separately.
    mark_used(vol, vol.extents.file.extents);
    mark_used(vol, vol.catalog.file.extents);
    for (hfs_btree* tree : {&vol.extents, &vol.catalog}) {
        uint32_t n = tree->header.first_leaf;
        // A sound chain has no more leaves than the tree has nodes, so the guard ends the walk if
        // damaged links form a loop.
        for (uint32_t guard = 0; n != 0 && guard < tree->header.total_nodes; ++guard) {
            hfs_node node;
            if (btree_read_node(vol, *tree, n, node) < 0) return -1;
            for (int i = 0; i < node.records; ++i) {
                const uint8_t* r = node.record(i);
                const uint8_t* data = r + hfs_key_bytes(r);
                std::vector<hfs_extent> found;
                // Leaf records of the extents tree are all extent records. In the catalog, only
                // file records lead to blocks; folders and threads are passed over, and the length
                // is checked before a file record is copied.
                if (!tree->catalog) {
                    hfs::extent_record rec;
                    std::memcpy(&rec, data, sizeof rec);
                    add_extents(found, rec);
                } else if (data[0] == hfs::RECORD_FILE &&
                           node.record_length(i) >= hfs_key_bytes(r) + sizeof(hfs::file_record)) {
                    hfs::file_record f;
                    std::memcpy(&f, data, sizeof f);
                    add_extents(found, f.filExtRec);
                    add_extents(found, f.filRExtRec);
                }
                mark_used(vol, found);
            }
            n = node.forward;
        }
    }
    // The free count is derived from the rebuilt bits and not from the records, so a block that
    // two files claim is counted once.
    uint32_t used = 0;
    for (uint32_t b = 0; b < vol.mdb.allocation_blocks; ++b) used += vol.in_use(b);
    vol.mdb.free_blocks = uint16_t(vol.mdb.allocation_blocks - used);
    vol.flags |= HFS_VOL_BITMAP_DIRTY | HFS_VOL_MDB_DIRTY;
    return 0;
}

}  // namespace

hfs_volume* hfs_library::volume_mount(hfs_image_area& area, int partition, bool read_only) {
    // Mounting the same partition of the same area again returns the volume already mounted, with
    // one more reference; read_only is not looked at then. Each mount needs its own
    // volume_unmount.
    for (auto& v : mounted_)
        if (v->area == &area && v->partition == partition) {
            v->references++;
            // Moves the volume to the front, which makes it the current one. Splicing relinks the
            // list node without moving the volume, so pointers to it stay valid.
            mounted_.splice(mounted_.begin(), mounted_, std::find(mounted_.begin(), mounted_.end(), v));
            return mounted_.front().get();
        }
    auto vol = std::make_unique<hfs_volume>();
    vol->library = this;
    vol->area = &area;
    vol->partition = partition;
    // Given from the area for the reads before the Master Directory Block is known; decode_mdb
    // then replaces it with the volume's own value.
    vol->mdb.first_allocation_block = uint16_t(area.first_allocation_block);
    uint8_t block[hfs::BLOCK_SIZE];
    if (vol->read_logical(hfs::MDB_BLOCK, block) < 0) return nullptr;
    hfs::master_directory_block d;
    decode_mdb(block, vol->mdb, d);
    // fail returns an int, so the comma operator supplies the null pointer that this function has
    // to return.
    if (d.drSigWord.get() != hfs::MDB_SIGNATURE) return fail("not a Macintosh HFS volume", EINVAL), nullptr;
    if (vol->mdb.allocation_block_size == 0 || vol->mdb.allocation_block_size % hfs::BLOCK_SIZE != 0)
        return fail("bad volume allocation block size", EINVAL), nullptr;
    const uint32_t lpa = vol->mdb.allocation_block_size / hfs::BLOCK_SIZE;
    vol->blocks_per_allocation_block = lpa;
    // When the area gives no length, it is worked out from the volume: 1000 allocation blocks of 2
    // blocks each with a first allocation block of 6 give 2000 + 6 + 2 = 2008.
    vol->length = area.volume_blocks ? area.volume_blocks
                                     : vol->mdb.allocation_blocks * lpa + vol->mdb.first_allocation_block + 2;
    const uint32_t count = bitmap_blocks(*vol);
    // The bitmap has to end before allocation block 0. The first test keeps the difference in the
    // second from being negative: a bitmap at block 3 with file data from block 5 has room for 2
    // blocks, so a count of 3 is refused.
    if (vol->mdb.first_allocation_block < vol->mdb.bitmap_start ||
        uint32_t(vol->mdb.first_allocation_block - vol->mdb.bitmap_start) < count)
        return fail("volume bitmap collides with volume data", EIO), nullptr;
    vol->bitmap.assign(size_t(count) * hfs::BLOCK_SIZE, 0);
    for (uint32_t i = 0; i < count; ++i)
        if (vol->read_logical(vol->mdb.bitmap_start + i, vol->bitmap.data() + i * hfs::BLOCK_SIZE) < 0)
            return nullptr;

    btree_init(vol->extents, "extents overflow", hfs::EXTENTS_FILE_ID, false, vol->mdb.extents_clump);
    btree_init(vol->catalog, "catalog", hfs::CATALOG_FILE_ID, true, vol->mdb.catalog_clump);
    // The order from here on matters: btree_init resets the tree, then its size and extents come
    // from the Master Directory Block, and only then can btree_read_header find node 0 through the
    // file.
    vol->extents.file.physical = vol->extents.file.logical = d.drXTFlSize.get();
    add_extents(vol->extents.file.extents, d.drXTExtRec);
    vol->catalog.file.physical = vol->catalog.file.logical = d.drCTFlSize.get();
    add_extents(vol->catalog.file.extents, d.drCTExtRec);
    if (btree_read_header(*vol, vol->extents) < 0 || btree_read_header(*vol, vol->catalog) < 0)
        return nullptr;
    if (!(vol->mdb.attributes & hfs::VOL_ATTR_UNMOUNTED) && scavenge(*vol) < 0) return nullptr;
    if (read_only) {
        vol->flags |= HFS_VOL_READ_ONLY;
        // The lock bit is set in memory without marking the block as dirty, so mounting read-only
        // causes no write. A writable mount clears the bit and has to write that, for instance on
        // a volume finished by volume_unmount.
        vol->mdb.attributes |= hfs::VOL_ATTR_HW_LOCK;
    } else if (vol->mdb.attributes & hfs::VOL_ATTR_HW_LOCK) {
        vol->mdb.attributes &= uint16_t(~hfs::VOL_ATTR_HW_LOCK);
        vol->flags |= HFS_VOL_MDB_DIRTY;
    }
    vol->references = 1;
    mounted_.push_front(std::move(vol));
    return mounted_.front().get();
}

int hfs_library::volume_flush(hfs_volume* vol) {
    if (!(vol = resolve_volume(vol))) return -1;
    return vol->flush(false);
}

int hfs_library::volume_unmount(hfs_volume* vol, uint32_t end_block, bool lock) {
    if (!(vol = resolve_volume(vol))) return -1;
    if (vol->settle_counts() < 0) return -1;
    // While other mounts of the volume remain, this just flushes; end_block and lock have no
    // effect until the last one.
    if (vol->references > 1) {
        vol->references--;
        return vol->flush(false);
    }
    // Takes the front each time because fork_close_at removes the fork from the list. The zero
    // positions leave the extents where the allocator put them.
    while (!vol->forks.empty())
        if (fork_close_at(vol->forks.front().get(), 0, 0) < 0) return -1;
    if (end_block != 0) {
        // The trees are built at allocation block 0 of the tree area and land at end_block in the
        // image: move both, keeping their distance. Their nodes are final first, since the moved
        // extents no longer lead into the tree area (where they could fall on other nodes).
        for (hfs_btree* tree : {&vol->extents, &vol->catalog})
            if (tree->dirty && btree_write_header(*vol, *tree) < 0) return -1;
        // Turns the image block into an allocation block of the volume. With end_block 2024, 16
        // partition blocks, a first allocation block of 8 and 2 blocks per allocation block, f is
        // 1000; a catalog that began at block 8 then begins at 1008.
        uint32_t f = (end_block - vol->mdb.first_allocation_block - vol->area->partition_blocks) /
                     vol->blocks_per_allocation_block;
        if (!vol->extents.file.extents.empty() && !vol->catalog.file.extents.empty()) {
            vol->catalog.file.extents[0].start = uint16_t(f + vol->catalog.file.extents[0].start);
            vol->extents.file.extents[0].start = uint16_t(f);
        }
        // A finished volume is marked as completely full and locked, so nothing further is
        // allocated on it.
        std::fill(vol->bitmap.begin(), vol->bitmap.end(), 0xFF);
        vol->mdb.free_blocks = 0;
        vol->mdb.attributes |= hfs::VOL_ATTR_HW_LOCK;
        if (lock) vol->mdb.attributes |= hfs::VOL_ATTR_SW_LOCK;
        // The trees' extents changed: the alternate Master Directory Block follows them.
        vol->flags |= HFS_VOL_BITMAP_DIRTY | HFS_VOL_MDB_DIRTY | HFS_VOL_TREE_GROWN;
    }
    int rc = vol->flush(true);
    // The volume is destroyed even when the flush failed, so the caller's pointer is no longer
    // valid after this call, whatever it returns.
    mounted_.remove_if([vol](const std::unique_ptr<hfs_volume>& v) { return v.get() == vol; });
    return rc;
}

void hfs_library::volume_set_blessed(hfs_volume* vol, uint32_t directory_id) {
    if (!(vol = resolve_volume(vol))) return;
    vol->mdb.finder_info[0] = directory_id;
    vol->flags |= HFS_VOL_MDB_DIRTY;
}

// Can only lower the number of allocation blocks. With 1000 blocks of which 300 are free, 700 are
// in use: a limit of 800 leaves 100 free, and a limit of 600 leaves 0 and not a negative number.
void hfs_library::volume_limit_allocation(hfs_volume* vol, uint32_t blocks) {
    if (!(vol = resolve_volume(vol)) || blocks >= vol->mdb.allocation_blocks) return;
    uint32_t used = vol->mdb.allocation_blocks - vol->mdb.free_blocks;
    vol->mdb.allocation_blocks = uint16_t(blocks);
    vol->mdb.free_blocks = uint16_t(blocks > used ? blocks - used : 0);
    vol->flags |= HFS_VOL_MDB_DIRTY;
}

uint32_t hfs_library::cwd_get(hfs_volume* vol) {
    if (!(vol = resolve_volume(vol))) return 0;
    return vol->cwd;
}

// The id is not looked up here; a wrong one shows up when a relative path is next resolved.
int hfs_library::cwd_set(hfs_volume* vol, uint32_t directory_id) {
    if (!(vol = resolve_volume(vol))) return -1;
    vol->cwd = directory_id;
    return 0;
}

// A path with a volume name sets the current folder of that volume, not of the one passed in,
// because resolve switches vol.
int hfs_library::cwd_enter(hfs_volume* vol, std::string_view path) {
    if (!(vol = resolve_volume(vol))) return -1;
    hfs_path p;
    if (hfs_path::resolve(*this, vol, path, p) < 0) return -1;
    if (!p.exists) return fail(nullptr, ENOENT);
    if (p.type() != hfs::RECORD_DIRECTORY) return fail(nullptr, ENOTDIR);
    hfs::directory_record d;
    std::memcpy(&d, p.data(), sizeof d);
    vol->cwd = d.dirDirID.get();
    return 0;
}

namespace {

// Where a new entry goes: resolved, not taken, in a folder of a writable volume.
int new_entry(hfs_library& lib, hfs_volume*& vol, std::string_view path, hfs_path& p) {
    if (hfs_path::resolve(lib, vol, path, p) < 0) return -1;
    if (p.exists) return lib.fail(nullptr, EEXIST);
    // Tested after resolving, since the path may have led to another volume than the one passed
    // in.
    if (vol->flags & HFS_VOL_READ_ONLY) return lib.fail(nullptr, EROFS);
    return 0;
}

}  // namespace

int hfs_library::folder_create(hfs_volume* vol, std::string_view path) {
    if (!(vol = resolve_volume(vol))) return -1;
    hfs_path p;
    if (new_entry(*this, vol, path, p) < 0) return -1;
    // Two insertions follow, the folder's record and its thread, so nodes for both are made sure
    // of first.
    if (btree_extend(*vol, vol->catalog, 2) < 0) return -1;
    uint32_t id = vol->mdb.next_catalog_id++;
    if (insert_folder(*vol, p.parent_id, p.name, id) < 0) return -1;
    vol->mdb.folder_count++;
    // The volume keeps a separate count of folders that lie directly in the root, beside the
    // total.
    if (p.parent_id == hfs::ROOT_FOLDER_ID) vol->mdb.root_folders++;
    vol->flags |= HFS_VOL_MDB_DIRTY;
    return count_in_parent(*vol, p.parent_id);
}

int hfs_library::file_create(hfs_volume* vol, std::string_view path, const char* type, const char* creator) {
    if (!(vol = resolve_volume(vol))) return -1;
    hfs_path p;
    if (new_entry(*this, vol, path, p) < 0) return -1;
    // A file gets no thread record here, so nodes for one insertion are enough.
    if (btree_extend(*vol, vol->catalog, 1) < 0) return -1;
    hfs::file_record f = new_file_record(*vol, type, creator, vol->mdb.next_catalog_id++);
    if (btree_insert(*vol, vol->catalog, leaf_record(hfs_catalog_key(p.parent_id, p.name), &f, sizeof f)) < 0)
        return -1;
    vol->mdb.file_count++;
    if (p.parent_id == hfs::ROOT_FOLDER_ID) vol->mdb.root_files++;
    vol->flags |= HFS_VOL_MDB_DIRTY;
    return count_in_parent(*vol, p.parent_id);
}

// Does in one call what creating, opening, reserving both forks, setting the information and
// closing would do, with the same allocations and write count but usually a single catalog
// insertion. failed tells which half an error belongs to.
int hfs_library::file_create_reserved(hfs_volume* vol, std::string_view path, const mac_info& info,
                                      uint32_t data_start, uint32_t resource_start, hfs_file_step& failed) {
    failed = hfs_file_step::create;
    if (!(vol = resolve_volume(vol))) return -1;
    // A name in the current folder of a writable volume whose catalog has the nodes its
    // insertion may take (extending would do nothing) needs no lookup first: the insertion
    // finds a name that is taken and changes nothing then.
    uint32_t parent = vol->cwd;
    std::string_view name = path;
    // Declared outside the branch because name may become a view of p.name and is used until the
    // end.
    hfs_path p;
    // btree_extend for one insertion asks for depth + 1 free nodes: a tree of depth 3 needs 4.
    // With fewer, or with a path that needs resolving, the longer way is taken.
    if (path.empty() || path.size() > size_t(hfs::MAX_NAME) || path.find(':') != std::string_view::npos ||
        (vol->flags & HFS_VOL_READ_ONLY) || vol->catalog.header.free_nodes < vol->catalog.header.depth + 1u) {
        if (new_entry(*this, vol, path, p) < 0 || btree_extend(*vol, vol->catalog, 1) < 0) return -1;
        parent = p.parent_id;
        name = p.name;
    }
    // A local fork that is never put into the volume's list, and its name stays empty.
    // write_file_record therefore cannot be used on it; the key kept in the record buffer below
    // serves instead.
    hfs_fork fork;
    fork.volume = vol;
    fork.parent_id = parent;
    // The next id is used but not yet taken, so a name that exists already uses up no id.
    fork.record = new_file_record(*vol, info.file_type, info.file_creator, vol->mdb.next_catalog_id);
    // The record goes into the catalog as it will end when both forks land where the image
    // puts them, and is written again below only if it ends otherwise.
    hfs::file_record expected = fork.record;
    apply_file_info(clock_, expected, info);
    expect_fork(*vol, info.data_size, data_start, expected.filLgLen, expected.filPyLen, expected.filExtRec);
    expect_fork(*vol, info.rsrc_size, resource_start, expected.filRLgLen, expected.filRPyLen,
                expected.filRExtRec);
    uint8_t record[HFS_CATALOG_KEY_MAX + sizeof expected];
    const size_t key = hfs_put_catalog_key(record, parent, name);
    std::memcpy(record + key, &expected, sizeof expected);
    const int inserted = btree_insert_new(*vol, vol->catalog, {record, key + sizeof expected});
    if (inserted == 1) return fail(nullptr, EEXIST);
    vol->mdb.next_catalog_id++;
    if (inserted < 0) return -1;
    vol->mdb.file_count++;
    if (parent == hfs::ROOT_FOLDER_ID) vol->mdb.root_files++;
    vol->flags |= HFS_VOL_MDB_DIRTY;
    if (count_in_parent(*vol, parent) < 0) return -1;

    // fork_open, then each fork reserved (fork_reserve writes the record: one write), the
    // resource fork selected (the data fork's record written), the information set, and the
    // close (a write, and one more when it places a fork).
    failed = hfs_file_step::close;
    // Reads the fork from fork.record, which is still without extents, and not from the expected
    // one; otherwise the reservation would start with blocks that were never allocated.
    if (load_space(*vol, fork) < 0) return -1;
    if (info.data_size > 0) {
        if (reserve_space(*vol, fork, info.data_size) < 0) return -1;
        vol->note_writes(1);
    }
    if (info.rsrc_size > 0) {
        // The data fork's lengths and extents must be in the record before the space is loaded
        // again for the resource fork, which overwrites them in memory.
        if (trim_fork(*vol, fork) < 0) return -1;
        vol->note_writes(1);
        fork.resource = true;
        if (load_space(*vol, fork) < 0 || reserve_space(*vol, fork, info.rsrc_size) < 0) return -1;
        vol->note_writes(1);
    }
    apply_file_info(clock_, fork.record, info);
    if (trim_fork(*vol, fork) < 0) return -1;
    const uint32_t base = vol->area->partition_blocks + vol->mdb.first_allocation_block;
    const uint32_t lpa = vol->blocks_per_allocation_block;
    // Placed after the trim, which has just written the allocated extents into the record; in the
    // other order it would overwrite the image position.
    if (data_start != 0) fork.record.filExtRec.extents[0].xdrStABN.set((data_start - base) / lpa);
    if (resource_start != 0) fork.record.filRExtRec.extents[0].xdrStABN.set((resource_start - base) / lpa);
    vol->note_writes(data_start != 0 || resource_start != 0 ? 2 : 1);
    // Equal when each fork ended in one extent at the expected place, and then the inserted record
    // is already right. A fork that was allocated in two extents, for example, differs and is
    // written again.
    if (std::memcmp(&fork.record, &expected, sizeof expected) == 0) return 0;
    std::memcpy(record + key, &fork.record, sizeof fork.record);
    // That write is already in the total noted above, so the replacement must not add to it.
    const uint32_t writes = vol->mdb.write_count;
    int rc = btree_replace(*vol, vol->catalog, {record, key + sizeof fork.record});
    vol->mdb.write_count = writes;
    return rc;
}

int hfs_library::entry_stat(hfs_volume* vol, std::string_view path, mac_info& out) {
    if (!(vol = resolve_volume(vol))) return -1;
    // Entries still held back would otherwise be missing from a folder's valence and date.
    if (vol->settle_counts() < 0) return -1;
    hfs_path p;
    if (hfs_path::resolve(*this, vol, path, p) < 0) return -1;
    if (!p.exists) return fail(nullptr, ENOENT);
    out = mac_info{};
    // Taken from the stored key and not from the path, because names match without regard to case:
    // asking for "readme" returns "ReadMe" if the catalog has it so.
    std::string_view name = hfs_catalog_key_name(p.record.data());
    std::memcpy(out.hfs_name, name.data(), name.size());
    out.parent_id = p.parent_id;
    if (p.type() == hfs::RECORD_DIRECTORY) {
        hfs::directory_record d;
        std::memcpy(&d, p.data(), sizeof d);
        out.library_flags = MAC_INFO_DIRECTORY;
        out.node_id = d.dirDirID.get();
        out.created = from_mac(clock_, d.dirCrDat.get());
        out.modified = from_mac(clock_, d.dirMdDat.get());
        out.backed_up = from_mac(clock_, d.dirBkDat.get());
        out.finder_flags = uint16_t(d.dirUsrInfo.frFlags.get());
        out.icon_v = int16_t(d.dirUsrInfo.frLocation.v.get());
        out.icon_h = int16_t(d.dirUsrInfo.frLocation.h.get());
        out.valence = uint16_t(d.dirVal.get());
        out.window_rect[0] = int16_t(d.dirUsrInfo.frRect.top.get());
        out.window_rect[1] = int16_t(d.dirUsrInfo.frRect.left.get());
        out.window_rect[2] = int16_t(d.dirUsrInfo.frRect.bottom.get());
        out.window_rect[3] = int16_t(d.dirUsrInfo.frRect.right.get());
        out.view = uint16_t(d.dirUsrInfo.frView.get());
        out.scroll_v = int16_t(d.dirFndrInfo.frScroll.v.get());
        out.scroll_h = int16_t(d.dirFndrInfo.frScroll.h.get());
    } else {
        hfs::file_record f;
        std::memcpy(&f, p.data(), sizeof f);
        out.library_flags = (f.filFlags & hfs::FILE_FLAG_LOCKED) ? MAC_INFO_LOCKED : 0;
        out.node_id = f.filFlNum.get();
        out.created = from_mac(clock_, f.filCrDat.get());
        out.modified = from_mac(clock_, f.filMdDat.get());
        out.backed_up = from_mac(clock_, f.filBkDat.get());
        out.finder_flags = uint16_t(f.filUsrWds.fdFlags.get());
        out.icon_v = int16_t(f.filUsrWds.fdLocation.v.get());
        out.icon_h = int16_t(f.filUsrWds.fdLocation.h.get());
        out.data_size = f.filLgLen.get();
        out.rsrc_size = f.filRLgLen.get();
        std::memcpy(out.file_type, f.filUsrWds.fdType, 4);
        std::memcpy(out.file_creator, f.filUsrWds.fdCreator, 4);
    }
    return 0;
}

int hfs_library::entry_set_info(hfs_volume* vol, std::string_view path, const mac_info& info) {
    if (!(vol = resolve_volume(vol))) return -1;
    // Must come before the record is read. Settling later would replace the modification date set
    // here with the current time, and writing back an older copy would lose the added valence.
    if (vol->settle_counts() < 0) return -1;
    hfs_path p;
    if (hfs_path::resolve(*this, vol, path, p) < 0) return -1;
    if (!p.exists) return fail(nullptr, ENOENT);
    if (vol->flags & HFS_VOL_READ_ONLY) return fail(nullptr, EROFS);
    // Points into the record just found, so the edited data goes back under the same key and with
    // the same length.
    uint8_t* data = p.record.data() + hfs_key_bytes(p.record.data());
    if (p.type() == hfs::RECORD_DIRECTORY) {
        hfs::directory_record d;
        std::memcpy(&d, data, sizeof d);
        apply_dir_info(clock_, d, info);
        std::memcpy(data, &d, sizeof d);
    } else {
        hfs::file_record f;
        std::memcpy(&f, data, sizeof f);
        apply_file_info(clock_, f, info);
        std::memcpy(data, &f, sizeof f);
    }
    return btree_replace(*vol, vol->catalog, p.record);
}

// The volume owns the returned fork, and the pointer is valid until fork_close_at. The fork works
// on its own copy of the file record, which reaches the catalog when it is flushed.
hfs_fork* hfs_library::fork_open(hfs_volume* vol, std::string_view path) {
    if (!(vol = resolve_volume(vol))) return nullptr;
    hfs_path p;
    if (hfs_path::resolve(*this, vol, path, p) < 0) return nullptr;
    if (!p.exists) return fail(nullptr, ENOENT), nullptr;
    if (p.type() != hfs::RECORD_FILE) return fail(nullptr, EISDIR), nullptr;
    auto fork = std::make_unique<hfs_fork>();
    fork->volume = vol;
    fork->parent_id = p.parent_id;
    fork->name = p.name;
    std::memcpy(&fork->record, p.data(), sizeof fork->record);
    if (load_space(*vol, *fork) < 0) return nullptr;
    vol->forks.push_back(std::move(fork));
    return vol->forks.back().get();
}

int hfs_library::fork_select_resource(hfs_fork* fork) {
    if (!fork->resource) {
        // The data fork is flushed first because load_space replaces the lengths and extents in
        // memory; what had not reached the record would be lost. On a read-only volume there is
        // nothing to write.
        if (!(fork->volume->flags & HFS_VOL_READ_ONLY) && flush_fork(*fork->volume, *fork) < 0) return -1;
        fork->resource = true;
    }
    return load_space(*fork->volume, *fork);
}

// A caller takes this value before writing a fork and hands it to fork_reserve as saved_start.
uint16_t hfs_library::fork_allocation_start(hfs_fork* fork) {
    return fork->volume->mdb.allocation_search_start;
}

int32_t hfs_library::fork_write(hfs_fork* fork, const void* bytes, uint32_t count) {
    hfs_volume& vol = *fork->volume;
    if (vol.flags & HFS_VOL_READ_ONLY) return fail(nullptr, EROFS);
    hfs_fork_space& s = fork->space;
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    for (uint32_t left = count; left > 0;) {
        uint32_t b = fork->position / hfs::BLOCK_SIZE, at = fork->position % hfs::BLOCK_SIZE;
        // Goes no further than the end of the current block: 100 bytes at position 500 are written
        // as 12 and then 88.
        uint32_t n = std::min(hfs::BLOCK_SIZE - at, left);
        // One clump may not be enough, so growth repeats until the piece fits. The sum is made in
        // 64 bits so that a position near 4 GB does not wrap round and pass the test.
        while (uint64_t(fork->position) + n > s.physical) {
            if (btree_extend(vol, vol.catalog, 1) < 0 || grow_file_fork(vol, s) < 0) return -1;
        }
        // Only bytes the fork already holds need reading; the rest of a new block is zero.
        if (!(at == 0 && n == hfs::BLOCK_SIZE) && b * hfs::BLOCK_SIZE < s.logical) {
            // A partial write into a block that holds earlier data reads it first, so the bytes
            // around the new ones survive.
            uint8_t block[hfs::BLOCK_SIZE] = {};
            if (vol.read_fork_block(s, b, block) < 0) return -1;
            std::memcpy(block + at, in, n);
            if (vol.write_fork_block(s, b, block) < 0) return -1;
        } else {
            // Most blocks are file data, which lies in the image: nothing to copy.
            uint8_t* target = nullptr;
            if (vol.prepare_fork_write(s, b, target) < 0) return -1;
            if (target) {
                std::memset(target, 0, hfs::BLOCK_SIZE);
                std::memcpy(target + at, in, n);
            }
        }
        in += n;
        left -= n;
        fork->position += n;
        // Overwriting inside the fork leaves its length alone; only writing past the end raises
        // it.
        s.logical = std::max(s.logical, fork->position);
    }
    fork->record.filMdDat.set(vol.mac_now());
    return int32_t(count);
}

int hfs_library::fork_reserve(hfs_fork* fork, uint16_t saved_start, uint32_t size) {
    hfs_volume& vol = *fork->volume;
    if (flush_fork(vol, *fork) < 0) return -1;
    // Overrides where growth left the search: the next fork is looked for right after the bytes
    // reserved, counted in whole allocation blocks from saved_start.
    vol.mdb.allocation_search_start = uint16_t(saved_start + ceil_div(size, vol.mdb.allocation_block_size));
    vol.flags |= HFS_VOL_MDB_DIRTY;
    return 0;
}

// Changes just the fork's copy of the record; the catalog gets it with the next flush, at the
// latest when the fork is closed.
int hfs_library::fork_set_info(hfs_fork* fork, const mac_info& info) {
    if (fork->volume->flags & HFS_VOL_READ_ONLY) return fail(nullptr, EROFS);
    apply_file_info(clock_, fork->record, info);
    return 0;
}

// Closes a fork and, for a start other than 0, records where the file's data lies in the image
// instead of where it was allocated. The fork is destroyed on failure too, so the pointer must not
// be used again.
int hfs_library::fork_close_at(hfs_fork* fork, uint32_t data_start, uint32_t resource_start) {
    hfs_volume& vol = *fork->volume;
    int rc = 0;
    if (!(vol.flags & HFS_VOL_READ_ONLY)) {
        // Comes before the placement because trimming writes the allocated extents into the record
        // and would undo it. This is also why a placed fork's record is written a second time
        // below.
        rc = flush_fork(vol, *fork);
        // Image-relative 512-byte blocks to allocation blocks of the volume.
        uint32_t base = vol.area->partition_blocks + vol.mdb.first_allocation_block;
        uint32_t lpa = vol.blocks_per_allocation_block;
        if (rc == 0 && data_start != 0)
            fork->record.filExtRec.extents[0].xdrStABN.set((data_start - base) / lpa);
        if (rc == 0 && resource_start != 0)
            fork->record.filRExtRec.extents[0].xdrStABN.set((resource_start - base) / lpa);
        if (rc == 0 && (data_start != 0 || resource_start != 0)) rc = write_file_record(vol, *fork);
    }
    vol.forks.remove_if([fork](const std::unique_ptr<hfs_fork>& f) { return f.get() == fork; });
    return rc;
}

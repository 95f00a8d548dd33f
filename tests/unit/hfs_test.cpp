// The HFS library: geometry and refusals of formatting, the name order and keys,
// B*-tree insertion and splits, fork allocation, the final unmount, and the
// invariants every tree keeps after many random inserts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "apple/hfs/records.h"
#include "apple/hfs/volume.h"

namespace {

// A fixed time in place of the system clock makes dates predictable: a file created without a date
// of its own must read back exactly test_clock.now, and two volumes that get the same calls can be
// compared byte for byte.
constexpr hfs_clock test_clock{1700000000, 3600};

// The defaults give a catalog of 64 clumps of 8192 bytes, 512 KiB or 1024 nodes of 512 bytes. Some
// tests set fields by name, but the alignment test fills them by position, so the order of the
// fields must stay as it is.
struct geometry {
    uint32_t volume_blocks = 4000;
    uint32_t allocation_block_size = 512;
    uint32_t extents_clump = 8192;
    uint32_t catalog_multiplier = 64;
    uint32_t partition_blocks = 0;
};

hfs_image_area make_area(const geometry& g) {
    hfs_image_area area;
    area.volume_blocks = g.volume_blocks;
    area.allocation_block_size = g.allocation_block_size;
    area.extents_clump_size = g.extents_clump;
    area.catalog_clump_multiplier = g.catalog_multiplier;
    area.partition_blocks = g.partition_blocks;
    return area;
}

// A formatted and mounted volume.
struct test_volume {
    // The volume belongs to the library object and works on the memory in area, so both live here
    // beside the pointer. Members are built in the order of declaration, so lib and area exist
    // before the constructor body formats and mounts.
    hfs_library lib{test_clock};
    hfs_image_area area;
    hfs_volume* vol = nullptr;
    explicit test_volume(const geometry& g = {}) : area(make_area(g)) {
        // The ASSERT macros return from the enclosing function, which a constructor does not
        // allow, so these checks are EXPECT: after a failed mount vol stays null and the test
        // still runs on. A null error message must not be streamed, hence the fallback to an empty
        // string.
        EXPECT_EQ(lib.volume_format(area, 0, "Test"), 0) << (lib.error_message() ? lib.error_message() : "");
        vol = lib.volume_mount(area, 0, false);
        EXPECT_NE(vol, nullptr);
    }
};

// Views the Master Directory Block in place, two 512-byte blocks into the partition: with
// partition_blocks 16 it starts at byte 18 * 512 = 9216 of the header area. The reference points
// into the vector, so it holds only as long as header_area keeps its buffer.
const hfs::master_directory_block& mdb_of(const hfs_image_area& area) {
    return *reinterpret_cast<const hfs::master_directory_block*>(area.header_area.data() +
                                                                 (area.partition_blocks + 2) * 512);
}

// Builds a leaf record from a real key and filler bytes, since these tests compare keys and
// lengths and never read the data. The name "a" gives an 8-byte key, so 2 data bytes make a record
// of 10 bytes.
std::vector<uint8_t> catalog_record(uint32_t parent, const std::string& name, size_t data_bytes) {
    std::vector<uint8_t> rec = hfs_catalog_key(parent, name);
    rec.resize(rec.size() + data_bytes, 0x5A);
    return rec;
}

// Reads the big-endian node number that follows the key of an index record. Only valid for index
// nodes: in a leaf the same four bytes are file, folder or thread data.
uint32_t child_pointer(const hfs_node& node, int i) {
    const uint8_t* r = node.record(i);
    const uint8_t* p = r + hfs_key_bytes(r);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Walks the whole tree and checks what every B*-tree must keep: keys in order in each
// node and across each level, sibling links, index keys equal to their child's first key,
// heights, the leaf count, and map bits set exactly for the nodes in use.
void check_tree(hfs_volume& vol, hfs_btree& tree) {
    const hfs_btree_header& h = tree.header;
    // Starts with the nodes that no walk from the root reaches: the header node 0 and the map
    // nodes. The walk adds each node it visits, and at the end this set must match the map
    // exactly.
    std::set<uint32_t> in_use = {0};
    in_use.insert(tree.map_nodes.begin(), tree.map_nodes.end());
    // An empty tree has no root and no levels. The map check below still runs for it, with only
    // the header and map nodes expected in use.
    if (h.root == 0) {
        ASSERT_EQ(h.depth, 0);
    } else {
        // The walk goes level by level, not depth first, because the sibling links and the key
        // order run across a whole level. The children collected in next, from left to right, are
        // the order in which the next level must be linked.
        std::vector<uint32_t> level = {h.root};
        uint32_t leaves = 0;
        for (int height = h.depth; height >= 1; --height) {
            std::vector<uint32_t> next;
            // Declared outside the loop over nodes, so the last key of one node is compared with
            // the first key of its right sibling. It is a copy because node is a new object on
            // each turn and its records go away with it.
            std::vector<uint8_t> previous_key;
            for (size_t k = 0; k < level.size(); ++k) {
                hfs_node node;
                ASSERT_EQ(btree_read_node(vol, tree, level[k], node), 0);
                // The insert fails for a node seen before, which catches two parents sharing a
                // child, a loop back up the tree, and a tree node that is also the header or a map
                // node.
                ASSERT_TRUE(in_use.insert(level[k]).second) << "node " << level[k] << " reached twice";
                ASSERT_EQ(node.type, height == 1 ? hfs::NODE_LEAF : hfs::NODE_INDEX);
                ASSERT_EQ(node.height, height);
                ASSERT_GT(node.records, 0);
                ASSERT_EQ(node.backward, k == 0 ? 0 : level[k - 1]) << "backward link of " << level[k];
                ASSERT_EQ(node.forward, k + 1 < level.size() ? level[k + 1] : 0)
                    << "forward link of " << level[k];
                // The offset table grows down from the end of the 512-byte node with one 2-byte
                // entry for each record and one for the free space. With 35 records it starts at
                // 512 - 2 * 36 = 440, and the record bytes must end at or before that.
                ASSERT_LE(node.offsets[node.records], 510 - 2 * node.records);
                for (int i = 0; i < node.records; ++i) {
                    const uint8_t* key = node.record(i);
                    if (!previous_key.empty()) {
                        // Strictly less, so two equal keys in a level fail as well as two in the
                        // wrong order.
                        ASSERT_LT(tree.compare(previous_key.data(), key), 0);
                    }
                    previous_key.assign(key, key + hfs_key_bytes(key));
                    if (height > 1) {
                        // Catalog index keys are padded to the full length of 37, whatever the
                        // name: 1 length byte, 37 key bytes and a 4-byte node number make 42.
                        if (tree.catalog) {
                            ASSERT_EQ(node.record_length(i), 42);
                        }
                        uint32_t child = child_pointer(node, i);
                        hfs_node c;
                        ASSERT_EQ(btree_read_node(vol, tree, child, c), 0);
                        // Compared through the tree's own order and not byte by byte, because the
                        // index key is padded and the child's first key is not. An insert in front
                        // of a node's first record must therefore update the keys above it.
                        ASSERT_EQ(tree.compare(key, c.record(0)), 0) << "index key of child " << child;
                        next.push_back(child);
                    } else {
                        ++leaves;
                    }
                }
            }
            if (height == 1) {
                ASSERT_EQ(h.first_leaf, level.front());
                ASSERT_EQ(h.last_leaf, level.back());
            }
            level = next;
        }
        ASSERT_EQ(leaves, h.leaf_records);
    }
    uint32_t set_bits = 0;
    for (uint32_t n = 0; n < h.total_nodes; ++n) {
        // The highest bit of a byte stands for the lowest node: node 0 is 0x80 of byte 0, node 10
        // is 0x20 of byte 1.
        bool bit = tree.map[n / 8] & (0x80 >> (n % 8));
        // Tested in both directions: a set bit without a node in the tree is a lost node, and a
        // clear bit for a node in use would let the next allocation overwrite it.
        ASSERT_EQ(bit, in_use.count(n) == 1) << "map bit of node " << n;
        set_bits += bit;
    }
    ASSERT_EQ(h.total_nodes - set_bits, h.free_nodes);
}

TEST(HfsFormat, RefusesWhatCannotBeAVolume) {
    // The rows sit on both sides of each limit. 1600 blocks of 512 bytes are exactly 819200 bytes,
    // or 800K, and 1599 are one block short; the two long names have 27 and 28 characters.
    struct row {
        uint32_t blocks;
        const char* name;
        int rc;
        const char* message;
    } rows[] = {
        {1599, "Vol", -1, "volume size must be >= 800K"},
        {1600, "Vol", 0, nullptr},
        {1600, "Vol:ume", -1, "volume name may not contain colons"},
        {1600, "", -1, "volume name must be 1-27 chars"},
        {1600, "abcdefghijklmnopqrstuvwxyz0", 0, nullptr},
        {1600, "abcdefghijklmnopqrstuvwxyz01", -1, "volume name must be 1-27 chars"},
    };
    for (const row& r : rows) {
        // A new library for each row, so an error left by one row cannot satisfy the next.
        hfs_library lib(test_clock);
        geometry g;
        g.volume_blocks = r.blocks;
        hfs_image_area area = make_area(g);
        EXPECT_EQ(lib.volume_format(area, 0, r.name), r.rc) << r.blocks << " " << r.name;
        if (r.message) {
            EXPECT_STREQ(lib.error_message(), r.message);
            EXPECT_EQ(lib.error_code(), EINVAL);
        }
    }
}

TEST(HfsFormat, AlignsTheFirstAllocationBlockToTheImage) {
    struct row {
        uint32_t partition_blocks, volume_blocks, allocation_block_size, first_allocation_block;
    } rows[] = {
        {16, 40000, 2048, 8},  // 3 bitmap blocks: 22 rounded up to 24, less 16
        {0, 40000, 2048, 8},   // 6 rounded up to 8
        {16, 1600, 2048, 4},   // 20, less 16
        {0, 1600, 512, 4},     // one bitmap block after blocks 0 to 2
    };
    for (const row& r : rows) {
        hfs_library lib(test_clock);
        // Filled by position: the extents clump is four allocation blocks and the catalog takes
        // two such clumps, so the tree sizes follow the allocation block size of the row.
        geometry g{r.volume_blocks, r.allocation_block_size, 4 * r.allocation_block_size, 2,
                   r.partition_blocks};
        hfs_image_area area = make_area(g);
        ASSERT_EQ(lib.volume_format(area, 0, "Vol"), 0);
        EXPECT_EQ(area.first_allocation_block, r.first_allocation_block) << r.volume_blocks;
        // The header area runs from the start of the image to the first allocation block. In the
        // first row that is (16 + 8) * 512 = 12288 bytes.
        EXPECT_EQ(area.header_area.size(), (r.partition_blocks + r.first_allocation_block) * 512);
        const auto& m = mdb_of(area);
        EXPECT_EQ(m.drSigWord.get(), hfs::MDB_SIGNATURE);
        EXPECT_EQ(m.drAlBlSt.get(), r.first_allocation_block);
        // One allocation block fewer than the size would give: 40000 image blocks in units of 4
        // are 10000, less 1 is 9999; 1600 in units of 1 give 1599.
        EXPECT_EQ(m.drNmAlBlks.get(), r.volume_blocks / (r.allocation_block_size / 512) - 1);
        EXPECT_EQ(m.drAtrb.get(), hfs::VOL_ATTR_UNMOUNTED);
        EXPECT_EQ(m.drNxtCNID.get(), hfs::FIRST_USER_ID);
        EXPECT_EQ(m.drDirCnt.get(), 0u);
        // The trees lie at the start of the tree area: extents first, then the catalog.
        EXPECT_EQ(m.drXTExtRec.extents[0].xdrStABN.get(), 0u);
        // The extents tree starts at 0, so its length in allocation blocks is also the number of
        // the block right behind it, where the catalog begins.
        EXPECT_EQ(m.drCTExtRec.extents[0].xdrStABN.get(), m.drXTExtRec.extents[0].xdrNumABlks.get());
        EXPECT_EQ(area.area_blocks * 512, area.tree_area.size());
    }
}

TEST(HfsNames, OrderIgnoresCaseButKeepsAccentsApart) {
    struct row {
        const char* a;
        const char* b;
        int sign;
    } rows[] = {
        {"abc", "ABC", 0},   {"ab", "abc", -1},    {"abc", "abd", -1},
        {"Z", "a", 1},       {"\x8e", "\x83", 0},   // é, É
        {"e", "\x8e", -1},   {"\x87", "\xe7", -1},  // á before Á: the table keeps them apart
        {"\x8a", "\x80", 0}, {"", "a", -1},        {"a", "", 1},
    };
    for (const row& r : rows) {
        int c = hfs_compare_names(r.a, r.b);
        // Only the sign of the comparison counts, so it is reduced to -1, 0 or 1 before it is
        // checked against the row.
        EXPECT_EQ((c > 0) - (c < 0), r.sign) << r.a << " / " << r.b;
    }
}

TEST(HfsNames, CatalogKeysAreEvenAndCappedAt31Bytes) {
    // The length byte does not count itself. Length, a reserved byte, the parent's four bytes and
    // the name's length take 7 bytes, and the sum is padded to an even size: "ab" gives 9, padded
    // to 10, stored as 9; "abc" gives 10 and is also stored as 9. A name of 32 bytes is not cut
    // but dropped, which leaves the key of an empty name.
    struct row {
        std::string name;
        uint8_t key_length;
    } rows[] = {
        {"", 7}, {"a", 7}, {"ab", 9}, {"abc", 9}, {std::string(31, 'x'), 37}, {std::string(32, 'x'), 7}};
    for (const row& r : rows) {
        std::vector<uint8_t> key = hfs_catalog_key(0x01020304, r.name);
        EXPECT_EQ(key[0], r.key_length) << r.name.size();
        EXPECT_EQ(key.size() % 2, 0u);
        EXPECT_EQ(hfs_catalog_key_parent(key.data()), 0x01020304u);
        EXPECT_EQ(hfs_catalog_key_name(key.data()), r.name.size() > 31 ? "" : r.name);
    }
    EXPECT_EQ(hfs_extents_key(hfs::FORK_RESOURCE, 20, 7)[0], 7);
    // The file number decides first: file 20 sorts before file 21 although its fork and start
    // block are both higher.
    EXPECT_LT(hfs_compare_extents_keys(hfs_extents_key(0xFF, 20, 9).data(), hfs_extents_key(0, 21, 0).data()),
              0);
    // Within one file the fork decides before the start block, so block 9 of the data fork sorts
    // before block 0 of the resource fork.
    EXPECT_LT(hfs_compare_extents_keys(hfs_extents_key(0, 20, 9).data(), hfs_extents_key(0xFF, 20, 0).data()),
              0);
}

TEST(HfsBtree, TheThirtySixthRecordSplitsTheLeafIntoAnIndexRootOfTwo) {
    test_volume t;
    hfs_btree& tree = t.vol->catalog;
    // Empties the mounted catalog by hand so that the record count starts at zero. Header, map,
    // free count and clear_from describe one state and must change together: only node 0 is in
    // use, its bit is 0x80 of the first map byte, and node 1 is the first free one. The 1024 nodes
    // of the default catalog need no map nodes, so there are no others to keep marked.
    tree.header = hfs_btree_header{0, 0, 0, 0, 0, 512, 37, tree.header.total_nodes, tree.header.free_nodes};
    std::fill(tree.map.begin() + 1, tree.map.end(), 0);
    tree.map[0] = 0x80;
    tree.header.free_nodes = tree.header.total_nodes - 1;
    tree.clear_from = 1;
    const std::string names = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXY";  // 35 one-byte names, all different
    // The names are added in rising order, and up to the 35th record the root must stay a single
    // leaf.
    for (int i = 0; i < 35; ++i) {
        ASSERT_EQ(btree_insert(*t.vol, tree, catalog_record(100, names.substr(i, 1), 2)), 0);
        ASSERT_EQ(tree.header.depth, 1);
    }
    hfs_node root;
    ASSERT_EQ(btree_read_node(*t.vol, tree, tree.header.root, root), 0);
    ASSERT_EQ(root.records, 35);
    // The next record needs 14 bytes: a 10-byte key for "zz", 2 data bytes and a 2-byte offset.
    // More than that is free, so the split that follows can only come from the limit on records.
    ASSERT_GT(root.free_space(), 14);  // room in bytes, none in records
    ASSERT_EQ(btree_insert(*t.vol, tree, catalog_record(100, "zz", 2)), 0);
    EXPECT_EQ(tree.header.depth, 2);
    ASSERT_EQ(btree_read_node(*t.vol, tree, tree.header.root, root), 0);
    EXPECT_EQ(root.type, hfs::NODE_INDEX);
    EXPECT_EQ(root.height, 2);
    ASSERT_EQ(root.records, 2);
    EXPECT_EQ(root.record_length(0), 42);
    EXPECT_EQ(root.record_length(1), 42);
    EXPECT_EQ(root.record(0)[0], 37);
    check_tree(*t.vol, tree);

    // A key that is there already is refused and changes nothing.
    std::vector<uint8_t> before = t.area.tree_area;
    // The header of the open tree is an object of its own beside the area's bytes, so an unchanged
    // tree area does not prove an unchanged header. Both are saved and compared.
    hfs_btree_header header = tree.header;
    EXPECT_EQ(btree_insert(*t.vol, tree, catalog_record(100, "a", 2)), -1);  // "A" under the name order
    EXPECT_STREQ(t.lib.error_message(), "b*-tree record already exists");
    EXPECT_EQ(t.lib.error_code(), EIO);
    EXPECT_EQ(t.area.tree_area, before);
    EXPECT_EQ(tree.header.leaf_records, header.leaf_records);
    EXPECT_EQ(tree.header.free_nodes, header.free_nodes);
}

TEST(HfsBtree, KeepsItsInvariantsThroughManyRandomInserts) {
    geometry g;
    g.volume_blocks = 20000;
    g.catalog_multiplier = 256;  // 2 MiB of catalog: past 2048 nodes, so map nodes are made too
    test_volume t(g);
    // The standard fixes the output of mt19937 for a given seed, and the code takes plain
    // remainders instead of library distributions, so the sequence is the same on each platform
    // and a failing step number can be reproduced.
    std::mt19937 rng(16);
    std::set<std::pair<uint32_t, std::string>> seen;
    hfs_btree& tree = t.vol->catalog;
    // Counts on from the records that formatting made. The random names cannot hit those: they are
    // never empty and hold no "t", so none equals the name "Test".
    uint32_t records = tree.header.leaf_records;
    for (int i = 0; i < 2500; ++i) {
        uint32_t parent = rng() % 40;  // 0 sorts below the root folder's records: new first keys
        std::string name(1 + rng() % 31, ' ');
        // Few letters, in both cases and with accents, make names that differ in bytes but are the
        // same key. Short names then repeat often enough to test the refusal of duplicates.
        for (char& c : name) c = char("aAbBcCeE\x8e\x83\x87\xe7xyz0123"[rng() % 16]);
        // Names equal under the name order are the same key: count the first only.
        std::string folded;
        for (unsigned char c : name) folded += char(hfs_name_order[c]);
        bool fresh = seen.insert({parent, folded}).second;
        // Two record sizes make leaves fill up by bytes at differing counts, unlike the small
        // records of the split test, which run into the limit on records.
        size_t data = (rng() % 2) ? sizeof(hfs::file_record) : sizeof(hfs::thread_record);
        int rc = btree_insert(*t.vol, tree, catalog_record(parent, name, data));
        // The set of folded names is the model: the tree must accept exactly the keys that are new
        // to it, and its leaf count must rise only for those.
        ASSERT_EQ(rc, fresh ? 0 : -1) << i;
        records += fresh;
        ASSERT_EQ(tree.header.leaf_records, records);
        // A check walks the whole tree, so it runs after every 50th insert and then after each of
        // the last 99, when the tree is largest and has the most levels to keep in step.
        if (i % 50 == 0 || i > 2400) check_tree(*t.vol, tree);
    }
    check_tree(*t.vol, tree);
    EXPECT_GE(tree.header.depth, 3);
    EXPECT_FALSE(tree.map_nodes.empty());
}

TEST(HfsCatalog, AnExistingNameReturnsCode17AndChangesNothing) {
    test_volume t;
    ASSERT_EQ(t.lib.file_create(t.vol, "Read Me", "TEXT", "ttxt"), 0);
    ASSERT_EQ(t.lib.folder_create(t.vol, "Folder"), 0);
    // Copies of the bytes and of the values held in memory, taken after the two successful
    // creations. After nine refused calls all of them must still be equal.
    std::vector<uint8_t> trees = t.area.tree_area, header = t.area.header_area;
    hfs_mdb mdb = t.vol->mdb;
    uint32_t leaf_records = t.vol->catalog.header.leaf_records;
    // Files and folders share one set of names in a folder: a file may not take the name of the
    // folder, nor a folder that of the file, in whatever case it is written.
    for (const char* name : {"READ ME", "read me", "folder"}) {
        EXPECT_EQ(t.lib.file_create(t.vol, name, "TEXT", "ttxt"), -1) << name;
        EXPECT_EQ(t.lib.error_code(), EEXIST);
        EXPECT_EQ(t.lib.folder_create(t.vol, name), -1) << name;
        EXPECT_EQ(t.lib.error_code(), EEXIST);
        mac_info m;
        m.data_size = 5000;
        // Preset to the last step, so the check for create shows that the call itself reported
        // where it failed.
        hfs_file_step failed = hfs_file_step::close;
        EXPECT_EQ(t.lib.file_create_reserved(t.vol, name, m, 3000, 0, failed), -1) << name;
        EXPECT_EQ(t.lib.error_code(), EEXIST);
        EXPECT_EQ(failed, hfs_file_step::create);
    }
    EXPECT_EQ(t.area.tree_area, trees);
    EXPECT_EQ(t.vol->mdb.write_count, mdb.write_count);
    EXPECT_EQ(t.vol->mdb.free_blocks, mdb.free_blocks);
    EXPECT_EQ(t.area.header_area, header);
    // A refused creation must not use up a catalog ID either.
    EXPECT_EQ(t.vol->mdb.next_catalog_id, mdb.next_catalog_id);
    EXPECT_EQ(t.vol->mdb.file_count, mdb.file_count);
    EXPECT_EQ(t.vol->catalog.header.leaf_records, leaf_records);
    mac_info root;
    ASSERT_EQ(t.lib.entry_stat(t.vol, "Test:", root), 0);
    EXPECT_EQ(root.valence, 2);
}

TEST(HfsCatalog, PathsFolderCountsAndFinderInformation) {
    test_volume t;
    ASSERT_EQ(t.lib.folder_create(t.vol, "A"), 0);
    ASSERT_EQ(t.lib.folder_create(t.vol, ":A:B"), 0);
    ASSERT_EQ(t.lib.cwd_enter(t.vol, ":A:B"), 0);
    ASSERT_EQ(t.lib.file_create(t.vol, "f", "APPL", "CARO"), 0);
    mac_info info;
    ASSERT_EQ(t.lib.entry_stat(t.vol, "Test:A:B:f", info), 0);
    // IDs are handed out in order of creation: A gets the first, B the next and f the third.
    EXPECT_EQ(info.node_id, hfs::FIRST_USER_ID + 2);
    EXPECT_STREQ(info.file_type, "APPL");
    EXPECT_STREQ(info.file_creator, "CARO");
    EXPECT_EQ(info.created, test_clock.now);            // the clock given, through Macintosh time and back
    ASSERT_EQ(t.lib.entry_stat(t.vol, "::", info), 0);  // the parent of the current folder
    EXPECT_STREQ(info.hfs_name, "A");
    EXPECT_EQ(info.library_flags, MAC_INFO_DIRECTORY);
    EXPECT_EQ(info.valence, 1);

    struct row {
        const char* path;
        int code;
        const char* message;
    } errors[] = {
        {"", ENOENT, "empty path"},
        {":f:x", ENOTDIR, "invalid pathname"},
        {"f:x", ENOENT, nullptr},  // "f" names a volume here
        {"missing:x", ENOENT, nullptr},
        {":nothere:x", ENOENT, nullptr},
        {"abcdefghijklmnopqrstuvwxyz0123456789", ENAMETOOLONG, nullptr},
    };
    for (const row& r : errors) {
        EXPECT_EQ(t.lib.entry_stat(t.vol, r.path, info), -1) << r.path;
        EXPECT_EQ(t.lib.error_code(), r.code) << r.path;
        if (r.message) {
            EXPECT_STREQ(t.lib.error_message(), r.message);
        }
    }

    hfs_fork* fork = t.lib.fork_open(t.vol, "f");
    ASSERT_NE(fork, nullptr);
    mac_info set;
    std::memcpy(set.file_type, "TEXT", 4);
    std::memcpy(set.file_creator, "R*ch", 4);
    set.finder_flags = 0x4100;
    // A negative position shows that the sign survives the way into the 16-bit record and back.
    set.icon_v = -5;
    set.icon_h = 40;
    set.library_flags = MAC_INFO_LOCKED;
    set.created = 1000000000;
    set.modified = 1100000000;
    // The information is set while the fork is open, and the checks read it back through the
    // catalog after the close. The two zeros leave the forks where the allocation put them.
    ASSERT_EQ(t.lib.fork_set_info(fork, set), 0);
    ASSERT_EQ(t.lib.fork_close_at(fork, 0, 0), 0);
    ASSERT_EQ(t.lib.entry_stat(t.vol, "f", info), 0);
    EXPECT_STREQ(info.file_creator, "R*ch");
    EXPECT_EQ(info.finder_flags, 0x4100);
    EXPECT_EQ(info.icon_v, -5);
    EXPECT_EQ(info.icon_h, 40);
    EXPECT_EQ(info.library_flags, MAC_INFO_LOCKED);
    EXPECT_EQ(info.created, 1000000000);
    EXPECT_EQ(info.modified, 1100000000);
    EXPECT_EQ(t.vol->mdb.file_count, 1u);
    EXPECT_EQ(t.vol->mdb.folder_count, 2u);  // the root is not counted
    // Counts only folders directly in the root: A, but not B inside it.
    EXPECT_EQ(t.vol->mdb.root_folders, 1);

    // ":" is the current folder itself: its Finder information is read and written through it.
    mac_info folder;
    ASSERT_EQ(t.lib.entry_stat(t.vol, ":", folder), 0);
    EXPECT_STREQ(folder.hfs_name, "B");
    // Changes fields in the information just read and writes the whole of it back, so the fields
    // not touched here keep their values.
    folder.finder_flags = 0x0400;
    folder.window_rect[2] = 300;
    folder.scroll_h = -7;
    ASSERT_EQ(t.lib.entry_set_info(t.vol, ":", folder), 0);
    ASSERT_EQ(t.lib.entry_stat(t.vol, "Test:A:B", info), 0);
    EXPECT_EQ(info.finder_flags, 0x0400);
    EXPECT_EQ(info.window_rect[2], 300);
    EXPECT_EQ(info.scroll_h, -7);
    EXPECT_EQ(info.valence, 1);
}

TEST(HfsCatalog, FolderCountsReachTheRecordsThatTheAreasHold) {
    // Entries made in turns in two folders, then the volume written out and read again.
    test_volume t;
    ASSERT_EQ(t.lib.folder_create(t.vol, "A"), 0);
    ASSERT_EQ(t.lib.cwd_enter(t.vol, ":A"), 0);
    const uint32_t a = t.lib.cwd_get(t.vol);
    for (int i = 0; i < 6; ++i) {
        // Steps 2 and 5 go to the root and 0, 1, 3 and 4 to A. A must then hold 4 entries, and the
        // root 3: two files and the folder A itself. The switching makes sure that a count kept
        // for one folder is not lost or given to the other.
        ASSERT_EQ(t.lib.cwd_set(t.vol, i % 3 == 2 ? hfs::ROOT_FOLDER_ID : a), 0);
        ASSERT_EQ(t.lib.file_create(t.vol, "f" + std::to_string(i), "TEXT", "ttxt"), 0);
    }
    ASSERT_EQ(t.lib.volume_unmount(t.vol, 0, false), 0);
    // Mounts the same area again, so the numbers below come from its bytes and not from what the
    // first mount held in memory.
    hfs_volume* again = t.lib.volume_mount(t.area, 0, true);
    ASSERT_NE(again, nullptr);
    mac_info info;
    ASSERT_EQ(t.lib.entry_stat(again, "Test:A", info), 0);
    EXPECT_EQ(info.valence, 4);
    EXPECT_EQ(info.modified, test_clock.now);
    ASSERT_EQ(t.lib.entry_stat(again, "Test:", info), 0);
    EXPECT_EQ(info.valence, 3);
}

TEST(HfsForks, ReservedBlocksBeyondTheAreasAreOnlyMarkedInUse) {
    test_volume t;
    ASSERT_EQ(t.lib.file_create(t.vol, "data", "TEXT", "ttxt"), 0);
    hfs_fork* fork = t.lib.fork_open(t.vol, "data");
    ASSERT_NE(fork, nullptr);
    const uint16_t start = 2000;  // far behind the tree area
    // Sends the next allocation to block 2000. The trees take 16 + 1024 = 1040 blocks from block
    // 0, so nothing written there can lie within the areas.
    t.vol->mdb.allocation_search_start = start;
    uint16_t free_before = t.vol->mdb.free_blocks;
    std::vector<uint8_t> bytes(3000, 0xAA);
    ASSERT_EQ(t.lib.fork_write(fork, bytes.data(), uint32_t(bytes.size())), 3000);
    // Gets the start from before the write and the real size, and gives back what the clump took
    // beyond it: 3000 bytes need 6 blocks of 512, so 2000 to 2005 stay in use and the next search
    // starts at 2006.
    ASSERT_EQ(t.lib.fork_reserve(fork, start, 3000), 0);
    const uint8_t run[16] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                             0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    // A run of 16 equal bytes is searched for, since a single 0xAA may well occur in a bitmap or a
    // record.
    for (const std::vector<uint8_t>* memory : {&t.area.tree_area, &t.area.header_area})
        EXPECT_EQ(std::search(memory->begin(), memory->end(), run, run + 16), memory->end());
    for (uint32_t b = start; b < start + 6u; ++b) EXPECT_TRUE(t.vol->in_use(b)) << b;
    EXPECT_FALSE(t.vol->in_use(start + 6));  // the clump's surplus went back
    EXPECT_EQ(t.vol->mdb.free_blocks, free_before - 6);
    EXPECT_EQ(t.vol->mdb.allocation_search_start, start + 6);
    ASSERT_EQ(t.lib.fork_close_at(fork, 8000, 0), 0);
    mac_info info;
    ASSERT_EQ(t.lib.entry_stat(t.vol, "data", info), 0);
    EXPECT_EQ(info.data_size, 3000u);
}

TEST(HfsForks, ACatalogThatNeedsASecondExtentFailsWithMinus9999) {
    geometry g;
    g.catalog_multiplier = 1;  // 16 nodes of catalog
    test_volume t(g);
    // A file's data right behind the catalog keeps the catalog's next clump apart from its first.
    ASSERT_EQ(t.lib.file_create(t.vol, "first", "TEXT", "ttxt"), 0);
    hfs_fork* fork = t.lib.fork_open(t.vol, "first");
    std::vector<uint8_t> bytes(512, 0);
    // This block has to be taken before the catalog fills up. If the space behind the catalog were
    // free, its first extent could simply grow and the error would not occur.
    ASSERT_EQ(t.lib.fork_write(fork, bytes.data(), 512), 512);
    ASSERT_EQ(t.lib.fork_close_at(fork, 0, 0), 0);
    int rc = 0;
    // Stops at the first failure and leaves its error code for the checks. Should no creation fail
    // within 200 files, rc stays 0 and the next line ends the test.
    for (int i = 0; i < 200 && rc == 0; ++i)
        rc = t.lib.file_create(t.vol, "file number " + std::to_string(i), "TEXT", "ttxt");
    ASSERT_EQ(rc, -1);
    EXPECT_EQ(t.lib.error_code(), HFS_CATALOG_OVERFLOW);
    EXPECT_STREQ(t.lib.error_message(), "Possible Catalog file overflow - please report error");
    // The second extent is really allocated and recorded; the error reports that it was needed.
    EXPECT_EQ(t.vol->catalog.file.extents.size(), 2u);
}

// A file made the way a hybrid build made it before it had file_create_reserved: created,
// opened, each fork reserved by writing its size in zeros, its information set, closed.
// 0, or -1 when the creation failed and -2 when a later step did.
int make_step_by_step(hfs_library& lib, hfs_volume* vol, const std::string& name, const mac_info& m,
                      uint32_t data_start, uint32_t rsrc_start) {
    if (lib.file_create(vol, name, m.file_type, m.file_creator) < 0) return -1;
    hfs_fork* fork = lib.fork_open(vol, name);
    if (!fork) return -2;
    // The start must be saved before the first write, because writing moves it, and fork_reserve
    // needs the old value to trim the fork to its size. The size is written in pieces of at most
    // 32768 bytes: 100000 takes three full ones and one of 1696.
    auto reserve = [&](uint32_t size) {
        static const uint8_t zeros[32768] = {};
        uint16_t saved = lib.fork_allocation_start(fork);
        for (uint32_t done = 0; done < size;) {
            uint32_t n = std::min<uint32_t>(sizeof zeros, size - done);
            if (lib.fork_write(fork, zeros, n) != int32_t(n)) return -1;
            done += n;
        }
        return lib.fork_reserve(fork, saved, size);
    };
    // An empty fork is skipped and gets no blocks. The data fork comes first, then the resource
    // fork is selected and reserved, so the order of the two in the allocation is fixed;
    // file_create_reserved must keep the same order.
    if (m.data_size > 0 && reserve(m.data_size) < 0) return -2;
    if (m.rsrc_size > 0 && (lib.fork_select_resource(fork) < 0 || reserve(m.rsrc_size) < 0)) return -2;
    if (lib.fork_set_info(fork, m) < 0 || lib.fork_close_at(fork, data_start, rsrc_start) < 0) return -2;
    return 0;
}

// Turns the reported step into the return codes of make_step_by_step, so the tests can run either
// function through the same code and compare the results.
int make_in_one_call(hfs_library& lib, hfs_volume* vol, const std::string& name, const mac_info& m,
                     uint32_t data_start, uint32_t rsrc_start) {
    hfs_file_step failed = hfs_file_step::close;
    if (lib.file_create_reserved(vol, name, m, data_start, rsrc_start, failed) == 0) return 0;
    return failed == hfs_file_step::create ? -1 : -2;
}

TEST(HfsForks, OneCallMakesAFileAsTheCallsOfEachStepDo) {
    // The sizes lie at and just beyond block and clump limits (512 and 513, 8192 and 8193), with
    // either fork empty, both present, and one larger than the zero buffer of the step-by-step
    // way.
    struct row {
        uint32_t data, rsrc;
        bool data_placed, rsrc_placed;  // closed with a start, or left where the allocation put it
    } rows[] = {
        {0, 0, false, false},     {1, 0, true, false},      {512, 0, true, false},
        {513, 0, true, false},    {8192, 0, true, false},   {8193, 0, true, false},
        {100000, 0, true, false}, {0, 300, false, true},    {10000, 30000, true, true},
        {700, 700, false, false}, {700, 5000, true, false}, {0, 2048, false, false},
    };
    for (uint32_t ab : {512u, 2048u, 4096u}) {
        geometry g;
        g.volume_blocks = 40000;
        g.allocation_block_size = ab;
        g.partition_blocks = 16;
        // Two volumes with the same geometry and clock, each filled in its own way. With the same
        // files in the same order their areas must come out identical.
        test_volume steps(g), one(g);
        // Each file moves the start on by 400 blocks, with its resource fork 200 behind its data.
        // The largest data fork, 100000 bytes, takes 25 blocks of 4096, which are exactly 200
        // image blocks, so placed forks do not overlap. Both rounds share the counter.
        uint32_t placed = 3000;  // image blocks: anywhere behind the areas
        auto make_all = [&](const std::string& prefix) {
            for (size_t i = 0; i < std::size(rows); ++i) {
                const row& r = rows[i];
                mac_info m;
                std::memcpy(m.file_type, "TEXT", 4);
                std::memcpy(m.file_creator, i % 2 ? "R*ch" : "ttxt", 4);
                m.data_size = r.data;
                m.rsrc_size = r.rsrc;
                m.finder_flags = uint16_t(0x4000 * (i % 2));
                m.library_flags = i % 3 == 0 ? MAC_INFO_LOCKED : 0;
                m.created = 1000000000 + int64_t(i);
                m.modified = 1100000000 + int64_t(i);
                const uint32_t d = r.data_placed ? placed : 0, rs = r.rsrc_placed ? placed + 200 : 0;
                placed += 400;
                const std::string name = prefix + std::to_string(i);
                ASSERT_EQ(make_step_by_step(steps.lib, steps.vol, name, m, d, rs), 0) << ab << " " << name;
                ASSERT_EQ(make_in_one_call(one.lib, one.vol, name, m, d, rs), 0) << ab << " " << name;
            }
        };
        make_all("in root ");
        for (test_volume* t : {&steps, &one}) {
            ASSERT_EQ(t->lib.folder_create(t->vol, "Sub"), 0);
            ASSERT_EQ(t->lib.cwd_enter(t->vol, ":Sub"), 0);
        }
        make_all("below ");
        // A taken name: nothing made, nothing changed.
        mac_info m;
        m.data_size = 100;
        hfs_file_step failed = hfs_file_step::close;
        // The name matches "below 3" but for its case. Only this volume gets the refused call, so
        // the comparison of the areas at the end also proves that it left no trace.
        EXPECT_EQ(one.lib.file_create_reserved(one.vol, "BELOW 3", m, 9000, 0, failed), -1);
        EXPECT_EQ(one.lib.error_code(), EEXIST);
        EXPECT_EQ(failed, hfs_file_step::create);

        mac_info a, b;
        ASSERT_EQ(steps.lib.entry_stat(steps.vol, ":", a), 0);
        ASSERT_EQ(one.lib.entry_stat(one.vol, ":", b), 0);
        EXPECT_EQ(b.valence, std::size(rows));
        EXPECT_EQ(a.valence, b.valence);
        for (test_volume* t : {&steps, &one}) {
            // Flush and final unmount bring the values held in memory into the areas, so the
            // comparison covers the directory block, the bitmap and the tree headers as well.
            ASSERT_EQ(t->lib.volume_flush(t->vol), 0);
            ASSERT_EQ(t->lib.volume_unmount(t->vol, 2000, true), 0);
        }
        EXPECT_EQ(one.area.header_area, steps.area.header_area) << ab;
        EXPECT_EQ(one.area.tree_area, steps.area.tree_area) << ab;
    }
}

TEST(HfsForks, OneCallFailsWhereTheStepsFail) {
    // A fork whose next clump cannot follow its first (another file's blocks lie there)
    // needs a second extent: both ways end with the overflow code at the same file.
    for (auto make : {make_step_by_step, make_in_one_call}) {
        geometry g;
        g.allocation_block_size = 2048;
        g.volume_blocks = 8000;
        test_volume t(g);
        mac_info m;
        m.data_size = 2 * 2048;
        t.vol->mdb.allocation_search_start = 600;
        ASSERT_EQ(make(t.lib, t.vol, "blocker", m, 0, 0), 0);
        // Blocks 596 to 599 are free, four of the eight the fork needs, and 600 and 601 belong to
        // "blocker". The fork starts at 596 and cannot go on behind its first four blocks. The
        // result is -2 because the file itself was created before the reservation failed.
        t.vol->mdb.allocation_search_start = 596;
        m.data_size = 8 * 2048;
        EXPECT_EQ(make(t.lib, t.vol, "split", m, 0, 0), -2);
        EXPECT_EQ(t.lib.error_code(), HFS_CATALOG_OVERFLOW);
    }
    // A small catalog grows while forks are reserved and then overflows: the same file
    // fails in both, and every volume before it is the same.
    std::vector<uint8_t> areas[2];
    int failed_at[2] = {-1, -1};
    int k = 0;
    for (auto make : {make_step_by_step, make_in_one_call}) {
        geometry g;
        g.catalog_multiplier = 1;
        g.volume_blocks = 30000;
        test_volume t(g);
        mac_info m;
        for (int i = 0; i < 400; ++i) {
            // The sizes run through 0, 3000, 6000, 9000 and 12000 bytes, so files without any
            // blocks are mixed in with the others.
            m.data_size = uint32_t(i % 5) * 3000;
            int rc = make(t.lib, t.vol, "file number " + std::to_string(i), m, 0, 0);
            if (rc != 0) {
                EXPECT_EQ(t.lib.error_code(), HFS_CATALOG_OVERFLOW);
                EXPECT_EQ(t.vol->catalog.file.extents.size(), 2u);  // it grew first
                failed_at[k] = i;
                break;
            }
            // Compares the two ways after eleven files, before any failure. The flush comes first
            // because the areas are complete only after it.
            if (i == 10) {
                ASSERT_EQ(t.lib.volume_flush(t.vol), 0);
                areas[k] = t.area.tree_area;
                areas[k].insert(areas[k].end(), t.area.header_area.begin(), t.area.header_area.end());
            }
        }
        ++k;
    }
    // Also shows that the areas were saved at all: a failure at file 10 or earlier would leave
    // both copies empty, and two empty copies are equal. It rules out as well that neither way
    // failed, which would leave both at -1.
    EXPECT_GT(failed_at[0], 10);
    EXPECT_EQ(failed_at[0], failed_at[1]);
    EXPECT_EQ(areas[0], areas[1]);
}

TEST(HfsUnmount, TheFinalUnmountMarksEveryBlockAndMovesTheTrees) {
    for (bool lock : {false, true}) {
        geometry g;
        g.allocation_block_size = 2048;
        g.extents_clump = 8192;
        g.catalog_multiplier = 2;
        test_volume t(g);
        ASSERT_EQ(t.lib.file_create(t.vol, "f", "TEXT", "ttxt"), 0);
        ASSERT_EQ(t.lib.volume_flush(t.vol), 0);
        const uint32_t end_block = 1000;  // image blocks up to the tree area
        ASSERT_EQ(t.lib.volume_unmount(t.vol, end_block, lock), 0);
        const auto& m = mdb_of(t.area);
        // The lock adds 0x8000 to the attributes and changes nothing else in them.
        EXPECT_EQ(m.drAtrb.get(), lock ? 0x8180u : 0x0180u);
        EXPECT_EQ(m.drFreeBks.get(), 0u);
        // The bitmap follows the directory block, in block 3. No partition blocks need to be
        // added, since this geometry has none. Its 999 allocation blocks fill (999 + 7) / 8 = 125
        // bytes, and the unused bits of the last byte must be set too.
        const uint8_t* bitmap = t.area.header_area.data() + 3 * 512;
        for (uint32_t i = 0; i < (m.drNmAlBlks.get() + 7) / 8; ++i) ASSERT_EQ(bitmap[i], 0xFF) << i;
        // Image blocks become allocation blocks of 4 * 512 bytes, counted from the first one: with
        // that at block 4, (1000 - 4) / 4 = 249. The extents tree moves there from 0, and the
        // catalog to 253.
        uint32_t f = (end_block - t.area.first_allocation_block) / 4;
        EXPECT_EQ(m.drXTExtRec.extents[0].xdrStABN.get(), f);
        EXPECT_EQ(m.drCTExtRec.extents[0].xdrStABN.get(), f + 4);  // 8 KiB of extents tree before it
        // The alternate Master Directory Block, in the second-to-last 512 bytes of the tree area.
        EXPECT_EQ(std::memcmp(t.area.tree_area.data() + t.area.tree_area.size() - 1024, &m, sizeof m), 0);
        mac_info info;
        // With no volume given and none mounted any more, the call has to fail with a message
        // instead of using the volume that is gone.
        EXPECT_EQ(t.lib.entry_stat(nullptr, "f", info), -1);
        EXPECT_STREQ(t.lib.error_message(), "no volume is current");
    }
}

TEST(HfsLibrary, TwoVolumesInOneProcessDoNotMeet) {
    test_volume a, b;
    ASSERT_EQ(a.lib.file_create(a.vol, "only in a", "TEXT", "ttxt"), 0);
    mac_info info;
    EXPECT_EQ(a.lib.entry_stat(a.vol, "only in a", info), 0);
    // Keeps the pointer, not a copy of the text. The check at the end compares addresses, so the
    // errors raised in b must neither replace nor move the message of a.
    const char* a_message = a.lib.error_message();
    int a_code = a.lib.error_code();
    EXPECT_EQ(b.lib.entry_stat(b.vol, "only in a", info), -1);
    EXPECT_EQ(b.lib.error_code(), ENOENT);
    EXPECT_EQ(b.lib.entry_stat(b.vol, "", info), -1);
    EXPECT_STREQ(b.lib.error_message(), "empty path");
    EXPECT_EQ(a.lib.error_code(), a_code);
    EXPECT_EQ(a.lib.error_message(), a_message);
    // Only a received a file, so equal tree areas would mean that the creation had reached b as
    // well.
    EXPECT_NE(a.area.tree_area, b.area.tree_area);
}

}  // namespace

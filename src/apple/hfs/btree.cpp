// HFS B*-tree nodes, header and map, search, insertion with splits and growth
// (Inside Macintosh: Files 2-65 to 2-69).
#include "apple/hfs/btree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "apple/hfs/records.h"
#include "apple/hfs/volume.h"

namespace {

uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put32(uint8_t* p, uint32_t v) { iso_put_msb32(p, v); }
void put16(uint8_t* p, uint32_t v) { iso_put_msb16(p, v); }

bool map_bit(const hfs_btree& tree, uint32_t n) {
    return n / 8 < tree.map.size() && (tree.map[n / 8] & (0x80 >> (n % 8)));
}

// Decodes the descriptor and offsets of a node whose bytes have just been read.
int decode_node(hfs_volume& vol, hfs_node& node) {
    const uint8_t* b = node.bytes.data();
    node.forward = get32(b);
    node.backward = get32(b + 4);
    node.type = b[8];
    node.height = b[9];
    node.records = get16(b + 10);
    if (node.records > MAX_NODE_RECORDS) return vol.fail("too many b*-tree node records", EIO);
    for (int i = 0; i <= node.records; ++i) node.offsets[i] = get16(b + 510 - 2 * i);
    return 0;
}

void encode_node(hfs_node& node) {
    uint8_t* b = node.bytes.data();
    put32(b, node.forward);
    put32(b + 4, node.backward);
    b[8] = node.type;
    b[9] = node.height;
    put16(b + 10, node.records);
    put16(b + 12, 0);
    for (int i = 0; i <= node.records; ++i) put16(b + 510 - 2 * i, node.offsets[i]);
}

void empty_node(hfs_node& node, uint32_t number, uint8_t type, uint8_t height) {
    node = hfs_node{};
    node.number = number;
    node.type = type;
    node.height = height;
    node.offsets[0] = sizeof(hfs::node_descriptor);
}

// The child node an index record points at: the 32-bit number after its key.
uint32_t child_of(const hfs_node& node, int i) {
    const uint8_t* r = node.record(i);
    return get32(r + hfs_key_bytes(r));
}

// Scans from the last record to the first for the last key not above `key`.
int search_node(const hfs_btree& tree, const hfs_node& node, const uint8_t* key, bool& exact) {
    exact = false;
    for (int i = node.records - 1; i >= 0; --i) {
        const uint8_t* r = node.record(i);
        if (r[0] == 0) continue;  // deleted
        int c = tree.compare(r, key);
        if (c <= 0) {
            exact = c == 0;
            return i;
        }
    }
    return -1;
}

// Keeps the most recently used leaf first.
void remember_leaf(hfs_btree& tree, uint32_t n) {
    auto& r = tree.recent_leaves;
    auto at = std::find(r.begin(), r.end(), n);
    if (at == r.end()) at = r.end() - 1;
    std::move_backward(r.begin(), at, at + 1);
    r[0] = n;
}

// A leaf's bytes where they lie and its first and last records, when it has them undeleted.
struct leaf_view {
    const uint8_t* bytes = nullptr;
    const uint8_t* first = nullptr;
    const uint8_t* last = nullptr;
};

bool view_leaf(const hfs_volume& vol, const hfs_btree& tree, uint32_t n, leaf_view& out) {
    if (n == 0 || n >= tree.header.total_nodes || !map_bit(tree, n)) return false;
    const uint8_t* b = vol.fork_block_in_place(tree.file, n);
    if (!b || b[8] != hfs::NODE_LEAF) return false;
    const uint16_t records = get16(b + 10);
    if (records == 0 || records > MAX_NODE_RECORDS) return false;
    const uint16_t first = get16(b + 510), last = get16(b + 510 - 2 * (records - 1));
    const uint16_t end = get16(b + 510 - 2 * records);
    if (first < sizeof(hfs::node_descriptor) || last < first || end <= last || end > 510 - 2 * records)
        return false;
    out = {b, b + first, b + last};
    return out.first[0] != 0 && out.last[0] != 0;
}

// A recent leaf whose first and last records bound `key` (the key, if present, is there).
uint32_t recent_leaf_holding(const hfs_volume& vol, const hfs_btree& tree, const uint8_t* key) {
    for (uint32_t n : tree.recent_leaves) {
        leaf_view v;
        if (view_leaf(vol, tree, n, v) && tree.compare(v.first, key) <= 0 && tree.compare(v.last, key) >= 0)
            return n;
    }
    return 0;
}

// A recent leaf that a descent would bring a new key to: its first record is below the key
// and the next leaf's first record above it. Every index key is the first key below it, so
// such a key goes into this leaf and no index record changes unless the leaf splits.
uint32_t recent_leaf_taking(const hfs_volume& vol, const hfs_btree& tree, const uint8_t* key) {
    for (uint32_t n : tree.recent_leaves) {
        leaf_view v;
        if (!view_leaf(vol, tree, n, v) || tree.compare(v.first, key) >= 0) continue;
        int c = tree.compare(v.last, key);
        if (c == 0) continue;
        if (c > 0) return n;
        uint32_t forward = get32(v.bytes);
        if (forward == 0) return n;
        leaf_view next;
        if (view_leaf(vol, tree, forward, next) && tree.compare(next.first, key) > 0) return n;
    }
    return 0;
}

// An index record: the key of a child node and its number.
struct index_entry {
    std::array<uint8_t, 256 + 4> bytes;  // a key takes at most 256 bytes
    size_t size = 0;
    std::span<const uint8_t> record() const { return {bytes.data(), size}; }
};

// Whether a leaf (its bytes) may have room for a record of `length` bytes once compacted:
// most leaves a build in key order comes back to are full, and the descent splits them.
bool may_take(const uint8_t* b, size_t length) {
    const int records = get16(b + 10);
    for (int i = 0; i < records; ++i) {
        const uint16_t at = get16(b + 510 - 2 * i);
        if (at >= hfs::BLOCK_SIZE || b[at] == 0) return true;  // deleted: compacting frees its bytes
    }
    const int free = 510 - get16(b + 510 - 2 * records) - 2 * records;
    return records <= MAX_NODE_RECORDS - 1 && free >= int(length) + 2;
}

// Index keys of the catalog always take the full key length; extents keys are fixed already.
index_entry index_record(const hfs_btree& tree, const uint8_t* key, uint32_t child) {
    index_entry rec;
    if (tree.catalog) {
        rec.size = sizeof(hfs::catalog_key) + 4;
        std::fill(rec.bytes.begin(), rec.bytes.begin() + rec.size, 0);
        std::memcpy(rec.bytes.data(), key, std::min<size_t>(key[0] + 1u, sizeof(hfs::catalog_key)));
        rec.bytes[0] = hfs::CATALOG_INDEX_KEY_LENGTH;
    } else {
        rec.size = hfs_key_bytes(key) + 4;
        std::memcpy(rec.bytes.data(), key, rec.size - 4);
    }
    put32(rec.bytes.data() + rec.size - 4, child);
    return rec;
}

void compact(hfs_node& node) {
    // Nodes this library writes keep their records packed from the descriptor on: unless a
    // record is deleted, compacting only clears what follows them.
    bool packed =
        node.offsets[0] == sizeof(hfs::node_descriptor) && node.offsets[node.records] <= hfs::BLOCK_SIZE;
    for (int i = 0; packed && i < node.records; ++i)
        packed = node.record(i)[0] != 0 && node.offsets[i + 1] >= node.offsets[i];
    if (packed) {
        std::fill(node.bytes.begin() + node.offsets[node.records], node.bytes.end(), 0);
        return;
    }
    hfs_node out = node;
    out.records = 0;
    uint16_t end = sizeof(hfs::node_descriptor);
    for (int i = 0; i < node.records; ++i) {
        if (node.record(i)[0] == 0) continue;
        uint16_t len = node.record_length(i);
        std::memcpy(out.bytes.data() + end, node.record(i), len);
        out.offsets[out.records++] = end;
        end += len;
    }
    out.offsets[out.records] = end;
    std::fill(out.bytes.begin() + end, out.bytes.end(), 0);
    node = out;
}

// Puts a record at index p of a node known to have room for it.
void place(hfs_node& node, int p, std::span<const uint8_t> rec) {
    uint16_t len = uint16_t(rec.size());
    uint16_t at = node.offsets[p];
    std::memmove(node.bytes.data() + at + len, node.bytes.data() + at, node.offsets[node.records] - at);
    std::memcpy(node.bytes.data() + at, rec.data(), len);
    for (int i = node.records; i >= p; --i) node.offsets[i + 1] = uint16_t(node.offsets[i] + len);
    node.records++;
}

int alloc_node(hfs_volume& vol, hfs_btree& tree, uint32_t& n) {
    if (tree.header.free_nodes == 0) return vol.fail("b*-tree full", EIO);
    const uint32_t limit = std::min<uint32_t>(tree.header.total_nodes, uint32_t(tree.map.size() * 8));
    for (uint32_t i = tree.clear_from; i < limit; ++i) {
        if (tree.map[i / 8] == 0xFF) {
            i |= 7;  // a whole byte of nodes in use
            continue;
        }
        if (!map_bit(tree, i)) {
            tree.map[i / 8] |= uint8_t(0x80 >> (i % 8));
            tree.header.free_nodes--;
            tree.dirty = true;
            tree.clear_from = i + 1;
            n = i;
            return 0;
        }
    }
    return vol.fail("free b*-tree node not found", EIO);
}

struct pending_index {
    bool present = false;
    index_entry entry;
};

// Splits a node that cannot take `rec` at index p: the upper records move to a new
// right sibling, which is announced to the parent through `up`.
int split(hfs_volume& vol, hfs_btree& tree, hfs_node& node, int p, std::span<const uint8_t> rec,
          pending_index& up) {
    uint32_t m = 0;
    if (alloc_node(vol, tree, m) < 0) return -1;
    hfs_node right;
    empty_node(right, m, node.type, node.height);
    right.forward = node.forward;
    right.backward = node.number;
    node.forward = m;

    const int n = node.records;
    const int len = int(rec.size());
    // The split starts in the middle and moves so that the half that takes the new record
    // has room for it; catalog records are at most 140 bytes, so either half always does.
    int i = n / 2;
    if (p < i) {
        while (i >= 1 && node.offsets[i] + len + 2 > 510 - 2 * i) --i;
    } else {
        while (i < n && node.offsets[n] - node.offsets[i] + 14 + len + 2 > 510 - 2 * i) ++i;
    }
    uint16_t from = node.offsets[i];
    uint16_t bytes = uint16_t(node.offsets[n] - from);
    std::memcpy(right.bytes.data() + 14, node.bytes.data() + from, bytes);
    for (int k = i; k <= n; ++k) right.offsets[k - i] = uint16_t(node.offsets[k] - from + 14);
    right.records = uint16_t(n - i);
    node.records = uint16_t(i);
    std::fill(node.bytes.begin() + from, node.bytes.end() - 2 * (n + 1), 0);
    compact(node);
    compact(right);

    bool exact;
    const bool left = right.records > 0 && tree.compare(rec.data(), right.record(0)) < 0;
    if (left)
        place(node, search_node(tree, node, rec.data(), exact) + 1, rec);
    else
        place(right, search_node(tree, right, rec.data(), exact) + 1, rec);
    // Keys that follow the new one in a build in key order go to the new node next.
    if (node.type == hfs::NODE_LEAF) {
        remember_leaf(tree, m);
        if (left) remember_leaf(tree, node.number);
    }
    if (btree_write_node(vol, tree, node) < 0 || btree_write_node(vol, tree, right) < 0) return -1;
    if (node.type == hfs::NODE_LEAF && tree.header.last_leaf == node.number) {
        tree.header.last_leaf = m;
        tree.dirty = true;
    }
    if (right.forward != 0) {
        hfs_node next;
        if (btree_read_node(vol, tree, right.forward, next) < 0) return -1;
        next.backward = m;
        if (btree_write_node(vol, tree, next) < 0) return -1;
    }
    up.present = true;
    up.entry = index_record(tree, right.record(0), m);
    return 0;
}

int insert_in_node(hfs_volume& vol, hfs_btree& tree, hfs_node& node, int p, std::span<const uint8_t> rec,
                   pending_index& up) {
    compact(node);
    if (node.records > MAX_NODE_RECORDS - 1 || node.free_space() < rec.size() + 2)
        return split(vol, tree, node, p, rec, up);
    place(node, p, rec);
    return btree_write_node(vol, tree, node);
}

// An index node's bytes where they lie, when reading it would simply copy them: a descent
// only searches most index nodes and reads into a copy the few it changes.
const uint8_t* index_in_place(const hfs_volume& vol, const hfs_btree& tree, uint32_t n) {
    if (n >= tree.header.total_nodes || (n != 0 && !map_bit(tree, n))) return nullptr;
    const uint8_t* b = vol.fork_block_in_place(tree.file, n);
    if (!b || b[8] != hfs::NODE_INDEX || get16(b + 10) > MAX_NODE_RECORDS) return nullptr;
    return b;
}

// search_node on a node's bytes.
int search_in_place(const hfs_btree& tree, const uint8_t* b, const uint8_t* key) {
    for (int i = get16(b + 10) - 1; i >= 0; --i) {
        const uint8_t* r = b + get16(b + 510 - 2 * i);
        if (r[0] == 0) continue;  // deleted
        if (tree.compare(r, key) <= 0) return i;
    }
    return -1;
}

int insert_below(hfs_volume& vol, hfs_btree& tree, uint32_t n, std::span<const uint8_t> rec,
                 pending_index& up, bool existing);

// An index node once the levels below took the record: its first key when the record's
// key is below it (pos -1), and the index record of a split below.
int update_index(hfs_volume& vol, hfs_btree& tree, hfs_node& node, int pos, std::span<const uint8_t> rec,
                 const pending_index& below, pending_index& up) {
    if (pos < 0) {
        // The new key is below every key: it becomes the first child's index key.
        const index_entry key = index_record(tree, rec.data(), child_of(node, 0));
        std::memcpy(node.record(0), key.bytes.data(), key.size);
        if (!below.present && btree_write_node(vol, tree, node) < 0) return -1;
    }
    if (!below.present) return 0;
    bool exact;
    return insert_in_node(vol, tree, node, search_node(tree, node, below.entry.bytes.data(), exact) + 1,
                          below.entry.record(), up);
}

// insert_below of a node read into a copy: a leaf, or an index node not searched in place.
int insert_below_copy(hfs_volume& vol, hfs_btree& tree, uint32_t n, std::span<const uint8_t> rec,
                      pending_index& up, bool existing) {
    hfs_node node;
    if (btree_read_node(vol, tree, n, node) < 0) return -1;
    bool exact;
    int pos = search_node(tree, node, rec.data(), exact);
    if (node.type == hfs::NODE_LEAF) {
        if (exact && existing) return 1;
        if (exact) return vol.fail("b*-tree record already exists", EIO);
        remember_leaf(tree, n);
        return insert_in_node(vol, tree, node, pos + 1, rec, up);
    }
    if (node.type != hfs::NODE_INDEX) return vol.fail("unexpected b*-tree node", EIO);
    pending_index below;
    if (int rc = insert_below(vol, tree, child_of(node, pos < 0 ? 0 : pos), rec, below, existing); rc != 0)
        return rc;
    return update_index(vol, tree, node, pos, rec, below, up);
}

// 0 when inserted; 1 when the key is there already and `existing` is set (nothing changes).
int insert_below(hfs_volume& vol, hfs_btree& tree, uint32_t n, std::span<const uint8_t> rec,
                 pending_index& up, bool existing) {
    const uint8_t* in_place = index_in_place(vol, tree, n);
    if (!in_place) return insert_below_copy(vol, tree, n, rec, up, existing);
    const int pos = search_in_place(tree, in_place, rec.data());
    const uint8_t* r = in_place + get16(in_place + 510 - 2 * std::max(pos, 0));
    pending_index below;
    if (int rc = insert_below(vol, tree, get32(r + hfs_key_bytes(r)), rec, below, existing); rc != 0)
        return rc;
    if (pos >= 0 && !below.present) return 0;
    // Nothing below wrote this node: its bytes are those searched.
    hfs_node node;
    if (btree_read_node(vol, tree, n, node) < 0) return -1;
    return update_index(vol, tree, node, pos, rec, below, up);
}

// Descends to the leaf that holds `key`: 1 with the node and index when found.
int find_leaf(hfs_volume& vol, hfs_btree& tree, const uint8_t* key, hfs_node& node, int& index) {
    uint32_t n = tree.header.root;
    if (n == 0) return vol.fail(nullptr, ENOENT), 0;
    if (uint32_t recent = recent_leaf_holding(vol, tree, key); recent != 0) {
        if (btree_read_node(vol, tree, recent, node) < 0) return -1;
        remember_leaf(tree, recent);
        bool exact;
        int pos = search_node(tree, node, key, exact);
        if (!exact) return vol.fail(nullptr, ENOENT), 0;
        index = pos;
        return 1;
    }
    for (int guard = 0; guard < 64; ++guard) {
        if (btree_read_node(vol, tree, n, node) < 0) return -1;
        bool exact;
        int pos = search_node(tree, node, key, exact);
        if (node.type == hfs::NODE_INDEX) {
            if (pos < 0) return vol.fail(nullptr, ENOENT), 0;
            n = child_of(node, pos);
        } else if (node.type == hfs::NODE_LEAF) {
            remember_leaf(tree, n);
            if (!exact) return vol.fail(nullptr, ENOENT), 0;
            index = pos;
            return 1;
        } else {
            return vol.fail("unexpected b*-tree node", EIO);
        }
    }
    return vol.fail("unexpected b*-tree node", EIO);
}

// Writes map node i of the chain with its share of the map.
int write_map_node(hfs_volume& vol, hfs_btree& tree, size_t i) {
    hfs_node node;
    empty_node(node, tree.map_nodes[i], hfs::NODE_MAP, 0);
    node.forward = i + 1 < tree.map_nodes.size() ? tree.map_nodes[i + 1] : 0;
    node.records = 1;
    node.offsets[1] = hfs::MAP_NODE_FREE_OFFSET;
    std::memcpy(node.bytes.data() + 14, tree.map.data() + hfs::HEADER_MAP_BYTES + i * hfs::MAP_NODE_BYTES,
                hfs::MAP_NODE_BYTES);
    return btree_write_node(vol, tree, node);
}

}  // namespace

void btree_init(hfs_btree& tree, const char* name, uint32_t file_id, bool catalog, uint32_t clump) {
    tree = hfs_btree{};
    tree.name = name;
    tree.catalog = catalog;
    tree.file.file_id = file_id;
    tree.file.clump = clump;
    tree.header.max_key_length = catalog ? hfs::CATALOG_INDEX_KEY_LENGTH : hfs::EXTENTS_KEY_LENGTH;
    tree.map.assign(hfs::HEADER_MAP_BYTES, 0);
    tree.map[0] = 0x80;
    tree.compare = catalog ? hfs_compare_catalog_keys : hfs_compare_extents_keys;
    tree.dirty = true;
}

int btree_read_node(hfs_volume& vol, hfs_btree& tree, uint32_t n, hfs_node& node) {
    if (n >= tree.header.total_nodes) return vol.fail("read nonexistent b*-tree node", EIO);
    if (n != 0 && !map_bit(tree, n)) return vol.fail("read unallocated b*-tree node", EIO);
    if (vol.read_fork_block(tree.file, n, node.bytes.data()) < 0) return -1;
    node.number = n;
    return decode_node(vol, node);
}

int btree_write_node(hfs_volume& vol, hfs_btree& tree, hfs_node& node) {
    if (node.number >= tree.header.total_nodes) return vol.fail("write nonexistent b*-tree node", EIO);
    if (node.number != 0 && !map_bit(tree, node.number))
        return vol.fail("write unallocated b*-tree node", EIO);
    if (node.records > MAX_NODE_RECORDS) return vol.fail("too many b*-tree node records", EIO);
    encode_node(node);
    return vol.write_fork_block(tree.file, node.number, node.bytes.data());
}

int btree_read_header(hfs_volume& vol, hfs_btree& tree) {
    hfs_node node;
    if (vol.read_fork_block(tree.file, 0, node.bytes.data()) < 0 || decode_node(vol, node) < 0) return -1;
    if (node.type != hfs::NODE_HEADER || node.records != 3 || node.offsets[0] != hfs::HEADER_RECORD_OFFSET ||
        node.offsets[1] != hfs::HEADER_USER_OFFSET || node.offsets[2] != hfs::HEADER_MAP_OFFSET ||
        node.offsets[3] != hfs::HEADER_FREE_OFFSET)
        return vol.fail("malformed b*-tree header node", EIO);
    hfs::header_record h;
    std::memcpy(&h, node.bytes.data() + hfs::HEADER_RECORD_OFFSET, sizeof h);
    tree.header.depth = uint16_t(h.bthDepth.get());
    tree.header.root = h.bthRoot.get();
    tree.header.leaf_records = h.bthNRecs.get();
    tree.header.first_leaf = h.bthFNode.get();
    tree.header.last_leaf = h.bthLNode.get();
    tree.header.node_size = uint16_t(h.bthNodeSize.get());
    tree.header.max_key_length = uint16_t(h.bthKeyLen.get());
    tree.header.total_nodes = h.bthNNodes.get();
    tree.header.free_nodes = h.bthFree.get();
    if (tree.header.node_size != hfs::BLOCK_SIZE) return vol.fail("unsupported b*-tree node size", EINVAL);
    tree.map.assign(node.bytes.data() + hfs::HEADER_MAP_OFFSET,
                    node.bytes.data() + hfs::HEADER_MAP_OFFSET + hfs::HEADER_MAP_BYTES);
    tree.map_nodes.clear();
    tree.clear_from = 1;
    uint32_t next = node.forward;
    while (tree.map.size() * 8 < tree.header.total_nodes) {
        if (next == 0 || tree.map_nodes.size() > 65536 / hfs::MAP_NODE_BYTES)
            return vol.fail("truncated b*-tree map", EIO);
        hfs_node map;
        if (vol.read_fork_block(tree.file, next, map.bytes.data()) < 0 || decode_node(vol, map) < 0)
            return -1;
        if (map.type != hfs::NODE_MAP || map.records != 1 || map.offsets[0] != 14 ||
            map.offsets[1] != hfs::MAP_NODE_FREE_OFFSET)
            return vol.fail("malformed b*-tree map node", EIO);
        tree.map.insert(tree.map.end(), map.bytes.data() + 14, map.bytes.data() + 14 + hfs::MAP_NODE_BYTES);
        tree.map_nodes.push_back(next);
        next = map.forward;
    }
    tree.dirty = false;
    return 0;
}

int btree_write_header(hfs_volume& vol, hfs_btree& tree) {
    hfs_node node;
    empty_node(node, 0, hfs::NODE_HEADER, 0);
    node.forward = tree.map_nodes.empty() ? 0 : tree.map_nodes[0];
    node.records = 3;
    node.offsets = {};
    node.offsets[0] = hfs::HEADER_RECORD_OFFSET;
    node.offsets[1] = hfs::HEADER_USER_OFFSET;
    node.offsets[2] = hfs::HEADER_MAP_OFFSET;
    node.offsets[3] = hfs::HEADER_FREE_OFFSET;
    hfs::header_record h{};
    h.bthDepth.set(tree.header.depth);
    h.bthRoot.set(tree.header.root);
    h.bthNRecs.set(tree.header.leaf_records);
    h.bthFNode.set(tree.header.first_leaf);
    h.bthLNode.set(tree.header.last_leaf);
    h.bthNodeSize.set(tree.header.node_size);
    h.bthKeyLen.set(tree.header.max_key_length);
    h.bthNNodes.set(tree.header.total_nodes);
    h.bthFree.set(tree.header.free_nodes);
    std::memcpy(node.bytes.data() + hfs::HEADER_RECORD_OFFSET, &h, sizeof h);
    std::memcpy(node.bytes.data() + hfs::HEADER_MAP_OFFSET, tree.map.data(), hfs::HEADER_MAP_BYTES);
    if (btree_write_node(vol, tree, node) < 0) return -1;
    for (size_t i = 0; i < tree.map_nodes.size(); ++i)
        if (write_map_node(vol, tree, i) < 0) return -1;
    tree.dirty = false;
    return 0;
}

int btree_search(hfs_volume& vol, hfs_btree& tree, std::span<const uint8_t> key,
                 std::vector<uint8_t>* record) {
    hfs_node node;
    int index;
    int found = find_leaf(vol, tree, key.data(), node, index);
    if (found == 1 && record)
        record->assign(node.record(index), node.record(index) + node.record_length(index));
    return found;
}

int btree_replace(hfs_volume& vol, hfs_btree& tree, std::span<const uint8_t> record) {
    hfs_node node;
    int index;
    int found = find_leaf(vol, tree, record.data(), node, index);
    if (found <= 0) return found < 0 ? -1 : vol.fail("b*-tree record not found", EIO);
    if (node.record_length(index) != record.size()) return vol.fail("b*-tree record not found", EIO);
    std::memcpy(node.record(index), record.data(), record.size());
    return btree_write_node(vol, tree, node);
}

namespace {

int insert(hfs_volume& vol, hfs_btree& tree, std::span<const uint8_t> record, bool existing) {
    if (tree.header.root == 0) {
        uint32_t n = 0;
        if (alloc_node(vol, tree, n) < 0) return -1;
        hfs_node leaf;
        empty_node(leaf, n, hfs::NODE_LEAF, 1);
        if (btree_write_node(vol, tree, leaf) < 0) return -1;
        tree.header.root = tree.header.first_leaf = tree.header.last_leaf = n;
        tree.header.depth = 1;
    }
    uint32_t recent = recent_leaf_taking(vol, tree, record.data());
    if (recent != 0 && !may_take(vol.fork_block_in_place(tree.file, recent), record.size())) recent = 0;
    if (recent != 0) {
        // The same steps as the descent's at its leaf, when the leaf has room.
        hfs_node leaf;
        if (btree_read_node(vol, tree, recent, leaf) < 0) return -1;
        remember_leaf(tree, recent);
        compact(leaf);
        bool exact;
        int pos = search_node(tree, leaf, record.data(), exact);
        if (exact && existing) return 1;
        if (!exact && leaf.records <= MAX_NODE_RECORDS - 1 && leaf.free_space() >= record.size() + 2) {
            place(leaf, pos + 1, record);
            if (btree_write_node(vol, tree, leaf) < 0) return -1;
            tree.header.leaf_records++;
            tree.dirty = true;
            return 0;
        }
    }
    pending_index up;
    if (int rc = insert_below(vol, tree, tree.header.root, record, up, existing); rc != 0) return rc;
    if (up.present) {
        hfs_node old_root;
        if (btree_read_node(vol, tree, tree.header.root, old_root) < 0) return -1;
        uint32_t n = 0;
        if (alloc_node(vol, tree, n) < 0) return -1;
        hfs_node root;
        empty_node(root, n, hfs::NODE_INDEX, uint8_t(old_root.height + 1));
        place(root, 0, index_record(tree, old_root.record(0), old_root.number).record());
        place(root, 1, up.entry.record());
        if (btree_write_node(vol, tree, root) < 0) return -1;
        tree.header.root = n;
        tree.header.depth++;
    }
    tree.header.leaf_records++;
    tree.dirty = true;
    return 0;
}

}  // namespace

int btree_insert(hfs_volume& vol, hfs_btree& tree, std::span<const uint8_t> record) {
    return insert(vol, tree, record, false);
}

int btree_insert_new(hfs_volume& vol, hfs_btree& tree, std::span<const uint8_t> record) {
    return insert(vol, tree, record, true);
}

int btree_grow(hfs_volume& vol, hfs_btree& tree) {
    uint32_t before = tree.file.physical;
    if (vol.grow_fork(tree.file) < 0) return -1;
    tree.file.logical = tree.file.physical;
    uint32_t added = (tree.file.physical - before) / hfs::BLOCK_SIZE;
    tree.header.total_nodes += added;
    tree.header.free_nodes += added;
    tree.dirty = true;
    vol.flags |= HFS_VOL_TREE_GROWN;
    while (tree.map.size() * 8 < tree.header.total_nodes) {
        tree.map.resize(tree.map.size() + hfs::MAP_NODE_BYTES, 0);
        uint32_t n = 0;
        if (alloc_node(vol, tree, n) < 0) return -1;
        tree.map_nodes.push_back(n);
        if (tree.map_nodes.size() > 1 && write_map_node(vol, tree, tree.map_nodes.size() - 2) < 0) return -1;
        if (write_map_node(vol, tree, tree.map_nodes.size() - 1) < 0) return -1;
    }
    return 0;
}

int btree_extend(hfs_volume& vol, hfs_btree& tree, uint32_t n) {
    if (tree.header.free_nodes >= n * (tree.header.depth + 1u)) return 0;
    if (tree.catalog && btree_extend(vol, vol.extents, 1) < 0) return -1;
    return btree_grow(vol, tree);
}

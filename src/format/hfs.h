// The HFS on-disc structures as Inside Macintosh: Files, chapter 2 ("Data
// Organization on Volumes") publishes them: Master Directory Block, extent
// records, B*-tree node descriptor and header record, catalog and extents keys,
// catalog records and the Finder information they carry. Every number is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/numbers.h"

namespace hfs {

using be16 = iso9660::msb16;
using be32 = iso9660::msb32;

inline constexpr uint16_t MDB_SIGNATURE = 0x4244;         // "BD"
inline constexpr uint32_t BLOCK_SIZE = 512;               // logical block and B*-tree node size
inline constexpr uint32_t MDB_BLOCK = 2;                  // logical block of the Master Directory Block
inline constexpr uint32_t BITMAP_FIRST_BLOCK = 3;         // drVBMSt as formatted here
inline constexpr uint32_t MAC_EPOCH_OFFSET = 2082844800;  // 1904-01-01 to 1970-01-01 in seconds

// Volume attributes (drAtrb), Inside Macintosh: Files 2-61.
inline constexpr uint16_t VOL_ATTR_HW_LOCK = 0x0080;
inline constexpr uint16_t VOL_ATTR_UNMOUNTED = 0x0100;  // cleanly unmounted
inline constexpr uint16_t VOL_ATTR_SW_LOCK = 0x8000;

// Reserved catalog node ids, Inside Macintosh: Files 2-71.
inline constexpr uint32_t ROOT_PARENT_ID = 1;
inline constexpr uint32_t ROOT_FOLDER_ID = 2;
inline constexpr uint32_t EXTENTS_FILE_ID = 3;
inline constexpr uint32_t CATALOG_FILE_ID = 4;
inline constexpr uint32_t FIRST_USER_ID = 16;

inline constexpr int MAX_NAME = 31;         // file and folder names
inline constexpr int MAX_VOLUME_NAME = 27;  // volume names

// Extent descriptor and extent record (ExtDescriptor, ExtDataRec), Inside Macintosh: Files 2-62.
struct extent_descriptor {
    be16 xdrStABN;     // first allocation block
    be16 xdrNumABlks;  // number of allocation blocks
};
struct extent_record {
    extent_descriptor extents[3];
};
static_assert(sizeof(extent_descriptor) == 4);
static_assert(sizeof(extent_record) == 12);

// Master Directory Block (MDB), logical block 2, Inside Macintosh: Files 2-60.
struct master_directory_block {
    be16 drSigWord;
    be32 drCrDate;
    be32 drLsMod;
    be16 drAtrb;
    be16 drNmFls;
    be16 drVBMSt;
    be16 drAllocPtr;
    be16 drNmAlBlks;
    be32 drAlBlkSiz;
    be32 drClpSiz;
    be16 drAlBlSt;
    be32 drNxtCNID;
    be16 drFreeBks;
    uint8_t drVN[28];  // length byte and up to 27 bytes
    be32 drVolBkUp;
    be16 drVSeqNum;
    be32 drWrCnt;
    be32 drXTClpSiz;
    be32 drCTClpSiz;
    be16 drNmRtDirs;
    be32 drFilCnt;
    be32 drDirCnt;
    be32 drFndrInfo[8];  // word 0: the blessed folder
    be16 drVCSize;
    be16 drVBMCSize;
    be16 drCtlCSize;
    be32 drXTFlSize;
    extent_record drXTExtRec;
    be32 drCTFlSize;
    extent_record drCTExtRec;
};
static_assert(sizeof(master_directory_block) == 162);
static_assert(offsetof(master_directory_block, drVN) == 36);
static_assert(offsetof(master_directory_block, drFndrInfo) == 92);
static_assert(offsetof(master_directory_block, drXTFlSize) == 130);
static_assert(offsetof(master_directory_block, drCTExtRec) == 150);

// B*-tree node descriptor (NodeDescriptor), Inside Macintosh: Files 2-65.
inline constexpr uint8_t NODE_INDEX = 0x00;
inline constexpr uint8_t NODE_HEADER = 0x01;
inline constexpr uint8_t NODE_MAP = 0x02;
inline constexpr uint8_t NODE_LEAF = 0xFF;
struct node_descriptor {
    be32 ndFLink;
    be32 ndBLink;
    uint8_t ndType;
    uint8_t ndNHeight;
    be16 ndNRecs;
    be16 ndResv2;
};
static_assert(sizeof(node_descriptor) == 14);

// B*-tree header record (BTHdrRec), record 0 of node 0, Inside Macintosh: Files 2-67.
struct header_record {
    be16 bthDepth;
    be32 bthRoot;
    be32 bthNRecs;
    be32 bthFNode;
    be32 bthLNode;
    be16 bthNodeSize;
    be16 bthKeyLen;
    be32 bthNNodes;
    be32 bthFree;
    uint8_t bthResv[76];
};
static_assert(sizeof(header_record) == 106);

// The header node's three records and the map node's one (Inside Macintosh: Files 2-67, 2-68).
inline constexpr uint16_t HEADER_RECORD_OFFSET = 14;
inline constexpr uint16_t HEADER_USER_OFFSET = 120;  // 128 bytes reserved for the tree's owner
inline constexpr uint16_t HEADER_MAP_OFFSET = 248;
inline constexpr uint16_t HEADER_FREE_OFFSET = 504;
inline constexpr uint32_t HEADER_MAP_BYTES = 256;
inline constexpr uint16_t MAP_NODE_FREE_OFFSET = 506;
inline constexpr uint32_t MAP_NODE_BYTES = 492;

// Catalog key (CatKeyRec), Inside Macintosh: Files 2-72. Leaf keys are as long as
// their name (made even); index keys always carry the full 38 bytes.
struct catalog_key {
    uint8_t ckrKeyLen;
    uint8_t ckrResrv1;
    be32 ckrParID;
    uint8_t ckrCName[32];  // length byte and up to 31 bytes
};
static_assert(sizeof(catalog_key) == 38);
inline constexpr uint8_t CATALOG_INDEX_KEY_LENGTH = 37;

// Extents key (ExtKeyRec), Inside Macintosh: Files 2-69.
inline constexpr uint8_t FORK_DATA = 0x00;
inline constexpr uint8_t FORK_RESOURCE = 0xFF;
struct extents_key {
    uint8_t xkrKeyLen;  // 7
    uint8_t xkrFkType;
    be32 xkrFNum;
    be16 xkrFABN;
};
static_assert(sizeof(extents_key) == 8);
inline constexpr uint8_t EXTENTS_KEY_LENGTH = 7;

// Finder information (FInfo, FXInfo, DInfo, DXInfo), Inside Macintosh: Macintosh
// Toolbox Essentials 7-47 and Inside Macintosh: Files 2-71.
struct point {
    be16 v;
    be16 h;
};
struct rect {
    be16 top;
    be16 left;
    be16 bottom;
    be16 right;
};
struct file_finder_info {
    uint8_t fdType[4];
    uint8_t fdCreator[4];
    be16 fdFlags;
    point fdLocation;
    be16 fdFldr;
};
struct file_extended_finder_info {
    be16 fdIconID;
    be16 fdUnused[3];
    uint8_t fdScript;
    uint8_t fdXFlags;
    be16 fdComment;
    be32 fdPutAway;
};
struct dir_finder_info {
    rect frRect;
    be16 frFlags;
    point frLocation;
    be16 frView;
};
struct dir_extended_finder_info {
    point frScroll;
    be32 frOpenChain;
    be16 frUnused;
    be16 frComment;
    be32 frPutAway;
};
static_assert(sizeof(file_finder_info) == 16 && sizeof(file_extended_finder_info) == 16);
static_assert(sizeof(dir_finder_info) == 16 && sizeof(dir_extended_finder_info) == 16);

// Catalog data records (CatDataRec), Inside Macintosh: Files 2-73 to 2-75.
inline constexpr uint8_t RECORD_DIRECTORY = 1;
inline constexpr uint8_t RECORD_FILE = 2;
inline constexpr uint8_t RECORD_DIRECTORY_THREAD = 3;
inline constexpr uint8_t RECORD_FILE_THREAD = 4;
inline constexpr uint8_t FILE_FLAG_LOCKED = 0x01;

struct directory_record {
    uint8_t cdrType;
    uint8_t cdrResrv2;
    be16 dirFlags;
    be16 dirVal;
    be32 dirDirID;
    be32 dirCrDat;
    be32 dirMdDat;
    be32 dirBkDat;
    dir_finder_info dirUsrInfo;
    dir_extended_finder_info dirFndrInfo;
    be32 dirResrv[4];
};
static_assert(sizeof(directory_record) == 70);

struct file_record {
    uint8_t cdrType;
    uint8_t cdrResrv2;
    uint8_t filFlags;
    uint8_t filTyp;
    file_finder_info filUsrWds;
    be32 filFlNum;
    be16 filStBlk;
    be32 filLgLen;
    be32 filPyLen;
    be16 filRStBlk;
    be32 filRLgLen;
    be32 filRPyLen;
    be32 filCrDat;
    be32 filMdDat;
    be32 filBkDat;
    file_extended_finder_info filFndrInfo;
    be16 filClpSize;
    extent_record filExtRec;
    extent_record filRExtRec;
    be32 filResrv;
};
static_assert(sizeof(file_record) == 102);
static_assert(offsetof(file_record, filFlNum) == 20 && offsetof(file_record, filExtRec) == 74);

struct thread_record {
    uint8_t cdrType;
    uint8_t cdrResrv2;
    be32 thdResrv[2];
    be32 thdParID;
    uint8_t thdCName[32];
};
static_assert(sizeof(thread_record) == 46);

}  // namespace hfs

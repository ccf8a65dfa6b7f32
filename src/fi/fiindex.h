// The FI index: index trees, list indexes, slot pools and hash tables, each
// inside one caller-given memory block.
//
// Trees, list indexes and slot pools address everything inside their block by
// 32-bit byte offsets from the block's first byte, so a block placed in shared
// memory serves every process that maps it, at whatever address. Nothing inside
// a block is a process address. Keys and records stay in the caller's memory;
// an index keeps their offsets relative to a base address that the caller names.
//
// Nothing here takes a lock or writes a trace: callers serialise every call on
// one block and report the return codes themselves.
//
// A tree area may lie in shared memory that another program can damage: the
// tree operations check every offset and count they read from the area
// (header layout, descriptors, node and leaf offsets, stack tops) and bound
// every walk along its links. Damage they meet is answered with
// FI_INCONSISTENT (5) instead of being followed; the area is then left as it
// was where the damage was met before any change, and is for the caller to
// format anew and fill again.
#pragma once
#include <cstdio>
#include "text/orvtypes.h"

// ---------------------------------------------------------------------------
// Return codes of the family.
// ---------------------------------------------------------------------------
#define FI_RC_LIST(X)                                        \
  X(FI_O_K,            0, "done")                            \
  X(FI_NO_SPACE,       2, "no space")                        \
  X(FI_KEY_PRESENT,    3, "key already present")             \
  X(FI_NOT_FOUND,      4, "not found")                       \
  X(FI_INCONSISTENT,   5, "inconsistent counts")             \
  X(FI_BAD_ARG,        6, "bad argument")                    \
  X(FI_NOT_SUPPORTED,  7, "not supported")                   \
  X(FI_EXISTS,         8, "already exists")

enum FiRc {
#define FI_RC_ENUM(name, value, text) name = value,
  FI_RC_LIST(FI_RC_ENUM)
#undef FI_RC_ENUM
};

// FiHashInsert answers this code (not 0) when it inserted the key.
#define FI_HASH_INSERTED 7

// Name and text of a code of the family ("FI_NOT_FOUND", "not found");
// "FI_?" and "unknown code" for any other value.
ORV_API const char* FiRcName(int rc);
ORV_API const char* FiRcText(int rc);

// ---------------------------------------------------------------------------
// Index trees.
// ---------------------------------------------------------------------------

// Flags of FiSize/FiInit: with the bit of value 2 the area gets one internal
// node per key; without it an area of 1000 keys or more gets 0.6 nodes per key.
// A tree of n keys needs up to n - 1 nodes, so only with this flag do the nodes
// never run out before the leaves. Pass the same flags to FiSize and FiInit.
#define FI_FLAG_FULL_NODES 2u
// FiOpenIndex pool choice: take the handle from the area's own pool.
#define FI_POOL_AREA 4
// FiFind continuation word that starts a new search.
#define FI_FIND_START 0xFFFFFFFFu
// Mark in the first word of a leaf (where an internal node has its position).
#define FI_LEAF_MARK 0x7fffffff

// A handle on one index of an area (32 bytes). Handles of the process-wide pool
// hold process addresses; handles of an area's own pool live inside the area and
// hold only offsets (to the area and from it to the base), so that they stay
// valid wherever the area is mapped. Callers treat a handle as opaque.
struct FiHandle {
  uint32_t id;       // index id
  uint32_t inArea;   // 1: a handle of an area's own pool (fields below relative)
  int64_t areaRef;   // process pool: area address; own pool: this handle's offset in the area
  int64_t baseRef;   // process pool: base address; own pool: base minus area address
  uint32_t desc;     // offset of the index descriptor in the area
  uint32_t inUse;    // 1 in use, 0 free
};
static_assert(sizeof(FiHandle) == 32, "FiHandle is 32 bytes");

// Header of an area (2144 bytes); descriptors, nodes, leaves and the scratch
// stack follow it. All integers host order, all offsets from the area's start.
struct FiArea {
  ORV_UTF16 name[16];      // 0: blank-padded name
  ORV_UTF16 wildcard;      // 32: matches any unit in a search
  ORV_UTF16 pad;           // 34: pad unit of FiFindPadded
  uint32_t nDescriptors;   // 36: number of index descriptors
  uint32_t nLeaves;        // 40: key capacity of the whole area
  uint32_t maxKeyLen;      // 44: longest key length in units (recorded only)
  uint32_t nNodes;         // 48: number of internal nodes
  uint32_t nOpen;          // 52: indexes open (descriptors in use)
  FiHandle handles[64];    // 56: the area's own handle pool
  uint32_t descStack;      // 2104: offset of the descriptor stack (2144)
  uint32_t nodeStack;      // 2108: offset of the node stack
  uint32_t leafStack;      // 2112: offset of the leaf stack
  uint32_t descChain;      // 2116: head of the chain of descriptors in use
  uint32_t scratchStack;   // 2120: offset of the scratch stack
  uint32_t findTop;        // 2124: saved scratch top (FiFind continuation)
  uint32_t descTop;        // 2128: top of the descriptor stack
  uint32_t nodeTop;        // 2132: top of the node stack
  uint32_t leafTop;        // 2136: top of the leaf stack
  uint32_t unused;         // 2140
};
static_assert(sizeof(FiArea) == 2144, "FiArea header is 2144 bytes");
static_assert(offsetof(FiArea, handles) == 56 && offsetof(FiArea, descStack) == 2104 &&
                  offsetof(FiArea, findTop) == 2124 && offsetof(FiArea, leafTop) == 2136,
              "FiArea field offsets");

// What FiIndexStatistics reports about an area and one of its trees.
struct FiStatistics {
  ORV_UTF16 name[16];        // the area's name
  uint32_t zero;             // always 0
  uint32_t nLeaves;          // leaves of the area
  uint32_t nNodes;           // internal nodes of the area
  uint32_t nDescriptors;     // descriptors of the area
  uint32_t keysInUse;        // sum of the key counts over the open indexes
  uint32_t nodesInUse;       // nodes minus free nodes
  uint32_t indexesOpen;      // the area's open count
  uint32_t freeLeaves;       // leaves on the leaf stack
  uint32_t freeNodes;        // nodes on the node stack
  uint32_t freeDescriptors;  // descriptors on the descriptor stack
  uint32_t treeNodes;        // internal nodes of this tree
  uint32_t treeLeaves;       // leaves of this tree
  uint32_t height;           // levels of this tree (0 empty, 1 a lone leaf)
  float meanLeafDepth;       // mean depth of the leaves (root depth 0)
  float meanChildren[16];    // per depth level: mean children of its nodes
  float meanBuckets;         // mean non-empty buckets per node
  float meanPathChildren;    // mean over leaves of the child counts along the path
};

// Bytes an area needs for so many indexes and keys (the key length is not used).
ORV_API size_t FiSize(int nIndexes, int nKeys, int maxKeyLen, uint32_t flags);

// Formats the block as an area: 0; 8 the block already carries the name (nothing
// changed, the out address set all the same: a second process attaching takes
// this road); 6 a block not aligned to 16, fewer than 2 or more than 2^24
// keys, flags that are neither 0 nor carry FI_FLAG_FULL_NODES, or an area
// beyond 32-bit offsets.
// The block must hold FiSize bytes for the same arguments.
ORV_API int FiInit(void* block, const ORV_UTF16* name, uint32_t flags, int nIndexes, int nKeys,
                   int maxKeyLen, ORV_UTF16 wildcard, ORV_UTF16 pad, FiArea** outArea);

// Opens index `id` (creating it with keys of keyLen units when new) and hands
// out a handle from the area's own pool (pool == FI_POOL_AREA) or the
// process-wide one. 0 created; 8 it existed (handle valid, keyLen ignored);
// 2 no free handle or descriptor; 6 no area or a key length below 1.
ORV_API int FiOpenIndex(FiArea* area, uint32_t id, int pool, void* base, int keyLen,
                        FiHandle** outHandle);
// Tells a handle of the process-wide pool that the keys and records of its
// index lie within `extent` bytes from its base: a leaf naming a key beyond
// is taken for damage (5) instead of being read. Callers whose area lies in
// shared memory set it. 0; 6 a handle not of the process-wide pool.
ORV_API int FiLimitIndex(FiHandle* h, uint32_t extent);
// A handle from the process-wide pool on an existing index: 0; 4 unknown id;
// 2 no free handle; 6 no area; 5 the area is damaged.
ORV_API int FiFindIndex(FiArea* area, uint32_t id, void* base, FiHandle** outHandle);
// Gives a handle back: 0; 6 null or not in use.
ORV_API int FiReleaseHandle(FiHandle* h);
// Frees the index's tree and descriptor and the handle: 0; 4 no such index; 6 null.
ORV_API int FiCloseIndex(FiHandle* h);
// Gives every node and leaf of the tree back and empties it: 0; 6 bad arguments.
ORV_API int FiClearTree(FiArea* area, uint32_t descOfs);

// Inserts the key (keyLen units at `key`) for `record`; both must lie at or
// above the handle's base, within 4 GB of it, and the key must not change while
// it is in the index. 0 and the leaf offset; 3 key present; 2 no free leaf or
// node; 6 bad arguments. A failure leaves the index as it was.
ORV_API int FiInsert(FiHandle* h, const ORV_UTF16* key, const void* record, uint32_t* outLeaf);
// Removes the key of a leaf returned by FiInsert: 0; 4 the leaf is not in this tree.
ORV_API int FiRemove(FiHandle* h, uint32_t leaf);
// Exact lookup: 0 and the leaf; 4 not found.
ORV_API int FiFindExact(FiHandle* h, const ORV_UTF16* key, uint32_t* outLeaf);
// Generic search: a unit matches when equal or when either side holds the
// wildcard unit. Fills at most maxResults leaf offsets per call. Start with
// *continuation == FI_FIND_START; on return it is 0 when the search has ended
// or 1 when more results wait for the next call with it. 0; 6 bad arguments.
// While a search has not ended, no other traversal, insert or remove may run
// on the area.
ORV_API int FiFind(FiHandle* h, const ORV_UTF16* key, int maxResults, uint32_t* outLeaves,
                   int* outCount, uint32_t* continuation);
// Finds a stored key equal to `key`, or one that equals it up to a position
// where the stored key holds the pad unit and `key` the end unit: 0; 4 none.
ORV_API int FiFindPadded(FiHandle* h, const ORV_UTF16* key, ORV_UTF16 endUnit, uint32_t* outLeaf);
// The free leaves and free nodes of an area (what its stacks hold): 0; 5 the
// area's header or stack tops are damaged (both counts 0).
ORV_API int FiAreaRoom(const FiArea* area, uint32_t* freeLeaves, uint32_t* freeNodes);
// Asks the processor for the lines of the area that the next inserts and
// removes write first (the stack tops, the descriptors, the slots at the
// stack tops and the leaves and nodes they hand out next), for writing: a
// hint for a caller that takes over an area another processor changed last.
// Reads the header and the stack tops, changes nothing, checks nothing (a
// prefetch of a wrong address does no harm).
ORV_API void FiWarm(const FiArea* area);
// Writes the tree to the stream: 0.
ORV_API int FiDumpIndex(FiHandle* h, FILE* stream);
// Fills the statistics and checks the counts: 0; 5 counts disagree; 6 bad arguments.
ORV_API int FiIndexStatistics(FiHandle* h, FiStatistics* out);
// Answers 7 and sets *outWord to -1.
ORV_API int FiReturnNotSupported(void* unused, int32_t* outWord);

// The record offset (relative to the handle's base) of a leaf, and the record's
// address in this process.
ORV_API uint32_t FiLeafValue(const FiHandle* h, uint32_t leaf);
ORV_API void* FiLeafRecord(const FiHandle* h, uint32_t leaf);

// ---------------------------------------------------------------------------
// List index: keys in one linked list, searched linearly with wildcard units.
// ---------------------------------------------------------------------------
struct FiList {
  uint32_t nKeys;       // 0: number of keys
  uint32_t keyLen;      // 4: key length in units
  ORV_UTF16 wildcard;   // 8: wildcard unit
  ORV_UTF16 pad;        // 10: pad unit (recorded only)
  uint32_t head;        // 12: first element (offset; 0 = empty)
  uint32_t elemTop;     // 16: top of the element stack
  uint32_t leafTop;     // 20: top of the leaf stack
  int64_t baseRef;      // 24: base address minus the block's address
};
static_assert(sizeof(FiList) == 32, "FiList header is 32 bytes");

ORV_API size_t FiListSize(int nKeys);
// 0; 6 block not aligned to 16, or bad counts.
ORV_API int FiListInit(void* block, void* base, int nKeys, int keyLen, ORV_UTF16 wildcard,
                       ORV_UTF16 pad, FiList** outList);
// 0 and the leaf; 2 no free element or leaf. No test for a key already present.
ORV_API int FiListInsert(FiList* l, const ORV_UTF16* key, const void* record, uint32_t* outLeaf);
// 0; 1 the list is empty; 4 not a leaf of this list.
ORV_API int FiListRemove(FiList* l, uint32_t leaf);
// First key matching with wildcard units: 0 and the leaf; 4 none (out 0).
ORV_API int FiListFind(FiList* l, const ORV_UTF16* key, uint32_t* outLeaf);
ORV_API int FiListDump(FiList* l, FILE* stream);
// Record offset (relative to the list's base) of a leaf.
ORV_API uint32_t FiListLeafValue(const FiList* l, uint32_t leaf);

// ---------------------------------------------------------------------------
// Slot pool: named pool of fixed-size slots linked by 32-bit offsets. Users read
// and write the header and slot heads directly: take a slot from the head of the
// free list and push it at the head of the used list (prev 0); on release unlink
// it and push it at the head of the free list.
// ---------------------------------------------------------------------------
struct FiPool {
  ORV_UTF16 name[16];   // 0: blank-padded name
  int32_t slotCount;    // 32: number of slots
  uint32_t slotSize;    // 36: stride: payload size rounded up to 16, plus 16
  uint32_t usedHead;    // 40: first slot of the used list (offset; 0 = empty)
  uint32_t freeHead;    // 44: first slot of the free list (offset; 0 = none)
  uint32_t unused48;    // 48: not written
  uint32_t firstData;   // 52: offset of the first slot's payload (80)
  uint32_t unused56[2]; // 56: not written
};
static_assert(sizeof(FiPool) == 64, "FiPool header is 64 bytes");
static_assert(offsetof(FiPool, slotSize) == 36 && offsetof(FiPool, usedHead) == 40 &&
                  offsetof(FiPool, freeHead) == 44 && offsetof(FiPool, firstData) == 52,
              "FiPool field offsets");

// The 16-byte head of every slot; the payload follows it.
struct FiPoolSlot {
  uint32_t prev;        // previous slot on the used list (offset)
  uint32_t next;        // next slot on its list (offset; 0 = last)
  uint32_t unused[2];
};
static_assert(sizeof(FiPoolSlot) == 16, "FiPoolSlot is 16 bytes");

// Flag of FtInit: open an existing pool only.
#define FI_POOL_OPEN_ONLY 8u

// Bytes of a pool: nSlots x (payload size rounded up to 16, plus 16) + 64.
ORV_API size_t FiPoolSize(const void* unused, int32_t nSlots, int32_t payloadSize);
// Formats a pool: 0; 8 the block already carries the name (unchanged); 4 flag
// FI_POOL_OPEN_ONLY and the name absent (nothing written); 6 fewer than 1 slot.
ORV_API int FtInit(void* block, const ORV_UTF16* name, uint32_t flags, int32_t nSlots,
                   int32_t payloadSize, FiPool** outPool);
// Rebuilds both lists: slots whose payload `keep` accepts (non-zero) go to the
// used list, the others to the free list. 0.
ORV_API int FiPoolSweep(FiPool* pool, int (*keep)(void* payload));
// Fills 16 units with blanks: 0.
ORV_API int FiBlankName(ORV_UTF16* name16);
// Zeroes the 16 units of a 32-byte record: 0.
ORV_API int FiClearHandle(void* record32);

// ---------------------------------------------------------------------------
// Hash table: chained, over fixed-length keys kept by the caller; serves one
// process (it refers to the caller's keys by address).
// ---------------------------------------------------------------------------
struct FiHash;

ORV_API size_t FiHashSize(const void* unused1, int nEntries, int unused2, int payloadSize);
ORV_API int FiHashBucketCount(int nEntries);
// 0; 6 block null or not aligned to 16, fewer than 2 entries, a key length
// below 1 or a negative payload size.
ORV_API int FiHashCreate(void* block, const void* unused, int nEntries, int keyLen,
                         int payloadSize, FiHash** outTable);
// 7 (FI_HASH_INSERTED) and the payload address; 3 key present; 2 table full.
ORV_API int FiHashInsert(FiHash* t, const ORV_UTF16* key, void** outPayload);
// The payload of the entry with this key, or null.
ORV_API void* FiHashFind(FiHash* t, const ORV_UTF16* key);
// Frees the entry of a payload address: 0; 6 not an entry in use.
ORV_API int FiHashRemove(FiHash* t, void* payload);
// Payload of the head of the in-use list; null when the table is empty.
ORV_API void* FiHashFirst(FiHash* t);

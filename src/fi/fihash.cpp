// Hash tables: chained buckets over fixed-length keys that the caller keeps.
// Entries and bucket slots are linked by 64-bit offsets from the block's start
// and a key by its distance from the block, so nothing in the block is an
// address; the table still serves one process, whose keys it refers to.
//
// Layout: a 48-byte header, the bucket array of (entries + 1) words rounded up
// to 16 bytes, then the entries, each a 48-byte head and its payload.
#include <cstring>
#include "fi/fiint.h"

struct FiHash {
  int32_t nEntries;     // 0: number of entries
  int32_t keyLen;       // 4: key length in units
  int32_t nBuckets;     // 8: entries + 1
  uint32_t unused12;    // 12
  uint64_t stride;      // 16: payload size rounded up to 16, plus 48
  uint64_t buckets;     // 24: offset of the bucket array (48)
  uint64_t freeHead;    // 32: first free entry (offset; 0 = none)
  uint64_t usedHead;    // 40: first entry in use (offset; 0 = none)
};
static_assert(sizeof(FiHash) == 48, "hash table header is 48 bytes");

namespace {

// Head of an entry (48 bytes); on the free list only nextUse is used.
struct Entry {
  uint64_t nextUse;     // next in use (or next free)
  uint64_t prevUse;     // previous in use
  uint64_t nextBucket;  // next in the bucket
  uint64_t prevBucket;  // previous in the bucket
  uint64_t bucketSlot;  // offset of its bucket word (0 = free)
  int64_t key;          // key address minus the block's address
};
static_assert(sizeof(Entry) == 48, "hash entry head is 48 bytes");

char* raw(FiHash* t) { return reinterpret_cast<char*>(t); }
Entry* entry(FiHash* t, uint64_t ofs) { return reinterpret_cast<Entry*>(raw(t) + ofs); }
uint64_t* bucketWord(FiHash* t, uint64_t ofs) { return reinterpret_cast<uint64_t*>(raw(t) + ofs); }
const ORV_UTF16* entryKey(FiHash* t, const Entry* e) {
  return reinterpret_cast<const ORV_UTF16*>(reinterpret_cast<intptr_t>(t) + e->key);
}

uint64_t bucketArrayBytes(int nEntries) {
  return fi::RoundUp16((static_cast<uint64_t>(nEntries) + 1) * 8);
}

// h = h ^ (h << 5) ^ unit over the key, in unsigned 32-bit arithmetic; the
// bucket is taken unsigned, so a hash with its top bit set has a bucket too.
uint64_t bucketOf(FiHash* t, const ORV_UTF16* key) {
  uint32_t h = 0;
  for (int32_t i = 0; i < t->keyLen; ++i) h = h ^ (h << 5) ^ key[i];
  return t->buckets + 8ull * (h % static_cast<uint32_t>(t->nBuckets));
}

bool keyEqual(FiHash* t, const Entry* e, const ORV_UTF16* key) {
  return std::memcmp(entryKey(t, e), key, 2ull * static_cast<uint32_t>(t->keyLen)) == 0;
}

}  // namespace

size_t FiHashSize(const void* unused1, int nEntries, int unused2, int payloadSize) {
  (void)unused1;
  (void)unused2;
  if (nEntries < 0 || payloadSize < 0) return 0;
  uint64_t stride = fi::RoundUp16(static_cast<uint32_t>(payloadSize)) + sizeof(Entry);
  return static_cast<uint64_t>(nEntries) * stride + bucketArrayBytes(nEntries) + sizeof(FiHash);
}

int FiHashBucketCount(int nEntries) { return nEntries + 1; }

int FiHashCreate(void* block, const void* unused, int nEntries, int keyLen, int payloadSize,
                 FiHash** outTable) {
  (void)unused;
  if (block == nullptr || (reinterpret_cast<uintptr_t>(block) & 15) != 0 || nEntries < 2 ||
      keyLen < 1 || payloadSize < 0)
    return FI_BAD_ARG;
  FiHash* t = static_cast<FiHash*>(block);
  t->nEntries = nEntries;
  t->keyLen = keyLen;
  t->nBuckets = FiHashBucketCount(nEntries);
  t->unused12 = 0;
  t->stride = fi::RoundUp16(static_cast<uint32_t>(payloadSize)) + sizeof(Entry);
  t->buckets = sizeof(FiHash);
  t->usedHead = 0;
  std::memset(raw(t) + t->buckets, 0, bucketArrayBytes(nEntries));
  uint64_t first = t->buckets + bucketArrayBytes(nEntries);
  t->freeHead = first;
  for (int i = 0; i < nEntries; ++i) {
    uint64_t e = first + static_cast<uint64_t>(i) * t->stride;
    std::memset(entry(t, e), 0, sizeof(Entry));
    entry(t, e)->nextUse = i + 1 < nEntries ? e + t->stride : 0;
  }
  if (outTable) *outTable = t;
  return FI_O_K;
}

int FiHashInsert(FiHash* t, const ORV_UTF16* key, void** outPayload) {
  if (t == nullptr || key == nullptr || outPayload == nullptr) return FI_BAD_ARG;
  uint64_t slot = bucketOf(t, key);
  for (uint64_t e = *bucketWord(t, slot); e != 0; e = entry(t, e)->nextBucket)
    if (keyEqual(t, entry(t, e), key)) return FI_KEY_PRESENT;
  uint64_t eo = t->freeHead;
  if (eo == 0) return FI_NO_SPACE;
  Entry* e = entry(t, eo);
  t->freeHead = e->nextUse;

  e->key = reinterpret_cast<intptr_t>(key) - reinterpret_cast<intptr_t>(t);
  e->bucketSlot = slot;
  e->prevBucket = 0;
  e->nextBucket = *bucketWord(t, slot);
  if (e->nextBucket) entry(t, e->nextBucket)->prevBucket = eo;
  *bucketWord(t, slot) = eo;
  e->prevUse = 0;
  e->nextUse = t->usedHead;
  if (t->usedHead) entry(t, t->usedHead)->prevUse = eo;
  t->usedHead = eo;
  *outPayload = e + 1;
  return FI_HASH_INSERTED;
}

void* FiHashFind(FiHash* t, const ORV_UTF16* key) {
  if (t == nullptr || key == nullptr) return nullptr;
  for (uint64_t e = *bucketWord(t, bucketOf(t, key)); e != 0; e = entry(t, e)->nextBucket)
    if (keyEqual(t, entry(t, e), key)) return entry(t, e) + 1;
  return nullptr;
}

int FiHashRemove(FiHash* t, void* payload) {
  if (t == nullptr || payload == nullptr) return FI_BAD_ARG;
  // The payload must be one of this table's entries, and in use.
  uint64_t first = t->buckets + bucketArrayBytes(t->nEntries);
  intptr_t d = reinterpret_cast<intptr_t>(payload) - reinterpret_cast<intptr_t>(t) -
               static_cast<intptr_t>(sizeof(Entry));
  if (d < static_cast<intptr_t>(first) || (static_cast<uint64_t>(d) - first) % t->stride != 0 ||
      (static_cast<uint64_t>(d) - first) / t->stride >= static_cast<uint64_t>(t->nEntries))
    return FI_BAD_ARG;
  uint64_t eo = static_cast<uint64_t>(d);
  Entry* e = entry(t, eo);
  if (e->bucketSlot == 0) return FI_BAD_ARG;

  if (e->prevBucket) entry(t, e->prevBucket)->nextBucket = e->nextBucket;
  else *bucketWord(t, e->bucketSlot) = e->nextBucket;
  if (e->nextBucket) entry(t, e->nextBucket)->prevBucket = e->prevBucket;
  if (e->prevUse) entry(t, e->prevUse)->nextUse = e->nextUse;
  else t->usedHead = e->nextUse;
  if (e->nextUse) entry(t, e->nextUse)->prevUse = e->prevUse;

  std::memset(e, 0, sizeof *e);
  e->nextUse = t->freeHead;
  t->freeHead = eo;
  return FI_O_K;
}

void* FiHashFirst(FiHash* t) {
  if (t == nullptr || t->usedHead == 0) return nullptr;
  return entry(t, t->usedHead) + 1;
}

// Slot pools, hash tables and list indexes: layouts, return codes and lists.
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "fi/fi.h"
#include "fi_walk.h"

namespace {

using fitest::W;

// ---------------------------------------------------------------------------
// Slot pools.

TEST(FiPoolTest, Size) {
  // Bytes are a 64-byte header plus n slots; a slot holds 16 link bytes plus the payload, rounded
  // up to 16: payload 4 gives 32, 0 gives 16, 17 gives 48, 16 gives 32.
  struct Case { int32_t n, payload; size_t bytes; } cases[] = {
      {10, 4, 10 * 32 + 64}, {1, 0, 16 + 64}, {3, 17, 3 * 48 + 64}, {2, 16, 2 * 32 + 64}};
  for (const Case& c : cases) EXPECT_EQ(FiPoolSize(nullptr, c.n, c.payload), c.bytes) << c.n;
}

// The layout the network layer reads: header words and slot links.
TEST(FiPoolTest, FormatLayout) {
  // The block is filled with 0xAB, so any field the format leaves alone still reads 0xABABABAB.
  std::vector<uint8_t> block(FiPoolSize(nullptr, 4, 4), 0xAB);
  FiPool* p = nullptr;
  ASSERT_EQ(FtInit(block.data(), u"NITAB_FREE", 0, 4, 4, &p), FI_O_K);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(p), block.data());
  // The name is padded with blanks to 16 UTF-16 units, 32 bytes.
  EXPECT_EQ(0, std::memcmp(block.data(), u"NITAB_FREE      ", 32));
  auto word = [&](size_t ofs) { uint32_t w; std::memcpy(&w, &block[ofs], 4); return w; };
  EXPECT_EQ(word(32), 4u);   // slots
  EXPECT_EQ(word(36), 32u);  // stride
  EXPECT_EQ(word(40), 0u);   // used list empty
  EXPECT_EQ(word(44), 64u);  // free list from the first slot
  // The first payload is at 80, the first slot 64 plus its 16 link bytes; a slot's number is
  // (payload - 80) / 32, so the payload at 144 is slot 2.
  EXPECT_EQ(word(52), 80u);  // first payload
  // Fields the format leaves alone.
  EXPECT_EQ(word(48), 0xABABABABu);
  EXPECT_EQ(word(56), 0xABABABABu);
  EXPECT_EQ(word(60), 0xABABABABu);
  // Free chain 64 -> 96 -> 128 -> 160 -> 0, previous links 0.
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(word(64 + 32 * i), 0u);
    // Each slot's next link points 32 bytes further on, and the last is 0.
    EXPECT_EQ(word(64 + 32 * i + 4), i < 3 ? 64 + 32 * (i + 1) : 0u);
  }
  // A slot's number: (payload offset - first payload) / stride.
  EXPECT_EQ((64 + 2 * 32 + 16 - p->firstData) / p->slotSize, 2u);

  // One slot: on the free list with next 0.
  std::vector<uint8_t> one(FiPoolSize(nullptr, 1, 8), 0xCD);
  ASSERT_EQ(FtInit(one.data(), u"SISEL", 0, 1, 8, &p), FI_O_K);
  EXPECT_EQ(p->freeHead, 64u);
  EXPECT_EQ(reinterpret_cast<FiPoolSlot*>(one.data() + 64)->next, 0u);
}

TEST(FiPoolTest, ExistingAndOpenOnly) {
  std::vector<uint8_t> block(FiPoolSize(nullptr, 3, 4), 0);
  FiPool* p = nullptr;
  // Open only, and no such pool: 4, nothing written.
  std::vector<uint8_t> before = block;
  // With FI_POOL_OPEN_ONLY, a block that holds no such pool answers FI_NOT_FOUND and is not
  // written.
  EXPECT_EQ(FtInit(block.data(), u"POOL", FI_POOL_OPEN_ONLY, 3, 4, &p), FI_NOT_FOUND);
  EXPECT_EQ(block, before);
  ASSERT_EQ(FtInit(block.data(), u"POOL", 0, 3, 4, &p), FI_O_K);
  // Take a slot as the users do, then format again: 8 and nothing changes.
  uint32_t s = p->freeHead;
  // A slot is moved from the free list to the head of the used list by hand; formatting again must
  // then answer FI_EXISTS, return the pool and change no byte.
  auto* slot = reinterpret_cast<FiPoolSlot*>(block.data() + s);
  p->freeHead = slot->next;
  slot->next = p->usedHead;
  slot->prev = 0;
  p->usedHead = s;
  before = block;
  p = nullptr;
  EXPECT_EQ(FtInit(block.data(), u"POOL", 0, 3, 4, &p), FI_EXISTS);
  EXPECT_EQ(FtInit(block.data(), u"POOL", FI_POOL_OPEN_ONLY, 3, 4, &p), FI_EXISTS);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(p), block.data());
  EXPECT_EQ(block, before);
  // Fewer than one slot.
  EXPECT_EQ(FtInit(block.data(), u"OTHER", 0, 0, 4, &p), FI_BAD_ARG);
  // A slot count of 0 or -1 is refused, still without writing.
  EXPECT_EQ(FtInit(block.data(), u"OTHER", 0, -1, 4, &p), FI_BAD_ARG);
  EXPECT_EQ(block, before);
}

// A sweep keeps a slot when its first payload word is odd.
int KeepOdd(void* payload) { return *static_cast<uint32_t*>(payload) % 2; }

TEST(FiPoolTest, Sweep) {
  std::vector<uint8_t> block(FiPoolSize(nullptr, 6, 4), 0);
  FiPool* p = nullptr;
  ASSERT_EQ(FtInit(block.data(), u"SWEEP", 0, 6, 4, &p), FI_O_K);
  for (uint32_t i = 0; i < 6; ++i) {
    // Values 0, 1, 2, 2, 4, 5: only slots 1 and 5 hold odd values.
    uint32_t v = i == 3 ? 2 : i;  // keeps slots 1 and 5
    std::memcpy(block.data() + 80 + i * 32, &v, 4);
  }
  ASSERT_EQ(FiPoolSweep(p, KeepOdd), FI_O_K);
  auto slot = [&](uint32_t ofs) { return reinterpret_cast<FiPoolSlot*>(block.data() + ofs); };
  std::vector<uint32_t> used, freed;
  uint32_t prev = 0;
  // The used list is walked checking each prev link, and each slot offset is turned back into a
  // number through firstData and slotSize.
  for (uint32_t s = p->usedHead; s; prev = s, s = slot(s)->next) {
    EXPECT_EQ(slot(s)->prev, prev);
    used.push_back((s + 16 - p->firstData) / p->slotSize);
  }
  for (uint32_t s = p->freeHead; s; s = slot(s)->next) freed.push_back((s + 16 - p->firstData) / p->slotSize);
  // Kept slots are pushed to the head one at a time, so 1 then 5 reads 5, 1; freed slots are
  // appended in slot order.
  EXPECT_EQ(used, (std::vector<uint32_t>{5, 1}));           // each at the head in turn
  EXPECT_EQ(freed, (std::vector<uint32_t>{0, 2, 3, 4}));   // appended in order
  EXPECT_EQ(FiPoolSweep(p, nullptr), FI_BAD_ARG);
}

TEST(FiPoolTest, Names) {
  ORV_UTF16 n[16];
  std::fill(n, n + 16, u'x');
  EXPECT_EQ(FiBlankName(n), FI_O_K);
  EXPECT_EQ(0, std::memcmp(n, u"                ", 32));
  uint8_t rec[32];
  std::fill(rec, rec + 32, 0x55);
  EXPECT_EQ(FiClearHandle(rec), FI_O_K);
  EXPECT_EQ(std::count(rec, rec + 32, 0), 32);
}

// ---------------------------------------------------------------------------
// Hash tables.

constexpr int kKeyLen = 5;

// The table's hash of a key, to pick keys whose hash has its top bit set.
uint32_t HashOf(const ORV_UTF16* k) {
  // The same 32-bit unsigned hash the table is expected to use, so keys can be chosen by the
  // hash's top bit.
  uint32_t h = 0;
  for (int i = 0; i < kKeyLen; ++i) h = h ^ (h << 5) ^ k[i];
  return h;
}

struct HashTable : ::testing::Test {
  void Make(int entries, int payload = 8) {
    // FiHashSize is rounded up to whole 8-byte words.
    mem.assign(FiHashSize(nullptr, entries, 0, payload) / 8 + 1, 0);
    ASSERT_EQ(FiHashCreate(mem.data(), nullptr, entries, kKeyLen, payload, &t), FI_O_K);
  }
  std::vector<uint64_t> mem;
  FiHash* t = nullptr;
};

TEST_F(HashTable, SizeAndCreate) {
  EXPECT_EQ(FiHashSize(nullptr, 10, 0, 8), 10u * 64 + 96 + 48);
  EXPECT_EQ(FiHashSize(nullptr, 3, 0, 20), 3u * 80 + 32 + 48);
  // Ten entries get eleven buckets.
  EXPECT_EQ(FiHashBucketCount(10), 11);
  std::vector<uint64_t> m(64);
  FiHash* x = nullptr;
  // Refused: a start moved by 8 bytes, a single entry, no memory, key length 0, a negative
  // payload; two entries are accepted.
  EXPECT_EQ(FiHashCreate(reinterpret_cast<char*>(m.data()) + 8, nullptr, 4, kKeyLen, 8, &x), FI_BAD_ARG);
  EXPECT_EQ(FiHashCreate(m.data(), nullptr, 1, kKeyLen, 8, &x), FI_BAD_ARG);
  EXPECT_EQ(FiHashCreate(nullptr, nullptr, 4, kKeyLen, 8, &x), FI_BAD_ARG);
  EXPECT_EQ(FiHashCreate(m.data(), nullptr, 4, 0, 8, &x), FI_BAD_ARG);
  EXPECT_EQ(FiHashCreate(m.data(), nullptr, 4, kKeyLen, -1, &x), FI_BAD_ARG);
  EXPECT_EQ(FiHashCreate(m.data(), nullptr, 2, kKeyLen, 8, &x), FI_O_K);
  EXPECT_EQ(FiHashFirst(x), nullptr) << "empty table";
}

TEST_F(HashTable, InsertFindRemove) {
  Make(3);
  ORV_UTF16 keys[4][kKeyLen] = {{'a', 'b', 'c', 'd', 'e'}, {'a', 'b', 'c', 'd', 'f'},
                                {'z', 'z', 'z', 'z', 'z'}, {'q', 'q', 'q', 'q', 'q'}};
  void* pl[4] = {};
  for (int i = 0; i < 3; ++i) {
    // Success answers FI_HASH_INSERTED, 7, and returns the entry's payload.
    ASSERT_EQ(FiHashInsert(t, keys[i], &pl[i]), FI_HASH_INSERTED) << "success answers 7";
    std::memset(pl[i], 0x11 * (i + 1), 8);  // the payload is the caller's
  }
  void* dup = nullptr;
  EXPECT_EQ(FiHashInsert(t, keys[1], &dup), FI_KEY_PRESENT);
  // A table of three is full after three inserts.
  EXPECT_EQ(FiHashInsert(t, keys[3], &pl[3]), FI_NO_SPACE);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FiHashFind(t, keys[i]), pl[i]);
  EXPECT_EQ(FiHashFind(t, keys[3]), nullptr);
  EXPECT_EQ(FiHashFirst(t), pl[2]) << "the newest heads the in-use list";

  EXPECT_EQ(FiHashRemove(t, pl[2]), FI_O_K);
  EXPECT_EQ(FiHashFind(t, keys[2]), nullptr);
  EXPECT_EQ(FiHashFirst(t), pl[1]);
  EXPECT_EQ(FiHashRemove(t, pl[2]), FI_BAD_ARG) << "not in use any more";
  // A pointer 8 bytes into a live entry is not an entry.
  EXPECT_EQ(FiHashRemove(t, static_cast<char*>(pl[1]) + 8), FI_BAD_ARG) << "not an entry";
  // The freed entry serves the next insert.
  EXPECT_EQ(FiHashInsert(t, keys[3], &pl[3]), FI_HASH_INSERTED);
  // The freed entry is handed out again by the next insert.
  EXPECT_EQ(pl[3], pl[2]);
  EXPECT_EQ(FiHashFind(t, keys[0]), pl[0]);
  EXPECT_EQ(FiHashFind(t, keys[1]), pl[1]);
}

// Keys whose hash has the top bit set must land in a bucket of the table and
// be found there; with 8 buckets a signed remainder would fall outside it.
TEST_F(HashTable, TopBitHashes) {
  Make(7);
  std::mt19937 rng(7);
  std::vector<std::vector<ORV_UTF16>> keys;
  while (keys.size() < 7) {
    std::vector<ORV_UTF16> k(kKeyLen);
    for (auto& u : k) u = static_cast<ORV_UTF16>(rng());
    // Kept keys have the top bit set and a hash that is not a multiple of 8.
    if ((HashOf(k.data()) & 0x80000000u) && HashOf(k.data()) % 8 != 0) keys.push_back(k);
  }
  std::vector<void*> pl(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(FiHashInsert(t, keys[i].data(), &pl[i]), 7);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(FiHashFind(t, keys[i].data()), pl[i]);
  for (size_t i = 0; i < keys.size(); i += 2) EXPECT_EQ(FiHashRemove(t, pl[i]), FI_O_K);
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(FiHashFind(t, keys[i].data()), i % 2 ? pl[i] : nullptr);
}

TEST_F(HashTable, ChainsUnderChurn) {
  // Many keys in few buckets: every bucket chain is long and changes often.
  Make(40);
  // The 200 keys differ only in their first unit; 40 entries can be in use at once.
  std::mt19937 rng(11);
  std::vector<std::vector<ORV_UTF16>> keys(200, std::vector<ORV_UTF16>(kKeyLen));
  for (size_t i = 0; i < keys.size(); ++i)
    for (int u = 0; u < kKeyLen; ++u) keys[i][u] = static_cast<ORV_UTF16>(u == 0 ? i : 'k');
  std::vector<void*> in(keys.size(), nullptr);
  size_t count = 0;
  for (int op = 0; op < 5000; ++op) {
    size_t i = rng() % keys.size();
    if (in[i]) {
      ASSERT_EQ(FiHashRemove(t, in[i]), FI_O_K);
      in[i] = nullptr;
      --count;
    } else {
      int rc = FiHashInsert(t, keys[i].data(), &in[i]);
      // An insert fails with FI_NO_SPACE exactly when all 40 entries are in use.
      ASSERT_EQ(rc, count == 40 ? FI_NO_SPACE : FI_HASH_INSERTED);
      if (rc != FI_HASH_INSERTED) in[i] = nullptr;
      else ++count;
    }
    if (op % 500 == 0) {
      // Every 500 operations each key is looked up: present keys give their entry, absent ones
      // null.
      for (size_t j = 0; j < keys.size(); ++j) ASSERT_EQ(FiHashFind(t, keys[j].data()), in[j]);
    }
  }
}

// ---------------------------------------------------------------------------
// List indexes.

TEST(FiListTest, SizeAndInit) {
  EXPECT_EQ(FiListSize(10), 160u + 176u + 48u + 480u);
  std::vector<uint64_t> m(FiListSize(4) / 8 + 2);
  FiList* l = nullptr;
  // A start moved by 4 bytes is refused.
  EXPECT_EQ(FiListInit(reinterpret_cast<char*>(m.data()) + 4, nullptr, 4, 3, W, u' ', &l), FI_BAD_ARG);
  ASSERT_EQ(FiListInit(m.data(), nullptr, 4, 3, W, u' ', &l), FI_O_K);
  EXPECT_EQ(static_cast<void*>(l), m.data());
  EXPECT_EQ(l->nKeys, 0u);
  EXPECT_EQ(l->keyLen, 3u);
  EXPECT_EQ(l->head, 0u);
  // Removing from an empty list answers 1.
  EXPECT_EQ(FiListRemove(l, 0), 1) << "empty list";
}

TEST(FiListTest, InsertFindRemoveDump) {
  struct Rec { ORV_UTF16 key[3]; } recs[5] = {
      {{'a', 'b', 'c'}}, {{'a', W, 'c'}}, {{'x', 'y', 'z'}}, {{'a', 'b', 'c'}}, {{'q', 'q', 'q'}}};
  std::vector<uint64_t> m(FiListSize(4) / 8 + 2);
  FiList* l = nullptr;
  // Passing recs as the base makes a leaf's value its record's byte offset, rec * sizeof(Rec).
  ASSERT_EQ(FiListInit(m.data(), recs, 4, 3, W, u' ', &l), FI_O_K);
  uint32_t leaf[5] = {};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(FiListInsert(l, recs[i].key, &recs[i], &leaf[i]), FI_O_K);
  // The duplicate "abc" is stored a second time, and with four entries a fifth insert answers
  // FI_NO_SPACE.
  EXPECT_EQ(l->nKeys, 4u) << "a key present twice is kept twice";
  EXPECT_EQ(FiListInsert(l, recs[4].key, &recs[4], &leaf[4]), FI_NO_SPACE);

  // The newest first; wildcard units on either side match.
  struct Case { ORV_UTF16 k[3]; int rc; int rec; } cases[] = {
      {{'a', 'b', 'c'}, FI_O_K, 3}, {{'x', W, 'z'}, FI_O_K, 2}, {{'a', 'q', 'c'}, FI_O_K, 1},
      {{'q', 'q', 'q'}, FI_NOT_FOUND, -1},
  };
  // The search goes from the newest entry: "abc" matches recs[3] before recs[0]; "aqc" matches
  // only "a", wildcard, "c".
  for (const Case& c : cases) {
    uint32_t out = 99;
    EXPECT_EQ(FiListFind(l, c.k, &out), c.rc);
    // out was preset to 99, so 0 on FI_NOT_FOUND shows the call clears it.
    EXPECT_EQ(out, c.rec < 0 ? 0u : leaf[c.rec]);
    if (c.rec >= 0) {
      EXPECT_EQ(FiListLeafValue(l, out), c.rec * sizeof(Rec));
    }
  }

  ASSERT_EQ(FiListRemove(l, leaf[3]), FI_O_K);
  EXPECT_EQ(FiListRemove(l, leaf[3]), FI_NOT_FOUND) << "removed twice";
  uint32_t out = 0;
  ASSERT_EQ(FiListFind(l, recs[0].key, &out), FI_O_K);
  // With recs[3] gone, the wildcard entry recs[1] is newer than recs[0].
  EXPECT_EQ(out, leaf[1]) << "the wildcard key is the newest match now";
  EXPECT_EQ(FiListInsert(l, recs[4].key, &recs[4], &leaf[4]), FI_O_K) << "room again";

  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  // The count line goes to stdout, the entries to the stream, newest first, with the wildcard
  // shown as '.'.
  testing::internal::CaptureStdout();
  ASSERT_EQ(FiListDump(l, f), FI_O_K);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "PTL: 4 keys.\n");
  std::fclose(f);
  EXPECT_EQ(std::string(buf), "#  0  qqq\n#  1  xyz\n#  2  a.c\n#  3  abc\n");
  free(buf);

  // Once every entry is removed the head is 0, and a further removal answers 1.
  for (int i : {4, 2, 1, 0}) ASSERT_EQ(FiListRemove(l, leaf[i]), FI_O_K);
  EXPECT_EQ(l->head, 0u);
  EXPECT_EQ(FiListRemove(l, leaf[0]), 1);
}

}  // namespace

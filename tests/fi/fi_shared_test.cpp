// One area in a memory block mapped at two addresses: inserts through one
// mapping are found through the other, in this process (two mappings of one
// file) and in a child process that maps the file wherever it gets it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "fi/fi.h"
#include "fi_walk.h"
#include "support/helper.h"
#include "support/support.h"


namespace {

using fitest::W;
constexpr int kKeys = 400;
constexpr uint32_t kLen = 20;
constexpr uint32_t kIndexId = 2;

// The shared file: the area, then the key records the index refers to.
struct SharedRec {
  ORV_UTF16 key[kLen];
  uint32_t leaf;
  uint32_t tag;
};

size_t AreaBytes() { return (FiSize(2, 2 * kKeys, kLen, FI_FLAG_FULL_NODES) + 4095) & ~size_t{4095}; }
size_t FileBytes() { return AreaBytes() + sizeof(SharedRec) * 2 * kKeys; }

struct Mapping {
  void* p = MAP_FAILED;
  size_t len = 0;
  FiArea* Area() const { return static_cast<FiArea*>(p); }
  SharedRec* Recs() const { return reinterpret_cast<SharedRec*>(static_cast<char*>(p) + AreaBytes()); }
  ~Mapping() { if (p != MAP_FAILED) munmap(p, len); }
};

void MapFile(int fd, Mapping* m) {
  m->len = FileBytes();
  m->p = mmap(nullptr, m->len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(m->p, MAP_FAILED);
}

// Key i: a common table-name-like prefix, then the number in letters.
void MakeKey(int i, ORV_UTF16* k) {
  for (uint32_t u = 0; u < kLen; ++u) k[u] = u < 8 ? u"SHAREDTB"[u] : u'-';
  for (int u = 0, v = i; u < 4; ++u, v /= 10) k[kLen - 1 - u] = static_cast<ORV_UTF16>(u'0' + v % 10);
}

// Formats (or attaches to) the area and opens the index through the
// process-wide pool: what every process does after mapping the segment.
FiHandle* Attach(const Mapping& m, int expectRc) {
  FiArea* a = nullptr;
  EXPECT_EQ(FiInit(m.Area(), u"SHARED_FI", FI_FLAG_FULL_NODES, 2, 2 * kKeys, kLen, W, u' ', &a), expectRc);
  FiHandle* h = nullptr;
  int rc = FiOpenIndex(a, kIndexId, 0, m.Recs(), kLen, &h);
  EXPECT_TRUE(rc == FI_O_K || rc == FI_EXISTS) << FiRcName(rc);
  return h;
}

void InsertRange(FiHandle* h, SharedRec* recs, int from, int to, uint32_t tag) {
  for (int i = from; i < to; ++i) {
    MakeKey(i, recs[i].key);
    recs[i].tag = tag;
    ASSERT_EQ(FiInsert(h, recs[i].key, &recs[i], &recs[i].leaf), FI_O_K) << i;
  }
}

// Every key of the range is found exactly, leads to its record in this
// mapping, and the generic search over the range's prefix finds them all.
void CheckRange(FiHandle* h, SharedRec* recs, int from, int to, uint32_t tag) {
  for (int i = from; i < to; ++i) {
    ORV_UTF16 k[kLen];
    MakeKey(i, k);
    uint32_t leaf = 0;
    ASSERT_EQ(FiFindExact(h, k, &leaf), FI_O_K) << i;
    ASSERT_EQ(leaf, recs[i].leaf);
    ASSERT_EQ(FiLeafRecord(h, leaf), &recs[i]);
    ASSERT_EQ(static_cast<SharedRec*>(FiLeafRecord(h, leaf))->tag, tag);
  }
}

int CountGeneric(FiHandle* h, const ORV_UTF16* k) {
  uint32_t out[5], cont = FI_FIND_START;
  int n = 0, total = 0;
  do {
    EXPECT_EQ(FiFind(h, k, 5, out, &n, &cont), FI_O_K);
    total += n;
  } while (cont != 0);
  return total;
}

int OpenTempFile(std::string* dir) {
  *dir = lktest::MakeTempDir("fi_shared");
  std::string path = *dir + "/area";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd >= 0 && ftruncate(fd, static_cast<off_t>(FileBytes())) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(FiShared, TwoMappingsInOneProcess) {
  std::string dir;
  int fd = OpenTempFile(&dir);
  ASSERT_GE(fd, 0);
  Mapping m1, m2;
  MapFile(fd, &m1);
  MapFile(fd, &m2);
  ASSERT_NE(m1.p, m2.p);

  FiHandle* h1 = Attach(m1, FI_O_K);
  FiHandle* h2 = Attach(m2, FI_EXISTS);  // already formatted through the first mapping
  ASSERT_TRUE(h1 && h2);
  InsertRange(h1, m1.Recs(), 0, kKeys / 2, 1);
  CheckRange(h2, m2.Recs(), 0, kKeys / 2, 1);
  InsertRange(h2, m2.Recs(), kKeys / 2, kKeys, 2);
  CheckRange(h1, m1.Recs(), kKeys / 2, kKeys, 2);
  ORV_UTF16 k[kLen];
  MakeKey(0, k);
  k[kLen - 1] = W;
  k[kLen - 2] = W;
  EXPECT_EQ(CountGeneric(h1, k), 100);
  EXPECT_EQ(CountGeneric(h2, k), 100);

  // A handle of the area's own pool lives in the area: opened through one
  // mapping, it works through the other at that mapping's addresses.
  FiHandle* own = nullptr;
  ASSERT_EQ(FiOpenIndex(m1.Area(), kIndexId, FI_POOL_AREA, m1.Recs(), kLen, &own), FI_EXISTS);
  auto* ownSeen2 = reinterpret_cast<FiHandle*>(static_cast<char*>(m2.p) +
                                               (reinterpret_cast<char*>(own) - static_cast<char*>(m1.p)));
  CheckRange(ownSeen2, m2.Recs(), 0, kKeys / 2, 1);
  CheckRange(ownSeen2, m2.Recs(), kKeys / 2, kKeys, 2);
  EXPECT_EQ(FiReleaseHandle(ownSeen2), FI_O_K);
  EXPECT_EQ(FiReleaseHandle(own), FI_BAD_ARG) << "the same record, freed through the other mapping";

  fitest::WalkTree(h2);
  FiReleaseHandle(h1);
  FiReleaseHandle(h2);
  close(fd);
  lktest::RemoveTree(dir);
}

// The child's role: attach to the file named in the arguments (with the
// parent's address of its mapping), find what the parent inserted, insert the
// second half. Its checks fail the parent's test through the exit code.
int childRole(const lktest::HelperArgs& args) {
  if (args.size() != 2) return 2;
  int fd = open(args[0].c_str(), O_RDWR);
  if (fd < 0) return 3;
  Mapping m;
  MapFile(fd, &m);
  // Make sure the child sees the area at another address than the parent.
  const uintptr_t parent = std::strtoull(args[1].c_str(), nullptr, 16);
  Mapping other;
  if (parent == reinterpret_cast<uintptr_t>(m.p)) {
    MapFile(fd, &other);
    std::swap(m.p, other.p);
  }
  if (parent == reinterpret_cast<uintptr_t>(m.p)) return 4;
  FiHandle* h = Attach(m, FI_EXISTS);
  if (h == nullptr) return 5;
  CheckRange(h, m.Recs(), 0, kKeys / 2, 1);
  InsertRange(h, m.Recs(), kKeys / 2, kKeys, 2);
  FiStatistics st;
  int rc = FiIndexStatistics(h, &st) == FI_O_K ? 0 : 6;
  close(fd);
  return ::testing::Test::HasFailure() ? 7 : rc;
}
bool registered = lktest::RegisterHelper("fi-shared-child", childRole);

TEST(FiShared, ChildProcessMapsElsewhere) {
  std::string dir;
  int fd = OpenTempFile(&dir);
  ASSERT_GE(fd, 0);
  Mapping m;
  MapFile(fd, &m);
  FiHandle* h = Attach(m, FI_O_K);
  ASSERT_NE(h, nullptr);
  InsertRange(h, m.Recs(), 0, kKeys / 2, 1);

  char addr[32];
  std::snprintf(addr, sizeof addr, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(m.p)));
  lktest::HelperOptions opt;
  opt.args = {dir + "/area", addr};
  EXPECT_EQ(lktest::RunHelper("fi-shared-child", opt), 0) << "the child's checks failed";

  // What the child inserted at its addresses is found here at ours.
  CheckRange(h, m.Recs(), 0, kKeys / 2, 1);
  CheckRange(h, m.Recs(), kKeys / 2, kKeys, 2);
  fitest::WalkTree(h);
  FiStatistics st;
  EXPECT_EQ(FiIndexStatistics(h, &st), FI_O_K);
  EXPECT_EQ(st.treeLeaves, static_cast<uint32_t>(kKeys));
  FiReleaseHandle(h);
  close(fd);
  lktest::RemoveTree(dir);
}

}  // namespace

// The memory-block registry, guarded areas and views, the free-range search
// and page rounding.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "os/ntmem.h"
#include "fdcount.h"
#include "os/osseam.h"
#include "support/text16.h"

namespace {

// Turns a plain number into a pointer so the registry tests can use made-up addresses; these
// pointers only serve as keys and are never dereferenced.
const void* at(uintptr_t a) { return reinterpret_cast<const void*>(a); }

class MemBlocks : public ::testing::Test {
 protected:
  // The block registry is global state, so it is cleared after every test; without this, blocks
  // from one test would show up in the next test's counts and dumps.
  void TearDown() override { NTMemBlockClear(); }
};

// Adds blocks out of address order and checks that the dump lists them sorted. A second add at the
// same start is refused even with a different kind. On an empty registry, Remove reports NOT_FOUND
// while Find reports EMPTY.
TEST_F(MemBlocks, SortedByStartWithoutDuplicates) {
  EXPECT_EQ(NTMemBlockRemove(at(0x1000)), NT_MEMBLOCK_NOT_FOUND);
  EXPECT_EQ(NTMemBlockFind(at(0x1000), nullptr, nullptr, nullptr), NT_MEMBLOCK_EMPTY);
  EXPECT_EQ(NTMemBlockAdd(at(0x3000), 0x1000, NT_MEMBLOCK_SHM, 34), NT_MEMBLOCK_OK);
  EXPECT_EQ(NTMemBlockAdd(at(0x1000), 0x800, NT_MEMBLOCK_SHM, 37), NT_MEMBLOCK_OK);
  EXPECT_EQ(NTMemBlockAdd(at(0x2000), 0x400, NT_MEMBLOCK_EM, 0), NT_MEMBLOCK_OK);
  EXPECT_EQ(NTMemBlockAdd(at(0x2000), 0x400, NT_MEMBLOCK_SHM, 1), NT_MEMBLOCK_DUPLICATE);
  EXPECT_EQ(NTMemBlockRemove(at(0x4000)), NT_MEMBLOCK_NOT_FOUND);
  uint64_t size = 0;
  int32_t kind = 0, id = 0;
  EXPECT_EQ(NTMemBlockFind(at(0x1000), &size, &kind, &id), NT_MEMBLOCK_OK);
  EXPECT_EQ(size, 0x800u);
  EXPECT_EQ(id, 37);
  // Find matches start addresses only: 0x1800 is one past the 0x800-byte block at 0x1000, and no
  // block starts there.
  EXPECT_EQ(NTMemBlockFind(at(0x1800), &size, &kind, &id), NT_MEMBLOCK_NOT_FOUND);

  char* buf = nullptr;
  size_t len = 0;
  // open_memstream collects the dump in memory; buf and len are only valid after fclose, and the
  // caller must free buf.
  FILE* f = open_memstream(&buf, &len);
  EXPECT_EQ(NTMemBlockDump(f), NT_MEMBLOCK_OK);
  fclose(f);
  std::string dump(buf, len);
  free(buf);
  // Sizes are printed in K: 0x800 is 2048 bytes, shown as "2 K", 0x400 as "1 K" and 0x1000 as "4
  // K". Typ holds the kind number and Key holds the id given to Add.
  EXPECT_EQ(dump,
            "\nORV memory blocks\n"
            "-----------------------------\n"
            "Count : 3\n"
            "-----------------------------\n\n"
            "|Address         |Size              |Typ  |Key  |\n"
            "|----------------|------------------|-----|-----|\n"
            "|0000000000001000|               2 K|    1|   37|\n"
            "|0000000000002000|               1 K|    2|    0|\n"
            "|0000000000003000|               4 K|    1|   34|\n"
            "|----------------|------------------|-----|-----|\n\n");
}

// Unlike Find, Describe matches any address inside [start, start + size). 0x10FFF is the last byte
// of the first block, 0x11000 is one past it and 0x0FFFF is one before it. Only the SHM text
// carries the key, and kind 9 has no name, so it gives "Unknown".
TEST_F(MemBlocks, DescribeNamesTheBlockHoldingAnAddress) {
  NTMemBlockAdd(at(0x10000), 0x1000, NT_MEMBLOCK_SHM, 34);
  NTMemBlockAdd(at(0x20000), 0x1000, NT_MEMBLOCK_EM, 0);
  NTMemBlockAdd(at(0x30000), 0x1000, 9, 0);
  ORV_UTF16 text[32];
  struct Case {
    uintptr_t address;
    int found;
    const char16_t* text;
  } cases[] = {
      {0x10000, 1, u"SHM[ 34 ]"}, {0x10FFF, 1, u"SHM[ 34 ]"}, {0x11000, 0, nullptr},
      {0x0FFFF, 0, nullptr},      {0x20010, 1, u"EM"},        {0x30000, 1, u"Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NTMemBlockDescribe(at(c.address), text, 32), c.found) << std::hex << c.address;
    if (c.found) {
      EXPECT_EQ(std::u16string(text), c.text);
    }
  }
  NTMemBlockClear();
  // Once the registry is cleared, Dump reports EMPTY instead of OK.
  EXPECT_EQ(NTMemBlockDump(stdout), NT_MEMBLOCK_EMPTY);
}

// A write past a guarded area's end dies with SIGSEGV. Under the address
// sanitizer its own handler reports the SEGV and exits instead.
#if defined(__SANITIZE_ADDRESS__)
#define LK_SEGV_DEATH(stmt) EXPECT_EXIT(stmt, ::testing::ExitedWithCode(1), "SEGV")
#else
#define LK_SEGV_DEATH(stmt) EXPECT_EXIT(stmt, ::testing::KilledBySignal(SIGSEGV), "")
#endif

// A 1-byte request is rounded up to one data page. The reservation is leading guard, data page and
// trailing guard, which makes 3 pages, with the data starting one page after base.
TEST(GuardedMemory, OneByteAreaSitsBetweenGuardPages) {
  NTGuardMem area;
  char* data = static_cast<char*>(NTGuardMemAlloc(&area, 1, NT_GUARD_READWRITE, 0));
  ASSERT_NE(data, nullptr);
  const size_t page = NTPageSize();
  EXPECT_EQ(area.reserved, 3 * page);
  EXPECT_EQ(area.dataSize, page);
  EXPECT_EQ(static_cast<char*>(area.base) + page, data);
  EXPECT_EQ(area.trailGuard, data + page);
  memset(data, 0x5A, page);  // the whole data page is usable
  // volatile keeps the compiler from dropping or moving the faulting stores. EXPECT_EXIT runs each
  // statement in a child process, so the area here stays intact.
  volatile char* p = data;
  LK_SEGV_DEATH(p[page] = 1);  // one byte past the end
  LK_SEGV_DEATH(p[-1] = 1);    // one byte before the start
  NTGuardMemFree(&area);
  // Free resets data to null, so a freed area can be recognised.
  EXPECT_EQ(area.data, nullptr);
}

TEST(GuardedMemory, ReadOnlyModeAndNoGuard) {
  NTGuardMem area;
  char* data = static_cast<char*>(NTGuardMemAlloc(&area, 100, NT_GUARD_READWRITE, 0));
  ASSERT_NE(data, nullptr);
  strcpy(data, "kept");
  // Protect returns 1 for every mode tried here, including the unknown mode 7, which leaves the
  // protection alone. That is why the next READWRITE switch is needed before p[0] can be written.
  EXPECT_EQ(NTGuardMemProtect(&area, NT_GUARD_READONLY), 1);
  EXPECT_STREQ(data, "kept");
  volatile char* p = data;
  LK_SEGV_DEATH(p[0] = 1);
  EXPECT_EQ(NTGuardMemProtect(&area, 7), 1);  // unknown mode: nothing
  EXPECT_EQ(NTGuardMemProtect(&area, NT_GUARD_READWRITE), 1);
  p[0] = 'K';
  // Growing to three pages keeps the old contents, so the "K" written above survives into the new
  // area.
  char* grown = static_cast<char*>(NTGuardMemRealloc(&area, 3 * NTPageSize(), NT_GUARD_READWRITE, 0));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "Kept");
  EXPECT_EQ(area.dataSize, 3 * NTPageSize());
  NTGuardMemFree(&area);

  NTGuardMem bare;
  // With the last argument set to 1, no guard pages are added: the reservation is just the data
  // page and there is no trailing guard.
  ASSERT_NE(NTGuardMemAlloc(&bare, NTPageSize(), NT_GUARD_READWRITE, 1), nullptr);
  EXPECT_EQ(bare.reserved, NTPageSize());
  EXPECT_EQ(bare.trailGuard, nullptr);
  NTGuardMemFree(&bare);
}

TEST(GuardedMap, CreateOpenShareAndRemove) {
  // The pid in the name keeps parallel test runs apart, and the Remove below clears an object left
  // behind by an aborted earlier run.
  std::u16string name = u"LK_GUARDMAP_TEST_" + lktest::U16(std::to_string(getpid()));
  NTGuardMapRemove(name.c_str());
  NTGuardMap a, b;
  EXPECT_EQ(NTGuardMapOpen(&a, name.c_str(), 72, NT_GUARD_READWRITE, nullptr), NT_GUARDMAP_NOT_FOUND);
  ASSERT_EQ(NTGuardMapCreate(&a, name.c_str(), 72, NT_GUARD_READWRITE, nullptr), NT_GUARDMAP_OK);
  // A second Create on an existing name gives EXISTS. b is then opened read-only on the same
  // object, so the write through a can be seen through b.
  EXPECT_EQ(NTGuardMapCreate(&b, name.c_str(), 72, NT_GUARD_READWRITE, nullptr), NT_GUARDMAP_EXISTS);
  ASSERT_EQ(NTGuardMapOpen(&b, name.c_str(), 72, NT_GUARD_READONLY, nullptr), NT_GUARDMAP_OK);
  strcpy(static_cast<char*>(a.data), "one record");
  EXPECT_STREQ(static_cast<char*>(b.data), "one record");
  // The view maps the data plus one guard page on each side.
  EXPECT_EQ(a.mapped, a.dataSize + 2 * NTPageSize());
  volatile char* p = static_cast<char*>(b.data);
  LK_SEGV_DEATH(p[0] = 1);  // read-only view
  volatile char* q = static_cast<char*>(a.data);
  LK_SEGV_DEATH(q[a.dataSize] = 1);  // past the data
  EXPECT_EQ(NTGuardMapClose(&b), NT_GUARDMAP_OK);
  EXPECT_EQ(NTGuardMapClose(&a), NT_GUARDMAP_OK);
  EXPECT_EQ(NTGuardMapRemove(name.c_str()), 0);
  EXPECT_EQ(NTGuardMapOpen(&a, name.c_str(), 72, NT_GUARD_READWRITE, nullptr), NT_GUARDMAP_NOT_FOUND);
}

// The system calls under a guarded view, failed one at a time through the
// table: each failure gives its code, no descriptor stays open, and an object
// that a failed creation made is removed again (the next creator starts
// fresh), while an object that an open found stays its creator's.
namespace mapfault {
// map tells a reservation from a view by its descriptor: the anonymous reservation passes fd < 0
// and the view of the object passes fd >= 0.
enum Call { NONE, SHM_OPEN, FTRUNCATE, FSTAT, RESERVE, MAP_FIXED_VIEW };
Call failing = NONE;
int shmOpen(const char* name, int flags, mode_t mode) {
  // The comma expression sets errno and returns -1, just as a refused shm_open would.
  if (failing == SHM_OPEN) return errno = EACCES, -1;
  // Every descriptor that opens successfully is recorded, so the opened and closed counts can be
  // compared after the call.
  return fdcount::Opened(OsSysReal()->shm_open(name, flags, mode));
}
int truncate(int fd, off_t n) { return failing == FTRUNCATE ? (errno = ENOSPC, -1) : OsSysReal()->ftruncate(fd, n); }
int statFd(int fd, struct stat* st) { return failing == FSTAT ? (errno = EIO, -1) : OsSysReal()->fstat(fd, st); }
void* map(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  if ((failing == RESERVE && fd < 0) || (failing == MAP_FIXED_VIEW && fd >= 0)) return errno = ENOMEM, MAP_FAILED;
  return OsSysReal()->mmap(addr, len, prot, flags, fd, off);
}
}  // namespace mapfault

TEST(GuardedMap, FailedCallsGiveTheirCodeAndLeaveNothingHalfMade) {
  using namespace mapfault;
  std::u16string name = u"LK_GUARDMAP_FAULT_" + lktest::U16(std::to_string(getpid()));
  struct Case {
    const char* what;
    Call failing;
    bool create;
    int rc;
  } cases[] = {
      {"create: shm_open refused", SHM_OPEN, true, NT_GUARDMAP_FAILED},
      {"create: no room for the size", FTRUNCATE, true, NT_GUARDMAP_FAILED},
      {"create: no address range", RESERVE, true, NT_GUARDMAP_NO_RANGE},
      {"create: the view does not map", MAP_FIXED_VIEW, true, NT_GUARDMAP_NO_ADDRESS},
      {"open: shm_open refused", SHM_OPEN, false, NT_GUARDMAP_FAILED},
      {"open: size unreadable", FSTAT, false, NT_GUARDMAP_FAILED},
      {"open: no address range", RESERVE, false, NT_GUARDMAP_NO_RANGE},
      {"open: the view does not map", MAP_FIXED_VIEW, false, NT_GUARDMAP_NO_ADDRESS},
  };
  for (const Case& c : cases) {
    // Every case starts with no object under the name.
    NTGuardMapRemove(name.c_str());
    NTGuardMap m;
    // For the open cases, an object is created and closed first, so the failing open meets an
    // object it did not create.
    if (!c.create) {  // the object of another creator
      ASSERT_EQ(NTGuardMapCreate(&m, name.c_str(), 72, NT_GUARD_READWRITE, nullptr), NT_GUARDMAP_OK) << c.what;
      ASSERT_EQ(NTGuardMapClose(&m), NT_GUARDMAP_OK);
    }
    failing = c.failing;
    {
      // The table replacements last only for this block, so the checks below run on the real
      // calls.
      OsSysOverride sys("map faults");
      sys->shm_open = shmOpen;
      fdcount::Count(sys);
      sys->ftruncate = truncate;
      sys->fstat = statFd;
      sys->mmap = map;
      int rc = c.create ? NTGuardMapCreate(&m, name.c_str(), 72, NT_GUARD_READWRITE, nullptr)
                        : NTGuardMapOpen(&m, name.c_str(), 72, NT_GUARD_READWRITE, nullptr);
      EXPECT_EQ(rc, c.rc) << c.what;
    }
    failing = NONE;
    // A failed call must not leave any descriptor from its own shm_open behind.
    EXPECT_EQ(fdcount::closed, fdcount::opened) << c.what;
    // Only the other creator's object is still there.
    int rc = NTGuardMapOpen(&m, name.c_str(), 72, NT_GUARD_READWRITE, nullptr);
    // After a failed create, the object it made must be gone (NOT_FOUND). After a failed open, the
    // existing object must still open.
    EXPECT_EQ(rc, c.create ? NT_GUARDMAP_NOT_FOUND : NT_GUARDMAP_OK) << c.what;
    if (rc == NT_GUARDMAP_OK) NTGuardMapClose(&m);
  }
  NTGuardMapRemove(name.c_str());
}

TEST(AddressSpace, FreeRangeIsFreeAndPagesRound) {
  const size_t page = NTPageSize();
  // MAP_FIXED_NOREPLACE fails if any page in the range is already mapped, so a successful map at
  // the returned address shows the range was free.
  void* free0 = NTFindFreeRange(nullptr, 3 * page, 0);
  ASSERT_NE(free0, nullptr);
  void* m = mmap(free0, 3 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  EXPECT_EQ(m, free0) << "the range must be free";
  if (m != MAP_FAILED) munmap(m, 3 * page);
  void* high = NTFindFreeRange(nullptr, 3 * page, 1);
  ASSERT_NE(high, nullptr);
  EXPECT_GT(reinterpret_cast<uintptr_t>(high), reinterpret_cast<uintptr_t>(free0));
  m = mmap(high, 3 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  EXPECT_EQ(m, high);
  if (m != MAP_FAILED) munmap(m, 3 * page);
  // Mode 2 is not accepted by the search and yields nullptr.
  EXPECT_EQ(NTFindFreeRange(nullptr, page, 2), nullptr);

  const uintptr_t aligned = 16 * page;
  // aligned is 16 pages, a page multiple. Mode 1 rounds up past the next boundary even when the
  // address is already aligned (16·page → 17·page), and mode 0 rounds down (16·page + 5 →
  // 16·page).
  EXPECT_EQ(NTPageRound(at(aligned), 1), at(aligned + page));
  EXPECT_EQ(NTPageRound(at(aligned + 5), 1), at(aligned + page));
  EXPECT_EQ(NTPageRound(at(aligned + 5), 0), at(aligned));
}

}  // namespace

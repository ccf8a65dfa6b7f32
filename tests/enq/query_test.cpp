// Listings through the query form: condensing and rows, the checks of a
// received row, the snapshot store's limits, the query server's checks, and
// whole listings through the in-process road (SHORTCUT_FOR_TEST) with several
// snapshot packages, a server of the other byte order and malformed answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <cerrno>

#include "enq/enq.h"
#include "enq_fixture.h"
#include "locktab/select.h"
#include "os/osseam.h"
#include "query_table.h"

namespace {

using qtest::FieldText;

// ---- condensing and rows ------------------------------------------------------------

TEST(QueryRow, Condensing) {
  struct C {
    std::string text;
    int32_t n, c, want;
  } const cases[] = {
      {"ABC", 30, 0, 30},   {"ABC", 30, 1, 30},  {"ABC", 30, 16, 14}, {"ABC", 30, 3, 3},
      {"ABC", 30, 2, 3},    {"", 30, 4, 0},      {"", 16, 16, 16},    {"", 30, 5, 5},
      {"ABCDEFGHIJKLMNOPQRS", 30, 16, 30},       {"A", 150, 16, 6},   {"", 3, 16, 3},
  };
  for (const C& c : cases) {
    std::u16string f = FieldText(c.text, size_t(c.n));
    EXPECT_EQ(EnqCondensedLength(f.c_str(), c.n, c.c), c.want) << c.text << " n=" << c.n << " c=" << c.c;
  }
}

// The texts and figures of a line; each text is blank-padded to its field.
struct LineValues {
  std::string name, mode, arg, user, usvb, obj, client, uname, tcode;
  int32_t use, useVB;
  ORV_UTF16 backupType;
};

EnqQueryLine MakeLine(const LineValues& v) {
  EnqQueryLine l{};
  const struct {
    ORV_UTF16* field;
    size_t units;  // without the terminating zero
    const std::string& text;
  } fields[] = {
      {l.Name, std::size(l.Name) - 1, v.name},       {l.Mode, std::size(l.Mode) - 1, v.mode},
      {l.Arg, std::size(l.Arg) - 1, v.arg},          {l.User, std::size(l.User) - 1, v.user},
      {l.UsVB, std::size(l.UsVB) - 1, v.usvb},       {l.Obj, std::size(l.Obj) - 1, v.obj},
      {l.Client, std::size(l.Client) - 1, v.client}, {l.Uname, std::size(l.Uname) - 1, v.uname},
      {l.Tcode, std::size(l.Tcode) - 1, v.tcode},
  };
  for (const auto& f : fields) {
    std::u16string t = FieldText(f.text, f.units);
    std::memcpy(f.field, t.data(), f.units * 2);
    f.field[f.units] = 0;
  }
  l.Use = v.use;
  l.UseVB = v.useVB;
  l.BackupType = v.backupType;
  return l;
}

EnqQueryLine SampleLine() {
  EnqQueryLine l =
      MakeLine({"TAB1", "X", "KEY-0001", "OWNER-KEY", "UPDATE-KEY", "OBJ", "001", "MILLER", "TX01", 3, 70000, u'B'});
  l.Arg[20] = 0xFFFF;
  return l;
}

bool SameLine(const EnqQueryLine& a, const EnqQueryLine& b) {
  return std::memcmp(a.Name, b.Name, sizeof a.Name) == 0 && std::memcmp(a.Arg, b.Arg, sizeof a.Arg) == 0 &&
         std::memcmp(a.Mode, b.Mode, sizeof a.Mode) == 0 && std::memcmp(a.User, b.User, sizeof a.User) == 0 &&
         std::memcmp(a.UsVB, b.UsVB, sizeof a.UsVB) == 0 && std::memcmp(a.Obj, b.Obj, sizeof a.Obj) == 0 &&
         std::memcmp(a.Client, b.Client, sizeof a.Client) == 0 &&
         std::memcmp(a.Uname, b.Uname, sizeof a.Uname) == 0 && std::memcmp(a.Tcode, b.Tcode, sizeof a.Tcode) == 0 &&
         a.Use == b.Use && a.UseVB == b.UseVB && a.BackupType == b.BackupType;
}

// A row written by hand from the row layout: the end of the last field plus
// its zero unit is 448 here, a multiple of 16, so the row is 448 bytes long.
TEST(QueryRow, GoldenRowBigEndian) {
  const EnqQueryLine l = MakeLine({"TAB", "E", "K1", "OWNER", "UPD", "OBJ", "001", "U", "TCOD", 2, 1, u'N'});

  std::vector<uint8_t> want(ENQ_QRY_ROW_MAX, 0);
  auto be32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) want[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
  };
  auto text = [&](size_t at, const std::string& s) {
    for (size_t i = 0; i < s.size(); i++) want[at + 2 * i + 1] = uint8_t(s[i]);
  };
  be32(0, 448);
  struct {
    uint32_t type, ofs, len;
    std::string text;
  } const fields[] = {
      {1, 164, 6, "TAB"},
      {2, 172, 2, "E"},
      {3, 176, 4, "K1"},
      {4, 182, 116, "OWNER" + std::string(53, ' ')},
      {5, 300, 116, "UPD" + std::string(55, ' ')},
      {6, 418, 6, "OBJ"},
      {7, 426, 6, "001"},
      {8, 434, 2, "U"},
      {9, 438, 8, "TCOD"},
  };
  for (size_t i = 0; i < 9; i++) {
    be32(4 + 12 * i, fields[i].type);
    be32(8 + 12 * i, fields[i].ofs);
    be32(12 + 12 * i, fields[i].len);
    text(fields[i].ofs, fields[i].text);
  }
  be32(148, 2);
  be32(152, 1);
  text(156, "N");

  const int32_t saved = EnqQueryCondense;
  EnqQueryCondense = 2;  // every trailing blank dropped
  uint8_t row[ENQ_QRY_ROW_MAX];
  int32_t size = EnqStoreRowCondensed(row, l, true, true);
  EnqQueryCondense = saved;
  ASSERT_EQ(size, 448);
  EXPECT_EQ(std::vector<uint8_t>(row, row + size), std::vector<uint8_t>(want.begin(), want.begin() + 448));
}

TEST(QueryRow, RoundTripInBothOrdersAndEveryCondensing) {
  EnqQueryLine in = SampleLine();
  int32_t saved = EnqQueryCondense;
  for (int32_t c : {0, 3, 16, 40}) {
    EnqQueryCondense = c;
    for (bool be : {false, true}) {
      uint8_t row[ENQ_QRY_ROW_MAX + 16];
      int32_t size = EnqStoreRowCondensed(row, in, be, be);
      EXPECT_EQ(size % 16, 0);
      EXPECT_LE(size, ENQ_QRY_ROW_MAX);
      EXPECT_EQ(EnqQryGet32(row, be), uint32_t(size));
      EnqQueryLine out;
      int32_t got = 0;
      ASSERT_EQ(EnqExpandRow(row, size, be, be, &out, &got), 0) << "c=" << c << " be=" << be;
      EXPECT_EQ(got, size);
      EXPECT_TRUE(SameLine(in, out)) << "c=" << c << " be=" << be;
      // Stored over the bytes of an older row, the row is the same byte for
      // byte, and nothing behind it is written.
      uint8_t over[ENQ_QRY_ROW_MAX + 16];
      memset(over, 0xab, sizeof over);
      memset(row, 0, sizeof row);
      EnqStoreRowCondensed(row, in, be, be);
      ASSERT_EQ(EnqStoreRowCondensed(over, in, be, be), size);
      EXPECT_EQ(std::vector<uint8_t>(over, over + size), std::vector<uint8_t>(row, row + size)) << "c=" << c;
      EXPECT_EQ(over[size], 0xab) << "c=" << c;
    }
  }
  // With 0 every text keeps its width: name 60 bytes at 164, mode behind it.
  EnqQueryCondense = 0;
  uint8_t row[ENQ_QRY_ROW_MAX];
  EnqStoreRowCondensed(row, in, false, false);
  EXPECT_EQ(EnqQryGet32(row + QR_DESC, false), uint32_t(QR_T_NAME));
  EXPECT_EQ(EnqQryGet32(row + QR_DESC + 4, false), 164u);
  EXPECT_EQ(EnqQryGet32(row + QR_DESC + 8, false), 60u);
  EXPECT_EQ(EnqQryGet32(row + QR_DESC + 16, false), 226u);
  EnqQueryCondense = 16;
  EnqStoreRowCondensed(row, in, false, false);
  EXPECT_EQ(EnqQryGet32(row + QR_DESC + 8, false), 28u);  // "TAB1" + 10 blanks
  EnqQueryCondense = saved;
}

TEST(QueryRow, MalformedRowsAreRefused) {
  EnqQueryLine in = SampleLine();
  uint8_t good[ENQ_QRY_ROW_MAX];
  int32_t size = EnqStoreRowCondensed(good, in, false, false);
  struct M {
    const char* what;
    std::function<void(uint8_t*)> spoil;
    int32_t room;
  } const cases[] = {
      {"row size 0", [](uint8_t* r) { EnqQryPut32(r, 0, false); }, size},
      {"row size below the fixed part", [](uint8_t* r) { EnqQryPut32(r, 100, false); }, size},
      {"row size above the largest row", [](uint8_t* r) { EnqQryPut32(r, 900, false); }, 4096},
      {"row beyond the answer", [](uint8_t*) {}, size - 16},
      {"less than a fixed part left", [](uint8_t*) {}, 100},
      {"field before the fixed part", [](uint8_t* r) { EnqQryPut32(r + QR_DESC + 4, 20, false); }, size},
      {"field beyond its row", [](uint8_t* r) { EnqQryPut32(r + QR_DESC + 8, 4000, false); }, size},
      {"negative length", [](uint8_t* r) { EnqQryPut32(r + QR_DESC + 8, uint32_t(-2), false); }, size},
      {"offset far out", [](uint8_t* r) { EnqQryPut32(r + QR_DESC + 4, 0x7ffffff0, false); }, size},
  };
  for (const M& m : cases) {
    uint8_t row[4096] = {};
    std::memcpy(row, good, size_t(size));
    m.spoil(row);
    EnqQueryLine out;
    int32_t got = 0;
    EXPECT_EQ(EnqExpandRow(row, m.room, false, false, &out, &got), 8) << m.what;
  }
  // An unknown field type is skipped; the row stands.
  uint8_t row[ENQ_QRY_ROW_MAX];
  std::memcpy(row, good, size_t(size));
  EnqQryPut32(row + QR_DESC + 12 * 5, 77, false);
  EnqQueryLine out;
  int32_t got = 0;
  EXPECT_EQ(EnqExpandRow(row, size, false, false, &out, &got), 0);
  EXPECT_EQ(out.Obj[0], u' ');
}

// ---- the snapshot store -----------------------------------------------------------------

class SnapStore : public enqtest::EnqTest {
 protected:
  void SetUp() override {
    EnqTest::SetUp();
    savedIds_ = EnqSnapPckIdMax;
    savedSize_ = EnqSnapPckSize;
    EnqSnapshotStoreReset();
  }
  void TearDown() override {
    EnqSnapshotStoreReset();
    EnqSnapPckIdMax = savedIds_;
    EnqSnapPckSize = savedSize_;
    EnqSetTimeFunction(nullptr);
    EnqTest::TearDown();
  }
  int32_t savedIds_ = 0, savedSize_ = 0;
};

const uint32_t kSnapStamp[3] = {1, 2, 3};
const uint32_t kReqStamp[3] = {4, 5, 6};

TEST_F(SnapStore, HeaderAndPackageLimits) {
  EnqSnapPckIdMax = 6000;
  int32_t id = 0, size = 0;
  uint8_t* area = nullptr;
  for (int i = 1; i < ENQ_SNAP_MAX_IDS; i++) ASSERT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 60000, &id, &area, &size), 0);
  EXPECT_EQ(EnqSnapshotsInUse(), ENQ_SNAP_MAX_IDS - 1);
  EXPECT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 60000, &id, &area, &size), 8);
  EXPECT_TRUE(TraceHas("EnqAllocSnapshot: out of shapshot headers. Try again."));
  EXPECT_EQ(EnqFreeAllSnapshots(), 0);
  EXPECT_EQ(EnqSnapshotsInUse(), 0);
  EXPECT_EQ(EnqSnapPcksInUse(), 0);

  // EnqSnapPckIdMax - 1 packages at once, then none.
  EnqSnapshotStoreReset();
  EnqSnapPckIdMax = 20;
  ASSERT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 60000, &id, &area, &size), 0);
  int32_t p = 0;
  for (int i = 2; i < 20; i++) ASSERT_EQ(EnqAllocSnapshotPck(id, 60000, &p, &area, &size), 0) << i;
  EXPECT_EQ(EnqSnapPcksInUse(), 19);
  EXPECT_EQ(EnqAllocSnapshotPck(id, 60000, &p, &area, &size), 8);
  EXPECT_TRUE(TraceHas("EnqAllocSnapshotPck info: out of snapshot packages"));
  // A second snapshot gets no first package and leaves no header behind.
  int32_t id2 = 0;
  EXPECT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 60000, &id2, &area, &size), 8);
  EXPECT_EQ(EnqSnapshotsInUse(), 1);
  EXPECT_EQ(EnqFreeSnapshot(id), 0);
  EXPECT_EQ(EnqFreeSnapshot(id), 8);  // already free
  EXPECT_EQ(EnqFreeSnapshot(ENQ_SNAP_MAX_IDS), 8);
  EXPECT_EQ(EnqFreeSnapshot(-1), 8);
}

TEST_F(SnapStore, PackagesAreAllocatedAsTakenAndSizedSafely) {
  EnqSnapPckIdMax = 10;
  EnqSnapPckSize = 2048;
  int32_t id = 0, size = 0, p = 0;
  uint8_t* area = nullptr;
  ASSERT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 60000, &id, &area, &size), 0);
  EXPECT_EQ(size, 2048);
  // The requested maximum wins when it is smaller.
  ASSERT_EQ(EnqAllocSnapshotPck(id, 1500, &p, &area, &size), 0);
  EXPECT_EQ(size, 1500);
  // Free packages hold no memory.
  EXPECT_EQ(EnqSnapPckAt(5)->Area, nullptr);
  EXPECT_NE(EnqSnapPckAt(p)->Area, nullptr);
  // A configured size below one row is raised to the minimum package size.
  EnqSnapPckSize = 300;
  ASSERT_EQ(EnqAllocSnapshotPck(id, 60000, &p, &area, &size), 0);
  EXPECT_EQ(size, ENQ_SNAP_PCK_SIZE_MIN);
  EXPECT_EQ(EnqSnapshotAt(id)->Pcks, 3);
  EXPECT_EQ(EnqFreeSnapshotPck(p), 0);
  EXPECT_EQ(EnqFreeSnapshotPck(p), 8);
  EXPECT_EQ(EnqSnapPckAt(p)->Area, nullptr);
  EXPECT_EQ(EnqSnapshotAt(id)->Pcks, 2);
}

// Counts the maps and unmaps of the system-call table while it lives.
struct CountedMaps {
  static inline int maps = 0, unmaps = 0;
  OsSysOverride sys{"counted-package-maps"};
  CountedMaps() {
    maps = unmaps = 0;
    sys->mmap = [](void* a, size_t n, int prot, int flags, int fd, off_t o) -> void* {
      ++maps;
      return OsSysReal()->mmap(a, n, prot, flags, fd, o);
    };
    sys->munmap = [](void* a, size_t n) -> int {
      ++unmaps;
      return OsSysReal()->munmap(a, n);
    };
  }
};

// The areas of freed packages serve the next packages: a listing that takes
// and gives back dozens of packages maps none anew, and once more than
// 16 MB are kept what passes 8 MB is unmapped, at the end of the release;
// where the caller runs the steps, a release makes no system call and each
// call of the give-back unmaps one map.
TEST_F(SnapStore, FreedPackagesServeTheNextOnesUpToSixteenMegabytes) {
  EnqSnapPckIdMax = 41;
  EnqSnapPckSize = 1048576;
  CountedMaps counted;
  const int &maps = counted.maps, &unmaps = counted.unmaps;
  int32_t id = 0, size = 0, p = 0;
  uint8_t* area = nullptr;
  auto take30 = [&] {
    ASSERT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 2 << 20, &id, &area, &size), 0);
    for (int i = 1; i < 30; i++) ASSERT_EQ(EnqAllocSnapshotPck(id, 2 << 20, &p, &area, &size), 0) << i;
  };
  ASSERT_NO_FATAL_FAILURE(take30());
  EXPECT_EQ(maps, 30);
  ASSERT_EQ(EnqFreeSnapshot(id), 0);
  EXPECT_EQ(unmaps, 30 - 8);
  EXPECT_FALSE(EnqSnapGiveBack(1)) << "nothing more below the lower mark";
  EXPECT_EQ(unmaps, 30 - 8);
  // In steps: 8 maps kept, 22 taken anew, nothing given back by the release.
  EnqSnapGiveBackInSteps(true);
  ASSERT_NO_FATAL_FAILURE(take30());
  EXPECT_EQ(maps, 30 + 22);
  ASSERT_EQ(EnqFreeSnapshot(id), 0);
  EXPECT_EQ(unmaps, 30 - 8) << "unmapped by the release";
  int steps = 0;
  while (EnqSnapGiveBack(1)) ++steps;
  EXPECT_EQ(unmaps, 2 * (30 - 8));
  EXPECT_EQ(steps + 1, 30 - 8) << "one unmap a call";
  ASSERT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 2 << 20, &id, &area, &size), 0);
  memset(area, 0x5a, size_t(size));  // a kept area is whole and writable
  for (int i = 1; i < 8; i++) ASSERT_EQ(EnqAllocSnapshotPck(id, 2 << 20, &p, &area, &size), 0) << i;
  EXPECT_EQ(maps, 30 + 22);
  ASSERT_EQ(EnqAllocSnapshotPck(id, 2 << 20, &p, &area, &size), 0);
  EXPECT_EQ(maps, 30 + 23);
  // A package of another size takes no kept area of this one.
  ASSERT_EQ(EnqFreeSnapshotPck(p), 0);
  ASSERT_EQ(EnqAllocSnapshotPck(id, 65536, &p, &area, &size), 0);
  EXPECT_EQ(maps, 30 + 24);
  // The reset gives every area back.
  EnqSnapshotStoreReset();
  EXPECT_EQ(unmaps, maps);
}

// The resident bytes of the pages that hold part of the areas (`size`
// bytes each; a page unmapped counts none).
size_t ResidentBytes(const std::vector<uint8_t*>& areas, size_t size) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  size_t bytes = 0;
  for (uint8_t* a : areas) {
    const uintptr_t from = uintptr_t(a) / page * page, to = (uintptr_t(a) + size + page - 1) / page * page;
    std::vector<unsigned char> in((to - from) / page);
    if (mincore(reinterpret_cast<void*>(from), to - from, in.data()) != 0) continue;
    for (unsigned char c : in) bytes += (c & 1) != 0 ? page : 0;
  }
  return bytes;
}

// 20 owners take packages in turn, so that each map holds a package of
// every owner: once 19 of them have gone, the steps of the give-back give
// the pages of their packages back down to 8 MB, although every map still
// holds a package of the last, whose packages stay whole (the pages a freed
// slot shares with them stay); once it has gone too, the idle store holds
// 16 MB of pages at most.
TEST_F(SnapStore, FreedPackagesGiveTheirPagesBackBeyondSixteenMegabytes) {
  EnqSnapPckIdMax = 2000;
  constexpr int kOwners = 20, kEach = 60;
  constexpr size_t kSize = ENQ_SNAP_PCK_SIZE_MIN;
  EnqSnapPckSize = int32_t(kSize);
  EnqSnapGiveBackInSteps(true);  // as a server: the steps give back
  int32_t ids[kOwners] = {}, size = 0, p = 0;
  uint8_t* area = nullptr;
  std::vector<uint8_t*> areas[kOwners];
  for (int n = 0; n < kEach; ++n)
    for (int o = 0; o < kOwners; ++o) {
      EnqSnapSetOwner(o + 1);
      const int rc = n == 0 ? EnqAllocSnapshot(kSnapStamp, kReqStamp, 1 << 20, &ids[o], &area, &size)
                            : EnqAllocSnapshotPck(ids[o], 1 << 20, &p, &area, &size);
      ASSERT_EQ(rc, 0) << n << " " << o;
      ASSERT_EQ(size_t(size), kSize);
      memset(area, 0x5a, kSize);
      areas[o].push_back(area);
    }
  EnqSnapSetOwner(0);
  std::vector<uint8_t*> freed;
  for (int o = 1; o < kOwners; ++o) {
    ASSERT_EQ(EnqFreeSnapshotsOf(o + 1), 1);
    freed.insert(freed.end(), areas[o].begin(), areas[o].end());
  }
  while (EnqSnapGiveBack(4)) {
  }
  EXPECT_LE(EnqSnapKeptBytes(), size_t(8) << 20);
  const size_t kept = ResidentBytes(freed, kSize);
  EXPECT_LE(kept, (size_t(16) << 20) + freed.size() * 8192) << "bytes of freed packages still resident, of "
                                                             << freed.size() * kSize;
  EXPECT_EQ(ResidentBytes(areas[0], kSize), kEach * ((kSize + 4095) / 4096) * 4096)
      << "the last owner's packages are whole";
  for (uint8_t* a : areas[0]) EXPECT_TRUE(std::all_of(a, a + kSize, [](uint8_t b) { return b == 0x5a; }));
  ASSERT_EQ(EnqFreeSnapshotsOf(1), 1);
  freed.insert(freed.end(), areas[0].begin(), areas[0].end());
  while (EnqSnapGiveBack(4)) {
  }
  EXPECT_LE(ResidentBytes(freed, kSize), (size_t(16) << 20) + freed.size() * 8192) << "bytes resident when idle";
  // The pages given back serve new packages.
  ASSERT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 1 << 20, &ids[0], &area, &size), 0);
  for (int n = 0; n < kOwners * kEach; ++n) {
    memset(area, 0x33, kSize);
    if (n + 1 < kOwners * kEach) {
      ASSERT_EQ(EnqAllocSnapshotPck(ids[0], 1 << 20, &p, &area, &size), 0) << n;
    }
  }
  EXPECT_EQ(EnqSnapPcksInUse(), kOwners * kEach);
}

// Snapshots of named owners: each may hold an eighth of the headers and of
// the packages, nobody's (owner 0) has no such bound, and an owner that goes
// leaves nothing behind while the others' snapshots stay.
TEST_F(SnapStore, OwnersHoldTheirShareAndLeaveNothingBehind) {
  EnqSnapPckIdMax = 81;  // 80 packages, a share of 10
  int32_t id = 0, size = 0, p = 0;
  uint8_t* area = nullptr;
  EnqSnapSetOwner(7);
  ASSERT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 60000, &id, &area, &size), 0);
  for (int i = 2; i <= 10; i++) ASSERT_EQ(EnqAllocSnapshotPck(id, 60000, &p, &area, &size), 0) << i;
  EXPECT_EQ(EnqAllocSnapshotPck(id, 60000, &p, &area, &size), 8);
  EXPECT_TRUE(TraceHas("owner 7 holds its share of 10 packages"));
  int32_t own7 = 0;
  EXPECT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 60000, &own7, &area, &size), 8);
  // Another owner and nobody still get theirs.
  EnqSnapSetOwner(8);
  int32_t other = 0;
  ASSERT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 60000, &other, &area, &size), 0);
  EnqSnapSetOwner(0);
  int32_t nobody = 0;
  ASSERT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 60000, &nobody, &area, &size), 0);
  for (int i = 0; i < 20; i++) ASSERT_EQ(EnqAllocSnapshotPck(nobody, 60000, &p, &area, &size), 0) << i;
  EXPECT_EQ(EnqSnapPcksInUse(), 10 + 1 + 21);
  // Owner 7 goes: its packages are free again, the others' stay.
  EXPECT_EQ(EnqFreeSnapshotsOf(7), 1);
  EXPECT_EQ(EnqSnapshotAt(id)->State, 0);
  EXPECT_EQ(EnqSnapPcksInUse(), 1 + 21);
  EXPECT_EQ(EnqSnapshotAt(other)->State, 1);
  EXPECT_EQ(EnqFreeSnapshotsOf(7), 0);
  EXPECT_EQ(EnqFreeSnapshotsOf(0), 0);  // nobody's are never freed this way
  // The headers: an eighth of them per owner, with packages to spare.
  EnqSnapshotStoreReset();
  EnqSnapPckIdMax = 6000;
  EnqSnapSetOwner(9);
  int32_t made = 0;
  while (made <= ENQ_SNAP_MAX_IDS && EnqAllocSnapshot(kSnapStamp, kReqStamp, 1000, &id, &area, &size) == 0) ++made;
  EXPECT_EQ(made, ENQ_SNAP_MAX_IDS / 8);
  EXPECT_TRUE(TraceHas("owner 9 holds its share of 625 snapshots"));
  EnqSnapSetOwner(0);
}

// Each owner keeps the last listing the store refused it for room, however
// many owners come between (a server numbers its connections as they come):
// pairs of owners near and far apart, nobody among them, each note their
// own; a changed table says so, and an owner that goes takes its note along.
TEST_F(SnapStore, EachOwnerKeepsItsOwnRefusedListing) {
  uint8_t keyA[ENQ_SNAP_LISTING_KEY] = {'A'}, keyB[ENQ_SNAP_LISTING_KEY] = {'B'};
  auto note = [](int32_t who, const uint8_t* key) {
    EnqSnapSetOwner(who);
    int32_t p = 0, n = 0;
    EnqSnapRoom(&p, &n);
    EnqSnapNoteRefused(key, 7, p, n);
  };
  auto before = [](int32_t who, const uint8_t* key, uint32_t changes) {
    EnqSnapSetOwner(who);
    return EnqSnapRefusedBefore(key, changes);
  };
  const struct {
    const char* what;
    int32_t a, b;
  } pairs[] = {{"1 apart", 5, 6}, {"64 apart", 5, 69}, {"128 apart", 3, 131}, {"nobody and 64", 0, 64}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.what);
    EnqSnapshotStoreReset();
    note(p.a, keyA);
    note(p.b, keyB);
    EXPECT_EQ(before(p.a, keyA, 7), ENQ_SNAP_REFUSED_AGAIN);
    EXPECT_EQ(before(p.b, keyB, 7), ENQ_SNAP_REFUSED_AGAIN);
    EXPECT_EQ(before(p.a, keyB, 7), ENQ_SNAP_NOT_REFUSED);
    EXPECT_EQ(before(p.a, keyA, 8), ENQ_SNAP_REFUSED_CHANGED);
    EnqFreeSnapshotsOf(p.b);
    EXPECT_EQ(before(p.b, keyB, 7), ENQ_SNAP_NOT_REFUSED);
    EXPECT_EQ(before(p.a, keyA, 7), ENQ_SNAP_REFUSED_AGAIN);
  }
  EnqSnapSetOwner(0);
}

int64_t fakeNow = 0;
int64_t FakeTime(int64_t* out) {
  if (out != nullptr) *out = fakeNow;
  return fakeNow;
}

TEST_F(SnapStore, ExpirationChecksAtMostEveryFiveSeconds) {
  EnqSetTimeFunction(FakeTime);
  fakeNow = 100000;
  int32_t id = 0, size = 0;
  uint8_t* area = nullptr;
  ASSERT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 60000, &id, &area, &size), 0);
  int32_t timeout = EnqSnapshotAt(id)->Timeout;
  EnqCheckSnapshotExpiration(fakeNow + timeout + 1);  // first check: runs
  EXPECT_EQ(EnqSnapshotsInUse(), 0);
  ASSERT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 60000, &id, &area, &size), 0);
  EnqCheckSnapshotExpiration(fakeNow + timeout + 4);  // within 5 s of the last check
  EXPECT_EQ(EnqSnapshotsInUse(), 1);
  EnqCheckSnapshotExpiration(fakeNow + timeout);  // creation + time-out is not below now
  EnqCheckSnapshotExpiration(fakeNow + timeout + 7);
  EXPECT_EQ(EnqSnapshotsInUse(), 0);
}

// Thousands of packages expire together: one check retires the expired
// snapshots at once (none is found any more) and gives back at most a
// step of their packages; each further check gives back the next step,
// without waiting for the next five seconds, until none is left. A
// snapshot that has not expired stays whole.
TEST_F(SnapStore, ExpiredListingsAreGivenBackInBoundedSteps) {
  EnqSetTimeFunction(FakeTime);
  fakeNow = 200000;
  EnqSnapPckIdMax = 1000;
  EnqSnapPckSize = 2048;
  constexpr int kSnaps = 3, kPcksEach = 200;
  int32_t ids[kSnaps] = {}, size = 0, p = 0;
  uint8_t* area = nullptr;
  for (int32_t& id : ids) {
    ASSERT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 60000, &id, &area, &size), 0);
    for (int i = 1; i < kPcksEach; i++) ASSERT_EQ(EnqAllocSnapshotPck(id, 60000, &p, &area, &size), 0) << i;
  }
  const int32_t timeout = EnqSnapshotAt(ids[0])->Timeout;
  fakeNow += timeout + 1;
  int32_t young = 0;
  ASSERT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 60000, &young, &area, &size), 0);
  int32_t held = EnqSnapPcksInUse(), checks = 0;
  ASSERT_EQ(held, kSnaps * kPcksEach + 1);
  while (held > 1 && checks < 100) {
    EnqCheckSnapshotExpiration(fakeNow);
    ++checks;
    const int32_t given = held - EnqSnapPcksInUse();
    EXPECT_GT(given, 0) << "check " << checks;
    EXPECT_LE(given, ENQ_SNAP_EXPIRY_STEP) << "check " << checks;
    held = EnqSnapPcksInUse();
    for (int32_t id : ids) EXPECT_NE(EnqSnapshotAt(id)->State, 1) << "an expired snapshot is still found";
  }
  EXPECT_EQ(checks, (kSnaps * kPcksEach + ENQ_SNAP_EXPIRY_STEP - 1) / ENQ_SNAP_EXPIRY_STEP);
  EXPECT_EQ(EnqSnapRetiredPcks(), 0);
  EXPECT_EQ(EnqSnapshotsInUse(), 1);
  EXPECT_EQ(EnqSnapshotAt(young)->State, 1);
  EXPECT_EQ(EnqSnapshotAt(young)->Pcks, 1);
}

// Package areas are carved from larger maps: 600 packages of 2 KB take a
// handful of maps, each area whole and apart from the others, and their
// release keeps the maps (within 16 MB) instead of unmapping each.
TEST_F(SnapStore, PackagesAreCarvedFromLargerMaps) {
  EnqSnapPckIdMax = 1000;
  EnqSnapPckSize = 2048;
  CountedMaps counted;
  const int &maps = counted.maps, &unmaps = counted.unmaps;
  constexpr int kPcks = 600;
  int32_t id = 0, size = 0, p = 0;
  uint8_t* area = nullptr;
  std::vector<uint8_t*> areas;
  ASSERT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 60000, &id, &area, &size), 0);
  areas.push_back(area);
  for (int i = 1; i < kPcks; i++) {
    ASSERT_EQ(EnqAllocSnapshotPck(id, 60000, &p, &area, &size), 0) << i;
    areas.push_back(area);
  }
  for (size_t i = 0; i < areas.size(); ++i) memset(areas[i], int(i & 0xFF), 2048);
  for (size_t i = 0; i < areas.size(); ++i)
    ASSERT_TRUE(std::all_of(areas[i], areas[i] + 2048, [i](uint8_t b) { return b == (i & 0xFF); })) << i;
  EXPECT_LE(maps, kPcks / 32) << "maps for " << kPcks << " packages";
  ASSERT_EQ(EnqFreeSnapshot(id), 0);
  EXPECT_EQ(unmaps, 0);
  // The next listing's packages come from the kept maps.
  ASSERT_EQ(EnqAllocSnapshot(kSnapStamp, kReqStamp, 60000, &id, &area, &size), 0);
  const int mapsBefore = maps;
  for (int i = 1; i < kPcks; i++) ASSERT_EQ(EnqAllocSnapshotPck(id, 60000, &p, &area, &size), 0) << i;
  EXPECT_EQ(maps, mapsBefore);
  EnqSnapshotStoreReset();
  EXPECT_EQ(unmaps, maps);
}

// ---- whole listings through the in-process road ----------------------------------------

struct Received {
  std::map<std::string, int> rows;  // line -> times delivered
  int count = 0;
};
Received received;

int Collect(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16* user,
            const ORV_UTF16* usvb, const ORV_UTF16* obj, const ORV_UTF16* client, const ORV_UTF16* uname,
            const ORV_UTF16* tcode, int32_t use, int32_t useVB, ORV_UTF16 bt) {
  std::u16string l = std::u16string(name, 30) + u"|" + std::u16string(mode, 1) + u"|" + std::u16string(arg, 150) +
                     u"|" + std::u16string(user, 58) + u"|" + std::u16string(usvb, 58) + u"|" +
                     std::u16string(obj, 16) + u"|" + std::u16string(client, 3) + u"|" +
                     std::u16string(uname, 12) + u"|" + std::u16string(tcode, 20) + u"|" + bt;
  received.rows[enqtest::U8(l) + "|" + std::to_string(use) + "|" + std::to_string(useVB)]++;
  received.count++;
  return 0;
}

// Server wrappers: each sees the request and the real server's answer.
int serverCalls = 0;
std::function<void(const uint8_t* req, uint8_t* form)> beforeServer;
std::function<void(uint8_t* rsp, int32_t size)> afterServer;

int WrappedServer(const uint8_t* req, uint8_t* rsp, int32_t max, int32_t* size) {
  serverCalls++;
  std::vector<uint8_t> copy(req, req + ENQ_QRY_HDR_SIZE);
  if (beforeServer) beforeServer(req, copy.data());
  int rc = EnqueQueryServer(copy.data(), rsp, max, size);
  if (rc == 0 && afterServer) afterServer(rsp, *size);
  return rc;
}

class QueryRoad : public enqtest::EnqTest {
 protected:
  void SetUp() override {
    EnqTest::SetUp();
    EnqSnapshotStoreReset();
    table_ = std::make_unique<qtest::QueryTable>(8000000);
    ASSERT_TRUE(table_->ok());
    savedLocation_ = ProcessLocation;
    ProcessLocation = ENQ_COM_SHORTCUT_FOR_TEST;
    EnqSetFpToStoreInfo(Collect);
    EnqSetQueryServerFn(WrappedServer);
    received = Received{};
    serverCalls = 0;
    beforeServer = nullptr;
    afterServer = nullptr;
  }
  void TearDown() override {
    EnqSetQueryServerFn(nullptr);
    EnqSetFpToStoreInfo(nullptr);
    ProcessLocation = savedLocation_;
    EnqQueryMode = ENQ_QUERY_DELIVER;
    table_.reset();
    EnqSnapshotStoreReset();
    EnqTest::TearDown();
  }
  void Fill(int n) {
    for (int i = 0; i < n; i++) {
      std::string k = std::to_string(i);
      ASSERT_NE(table_->Lock(FieldText("TAB" + std::to_string(i % 7), 30), FieldText("KEY-" + k, 150), "OWNER-" + k, "001",
                             "USER" + std::to_string(i % 3), i % 5 == 0 ? "UPD-" + k : ""),
                0u);
    }
  }
  int List(const std::string& name = "", const std::string& arg = "") {
    std::u16string n = FieldText(name, 30), a = FieldText(arg, 150), c = FieldText("", 3), u = FieldText("", 12);
    return EnqueQueryRemote(n.c_str(), a.c_str(), c.c_str(), u.c_str());
  }
  // Every line exactly once: n distinct lines, each delivered once.
  void ExpectEachOnce(int n) {
    EXPECT_EQ(received.count, n);
    EXPECT_EQ(int(received.rows.size()), n);
    for (auto& [line, times] : received.rows) EXPECT_EQ(times, 1) << line;
  }

  std::unique_ptr<qtest::QueryTable> table_;
  int32_t savedLocation_ = 0;
};

TEST_F(QueryRoad, ThreeThousandEntriesOverSeveralPackages) {
  Fill(3000);
  std::vector<int32_t> rowsPerAnswer;
  afterServer = [&](uint8_t* rsp, int32_t) {
    bool be = EnqQryGet32(rsp + QF_MAGIC_MSG_I, false) != uint32_t(ENQ_QRY_MAGIC_INT);
    rowsPerAnswer.push_back(int32_t(EnqQryGet32(rsp + QF_ROWS_ACT, be)));
  };
  EXPECT_EQ(List(), 0);
  ExpectEachOnce(3000);
  EXPECT_GT(serverCalls, 3);  // the first answer and several packages
  int32_t sum = 0;
  for (int32_t r : rowsPerAnswer) sum += r;
  EXPECT_EQ(sum, 3000);
  EXPECT_EQ(EnqSnapshotsInUse(), 0);
  EXPECT_EQ(EnqSnapPcksInUse(), 0);
  // Every field arrives at its full width.
  const std::string& any = received.rows.begin()->first;
  EXPECT_EQ(any.substr(0, 31), "TAB0" + std::string(26, ' ') + "|");
}

TEST_F(QueryRoad, ASmallListingNeedsNoSnapshot) {
  Fill(20);
  EXPECT_EQ(List("TAB1*"), 0);
  EXPECT_EQ(received.count, 3);  // entries 1, 8, 15
  EXPECT_EQ(serverCalls, 1);
  EXPECT_EQ(EnqSnapshotsInUse(), 0);
}

// A server of the other byte order: its answers carry big-endian integers and
// texts and tags that read foreign here.
void AsForeignServer() {
  beforeServer = [](const uint8_t*, uint8_t* form) {
    // The server writes big-endian for a client whose tags it does not share.
    uint32_t foreign = 0x45233412;
    ORV_UTF16 foreignChar = 0x5A00;
    std::memcpy(form + QF_MAGIC_CLI_I, &foreign, 4);
    std::memcpy(form + QF_MAGIC_CLI_C, &foreignChar, 2);
  };
  afterServer = [](uint8_t* rsp, int32_t) {
    uint32_t own = ENQ_QRY_MAGIC_INT, foreign = 0x45233412;
    ORV_UTF16 ownChar = u'Z', foreignChar = 0x5A00;
    ASSERT_EQ(EnqQryGet32(rsp + QF_MAGIC_MSG_I, false), 0u);  // written big-endian
    std::memcpy(rsp + QF_MAGIC_MSG_I, &foreign, 4);
    std::memcpy(rsp + QF_MAGIC_SRV_I, &foreign, 4);
    std::memcpy(rsp + QF_MAGIC_MSG_C, &foreignChar, 2);
    std::memcpy(rsp + QF_MAGIC_SRV_C, &foreignChar, 2);
    std::memcpy(rsp + QF_MAGIC_CLI_I, &own, 4);
    std::memcpy(rsp + QF_MAGIC_CLI_C, &ownChar, 2);
  };
}

TEST_F(QueryRoad, AnswersOfAForeignByteOrderDecode) {
  Fill(900);
  AsForeignServer();
  std::vector<uint32_t> requestTags;
  auto before = beforeServer;
  beforeServer = [&](const uint8_t* req, uint8_t* form) {
    requestTags.push_back(EnqQryGet32(req + QF_MAGIC_MSG_I, false));
    before(req, form);
  };
  EXPECT_EQ(List(), 0);
  ExpectEachOnce(900);
  ASSERT_GT(requestTags.size(), 1u);
  // The follow-ups to a foreign server are written big-endian (the first
  // request goes out in the order the previous listing learned).
  for (size_t i = 1; i < requestTags.size(); i++) EXPECT_EQ(requestTags[i], 0u) << i;
  // Back to a server of our own order: the client notices the change.
  beforeServer = nullptr;
  afterServer = nullptr;
  received = Received{};
  EXPECT_EQ(List(), 0);
  ExpectEachOnce(900);
  EXPECT_TRUE(TraceHas("server int-byteorder has changed"));
}

TEST_F(QueryRoad, MalformedAnswersEndTheListingWithEight) {
  Fill(50);
  struct Spoil {
    const char* what;
    std::function<void(uint8_t*, int32_t)> fn;
  } const cases[] = {
      {"result", [](uint8_t* r, int32_t) { r[QF_RESULT + 1] = 8; }},
      {"size beyond the buffer", [](uint8_t* r, int32_t) { EnqQryPut32(r + QF_SIZE, 50000000, true); }},
      {"version", [](uint8_t* r, int32_t) { EnqQryPut32(r + QF_QVERSION, 2, false); }},
      {"operation", [](uint8_t* r, int32_t) { EnqQryPut32(r + QF_OP, 1, false); }},
      {"row offset", [](uint8_t* r, int32_t) { EnqQryPut32(r + QF_ROWS_OFS, 1000, false); }},
      {"negative rows", [](uint8_t* r, int32_t) { EnqQryPut32(r + QF_ROWS_ACT, uint32_t(-1), false); }},
      {"more rows than fit", [](uint8_t* r, int32_t) { EnqQryPut32(r + QF_ROWS_ACT, 100000, false); }},
      {"one row too many", [](uint8_t* r, int32_t) { EnqQryPut32(r + QF_ROWS_ACT, 51, false); }},
      {"negative remaining rows", [](uint8_t* r, int32_t) { EnqQryPut32(r + QF_ROWS_OUT, uint32_t(-5), false); }},
      {"the last row too long", [](uint8_t* r, int32_t size) {
         // Walk to the last row and make it reach past the answer.
         uint8_t* row = r + ENQ_QRY_HDR_SIZE;
         for (int i = 0; i < 49; i++) row += EnqQryGet32(row, false);
         EnqQryPut32(row, uint32_t(r + size - row + 16), false);
       }},
      {"a field outside its row", [](uint8_t* r, int32_t) {
         EnqQryPut32(r + ENQ_QRY_HDR_SIZE + 300 * 0 + QR_DESC + 8, 2000, false);
       }},
  };
  for (const Spoil& s : cases) {
    received = Received{};
    afterServer = s.fn;
    EXPECT_EQ(List(), 8) << s.what;
    EXPECT_EQ(received.count, 0) << s.what;  // no row of a bad answer is delivered
  }
}

// A line callback that takes lines up to the failAt-th and refuses that one,
// as the Java callback does once "add" threw.
int failAt = 0;
int CollectUntil(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16* user,
                 const ORV_UTF16* usvb, const ORV_UTF16* obj, const ORV_UTF16* client, const ORV_UTF16* uname,
                 const ORV_UTF16* tcode, int32_t use, int32_t useVB, ORV_UTF16 bt) {
  Collect(name, mode, arg, user, usvb, obj, client, uname, tcode, use, useVB, bt);
  return received.count >= failAt ? 8 : 0;
}

TEST_F(QueryRoad, ACallbackThatEndsTheListingGivesTheSnapshotBackAtOnce) {
  // In the first answer, in a later package, at the very last line.
  Fill(3000);
  EnqSetFpToStoreInfo(CollectUntil);
  for (int at : {1, 1500, 3000}) {
    received = Received{};
    failAt = at;
    EXPECT_EQ(List(), 8) << at;
    EXPECT_EQ(received.count, at) << "no line after the refused one";
    EXPECT_EQ(EnqSnapshotsInUse(), 0) << at;
    EXPECT_EQ(EnqSnapPcksInUse(), 0) << at;
  }
  // A server whose remaining rows do not go down: the client stops asking.
  int32_t firstOut = -1;
  afterServer = [&](uint8_t* rsp, int32_t) {
    bool be = EnqQryGet32(rsp + QF_MAGIC_MSG_I, false) != uint32_t(ENQ_QRY_MAGIC_INT);
    if (firstOut < 0) firstOut = int32_t(EnqQryGet32(rsp + QF_ROWS_OUT, be));
    EnqQryPut32(rsp + QF_ROWS_OUT, uint32_t(firstOut), be);
  };
  serverCalls = 0;
  failAt = 1;
  EXPECT_EQ(List(), 8);
  EXPECT_EQ(serverCalls, 2);
  EnqSetFpToStoreInfo(Collect);
}

// ---- the query server's own checks -----------------------------------------------------

class QueryServer : public QueryRoad {
 protected:
  // A request form in host order, as a client of our order writes it.
  std::vector<uint8_t> Request(int32_t op, int32_t id, const uint32_t* snap, const uint32_t* req) {
    std::vector<uint8_t> f(ENQ_QRY_HDR_SIZE, 0);
    EnqQryPut32(f.data() + QF_VERSION, 1, true);
    EnqQryPut32(f.data() + QF_IDENT, 15540, true);
    uint32_t own = ENQ_QRY_MAGIC_INT;
    ORV_UTF16 z = u'Z';
    for (int o : {QF_MAGIC_MSG_I, QF_MAGIC_CLI_I}) std::memcpy(f.data() + o, &own, 4);
    for (int o : {QF_MAGIC_MSG_C, QF_MAGIC_CLI_C}) std::memcpy(f.data() + o, &z, 2);
    EnqQryPut32(f.data() + QF_SIZE, ENQ_QRY_HDR_SIZE, true);
    EnqQryPut32(f.data() + QF_QVERSION, 1, false);
    EnqQryPut32(f.data() + QF_OP, uint32_t(op), false);
    EnqQryPut32(f.data() + QF_SRVHD1, uint32_t(id), false);
    for (int i = 0; i < 3; i++) {
      EnqQryPut32(f.data() + QF_SRVHD2 + 4 * i, snap[i], false);
      EnqQryPut32(f.data() + QF_CLIENTID + 4 * i, req[i], false);
    }
    for (int o : {QF_CLIENT, QF_UNAME, QF_NAME}) (void)o;
    std::u16string blank(200, u' ');
    std::memcpy(f.data() + QF_CLIENT, blank.data(), 6);
    std::memcpy(f.data() + QF_UNAME, blank.data(), 24);
    std::memcpy(f.data() + QF_NAME, blank.data(), 60);
    std::memcpy(f.data() + QF_ARG, blank.data(), 300);
    return f;
  }
  std::vector<uint8_t> rsp_ = std::vector<uint8_t>(40000);
};

TEST_F(QueryServer, BadRequestsAreRefused) {
  const uint32_t zero[3] = {0, 0, 0}, some[3] = {0, 7, 1};
  struct C {
    const char* what;
    std::vector<uint8_t> form;
  };
  std::vector<C> cases = {
      {"start with a snapshot id", Request(1, 3, zero, some)},
      {"start with a snapshot stamp", Request(1, 0, some, some)},
      {"start without requester stamp", Request(1, 0, zero, zero)},
      {"next without id", Request(2, 0, some, some)},
      {"next without snapshot stamp", Request(2, 4, zero, some)},
      {"unknown operation", Request(5, 0, zero, some)},
  };
  C size{"size", Request(1, 0, zero, some)};
  EnqQryPut32(size.form.data() + QF_SIZE, 2000, true);
  cases.push_back(size);
  C version{"version", Request(1, 0, zero, some)};
  EnqQryPut32(version.form.data() + QF_QVERSION, 3, false);
  cases.push_back(version);
  C rows{"rows in a request", Request(1, 0, zero, some)};
  EnqQryPut32(rows.form.data() + QF_ROWS_ACT, 1, false);
  cases.push_back(rows);
  for (const C& c : cases) {
    int32_t n = 0;
    EXPECT_EQ(EnqueQueryServer(c.form.data(), rsp_.data(), int32_t(rsp_.size()), &n), 8) << c.what;
  }
}

TEST_F(QueryServer, FollowUpsMustComeFromTheSnapshotsOwner) {
  Fill(400);
  const uint32_t zero[3] = {0, 0, 0}, me[3] = {0, 42, 1}, other[3] = {0, 42, 2};
  std::vector<uint8_t> start = Request(1, 0, zero, me);
  int32_t n = 0;
  EnqQueryMode = ENQ_QUERY_STORE;
  ASSERT_EQ(EnqueQueryServer(start.data(), rsp_.data(), int32_t(rsp_.size()), &n), 0);
  EnqQueryMode = ENQ_QUERY_DELIVER;
  int32_t id = int32_t(EnqQryGet32(rsp_.data() + QF_SRVHD1, false));
  uint32_t stamp[3];
  for (int i = 0; i < 3; i++) stamp[i] = EnqQryGet32(rsp_.data() + QF_SRVHD2 + 4 * i, false);
  int32_t outstanding = int32_t(EnqQryGet32(rsp_.data() + QF_ROWS_OUT, false));
  ASSERT_GT(id, 0);
  ASSERT_GT(outstanding, 0);
  EXPECT_EQ(int32_t(EnqQryGet32(rsp_.data() + QF_ROWS_ACT, false)) + outstanding, 400);

  struct C {
    const char* what;
    int32_t id;
    const uint32_t* snap;
    const uint32_t* req;
  } const refused[] = {
      {"another requester", id, stamp, other},
      {"a wrong snapshot stamp", id, me, me},
      {"an id out of range", 70000, stamp, me},
      {"a negative id", -3, stamp, me},
      {"an id not in use", id + 1, stamp, me},
  };
  for (const C& c : refused) {
    std::vector<uint8_t> next = Request(2, c.id, c.snap, c.req);
    ASSERT_EQ(EnqueQueryServer(next.data(), rsp_.data(), int32_t(rsp_.size()), &n), 0) << c.what;
    EXPECT_EQ(EnqQryGet32(rsp_.data() + QF_RTC, false), 1u) << c.what;
    EXPECT_EQ(EnqQryGet32(rsp_.data() + QF_ROWS_ACT, false), 0u) << c.what;
    EXPECT_EQ(n, ENQ_QRY_HDR_SIZE) << c.what;
    // The owner's snapshot is left alone.
    ASSERT_NE(EnqSnapshotAt(id), nullptr);
    EXPECT_EQ(EnqSnapshotAt(id)->State, 1) << c.what;
    EXPECT_EQ(EnqSnapshotAt(id)->Rows, outstanding) << c.what;
  }
  // The owner fetches everything.
  int32_t fetched = 0;
  while (outstanding > 0) {
    std::vector<uint8_t> next = Request(2, id, stamp, me);
    ASSERT_EQ(EnqueQueryServer(next.data(), rsp_.data(), int32_t(rsp_.size()), &n), 0);
    ASSERT_EQ(EnqQryGet32(rsp_.data() + QF_RTC, false), 0u);
    fetched += int32_t(EnqQryGet32(rsp_.data() + QF_ROWS_ACT, false));
    outstanding = int32_t(EnqQryGet32(rsp_.data() + QF_ROWS_OUT, false));
  }
  EXPECT_EQ(EnqSnapshotsInUse(), 0);
  EXPECT_GT(fetched, 0);
  // A follow-up to the finished snapshot fails.
  std::vector<uint8_t> next = Request(2, id, stamp, me);
  ASSERT_EQ(EnqueQueryServer(next.data(), rsp_.data(), int32_t(rsp_.size()), &n), 0);
  EXPECT_EQ(EnqQryGet32(rsp_.data() + QF_RTC, false), 1u);
}

TEST_F(QueryServer, AnExhaustedStoreFailsTheListingAndKeepsNothing) {
  int32_t saved = EnqSnapPckIdMax;
  EnqSnapPckIdMax = 3;  // two packages
  Fill(2000);
  EXPECT_EQ(List(), 8);
  EXPECT_EQ(received.count, 0);
  EXPECT_EQ(EnqSnapshotsInUse(), 0);
  EXPECT_EQ(EnqSnapPcksInUse(), 0);
  EnqSnapshotStoreReset();
  EnqSnapPckIdMax = saved;
}

// The clock of the snapshot store replaced for a test, put back at its end.
struct FakeClock {
  explicit FakeClock(int64_t now) {
    fakeNow = now;
    EnqSetTimeFunction(FakeTime);
  }
  ~FakeClock() { EnqSetTimeFunction(nullptr); }
};

// A listing the store refused for room (two packages for 2,000 rows), asked
// again and again while the table changes before each asking, as another
// client's locks change it: the selections that repeat it visit no more
// than a second's budget and the one that overdraws it, however many
// changes come; the next second pays for more.
TEST_F(QueryServer, ARefusedListingAskedOnAChangingTableCostsABoundedShare) {
  FakeClock clock(100000);
  const int32_t savedIds = EnqSnapPckIdMax, savedLevel = TrcLevel;
  EnqSnapPckIdMax = 3;
  TrcLevel = 2;  // the selections' lines, not every row's
  Fill(2000);
  auto selections = [&] {
    std::string t = Trace();
    int n = 0;
    for (size_t at = 0; (at = t.find("call EnqInfoMem", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  auto change = [&](int i) {
    return table_->Lock(FieldText("MOVING", 30), FieldText("K" + std::to_string(i), 150), "OWNER-M", "001", "USER0");
  };
  ASSERT_EQ(List(), 8);
  ASSERT_EQ(selections(), 1);
  constexpr int kAsks = 300;
  int repeated = 0;
  int64_t visits = 0, most = 0;
  for (int i = 0; i < kAsks; i++) {
    ASSERT_NE(change(i), 0u);
    const int n = selections();
    EXPECT_EQ(List(), 8);
    if (selections() == n) continue;
    const int64_t v = int64_t(EnqSelectLast()->Scanned) + EnqSelectLast()->Selected;
    ++repeated;
    visits += v;
    most = std::max(most, v);
  }
  EXPECT_GT(repeated, 0);
  EXPECT_LT(repeated, kAsks);
  EXPECT_LE(visits, ENQ_SNAP_RESELECT_VISITS + most) << repeated << " selections";
  // A second later the changed table is selected again.
  fakeNow += 1;
  ASSERT_NE(change(kAsks), 0u);
  const int n = selections();
  EXPECT_EQ(List(), 8);
  EXPECT_EQ(selections(), n + 1);
  TrcLevel = savedLevel;
  EnqSnapPckIdMax = savedIds;
}

// What the query server remembers of a refused listing: a listing refused
// because a package area could not be mapped runs its selection when asked
// again (memory may be back); a listing whose texts come in the other byte
// order is another listing, though its bytes are the same.
TEST_F(QueryServer, OnlyARefusalForRoomOfTheSameTextsIsRemembered) {
  const int32_t savedIds = EnqSnapPckIdMax;
  const uint32_t zero[3] = {0, 0, 0}, me[3] = {0, 42, 1};
  int32_t n = 0;
  {
    SCOPED_TRACE("no package area mapped");
    Fill(2000);
    {
      OsSysOverride sys("no-package-areas");
      sys->mmap = [](void*, size_t, int, int, int, off_t) -> void* {
        errno = ENOMEM;
        return MAP_FAILED;
      };
      EXPECT_EQ(List(), 8);
      EXPECT_EQ(received.count, 0);
    }
    EXPECT_EQ(List(), 0);
    EXPECT_EQ(received.count, 2000);
  }
  {
    SCOPED_TRACE("texts in the other byte order");
    EnqSnapshotStoreReset();
    EnqSnapPckIdMax = 3;
    std::vector<uint8_t> ours = Request(1, 0, zero, me);
    EXPECT_EQ(EnqueQueryServer(ours.data(), rsp_.data(), int32_t(rsp_.size()), &n), 8);
    // The blanks of the selection, read big-endian, name no entry.
    std::vector<uint8_t> swapped = ours;
    std::memset(swapped.data() + QF_MAGIC_MSG_C, 0, 2);
    EXPECT_EQ(EnqueQueryServer(swapped.data(), rsp_.data(), int32_t(rsp_.size()), &n), 0);
    EXPECT_EQ(EnqQryGet32(rsp_.data() + QF_ROWS_ACT, false), 0u);
    EXPECT_EQ(EnqueQueryServer(ours.data(), rsp_.data(), int32_t(rsp_.size()), &n), 8);
  }
  EnqSnapPckIdMax = savedIds;
}

}  // namespace

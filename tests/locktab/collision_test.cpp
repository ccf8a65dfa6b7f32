// The collision check and the setting of locks through EnqueMem: the mode
// matrix, AND groups and cluster results, optimistic locks.
#include <gtest/gtest.h>

#include "enqdeq_fixture.h"
#include "locktab/collision.h"
#include "locktab/intreq.h"
#include "locktab/search.h"
#include "support/trace_capture.h"

namespace {

using enqtest::LockOps;
using enqtest::Summary;

// One row of the mode matrix: a requested mode against each held mode E, X,
// S, O (in that order). Each cell is the return code followed by what the
// table shows afterwards:
//   '-' unchanged, 'c' the held entry cumulated (use 2), 'n' a new entry of
//   the requested mode beside the held one, 'x' the held optimistic lock
//   converted to 'E' in place.
struct MatrixRow {
  char requested;
  bool sameOwner;
  bool wildcard;  // the request's argument covers the held one through a wildcard
  const char* cells;
};

const MatrixRow kMatrix[] = {
    // another owner, exact key
    {'E', false, false, "2- 2- 2- 2-"},
    {'X', false, false, "2- 2- 2- 2-"},
    {'S', false, false, "2- 2- 0n 0n"},
    {'O', false, false, "2- 2- 0n 0n"},
    {'R', false, false, "1- 1- 1- 1-"},
    {'C', false, false, "1- 1- 1- 1-"},
    {'U', false, false, "2- 2- 2- 2-"},
    {'V', false, false, "2- 2- 2- 2-"},
    {'W', false, false, "2- 2- 0- 0-"},
    // another owner, wildcard key
    {'E', false, true, "2- 2- 2- 2-"},
    {'X', false, true, "2- 2- 2- 2-"},
    {'S', false, true, "2- 2- 0n 0n"},
    {'O', false, true, "2- 2- 0n 0n"},
    {'R', false, true, "1- 1- 1- 1-"},
    {'C', false, true, "1- 1- 1- 1-"},
    {'U', false, true, "2- 2- 2- 2-"},
    {'V', false, true, "2- 2- 2- 2-"},
    {'W', false, true, "2- 2- 0- 0-"},
    // the same owner, exact key
    {'E', true, false, "0c 1- 0n 0n"},
    {'X', true, false, "1- 1- 1- 1-"},
    {'S', true, false, "0n 1- 0c 0n"},
    {'O', true, false, "0n 1- 0n 0c"},
    {'R', true, false, "1- 1- 1- 0x"},
    {'C', true, false, "1- 1- 1- 0-"},
    {'U', true, false, "1- 1- 1- 1-"},
    {'V', true, false, "0- 1- 0- 0-"},
    {'W', true, false, "0- 1- 0- 0-"},
    // the same owner, wildcard key: another argument, never a cumulation
    {'E', true, true, "0n 1- 0n 0n"},
    {'X', true, true, "1- 1- 1- 1-"},
    {'S', true, true, "0n 1- 0n 0n"},
    {'O', true, true, "0n 1- 0n 0n"},
    {'R', true, true, "1- 1- 1- 1-"},
    {'C', true, true, "1- 1- 1- 1-"},
    {'U', true, true, "1- 1- 1- 1-"},
    {'V', true, true, "0- 1- 0- 0-"},
    {'W', true, true, "0- 1- 0- 0-"},
};

TEST_F(LockOps, ModeMatrix) {
  const char held[] = {'E', 'X', 'S', 'O'};
  for (const MatrixRow& row : kMatrix) {
    for (int h = 0; h < 4; h++) {
      SetUp();  // a fresh table per cell
      SCOPED_TRACE(std::string("requested ") + row.requested + " held " + held[h] +
                   (row.sameOwner ? " same owner" : " other owner") + (row.wildcard ? " wildcard" : " exact"));
      ASSERT_EQ(Enq1("A", {{ORV_UTF16(held[h]), "T1", "K1"}}), 0);
      const std::string before = Summary();
      const std::string requester = row.sameOwner ? "A" : "B";
      const std::string arg = row.wildcard ? "K@" : "K1";
      int rc = Enq1(requester, {{ORV_UTF16(row.requested), "T1", arg}});
      const char* cell = row.cells + 3 * h;
      EXPECT_EQ(rc, cell[0] - '0');
      // The mode the table stores for a granted request (check-only letters set nothing).
      std::string setMode(1, row.requested);
      std::string expected;
      switch (cell[1]) {
        case '-': expected = before; break;
        case 'c': expected = arg + " " + held[h] + " A/- 2/0"; break;
        case 'x': expected = "K1 E A/- 1/0"; break;
        case 'n': {
          std::string mine = arg + " " + setMode + " " + requester + "/- 1/0";
          expected = before < mine ? before + ", " + mine : mine + ", " + before;
          break;
        }
      }
      EXPECT_EQ(Summary(), expected);
      if (rc == ENQ_FAIL || rc == ENQ_FAIL_OWN) {
        // The colliding owner comes back in the request; an 'R' refused for
        // want of an optimistic lock has no decisive entry.
        bool opt = row.requested == 'R' || row.requested == 'C';
        EXPECT_EQ(enqtest::Text(req_.CollUser, ENQ_KEY_LN), opt ? "" : "A");
      }
      lttest::ExpectConsistent("after the cell");
      TearDown();
    }
  }
  SetUp();
}

// The check's record of a granule's very key (the argument record it
// cumulates onto, the one an 'R' or a same-owner lock on another argument is
// told from) is the record the exact search finds, whatever other records
// the key's generic matches bring: with the trace off and at the level that
// writes the searches' lines.
TEST_F(LockOps, CheckTakesTheRecordOfTheGranulesOwnKey) {
  struct Case {
    const char* what;
    std::vector<std::string> held;  // arguments locked beforehand
    std::string asked;
  };
  const Case cases[] = {
      {"empty table", {}, "K1"},
      {"the key alone", {"K1"}, "K1"},
      {"other keys only", {"K2", "K3"}, "K1"},
      {"generic records beside the key", {"K@", "@1", "K1", "K2"}, "K1"},
      {"generic records without the key", {"K@", "@1"}, "K1"},
      {"a generic key held as such", {"K1", "K2", "K@"}, "K@"},
      {"a generic key not held", {"K1", "K2"}, "K@"},
  };
  for (int level : {0, 2}) {
    for (const Case& c : cases) {
      SetUp();
      SCOPED_TRACE(std::string(c.what) + " at trace level " + std::to_string(level));
      for (const std::string& arg : c.held) ASSERT_EQ(Enq1("A", {{u'S', "T", arg}}), 0) << arg;
      lttest::FillRequest(&req_, u'1', u'1', "B", "BV", {{u'W', "T", c.asked}});
      Global_Req_To_Internal(&req_);
      const uint32_t own = SearchArg(EnqInternalReq.Key[0]);
      {
        lktest::TraceCapture trace(level);
        EXPECT_EQ(EqCheckCluster(0, 0), ORV_O_K);
      }
      EXPECT_EQ(uint32_t(EnqInternalReq.EnqArgIdx[0]), own);
      EXPECT_EQ(own != 0, std::find(c.held.begin(), c.held.end(), c.asked) != c.held.end());
    }
  }
  SetUp();
}

TEST_F(LockOps, CumulationByOwnerType) {
  // '3' on an entry held by the owner part alone: both counts, both chains.
  ASSERT_EQ(Enq(u'1', "A", "AV", {{u'E', "T1", "K1"}}), 0);
  ASSERT_EQ(Enq(u'3', "A", "AV", {{u'E', "T1", "K1"}}), 0);
  EXPECT_EQ(Summary(), "K1 E A/AV 2/1");
  uint32_t e = EnqAdm->EntryFirstUsed;
  EXPECT_EQ(EnqUserAt(EnqEntryAt(e)->UsVBIdx)->Head, e);
  // '2' from the update owner alone adds to its count only.
  ASSERT_EQ(Enq(u'2', "A", "AV", {{u'E', "T1", "K1"}}), 0);
  EXPECT_EQ(Summary(), "K1 E A/AV 2/2");
  // Another dialog owner with the same update owner is another owner: the
  // entry's dialog owner differs.
  EXPECT_EQ(Enq(u'2', "Z", "AV", {{u'E', "T1", "K1"}}), ENQ_FAIL);
  EXPECT_EQ(Summary(), "K1 E A/AV 2/2");
}

TEST_F(LockOps, GranulesOfOneRequestShareRecords) {
  // Same key and mode: one entry used twice.
  ASSERT_EQ(Enq1("A", {{u'E', "T1", "K1"}, {u'E', "T1", "K1"}}), 0);
  EXPECT_EQ(Summary(), "K1 E A/- 2/0");
  EXPECT_EQ(EnqAdm->ActArg, 1u);
  // Same key, another mode: one argument record, two entries.
  ASSERT_EQ(Enq1("B", {{u'S', "T2", "K2"}, {u'O', "T2", "K2"}}), 0);
  EXPECT_EQ(EnqAdm->ActArg, 2u);
  EXPECT_EQ(Summary(), "K1 E A/- 2/0, K2 O B/- 1/0, K2 S B/- 1/0");
  // A key whose later granules mix modes against their first occurrence is refused.
  std::string before = enqtest::CanonicalDump();
  EXPECT_EQ(Enq1("C", {{u'S', "T3", "K3"}, {u'O', "T3", "K3"}, {u'O', "T3", "K3"}}), ENQ_INVALID_REQUEST);
  EXPECT_EQ(enqtest::CanonicalDump(), before);
}

TEST_F(LockOps, ClusterResults) {
  ASSERT_EQ(Enq1("A", {{u'X', "T", "A1"}, {u'X', "T", "A2"}, {u'X', "T", "A3"}}), 0);
  ASSERT_EQ(Enq1("B", {{u'X', "T", "B1"}}), 0);
  struct Case {
    const char* what;
    std::vector<lttest::Gran> grans;
    int rc;
    int lastCollGra;
  } cases[] = {
      {"one own collision of three", {{u'E', "T", "N1"}, {u'E', "T", "A2"}, {u'E', "T", "N3"}}, 64, 1},
      {"three own collisions", {{u'E', "T", "A1"}, {u'E', "T", "A2"}, {u'E', "T", "A3"}}, 1, 2},
      {"a foreign collision ends the walk", {{u'E', "T", "A1"}, {u'E', "T", "B1"}, {u'E', "T", "A3"}}, 2, 1},
      {"AND group with one collision passes", {{u'+', "02", ""}, {u'E', "T", "B1"}, {u'E', "T", "N2"}}, 0, 0},
      {"AND group where all collide", {{u'+', "02", ""}, {u'E', "T", "B1"}, {u'E', "T", "A1"}}, 2, 2},
      {"AND group of own collisions", {{u'+', "02", ""}, {u'E', "T", "A1"}, {u'E', "T", "A2"}}, 1, 2},
      {"+00 opens no group", {{u'+', "00", ""}, {u'E', "T", "B1"}, {u'E', "T", "N2"}}, 2, 1},
      {"unfinished group: the last granule decides", {{u'+', "03", ""}, {u'E', "T", "N1"}, {u'E', "T", "B1"}}, 2, 2},
      {"unfinished group ending on an own collision", {{u'+', "03", ""}, {u'E', "T", "N1"}, {u'E', "T", "A1"}}, 1, 2},
      {"unfinished group ending free", {{u'+', "03", ""}, {u'E', "T", "B1"}, {u'E', "T", "N1"}}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = enqtest::CanonicalDump();
    int rc = Enq1("A", c.grans);
    EXPECT_EQ(rc, c.rc);
    if (rc != 0) {
      EXPECT_EQ(EnqInternalReq.LastCollGra, c.lastCollGra);
      EXPECT_EQ(enqtest::CanonicalDump(), before);
    } else {
      // Granted: release what was set, the table is as before.
      EXPECT_EQ(Deq(u'R', u'1', "A", "AV", c.grans), 0);
      EXPECT_EQ(enqtest::CanonicalDump(), before);
    }
  }
  // The collision data name the owner of the decisive entry.
  ASSERT_EQ(Enq1("A", {{u'E', "T", "B1"}}), ENQ_FAIL);
  EXPECT_EQ(enqtest::Text(req_.CollUser, ENQ_KEY_LN), "B");
  EXPECT_EQ(enqtest::Text(req_.CollUname, ENQ_UNAME_LN), "USER");
  EXPECT_EQ(enqtest::Text(req_.Tcode, ENQ_TCODE_LN), "TCODE");
  EXPECT_EQ(enqtest::Text(req_.CollObj, ENQ_OBJ_LN), "OBJ");
}

TEST_F(LockOps, OptimisticLocks) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, lttest::Gran>> setup;  // owner, granule
    ORV_UTF16 mode;                                          // 'R' or 'C' by owner A on K1
    int rc;
    const char* after;
  } cases[] = {
      {"own O held once: converted in place", {{"A", {u'O', "T", "K1"}}}, u'R', 0, "K1 E A/- 1/0"},
      {"own O held twice: one use stays, a new E", {{"A", {u'O', "T", "K1"}}, {"A", {u'O', "T", "K1"}}}, u'R', 0,
       "K1 E A/- 1/0, K1 O A/- 1/0"},
      {"own O and own E: the use moves to the E", {{"A", {u'O', "T", "K1"}}, {"A", {u'E', "T", "K1"}}}, u'R', 0,
       "K1 E A/- 2/0"},
      {"foreign O locks are deleted whole",
       {{"A", {u'O', "T", "K1"}}, {"B", {u'O', "T", "K1"}}, {"C", {u'O', "T", "K1"}}, {"C", {u'O', "T", "K1"}},
        {"C", {u'O', "T", "K1"}}},
       u'R', 0, "K1 E A/- 1/0"},
      {"check-only C converts and deletes nothing", {{"A", {u'O', "T", "K1"}}, {"B", {u'O', "T", "K1"}}}, u'C', 0,
       "K1 O A/- 1/0, K1 O B/- 1/0"},
      {"no own O: refused even beside a foreign E", {{"B", {u'E', "T", "K1"}}}, u'R', 1, "K1 E B/- 1/0"},
      {"a foreign S collides", {{"A", {u'O', "T", "K1"}}, {"B", {u'S', "T", "K1"}}}, u'R', 2,
       "K1 O A/- 1/0, K1 S B/- 1/0"},
  };
  for (const Case& c : cases) {
    SetUp();
    SCOPED_TRACE(c.what);
    for (auto& [owner, g] : c.setup) ASSERT_EQ(Enq1(owner, {g}), 0);
    uint32_t deleted = EnqAdm->CntDelOpt;
    EXPECT_EQ(Enq1("A", {{c.mode, "T", "K1"}}), c.rc);
    EXPECT_EQ(Summary(), c.after);
    if (std::string(c.what).rfind("foreign O", 0) == 0) {
      EXPECT_EQ(EnqAdm->CntDelOpt - deleted, 2u);
    }
    lttest::ExpectConsistent(c.what);
    TearDown();
  }
  SetUp();
}

TEST_F(LockOps, OptimisticLockOfTheOtherOwnerPartIsNotUsable) {
  // Held by the owner part alone, asked for by the update owner: refused.
  ASSERT_EQ(Enq(u'1', "A", "AV", {{u'O', "T", "K1"}}), 0);
  EXPECT_EQ(Enq(u'2', "A", "AV", {{u'R', "T", "K1"}}), ENQ_FAIL_OWN);
  // Held by both parts: usable by either.
  ASSERT_EQ(Enq(u'3', "B", "BV", {{u'O', "T", "K2"}}), 0);
  EXPECT_EQ(Enq(u'2', "B", "BV", {{u'R', "T", "K2"}}), 0);
  // The update owner's use moves to a new 'E' entry; the owner keeps the 'O'.
  EXPECT_EQ(Summary(), "K1 O A/- 1/0, K2 E -/BV 0/1, K2 O B/- 1/0");
}

TEST_F(LockOps, TwoRGranulesNeedTwoUses) {
  ASSERT_EQ(Enq1("A", {{u'O', "T", "K1"}}), 0);
  // The first granule counts both, the second only itself: own collision in part.
  EXPECT_EQ(Enq1("A", {{u'R', "T", "K1"}, {u'R', "T", "K1"}}), ENQ_FAIL_OWN_PARTIAL);
  EXPECT_EQ(Summary(), "K1 O A/- 1/0");
}

TEST_F(LockOps, ForeignOptimisticLockFoundTwiceIsDeletedOnce) {
  // A's optimistic locks on K1 and on the generic K@; B's on K1 is covered by both.
  ASSERT_EQ(Enq1("A", {{u'O', "T", "K1"}}), 0);
  ASSERT_EQ(Enq1("A", {{u'O', "T", "K@"}}), 0);
  ASSERT_EQ(Enq1("B", {{u'O', "T", "K1"}}), 0);
  uint32_t deleted = EnqAdm->CntDelOpt;
  EXPECT_EQ(Enq1("A", {{u'R', "T", "K1"}, {u'R', "T", "K@"}}), 0);
  EXPECT_EQ(EnqAdm->CntDelOpt - deleted, 1u);
  EXPECT_EQ(Summary(), "K1 E A/- 1/0, K@ E A/- 1/0");
}

}  // namespace

// The lock operations on a table in process memory: refusals, release of one
// use or all, release of everything, request order, overflow in the middle of
// a cluster, and owner keys in the wrong role.
#include <gtest/gtest.h>

#include "enqdeq_fixture.h"

namespace {

using enqtest::CanonicalDump;
using enqtest::LockOps;
using enqtest::Summary;

TEST_F(LockOps, RefusalsBeforeTheTable) {
  struct Case {
    const char* what;
    ORV_UTF16 op, ustp;
    std::string user, usvb;
    std::vector<lttest::Gran> grans;
  } cases[] = {
      {"no granules", u'1', u'1', "A", "AV", {}},
      {"invalid mode", u'1', u'1', "A", "AV", {{u'Q', "T", "K1"}}},
      {"owner type outside 1..3", u'1', u'4', "A", "AV", {{u'E', "T", "K1"}}},
      {"one key in both roles", u'1', u'3', "A", "A", {{u'E', "T", "K1"}}},
      {"no granules to release", u'2', u'1', "A", "AV", {}},
      {"R cannot be released", u'2', u'1', "A", "AV", {{u'R', "T", "K1"}}},
  };
  ASSERT_EQ(Enq1("A", {{u'E', "T", "K1"}}), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = CanonicalDump();
    uint32_t errors = EnqAdm->CntEnqError + EnqAdm->CntDeqError;
    lttest::FillRequest(&req_, c.op, c.ustp, c.user, c.usvb, c.grans);
    int rc = c.op == u'1' ? EnqueMem(&req_, nullptr) : DequeMem(&req_, nullptr);
    EXPECT_EQ(rc, ENQ_INVALID_REQUEST);
    EXPECT_EQ(CanonicalDump(), before);
    EXPECT_EQ(EnqAdm->CntEnqError + EnqAdm->CntDeqError, errors + 1);
    // Refused before the table was locked: the request order stays initial.
    if (c.op == u'1') {
      EXPECT_EQ(req_.EnqId.EnqTabCreaTime, ENQID_API_INITIAL_VALUE);
    }
  }
}

TEST_F(LockOps, RequestOrder) {
  ASSERT_EQ(Enq1("A", {{u'E', "T", "K1"}}), 0);
  EnqId first = req_.EnqId;
  ReqOrd firstOrd = req_.ReqOrd;
  EXPECT_NE(first.EnqTabCreaTime, ENQID_API_INITIAL_VALUE);
  // Refused by a collision: a fresh request order all the same.
  ASSERT_EQ(Enq1("B", {{u'E', "T", "K1"}}), ENQ_FAIL);
  EXPECT_EQ(req_.EnqId.EnqTabCreaTime, first.EnqTabCreaTime);
  EXPECT_TRUE(req_.ReqOrd.TimeInSecs > firstOrd.TimeInSecs ||
              (req_.ReqOrd.TimeInSecs == firstOrd.TimeInSecs &&
               req_.ReqOrd.ReqNumberThisSec > firstOrd.ReqNumberThisSec));
}

TEST_F(LockOps, ReleaseOneUseOrAll) {
  ASSERT_EQ(Enq1("A", {{u'E', "T", "K1"}, {u'E', "T", "K1"}, {u'E', "T", "K1"}}), 0);
  ASSERT_EQ(Summary(), "K1 E A/- 3/0");
  // '2' takes one use; a mode the entry does not have takes nothing.
  EXPECT_EQ(Deq(u'2', u'1', "A", "AV", {{u'E', "T", "K1"}}), 0);
  EXPECT_EQ(Summary(), "K1 E A/- 2/0");
  EXPECT_EQ(Deq(u'2', u'1', "A", "AV", {{u'S', "T", "K1"}}), 0);
  EXPECT_EQ(Summary(), "K1 E A/- 2/0");
  // Another owner releases nothing of A's.
  EXPECT_EQ(Deq(u'R', u'1', "B", "BV", {{u'E', "T", "K1"}}), 0);
  EXPECT_EQ(Summary(), "K1 E A/- 2/0");
  // 'R' takes the owner out whatever its count; the entry goes with it.
  EXPECT_EQ(Deq(u'R', u'1', "A", "AV", {{u'E', "T", "K1"}}), 0);
  EXPECT_EQ(Summary(), "");
  EXPECT_EQ(EnqAdm->ActArg + EnqAdm->ActUser + EnqAdm->ActEntry, 0u);
}

TEST_F(LockOps, ReleaseByOwnerPart) {
  ASSERT_EQ(Enq(u'3', "A", "AV", {{u'E', "T", "K1"}}), 0);
  // The update owner leaves; the owner keeps the entry.
  EXPECT_EQ(Deq(u'2', u'2', "A", "AV", {{u'E', "T", "K1"}}), 0);
  EXPECT_EQ(Summary(), "K1 E A/- 1/0");
  EXPECT_EQ(EnqAdm->ActUser, 1u);
}

TEST_F(LockOps, ReleaseGenerically) {
  ASSERT_EQ(Enq1("A", {{u'E', "T", "K1"}, {u'E', "T", "K2"}, {u'E', "T", "L1"}}), 0);
  ASSERT_EQ(Enq1("A", {{u'E', "T", "K@"}}), 0);
  // '5' with a wildcard releases every covered argument, the stored generic
  // one included (its wildcard stands where the request has one).
  EXPECT_EQ(Deq(u'5', u'1', "A", "AV", {{u'E', "T", "K@"}}), 0);
  EXPECT_EQ(Summary(), "L1 E A/- 1/0");
  ASSERT_EQ(Enq1("A", {{u'E', "T", "@1"}}), 0);
  // "L@" covers the record "@1" only through its stored wildcard in the
  // first position, where the request has none: skipped.
  EXPECT_EQ(Deq(u'5', u'1', "A", "AV", {{u'E', "T", "L@"}}), 0);
  EXPECT_EQ(Summary(), "@1 E A/- 1/0");
  // '2' with a wildcard releases only the exact generic lock.
  EXPECT_EQ(Deq(u'2', u'1', "A", "AV", {{u'E', "T", "@1"}}), 0);
  EXPECT_EQ(Summary(), "");
}

TEST_F(LockOps, ReleaseAll) {
  ASSERT_EQ(Enq(u'3', "A", "AV", {{u'E', "T", "K1"}, {u'S', "T", "K2"}}), 0);
  // The update owner AV also holds a lock of its own under another dialog owner.
  ASSERT_EQ(Enq(u'2', "B", "AV", {{u'S', "T", "K2"}}), 0);
  ASSERT_EQ(Enq1("C", {{u'E', "T", "K3"}}), 0);
  EXPECT_EQ(DeqAll("A", "AV"), 0);
  EXPECT_EQ(Summary(), "K3 E C/- 1/0");
  // An owner that holds nothing: 0, and the change counter moves.
  uint32_t cc = EnqAdm->ChangeCount;
  EXPECT_EQ(DeqAll("N", "NV"), 0);
  EXPECT_GT(EnqAdm->ChangeCount, cc);
}

TEST_F(LockOps, OverflowInTheThirdGranuleLeavesTheTableAsItWas) {
  // Fill the table up to two free argument records (one owner holds them all).
  const uint32_t room = EnqAdm->MaxArgs - 1;
  for (uint32_t i = 0; EnqAdm->ActArg + 2 < room; i++)
    ASSERT_EQ(Enq1("F", {{u'E', "FILL", "K" + std::to_string(i)}}), 0);
  // Some of the new owner's locks exist already: they are cumulated and must
  // be taken back as well.
  ASSERT_EQ(Enq1("A", {{u'E', "T", "OLD"}}), 0);
  const std::string before = CanonicalDump();
  uint32_t errors = EnqAdm->CntEnqError;
  // One argument record is left: the third granule finds none.
  int rc = Enq(u'3', "A", "AV", {{u'E', "T", "NEW1"}, {u'E', "T", "OLD"}, {u'S', "T", "NEW2"}});
  EXPECT_EQ(rc, ENQ_OVERFLOW);
  EXPECT_EQ(CanonicalDump(), before);
  EXPECT_EQ(EnqAdm->CntEnqError, errors + 1);
  // The freed records serve the next request.
  EXPECT_EQ(Enq1("A", {{u'E', "T", "NEW1"}}), 0);
}

TEST_F(LockOps, OverflowOfTheEntryTableAfterTheArgument) {
  // The cluster's granule shares its argument record with an earlier granule
  // of another mode, so only its entry is missing.
  const uint32_t room = EnqAdm->MaxEntries - 1;
  for (uint32_t i = 0; EnqAdm->ActEntry + 2 < room; i++)
    ASSERT_EQ(Enq1("F", {{u'S', "FILL", "K" + std::to_string(i)}}), 0);
  const std::string before = CanonicalDump();
  EXPECT_EQ(Enq1("A", {{u'E', "T", "N1"}, {u'O', "T", "N1"}, {u'S', "T", "N1"}}), ENQ_OVERFLOW);
  EXPECT_EQ(CanonicalDump(), before);
}

TEST_F(LockOps, OwnerKeyInTheOtherRoleIsRefused) {
  ASSERT_EQ(Enq(u'2', "A", "K", {{u'E', "T", "K1"}}), 0);
  const std::string before = CanonicalDump();
  // "K" holds locks as an update owner: it cannot lock as a dialog owner.
  EXPECT_EQ(Enq(u'1', "K", "X", {{u'E', "T", "K2"}}), ENQ_INVALID_REQUEST);
  EXPECT_EQ(CanonicalDump(), before);
}

// Which owner a release or a check means: the key of each role, compared
// with the owner records the entries name. The same steps run with the
// search trace off and on (level 2 shows the searches of the owner records,
// which the operations then make in full), with the same answers and tables.
TEST_F(LockOps, OwnersOfReleaseAndCheckByRole) {
  struct Step {
    const char* what;
    ORV_UTF16 op, ustp;
    std::string user, usvb;
    const char* key;
    int rc;
    const char* summary;
  } steps[] = {
      {"both roles lock", u'1', u'3', "A", "AV", "K1", 0, "K1 E A/AV 1/1"},
      {"update owner leaves", u'2', u'2', "A", "AV", "K1", 0, "K1 E A/- 1/0"},
      {"the owner's key asked as update owner", u'2', u'2', "X", "A", "K1", 0, "K1 E A/- 1/0"},
      {"another owner", u'2', u'1', "B", "AV", "K1", 0, "K1 E A/- 1/0"},
      {"update owner alone beside its dialog owner's lock", u'1', u'2', "A", "AV", "K1", 0, "K1 E A/AV 1/1"},
      {"another dialog owner, same update owner", u'1', u'2', "Z", "AV", "K1", ENQ_FAIL, "K1 E A/AV 1/1"},
      {"update owner alone, a key of nobody's", u'1', u'2', "N", "NV", "K2", 0,
       "K1 E A/AV 1/1, K2 E -/NV 0/1"},
      {"dialog owner alone cumulates", u'1', u'1', "A", "AV", "K1", 0, "K1 E A/AV 2/1, K2 E -/NV 0/1"},
      {"a release of one use in both roles", u'2', u'3', "A", "AV", "K1", 0, "K1 E A/- 1/0, K2 E -/NV 0/1"},
      {"update owner's key asked as dialog owner", u'R', u'1', "NV", "Q", "K2", 0, "K1 E A/- 1/0, K2 E -/NV 0/1"},
      {"all uses of both", u'R', u'3', "A", "NV", "K1", 0, "K2 E -/NV 0/1"},
      {"the last one", u'R', u'2', "", "NV", "K2", 0, ""},
  };
  const TrcHandle trace = TrcFileEnq;
  FILE* quiet = fopen("/dev/null", "w");
  ASSERT_NE(quiet, nullptr);
  TrcFileEnq = quiet;
  for (int level : {1, 2}) {
    SCOPED_TRACE("trace level " + std::to_string(level));
    TrcLevel = level;
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      const std::vector<lttest::Gran> g = {{u'E', "T", s.key}};
      const int rc = s.op == u'1' ? Enq(s.ustp, s.user, s.usvb, g) : Deq(s.op, s.ustp, s.user, s.usvb, g);
      EXPECT_EQ(rc, s.rc);
      EXPECT_EQ(Summary(), s.summary);
    }
    EXPECT_EQ(EnqAdm->ActArg + EnqAdm->ActUser + EnqAdm->ActEntry, 0u);
  }
  TrcLevel = 1;
  TrcFileEnq = trace;
  fclose(quiet);
}

}  // namespace

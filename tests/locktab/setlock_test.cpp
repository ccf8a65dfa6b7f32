// Requests with 'R' granules that the table refuses: the optimistic locks
// they would convert or delete stay exactly as they were.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "enqdeq_fixture.h"

namespace {

using enqtest::CanonicalDump;
using enqtest::LockOps;
using enqtest::Summary;

// The cluster's last granule finds no record left: the request answers 16 and
// the own optimistic lock of its 'R' granule keeps its mode and uses.
TEST_F(LockOps, RRequestRefusedByOverflowLeavesTheOptimisticLocks) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, lttest::Gran>> setup;  // owner, granule
    const char* granted;                                     // the summary once there is room
  } cases[] = {
      {"own O converted in place", {{"A", {u'O', "T", "K1"}}}, "K1 E A/- 1/0, NEW E A/- 1/0"},
      {"own O held twice", {{"A", {u'O', "T", "K1"}}, {"A", {u'O', "T", "K1"}}},
       "K1 E A/- 1/0, K1 O A/- 1/0, NEW E A/- 1/0"},
      {"own O beside an own E", {{"A", {u'O', "T", "K1"}}, {"A", {u'E', "T", "K1"}}},
       "K1 E A/- 2/0, NEW E A/- 1/0"},
  };
  for (const Case& c : cases) {
    SetUp();
    SCOPED_TRACE(c.what);
    for (auto& [owner, g] : c.setup) ASSERT_EQ(Enq1(owner, {g}), 0);
    int fills = 0;
    while (Enq1("F", {{u'E', "FILL", "Z" + std::to_string(fills)}}) == 0) fills++;
    ASSERT_GT(fills, 100);
    const std::string before = CanonicalDump();
    const uint32_t converted = EnqAdm->CntConvOpt;
    EXPECT_EQ(Enq1("A", {{u'R', "T", "K1"}, {u'E', "T", "NEW"}}), ENQ_OVERFLOW);
    EXPECT_EQ(CanonicalDump(), before);
    EXPECT_EQ(EnqAdm->CntConvOpt, converted);
    lttest::ExpectConsistent(c.what);

    // With room again the same request converts.
    for (const char* arg : {"Z0", "Z1"}) ASSERT_EQ(Deq(u'2', u'1', "F", "FV", {{u'E', "FILL", arg}}), 0);
    EXPECT_EQ(Enq1("A", {{u'R', "T", "K1"}, {u'E', "T", "NEW"}}), 0);
    const std::string granted = Summary();
    EXPECT_EQ(granted.substr(0, granted.find(", Z")), c.granted);
    lttest::ExpectConsistent(c.what);
    TearDown();
  }
  SetUp();
}

// Another owner's optimistic lock is deleted only when the request is granted;
// where the table has no room until it is gone, it goes first.
TEST_F(LockOps, ForeignOptimisticLockGoesOnlyWithAGrantedRequest) {
  struct Case {
    const char* what;
    int released;  // fill locks released before the request
    int rc;
  } cases[] = {
      {"room only once the foreign O is gone", 0, 0},
      {"room for the cluster", 2, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Enq1("A", {{u'O', "T", "K1"}}), 0);
    ASSERT_EQ(Enq1("B", {{u'O', "T", "K1"}}), 0);
    int fills = 0;
    while (Enq1("F", {{u'E', "FILL", "Z" + std::to_string(fills)}}) == 0) fills++;
    for (int i = 0; i < c.released; i++)
      ASSERT_EQ(Deq(u'2', u'1', "F", "FV", {{u'E', "FILL", "Z" + std::to_string(i)}}), 0);
    const uint32_t deleted = EnqAdm->CntDelOpt;
    EXPECT_EQ(Enq1("A", {{u'R', "T", "K1"}, {u'E', "T", "NEW"}}), c.rc);
    const std::string granted = Summary();
    EXPECT_EQ(granted.substr(0, granted.find(", Z")), "K1 E A/- 1/0, NEW E A/- 1/0");
    EXPECT_EQ(EnqAdm->CntDelOpt, deleted + 1);
    lttest::ExpectConsistent(c.what);
    TearDown();
  }
  // Two new keys beside the deletion: no room even then, and B's lock stays.
  SetUp();
  ASSERT_EQ(Enq1("A", {{u'O', "T", "K1"}}), 0);
  ASSERT_EQ(Enq1("B", {{u'O', "T", "K1"}}), 0);
  int fills = 0;
  while (Enq1("F", {{u'E', "FILL", "Z" + std::to_string(fills)}}) == 0) fills++;
  const std::string before = CanonicalDump();
  EXPECT_EQ(Enq1("A", {{u'R', "T", "K1"}, {u'E', "T", "NEW1"}, {u'E', "T", "NEW2"}}), ENQ_OVERFLOW);
  EXPECT_EQ(CanonicalDump(), before);
}

// The index area filled to its last node: the set after the foreign deletion
// would need a node for the new argument's key, so the request is refused
// before anything is deleted, and the other owner keeps its optimistic lock.
// Once nodes are free again the same request is granted.
TEST_F(LockOps, ForeignOptimisticLockStaysWhenTheIndexHasNoNodeLeft) {
  ASSERT_EQ(Enq1("A", {{u'O', "T", "K1"}}), 0);
  ASSERT_EQ(Enq1("B", {{u'O', "T", "K1"}}), 0);
  int fills = 0;
  while (Enq1("F", {{u'E', "FILL", "Z" + std::to_string(fills)}}) == 0) fills++;
  uint32_t leaves = 0, nodes = 0;
  ASSERT_EQ(FiAreaRoom(EnqFiArea, &leaves, &nodes), FI_O_K);
  ASSERT_GT(nodes, 0u);
  // Every free node taken off its stack, as keys that used them would have.
  const uint32_t nodeTop = EnqFiArea->nodeTop;
  EnqFiArea->nodeTop -= 4 * nodes;
  ASSERT_EQ(FiAreaRoom(EnqFiArea, &leaves, &nodes), FI_O_K);
  ASSERT_EQ(nodes, 0u);

  const std::string before = CanonicalDump();
  const uint32_t deleted = EnqAdm->CntDelOpt;
  EXPECT_EQ(Enq1("A", {{u'R', "T", "K1"}, {u'E', "T", "NEW"}}), ENQ_OVERFLOW);
  EXPECT_EQ(CanonicalDump(), before);
  EXPECT_EQ(EnqAdm->CntDelOpt, deleted);

  EnqFiArea->nodeTop = nodeTop;
  EXPECT_EQ(Enq1("A", {{u'R', "T", "K1"}, {u'E', "T", "NEW"}}), 0);
  const std::string granted = Summary();
  EXPECT_EQ(granted.substr(0, granted.find(", Z")), "K1 E A/- 1/0, NEW E A/- 1/0");
  EXPECT_EQ(EnqAdm->CntDelOpt, deleted + 1);
}

}  // namespace

// The client's road to the local table: the client call, the request
// wrappers and the dispatcher on a table in process memory, with the
// collision data read back through the accessor; the wait-mode decisions of
// the wrappers and the query send on the locations that answer at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "enqdeq_fixture.h"
#include "enq/enq.h"
#include "support/owner.h"
#include "enq/param.h"
#include "os/clock.h"
#include "os/shm.h"
#include "support/ipc_system.h"
#include "support/support.h"
#include "text/byteorder.h"

// The statistics interval's entry points, wrapped at the link of this test
// binary (tests/CMakeLists.txt) so that their calls are counted.
namespace statstub {
int begins = 0, ends = 0;
}  // namespace statstub
extern "C" {
void __real__Z15PfStatStubBeginv();
void __real__Z13PfStatStubEndv();
void __wrap__Z15PfStatStubBeginv() {
  statstub::begins++;
  __real__Z15PfStatStubBeginv();
}
void __wrap__Z13PfStatStubEndv() {
  statstub::ends++;
  __real__Z13PfStatStubEndv();
}
}

namespace {

using lktest::U16;

struct Owner : lktest::TestOwner {
  Owner(const std::string& name)
      : TestOwner(U16("OWNER-" + name), U16("UPDATE-" + name), u'2', U16("USER-" + name), U16("TX-" + name),
                  U16("OBJ-" + name), u"001") {}
};

using lktest::Granule;

class ClientRoad : public enqtest::LocalRoadOps {
 protected:
  int op(ORV_UTF16 opcode, const Owner& o, std::vector<EnqGranule> g, uint32_t sync = 1) {
    return o.Request(opcode, g, sync);
  }
};

TEST_F(ClientRoad, TwoOwnersCollideAndRetry) {
  Owner a("A"), b("B");
  EXPECT_EQ(op(u'1', a, {Granule(u'E', "T1", "K1")}), ORV_O_K);
  EXPECT_EQ(op(u'1', b, {Granule(u'E', "T1", "K1")}), ENQ_FAIL);
  ORV_UTF16 *uname = nullptr, *obj = nullptr, *owner = nullptr, *tcode = nullptr;
  EXPECT_EQ(EnCcGetCollisionInfo2(&uname, &obj, &owner, &tcode), 0);
  // The lock was taken by A's update owner (owner type '2').
  EXPECT_EQ(std::u16string(owner), a.usvb);
  EXPECT_EQ(std::u16string(uname), a.uname);
  EXPECT_EQ(std::u16string(obj), a.obj);
  EXPECT_EQ(std::u16string(tcode), a.tcode);
  EXPECT_EQ(op(u'2', a, {Granule(u'E', "T1", "K1")}), ORV_O_K);
  EXPECT_EQ(op(u'1', b, {Granule(u'E', "T1", "K1")}), ORV_O_K);
  // A granted request clears the collision store.
  EXPECT_EQ(EnCcGetCollisionInfo2(&uname, nullptr, &owner, nullptr), 0);
  EXPECT_EQ(owner[0], 0);
  EXPECT_EQ(enqtest::Summary(), "K1 E -/UPDATE-B 0/1");
  // Release-all of B's owners empties the table.
  EXPECT_EQ(op(u'3', b, {}), ORV_O_K);
  EXPECT_EQ(enqtest::Summary(), "");
  // The statistics record got the operations' times and the table its counts.
  EXPECT_EQ(EnqAdm->CntEnq, 3u);
  EXPECT_EQ(EnqAdm->CntEnqFail, 1u);
  EXPECT_EQ(EnqAdm->CntDeq, 1u);
  EXPECT_EQ(EnqAdm->CntDeqAll, 1u);
}

TEST_F(ClientRoad, OwnCollisionsInPartAnswer64) {
  Owner a("A");
  EXPECT_EQ(op(u'1', a, {Granule(u'X', "T1", "K1")}), ORV_O_K);
  EXPECT_EQ(op(u'1', a, {Granule(u'E', "T1", "K1"), Granule(u'E', "T1", "K2")}), ENQ_FAIL_OWN_PARTIAL);
  EXPECT_EQ(EnqGlobalReq.OwnCollisions, 1);
  EXPECT_EQ(op(u'1', a, {Granule(u'E', "T1", "K1")}), ENQ_FAIL_OWN);
}

TEST_F(ClientRoad, WrappersChooseTheWaitMode) {
  ProcessLocation = ENQ_COM_DUMMY;
  uint8_t savedWait = EnqDequeWaitAnswer;
  struct Case {
    const char* what;
    ORV_UTF16 before;
    uint8_t waitFlag;
    int (*call)();
    ORV_UTF16 opcode, after;
  } cases[] = {
      {"Enque always waits", u'0', 0, [] { return Enque(); }, u'1', u'1'},
      {"Deque keeps a wait", u'1', 0, [] { return Deque(u'2'); }, u'2', u'1'},
      {"Deque without the flag", u'0', 0, [] { return Deque(u'R'); }, u'R', u'0'},
      {"Deque with the flag", u'0', 1, [] { return Deque(u'5'); }, u'5', u'1'},
      {"DequeAll with the flag", u'0', 1, [] { return DequeAll(); }, u'3', u'1'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnqGlobalReq.OpMode[0] = c.before;
    EnqDequeWaitAnswer = c.waitFlag;
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(EnqGlobalReq.OpCode[0], c.opcode);
    EXPECT_EQ(EnqGlobalReq.OpMode[0], c.after);
  }
  // The setup's no-wait holds for one DequeAll against the flag; the next
  // one follows the flag again.
  Owner a("A");
  EnqDequeWaitAnswer = 1;
  EXPECT_EQ(DeqAllSetup(a.user.c_str(), a.usvb.c_str(), 1), 0);
  EXPECT_EQ(EnqGlobalReq.UsTp[0], u'3');
  EXPECT_EQ(EnqGlobalReq.Uname[0], u' ');
  EXPECT_EQ(DequeAll(), 0);
  EXPECT_EQ(EnqGlobalReq.OpMode[0], u'0');
  EnqGlobalReq.OpMode[0] = u'0';
  EXPECT_EQ(DequeAll(), 0);
  EXPECT_EQ(EnqGlobalReq.OpMode[0], u'1');
  // The permanent request blanks the owner fields and does not wait for a
  // given update owner.
  EnqDequeWaitAnswer = 0;
  EnqGlobalReq.OpMode[0] = u'1';
  EXPECT_EQ(EnquePerm(a.usvb.c_str()), 0);
  EXPECT_EQ(EnqGlobalReq.OpCode[0], u'P');
  EXPECT_EQ(EnqGlobalReq.OpMode[0], u'0');
  EXPECT_EQ(EnqGlobalReq.UsTp[0], u'2');
  EXPECT_EQ(std::u16string(EnqGlobalReq.UsVB), a.usvb);
  EXPECT_EQ(EnqGlobalReq.User[0], u' ');
  EnqDequeWaitAnswer = savedWait;
}

TEST_F(ClientRoad, QuerySendOnTheLocationsThatAnswerAtOnce) {
  uint8_t form[1200] = {};
  form[38] = 0x12;
  form[39] = 0x34;
  uint8_t* answer = nullptr;
  ProcessLocation = ENQ_COM_DUMMY;
  EXPECT_EQ(EnqExecReq2(form, &answer, sizeof form), 0);
  EXPECT_EQ(answer, form);
  EXPECT_EQ(OrvGetBe16(&form[38]), 0);
  ProcessLocation = ENQ_COM_LOCAL;
  EXPECT_EQ(EnqExecReq2(form, &answer, sizeof form), ENQ_ERROR);
  EXPECT_EQ(OrvGetBe16(&form[38]), ENQ_ERROR);
  ProcessLocation = ENQ_COM_OPTIMIZE;
  EXPECT_EQ(EnqExecReq2(form, &answer, sizeof form), ENQ_ERROR);
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(EnqGetProcessLocation(), ENQ_COM_OPTIMIZE);
}

// The statistics interval of the query send opens only when both the
// transaction statistics and the statistics switch are on.
TEST_F(ClientRoad, QuerySendOpensTheStatisticsIntervalOnBothSwitches) {
  const int32_t savedTrans = EnqTransStatistics, savedActive = PfStatActive;
  struct Case {
    int32_t trans, active;
    int opened;
  } cases[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}};
  for (const Case& c : cases) {
    EnqTransStatistics = c.trans;
    PfStatActive = c.active;
    for (int loc : {ENQ_COM_DUMMY, ENQ_COM_LOCAL}) {
      uint8_t form[1200] = {};
      uint8_t* answer = nullptr;
      ProcessLocation = loc;
      statstub::begins = statstub::ends = 0;
      EnqExecReq2(form, &answer, sizeof form);
      EXPECT_EQ(statstub::begins, c.opened) << c.trans << " " << c.active << " " << EnqLocationName(loc);
      EXPECT_EQ(statstub::ends, c.opened) << c.trans << " " << c.active << " " << EnqLocationName(loc);
    }
  }
  EnqTransStatistics = savedTrans;
  PfStatActive = savedActive;
}

TEST_F(ClientRoad, OtherLocationsOfTheDispatcher) {
  Owner a("A");
  for (int loc : {ENQ_COM_REMOTE_TASKHANDLER, ENQ_COM_REMOTESATH, ENQ_COM_INVALID, ENQ_COM_OPTIMIZE}) {
    ProcessLocation = loc;
    EXPECT_EQ(op(u'1', a, {Granule(u'E', "T1", "K1")}), ENQ_ERROR) << EnqLocationName(loc);
    EXPECT_EQ(EnqGlobalReq.ReturnCode, ENQ_ERROR);
  }
  ProcessLocation = ENQ_COM_DUMMY;
  EXPECT_EQ(op(u'1', a, {Granule(u'E', "T1", "K1")}), ORV_O_K);
  EXPECT_EQ(enqtest::Summary(), "");
}

}  // namespace

// The enqueue-id check: the status sequence in process memory and, with the
// object in shared memory, across two processes of one system.
#include <gtest/gtest.h>

#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "enq/enq.h"
#include "enq_fixture.h"
#include "os/os.h"
#include "os/osseam.h"
#include "support/ipc_system.h"

using enqtest::EnqTest;
using enqtest::Profile;

namespace {

// The "lock table" the check asks for its authoritative identity: a record in
// memory shared with forked children.
struct FakeTable {
  EnqIdReqOrd id;
  int asks;
};
FakeTable* g_table = nullptr;

int askFake(ORV_UTF16 opcode, EnqIdReqOrd* out) {
  if (opcode != OPCODE_GET_ENQID) return 8;
  ++g_table->asks;
  *out = g_table->id;
  return 0;
}

int g_resets = 0;
int resetAllFn(int32_t) {
  ++g_resets;
  return 0;
}
// The one-second sleeps between status reads, counted, not slept. After
// g_endInfiniteAt of them (0: never) the status in process memory goes back
// to STATUS_OK, as the operator's test operation would set it.
int g_sleeps = 0;
int g_endInfiniteAt = 0;
int countSleep(const struct timespec* req, struct timespec* rem) {
  if (req->tv_sec != 1 || req->tv_nsec != 0) return OsSysReal()->nanosleep(req, rem);
  ++g_sleeps;
  if (g_endInfiniteAt > 0 && g_sleeps == g_endInfiniteAt) EnqId_Object()->Status = STATUS_OK;
  return 0;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

EnqIdReqOrd idOf(int32_t t, int32_t r, int32_t sec, int32_t num) {
  EnqIdReqOrd v;
  v.EnqId = {t, r};
  v.ReqOrd = {sec, num};
  return v;
}

class EnqIdTest : public EnqTest {
 protected:
  OsSysOverride sys_{"enqid-sleeps"};
  void SetUp() override {
    EnqTest::SetUp();
    g_table = static_cast<FakeTable*>(
        mmap(nullptr, sizeof(FakeTable), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(g_table, MAP_FAILED);
    g_table->id = idOf(1000, 77, 1000, 1);
    g_table->asks = 0;
    g_resets = g_sleeps = g_endInfiniteAt = 0;
    EnqId_Forget();
    EnqId_SetAskFunction(askFake);
    sys_->nanosleep = countSleep;
    EnqId_TH_Register_ResetAllTransactions(resetAllFn);
  }
  void TearDown() override {
    EnqId_Forget();
    EnqId_SetAskFunction(nullptr);
    munmap(g_table, sizeof(FakeTable));
    EnqTest::TearDown();
  }
  int Check(const EnqIdReqOrd& a) { return EnqId_EN_ObjShMem_Check(&a.EnqId, &a.ReqOrd, 1); }
};

TEST_F(EnqIdTest, InProcessMemory_SequenceToNewIdentity) {
  ASSERT_EQ(EnqId_SuppressIpc(), 0);
  EXPECT_EQ(EnqId_SuppressIpc(), 0);  // a second call only traces
  EnqIdReqOrd first = idOf(1000, 77, 1000, 5);
  EXPECT_EQ(Check(first), 0);  // the first answer inscribes its identity
  ObjShMem* o = EnqId_Object();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->Status, STATUS_OK);
  EXPECT_EQ(o->EnqId.EnqTabCreaTime, 1000);
  EXPECT_EQ(EnqId_SuppressIpc(), ENQ_ERROR);  // too late once the object exists

  EnqIdReqOrd same = idOf(1000, 77, 1000, 6);
  EXPECT_EQ(Check(same), 0);  // same identity: only the server order moves
  EXPECT_EQ(o->SrvReqOrd.ReqNumberThisSec, 6);
  EXPECT_EQ(g_table->asks, 0);
  EXPECT_EQ(g_resets, 0);

  // The table was created anew: the check fetches the authoritative identity,
  // expects a reset of all transactions and runs it once.
  g_table->id = idOf(2000, 88, 2000, 1);
  EXPECT_EQ(Check(g_table->id), 0);
  EXPECT_EQ(g_table->asks, 1);
  EXPECT_EQ(g_resets, 1);
  EXPECT_EQ(o->Status, STATUS_OK);
  EXPECT_EQ(o->EnqId.EnqTabCreaTime, 2000);
  std::string t = Trace();
  size_t p1 = t.find("set STATUS_WAIT_FOR_AUTHORITATIVE_ID");
  size_t p2 = t.find("set STATUS_WAIT_FOR_RESET");
  size_t p3 = t.find("set STATUS_OK", p2 == std::string::npos ? 0 : p2);
  EXPECT_TRUE(p1 != std::string::npos && p2 != std::string::npos && p3 != std::string::npos && p1 < p2 && p2 < p3)
      << t;
  EXPECT_NE(t.find("***LOG GHA=>"), std::string::npos);
  EXPECT_NE(t.find("EnqId change, transaction resets expected !"), std::string::npos);
}

TEST_F(EnqIdTest, CheckOffAndWrongBroadcastSize) {
  Profile()[u"rdisp/enq_serv_reset"] = std::u16string(1, u'0');  // (a one-unit literal trips a false -Wrestrict)
  EnqId_EN_ReadProfileParam();
  EnqIdReqOrd a = idOf(1, 2, 3, 4);
  EXPECT_EQ(Check(a), 0);
  EXPECT_EQ(EnqId_Object(), nullptr);  // nothing was even made
  uint8_t buf[15] = {};
  EXPECT_EQ(EnqId_TH_BroadcastEnqId_Check(buf, 15), ENQ_ERROR);
  EXPECT_TRUE(TraceHas("Broadcasted Id buffer has wrong size (15<>16)"));

  uint8_t form[16];
  EnqIdReqOrd v = idOf(0x01020304, -2, 5, 6), back;
  EnqId_ToBroadcast(&v, form);
  EXPECT_EQ(form[0], 1);
  EXPECT_EQ(form[7], 0xFE);
  EnqId_FromBroadcast(form, &back);
  EXPECT_EQ(back.EnqId.RandomNumber, -2);
  EXPECT_EQ(back.ReqOrd.ReqNumberThisSec, 6);
}

// STATUS_WAIT_INFINITE: the check after a lock answer waits in 1-second
// steps for as long as it lasts, here 1000 s, long past the 60 s after which
// the authoritative check gives up with its count-down.
TEST_F(EnqIdTest, StatusWaitInfiniteLastsForTheCheckAndEndsTheAuthoritativeCheck) {
  EnqId_SuppressIpc();
  EnqIdReqOrd a = idOf(1000, 77, 1000, 1);
  ASSERT_EQ(Check(a), 0);
  EXPECT_EQ(EnqId_TT_SetAuthoritativeStatus(STATUS_WAIT_INFINITE), 0);
  g_endInfiniteAt = 1000;
  EXPECT_EQ(Check(a), 0);
  EXPECT_EQ(g_sleeps, 1000);
  EXPECT_EQ(EnqId_Object()->Status, STATUS_OK);
  std::string t = Trace();
  EXPECT_EQ(countOf(t, "EnqId_EN_ObjShMem_Check: process waiting on STATUS_WAIT_INFINITE\n"), 1u) << t;
  EXPECT_EQ(countOf(t, "WARNING: EnqId shmem in STATUS_WAIT_INFINITE. Expert tests ?"), 1u) << t;
  EXPECT_EQ(countOf(t, "STATUS_WAIT_INFINITE\n"), 1u) << "no count-down, no giving up\n" << t;

  EXPECT_EQ(EnqId_TT_SetAuthoritativeStatus(STATUS_WAIT_INFINITE), 0);
  g_sleeps = g_endInfiniteAt = 0;
  EXPECT_EQ(ObjShMem_CheckAuthoritativeEnqId(&a, 1, 0, 0), ENQ_ERROR);
  EXPECT_EQ(g_sleeps, ENQID_INFINITE_LIMIT);
  t = Trace();
  const char* const countDown[] = {"ObjShMem_CheckAuthoritativeEnqId: process waiting on STATUS_WAIT_INFINITE\n",
                                   "ObjShMem_CheckAuthoritativeEnqId: 60sec left till giveup on STATUS_WAIT_INFINITE\n",
                                   "ObjShMem_CheckAuthoritativeEnqId: 40sec left till giveup on STATUS_WAIT_INFINITE\n",
                                   "ObjShMem_CheckAuthoritativeEnqId: 20sec left till giveup on STATUS_WAIT_INFINITE\n",
                                   "ObjShMem_CheckAuthoritativeEnqId: give up on STATUS_WAIT_INFINITE",
                                   "ObjShMem_CheckAuthoritativeEnqId: return ENQ_ERROR"};
  size_t at = 0;
  for (const char* line : countDown) {
    at = t.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << t;
    if (at == std::string::npos) break;
  }
  EXPECT_EQ(EnqId_TT_SetAuthoritativeStatus(42), ENQ_ERROR);
}

// Two processes share the object (key 58 under semaphore 48). The table is
// renewed; the first process to see it goes through the status sequence back
// to STATUS_OK and resets all transactions once; the other then only sees the
// identity it already knows.
TEST_F(EnqIdTest, TwoProcessesShareTheObject) {
  lktest::IpcSystem system;
  Profile()[u"ORVSYSTEM"] = enqtest::U16(std::to_string(system.nr()));
  SemMonOff();
  EnqIdReqOrd old = g_table->id;
  ASSERT_EQ(Check(old), 0);

  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The other process: sees the old identity, then waits for the renewal.
    EnqId_Forget();
    EnqId_SetAskFunction(askFake);
    EnqId_TH_Register_ResetAllTransactions(resetAllFn);
    g_resets = 0;
    int rc = Check(old);
    char c = rc == 0 && EnqId_Object()->Status == STATUS_OK ? 'a' : 'x';
    if (write(fromChild[1], &c, 1) != 1) _exit(2);
    if (read(toChild[0], &c, 1) != 1) _exit(3);
    rc = Check(g_table->id);
    ObjShMem* o = EnqId_Object();
    bool ok = rc == 0 && g_resets == 1 && o->Status == STATUS_OK && o->EnqId.EnqTabCreaTime == 2000;
    c = ok ? 'b' : 'y';
    if (write(fromChild[1], &c, 1) != 1) _exit(4);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(fromChild[0], &c, 1), 1);
  EXPECT_EQ(c, 'a');
  g_table->id = idOf(2000, 88, 2000, 1);  // the table is created anew
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  ASSERT_EQ(read(fromChild[0], &c, 1), 1);
  EXPECT_EQ(c, 'b');
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  // This process now answers with the new identity: the shared object knows it
  // already, so no further fetch or reset happens here.
  int asksBefore = g_table->asks;
  EXPECT_EQ(Check(g_table->id), 0);
  EXPECT_EQ(g_table->asks, asksBefore);
  EXPECT_EQ(g_resets, 0);
  EXPECT_EQ(EnqId_Object()->Status, STATUS_OK);
  EnqId_Forget();
}

}  // namespace

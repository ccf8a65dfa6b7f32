// The dispatcher's road through the external form: the in-process shortcut
// (the location reads LOCAL inside the server side, SHORTCUT_FOR_TEST again
// afterwards), locations without a road refused before anything is converted,
// the missing buffer, the transports that are not there yet, and the
// asynchronous request counter.
#include <gtest/gtest.h>

#include "enq/enq.h"
#include "extform_fixture.h"

using namespace exttest;

namespace {

class ExtRoad : public ExtTest {};

int g_hookCalls = 0;
int32_t g_locationInHook = -1;
int recordLocation(uint32_t) {
  g_hookCalls++;
  g_locationInHook = ProcessLocation;
  return 0;
}

// An opcode the table does not know: the server side answers it with 4 itself,
// so the shortcut runs without a table.
TEST_F(ExtRoad, ShortcutRunsTheServerSideWithTheLocationLocal) {
  g_hookCalls = 0;
  g_locationInHook = -1;
  EnqSetRequestDoneHook(recordLocation);
  ProcessLocation = ENQ_COM_SHORTCUT_FOR_TEST;
  FillRecord(u'K', {{u'E', u"TAB1", u"KEY1"}});
  EXPECT_EQ(EnqExecReq(), ENQ_INVALID_REQUEST);
  EXPECT_EQ(g_hookCalls, 1);
  EXPECT_EQ(g_locationInHook, ENQ_COM_LOCAL);
  EXPECT_EQ(ProcessLocation, ENQ_COM_SHORTCUT_FOR_TEST);
  // The answer was read back: its code, and no granules.
  EXPECT_EQ(EnqGlobalReq.ReturnCode, ENQ_INVALID_REQUEST);
  EXPECT_EQ(EnqGlobalReq.ActGranules, 0);
  EXPECT_TRUE(TraceHas("Call Enqueue Server via SHORTCUT_FOR_TEST, WaitAnswer = 1"));
  EXPECT_TRUE(TraceHas("Return from Enqueue Server via SHORTCUT_FOR_TEST"));
  EXPECT_TRUE(TraceHas("Enqueue: EnqueRequest() error 4"));

  // Without waiting the server side answers nothing and the road gives the
  // transport's 0; the record is not read back.
  FillRecord(u'K', {{u'E', u"TAB1", u"KEY1"}});
  EnqGlobalReq.OpMode[0] = u'0';
  EXPECT_EQ(EnqExecReq(), 0);
  EXPECT_EQ(g_hookCalls, 2);
  EXPECT_EQ(EnqGlobalReq.ActGranules, 0);  // the server side's own record
  EXPECT_EQ(ProcessLocation, ENQ_COM_SHORTCUT_FOR_TEST);
}

TEST_F(ExtRoad, LocationsWithoutARoad) {
  ORV_RAW* buf = nullptr;
  int32_t size = 0;
  EnqGetComBuffer(&buf, &size);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, ComBufferSize);
  struct Case {
    int32_t location;
    bool converted;     // the form went into the communication buffer
    const char* trace;  // the line that says why
  } cases[] = {
      {ENQ_COM_INVALID, false, "Enqueue: Invalid process location INVALID"},
      {ENQ_COM_OPTIMIZE, false, "Enqueue: Invalid process location OPTIMIZE"},
      {ENQ_COM_REMOTENI, true, "Enqueue: Invalid process location REMOTENI"},
      {ENQ_COM_REMOTEHA, true, "Enqueue: ENHA_DoRequest() error 8"},
      {ENQ_COM_REMOTESA, false, "Enqueue: no REMOTESA-Buffer available"},
  };
  for (const Case& c : cases) {
    memset(buf, 0xAB, size_t(size));
    ProcessLocation = c.location;
    FillRecord(u'1', {{u'E', u"TAB1", u"KEY1"}});
    bool refused = true;
    EXPECT_EQ(EnqExecExternal(&refused), ENQ_ERROR) << c.location;
    EXPECT_FALSE(refused);
    EXPECT_EQ(EnqGlobalReq.ReturnCode, ENQ_ERROR);
    EXPECT_EQ(buf[0] == 0 && buf[3] == 1, c.converted) << c.location;
    if (!c.converted) {
      for (int32_t i = 0; i < size; i++) ASSERT_EQ(buf[i], 0xAB) << c.location << " byte " << i;
    }
    EXPECT_TRUE(TraceHas(c.trace)) << c.trace;
  }
}

TEST_F(ExtRoad, AtMostAsyncMaxMinusOneRequestsInARowGoOutWithoutWaiting) {
  ProcessLocation = ENQ_COM_REMOTEHA;  // converted and counted, then the transport answers 8
  EnqAsyncReqMax = 20;
  auto send = [](ORV_UTF16 op) {
    FillRecord(op, {{u'E', u"TAB1", u"KEY1"}});
    EnqGlobalReq.OpMode[0] = u'0';
    EnqExecReq();
    return EnqGlobalReq.OpMode[0];
  };
  for (int i = 1; i <= 19; i++) {
    EXPECT_EQ(send(u'2'), u'0') << i;
    EXPECT_EQ(EnqAsyncReqCount, i);
  }
  EXPECT_EQ(send(u'2'), u'1');  // the 20th waits
  EXPECT_EQ(EnqAsyncReqCount, 0);
  EXPECT_TRUE(TraceHas(", Cnt>=Max"));
  for (int i = 0; i < 5; i++) send(u'2');
  EXPECT_EQ(EnqAsyncReqCount, 5);
  EXPECT_EQ(send(u'3'), u'0');  // a release-all restarts the count, waiting or not
  EXPECT_EQ(EnqAsyncReqCount, 0);
  // A waiting request restarts it too.
  send(u'2');
  FillRecord(u'2', {{u'E', u"TAB1", u"KEY1"}});
  EnqExecReq();
  EXPECT_EQ(EnqAsyncReqCount, 0);

  EnqAsyncReqMax = 0;  // no request is ever forced to wait
  for (int i = 1; i <= 100; i++) ASSERT_EQ(send(u'2'), u'0') << i;
  EXPECT_EQ(EnqAsyncReqCount, 100);
}

TEST_F(ExtRoad, RequestBufferByLocation) {
  ORV_RAW* buf = nullptr;
  int32_t size = -1;
  for (int32_t loc : {ENQ_COM_REMOTENI, ENQ_COM_REMOTEHA, ENQ_COM_SHORTCUT_FOR_TEST}) {
    ProcessLocation = loc;
    EXPECT_EQ(EnqGetRequestBuffer(&buf, &size), 0);
    EXPECT_NE(buf, nullptr);
    EXPECT_EQ(size, ComBufferSize);
  }
  for (int32_t loc : {ENQ_COM_LOCAL, ENQ_COM_DUMMY, ENQ_COM_REMOTESA, ENQ_COM_INVALID}) {
    ProcessLocation = loc;
    EXPECT_EQ(EnqGetRequestBuffer(&buf, &size), ENQ_ERROR) << loc;
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0);
  }
  EXPECT_TRUE(TraceHas("EnqGetRequestBuffer: Enqueue: no LOCAL-Buffer available"));
}

}  // namespace

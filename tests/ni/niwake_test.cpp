// NI wakeup handles: a thread blocked in a select on a wakeup server woken
// from another thread, collecting signals, data that is not a signal, the
// life of the server record with clients attached, senders that are no
// clients, and argument checks.
#include <arpa/inet.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "ni/ni_fixture.h"
#include "ni/nipub.h"

namespace {

using nitest::ErrField;

class NiWake : public nitest::NiTest {
 public:
  void TearDown() override {
    if (client_) NiWakeupDetach(&client_);
    if (server_) NiWakeupClose(&server_);
    nitest::NiTest::TearDown();
  }
  void Open() {
    ASSERT_EQ(NiWakeupOpen(&server_), 0);
    ASSERT_EQ(NiWakeupAttach(server_, &client_), 0);
  }
  NI_WAKEUP_SERVER* server_ = nullptr;
  NI_WAKEUP_CLIENT* client_ = nullptr;
};

TEST_F(NiWake, ASelectingThreadIsWokenByAnotherThread) {
  int fdsBefore = nitest::OpenFds();
  Open();
  NI_HDL hdl = NiWakeupGetNiHdl(server_);
  ASSERT_GE(hdl, 0);
  EXPECT_EQ(NiIRecord(hdl)->mType, NI_DG_UNCONNECTED);
  EXPECT_EQ(NiWakeupGetCntNo(server_), 1);

  std::promise<void> sent;
  std::shared_future<void> allSent = sent.get_future().share();
  struct Woken {
    NI_RC selectRc = 1, collectRc = 1;
    bool ready = false;
    uint32_t count = 0;
  };
  // The waiter selects without a time limit; it collects once the signaller
  // is done, so that all three signals are there.
  auto waiter = std::async(std::launch::async, [&] {
    Woken w;
    NI_HDLSET rd = {};
    rd.hdl_count = 1;
    rd.bits[hdl >> 5] |= 1u << (hdl & 31);
    w.selectRc = NiISelectMaskImpl(&rd, nullptr, -1);
    w.ready = rd.hdl_count == 1 && ((rd.bits[hdl >> 5] >> (hdl & 31)) & 1u);
    allSent.wait();
    w.collectRc = NiWakeupCollect(server_, &w.count);
    return w;
  });
  std::thread signaller([&] {
    // Give the waiter time to block (not relied upon: a select on a signal
    // already waiting returns at once all the same).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(NiWakeupExec(client_), 0);
    sent.set_value();
  });
  signaller.join();
  Woken w = waiter.get();
  EXPECT_EQ(w.selectRc, 0);
  EXPECT_TRUE(w.ready);
  EXPECT_EQ(w.collectRc, 0);
  EXPECT_EQ(w.count, 3u);
  // Nothing left: a time-out with count 0.
  uint32_t count = 9;
  EXPECT_EQ(NiWakeupCollect(server_, &count), NIETIMEOUT);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(NiWakeupDetach(&client_), 0);
  EXPECT_EQ(client_, nullptr);
  ASSERT_EQ(NiWakeupClose(&server_), 0);
  EXPECT_EQ(server_, nullptr);
  EXPECT_EQ(NiIRecord(hdl), nullptr);
  EXPECT_EQ(nitest::OpenFds(), fdsBefore);
}

TEST_F(NiWake, DataThatIsNoSignalEndsTheCollect) {
  Open();
  ASSERT_EQ(NiWakeupExec(client_), 0);
  ASSERT_EQ(NiWakeupExec(client_), 0);
  ASSERT_EQ(NiWakeupExec2(client_, "vv", 2), 0);
  ASSERT_EQ(NiWakeupExec(client_), 0);
  NiWait(20);
  uint32_t count = 0;
  ErrClear();
  EXPECT_EQ(NiWakeupCollect(server_, &count), NIETOO_BIG);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ErrField(ERR_FLD_RC), "-20");
  // The signal after it is still there.
  EXPECT_EQ(NiWakeupCollect(server_, &count), 0);
  EXPECT_EQ(count, 1u);
  // One datagram at a time, any data.
  ASSERT_EQ(NiWakeupExec2(client_, "hello", 5), 0);
  ASSERT_EQ(NiWakeupExec2(client_, "", 0), 0);
  NiWait(20);
  char buf[16];
  int len = -1;
  EXPECT_EQ(NiWakeupCollect2(server_, buf, sizeof buf, &len), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "hello");
  EXPECT_EQ(NiWakeupCollect2(server_, buf, sizeof buf, &len), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(NiWakeupCollect2(server_, buf, sizeof buf, &len), NIETIMEOUT);
}

TEST_F(NiWake, OnlyTheServersOwnClientsAreHeard) {
  Open();
  uint16_t port = 0;
  ASSERT_EQ(NiHdlGetName(NiWakeupGetNiHdl(server_), nullptr, &port, nullptr), 0);
  NI_HDL stranger = -1;
  ASSERT_EQ(NiDgHdlCreate(&stranger), 0);
  NI_NODEADDR lo = nitest::Loopback();
  // Another program on the host sends the signal to the open port.
  ASSERT_EQ(NiDgHdlSendTo(stranger, lo, htons(port), "v", 1, nullptr), 0);
  NiWait(20);
  uint32_t count = 9;
  EXPECT_EQ(NiWakeupCollect(server_, &count), NIETIMEOUT);
  EXPECT_EQ(count, 0u);
  EXPECT_NE(Trace().find("dropped: no client of wakeup server"), std::string::npos);
  ASSERT_EQ(NiDgHdlSendTo(stranger, lo, htons(port), "v", 1, nullptr), 0);
  ASSERT_EQ(NiWakeupExec(client_), 0);
  ASSERT_EQ(NiDgHdlSendTo(stranger, lo, htons(port), "data", 4, nullptr), 0);
  NiWait(20);
  EXPECT_EQ(NiWakeupCollect(server_, &count), 0);
  EXPECT_EQ(count, 1u);
  char buf[8];
  int len = -1;
  EXPECT_EQ(NiWakeupCollect2(server_, buf, sizeof buf, &len), NIETIMEOUT);
  // A client's datagram longer than the buffer: its head and NIETOO_BIG.
  ASSERT_EQ(NiWakeupExec2(client_, "hello", 5), 0);
  NiWait(20);
  EXPECT_EQ(NiWakeupCollect2(server_, buf, 3, &len), NIETOO_BIG);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(std::string(buf, 3), "hel");
  NiDgHdlClose(stranger);
}

TEST_F(NiWake, TheServerRecordLivesUntilItsLastClientDetaches) {
  Open();
  NI_WAKEUP_CLIENT* second = nullptr;
  ASSERT_EQ(NiWakeupAttach(server_, &second), 0);
  EXPECT_EQ(NiWakeupGetCntNo(server_), 2);
  NI_HDL hdl = NiWakeupGetNiHdl(server_);
  NI_WAKEUP_SERVER* kept = server_;  // a copy another thread might still hold
  TrcLevel = 3;
  ASSERT_EQ(NiWakeupClose(&server_), 0);
  EXPECT_EQ(server_, nullptr);
  EXPECT_EQ(NiIRecord(hdl), nullptr);
  // The record the clients keep answers without its handle.
  uint32_t count = 9;
  char buf[4];
  EXPECT_EQ(NiWakeupGetNiHdl(kept), -1);
  EXPECT_EQ(NiWakeupGetCntNo(kept), 2);
  EXPECT_EQ(NiWakeupCollect(kept, &count), NIECONN_BROKEN);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(NiWakeupCollect2(kept, buf, sizeof buf, nullptr), NIECONN_BROKEN);
  // A signal after the close: the connection is broken.
  EXPECT_EQ(NiWakeupExec(client_), NIECONN_BROKEN);
  EXPECT_EQ(NiWakeupExec2(second, "x", 1), NIECONN_BROKEN);
  ASSERT_EQ(NiWakeupDetach(&second), 0);
  ASSERT_EQ(NiWakeupDetach(&client_), 0);
  TrcLevel = 1;
  std::string t = Trace();
  for (const char* line : {"NiWakeupClose: close wakup server ", "NiWakeupExec: wakeup server ",
                           " already closed\n", "NiWakeupDetach: wakeup client detached from ",
                           "NiWakeupDetach: last wakeup client detached from "})
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
  EXPECT_EQ(t.find("delete wakup server"), std::string::npos);
}

TEST_F(NiWake, AServerWithoutClientsIsDeletedAtOnce) {
  ASSERT_EQ(NiWakeupOpen(&server_), 0);
  EXPECT_EQ(NiWakeupGetCntNo(server_), 0);
  TrcLevel = 3;
  ASSERT_EQ(NiWakeupClose(&server_), 0);
  TrcLevel = 1;
  EXPECT_NE(Trace().find("NiWakeupClose: delete wakup server "), std::string::npos);
}

TEST_F(NiWake, ArgumentsAreChecked) {
  Open();
  NI_WAKEUP_SERVER* other = server_;
  NI_WAKEUP_CLIENT* otherClient = client_;
  char buf[4];
  struct Row {
    const char* detail;  // null: refused without a report
    std::function<int()> call;
    int want;
  };
  const Row rows[] = {
      {"NiWakeupOpen: parameter invalid (ppServer == NULL)", [&] { return NiWakeupOpen(nullptr); }, NIEINVAL},
      {"NiWakeupOpen: parameter invalid (*ppServer != NULL)", [&] { return NiWakeupOpen(&other); }, NIEINVAL},
      {"NiWakeupClose: parameter invalid (ppServer == NULL)", [&] { return NiWakeupClose(nullptr); }, NIEINVAL},
      {"NiWakeupDetach: parameter invalid (ppClient == NULL)", [&] { return NiWakeupDetach(nullptr); }, NIEINVAL},
      {"NiWakeupExec: parameter invalid (pClient == NULL)", [&] { return NiWakeupExec(nullptr); }, NIEINVAL},
      {"NiWakeupExec2: parameter invalid (pClient == NULL)", [&] { return NiWakeupExec2(nullptr, "x", 1); }, NIEINVAL},
      {"NiWakeupExec2: parameter invalid (dataLen < 0)", [&] { return NiWakeupExec2(client_, "x", -1); }, NIEINVAL},
      {"NiWakeupCollect: parameter invalid (pServer == NULL)", [&] { return NiWakeupCollect(nullptr, nullptr); }, NIEINVAL},
      {"NiWakeupCollect2: parameter invalid (bufferLen < 0)", [&] { return NiWakeupCollect2(server_, buf, -1, nullptr); }, NIEINVAL},
      {"NiWakeupGetNiHdl: parameter invalid (pServer == NULL)", [&] { return NiWakeupGetNiHdl(nullptr); }, -1},
      {"NiWakeupGetCntNo: parameter invalid (pServer == NULL)", [&] { return NiWakeupGetCntNo(nullptr); }, -1},
      {nullptr, [&] { return NiWakeupAttach(server_, &otherClient); }, NIEINVAL},
      {nullptr, [&] { return NiWakeupAttach(nullptr, nullptr); }, NIEINVAL},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.detail ? r.detail : "attach");
    ErrClear();
    EXPECT_EQ(r.call(), r.want);
    if (r.detail) {
      EXPECT_EQ(ErrField(ERR_FLD_DETAIL), r.detail);
      EXPECT_EQ(ErrField(ERR_FLD_MODULE), "nixxi");
    } else {
      EXPECT_FALSE(ErrIsSet());
    }
  }
  EXPECT_EQ(NiWakeupGetCntNo(server_), 1);
}

}  // namespace

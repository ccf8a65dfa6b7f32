// The REMOTESA road whole: the client call and the listing go through the
// dispatcher, the standalone-server client, the handle manager, EncCli and NI
// to a server of the test's own on loopback, which reads each request stream
// into a server record, runs it on a lock table in process memory and writes
// the answer stream back. The client waits while the server works, so the two
// take turns on the process's records as the in-process road does.
#include <algorithm>

#include "enc/enc_fixture.h"
#include "enc/road_lock.h"
#include "enq/extform_fixture.h"
#include "enq/query_table.h"
#include "support/ipc_system.h"

namespace {

using enctest::Bytes;
using enctest::Frag;
using enctest::ScriptPeer;
using lktest::FieldText;

// Executes one request stream on the local table: the answer stream, or
// empty when the stream was refused.
Bytes Serve(const Bytes& stream) {
  std::vector<uint8_t> rec(ENSA_COM_BUFFER_SIZE, 0), rsp(ENSA_COM_BUFFER_SIZE, 0);
  int32_t sl = int32_t(stream.size()), recLen = 0;
  int isQuery = 0;
  if (EnqConvStreamToInt(stream.data(), &sl, nullptr, rec.data(), &recLen, int32_t(rec.size()), &isQuery) != 0)
    return {};
  int32_t saved = ProcessLocation;
  ProcessLocation = ENQ_COM_LOCAL;
  uint8_t* answer = rec.data();
  int32_t answerLen = 0;
  if (isQuery) {
    int32_t mode = EnqQueryMode;
    EnqQueryMode = ENQ_QUERY_STORE;
    int32_t n = 0;
    // Answers of at most 64 KB: a long listing goes on in snapshot packages.
    int rc = EnqueQueryServer(rec.data() + ENQ_SRV_REC_HDR_LN, rsp.data() + ENQ_SRV_REC_HDR_LN, 65536, &n);
    EnqQueryMode = mode;
    if (rc != 0) n = 0;
    std::memcpy(rsp.data(), rec.data(), ENQ_SRV_REC_HDR_LN);
    answerLen = ENQ_SRV_REC_HDR_LN + n;
    lktest::PutBe32At(rsp, 4, uint32_t(answerLen));
    answer = rsp.data();
  } else {
    EnqueRequest2(rec.data(), recLen, &answerLen, nullptr, 0, nullptr);
  }
  ProcessLocation = saved;
  Bytes out(ENSA_COM_BUFFER_SIZE, 0);
  int32_t ol = 0;
  if (answerLen == 0 || EnqConvStreamToExt(answer, &answerLen, nullptr, out.data(), &ol, int32_t(out.size())) != 0)
    return {};
  out.resize(size_t(ol));
  return out;
}

// The server: answers every request on one connection until the client closes it.
void ServeAll(ScriptPeer& p, int* requests) {
  if (!p.Negotiate()) return;
  for (;;) {
    uint32_t id = 0;
    Bytes data;
    uint8_t dest = 0;
    if (!p.Request(&id, &data, &dest)) return;
    if (dest == ENC_DEST_CONNECTION_ADM || data.size() < 8) continue;
    ++*requests;
    Bytes answer = Serve(Bytes(data.begin() + 8, data.end()));
    Bytes body = {'E', 'N', 'C', 0, 1, 1, uint8_t(answer.empty() ? 8 : 0), 0};
    body.insert(body.end(), answer.begin(), answer.end());
    if (dest == ENC_DEST_ASYNC_ENQUE) continue;
    if (!p.Write(Frag(id, uint32_t(body.size() + 20), 1, 0, 0, 2, body))) return;
  }
}

class EnsaRoad : public exttest::ExtTest {
 protected:
  void SetUp() override {
    ExtTest::SetUp();
    EnqSnapshotStoreReset();
    table_ = std::make_unique<qtest::QueryTable>(8000000);
    ASSERT_TRUE(table_->ok());
    peer_ = std::make_unique<ScriptPeer>([this](ScriptPeer& p) { ServeAll(p, &requests_); });
    enqtest::Profile()[u"ORVSYSTEMNAME"] = u"ABC";
    // The enqueue-id check and the semaphores by key take the test's own system number.
    system_ = std::make_unique<lktest::IpcSystem>();
    // The enqueue-id check starts from its own object under that number: an
    // object left by an earlier test of this process holds that test's table,
    // whose identity differs from this one's once a second has passed, and
    // the check would fetch the identity ('G') and count as extra requests.
    EnqId_Forget();
    const std::string nr = std::to_string(system_->nr());
    enqtest::Profile()[u"ORVSYSTEM"] = std::u16string(nr.begin(), nr.end());
    enqtest::Profile()[u"enque/encni/hostname"] = u"127.0.0.1";
    enqtest::Profile()[u"enque/encni/port"] = peer_->Service();
    EnsaResetForTest();
    ProcessLocation = ENQ_COM_REMOTESA;
  }
  void TearDown() override {
    EnsaResetForTest();  // closes the connection: the server's loop ends
    peer_.reset();
    EncCliReset();
    EnsaCliReset();
    EnqSetFpToStoreInfo(nullptr);
    EnqQueryMode = ENQ_QUERY_DELIVER;
    table_.reset();
    EnqSnapshotStoreReset();
    EnqId_Forget();
    ExtTest::TearDown();
    system_.reset();
  }
  int Lock(ORV_UTF16 op, int owner, const char16_t* name, const char16_t* arg, EnqCollisionInfo* coll = nullptr) {
    return enctest::LockAs(op, owner, name, arg, u'E', coll);
  }

  std::unique_ptr<lktest::IpcSystem> system_;
  std::unique_ptr<qtest::QueryTable> table_;
  std::unique_ptr<ScriptPeer> peer_;
  int requests_ = 0;
};

TEST_F(EnsaRoad, LocksCollideAndReleaseThroughTheServer) {
  EXPECT_EQ(Lock(OPCODE_ENQUE, 1, u"TABLE1", u"KEY1"), ORV_O_K);
  EnqCollisionInfo coll{};
  EXPECT_EQ(Lock(OPCODE_ENQUE, 2, u"TABLE1", u"KEY1", &coll), ENQ_FAIL);
  EXPECT_EQ(enqtest::U8(std::u16string(coll.CollUser, 5)), "UPD-1") << "the colliding lock's update owner";
  EXPECT_EQ(Lock(OPCODE_DEQUE, 1, u"TABLE1", u"KEY1"), ORV_O_K);
  EXPECT_EQ(Lock(OPCODE_ENQUE, 2, u"TABLE1", u"KEY1"), ORV_O_K);
  EXPECT_EQ(requests_, 4);
  EXPECT_EQ(EnsaState(), ENSA_ST_RUNNING);
  EXPECT_TRUE(TraceHas("ENSA_DoRequest(): ENQUEUE REQUEST FINISHED."));
}

// Every listed line once, over as many snapshot packages as the server cuts.
struct Lines {
  std::vector<std::string> rows;
};
Lines g_lines;
int Collect(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16* user,
            const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16* client, const ORV_UTF16* uname, const ORV_UTF16*,
            int32_t use, int32_t, ORV_UTF16) {
  auto t = [](const ORV_UTF16* s, size_t n) {
    std::string r = enqtest::U8(std::u16string(s, n));
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r;
  };
  g_lines.rows.push_back(t(name, 30) + "|" + t(mode, 1) + "|" + t(arg, 150) + "|" + t(user, 58) + "|" +
                         t(client, 3) + "|" + t(uname, 12) + "|" + std::to_string(use));
  return 0;
}

TEST_F(EnsaRoad, ListingComesInSnapshotPackages) {
  const int n = 3000;
  std::vector<std::string> want;
  for (int i = 0; i < n; i++) {
    std::string k = std::to_string(i);
    ASSERT_NE(table_->Lock(qtest::FieldText("TAB" + std::to_string(i % 7), 30), qtest::FieldText("KEY-" + k, 150),
                           "OWNER-" + k, "001", "USER" + std::to_string(i % 3)),
              0u);
    want.push_back("TAB" + std::to_string(i % 7) + "|E|KEY-" + k + "|OWNER-" + k + "|001|USER" +
                   std::to_string(i % 3) + "|1");
  }
  g_lines = Lines{};
  EnqSetFpToStoreInfo(Collect);
  std::u16string name = FieldText(u"", ENQ_NAME_LN), arg = FieldText(u"", ENQ_ARG_LN), client = FieldText(u"", 3), uname = FieldText(u"", 12);
  ASSERT_EQ(EnqueQueryRemote(name.c_str(), arg.c_str(), client.c_str(), uname.c_str()), 0);
  EXPECT_GT(requests_, 1) << "more than one package";
  std::sort(want.begin(), want.end());
  std::sort(g_lines.rows.begin(), g_lines.rows.end());
  EXPECT_EQ(g_lines.rows, want);
}

}  // namespace

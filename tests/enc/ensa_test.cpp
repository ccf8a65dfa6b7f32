// The standalone-server client against a scripted peer of the test's own: a
// lock request converted, sent and its answer converted back in place; the
// overload waits (counted through the system-call table, no real sleeping);
// one reconnect after a dropped connection; a server that is gone; every kind
// of malformed answer, after which the client still serves; the identifier
// and the connection-state lines.
#include <atomic>
#include <chrono>
#include <deque>
#include <iterator>
#include <string>
#include <mutex>

#include "enc/client_id.h"
#include "enc/enc_fixture.h"
#include "enc/strm_fixture.h"
#include "os/osseam.h"
#include "support/in_order.h"

namespace {

using enctest::Bytes;
using enctest::Frag;
using enctest::ScriptPeer;

// What the peer does with one request.
enum class Act {
  Good,        // a proper answer (return code 2 with a collision user)
  Overload,    // header code 103, no body
  Failure,     // header code 5, no body
  Drop,        // closes the connection without an answer
  BadEye,      // header eye-catcher "ENX"
  BadVersion,  // header version 2
  ShortHeader, // three bytes
  LongerSays,  // the stream's own length 4 more than sent
  ShorterSays, // the stream's own length 4 less than sent
  Oversize,    // a fragment header announcing more than the buffer holds
  WrongKind,   // the stream comes back as a request (kind 1)
  WrongId,     // the answer names another request id
};

// The answer stream of a lock request: the request read into a server
// record, its return code and collision user set, written back as an answer.
Bytes AnswerStream(const Bytes& request, int16_t rc) {
  std::vector<uint8_t> rec(1 << 16, 0), out(1 << 16, 0);
  int32_t sl = int32_t(request.size()), recLen = 0;
  int isQuery = -1;
  if (EnqConvStreamToInt(request.data(), &sl, nullptr, rec.data(), &recLen, int32_t(rec.size()), &isQuery) != 0)
    return {};
  uint8_t* form = rec.data() + ENQ_SRV_REC_HDR_LN;
  OrvPutBe16(form + 38, uint16_t(rc));
  const std::u16string coll = lktest::FieldText(u"COLL-X", ENQ_KEY_LN);
  for (size_t i = 0; i < coll.size(); ++i) OrvPutBe16(form + 326 + 2 * i, coll[i]);
  int32_t ol = 0;
  if (EnqConvStreamToExt(rec.data(), &recLen, nullptr, out.data(), &ol, int32_t(out.size())) != 0) return {};
  out.resize(size_t(ol));
  return out;
}

Bytes Header(uint8_t rc, uint8_t version = 1, char eye = 'C') { return {'E', 'N', uint8_t(eye), 0, version, 1, rc, 0}; }

using lktest::PutBe32At;

// A peer that takes each request in turn and does what the next action
// says; a connection that ends is followed by the next one.
class EnsaServer {
 public:
  explicit EnsaServer(std::deque<Act> acts)
      : acts_(std::move(acts)), peer_([this](ScriptPeer& p) { Run(p); }) {}
  std::u16string Service() const { return peer_.Service(); }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  // Waits (bounded) until n requests have come: a request without an answer
  // may still be on its way when the client returns.
  bool WaitRequests(int n) {
    for (int i = 0; i < 1000 && requests_ < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return requests_ >= n;
  }
  std::vector<Bytes> streams() {
    std::lock_guard<std::mutex> g(m_);
    return streams_;
  }
  std::vector<uint8_t> dests() {
    std::lock_guard<std::mutex> g(m_);
    return dests_;
  }

 private:
  void Run(ScriptPeer& p) {
    if (!p.Negotiate()) return;
    connections_ = 1;
    while (!acts_.empty()) {
      uint32_t id = 0;
      Bytes data;
      uint8_t dest = 0;
      if (!p.Request(&id, &data, &dest)) {
        if (!p.Accept() || !p.Negotiate()) return;
        ++connections_;
        continue;
      }
      if (dest == ENC_DEST_CONNECTION_ADM) continue;
      Bytes stream(data.begin() + (data.size() >= 8 ? 8 : long(data.size())), data.end());
      {
        std::lock_guard<std::mutex> g(m_);
        streams_.push_back(stream);
        dests_.push_back(dest);
      }
      // Counted after it is recorded: a test that waits for the count reads the record.
      ++requests_;
      Act a = acts_.front();
      acts_.pop_front();
      if (dest == ENC_DEST_ASYNC_ENQUE) continue;
      if (a == Act::Drop) {
        p.Close();
        if (acts_.empty()) return;
        if (!p.Accept() || !p.Negotiate()) return;
        ++connections_;
        continue;
      }
      if (a == Act::Oversize) {
        Bytes f = Frag(id, 4000000, 1, 0, 0, 2, Header(0));
        p.Write(f);
        continue;
      }
      Bytes body;
      switch (a) {
        case Act::Good: body = Header(0); break;
        case Act::Overload: body = Header(103); break;
        case Act::Failure: body = Header(5); break;
        case Act::BadEye: body = Header(0, 1, 'X'); break;
        case Act::BadVersion: body = Header(0, 2); break;
        case Act::ShortHeader: body = {'E', 'N', 'C'}; break;
        default: body = Header(0); break;
      }
      if (a == Act::Good || a == Act::BadEye || a == Act::BadVersion || a >= Act::LongerSays) {
        Bytes s = AnswerStream(stream, 2);
        if (a == Act::LongerSays) PutBe32At(s, 4, uint32_t(s.size() + 4));
        if (a == Act::ShorterSays) PutBe32At(s, 4, uint32_t(s.size() - 4));
        if (a == Act::WrongKind) s.at(18) = 1;
        if (a == Act::WrongId) s.at(23) ^= 0x5A;
        body.insert(body.end(), s.begin(), s.end());
      }
      p.Write(Frag(id, uint32_t(body.size() + 20), 1, 0, 0, 2, body));
    }
  }

  std::deque<Act> acts_;
  std::atomic<int> connections_{0}, requests_{0};
  std::mutex m_;
  std::vector<Bytes> streams_;
  std::vector<uint8_t> dests_;
  ScriptPeer peer_;  // last: its thread starts once the rest stands
};

// Sleeps and connects counted through the system-call table.
std::atomic<int> ensaSleeps{0}, ensaSleptMs{0}, ensaConnects{0};
std::vector<int> ensaWaits;
std::mutex ensaWaitsMutex;
int ensaCountSleep(const timespec* req, timespec*) {
  int ms = int(req->tv_sec * 1000 + req->tv_nsec / 1000000);
  ++ensaSleeps;
  ensaSleptMs += ms;
  std::lock_guard<std::mutex> g(ensaWaitsMutex);
  ensaWaits.push_back(ms);
  return 0;
}
int ensaCountConnect(int fd, const sockaddr* a, socklen_t l) {
  ++ensaConnects;
  return OsSysReal()->connect(fd, a, l);
}

class Ensa : public enctest::EncTest {
 public:
  void SetUp() override {
    enctest::EncTest::SetUp();
    orvparam_quiet();
    lktest::TestProfile::Clear();
    lktest::TestProfile::Use();
    savedEnq_ = TrcFileEnq;
    TrcFileEnq = TrcFileDefault;
    enqtest::Profile()[u"ORVSYSTEMNAME"] = u"ABC";
    enqtest::Profile()[u"ORVSYSTEM"] = u"00";
    enqtest::Profile()[u"enque/encni/hostname"] = u"127.0.0.1";
    enqtest::Profile()[u"enque/con_timeout"] = u"250";
    EnsaResetForTest();
    calls_->nanosleep = ensaCountSleep;
    calls_->connect = ensaCountConnect;
    ensaSleeps = 0, ensaSleptMs = 0, ensaConnects = 0;
    ensaWaits.clear();
  }
  void TearDown() override {
    EnsaResetForTest();
    lktest::TestProfile::Clear();
    TrcFileEnq = savedEnq_;
    enctest::EncTest::TearDown();
  }
  void Port(const std::u16string& service) { enqtest::Profile()[u"enque/encni/port"] = service; }
  // A port nobody listens on: for cases that never send.
  void DeadPort() {
    std::string dead = std::to_string(ntohs(nitest::DeadPort()));
    Port(std::u16string(dead.begin(), dead.end()));
  }

  // One lock request through the client: its result, the answer's return
  // code and collision user (when it waited and succeeded).
  struct Result {
    int rc = 8;
    int answerRc = -1;
    std::string collUser;
    bool answerNull = false;
  };
  Result Request(int wait = 1) {
    uint8_t* buf = nullptr;
    int32_t size = 0;
    ENSA_GetComBuffer(&buf, &size);
    Result r;
    r.rc = 8;
    if (buf == nullptr) return r;
    EXPECT_EQ(size, ENSA_COM_BUFFER_SIZE);
    exttest::Image f = strmtest::Form(u'1', 0x10203040, {}, {{u"E", u"TABLE1", u"KEY1"}});
    if (!wait) f.be16(46, u'0');
    memcpy(buf, f.b.data(), f.b.size());
    uint8_t* answer = buf;
    r.rc = ENSA_DoRequest(buf, size, wait, &answer);
    r.answerNull = answer == nullptr;
    if (r.rc == 0 && answer != nullptr) {
      r.answerRc = OrvGetBe16(answer + 38);
      for (int i = 0; i < 6; ++i) r.collUser += char(answer[327 + 2 * i]);
    }
    return r;
  }

  OsSysOverride calls_{"ensa"};
  TrcHandle savedEnq_ = nullptr;
};

TEST_F(Ensa, LockRequestGoesAsStreamAndComesBackInPlace) {
  EnsaServer srv({Act::Good, Act::Good});
  Port(srv.Service());
  Result r = Request();
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.answerRc, 2);
  EXPECT_EQ(r.collUser, "COLL-X");
  // The request travelled as an object stream behind the client header.
  std::vector<Bytes> s = srv.streams();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(std::string(s[0].begin() + 8, s[0].begin() + 15), "enRootR");
  EXPECT_EQ(OrvGetBe32(&s[0][4]), s[0].size());
  EXPECT_EQ(EnsaState(), ENSA_ST_RUNNING);
  // Without waiting: 0 and no answer.
  Result a = Request(0);
  EXPECT_EQ(a.rc, 0);
  EXPECT_TRUE(a.answerNull);
  ASSERT_TRUE(srv.WaitRequests(2));
  EXPECT_EQ(srv.dests().back(), ENC_DEST_ASYNC_ENQUE);
  EXPECT_EQ(srv.connections(), 1);
  EXPECT_EQ(ensaSleeps.load(), 0);
}

TEST_F(Ensa, OverloadIsWaitedOutThenGivenUp) {
  struct Case {
    int overloads;
    int rc;
    std::vector<int> waits;
  } cases[] = {
      {3, 0, {100, 200, 300}},
      {21, 8, {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000,
               1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900, 2000}},
  };
  for (const Case& c : cases) {
    std::deque<Act> acts(size_t(c.overloads), Act::Overload);
    if (c.rc == 0) acts.push_back(Act::Good);
    EnsaResetForTest();
    EncCliReset();
    EnsaCliReset();
    ensaWaits.clear();
    EnsaServer srv(acts);
    Port(srv.Service());
    Result r = Request();
    EXPECT_EQ(r.rc, c.rc) << c.overloads;
    if (c.rc == 0) {
      EXPECT_EQ(r.answerRc, 2);
    }
    EXPECT_EQ(ensaWaits, c.waits) << c.overloads;
    EXPECT_EQ(srv.requests(), int(acts.size())) << c.overloads;
    EXPECT_EQ(srv.connections(), 1) << "overload is no reason to reconnect";
    // Every retry carries the same request, written afresh.
    std::vector<Bytes> s = srv.streams();
    for (const Bytes& b : s) EXPECT_TRUE(b == s[0]);
  }
  EXPECT_TRUE(Trace().find("Enqueue: server responded with overload error for 21 times") != std::string::npos);
  EXPECT_TRUE(Trace().find("Enqueue: server responded with overload: retry after 2000 ms") != std::string::npos);
}

// The client keeps its copies of a request and of its answer for the next
// request: an answer of 40 granules comes back whole, and a one-granule
// request after it gets its own answer, not the rest of the earlier one.
TEST_F(Ensa, AnswersOfEverySizeComeBackWholeOneAfterTheOther) {
  const size_t rounds[] = {40, 1, 40, 2};
  EnsaServer srv(std::deque<Act>(std::size(rounds), Act::Good));
  Port(srv.Service());
  for (size_t round = 0; round < std::size(rounds); ++round) {
    const size_t n = rounds[round];
    SCOPED_TRACE(n);
    std::vector<strmtest::Gra> gras;
    for (size_t i = 0; i < n; ++i) {
      std::string arg = "KEY-" + std::to_string(round) + "-" + std::to_string(i);
      gras.push_back({u"E", u"TABLE" + std::u16string(1, char16_t(u'A' + round)), std::u16string(arg.begin(), arg.end())});
    }
    exttest::Image f = strmtest::Form(u'1', 0x10203040 + uint32_t(round), {}, gras);
    uint8_t* buf = nullptr;
    int32_t size = 0;
    ENSA_GetComBuffer(&buf, &size);
    ASSERT_NE(buf, nullptr);
    memcpy(buf, f.b.data(), f.b.size());
    uint8_t* answer = buf;
    ASSERT_EQ(ENSA_DoRequest(buf, size, 1, &answer), 0);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(OrvGetBe16(answer + 38), 2);
    EXPECT_EQ(OrvGetBe16(answer + 52), n);
    for (size_t i = 0; i < n; ++i) {
      const size_t g = 616 + 368 * i;
      std::u16string name, arg;
      for (size_t u = 0; u < 30; ++u) name += char16_t(OrvGetBe16(answer + g + 4 + 2 * u));
      for (size_t u = 0; u < 150; ++u) arg += char16_t(OrvGetBe16(answer + g + 66 + 2 * u));
      EXPECT_EQ(name, lktest::FieldText(gras[i].name, 30)) << i;
      EXPECT_EQ(arg, lktest::FieldText(gras[i].arg, 150)) << i;
    }
  }
  EXPECT_EQ(srv.connections(), 1);
}

TEST_F(Ensa, DroppedConnectionIsReconnectedOnce) {
  struct Case {
    std::deque<Act> acts;
    int rc;
    int32_t state;
  } cases[] = {
      {{Act::Drop, Act::Good}, 0, ENSA_ST_RUNNING},
      {{Act::Drop, Act::Drop}, 8, ENSA_ST_LOST},
      {{Act::Overload, Act::Drop, Act::Overload, Act::Good}, 0, ENSA_ST_RUNNING},
  };
  for (const Case& c : cases) {
    EnsaResetForTest();
    EncCliReset();
    EnsaCliReset();
    ensaWaits.clear();
    EnsaServer srv(c.acts);
    Port(srv.Service());
    Result r = Request();
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(EnsaState(), c.state);
    EXPECT_EQ(srv.connections(), 2) << "exactly one reconnect";
    EXPECT_EQ(srv.requests(), int(c.acts.size()));
    std::vector<Bytes> s = srv.streams();
    for (const Bytes& b : s) EXPECT_TRUE(b == s[0]) << "the same request on the new connection";
  }
  // Overload waits carry on across the reconnect.
  EXPECT_EQ(ensaWaits, (std::vector<int>{100, 200}));
  EXPECT_TRUE(Trace().find("ENSA_DoRequest (): Reconnect") != std::string::npos);
  EXPECT_TRUE(Trace().find("ensaclnt: Connection to SA_ENQUEUE 'ABC_00_SA_ENQUEUE' has been lost.") !=
              std::string::npos);
}

TEST_F(Ensa, ServerGoneGivesEightAfterTheConfiguredRetriesThenComesBack) {
  DeadPort();
  enqtest::Profile()[u"enque/con_retries"] = u"2";
  Result r = Request();
  EXPECT_EQ(r.rc, 8);
  EXPECT_EQ(ensaConnects.load(), 2 * 3) << "three attempts, once more after the reconnect";
  EXPECT_EQ(ensaSleptMs.load(), 2 * 3 * 250) << "the connect time-out between attempts";
  EXPECT_EQ(EnsaState(), ENSA_ST_LOST);
  EXPECT_EQ(EnsaConnected(), 0);
  // Never made, so never lost.
  EXPECT_NE(Trace().find("Connection to SA_ENQUEUE 'ABC_00_SA_ENQUEUE' could not be made."), std::string::npos)
      << Trace();
  EXPECT_EQ(Trace().find("has been lost"), std::string::npos) << Trace();
  // The server comes back: the next request connects again.
  EnsaServer srv({Act::Good});
  Port(srv.Service());
  Result again = Request();
  EXPECT_EQ(again.rc, 0);
  EXPECT_EQ(again.answerRc, 2);
  EXPECT_EQ(EnsaState(), ENSA_ST_RUNNING);
}

TEST_F(Ensa, MalformedAnswersFailAndTheClientGoesOn) {
  struct Case {
    const char* what;
    Act act;
    int rc;
    bool reconnects;  // the answer puts the stream out of step
  } cases[] = {
      {"eye-catcher", Act::BadEye, 8, true},
      {"header version", Act::BadVersion, 8, true},
      {"shorter than the header", Act::ShortHeader, 8, true},
      {"server failure code", Act::Failure, 8, true},
      {"own length above what came", Act::LongerSays, 8, true},
      {"own length below what came", Act::ShorterSays, 8, true},
      {"more than the buffer", Act::Oversize, 8, true},
      {"not an answer", Act::WrongKind, ENQ_INVALID_REQUEST, false},
      {"another request's answer", Act::WrongId, ENQ_INVALID_REQUEST, false},
  };
  for (const Case& c : cases) {
    EnsaResetForTest();
    EncCliReset();
    EnsaCliReset();
    std::deque<Act> acts = {c.act};
    if (c.reconnects) acts.push_back(c.act);
    acts.push_back(Act::Good);
    EnsaServer srv(acts);
    Port(srv.Service());
    Result r = Request();
    EXPECT_EQ(r.rc, c.rc) << c.what;
    EXPECT_EQ(srv.connections(), c.reconnects ? 2 : 1) << c.what;
    Result next = Request();
    EXPECT_EQ(next.rc, 0) << c.what << ": the client serves the next request";
    EXPECT_EQ(next.answerRc, 2) << c.what;
    EXPECT_EQ(srv.connections(), c.reconnects ? 3 : 1) << c.what;
  }
  EXPECT_TRUE(Trace().find("ENSA_DoRequest(): recv_buf_sz = ") != std::string::npos);
}

TEST_F(Ensa, RequestLengthOutsideTheBufferIsNotRead) {
  DeadPort();
  uint8_t* buf = nullptr;
  int32_t size = 0;
  ENSA_GetComBuffer(&buf, &size);
  ASSERT_NE(buf, nullptr);
  for (uint32_t len : {0u, 41u, uint32_t(size) + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    memset(buf, 0, 64);
    OrvPutBe32(buf + 34, len);
    uint8_t* answer = buf;
    EXPECT_EQ(ENSA_DoRequest(buf, size, 1, &answer), ENQ_INVALID_REQUEST) << len;
  }
  EXPECT_EQ(ensaConnects.load(), 0) << "nothing sent";
}

TEST_F(Ensa, IdentifierFromTheProfileOrSystemNameAndNumber) {
  const enctest::IdClient sa{u"ENSA_Identifier", std::nullopt, "SA_ENQUEUE", EnsaResetForTest, ENSA_Identifier,
                             ENSA_IdentifierA7};
  std::vector<enctest::IdCase> cases = enctest::CommonIdCases(sa, u"MY_SA_ID");
  // Longer than 127 units: cut, and narrowed to 7 bits.
  cases.push_back({u"\u00e4" + std::u16string(146, u'x'), true, u"ABC", u"00", "", nullptr});
  for (const enctest::IdCase& c : cases) {
    const ORV_UTF16* id = enctest::CheckIdentifier(sa, c, [&] { return Trace(); });
    if (c.errorLine != nullptr) {
      EXPECT_EQ(ENSA_Connect(), 8) << "no identifier, no connection";
      EXPECT_EQ(EnsaState(), ENSA_ST_UNKNOWN);
    } else if (c.expected.empty()) {
      ASSERT_NE(id, nullptr);
      EXPECT_EQ(std::u16string(id).size(), 127u);
      EXPECT_EQ(std::string(ENSA_IdentifierA7()), "#" + std::string(126, 'x'));
    }
  }
}

TEST_F(Ensa, ConnectionStateLines) {
  // Every state's line, composed as the status report writes it.
  struct Case {
    int32_t state;
    const char* line;
    bool error;
  } cases[] = {
      {ENSA_ST_READY, "ensaclnt: Ready to connect to SA_ENQUEUE 'ID'.", false},
      {ENSA_ST_STARTING, "ensaclnt: Starting to connect to SA_ENQUEUE 'ID'.", false},
      {ENSA_ST_RUNNING, "ensaclnt: Running and connected to SA_ENQUEUE 'ID'.", false},
      {ENSA_ST_PAUSED, "ensaclnt: Paused while connected to SA_ENQUEUE 'ID'.", false},
      {ENSA_ST_STOPPING, "ensaclnt: Stopping the connection to SA_ENQUEUE 'ID'.", false},
      {ENSA_ST_STOPPED, "ensaclnt: Connection to SA_ENQUEUE 'ID' has been stopped.", false},
      {ENSA_ST_LOST, "ensaclnt: Connection to SA_ENQUEUE 'ID' has been lost.", true},
      {ENSA_ST_UNKNOWN, "ensaclnt: Connection to SA_ENQUEUE is in an unknown state.", true},
      {8, "ensaclnt: Connection to SA_ENQUEUE is in an unknown state.", true},
  };
  TrcLevel = 1;  // normal lines are written from level 2 on, errors from 1
  for (const Case& c : cases) {
    EncMsgArg comp{ENC_ARG_TEXT, u"SA_ENQUEUE", 0, 0, 0}, id{ENC_ARG_TEXT, u"ID", 0, 0, 0};
    size_t from = Trace().size();
    EXPECT_EQ(EnsaStatusMsgArgs(EncCliStateSeverity(c.state), EncCliStateText(c.state, 1), &comp, &id, nullptr,
                                nullptr, u"ensaclnt"),
              0);
    EXPECT_EQ(Trace().find(c.line, from) != std::string::npos, c.error) << c.line;
  }
  TrcLevel = 2;
  EXPECT_EQ(ENSA_Status(nullptr, nullptr), 8);
  EXPECT_NE(Trace().find("ENSA_Status(): Input parameter pStatusMTE is a NULL pointer"), std::string::npos);

  // Connect, a second connect, disconnect: the lines in their order.
  DeadPort();
  ASSERT_EQ(ENSA_Connect(), 0);
  EXPECT_EQ(EnsaState(), ENSA_ST_RUNNING);
  size_t before = Trace().size();
  EXPECT_EQ(ENSA_Connect(), 0);
  EXPECT_NE(Trace().find("ENSA_Connect(): already connected. Ingnore", before), std::string::npos);
  EXPECT_EQ(ENSA_Shutdown(), 0);
  EXPECT_EQ(EnsaState(), ENSA_ST_STOPPED);
  EXPECT_EQ(EnsaConnected(), 0);
  std::string t = Trace();
  EXPECT_TRUE(lktest::InOrder(t, {"ENSA_Connect(): Connecting to SA Enqueue Server.",
                                   "ensaclnt: Starting to connect to SA_ENQUEUE 'ABC_00_SA_ENQUEUE'.",
                                   "ENSA_Connect(): EncCliCon() OK",
                                   "ensaclnt: Running and connected to SA_ENQUEUE 'ABC_00_SA_ENQUEUE'.",
                                   "ENSA_Shutdown(): Shutting down SA Enqueue Server.",
                                   "ensaclnt: Stopping the connection to SA_ENQUEUE 'ABC_00_SA_ENQUEUE'.",
                                   "ensaclnt: Connection to SA_ENQUEUE 'ABC_00_SA_ENQUEUE' has been stopped."}));
  EXPECT_EQ(ensaConnects.load(), 0) << "shutdown sends nothing";
}

// A time argument of a status line reads as asctime writes it, without the
// line end, in every time form; the template's other text stays in place.
TEST(EncCliStatus, TimeArgumentIsAsctimeWithoutLineEnd) {
  const time_t times[] = {0, 1700000000, 1700000000 + 86400 * 20, 2147483647};
  for (int32_t type : {ENC_ARG_TIME, ENC_ARG_TIME3, ENC_ARG_TIME4}) {
    for (time_t t : times) {
      SCOPED_TRACE(std::to_string(type) + " at " + std::to_string(t));
      struct tm tmv;
      char at[64];
      ASSERT_NE(localtime_r(&t, &tmv), nullptr);
      ASSERT_NE(asctime_r(&tmv, at), nullptr);
      std::string want = "since " + std::string(at, strcspn(at, "\n")) + ".";
      EncMsgArg when{type, nullptr, int64_t(t), 0, 0};
      const EncMsgArg* args[4] = {&when, nullptr, nullptr, nullptr};
      ORV_UTF16 line[128];
      EncCliStatusCompose(line, 128, u"since &1.", args);
      EXPECT_EQ(lktest::A(line), want);
    }
  }
}

}  // namespace

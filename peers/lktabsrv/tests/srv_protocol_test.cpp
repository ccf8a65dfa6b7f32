// The server's protocol: lock, collision and release over one connection,
// the stop by SIGTERM, listings in packages and the snapshot share, the
// parameter negotiation, malformed frames, requests however their bytes
// arrive, unreadable streams, many clients at once, long answers in
// fragments and the overload answer.
#include "srv_fixture.h"

namespace srvtest {
namespace {

TEST_F(LkTabSrv, LocksCollidesAndReleasesOverOneConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EnsaConn c(server_->Service());
  const std::vector<Gra> key1 = {{u'E', u"SRVTAB", u"KEY1"}};
  struct Step {
    const char* what;
    char16_t op;
    std::u16string owner;
    int rc;
    std::u16string collider;
  } steps[] = {
      {"A locks", u'1', u"OWNER-A", 0, u""},
      {"B collides with A", u'1', u"OWNER-B", ENQ_FAIL, u"OWNER-A"},
      {"A releases", u'2', u"OWNER-A", 0, u""},
      {"B locks", u'1', u"OWNER-B", 0, u""},
      {"A collides with B", u'1', u"OWNER-A", ENQ_FAIL, u"OWNER-B"},
      {"B releases all", u'3', u"OWNER-B", 0, u""},
      {"A locks again", u'1', u"OWNER-A", 0, u""},
  };
  for (const Step& s : steps) {
    LockResult r = Lock(c, s.op, s.owner, s.op == u'3' ? std::vector<Gra>{} : key1);
    EXPECT_EQ(r.rc, s.rc) << s.what << "\n" << ServerTrace();
    if (s.rc == ENQ_FAIL) {
      EXPECT_EQ(U8(r.collider), U8(s.collider)) << s.what;
    }
  }
  EXPECT_EQ(server_->Stop(), 0);
}

// Each stop signal stops the server alike: a hang-up too (the terminal that
// started it with `&` closed), which once ended it with every object of its
// number and its lock file left behind.
TEST_F(LkTabSrv, StopsOnSigtermAndRemovesItsObjects) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    ASSERT_NO_FATAL_FAILURE(Start());
    {
      EnsaConn c(server_->Service());
      ASSERT_EQ(Lock(c, u'1', u"OWNER-A", {{u'E', u"STOPTAB", u"K"}}).rc, 0);
    }
    EnsaCliReset();
    EncCliReset();
    EXPECT_NE(ShmSemSystemState(sysnr_), SHM_SYSTEM_FREE);
    // An idle client stays connected until the stop closes its connection.
    RawConn idle(server_->port());
    ASSERT_TRUE(idle.Negotiate());
    EXPECT_EQ(server_->Stop(sig), 0) << ServerTrace();
    EXPECT_EQ(server_->ReadLine(1000), "lktabsrv: stopped");
    EXPECT_TRUE(idle.Closed());
    EXPECT_EQ(ShmSemSystemState(sysnr_), SHM_SYSTEM_FREE) << ServerTrace();
    struct stat st {};
    EXPECT_NE(lstat(LockFilePath(sysnr_).c_str(), &st), 0);
  }
}

// 3,000 entries, then the listing: the first answer and the snapshot's
// packages, fetched until nothing is outstanding, carry every row once.
TEST_F(LkTabSrv, ListingOfThreeThousandEntriesArrivesInPackages) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EnsaConn c(server_->Service());
  std::set<std::u16string> locked;
  for (int r = 0; r < 75; ++r) {
    std::vector<Gra> gras;
    for (int g = 0; g < 40; ++g) {
      std::u16string arg = U16("ARG" + std::to_string(r * 40 + g));
      gras.push_back({u'E', u"LISTTAB", arg});
      locked.insert(arg);
    }
    ASSERT_EQ(Lock(c, u'1', u"OWNER-L", gras).rc, 0) << "request " << r;
  }
  // Another table that the selection must leave out.
  ASSERT_EQ(Lock(c, u'1', u"OWNER-L", {{u'E', u"OTHERTAB", u"X"}}).rc, 0);

  Bytes start = QueryForm(u"LISTTAB", u"*");
  std::multiset<std::u16string> rows;
  int answers = 0;
  Bytes q = start;
  for (;;) {
    ASSERT_EQ(c.Do(q), 0) << "answer " << answers << "\n" << ServerTrace();
    ++answers;
    EXPECT_EQ(q[QF_RESULT + 1], 0);
    EXPECT_EQ(GetHost32(q, QF_RTC), 0u);
    for (const std::u16string& a : RowArgs(q)) rows.insert(a);
    if (GetHost32(q, QF_ROWS_OUT) == 0) break;
    ASSERT_LT(answers, 200);
    // The follow-up: the start form with the server's handles.
    Bytes next = start;
    PutHost32(next, QF_OP, ENQ_QRY_OP_NEXT);
    for (int i = 0; i < 4; ++i) PutHost32(next, QF_SRVHD1 + 4 * i, GetHost32(q, QF_SRVHD1 + 4 * i));
    q = next;
  }
  EXPECT_GT(answers, 2);
  EXPECT_EQ(rows.size(), locked.size());
  EXPECT_TRUE(std::set<std::u16string>(rows.begin(), rows.end()) == locked);
}

// A connection whose unfetched listing holds its share of the snapshot store
// (an eighth of 8 packages: one) gets 8 for its next listing before a
// selection runs for it; another connection lists the table still.
TEST_F(LkTabSrv, AListingBeyondTheShareIsRefusedBeforeItsSelection) {
  // Rows for the first answer and part of one package.
  constexpr int kRows = 170;
  ASSERT_NO_FATAL_FAILURE(Start("enque/snapshot_pck_ids = 8\n"));
  ASSERT_NO_FATAL_FAILURE(FillTable(u"SHARETAB", kRows));
  RawConn hog(server_->port()), other(server_->port());
  ASSERT_TRUE(hog.Negotiate() && other.Negotiate());
  auto selections = [&] {
    std::string t = TraceLines("call EnqInfoMem");
    return std::count(t.begin(), t.end(), '\n');
  };
  const auto before = selections();
  Bytes first = QueryForm(u"SHARETAB", u"*");
  ASSERT_EQ(hog.Do(first), 0);
  ASSERT_EQ(first[QF_RESULT + 1], 0) << "the first listing must fit into the share\n" << ServerTrace();
  ASSERT_GT(GetHost32(first, QF_ROWS_OUT), 0u) << "the first listing must leave a package unfetched";
  ASSERT_EQ(selections(), before + 1);
  // Refused: an error answer, which the client reader returns as 8.
  Bytes second = QueryForm(u"SHARETAB", u"*");
  EXPECT_EQ(hog.Do(second), ENQ_ERROR);
  EXPECT_EQ(selections(), before + 1) << "the refused listing ran a selection";
  Bytes others = QueryForm(u"SHARETAB", u"*");
  ASSERT_EQ(other.Do(others), 0);
  EXPECT_EQ(others[QF_RESULT + 1], 0);
  EXPECT_EQ(selections(), before + 2);
}

// A connection just below its share (two packages of 16, one held) asks
// again and again for a listing the rest cannot take: the first such asking
// runs the selection and is refused, the same listing again is refused
// without one while the table and the room are as they were; a listing
// that fits is still answered, and a change of the table, or room given
// back, lets the same listing run its selection again.
TEST_F(LkTabSrv, AListingTheShareLeftCannotHoldRunsItsSelectionOnce) {
  ASSERT_NO_FATAL_FAILURE(Start("enque/snapshot_pck_ids = 16\n"));
  // Rows for the first answer and part of one package; rows for several
  // packages; rows for one answer.
  ASSERT_NO_FATAL_FAILURE(FillTable(u"HELDTAB", 170));
  ASSERT_NO_FATAL_FAILURE(FillTable(u"BIGTAB", 1000));
  ASSERT_NO_FATAL_FAILURE(FillTable(u"SMALLTAB", 5));
  RawConn hog(server_->port()), other(server_->port());
  ASSERT_TRUE(hog.Negotiate() && other.Negotiate());
  auto selections = [&] {
    std::string t = TraceLines("call EnqInfoMem");
    return int(std::count(t.begin(), t.end(), '\n'));
  };
  const Bytes heldStart = QueryForm(u"HELDTAB", u"*");
  Bytes held = heldStart;
  ASSERT_EQ(hog.Do(held), 0);
  ASSERT_EQ(held[QF_RESULT + 1], 0) << ServerTrace();
  ASSERT_GT(GetHost32(held, QF_ROWS_OUT), 0u) << "the listing must leave a package unfetched";
  enum Act { List, ChangeTable, FetchHeld };
  struct Step {
    const char* what;
    Act act;
    const char16_t* table;
    int rc;
    int selected;  // selections it runs
  } steps[] = {
      {"the rest of the share cannot take it", List, u"BIGTAB", ENQ_ERROR, 1},
      {"the same again: refused unselected", List, u"BIGTAB", ENQ_ERROR, 0},
      {"and again", List, u"BIGTAB", ENQ_ERROR, 0},
      {"a listing that fits is answered", List, u"SMALLTAB", 0, 1},
      {"the big one again: still refused unselected", List, u"BIGTAB", ENQ_ERROR, 0},
      {"another client locks an entry", ChangeTable, nullptr, 0, 0},
      {"the table changed: selected again", List, u"BIGTAB", ENQ_ERROR, 1},
      {"unchanged since: refused unselected", List, u"BIGTAB", ENQ_ERROR, 0},
      {"the held package fetched", FetchHeld, nullptr, 0, 0},
      {"more room: selected again", List, u"BIGTAB", ENQ_ERROR, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const int before = selections();
    if (s.act == List) {
      Bytes q = QueryForm(s.table, u"*");
      EXPECT_EQ(hog.Do(q), s.rc);
    } else if (s.act == ChangeTable) {
      EXPECT_EQ(Lock(other, u'1', u"OWNER-CHANGE", {{u'E', u"BIGTAB", u"NEWKEY"}}).rc, 0);
    } else {
      Bytes next = heldStart;
      PutHost32(next, QF_OP, ENQ_QRY_OP_NEXT);
      for (int i = 0; i < 4; ++i) PutHost32(next, QF_SRVHD1 + 4 * i, GetHost32(held, QF_SRVHD1 + 4 * i));
      EXPECT_EQ(hog.Do(next), 0);
    }
    EXPECT_EQ(selections() - before, s.selected);
  }
}

// Fragment sizes a client offers in its parameter request: one that cannot
// carry a header and one byte is refused (the connection ends without a
// parameter response); 21 is taken, and the answer then comes in fragments of
// one byte. After each, the request on that connection and a probe of two
// other clients: the server lives and serves.
TEST_F(LkTabSrv, HostileFragmentSizesAreRefusedAtNegotiation) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const int32_t sizes[] = {0, 1, 19, 20, 21, -1, INT32_MIN};
  int round = 0;
  for (int field : {ENCPARAM_RECV_LEN, ENCPARAM_SEND_LEN}) {
    for (int32_t v : sizes) {
      const bool ok = v >= ENC_MIN_FRAG;
      const std::string what = std::string(field == ENCPARAM_RECV_LEN ? "RECV_LEN " : "SEND_LEN ") + std::to_string(v);
      RawConn r(server_->port());
      ASSERT_TRUE(r.ok()) << what;
      Bytes list = ParamList({{ENCPARAM_RECV_LEN, field == ENCPARAM_RECV_LEN ? v : 0x40000},
                              {ENCPARAM_SEND_LEN, field == ENCPARAM_SEND_LEN ? v : 0x40000},
                              {ENCPARAM_SET_VERSION, 3},
                              {ENCPARAM_SET_UCSUPPORT, 1}});
      EXPECT_EQ(r.NegotiateList(list), ok) << what;
      r.Msg(LockFrag(77, U16("HOSTILE-" + std::to_string(round)), {{u'E', u"HOSTTAB", U16(std::to_string(round))}}));
      if (ok) {
        // The whole answer in fragments no longer than the negotiated size.
        size_t frags = 0;
        for (bool more = true; more; ++frags) {
          Bytes m;
          ASSERT_TRUE(r.Read(&m)) << what << " fragment " << frags << "\n" << ServerTrace();
          ASSERT_GE(m.size(), 21u) << what;
          if (field == ENCPARAM_RECV_LEN) {
            EXPECT_LE(m.size(), size_t(v)) << what;
          }
          more = m[18] != 0;
        }
        if (field == ENCPARAM_RECV_LEN) {
          EXPECT_GT(frags, 50u) << what;
        }
      } else {
        EXPECT_TRUE(r.Closed()) << what;
      }
      EXPECT_EQ(Probe("PROBETAB" + std::to_string(round)), "") << what << "\n" << ServerTrace();
      ++round;
    }
  }
  EXPECT_NE(ServerTrace().find("fragment sizes refused"), std::string::npos);
  EXPECT_EQ(server_->Stop(), 0);
}

// Frames no client of ours sends: each ends its own connection, and the
// server goes on serving.
TEST_F(LkTabSrv, MalformedFramesEndOnlyTheirConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Bytes lockStream;
  {
    Bytes f = LockForm(u'1', u"OWNER-M", {{u'E', u"MALTAB", u"K"}});
    lockStream.resize(4096);
    int32_t sl = 0;
    ASSERT_EQ(EnqConvStreamToExtCli(f.data(), int32_t(f.size()), lockStream.data(), &sl, 4096), 0);
    lockStream.resize(size_t(sl));
  }
  Bytes cliHdr = {'E', 'N', 'C', 0, 1, 1, 0, 0};
  Bytes request = cliHdr;
  request.insert(request.end(), lockStream.begin(), lockStream.end());
  auto frag = [](const Bytes& data, uint8_t dest = 1, uint8_t more = 0, uint32_t magic = ENC_MAGIC,
                 int64_t fragLen = -1) {
    return Frag(7, uint32_t(data.size() + 20), dest, 0, more, dest == 2 ? 1 : 0, data, magic, fragLen);
  };
  struct Case {
    const char* what;
    bool negotiate;
    Bytes bytes;  // sent as they stand
    bool asMessage;  // sent as one NI message
  } cases[] = {
      {"text instead of NI framing", false, Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '\r', '\n'}, false},
      {"a message longer than a fragment", false, Bytes{0x00, 0x10, 0x00, 0x00, 1, 2, 3}, false},
      {"a message shorter than the fragment header", false, Bytes(10, 0x41), true},
      {"a wrong magic", true, frag(request, 1, 0, 0x12345678), true},
      {"a fragment length beyond the message", true, frag(request, 1, 0, ENC_MAGIC, int64_t(request.size()) + 40),
       true},
      {"a request in two fragments", true, frag(request, 1, 1), true},
      {"a request before the negotiation", false, frag(request), true},
      {"no client header", true, frag(lockStream), true},
      {"a client header of version 2", true, frag(Bytes{'E', 'N', 'C', 0, 2, 1, 0, 0}), true},
      {"a destination the server does not serve", true, frag(request, 3), true},
  };
  for (const Case& k : cases) {
    RawConn r(server_->port());
    ASSERT_TRUE(r.ok()) << k.what;
    if (k.negotiate) {
      ASSERT_TRUE(r.Negotiate()) << k.what;
    }
    ASSERT_TRUE(k.asMessage ? r.Msg(k.bytes) : r.Raw(k.bytes)) << k.what;
    EXPECT_TRUE(r.Closed()) << k.what;
  }
  // A well-formed request on a raw connection still gets its answer.
  RawConn good(server_->port());
  ASSERT_TRUE(good.Negotiate());
  ASSERT_TRUE(good.Msg(frag(request)));
  Bytes ans;
  ASSERT_TRUE(good.Read(&ans)) << ServerTrace();
  ASSERT_GE(ans.size(), 20u + 8u + 36u);
  EXPECT_EQ(OrvGetBe32(&ans[4]), 7u);  // the request's message id
  EXPECT_EQ(ans[16], 1);
  EXPECT_EQ(ans[19], ENC_RESPONSE);
  EXPECT_TRUE(Bytes(ans.begin() + 20, ans.begin() + 28) == cliHdr);
  EXPECT_EQ(ans[20 + 8 + 24], ENQ_TAG_LOCK_RSP);
}

// However the bytes of requests arrive - several in one segment, one in
// pieces with waits between them, a keep-alive in front, a peer that closes
// half way - each request is answered once, in order, and the server goes
// on serving everyone.
// Both server loops: answers that go with the next wait through io_uring
// (where the system offers it), and epoll_wait with a send per answer.
TEST_F(LkTabSrv, RequestsAreAnsweredHoweverTheirBytesArrive) {
  for (const char* wait : {"", "enque/encni/ring_wait = 0\n"}) {
    SCOPED_TRACE(*wait ? "epoll_wait" : "the default wait");
    if (server_) {
      EXPECT_EQ(server_->Stop(), 0);
      lktest::RemoveOwnSystem(sysnr_);
    }
    ASSERT_NO_FATAL_FAILURE(Start(wait));
    if (*wait) {
      EXPECT_NE(ServerTrace().find("waits with epoll_wait"), std::string::npos) << ServerTrace();
    }
    ASSERT_NO_FATAL_FAILURE(AnswersHoweverTheBytesArrive());
  }
}

}  // namespace

void LkTabSrv::AnswersHoweverTheBytesArrive() {
  auto message = [](const Bytes& body) {
    Bytes m;
    enctest::AppendBe32(m, uint32_t(body.size()));
    m.insert(m.end(), body.begin(), body.end());
    return m;
  };
  auto request = [&](uint32_t id) { return message(LockFrag(id, u"OWNER-P", {{u'E', u"PIECES", U16(std::to_string(id))}})); };
  const Bytes ping = message(Bytes(NI_PING, NI_PING + 8));
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  Bytes one = request(1), two = request(2), three = request(3);
  struct Case {
    const char* what;
    std::vector<Bytes> pieces;  // sent one after the other, 30 ms apart
    std::vector<uint32_t> ids;  // the answers expected, in order (0: NI_PONG)
    bool closeAfter;            // the client closes after the pieces
  } cases[] = {
      {"three requests in one segment", {cat({one, two, three})}, {1, 2, 3}, false},
      {"two bytes of the length, then the rest", {Bytes(one.begin(), one.begin() + 2), Bytes(one.begin() + 2, one.end())},
       {1}, false},
      {"the header, half the body, the rest",
       {Bytes(one.begin(), one.begin() + 4), Bytes(one.begin() + 4, one.begin() + 100), Bytes(one.begin() + 100, one.end())},
       {1}, false},
      {"a request and half the next, then the rest",
       {cat({one, Bytes(two.begin(), two.begin() + 50)}), Bytes(two.begin() + 50, two.end())}, {1, 2}, false},
      {"a keep-alive in front of a request", {cat({ping, one})}, {0, 1}, false},
      {"a request, then half of one and the end", {cat({one, Bytes(two.begin(), two.begin() + 60)})}, {1}, true},
      {"half a length and the end", {Bytes(one.begin(), one.begin() + 3)}, {}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    {
      RawConn c(server_->port());
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c.Negotiate());
      for (size_t i = 0; i < k.pieces.size(); ++i) {
        if (i > 0) usleep(30000);
        ASSERT_TRUE(c.Raw(k.pieces[i]));
      }
      for (uint32_t id : k.ids) {
        Bytes m;
        ASSERT_TRUE(c.Read(&m)) << "answer " << id << " missing\n" << ServerTrace();
        if (id == 0) {
          EXPECT_TRUE(m == Bytes(NI_PONG, NI_PONG + 8));
          continue;
        }
        ASSERT_GE(m.size(), 20u + 8u);
        EXPECT_EQ(OrvGetBe32(&m[4]), id);
        EXPECT_EQ(m[19], ENC_RESPONSE);
      }
      if (!k.closeAfter) {
        EXPECT_FALSE(c.Drain(50, 200)) << "nothing more, and the connection stays";
      }
    }
    EXPECT_EQ(Probe("PIECES"), "");
  }
}

namespace {

// A request the server cannot read gets an error answer with the code, which
// the client reader returns; the connection stays.
TEST_F(LkTabSrv, UnreadableStreamsGetAnErrorAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EnsaConn c(server_->Service());
  Bytes f = LockForm(u'1', u"OWNER-E", {{u'E', u"ERRTAB", u"K"}});
  struct Case {
    const char* what;
    size_t at;      // byte of the stream changed
    uint8_t value;
  } cases[] = {
      {"main object of another type", 36 + 4, ENQ_EL_QUERY_RSP},
      {"main object beyond the stream", 28, 0xF0},
      {"mode 7", 36 + 23, 7},
      {"an unknown tag", 24, 9},
  };
  for (const Case& k : cases) {
    int32_t sl = 0;
    ASSERT_EQ(EnqConvStreamToExtCli(f.data(), int32_t(f.size()), c.buffer(), &sl, 65536), 0);
    c.buffer()[k.at] = k.value;
    Bytes g = f;
    EXPECT_EQ(c.Send(sl, &g), ENQ_INVALID_REQUEST) << k.what;
    ASSERT_GE(c.lastAnswer().size(), 36u) << k.what;
    EXPECT_EQ(c.lastAnswer()[24], ENQ_TAG_ERROR) << k.what;
  }
  EXPECT_EQ(Lock(c, u'1', u"OWNER-E", {{u'E', u"ERRTAB", u"K"}}).rc, 0);
}

// Twenty clients with a request each outstanding at once, then all of them
// after one granule: each is served, exactly one gets the lock.
TEST_F(LkTabSrv, ServesManyClientsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr int kClients = 20;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(std::make_unique<RawConn>(server_->port()));
    ASSERT_TRUE(conns.back()->Negotiate()) << i;
  }
  auto request = [](int i, const std::u16string& arg) {
    Bytes f = LockForm(u'1', U16("OWNER-" + std::to_string(i)), {{u'E', u"MANYTAB", arg}});
    Bytes s(4096);
    int32_t sl = 0;
    EXPECT_EQ(EnqConvStreamToExtCli(f.data(), int32_t(f.size()), s.data(), &sl, 4096), 0);
    Bytes data = {'E', 'N', 'C', 0, 1, 1, 0, 0};
    data.insert(data.end(), s.begin(), s.begin() + sl);
    return std::make_pair(f, Frag(uint32_t(100 + i), uint32_t(data.size() + 20), 1, 0, 0, 0, data));
  };
  auto answerCode = [](const Bytes& form, const Bytes& msg) {
    Bytes dst(8192, 0);
    std::copy(form.begin(), form.end(), dst.begin());
    int32_t dl = 0;
    if (msg.size() < 28 || EnqConvStreamToIntCli(msg.data() + 28, int32_t(msg.size() - 28), dst.data(), &dl, 8192) != 0)
      return -1;
    if (From_External(dst.data(), dl) != 0) return -2;
    return int(EnqGlobalReq.ReturnCode);
  };
  for (const std::u16string& arg : {std::u16string(u"OWN"), std::u16string(u"SHARED")}) {
    std::vector<Bytes> forms;
    for (int i = 0; i < kClients; ++i) {
      auto [form, msg] = request(i, arg == u"OWN" ? U16("OWN" + std::to_string(i)) : arg);
      forms.push_back(form);
      ASSERT_TRUE(conns[size_t(i)]->Msg(msg)) << i;
    }
    std::map<int, int> codes;
    for (int i = 0; i < kClients; ++i) {
      Bytes ans;
      ASSERT_TRUE(conns[size_t(i)]->Read(&ans)) << i << "\n" << ServerTrace();
      EXPECT_EQ(OrvGetBe32(&ans[4]), uint32_t(100 + i));
      codes[answerCode(forms[size_t(i)], ans)]++;
    }
    if (arg == u"OWN") EXPECT_EQ(codes, (std::map<int, int>{{0, kClients}}));
    else EXPECT_EQ(codes, (std::map<int, int>{{0, 1}, {ENQ_FAIL, kClients - 1}}));
  }
}

// A client that takes fragments of 1,024 bytes at most gets a long answer (a
// listing) in pieces of that size, one message id, the more flag on all but
// the last; put together they are the answer.
TEST_F(LkTabSrv, LongAnswersComeInFragmentsOfTheNegotiatedSize) {
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    EnsaConn c(server_->Service());
    for (int r = 0; r < 3; ++r) {
      std::vector<Gra> gras;
      for (int g = 0; g < 40; ++g) gras.push_back({u'E', u"FRAGTAB", U16("ARG-" + std::to_string(r * 40 + g))});
      ASSERT_EQ(Lock(c, u'1', u"OWNER-F", gras).rc, 0);
    }
  }
  RawConn r(server_->port());
  ASSERT_TRUE(r.Negotiate(1024));
  Bytes form = QueryForm(u"FRAGTAB", u"*");
  Bytes s(65536);
  int32_t sl = 0;
  ASSERT_EQ(EnqConvStreamToExtCli(form.data(), int32_t(form.size()), s.data(), &sl, int32_t(s.size())), 0);
  Bytes data = {'E', 'N', 'C', 0, 1, 1, 0, 0};
  data.insert(data.end(), s.begin(), s.begin() + sl);
  ASSERT_TRUE(r.Msg(Frag(4711, uint32_t(data.size() + 20), 1, 0, 0, 0, data)));
  Bytes answer;
  uint32_t total = 0;
  int frags = 0;
  for (bool more = true; more; ++frags) {
    Bytes m;
    ASSERT_TRUE(r.Read(&m)) << "fragment " << frags << "\n" << ServerTrace();
    ASSERT_GE(m.size(), 20u);
    EXPECT_LE(m.size(), 1024u);
    EXPECT_EQ(OrvGetBe32(&m[0]), ENC_MAGIC);
    EXPECT_EQ(OrvGetBe32(&m[4]), 4711u);
    EXPECT_EQ(OrvGetBe32(&m[12]), m.size());
    if (frags == 0) total = OrvGetBe32(&m[8]);
    EXPECT_EQ(OrvGetBe32(&m[8]), total);
    more = m[18] != 0;
    answer.insert(answer.end(), m.begin() + 20, m.end());
  }
  EXPECT_GT(frags, 10);
  ASSERT_EQ(answer.size() + 20, total);
  Bytes dst(2097152, 0);
  std::copy(form.begin(), form.end(), dst.begin());
  int32_t dl = 0;
  ASSERT_EQ(EnqConvStreamToIntCli(answer.data() + 8, int32_t(answer.size() - 8), dst.data(), &dl, 2097152), 0);
  dst.resize(size_t(dl));
  // The rows of this answer and those the snapshot keeps for the next.
  EXPECT_EQ(RowArgs(dst).size(), GetHost32(dst, QF_ROWS_ACT));
  EXPECT_EQ(GetHost32(dst, QF_ROWS_ACT) + GetHost32(dst, QF_ROWS_OUT), 120u);
}

// The overload switch: the first answers carry 103 and no body, the next one
// is served.
TEST_F(LkTabSrv, AnswersOverloadedAsTheSwitchSays) {
  ASSERT_NO_FATAL_FAILURE(Start("", {"LKTABSRV_OVERLOAD=2"}));
  EnsaConn c(server_->Service());
  for (int expected : {1000 + 103, 1000 + 103, 0})
    EXPECT_EQ(Lock(c, u'1', u"OWNER-O", {{u'E', u"OVLTAB", u"K"}}).rc, expected);
}

}  // namespace
}  // namespace srvtest

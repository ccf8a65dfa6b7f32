// The NI public interface: the argument and handle checks of the operations
// as one table, and a conversation end to end through the public calls.
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "ni/ni_fixture.h"
#include "ni/nipub.h"

namespace {

using nitest::ErrField;

class NiPub : public nitest::NiTest {};

// Setup gives a listener, a client connected to it but not yet accepted, and the number of a
// second listener that has been closed.
TEST_F(NiPub, ArgumentAndHandleChecks) {
  uint16_t port = 0;
  NI_HDL lis = -1;
  ASSERT_EQ(NiServerHandleForPort(&port, &lis), 0);
  NI_HDL c = -1;
  NI_NODEADDR lo = nitest::Loopback();
  ASSERT_EQ(NiHandleForAddr(&lo, port, 5000, &c), 0);
  NI_HDL freed = -1;
  uint16_t p2 = 0;
  ASSERT_EQ(NiServerHandleForPort(&p2, &freed), 0);
  ASSERT_EQ(NiCloseHandle(freed), 0);
  // A service name of 31 passes the length check and fails later as unknown; 32 reaches
  // NI_MAX_SERVNAME_LEN and is refused.
  std::u16string serv31(31, u'x'), serv32(32, u'x'), host64(64, u'h');
  int n = 0;
  char buf[8];
  uint32_t fails = 0;
  uint16_t servNo = 7;
  NI_NODEADDR addr;
  NI_HDL scratch = -1;  // out-parameter of the calls that fail
  struct Row {
    const char* what;
    std::function<NI_RC()> call;
    NI_RC expect;
    const char* detail;  // "" when the check passes (the detail is not looked at)
  } rows[] = {
      {"service NULL", [&] { return NiServerHandle(nullptr, &scratch); }, NIEINVAL,
       "NiServerHandle: parameter invalid (pServName == NULL)"},
      {"service of 32", [&] { return NiServerHandle(serv32.c_str(), &scratch); }, NIEINVAL,
       "NiServerHandle: parameter invalid (strlenU(pServName) >= NI_MAX_SERVNAME_LEN)"},
      {"service of 31 passes", [&] { return NiServerHandle(serv31.c_str(), &scratch); }, NIESERV_UNKNOWN, ""},
      {"protocol local", [&] { return NiServerHandleEx(nullptr, &p2, 1, 0, &scratch); }, NIEINVAL,
       "NiServerHandleEx: parameter invalid (protocol == NI_PROTO_FAM_LOCAL)"},
      {"protocol 3 on port 0", [&] { uint16_t z = 0; return NiServerHandleEx(nullptr, &z, 3, 0, &scratch); }, NIEINVAL,
       "NiServerHandleEx: parameter invalid ((protocol & NI_PROTO_FAM_LOCAL) != 0 && *pServNo == NI_FINDSERV_OS)"},
      {"protocol 8", [&] { return NiServerHandleEx(nullptr, &p2, 8, 0, &scratch); }, NIEINVAL,
       "NiServerHandleEx: parameter invalid ((protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0)"},
      {"host of 64", [&] { return NiHostToAddr(host64.c_str(), &addr); }, NIEINVAL,
       "NiHostToAddr: parameter invalid (pHostName != NULL && strlenU(pHostName) >= NI_MAX_HOSTNAME_LEN)"},
      {"host NULL passes", [&] { return NiHostToAddr(nullptr, &addr); }, 0, ""},
      {"handle -1", [&] { return NiWrite(-1, "x", 1, 0, &n); }, NIEINVAL, "NiWrite: invalid hdl -1"},
      {"handle = table size", [&] { return NiPeek(64, 0); }, NIEINVAL, "NiPeekEx: invalid hdl 64"},
      {"freed handle", [&] { return NiRead(freed, buf, 8, 0, &n); }, NIEINVAL, ""},
      {"node address NULL", [&] { return NiHandleForAddr(nullptr, 1, 0, &c); }, NIEINVAL,
       "NiHandleForAddr: parameter invalid (pNodeAddr == NULL)"},
      {"write NULL with 0 passes", [&] { return NiWrite(c, nullptr, 0, 5000, &n); }, 0, ""},
      {"write length -1", [&] { return NiWrite(c, "x", -1, 0, &n); }, NIEINVAL,
       "NiWrite: parameter invalid (dataLen < 0)"},
      {"read without count", [&] { return NiRead(c, buf, 8, 0, nullptr); }, NIEINVAL,
       "NiRead: parameter invalid (pRead == NULL)"},
      {"peek mode 3", [&] { return NiPeekEx(c, 3, 0, 0); }, NIEINVAL,
       "NiPeekEx: parameter invalid (mode != NI_READ && mode != NI_WRITE)"},
      {"shutdown 5", [&] { return NiShutdownHandle(c, 5); }, NIEINVAL,
       "NiShutdownHandle: parameter invalid (howto != NI_SHUT_RD && howto != NI_SHUT_WR && howto != NI_SHUT_RDWR)"},
      {"check on listen", [&] { return NiCheck(lis, 0); }, NIEINVAL,
       "NiCheck: parameter invalid (pHdl->mType == NI_LISTEN)"},
      {"check2 without count", [&] { return NiCheck2(c, 0, nullptr); }, NIEINVAL,
       "NiCheck2: parameter invalid (pFailCount == NULL)"},
      {"serv to no NULL out", [&] { return NiServToNo(u"80", nullptr); }, NIEINVAL,
       "NiServToNo: parameter invalid (pServNo == NULL)"},
      {"serv to no", [&] { NI_RC rc = NiServToNo(u"8080", &servNo); EXPECT_EQ(servNo, 8080); return rc; }, 0, ""},
      {"sock -1", [&] { return NiSockToHdl(-1, &scratch); }, NIEINVAL, "NiSockToHdl: parameter invalid (socketNo < 0)"},
      {"sock unknown", [&] { NI_HDL h; return NiSockToHdl(999999, &h); }, NIEINVAL,
       "NiSockToHdl: sock 999999 not found"},
      {"write peek on listen", [&] { return NiWritePeek(lis, 0); }, NIETIMEOUT, ""},
      {"accept the client", [&] { NI_HDL h; return NiAcceptEx(lis, 5000, &h, nullptr, nullptr); }, 0, ""},
      {"accept none waiting", [&] { NI_HDL h; return NiAcceptEx(lis, 0, &h, nullptr, nullptr); }, NIETIMEOUT, ""},
      {"check2 fails", [&] { return NiCheck2(lis, 0, &fails); }, NIEINVAL,
       "NiCheck2: parameter invalid (pHdl->mType == NI_LISTEN)"},
  };
  // The freed handle's number is known only at run time, so its expected text is built here and
  // its row's detail is left empty.
  std::string freedText = "NiRead: invalid hdl " + std::to_string(freed);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ErrClear();
    EXPECT_EQ(r.call(), r.expect);
    // A row with an empty detail, other than the freed-handle row, checks only its return code.
    std::string want = std::string(r.what) == "freed handle" ? freedText : std::string(r.detail);
    if (!want.empty()) {
      EXPECT_EQ(ErrField(ERR_FLD_DETAIL), want);
    }
  }
  // Invalid handles also leave a warning line in the trace.
  EXPECT_NE(Trace().find("*** WARNING => NiWrite: invalid hdl -1"), std::string::npos);
  ErrClear();
  // NiWait returns nothing that is checked; a negative wait is reported only through the error
  // information.
  NiWait(-1);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiWait: parameter invalid (milliSec < 0)");
  NiWait(0);
}

// Every check reports module "nixx" and the line of its own call, so the
// checks of different operations name different lines, never one shared line
// of the checking helper.
TEST_F(NiPub, ChecksNameTheLineOfTheirCall) {
  uint16_t port = 0;
  NI_HDL lis = -1;
  ASSERT_EQ(NiServerHandleForPort(&port, &lis), 0);
  int n = 0;
  char buf[4];
  uint32_t fails = 0;
  struct Row {
    const char* what;
    std::function<NI_RC()> call;
  } rows[] = {
      {"write, bad handle", [&] { return NiWrite(-1, "x", 1, 0, &n); }},
      {"read, bad handle", [&] { return NiRead(-1, buf, 4, 0, &n); }},
      {"peek, bad handle", [&] { return NiPeek(-1, 0); }},
      {"write, bad length", [&] { return NiWrite(lis, "x", -1, 0, &n); }},
      {"read, no count", [&] { return NiRead(lis, buf, 4, 0, nullptr); }},
      {"check, listening", [&] { return NiCheck(lis, 0); }},
      {"check2, listening", [&] { return NiCheck2(lis, 0, &fails); }},
      {"connect by name, no host", [&] { NI_HDL h; return NiHandle(nullptr, u"1", 0, &h); }},
      {"connect by address, no address", [&] { NI_HDL h; return NiHandleForAddr(nullptr, 1, 0, &h); }},
  };
  // insert returns false in .second for a line already present, which is how a shared line is
  // caught.
  std::set<std::string> lines;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ErrClear();
    EXPECT_EQ(r.call(), NIEINVAL);
    EXPECT_EQ(ErrField(ERR_FLD_MODULE), "nixx");
    // An empty line field would mean no line was recorded at all.
    std::string line = ErrField(ERR_FLD_LINE);
    EXPECT_NE(line, "");
    EXPECT_TRUE(lines.insert(line).second) << "line " << line << " named twice";
  }
}

// Server handle, connect by address and by host name, accept, write, read,
// keep-alive checks answered by the reading side.
TEST_F(NiPub, ConversationEndToEnd) {
  uint16_t port = 0;
  NI_HDL lis = -1;
  ASSERT_EQ(NiServerHandleForPort(&port, &lis), 0);
  // Port 0 asks for any free port, and the call writes the chosen one back.
  ASSERT_NE(port, 0);
  EXPECT_EQ(NiGetHdlProto(lis), NI_PROTO_FAM_IPv4);
  NI_HDL byName = -1, byAddr = -1;
  std::string portText = std::to_string(port);
  // The port's ASCII digits are widened one by one into a UTF-16 service name.
  std::u16string serv(portText.begin(), portText.end());
  ASSERT_EQ(NiHandle(u"127.0.0.1", serv.c_str(), 5000, &byName), 0);
  NI_NODEADDR lo;
  ASSERT_EQ(NiGetLoopbackAddr(&lo), 0);
  ASSERT_EQ(NiHandleForAddr(&lo, port, 5000, &byAddr), 0);
  NI_HDL s1 = -1, s2 = -1;
  NI_NODEADDR peer;
  uint16_t peerPort = 0;
  ASSERT_EQ(NiPeek(lis, 5000), 0);  // a connection is waiting
  ASSERT_EQ(NiAcceptEx(lis, 5000, &s1, &peer, &peerPort), 0);
  // The second accept passes null peer pointers, which must be allowed.
  ASSERT_EQ(NiAcceptEx(lis, 5000, &s2, nullptr, nullptr), 0);
  // Only s1's peer is known, and both clients connect from loopback.
  EXPECT_EQ(memcmp(&peer, &lo, 16), 0);
  EXPECT_NE(peerPort, 0);

  // Which accepted handle belongs to which client: by the peer port.
  uint16_t nameLocal = 0;
  ASSERT_EQ(NiHdlGetName(byName, nullptr, &nameLocal, nullptr), 0);
  // byName's local port equals s1's peer port only when s1 is its accepted end; otherwise it is
  // s2.
  NI_HDL srvOfName = peerPort == nameLocal ? s1 : s2;
  uint16_t gotPort = 0;
  ASSERT_EQ(NiHdlGetPeer(byName, nullptr, &gotPort, nullptr), 0);
  EXPECT_EQ(gotPort, port);

  int n = 0;
  char buf[64];
  ASSERT_EQ(NiWrite(byName, "request", 7, 5000, &n), 0);
  ASSERT_EQ(NiRead(srvOfName, buf, sizeof buf, 5000, &n), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "request");
  ASSERT_EQ(NiWrite(srvOfName, "answer!", 7, 5000, &n), 0);
  ASSERT_EQ(NiRead(byName, buf, sizeof buf, 5000, &n), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "answer!");
  // One message written and the 7 bytes of "answer!" read by byName.
  EXPECT_EQ(NiHdlGetOutMsgs(byName), 1u);
  EXPECT_EQ(NiHdlGetInOctets(byName), 7u);

  // NiCheck: the reader answers NI_PING and reports it; the answer ends the check.
  ASSERT_EQ(NiCheck(byName, 5000), 0);
  // The reader takes the ping, answers it and reports NIEPING; the checking side then reads the
  // answer, also as NIEPING.
  EXPECT_EQ(NiRead(srvOfName, buf, sizeof buf, 5000, &n), NIEPING);
  EXPECT_EQ(NiRead(byName, buf, sizeof buf, 5000, &n), NIEPING);
  // NiCheck2: the answer is counted on the public level.
  uint32_t pending = 99;
  ASSERT_EQ(NiCheck2(byName, 5000, &pending), 0);
  // pending was preloaded with 99, so 0 shows the call wrote it.
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(NiRead(srvOfName, buf, sizeof buf, 5000, &n), NIEPING);
  EXPECT_EQ(NiRead(byName, buf, sizeof buf, 5000, &n), NIEPING);
  EXPECT_EQ(NiCheck2(byName, 5000, &pending), 0);
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(NiCheck2(byName, 5000, &pending), 0);  // a new round starts

  int sock = -1;
  ASSERT_EQ(NiHdlToSock(byAddr, &sock), 0);
  NI_HDL back = -1;
  ASSERT_EQ(NiSockToHdl(sock, &back), 0);
  // Socket to handle is the inverse of handle to socket for the same connection.
  EXPECT_EQ(back, byAddr);
  SI_SOCK si;
  ASSERT_EQ(NiGetSiSocket(byAddr, &si), 0);
  EXPECT_EQ(si.socketNo, sock);
  EXPECT_EQ(NiHdlGetBlockmode(byAddr), 0);
  EXPECT_EQ(NiSetSingleRead(byAddr, 1), 0);
  EXPECT_EQ(NiGetSingleRead(byAddr), 1);
  // Trace-all also changes handles that already exist, as s1's flag shows.
  NiTraceAllOn();
  EXPECT_EQ(NiHdlGetTrace(s1), 1);
  NiTraceAllOff();
  EXPECT_EQ(NiHdlGetTrace(s1), 0);
  EXPECT_EQ(NiShutdownHandle(byAddr, NI_SHUT_RDWR), 0);
  // All five handles are closed and each close must succeed.
  for (NI_HDL h : {byName, byAddr, s1, s2, lis}) EXPECT_EQ(NiCloseHandle(h), 0);
}

TEST_F(NiPub, ErrSetKeepsAMatchingReport) {
  ErrClear();
  // The code passed in is returned unchanged, and the report is filled with its text, "NiErrSet"
  // as detail and -5 as rc.
  EXPECT_EQ(NiErrSet(NIETIMEOUT), NIETIMEOUT);
  EXPECT_EQ(ErrField(ERR_FLD_ERROR), "timeout occured");
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiErrSet");
  EXPECT_EQ(ErrField(ERR_FLD_RC), "-5");
  NiErrSet(NIEQLT_FAILURE);  // only code and component are replaced
  EXPECT_EQ(ErrField(ERR_FLD_ERROR), "timeout occured");
  EXPECT_EQ(ErrField(ERR_FLD_RC), "-17");
  EXPECT_EQ(nitest::U8(NiErrName(NIECONN_BROKEN)), "NIECONN_BROKEN");
  // Asking for 8 sockets must yield a positive limit.
  EXPECT_GT(NiGetMaxSockets(8), 0);
}

}  // namespace

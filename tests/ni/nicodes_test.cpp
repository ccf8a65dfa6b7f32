// NI codes with their names and texts, and the translation of failed socket
// interface calls into NI codes, messages and trace lines.
#include <cstring>

#include "ni/ni_fixture.h"

namespace {

using nitest::ErrField;
using nitest::U8;

class NiCodes : public nitest::NiTest {};

TEST_F(NiCodes, NamesAndTexts) {
  // One code with the name and text that NiIErrorName and NiIErrorText give for it. "*** ERROR
  // ***" marks a lookup that missed, and a code can have a name without a text, as 0 and
  // NIENO_ANSWER show.
  struct Row {
    NI_RC rc;
    const char* name;
    const char* text;
  } rows[] = {
      {0, "ORV_O_K", "*** ERROR ***"},
      {NIEINTERN, "NIEINTERN", "internal error"},
      {NIETIMEOUT, "NIETIMEOUT", "timeout occured"},
      {NIECONN_REFUSED, "NIECONN_REFUSED", "partner '%s' not reached"},
      {NIENO_ANSWER, "NIENO_ANSWER", "*** ERROR ***"},
      {NIECALL, "NIECALL", "Unexpected function call"},
      {-14, "*** ERROR ***", "*** ERROR ***"},
      {-25, "*** ERROR ***", "*** ERROR ***"},
      {NIEROUT_EXTERN, "NIEROUT_EXTERN", "*** ERROR ***"},
      {NIEROUT_QLT_FAILURE, "NIEROUT_QLT_FAILURE", "QLT processing failed:\n%s"},
      {-105, "*** ERROR ***", "*** ERROR ***"},
  };
  for (const Row& r : rows) {
    // A failing row prints its code, so the rows can be told apart.
    EXPECT_EQ(U8(NiIErrorName(r.rc)), r.name) << r.rc;
    EXPECT_EQ(U8(NiIErrorText(r.rc)), r.text) << r.rc;
  }
  // Codes the caller must handle share one text.
  for (NI_RC rc : {NIETOO_SMALL, NIEINVAL, NIEWAKEUP, NIEPING})
    EXPECT_EQ(NiIErrorText(rc), NiIErrorText(NIEINVAL)) << rc;
  // Each lookup that misses writes a trace line naming the function and the code.
  EXPECT_NE(Trace().find("NiIErrorText: unknown error -23"), std::string::npos);
  EXPECT_NE(Trace().find("NiIErrorName: unknown error -14"), std::string::npos);
}

// NiISiError: SI code x operation -> NI code, the message stored as the error
// text, and the function and system call named in the error information.
TEST_F(NiCodes, SocketErrorMapping) {
  NITAB_ENTRY* rec = nullptr;
  ASSERT_EQ(NiICreateHandle(&rec, 0), 0);
  rec->con.addr = nitest::Loopback();
  rec->con.port = htons(4711);
  // Socket 9 is an IPv4 stream. ip is a copy of it, and local is the same socket number as a
  // Unix-domain socket.
  rec->con.mSocket = {9, SI_AF_INET, SI_SOCK_STREAM, 0};
  SI_SOCK ip = rec->con.mSocket;
  SI_SOCK local = {9, SI_AF_UNIX, SI_SOCK_STREAM, 0};
  const uint8_t peer4[4] = {10, 1, 2, 3};
  char path[SI_ADDR_MAX] = "/tmp/.orvstream80";
  uint16_t port80 = htons(80);
  // One SI code with its operation, socket and address, the NI code expected, and the error,
  // detail and system-call fields. An SI code can map differently per operation: SI_ETIMEOUT is
  // NIETIMEOUT on recv but NIECONN_REFUSED on connect. SI_EADDR_NAVAIL on bind is NIEMYHOST_VERIFY
  // for an IP socket but NIESERV_USED for a Unix one.
  struct Row {
    SI_RC si;
    uint16_t op;
    const SI_SOCK* sock;
    const void* addr;
    NI_RC expect;
    const char* message;
    const char* func;
    const char* syscall;
  } rows[] = {
      {SI_EINVAL, SI_OP_SEND, &ip, nullptr, NIEINVAL, NI_TEXT_CALLER, "Caller", "send"},
      {SI_EINVAL_SOCK, SI_OP_RECV, &ip, nullptr, NIEINVAL, NI_TEXT_CALLER, "Caller", "recv"},
      {SI_EINVAL_FAMI, SI_OP_BIND, &ip, nullptr, NIEINTERN, "internal error", "Caller", "bind"},
      {SI_EINVAL_OPT, SI_OP_SETSOCKOPT, &ip, nullptr, NIEINTERN, "internal error", "Caller", "setsockopt"},
      {SI_ECONN_REFUSE, SI_OP_CONNECT, &ip, peer4, NIECONN_REFUSED,
       "partner '127.0.0.1:4711' not reached", "NiPConnect", "connect"},
      {SI_EADDR_NAVAIL, SI_OP_CONNECT2, &ip, nullptr, NIECONN_REFUSED,
       "partner '127.0.0.1:4711' not reached", "NiPConnect", "connect"},
      {SI_ECONN_REFUSE, SI_OP_PEEKPENDCONN, &ip, nullptr, NIECONN_REFUSED,
       "partner '127.0.0.1:4711' not reached", "NiPConnect2", "connect"},
      {SI_EADDR_NAVAIL, SI_OP_BIND, &ip, peer4, NIEMYHOST_VERIFY,
       "verify own hostname '10.1.2.3:80' failed", "Caller", "bind"},
      {SI_EADDR_NAVAIL, SI_OP_BIND, &local, path, NIESERV_USED,
       "service '/tmp/.orvstream80' in use", "Caller", "bind"},
      {SI_EPORT_INUSE, SI_OP_BIND, &ip, peer4, NIESERV_USED, "service '10.1.2.3:80' in use", "Caller", "bind"},
      {SI_EPORT_INUSE, SI_OP_CONNECT, &ip, peer4, NIESERV_USED, "service '0' in use", "Caller", "connect"},
      {SI_ECONN_BROKEN, SI_OP_RECV, &ip, nullptr, NIECONN_BROKEN,
       "connection to partner '127.0.0.1:4711' broken", "Caller", "recv"},
      {SI_ETIMEOUT, SI_OP_RECV, &ip, nullptr, NIETIMEOUT, "timeout occured", "Caller", "recv"},
      {SI_ETIMEOUT, SI_OP_CONNECT, &ip, nullptr, NIECONN_REFUSED,
       "partner '127.0.0.1:4711' not reached", "Caller", "connect"},
      {SI_EMFILE, SI_OP_SOCKET, &ip, nullptr, NIEINVAL, NI_TEXT_CALLER, "Caller", "WSASocket, socket"},
      {SI_ESYSCALL, SI_OP_SEND, &ip, nullptr, NIEINTERN, "internal error", "Caller", "send"},
      {SI_EINTR, SI_OP_RECV, &ip, nullptr, NIEINTERN, "internal error", "Caller", "recv"},
      {SI_EMEMORY, SI_OP_SENDV, &ip, nullptr, NIEINTERN, "internal error", "Caller", "WSASend"},
      {9, SI_OP_SEND, &ip, nullptr, NIEINTERN, "internal error", "Caller", "send"},
      {SI_ECONN_BROKEN, 99, &ip, nullptr, NIECONN_BROKEN,
       "connection to partner '127.0.0.1:4711' broken", "Caller", "???"},
  };
  for (const Row& r : rows) {
    ErrClear();
    // 111 is passed as the errno. The address and port80 feed the bind and port-in-use messages,
    // and the caller name, file and line go to the error information.
    NI_RC rc = NiISiError(r.si, r.op, rec, r.sock, 111, nullptr, r.addr, &port80, u"Caller",
                          u"nitest.cpp", 42, 1);
    SCOPED_TRACE(std::to_string(r.si) + " op " + std::to_string(r.op));
    EXPECT_EQ(rc, r.expect);
    EXPECT_EQ(ErrField(ERR_FLD_ERROR), nitest::WithLoopName(r.message));
    // The refused-connect rows expect NiPConnect or NiPConnect2 here in place of the caller passed
    // in.
    EXPECT_EQ(ErrField(ERR_FLD_DETAIL), r.func);
    EXPECT_EQ(ErrField(ERR_FLD_SYSCALL), r.syscall);
    EXPECT_EQ(ErrField(ERR_FLD_RC), std::to_string(r.expect));
    EXPECT_EQ(ErrField(ERR_FLD_COMPONENT), "NI (network interface)");
    EXPECT_EQ(ErrField(ERR_FLD_VERSION), "38");
    // The errno field echoes the 111 given to the call, in every row.
    EXPECT_EQ(ErrField(ERR_FLD_ERRNO), "111");
  }
  NiICloseHandle(rec, 0, 0);
}

TEST_F(NiCodes, TraceLinesAndTheMaskBitsThatSilenceThem) {
  NITAB_ENTRY* rec = nullptr;
  ASSERT_EQ(NiICreateHandle(&rec, 0), 0);
  rec->con.addr = nitest::Loopback();
  rec->con.port = htons(4711);
  rec->con.mSocket = {9, SI_AF_INET, SI_SOCK_STREAM, 0};
  // Errno 104 and the extra text "more" appear in the trace line, which also lists the handle,
  // socket, family, type and peer.
  NiISiError(SI_ECONN_BROKEN, SI_OP_RECV, rec, &rec->con.mSocket, 104, u"more", nullptr, nullptr,
             u"NiIRead", u"niio.cpp", 7, 1);
  std::string t = Trace();
  EXPECT_NE(t.find("NiIRead: SiRecv failed for hdl " + std::to_string(rec->hdl) +
                   " / sock 9\n    (SI_ECONN_BROKEN/104; I4; ST; 127.0.0.1:4711; more)"),
            std::string::npos)
      << t;
  // Without a record or socket, the line carries only the function, the failed SI call and the
  // code with its errno.
  NiISiError(SI_ETIMEOUT, SI_OP_SELECT, nullptr, nullptr, 0, nullptr, nullptr, nullptr, u"NiX",
             u"nitest.cpp", 8, 1);
  EXPECT_NE(Trace().find("NiX: SiSelect failed (SI_ETIMEOUT/0)"), std::string::npos);

  // Receive failures with mask bit 50 off: the error information is set with
  // the trace flag 0 and no line is written.
  NiISetTraceMask(NiITraceMask() & ~(1ull << 50));
  // The trace length before the call, to show afterwards that nothing was appended.
  size_t before = Trace().size();
  ErrClear();
  EXPECT_EQ(NiISiError(SI_ECONN_BROKEN, SI_OP_RECV, rec, &rec->con.mSocket, 104, nullptr, nullptr,
                       nullptr, u"NiIRead", u"niio.cpp", 9, 1),
            NIECONN_BROKEN);
  // The error information is still set, although no line was written.
  EXPECT_TRUE(ErrIsSet());
  EXPECT_EQ(Trace().size(), before);
  NiICloseHandle(rec, 0, 0);
}

}  // namespace

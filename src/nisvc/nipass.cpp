// Passing NI handles between processes over a buffered local connection:
// the sender's and the receiver's parts of the exchange (opcodes 8, 5, 6),
// the partner check, and the public calls NiBufSendHandle and
// NiBufGetSentHdl. The rest of the buffered layer is nibufhdl.cpp; the steps
// both share are declared in nibufhdl_int.h.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ni/nilayer.h"
#include "ni/nipub.h"
#include "nisvc/nibuf.h"
#include "nisvc/nibufhdl_int.h"
#include "os/osseam.h"
#include "text/u16.h"

using namespace nibuf;

// --- passing handles between processes ---------------------------------------------------------
//
// The sender S passes handle H over its connection C to the receiver R:
// S sends opcode 8 with the handle's attributes; R answers opcode 5 with its
// process id; S sends H's socket(s) over C; R makes a new handle of them and
// answers opcode 6; S marks a buffered H as passed. A handle only travels
// over a local connection to a process of the same user, on both sides.

namespace nibuf {

int64_t PeerUidOfSocket(const SI_SOCK* s) {
  struct ucred cred = {};
  socklen_t len = sizeof cred;
  if (OsSys()->getsockopt(s->socketNo, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      len != sizeof cred)
    return -1;
  return cred.uid;
}
NiBufPeerUidFn gPeerUid = PeerUidOfSocket;

// Only a local connection to a process of our own user may pass or take a handle.
NI_RC CheckPartner(NITAB_ENTRY* rec, const ORV_UTF16* who) {
  const SI_SOCK* s = &rec->con.mSocket;
  if (s->family != SI_AF_UNIX) {
    const ORV_UTF16* fam = SiFamilyName(s);
    const ORV_UTF16* type = SiSockTypeName(s);
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: got nonlocal hdl %d (%s; %s)", who, rec->hdl,
              fam ? fam : u"-", type ? type : u"-");
    DPTRC_ERR(TrcFileDefault, u"%s: got nonlocal hdl %d (%s; %s)\n", who, rec->hdl,
              fam ? fam : u"-", type ? type : u"-");
    return NIEINVAL;
  }
  int64_t uid = gPeerUid(s);
  int64_t own = static_cast<int64_t>(geteuid());
  if (uid != own) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: partner of hdl %d runs as another user (%d<>%d)", who,
              rec->hdl, static_cast<int>(uid), static_cast<int>(own));
    DPTRC_ERR(TrcFileDefault, u"%s: partner of hdl %d runs as another user (%d<>%d)\n", who,
              rec->hdl, static_cast<int>(uid), static_cast<int>(own));
    return NIEINVAL;
  }
  return 0;
}

// Handshake on or off: while one runs, all I/O of the handle is messages,
// control messages are always read, and queued user messages wait.
NI_RC SetHS(NITAB_ENTRY* rec, NiBufExt* x, bool on) {
  static const ORV_UTF16 kWho[] = u"NiBufISetHS";
  if (!on && x->handshake == 0) {
    NI_ERRSET(NIEINTERN, nullptr, u"%s: invalid status for hdl %d", kWho, rec->hdl);
    return NIEINTERN;
  }
  if (x->handshake == (on ? 0 : 1)) {
    if (x->pWrite) {
      NI_RC rc = WritePending(rec, x, 0);
      if (rc == NIETIMEOUT)
        DPTRC_WARN(TrcFileDefault, u"%s: ready could not be freed (hdl %d)\n", kWho, rec->hdl);
      else if (rc != 0)
        return rc;
    }
    if (x->pIn && x->pIn->len)
      DPTRC_WARN(TrcFileDefault, u"%s: hdl %d in fragment read\n", kWho, rec->hdl);
  }
  NI_RC rc = 0;
  if (on) {
    if (++x->handshake == 1) SelUpdate(rec, x);
  } else if (--x->handshake == 0) {
    SelUpdate(rec, x);
    if (x->mpOutQueue) {
      rc = EmptyOutQueue(rec, x, 0);
      if (rc == NIETIMEOUT) rc = 0;
    }
  }
  DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"handshake for hdl %d = %d\n", rec->hdl,
        static_cast<int>(x->handshake));
  return rc;
}

// Runs the handshake until it ends (0) or a call fails.
NI_RC FinishHandshake(NITAB_ENTRY* rec, NiBufExt* x, int32_t timeout) {
  int64_t start = Begin(timeout);
  while (x->handshake) {
    NI_RC rc = x->pWrite ? WritePending(rec, x, Left(timeout, start)) : In(rec, x, Left(timeout, start));
    if (rc == NIEPING)
      DPTRC_WARN(TrcFileDefault, u"%s: PONG received during handshake\n", u"NiBufIFinishHandshake");
    if (rc != 0) return rc;
    if (x->pRead && x->handshake) return NIETIMEOUT;  // a message waits for the reader first
  }
  return 0;
}

// Ends the sender's part of a passing.
void EndSending(NITAB_ENTRY* rec, NiBufExt* x) {
  x->pPassHdl = nullptr;
  SetStatus(rec, x, NIBUF_OK);
  if (x->handshake) SetHS(rec, x, false);
}

void EndAccepting(NITAB_ENTRY* rec, NiBufExt* x) {
  free(x->mpPassHdlData);
  x->mpPassHdlData = nullptr;
  SetStatus(rec, x, NIBUF_OK);
  if (x->handshake) SetHS(rec, x, false);
}

NI_RC SendSocket(NITAB_ENTRY* rec, NiBufExt* x, SI_SOCK* sock, uint32_t pid) {
  static const ORV_UTF16 kWho[] = u"NiBufISendSocket";
  SI_RC si = SiSendSocket(&rec->con.mSocket, sock, &pid);
  if (si == SI_OK) return 0;
  EndSending(rec, x);
  NI_ERRSET(NIEINTERN, nullptr, u"%s: SiSendSocket failed (sirc=%d) for sock %d over hdl %d", kWho, si,
            sock->socketNo, rec->hdl);
  DPTRC_ERR(TrcFileDefault, u"%s: SiSendSocket failed (sirc=%d) for sock %d over hdl %d\n", kWho,
            si, sock->socketNo, rec->hdl);
  return NIEINTERN;
}

NI_RC PassOpcode(NITAB_ENTRY* rec, NiBufExt* x, uint8_t opcode, const uint8_t* data, int dataLen) {
  static const ORV_UTF16 kWho[] = u"NiBufIProcMsg";
  if (opcode == 8) {
    if (x->status != NIBUF_OK || x->mpPassHdlData || x->pPassHdl || dataLen != 6) {
      NI_ERRSET(NIEINTERN, nullptr, u"%s: invalid internal state (hdl %d;%d;%p;%p;%d)", kWho,
                rec->hdl, static_cast<int>(x->status), static_cast<void*>(x->mpPassHdlData),
                static_cast<void*>(x->pPassHdl), dataLen);
      DPTRC_ERR(TrcFileDefault, u"%s: invalid internal state (hdl %d;%d;%p;%p;%d)\n", kWho,
                rec->hdl, static_cast<int>(x->status), static_cast<void*>(x->mpPassHdlData),
                static_cast<void*>(x->pPassHdl), dataLen);
      return NIEINTERN;
    }
    NI_RC rc = CheckPartner(rec, kWho);
    if (rc != 0) {
      // Refused: the sender hears why; this connection stays as it was.
      SendErr(rec, x, 0, rc);
      return NIEOPCODE;
    }
    uint32_t pid = static_cast<uint32_t>(getpid());
    rc = SendMsg(rec, x, 0, 5, &pid, 4);
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiBufISendMsg fauled (rc=%d)\n", kWho, rc);
      return rc;
    }
    x->mpPassHdlData = static_cast<uint8_t*>(malloc(6));
    if (!x->mpPassHdlData) {
      NI_ERRSET(NIEINTERN, nullptr, u"%s: malloc failed for %d bytes (hdl %d)", kWho, 6, rec->hdl);
      return NIEINTERN;
    }
    memcpy(x->mpPassHdlData, data, 6);
    NiIDropPassRecords(rec, 0);  // what an earlier passing sent came before this request
    SetStatus(rec, x, NIBUF_ACCEPTING);
    SetHS(rec, x, true);
    return NIEOPCODE;
  }
  if (opcode == 5) {
    if (x->status != NIBUF_SENDING || !x->pPassHdl || dataLen < 4) {
      NI_ERRSET(NIEINTERN, nullptr, u"%s: invalid internal state (hdl %d;%d;%p;%d<%d)", kWho,
                rec->hdl, static_cast<int>(x->status), static_cast<void*>(x->pPassHdl), dataLen, 4);
      DPTRC_ERR(TrcFileDefault, u"%s: invalid internal state (hdl %d;%d;%p;%d<%d)\n", kWho,
                rec->hdl, static_cast<int>(x->status), static_cast<void*>(x->pPassHdl), dataLen, 4);
      return NIEINTERN;
    }
    uint32_t pid;
    memcpy(&pid, data, 4);
    NITAB_ENTRY* h = x->pPassHdl;
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: sending hdl %d over hdl %d to pid %d\n", kWho,
          h->hdl, rec->hdl, static_cast<int>(pid));
    // The sockets travel outside the message framing: nothing may be half written.
    if (x->pWrite && (WritePending(rec, x, 5000) != 0 || x->pWrite)) {
      EndSending(rec, x);
      NI_ERRSET(NIEINTERN, nullptr, u"%s: pending data in out-queue of hdl %d", kWho, rec->hdl);
      return NIEINTERN;
    }
    SI_SOCK* socks[2] = {nullptr, nullptr};
    if (h->mType == NI_LISTEN) {
      if (h->lis.mIPSocket.socketNo != NI_INVALID_SOCK) socks[0] = &h->lis.mIPSocket;
      if (h->lis.mUDSocket.socketNo != NI_INVALID_SOCK) socks[1] = &h->lis.mUDSocket;
    } else {
      socks[0] = &h->con.mSocket;
    }
    for (SI_SOCK* sock : socks) {
      if (!sock) continue;
      NI_RC rc = SendSocket(rec, x, sock, pid);
      if (rc != 0) return rc;
    }
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: sent hdl %d successfully\n", kWho, h->hdl);
    return NIEOPCODE;
  }
  // opcode 6: the receiver took the handle over.
  if (x->status != NIBUF_SENDING || !x->pPassHdl) {
    NI_ERRSET(NIEINTERN, nullptr, u"%s: invalid internal state (hdl %d;%d;%p)", kWho, rec->hdl,
              static_cast<int>(x->status), static_cast<void*>(x->pPassHdl));
    DPTRC_ERR(TrcFileDefault, u"%s: invalid internal state (hdl %d;%d;%p)\n", kWho, rec->hdl,
              static_cast<int>(x->status), static_cast<void*>(x->pPassHdl));
    return NIEINTERN;
  }
  NITAB_ENTRY* h = x->pPassHdl;
  if (NiBufExt* hx = static_cast<NiBufExt*>(h->bufExt)) {
    NI_ERRSET(NIEPASSED, nullptr, u"%s:  passed by hdl %d", kWho, rec->hdl);
    SetError(h, hx, NIEPASSED);
  }
  EndSending(rec, x);
  return NIEOPCODE;
}

// The sender sends the records of its sockets once it has our answer to its
// request, whatever follows: a taking over that ends before they all came
// leaves the rest to the reads of the connection, which drop them where a
// message would begin. A request that named no valid count is sent at most
// two.
static void LeaveRecords(NITAB_ENTRY* rec, const uint8_t* d, int received) {
  int sent = d && (d[5] == 1 || d[5] == 2) ? d[5] : 2;
  NiIDropPassRecords(rec, static_cast<uint8_t>(sent > received ? sent - received : 0));
}

// Waits up to timeout ms until a record of a passed socket can lie whole at
// the front of the connection's stream, taking nothing: 0 when a record's
// length of bytes lies there. A record comes whole, so fewer bytes are none
// (the sender gave up its passing and sent its next message): NIEINTERN,
// and they stay for the reads. NIETIMEOUT when nothing came (untraced);
// else the wait's or the peek's code. Bytes NI received ahead came before
// anything of the passing: with them the wait is on the socket itself.
static NI_RC AwaitRecord(NITAB_ENTRY* rec, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiBufIAcceptSentHdl";
  SI_SOCK* sock = &rec->con.mSocket;
  const int64_t start = Begin(timeout);
  for (;;) {
    NI_RC rc = 0;
    if (!NiIInAhead(rec)) {
      rc = NiIPeek(rec, 1, Left(timeout, start));
    } else {
      SI_RC waited = SiPeek(sock, SI_PEEK_READ, Left(timeout, start));
      if (waited == SI_ETIMEOUT)
        rc = NIETIMEOUT;
      else if (waited != SI_OK)
        rc = NI_SIERR(waited, SI_OP_PEEK, rec, sock, static_cast<int>(sock->lastError), nullptr,
                      nullptr, nullptr, kWho, 1);
    }
    if (rc == NIETIMEOUT) return rc;
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiIPeek failed (rc=%d)\n", kWho, rc);
      return rc;
    }
    uint8_t head[SI_PASS_RECORD_LEN];
    uint32_t n = 0;
    SI_RC si = SiRecv(sock, head, sizeof head, SI_MSG_PEEK | SI_MSG_DONTWAIT, &n);
    if (si == SI_OK && n == sizeof head) return 0;
    if (si == SI_OK) {
      NI_ERRSET(NIEINTERN, nullptr, u"%s: %d bytes on hdl %d, fewer than a socket's record (%d), left to the reads",
                kWho, static_cast<int>(n), rec->hdl, SI_PASS_RECORD_LEN);
      DPTRC_ERR(TrcFileDefault, u"%s: %d bytes on hdl %d, fewer than a socket's record (%d), left to the reads\n",
                kWho, static_cast<int>(n), rec->hdl, SI_PASS_RECORD_LEN);
      return NIEINTERN;
    }
    if (si != SI_ETIMEOUT)
      return NI_SIERR(si, SI_OP_RECV, rec, sock, static_cast<int>(sock->lastError), nullptr, nullptr,
                      nullptr, kWho, 1);
    // Readable, yet nothing on the socket: waits again for the time left.
    if (Left(timeout, start) == 0) return NIETIMEOUT;
  }
}

// The receiver's part: a new handle of the sockets that came over the
// connection. NIEACCEPT when it is there; NIETIMEOUT while the first socket
// has not arrived: the passing goes on, so that a reader polling with a short
// time limit does not end a passing whose socket is still on its way. Any
// other failure of the wait is returned, and NiBufIIn sends it back; the
// records still to come are left to be dropped (LeaveRecords). A record is
// taken only once it lies whole on the stream (AwaitRecord): no read waits
// for one past its time-out, and bytes fewer than a record stay for the reads.
NI_RC AcceptSentHdl(NITAB_ENTRY* rec, NiBufExt* x, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiBufIAcceptSentHdl";
  const uint8_t* d = x->mpPassHdlData;
  int received = 0;
  auto leave = [&](NI_RC code) {
    LeaveRecords(rec, d, received);
    return code;
  };
  if (x->mpAcceptedHdl) {
    NI_ERRSET(NIEINTERN, nullptr, u"%s: mpAcceptedHdl != NULL for hdl %d", kWho, rec->hdl);
    return leave(NIEINTERN);
  }
  if (!d) {
    NI_ERRSET(NIEINTERN, nullptr, u"%s: mpPassHdlData = NULL for hdl %d", kWho, rec->hdl);
    return leave(NIEINTERN);
  }
  if (d[5] != 1 && d[5] != 2) {
    NI_ERRSET(NIEINTERN, nullptr, u"%s: noOfSockets = %d for hdl %d", kWho, static_cast<int>(d[5]), rec->hdl);
    return leave(NIEINTERN);
  }
  NI_RC rc = AwaitRecord(rec, timeout);
  if (rc == NIETIMEOUT) {
    DPTRC(TrcFileDefault, 2, u"%s: no socket yet on hdl %d, the passing goes on\n", kWho, rec->hdl);
    return NIETIMEOUT;
  }
  if (rc != 0) return leave(rc);
  bool listen = d[1] == NI_LISTEN;
  NITAB_ENTRY* n = nullptr;
  rc = NiICreateHandle(&n, listen ? 1 : 2);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiICreateHandle failed (rc=%d)\n", kWho, rc);
    return leave(rc);
  }
  auto fail = [&](NI_RC code) {
    NiICloseHandle(n, 0, 0);
    return leave(code);
  };
  for (int i = 0; i < d[5]; ++i) {
    if (i > 0 && (rc = AwaitRecord(rec, timeout)) != 0) {
      if (rc == NIETIMEOUT) DPTRC_ERR(TrcFileDefault, u"%s: NiIPeek failed (rc=%d)\n", kWho, rc);
      return fail(rc == NIETIMEOUT ? NIEINTERN : rc);
    }
    SI_SOCK got = {NI_INVALID_SOCK, 0, 0, 0};
    SI_RC si = SiRecvSocket(&rec->con.mSocket, &got);
    if (si != SI_OK) {
      // Only a record taken whole and found wanting (no valid descriptor in
      // it, at the descriptor limit too) is off the stream.
      if (si == SI_EINTERN && rec->con.mSocket.lastError == SI_ERR_INTERN) ++received;
      return fail(NI_SIERR(si, SI_OP_RECVSOCKET, rec, &rec->con.mSocket,
                           static_cast<int>(rec->con.mSocket.lastError), nullptr, nullptr, nullptr,
                           kWho, 1));
    }
    ++received;
    if (!listen) n->con.mSocket = got;
    else if (got.family == SI_AF_UNIX) n->lis.mUDSocket = got;
    else n->lis.mIPSocket = got;
  }
  rc = NiIBlockMode(n, d[4], 0);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiIBlockMode failed (rc=%d)\n", kWho, rc);
    return fail(rc);
  }
  NiISetState(n, d[1], kWho);
  if (!listen) {
    if (n->con.mSocket.family != SI_AF_UNIX) {
      rc = NiIGetPeerName(n, &n->con.mSocket, &n->con.addr, &n->con.port, nullptr, 1);
      if (rc != 0) {
        DPTRC_ERR(TrcFileDefault, u"%s: NiIGetPeerName failed (rc=%d)\n", kWho, rc);
        return fail(rc);
      }
    }
    if (d[3]) {
      rc = NiBufIHdlInit(n);
      if (rc != 0) {
        DPTRC_ERR(TrcFileDefault, u"%s: NiBufIHdlInit failed (rc=%d)\n", kWho, rc);
        return fail(rc);
      }
      static_cast<NiBufExt*>(n->bufExt)->talkMode = d[2] <= NI_ROUT_IO ? d[2] : static_cast<uint8_t>(NI_MESG_IO);
    }
    DPTRC(TrcFileDefault, 2, u"%s: hdl %d accepted hdl %d\n", kWho, rec->hdl, n->hdl);
  } else {
    if (d[3]) n->lis.acceptHook = NiBufIHdlInit;
    DPTRC(TrcFileDefault, 2, u"%s: hdl %d accepted hdl %d%s\n", kWho, rec->hdl, n->hdl,
           n->lis.mUDSocket.socketNo != NI_INVALID_SOCK ? u" (inc. UDS)" : u"");
  }
  free(x->mpPassHdlData);
  x->mpPassHdlData = nullptr;
  if (!x->pRead) x->pRead = kMarker;
  x->mpAcceptedHdl = n;
  if (SelUpdate(rec, x) != 0) {
    x->mpAcceptedHdl = nullptr;
    if (x->pRead == kMarker) x->pRead = nullptr;
    return fail(NIEINTERN);
  }
  rc = SendMsg(rec, x, 0, 6, nullptr, 0);
  SetHS(rec, x, false);
  SetStatus(rec, x, NIBUF_OK);
  return rc != 0 ? rc : NIEACCEPT;
}

}  // namespace nibuf

void NiBufISetPeerUidFn(NiBufPeerUidFn fn) { gPeerUid = fn ? fn : PeerUidOfSocket; }

NI_RC NiBufSendHandle(NI_HDL hdl, NI_HDL hdlToPass, int32_t timeout, uint8_t attrFlag) {
  static const ORV_UTF16 kWho[] = u"NiBufSendHandle";
  NITAB_ENTRY* h = NiIRecord(hdlToPass);
  if (!h || h->mType < 16) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: invalid hdl %d", kWho, hdlToPass);
    DPTRC_WARN(TrcFileDefault, u"%s: invalid hdl %d\n", kWho, hdlToPass);
    return NIEINVAL;
  }
  NiBufExt* x = nullptr;
  NITAB_ENTRY* rec = BufHdl(kWho, hdl, &x);
  if (!rec) return NIEINVAL;
  NI_RC rc = CheckPartner(rec, kWho);
  if (rc != 0) return rc;
  if ((rc = CheckError(rec, x)) != 0) return rc;
  if (x->pWrite) {
    rc = WritePending(rec, x, timeout);
    if (rc == NIETIMEOUT) {
      DPTRC(TrcFileDefault, 2, u"%s: pending data in out-queue\n", kWho);
    } else if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiBufISendReadyQueue failed (rc=%d)\n", kWho, rc);
      return rc;
    }
  }
  if (x->pIn && x->pIn->len) DPTRC_WARN(TrcFileDefault, u"%s: pending data in in-queue\n", kWho);
  if (x->pPassHdl || x->status != NIBUF_OK) {
    rc = FinishHandshake(rec, x, timeout);
    if (rc != 0) return rc;
  }
  x->pPassHdl = h;
  DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: starting transfer of hdl %d over hdl %d\n", kWho,
        hdlToPass, hdl);
  bool listen = h->mType == NI_LISTEN;
  uint8_t d[6] = {0, h->mType, NI_MESG_IO, 1, 0, 1};
  if (attrFlag == 1) {
    NiBufExt* hx = static_cast<NiBufExt*>(h->bufExt);
    d[2] = hx ? hx->talkMode : static_cast<uint8_t>(NI_MESG_IO);
    d[3] = listen ? h->lis.acceptHook != nullptr : hx != nullptr;
    d[4] = h->blockMode;
  }
  if (listen && h->lis.mIPSocket.socketNo != NI_INVALID_SOCK &&
      h->lis.mUDSocket.socketNo != NI_INVALID_SOCK)
    d[5] = 2;
  SetStatus(rec, x, NIBUF_SENDING);
  SetHS(rec, x, true);
  rc = SendMsg(rec, x, timeout, 8, d, 6);
  if (rc != 0) {
    EndSending(rec, x);
    return rc;
  }
  rc = FinishHandshake(rec, x, timeout);
  if (rc == 0) return 0;
  if (rc == NIEPING) {
    if (!x->pRead) x->pRead = kMarker;
    return NIETIMEOUT;
  }
  if (rc == NIEACCEPT || rc == NIETIMEOUT) return NIETIMEOUT;  // goes on in the background
  // The receiver refused or the exchange failed: the passing is over.
  EndSending(rec, x);
  return rc;
}

NI_RC NiBufGetSentHdl(NI_HDL hdl, int32_t timeout, NI_HDL* pOutHandle) {
  static const ORV_UTF16 kWho[] = u"NiBufGetSentHdl";
  NiBufExt* x = nullptr;
  NITAB_ENTRY* rec = BufHdl(kWho, hdl, &x);
  if (!rec) return NIEINVAL;
  if (!pOutHandle) return BadParam(kWho, u"pOutHandle == NULL");
  NI_RC rc = CheckError(rec, x);
  if (rc != 0) return rc;
  if (x->pRead == kMarker && !x->mpAcceptedHdl) {
    x->pRead = nullptr;
    SelUpdate(rec, x);
    return NIEPING;
  }
  if (!x->pRead) return NIETIMEOUT;
  if (!x->mpAcceptedHdl) {
    rc = FinishHandshake(rec, x, timeout);
    if (rc != 0 && rc != NIEACCEPT) return rc;
    if (!x->mpAcceptedHdl) return NIETIMEOUT;
  }
  *pOutHandle = x->mpAcceptedHdl->hdl;
  x->mpAcceptedHdl = nullptr;
  if (x->pRead == kMarker) x->pRead = nullptr;
  return SelUpdate(rec, x) != 0 ? NIEINTERN : 0;
}

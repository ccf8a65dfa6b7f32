// NI message framing and keep-alive: one message at a time on a handle, a
// 4-byte big-endian length before each body, resumed across calls when a
// time-out interrupts a message half way; raw bytes on request; waits for
// readability and writability; the pending lengths; NI_PING and NI_PONG.
//
// A write gathers the unsent header bytes and the body into one send; a read
// fills the caller's buffer straight from the socket. A time-out leaves the
// message's state in the record and the next call continues it.
#include <arpa/inet.h>
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "ni/niint.h"
#include "text/u16.h"

const char NI_PING[8] = "NI_PING";
const char NI_PONG[8] = "NI_PONG";

namespace ni {

int Rand() {
  // One process-wide generator for the test modes (0..32767).
  static std::atomic<uint32_t> state{static_cast<uint32_t>(getpid()) * 2654435761u + 12345u};
  uint32_t s = state.load(std::memory_order_relaxed), n;
  do n = s * 1103515245u + 12345u;
  while (!state.compare_exchange_weak(s, n, std::memory_order_relaxed));
  return static_cast<int>((n >> 16) & 0x7FFF);
}

}  // namespace ni

using ni::G;

namespace {

// A record in NI_CONN_WAIT finishes its connect before any I/O.
NI_RC finishConnect(NITAB_ENTRY* rec, int32_t timeout) {
  if (rec->mType != NI_CONN_WAIT) return 0;
  NI_RC rc = NiICheckPendConnection(rec, timeout, 1);
  return rc == NIESERV_USED ? NIECONN_REFUSED : rc;
}

// The fragmentation test: cuts the amount of one pass, or (false) asks for a
// time-out.
bool fragment(const ORV_UTF16* who, int32_t timeout, uint32_t* hdrAmt, uint32_t* bodyAmt) {
  uint32_t f = NiIParams()->fragTest;
  if (f == 0 || timeout < 0 || (ni::Rand() & 1) == 0) return true;
  uint32_t r = static_cast<uint32_t>(ni::Rand()) % (f + 1);
  uint32_t oldHdr = *hdrAmt, oldBody = *bodyAmt;
  if (r == 0) {
    DPTRC(TrcFileDefault, 2, u"%s: return NIETIMEOUT due to fragmentation test\n", who);
    return false;
  }
  if (r >= *hdrAmt) {
    if (*bodyAmt > r - *hdrAmt) *bodyAmt = r - *hdrAmt;
  } else {
    *hdrAmt = r;
    *bodyAmt = 0;
  }
  DPTRC(TrcFileDefault, 3, u"%s: fragmentation %d-%d -> %d-%d (%d)\n", who,
        static_cast<int>(oldHdr), static_cast<int>(oldBody), static_cast<int>(*hdrAmt),
        static_cast<int>(*bodyAmt), static_cast<int>(r));
  return true;
}

// The queue test: true when this write is to stop as on a time-out.
bool queueBlocks(const ORV_UTF16* who, int32_t timeout) {
  NI_PARAMS* p = NiIParams();
  if (p->qtestProb == 0 || timeout < 0) return false;
  DPTRC(TrcFileDefault, 3, u"%s: qtest_count = %d, qtest_prop = %d, blocked_count = %d\n", who,
        p->qtestCount, p->qtestProb, static_cast<int>(G.qtestBlocked));
  if (G.qtestBlocked == 0) {
    int r = ni::Rand();
    if (r * 100 / 32767 < p->qtestProb / (p->qtestCount ? p->qtestCount : 1)) G.qtestBlocked = 1;
  }
  if (G.qtestBlocked >= 1 && G.qtestBlocked <= p->qtestCount) {
    ++G.qtestBlocked;
    DPTRC(TrcFileDefault, 2, u"%s: return NIETIMEOUT due to NIP_QTEST\n", who);
    return true;
  }
  if (G.qtestBlocked > p->qtestCount) G.qtestBlocked = 0;
  return false;
}

// Steps of the send size after the system had no buffer space.
uint32_t reducedTotal(uint32_t total) {
  for (uint32_t step : {4096u, 1024u, 512u, 128u, 32u})
    if (total > step) return step;
  return total;
}

bool mustWait(const NITAB_ENTRY* rec, bool wouldBlock, int32_t timeout) {
  return wouldBlock || (rec->blockMode == 1 && timeout >= 0);
}

}  // namespace

// --- writing ---------------------------------------------------------------------------

NI_RC NiIWrite(NITAB_ENTRY* rec, const void* data, int len, int32_t timeout, int mode, int* written) {
  static const ORV_UTF16 kWho[] = u"NiIWrite";
  *written = 0;
  NI_RC rc = finishConnect(rec, timeout);
  if (rc != 0) return rc;
  if (len < 0) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (len < 0)", kWho);
    DPTRC_ERR(TrcFileDefault, u"%s: parameter invalid (len < 0)\n", kWho);
    return NIEINVAL;
  }
  if (mode == NI_RAW_IO) {
    rec->hdrToSend = 0;
    rec->mPendDataLenToWrite = static_cast<uint32_t>(len);
  } else if (mode != NI_MESG_IO && mode != NI_ROUT_IO) {
    NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: invalid mode %d for hdl %d", kWho, mode, rec->hdl);
    DPTRC_ERR(TrcFileDefault, u"%s: invalid mode %d for hdl %d\n", kWho, mode, rec->hdl);
    return NIEINTERN;
  } else if (rec->hdrToSend == 0 && rec->mPendDataLenToWrite == 0) {
    rec->hdrToSend = 4;
    rec->mPendDataLenToWrite = static_cast<uint32_t>(len);
    uint32_t be = htonl(static_cast<uint32_t>(len));
    memcpy(rec->hdrOut, &be, 4);
  } else if (static_cast<uint32_t>(len) != rec->mPendDataLenToWrite) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: data not equal with pending data length (%d<>%d)", kWho,
              len, static_cast<int>(rec->mPendDataLenToWrite));
    DPTRC_ERR(TrcFileDefault, u"%s: dataLen <> mPendDataLenToWrite (hdl %d;%d<>%d;%d)\n", kWho,
              rec->hdl, len, static_cast<int>(rec->mPendDataLenToWrite), rec->hdrToSend);
    return NIEINVAL;
  }

  SI_SOCK* sock = &rec->con.mSocket;
  const uint8_t* body = static_cast<const uint8_t*>(data);
  int packets = 0;
  bool wouldBlock = false;
  bool timedOut = false;
  while (rec->hdrToSend > 0 || rec->mPendDataLenToWrite > 0) {
    uint32_t hdrAmt = rec->hdrToSend, bodyAmt = rec->mPendDataLenToWrite;
    if (!fragment(kWho, timeout, &hdrAmt, &bodyAmt) || queueBlocks(kWho, timeout)) {
      timedOut = true;
      break;
    }
    if (mustWait(rec, wouldBlock, timeout)) {
      rc = NiIPeek(rec, 2, timeout);
      if (rc == NIETIMEOUT) {
        timedOut = true;
        break;
      }
      if (rc != 0) return rc;
    }
    wouldBlock = false;
    SI_RC si;
    uint32_t n = 0;
    bool gathered;
    for (;;) {  // repeated with smaller amounts while the system has no buffer space
      gathered = hdrAmt > 0;
      if (gathered) {
        SI_IOVEC iov[2] = {{rec->hdrOut + (4 - rec->hdrToSend), hdrAmt},
                           {const_cast<uint8_t*>(body + *written), bodyAmt}};
        si = ni::Retry([&] { return SiSendV(sock, iov, bodyAmt ? 2 : 1, &n); });
      } else {
        si = ni::Retry([&] { return SiSend(sock, body + *written, bodyAmt, 0, &n); });
      }
      if (si != SI_EMEMORY) break;
      uint32_t total = hdrAmt + bodyAmt;
      ORV_UTF16 peer[64];
      if (NiAddrToStr(&rec->con.addr, peer, 64, 0) != 0) peer[0] = 0;
      DPTRC(TrcFileDefault, 0,
            u"%s: hdl %d %s failed (errno=%d; hdlLen=%d; dataLen=%d; %s; %s; %s:%d)\n", kWho,
            rec->hdl, SiSysCallName(gathered ? SI_OP_SENDV : SI_OP_SEND),
            static_cast<int>(sock->lastError), static_cast<int>(hdrAmt), static_cast<int>(bodyAmt),
            ni::FamCode(sock->family), ni::TypeCode(sock->type), peer,
            static_cast<int>(ntohs(rec->con.port)));
      if (total <= 32) {
        NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: MTU size reached (%d+%d<=%d;hdl %d)", kWho,
                  static_cast<int>(hdrAmt), static_cast<int>(bodyAmt), 32, rec->hdl);
        DPTRC_ERR(TrcFileDefault,
                  u"%s: MTU size reached (%d+%d<=%d) for hdl %d; flag connection as broken\n", kWho,
                  static_cast<int>(hdrAmt), static_cast<int>(bodyAmt), 32, rec->hdl);
        return NIECONN_BROKEN;
      }
      bodyAmt = reducedTotal(total) - hdrAmt;
      DPTRC(TrcFileDefault, 0, u"%s: reduce data length (hdlLen=%d; dataLen=%d)\n", kWho,
            static_cast<int>(hdrAmt), static_cast<int>(bodyAmt));
    }
    if (si == SI_ETIMEOUT) {
      if (rec->blockMode == 1)
        DPTRC_ERR(
            TrcFileDefault,
            u"%s: hdl %d %s got EAGAIN after select socket successfully; call operating system-supplier\n",
            kWho, rec->hdl, SiSysCallName(gathered ? SI_OP_SENDV : SI_OP_SEND));
      else
        DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d %s would block (errno=EAGAIN)\n",
              kWho, rec->hdl, SiSysCallName(gathered ? SI_OP_SENDV : SI_OP_SEND));
      if (timeout == 0) {
        timedOut = true;
        break;
      }
      wouldBlock = true;
      continue;
    }
    if (si != SI_OK) {
      rc = NI_SIERR(si, gathered ? SI_OP_SENDV : SI_OP_SEND, rec, sock, static_cast<int>(sock->lastError),
                    nullptr, nullptr, nullptr, kWho, 1);
      return rc == NIEINVAL ? NIEINTERN : rc;
    }
    ++packets;
    if (n > hdrAmt + bodyAmt) {
      NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: more data written as passed (hdl %d)", kWho, rec->hdl);
      DPTRC_ERR(TrcFileDefault, u"%s: more data written as passed (%d>%d;hdl %d)\n", kWho,
                static_cast<int>(n), static_cast<int>(hdrAmt + bodyAmt), rec->hdl);
      return NIEINTERN;
    }
    if (n >= rec->hdrToSend) {
      uint32_t sentBody = n - rec->hdrToSend;
      *written += static_cast<int>(sentBody);
      // Counted as it goes: a message resumed over several calls counts whole.
      rec->bytesSent += sentBody;
      rec->mPendDataLenToWrite -= sentBody;
      rec->hdrToSend = 0;
      if (rec->mPendDataLenToWrite > 0)
        DPTRC(TrcFileDefault, ni::HdlLevel3(rec),
              u"%s: hdl %d sent incomplete data (wrt=%d,pnd=%d,pac=%d)\n", kWho, rec->hdl, *written,
              static_cast<int>(rec->mPendDataLenToWrite), packets);
    } else {
      rec->hdrToSend = static_cast<uint8_t>(rec->hdrToSend - n);
      DPTRC(TrcFileDefault, ni::HdlLevel3(rec),
            u"%s: hdl %d sent incomplete hdr (wrt=%d,pnd=%d,pac=%d)\n", kWho, rec->hdl,
            static_cast<int>(4 - rec->hdrToSend), static_cast<int>(rec->hdrToSend), packets);
    }
  }
  if (timedOut) {
    if (rec->hdrToSend == 0)
      DPTRC(TrcFileDefault, ni::HdlLevel(rec),
            u"%s: hdl %d sent incomplete data (wrt=%d,pnd=%d,pac=%d,%s,%dms)\n", kWho, rec->hdl,
            *written, static_cast<int>(rec->mPendDataLenToWrite), packets, ni::ModeName(mode),
            timeout);
    else
      DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d sent incomplete hdr (wrt=%d,pnd=%d)\n",
            kWho, rec->hdl, 4 - rec->hdrToSend, static_cast<int>(rec->hdrToSend));
    return NIETIMEOUT;
  }
  ++rec->msgsSent;
  DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d sent data (wrt=%d,pac=%d,%s)\n", kWho,
        rec->hdl, *written, packets, ni::ModeName(mode));
  return 0;
}

// --- reading ---------------------------------------------------------------------------

NI_RC NiIRead(NITAB_ENTRY* rec, void* buffer, int len, int32_t timeout, int mode, int* read) {
  static const ORV_UTF16 kWho[] = u"NiIRead";
  *read = 0;
  NI_RC rc = finishConnect(rec, timeout);
  if (rc != 0) return rc;
  if (len < 0) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (len < 0)", kWho);
    DPTRC_ERR(TrcFileDefault, u"%s: parameter invalid (len < 0)\n", kWho);
    return NIEINVAL;
  }
  bool raw = mode == NI_RAW_IO;
  if (raw) {
    if (len == 0) {
      NI_ERRSET(NIETOO_SMALL, NI_TXT_CALLER, u"%s: buffer length 0", kWho);
      DPTRC_ERR(TrcFileDefault, u"%s: RAW_MODE read with buffer length 0 (hdl %d)\n", kWho,
                rec->hdl);
      return NIETOO_SMALL;
    }
    rec->hdrMissing = 0;
    rec->readLenToCome = 0;
  } else if (mode != NI_MESG_IO && mode != NI_ROUT_IO) {
    NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: invalid mode %d for hdl %d", kWho, mode, rec->hdl);
    DPTRC_ERR(TrcFileDefault, u"%s: invalid mode %d for hdl %d\n", kWho, mode, rec->hdl);
    return NIEINTERN;
  } else if (rec->hdrMissing == 0 && rec->readLenToCome == 0) {
    rec->hdrMissing = 4;
  } else if (rec->hdrMissing == 0 && len == 0) {
    return NIETOO_SMALL;
  }

  SI_SOCK* sock = &rec->con.mSocket;
  uint8_t* buf = static_cast<uint8_t*>(buffer);
  int packets = 0;
  int hdrPieces = 0;
  bool wouldBlock = false;
  for (;;) {
    uint32_t hdrAmt = rec->hdrMissing, bodyAmt = 0;
    if (hdrAmt == 0)
      bodyAmt = raw ? static_cast<uint32_t>(len - *read)
                    : std::min<uint32_t>(rec->readLenToCome, static_cast<uint32_t>(len - *read));
    if (!fragment(kWho, timeout, &hdrAmt, &bodyAmt)) break;
    if (mustWait(rec, wouldBlock, timeout)) {
      rc = NiIPeek(rec, 1, timeout);
      if (rc == NIETIMEOUT) break;
      if (rc != 0) return rc;
    }
    wouldBlock = false;
    bool inHeader = rec->hdrMissing > 0;
    uint8_t* dst = inHeader ? rec->hdrIn + (4 - rec->hdrMissing) : buf + *read;
    uint32_t want = inHeader ? hdrAmt : bodyAmt;
    uint32_t n = 0;
    SI_RC si = ni::Retry([&] { return SiRecv(sock, dst, want, 0, &n); });
    if (si == SI_OK && n == 0) {
      sock->lastError = 0;
      NI_SIERR(SI_ECONN_BROKEN, SI_OP_RECV, rec, sock, 0, nullptr, nullptr, nullptr, kWho, 0);
      *read = 0;
      return NIECONN_BROKEN;
    }
    if (si == SI_ETIMEOUT) {
      if (rec->blockMode == 1)
        DPTRC_ERR(
            TrcFileDefault,
            u"%s: hdl %d %s got EAGAIN after select socket successfully; call operating system-supplier\n",
            kWho, rec->hdl, SiSysCallName(SI_OP_RECV));
      else
        DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d %s would block (errno=EAGAIN)\n",
              kWho, rec->hdl, SiSysCallName(SI_OP_RECV));
      if (timeout == 0) break;
      wouldBlock = true;
      continue;
    }
    if (si != SI_OK) {
      if (sock->lastError == EFAULT)
        DPTRC_ERR(TrcFileDefault, u"%s: recv(%d,%p,%d,0) caused EFAULT\n", kWho, sock->socketNo,
                  static_cast<void*>(dst), static_cast<int>(want));
      rc = NI_SIERR(si, SI_OP_RECV, rec, sock, static_cast<int>(sock->lastError), nullptr, nullptr,
                    nullptr, kWho, 1);
      *read = -1;
      return rc == NIEINVAL ? NIEINTERN : rc;
    }
    ++packets;
    if (n > want) {
      NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: more data received as buffer length (%d>%d+%d)", kWho,
                static_cast<int>(n), *read, static_cast<int>(want));
      DPTRC_ERR(TrcFileDefault, u"%s: more data received as buffer length (%d>%d+%d;hdl %d)\n",
                kWho, static_cast<int>(n), *read, static_cast<int>(want), rec->hdl);
      return NIEINTERN;
    }
    bool complete = false;
    if (!inHeader) rec->bytesReceived += n;  // counted as it goes, as in writing
    if (raw) {
      *read += static_cast<int>(n);
      complete = true;
    } else if (inHeader) {
      ++hdrPieces;
      if (n < rec->hdrMissing) {
        rec->hdrMissing = static_cast<uint8_t>(rec->hdrMissing - n);
        DPTRC(TrcFileDefault, ni::HdlLevel3(rec),
              u"%s: hdl %d received incomplete hdr (rcd=%d,pnd=%d,pac=%d)\n", kWho, rec->hdl,
              4 - rec->hdrMissing, static_cast<int>(rec->hdrMissing), packets);
      } else {
        rec->hdrMissing = 0;
        uint32_t be;
        memcpy(&be, rec->hdrIn, 4);
        uint32_t msgLen = ntohl(be);
        if (hdrPieces > 1)
          DPTRC(TrcFileDefault, ni::HdlLevel3(rec),
                u"%s: hdl %d received fragmented hdr (rcd=%d,pac=%d,len=%d)\n", kWho, rec->hdl, 4,
                packets, static_cast<int>(msgLen));
        if (msgLen & 0x80000000u) {
          ORV_UTF16 peer[80];
          ni::AddrPortText(&rec->con.addr, rec->con.port, peer, 80);
          NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: invalid data (len=%d); probably RAW_IO", kWho,
                    static_cast<int>(msgLen));
          DPTRC_ERR(TrcFileDefault, u"%s: invalid data (len=%d;0x%x;mode=%d;hdl %d;peer=%s)\n",
                    kWho, static_cast<int>(msgLen), msgLen, mode, rec->hdl, peer);
          return NIEINTERN;
        }
        rec->readLenToCome = msgLen;
        if (len == 0 && msgLen > 0) return NIETOO_SMALL;
        // A message of length 0 is complete with its header: it is delivered
        // as an empty message, never taken for a closed connection.
        complete = msgLen == 0;
      }
    } else {
      *read += static_cast<int>(n);
      rec->readLenToCome -= n;
      if (rec->readLenToCome == 0) {
        complete = true;
      } else if (*read == len) {
        uint32_t total = static_cast<uint32_t>(*read) + rec->readLenToCome;
        DPTRC(TrcFileDefault, ni::HdlLevel3(rec),
              u"%s: hdl %d receive reached bufferLen (rcd=%d,pnd=%d,pac=%d)\n", kWho, rec->hdl,
              *read, static_cast<int>(rec->readLenToCome), packets);
        NI_ERRSET(NIETOO_SMALL, NI_TXT_CALLER, u"%s: hdl %d buffer too small (%d<%d)", kWho, rec->hdl,
                  len, static_cast<int>(total));
        return NIETOO_SMALL;
      } else {
        DPTRC(TrcFileDefault, ni::HdlLevel3(rec),
              u"%s: hdl %d received incomplete data (rcd=%d,pnd=%d,pac=%d)\n", kWho, rec->hdl,
              *read, static_cast<int>(rec->readLenToCome), packets);
      }
    }
    if (complete) {
      ++rec->msgsReceived;
      DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d received data (rcd=%d,pac=%d,%s)\n",
            kWho, rec->hdl, *read, packets, ni::ModeName(mode));
      return 0;
    }
    if (rec->con.singleRead == 1) break;
  }
  // Time-out: the message's state stays in the record for the next call.
  if (raw)
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: raw read for hdl %d timed out (%dms)\n", kWho,
          rec->hdl, timeout);
  else if (rec->hdrMissing == 0)
    DPTRC(TrcFileDefault, ni::HdlLevel(rec),
          u"%s: hdl %d received incomplete data (rcd=%d,pnd=%d,pac=%d,%s,%dms)\n", kWho, rec->hdl,
          *read, static_cast<int>(rec->readLenToCome), packets, ni::ModeName(mode), timeout);
  else if (rec->hdrMissing == 4)
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: read for hdl %d timed out (%dms)\n", kWho,
          rec->hdl, timeout);
  else
    DPTRC(TrcFileDefault, ni::HdlLevel(rec),
          u"%s: hdl %d received incomplete hdr (rcd=%d,pnd=%d)\n", kWho, rec->hdl,
          4 - rec->hdrMissing, static_cast<int>(rec->hdrMissing));
  return NIETIMEOUT;
}

// --- waiting and pending lengths ------------------------------------------------------------

NI_RC NiIPeek(NITAB_ENTRY* rec, int mode, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiIPeek";
  ORV_UTF16 letter = mode == 1 ? u'r' : u'w';
  ni::WaitWatch watch;
  watch.Start(timeout);
  SI_SOCK* sock = &rec->con.mSocket;
  SI_RC si = SiPeek(sock, mode == 1 ? SI_PEEK_READ : SI_PEEK_WRITE, timeout);
  watch.Check();
  if (si == SI_OK) {
    DPTRC(TrcFileDefault, ni::HdlLevel3(rec), u"%s: peek successful for hdl %d (%c)\n", kWho,
          rec->hdl, letter);
    return 0;
  }
  if (si == SI_ETIMEOUT) {
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: peek for hdl %d timed out (%c; %dms)\n", kWho,
          rec->hdl, letter, timeout);
    return NIETIMEOUT;
  }
  if (si == SI_EINVAL || si == SI_EINVAL_SOCK || si == SI_EINTERN) {
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: peek for hdl %d failed (%c; rc=%d)\n", kWho,
          rec->hdl, letter, si);
    return 0;
  }
  ORV_UTF16 detail[32];
  snprintfU16Prnt(detail, 32, u"%c; %d", letter, timeout);
  return NI_SIERR(si, SI_OP_PEEK, rec, sock, static_cast<int>(sock->lastError), detail, nullptr,
                  nullptr, kWho, 1);
}

uint32_t NiIGetPendLen(NITAB_ENTRY* rec, uint8_t forRead, uint8_t plainOnly) {
  if (auto peek = plainOnly ? nullptr : NiBufExtOp(rec, &NiBufExtFuncs::peek)) {
    uint32_t pending = 0;
    peek(rec, rec->bufExt, 0, &pending, forRead);
    return pending;
  }
  return forRead ? rec->readLenToCome : rec->mPendDataLenToWrite;
}

// --- keep-alive ---------------------------------------------------------------------------

NI_RC NiICheck(NITAB_ENTRY* rec, int32_t timeout, uint8_t ping, int* sent) {
  static const ORV_UTF16 kWho[] = u"NiICheck";
  const char* body = ping == 1 ? NI_PING : NI_PONG;
  int offset = sent && *sent > 0 ? *sent : 0;
  if (offset > 8) offset = 8;
  if (rec->bufExt) {
    NI_RC rc = NiBufIWriteUserMsg(rec, rec->bufExt, body + offset, 8 - offset, timeout);
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiBufIWriteUserMsg failed (rc=%d)\n", kWho, rc);
      return rc;
    }
  } else {
    int written = 0;
    NI_RC rc = NiIWrite(rec, body + offset, 8 - offset, timeout, NI_MESG_IO, &written);
    if (rc == NIETIMEOUT && sent) {
      DPTRC(TrcFileDefault, 2, u"%s: send incomplete (%d)\n", kWho, written);
      *sent += written;
      return NIETIMEOUT;
    }
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiIWrite failed (rc=%d)\n", kWho, rc);
      return rc;
    }
  }
  DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d sent %s to partner\n", kWho, rec->hdl,
        ping == 1 ? u"NI_PING" : u"NI_PONG");
  return 0;
}

static NI_RC checkMixed(NITAB_ENTRY* rec, const ORV_UTF16* who) {
  if (rec->checkStatus == NI_CHECK_PING) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: mixed usage of hdl %d with NiCheck()", who, rec->hdl);
    DPTRC_ERR(TrcFileDefault, u"%s: mixed usage of hdl %d with NiCheck()\n", who, rec->hdl);
  } else {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: hdl %d in illegal status %d", who, rec->hdl,
              rec->checkStatus);
    DPTRC_ERR(TrcFileDefault, u"%s: hdl %d in illegal status %d\n", who, rec->hdl,
              rec->checkStatus);
  }
  return NIEINVAL;
}

NI_RC NiICheck2(NITAB_ENTRY* rec, int32_t timeout, int* answers) {
  static const ORV_UTF16 kWho[] = u"NiICheck2";
  switch (rec->checkStatus) {
    case NI_CHECK_NONE: {
      rec->checkAnswers = 0;
      rec->checkStatus = NI_CHECKINT;
      NI_RC rc = NiICheck(rec, timeout, 1, nullptr);
      if (rc != 0) return rc;
      DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d sent NI_PING to partner\n", kWho,
            rec->hdl);
      *answers = 0;
      return 0;
    }
    case NI_CHECKINT:
      if (rec->checkAnswers == 0) {
        DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: no answer since last NiCheck2 call\n", kWho);
        return NIENO_ANSWER;
      }
      --rec->checkAnswers;
      DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: number of pending messages: %d\n", kWho,
            static_cast<int>(rec->checkAnswers));
      if (rec->checkAnswers == 0) rec->checkStatus = NI_CHECK_NONE;
      *answers = static_cast<int>(rec->checkAnswers);
      return 0;
    default:
      return checkMixed(rec, kWho);
  }
}

NI_RC NiICheck2Cancel(NITAB_ENTRY* rec) {
  static const ORV_UTF16 kWho[] = u"NiICheck2Cancel";
  switch (rec->checkStatus) {
    case NI_CHECK_NONE:
      return 0;
    case NI_CHECKINT:
      DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: reset hdl %d from status NI_CHECKINT\n", kWho,
            rec->hdl);
      rec->checkStatus = NI_CHECK_NONE;
      rec->checkAnswers = 0;
      return 0;
    default:
      return checkMixed(rec, kWho);
  }
}

// NI message framing and keep-alive: one message at a time on a handle, a
// 4-byte big-endian length before each body, resumed across calls when a
// time-out interrupts a message half way; raw bytes on request; waits for
// readability and writability; the pending lengths; NI_PING and NI_PONG.
//
// A write gathers the unsent header bytes and the body into one send. A read
// receives what the socket has into the handle's block and hands messages
// out of it, so a message that is there whole costs one receive; a large
// body goes into the caller's buffer straight. A time-out leaves the
// message's state in the record and the next call continues it.
#include <arpa/inet.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ni/niint.h"
#include "ni/nipub.h"
#include "os/osseam.h"
#include "text/byteorder.h"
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

// The start of every read and write: a record in NI_CONN_WAIT finishes its
// connect first, then a negative length is refused (NIEINVAL, under `who`).
NI_RC beginTransfer(NITAB_ENTRY* rec, int len, int32_t timeout, const ORV_UTF16* who) {
  if (rec->mType == NI_CONN_WAIT) {
    NI_RC rc = NiICheckPendConnection(rec, timeout, 1);
    if (rc != 0) return rc == NIESERV_USED ? NIECONN_REFUSED : rc;
  }
  if (len < 0) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (len < 0)", who);
    DPTRC_ERR(TrcFileDefault, u"%s: parameter invalid (len < 0)\n", who);
    return NIEINVAL;
  }
  return 0;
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

// Writes the rest of the handle's queued answer within timeout: 0 when it is
// out (the queue is then empty), NIETIMEOUT while it stays queued, or the
// write's failure (the answer is dropped). A raw write drops it: raw bytes
// start afresh, whatever message was under way.
static NI_RC flushAnswer(NITAB_ENTRY* rec, int mode, int32_t timeout) {
  uint8_t* msg = rec->ansOut;
  const uint32_t len = rec->ansLen;
  rec->ansOut = nullptr;  // the write below is the answer itself
  rec->ansLen = 0;
  NI_RC rc = 0;
  if (mode != NI_RAW_IO && rec->mPendDataLenToWrite <= len) {
    // Nothing of it went out when no message is under way.
    const bool started = rec->hdrToSend > 0 || rec->mPendDataLenToWrite > 0;
    const uint32_t done = started ? len - rec->mPendDataLenToWrite : 0;
    int written = 0;
    rc = NiIWrite(rec, msg + done, static_cast<int>(len - done), timeout, NI_MESG_IO, &written);
    if (rc == NIETIMEOUT) {
      rec->ansOut = msg;
      rec->ansLen = len;
      return rc;
    }
  }
  free(msg);
  return rc;
}

static const ORV_UTF16 kWriteWho[] = u"NiIWrite";

// The header of the message to send: a raw write has none; a new message
// gets its 4-byte length; a message under way goes on only with exactly its
// pending bytes. 0, or NIEINTERN (another mode) or NIEINVAL (another length).
static NI_RC writeSetHeader(NITAB_ENTRY* rec, int len, int mode) {
  const ORV_UTF16* kWho = kWriteWho;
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
    OrvPutBe32(rec->hdrOut, static_cast<uint32_t>(len));
  } else if (static_cast<uint32_t>(len) != rec->mPendDataLenToWrite) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: data not equal with pending data length (%d<>%d)", kWho,
              len, static_cast<int>(rec->mPendDataLenToWrite));
    DPTRC_ERR(TrcFileDefault, u"%s: dataLen <> mPendDataLenToWrite (hdl %d;%d<>%d;%d)\n", kWho,
              rec->hdl, len, static_cast<int>(rec->mPendDataLenToWrite), rec->hdrToSend);
    return NIEINVAL;
  }
  return 0;
}

// One send of the header's rest and *bodyAmt body bytes from body + written,
// gathered when a header part goes with it; repeated with smaller amounts
// while the system has no buffer space. *si, *n (bytes sent) and *gathered;
// NIECONN_BROKEN when even 32 bytes find no space, else 0. Inlined on
// purpose: NiIWrite is on every send, and left to itself the compiler made
// this a call of its own with its results passed through memory, 22
// instructions more a call: 369 against 347 instructions a call of NiIWrite,
// its callees included (user space only). Measured with `valgrind
// --tool=callgrind build/bench/bench_ni --benchmark_filter='^BM_NiEcho64/'`
// and `callgrind_annotate --inclusive=yes --tree=caller` on the parent's
// output file: NiIWrite's inclusive count divided by its calls (g++ 12 -O2;
// measured again with the inlined piece: 24,822,836 / 71,536 = 347).
__attribute__((always_inline)) static inline NI_RC writeSendPiece(NITAB_ENTRY* rec, const uint8_t* body, int written,
                                                                  uint32_t hdrAmt, uint32_t* bodyAmt, bool* gathered,
                                                                  uint32_t* n, SI_RC* si) {
  const ORV_UTF16* kWho = kWriteWho;
  SI_SOCK* sock = &rec->con.mSocket;
  for (;;) {
    *gathered = hdrAmt > 0;
    if (*gathered && rec->sockWaits) {
      SI_IOVEC iov[2] = {{rec->hdrOut + (4 - rec->hdrToSend), hdrAmt},
                         {const_cast<uint8_t*>(body + written), *bodyAmt}};
      SI_MSG m{nullptr, 0, nullptr, iov, *bodyAmt ? 2u : 1u, nullptr, 0, 0};
      *si = ni::Retry([&] { return SiSendMsg(sock, &m, SI_MSG_DONTWAIT, n); });
    } else if (*gathered) {
      SI_IOVEC iov[2] = {{rec->hdrOut + (4 - rec->hdrToSend), hdrAmt},
                         {const_cast<uint8_t*>(body + written), *bodyAmt}};
      *si = ni::Retry([&] { return SiSendV(sock, iov, *bodyAmt ? 2 : 1, n); });
    } else {
      int flags = rec->sockWaits ? SI_MSG_DONTWAIT : 0;
      *si = ni::Retry([&] { return SiSend(sock, body + written, *bodyAmt, flags, n); });
    }
    if (*si != SI_EMEMORY) return 0;
    uint32_t total = hdrAmt + *bodyAmt;
    ORV_UTF16 peer[64];
    if (NiAddrToStr(&rec->con.addr, peer, 64, 0) != 0) peer[0] = 0;
    DPTRC(TrcFileDefault, 0,
          u"%s: hdl %d %s failed (errno=%d; hdlLen=%d; dataLen=%d; %s; %s; %s:%d)\n", kWho,
          rec->hdl, SiSysCallName(*gathered ? SI_OP_SENDV : SI_OP_SEND),
          static_cast<int>(sock->lastError), static_cast<int>(hdrAmt), static_cast<int>(*bodyAmt),
          ni::FamCode(sock->family), ni::TypeCode(sock->type), peer,
          static_cast<int>(ntohs(rec->con.port)));
    if (total <= 32) {
      NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: MTU size reached (%d+%d<=%d;hdl %d)", kWho,
                static_cast<int>(hdrAmt), static_cast<int>(*bodyAmt), 32, rec->hdl);
      DPTRC_ERR(TrcFileDefault,
                u"%s: MTU size reached (%d+%d<=%d) for hdl %d; flag connection as broken\n", kWho,
                static_cast<int>(hdrAmt), static_cast<int>(*bodyAmt), 32, rec->hdl);
      return NIECONN_BROKEN;
    }
    *bodyAmt = reducedTotal(total) - hdrAmt;
    DPTRC(TrcFileDefault, 0, u"%s: reduce data length (hdlLen=%d; dataLen=%d)\n", kWho,
          static_cast<int>(hdrAmt), static_cast<int>(*bodyAmt));
  }
}

// The trace of a send that would block: an error line when the socket had
// been selected as writable (blocking mode 1), else a note.
static void writeTraceWouldBlock(const NITAB_ENTRY* rec, bool gathered) {
  const ORV_UTF16* kWho = kWriteWho;
  if (rec->blockMode == 1)
    DPTRC_ERR(
        TrcFileDefault,
        u"%s: hdl %d %s got EAGAIN after select socket successfully; call operating system-supplier\n",
        kWho, rec->hdl, SiSysCallName(gathered ? SI_OP_SENDV : SI_OP_SEND));
  else
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d %s would block (errno=EAGAIN)\n",
          kWho, rec->hdl, SiSysCallName(gathered ? SI_OP_SENDV : SI_OP_SEND));
}

// Counts n bytes sent of a piece of hdrAmt + bodyAmt: the header's rest
// first, then the body (*written, the record's pending bytes and counters).
// NIEINTERN when the system claims more than was passed, else 0.
static NI_RC writeCountSent(NITAB_ENTRY* rec, uint32_t n, uint32_t hdrAmt, uint32_t bodyAmt, int packets,
                            int* written) {
  const ORV_UTF16* kWho = kWriteWho;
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
  return 0;
}

// The trace of a write whose time ran out part-way: what stays pending.
static void writeTraceIncomplete(const NITAB_ENTRY* rec, int written, int packets, int mode, int32_t timeout) {
  const ORV_UTF16* kWho = kWriteWho;
  if (rec->hdrToSend == 0)
    DPTRC(TrcFileDefault, ni::HdlLevel(rec),
          u"%s: hdl %d sent incomplete data (wrt=%d,pnd=%d,pac=%d,%s,%dms)\n", kWho, rec->hdl,
          written, static_cast<int>(rec->mPendDataLenToWrite), packets, ni::ModeName(mode),
          timeout);
  else
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d sent incomplete hdr (wrt=%d,pnd=%d)\n",
          kWho, rec->hdl, 4 - rec->hdrToSend, static_cast<int>(rec->hdrToSend));
}

// Sends len bytes of data on connection rec: in NI_MESG_IO and NI_ROUT_IO
// as a message behind its 4-byte big-endian length, in NI_RAW_IO as they are.
// An answer the handle queued itself goes out first. Waits for room up to
// timeout ms; when the time is up part-way, the rest stays pending in the
// record (NIETIMEOUT) and the next call must pass exactly the bytes still
// pending, which it sends without a new header. When the system has no buffer
// space the send is retried with smaller amounts. *written: body bytes sent
// by this call. 0; NIETIMEOUT; NIEINVAL for a length other than the pending
// one; NIECONN_BROKEN when even 32 bytes find no buffer space; NIEINTERN for
// another mode; else beginTransfer's or the send's code (NIEINVAL as
// NIEINTERN).
// Steps: the transfer's checks (beginTransfer); a queued answer first
// (flushAnswer); the header (writeSetHeader); then per piece the room's wait,
// the send (writeSendPiece; writeTraceWouldBlock when it would block) and its
// count (writeCountSent); the trace of a write left incomplete
// (writeTraceIncomplete), or of the message sent.
NI_RC NiIWrite(NITAB_ENTRY* rec, const void* data, int len, int32_t timeout, int mode, int* written) {
  const ORV_UTF16* kWho = kWriteWho;
  *written = 0;
  NI_RC rc = beginTransfer(rec, len, timeout, kWho);
  if (rc != 0) return rc;
  // A queued answer of the handle's own goes out before the caller's message.
  if (rec->ansOut) {
    rc = flushAnswer(rec, mode, timeout);
    if (rc != 0) return rc;
  }
  rc = writeSetHeader(rec, len, mode);
  if (rc != 0) return rc;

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
    rc = writeSendPiece(rec, body, *written, hdrAmt, &bodyAmt, &gathered, &n, &si);
    if (rc != 0) return rc;
    if (si == SI_ETIMEOUT) {
      writeTraceWouldBlock(rec, gathered);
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
    rc = writeCountSent(rec, n, hdrAmt, bodyAmt, packets, written);
    if (rc != 0) return rc;
  }
  if (timedOut) {
    writeTraceIncomplete(rec, *written, packets, mode, timeout);
    return NIETIMEOUT;
  }
  ++rec->msgsSent;
  DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d sent data (wrt=%d,pac=%d,%s)\n", kWho,
        rec->hdl, *written, packets, ni::ModeName(mode));
  return 0;
}

// --- bytes received ahead -----------------------------------------------------------------

namespace {

uint32_t inAvail(const NITAB_ENTRY* rec) { return rec->inTail - rec->inHead; }
uint64_t heldBy(uint32_t cap) { return cap > NI_IN_BASE ? cap - NI_IN_BASE : 0; }

// Keeps G.inAhead, the number of handles with bytes for their reader.
void inRecount(NITAB_ENTRY* rec) {
  uint8_t ahead = NiIInAhead(rec) ? 1 : 0;
  if (ahead == rec->inAheadCounted) return;
  rec->inAheadCounted = ahead;
  if (ahead)
    ++G.inAhead;
  else
    --G.inAhead;
}

// Moves n bytes from the front of the block to dst (none: drops them). An
// emptied block larger than the base goes back to the heap at once.
void inTake(NITAB_ENTRY* rec, void* dst, uint32_t n) {
  if (n && dst) memcpy(dst, rec->inBuf + rec->inHead, n);
  rec->inHead += n;
  if (rec->inHead < rec->inTail) return;
  if (rec->inCap > NI_IN_BASE)
    NiIInRelease(rec);
  else
    rec->inHead = rec->inTail = 0;
}

// Room behind the unread bytes for at least one more byte. A block that
// is full of unread bytes (a length-only read gathering a body) grows by
// doubling towards `want`, the bytes the reader waits for, within the
// limit of what all handles may hold (NIETOO_BIG beyond it).
NI_RC inRoom(NITAB_ENTRY* rec, uint32_t want, const ORV_UTF16* who) {
  uint32_t avail = inAvail(rec);
  if (rec->inHead > 0 && rec->inTail == rec->inCap) {
    memmove(rec->inBuf, rec->inBuf + rec->inHead, avail);
    rec->inHead = 0;
    rec->inTail = avail;
  }
  if (rec->inTail < rec->inCap) return 0;
  uint32_t cap = NI_IN_BASE;
  if (rec->inCap > 0) {
    uint64_t doubled = uint64_t(rec->inCap) * 2;
    uint64_t target = want > rec->inCap ? want : uint64_t(rec->inCap) + 1;
    cap = static_cast<uint32_t>(doubled < target ? doubled : target);
  }
  uint64_t more = heldBy(cap) - heldBy(rec->inCap);
  uint32_t limit = NiIParams()->inHoldMax;
  if (G.inHeld + more > limit) {
    NI_ERRSET(NIETOO_BIG, nullptr, u"%s: incomplete messages hold %d bytes; no room for %d more (limit %d)",
              who, static_cast<int>(G.inHeld), static_cast<int>(more), static_cast<int>(limit));
    DPTRC_ERR(TrcFileDefault, u"%s: incomplete messages hold %d bytes; no room for %d more (limit %d;hdl %d)\n", who,
              static_cast<int>(G.inHeld), static_cast<int>(more), static_cast<int>(limit), rec->hdl);
    return NIETOO_BIG;
  }
  void* grown = realloc(rec->inBuf, cap);
  if (!grown) {
    NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: malloc failed for %d bytes", who, static_cast<int>(cap));
    DPTRC_SYSERR(TrcFileDefault, u"%s: malloc failed for %d bytes (hdl %d)\n", who, static_cast<int>(cap), rec->hdl);
    return NIEINTERN;
  }
  G.inHeld += more;
  rec->inBuf = static_cast<uint8_t*>(grown);
  rec->inCap = cap;
  return 0;
}

// A read that may wait without limit on a non-blocking IP connection waits
// in the receive itself: the socket is made blocking once (the handle stays
// non-blocking: NI's other calls on it do not wait), so a message costs one
// system call however long it takes to come.
bool waitInReceive(NITAB_ENTRY* rec, int32_t timeout) {
  if (timeout >= 0 || rec->blockMode != 0) return false;
  SI_SOCK* sock = &rec->con.mSocket;
  if (sock->family != SI_AF_INET && sock->family != SI_AF_INET6) return false;
  if (rec->sockWaits) return true;
  if (ni::Retry([&] { return SiSetBlockMode(sock, 1); }) != SI_OK) return false;
  rec->sockWaits = 1;
  return true;
}

// A receive that came back short emptied the socket a moment ago: a read
// that may wait waits before it receives again. Any wait that sees the
// socket readable forgets it.
bool drainedJustNow(const NITAB_ENTRY* rec) {
  return rec->inDrainedMs != 0 && rec->blockMode == 0 && OsMonotonicMs() - rec->inDrainedMs <= 1;
}

}  // namespace

bool NiIInAhead(const NITAB_ENTRY* rec) { return rec->inTail > rec->inHead && !rec->inWaiting; }

void NiIInReadable(NITAB_ENTRY* rec) { rec->inDrainedMs = 0; }

void NiIInRelease(NITAB_ENTRY* rec) {
  G.inHeld -= heldBy(rec->inCap);
  free(rec->inBuf);
  rec->inBuf = nullptr;
  rec->inCap = rec->inHead = rec->inTail = 0;
  rec->inWaiting = 0;
  rec->inDrainedMs = 0;
  inRecount(rec);
}

uint64_t NiIInHeld(void) { return G.inHeld; }
uint32_t NiIInAheadCount(void) { return G.inAhead; }

// --- waiting and pending lengths ------------------------------------------------------------

namespace {

// Waits on the socket itself.
NI_RC sockPeek(NITAB_ENTRY* rec, int mode, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiIPeek";
  ORV_UTF16 letter = mode == 1 ? u'r' : u'w';
  ni::WaitWatch watch;
  watch.Start(timeout);
  SI_SOCK* sock = &rec->con.mSocket;
  SI_RC si = SiPeek(sock, mode == 1 ? SI_PEEK_READ : SI_PEEK_WRITE, timeout);
  watch.Check();
  if (si == SI_OK) {
    if (mode == 1) NiIInReadable(rec);
    DPTRC(TrcFileDefault, ni::HdlLevel3(rec), u"%s: peek successful for hdl %d (%c)\n", kWho, rec->hdl, letter);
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

}  // namespace

// --- reading ---------------------------------------------------------------------------

namespace {

// The state of one NiIRead call.
struct ReadCall {
  NITAB_ENTRY* rec;
  uint8_t* buf;
  int len;
  int32_t timeout;
  int mode;
  int* read;
  bool raw;
  const uint8_t** view = nullptr;  // NiIReadView: the whole body where it lies
  int packets = 0;
  int hdrPieces = 0;
};

const ORV_UTF16 kReadWho[] = u"NiIRead";
// "Not done yet" of the steps below (NI codes are 0 or negative).
constexpr NI_RC kGoOn = 1;
// The header began a record of a passed socket, which is being dropped.
constexpr NI_RC kRecordDropped = 2;

NI_RC readComplete(ReadCall& c) {
  ++c.rec->msgsReceived;
  DPTRC(TrcFileDefault, ni::HdlLevel(c.rec), u"%s: hdl %d received data (rcd=%d,pac=%d,%s)\n", kReadWho, c.rec->hdl, *c.read, c.packets,
          ni::ModeName(c.mode));
  return 0;
}

NI_RC readTooSmall(ReadCall& c) {
  NITAB_ENTRY* rec = c.rec;
  uint32_t total = static_cast<uint32_t>(*c.read) + rec->readLenToCome;
  DPTRC(TrcFileDefault, ni::HdlLevel3(rec), u"%s: hdl %d receive reached bufferLen (rcd=%d,pnd=%d,pac=%d)\n", kReadWho, rec->hdl, *c.read,
           static_cast<int>(rec->readLenToCome), c.packets);
  NI_ERRSET(NIETOO_SMALL, NI_TXT_CALLER, u"%s: hdl %d buffer too small (%d<%d)", kReadWho, rec->hdl, c.len,
            static_cast<int>(total));
  return NIETOO_SMALL;
}

// Body bytes that reached the caller's buffer: 0 when the message is
// complete, NIETOO_SMALL when the buffer is full first, else kGoOn.
NI_RC bodyArrived(ReadCall& c, uint32_t n) {
  NITAB_ENTRY* rec = c.rec;
  *c.read += static_cast<int>(n);
  rec->bytesReceived += n;  // counted as it goes, as in writing
  rec->readLenToCome -= n;
  if (rec->readLenToCome == 0) return readComplete(c);
  if (*c.read == c.len) return readTooSmall(c);
  DPTRC(TrcFileDefault, ni::HdlLevel3(rec), u"%s: hdl %d received incomplete data (rcd=%d,pnd=%d,pac=%d)\n", kReadWho, rec->hdl, *c.read,
           static_cast<int>(rec->readLenToCome), c.packets);
  return kGoOn;
}

// Header bytes from the block; when the header is whole, the body length is
// checked and stored. 0 when a message of length 0 is complete, NIEINTERN
// for a length with the top bit set, else kGoOn.
NI_RC headerFromBlock(ReadCall& c) {
  NITAB_ENTRY* rec = c.rec;
  uint32_t k = std::min<uint32_t>(inAvail(rec), rec->hdrMissing);
  if (k == 0) return kGoOn;
  inTake(rec, rec->hdrIn + (4 - rec->hdrMissing), k);
  ++c.hdrPieces;
  rec->hdrMissing = static_cast<uint8_t>(rec->hdrMissing - k);
  if (rec->hdrMissing > 0) {
    DPTRC(TrcFileDefault, ni::HdlLevel3(rec), u"%s: hdl %d received incomplete hdr (rcd=%d,pnd=%d,pac=%d)\n", kReadWho, rec->hdl,
             4 - rec->hdrMissing, static_cast<int>(rec->hdrMissing), c.packets);
    return kGoOn;
  }
  if (rec->passRecordsDue > 0 && SiIsPassRecord(rec->hdrIn)) {
    // No message: the rest of the record goes, then a header again.
    --rec->passRecordsDue;
    rec->hdrMissing = 4;
    rec->passSkip = SI_PASS_RECORD_LEN - 4;
    c.hdrPieces = 0;
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d dropped the record of a passed socket no one takes over\n",
          kReadWho, rec->hdl);
    return kRecordDropped;
  }
  uint32_t msgLen = OrvGetBe32(rec->hdrIn);
  if (c.hdrPieces > 1)
    DPTRC(TrcFileDefault, ni::HdlLevel3(rec), u"%s: hdl %d received fragmented hdr (rcd=%d,pac=%d,len=%d)\n", kReadWho, rec->hdl, 4,
             c.packets, static_cast<int>(msgLen));
  if (msgLen & 0x80000000u) {
    ORV_UTF16 peer[80];
    ni::AddrPortText(&rec->con.addr, rec->con.port, peer, 80);
    NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: invalid data (len=%d); probably RAW_IO", kReadWho,
              static_cast<int>(msgLen));
    DPTRC_ERR(TrcFileDefault, u"%s: invalid data (len=%d;0x%x;mode=%d;hdl %d;peer=%s)\n", kReadWho, static_cast<int>(msgLen),
              msgLen, c.mode, rec->hdl, peer);
    // What came behind such a header is no message: none of it is handed out.
    if (rec->inCap > 0) NiIInRelease(rec);
    return NIEINTERN;
  }
  rec->readLenToCome = msgLen;
  // A message of length 0 is complete with its header: it is delivered as
  // an empty message, never taken for a closed connection.
  return msgLen == 0 ? readComplete(c) : kGoOn;
}

// A body that lies whole in the block is shown to a viewing reader where
// it lies; it stays unread until NiIReadTake.
NI_RC bodyInPlace(ReadCall& c) {
  NITAB_ENTRY* rec = c.rec;
  *c.view = rec->inBuf + rec->inHead;
  *c.read = static_cast<int>(rec->readLenToCome);
  return 0;
}

// The longest body a length-only read gathers before telling its length.
uint32_t gatherLimit(NITAB_ENTRY* rec) {
  uint32_t limit = std::min(NI_IN_GATHER_MAX, NiIParams()->inHoldMax);
  if (rec->bufExt && rec->extFuncs && rec->extFuncs->getParam) {
    NI_PARAM_DATA d{};
    d.param_id = NIHP_MAXMSGLEN;
    d.datatype = NI_DT_UINT;
    uint8_t answered = 0;
    if (rec->extFuncs->getParam(rec, rec->bufExt, &d, &answered) == 0 && answered)
      limit = std::min(limit, d.value.uint_val);
  }
  return limit;
}

// What the block holds for this call: 0 or a code when the call ends with
// it, kGoOn when it needs bytes from the socket (*gather: a length-only read
// gathering the body in the block).
NI_RC fromBlock(ReadCall& c, bool* gather) {
  NITAB_ENTRY* rec = c.rec;
  *gather = false;
  if (c.raw) {
    uint32_t n = std::min<uint32_t>(inAvail(rec), static_cast<uint32_t>(c.len));
    if (n == 0) return kGoOn;
    inTake(rec, c.buf, n);
    *c.read = static_cast<int>(n);
    rec->bytesReceived += n;
    return readComplete(c);
  }
  for (;;) {
    if (rec->passSkip > 0) {
      uint32_t n = std::min<uint32_t>(inAvail(rec), rec->passSkip);
      if (n == 0) return kGoOn;
      inTake(rec, nullptr, n);
      rec->passSkip = static_cast<uint8_t>(rec->passSkip - n);
      if (rec->passSkip > 0) return kGoOn;
    }
    if (rec->hdrMissing == 0) break;
    NI_RC rc = headerFromBlock(c);
    if (rc == kRecordDropped) continue;
    if (rc != kGoOn || rec->hdrMissing > 0) return rc;
  }
  if (c.len == 0) {
    // Only the length is asked for: it is told once the body is here whole,
    // so that the caller's block for it is filled at once. A body longer
    // than the handle's message limit, than NI_IN_GATHER_MAX or than what
    // all handles may hold is told at once: the caller decides on it.
    if (inAvail(rec) >= rec->readLenToCome) return c.view ? bodyInPlace(c) : NIETOO_SMALL;
    if (rec->readLenToCome > gatherLimit(rec)) return NIETOO_SMALL;
    *gather = true;
    return kGoOn;
  }
  uint32_t n = std::min({inAvail(rec), rec->readLenToCome, static_cast<uint32_t>(c.len - *c.read)});
  if (n == 0) return kGoOn;
  inTake(rec, c.buf + *c.read, n);
  return bodyArrived(c, n);
}

// Time-out stop: the message's state stays in the record for the next call.
NI_RC readTimedOut(ReadCall& c) {
  NITAB_ENTRY* rec = c.rec;
  if (c.raw)
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: raw read for hdl %d timed out (%dms)\n", kReadWho, rec->hdl, c.timeout);
  else if (rec->hdrMissing == 0)
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d received incomplete data (rcd=%d,pnd=%d,pac=%d,%s,%dms)\n", kReadWho, rec->hdl,
            *c.read, static_cast<int>(rec->readLenToCome), c.packets, ni::ModeName(c.mode), c.timeout);
  else if (rec->hdrMissing == 4)
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: read for hdl %d timed out (%dms)\n", kReadWho, rec->hdl, c.timeout);
  else
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d received incomplete hdr (rcd=%d,pnd=%d)\n", kReadWho, rec->hdl,
            4 - rec->hdrMissing, static_cast<int>(rec->hdrMissing));
  return NIETIMEOUT;
}

// The body of one NiIRead: serves the call from the handle's in-block
// first (fromBlock), then receives from the socket until the message (or, raw,
// any bytes) is complete. A body whose next part for the caller's buffer is
// NI_IN_BASE bytes or more is received straight into it, everything else
// into the block. Waits for the socket up to c.timeout ms; a handle with
// singleRead stops after one receive. 0 when complete; NIECONN_BROKEN when the
// peer closed (*c.read 0); NIETIMEOUT when the time is up or the
// fragmentation test asks for it (the message's state stays in the record
// for the next call); else the failing step's code (a failed receive sets
// *c.read to -1 and answers NIEINTERN for NIEINVAL).
NI_RC readLoop(ReadCall& c) {
  NITAB_ENTRY* rec = c.rec;
  SI_SOCK* sock = &rec->con.mSocket;
  bool wouldBlock = false;
  for (;;) {
    bool gather = false;
    NI_RC rc = fromBlock(c, &gather);
    if (rc != kGoOn) return rc;
    if (rec->con.singleRead == 1 && c.packets > 0) break;
    // From the socket: a body that fills a large part of the caller's
    // buffer goes there straight, everything else into the block.
    uint8_t* dst;
    uint32_t want = 0;
    bool direct = c.raw;
    if (!c.raw && rec->hdrMissing == 0 && !gather) {
      want = std::min(rec->readLenToCome, static_cast<uint32_t>(c.len - *c.read));
      direct = want >= NI_IN_BASE;
    }
    if (c.raw) {
      dst = c.buf;
      want = static_cast<uint32_t>(c.len);
    } else if (direct) {
      dst = c.buf + *c.read;
    } else {
      rc = inRoom(rec, gather ? rec->readLenToCome : 0, kReadWho);
      if (rc != 0) return rc;
      dst = rec->inBuf + rec->inTail;
      want = rec->inCap - rec->inTail;
    }
    uint32_t hdrAmt = 0;
    if (!fragment(kReadWho, c.timeout, &hdrAmt, &want)) break;
    int flags = rec->sockWaits ? SI_MSG_DONTWAIT : 0;
    if (waitInReceive(rec, c.timeout)) {
      flags = 0;
      wouldBlock = false;
    } else if (!wouldBlock && drainedJustNow(rec)) {
      // A read that may not wait ends once one of its own receives came back
      // short; a new read asks the socket again, which may hold more by now.
      if (c.timeout == 0) {
        if (c.packets > 0) break;
      } else {
        wouldBlock = true;
      }
    }
    if (mustWait(rec, wouldBlock, c.timeout)) {
      rc = sockPeek(rec, 1, c.timeout);
      if (rc == NIETIMEOUT) break;
      if (rc != 0) return rc;
    }
    wouldBlock = false;
    uint32_t n = 0;
    SI_RC si = ni::Retry([&] { return SiRecv(sock, dst, want, flags, &n); });
    if (si == SI_OK && n == 0) {
      sock->lastError = 0;
      NI_SIERR(SI_ECONN_BROKEN, SI_OP_RECV, rec, sock, 0, nullptr, nullptr, nullptr, kReadWho, 0);
      *c.read = 0;
      return NIECONN_BROKEN;
    }
    if (si == SI_ETIMEOUT) {
      if (rec->blockMode == 1)
        DPTRC_ERR(TrcFileDefault, u"%s: hdl %d %s got EAGAIN after select socket successfully; call operating system-supplier\n",
                  kReadWho, rec->hdl, SiSysCallName(SI_OP_RECV));
      else
        DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d %s would block (errno=EAGAIN)\n", kReadWho, rec->hdl, SiSysCallName(SI_OP_RECV));
      if (c.timeout == 0) break;
      wouldBlock = true;
      continue;
    }
    if (si != SI_OK) {
      if (sock->lastError == EFAULT)
        DPTRC_ERR(TrcFileDefault, u"%s: recv(%d,%p,%d,0) caused EFAULT\n", kReadWho, sock->socketNo, static_cast<void*>(dst),
                  static_cast<int>(want));
      rc = NI_SIERR(si, SI_OP_RECV, rec, sock, static_cast<int>(sock->lastError), nullptr, nullptr, nullptr,
                    kReadWho, 1);
      *c.read = -1;
      return rc == NIEINVAL ? NIEINTERN : rc;
    }
    ++c.packets;
    if (n > want) {
      NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: more data received as buffer length (%d>%d+%d)", kReadWho,
                static_cast<int>(n), *c.read, static_cast<int>(want));
      DPTRC_ERR(TrcFileDefault, u"%s: more data received as buffer length (%d>%d+%d;hdl %d)\n", kReadWho, static_cast<int>(n),
                *c.read, static_cast<int>(want), rec->hdl);
      return NIEINTERN;
    }
    rec->inDrainedMs = n < want ? OsMonotonicMs() : 0;
    if (!direct) {
      rec->inTail += n;
      continue;
    }
    if (c.raw) {
      *c.read = static_cast<int>(n);
      rec->bytesReceived += n;
      return readComplete(c);
    }
    rc = bodyArrived(c, n);
    if (rc != kGoOn) return rc;
  }
  // A length-only read that stops with part of the body in the block waits
  // for more than it holds: the block is then no reason to report the
  // handle readable.
  if (!c.raw && c.len == 0 && rec->hdrMissing == 0 && inAvail(rec) > 0) rec->inWaiting = 1;
  return readTimedOut(c);
}

}  // namespace

namespace {

NI_RC readCall(NITAB_ENTRY* rec, void* buffer, int len, int32_t timeout, int mode, int* read,
               const uint8_t** view) {
  *read = 0;
  NI_RC rc = beginTransfer(rec, len, timeout, kReadWho);
  if (rc != 0) return rc;
  bool raw = mode == NI_RAW_IO;
  if (raw) {
    if (len == 0) {
      NI_ERRSET(NIETOO_SMALL, NI_TXT_CALLER, u"%s: buffer length 0", kReadWho);
      DPTRC_ERR(TrcFileDefault, u"%s: RAW_MODE read with buffer length 0 (hdl %d)\n", kReadWho, rec->hdl);
      return NIETOO_SMALL;
    }
    rec->hdrMissing = 0;
    rec->readLenToCome = 0;
  } else if (mode != NI_MESG_IO && mode != NI_ROUT_IO) {
    NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: invalid mode %d for hdl %d", kReadWho, mode, rec->hdl);
    DPTRC_ERR(TrcFileDefault, u"%s: invalid mode %d for hdl %d\n", kReadWho, mode, rec->hdl);
    return NIEINTERN;
  } else if (rec->hdrMissing == 0 && rec->readLenToCome == 0) {
    rec->hdrMissing = 4;
  }
  ReadCall c{rec, static_cast<uint8_t*>(buffer), len, timeout, mode, read, raw, view};
  rec->inWaiting = 0;
  rc = readLoop(c);
  inRecount(rec);
  return rc;
}

}  // namespace

NI_RC NiIRead(NITAB_ENTRY* rec, void* buffer, int len, int32_t timeout, int mode, int* read) {
  return readCall(rec, buffer, len, timeout, mode, read, nullptr);
}

NI_RC NiIReadView(NITAB_ENTRY* rec, int32_t timeout, int mode, const uint8_t** body, int* read) {
  *body = nullptr;
  return readCall(rec, nullptr, 0, timeout, mode, read, mode == NI_RAW_IO ? nullptr : body);
}

void NiIReadTake(NITAB_ENTRY* rec, int mode) {
  const uint32_t n = rec->readLenToCome;
  int read = 0;
  ReadCall c{rec, nullptr, static_cast<int>(n), 0, mode, &read, false};
  inTake(rec, nullptr, n);
  bodyArrived(c, n);  // counted, completed and traced as a read's body
  inRecount(rec);
}

void NiIDropPassRecords(NITAB_ENTRY* rec, uint8_t count) { rec->passRecordsDue = count; }

NI_RC NiIPeek(NITAB_ENTRY* rec, int mode, int32_t timeout) {
  if (mode == 1 && NiIInAhead(rec)) {
    DPTRC(TrcFileDefault, ni::HdlLevel3(rec), u"%s: peek successful for hdl %d (%c)\n", u"NiIPeek", rec->hdl, u'r');
    return 0;
  }
  return sockPeek(rec, mode, timeout);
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

NI_RC NiIAnswer(NITAB_ENTRY* rec, const void* msg, int len) {
  static const ORV_UTF16 kWho[] = u"NiIAnswer";
  if (rec->ansOut) {
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d has an answer queued, this one is dropped\n",
          kWho, rec->hdl);
    NI_RC rc = flushAnswer(rec, NI_MESG_IO, 0);
    return rc == NIETIMEOUT ? 0 : rc;
  }
  if (rec->hdrToSend > 0 || rec->mPendDataLenToWrite > 0) {
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d has a message half sent, the answer is dropped\n",
          kWho, rec->hdl);
    return 0;
  }
  int written = 0;
  NI_RC rc = NiIWrite(rec, msg, len, 0, NI_MESG_IO, &written);
  if (rc != NIETIMEOUT) return rc;
  // Nothing of it may be lost once it started: the rest goes out before the
  // next message (when nothing went out, all of it).
  rec->ansOut = static_cast<uint8_t*>(malloc(static_cast<size_t>(len)));
  if (!rec->ansOut) {
    NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: malloc failed for %d bytes", kWho, len);
    DPTRC_ERR(TrcFileDefault, u"%s: malloc failed for %d bytes (hdl %d)\n", kWho, len, rec->hdl);
    return NIEINTERN;
  }
  memcpy(rec->ansOut, msg, static_cast<size_t>(len));
  rec->ansLen = static_cast<uint32_t>(len);
  DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d answer queued (%d of %d body bytes to send)\n", kWho,
        rec->hdl, static_cast<int>(rec->mPendDataLenToWrite), len);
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

// The listener and the connections of the standalone enqueue server.
//
// Threading: one thread and one NI select set over the listener and every
// connection. A readable connection is drained fragment by fragment; each
// request runs to its end (the table work, the answer handed to NI) before
// the next is read, so the table sees one request at a time. A round serves
// the short requests of every connection its wait reported first, then the
// new connections, then the requests put aside (those whose work grows with
// the table: listings, verifications, dumps, state transfers): at most one a
// connection, those of connections that asked for something short since
// their last first, the first of each kind in any case and the rest while
// the round's time for them lasts (no more than its short requests took),
// so that each waits a bounded number of rounds; a connection's requests
// behind the one it has aside wait for it. Dumps, which write the whole
// table into files and outlast any round's time, wait apart: one a round,
// after the first of the other kinds. A round ends with a step of the
// snapshot store's release and give-back of pages, a few system calls.
// What a request put aside keeps meanwhile is its server record (a
// listing's is about 1 KB, a form of 40 granules under 16 KB, whatever the
// length of the fragment that brought it), given back once it has run.
// The thread never waits for one client: what a socket does not take at
// once stays in the connection's NI out-queue, which the select set writes
// whenever the socket takes more.
//
// Limits: a connection that has not finished the parameter negotiation
// within the negotiation time is closed (locks belong to owners, not to
// connections, and a client reconnects by its own rules); at most
// maxConnections are open at once, beyond which the listener is left alone so
// that new clients wait in the kernel's backlog instead of being reset; and,
// when set, at most perPeer from one address. A connection is closed too when
// a request it has begun is not whole within the request time (not while
// its request put aside waits: the server reads none of it then), when the
// bytes queued for it pass the bound (its answers and NI's own answers to
// its keep-alives alike: NI fails a handle whose answer would pass it), or
// when its peer takes less than kTakeLeast (4 KB, or all that waited) for
// the send time while bytes wait for it, on the server or in its socket
// unacknowledged (a take is seen as the peer's TCP acknowledges more). The
// queues of all connections together are bounded too: past that total the
// connection holding the most is closed, and so on until the rest fit. The snapshots a
// connection leaves unfetched are freed when it closes.
//
// Every fragment is checked by the ENC layer (magic, lengths, receive space)
// before it is read; a fragment the server cannot take (a malformed header,
// a request in pieces, a request before the parameter negotiation, a
// destination the server does not serve, a missing client header) ends its
// connection, never the server.
#include "srvnet.h"

#include <netinet/in.h>
#include <linux/tcp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "diag/diag.h"
#include "diag/err.h"
#include "enc/encproto.h"
#include "enq/snapshot.h"
#include "enqdef/services.h"
#include "ni/nipub.h"
#include "ni/nisel.h"
#include "nisvc/nibuf.h"
#include "nisvc/nisvc.h"
#include "si/si.h"
#include "srvreq.h"

namespace {

const ORV_UTF16 kWho[] = u"EnqSrvServe";
constexpr int32_t kTickMs = 200;
constexpr uint32_t kBacklog = 1024;
// Requests of one connection served before the others get their turn, and
// the time after which no further one of them is begun in this turn.
constexpr int kTurn = 8;
constexpr int64_t kTurnMs = 5;
// The time of a round's requests put aside: no more than its short requests
// took, and no more than kAsideUs; once it has passed, those still waiting
// are left to the next round (one runs whatever the time). So a client
// whose requests are short (the fetches of a listing) waits for one request
// put aside a round while others flood the server with costly ones, and the
// costly ones still have time beside a flood of short ones.
constexpr int64_t kAsideUs = 10000;
// What a peer with bytes waiting must take for its send time to start over
// (or all that waits, when less): more than the few hundred bytes the
// kernel of a client that never reads takes now and then as it compacts
// its full receive buffer, and no more than a client that reads steadily
// gets acknowledged in a send time: its TCP acknowledges as its window
// reopens, in steps of up to half its buffer (a reader of 12 KB a second
// over loopback got less than 64 KB acknowledged in its first 10 s).
constexpr uint64_t kTakeLeast = 4096;
// How long a listener out of descriptors rests before it tries again.
constexpr int64_t kLackMs = 1000;
// How long a stop may spend on handing the "shutdown both" to connections
// whose sockets take nothing, all of them together.
constexpr int64_t kStopMs = 1000;
// Lines of the trace's level 1 written a second while the server serves:
// what clients send causes them (a malformed fragment, a connection closed
// by a limit, a listing refused), so a flood of such clients must not fill
// the disk. The rest of a second's lines are counted and the count written.
constexpr int32_t kClientLinesPerSecond = 3;
// Queued messages NI keeps for one connection: the bound in bytes decides.
constexpr int kMaxQueuedMessages = 1 << 20;
// The least rest limit of the ring (its built-in one).
constexpr int32_t kRingLimitLeast = 10000;
// Room for the fragment header, the client header and the largest answer.
constexpr int32_t kOutSize = ENC_HDR_LEN + ENQ_SRV_CLI_HDR_LN + ENQ_SRV_STRM_MAX;

struct Client {
  EncConnection con;
  bool dead = false;
  int64_t acceptedMs = 0;  // when it was accepted (monotonic)
  int32_t owner = 0;       // its snapshots' owner
  int64_t partialMs = 0;   // since when part of a request is here (0: none)
  uint32_t msgsSeen = 0;   // NI's count of its whole messages at the last look
  int64_t stuckMs = 0;     // since when its queued answers took nothing (0: none queued)
  uint64_t acked = 0;      // the bytes its peer's TCP had acknowledged when its send time last started
  uint64_t takeLeast = 0;  // what its peer must take from `acked` on for the send time to start over
  bool reset = false;      // closed with a reset: what its socket holds is dropped
  NI_NODEADDR peer{};
  // A request put aside for the end of the round (its server record; empty:
  // none), its reading and its fragment's header. The connection's later
  // requests wait behind it.
  std::vector<uint8_t> aside;
  EnqSrvReq asideReq{};
  EncMsg asideMsg{};
  bool shortSince = true;  // a short request of it was served since its last one put aside
};

struct NetGlobals {
  NI_HDL lis = -1;
  NI_SELSET* set = nullptr;
  bool listening = false;   // the listener is in the select set
  bool ring = false;        // the set waits through io_uring
  size_t pausedAt = 0;      // connections when it was taken out
  int64_t acceptLackMs = 0; // since when accept finds no descriptor (0: it found one)
  EnqSrvLimits limits;
  int64_t queueBound = 0;   // answer bytes queued for one connection at most
  int64_t totalBound = 0;   // ... and for all of them together
  int32_t lastOwner = 0;
  int64_t lastSweepMs = 0;
  std::vector<std::unique_ptr<Client>> clients;
  // Connections with a request put aside, in the order they came: those
  // that asked for something short since their last one first (a listing
  // between its fetches), then those whose requests are all costly; and
  // those whose request is a dump, one a round.
  std::deque<Client*> asideFresh, asideRepeat, asideDumps;
  bool givingBack = false;  // the snapshot store has pages to give back: the next wait waits for nothing
  uint8_t* in = nullptr;    // one received fragment (copy mode)
  uint8_t* out = nullptr;   // one answer behind the room of its fragment header
  uint8_t* frag = nullptr;  // one fragment of an answer sent in pieces
  DpTrcGate clientLines{kClientLinesPerSecond, 0, 0, 0};  // the lines of level 1 while serving
  DpTrcGate ownLines{kClientLinesPerSecond, 0, 0, 0};     // ... of them, those no client causes
};
NetGlobals G;

int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool asideWaits() { return !G.asideFresh.empty() || !G.asideRepeat.empty() || !G.asideDumps.empty(); }

int64_t nowMs() { return nowUs() / 1000; }

// The notes of the lines the gates left out in a second that is over.
void noteLinesLeftOut() {
  DpTrcGateNote(&G.clientLines, TrcFileEnq);
  DpTrcGateNote(&G.ownLines, TrcFileEnq);
}

// Takes the listener into the select set or out of it.
void watchListener(bool on) {
  if (on == G.listening) return;
  NI_RC rc = on ? NiSelSet(G.set, G.lis, NI_SEL_CONN, nullptr) : NiSelClear(G.set, G.lis, NI_SEL_CONN);
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: listener not %s the select set (%s)\n", kWho, on ? u"taken into" : u"taken out of",
              NiErrName(rc));
    return;
  }
  G.listening = on;
  G.pausedAt = G.clients.size();
  DPTRC(TrcFileEnq, on ? 2 : 1, u"%s: %s (%d connections)\n", kWho,
        on ? u"taking connections again" : u"connection limit reached, new clients wait", int(G.clients.size()));
}

int peerConnections(const NI_NODEADDR& a) {
  int n = 0;
  for (const auto& c : G.clients)
    if (!c->dead && memcmp(&c->peer, &a, sizeof a) == 0) ++n;
  return n;
}

void drop(Client* c, const ORV_UTF16* why) {
  if (!c->dead)
    DPTRC(TrcFileEnq, 2, u"%s: connection hdl %d dropped: %s\n", kWho, int(c->con.niHdl), why);
  c->dead = true;
}

// Drops a client that does not take what is queued for it: its socket is
// reset when closed, so that the kernel drops the bytes it holds at once
// (a plain close would queue the end behind them, where a client that never
// reads never sees it, and the host would keep them).
void dropStuck(Client* c, const ORV_UTF16* why) {
  c->reset = true;
  drop(c, why);
}

// The system's error number of the last NI call that failed (0: none said).
int acceptErrno() {
  const ORV_UTF16* f = ErrGetFld(ERR_FLD_ERRNO);
  int n = 0;
  for (; f != nullptr && *f >= u'0' && *f <= u'9'; ++f) n = n * 10 + (*f - u'0');
  return n;
}

void accept() {
  for (;;) {
    if (int32_t(G.clients.size()) >= G.limits.maxConnections) return watchListener(false);
    NI_HDL h = -1;
    NI_NODEADDR peer{};
    NI_RC rc = NiAcceptEx(G.lis, 0, &h, &peer, nullptr);
    if (rc == NIETIMEOUT) return;
    if (rc != 0) {
      // Out of handles or descriptors: the listener waits until a connection
      // closes, or a second, whichever comes first (the connection waits in
      // the backlog; another process may give descriptors back).
      int err = acceptErrno();
      if (G.acceptLackMs == 0) {
        if (err == EMFILE || err == ENFILE)
          DPTRC_ERR(TrcFileEnq, u"%s: no descriptor for a new connection (%s: the %s descriptor limit), %d "
                    u"connections; new clients wait\n", kWho, err == EMFILE ? u"EMFILE" : u"ENFILE",
                    err == EMFILE ? u"process's" : u"system's", int(G.clients.size()));
        else
          DPTRC_ERR(TrcFileEnq, u"%s: NiAcceptEx failed (%s), %d connections; new clients wait\n", kWho,
                    NiErrName(rc), int(G.clients.size()));
      }
      G.acceptLackMs = nowMs();
      watchListener(false);
      return;
    }
    if (G.acceptLackMs != 0) {
      DPTRC(TrcFileEnq, 1, u"%s: accepting again\n", kWho);
      G.acceptLackMs = 0;
    }
    if (G.limits.perPeer > 0 && peerConnections(peer) >= G.limits.perPeer) {
      DPTRC(TrcFileEnq, 1, u"%s: hdl %d closed: %d connections from %s already\n", kWho, int(h),
            int(G.limits.perPeer), NiAddrToStrStatic(&peer, 0));
      NiCloseHandle(h);
      continue;
    }
    auto c = std::make_unique<Client>();
    EncConInit(&c->con);
    c->acceptedMs = nowMs();
    c->owner = ++G.lastOwner > 0 ? G.lastOwner : (G.lastOwner = 1);
    c->peer = peer;
    c->con.niHdl = h;
    c->con.state = ENC_ST_NICONN;
    EncSetConnectionName(&c->con, u"lktabsrv");
    EncConSetNiQueue(&c->con, kMaxQueuedMessages, 1);
    // NI refuses a message longer than a fragment before it buffers it.
    NI_PARAM_DATA maxMsg{};
    maxMsg.param_id = NIHP_MAXMSGLEN;
    maxMsg.datatype = NI_DT_UINT;
    maxMsg.value.uint_val = uint32_t(c->con.maxRecvFrag);
    if (NiSetHdlParamEx(h, &maxMsg) != 0)
      DPTRC_ERR(TrcFileEnq, u"%s: no message limit for hdl %d\n", kWho, int(h));
    // NI's own answers (to keep-alives) count against the bound as ours do.
    NI_PARAM_DATA maxQueued{};
    maxQueued.param_id = NIHP_MAXQUEUEBYTES;
    maxQueued.datatype = NI_DT_UINT;
    maxQueued.value.uint_val = uint32_t(G.queueBound);
    if (NiSetHdlParamEx(h, &maxQueued) != 0)
      DPTRC_ERR(TrcFileEnq, u"%s: no queue bound for hdl %d\n", kWho, int(h));
    if (NiSelSet(G.set, h, NI_SEL_READ, c.get()) != 0) {
      DPTRC_ERR(TrcFileEnq, u"%s: hdl %d not taken into the select set\n", kWho, int(h));
      EncNiClose(&c->con);
      continue;
    }
    DPTRC(TrcFileEnq, 2, u"%s: accepted hdl %d (%d connections)\n", kWho, int(h), int(G.clients.size() + 1));
    G.clients.push_back(std::move(c));
  }
}

// Hands an answer of n bytes standing at G.out + ENC_HDR_LEN to NI, in
// fragments of at most the negotiated send size. What the socket does not
// take at once NI keeps in the connection's out-queue (copied: the buffers
// serve the next request) and writes as the socket takes more. *frags: the
// fragments handed over.
int sendAnswer(Client* c, uint32_t id, uint8_t dest, int32_t n, int32_t* frags) {
  int32_t per = c->con.maxSendFrag - ENC_HDR_LEN;
  if (per < 1) return ENC_ERR_INVAL;  // the negotiation refuses such a size
  int32_t at = 0;
  do {
    int32_t k = n - at < per ? n - at : per;
    EncMsg m{};
    m.magic = ENC_MAGIC;
    m.id = id;
    m.dest = dest;
    m.type = ENC_RESPONSE;
    m.totalLen = uint32_t(n + ENC_HDR_LEN);
    m.fragLen = uint32_t(k + ENC_HDR_LEN);
    m.moreFrags = at + k < n;
    if (k == n) {
      m.data = G.out;  // the one fragment straight from the answer
    } else {
      memcpy(G.frag + ENC_HDR_LEN, G.out + ENC_HDR_LEN + at, size_t(k));
      m.data = G.frag;
    }
    if (int rc = EncFragSend(&c->con, &m, 1); rc != 0) return rc;
    ++*frags;
    at += k;
  } while (at < n);
  return 0;
}

// NI's buffered part of the connection (null when it has none).
NiBufExt* bufPart(const Client* c) {
  NITAB_ENTRY* rec = NiIRecord(c->con.niHdl);
  NiBufExt* x = nullptr;
  return rec != nullptr && NiBufIGetBufHdl(rec, &x) == 0 ? x : nullptr;
}

// The bytes held for the connection, not yet taken by its socket: NI's,
// each message counted with the room of its buffer's record (answers in
// many small fragments take memory by the message), and what the ring keeps
// of an answer the socket could not take whole.
int64_t queuedBytes(const Client* c) {
  const NiBufExt* x = bufPart(c);
  const NITAB_ENTRY* rec = NiIRecord(c->con.niHdl);
  return (x != nullptr ? int64_t(x->outQueued) : 0) + (rec != nullptr ? int64_t(SiRingHeld(&rec->con.mSocket)) : 0);
}

// Keeps the queues of all connections within the total: while they hold
// more, the connection holding the most is closed (its queue goes when the
// round's dead are closed). A look costs nothing while the total holds.
void shedOverTotal() {
  if (int64_t(NiBufIOutQueuedAll()) <= G.totalBound) return;
  int64_t total = 0;
  for (const auto& c : G.clients)
    if (!c->dead) total += queuedBytes(c.get());
  while (total > G.totalBound) {
    Client* most = nullptr;
    int64_t mostBytes = 0;
    for (const auto& c : G.clients)
      if (int64_t q = c->dead ? 0 : queuedBytes(c.get()); q > mostBytes) {
        most = c.get();
        mostBytes = q;
      }
    if (most == nullptr) return;
    DPTRC(TrcFileEnq, 1, u"%s: hdl %d closed: %d KB queued, the most of all connections, which hold %d KB "
          u"together, more than %d KB\n", kWho, int(most->con.niHdl), int(mostBytes >> 10), int(total >> 10),
          int(G.totalBound >> 10));
    dropStuck(most, u"answers not taken, total bound passed");
    total -= mostBytes;
  }
}

// Whether NI holds part of a message of the connection: header bytes, a
// body begun, or bytes received that make no whole message yet (a whole
// one that waits for its turn is none).
bool partRequest(const Client* c) {
  const NITAB_ENTRY* rec = NiIRecord(c->con.niHdl);
  if (rec == nullptr || NiIInAhead(rec)) return false;
  if (rec->inTail != rec->inHead || (rec->hdrMissing > 0 && rec->hdrMissing < 4)) return true;
  if (rec->hdrMissing == 0 && rec->readLenToCome > 0) return true;
  const NiBufExt* x = bufPart(c);
  return x != nullptr && x->pIn != nullptr && x->pIn->len > 0;
}

// What the connection's socket says of its peer: the bytes its TCP has
// acknowledged, and whether (and about how many) the socket holds bytes
// the peer has not acknowledged (sent and unacknowledged, or not sent for
// want of window).
struct SockAcks {
  bool known = false;
  uint64_t acked = 0;
  bool unacked = false;
  uint64_t held = 0;
};
SockAcks sockAcks(const Client* c) {
  SockAcks a;
  NITAB_ENTRY* rec = NiIRecord(c->con.niHdl);
  if (rec == nullptr) return a;
  struct tcp_info info {};
  uint32_t len = sizeof info;
  if (SiGetSockOpt2(&rec->con.mSocket, SI_IPPROTO_TCP, TCP_INFO, &info, &len) != SI_OK ||
      len < offsetof(struct tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes)
    return a;
  a.known = true;
  a.acked = info.tcpi_bytes_acked;
  a.unacked = info.tcpi_unacked > 0 || info.tcpi_notsent_bytes > 0;
  a.held = info.tcpi_notsent_bytes;
  if (len >= offsetof(struct tcp_info, tcpi_bytes_retrans) + sizeof info.tcpi_bytes_retrans &&
      info.tcpi_bytes_sent >= info.tcpi_bytes_retrans + info.tcpi_bytes_acked)
    a.held += info.tcpi_bytes_sent - info.tcpi_bytes_retrans - info.tcpi_bytes_acked;
  return a;
}

// What the peer must take for its send time to start over: kTakeLeast of
// what waits for it now, or all of it when less.
uint64_t takeLeast(const Client* c, const SockAcks& a) {
  const uint64_t waiting = uint64_t(queuedBytes(c)) + a.held;
  return waiting < 1 ? 1 : waiting < kTakeLeast ? waiting : kTakeLeast;
}

// Bytes are queued for the connection: its send time runs from `now` (and
// the peer's take from what its TCP had acknowledged then, *a, or what the
// socket says now) unless it runs already.
void startSendTimer(Client* c, int64_t now, const SockAcks* a = nullptr) {
  if (c->stuckMs != 0) return;
  const SockAcks s = a != nullptr ? *a : sockAcks(c);
  c->stuckMs = now;
  c->acked = s.acked;
  c->takeLeast = takeLeast(c, s);
}

// Hands the answer of n bytes at G.out + ENC_HDR_LEN to the connection and
// watches its queue.
void answer(Client* c, const EncMsg& m, int32_t n) {
  if (n <= 0) return;
  int32_t frags = 0;
  int rc = sendAnswer(c, m.id, m.dest, n, &frags);
  if (rc == ENC_ERR_QUEUE_LIMIT) return drop(c, u"too many answers queued");
  if (rc != 0) return drop(c, u"answer not taken");
  int64_t queued = queuedBytes(c);
  if (queued == 0) return;
  if (queued > G.queueBound) {
    DPTRC(TrcFileEnq, 1, u"%s: hdl %d closed: %d answer bytes queued, more than %d\n", kWho, int(c->con.niHdl),
          int(queued), int(G.queueBound));
    return dropStuck(c, u"answers not taken");
  }
  startSendTimer(c, nowMs());
  shedOverTotal();
}

// Runs the request standing in the server record and answers it.
void run(Client* c, const EncMsg& m, const EnqSrvReq& r) {
  int32_t n = 0;
  // The snapshots of a listing belong to the connection that asked for it.
  EnqSnapSetOwner(c->owner);
  int rc = EnqSrvRun(r, m.dest == ENC_DEST_SYNC_ENQUE, G.out + ENC_HDR_LEN, kOutSize - ENC_HDR_LEN, &n);
  EnqSnapSetOwner(0);
  if (rc != ENQ_SRV_OK) return drop(c, u"no answer written");
  answer(c, m, n);
}

// One request fragment of m.fragLen bytes at G.in. A request whose work
// grows with the table is put aside for the end of the round: its server
// record, not the fragment (which may be padded to the largest size).
void request(Client* c, const EncMsg& m) {
  if (m.dest != ENC_DEST_SYNC_ENQUE && m.dest != ENC_DEST_ASYNC_ENQUE)
    return drop(c, u"destination not served");
  if (m.moreFrags != 0 || m.totalLen != m.fragLen) return drop(c, u"request in more than one fragment");
  if (c->con.state != ENC_ST_OPEN) return drop(c, u"request before the parameter negotiation");
  int32_t n = 0;
  EnqSrvReq r;
  int rc = EnqSrvRead(G.in + ENC_HDR_LEN, int32_t(m.fragLen) - ENC_HDR_LEN, m.dest == ENC_DEST_SYNC_ENQUE, &r,
                      G.out + ENC_HDR_LEN, kOutSize - ENC_HDR_LEN, &n);
  if (rc == ENQ_SRV_MALFORMED) return drop(c, u"no client header");
  if (rc != ENQ_SRV_OK) return drop(c, u"no answer written");
  if (r.recLen == 0 || !r.grows) c->shortSince = true;
  if (r.recLen == 0) return answer(c, m, n);
  if (!r.grows) return run(c, m, r);
  try {
    const uint8_t* rec = EnqSrvRecord();
    c->aside.assign(rec, rec + r.recLen);
    (r.dump ? G.asideDumps : c->shortSince ? G.asideFresh : G.asideRepeat).push_back(c);
    c->shortSince = false;
  } catch (const std::bad_alloc&) {
    std::vector<uint8_t>().swap(c->aside);
    return drop(c, u"no memory for a request put aside");
  }
  c->asideReq = r;
  c->asideMsg = m;
  c->asideMsg.data = nullptr;
}

// NI refused to queue an answer of its own (to the client's keep-alive):
// with it the bytes queued for the connection would pass the bound. The
// line names that sum, the queue and the answer.
void closeQueueBound(Client* c) {
  const NiBufExt* x = bufPart(c);
  int64_t queued = x != nullptr ? int64_t(x->refusedQueued) : 0, answer = x != nullptr ? int64_t(x->refusedAnswer) : 0;
  DPTRC(TrcFileEnq, 1, u"%s: hdl %d closed: %d bytes queued, more than %d (%d queued and NI's own answer of %d)\n",
        kWho, int(c->con.niHdl), int(queued + answer), int(G.queueBound), int(queued), int(answer));
  dropStuck(c, u"answers not taken");
}

// Whether NI holds bytes of the connection that no wait would report: a
// further message in the block of its last receive.
bool moreHere(const Client* c) {
  const NITAB_ENTRY* rec = NiIRecord(c->con.niHdl);
  return rec != nullptr && NiIInAhead(rec);
}

// Takes the fragments the connection holds now, up to kTurn: the one the
// set reported and those that came with it. A socket emptied by the last
// receive is left to the next wait of the set, which reports it once more
// bytes come, so no receive goes out that can only find it empty.
void serve(Client* c) {
  int64_t start = 0;
  // A connection whose request put aside waits for its turn has its later
  // requests wait behind it, in NI.
  for (int turn = 0; !c->dead && c->aside.empty(); ++turn) {
    if (turn > 0 && !moreHere(c)) return;
    // A client that sends many requests at once has them served a few at a
    // time among the others (at most kTurn, and no more once kTurnMs have
    // passed): NI keeps the rest, and the set's next wait reports the
    // connection again at once.
    if (turn == kTurn || (turn > 0 && nowMs() - start >= kTurnMs)) return;
    if (turn == 0) start = nowMs();
    // Only a whole message (or the end of the connection) is received: an
    // empty queue is no failure, a keep-alive is taken by NI, and anything
    // else NI refuses (a length of 2^31 or more, a message longer than a
    // fragment) leaves the stream out of step: the connection goes.
    NI_RC prc = NiPeek(c->con.niHdl, 0);
    if (prc == NIETIMEOUT) return;
    if (prc == NIEPING) continue;
    if (prc == NIECONN_BROKEN) return drop(c, u"closed by the client");
    if (prc == NIEQUE_FULL) return closeQueueBound(c);
    if (prc != 0) {
      DPTRC_ERR(TrcFileEnq, u"%s: unreadable message on hdl %d (%s)\n", kWho, int(c->con.niHdl), NiErrName(prc));
      return drop(c, u"unreadable NI message");
    }
    EncMsg m{};
    m.data = G.in;
    m.fragLen = m.totalLen = uint32_t(c->con.maxRecvFrag);
    int rc = EncFragRecv(&c->con, &m);
    if (rc == ENC_ERR_TIMEOUT) return;
    if (rc == ENC_ERR_CONCLOSED) return drop(c, u"closed by the client");
    if (rc == ENC_ERR_QUEUE_LIMIT) return closeQueueBound(c);
    if (rc != 0) {
      DPTRC_ERR(TrcFileEnq, u"%s: malformed fragment on hdl %d (%s)\n", kWho, int(c->con.niHdl),
                EncErrorName(rc));
      return drop(c, u"malformed fragment");
    }
    if (m.dest == ENC_DEST_CONNECTION_ADM) {
      if (c->con.state == ENC_ST_SHUT || c->con.state == ENC_ST_IDLE) return drop(c, u"shut down by the client");
      continue;
    }
    if (m.dest == ENC_DEST_REJECT) continue;  // the client's side no longer answers; it closes
    request(c, m);
  }
}

// The requests put aside in the round, after the short requests of every
// connection the wait reported, which took `shortUs`: each connection's at
// most once (it puts aside no other before its own has run), each kind in
// the order they came. The first of those of connections that asked for
// something short since their last one runs, then the first of those of
// connections whose requests are all costly, then the first dump, whatever
// the time; then the rest but dumps, the first kind first, while the
// round's time for them lasts. Each kind thus moves on by one a round at
// least, so a request put aside waits no more rounds than there are
// connections, whatever the others send, and a round runs one dump at most
// (a dump takes longer than any round's time, and a flood of them would
// otherwise hold every other client for several a round). Those left wait
// for the next round, whose wait then waits for nothing. A request's
// record goes back once it has run.
void runAside(int64_t shortUs) {
  const int64_t start = nowUs(), budget = shortUs < kAsideUs ? shortUs : kAsideUs;
  bool freshRan = false, repeatRan = false, dumpRan = false;
  for (;;) {
    std::deque<Client*>* q = nullptr;
    bool* ran = nullptr;
    if (!G.asideFresh.empty() && !freshRan) q = &G.asideFresh, ran = &freshRan;
    else if (!G.asideRepeat.empty() && !repeatRan) q = &G.asideRepeat, ran = &repeatRan;
    else if (!G.asideDumps.empty() && !dumpRan) q = &G.asideDumps, ran = &dumpRan;
    else if (nowUs() - start >= budget) return;
    else if (!G.asideFresh.empty()) q = &G.asideFresh, ran = &freshRan;
    else if (!G.asideRepeat.empty()) q = &G.asideRepeat, ran = &repeatRan;
    else return;
    Client* c = q->front();
    q->pop_front();
    if (c->dead || c->aside.empty()) continue;
    *ran = true;
    memcpy(EnqSrvRecord(), c->aside.data(), c->aside.size());
    std::vector<uint8_t>().swap(c->aside);
    run(c, c->asideMsg, c->asideReq);
  }
}

// Whether the peer took enough of the connection's bytes since its send
// time last started: its TCP acknowledged kTakeLeast more, or all that
// waited then when that was less (a client that reads a little at a time
// opens its window a little: the socket's buffer then takes that much,
// while NI's queue waits for room in larger steps). Less is no take: the
// kernel of a client that never reads still takes a few hundred bytes now
// and then, as it compacts what its receive buffer holds, and each such
// take would start the send time over (one client of 16 that never read
// was closed after 9 s, not 2 s). Where the socket says nothing, NI's mark
// says whether it wrote part of its queue (cleared by the look).
bool answersMoved(Client* c, const SockAcks& a) {
  if (a.known) {
    if (a.acked - c->acked < c->takeLeast) return false;
    c->acked = a.acked;
    c->takeLeast = takeLeast(c, a);
    return true;
  }
  // NI's mark: 1 moved; 2 not; 0 its queue is empty (what is queued is the
  // ring's, whose takes the acknowledgements show).
  NI_PARAM_DATA st{};
  st.param_id = NIHP_BUFSTATE;
  if (NiGetHdlParamEx(c->con.niHdl, &st) != 0 || st.value.raw_val != 1) return false;
  NiSetHdlParamEx(c->con.niHdl, &st);
  return true;
}

// Whether bytes for the connection wait for its peer: queued on the server
// (NI's out-queue, the ring's rest of a send) or held by its socket and not
// acknowledged by the peer's TCP. The socket's part counts: a client that
// never reads fills its own receive window first and then the server's
// socket buffer (up to megabytes, which answers to keep-alives take for a
// long time), and its send time must run from the last byte it took, not
// from the first byte the server could not hand to its socket. *a: what
// the socket said.
bool sendPending(Client* c, SockAcks* a) {
  *a = sockAcks(c);
  return queuedBytes(c) > 0 || (a->known && a->unacked);
}

// Marks every connection over one of its time limits: not negotiated, a
// request begun and not whole, queued bytes of which the peer takes
// nothing; and, while all queues together hold more than the total, the
// largest. Looked at once per tick.
void sweepLimits() {
  int64_t now = nowMs();
  if (now - G.lastSweepMs < kTickMs) return;
  G.lastSweepMs = now;
  for (auto& c : G.clients) {
    if (c->dead) continue;
    SockAcks acks;
    // A request's time runs from the first look that sees part of it; one
    // that came whole since then starts it afresh for the next.
    if (const NITAB_ENTRY* rec = NiIRecord(c->con.niHdl); rec != nullptr) {
      // A connection whose request put aside waits is not read meanwhile:
      // the rest of its next request waits in its socket for the server,
      // not for the client, and its time starts once the server reads again.
      if (!c->aside.empty() || !partRequest(c.get())) c->partialMs = 0;
      else if (c->partialMs == 0 || rec->msgsReceived != c->msgsSeen) c->partialMs = now;
      c->msgsSeen = rec->msgsReceived;
    }
    if (c->con.state != ENC_ST_OPEN && now - c->acceptedMs >= G.limits.negotiationMs) {
      DPTRC(TrcFileEnq, 1, u"%s: hdl %d closed: no parameter negotiation within %d ms\n", kWho, int(c->con.niHdl),
            int(G.limits.negotiationMs));
      drop(c.get(), u"no parameter negotiation in time");
    } else if (c->partialMs != 0 && now - c->partialMs >= G.limits.requestMs) {
      DPTRC(TrcFileEnq, 1, u"%s: hdl %d closed: a request begun %d ms ago is not whole\n", kWho, int(c->con.niHdl),
            int(now - c->partialMs));
      drop(c.get(), u"request not whole in time");
    } else if (!sendPending(c.get(), &acks)) {
      c->stuckMs = 0;
    } else if (c->stuckMs == 0) {
      // Bytes wait since the last look, which found none: the peer had
      // acknowledged all it was sent then.
      startSendTimer(c.get(), now, &acks);
    } else if (answersMoved(c.get(), acks)) {
      c->stuckMs = now;
    } else if (now - c->stuckMs >= G.limits.sendMs) {
      DPTRC(TrcFileEnq, 1, u"%s: hdl %d closed: took nothing of its answers for %d ms\n", kWho,
            int(c->con.niHdl), int(now - c->stuckMs));
      dropStuck(c.get(), u"answers not taken in time");
    }
  }
  shedOverTotal();
  noteLinesLeftOut();
  // A listener out of descriptors tries again once a tick.
  if (G.acceptLackMs != 0 && !G.listening && now - G.acceptLackMs >= kLackMs) watchListener(true);
}

// A step of the snapshot store's own work: the release of expired listings
// and the give-back of freed packages' pages (each a few system calls).
void storeStep() {
  EnqCheckSnapshotExpiration(EnqGetUtcTime(nullptr));
  G.givingBack = EnqSnapGiveBack(0);
}

void closeDead() {
  for (std::deque<Client*>* q : {&G.asideFresh, &G.asideRepeat, &G.asideDumps})
    std::erase_if(*q, [](const Client* c) { return c->dead; });
  size_t kept = 0;
  for (size_t i = 0; i < G.clients.size(); ++i) {
    Client* c = G.clients[i].get();
    if (!c->dead) {
      if (kept != i) G.clients[kept] = std::move(G.clients[i]);
      ++kept;
      continue;
    }
    NiSelClear(G.set, c->con.niHdl, NI_SEL_READ | NI_SEL_WRITE | NI_SEL_CONN);
    if (c->reset && c->con.niHdl >= 0) NiSetSO_Linger(c->con.niHdl, 1, 0);
    if (c->con.niHdl >= 0) EncNiClose(&c->con);
    EnqFreeSnapshotsOf(c->owner);
    G.clients[i].reset();
  }
  G.clients.resize(kept);
  if (!G.listening && G.clients.size() < G.pausedAt) watchListener(true);
}

}  // namespace

int EnqSrvListen(const NI_NODEADDR* addr, uint16_t* port, const EnqSrvLimits& limits) {
  G.limits = limits;
  if (G.limits.maxConnections < 1) G.limits.maxConnections = 1;
  G.queueBound = EnqSrvQueueBound();
  G.totalBound = G.limits.maxQueuedTotal < G.queueBound ? G.queueBound : G.limits.maxQueuedTotal;
  // The rounds give the snapshot store's pages back, a few calls each.
  EnqSnapGiveBackInSteps(true);
  G.in = static_cast<uint8_t*>(malloc(ENC_MAX_FRAG));
  G.out = static_cast<uint8_t*>(malloc(kOutSize));
  G.frag = static_cast<uint8_t*>(malloc(ENC_MAX_FRAG));
  if (G.in == nullptr || G.out == nullptr || G.frag == nullptr) return NIEINTERN;
  // Clients that come while the server is at its limit wait in the backlog.
  NI_PARAM_DATA queue{};
  queue.param_id = NIP_QUEUE_LEN;
  queue.datatype = NI_DT_UINT;
  queue.value.uint_val = kBacklog;
  if (NiSetParamEx(&queue) != 0) DPTRC_ERR(TrcFileEnq, u"EnqSrvListen: backlog of %d not set\n", int(kBacklog));
  NI_RC rc = addr != nullptr ? NiBufServerHandleForAddr(addr, port, &G.lis) : NiBufServerHandleForPort(port, &G.lis);
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"EnqSrvListen: no listener on port %d (%s)\n", int(*port), NiErrName(rc));
    return rc;
  }
  // An epoll set: a wait costs the same with 2 or 2,000 connections, and
  // after it only the ready ones are walked. Its room is every connection
  // the limits allow and the listener.
  const SISEL_IMPL epoll = SISEL_IMPL::F_CONN;
  rc = NiSelNewSetImpl(&G.set, G.limits.maxConnections + 1, &epoll);
  if (rc == 0) rc = NiSelSet(G.set, G.lis, NI_SEL_CONN, nullptr);
  if (rc != 0) DPTRC_ERR(TrcFileEnq, u"EnqSrvListen: no select set (%s)\n", NiErrName(rc));
  // Through io_uring an answer goes out with the next wait, which it shares
  // with every answer of the round: a request costs a wait and a receive.
  G.ring = rc == 0 && G.limits.ringWait && NiSelRingWait(G.set, 1) == 1;
  // What the ring keeps of an answer counts as queued, so the send time
  // closes a connection that takes none of it, and says so. The ring's own
  // limit counts from its last send, where the send time counts from the
  // client's last take (its TCP's acknowledgements too, which come later):
  // it stays well behind the send time, at twice it, and at least its
  // built-in 10 s.
  if (G.ring) NiSelRingRestLimit(G.set, G.limits.sendMs < kRingLimitLeast / 2 ? kRingLimitLeast
                                        : G.limits.sendMs < INT32_MAX / 2 ? 2 * G.limits.sendMs : INT32_MAX);
  G.listening = rc == 0;
  return rc;
}

int EnqSrvServe(volatile sig_atomic_t* stop) {
  // Everything the serving writes at level 1 comes of what clients do (NI,
  // the ENC layer, the request conversion, the table's refusals, the query
  // server and this file alike): bounded while it serves; the start and the
  // stop are not. The backup file's failures count apart, so that a flood of
  // what clients cause never hides them.
  DpTrcSetGate(&G.clientLines, &G.ownLines);
  while (*stop == 0) {
    // A round: the short requests of every connection the wait reports
    // (lock requests, negotiations, keep-alives, package fetches), the new
    // connections, then the requests put aside (listings and the others
    // whose work grows with the table), so that no client waits for more
    // than a round's such requests whatever the others ask for; and a step
    // of the expired listings' release and of the pages' give-back.
    NI_RC rc = NiSelSelect(G.set, asideWaits() || G.givingBack ? 0 : kTickMs);
    if (rc == NIETIMEOUT) {
      runAside(0);
      storeStep();
      sweepLimits();
      closeDead();
      continue;
    }
    if (rc != 0) {
      DPTRC_ERR(TrcFileEnq, u"%s: NiSelSelect failed (%s)\n", kWho, NiErrName(rc));
      NiWait(kTickMs);
      continue;
    }
    bool pending = false;
    const int64_t served = nowUs();
    NiSelStartLoop(G.set);
    for (;;) {
      uint8_t r = 0, w = 0, conn = 0;
      void* data = nullptr;
      NI_HDL h = NiSelNext(G.set, &r, &w, &conn, &data);
      if (h < 0) break;
      if (h == G.lis) pending = true;
      else if (data != nullptr) serve(static_cast<Client*>(data));
    }
    const int64_t shortUs = nowUs() - served;
    // The set changes only after its loop.
    sweepLimits();
    closeDead();
    if (pending) accept();
    runAside(shortUs);
    storeStep();
  }
  DpTrcSetGate(nullptr, nullptr);
  // The stop says what its last second left out.
  G.clientLines.second = G.ownLines.second = -1;
  noteLinesLeftOut();
  return 0;
}

void EnqSrvClose() {
  // "Shutdown both" tells a waiting client that this side is gone. A socket
  // that takes it at once costs no wait; the waits for those that do not
  // (clients that take none of their answers) share one allowance, so a stop
  // takes as long with 2,000 such clients as with one.
  int64_t end = nowMs() + kStopMs;
  for (auto& c : G.clients) {
    NiSelClear(G.set, c->con.niHdl, NI_SEL_READ | NI_SEL_WRITE | NI_SEL_CONN);
    int64_t left = end - nowMs();
    int32_t wait = queuedBytes(c.get()) > 0 || left <= 0 ? 0 : int32_t(left < 100 ? left : 100);
    if (c->con.niHdl >= 0) EncNiShutdown(&c->con, 3, wait);
    if (c->con.niHdl >= 0) EncNiClose(&c->con);
  }
  G.asideFresh.clear();
  G.asideRepeat.clear();
  G.asideDumps.clear();
  G.givingBack = false;
  G.clients.clear();
  if (G.set != nullptr) NiSelDestroySet(&G.set);
  if (G.lis >= 0) NiCloseHandle(G.lis);
  G.lis = -1;
  G.listening = false;
  G.ring = false;
  free(G.in);
  free(G.out);
  free(G.frag);
  G.in = G.out = G.frag = nullptr;
}

int64_t EnqSrvTotalBound() { return G.totalBound; }

int64_t EnqSrvQueueBound() {
  // At least 64 KB, at most 1 GB.
  constexpr int64_t kLeast = 65536, kMost = int64_t(1) << 30;
  return G.limits.maxQueued < kLeast ? kLeast : G.limits.maxQueued > kMost ? kMost : G.limits.maxQueued;
}

int EnqSrvConnections() { return int(G.clients.size()); }

NI_HDL EnqSrvListener() { return G.lis; }

bool EnqSrvRingWaits() { return G.ring; }

// Buffered NI handles. Map, in the order of the file: status and saved error
// (the handle's status and the error a transfer leaves for the next call);
// the out-queue with its background writing; the NI control messages
// ("NI_PING", "NI_PONG", "NI_RTERR"); incoming data (the assembling of
// incoming messages); the public calls NiBufSend and NiBufReceive; the
// extension functions (read, write, pending length, the handle parameters,
// close, the extension record's setup, the select loop's events); the steps
// of the route connect and the version query.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ni/nilayer.h"
#include "ni/nipub.h"
#include "ni/nisel.h"
#include "nisvc/nibuf.h"
#include "nisvc/nibufhdl_int.h"
#include "text/u16.h"
#include "os/osseam.h"
#include "text/byteorder.h"

namespace nibuf {

// Stands in the reader slot for a keep-alive event to report; never freed.
NIBUF gEventMarker{};
NIBUF* const kMarker = &gEventMarker;

constexpr char kRtErr[] = "NI_RTERR";  // with its zero byte: 9 bytes
constexpr uint32_t kRtErrHead = 20;    // bytes before the error text
constexpr uint32_t kRtErrMin = 24;     // head and the trailing word

NI_RC BadParam(const ORV_UTF16* who, const ORV_UTF16* cond) {
  NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (%s)", who, cond);
  return NIEINVAL;
}


// The talk mode of the next transfer: messages while a handshake runs.
int IoMode(const NiBufExt* x) { return x->handshake ? static_cast<int>(NI_MESG_IO) : x->talkMode; }

// When a time-out begins: only a limited one reads the clock.
int64_t Begin(int32_t timeout) { return timeout > 0 ? OsMonotonicMs() : 0; }

// Milliseconds left of a time-out begun at start (Begin; negative: no limit).
int32_t Left(int32_t timeout, int64_t start) {
  if (timeout <= 0) return timeout;
  int64_t left = timeout - (OsMonotonicMs() - start);
  return left > 0 ? static_cast<int32_t>(left) : 0;
}

}  // namespace nibuf

using namespace nibuf;

// --- status and saved error ----------------------------------------------------------------

const ORV_UTF16* NiBufIStatusText(uint8_t status) {
  static const ORV_UTF16* const kNames[] = {u"OFF", u"CONN_WAIT", u"OK", u"ERR", u"ACCEPTING",
                                            u"SENDING"};
  if (status < 6) return kNames[status];
  DPTRC(TrcFileDefault, 1, u"%s: unknown status %d\n", u"NiBufIStatusText",
        static_cast<int>(status));
  return u"???";
}

void nibuf::SetStatus(NITAB_ENTRY* rec, NiBufExt* x, uint8_t status) {
  if (x->status != status)
    DPTRC(TrcFileDefault, ni::HdlLevel3(rec), u"%s: hdl %d changed from %s to %s\n",
          u"NiBufISetStatus", rec->hdl, NiBufIStatusText(x->status), NiBufIStatusText(status));
  x->status = status;
}

uint32_t NiBufIUserQueueLen(NiBufExt* ext) { return ext ? ext->mUserQueueLen : 0; }

NI_RC NiBufIGetBufHdl(NITAB_ENTRY* rec, NiBufExt** ppExt) {
  *ppExt = rec ? static_cast<NiBufExt*>(rec->bufExt) : nullptr;
  if (!*ppExt) return BadParam(u"NiBufIGetBufHdl", u"*ppBufHdl == NULL");
  return 0;
}

// Gets a buffer for len bytes from the handle's allocation function.
static NI_RC CallAlloc(NITAB_ENTRY* rec, NiBufExt* x, NIBUF** pp, int len, const ORV_UTF16* label) {
  static const ORV_UTF16 kWho[] = u"NiBufICallAlloc";
  NI_RC rc = x->allocFunc(pp, len, label);
  if (rc != 0) return rc;
  if ((*pp)->spaceLen < len) {
    NI_ERRSET(NIETOO_BIG, nullptr, u"%s: retured buffer too small (%d<%d)", kWho,
              static_cast<int>((*pp)->spaceLen), len);
    DPTRC_ERR(TrcFileDefault, u"%s: allocfunc returned small buffer (%d<%d;hdl %d)\n", kWho,
              static_cast<int>((*pp)->spaceLen), len, rec->hdl);
    NiBufFree(pp);
    return NIETOO_BIG;
  }
  (*pp)->data = (*pp)->space;
  (*pp)->len = 0;
  return 0;
}

// Makes *pp hold the len bytes at data: in place when they lie in its space,
// else copied into its space or a new buffer.
static NI_RC CopyTo(NITAB_ENTRY* rec, NiBufExt* x, NIBUF** pp, const uint8_t* data, int len) {
  static const ORV_UTF16 kWho[] = u"NiBufICopyTo";
  NIBUF* b = *pp;
  if (b && data >= b->space && data + len <= b->space + b->spaceLen) {
    b->data = const_cast<uint8_t*>(data);
    b->len = len;
    DPTRC(TrcFileDefault, 3, u"%s: Adjusting data in NIBUF len=%d\n", kWho, len);
    return 0;
  }
  if (b && b->spaceLen < len) NiBufFree(pp);
  if (!*pp) {
    NI_RC rc = CallAlloc(rec, x, pp, len, u"NIBUF");
    if (rc != 0) return rc;
  }
  b = *pp;
  if (len) memmove(b->space, data, static_cast<size_t>(len));
  b->data = b->space;
  b->len = len;
  DPTRC(TrcFileDefault, 3, u"%s: save data in NIBUF len=%d\n", kWho, len);
  return 0;
}

static void FreeSlot(NIBUF** slot) {
  if (*slot == kMarker)
    *slot = nullptr;
  else
    NiBufFree(slot);
}

// Saves the current error information as the handle's error; it is
// delivered once by the next read, write, send or receive.
NI_RC nibuf::SetError(NITAB_ENTRY* rec, NiBufExt* x, NI_RC code) {
  static const ORV_UTF16 kWho[] = u"NiBufISetError";
  if (x->status == NIBUF_ERR) {
    DPTRC(TrcFileDefault, 2, u"%s: discarding error %d due to older error\n", kWho, code);
    return code;
  }
  const ORV_UTF16* area = nullptr;
  int units = 0;
  int erc = ErrGetArea(&area, &units);
  if (erc != 0 || !area) {
    NI_ERRSET(NIEINTERN, nullptr, u"%s: no error information found", kWho);
    DPTRC_ERR(TrcFileDefault, u"%s: ErrGetAttr failed (rc=%d) for hdl %d\n", kWho, erc, rec->hdl);
    return NIEINTERN;
  }
  DPTRC(TrcFileDefault, 3, u"%s: save rc %d in buffer (hdl %d)\n", kWho, code, rec->hdl);
  NiBufFree(&x->pIn);
  FreeSlot(&x->pRead);
  SetStatus(rec, x, NIBUF_ERR);
  int bytes = units * static_cast<int>(sizeof(ORV_UTF16));
  if (NiBufAlloc(&x->pRead, bytes, u"NIBUF") == 0) {
    memcpy(x->pRead->space, area, static_cast<size_t>(bytes));
    x->pRead->len = bytes;
  }
  return SelUpdate(rec, x) != 0 ? NIEINTERN : code;
}

NI_RC nibuf::CheckError(NITAB_ENTRY* rec, NiBufExt* x) {
  static const ORV_UTF16 kWho[] = u"NiBufICheckError";
  if (x->status != NIBUF_ERR) return 0;
  if (!x->pRead || x->pRead == kMarker) {
    NI_ERRSET(NIEINTERN, nullptr, u"%s: buffer of hdl %d in stat err without errinfo", kWho,
              rec->hdl);
    return NIEINTERN;
  }
  ErrCpTo(reinterpret_cast<const ORV_UTF16*>(x->pRead->data),
          x->pRead->len / static_cast<int>(sizeof(ORV_UTF16)));
  int code = 0;
  if (const ORV_UTF16* f = ErrGetFld(ERR_FLD_RC)) {
    bool neg = *f == u'-';
    for (f += neg; *f >= u'0' && *f <= u'9'; ++f) code = code * 10 + (*f - u'0');
    if (neg) code = -code;
  }
  DPTRC(TrcFileDefault, ni::HdlLevel3(rec), u"%s: setting err-info for hdl %d (rc=%d)\n", kWho,
        rec->hdl, code);
  NiBufFree(&x->pRead);
  return code;
}

// Recomputes what the handle waits for on its socket and what it reports
// ready, and applies both to the select set the handle is in: the socket's
// events in the set's socket set, the handle's place in its ready list.
static NI_RC SelUpdateEx(NITAB_ENTRY* rec, NiBufExt* x, void* data, bool force, bool removing) {
  static const ORV_UTF16 kWho[] = u"NiBufISelUpdate";
  uint8_t oldSock = x->sockMode, oldReady = x->readyStat;
  uint8_t sock = 0, ready = 0;
  bool connecting = rec->mType == NI_CONN_WAIT;
  if (x->status == NIBUF_ERR) {
    ready = 2;
    if (!(connecting && !(x->wantMode & 1))) ready |= 1;
  } else {
    // The socket's read interest does not follow the reader slot: while a
    // message waits there, the handle is in the ready list and the wait
    // does not block anyway, and a read event only finds the slot taken.
    // So a request and its answer leave the socket set as it was.
    if (x->pRead) ready = x->mpAcceptedHdl ? 4 : 1;
    if (x->pIn || x->handshake || (x->wantMode & 5)) sock = 1;
    if (x->pWrite || connecting)
      sock |= 2;
    else if (!x->handshake && (x->mpOutQueue || (x->wantMode & 2)))
      sock |= 2;
    if (x->writable && !x->mpOutQueue && !x->handshake && !connecting) ready |= 2;
  }
  x->sockMode = sock;
  x->readyStat = ready & x->wantMode;
  NiSelI* set = static_cast<NiSelI*>(x->selSet);
  if (!set) return 0;
  auto mark = [](uint8_t v, uint8_t bit, ORV_UTF16 c) { return (v & bit) ? c : u'-'; };
  if (!removing && (sock != oldSock || force)) {
    DPTRC(TrcFileDefault, 3, u"%s: new MODE %c%c (%c%c) for hdl %d in set%s\n", kWho,
          mark(sock, 1, u'r'), mark(sock, 2, u'w'), mark(oldSock, 1, u'r'), mark(oldSock, 2, u'w'),
          rec->hdl, NiSelIName(set));
    uint8_t ev = static_cast<uint8_t>(sock | ((sock & 1) ? SISEL_PRIO : 0));
    SI_RC si = NiSelISocketSet(set)->Set(&rec->con.mSocket, ev, data, true);
    if (si != SI_OK) {
      NiSelISetFailed(set, rec->hdl, si);
      return NIEINTERN;
    }
  }
  uint8_t now = x->readyStat;
  bool insert = !removing && ((force && now) || (!oldReady && now));
  bool remove = (removing && oldReady) || (oldReady && !now);
  if (!insert && !remove) return 0;
  if (!removing)
    DPTRC(TrcFileDefault, 3, u"%s: new STAT %c%c%c (%c%c%c) for hdl %d in set%s\n", kWho,
          mark(now, 1, u'r'), mark(now, 2, u'w'), mark(now, 4, u'c'), mark(oldReady, 1, u'r'),
          mark(oldReady, 2, u'w'), mark(oldReady, 4, u'c'), rec->hdl, NiSelIName(set));
  uint32_t pos = 0;
  SI_RC si = NiSelISocketPos(set, &rec->con.mSocket, &pos);
  if (si != SI_OK) {
    NI_ERRSET(NIEINTERN, nullptr, u"%s: getSocketPos failed for hdl %d (rc=%d)", kWho, rec->hdl, si);
    DPTRC_ERR(TrcFileDefault, u"%s: getSocketPos failed (sirc=%d;hdl %d)\n", kWho, si, rec->hdl);
    return NIEINTERN;
  }
  if (insert) NiSelIListInsert(set, NISEL_LIST_BUF, pos);
  else NiSelIListRemove(set, NISEL_LIST_BUF, pos);
  return 0;
}

namespace nibuf {
NI_RC SelUpdate(NITAB_ENTRY* rec, NiBufExt* x) { return SelUpdateEx(rec, x, nullptr, false, false); }
}  // namespace nibuf

// Same set or none: a handle is in at most one set.
static NI_RC SameSet(NITAB_ENTRY* rec, NiBufExt* x, NiSelI* set, const ORV_UTF16* who) {
  if (x->selSet == set) return 0;
  NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s:  invalid set (%p<>%p)", who, x->selSet,
            static_cast<void*>(set));
  DPTRC_ERR(TrcFileDefault, u"%s: invalid set (%p<>%p) for hdl %d\n", who, x->selSet,
            static_cast<void*>(set), rec->hdl);
  return NIEINVAL;
}

NI_RC NiBufISelSet(NITAB_ENTRY* rec, NiSelI* set, uint8_t mode, void* data, bool replace) {
  static const ORV_UTF16 kWho[] = u"NiBufISelSet";
  NiBufExt* x = static_cast<NiBufExt*>(rec->bufExt);
  bool added = x->selSet == nullptr;
  if (!added) {
    NI_RC rc = SameSet(rec, x, set, kWho);
    if (rc != 0) return rc;
    x->wantMode = replace ? mode : static_cast<uint8_t>(x->wantMode | mode);
  } else {
    DPTRC(TrcFileDefault, 3, u"%s: add hdl %d to set%s\n", kWho, rec->hdl, NiSelIName(set));
    x->selSet = set;
    x->wantMode = mode;
    x->sockMode = 0;
    x->readyStat = 0;
  }
  NI_RC rc = SelUpdateEx(rec, x, added ? data : nullptr, added, false);
  if (rc != 0 && added) x->selSet = nullptr;
  return rc;
}

NI_RC NiBufISelClear(NITAB_ENTRY* rec, NiSelI* set, uint8_t mode) {
  NiBufExt* x = static_cast<NiBufExt*>(rec->bufExt);
  NI_RC rc = SameSet(rec, x, set, u"NiBufISelClear");
  if (rc != 0) return rc;
  x->wantMode = static_cast<uint8_t>(x->wantMode & ~mode);
  return SelUpdate(rec, x);
}

NI_RC NiBufISelRemove(NITAB_ENTRY* rec, NiSelI* set) {
  static const ORV_UTF16 kWho[] = u"NiBufISelRemove";
  NiBufExt* x = static_cast<NiBufExt*>(rec->bufExt);
  NI_RC rc = SameSet(rec, x, set, kWho);
  if (rc != 0) return rc;
  DPTRC(TrcFileDefault, 3, u"%s: remove hdl %d from set%s\n", kWho, rec->hdl, NiSelIName(set));
  x->wantMode = 0;
  rc = SelUpdateEx(rec, x, nullptr, false, true);
  if (rc == 0) x->selSet = nullptr;
  return rc;
}

NI_RC NiBufISelGetMode(NITAB_ENTRY* rec, NiSelI* set, uint8_t* mode) {
  NiBufExt* x = static_cast<NiBufExt*>(rec->bufExt);
  NI_RC rc = SameSet(rec, x, set, u"NiBufISelGetMode");
  if (rc == 0) *mode = x->wantMode;
  return rc;
}

NI_RC NiBufISelGetStat(NITAB_ENTRY* rec, NiSelI* set, uint8_t* stat) {
  NiBufExt* x = static_cast<NiBufExt*>(rec->bufExt);
  NI_RC rc = SameSet(rec, x, set, u"NiBufISelGetStat");
  if (rc == 0) *stat = x->readyStat;
  return rc;
}

bool NiBufIHdlMatch(void* ext, NiSelI* set) {
  return ext && static_cast<NiBufExt*>(ext)->selSet == set;
}

void NiBufISelDumpTag(FILE* f) { fprintfU16(f, u" buf"); }

// --- the out-queue --------------------------------------------------------------------------

// The out-queues of all buffered handles (handles of several threads add to it).
static std::atomic<uint64_t> g_outQueuedAll{0};

uint64_t NiBufIOutQueuedAll(void) { return g_outQueuedAll.load(std::memory_order_relaxed); }

// A buffer of n bytes joins the out-queue (buffers 1) or n of its bytes
// leave it (buffers -1: the buffer with them, 0: a part written).
static void CountQueued(NiBufExt* x, int64_t n, int buffers) {
  int64_t d = n + buffers * static_cast<int64_t>(NIBUF_QUEUE_COST);
  x->outQueued = static_cast<uint64_t>(static_cast<int64_t>(x->outQueued) + d);
  g_outQueuedAll.fetch_add(static_cast<uint64_t>(d), std::memory_order_relaxed);
}

static void DumpOutQueue(NITAB_ENTRY* rec, NiBufExt* x, int level) {
  if (!x->mpOutQueue) return;
  DPTRC(TrcFileDefault, level, u"\n%s: mpOutQueue for hdl %d\n", u"NiBufIDumpOutQueue", rec->hdl);
  uint32_t users = 0;
  bool inUser = true;
  for (NIBUF* b = x->mpOutQueue; b; b = b->pNext) {
    if (b == x->pWrite) {
      DPTRC(TrcFileDefault, level, u">%p (%d)\n", static_cast<void*>(b), static_cast<int>(b->len));
      break;
    }
    DPTRC(TrcFileDefault, level, u"%c%p (%d)\n", b == x->mpNextUser ? u'_' : u' ',
          static_cast<void*>(b), static_cast<int>(b->len));
    if (inUser) ++users;
    if (b == x->mpNextUser) inUser = false;
  }
  if (users != x->mUserQueueLen && x->mpNextUser)
    DPTRC(TrcFileDefault, level, u"mUserQueueLen %d<>%d\n", static_cast<int>(users),
           static_cast<int>(x->mUserQueueLen));
  DPTRC(TrcFileDefault, level, u"\n");
}

// Queues a message as the newest of the user part; NIEQUE_FULL when the
// queue nears its maximum (queued all the same), NIETIMEOUT when it is full
// (refused: the caller keeps its buffer).
static NI_RC AddToUserQueue(NITAB_ENTRY* rec, NiBufExt* x, NIBUF** pp, const uint8_t* data,
                            int len) {
  static const ORV_UTF16 kWho[] = u"NiBufIAddToUserQueue";
  if (x->mUserQueueLen >= x->maxQueue) {
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: queue for hdl %d full (%d packets)\n", kWho,
          rec->hdl, static_cast<int>(x->mUserQueueLen));
    return NIETIMEOUT;
  }
  NIBUF* b = nullptr;
  if (pp) {
    b = *pp;
    *pp = nullptr;
  } else {
    NI_RC rc = CopyTo(rec, x, &b, data, len);
    if (rc != 0) return rc;
  }
  b->pPrev = nullptr;
  b->pNext = x->mpOutQueue;
  if (x->mpOutQueue) x->mpOutQueue->pPrev = b;
  x->mpOutQueue = b;
  if (!x->mpNextUser) x->mpNextUser = b;
  ++x->mUserQueueLen;
  CountQueued(x, b->len, 1);
  if (!x->handshake && SelUpdate(rec, x) != 0) return NIEINTERN;
  DPTRC(TrcFileDefault, ni::HdlLevel(rec),
        u"%s: added buffer %p to out-queue (hdl %d, %d packets, heap %d)\n", kWho,
        static_cast<void*>(b), rec->hdl, static_cast<int>(x->mUserQueueLen),
        static_cast<int>(NiBufIHeapUsed()));
  DumpOutQueue(rec, x, 3);
  uint64_t reach = static_cast<uint64_t>(x->mUserQueueLen) + x->warnQueue;
  if (reach < x->maxQueue) {
    uint32_t limit = NiBufIHeapLimit();
    if (limit && static_cast<int32_t>(limit - NiBufIHeapUsed()) <= 0) {
      DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: heap-space exhausted (%d > limit %d)\n", kWho,
              static_cast<int>(NiBufIHeapUsed()), static_cast<int>(limit));
      return NIEQUE_FULL;
    }
    return 0;
  }
  DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: out-queue for hdl %d down to %d packets\n", kWho,
        rec->hdl, static_cast<int>(x->maxQueue - x->mUserQueueLen));
  return NIEQUE_FULL;
}

// Takes the oldest user message out of the user part: freed (mode 0) or
// made the newest buffer of the ready part (mode 1).
static void RemoveFromUserQueue(NITAB_ENTRY* rec, NiBufExt* x, int mode) {
  static const ORV_UTF16 kWho[] = u"NiBufIRemoveFromUserQueue";
  NIBUF* b = x->mpNextUser;
  if (!b) return;
  x->mpNextUser = b->pPrev;
  --x->mUserQueueLen;
  if (mode == 0) {
    if (b->pPrev) b->pPrev->pNext = b->pNext;
    if (b->pNext) b->pNext->pPrev = b->pPrev;
    if (x->mpOutQueue == b) x->mpOutQueue = b->pNext;
    CountQueued(x, -static_cast<int64_t>(b->len), -1);
    NiBufFree(&b);
  } else if (!x->pWrite) {
    x->pWrite = b;
  }
  NI_RC rc = SelUpdate(rec, x);
  if (rc != 0) DPTRC_ERR(TrcFileDefault, u"%s: NiBufISelUpdate failed (rc=%d)\n", kWho, rc);
  if (!x->mpNextUser) {
    DPTRC(TrcFileDefault, ni::HdlLevel3(rec), u"%s: free user-queue (hdl %d, heap now %d)\n", kWho,
          rec->hdl, static_cast<int>(NiBufIHeapUsed()));
    if (!x->pWrite && x->mpOutQueue) {
      DPTRC_ERR(TrcFileDefault, u"%s: internal status error\n", kWho);
      x->mpOutQueue = nullptr;
    }
  } else {
    DPTRC(TrcFileDefault, ni::HdlLevel3(rec),
          u"%s: reduced user-queue (hdl %d, %d packets, heap now %d)\n", kWho, rec->hdl,
          static_cast<int>(x->mUserQueueLen), static_cast<int>(NiBufIHeapUsed()));
  }
  DumpOutQueue(rec, x, 3);
}

// Writes the ready part from its oldest buffer on.
NI_RC nibuf::WritePending(NITAB_ENTRY* rec, NiBufExt* x, int32_t timeout) {
  while (NIBUF* w = x->pWrite) {
    x->writable = 0;
    int written = 0;
    NI_RC rc = NiIWrite(rec, w->data, w->len, timeout, IoMode(x), &written);
    if (rc == NIETIMEOUT) {
      if (written > 0) {
        w->data += written;
        w->len -= written;
        CountQueued(x, -written, 0);
        x->progress = 1;
      }
      return NIETIMEOUT;
    }
    if (rc != 0) return rc;
    x->progress = 1;
    NIBUF* next = w->pPrev;  // the next newer buffer
    if (next)
      next->pNext = nullptr;
    else
      x->mpOutQueue = nullptr;
    CountQueued(x, -static_cast<int64_t>(w->len), -1);
    NiBufFree(&w);
    x->pWrite = next;
    if (next && next == x->mpNextUser) {
      x->pWrite = nullptr;
      SelUpdate(rec, x);
      return 0;
    }
  }
  return 0;
}

// Inserts a buffer as the newest of the ready part.
static void InsertReady(NiBufExt* x, NIBUF* b) {
  if (NIBUF* u = x->mpNextUser) {
    NIBUF* older = u->pNext;
    b->pPrev = u;
    b->pNext = older;
    u->pNext = b;
    if (older) older->pPrev = b;
  } else {
    b->pPrev = nullptr;
    b->pNext = x->mpOutQueue;
    if (x->mpOutQueue) x->mpOutQueue->pPrev = b;
    x->mpOutQueue = b;
  }
}

// Writes one message behind the ready part; what cannot be written in time
// stays as the newest buffer of the ready part (NIETIMEOUT).
static NI_RC PrivWrite(NITAB_ENTRY* rec, NiBufExt* x, NIBUF** pp, const uint8_t* data, int len,
                       int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiBufIPrivWrite";
  if (pp && *pp) {
    data = (*pp)->data;
    len = (*pp)->len;
  }
  NI_RC rc = 0;
  int written = 0;
  if (x->pWrite) rc = WritePending(rec, x, timeout);
  if (rc == 0) {
    x->writable = 0;
    rc = NiIWrite(rec, data, len, timeout, IoMode(x), &written);
  }
  if (rc != NIETIMEOUT) {
    if (pp) NiBufFree(pp);
    return rc;
  }
  NIBUF* b = pp ? *pp : nullptr;
  rc = CopyTo(rec, x, &b, data + written, len - written);
  if (rc != 0) {
    if (pp) NiBufFree(pp);
    return rc;
  }
  if (pp) *pp = nullptr;
  InsertReady(x, b);
  CountQueued(x, b->len, 1);
  if (!x->pWrite) {
    x->pWrite = b;
    if (SelUpdate(rec, x) != 0) return NIEINTERN;
  }
  DPTRC(TrcFileDefault, ni::HdlLevel3(rec), u"%s: put buffer %p in ready-queue for hdl %d\n", kWho,
        static_cast<void*>(b), rec->hdl);
  DumpOutQueue(rec, x, 3);
  return NIETIMEOUT;
}

namespace nibuf {
// Writes the whole out-queue, oldest first: 0 once it is empty.
NI_RC EmptyOutQueue(NITAB_ENTRY* rec, NiBufExt* x, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiBufIEmptyOutQueue";
  if (x->pWrite) {
    NI_RC rc = WritePending(rec, x, timeout);
    if (rc != 0) return rc;
  }
  while (x->mpOutQueue) {
    if (x->handshake) return NIETIMEOUT;
    if (!x->mpNextUser) {
      DPTRC_ERR(TrcFileDefault, u"%s: no more packets in user- or ready-queue?\n", kWho);
      DumpOutQueue(rec, x, 1);
      return NIETIMEOUT;
    }
    RemoveFromUserQueue(rec, x, 1);
    NI_RC rc = WritePending(rec, x, timeout);
    if (rc != 0) return rc;
  }
  return 0;
}
}  // namespace nibuf

NI_RC NiBufIWriteUserMsg(NITAB_ENTRY* rec, void* ext, const void* data, int len,
                         int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiBufIWriteUserMsg";
  NiBufExt* x = static_cast<NiBufExt*>(ext);
  NI_RC rc = CheckError(rec, x);
  if (rc != 0) return rc;
  if (!x->handshake && x->talkMode != NI_MESG_IO) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: invalid talkmode of hdl %d", kWho, rec->hdl);
    DPTRC_ERR(TrcFileDefault, u"%s: invalid talkmode of hdl %d\n", kWho, rec->hdl);
    return NIEINVAL;
  }
  rc = PrivWrite(rec, x, nullptr, static_cast<const uint8_t*>(data), len, timeout);
  return rc == NIETIMEOUT ? 0 : rc;
}

// --- control messages -----------------------------------------------------------------------

// Whether an answer of NI's own of len bytes may join the handle's
// out-queue: NIEQUE_FULL (and the error information) when it would pass the
// bound of NIHP_MAXQUEUEBYTES. The answer is then not sent, and the read that
// took the peer's message fails the handle.
static NI_RC AnswerFits(NITAB_ENTRY* rec, NiBufExt* x, int len) {
  static const ORV_UTF16 kWho[] = u"NiBufIAnswer";
  if (x->maxOutQueued == 0 || !x->mpOutQueue) return 0;
  uint64_t cost = static_cast<uint64_t>(len) + 4 + NIBUF_QUEUE_COST;
  if (x->outQueued + cost <= x->maxOutQueued) return 0;
  x->refusedAnswer = cost;
  x->refusedQueued = x->outQueued;
  NI_ERRSET(NIEQUE_FULL, nullptr, u"%s: out-queue of hdl %d holds %d bytes, bound %d", kWho, rec->hdl,
            static_cast<int>(x->outQueued), static_cast<int>(x->maxOutQueued));
  DPTRC(TrcFileDefault, 1, u"%s: hdl %d: out-queue of %d bytes and an answer of %d pass its bound of %d, no answer\n",
        kWho, rec->hdl, static_cast<int>(x->outQueued), static_cast<int>(cost), static_cast<int>(x->maxOutQueued));
  return NIEQUE_FULL;
}

// Builds and sends an "NI_RTERR" message: the error information (opcode 0)
// or an opcode with its data.
// `answer`: the message answers one of the peer's (see AnswerTimeout).
static NI_RC SendMsg2(NITAB_ENTRY* rec, NiBufExt* x, int32_t timeout, NI_RC code, uint8_t opcode,
                      const void* data, int dataLen, bool answer = false) {
  static const ORV_UTF16 kWho[] = u"NiBufISendMsg2";
  uint8_t text[ERR_MAX_AREA * 3];
  int textLen = 0;
  if (opcode != 1 && opcode != 2) {
    int erc = ErrCpIntToNet(text, &textLen, static_cast<int>(sizeof text));
    if (erc != 0) {
      NI_ERRSET(NIEINTERN, nullptr, u"%s: ErrGetAttr failed (rc=%d)", kWho, erc);
      DPTRC_ERR(TrcFileDefault, u"%s: ErrGetAttr failed (rc=%d) for hdl %d\n", kWho, erc, rec->hdl);
      return NIEINTERN;
    }
  }
  int total = static_cast<int>(kRtErrMin) + textLen + dataLen;
  uint8_t* msg = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(total)));
  if (!msg) {
    NI_ERRSET(NIEINTERN, nullptr, u"%s: malloc failed for %d bytes", kWho, total);
    DPTRC_SYSERR(TrcFileDefault, u"%s: malloc failed for %d bytes (hdl %d)\n", kWho, total,
                 rec->hdl);
    return NIEINTERN;
  }
  memcpy(msg, kRtErr, 8);
  msg[9] = NI_VERSION;
  msg[10] = opcode;
  OrvPutBe32(msg + 12, static_cast<uint32_t>(code));
  OrvPutBe32(msg + 16, static_cast<uint32_t>(textLen));
  if (textLen) memcpy(msg + kRtErrHead, text, static_cast<size_t>(textLen));
  if (dataLen) memcpy(msg + kRtErrHead + textLen, data, static_cast<size_t>(dataLen));
  ErrClear();
  NI_RC rc;
  if (x && answer && (rc = AnswerFits(rec, x, total)) != 0) {
    free(msg);
    return rc;
  }
  if (x) {
    if (!x->handshake && x->talkMode == NI_RAW_IO) {
      free(msg);
      NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: invalid talkmode of hdl %d", kWho, rec->hdl);
      return NIEINVAL;
    }
    rc = PrivWrite(rec, x, nullptr, msg, total, timeout);
    if (rc == NIETIMEOUT) rc = 0;
  } else if (answer) {
    rc = NiIAnswer(rec, msg, total);
  } else {
    int written = 0;
    rc = NiIWrite(rec, msg, total, timeout, NI_MESG_IO, &written);
  }
  free(msg);
  if (rc != 0)
    DPTRC_ERR(TrcFileDefault, u"%s: send for hdl %d failed (rc=%d)\n", kWho, rec->hdl, rc);
  return rc;
}

NI_RC nibuf::SendErr(NITAB_ENTRY* rec, NiBufExt* x, int32_t timeout, NI_RC code, bool answer) {
  static const ORV_UTF16 kWho[] = u"NiBufISendErr";
  if (!ErrIsSet()) {
    NI_ERRSET(code, nullptr, u"%s: error in hdl %d", kWho, rec->hdl);
    DPTRC_ERR(TrcFileDefault, u"%s: no errInfo set for hdl %d\n", kWho, rec->hdl);
  }
  DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: send ni-error rc %d to hdl %d\n", kWho, code,
        rec->hdl);
  return SendMsg2(rec, x, timeout, code, 0, nullptr, 0, answer);
}

NI_RC nibuf::SendMsg(NITAB_ENTRY* rec, NiBufExt* x, int32_t timeout, uint8_t opcode,
                     const void* data, int dataLen, bool answer) {
  static const ORV_UTF16 kWho[] = u"NiBufISendMsg";
  NI_ERRSET(NIEVERSION, nullptr, u"%s: local hdl %d", kWho, rec->hdl);
  DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: send opCode %d to hdl %d (dataLen=%d)\n", kWho,
        static_cast<int>(opcode), rec->hdl, dataLen);
  return SendMsg2(rec, x, timeout, NIEVERSION, opcode, data, dataLen, answer);
}

// Answers never wait, whoever reads: a buffered handle queues what does not
// fit, a plain handle keeps it in its record (NiIAnswer), so that a peer that
// sends and never reads holds no reader.
static int32_t AnswerTimeout(const void*) { return 0; }

NI_RC NiBufIProcMsg(NITAB_ENTRY* rec, void* ext, const void* msgIn, uint32_t* len,
                    NI_RC* carried, uint8_t* version) {
  static const ORV_UTF16 kWho[] = u"NiBufIProcMsg";
  NiBufExt* x = static_cast<NiBufExt*>(ext);
  const uint8_t* msg = static_cast<const uint8_t*>(msgIn);
  *carried = 0;
  uint32_t n = *len;
  if (n == sizeof NI_PONG && memcmp(msg, NI_PONG, sizeof NI_PONG) == 0) {
    if (rec->checkStatus == NI_CHECK_PING) {
      DPTRC(TrcFileDefault, 2, u"%s: hdl %d received NI_PONG, check o.k.\n", kWho, rec->hdl);
      rec->checkStatus = NI_CHECK_NONE;
      return NIEPING;
    }
    if (rec->checkStatus == NI_CHECKINT) {
      ++rec->checkAnswers;
      DPTRC(TrcFileDefault, 2, u"%s: hdl %d received NI_PONG: wait_count: %d\n", kWho, rec->hdl,
             static_cast<int>(rec->checkAnswers));
    } else {
      ++rec->checkAnswers;
      DPTRC(TrcFileDefault, 2, u"%s: hdl %d received NI_PONG\n", kWho, rec->hdl);
    }
    return NIEOPCODE;
  }
  if (n == sizeof NI_PING && memcmp(msg, NI_PING, sizeof NI_PING) == 0) {
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d received NI_PING, reply NI_PONG\n", kWho,
          rec->hdl);
    if (!x && !rec->ansOut && rec->mPendDataLenToWrite > 0) {
      DPTRC_WARN(TrcFileDefault, u"%s: hdl %d mPendDataLenToWrite > 0 (%d), do not send PONG\n",
                 kWho, rec->hdl, static_cast<int>(rec->mPendDataLenToWrite));
      return NIEOPCODE;
    }
    NI_RC rc = x ? AnswerFits(rec, x, sizeof NI_PONG) : 0;
    if (rc == 0) rc = x ? NiICheck(rec, AnswerTimeout(x), 0, nullptr) : NiIAnswer(rec, NI_PONG, sizeof NI_PONG);
    if (rc == NIEQUE_FULL) return rc;  // the queue's bound, said where it was met
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiICheck failed (rc=%d)\n", kWho, rc);
      return rc;
    }
    return NIEOPCODE;
  }
  if (n < kRtErrMin || memcmp(msg, kRtErr, sizeof kRtErr) != 0) return 0;
  DPTRC(TrcFileDefault, 3, u"%s: message detected\n", kWho);
  uint32_t textLen = OrvGetBe32(msg + 16);
  if (textLen > n - kRtErrMin) {
    DPTRC_ERR(TrcFileDefault, u"%s: invalid error-msg received (%d>%d)\n", kWho,
              static_cast<int>(textLen), static_cast<int>(n - kRtErrMin));
    return 0;
  }
  uint8_t peerVersion = msg[9];
  uint8_t opcode = peerVersion >= 29 ? msg[10] : 0;
  if (version) *version = peerVersion;
  if (opcode == 0) {
    ErrCpNetToInt2(msg + kRtErrHead, static_cast<int>(textLen));
    NI_RC code = static_cast<NI_RC>(OrvGetBe32(msg + 12));
    *carried = code;
    DPTRC_ERR(TrcFileDefault, u"%s: hdl %d received rc=%d (%s) from peer\n", kWho, rec->hdl, code,
              NiIErrorName(code));
    return NIEOPCODE;
  }
  int dataLen = static_cast<int>(n - textLen - kRtErrMin);
  DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d processing opcode %d (len=%d; vers=%d)\n",
        kWho, rec->hdl, static_cast<int>(opcode), dataLen, static_cast<int>(peerVersion));
  if (opcode == 1) {
    if (!x && !rec->ansOut && rec->mPendDataLenToWrite > 0) {
      DPTRC_WARN(TrcFileDefault, u"%s: hdl %d mPendDataLenToWrite > 0 (%d), do not send VERSION\n",
                 kWho, rec->hdl, static_cast<int>(rec->mPendDataLenToWrite));
      return NIEOPCODE;
    }
    NI_RC rc = SendMsg(rec, x, AnswerTimeout(x), 2, nullptr, 0, true);
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiBufISendMsg failed (rc=%d)\n", kWho, rc);
      return rc;
    }
    return NIEOPCODE;
  }
  if (opcode == 2) {
    if (!rec->versionQuery) return NIEOPCODE;
    rec->versionQuery = 0;
    // The answer is delivered as one byte: the peer's version.
    const_cast<uint8_t*>(msg)[0] = peerVersion;
    *len = 1;
    return 0;
  }
  const uint8_t* data = msg + kRtErrHead + textLen;
  if (x && (opcode == 5 || opcode == 6 || opcode == 8)) return PassOpcode(rec, x, opcode, data, dataLen);
  if (NIBUF_OPCODE_HOOK hook = NiBufIOpcodeHook())
    if (hook(rec, opcode, data, dataLen) == 0) return NIEOPCODE;
  NI_ERRSET(NIEVERSION, nullptr, u"%s: unknown opcode %d received", kWho, static_cast<int>(opcode));
  DPTRC_ERR(TrcFileDefault, u"%s: unknown opcode %d received (hdl %d)\n", kWho,
            static_cast<int>(opcode), rec->hdl);
  if (!x && !rec->ansOut && rec->mPendDataLenToWrite > 0) {
    DPTRC_WARN(TrcFileDefault, u"%s: hdl %d mPendDataLenToWrite > 0 (%d), do not send ERROR-INFO\n",
               kWho, rec->hdl, static_cast<int>(rec->mPendDataLenToWrite));
    return NIEOPCODE;
  }
  NI_RC rc = SendErr(rec, x, AnswerTimeout(x), NIEVERSION, true);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiBufISendErr failed (rc=%d)\n", kWho, rc);
    return NIEINTERN;
  }
  return NIEOPCODE;
}

// --- incoming data ----------------------------------------------------------------------------

// A buffer in the in-slot for a message of msgLen bytes, within the
// handle's message limit.
static NI_RC AllocIn(NITAB_ENTRY* rec, NiBufExt* x, uint32_t msgLen) {
  static const ORV_UTF16 kWho[] = u"NiBufIIn";
  if (msgLen > x->maxMsgLen) {
    ORV_UTF16 peer[80];
    ni::AddrPortText(&rec->con.addr, rec->con.port, peer, 80);
    NI_ERRSET(NIETOO_BIG, nullptr, u"%s: message length %d exceeds max (%d)", kWho,
              static_cast<int>(msgLen), static_cast<int>(x->maxMsgLen));
    DPTRC_ERR(TrcFileDefault, u"%s: message length %d exceeds max (%d;hdl %d;peer=%s)\n", kWho,
              static_cast<int>(msgLen), static_cast<int>(x->maxMsgLen), rec->hdl, peer);
    return NIETOO_BIG;
  }
  return CallAlloc(rec, x, &x->pIn, static_cast<int>(msgLen), u"NIBUF-IN");
}

// Copies the body that NiIReadView showed into a new in-slot buffer and
// takes it from NI; a refused buffer leaves the message unread.
static NI_RC TakeBody(NITAB_ENTRY* rec, NiBufExt* x, const uint8_t* body, uint32_t n) {
  NI_RC rc = AllocIn(rec, x, n);
  if (rc != 0) return rc;
  memcpy(x->pIn->data, body, n);
  x->pIn->len = static_cast<int32_t>(n);
  NiIReadTake(rec, IoMode(x));
  return 0;
}

// Reads and assembles incoming data until a message is complete in the
// reader slot (0), the time runs out (NIETIMEOUT) or a control message was
// consumed (its carried code, or NIEPING for an awaited answer).
NI_RC nibuf::In(NITAB_ENTRY* rec, NiBufExt* x, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiBufIIn";
  if (x->pRead) return 0;  // the reader has not taken the last one yet
  if (x->status == NIBUF_ACCEPTING) {
    NI_RC rc = AcceptSentHdl(rec, x, timeout);
    if (rc == NIEACCEPT || rc == NIETIMEOUT) return rc;
    // The taking over failed: the sender hears why, the reader gets the code.
    EndAccepting(rec, x);
    SendErr(rec, x, 0, rc);
    return rc;
  }
  for (;;) {
    uint8_t* where = nullptr;
    int room = 0;
    if (NIBUF* in = x->pIn) {
      where = in->data + in->len;
      room = static_cast<int>(in->space + in->spaceLen - where);
    } else if (x->talkMode == NI_RAW_IO && !x->handshake) {
      bool native6 = rec->con.mSocket.family == SI_AF_INET6 && !NiIsMapped(&rec->con.addr);
      int size = native6 ? 1440 : 1460;
      NI_RC rc = CallAlloc(rec, x, &x->pIn, size, u"NIBUF-IN");
      if (rc != 0) return rc;
      SelUpdate(rec, x);
      where = x->pIn->data;
      room = size;
    }
    int n = 0;
    const uint8_t* body = nullptr;
    NI_RC rc = room == 0 ? NiIReadView(rec, timeout, IoMode(x), &body, &n)
                         : NiIRead(rec, where, room, timeout, IoMode(x), &n);
    if (body) {
      // The whole body lies in the handle's block: one copy into a buffer
      // of its length, and the message is read once that buffer is had.
      rc = TakeBody(rec, x, body, static_cast<uint32_t>(n));
      if (rc != 0) return rc;
      n = 0;
    }
    if (rc == NIETOO_SMALL) {
      if (x->pIn || IoMode(x) == NI_RAW_IO) {
        NI_ERRSET(NIEINTERN, nullptr, u"%s: NIETOO_SMALL with allocated buffer", kWho);
        DPTRC_ERR(TrcFileDefault, u"%s: NIETOO_SMALL with allocated buffer (hdl %d)\n", kWho,
                  rec->hdl);
        return NIEINTERN;
      }
      rc = AllocIn(rec, x, rec->readLenToCome);
      if (rc != 0) return rc;
      continue;
    }
    if (rc == NIETIMEOUT) {
      if (room == 0) return NIETIMEOUT;
      x->pIn->len += n;
      DPTRC(TrcFileDefault, 3, u"%s: NIBUF len=%d\n", kWho, static_cast<int>(x->pIn->len));
      return NIETIMEOUT;
    }
    if (rc != 0) return rc;
    if (!x->pIn) {
      rc = CallAlloc(rec, x, &x->pIn, 0, u"NIBUF-IN");
      if (rc != 0) return rc;
    }
    x->pIn->len += n;
    DPTRC(TrcFileDefault, 3, u"%s: NIBUF len=%d\n", kWho, static_cast<int>(x->pIn->len));
    if (IoMode(x) == NI_MESG_IO || x->status == NIBUF_CONN_WAIT) {
      uint32_t len = static_cast<uint32_t>(x->pIn->len);
      NI_RC carried = 0;
      rc = NiBufIProcMsg(rec, x, x->pIn->data, &len, &carried, nullptr);
      if (rc == NIEOPCODE || rc == NIEPING) {
        NiBufFree(&x->pIn);
        SelUpdate(rec, x);
        // The receiver's code while we pass a handle: it took nothing over.
        if (rc == NIEOPCODE && carried != 0 && x->status == NIBUF_SENDING) EndSending(rec, x);
        if (rc == NIEOPCODE) return carried;
        if (x->status == NIBUF_CONN_WAIT) {
          SetStatus(rec, x, NIBUF_OK);
          x->handshake = 0;
          return 0;
        }
        return NIEPING;
      }
      if (rc != 0) {
        // A control message whose step failed is read all the same: the
        // next message must not land on it or in its place.
        NiBufFree(&x->pIn);
        SelUpdate(rec, x);
        if (rc != NIEQUE_FULL) DPTRC_ERR(TrcFileDefault, u"%s: NiBufIProcMsg failed (rc=%d)\n", kWho, rc);
        return rc;
      }
      x->pIn->len = static_cast<int32_t>(len);
      if (x->status == NIBUF_CONN_WAIT) {
        NI_ERRSET(NIEINTERN, nullptr, u"%s: invalid data received", kWho);
        DPTRC_ERR(TrcFileDefault, u"%s: invalid data received (hdl %d;len=%d;msg=%d)\n", kWho,
                  rec->hdl, static_cast<int>(len), 0);
        return NIEINTERN;
      }
    }
    x->pRead = x->pIn;
    x->pIn = nullptr;
    // The peer sends its messages only after the records of a passing it
    // ended: none of those can come any more.
    if (rec->passRecordsDue) NiIDropPassRecords(rec, 0);
    DPTRC(TrcFileDefault, 3, u"%s: packet complete for hdl %d\n", kWho, rec->hdl);
    return 0;
  }
}

// Reads within the time-out; while a write is in progress the out-queue is
// written whenever the socket takes more, so that a peer that answers only
// after the whole request never waits for us while we wait for it.
static NI_RC TryToRead(NITAB_ENTRY* rec, NiBufExt* x, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiBufITryToRead";
  int64_t start = Begin(timeout);
  while (x->pWrite) {
    SI_RC si = SiPeek(&rec->con.mSocket, SI_PEEK_READ | SI_PEEK_WRITE, Left(timeout, start));
    if (si == SI_ETIMEOUT) return NIETIMEOUT;
    if (si != SI_OK)
      return NI_SIERR(si, SI_OP_SELECT, rec, &rec->con.mSocket,
                      static_cast<int>(rec->con.mSocket.lastError), nullptr, nullptr, nullptr,
                      kWho, 1);
    if (SiPeek(&rec->con.mSocket, SI_PEEK_READ, 0) == SI_OK) break;
    x->writable = 1;
    NI_RC rc = EmptyOutQueue(rec, x, 0);
    if (rc != 0 && rc != NIETIMEOUT) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiBufIEmptyOutQueue failed (rc=%d)\n", kWho, rc);
      return rc;
    }
  }
  return In(rec, x, Left(timeout, start));
}

// --- public calls --------------------------------------------------------------------------

NITAB_ENTRY* nibuf::BufHdl(const ORV_UTF16* who, NI_HDL hdl, NiBufExt** x) {
  NITAB_ENTRY* rec = NiIRecord(hdl);
  if (!rec || rec->mType < 16) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: invalid hdl %d", who, hdl);
    DPTRC_WARN(TrcFileDefault, u"%s: invalid hdl %d\n", who, hdl);
    return nullptr;
  }
  if (NiBufIGetBufHdl(rec, x) != 0) return nullptr;
  return rec;
}

NI_RC NiBufSend(NI_HDL hdl, NIBUF** ppBuffer, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiBufSend";
  NiBufExt* x = nullptr;
  NITAB_ENTRY* rec = BufHdl(kWho, hdl, &x);
  if (!rec) return NIEINVAL;
  if (!ppBuffer) return BadParam(kWho, u"ppBuffer == NULL");
  if (!*ppBuffer) return BadParam(kWho, u"*ppBuffer == NULL");
  DPTRC(TrcFileDefault, 3, u"\n%s starting\n", kWho);
  NI_RC rc = CheckError(rec, x);
  if (rc != 0) return rc;
  NI_RC result = 0;
  rc = EmptyOutQueue(rec, x, timeout);
  if (rc == NIETIMEOUT) {
    rc = AddToUserQueue(rec, x, ppBuffer, nullptr, 0);
    if (rc == NIEQUE_FULL) {
      DPTRC_WARN(TrcFileDefault, u"%s: out-queue of hdl %d nearly full\n", kWho, hdl);
      result = NIEQUE_FULL;
    } else if (rc != 0) {
      return rc;
    }
  } else if (rc != 0) {
    NiBufFree(ppBuffer);
    return rc;
  } else {
    rc = PrivWrite(rec, x, ppBuffer, nullptr, 0, timeout);
    if (rc != 0 && rc != NIETIMEOUT) return rc;
  }
  return SelUpdate(rec, x) != 0 ? NIEINTERN : result;
}

// The message in the reader slot, or why there is none: NIEACCEPT or
// NIEPING for the event marker, NIETIMEOUT.
static NI_RC TakeEvent(NITAB_ENTRY* rec, NiBufExt* x) {
  if (x->mpAcceptedHdl) return NIEACCEPT;
  x->pRead = nullptr;
  SelUpdate(rec, x);
  return NIEPING;
}

NI_RC NiBufReceive(NI_HDL hdl, NIBUF** ppBuffer, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiBufReceive";
  NiBufExt* x = nullptr;
  NITAB_ENTRY* rec = BufHdl(kWho, hdl, &x);
  if (!rec) return NIEINVAL;
  if (!ppBuffer) return BadParam(kWho, u"ppBuffer == NULL");
  *ppBuffer = nullptr;
  DPTRC(TrcFileDefault, 3, u"\n%s starting\n", kWho);
  NI_RC rc = CheckError(rec, x);
  if (rc != 0) return rc;
  if (x->pRead == kMarker) return TakeEvent(rec, x);
  if (!x->pRead) {
    rc = TryToRead(rec, x, timeout);
    if (rc != 0) return rc;
    if (!x->pRead) return NIETIMEOUT;
  }
  *ppBuffer = x->pRead;
  x->pRead = nullptr;
  rc = SelUpdate(rec, x);
  if (rc != 0) DPTRC_ERR(TrcFileDefault, u"%s: NiBufISelUpdate failed (rc=%d)\n", kWho, rc);
  return 0;
}

// --- extension functions --------------------------------------------------------------------

static NI_RC ExtRead(NITAB_ENTRY* rec, void* ext, void* buf, int size, int timeout, int* count) {
  static const ORV_UTF16 kWho[] = u"NiBufIRead";
  NiBufExt* x = static_cast<NiBufExt*>(ext);
  DPTRC(TrcFileDefault, 3, u"\n%s starting\n", kWho);
  *count = 0;
  NI_RC rc = CheckError(rec, x);
  if (rc != 0) return rc;
  if (x->pRead == kMarker) return TakeEvent(rec, x);
  if (!x->pRead) {
    rc = TryToRead(rec, x, timeout);
    if (rc != 0) return rc;
    if (!x->pRead) return NIETIMEOUT;
  }
  NIBUF* m = x->pRead;
  int n = std::min(size, static_cast<int>(m->len));
  if (n) memcpy(buf, m->data, static_cast<size_t>(n));
  *count = n;
  if (n == m->len) {
    NiBufFree(&x->pRead);
    SelUpdate(rec, x);
    return 0;
  }
  NI_ERRSET(NIETOO_SMALL, NI_TXT_CALLER, u"%s: buffer too small (%d<%d)", kWho, size,
            static_cast<int>(m->len));
  m->data += n;
  m->len -= n;
  DPTRC(TrcFileDefault, 3, u"%s: NIBUF len=%d\n", kWho, static_cast<int>(m->len));
  return NIETOO_SMALL;
}

static NI_RC ExtWrite(NITAB_ENTRY* rec, void* ext, const void* data, int len, int timeout,
                      int* count) {
  static const ORV_UTF16 kWho[] = u"NiBufIWrite";
  NiBufExt* x = static_cast<NiBufExt*>(ext);
  DPTRC(TrcFileDefault, 3, u"\n%s starting\n", kWho);
  if (count) *count = 0;
  NI_RC rc = CheckError(rec, x);
  if (rc != 0) return rc;
  NI_RC result = 0;
  rc = EmptyOutQueue(rec, x, timeout);
  if (rc == NIETIMEOUT) {
    rc = AddToUserQueue(rec, x, nullptr, static_cast<const uint8_t*>(data), len);
    if (rc == NIEQUE_FULL)
      result = NIEQUE_FULL;
    else if (rc != 0)
      return rc;
  } else if (rc != 0) {
    return rc;
  } else {
    rc = PrivWrite(rec, x, nullptr, static_cast<const uint8_t*>(data), len, timeout);
    if (rc != 0 && rc != NIETIMEOUT) return rc;
  }
  if (count) *count = len;
  return SelUpdate(rec, x) != 0 ? NIEINTERN : result;
}

static NI_RC ExtPendLen(NITAB_ENTRY* rec, void* ext, int timeout, uint32_t* pendLen, int dir) {
  NiBufExt* x = static_cast<NiBufExt*>(ext);
  *pendLen = 0;
  if (dir != NI_READ) return EmptyOutQueue(rec, x, timeout);
  if (x->pIn || !x->pRead) {
    NI_RC rc = TryToRead(rec, x, timeout);
    if (rc != 0 && rc != NIETIMEOUT) return rc;
  }
  if (x->pRead && x->pRead != kMarker)
    *pendLen = static_cast<uint32_t>(x->pRead->len);
  else if (x->pIn)
    *pendLen = static_cast<uint32_t>(x->pIn->len);
  return x->pRead ? 0 : NIETIMEOUT;
}

static NI_RC ExtClose(NITAB_ENTRY* rec, void* ext);

static NI_RC ExtGetParam(NITAB_ENTRY*, void* ext, void* param, uint8_t* handled) {
  NiBufExt* x = static_cast<NiBufExt*>(ext);
  NI_PARAM_DATA* d = static_cast<NI_PARAM_DATA*>(param);
  *handled = 1;
  switch (d->param_id) {
    case NIHP_TALKMODE:
      d->datatype = NI_DT_RAW;
      d->value.raw_val = x->talkMode;
      break;
    case NIHP_BUFSTATE:
      d->datatype = NI_DT_RAW;
      d->value.raw_val = !x->mpOutQueue ? 0 : x->progress ? 1 : 2;
      break;
    case NIHP_ALLOC_FUNC:
      d->datatype = NI_DT_ALLOCFUNC;
      d->value.voidptr_val = reinterpret_cast<void*>(x->allocFunc);
      break;
    case NIHP_MAXQUEUE:
      d->datatype = NI_DT_UINT;
      d->value.uint_val = x->maxQueue;
      break;
    case NIHP_WARNQUEUE:
      d->datatype = NI_DT_UINT;
      d->value.uint_val = x->warnQueue;
      break;
    case NIHP_MAXMSGLEN:
      d->datatype = NI_DT_UINT;
      d->value.uint_val = x->maxMsgLen;
      break;
    case NIHP_MAXQUEUEBYTES:
      d->datatype = NI_DT_UINT;
      d->value.uint_val = static_cast<uint32_t>(x->maxOutQueued);
      break;
    default:
      *handled = 0;
  }
  return 0;
}

// Sets a handle parameter that belongs to the buffered handle (*handled 1;
// 0 leaves the parameter to NI): the talk mode (raw becomes routed on a
// handle with security hooks; during a handshake it takes effect after it),
// NI_BUFSTAT_OFF (the extension is closed and freed: the handle is plain
// again), the buffer state (the out-queue's progress count starts over), the
// allocation function (null: NiBufAlloc), the queue limits and the message
// limit. 0, or NIEINVAL for a wrong data type or value.
static NI_RC ExtSetParam(NITAB_ENTRY* rec, void* ext, void* param, uint8_t* handled) {
  static const ORV_UTF16 kWho[] = u"NiBufISetHdlParam";
  NiBufExt* x = static_cast<NiBufExt*>(ext);
  NI_PARAM_DATA* d = static_cast<NI_PARAM_DATA*>(param);
  *handled = 0;
  auto needType = [&](uint8_t type, const ORV_UTF16* cond) {
    return d->datatype == type ? 0 : BadParam(kWho, cond);
  };
  NI_RC rc = 0;
  switch (d->param_id) {
    case NIHP_TALKMODE: {
      if ((rc = needType(NI_DT_RAW, u"pParamData->datatype != NI_DT_RAW")) != 0) return rc;
      uint8_t mode = d->value.raw_val;
      if (mode > NI_ROUT_IO)
        return BadParam(kWho,
                        u"pParamData->value.raw_val != NI_MESG_IO && pParamData->value.raw_val != "
                        u"NI_ROUT_IO && pParamData->value.raw_val != NI_RAW_IO");
      if (mode == NI_RAW_IO && x->secHooks) mode = NI_ROUT_IO;
      x->talkMode = mode;
      DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: set talkmode of hdl %d to %s%s\n", kWho,
            rec->hdl, ni::ModeName(mode), x->handshake ? u" (saved)" : u"");
      break;
    }
    case NIHP_BUFSTAT:
      if ((rc = needType(NI_DT_RAW, u"pParamData->datatype != NI_DT_RAW")) != 0) return rc;
      if (d->value.raw_val != NI_BUFSTAT_OFF)
        return BadParam(kWho, u"pParamData->value.raw_val != NI_BUFSTAT_OFF");
      DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d, bufstat %d\n", kWho, rec->hdl, 0);
      ExtClose(rec, ext);
      break;
    case NIHP_BUFSTATE:
      if (x->mpOutQueue) x->progress = 0;
      break;
    case NIHP_ALLOC_FUNC:
      if ((rc = needType(NI_DT_ALLOCFUNC, u"pParamData->datatype != NI_DT_ALLOCFUNC")) != 0)
        return rc;
      x->allocFunc = d->value.voidptr_val
                         ? reinterpret_cast<NIBUF_ALLOC_FUNC>(d->value.voidptr_val)
                         : NiBufAlloc;
      DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: set alloc function for hdl %d to %p\n", kWho,
            rec->hdl, d->value.voidptr_val);
      break;
    case NIHP_MAXQUEUE:
    case NIHP_WARNQUEUE:
    case NIHP_MAXMSGLEN:
    case NIHP_MAXQUEUEBYTES: {
      if ((rc = needType(NI_DT_UINT, u"pParamData->datatype != NI_DT_UINT")) != 0) return rc;
      uint32_t v = d->value.uint_val;
      if (d->param_id == NIHP_MAXQUEUEBYTES) {
        x->maxOutQueued = v;
        DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: set max queued bytes for hdl %d to %u\n", kWho,
              rec->hdl, v);
      } else if (d->param_id == NIHP_MAXQUEUE) {
        x->maxQueue = v;
        DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: set max queue for hdl %d to %d\n", kWho,
              rec->hdl, static_cast<int>(v));
      } else if (d->param_id == NIHP_WARNQUEUE) {
        x->warnQueue = v;
        DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: set warn queue for hdl %d to %d\n", kWho,
              rec->hdl, static_cast<int>(v));
      } else {
        x->maxMsgLen = v;
        DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: set max message length for hdl %d to %d\n",
              kWho, rec->hdl, static_cast<int>(v));
      }
      break;
    }
    default:
      return 0;
  }
  *handled = 1;
  return 0;
}

static NI_RC ExtClose(NITAB_ENTRY* rec, void* ext) {
  static const ORV_UTF16 kWho[] = u"NiBufIClose";
  NiBufExt* x = static_cast<NiBufExt*>(ext);
  DPTRC(TrcFileDefault, 3, u"%s: clear extension for hdl %d\n", kWho, rec->hdl);
  if (x->mpAcceptedHdl) NiICloseHandle(x->mpAcceptedHdl, 1, 0);
  free(x->mpPassHdlData);
  if (NiSelI* set = static_cast<NiSelI*>(x->selSet)) {
    // Out of the ready list; the socket keeps what the caller asked for, so
    // that the handle stays in the set as a plain handle.
    uint32_t pos = 0;
    if (x->readyStat && NiSelISocketPos(set, &rec->con.mSocket, &pos) == SI_OK)
      NiSelIListRemove(set, NISEL_LIST_BUF, pos);
    if (x->wantMode != x->sockMode) {
      uint8_t ev = static_cast<uint8_t>((x->wantMode & 3) | ((x->wantMode & 1) ? SISEL_PRIO : 0));
      NiSelISocketSet(set)->Set(&rec->con.mSocket, ev, nullptr, true);
    }
  }
  if ((x->pIn && x->pIn->len) || x->pWrite)
    DPTRC(TrcFileDefault, 2, u"%s: called while buffer filled %c%c\n", kWho,
          x->pIn && x->pIn->len ? u'r' : u'-', x->pWrite ? u'w' : u'-');
  if (x->mpOutQueue) {
    // Every buffer of the list, user part and ready part alike.
    bool inUser = x->mpNextUser != nullptr;
    for (NIBUF* b = x->mpOutQueue; b;) {
      NIBUF* older = b->pNext;
      CountQueued(x, -static_cast<int64_t>(b->len), -1);
      if (inUser) {
        --x->mUserQueueLen;
        if (b == x->mpNextUser) inUser = false;
      }
      NiBufFree(&b);
      b = older;
    }
    if (x->mUserQueueLen > 0)
      DPTRC_ERR(TrcFileDefault, u"%s: mUserQueueLen=%d after freeing queue\n", kWho,
                static_cast<int>(x->mUserQueueLen));
    DPTRC(TrcFileDefault, 2, u"%s: freed out-queue (hdl %d, heap %u)\n", kWho, rec->hdl,
          NiBufIHeapUsed());
  }
  NiBufFree(&x->pIn);
  FreeSlot(&x->pRead);
  rec->bufExt = nullptr;
  rec->extFuncs = nullptr;
  memset(x, 0x76, sizeof *x);
  free(x);
  return 0;
}

static const NiBufExtFuncs kExtFuncs = {"NiBuf", ExtClose, ExtRead, ExtWrite,
                                        ExtGetParam, ExtSetParam, ExtPendLen};

NI_RC NiBufIHdlInit(NITAB_ENTRY* rec) {
  static const ORV_UTF16 kWho[] = u"NiBufIHdlInit";
  DPTRC(TrcFileDefault, 3, u"%s: init for hdl %d\n", kWho, rec->hdl);
  if (rec->bufExt || rec->extFuncs) {
    NI_ERRSET(NIEINTERN, nullptr, u"%s: called with filled extension", kWho);
    DPTRC_ERR(TrcFileDefault, u"%s: called with filled extension (%p;%p)\n", kWho, rec->bufExt,
              static_cast<const void*>(rec->extFuncs));
    return NIEINTERN;
  }
  NiBufExt* x = static_cast<NiBufExt*>(calloc(1, sizeof(NiBufExt)));
  if (!x) {
    int size = static_cast<int>(sizeof(NiBufExt));
    NI_ERRSET(NIEINTERN, nullptr, u"%s: malloc failed for %d bytes", kWho, size);
    DPTRC_SYSERR(TrcFileDefault, u"%s: malloc failed for %d bytes (hdl %d\n", kWho, size, rec->hdl);
    return NIEINTERN;
  }
  x->status = NIBUF_OK;
  x->maxMsgLen = NIBUF_MAXALLOC;
  x->allocFunc = NiBufAlloc;
  x->peerIsLocal = NiIHdlAddrIsLocal(rec);
  rec->bufExt = x;
  rec->extFuncs = &kExtFuncs;
  return 0;
}

// Events the select loop saw on a buffered handle's socket: a write event
// finishes a connect and writes the out-queue, a read event reads what came.
// Failures met here are saved in the handle and surface at its next call.
void NiBufISelProcessAll(NITAB_ENTRY* rec) { NiBufISelProcess(rec, 1, 1); }

void NiBufISelProcess(NITAB_ENTRY* rec, int readEvent, int writeEvent) {
  static const ORV_UTF16 kWho[] = u"NiBufISelProcess";
  NiBufExt* x = static_cast<NiBufExt*>(rec->bufExt);
  if (!x) return;
  DPTRC(TrcFileDefault, 3, u"%s: hdl %d process %c%c\n", kWho, rec->hdl, readEvent ? u'r' : u'-',
         writeEvent ? u'w' : u'-');
  if (writeEvent) {
    if (rec->mType == NI_CONN_WAIT) {
      NI_RC rc = NiICheckPendConnection(rec, 0, 1);
      if (rc == NIETIMEOUT) {
        DPTRC_WARN(TrcFileDefault, u"%s: hdl %d connection still in progress after write event\n",
                   kWho, rec->hdl);
        SelUpdate(rec, x);
      } else if (rc != 0) {
        SetError(rec, x, rc == NIESERV_USED ? NIECONN_REFUSED : rc);
      }
    }
    if (x->mpOutQueue && x->status != NIBUF_ERR) {
      NI_RC rc = EmptyOutQueue(rec, x, 0);
      if (rc != 0 && rc != NIETIMEOUT) SetError(rec, x, rc);
    }
    x->writable = 1;
  }
  if (readEvent && x->status != NIBUF_ERR) {
    NI_RC rc = In(rec, x, 0);
    if (rc == NIEPING && !x->pRead)
      x->pRead = kMarker;
    else if (rc != 0 && rc != NIETIMEOUT && rc != NIEACCEPT)
      SetError(rec, x, rc);
  }
  SelUpdate(rec, x);
}

// --- steps of the route connect and the version query -----------------------------------------

NI_RC NiBufIRouteStart(NITAB_ENTRY* rec, const void* msg, int len, int32_t timeout) {
  NiBufExt* x = static_cast<NiBufExt*>(rec->bufExt);
  if (!x) return NIEINTERN;
  SetStatus(rec, x, NIBUF_CONN_WAIT);
  rec->checkStatus = NI_CHECK_PING;  // the chain's NI_PONG ends the wait
  x->handshake = 1;
  x->peerIsLocal = 0;
  return PrivWrite(rec, x, nullptr, static_cast<const uint8_t*>(msg), len, timeout);
}

NI_RC NiBufIIn(NITAB_ENTRY* rec, int32_t timeout) {
  NiBufExt* x = static_cast<NiBufExt*>(rec->bufExt);
  if (!x) return NIEINTERN;
  NI_RC rc = TryToRead(rec, x, timeout);
  if (rc == 0 && x->status == NIBUF_CONN_WAIT) return NIETIMEOUT;
  return rc;
}

NI_RC NiBufIClose(NITAB_ENTRY* rec) {
  return rec->bufExt ? ExtClose(rec, rec->bufExt) : 0;
}

NI_RC NiBufISendMsg(NITAB_ENTRY* rec, int32_t timeout, uint8_t opcode, const void* data, int len) {
  return SendMsg(rec, static_cast<NiBufExt*>(rec->bufExt), timeout, opcode, data, len);
}

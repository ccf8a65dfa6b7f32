// The ENC client connection layer "EncCli": a table of connection slots,
// each with a host and service, one request buffer and one ENC connection.
// It connects on the first request, sends each request as one fragment
// straight from the slot's buffer (header in the reserved bytes in front)
// and reassembles the answer in place in the same buffer: each fragment's
// header overwrites the last 20 data bytes of the fragment before, which are
// saved first and put back after.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/param.h"
#include "diag/trace.h"
#include "enc/enccli.h"
#include "enqdef/services.h"
#include "os/thr.h"
#include "text/text.h"

namespace {

struct EncCliGlobals {
  uint8_t initialised;
  int32_t conTimeout = 5000;
  int32_t conRetries = 3;
  int32_t slots = 3;
  EncCliSlot* table;
  uint32_t reqCounter;
};
EncCliGlobals G;

constexpr int kReservedFront = 32;  // in front of the fragment header

// An unset or empty parameter leaves the built-in setting.
void ParamInt(const ORV_UTF16* name, int32_t* out) {
  *out = int32_t(orvparam_number(name, *out, ORVPARAM_IF_EMPTY));
}

// The slot of a handle, or null after the error line (*rc set).
EncCliSlot* Slot(const ORV_UTF16* who, int handle, int* rc) {
  if (!G.initialised) {
    *rc = ENCCLI_NOT_INIT;
    return nullptr;
  }
  if (handle < 0 || handle >= G.slots) {
    DPTRC_ERR(TrcFileDefault, u"%s: invalid handle %d (%d)\n", who, handle, G.slots);
    *rc = ENCCLI_BAD_ARG;
    return nullptr;
  }
  EncCliSlot* s = &G.table[handle];
  if (s->free) {
    DPTRC_ERR(TrcFileDefault, u"%s: invalid handle %d\n", who, handle);
    *rc = ENCCLI_BAD_ARG;
    return nullptr;
  }
  return s;
}

void Broken(const ORV_UTF16* who, EncCliSlot* s) {
  DPTRC_WARN(TrcFileDefault, u"%s: close connection (broken)\n", who);
  s->con->ops.close(s->con);
  s->connected = 0;
}

}  // namespace

int EncCliInit(void) {
  static const ORV_UTF16 kWho[] = u"EncCliInit";
  if (G.initialised) return 0;
  int result = 0;
  NI_RC nrc = NiInit();
  if (nrc != 0) {
    DPTRC(TrcFileDefault, 1, u"EncCliInit: unable to initialize nilib (rc %d)\n", nrc);
    result = -1;
  }
  ParamInt(u"enque/con_timeout", &G.conTimeout);
  ParamInt(u"enque/con_retries", &G.conRetries);
  ParamInt(u"enqu/enccli/con_slots", &G.slots);
  if (G.slots < 3) G.slots = 3;
  size_t bytes = sizeof(EncCliSlot) * size_t(G.slots);
  G.table = static_cast<EncCliSlot*>(calloc(1, bytes));
  if (!G.table) {
    DPTRC_ERR(TrcFileDefault, u"%s: failled to allocate %d bytes for con table\n", kWho,
              int(bytes));
    return ENCCLI_NO_CONNECT;
  }
  for (int i = 0; i < G.slots; ++i) {
    G.table[i].free = 1;
    G.table[i].index = i;
  }
  DPTRC(TrcFileDefault, 2, u"%s: enque/con_timeout = %d, enque/con_retries %d, slots: %d\n", kWho,
        G.conTimeout, G.conRetries, G.slots);
  G.initialised = 1;
  return result;
}

// Whether standard error was told that the server cannot be reached (sayReach).
static bool gUnreachableSaid = false;
// Whether a connect of this process has succeeded (EncCliEverConnected).
static bool gEverConnected = false;

int EncCliEverConnected(void) { return gEverConnected ? 1 : 0; }

void EncCliReset(void) {
  gUnreachableSaid = false;
  gEverConnected = false;
  if (G.table) {
    for (int i = 0; i < G.slots; ++i)
      if (!G.table[i].free) EncCliDisconnect(i);
    free(G.table);
  }
  G = EncCliGlobals{};
}

void EncCliCopyCut(ORV_UTF16* dst, const ORV_UTF16* src, size_t units) {
  strcpyUpToU16(dst, src ? src : u"", units);
  dst[units] = 0;
}

EncCliSlot* EncCliSlotOf(int handle) {
  int rc = 0;
  return Slot(u"EncCliSlotOf", handle, &rc);
}

int EncCliCon(const ORV_UTF16* host, const ORV_UTF16* service, int* handle) {
  static const ORV_UTF16 kWho[] = u"EncCliCon";
  if (!G.initialised) return ENCCLI_NOT_INIT;
  DPTRC(TrcFileDefault, 2, u"%s: get slot for con to %s/%s\n", kWho, host ? host : u"",
        service ? service : u"");
  if (!handle) return ENC_ERR_INVAL;
  *handle = -1;
  EncCliSlot* s = nullptr;
  for (int i = 0; i < G.slots && !s; ++i)
    if (G.table[i].free) s = &G.table[i];
  if (!s) {
    DPTRC_ERR(TrcFileDefault, u"%s: no more connection slots\n", kWho);
    return ENCCLI_NO_CONNECT;
  }
  *handle = s->index;
  EncCliCopyCut(s->host, host, ENCCLI_HOST_LEN);
  EncCliCopyCut(s->service, service, ENCCLI_HOST_LEN);
  s->connected = 0;
  s->buffer = nullptr;
  s->bufSize = 0;
  s->conTimeout = G.conTimeout;
  s->retries = G.conRetries;
  int rc = EncConCreate(&s->con);
  if (rc != 0) {
    DPTRC(TrcFileDefault, 2, u"%s: EncConCreate failed (rc %d)\n", kWho, rc);
    s->con = nullptr;
    *handle = -1;
    return ENC_ERR_INTERN;
  }
  NI_RC nrc = NiHostToAddr(s->host, &s->con->peerAddr);
  if (nrc != 0) {
    if (nrc == NIEINVAL)
      DPTRC(TrcFileDefault, 2, u"%s: invalid argument from NiHostToAddr(%s)\n", kWho, s->host);
    else if (nrc == NIEHOST_UNKNOWN)
      DPTRC(TrcFileDefault, 2, u"%s:hostname %s unknown\n", kWho, s->host);
    else
      DPTRC(TrcFileDefault, 2, u"%s: NiHostToAdr  failed (rc %d)\n", kWho, nrc);
  } else {
    nrc = NiServToNo(s->service, &s->con->peerPort);
    if (nrc == NIEINVAL)
      DPTRC(TrcFileDefault, 2, u"%s: invalid argument\n", kWho);
    else if (nrc == NIESERV_UNKNOWN)
      DPTRC(TrcFileDefault, 2, u"%s: service %s unknown\n", kWho, s->service);
    else if (nrc != 0)
      DPTRC(TrcFileDefault, 2, u"%s: NiServToNo(%s)  failed (rc %d)\n", kWho, s->service, nrc);
  }
  if (nrc != 0) {
    free(s->con);
    s->con = nullptr;
    *handle = -1;
    return ENC_ERR_INVAL;
  }
  s->free = 0;
  return 0;
}

int EncCliBuf(int handle, int* size, uint8_t** buffer) {
  static const ORV_UTF16 kWho[] = u"EncCliBuf";
  int rc = 0;
  EncCliSlot* s = Slot(kWho, handle, &rc);
  if (!s) return rc;
  if (!size || *size < 0 || *size > ENCCLI_MAX_BUF) {
    DPTRC(TrcFileDefault, 2, u"%s: size invalid %d\n", kWho, size ? *size : -1);
    return ENC_ERR_INVAL;
  }
  int want = *size + ENCCLI_RESERVED;
  if (want > s->bufSize) {
    if (s->buffer)
      DPTRC(TrcFileDefault, 3, u"%s: reallocate %d bytes for con %d\n", kWho, want, handle);
    else
      DPTRC(TrcFileDefault, 3, u"%s: allocate %d bytes for con %d\n", kWho, want, handle);
    void* grown = realloc(s->buffer, size_t(want));
    if (!grown) {
      DPTRC(TrcFileDefault, 2, u"%s: realloc to %d failed\n", kWho, want);
      *size = s->bufSize;
      return ENC_ERR_INTERN;
    }
    s->buffer = static_cast<uint8_t*>(grown);
    s->bufSize = want;
  }
  if (buffer) *buffer = s->buffer + ENCCLI_RESERVED;
  return 0;
}

int EncCliFreeBuf(int handle, uint8_t* buffer) {
  static const ORV_UTF16 kWho[] = u"EncCliFreeBuf";
  int rc = 0;
  EncCliSlot* s = Slot(kWho, handle, &rc);
  if (!s) return rc;
  uint8_t* should = s->buffer ? s->buffer + ENCCLI_RESERVED : nullptr;
  if (!buffer || buffer != should) {
    DPTRC_ERR(TrcFileDefault, u"%s: invalid buffer %p (should be %p)\n", kWho,
              static_cast<void*>(buffer), static_cast<void*>(should));
    return ENCCLI_BAD_ARG;
  }
  free(s->buffer);
  s->buffer = nullptr;
  s->bufSize = 0;
  return 0;
}

int EncCliSetParameter(int handle, int id, void* value) {
  static const ORV_UTF16 kWho[] = u"EncCliSetParameter";
  int rc = 0;
  EncCliSlot* s = Slot(kWho, handle, &rc);
  if (!s) return rc;
  if (id < 0) {
    DPTRC(TrcFileDefault, 2, u"%s: standard opcode %d not supported by enccli\n", kWho, id);
    return 0;
  }
  if (id > 1) {
    DPTRC(TrcFileDefault, 1, u"WARNING ==> %s: opcode %d not supported\n", kWho, id);
    return ENCCLI_UNKNOWN_PARAM;
  }
  if (!value) return ENCCLI_BAD_ARG;
  int v = *static_cast<int*>(value);
  if (id == 0) {
    s->conTimeout = v;
    DPTRC(TrcFileDefault, 2, u"%s: set con-timeout for handle %d to %dms\n", kWho, handle, v);
  } else {
    s->retries = v;
    DPTRC(TrcFileDefault, 2, u"%s: set con-retries for handle %d to %d\n", kWho, handle, v);
  }
  return 0;
}

int EncCliGetParameter(int handle, int id, void*) {
  static const ORV_UTF16 kWho[] = u"EncCliGetParameter";
  int rc = 0;
  EncCliSlot* s = Slot(kWho, handle, &rc);
  if (!s) return rc;
  DPTRC(TrcFileDefault, 2, u"%s: entered with opcode %d\n", kWho, id);
  return 0;
}

int EncCliDisconnect(int handle) {
  static const ORV_UTF16 kWho[] = u"EncCliDisconnect";
  int rc = 0;
  EncCliSlot* s = Slot(kWho, handle, &rc);
  if (!s) return rc;
  if (s->buffer) {
    DPTRC(TrcFileDefault, 2, u"%s: freed buffer %p\n", kWho, static_cast<void*>(s->buffer));
    free(s->buffer);
    s->buffer = nullptr;
    s->bufSize = 0;
  }
  if (s->con) {
    s->con->ops.close(s->con);
    DPTRC(TrcFileDefault, 2, u"%s: closed connection %p\n", kWho, static_cast<void*>(s->con));
    free(s->con);
    s->con = nullptr;
  }
  s->connected = 0;
  s->free = 1;
  DPTRC(TrcFileDefault, 2, u"%s: deallocated client %d\n", kWho, handle);
  return 0;
}

EncConnection* EncCliCheckShut(EncCliSlot* s) {
  uint8_t st = s->con->state;
  if (st == ENC_ST_WR_SHUT || st == ENC_ST_RD_SHUT || st == ENC_ST_SHUT) s->connected = 0;
  return s->con;
}

// A server that cannot be reached is said on standard error at the first
// failed attempt, once until a connect succeeds: the attempts and their
// waits take 40 s by default before the request answers 8, and the trace may
// be off. A connect that succeeds after it is said as well.

static void sayReach(const EncCliSlot* s, int rc) {
  char host[3 * ENCCLI_HOST_LEN + 1], service[3 * ENCCLI_HOST_LEN + 1];
  size_t n = Utf16ToUtf8N(host, sizeof host, s->host, U16_CONV_FAIL);
  if (n == 0 || n == U16_CONV_FAIL) strcpy(host, "?");
  n = Utf16ToUtf8N(service, sizeof service, s->service, U16_CONV_FAIL);
  if (n == 0 || n == U16_CONV_FAIL) strcpy(service, "?");
  if (rc == 0) {
    if (!gUnreachableSaid) return;
    gUnreachableSaid = false;
    fprintf(stderr, "enqueue client: connected to the enqueue server at %s port %s\n", host, service);
  } else {
    if (gUnreachableSaid) return;
    gUnreachableSaid = true;
    const char* why = rc == ENC_ERR_REFUSED ? "connection refused"
                      : rc == ENC_ERR_TIMEOUT ? "no answer in time"
                                              : "the connect failed";
    if (s->retries == 0)
      fprintf(stderr,
              "enqueue client: the enqueue server at %s port %s cannot be reached (%s): trying again every %d ms "
              "without end (enque/con_timeout, enque/con_retries = 0)\n",
              host, service, why, int(s->conTimeout));
    else
      fprintf(stderr,
              "enqueue client: the enqueue server at %s port %s cannot be reached (%s): %d more attempts %d ms "
              "apart (enque/con_retries, enque/con_timeout), then the request answers 8\n",
              host, service, why, int(s->retries), int(s->conTimeout));
  }
  fflush(stderr);
}

int EncCliIConnect(EncCliSlot* s) {
  static const ORV_UTF16 kWho[] = u"EncCliIConnect";
  int rc = 0;
  for (int attempt = 1;; ++attempt) {
    rc = s->con->ops.connect(s->con, s->conTimeout);
    sayReach(s, rc);
    if (rc == 0) {
      gEverConnected = true;
      return 0;
    }
    NiWait(s->conTimeout);
    s->con->ops.close(s->con);
    DPTRC(TrcFileDefault, 2, u"%s: no connect (rc %d) trying new timeout %d\n", kWho, rc,
          s->conTimeout);
    if (s->retries != 0 && attempt >= s->retries + 1) break;
  }
  DPTRC(TrcFileDefault, 2, u"%s: connect failed, nirc = %d\n", kWho, rc);
  return -1;
}

static const ORV_UTF16 kReqWho[] = u"EncCliReq";

// The protocol's destination of dest (1: the enqueue server, sync or async
// by wait; 2: its administration). 0, or ENCCLI_BAD_ARG.
static int cliReqDestination(int dest, uint8_t wait, uint8_t* encDest) {
  const ORV_UTF16* kWho = kReqWho;
  if (dest == 1)
    *encDest = wait ? ENC_DEST_SYNC_ENQUE : ENC_DEST_ASYNC_ENQUE;
  else if (dest == 2)
    *encDest = ENC_DEST_SERVER_ADMIN;
  else {
    DPTRC_ERR(TrcFileDefault, u"%s: invalid destination %d\n", kWho, dest);
    return ENCCLI_BAD_ARG;
  }
  return 0;
}

// The slot's connection, made first when the slot is not connected, and the
// request's length and buffer against the fragment and the slot's buffer.
// 0, or ENCCLI_NO_CONNECT, ENC_ERR_INVAL, ENCCLI_BAD_ARG.
static int cliReqConnectAndCheck(EncCliSlot* s, const uint8_t* buffer, int len) {
  const ORV_UTF16* kWho = kReqWho;
  EncConnection* con = s->con;
  if (!s->connected) {
    if (EncCliIConnect(s) != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: failed to connect to server\n", kWho);
      return ENCCLI_NO_CONNECT;
    }
    s->connected = 1;
    DPTRC(TrcFileDefault, 2, u"%s: connected to host %s, service %s\n", kWho, s->host, s->service);
  }
  int limit = con->maxSendFrag - ENC_HDR_LEN;
  if (len < 0 || len > limit) {
    DPTRC(TrcFileDefault, 2, u"%s: buffer too large (%d >= %d)\n", kWho, len, limit);
    return ENC_ERR_INVAL;
  }
  if (!s->buffer) {
    DPTRC_ERR(TrcFileDefault, u"%s: no buffer allocated yet\n", kWho);
    return ENCCLI_BAD_ARG;
  }
  if (buffer != s->buffer + ENCCLI_RESERVED) {
    DPTRC(TrcFileDefault, 2, u"%s: invalid out-buffer %p. Should be %p\n", kWho,
          static_cast<const void*>(buffer), static_cast<void*>(s->buffer + ENCCLI_RESERVED));
    return ENC_ERR_INVAL;
  }
  if (len > s->bufSize - ENCCLI_RESERVED) {
    DPTRC(TrcFileDefault, 2, u"%s: buffer too large (%d >= %d)\n", kWho, len,
          s->bufSize - ENCCLI_RESERVED);
    return ENC_ERR_INVAL;
  }
  return 0;
}

// The request: one fragment from the slot's buffer, header in front of the
// data, under the next request id (*id). 0, or ENC_ERR_INTERN (a closed
// connection is marked broken).
static int cliReqSend(EncCliSlot* s, int handle, uint8_t* buffer, int len, uint8_t encDest, uint8_t wait,
                      uint32_t* id) {
  const ORV_UTF16* kWho = kReqWho;
  EncMsg* m = &s->msg;
  *m = EncMsg{};
  m->magic = ENC_MAGIC;
  m->data = buffer - ENC_HDR_LEN;
  m->totalLen = m->fragLen = uint32_t(len + ENC_HDR_LEN);
  *id = ThrAtomicIncr(&G.reqCounter);
  m->id = *id;
  m->dest = encDest;
  m->opcode = 0;
  m->moreFrags = 0;
  m->type = wait ? ENC_SYNC_REQUEST : ENC_ASYNC_REQUEST;
  int rc = EncFragSend(s->con, m, 1);
  if (rc != 0) {
    if (rc == ENC_ERR_CONCLOSED) Broken(kWho, s);
    DPTRC(TrcFileDefault, 2, u"%s: EncFragSend returned %d\n", kWho, rc);
    return ENC_ERR_INTERN;
  }
  DPTRC(TrcFileDefault, 2, u"%s: sent request (%d bytes) on connection %d\n", kWho,
        int(m->totalLen), handle);
  return 0;
}

// The answer to request id, in place: the first fragment's data lands where
// the request's began; a timeout only waits on, a server shutdown among the
// fragments shuts the connection down after the answer. 0 with *answer and
// *length; ENC_ERR_INTERN, ENC_ERR_CONCLOSED, ENC_ERR_PROTO.
static int cliReqReceive(EncCliSlot* s, uint32_t id, int* length, uint8_t** answer) {
  const ORV_UTF16* kWho = kReqWho;
  EncConnection* con = s->con;
  EncMsg* m = &s->msg;
  EncCliAssembly a;
  EncCliIAssembleStart(&a, s->buffer, s->bufSize, id);
  for (;;) {
    EncNetToMsg(m, a.pos, a.space);
    // What the request left in NI's out-queue goes first, then the wait.
    int frc = EncNiFlush(con, -1);
    if (frc == 0) {
      NiPeek(con->niHdl, -1);
      frc = EncFragRecv(con, m);
    }
    if (frc == ENC_ERR_CONCLOSED) {
      Broken(kWho, s);
      return ENC_ERR_INTERN;
    }
    if (frc == ENC_ERR_TIMEOUT) {
      DPTRC(TrcFileDefault, 2, u"%s: timeout after Peek\n", kWho);
      continue;
    }
    if (frc == ENC_ERR_MSG2LARGE || frc == ENC_ERR_PROTO) {
      DPTRC_ERR(TrcFileDefault, u"%s: malformed fragment (rc %d)\n", kWho, frc);
    } else if (frc != 0) {
      DPTRC(TrcFileDefault, 2, u"%s: error received, rc %d\n", kWho, frc);
      return ENC_ERR_INTERN;
    }
    int step = frc != 0 ? ENC_ERR_PROTO : EncCliIAssemble(&a, m);
    if (step == ENCCLI_STEP_OAM) {
      EncCliCheckShut(s);
      if (con->state == ENC_ST_IDLE) s->connected = 0;
      continue;
    }
    if (step == ENCCLI_STEP_MORE) continue;
    if (step == ENC_ERR_CONCLOSED) {
      // The server's side no longer answers: this connection is of no more use.
      con->ops.close(con);
      s->connected = 0;
      return ENC_ERR_CONCLOSED;
    }
    if (step != ENCCLI_STEP_DONE) {
      // A malformed answer leaves the stream out of step: the connection goes.
      con->ops.close(con);
      s->connected = 0;
      return ENC_ERR_PROTO;
    }
    if (answer) *answer = s->buffer + ENCCLI_RESERVED;
    *length = a.received;
    if (!s->connected && con->niHdl >= 0) EncNiShutdown(con, 3, 0);
    return 0;
  }
}

// Sends *length bytes of the slot's buffer (buffer must be the pointer
// EncCliBuf handed out) as one fragment to dest (1: the enqueue server, sync
// or async by wait; 2: its administration), connecting first if the slot is
// not connected. Without wait it answers 0 once sent; with wait it waits on
// (a timeout only retries) and reassembles the answer in place: *answer
// points to it in the slot's buffer and *length is its size. 0, or
// ENCCLI_NOT_INIT, ENCCLI_BAD_ARG (a bad handle or destination, no length,
// no buffer yet), ENCCLI_NO_CONNECT, ENC_ERR_INVAL (a length beyond the
// fragment or the buffer, a buffer not the slot's), ENC_ERR_INTERN (the send
// or a receive failed; a broken connection is closed), ENC_ERR_CONCLOSED or
// ENC_ERR_PROTO (the connection is closed). A server shutdown seen among the
// answer's fragments shuts the connection down after the answer.
//
// Steps: the slot and the arguments; the destination (cliReqDestination);
// the connection and the buffer's checks (cliReqConnectAndCheck); the request
// (cliReqSend); with wait, the answer (cliReqReceive).
int EncCliReq(int handle, uint8_t* buffer, int* length, int dest, uint8_t wait,
              uint8_t** answer) {
  const ORV_UTF16* kWho = kReqWho;
  if (!G.initialised) return ENCCLI_NOT_INIT;
  if (answer) *answer = nullptr;
  int rc = 0;
  EncCliSlot* s = Slot(kWho, handle, &rc);
  if (!s) return rc;
  if (!length) {
    DPTRC_ERR(TrcFileDefault, u"%s: no data length specified\n", kWho);
    return ENCCLI_BAD_ARG;
  }
  uint8_t encDest = 0;
  rc = cliReqDestination(dest, wait, &encDest);
  if (rc != 0) return rc;
  int len = *length;
  rc = cliReqConnectAndCheck(s, buffer, len);
  if (rc != 0) return rc;
  uint32_t id = 0;
  rc = cliReqSend(s, handle, buffer, len, encDest, wait, &id);
  if (rc != 0) return rc;
  if (!wait) {
    DPTRC(TrcFileDefault, 2, u"%s: async message\n", kWho);
    return 0;
  }
  return cliReqReceive(s, id, length, answer);
}

void EncCliIAssembleStart(EncCliAssembly* a, uint8_t* buffer, int32_t bufSize, uint32_t id) {
  a->pos = buffer + kReservedFront;
  a->space = bufSize - kReservedFront;
  a->total = -1;
  a->received = 0;
  a->frags = 0;
  a->id = id;
}

int EncCliIAssemble(EncCliAssembly* a, const EncMsg* m) {
  static const ORV_UTF16 kWho[] = u"EncCliReq";
  if (m->dest == ENC_DEST_CONNECTION_ADM) return ENCCLI_STEP_OAM;
  if (m->dest == ENC_DEST_REJECT) return ENC_ERR_CONCLOSED;
  if (a->frags == 0) {
    a->total = int32_t(m->totalLen);
    if (a->total < ENC_HDR_LEN || a->total > a->space) {
      DPTRC_ERR(TrcFileDefault, u"%s: total message length (%d) exceeds buffer length (%d)\n",
                kWho, a->total, a->space);
      return ENC_ERR_PROTO;
    }
  }
  if (m->id != a->id) {
    DPTRC_ERR(TrcFileDefault, u"%s: fragment %d has invalid id %d (should be %d)", kWho,
              a->frags + 1, int(m->id), int(a->id));
    return ENC_ERR_PROTO;
  }
  // The fragment lies inside the space left (the receive checked it), and
  // its header inside the fragment: the position never moves back.
  int64_t f = int64_t(m->fragLen);
  if (f < ENC_HDR_LEN || f > a->space || int64_t(a->received) + f > a->total) {
    DPTRC_ERR(TrcFileDefault,
              u"%s: received fragments (%d) exceed message size (%d bytes > %d bytes)\n", kWho,
              a->frags + 1, int(a->received + f), a->total);
    return ENC_ERR_PROTO;
  }
  a->received += int32_t(f) - ENC_HDR_LEN;
  if (m->moreFrags && a->received + ENC_HDR_LEN == a->total) {
    DPTRC_ERR(TrcFileDefault,
              u"%s: more fragments should follow, but already received total message (%d "
              u"bytes)\n",
              kWho, a->received);
    return ENC_ERR_PROTO;
  }
  if (a->frags > 0) memcpy(a->pos, a->saved, ENC_HDR_LEN);
  if (!m->moreFrags) {
    if (a->received != a->total - ENC_HDR_LEN) {
      DPTRC_ERR(TrcFileDefault,
                u"%s: last fragment, but message not complete: received %d bytes (should be "
                u"%d)\n",
                kWho, a->received, a->total - ENC_HDR_LEN);
      return ENC_ERR_PROTO;
    }
    DPTRC(TrcFileDefault, 2, u"%s: received %d fragments (%d bytes) (message complete)\n", kWho,
          a->frags + 1, a->received);
    return ENCCLI_STEP_DONE;
  }
  // More to come: the next header lands on the last 20 data bytes of this one.
  uint8_t* next = a->pos + (f - ENC_HDR_LEN);
  memcpy(a->saved, next, ENC_HDR_LEN);
  a->pos = next;
  a->space -= int32_t(f) - ENC_HDR_LEN;
  ++a->frags;
  return ENCCLI_STEP_MORE;
}

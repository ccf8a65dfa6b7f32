// NI wakeup handles: a wakeup server is a datagram handle bound on the
// loopback address that a thread puts into its select or wait; wakeup
// clients, datagram handles connected to it, interrupt that wait from other
// threads with the one-byte signal "v". The server collects and counts the
// signals. Only its own clients are heard: a datagram from any other sender
// (a loopback port is open to every program on the host) is dropped.
//
// Open, close and attach serialise on "NI wakeup mutex"; the client count
// and the server's handle change inside the server's own section, which
// always excludes, so that exactly one of the close and the last detach
// frees the server record. Signals are sent and collected without a
// section: the socket does the queueing.
#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ni/niint.h"
#include "ni/nipub.h"
#include "os/thr.h"
#include "text/u16.h"

using ni::G;

// The server record (malloc'ed; the caller holds it through NiWakeupOpen's
// pointer, the clients through theirs).
struct NI_WAKEUP_SERVER {
  NITAB_ENTRY* pHdl;     // the server's handle; null once closed
  uint16_t port;         // network order; 0xFFFF asks for a free port of the range
  NI_NODEADDR addr;      // the loopback address
  int32_t clientCount;   // attached clients
  NI_WAKEUP_CLIENT* clients;  // the attached clients, newest first
  THR_CS_PLAIN section;  // "wakeup server %d" with the port
};

struct NI_WAKEUP_CLIENT {
  NITAB_ENTRY* pHdl;           // datagram handle connected to the server
  NI_WAKEUP_SERVER* pServer;
  uint16_t port;               // the handle's own port, network order
  NI_WAKEUP_CLIENT* next;      // on the server's client list
};

namespace {

constexpr uint8_t kSignal = 'v';

// The server's handle, read without the section by senders and collectors.
NITAB_ENTRY* serverHdl(NI_WAKEUP_SERVER* s) {
  return std::atomic_ref<NITAB_ENTRY*>(s->pHdl).load(std::memory_order_acquire);
}
void setServerHdl(NI_WAKEUP_SERVER* s, NITAB_ENTRY* rec) {
  std::atomic_ref<NITAB_ENTRY*>(s->pHdl).store(rec, std::memory_order_release);
}

int hostPort(const NI_WAKEUP_SERVER* s) { return static_cast<int>(ntohs(s->port)); }

void* allocOrReport(const ORV_UTF16* who, size_t size) {
  void* p = malloc(size);
  if (!p) {
    ni::ErrReport(ni::kParModule, __LINE__, NIEINTERN, NI_TXT_INTERN, u"%s: malloc failed for %d bytes", who,
                  static_cast<int>(size));
    DPTRC_SYSERR(TrcFileDefault, u"%s: malloc failed for %d bytes\n", who, static_cast<int>(size));
  }
  return p;
}

void freeServer(NI_WAKEUP_SERVER* s) {
  ThrCSDestroyPlain(&s->section);
  free(s);
}

}  // namespace

// --- the handles -------------------------------------------------------------------------------

static NI_RC wakeupSend(NITAB_ENTRY* rec, const void* data, int len) {
  static const ORV_UTF16 kWho[] = u"NiIWakeupSend";
  SI_SOCK* sock = &rec->con.mSocket;
  if (sock->type != SI_SOCK_DGRAM)
    DPTRC_WARN(TrcFileDefault, u"%s: no datagram sock %d (fam=%d; type=%d); hdl %d (state=0x%x)\n",
               kWho, sock->socketNo, static_cast<int>(sock->family), static_cast<int>(sock->type),
               rec->hdl, static_cast<unsigned>(rec->mType));
  uint32_t sent = 0;
  SI_RC si = ni::Retry([&] { return SiSend(sock, data, static_cast<uint32_t>(len), 0, &sent); });
  if (si != SI_OK)
    return NI_SIERR(si, SI_OP_SEND, rec, sock, static_cast<int>(sock->lastError), nullptr, nullptr,
                    nullptr, kWho, 1);
  if (sent != static_cast<uint32_t>(len)) {
    ni::ErrReport(ni::kParModule, __LINE__, NIEINVAL, NI_TXT_CALLER, u"%s: invalid length (%d<>%d)", kWho,
                  static_cast<int>(sent), len);
    DPTRC_ERR(TrcFileDefault, u"%s: invalid length (%d<>%d) for hdl %d\n", kWho,
              static_cast<int>(sent), len, rec->hdl);
    return NIEINTERN;
  }
  return 0;
}

// True when a datagram came from one of the server's clients.
static bool fromClient(NI_WAKEUP_SERVER* s, const NI_NODEADDR* from, uint16_t port) {
  if (memcmp(from, &s->addr, sizeof *from) != 0) return false;
  ThrCSLockPlain(&s->section);
  bool found = false;
  for (NI_WAKEUP_CLIENT* c = s->clients; c && !found; c = c->next) found = c->port == port;
  ThrCSUnlockPlain(&s->section);
  return found;
}

// Collect mode counts signals until none waits; single mode takes one datagram.
static NI_RC wakeupReceive(NI_WAKEUP_SERVER* s, NITAB_ENTRY* rec, bool collect, uint32_t* count,
                           uint8_t* buf, int bufLen, int* lenOut) {
  static const ORV_UTF16 kWho[] = u"NiIWakeupReceive";
  *count = 0;
  for (;;) {
    NI_RC rc = NiIPeek(rec, 1, 0);
    if (rc == NIETIMEOUT && *count > 0) return 0;
    if (rc != 0) return rc;
    NI_NODEADDR from;
    uint16_t fromPort = 0;
    uint32_t n = 0;
    rc = ni::DgRecv(rec, kWho, buf, static_cast<uint32_t>(bufLen), &n, &from, &fromPort);
    if (rc != 0 && rc != NIETOO_BIG) return rc;
    NiITraceAddrPrintf(&from, &fromPort, 0, ni::HdlLevel(rec), u"%s: hdl %d received %u bytes from %%s\n",
                       kWho, rec->hdl, static_cast<unsigned>(n));
    if (!fromClient(s, &from, fromPort)) {
      ORV_UTF16 text[80];
      ni::AddrPortText(&from, fromPort, text, 80);
      DPTRC_WARN(TrcFileDefault,
                 u"%s: datagram of %u bytes from %s dropped: no client of wakeup server %d\n", kWho,
                 static_cast<unsigned>(n), text, hostPort(s));
      continue;
    }
    if (!collect) {
      ++*count;
      if (lenOut) *lenOut = static_cast<int>(n);
      return rc;
    }
    if (rc != 0 || n != 1 || buf[0] != kSignal) {
      ni::ErrReport(ni::kParModule, __LINE__, NIETOO_BIG, nullptr, u"%s: no wakeup signal (len=%d; hdl %d)",
                    kWho, static_cast<int>(n), rec->hdl);
      DPTRC_ERR(TrcFileDefault, u"%s: no wakeup signal (len=%d) on hdl %d after %u signals\n", kWho,
                static_cast<int>(n), rec->hdl, *count);
      return NIETOO_BIG;
    }
    ++*count;
  }
}

// --- the server ----------------------------------------------------------------------------------

NI_RC NiWakeupOpen(NI_WAKEUP_SERVER** ppServer) {
  static const ORV_UTF16 kWho[] = u"NiWakeupOpen";
  if (NI_BAD_ARG_I(ppServer == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG_I(*ppServer != NULL, kWho)) return NIEINVAL;
  auto* s = static_cast<NI_WAKEUP_SERVER*>(allocOrReport(kWho, sizeof(NI_WAKEUP_SERVER)));
  if (!s) return NIEINTERN;
  s->pHdl = nullptr;
  s->port = 0xFFFF;
  s->clientCount = 0;
  s->clients = nullptr;
  NiGetLoopbackAddr(&s->addr);
  NITAB_ENTRY* rec = nullptr;
  NI_RC rc = ni::DgOpen(&rec, u"NiIWakeupBind", &s->addr, &s->port, false);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiIWakeupBind failed (rc=%d)\n", kWho, rc);
    free(s);
    *ppServer = nullptr;
    return rc;
  }
  setServerHdl(s, rec);
  ORV_UTF16 name[32];
  snprintfU16Prnt(name, 32, u"wakeup server %d", hostPort(s));
  ThrCSInitPlain(&s->section, name);
  DPTRC(TrcFileDefault, ni::HdlLevel3(rec), u"%s: new datagram wakeup server %d\n", kWho,
        hostPort(s));
  *ppServer = s;
  return 0;
}

NI_RC NiWakeupClose(NI_WAKEUP_SERVER** ppServer) {
  static const ORV_UTF16 kWho[] = u"NiWakeupClose";
  if (NI_BAD_ARG_I(ppServer == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG_I(*ppServer == NULL, kWho)) return NIEINVAL;
  ThrCritEnter(&G.wakeupMutex);
  NI_WAKEUP_SERVER* s = *ppServer;
  ThrCSLockPlain(&s->section);
  NITAB_ENTRY* rec = serverHdl(s);
  int level = ni::HdlLevel3(rec);
  NI_RC rc = rec ? NiICloseHandle(rec, 0, 0) : NIECONN_BROKEN;
  setServerHdl(s, nullptr);
  if (s->clientCount > 0) {
    DPTRC(TrcFileDefault, level, u"%s: close wakup server %d\n", kWho, hostPort(s));
    ThrCSUnlockPlain(&s->section);
  } else {
    DPTRC(TrcFileDefault, level, u"%s: delete wakup server %d\n", kWho, hostPort(s));
    ThrCSUnlockPlain(&s->section);
    freeServer(s);
  }
  *ppServer = nullptr;
  ThrCritLeave(&G.wakeupMutex);
  return rc;
}

NI_RC NiWakeupCollect(NI_WAKEUP_SERVER* pServer, uint32_t* pCount) {
  static const ORV_UTF16 kWho[] = u"NiWakeupCollect";
  if (NI_BAD_ARG_I(pServer == NULL, kWho)) return NIEINVAL;
  uint32_t count = 0;
  NI_RC rc = NIECONN_BROKEN;
  if (NITAB_ENTRY* rec = serverHdl(pServer)) {
    uint8_t buf[NI_DG_RECV_LEN];
    rc = wakeupReceive(pServer, rec, true, &count, buf, sizeof buf, nullptr);
  }
  if (pCount) *pCount = count;
  return rc;
}

NI_RC NiWakeupCollect2(NI_WAKEUP_SERVER* pServer, void* pBuffer, int bufferLen, int* pLen) {
  static const ORV_UTF16 kWho[] = u"NiWakeupCollect2";
  if (NI_BAD_ARG_I(pServer == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG_I(pBuffer == NULL && bufferLen != 0, kWho)) return NIEINVAL;
  if (NI_BAD_ARG_I(bufferLen < 0, kWho)) return NIEINVAL;
  NITAB_ENTRY* rec = serverHdl(pServer);
  if (!rec) return NIECONN_BROKEN;
  uint32_t count = 0;
  return wakeupReceive(pServer, rec, false, &count, static_cast<uint8_t*>(pBuffer), bufferLen, pLen);
}

NI_HDL NiWakeupGetNiHdl(NI_WAKEUP_SERVER* pServer) {
  static const ORV_UTF16 kWho[] = u"NiWakeupGetNiHdl";
  if (NI_BAD_ARG_I(pServer == NULL, kWho)) return -1;
  NITAB_ENTRY* rec = serverHdl(pServer);
  return rec ? rec->hdl : -1;
}

int NiWakeupGetCntNo(NI_WAKEUP_SERVER* pServer) {
  static const ORV_UTF16 kWho[] = u"NiWakeupGetCntNo";
  if (NI_BAD_ARG_I(pServer == NULL, kWho)) return -1;
  ThrCSLockPlain(&pServer->section);
  int n = pServer->clientCount;
  ThrCSUnlockPlain(&pServer->section);
  return n;
}

// --- the clients -----------------------------------------------------------------------------------

NI_RC NiWakeupAttach(NI_WAKEUP_SERVER* pServer, NI_WAKEUP_CLIENT** ppClient) {
  static const ORV_UTF16 kWho[] = u"NiWakeupAttach";
  ThrCritEnter(&G.wakeupMutex);
  if (!ppClient || *ppClient || !pServer) {
    ThrCritLeave(&G.wakeupMutex);
    return NIEINVAL;
  }
  ThrCSLockPlain(&pServer->section);
  ThrCritLeave(&G.wakeupMutex);
  auto* c = static_cast<NI_WAKEUP_CLIENT*>(allocOrReport(kWho, sizeof(NI_WAKEUP_CLIENT)));
  if (!c) {
    ThrCSUnlockPlain(&pServer->section);
    return NIEINTERN;
  }
  c->pHdl = nullptr;
  c->pServer = pServer;
  uint16_t port = pServer->port;
  NI_RC rc = ni::DgOpen(&c->pHdl, u"NiIWakeupConnect", &pServer->addr, &port, true);
  if (rc == 0) {
    // The server knows its clients by their own ports.
    rc = NiIGetSockName(c->pHdl, &c->pHdl->con.mSocket, nullptr, &c->port, nullptr, 1);
    if (rc != 0) NiICloseHandle(c->pHdl, 0, 0);
  }
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiIWakeupConnect failed (%d)\n", kWho, rc);
    free(c);
    *ppClient = nullptr;
    ThrCSUnlockPlain(&pServer->section);
    return rc;
  }
  c->next = pServer->clients;
  pServer->clients = c;
  int count = ++pServer->clientCount;
  DPTRC(TrcFileDefault, ni::HdlLevel3(c->pHdl), u"%s: new wakeup client attached to %d (%d)\n",
        kWho, hostPort(pServer), count);
  ThrCSUnlockPlain(&pServer->section);
  *ppClient = c;
  return 0;
}

NI_RC NiWakeupDetach(NI_WAKEUP_CLIENT** ppClient) {
  static const ORV_UTF16 kWho[] = u"NiWakeupDetach";
  if (NI_BAD_ARG_I(ppClient == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG_I(*ppClient == NULL, kWho)) return NIEINVAL;
  NI_WAKEUP_CLIENT* c = *ppClient;
  NI_WAKEUP_SERVER* s = c->pServer;
  int level = ni::HdlLevel3(c->pHdl);
  ThrCSLockPlain(&s->section);
  NI_RC rc = NiICloseHandle(c->pHdl, 0, 0);
  for (NI_WAKEUP_CLIENT** link = &s->clients; *link; link = &(*link)->next)
    if (*link == c) {
      *link = c->next;
      break;
    }
  int left = --s->clientCount;
  if (!serverHdl(s) && left == 0) {
    DPTRC(TrcFileDefault, level, u"%s: last wakeup client detached from %d\n", kWho, hostPort(s));
    ThrCSUnlockPlain(&s->section);
    freeServer(s);
  } else {
    DPTRC(TrcFileDefault, level, u"%s: wakeup client detached from %d (%d)\n", kWho, hostPort(s),
          left);
    ThrCSUnlockPlain(&s->section);
  }
  free(c);
  *ppClient = nullptr;
  return rc;
}

static NI_RC exec(const ORV_UTF16* who, NI_WAKEUP_CLIENT* c, const void* data, int len, bool plain) {
  NI_WAKEUP_SERVER* s = c->pServer;
  if (!serverHdl(s)) {
    DPTRC(TrcFileDefault, ni::HdlLevel(c->pHdl), u"%s: wakeup server %d already closed\n", who,
          hostPort(s));
    return NIECONN_BROKEN;
  }
  if (plain)
    DPTRC(TrcFileDefault, ni::HdlLevel3(c->pHdl), u"%s: send wakeup signal to %d (sock %d)\n", who,
          hostPort(s), c->pHdl->con.mSocket.socketNo);
  else
    DPTRC(TrcFileDefault, ni::HdlLevel3(c->pHdl),
          u"%s: send wakeup signal to %d (len=%d; sock %d)\n", who, hostPort(s), len,
          c->pHdl->con.mSocket.socketNo);
  return wakeupSend(c->pHdl, data, len);
}

NI_RC NiWakeupExec(NI_WAKEUP_CLIENT* pClient) {
  static const ORV_UTF16 kWho[] = u"NiWakeupExec";
  if (NI_BAD_ARG_I(pClient == NULL, kWho)) return NIEINVAL;
  return exec(kWho, pClient, &kSignal, 1, true);
}

NI_RC NiWakeupExec2(NI_WAKEUP_CLIENT* pClient, const void* pData, int dataLen) {
  static const ORV_UTF16 kWho[] = u"NiWakeupExec2";
  if (NI_BAD_ARG_I(pClient == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG_I(pData == NULL && dataLen != 0, kWho)) return NIEINVAL;
  if (NI_BAD_ARG_I(dataLen < 0, kWho)) return NIEINVAL;
  return exec(kWho, pClient, pData, dataLen, false);
}

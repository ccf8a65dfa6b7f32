// NI life cycle and handle table: the use count, start-up and shut-down of
// every NI resource, the table of handle records with its slot pool
// "NITAB_FREE" (slot number = handle number), the used chain, handle
// creation and closing, per-thread NI data and the walks over used handles.
//
// The table, the pool and the used chain change only inside the "NI hdl
// section"; like every NI section it excludes only once the thread layer runs
// multi-threaded, which nothing in this library switches on.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "fi/fi.h"
#include "ni/niint.h"
#include "text/u16.h"

namespace ni {

Globals G;

const NI_NODEADDR kMappedAny = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}};
const NI_NODEADDR kMappedLoop = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}};
const NI_NODEADDR kAny6 = {};
const NI_NODEADDR kLoop6 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

namespace {

struct InitAddrs {
  InitAddrs() {
    G.anyAddr = kMappedAny;
    G.loopAddr = kMappedLoop;
  }
} gInitAddrs;

// Slot of a pool offset <-> handle number.
NI_HDL slotNumber(uint32_t slotOffset) {
  return static_cast<NI_HDL>((slotOffset + 16 - G.pool->firstData) / G.pool->slotSize);
}
uint32_t slotOffset(NI_HDL hdl) {
  return G.pool->firstData - 16 + static_cast<uint32_t>(hdl) * G.pool->slotSize;
}
FiPoolSlot* slotAt(uint32_t off) {
  return reinterpret_cast<FiPoolSlot*>(static_cast<uint8_t*>(G.poolBlock) + off);
}

// Takes the head of the free list onto the head of the used list; -1 when none.
NI_HDL takeSlot() {
  uint32_t off = G.pool->freeHead;
  if (off == 0) return -1;
  FiPoolSlot* s = slotAt(off);
  G.pool->freeHead = s->next;
  s->prev = 0;
  s->next = G.pool->usedHead;
  if (G.pool->usedHead) slotAt(G.pool->usedHead)->prev = off;
  G.pool->usedHead = off;
  return slotNumber(off);
}

void returnSlot(NI_HDL hdl) {
  uint32_t off = slotOffset(hdl);
  FiPoolSlot* s = slotAt(off);
  if (s->prev) slotAt(s->prev)->next = s->next;
  else G.pool->usedHead = s->next;
  if (s->next) slotAt(s->next)->prev = s->prev;
  s->prev = 0;
  s->next = G.pool->freeHead;
  G.pool->freeHead = off;
}

void freeTable() {
  // Records still in use go with the table (the last NiExit closes none):
  // their input blocks go with them.
  for (int32_t i = 0; G.nitab && i < G.size; ++i)
    if (G.nitab[i].mType != NI_FREE) NiIInRelease(&G.nitab[i]);
  free(G.poolBlock);
  G.poolBlock = nullptr;
  G.pool = nullptr;
  free(G.nitab);
  G.nitab = nullptr;
  G.size = 0;
  G.head = nullptr;
}

// The close loop of shut-down: every used record of the table.
void closeEveryRecord() {
  ThrCritEnter(&G.hdlSection);
  for (int32_t i = 0; i < G.size; ++i)
    if (G.nitab[i].mType != NI_FREE) NiICloseHandle(&G.nitab[i], 1, 1);
  ThrCritLeave(&G.hdlSection);
}

void dumpRecord(NITAB_ENTRY* rec, void*) { NiIDumpHdl(rec, nullptr, 0); }

}  // namespace
}  // namespace ni

using ni::G;

const ORV_UTF16* NiIStateName(uint8_t state) {
  switch (state) {
    case NI_FREE: return u"NI_FREE";
    case NI_INITIAL_LIS: return u"NI_INITIAL_LIS";
    case NI_INITIAL_CON: return u"NI_INITIAL_CON";
    case NI_LISTEN: return u"NI_LISTEN";
    case NI_CONN_WAIT: return u"NI_CONN_WAIT";
    case NI_CONNECTED: return u"NI_CONNECTED";
    case NI_ACCEPTED: return u"NI_ACCEPTED";
    case NI_DG_CONNECTED: return u"NI_DG_CONNECTED";
    case NI_DG_UNCONNECTED: return u"NI_DG_UNCONNECTED";
    default: return u"???";
  }
}

int NiIUseCount(void) { return G.useCount; }
int32_t NiITableSize(void) { return G.size; }
uint8_t NiIUsesIPv6(void) { return G.ipv6; }

NITAB_ENTRY* NiIRecord(NI_HDL hdl) {
  if (hdl < 0 || hdl >= G.size || !G.nitab) return nullptr;
  NITAB_ENTRY* rec = &G.nitab[hdl];
  return rec->mType == NI_FREE ? nullptr : rec;
}

// --- start-up and shut-down --------------------------------------------------------

static bool envIPv6() { return getenv("NI_USEIPv6") != nullptr; }

NI_RC NiInit3(uint32_t maxHandles, uint8_t useIPv6) {
  if (maxHandles > NI_MAX_HDLS) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (maxHandles > NI_MAX_HDLS)",
              u"NiInit3");
    DPTRC_ERR(TrcFileDefault, u"%s: parameter invalid (maxHandles > NI_MAX_HDLS)\n", u"NiInit3");
    return NIEINVAL;
  }
  if (G.useCount < 1) {
    if (G.useCount < 0)
      DPTRC_WARN(TrcFileDefault, u"%s: NI initialization negative (%d)\n", u"NiInit3",
                 static_cast<int>(G.useCount));
    G.useCount = 1;
    if (useIPv6 == 0 && envIPv6()) useIPv6 = 1;
    NI_RC rc = NiIInit(static_cast<int32_t>(maxHandles), useIPv6);
    if (rc != 0) {
      G.useCount = 0;
      return rc;
    }
    rc = NiBufIInitSections();
    if (rc != 0) {
      NiIExit();
      G.useCount = 0;
      return rc;
    }
    return 0;
  }
  if (maxHandles == NI_DEFAULT_HDLS)
    DPTRC(TrcFileDefault, 2, u"%s: NI already initializes (%d)\n", u"NiInit3",
          static_cast<int>(G.useCount));
  else
    DPTRC(TrcFileDefault, 1, u"%s: NI already initialized; param 'maxHandles' ignored (%d;%d)\n",
          u"NiInit3", static_cast<int>(G.useCount), static_cast<int>(maxHandles));
  ++G.useCount;
  return 0;
}

NI_RC NiInit(void) {
  if (G.useCount >= 1) {
    DPTRC(TrcFileDefault, 2, u"%s: NI already initializes (%d)\n", u"NiInit",
          static_cast<int>(G.useCount));
    ++G.useCount;
    return 0;
  }
  return NiInit3(NI_DEFAULT_HDLS, envIPv6() ? 1 : 0);
}

NI_RC NiInit2(int32_t maxHandles) {
  if (maxHandles <= 0) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (maxHandles <= 0)", u"NiInit2");
    DPTRC_ERR(TrcFileDefault, u"%s: parameter invalid (maxHandles <= 0)\n", u"NiInit2");
    return NIEINVAL;
  }
  return NiInit3(static_cast<uint32_t>(maxHandles), 0);
}

// Sets NI up for maxHandles handles (NiInit3 calls it for the first user):
// the critical sections and the thread key, the socket interface, the handle
// table (every record free) with its pool of free numbers, the host and
// service caches (caches set up before are kept as they are), the IPv6 any and
// loopback addresses when useIPv6 is 1, the local host's structures and the
// path pattern of local sockets. A table already there is traced with its
// records, then replaced. 0,
// NIEINTERN when memory or the pool fails, or the socket interface's, the
// caches' or the local host's code; a failure after the socket interface
// frees the table and the pool and cleans the socket interface up again.
NI_RC NiIInit(int32_t maxHandles, uint8_t useIPv6) {
  if (G.nitab) {
    DPTRC_WARN(TrcFileDefault, u"%s: NI already initialized (%p)\n", u"NiIInit",
               static_cast<void*>(G.nitab));
    NiIWalkNitab(ni::dumpRecord, nullptr);
  }
  ThrCritInit(&G.hdlSection, nullptr);
  ThrCritInit(&G.paramSection, nullptr);
  ThrCritInit(&G.wakeupMutex, nullptr);
  ThrCritInit(&G.trcPeerMutex, nullptr);
  if (G.thrKey == THR_INVALID_KEY) ThrKeyCreate(&G.thrKey, NiIThrExit);

  int32_t sysErr = 0;
  SI_RC si = SiInit(&sysErr);
  if (si != SI_OK)
    return NI_SIERR(si, SI_OP_INIT, nullptr, nullptr, sysErr, nullptr, nullptr, nullptr,
                    u"NiIInit", 1);

  // A table of 0 records is allowed through: the pool refuses it below.
  size_t bytes = sizeof(NITAB_ENTRY) * static_cast<size_t>(maxHandles > 0 ? maxHandles : 0);
  G.size = maxHandles;
  G.nitab = static_cast<NITAB_ENTRY*>(malloc(bytes ? bytes : 1));
  if (!G.nitab) {
    NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: malloc failed for %d bytes", u"NiIInit",
              static_cast<int>(bytes));
    DPTRC_SYSERR(TrcFileDefault, u"%s: malloc failed for %d bytes (%d)\n", u"NiIInit",
                 static_cast<int>(bytes), maxHandles);
    G.size = 0;
    SiCleanup(nullptr);
    return NIEINTERN;
  }
  for (int32_t i = 0; i < maxHandles; ++i) G.nitab[i].mType = NI_FREE;
  DPTRC(TrcFileDefault, 2, u"%s: allocated nitab (%d at %p)\n", u"NiIInit", maxHandles,
        static_cast<void*>(G.nitab));

  size_t poolBytes = FiPoolSize(nullptr, maxHandles, 4);
  G.poolBlock = malloc(poolBytes);
  if (!G.poolBlock) {
    NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: malloc failed for %d bytes", u"NiIInit",
              static_cast<int>(poolBytes));
    DPTRC_SYSERR(TrcFileDefault, u"%s: malloc failed for %d bytes\n", u"NiIInit",
                 static_cast<int>(poolBytes));
    ni::freeTable();
    SiCleanup(nullptr);
    return NIEINTERN;
  }
  memset(G.poolBlock, 0, poolBytes < 32 ? poolBytes : 32);
  int prc = FtInit(G.poolBlock, u"NITAB_FREE", 0, maxHandles, 4, &G.pool);
  if (prc != 0) {
    NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: FtInit failed (rc=%d)", u"NiIInit", prc);
    DPTRC_ERR(TrcFileDefault, u"%s: FtInit failed (rc=%d)\n", u"NiIInit", prc);
    ni::freeTable();
    SiCleanup(nullptr);
    return NIEINTERN;
  }

  NI_RC rc = NiIHSInit(useIPv6 == 1 ? 3 : 0, 100, 0, 600, 600, 0, 600, 600);
  G.ownCache = rc == 0;
  if (rc == NIECALL) {
    DPTRC(TrcFileDefault, 2, u"%s: host/serv bufs already initialized\n", u"NiIInit");
  } else if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: failed to create host/serv bufs (rc=%d)\n", u"NiIInit", rc);
    ni::freeTable();
    SiCleanup(nullptr);
    return rc;
  }

  G.ipv6 = useIPv6;
  if (useIPv6 == 1) {
    G.anyAddr = ni::kAny6;
    G.loopAddr = ni::kLoop6;
    NiIParams()->localAddr = ni::kAny6;
  }

  rc = NiILHInit();
  if (rc == NIECALL) {
    DPTRC_WARN(TrcFileDefault, u"%s: localhost structures already initialized\n", u"NiIInit");
  } else if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiLHInit failed (rc=%d)\n", u"NiIInit", rc);
    if (G.ownCache) NiIHSExit();
    ni::freeTable();
    SiCleanup(nullptr);
    return rc;
  }
  if (G.size > SI_FD_SETSIZE)
    DPTRC_WARN(TrcFileDefault, u"%s: FD_SETSIZE (%d) < NI_FD_SETSIZE (%d)\n", u"NiIInit",
               SI_FD_SETSIZE, G.size);
  snprintfU16Prnt(NiIUdsPath(), SI_ADDR_MAX, u"%s", u"/tmp/.orvstream%d");
  return 0;
}

NI_RC NiExit(void) {
  --G.useCount;
  if (G.useCount == 0) {
    NiBufIExitSections();
    return NiIExit();
  }
  if (G.useCount > 0)
    DPTRC(TrcFileDefault, 2, u"%s: NI library still in use (%d)\n", u"NiExit",
          static_cast<int>(G.useCount));
  else
    DPTRC(TrcFileDefault, 2, u"%s: NI library already released (%d)\n", u"NiExit",
          static_cast<int>(G.useCount));
  return 0;
}

NI_RC NiIExit(void) {
  NI_RC result = 0;
  // The last NiExit has already set the use count to 0; the handles still
  // open are closed all the same, so that no descriptor outlives NI.
  if (G.nitab) ni::closeEveryRecord();
  if (G.ownCache) NiIHSExit();
  G.ownCache = 0;
  ThrCritDelete(&G.hdlSection);
  ThrCritDelete(&G.paramSection);
  ThrCritDelete(&G.wakeupMutex);
  ThrCritDelete(&G.trcPeerMutex);
  if (G.thrKey != THR_INVALID_KEY) {
    // Deleting the key runs no destructor: the calling thread's record goes first.
    NiIThrExit(nullptr);
    ThrKeyDelete(&G.thrKey);
    G.thrKey = THR_INVALID_KEY;
  }
  int32_t sysErr = 0;
  SI_RC si = SiCleanup(&sysErr);
  if (si != SI_OK)
    result = NI_SIERR(si, SI_OP_EXIT, nullptr, nullptr, sysErr, nullptr, nullptr, nullptr,
                      u"NiIExit", 1);
  NiILHExit();
  DPTRC(TrcFileDefault, 2, u"%s: free nitab %p\n", u"NiIExit", static_cast<void*>(G.nitab));
  ni::freeTable();
  G.anyAddr = ni::kMappedAny;
  G.loopAddr = ni::kMappedLoop;
  return result;
}

NI_RC NiICloseAll(void) {
  if (G.useCount >= 1 && G.nitab) ni::closeEveryRecord();
  return 0;
}

// --- per-thread data -----------------------------------------------------------------

NI_RC NiThrInit(void) {
  if (G.useCount > 0) return NiIThrInit();
  NI_ERRSET(NIECALL, nullptr, u"%s: NI library not initialized (%d)", u"NiThrInit",
            static_cast<int>(G.useCount));
  DPTRC_ERR(TrcFileDefault, u"%s: NI library not initialized (%d)\n", u"NiThrInit",
            static_cast<int>(G.useCount));
  return NIECALL;
}

void NiThrExit(NI_THR_GLOB* data) {
  if (G.useCount > 0) NiIThrExit(data);
}

NI_RC NiIThrInit(void) {
  if (ThrKeyGetSpecific(&G.thrKey)) return 0;
  void* data = calloc(1, sizeof(NI_THR_GLOB));
  if (!data) {
    NI_ERRSET(NIEINTERN, NI_TXT_INTERN, u"%s: calloc failed for %d bytes", u"NiIThrInit",
              static_cast<int>(sizeof(NI_THR_GLOB)));
    DPTRC_SYSERR(TrcFileDefault, u"%s: calloc failed for %d bytes\n", u"NiIThrInit",
                 static_cast<int>(sizeof(NI_THR_GLOB)));
    return NIEINTERN;
  }
  ThrKeySetSpecific(&G.thrKey, data);
  return 0;
}

NI_THR_GLOB* NiIGetThrGlob(void) {
  if (G.useCount < 1) {
    NI_RC rc = NiInit();
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiInit failed (rc=%d)\n", u"NiIGetThrGlob", rc);
      return nullptr;
    }
  }
  void* data = ThrKeyGetSpecific(&G.thrKey);
  if (data) return static_cast<NI_THR_GLOB*>(data);
  NI_RC rc = NiThrInit();
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiThrInit failed (rc=%d)\n", u"NiIGetThrGlob", rc);
    return nullptr;
  }
  return static_cast<NI_THR_GLOB*>(ThrKeyGetSpecific(&G.thrKey));
}

void NiIThrExit(void* arg) {
  if (G.thrKey == THR_INVALID_KEY) {
    free(arg);
    return;
  }
  NI_THR_GLOB* own = static_cast<NI_THR_GLOB*>(ThrKeyGetSpecific(&G.thrKey));
  if (own) {
    if (own->pDgListenHdl) NiICloseHandle(own->pDgListenHdl, 0, 0);
    if (own->pDgSendHdl) NiICloseHandle(own->pDgSendHdl, 0, 0);
    own->pDgListenHdl = own->pDgSendHdl = nullptr;
  }
  void* data = arg ? arg : own;
  free(data);
  if (data == own) ThrKeySetSpecific(&G.thrKey, nullptr);
}

// --- handles ---------------------------------------------------------------------------

NI_RC NiICreateHandle(NITAB_ENTRY** ppRec, uint8_t kind) {
  if (G.useCount < 1) {
    NI_RC rc = NiInit();
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiInit failed (rc=%d)\n", u"NiICreateHandle", rc);
      return rc;
    }
  }
  if (*ppRec) DPTRC_ERR(TrcFileDefault, u"%s: *ppHdl should be NULL\n", u"NiICreateHandle");
  ThrCritEnter(&G.hdlSection);
  NI_HDL hdl = ni::takeSlot();
  if (hdl < 0) {
    ThrCritLeave(&G.hdlSection);
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: no more free handles (%d)", u"NiICreateHandle", G.size);
    DPTRC_WARN(TrcFileDefault, u"%s: no more free handles (%d)\n", u"NiICreateHandle", G.size);
    return NIEINVAL;
  }
  NITAB_ENTRY* rec = &G.nitab[hdl];
  memset(rec, 0, sizeof *rec);
  rec->hdl = hdl;
  rec->mType = kind == 1 ? NI_INITIAL_LIS : NI_INITIAL_CON;
  rec->next = G.head;
  rec->prev = nullptr;
  if (G.head) G.head->prev = rec;
  G.head = rec;
  ThrCritLeave(&G.hdlSection);

  rec->created = static_cast<int64_t>(time(nullptr));
  rec->trace = NiIParams()->traceAll;
  rec->blockMode = 1;
  if (kind == 1) {
    rec->lis.mIPSocket.socketNo = NI_INVALID_SOCK;
    rec->lis.mUDSocket.socketNo = NI_INVALID_SOCK;
  } else {
    rec->con.mSocket.socketNo = NI_INVALID_SOCK;
    rec->con.addr = G.anyAddr;
  }
  DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d state NI_INITIAL\n", u"NiICreateHandle",
        hdl);
  *ppRec = rec;
  return 0;
}

// Removes the file of a bound local socket; the path comes from its name.
static void removeLocalFile(NITAB_ENTRY* rec, SI_SOCK* sock) {
  uint8_t bytes[SI_ADDR_MAX] = {0};
  SI_RC rc = ni::Retry([&] { return SiGetSockName(sock, bytes, sizeof bytes, nullptr); });
  if (rc != SI_OK || bytes[0] == 0) return;
  if (sock->family != SI_AF_UNIX) {
    if (sock->family != SI_AF_INET && sock->family != SI_AF_INET6) {
      NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: invalid family %d", u"NiISolveSockAddr",
                static_cast<int>(sock->family));
    }
    return;
  }
  const char* path = reinterpret_cast<const char*>(bytes);
  if (unlink(path) != 0 && errno != ENOENT) {
    std::u16string wide(path, path + strnlen(path, sizeof bytes));
    DPTRC_SYSERR(TrcFileDefault, u"%s: remove '%s' failed for hdl %d\n", u"NiICloseHandle",
                 wide.c_str(), rec->hdl);
  }
}

// Closes handle rec: a connection's buffered extension, its socket and
// in-block; a listener's sockets (its local socket's file removed too when
// removeLocal is 1). The record's transfer state and answer go, and the
// record returns to the free list under the handle section (already held by
// the caller when sectionHeld). 0, NIEINVAL when NI is not initialised, or the
// code of a socket close that failed (the record is freed all the same).
NI_RC NiICloseHandle(NITAB_ENTRY* rec, uint8_t removeLocal, uint8_t sectionHeld) {
  static const ORV_UTF16 kWho[] = u"NiICloseHandle";
  if (G.useCount < 1 && !G.nitab) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: library not initialized", kWho);
    DPTRC_ERR(TrcFileDefault, u"%s: library not initialized (%d)\n", kWho,
              static_cast<int>(G.useCount));
    return NIEINVAL;
  }
  if (rec->mType == NI_CONN_WAIT)
    DPTRC(TrcFileDefault, ni::HdlLevel(rec),
          u"%s: called for hdl %d while waiting for connection\n", kWho, rec->hdl);
  if (rec->mType == NI_INITIAL_LIS || rec->mType == NI_INITIAL_CON)
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: closing initial hdl %d\n", kWho, rec->hdl);
  else if (rec->mType == NI_LISTEN)
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: shutdown and close hdl %d / sock %d - sock %d\n",
          kWho, rec->hdl, rec->lis.mIPSocket.socketNo, rec->lis.mUDSocket.socketNo);
  else if (rec->mType != NI_FREE)
    DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: shutdown and close hdl %d / sock %d\n", kWho,
          rec->hdl, rec->con.mSocket.socketNo);

  NI_RC result = 0;
  auto closeSock = [&](SI_SOCK* s, bool report) {
    if (s->socketNo == NI_INVALID_SOCK) return;
    SI_RC rc = ni::Retry([&] { return SiClose(s); });
    if (rc != SI_OK && report)
      result = NI_SIERR(rc, SI_OP_CLOSE, rec, s, static_cast<int>(s->lastError), nullptr,
                        nullptr, nullptr, kWho, 1);
    s->socketNo = NI_INVALID_SOCK;
  };
  if ((rec->mType & 0x0F) != 1) {
    if (auto close = NiBufExtOp(rec, &NiBufExtFuncs::close)) close(rec, rec->bufExt);
    closeSock(&rec->con.mSocket, true);
    NiIInRelease(rec);
  } else {
    closeSock(&rec->lis.mIPSocket, true);
    if (rec->lis.mUDSocket.socketNo != NI_INVALID_SOCK) {
      if (removeLocal == 1) removeLocalFile(rec, &rec->lis.mUDSocket);
      closeSock(&rec->lis.mUDSocket, false);
    }
  }
  rec->readLenToCome = 0;
  rec->mPendDataLenToWrite = 0;
  rec->hdrMissing = 0;
  rec->hdrToSend = 0;
  free(rec->ansOut);
  rec->ansOut = nullptr;
  rec->ansLen = 0;
  rec->bufExt = nullptr;
  rec->extFuncs = nullptr;

  if (!sectionHeld) ThrCritEnter(&G.hdlSection);
  if (rec->mType != NI_FREE) {
    rec->mType = NI_FREE;
    ni::returnSlot(rec->hdl);
    if (rec->prev) rec->prev->next = rec->next;
    else G.head = rec->next;
    if (rec->next) rec->next->prev = rec->prev;
    rec->next = rec->prev = nullptr;
  }
  if (!sectionHeld) ThrCritLeave(&G.hdlSection);
  return result;
}

void NiISetState(NITAB_ENTRY* rec, uint8_t state, const ORV_UTF16* caller) {
  DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: state of hdl %d %s\n", caller, rec->hdl,
        NiIStateName(state));
  rec->mType = state;
}

void NiIWalkNitab(void (*fn)(NITAB_ENTRY* rec, void* arg), void* arg) {
  ThrCritEnter(&G.hdlSection);
  for (NITAB_ENTRY* rec = G.head; rec; rec = rec->next) {
    if (rec->mType == NI_FREE) {
      DPTRC_ERR(TrcFileDefault, u"%s: NI-chain destroyed\n", u"NiIWalkNitab");
      break;
    }
    fn(rec, arg);
  }
  ThrCritLeave(&G.hdlSection);
}

int NiITstWalk(void) {
  NiIWalkNitab([](NITAB_ENTRY* rec,
                  void*) { DPTRC(TrcFileDefault, 1, u"hdl %d: %s\n", rec->hdl, u"NiITstWalk"); },
               nullptr);
  return 0;
}

void NiISetTraceFlag(NITAB_ENTRY* rec, void* arg) {
  if (arg) rec->trace = *static_cast<uint8_t*>(arg);
}

uint8_t NiIHdlAddrIsLocal(NITAB_ENTRY* rec) { return NiILocalCheck(&rec->con.addr, 0, 0); }

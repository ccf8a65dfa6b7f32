// Private to the ni component: the process-wide NI state, the common frame of
// the public operations and the helpers of the core. The error report and the
// trace statements, which nisvc shares, are in ni/nilayer.h.
#pragma once

#include <cstdarg>

#include "diag/err.h"
#include "diag/trace.h"
#include "fi/fi.h"
#include "ni/ni.h"
#include "ni/nilayer.h"
#include "nisvc/nisvc.h"
#include "os/thr.h"

namespace ni {

// The process-wide NI globals (one set per process).
struct Globals {
  int16_t useCount = 0;              // 0: not initialised
  NITAB_ENTRY* nitab = nullptr;      // the handle table
  int32_t size = 0;                  // its number of records
  NITAB_ENTRY* head = nullptr;       // most recently created used record
  void* poolBlock = nullptr;         // the block of the pool "NITAB_FREE"
  FiPool* pool = nullptr;
  uint8_t ipv6 = 0;
  uint8_t ownCache = 0;              // the host/service caches were created by NI
  NI_NODEADDR anyAddr;               // for new connection handles
  NI_NODEADDR loopAddr;
  THR_KEY_TYPE thrKey = THR_INVALID_KEY;
  THR_CRIT_SECTION hdlSection;       // "NI hdl section"
  THR_CRIT_SECTION paramSection;     // "NI param section"
  THR_CRIT_SECTION wakeupMutex;      // "NI wakeup mutex"
  THR_CRIT_SECTION trcPeerMutex;     // "NI trc-peer mutex"
  int32_t highestSocket = -1;        // the highest socket number NI has created
  uint16_t nextFreePort = 0;         // where the next free-port search starts (host order)
  uint32_t qtestBlocked = 0;         // blocked counter of the queue test
  uint64_t inHeld = 0;               // bytes of input blocks beyond NI_IN_BASE each
  uint32_t inAhead = 0;              // handles whose record has inAheadCounted set
};
extern Globals G;

// Family and type codes of traces: "UD", "I4", "I6", "??"; "ST", "DG", "??".
const ORV_UTF16* FamCode(uint32_t family);
const ORV_UTF16* TypeCode(uint32_t type);

// The text "host:service" of an address and port (names looked up), and
// that of a record's partner.
void AddrPortNames(const NI_NODEADDR* a, uint16_t port, ORV_UTF16* buf, int len);
void PartnerText(const NITAB_ENTRY* rec, ORV_UTF16* buf, int len);
// Writes the caller's line (format with its arguments, then "%%s" of it
// filled with addr) to the default trace at `level`.
void TraceWithAddr(int level, const ORV_UTF16* addr, const ORV_UTF16* format, va_list args);

// Repeats an SI call while it answers SI_EINTR.
template <typename F>
SI_RC Retry(F f) {
  SI_RC rc;
  do rc = f();
  while (rc == SI_EINTR);
  return rc;
}

// Elapsed-time check of waits (the poll/select trace value).
struct WaitWatch {
  int64_t startMs = 0;
  int32_t timeout = -1;
  void Start(int32_t timeoutMs);
  void Check() const;
};

// Random numbers of the test modes (0..32767).
int Rand();

// The common frame of the public interface (module "nixx"; the parameter and
// address functions report as module "nixxi"). A bad handle: the error
// information and the warning line "%s: invalid hdl %d". A bad argument: the
// error information "%s: parameter invalid (%s)" only. Each check reports with
// the line of its call (a default argument of __builtin_LINE(), which g++ and
// clang both give the caller's line; the C++ library's source_location needs
// a newer clang) and leaves the return to the caller:
//   NITAB_ENTRY* rec = ni::PubHandle(hdl, kWho);
//   if (!rec) return NIEINVAL;
//   if (NI_BAD_ARG(pHandle == NULL, kWho)) return NIEINVAL;
inline constexpr ORV_UTF16 kPubModule[] = u"nixx";
inline constexpr ORV_UTF16 kParModule[] = u"nixxi";
NI_RC PubBadHandle(const ORV_UTF16* who, NI_HDL hdl, int line);
NI_RC PubBadParam(const ORV_UTF16* who, const ORV_UTF16* cond, int line,
                  const ORV_UTF16* module = kPubModule);
// The live record of a handle number; null after the bad-handle report.
NITAB_ENTRY* PubHandle(NI_HDL hdl, const ORV_UTF16* who,
                       int line = __builtin_LINE());
// True after the report "pHdl->mType == NI_LISTEN" when rec is a listening handle.
bool PubIsListen(const NITAB_ENTRY* rec, const ORV_UTF16* who,
                 int line = __builtin_LINE());
// True after the report naming `cond` when `bad` holds.
bool PubIsBadArg(bool bad, const ORV_UTF16* cond, const ORV_UTF16* who, const ORV_UTF16* module = kPubModule,
                 int line = __builtin_LINE());
// True after the report when a service name (not null) reaches NI_MAX_SERVNAME_LEN
// units, or a host name (null passes) NI_MAX_HOSTNAME_LEN.
bool PubIsLongServName(const ORV_UTF16* pServName, const ORV_UTF16* who,
                       int line = __builtin_LINE());
bool PubIsLongHostName(const ORV_UTF16* pHostName, const ORV_UTF16* who,
                       int line = __builtin_LINE());

// Sets up the connection socket of a new handle (NiIInitSocket: a socket
// number already there is kept); a failure is traced as
// "%s: NiIInitSocket failed (rc=%d)\n" with `who`, and the handle closed.
NI_RC InitConSocket(NITAB_ENTRY* rec, const ORV_UTF16* who);
// A new handle (NI_INITIAL_CON) with a socket of `type` (SI_SOCK_STREAM,
// SI_SOCK_DGRAM) of the IP family in use; a failure as InitConSocket's.
NI_RC CreateIpHandle(NITAB_ENTRY** out, uint32_t type, const ORV_UTF16* who);
// A new datagram handle bound to addr (null: any) and *port (in and out;
// 0xFFFF a free port of the range), state NI_DG_UNCONNECTED; or, with
// `connect`, connected to addr:*port, state NI_DG_CONNECTED. A failing bind
// or connect is traced with `who` and the handle closed.
NI_RC DgOpen(NITAB_ENTRY** out, const ORV_UTF16* who, const NI_NODEADDR* addr, uint16_t* port,
             bool connect);
// Receives one datagram of at most `len` bytes with its sender (port in
// network order), waiting for one on a blocking handle. A datagram longer
// than `len` is taken all the same, its head in the buffer, and answered
// NIETOO_BIG: it is never handed out as if it were whole. NIETIMEOUT when
// none waits on a non-blocking handle; else 0 or the code of the report.
NI_RC DgRecv(NITAB_ENTRY* rec, const ORV_UTF16* who, void* buf, uint32_t len, uint32_t* got,
             NI_NODEADDR* from, uint16_t* fromPort);

}  // namespace ni

// An argument check that reports the condition as written (module "nixx", or
// "nixxi" for the _I form) and answers whether it failed.
#define NI_BAD_ARG(cond, who) ::ni::PubIsBadArg((cond), u"" #cond, (who), ::ni::kPubModule, __LINE__)
#define NI_BAD_ARG_I(cond, who) ::ni::PubIsBadArg((cond), u"" #cond, (who), ::ni::kParModule, __LINE__)

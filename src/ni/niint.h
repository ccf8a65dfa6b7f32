// Private to the ni component: the process-wide NI state, the error-report
// helper every NI failure goes through, and the trace statements of NI.
#pragma once

#include <cstdarg>

#include "diag/err.h"
#include "diag/trace.h"
#include "fi/fi.h"
#include "ni/ni.h"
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
};
extern Globals G;

// The IPv4-mapped any and loopback addresses.
extern const NI_NODEADDR kMappedAny;
extern const NI_NODEADDR kMappedLoop;

// Error report: the error information (component, version, module, line,
// text of the code or `text`, the code, the format) and the code back. The
// trace line is written by the caller (its format often differs).
NI_RC ErrReport(const ORV_UTF16* module, int line, NI_RC rc, const ORV_UTF16* text,
                const ORV_UTF16* fmt, ...);

// Trace level of a line about one handle: 2, or 1 with the handle's flag.
inline int HdlLevel(const NITAB_ENTRY* rec) { return rec && rec->trace ? 1 : 2; }
inline int HdlLevel3(const NITAB_ENTRY* rec) { return rec && rec->trace ? 1 : 3; }

// Family and type codes of traces: "UD", "I4", "I6", "??"; "ST", "DG", "??".
const ORV_UTF16* FamCode(uint32_t family);
const ORV_UTF16* TypeCode(uint32_t type);
// "MESG_IO", "RAW_IO", "ROUT_IO".
const ORV_UTF16* ModeName(int mode);

// The partner text "host:service" of a record's address and port.
void PartnerText(const NITAB_ENTRY* rec, ORV_UTF16* buf, int len);
// "address:port" numerically.
void AddrPortText(const NI_NODEADDR* a, uint16_t port, ORV_UTF16* buf, int len);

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

// The common frame of the public interface (module "nixx"). A bad handle:
// the error information and the warning line "%s: invalid hdl %d". A bad
// argument: the error information "%s: parameter invalid (%s)" only. The
// live record of a handle number, or null.
NI_RC PubBadHandle(const ORV_UTF16* who, NI_HDL hdl, int line);
NI_RC PubBadParam(const ORV_UTF16* who, const ORV_UTF16* cond, int line);
NITAB_ENTRY* PubRecord(NI_HDL hdl);

// A new datagram handle (NI_INITIAL_CON) with its socket of the IP family in
// use; a failing socket is traced as "%s: NiIInitSocket failed (rc=%d)\n"
// with `who`, and the handle closed.
NI_RC DgCreate(NITAB_ENTRY** out, const ORV_UTF16* who);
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

#define NI_MODULE DPTRC_FILE_U16
// The error information of a failure; returns rc.
#define NI_ERRSET(rc, text, ...) ::ni::ErrReport(NI_MODULE, __LINE__, (rc), (text), __VA_ARGS__)
// Error, warning and system-error lines of NI.
#define NI_TRCERR(...) DPTRC_ERR(TrcFileDefault, __VA_ARGS__)
#define NI_TRCWARN(...) DPTRC_WARN(TrcFileDefault, __VA_ARGS__)
#define NI_TRCSYSERR(...) DPTRC_SYSERR(TrcFileDefault, __VA_ARGS__)
// An ordinary line at a level.
#define NI_TRC(level, ...) DPTRC(TrcFileDefault, (level), __VA_ARGS__)
// A handle trace: level 2, or 1 with the handle's trace flag; HTRC3 level 3 or 1.
#define NI_HTRC(rec, ...) DPTRC(TrcFileDefault, ::ni::HdlLevel(rec), __VA_ARGS__)
#define NI_HTRC3(rec, ...) DPTRC(TrcFileDefault, ::ni::HdlLevel3(rec), __VA_ARGS__)
// An SI failure through NiISiError with this site's module and line.
#define NI_SIERR(siRc, op, rec, sock, err, detail, addr, port, func, flag) \
  NiISiError((siRc), (op), (rec), (sock), (err), (detail), (addr), (port), (func), NI_MODULE, __LINE__, (flag))

// The checks of the public frame, each one line at the call site.
#define NI_HDL_CHECK(rec, who, hdl, fail)                               \
  NITAB_ENTRY* rec = ::ni::PubRecord(hdl);                              \
  if (!rec) {                                                           \
    ::ni::PubBadHandle((who), (hdl), __LINE__);                         \
    return (fail);                                                      \
  }
#define NI_ARG_CHECK(cond, who, fail)                                   \
  if (cond) {                                                           \
    ::ni::PubBadParam((who), u"" #cond, __LINE__);                      \
    return (fail);                                                      \
  }
// The same with the condition's text as the system writes it.
#define NI_ARG_CHECK_T(cond, text, who, fail)                           \
  if (cond) {                                                           \
    ::ni::PubBadParam((who), (text), __LINE__);                         \
    return (fail);                                                      \
  }
#define NI_NOT_LISTEN(rec, who, fail)                                   \
  if ((rec)->mType == NI_LISTEN) {                                      \
    ::ni::PubBadParam((who), u"pHdl->mType == NI_LISTEN", __LINE__);    \
    return (fail);                                                      \
  }

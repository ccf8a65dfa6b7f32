// The host and service name caches: one process-wide cache object answers
// host name -> node address, node address -> host name, service name -> port
// and port -> service name from fixed tables, remembers failed lookups for a
// retry period, replaces entries round-robin and can dump itself as text.
// Two implementations behind one interface: NiHsL keeps one IPv4 address per
// host entry, NiHsL6 an IPv4 and an IPv6 slot.
//
// Lookup modes: 0 cache, then the operating system on a miss; 1 cache only;
// 2 the operating system only (the cache is neither read nor written). The
// operating system is asked with the tables' sections left, so a slow lookup
// never blocks another thread's cache hits.
#pragma once

#include <cstdint>

#include "ni/ni.h"
#include "os/thr.h"
#include "text/u16netdb.h"

// Caller-supplied clock of the slow-lookup trace: its result / 1000 is ms.
typedef uint32_t (*NiDnsTimeFunc)(void);

// Longest names the tables keep, terminator included.
#define NIHS_HOSTNAME_UNITS 60
#define NIHS_SERVNAME_UNITS 20

// The interface of a cache and what both implementations share (trace limit,
// time function, the choice of the fully qualified name, the entry traces).
class NiHSBase {
 public:
  NiHSBase() = default;
  virtual ~NiHSBase() = default;
  NiHSBase(const NiHSBase&) = delete;
  NiHSBase& operator=(const NiHSBase&) = delete;

  virtual NI_RC Init(uint32_t indexSize, const uint32_t periods[6]) = 0;
  virtual NI_RC GetNodeAddr(const ORV_UTF16* name, NI_NODEADDR* out, int mode, bool ipv4Only) = 0;
  virtual NI_RC GetHostName(const NI_NODEADDR* addr, ORV_UTF16* buf, uint32_t len,
                            uint8_t fullyQualified, int mode) = 0;
  virtual NI_RC GetServNo(const ORV_UTF16* name, uint16_t* port, int mode) = 0;
  virtual NI_RC GetServName(uint16_t port, ORV_UTF16* buf, uint32_t len, int mode) = 0;
  virtual NI_RC SetIndexSize(uint32_t size) = 0;
  virtual uint32_t GetIndexSize() = 0;
  virtual NI_RC SetRetryTimeout(uint32_t seconds) = 0;
  virtual uint32_t GetRetryTimeout() = 0;
  virtual NI_RC SetDNSTraceLimit(uint32_t ms);
  virtual uint32_t GetDNSTraceLimit();
  virtual NI_RC SetDNSTimeFunc(NiDnsTimeFunc fn);
  virtual NiDnsTimeFunc GetDNSTimeFunc();
  virtual NI_RC Flush() = 0;
  virtual NI_RC Lock() = 0;
  virtual NI_RC Unlock() = 0;
  virtual NI_RC DumpHostLine(ORV_UTF16* buf, int len, uint8_t* pDone) = 0;
  virtual NI_RC DumpServLine(ORV_UTF16* buf, int len, uint8_t* pDone) = 0;
  // The canonical name when it holds a '.', else the first alias that does
  // and is no dotted number, else the canonical name.
  virtual const ORV_UTF16* ChooseFqName(const hostentU16* he);
  virtual void TraceHostEntry(const hostentU16* he, int level);
  virtual void TraceServEntry(const serventU16* se, int level);
  // Milliseconds of the time function, or of the built-in clock (seconds
  // modulo 65536, so it wraps every 65536 s).
  virtual uint32_t GetTimeMs();
  virtual uint32_t DiffTimeMs(uint32_t start, uint32_t end);

 protected:
  uint32_t dnsTraceLimit = 0;           // ms; 0: off
  NiDnsTimeFunc dnsTimeFunc = nullptr;  // null: the built-in clock
};

// --- creating and using the process's cache ------------------------------------------------
// impl 0 or 1: NiHsL, 3: NiHsL6. The six periods in seconds: host valid, host
// name retry, host address retry, service valid, service name retry, service
// port retry (0 means 86400). NIECALL when a cache exists.
// (NiIHSInit, NiIHSExit and the four lookups are declared in nisvc.h.)
ORV_API NI_RC NiIHSInit2(NiHSBase* cache);
// The process's cache (null before initialisation).
ORV_API NiHSBase* NiIHSCache(void);

ORV_API NI_RC NiISetIndexSize(uint32_t size);
ORV_API uint32_t NiIGetIndexSize(void);
ORV_API NI_RC NiISetRetryTimeout(uint32_t seconds);
ORV_API uint32_t NiIGetRetryTimeout(void);
ORV_API NI_RC NiISetDNSTraceLimit(uint32_t ms);
ORV_API uint32_t NiIGetDNSTraceLimit(void);
ORV_API NI_RC NiISetDNSTimeFunc(NiDnsTimeFunc fn);
ORV_API NiDnsTimeFunc NiIGetDNSTimeFunc(void);
ORV_API NI_RC NiIFlush(void);

// The cache as two text tables into buffer (*pBufferLen units in, units
// written out); *pDone 1 when all of it fitted.
ORV_API NI_RC NiHBufPrintBuf(ORV_UTF16* buffer, int* pBufferLen, uint8_t* pDone);
// Raw dump lines for a caller that reads them itself: Lock, lines until
// *pDone, Unlock.
ORV_API NI_RC NiHSBufLock(void);
ORV_API NI_RC NiHSBufUnlock(void);
ORV_API NI_RC NiHSBufGetHost(ORV_UTF16* buffer, int len, uint8_t* pDone);
ORV_API NI_RC NiHSBufGetServ(ORV_UTF16* buffer, int len, uint8_t* pDone);
// The whole cache as one text (freed by the caller with free): host lines,
// "*\n", service lines, "*\n<pid>\n"; *pDataLen counts the terminator.
ORV_API NI_RC NiHSBufGetAll(ORV_UTF16** ppData, int* pDataLen);

// The host and service name caches.
//
// Map of this file:
//   1. the shared base (trace limit, clock, fully qualified name, entry traces)
//   2. NiHsList<Entry>: tables, periods, sections, the service side, flush,
//      dump cursors: everything both implementations share
//   3. NiHsL: host entries with one IPv4 address
//   4. NiHsL6: host entries with an IPv4 and an IPv6 slot
//   5. the process's cache and the NiI functions that reach it
//   6. the dumps as text (NiHBufPrintBuf, NiHSBufGetAll)
//
// Entries are filled in order and never freed one by one, so the used entries
// form a prefix of a table until the first wrap and every scan stops at the
// first free entry. A host name of 60 units or more (a service name of 20 or
// more) is looked up but never stored: cutting it could make it name another
// host.
#include "nisvc/nihs.h"

#include <arpa/inet.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "ni/nilayer.h"
#include "ni/nipub.h"
#include "nisvc/niplat.h"
#include "nisvc/nisvc.h"
#include "os/osseam.h"
#include "text/u16.h"

namespace {

// Seconds used in place of any period given as 0 to Init and of a 0 given to SetRetryTimeout;
// 86400 seconds is one day.
constexpr uint32_t kDefaultPeriod = 86400;
// Starting byte sizes of the work buffer for host and service lookups. GetServNo, GetServName and
// the NiHsL lookups double the buffer while the platform call answers NIETOO_SMALL, e.g. 256, 512,
// 1024 for a service record.
constexpr int kHostWork = 1024, kServWork = 256;
// How many addresses NiHsL6::GetNodeAddr takes from NiPGetHostByName3; a host with more is cut to
// this many.
constexpr int kAddrs6 = 48;
// Units of one dump line as NiHBufPrintBuf fetches it. Out::Add formats into kDumpLine + 128 units
// so that a padded line still fits.
constexpr int kDumpLine = 2048;

// Host entry states. HS_FREE ends every table scan. HS_ADDR_UNKNOWN is written when GetHostName
// finds no name for an address, and HS_NAME_UNKNOWN when GetNodeAddr finds no address for a name.
// NiHsL also stores 4, 5 and 6 and NiHsL6 stores 4, all of which count as found entries.
enum : uint8_t { HS_FREE = 0, HS_ADDR_UNKNOWN = 1, HS_NAME_UNKNOWN = 2, HS_VALID = 3 };
// Service entry states. SV_PORT_UNKNOWN is written when GetServName finds no name for a port,
// SV_NAME_UNKNOWN when GetServNo finds no port for a name.
enum : uint8_t { SV_FREE = 0, SV_PORT_UNKNOWN = 1, SV_NAME_UNKNOWN = 2, SV_VALID = 3 };

// Seconds since 1970 by the OS layer's clock (tests move it).
int64_t Now() {
  struct timespec ts = {};
  OsSys()->clockGettime(CLOCK_REALTIME, &ts);
  // Only whole seconds are kept; every expiry time is compared in these seconds.
  return static_cast<int64_t>(ts.tv_sec);
}

// Searches only the strlenU16(s) units before the terminator.
bool Has(const ORV_UTF16* s, ORV_UTF16 c) { return memchrU16(s, c, strlenU16(s)) != nullptr; }

bool Eq(const ORV_UTF16* a, const ORV_UTF16* b) { return strcmpU16(a, b) == 0; }

// Copies at most units - 1 units and then terminates. With units 20, a 25-unit source keeps its
// first 19 units.
void CopyName(ORV_UTF16* dst, const ORV_UTF16* src, size_t units) {
  size_t n = strlenU16(src);
  if (n >= units) n = units - 1;
  memcpyU16(dst, src, n);
  dst[n] = 0;
}

// A slot counts as empty when NiIsAnyAddr holds for it. Fresh puts kMappedAny into addr4 for this
// reason.
bool IsEmptySlot(const NI_NODEADDR& a) { return NiIsAnyAddr(&a); }

// Builds the "unknown" text for the error report; NIESERV_UNKNOWN selects the service wording, any
// other code the hostname wording. The text is cut to 160 units, and the caller's fmt and who go
// to ni::ErrReport with it.
NI_RC Unknown(int line, NI_RC rc, const ORV_UTF16* name, const ORV_UTF16* fmt, const ORV_UTF16* who) {
  ORV_UTF16 text[160];
  snprintfU16Prnt(text, 160, rc == NIESERV_UNKNOWN ? u"service '%s' unknown" : u"hostname '%s' unknown",
                  name);
  return ni::ErrReport(NI_MODULE, line, rc, text, fmt, who);
}

// Sets NIETOO_SMALL for the caller and writes the same text to the error trace. Both the caller's
// length and the needed length are shown.
NI_RC BufferTooSmall(int line, const ORV_UTF16* who, uint32_t len, uint32_t need) {
  NI_ERRSET(NIETOO_SMALL, NI_TXT_CALLER, u"%s: buffer too small (%d<=%d)", who, static_cast<int>(len),
            static_cast<int>(need));
  (void)line;
  DPTRC_ERR(TrcFileDefault, u"%s: buffer too small (%d<=%d)\n", who, static_cast<int>(len),
            static_cast<int>(need));
  return NIETOO_SMALL;
}

// Copies name into buf when len exceeds its length.
NI_RC Answer(const ORV_UTF16* who, const ORV_UTF16* name, ORV_UTF16* buf, uint32_t len) {
  // len must exceed the name's length so that the terminator fits; a 5-unit name needs len of 6 or
  // more. The n + 1 units copied include the terminator.
  uint32_t n = static_cast<uint32_t>(strlenU16(name));
  if (len <= n) return BufferTooSmall(__LINE__, who, len, n);
  memcpyU16(buf, name, n + 1);
  return 0;
}

// A work buffer that starts small and doubles while the platform says it is
// too small.
struct WorkBuf {
  char* p = nullptr;
  int size = 0;
  ~WorkBuf() { free(p); }
  NI_RC Grow(const ORV_UTF16* who, int want) {
    // The old contents are dropped, not kept: each platform call fills the buffer again from the
    // start.
    free(p);
    p = static_cast<char*>(malloc(static_cast<size_t>(want)));
    // On failure p is null and size 0. The callers test exactly this pair, NIEINTERN with no
    // buffer, to tell a memory failure from a failed lookup.
    size = p ? want : 0;
    if (p) return 0;
    NI_ERRSET(NIEINTERN, nullptr, u"%s: malloc failed for %d bytes", who, want);
    DPTRC_SYSERR(TrcFileDefault, u"%s: malloc failed for %d bytes\n", who, want);
    return NIEINTERN;
  }
};

}  // namespace

// --- 1. the shared base -------------------------------------------------------------------------

NI_RC NiHSBase::SetDNSTraceLimit(uint32_t ms) {
  // A plain store with no section held. SlowTrace reads the limit on every lookup, and 0 switches
  // slow-lookup traces off.
  dnsTraceLimit = ms;
  return 0;
}
uint32_t NiHSBase::GetDNSTraceLimit() { return dnsTraceLimit; }
// A non-null fn replaces the process clock in GetTimeMs; a null fn returns GetTimeMs to Now.
NI_RC NiHSBase::SetDNSTimeFunc(NiDnsTimeFunc fn) {
  dnsTimeFunc = fn;
  return 0;
}
NiDnsTimeFunc NiHSBase::GetDNSTimeFunc() { return dnsTimeFunc; }

uint32_t NiHSBase::GetTimeMs() {
  // With a time function, its value is divided by 1000. Otherwise it is seconds modulo 65536 times
  // 1000, so the value stays below 65536000 and wraps every 65536 seconds.
  if (dnsTimeFunc) return dnsTimeFunc() / 1000;
  return static_cast<uint32_t>(Now() % 65536) * 1000;
}

uint32_t NiHSBase::DiffTimeMs(uint32_t start, uint32_t end) {
  // An end below start is taken as one wrap of the 65536-second clock. With start 65535000 and end
  // 1000, the unsigned arithmetic gives 1000 - 65535000 + 65536000 = 2000 ms.
  return end >= start ? end - start : end - start + 65536000u;
}

// A dotted number: decimal digits (within 32 bits) directly followed by the
// text's first '.'.
static bool IsDottedNumber(const ORV_UTF16* s) {
  uint64_t v = 0;
  int digits = 0;
  for (; *s >= u'0' && *s <= u'9'; ++s, ++digits) {
    v = v * 10 + (*s - u'0');
    if (v > 0xFFFFFFFFu) return true;
  }
  return digits > 0 && *s == u'.';
}

// Takes h_name when it contains a dot. Otherwise it takes the first alias that has a dot and is
// not a dotted number, so an alias that is an address in text is passed over. Otherwise it falls
// back to h_name, which may be null.
const ORV_UTF16* NiHSBase::ChooseFqName(const hostentU16* he) {
  if (he->h_name && Has(he->h_name, u'.')) return he->h_name;
  for (int i = 0; i < MAX_ALIASES && he->h_aliases[i]; ++i) {
    const ORV_UTF16* a = he->h_aliases[i];
    if (Has(a, u'.') && !IsDottedNumber(a)) return a;
  }
  return he->h_name;
}

// Nothing is built below the trace level. The whole record is written under DpTrcLock so that
// lines from other threads do not interleave with its pieces.
void NiHSBase::TraceHostEntry(const hostentU16* he, int level) {
  if (TrcLevel < level) return;
  DpTrcLock();
  DpTrc(TrcFileDefault, u"HN='%s'", he->h_name ? he->h_name : u"(null)");
  for (unsigned i = 0; i < MAX_ALIASES && he->h_aliases[i]; ++i)
    DpTrcCont(TrcFileDefault, u"; Ali[%u]='%s'", i, he->h_aliases[i]);
  for (unsigned i = 0; i < MAX_ADDRESSES && he->h_addr_list[i]; ++i) {
    // A 4-byte address goes into the last four bytes of the mapped any address and a 16-byte one
    // replaces it whole. Any other length prints kMappedAny.
    NI_NODEADDR a = ni::kMappedAny;
    if (he->h_length == 4) memcpy(a.addr + 12, he->h_addr_list[i], 4);
    else if (he->h_length == 16) memcpy(a.addr, he->h_addr_list[i], 16);
    ORV_UTF16 text[NI_NODEADDR_STR_LEN];
    NiAddrToStr(&a, text, NI_NODEADDR_STR_LEN, 1);
    DpTrcCont(TrcFileDefault, u"; Add[%u]=%s", i, text);
  }
  DpTrcCont(TrcFileDefault, u"\n");
  DpTrcUnlock();
}

void NiHSBase::TraceServEntry(const serventU16* se, int level) {
  if (TrcLevel < level) return;
  DpTrcLock();
  DpTrc(TrcFileDefault, u"SN='%s'", se->s_name ? se->s_name : u"(null)");
  for (unsigned i = 0; i < MAX_ALIASES && se->s_aliases[i]; ++i)
    DpTrcCont(TrcFileDefault, u"; Ali[%u]='%s'", i, se->s_aliases[i]);
  ORV_UTF16 port[NI_SERVNO_STR_L_LEN];
  // s_port is cut to 16 bits, the width NiSrvToStrL2 takes.
  NiSrvToStrL2(static_cast<uint16_t>(se->s_port), port, NI_SERVNO_STR_L_LEN);
  DpTrcCont(TrcFileDefault, u"; Port=%s", port);
  DpTrcCont(TrcFileDefault, u"; PC=%s\n", se->s_proto ? se->s_proto : u"(null)");
  DpTrcUnlock();
}

// --- 2. what both implementations share -----------------------------------------------------

namespace {

// One cached service. name is terminated within NIHS_SERVNAME_UNITS units, and expires holds
// absolute seconds by Now.
struct ServEntry {
  uint8_t status;
  ORV_UTF16 name[NIHS_SERVNAME_UNITS];
  uint16_t port;  // network order
  int64_t expires;
};

// One NiHsL host entry: a name with a single IPv4 address in network order, as memcpy'd from the
// record.
struct HostEntryL {
  uint8_t status;
  ORV_UTF16 name[NIHS_HOSTNAME_UNITS];
  uint32_t addr;  // IPv4, network order
  int64_t expires;
};

// One NiHsL6 host entry: a name with an IPv4-mapped slot and an IPv6 slot, either of which may be
// empty in the sense of IsEmptySlot.
struct HostEntryL6 {
  uint8_t status;
  ORV_UTF16 name[NIHS_HOSTNAME_UNITS];
  NI_NODEADDR addr4;
  NI_NODEADDR addr6;
  int64_t expires;
};

// Resets an entry to free before the tables are first used. The HostEntryL6 form also puts
// kMappedAny into addr4, so that an untouched IPv4 slot counts as empty.
void Fresh(HostEntryL* e) { *e = HostEntryL{}; }
void Fresh(HostEntryL6* e) {
  *e = HostEntryL6{};
  e->addr4 = ni::kMappedAny;
}

// Section guard.
struct Held {
  THR_CRIT_SECTION* cs;
  explicit Held(THR_CRIT_SECTION* c) : cs(c) { ThrCritEnter(cs); }
  ~Held() { ThrCritLeave(cs); }
};

// The two tables share one size. Each table is guarded by its own section, hostNext and servNext
// give the next entry to fill round-robin, and the dump cursors walk a table between Lock and
// Unlock.
template <class HostEntry>
class NiHsList : public NiHSBase {
 public:
  // name_ is the class name that Who puts before each operation in traces and error texts.
  explicit NiHsList(const ORV_UTF16* name) : name_(name) {
    ThrCritInit(&hostSection, nullptr);
    ThrCritInit(&servSection, nullptr);
  }
  // Both sections are held while the tables are freed, then deleted once no call can enter them.
  ~NiHsList() override {
    ThrCritEnter(&hostSection);
    ThrCritEnter(&servSection);
    free(hostBuf);
    free(servBuf);
    hostBuf = nullptr;
    servBuf = nullptr;
    hostIndexSize = servIndexSize = 0;
    ThrCritLeave(&servSection);
    ThrCritLeave(&hostSection);
    ThrCritDelete(&servSection);
    ThrCritDelete(&hostSection);
  }

  NI_RC Init(uint32_t size, const uint32_t periods[6]) override;
  NI_RC GetServNo(const ORV_UTF16* name, uint16_t* port, int mode) override;
  NI_RC GetServName(uint16_t port, ORV_UTF16* buf, uint32_t len, int mode) override;
  NI_RC SetIndexSize(uint32_t size) override;
  uint32_t GetIndexSize() override { return hostIndexSize; }
  NI_RC SetRetryTimeout(uint32_t seconds) override;
  uint32_t GetRetryTimeout() override { return hostNameRetry; }
  NI_RC Flush() override;
  // Holds both sections for a whole dump and sets both cursors back to entry 0. DumpHostLine and
  // DumpServLine take no section themselves, so every dump goes through Lock and Unlock around
  // them.
  NI_RC Lock() override {
    ThrCritEnter(&hostSection);
    ThrCritEnter(&servSection);
    hostDumpPos = servDumpPos = 0;
    return 0;
  }
  NI_RC Unlock() override {
    ThrCritLeave(&hostSection);
    ThrCritLeave(&servSection);
    return 0;
  }
  NI_RC DumpHostLine(ORV_UTF16* buf, int len, uint8_t* pDone) override;
  NI_RC DumpServLine(ORV_UTF16* buf, int len, uint8_t* pDone) override;

 protected:
  // The host part of a dump line: letter, IPv4 field, IPv6 field.
  virtual void HostDumpFields(const HostEntry& e, ORV_UTF16* letter, ORV_UTF16* f4, ORV_UTF16* f6) = 0;

  // The entry to fill: the remembered expired one, else the one at hostNext.
  HostEntry* HostTarget(int reuse) { return reuse >= 0 ? &hostBuf[reuse] : &hostBuf[hostNext]; }
  // An entry reused in place leaves hostNext where it is. A new entry moves hostNext on and wraps
  // it to 0 at the end of the table; with 100 entries, the one after entry 99 overwrites entry 0,
  // the oldest.
  void HostAdvance(int reuse, const ORV_UTF16* who) {
    if (reuse >= 0) return;
    if (++hostNext >= hostIndexSize) {
      hostNext = 0;
      DPTRC(TrcFileDefault, 2, u"%s: hostbuf overflow\n", who);
    }
  }
  // Same rule as HostAdvance, for servNext.
  void ServAdvance(int reuse, const ORV_UTF16* who) {
    if (reuse >= 0) return;
    if (++servNext >= servIndexSize) {
      servNext = 0;
      DPTRC(TrcFileDefault, 2, u"%s: servbuf overflow\n", who);
    }
  }
  // The slow-lookup trace of an operating-system call.
  // True when the line was written (the caller then traces a found record).
  bool SlowTrace(const ORV_UTF16* who, const ORV_UTF16* what, bool quoted, bool ok,
                 uint32_t start) {
    // Writes only when a limit is set and the lookup took longer than it. Returning true tells the
    // caller to trace the found record at level 1 rather than 3.
    if (!dnsTraceLimit) return false;
    uint32_t ms = DiffTimeMs(start, GetTimeMs());
    if (ms <= dnsTraceLimit) return false;
    const ORV_UTF16* result = ok ? u"succeeded" : u"failed";
    if (quoted)
      DPTRC(TrcFileDefault, 1, u"%s: to get '%s' %s in %dms (tl=%dms%s%s)\n", who, what, result,
             static_cast<int>(ms), static_cast<int>(dnsTraceLimit), u"; MT", u"; UC");
    else
      DPTRC(TrcFileDefault, 1, u"%s: to get %s %s in %dms (tl=%dms%s%s)\n", who, what, result,
             static_cast<int>(ms), static_cast<int>(dnsTraceLimit), u"; MT", u"; UC");
    return true;
  }
  // With no limit the start time is 0 and never read, because SlowTrace returns before it.
  uint32_t Start() { return dnsTraceLimit ? GetTimeMs() : 0; }
  // Writes e.g. "NiHsL::GetServNo", cut to 64 units; every caller passes a 64-unit array.
  const ORV_UTF16* Who(const ORV_UTF16* op, ORV_UTF16* out) {
    snprintfU16Prnt(out, 64, u"%s::%s", name_, op);
    return out;
  }

  const ORV_UTF16* name_;
  uint32_t hostIndexSize = 0, servIndexSize = 0;
  HostEntry* hostBuf = nullptr;
  ServEntry* servBuf = nullptr;
  uint32_t hostNext = 0, servNext = 0;
  uint32_t hostDumpPos = 0, servDumpPos = 0;
  // Periods in seconds: how long a found entry answers, and how long a failed name-to-address or
  // address-to-name lookup is answered from the table before it is asked again.
  uint32_t hostValidTime = 0, hostNameRetry = 0, hostAddrRetry = 0;
  uint32_t servValidTime = 0, servNameRetry = 0, servPortRetry = 0;
  THR_CRIT_SECTION hostSection{};
  THR_CRIT_SECTION servSection{};
};

// Fails with NIECALL while tables exist, so a second Init must follow SetIndexSize's release. Both
// sections are held for the whole setup.
template <class HostEntry>
NI_RC NiHsList<HostEntry>::Init(uint32_t size, const uint32_t p[6]) {
  ORV_UTF16 who[64];
  Who(u"Init", who);
  ThrCritEnter(&hostSection);
  ThrCritEnter(&servSection);
  if (hostBuf || servBuf) {
    ThrCritLeave(&servSection);
    ThrCritLeave(&hostSection);
    NI_ERRSET(NIECALL, nullptr, u"%s: already initialized", who);
    DPTRC_ERR(TrcFileDefault, u"%s: already initialized)\n", who);
    return NIECALL;
  }
  hostIndexSize = servIndexSize = size;
  hostNext = servNext = 0;
  // p[] is taken in this order: host valid time, host name retry, host address retry, then the
  // same three for services. A 0 in any place becomes kDefaultPeriod.
  uint32_t* periods[6] = {&hostValidTime, &hostNameRetry, &hostAddrRetry,
                          &servValidTime, &servNameRetry, &servPortRetry};
  for (int i = 0; i < 6; ++i) *periods[i] = p[i] ? p[i] : kDefaultPeriod;
  // Size 0 disables caching: every scan loop runs no times and every lookup goes to the system
  // without storing.
  if (size == 0) {
    ThrCritLeave(&servSection);
    ThrCritLeave(&hostSection);
    DPTRC(TrcFileDefault, 2, u"%s: disable host/serv bufs\n", who);
    return 0;
  }
  NI_RC rc = 0;
  size_t hostBytes = sizeof(HostEntry) * size, servBytes = sizeof(ServEntry) * size;
  hostBuf = static_cast<HostEntry*>(malloc(hostBytes));
  if (hostBuf) {
    for (uint32_t i = 0; i < size; ++i) Fresh(&hostBuf[i]);
    servBuf = static_cast<ServEntry*>(malloc(servBytes));
    if (servBuf) {
      for (uint32_t i = 0; i < size; ++i) servBuf[i] = ServEntry{};
    } else {
      // When the service table cannot be had, the host table is given back too, so the two tables
      // exist or are missing together.
      free(hostBuf);
      hostBuf = nullptr;
    }
  }
  if (!hostBuf || !servBuf) {
    // Reports the size of the allocation that failed. hostBuf is still set only when the service
    // table was the one missing.
    size_t bytes = hostBuf ? servBytes : hostBytes;
    // Sizes of 0 leave caching disabled after the failure, and with both tables null a later Init
    // may try again.
    hostIndexSize = servIndexSize = 0;
    rc = NI_ERRSET(NIEINTERN, nullptr, u"%s: malloc failed for %d bytes", who, static_cast<int>(bytes));
    DPTRC_SYSERR(TrcFileDefault, u"%s: malloc failed for %d bytes (%d)\n", who,
                 static_cast<int>(bytes), static_cast<int>(size));
  }
  ThrCritLeave(&servSection);
  ThrCritLeave(&hostSection);
  if (rc == 0)
    DPTRC(TrcFileDefault, 2, u"%s: alloc host/serv bufs (%d/%d entries)\n", who,
          static_cast<int>(size), static_cast<int>(size));
  return rc;
}

// Drops every entry, then builds new tables of size with the current periods. Between the release
// and Init no section is held, and lookups in that gap see size 0 and go to the system. If Init
// fails, caching stays disabled.
template <class HostEntry>
NI_RC NiHsList<HostEntry>::SetIndexSize(uint32_t size) {
  ORV_UTF16 who[64];
  Who(u"SetIndexSize", who);
  {
    Held h(&hostSection);
    Held s(&servSection);
    free(hostBuf);
    free(servBuf);
    hostBuf = nullptr;
    servBuf = nullptr;
    hostIndexSize = servIndexSize = 0;
  }
  const uint32_t periods[6] = {hostValidTime, hostNameRetry, hostAddrRetry,
                               servValidTime, servNameRetry, servPortRetry};
  NI_RC rc = Init(size, periods);
  if (rc != 0) DPTRC_ERR(TrcFileDefault, u"%s: init failed (rc=%d)\n", who, rc);
  return rc;
}

template <class HostEntry>
NI_RC NiHsList<HostEntry>::SetRetryTimeout(uint32_t seconds) {
  ORV_UTF16 who[64];
  Who(u"SetRetryTimeout", who);
  uint32_t v = seconds ? seconds : kDefaultPeriod;
  // Sets all four retry periods but neither valid time; GetRetryTimeout reports the host name
  // retry.
  hostNameRetry = hostAddrRetry = servNameRetry = servPortRetry = v;
  DPTRC(TrcFileDefault, 3, u"%s: set retry timout to %d seconds\n", who, static_cast<int>(v));
  return 0;
}

template <class HostEntry>
NI_RC NiHsList<HostEntry>::Flush() {
  ORV_UTF16 who[64];
  Who(u"Flush", who);
  {
    Held h(&hostSection);
    // Only the states are reset. Because scans stop at the first free entry and hostNext returns
    // to 0, the old names and addresses are never read again and are overwritten from the start.
    for (uint32_t i = 0; i < hostIndexSize; ++i) hostBuf[i].status = HS_FREE;
    hostNext = 0;
  }
  {
    Held s(&servSection);
    for (uint32_t i = 0; i < servIndexSize; ++i) servBuf[i].status = SV_FREE;
    servNext = 0;
  }
  DPTRC(TrcFileDefault, 2, u"%s: cache flushed\n", who);
  return 0;
}

// Port (network order) of service name, by mode (nihs.h). A cached entry
// answers until it expires, a failure cached as unknown with
// NIESERV_UNKNOWN; an expired entry is asked again and overwritten in place,
// a new answer (or failure) takes the next entry round-robin. A name too long
// for the table is never cached (mode 1: NIESERV_UNKNOWN). 0, NIESERV_UNKNOWN,
// or NIEINTERN without memory for the lookup. servSection is held only while
// the table is read or written, never over the system's lookup.
template <class HostEntry>
NI_RC NiHsList<HostEntry>::GetServNo(const ORV_UTF16* name, uint16_t* port, int mode) {
  ORV_UTF16 who[64];
  Who(u"GetServNo", who);
  int len = static_cast<int>(strlenU16(name));
  // Mode 2 bypasses the table entirely, neither reading nor storing; size 0 prevents storing too.
  bool cacheable = mode != 2 && servIndexSize > 0;
  int reuse = -1;
  // A name that cannot be stored whole is not looked for in the table. Mode 1, which answers from
  // the table only, reports it unknown; mode 0 asks the system without storing the answer.
  if (mode != 2 && len >= NIHS_SERVNAME_UNITS) {
    DPTRC_WARN(TrcFileDefault, u"%s: service name '%s' too long for buffer (%d>=%d)\n", who, name,
               len, NIHS_SERVNAME_UNITS);
    cacheable = false;
    if (mode == 1) return Unknown(__LINE__, NIESERV_UNKNOWN, name, u"%s: service name too long for buffer", who);
  } else if (mode != 2) {
    Held s(&servSection);
    int64_t now = Now();
    for (uint32_t i = 0; i < servIndexSize; ++i) {
      ServEntry& e = servBuf[i];
      if (e.status == SV_FREE) break;
      // Port-unknown entries hold no name (GetServName empties it), so they are skipped here.
      if (e.status == SV_PORT_UNKNOWN || !Eq(e.name, name)) continue;
      DPTRC(TrcFileDefault, 2, u"%s: found service name '%s' in cache\n", who, name);
      // An entry still answers during its expiry second, since expires equal to now counts as
      // live.
      if (e.expires >= now) {
        if (e.status == SV_VALID) {
          *port = e.port;
          return 0;
        }
        return Unknown(__LINE__, NIESERV_UNKNOWN, name, u"%s: service name cached as unknown", who);
      }
      DPTRC(TrcFileDefault, 2, u"%s: retrying to get port number for '%s'\n", who, name);
      // The expired entry's index is kept so that the new answer overwrites it in place instead of
      // taking servNext.
      reuse = static_cast<int>(i);
      break;
    }
    // Mode 1 with no live or expired entry for the name ends here without asking the system.
    if (reuse < 0 && mode == 1) return Unknown(__LINE__, NIESERV_UNKNOWN, name, u"%s: service name not cached", who);
  }
  WorkBuf work;
  serventU16 se;
  NI_RC rc = work.Grow(who, kServWork);
  uint32_t start = Start();
  // Each NIETOO_SMALL doubles the buffer and asks again. A failed Grow ends the loop with
  // NIEINTERN and a null buffer.
  while (rc == 0 && (rc = NiPGetServByName2(name, &se, work.p, work.size)) == NIETOO_SMALL)
    rc = work.Grow(who, work.size * 2);
  // Only a memory failure returns here. Every other failure of the lookup is stored and answered
  // as NIESERV_UNKNOWN below.
  if (rc == NIEINTERN && !work.p) return rc;
  bool slow = SlowTrace(who, name, true, rc == 0, start);
  if (rc == 0) {
    *port = static_cast<uint16_t>(se.s_port);
    DPTRC(TrcFileDefault, 2, u"%s: got service name '%s' from operation system\n", who, name);
    TraceServEntry(&se, slow ? 1 : 3);
  } else {
    DPTRC(TrcFileDefault, 2, u"%s: service name '%s' not found by operation system\n", who, name);
  }
  if (cacheable) {
    Held s(&servSection);
    ServEntry* e = reuse >= 0 ? &servBuf[reuse] : &servBuf[servNext];
    CopyName(e->name, name, NIHS_SERVNAME_UNITS);
    if (rc == 0) {
      e->port = *port;
      e->status = SV_VALID;
      // Expiry counts from after the system's answer, since Now is read again here.
      e->expires = Now() + servValidTime;
    } else {
      e->status = SV_NAME_UNKNOWN;
      e->expires = Now() + servNameRetry;
    }
    ServAdvance(reuse, who);
  }
  // Whatever code the lookup gave, a failure reaches the caller as NIESERV_UNKNOWN.
  return rc == 0 ? 0 : NIESERV_UNKNOWN;
}

// Service name of port (network order) into buf (len units), by mode
// (nihs.h), cached as GetServNo caches: a port cached as unknown answers
// NIESERV_UNKNOWN until it expires; a name too long for the table is answered
// but not cached. 0, NIESERV_UNKNOWN, NIETOO_SMALL when buf cannot take the
// name, or NIEINTERN without memory for the lookup. servSection as in
// GetServNo.
template <class HostEntry>
NI_RC NiHsList<HostEntry>::GetServName(uint16_t port, ORV_UTF16* buf, uint32_t len, int mode) {
  ORV_UTF16 who[64];
  Who(u"GetServName", who);
  ORV_UTF16 portText[NI_SERVNO_STR_L_LEN];
  // The port as text, used only in traces and error texts.
  NiSrvToStrL2(port, portText, NI_SERVNO_STR_L_LEN);
  int reuse = -1;
  if (mode != 2) {
    Held s(&servSection);
    int64_t now = Now();
    for (uint32_t i = 0; i < servIndexSize; ++i) {
      ServEntry& e = servBuf[i];
      if (e.status == SV_FREE) break;
      // Name-unknown entries were made by GetServNo and hold no port of their own, so they are
      // passed over.
      if (e.status == SV_NAME_UNKNOWN || e.port != port) continue;
      DPTRC(TrcFileDefault, 2, u"%s: found port number %s in cache\n", who, portText);
      if (e.expires >= now) {
        // A live entry can still fail here with NIETOO_SMALL when buf is shorter than the cached
        // name.
        if (e.status == SV_VALID) return Answer(who, e.name, buf, len);
        return Unknown(__LINE__, NIESERV_UNKNOWN, portText, u"%s: port cached as unknown", who);
      }
      DPTRC(TrcFileDefault, 2, u"%s: retrying to get service name for '%s'\n", who, portText);
      reuse = static_cast<int>(i);
      break;
    }
    if (reuse < 0 && mode == 1) return Unknown(__LINE__, NIESERV_UNKNOWN, portText, u"%s: port not cached", who);
  }
  WorkBuf work;
  serventU16 se;
  NI_RC rc = work.Grow(who, kServWork);
  uint32_t start = Start();
  while (rc == 0 && (rc = NiPGetServByPort2(port, &se, work.p, work.size)) == NIETOO_SMALL)
    rc = work.Grow(who, work.size * 2);
  if (rc == NIEINTERN && !work.p) return rc;
  bool slow = SlowTrace(who, portText, false, rc == 0, start);
  bool cacheable = mode != 2 && servIndexSize > 0;
  if (rc == 0) {
    DPTRC(TrcFileDefault, 2, u"%s: got port %s from operation system\n", who, portText);
    TraceServEntry(&se, slow ? 1 : 3);
    int n = se.s_name ? static_cast<int>(strlenU16(se.s_name)) : 0;
    // A name too long for the table is still answered below; it just is not stored, so the next
    // request asks the system again.
    if (n >= NIHS_SERVNAME_UNITS) {
      DPTRC(TrcFileDefault, 1, u"%s: service name too long for buffer (%d>=%d)\n", who, n,
            NIHS_SERVNAME_UNITS);
      cacheable = false;
    }
  } else {
    DPTRC(TrcFileDefault, 2, u"%s: port %s not found by operation system\n", who, portText);
  }
  if (cacheable) {
    Held s(&servSection);
    ServEntry* e = reuse >= 0 ? &servBuf[reuse] : &servBuf[servNext];
    e->port = port;
    if (rc == 0) {
      // A record without a name is stored and answered as the empty name.
      CopyName(e->name, se.s_name ? se.s_name : u"", NIHS_SERVNAME_UNITS);
      e->status = SV_VALID;
      e->expires = Now() + servValidTime;
    } else {
      // A port with no name is stored with an empty name and the port retry period; DumpServLine
      // shows its name as "-".
      e->name[0] = 0;
      e->status = SV_PORT_UNKNOWN;
      e->expires = Now() + servPortRetry;
    }
    ServAdvance(reuse, who);
  }
  if (rc != 0) return NIESERV_UNKNOWN;
  return Answer(who, se.s_name ? se.s_name : u"", buf, len);
}

template <class HostEntry>
NI_RC NiHsList<HostEntry>::DumpHostLine(ORV_UTF16* buf, int len, uint8_t* pDone) {
  ORV_UTF16 who[64];
  Who(u"DumpHostLine", who);
  while (hostDumpPos < hostIndexSize && hostBuf[hostDumpPos].status == HS_FREE) ++hostDumpPos;
  if (hostDumpPos >= hostIndexSize) {
    *pDone = 1;
    return 0;
  }
  const HostEntry& e = hostBuf[hostDumpPos];
  ORV_UTF16 letter[2] = {u' ', 0}, f4[NI_NODEADDR_STR_LEN], f6[NI_NODEADDR_STR_LEN];
  HostDumpFields(e, letter, f4, f6);
  // Writes six TAB-separated fields ended by a newline: index, VALID or UNKNOWN, letter, IPv4
  // field, IPv6 field, name. An address-unknown entry shows "-" as its name. NiHBufPrintBuf splits
  // the line on these tabs.
  bool unknown = e.status == HS_ADDR_UNKNOWN || e.status == HS_NAME_UNKNOWN;
  int need = snprintfU16Cut(buf, static_cast<size_t>(len), u"%d%c%s%c%c%c%s%c%s%c%s%c",
                            static_cast<int>(hostDumpPos), u'\t', unknown ? u"UNKNOWN" : u"VALID",
                            u'\t', letter[0], u'\t', f4, u'\t', f6, u'\t',
                            e.status == HS_ADDR_UNKNOWN ? u"-" : e.name, u'\n');
  // A cut line fails with NIETOO_SMALL and leaves the cursor on the same entry, so the next call
  // with a larger buffer writes that entry again.
  if (need < 0 || need >= len) {
    NI_ERRSET(NIETOO_SMALL, NI_TXT_CALLER, u"%s: buffer too small", who);
    DPTRC_ERR(TrcFileDefault, u"%s: buffer too small (%d<%d;%d)\n", who, len, need,
              static_cast<int>(hostDumpPos));
    return NIETOO_SMALL;
  }
  ++hostDumpPos;
  *pDone = 0;
  return 0;
}

template <class HostEntry>
NI_RC NiHsList<HostEntry>::DumpServLine(ORV_UTF16* buf, int len, uint8_t* pDone) {
  ORV_UTF16 who[64];
  Who(u"DumpServLine", who);
  while (servDumpPos < servIndexSize && servBuf[servDumpPos].status == SV_FREE) ++servDumpPos;
  if (servDumpPos >= servIndexSize) {
    *pDone = 1;
    return 0;
  }
  const ServEntry& e = servBuf[servDumpPos];
  ORV_UTF16 port[NI_SERVNO_STR_L_LEN];
  if (e.status == SV_NAME_UNKNOWN) strcpyU16(port, u"-");
  else NiSrvToStrL2(e.port, port, NI_SERVNO_STR_L_LEN);
  bool unknown = e.status == SV_PORT_UNKNOWN || e.status == SV_NAME_UNKNOWN;
  int need = snprintfU16Cut(buf, static_cast<size_t>(len), u"%d%c%s%c%s%c%s%c",
                            static_cast<int>(servDumpPos), u'\t', unknown ? u"UNKNOWN" : u"VALID",
                            u'\t', port, u'\t', e.status == SV_PORT_UNKNOWN ? u"-" : e.name, u'\n');
  if (need < 0 || need >= len) {
    NI_ERRSET(NIETOO_SMALL, NI_TXT_CALLER, u"%s: buffer too small", who);
    DPTRC_ERR(TrcFileDefault, u"%s: buffer too small (%d<%d;%d)\n", who, len, need,
              static_cast<int>(servDumpPos));
    return NIETOO_SMALL;
  }
  ++servDumpPos;
  *pDone = 0;
  return 0;
}

// --- 3. NiHsL -------------------------------------------------------------------------------------

class NiHsL final : public NiHsList<HostEntryL> {
 public:
  NiHsL() : NiHsList(u"NiHsL") {}
  NI_RC GetNodeAddr(const ORV_UTF16* name, NI_NODEADDR* out, int mode, bool ipv4Only) override;
  NI_RC GetHostName(const NI_NODEADDR* addr, ORV_UTF16* buf, uint32_t len, uint8_t fq,
                    int mode) override;

 protected:
  void HostDumpFields(const HostEntryL& e, ORV_UTF16* letter, ORV_UTF16* f4, ORV_UTF16* f6) override {
    // States 1 to 3 show a blank; 4, 5 and 6 show the fourth, fifth and sixth letter. Free entries
    // never reach here because the dump cursor skips them.
    static const ORV_UTF16 kLetters[] = u"   HFA";
    letter[0] = e.status < 7 && e.status > 0 ? kLetters[e.status - 1] : u' ';
    if (e.status == HS_NAME_UNKNOWN) {
      strcpyU16(f4, u"-");
    } else {
      NI_NODEADDR a = ni::kMappedAny;
      memcpy(a.addr + 12, &e.addr, 4);
      NiAddrToStr(&a, f4, NI_NODEADDR_STR_LEN, 0);
    }
    // The "~" in the IPv6 field tells NiHBufPrintBuf to use the layout without an IPv6 column.
    strcpyU16(f6, u"~");
  }

 private:
  // Checks the record's address type and length (2 and 4).
  static NI_RC CheckRecord(const ORV_UTF16* who, const hostentU16& he) {
    // A record failing either check is returned as NIEINTERN and is not stored, not even as
    // unknown.
    if (he.h_addrtype != 2) {
      NI_ERRSET(NIEINTERN, nullptr, u"%s: invalid address type (%d)", who, he.h_addrtype);
      DPTRC_ERR(TrcFileDefault, u"%s: invalid address type (%d)\n", who, he.h_addrtype);
      return NIEINTERN;
    }
    if (he.h_length != 4) {
      NI_ERRSET(NIEINTERN, nullptr, u"%s: invalid address length (%d)", who, he.h_length);
      DPTRC_ERR(TrcFileDefault, u"%s: invalid address length (%d)\n", who, he.h_length);
      return NIEINTERN;
    }
    return 0;
  }
};

// IPv4 address of host name, as an IPv4-mapped address in *out, by mode
// (nihs.h; ipv4Only has no meaning here: IPv6 is only warned about). Cached as
// GetServNo caches; the entry's status also says whether name is the
// canonical and the fully qualified name (3 both, 4 canonical, 5 fully
// qualified, 6 neither), which GetHostName answers from. 0, NIEHOST_UNKNOWN,
// or NIEINTERN for a record not of IPv4 or without memory. hostSection is
// held only while the table is read or written.
NI_RC NiHsL::GetNodeAddr(const ORV_UTF16* name, NI_NODEADDR* out, int mode, bool) {
  ORV_UTF16 who[64];
  Who(u"GetNodeAddr", who);
  // Only a warning: the lookup goes on and answers an IPv4 address.
  if (NiIUsesIPv6()) DPTRC_WARN(TrcFileDefault, u"%s: implementation doesn't support IPv6\n", who);
  int len = static_cast<int>(strlenU16(name));
  bool cacheable = mode != 2 && hostIndexSize > 0;
  int reuse = -1;
  if (mode != 2 && len >= NIHS_HOSTNAME_UNITS) {
    DPTRC_WARN(TrcFileDefault, u"%s: hostname '%s' too long for buffer (%d>=%d)\n", who, name, len,
               NIHS_HOSTNAME_UNITS);
    cacheable = false;
    if (mode == 1) return Unknown(__LINE__, NIEHOST_UNKNOWN, name, u"%s: hostname too long for buffer", who);
  } else if (mode != 2) {
    Held h(&hostSection);
    int64_t now = Now();
    for (uint32_t i = 0; i < hostIndexSize; ++i) {
      HostEntryL& e = hostBuf[i];
      if (e.status == HS_FREE) break;
      // Address-unknown entries come from GetHostName and hold no name, so they are skipped.
      if (e.status == HS_ADDR_UNKNOWN || !Eq(e.name, name)) continue;
      DPTRC(TrcFileDefault, 2, u"%s: found hostname '%s' in cache\n", who, name);
      if (e.expires >= now) {
        // States 3 to 6 all hold the address; only the name-unknown state answers unknown.
        if (e.status == HS_NAME_UNKNOWN)
          return Unknown(__LINE__, NIEHOST_UNKNOWN, name, u"%s: hostname cached as unknown", who);
        *out = ni::kMappedAny;
        memcpy(out->addr + 12, &e.addr, 4);
        return 0;
      }
      DPTRC(TrcFileDefault, 2, u"%s: retrying to get address for '%s'\n", who, name);
      reuse = static_cast<int>(i);
      break;
    }
    if (reuse < 0 && mode == 1) return Unknown(__LINE__, NIEHOST_UNKNOWN, name, u"%s: hostname not cached", who);
  }
  WorkBuf work;
  hostentU16 he;
  NI_RC rc = work.Grow(who, kHostWork);
  uint32_t start = Start();
  while (rc == 0 && (rc = NiPGetHostByName2(name, &he, work.p, work.size)) == NIETOO_SMALL)
    rc = work.Grow(who, work.size * 2);
  if (rc == NIEINTERN && !work.p) return rc;
  bool slow = SlowTrace(who, name, true, rc == 0, start);
  if (rc == 0) {
    rc = CheckRecord(who, he);
    if (rc != 0) return rc;
    *out = ni::kMappedAny;
    // Only the record's first address is answered and stored.
    memcpy(out->addr + 12, he.h_addr_list[0], 4);
    DPTRC(TrcFileDefault, 2, u"%s: got hostname '%s' from operation system\n", who, name);
    TraceHostEntry(&he, slow ? 1 : 3);
  } else {
    DPTRC(TrcFileDefault, 2, u"%s: hostname '%s' not found by operation system\n", who, name);
  }
  if (cacheable) {
    Held h(&hostSection);
    HostEntryL* e = HostTarget(reuse);
    CopyName(e->name, name, NIHS_HOSTNAME_UNITS);
    if (rc == 0) {
      memcpy(&e->addr, he.h_addr_list[0], 4);
      e->expires = Now() + hostValidTime;
      // canon holds when the asked name is the record's h_name, isFq when it is the name
      // ChooseFqName picks. For name "db" with h_name "db.corp", both fail and the status is 6;
      // for name "db.corp", both hold and it is 3.
      bool canon = he.h_name && Eq(name, he.h_name);
      const ORV_UTF16* fq = ChooseFqName(&he);
      bool isFq = fq && Eq(name, fq);
      e->status = canon ? (isFq ? 3 : 4) : (isFq ? 5 : 6);
    } else {
      e->status = HS_NAME_UNKNOWN;
      e->expires = Now() + hostNameRetry;
    }
    HostAdvance(reuse, who);
  }
  return rc == 0 ? 0 : NIEHOST_UNKNOWN;
}

// Host name of IPv4-mapped address addr into buf (len units), by mode
// (nihs.h): the fully qualified name when fq, else the canonical one; cached
// entries holding only the other form, or neither (status 6), are passed
// over. A name too long for
// the table is answered but not cached. 0, NIEHOST_UNKNOWN, NIETOO_SMALL when
// buf cannot take the name, or NIEINTERN for a record not of IPv4 or without
// memory. hostSection as in GetNodeAddr.
NI_RC NiHsL::GetHostName(const NI_NODEADDR* addr, ORV_UTF16* buf, uint32_t len, uint8_t fq, int mode) {
  ORV_UTF16 who[64];
  Who(u"GetHostName", who);
  // Only a warning: the last four bytes of addr are looked up as IPv4 in any case.
  if (NiIUsesIPv6() || !NiIsMapped(addr))
    DPTRC_WARN(TrcFileDefault, u"%s: implementation doesn't support IPv6\n", who);
  uint32_t ip;
  memcpy(&ip, addr->addr + 12, 4);
  ORV_UTF16 text[NI_NODEADDR_STR_LEN];
  NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
  int reuse = -1;
  if (mode != 2) {
    Held h(&hostSection);
    int64_t now = Now();
    for (uint32_t i = 0; i < hostIndexSize; ++i) {
      HostEntryL& e = hostBuf[i];
      if (e.status == HS_FREE) break;
      // Name-unknown entries and names that are neither canonical nor fully qualified (6) cannot
      // answer for an address.
      if (e.status == HS_NAME_UNKNOWN || e.status == 6) continue;
      // With fq only states 3 and 5 (fully qualified name) answer, without it only 3 and 4
      // (canonical name). Address-unknown entries (1) pass for both.
      if ((fq && e.status == 4) || (!fq && e.status == 5)) continue;
      if (e.addr != ip) continue;
      DPTRC(TrcFileDefault, 2, u"%s: found address %s in cache\n", who, text);
      if (e.expires >= now) {
        if (e.status == HS_ADDR_UNKNOWN)
          return Unknown(__LINE__, NIEHOST_UNKNOWN, text, u"%s: address cached as unknown", who);
        return Answer(who, e.name, buf, len);
      }
      DPTRC(TrcFileDefault, 2, u"%s: retrying to get hostname for '%s'\n", who, text);
      reuse = static_cast<int>(i);
      break;
    }
    if (reuse < 0 && mode == 1) return Unknown(__LINE__, NIEHOST_UNKNOWN, text, u"%s: address not cached", who);
  }
  WorkBuf work;
  hostentU16 he;
  NI_RC rc = work.Grow(who, kHostWork);
  uint32_t start = Start();
  while (rc == 0 && (rc = NiPGetHostByAddr2(addr, &he, work.p, work.size)) == NIETOO_SMALL)
    rc = work.Grow(who, work.size * 2);
  if (rc == NIEINTERN && !work.p) return rc;
  bool slow = SlowTrace(who, text, false, rc == 0, start);
  const ORV_UTF16* canon = nullptr;
  const ORV_UTF16* fqName = nullptr;
  if (rc == 0) {
    rc = CheckRecord(who, he);
    if (rc != 0) return rc;
    DPTRC(TrcFileDefault, 2, u"%s: got address %s from operation system\n", who, text);
    TraceHostEntry(&he, slow ? 1 : 3);
    canon = he.h_name ? he.h_name : u"";
    fqName = ChooseFqName(&he);
    // A record with no h_name and no alias with a dot leaves both forms as the empty name.
    if (!fqName) fqName = canon;
  } else {
    DPTRC(TrcFileDefault, 2, u"%s: address %s not found by operation system\n", who, text);
  }
  const ORV_UTF16* stored = nullptr;
  uint8_t status = HS_ADDR_UNKNOWN;
  if (rc == 0) {
    // When both forms agree, that name is stored as 3 and answers either request. Otherwise only
    // the form asked for is stored, as 5 (fully qualified) or 4 (canonical), so a later request
    // for the other form asks the system again.
    if (Eq(canon, fqName)) {
      stored = canon;
      status = 3;
    } else if (fq) {
      stored = fqName;
      status = 5;
    } else {
      stored = canon;
      status = 4;
    }
  }
  // On failure stored is null, so the length test does not stop storing the address as unknown.
  bool cacheable = mode != 2 && hostIndexSize > 0 &&
                   !(stored && strlenU16(stored) >= NIHS_HOSTNAME_UNITS);
  if (cacheable) {
    Held h(&hostSection);
    HostEntryL* e = HostTarget(reuse);
    e->addr = ip;
    e->status = status;
    if (rc == 0) {
      CopyName(e->name, stored, NIHS_HOSTNAME_UNITS);
      e->expires = Now() + hostValidTime;
    } else {
      // The address-unknown entry gets an empty name and the address retry period.
      e->name[0] = 0;
      e->expires = Now() + hostAddrRetry;
    }
    HostAdvance(reuse, who);
  }
  if (rc != 0) return NIEHOST_UNKNOWN;
  // Answers the asked form from the record, which may differ from the name stored when the tables
  // are disabled or the name too long.
  return Answer(who, fq ? fqName : canon, buf, len);
}

// --- 4. NiHsL6 ----------------------------------------------------------------------------------

class NiHsL6 final : public NiHsList<HostEntryL6> {
 public:
  NiHsL6() : NiHsList(u"NiHsL6") {}
  NI_RC GetNodeAddr(const ORV_UTF16* name, NI_NODEADDR* out, int mode, bool ipv4Only) override;
  NI_RC GetHostName(const NI_NODEADDR* addr, ORV_UTF16* buf, uint32_t len, uint8_t fq,
                    int mode) override;

 protected:
  void HostDumpFields(const HostEntryL6& e, ORV_UTF16* letter, ORV_UTF16* f4, ORV_UTF16* f6) override {
    // Only status 4, name not canonical, is marked by a letter.
    letter[0] = e.status == 4 ? u'A' : u' ';
    // "-" for a name with no address; "o" for an empty slot; the text for a mapped address; "-"
    // when the IPv4 slot holds an IPv6 copy.
    if (e.status == HS_NAME_UNKNOWN) strcpyU16(f4, u"-");
    else if (IsEmptySlot(e.addr4)) strcpyU16(f4, u"o");
    else if (NiIsMapped(&e.addr4)) NiAddrToStr(&e.addr4, f4, NI_NODEADDR_STR_LEN, 1);
    else strcpyU16(f4, u"-");
    // The IPv6 field shows "-" when its slot holds a mapped IPv4 copy, made when the host has no
    // IPv6 address.
    if (e.status == HS_NAME_UNKNOWN) strcpyU16(f6, u"-");
    else if (IsEmptySlot(e.addr6)) strcpyU16(f6, u"o");
    else if (NiIsMapped(&e.addr6)) strcpyU16(f6, u"-");
    else NiAddrToStr(&e.addr6, f6, NI_NODEADDR_STR_LEN, 1);
  }

 private:
  // The caller's address of an entry: addr6 when NI runs IPv6 and the caller
  // takes either family, else addr4 when it holds an IPv4 address.
  static bool Pick(const HostEntryL6& e, bool ipv4Only, NI_NODEADDR* out) {
    // addr6 may itself hold a mapped IPv4 address copied in by GetNodeAddr; NiIGetNodeAddr turns
    // that away when the caller asked for IPv6.
    if (NiIUsesIPv6() && !ipv4Only) {
      *out = e.addr6;
      return true;
    }
    // False when the IPv4 slot is empty or holds an IPv6 copy, so an IPv6-only host cannot answer
    // an IPv4-only caller.
    if (!NiIsMapped(&e.addr4) || IsEmptySlot(e.addr4)) return false;
    *out = e.addr4;
    return true;
  }
};

// Address of host name into *out, by mode (nihs.h): the system's first IPv4
// and first IPv6 address are cached together (either fills the other's slot
// when missing), and the IPv6 slot answers when NI runs IPv6 and ipv4Only is
// false, else the IPv4 slot (NIEHOST_UNKNOWN when it holds none). A cached
// entry with an empty slot (made by GetHostName) is looked up again. Status 3:
// name is canonical, 4: not. 0, NIEHOST_UNKNOWN, or another code of the
// system's lookup (not cached). hostSection is held only while the table is
// read or written.
NI_RC NiHsL6::GetNodeAddr(const ORV_UTF16* name, NI_NODEADDR* out, int mode, bool ipv4Only) {
  ORV_UTF16 who[64];
  Who(u"GetNodeAddr", who);
  int len = static_cast<int>(strlenU16(name));
  bool cacheable = mode != 2 && hostIndexSize > 0;
  int reuse = -1;
  if (mode != 2 && len >= NIHS_HOSTNAME_UNITS) {
    DPTRC_WARN(TrcFileDefault, u"%s: hostname '%s' too long for buffer (%d>=%d)\n", who, name, len,
               NIHS_HOSTNAME_UNITS);
    cacheable = false;
    if (mode == 1) return Unknown(__LINE__, NIEHOST_UNKNOWN, name, u"%s: hostname too long for buffer", who);
  } else if (mode != 2) {
    Held h(&hostSection);
    int64_t now = Now();
    for (uint32_t i = 0; i < hostIndexSize; ++i) {
      HostEntryL6& e = hostBuf[i];
      if (e.status == HS_FREE) break;
      // Address-unknown entries from GetHostName hold no name and are skipped.
      if (e.status == HS_ADDR_UNKNOWN || !Eq(e.name, name)) continue;
      DPTRC(TrcFileDefault, 2, u"%s: found hostname '%s' in cache\n", who, name);
      if (e.expires >= now) {
        if (e.status == HS_NAME_UNKNOWN)
          return Unknown(__LINE__, NIEHOST_UNKNOWN, name, u"%s: hostname cached as unknown", who);
        // A live entry answers only when both slots are filled. An entry made by GetHostName fills
        // one slot, so it is looked up again and updated in place like an expired one.
        if (!IsEmptySlot(e.addr4) && !IsEmptySlot(e.addr6)) {
          if (Pick(e, ipv4Only, out)) return 0;
          // Both slots filled but no IPv4 address: an IPv6-only host asked for IPv4.
          return Unknown(__LINE__, NIEHOST_UNKNOWN, name, u"%s: hostname cached as unknown (IPv4)", who);
        }
        DPTRC(TrcFileDefault, 2, u"%s: update address for '%s'\n", who, name);
      } else {
        DPTRC(TrcFileDefault, 2, u"%s: retrying to get address for '%s'\n", who, name);
      }
      reuse = static_cast<int>(i);
      break;
    }
    if (reuse < 0 && mode == 1) return Unknown(__LINE__, NIEHOST_UNKNOWN, name, u"%s: hostname not cached", who);
  }
  NI_NODEADDR addrs[kAddrs6];
  int count = kAddrs6;
  ORV_UTF16 canon[64] = {};
  uint32_t start = Start();
  // The second argument depends on NiIUsesIPv6, and the canonical name comes back in the 64-unit
  // canon buffer.
  NI_RC rc = NiPGetHostByName3(name, NiIUsesIPv6() ? 0 : 1, 0, addrs, &count, canon, 64);
  // More addresses than kAddrs6 is not a failure: the first kAddrs6 are used.
  if (rc == NIETOO_SMALL) {
    DPTRC(TrcFileDefault, 2, u"%s: more than %d interfaces found (%d)\n", who, kAddrs6, count);
    count = kAddrs6;
    rc = 0;
  } else if (rc != 0 && rc != NIEHOST_UNKNOWN) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiPGetHostByName3 failed (rc=%d)\n", who, rc);
  }
  SlowTrace(who, name, true, rc == 0, start);
  HostEntryL6 found{};
  found.addr4 = ni::kMappedAny;
  bool have4 = false, have6 = false;
  if (rc == 0) {
    // Only the first mapped address and the first IPv6 address are kept; the rest are dropped.
    for (int i = 0; i < count; ++i) {
      if (NiIsMapped(&addrs[i])) {
        if (!have4) found.addr4 = addrs[i], have4 = true;
      } else if (!have6) {
        found.addr6 = addrs[i], have6 = true;
      }
    }
    // A family without an address takes the other's, so an IPv4-only host has its mapped address
    // in both slots. With no address at all, both slots stay empty and the next request looks the
    // name up again.
    if (!have4) found.addr4 = found.addr6;
    if (!have6) found.addr6 = found.addr4;
    // Status 3 when the asked name equals the system's canonical name, else 4, which GetHostName
    // will not answer from.
    found.status = Eq(name, canon) ? 3 : 4;
  } else {
    DPTRC(TrcFileDefault, 2, u"%s: hostname '%s' not found by operation system\n", who, name);
  }
  // Only a found host or a plain unknown one is stored; other failures leave the table as it is.
  if (cacheable && (rc == 0 || rc == NIEHOST_UNKNOWN)) {
    Held h(&hostSection);
    HostEntryL6* e = HostTarget(reuse);
    CopyName(e->name, name, NIHS_HOSTNAME_UNITS);
    if (rc == 0) {
      e->addr4 = found.addr4;
      e->addr6 = found.addr6;
      e->status = found.status;
      e->expires = Now() + hostValidTime;
    } else {
      e->status = HS_NAME_UNKNOWN;
      e->expires = Now() + hostNameRetry;
    }
    HostAdvance(reuse, who);
  }
  if (rc != 0) return rc == NIEHOST_UNKNOWN ? NIEHOST_UNKNOWN : rc;
  // The entry above stays stored as found even when no address suits this caller.
  if (!Pick(found, ipv4Only, out)) {
    DPTRC(TrcFileDefault, 2, u"%s: got hostname '%s' from operation system%s\n", who, name,
           u" (none IPv4 address available)");
    return Unknown(__LINE__, NIEHOST_UNKNOWN, name, u"%s: no IPv4 address available", who);
  }
  DPTRC(TrcFileDefault, 2, u"%s: got hostname '%s' from operation system%s\n", who, name, u"");
  return 0;
}

// Host name of addr (IPv4-mapped or IPv6) into buf (len units), by mode
// (nihs.h); fq has no meaning here: the system's name is answered. The result
// is cached in the slot of addr's family; entries whose name is not the
// canonical one (status 4) are passed over. A name too long for the table is
// answered but not cached. 0, NIEHOST_UNKNOWN, NIETOO_SMALL when buf cannot
// take the name, or another code of the system's lookup (not cached).
NI_RC NiHsL6::GetHostName(const NI_NODEADDR* addr, ORV_UTF16* buf, uint32_t len, uint8_t, int mode) {
  ORV_UTF16 who[64];
  Who(u"GetHostName", who);
  ORV_UTF16 text[NI_NODEADDR_STR_LEN];
  NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
  bool mapped = NiIsMapped(addr);
  int reuse = -1;
  if (mode != 2) {
    Held h(&hostSection);
    int64_t now = Now();
    for (uint32_t i = 0; i < hostIndexSize; ++i) {
      HostEntryL6& e = hostBuf[i];
      if (e.status == HS_FREE) break;
      // Name-unknown entries hold no address and status 4 names are not canonical, so neither
      // answers an address.
      if (e.status == HS_NAME_UNKNOWN || e.status == 4) continue;
      // An address is compared, all 16 bytes, only with the slot of its own family.
      if (memcmp(mapped ? &e.addr4 : &e.addr6, addr, 16) != 0) continue;
      DPTRC(TrcFileDefault, 2, u"%s: found address %s in cache\n", who, text);
      if (e.expires >= now) {
        if (e.status == HS_ADDR_UNKNOWN)
          return Unknown(__LINE__, NIEHOST_UNKNOWN, text, u"%s: address cached as unknown", who);
        return Answer(who, e.name, buf, len);
      }
      DPTRC(TrcFileDefault, 2, u"%s: retrying to get hostname for '%s'\n", who, text);
      reuse = static_cast<int>(i);
      break;
    }
    if (reuse < 0 && mode == 1) return Unknown(__LINE__, NIEHOST_UNKNOWN, text, u"%s: address not cached", who);
  }
  ORV_UTF16 name[64];
  uint32_t start = Start();
  // The name comes back in a 64-unit buffer.
  NI_RC rc = NiPGetHostByAddr3(addr, 0, name, 64);
  SlowTrace(who, text, false, rc == 0, start);
  if (rc == 0) {
    DPTRC(TrcFileDefault, 2, u"%s: got address %s from operation system\n", who, text);
  } else {
    if (rc != NIEHOST_UNKNOWN)
      DPTRC_ERR(TrcFileDefault, u"%s: NiPGetHostByAddr3 failed (rc=%d)\n", who, rc);
    DPTRC(TrcFileDefault, 2, u"%s: address %s not found by operation system\n", who, text);
  }
  // Only a found name or a plain unknown is stored, and a found name only when it fits the table.
  bool cacheable = mode != 2 && hostIndexSize > 0 && (rc == 0 || rc == NIEHOST_UNKNOWN) &&
                   !(rc == 0 && strlenU16(name) >= NIHS_HOSTNAME_UNITS);
  if (cacheable) {
    Held h(&hostSection);
    HostEntryL6* e = HostTarget(reuse);
    // Fresh clears the other family's slot, so a later GetNodeAddr for this name sees an empty
    // slot and asks the system again.
    Fresh(e);
    (mapped ? e->addr4 : e->addr6) = *addr;
    if (rc == 0) {
      CopyName(e->name, name, NIHS_HOSTNAME_UNITS);
      e->status = HS_VALID;
      e->expires = Now() + hostValidTime;
    } else {
      e->status = HS_ADDR_UNKNOWN;
      e->expires = Now() + hostAddrRetry;
    }
    HostAdvance(reuse, who);
  }
  // Failures are returned as the system gave them, NIEHOST_UNKNOWN or another code.
  if (rc != 0) return rc;
  return Answer(who, name, buf, len);
}

// --- 5. the process's cache ---------------------------------------------------------------------

NiHSBase* gCache = nullptr;

// The cache, created on first use by a lookup; null with the trace written
// when that fails.
NiHSBase* CacheForLookup(const ORV_UTF16* who) {
  // A lookup before any init creates the default cache: impl 0 (NiHsL), 100 entries, host and
  // service valid times of 0 and so of 86400 seconds, and retry periods of 600 seconds.
  if (gCache) return gCache;
  NI_RC rc = NiIHSInit(0, 100, 0, 600, 600, 0, 600, 600);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiIHSInit failed (rc=%d)\n", who, rc);
    return nullptr;
  }
  // NiIHSInit has set gCache by the time it returns 0.
  return gCache;
}

// Getters only trace the missing cache; setters also set NIECALL for the caller.
NiHSBase* CacheOrCall(const ORV_UTF16* who, bool getter) {
  if (gCache) return gCache;
  if (!getter) NI_ERRSET(NIECALL, nullptr, u"%s: not initialized", who);
  DPTRC_ERR(TrcFileDefault, u"%s: not initialized\n", who);
  return nullptr;
}

// SiInit failures are converted to an NI code through NI_SIERR.
NI_RC StartSi(const ORV_UTF16* who) {
  int32_t err = 0;
  SI_RC si = SiInit(&err);
  if (si == SI_OK) return 0;
  return NI_SIERR(si, SI_OP_INIT, nullptr, nullptr, err, nullptr, nullptr, nullptr, who, 1);
}

}  // namespace

NiHSBase* NiIHSCache(void) { return gCache; }

// impl 0 or 1 makes NiHsL and 3 makes NiHsL6; anything else fails with NIEINTERN. The int periods
// are cast to uint32_t, so a negative value becomes a very large period.
NI_RC NiIHSInit(int impl, int indexSize, int s1, int s2, int s3, int s4, int s5, int s6) {
  static const ORV_UTF16 kWho[] = u"NiIHSInit";
  if (gCache) return NI_ERRSET(NIECALL, nullptr, u"%s: already initialized", kWho);
  NiHSBase* cache = nullptr;
  if (impl == 0 || impl == 1) {
    cache = new (std::nothrow) NiHsL;
  } else if (impl == 3) {
    cache = new (std::nothrow) NiHsL6;
  } else {
    NI_ERRSET(NIEINTERN, nullptr, u"%s: invalid implementation (%d)", kWho, impl);
    DPTRC_ERR(TrcFileDefault, u"%s: invalid implementation (%d)\n", kWho, impl);
    return NIEINTERN;
  }
  if (!cache) {
    NI_ERRSET(NIEINTERN, nullptr, u"%s: malloc failed for %d implementation", kWho, impl);
    DPTRC_SYSERR(TrcFileDefault, u"%s: malloc failed for %d implementation\n", kWho, impl);
    return NIEINTERN;
  }
  gCache = cache;
  const uint32_t periods[6] = {static_cast<uint32_t>(s1), static_cast<uint32_t>(s2),
                               static_cast<uint32_t>(s3), static_cast<uint32_t>(s4),
                               static_cast<uint32_t>(s5), static_cast<uint32_t>(s6)};
  NI_RC rc = cache->Init(static_cast<uint32_t>(indexSize), periods);
  if (rc == 0) rc = StartSi(kWho);
  // A failed Init or SiInit deletes the cache and leaves the process with none, so NiIHSInit may
  // be called again.
  if (rc != 0) {
    delete cache;
    gCache = nullptr;
  }
  return rc;
}

// Installs a cache made by the caller without calling its Init. NiIHSExit later deletes whatever
// gCache holds, so a cache given here is deleted there.
NI_RC NiIHSInit2(NiHSBase* cache) {
  static const ORV_UTF16 kWho[] = u"NiIHSInit2";
  if (gCache) return NI_ERRSET(NIECALL, nullptr, u"%s: already initialized", kWho);
  gCache = cache;
  NI_RC rc = StartSi(kWho);
  if (rc != 0) gCache = nullptr;
  return rc;
}

NI_RC NiIHSExit(void) {
  delete gCache;
  gCache = nullptr;
  return 0;
}

NI_RC NiIGetNodeAddr(const ORV_UTF16* host, uint8_t family, NI_NODEADDR* out, int mode) {
  static const ORV_UTF16 kWho[] = u"NiIGetNodeAddr";
  *out = ni::kMappedAny;
  ORV_UTF16 text[NI_NODEADDR_STR_LEN];
  if (!host) {
    // With no host, the loopback address is answered. The family is honoured by swapping in the
    // mapped IPv4 loopback or ::1 when the default loopback is of the other family.
    NiGetLoopbackAddr(out);
    NiAddrToStr(out, text, NI_NODEADDR_STR_LEN, 0);
    if (family == NI_PROTO_FAM_IPv4 && !NiIsMapped(out)) {
      DPTRC_WARN(TrcFileDefault, u"%s: default loopback address is IPv6 (%s)\n", kWho, text);
      *out = ni::kMappedLoop;
    } else if (family == NI_PROTO_FAM_IPv6 && NiIsMapped(out)) {
      DPTRC_WARN(TrcFileDefault, u"%s: default loopback address is IPv4 (%s)\n", kWho, text);
      *out = NI_NODEADDR{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    }
    NiAddrToStr(out, text, NI_NODEADDR_STR_LEN, 0);
    DPTRC(TrcFileDefault, 2, u"%s: hostname 'NULL' = addr %s\n", kWho, text);
    return 0;
  }
  // Text that starts with a digit or contains ':' is first tried as an address. If it does not
  // parse, the error is cleared and the text is looked up as a name.
  if ((host[0] >= u'0' && host[0] <= u'9') || Has(host, u':')) {
    NI_NODEADDR parsed;
    if (NiStrToAddr(&parsed, host) == 0) {
      bool mapped = NiIsMapped(&parsed);
      if (family == NI_PROTO_FAM_IPv4 && !mapped) {
        NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: invalid IPv4 address passed (%s)", kWho, host);
        DPTRC_ERR(TrcFileDefault, u"%s: invalid IPv4 address passed (%s)\n", kWho, host);
        return NIEINVAL;
      }
      if (family == NI_PROTO_FAM_IPv6 && mapped) {
        NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: invalid IPv6 address passed (%s)", kWho, host);
        DPTRC_ERR(TrcFileDefault, u"%s: invalid IPv6 address passed (%s)\n", kWho, host);
        return NIEINVAL;
      }
      *out = parsed;
      return 0;
    }
    ErrClear();
  }
  NiHSBase* cache = CacheForLookup(kWho);
  if (!cache) return NIEINTERN;
  // Only the IPv4 family makes the cache answer IPv4 alone; any other family lets NiHsL6 answer
  // its IPv6 slot.
  NI_RC rc = cache->GetNodeAddr(host, out, mode, family == NI_PROTO_FAM_IPv4);
  if (rc != 0) return rc;
  // A mapped answer to an IPv6 request, including the IPv4 copy NiHsL6 keeps in its IPv6 slot, is
  // reported unknown.
  if (family == NI_PROTO_FAM_IPv6 && NiIsMapped(out))
    return Unknown(__LINE__, NIEHOST_UNKNOWN, host, u"%s: only IPv4 addresses available", kWho);
  if (TrcLevel >= 2) {
    NiAddrToStr(out, text, NI_NODEADDR_STR_LEN, 0);
    DPTRC(TrcFileDefault, 2, u"%s: hostname '%s' = addr %s\n", kWho, host, text);
  }
  return 0;
}

NI_RC NiIGetHostName(const NI_NODEADDR* addr, ORV_UTF16* buf, int len, uint8_t fq, int mode) {
  static const ORV_UTF16 kWho[] = u"NiIGetHostName";
  // buf is emptied first, so a failure before any answer leaves an empty string whenever len
  // allows it.
  if (len > 0) buf[0] = 0;
  const ORV_UTF16* fqText = fq ? u" (fq)" : u"";
  // A null or any address is answered without lookup: "localhost" for null, else the address as
  // text.
  if (!addr || NiIsAnyAddr(addr)) {
    ORV_UTF16 text[NI_NODEADDR_STR_LEN];
    if (addr) NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
    else strcpyU16(text, u"localhost");
    int n = static_cast<int>(strlenU16(text));
    if (len <= n) {
      NI_ERRSET(NIETOO_SMALL, NI_TXT_CALLER, u"%s: buffer too small (%d<%d)", kWho, len, n);
      DPTRC_ERR(TrcFileDefault, u"%s: buffer too small for '%s' (%d<%d)\n", kWho, text, len, n);
      return NIETOO_SMALL;
    }
    memcpyU16(buf, text, static_cast<size_t>(n) + 1);
    if (addr) DPTRC(TrcFileDefault, 2, u"%s: addr %s = hostname '%s'%s\n", kWho, text, buf, fqText);
    else DPTRC(TrcFileDefault, 2, u"%s: addr NULL = hostname '%s'%s\n", kWho, buf, fqText);
    return 0;
  }
  NiHSBase* cache = CacheForLookup(kWho);
  if (!cache) return NIEINTERN;
  // A negative len is passed as 0, which the cache answers with NIETOO_SMALL when a name is found.
  NI_RC rc = cache->GetHostName(addr, buf, static_cast<uint32_t>(len < 0 ? 0 : len), fq, mode);
  ORV_UTF16 text[NI_NODEADDR_STR_LEN];
  NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
  if (rc != 0) {
    // On failure buf holds the address as text, cut to len, while the failure code is returned.
    if (len > 0) snprintfU16Prnt(buf, static_cast<size_t>(len), u"%s", text);
    return rc;
  }
  DPTRC(TrcFileDefault, 2, u"%s: addr %s = hostname '%s'%s\n", kWho, text, buf, fqText);
  return 0;
}

NI_RC NiIGetServNo(const ORV_UTF16* serv, uint16_t* port, int mode) {
  static const ORV_UTF16 kWho[] = u"NiIGetServNo";
  *port = 0;
  // Text of digits alone with a value below 65536 is the port itself, returned in network order,
  // e.g. "8080" as htons(8080). "70000" stops the loop at 70000 and "80a" stops at 'a'; both go on
  // to a lookup as names.
  if (serv[0] >= u'0' && serv[0] <= u'9') {
    uint32_t v = 0;
    const ORV_UTF16* p = serv;
    for (; *p >= u'0' && *p <= u'9' && v < 65536; ++p) v = v * 10 + (*p - u'0');
    if (*p == 0 && v < 65536) {
      *port = htons(static_cast<uint16_t>(v));
      if (TrcLevel >= 2) {
        ORV_UTF16 text[NI_SERVNO_STR_L_LEN];
        NiSrvToStrL2(*port, text, NI_SERVNO_STR_L_LEN);
        DPTRC(TrcFileDefault, 2, u"%s: servicename '%s' = port %s\n", kWho, serv, text);
      }
      return 0;
    }
  }
  NiHSBase* cache = CacheForLookup(kWho);
  if (!cache) return NIEINTERN;
  NI_RC rc = cache->GetServNo(serv, port, mode);
  if (rc == 0 && TrcLevel >= 2) {
    ORV_UTF16 text[NI_SERVNO_STR_L_LEN];
    NiSrvToStrL2(*port, text, NI_SERVNO_STR_L_LEN);
    DPTRC(TrcFileDefault, 2, u"%s: servicename '%s' = port %s\n", kWho, serv, text);
  }
  return rc;
}

NI_RC NiIGetServName(uint16_t port, ORV_UTF16* buf, int len, int mode) {
  static const ORV_UTF16 kWho[] = u"NiIGetServName";
  if (len > 0) buf[0] = 0;
  NiHSBase* cache = CacheForLookup(kWho);
  if (!cache) return NIEINTERN;
  // As in NiIGetHostName, a negative len is passed as 0.
  NI_RC rc = cache->GetServName(port, buf, static_cast<uint32_t>(len < 0 ? 0 : len), mode);
  ORV_UTF16 text[NI_SERVNO_STR_LEN];
  NiSrvToStr2(port, text, NI_SERVNO_STR_LEN);
  if (rc != 0) {
    // On failure buf holds the port as text, cut to len.
    if (len > 0) snprintfU16Prnt(buf, static_cast<size_t>(len), u"%s", text);
    return rc;
  }
  DPTRC(TrcFileDefault, 2, u"%s: port %s = servicename '%s'\n", kWho, text, buf);
  return 0;
}

// The setters below fail with NIECALL when no cache exists; the getters then answer 0 or null.
NI_RC NiISetIndexSize(uint32_t size) {
  NiHSBase* c = CacheOrCall(u"NiISetIndexSize", false);
  return c ? c->SetIndexSize(size) : NIECALL;
}
uint32_t NiIGetIndexSize(void) {
  NiHSBase* c = CacheOrCall(u"NiIGetIndexSize", true);
  return c ? c->GetIndexSize() : 0;
}
NI_RC NiISetRetryTimeout(uint32_t seconds) {
  NiHSBase* c = CacheOrCall(u"NiISetRetryTimeout", false);
  return c ? c->SetRetryTimeout(seconds) : NIECALL;
}
uint32_t NiIGetRetryTimeout(void) {
  NiHSBase* c = CacheOrCall(u"NiIGetRetryTimeout", true);
  return c ? c->GetRetryTimeout() : 0;
}
NI_RC NiISetDNSTraceLimit(uint32_t ms) {
  NiHSBase* c = CacheOrCall(u"NiISetDNSTraceLimit", false);
  return c ? c->SetDNSTraceLimit(ms) : NIECALL;
}
uint32_t NiIGetDNSTraceLimit(void) {
  NiHSBase* c = CacheOrCall(u"NiIGetDNSTraceLimit", true);
  return c ? c->GetDNSTraceLimit() : 0;
}
NI_RC NiISetDNSTimeFunc(NiDnsTimeFunc fn) {
  NiHSBase* c = CacheOrCall(u"NiISetDNSTimeFunc", false);
  return c ? c->SetDNSTimeFunc(fn) : NIECALL;
}
NiDnsTimeFunc NiIGetDNSTimeFunc(void) {
  NiHSBase* c = CacheOrCall(u"NiIGetDNSTimeFunc", true);
  return c ? c->GetDNSTimeFunc() : nullptr;
}
NI_RC NiIFlush(void) {
  NiHSBase* c = CacheOrCall(u"NiIFlush", false);
  return c ? c->Flush() : NIECALL;
}

NI_RC NiHSBufLock(void) {
  NiHSBase* c = CacheOrCall(u"NiHSBufLock", false);
  return c ? c->Lock() : NIECALL;
}
NI_RC NiHSBufUnlock(void) {
  NiHSBase* c = CacheOrCall(u"NiHSBufUnlock", false);
  return c ? c->Unlock() : NIECALL;
}

static NI_RC LineArgs(const ORV_UTF16* who, const ORV_UTF16* buffer, const uint8_t* pDone) {
  if (!buffer) return NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (pBuffer == NULL)", who);
  if (!pDone) return NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (pDone == NULL)", who);
  return 0;
}

// Writes one host line per call. Calls are bracketed by NiHSBufLock and NiHSBufUnlock, which hold
// the sections and start the cursor at entry 0.
NI_RC NiHSBufGetHost(ORV_UTF16* buffer, int len, uint8_t* pDone) {
  static const ORV_UTF16 kWho[] = u"NiHSBufGetHost";
  NI_RC rc = LineArgs(kWho, buffer, pDone);
  if (rc != 0) return rc;
  NiHSBase* c = CacheOrCall(kWho, false);
  return c ? c->DumpHostLine(buffer, len, pDone) : NIECALL;
}

NI_RC NiHSBufGetServ(ORV_UTF16* buffer, int len, uint8_t* pDone) {
  static const ORV_UTF16 kWho[] = u"NiHSBufGetServ";
  NI_RC rc = LineArgs(kWho, buffer, pDone);
  if (rc != 0) return rc;
  NiHSBase* c = CacheOrCall(kWho, false);
  return c ? c->DumpServLine(buffer, len, pDone) : NIECALL;
}

// --- 6. dumps as text ---------------------------------------------------------------------------

namespace {

// Appends whole pieces to the caller's buffer; false once one does not fit
// (the output stops before it).
struct Out {
  // room counts units with the terminator, so used + n must stay below it. With room 100 and used
  // 90, a 10-unit piece does not fit.
  ORV_UTF16* buf;
  int room;  // units, terminator included
  int used = 0;
  bool Add(const ORV_UTF16* fmt, ...) {
    ORV_UTF16 piece[kDumpLine + 128];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintfU16(piece, kDumpLine + 128, fmt, args);
    va_end(args);
    if (n < 0 || used + n >= room) return false;
    // The piece is copied with its terminator, so the buffer is terminated after every whole
    // piece.
    memcpyU16(buf + used, piece, static_cast<size_t>(n) + 1);
    used += n;
    return true;
  }
};

// Splits a dump line at its TAB characters (in place) into at most n fields.
int Split(ORV_UTF16* line, ORV_UTF16** fields, int n) {
  // Only the first n - 1 tabs split; any further tabs stay in the last field. A line with fewer
  // fields than its caller expects is skipped there.
  int k = 0;
  fields[k++] = line;
  for (ORV_UTF16* p = line; *p && k < n; ++p)
    if (*p == u'\t') {
      *p = 0;
      fields[k++] = p + 1;
    }
  return k;
}

constexpr ORV_UTF16 kHead4[] =
    u"---------------------------------------------\n#   status  t address IPv4    hostname\n"
    u"---------------------------------------------\n";
constexpr ORV_UTF16 kHead6[] =
    u"----------------------------------------------------------------------\n"
    u"#   status  t address IPv4    address IPv6             hostname\n"
    u"----------------------------------------------------------------------\n";
constexpr ORV_UTF16 kHeadServ[] =
    u"---------------------------------------\n#   status  port        service\n"
    u"---------------------------------------\n";

}  // namespace

// *pBufferLen gives the room in units and receives the units written. *pDone is 1 only when both
// tables fit; otherwise the text ends after the last whole line with *pDone 0. A new call starts
// over, since Lock sets both cursors back to 0.
NI_RC NiHBufPrintBuf(ORV_UTF16* buffer, int* pBufferLen, uint8_t* pDone) {
  static const ORV_UTF16 kWho[] = u"NiHBufPrintBuf";
  if (!buffer) return NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (pBuffer == NULL)", kWho);
  if (!pBufferLen) return NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (pBufferLen == NULL)", kWho);
  if (!pDone) return NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (pDone == NULL)", kWho);
  if (*pBufferLen < 0) return NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (*pBufferLen < 0)", kWho);
  NiHSBase* c = CacheOrCall(kWho, false);
  if (!c) return NIECALL;
  *pDone = 0;
  Out out{buffer, *pBufferLen};
  // With a room of 0, buffer is not touched and the first Add fails.
  if (out.room > 0) buffer[0] = 0;
  c->Lock();
  ORV_UTF16 line[kDumpLine];
  bool first = true, full = false;
  for (;;) {
    uint8_t done = 0;
    NI_RC rc = c->DumpHostLine(line, kDumpLine, &done);
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: dumpHostLine failed (rc=%d; %d)\n", kWho, rc, kDumpLine);
      c->Unlock();
      return rc;
    }
    if (done) break;
    ORV_UTF16* f[6] = {};
    if (Split(line, f, 6) < 6) continue;
    // The first line's IPv6 field decides the layout: "~" (NiHsL) selects the table without an
    // IPv6 column. No host lines means no host header.
    bool v4 = Eq(f[4], u"~");
    if (first && !out.Add(u"%s", v4 ? kHead4 : kHead6)) { full = true; break; }
    first = false;
    // Each field is cut and padded to its column, e.g. index "12" as "12  " and the state to 7
    // units.
    bool ok = v4 ? out.Add(u"%-4.4s%-7.7s %-1.1s %-15.15s %s", f[0], f[1], f[2], f[3], f[5])
                 : out.Add(u"%-4.4s%-7.7s %-1.1s %-15.15s %-24s %s", f[0], f[1], f[2], f[3], f[4], f[5]);
    if (!ok) { full = true; break; }
  }
  // The service header is written even when the host table is empty.
  if (!full && !out.Add(u"\n%s", kHeadServ)) full = true;
  while (!full) {
    uint8_t done = 0;
    NI_RC rc = c->DumpServLine(line, kDumpLine, &done);
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: dumpServLine failed (rc=%d; %d)\n", kWho, rc, kDumpLine);
      c->Unlock();
      return rc;
    }
    if (done) break;
    ORV_UTF16* f[4] = {};
    if (Split(line, f, 4) < 4) continue;
    if (!out.Add(u"%-4.4s%-7.7s %-11.11s %s", f[0], f[1], f[2], f[3])) full = true;
  }
  c->Unlock();
  *pBufferLen = out.used;
  if (!full) *pDone = 1;
  return 0;
}

// *ppData must be null on entry. On success it receives memory from malloc that the caller frees;
// *pDataLen counts units with the terminator.
NI_RC NiHSBufGetAll(ORV_UTF16** ppData, int* pDataLen) {
  static const ORV_UTF16 kWho[] = u"NiHSBufGetAll";
  if (!ppData) return NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (ppData == NULL)", kWho);
  if (*ppData) return NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (*ppData != NULL)", kWho);
  if (!pDataLen) return NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (pDataLen == NULL)", kWho);
  *pDataLen = 0;
  NiHSBase* c = CacheOrCall(kWho, false);
  if (!c) return NIECALL;
  // Room is 187 units per entry plus 25; 100 entries give 18725 units. With 0 entries, 25 units
  // take the two "*" lines and the pid.
  int units = static_cast<int>(c->GetIndexSize()) * 187 + 25;
  ORV_UTF16* text = static_cast<ORV_UTF16*>(malloc(sizeof(ORV_UTF16) * static_cast<size_t>(units)));
  if (!text) {
    NI_ERRSET(NIEINTERN, nullptr, u"%s: malloc failed for %d bytes", kWho, units * 2);
    DPTRC_SYSERR(TrcFileDefault, u"%s: malloc failed for %d bytes (%d)\n", kWho, units * 2, units);
    return NIEINTERN;
  }
  int used = 0;
  NI_RC rc = 0;
  c->Lock();
  for (int table = 0; table < 2 && rc == 0; ++table) {
    for (;;) {
      uint8_t done = 0;
      // Each line is written straight into text at used. A line that does not fit fails the whole
      // call, and the memory is freed below.
      rc = table == 0 ? c->DumpHostLine(text + used, units - used, &done)
                      : c->DumpServLine(text + used, units - used, &done);
      if (rc != 0) {
        DPTRC_ERR(TrcFileDefault,
                  table == 0 ? u"%s: dumpHostLine failed (rc=%d; %d)\n"
                             : u"%s: dumpServLine failed (rc=%d; %d)\n",
                  kWho, rc, units - used);
        break;
      }
      if (done) break;
      // Moves past the line just written, terminator excluded, so the next line overwrites that
      // terminator.
      used += static_cast<int>(strlenU16(text + used));
    }
    if (rc == 0 && table == 0) {
      // A "*" line separates the host lines from the service lines; a negative result is reported
      // as NIETOO_SMALL.
      int n = snprintfU16(text + used, static_cast<size_t>(units - used), u"*\n");
      if (n < 0) {
        rc = NI_ERRSET(NIETOO_SMALL, NI_TXT_CALLER, u"%s: buffer too small", kWho);
        DPTRC_ERR(TrcFileDefault, u"%s: sprintf failed (%d;%d)\n", kWho, n, units - used);
      } else {
        used += n;
      }
    }
  }
  c->Unlock();
  int pid = 0;
  if (rc == 0) {
    rc = NiPGetPid(&pid);
    if (rc != 0) DPTRC_ERR(TrcFileDefault, u"%s: NiPGetPid failed (rc=%d)\n", kWho, rc);
  }
  if (rc == 0) {
    // The text ends with another "*" line and the process id on its own line.
    int n = snprintfU16(text + used, static_cast<size_t>(units - used), u"*\n%d\n", pid);
    if (n < 0) {
      rc = NI_ERRSET(NIETOO_SMALL, NI_TXT_CALLER, u"%s: buffer too small", kWho);
      DPTRC_ERR(TrcFileDefault, u"%s: sprintf failed (%d;%d)\n", kWho, n, units - used);
    } else {
      used += n;
    }
  }
  if (rc != 0) {
    free(text);
    return rc;
  }
  *ppData = text;
  *pDataLen = used + 1;
  return 0;
}

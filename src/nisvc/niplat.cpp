// Name resolution over the platform and the local address list. Each lookup
// maps the platform's answer to an NI code and a standard text, so callers see
// NIEHOST_UNKNOWN, NIESERV_UNKNOWN, NIETOO_SMALL or NIEINTERN and nothing of
// the platform. Whether a failed lookup records the system error follows the
// NI trace mask: bit 0 lookups by host name, 10 by address, 20 service by
// name, 30 service by port.
//
// The local addresses are the interface addresses the platform reports (on
// this platform the host name's own entry names only one of them).
#include "nisvc/niplat.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ni/nilayer.h"
#include "os/ntaddr.h"
#include "os/ntbind.h"
#include "os/osseam.h"
#include "text/u16utf.h"
#include "text/u16wrap.h"

namespace {

// Wraps the platform's host and service lookups, getaddrinfo/getnameinfo and the interface list
// behind NI return codes, and keeps one process-wide cache of the local host name and addresses in
// gList. Lookups that take a caller buffer report NIETOO_SMALL on the platform's range error
// without recording anything, while other failures go through LookupError or NiPAddrInfoError.
// NiILHInit fills gList once from NiPMyHostName and NiPGetNodeAddrList. NiIGetLocalName and
// NiILocalCheck call it on first use while gList.addrs is null, and NiILHExit frees the lists so a
// later call fills them again. Addresses are 16-byte NI_NODEADDR values, with IPv4 written into
// bytes 12 to 15 of a copy of ni::kMappedAny.
constexpr int kSwHostName = 0, kSwHostAddr = 10, kSwServName = 20, kSwServPort = 30;
// Size in UTF-16 units of gList.name, also passed to NiPMyHostName as the buffer size.
constexpr int kHostNameUnits = 64;

// Shifts the NI trace mask right by the bit and tests the low bit: with kSwHostAddr (10), a mask
// of 0x400 turns on system errors for address lookups only.
bool SwitchOn(int bit) { return (NiITraceMask() >> bit) & 1u; }

// The error information of a failed lookup: the code's text filled with the
// name, the detail, and the system call with its code when the switch is on
// (host not found and no data count as no system error).
NI_RC LookupError(int line, NI_RC rc, const ORV_UTF16* textFmt, const ORV_UTF16* name,
                  const ORV_UTF16* call, int err, int sw, const ORV_UTF16* fmt, ...) {
  // The filled text is cut at 160 units and the detail at ERR_MAX_AREA by the size arguments
  // below.
  ORV_UTF16 text[160], detail[ERR_MAX_AREA];
  snprintfU16Prnt(text, 160, textFmt, name ? name : u"");
  va_list args;
  va_start(args, fmt);
  vsnprintfU16(detail, ERR_MAX_AREA, fmt, args);
  va_end(args);
  // Once err is zeroed, an enabled switch still records the call name, but with error 0.
  if (err == 11001 || err == 11004) err = 0;
  bool sys = SwitchOn(sw) && call;
  ErrISetSys(NI_COMPONENT, NI_VERSION, NI_MODULE, line, 0, text, rc, detail, sys ? call : nullptr,
             sys ? err : 0, u"", u"", u"", u"");
  return rc;
}

// Widens a port for the texts of the service lookups.
void PortText(uint16_t port, ORV_UTF16* out) {
  // ntohs turns the network-order port into host order for printing; 8 units hold 65535 plus the
  // terminator.
  snprintfU16Prnt(out, 8, u"%u", static_cast<unsigned>(ntohs(port)));
}

// The process-wide list of local addresses.
struct LocalList {
  NI_NODEADDR* addrs = nullptr;
  // One byte per entry of addrs. NiPGetNodeAddrList sets each stored entry to 1, and NiILocalCheck
  // treats 0 as down.
  uint8_t* states = nullptr;
  // Number of valid entries in addrs, clamped to room by NiILHInit.
  int count = 0;
  int room = 0;
  ORV_UTF16 name[kHostNameUnits] = {};
  // Length of name in units without the terminator, read by NiIGetLocalName.
  int nameLen = 0;
};
LocalList gList;

// UTF-8 into size units, cut to fit and always terminated.
void Widen(const char* in, ORV_UTF16* out, int size) {
  // A failed conversion leaves an empty string, and a result of size or more has its last unit
  // overwritten, so with size 256 at most 255 units remain.
  size_t r = Utf8ToUtf16(out, in, static_cast<size_t>(size));
  if (r == U16_CONV_FAIL) out[0] = 0;
  else if (r >= static_cast<size_t>(size)) out[size - 1] = 0;
}

// Matches only addresses whose first 64 bits are fe80:0:0:0.
bool IsLinkLocal(const uint8_t* a) {
  return a[0] == 0xFE && a[1] == 0x80 && a[2] == 0 && a[3] == 0 && a[4] == 0 && a[5] == 0 &&
         a[6] == 0 && a[7] == 0;
}

}  // namespace

// --- host, service and local names ---------------------------------------------------------

NI_RC NiPMyHostName(ORV_UTF16* buf, int size) {
  static const ORV_UTF16 kWho[] = u"NiPMyHostName";
  if (gethostnameU16(buf, size) != 0) {
    // errno is read before the trace and error calls so the recorded code is the one from
    // gethostnameU16.
    int err = errno;
    ErrISetSys(NI_COMPONENT, NI_VERSION, NI_MODULE, __LINE__, 0, NI_TXT_INTERN, NIEINTERN, kWho,
               u"gethostname", err, u"", u"", u"", u"");
    DPTRC_SYSERR(TrcFileDefault, u"%s: gethostnameU failed\n", kWho);
    return NIEINTERN;
  }
  return 0;
}

// Always returns 0.
NI_RC NiPGetPid(int* pid) {
  *pid = static_cast<int>(getpid());
  return 0;
}

NI_RC NiPGetHostByName2(const ORV_UTF16* name, hostentU16* he, char* buf, int size) {
  static const ORV_UTF16 kWho[] = u"NiPGetHostByName2";
  int err = 0;
  if (gethostbyname_rU16(name, he, buf, size, &err)) return 0;
  // The caller's buffer was too small; no error is recorded, so the caller may call again with a
  // larger buffer.
  if (err == U16_NETDB_ERANGE) return NIETOO_SMALL;
  return LookupError(__LINE__, NIEHOST_UNKNOWN, u"hostname '%s' unknown", name, u"gethostbyname_r",
                     err, kSwHostName, u"%s: hostname '%s' not found", kWho, name);
}

NI_RC NiPGetHostByName(const ORV_UTF16* name, hostentU16** out) {
  static const ORV_UTF16 kWho[] = u"NiPGetHostByName";
  hostentU16* he = gethostbynameU16(name);
  if (he) {
    *out = he;
    return 0;
  }
  // HOST_NOT_FOUND is passed as 11001 so LookupError drops it as a system error; other h_errno
  // values pass unchanged.
  return LookupError(__LINE__, NIEHOST_UNKNOWN, u"hostname '%s' unknown", name, u"gethostbyname",
                     h_errno == HOST_NOT_FOUND ? 11001 : h_errno, kSwHostName,
                     u"%s: hostname '%s' not found", kWho, name);
}

NI_RC NiPGetHostByAddr2(const NI_NODEADDR* addr, hostentU16* he, char* buf, int size) {
  static const ORV_UTF16 kWho[] = u"NiPGetHostByAddr2";
  int err = 0;
  // Only bytes 12 to 15 of the address go to the lookup, as an AF_INET address of length 4.
  if (gethostbyaddr_rU16(reinterpret_cast<const char*>(addr->addr + 12), 4, AF_INET, he, buf, size,
                         &err))
    return 0;
  if (err == U16_NETDB_ERANGE) return NIETOO_SMALL;
  ORV_UTF16 text[NI_NODEADDR_STR_LEN];
  // The address text stands in for the name in both the error text and the detail.
  NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
  return LookupError(__LINE__, NIEHOST_UNKNOWN, u"hostname '%s' unknown", text, u"gethostbyaddr_r",
                     err, kSwHostAddr, u"%s: address %s not found", kWho, text);
}

NI_RC NiPGetHostByAddr(const NI_NODEADDR* addr, hostentU16** out) {
  static const ORV_UTF16 kWho[] = u"NiPGetHostByAddr";
  hostentU16* he = gethostbyaddrU16(reinterpret_cast<const char*>(addr->addr + 12), 4, AF_INET);
  if (he) {
    *out = he;
    return 0;
  }
  ORV_UTF16 text[NI_NODEADDR_STR_LEN];
  NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
  return LookupError(__LINE__, NIEHOST_UNKNOWN, u"hostname '%s' unknown", text, u"gethostbyaddr",
                     h_errno == HOST_NOT_FOUND ? 11001 : h_errno, kSwHostAddr,
                     u"%s: address %s not found", kWho, text);
}

NI_RC NiPGetServByName2(const ORV_UTF16* name, serventU16* se, char* buf, int size) {
  static const ORV_UTF16 kWho[] = u"NiPGetServByName2";
  int err = 0;
  // The protocol is always "tcp".
  if (getservbyname_rU16(name, u"tcp", se, buf, size, &err)) return 0;
  if (err == U16_NETDB_ERANGE) return NIETOO_SMALL;
  return LookupError(__LINE__, NIESERV_UNKNOWN, u"service '%s' unknown", name, u"getservbyname_r",
                     err, kSwServName, u"%s: service '%s' not found", kWho, name);
}

NI_RC NiPGetServByName(const ORV_UTF16* name, serventU16** out) {
  static const ORV_UTF16 kWho[] = u"NiPGetServByName";
  serventU16* se = getservbynameU16(name, u"tcp");
  if (se) {
    *out = se;
    return 0;
  }
  // Error 0 is passed, so at most the call name is recorded when the switch is on.
  return LookupError(__LINE__, NIESERV_UNKNOWN, u"service '%s' unknown", name, u"getservbyname", 0,
                     kSwServName, u"%s: service '%s' not found", kWho, name);
}

NI_RC NiPGetServByPort2(uint16_t port, serventU16* se, char* buf, int size) {
  static const ORV_UTF16 kWho[] = u"NiPGetServByPort2";
  int err = 0;
  // The port goes to the lookup as the caller gave it, only cast to int16_t; PortText applies
  // ntohs for the text alone.
  if (getservbyport_rU16(static_cast<int16_t>(port), u"tcp", se, buf, size, &err)) return 0;
  if (err == U16_NETDB_ERANGE) return NIETOO_SMALL;
  ORV_UTF16 text[8];
  PortText(port, text);
  return LookupError(__LINE__, NIESERV_UNKNOWN, u"service '%s' unknown", text, u"getservbyport_r",
                     err, kSwServPort, u"%s: port %s not found", kWho, text);
}

NI_RC NiPGetServByPort(uint16_t port, serventU16** out) {
  static const ORV_UTF16 kWho[] = u"NiPGetServByPort";
  serventU16* se = getservbyportU16(static_cast<int16_t>(port), u"tcp");
  if (se) {
    *out = se;
    return 0;
  }
  ORV_UTF16 text[8];
  PortText(port, text);
  return LookupError(__LINE__, NIESERV_UNKNOWN, u"service '%s' unknown", text, u"getservbyport", 0,
                     kSwServPort, u"%s: port %s not found", kWho, text);
}

// --- address information ----------------------------------------------------------------------

NI_RC NiPAddrInfoError(const ORV_UTF16* who, const ORV_UTF16* name, const ORV_UTF16* call, int error,
                       int sw) {
  // Error 0, 11001 and 11004 become NIEHOST_UNKNOWN; any other value becomes NIEINTERN with the
  // internal-error text. NiPGetHostByName3 passes 11001 for a name it cannot convert, so that name
  // is reported as unknown.
  if (error == 0 || error == 11001 || error == 11004)
    return LookupError(__LINE__, NIEHOST_UNKNOWN, u"hostname '%s' unknown", name, call, error, sw,
                       u"%s: '%s' not found", who, name);
  return LookupError(__LINE__, NIEINTERN, NI_TXT_INTERN, name, call, error, sw,
                     u"%s: '%s' not found", who, name);
}

void NiPDumpAddrInfo(const struct addrinfo* list, const ORV_UTF16* name, int level) {
  // Nothing is traced below the given level. The lock is taken before the header line and released
  // once after the whole loop.
  if (TrcLevel < level) return;
  DpTrcLock();
  DpTrc(TrcFileDefault, u"\naddrinfo of '%s':\n", name);
  int i = 0;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next, ++i) {
    // IPv4 fills only bytes 12 to 15 of the kMappedAny copy, while IPv6 overwrites all 16 bytes.
    NI_NODEADDR a = ni::kMappedAny;
    ORV_UTF16 text[NI_NODEADDR_STR_LEN + 32];
    if (ai->ai_family == AF_INET) {
      memcpy(a.addr + 12, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      NiAddrToStr(&a, text, NI_NODEADDR_STR_LEN, 0);
    } else if (ai->ai_family == AF_INET6) {
      memcpy(a.addr, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      NiAddrToStr(&a, text, NI_NODEADDR_STR_LEN, 0);
    } else {
      // text is 32 units larger than NI_NODEADDR_STR_LEN so this message fits; NiAddrToStr is
      // given only NI_NODEADDR_STR_LEN.
      snprintfU16Prnt(text, NI_NODEADDR_STR_LEN + 32, u"<unknown family %d>", ai->ai_family);
    }
    DpTrcCont(TrcFileDefault, u"%d: %s ", i, text);
    if (ai->ai_canonname) {
      ORV_UTF16 canon[256];
      Widen(ai->ai_canonname, canon, 256);
      DpTrcCont(TrcFileDefault, u"'%s' ", canon);
    }
    switch (ai->ai_socktype) {
      case SOCK_STREAM: DpTrcCont(TrcFileDefault, u"STREAM "); break;
      case SOCK_DGRAM: DpTrcCont(TrcFileDefault, u"DGRAM "); break;
      case SOCK_RAW: DpTrcCont(TrcFileDefault, u"RAW "); break;
      default: DpTrcCont(TrcFileDefault, u"<unknown socket type %d> ", ai->ai_socktype);
    }
    // Raw numbers in order flags, family, socket type, protocol and address length; on Linux a TCP
    // IPv4 entry prints as (0-2-1-6-16).
    DpTrcCont(TrcFileDefault, u"(%d-%d-%d-%d-%d)\n", ai->ai_flags, ai->ai_family, ai->ai_socktype,
              ai->ai_protocol, static_cast<int>(ai->ai_addrlen));
  }
  DpTrcUnlock();
}

NI_RC NiPGetHostByName3(const ORV_UTF16* name, uint8_t ipv4Only, uint8_t numeric,
                        NI_NODEADDR* addrs, int* count, ORV_UTF16* canon, int canonSize) {
  static const ORV_UTF16 kWho[] = u"NiPGetHostByName3";
  // The whole name or nothing: a name cut to fit could name another host.
  char name8[NI_MAXHOST];
  size_t n = Utf16ToUtf8(name8, name, sizeof name8);
  // n at or above the buffer size means no room was left for the terminator; the call fails before
  // getaddrinfo runs.
  if (n == U16_CONV_FAIL || n >= sizeof name8)
    return NiPAddrInfoError(kWho, name, u"getaddrinfo", 11001, kSwHostName);
  addrinfo hints = {};
  // Only the value 1 restricts the lookup to IPv4 (the same holds for numeric below); 2 or any
  // other value gives AF_UNSPEC.
  hints.ai_family = ipv4Only == 1 ? AF_INET : AF_UNSPEC;
  // A non-null canon buffer is what requests the canonical name.
  hints.ai_flags = (numeric == 1 ? NT_AI_NUMERICHOST : 0) | (canon ? NT_AI_CANONNAME : 0);
  addrinfo* res = nullptr;
  int err = NTBoundFunctions.getaddrinfo(name8, nullptr, &hints, &res);
  if (err != 0) return NiPAddrInfoError(kWho, name, u"getaddrinfo", err, kSwHostName);
  NiPDumpAddrInfo(res, name, 3);
  // *count is the number of slots on entry. On success it becomes the number stored, or the total
  // found together with NIETOO_SMALL. With 2 slots and 3 results, the first two are stored, *count
  // becomes 3, and canon is left unwritten.
  int room = *count, stored = 0, found = 0;
  NI_RC rc = 0;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    NI_NODEADDR a = ni::kMappedAny;
    if (ai->ai_family == AF_INET) {
      memcpy(a.addr + 12, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      memcpy(a.addr, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      // An unknown family ends the loop with NIEINTERN and leaves *count unchanged, though addrs
      // may already hold earlier entries.
      NI_ERRSET(NIEINTERN, nullptr, u"%s: invalid family %d", kWho, ai->ai_family);
      DPTRC_ERR(TrcFileDefault, u"%s: invalid family %d\n", kWho, ai->ai_family);
      rc = NIEINTERN;
      break;
    }
    ++found;
    if (stored < room) addrs[stored++] = a;
  }
  if (rc == 0) {
    *count = stored;
    if (found > stored) {
      *count = found;
      rc = NIETOO_SMALL;
    } else if (canon && canonSize > 0) {
      // An empty result list returns 0 with *count 0 and canon set to an empty string.
      canon[0] = 0;
      if (res && res->ai_canonname) Widen(res->ai_canonname, canon, canonSize);
    }
  }
  // Reached on every path after getaddrinfo succeeded, so the list is freed once.
  NTBoundFunctions.freeaddrinfo(res);
  return rc;
}

NI_RC NiPGetHostByAddr3(const NI_NODEADDR* addr, uint8_t numeric, ORV_UTF16* name, int size) {
  static const ORV_UTF16 kWho[] = u"NiPGetHostByAddr3";
  sockaddr_storage ss = {};
  socklen_t len;
  // Mapped addresses go out as sockaddr_in built from bytes 12 to 15; all others as sockaddr_in6
  // with all 16 bytes. len matches the structure that was filled.
  if (NiIsMapped(addr)) {
    sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr, addr->addr + 12, 4);
    len = sizeof(sockaddr_in);
  } else {
    sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    memcpy(&sin6->sin6_addr, addr->addr, 16);
    len = sizeof(sockaddr_in6);
  }
  char host[64];
  int err = NTBoundFunctions.getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host,
                                         nullptr, 0, numeric == 1 ? NT_NI_NUMERICHOST : NT_NI_NAMEREQD);
  if (err != 0) {
    ORV_UTF16 text[NI_NODEADDR_STR_LEN];
    NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
    return NiPAddrInfoError(kWho, numeric == 1 ? u"???" : text, u"getnameinfo", err, kSwHostAddr);
  }
  ORV_UTF16 wide[sizeof host];
  // The last byte is forced to a terminator before widening into 64 units.
  host[sizeof host - 1] = 0;
  Widen(host, wide, sizeof host);
  int hostLen = static_cast<int>(strlenU16(wide));
  // size must exceed the length to hold the terminator: a 9-unit name needs size 10. On failure
  // nothing is copied.
  if (hostLen >= size) {
    DPTRC_ERR(TrcFileDefault, u"NiPGetHostByAddr3: name '%s' too long (%d>=%d)\n", wide, hostLen,
              size);
    return NIETOO_SMALL;
  }
  memcpyU16(name, wide, static_cast<size_t>(hostLen) + 1);
  return 0;
}

// --- local addresses ------------------------------------------------------------------------

NI_RC NiPGetNodeAddrList(NI_NODEADDR* addrs, uint8_t* states, int max, uint8_t linkLocal,
                         int* count) {
  static const ORV_UTF16 kWho[] = u"NiPGetNodeAddrList";
  *count = 0;
  struct ifaddrs* list = nullptr;
  if (OsSys()->getifaddrs(&list) != 0) {
    int err = errno;
    ErrISetSys(NI_COMPONENT, NI_VERSION, NI_MODULE, __LINE__, 0, NI_TXT_INTERN, NIEINTERN, kWho,
               u"getifaddrs", err, u"", u"", u"", u"");
    DPTRC_SYSERR(TrcFileDefault, u"%s: getifaddrs failed\n", kWho);
    return NIEINTERN;
  }
  int found = 0, stored = 0;
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    NI_NODEADDR a = ni::kMappedAny;
    if (i->ifa_addr->sa_family == AF_INET) {
      memcpy(a.addr + 12, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      memcpy(a.addr, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      // With linkLocal 0, only IPv6 fe80 entries are dropped; IPv4 entries are always kept.
      if (!linkLocal && IsLinkLocal(a.addr)) continue;
    } else {
      continue;  // link-layer and other entries carry no node address
    }
    // Every kept entry counts toward found, but only the first max are stored. states may be null,
    // in which case only addresses are written.
    if (stored < max) {
      addrs[stored] = a;
      if (states) states[stored] = 1;
      ++stored;
    }
    ++found;
  }
  OsSys()->freeifaddrs(list);
  if (TrcLevel >= 3) {
    DPTRC(TrcFileDefault, 3, u"%s: got %d interface(s) from operating system\n", kWho, found);
    if (found > max) DPTRC(TrcFileDefault, 3, u"returning only the first %d\n", max);
    for (int k = 0; k < stored; ++k) {
      ORV_UTF16 text[NI_NODEADDR_STR_LEN];
      NiAddrToStr(&addrs[k], text, NI_NODEADDR_STR_LEN, 0);
      DPTRC(TrcFileDefault, 3, u"\t\t[%d] IP-Address: %s\n", k, text);
    }
  }
  *count = found;
  return 0;
}

// Always reports zero addresses and returns 0.
NI_RC NiPGetMacAddrList(uint8_t (*)[6], int, int* count) {
  // No adapter-status service here: no adapter addresses to report.
  *count = 0;
  DPTRC(TrcFileDefault, 3, u"%s: no adapter status service on this platform\n",
        u"NiPGetMacAddrList");
  return 0;
}

// --- the local address list -----------------------------------------------------------------

NI_RC NiILHInit(void) {
  static const ORV_UTF16 kWho[] = u"NiILHInit";
  // A non-null gList.addrs marks the list as filled, so a second init without NiILHExit fails with
  // NIECALL.
  if (gList.addrs) {
    NI_ERRSET(NIECALL, nullptr, u"%s: already initialized", kWho);
    DPTRC_ERR(TrcFileDefault, u"%s: already initialized\n", kWho);
    return NIECALL;
  }
  NI_RC rc = NiPMyHostName(gList.name, kHostNameUnits);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiPMyHostName failed (rc=%d)\n", kWho, rc);
    return rc;
  }
  gList.nameLen = static_cast<int>(strlenU16(gList.name));
  // Starts with room for 10. If more are found, the list is fetched once more with room equal to
  // that count. The room == 10 test allows only that single retry, so a list that grew in between
  // is stored cut to room.
  int room = 10;
  for (;;) {
    NI_NODEADDR* addrs = static_cast<NI_NODEADDR*>(malloc(sizeof(NI_NODEADDR) * room));
    uint8_t* states = static_cast<uint8_t*>(malloc(static_cast<size_t>(room)));
    if (!addrs || !states) {
      // The byte count in the messages covers only the address array.
      int bytes = static_cast<int>(sizeof(NI_NODEADDR)) * room;
      NI_ERRSET(NIEINTERN, nullptr, u"%s: malloc failed for %d/%d bytes", kWho, bytes, room);
      DPTRC_SYSERR(TrcFileDefault, u"%s: malloc failed for %d/%d bytes (%p;%p)\n", kWho, bytes,
                   room, static_cast<void*>(addrs), static_cast<void*>(states));
      free(addrs);
      free(states);
      return NIEINTERN;
    }
    int found = 0;
    rc = NiPGetNodeAddrList(addrs, states, room, 1, &found);
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiPGetNodeAddrList failed (rc=%d)\n", kWho, rc);
      free(addrs);
      free(states);
      return rc;
    }
    // A host with more addresses than room: fetch again with room for all.
    if (found > room && room == 10) {
      free(addrs);
      free(states);
      room = found;
      continue;
    }
    // gList takes ownership of both arrays until NiILHExit frees them.
    gList.addrs = addrs;
    gList.states = states;
    gList.room = room;
    gList.count = found < room ? found : room;
    return 0;
  }
}

NI_RC NiILHExit(void) {
  // After this, gList.addrs is null, so the next NiIGetLocalName or NiILocalCheck fills the list
  // again. name is overwritten at that point.
  free(gList.addrs);
  free(gList.states);
  gList.addrs = nullptr;
  gList.states = nullptr;
  gList.count = 0;
  gList.room = 0;
  return 0;
}

NI_RC NiIGetLocalName(ORV_UTF16* buf, int len) {
  static const ORV_UTF16 kWho[] = u"NiIGetLocalName";
  if (!gList.addrs) {
    NI_RC rc = NiILHInit();
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiILHInit failed (rc=%d)\n", kWho, rc);
      return rc;
    }
  }
  // A non-positive length fails without recording an error.
  if (len <= 0) return NIETOO_SMALL;
  // Copies at most len - 1 units and always terminates. With an 8-unit name, len 8 gives 7 units
  // and NIETOO_SMALL, while len 9 gives the whole name and 0.
  int n = gList.nameLen < len ? gList.nameLen : len - 1;
  memcpyU16(buf, gList.name, static_cast<size_t>(n));
  buf[n] = 0;
  if (len <= gList.nameLen) {
    NI_ERRSET(NIETOO_SMALL, NI_TXT_CALLER, u"%s: %d<=%d", kWho, len, gList.nameLen);
    DPTRC_ERR(TrcFileDefault, u"%s: buffer too small (%d<=%d)\n", kWho, len, gList.nameLen);
    return NIETOO_SMALL;
  }
  return 0;
}

// The two uint8_t parameters are not read.
uint8_t NiILocalCheck(const NI_NODEADDR* addr, uint8_t, uint8_t) {
  static const ORV_UTF16 kWho[] = u"NiILocalCheck";
  if (!gList.addrs) {
    NI_RC rc = NiILHInit();
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiILHInit failed (rc=%d)\n", kWho, rc);
      // A failed init answers 0, the same as an address that is not local.
      return 0;
    }
  }
  static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  ORV_UTF16 text[NI_NODEADDR_STR_LEN];
  if ((NiIsMapped(addr) && addr->addr[12] == 127) || memcmp(addr->addr, kLoop6, 16) == 0) {
    if (TrcLevel >= 3) {
      NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 0);
      DPTRC(TrcFileDefault, 3, u"%s: local loopback address: %s\n", kWho, text);
    }
    return 1;
  }
  for (int i = 0; i < gList.count; ++i) {
    // Compares all 16 bytes of each stored address.
    if (memcmp(&gList.addrs[i], addr, 16) != 0) continue;
    if (TrcLevel >= 3) {
      NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 0);
      DPTRC(TrcFileDefault, 3, u"%s: matched local address: %s (%s)\n", kWho, text,
             gList.states[i] ? u"up" : u"down");
    }
    // A matching entry marked 0 does not end the search; a later matching entry marked 1 still
    // returns 1.
    if (gList.states[i]) return 1;
  }
  if (TrcLevel >= 3) {
    NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 0);
    DPTRC(TrcFileDefault, 3, u"%s: %s not found in local address list\n", kWho, text);
  }
  return 0;
}

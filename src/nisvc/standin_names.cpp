// Stand-ins for the host and service name caches and the local host address
// list: the least that NI's start-up, its reports and the own-host check
// need, behind the names the caches and the list answer to. Addresses are
// named by their text (no reverse lookups), services by their number; host
// names resolve through the address-information call of the OS layer.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "diag/err.h"
#include "diag/trace.h"
#include "nisvc/nisvc.h"
#include "os/ntbind.h"
#include "text/u16.h"

namespace {

// Set by a successful NiIHSInit and cleared by NiIHSExit; while it is set, a second NiIHSInit is
// refused with NIECALL.
bool gCachesUp = false;
// Set by NiILHInit even when the interface list could not be read; NiILocalCheck builds the list
// on first use while this is false.
bool gListUp = false;
// Each local interface address in 16-byte form, in the order the system lists them; duplicates are
// kept.
std::vector<NI_NODEADDR> gLocal;

// Copies the text byte by byte and fails on a unit above 0x7F or when it and its terminator do not
// fit; for size 256 at most 255 characters pass. On failure, out may hold a partial copy.
bool toAscii(const ORV_UTF16* s, char* out, size_t size) {
  size_t i = 0;
  for (; s[i]; ++i) {
    if (s[i] > 0x7F || i + 1 >= size) return false;
    out[i] = static_cast<char>(s[i]);
  }
  out[i] = 0;
  return true;
}

// Copies text and its terminator when it fits, otherwise cuts it and answers NIETOO_SMALL.
// Example: "localhost" (n 9) with len 9 gives "localhos" and NIETOO_SMALL; with len 10 it gives
// the whole name and 0; with len 0 it writes nothing.
NI_RC copyOut(const ORV_UTF16* text, ORV_UTF16* buf, int len) {
  int n = static_cast<int>(strlenU16(text));
  if (len <= n) {
    if (len > 0) {
      memcpyU16(buf, text, static_cast<size_t>(len - 1));
      buf[len - 1] = 0;
    }
    return NIETOO_SMALL;
  }
  memcpyU16(buf, text, static_cast<size_t>(n) + 1);
  return 0;
}

}  // namespace

// Only kinds 0, 1 and 3 are accepted; the other arguments are ignored. The flag is raised before
// SiInit and lowered again if SiInit fails.
NI_RC NiIHSInit(int impl, int, int, int, int, int, int, int) {
  if (gCachesUp) return NIECALL;
  if (impl != 0 && impl != 1 && impl != 3) return NIEINTERN;
  gCachesUp = true;
  int32_t err = 0;
  if (SiInit(&err) != SI_OK) {
    gCachesUp = false;
    return NIEINTERN;
  }
  return 0;
}

NI_RC NiIHSExit(void) {
  gCachesUp = false;
  return 0;
}

// A null address is named "localhost". Otherwise the address text is copied, but the result is
// NIEHOST_UNKNOWN unless NiIsAnyAddr holds, so callers get the text together with that code.
NI_RC NiIGetHostName(const NI_NODEADDR* addr, ORV_UTF16* buf, int len, uint8_t, int) {
  if (!addr) return copyOut(u"localhost", buf, len);
  ORV_UTF16 text[64];
  if (NiAddrToStr(addr, text, 64, 1) != 0) return NIEINTERN;
  NI_RC rc = copyOut(text, buf, len);
  if (rc != 0) return rc;
  return NiIsAnyAddr(addr) ? 0 : NIEHOST_UNKNOWN;
}

// The name is the port's decimal text in host order, and the call answers NIESERV_UNKNOWN even
// when the copy succeeded.
NI_RC NiIGetServName(uint16_t port, ORV_UTF16* buf, int len, int) {
  ORV_UTF16 text[8];
  snprintfU16Prnt(text, 8, u"%u", static_cast<unsigned>(ntohs(port)));
  NI_RC rc = copyOut(text, buf, len);
  return rc != 0 ? rc : NIESERV_UNKNOWN;
}

// Accepts only decimal digits; the bound is checked after each digit, so "65535" passes and
// "65536" is rejected at its last digit. The port is stored in network order.
NI_RC NiIGetServNo(const ORV_UTF16* serv, uint16_t* port, int) {
  if (!serv || !serv[0]) return NIESERV_UNKNOWN;
  unsigned v = 0;
  for (const ORV_UTF16* p = serv; *p; ++p) {
    if (*p < u'0' || *p > u'9') return NIESERV_UNKNOWN;
    v = v * 10 + (*p - u'0');
    if (v >= 65536) return NIESERV_UNKNOWN;
  }
  *port = htons(static_cast<uint16_t>(v));
  return 0;
}

// A null host means this machine's own name.
NI_RC NiIGetNodeAddr(const ORV_UTF16* host, uint8_t protocol, NI_NODEADDR* out, int) {
  ORV_UTF16 local[256];
  if (!host) {
    NI_RC rc = NiIGetLocalName(local, 256);
    if (rc != 0) return rc;
    host = local;
  }
  // Text that starts with a digit or contains ':' is taken as an address literal and never sent to
  // the resolver; with the IPv4 family, only the mapped IPv4 form is accepted.
  if ((host[0] >= u'0' && host[0] <= u'9') || memchrU16(host, u':', strlenU16(host))) {
    if (NiStrToAddr(out, host) != 0) return NIEHOST_UNKNOWN;
    if (protocol == NI_PROTO_FAM_IPv4 && !NiIsMapped(out)) return NIEHOST_UNKNOWN;
    return 0;
  }
  char name[256];
  // Only ASCII names are passed to the resolver.
  if (!toAscii(host, name, sizeof name)) return NIEHOST_UNKNOWN;
  struct addrinfo hints = {};
  // IPv6 asks for AF_INET6; IPv4, or IPv6 not in use, asks for AF_INET; otherwise either family is
  // accepted.
  hints.ai_family = protocol == NI_PROTO_FAM_IPv6 ? AF_INET6
                    : (protocol == NI_PROTO_FAM_IPv4 || !NiIUsesIPv6()) ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (NTBoundFunctions.getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return NIEHOST_UNKNOWN;
  // The same 12-byte prefix that NiILHInit writes for IPv4, so both store IPv4 addresses
  // identically and compare by memcmp.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // Only the first result is used.
  if (res->ai_family == AF_INET) {
    memcpy(out->addr, mapped, 12);
    memcpy(out->addr + 12, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, 4);
  } else {
    memcpy(out->addr, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
  }
  NTBoundFunctions.freeaddrinfo(res);
  return 0;
}

NI_RC NiIGetLocalName(ORV_UTF16* buf, int len) {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return NIEINTERN;
  // gethostname need not terminate a cut name, so the last byte is forced to 0.
  name[sizeof name - 1] = 0;
  ORV_UTF16 wide[256];
  size_t i = 0;
  // Each byte becomes one 16-bit unit.
  for (; name[i] && i + 1 < 256; ++i) wide[i] = static_cast<unsigned char>(name[i]);
  wide[i] = 0;
  return copyOut(wide, buf, len);
}

NI_RC NiILHInit(void) {
  if (gListUp) return NIECALL;
  gLocal.clear();
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
      // Interfaces without an address, and families other than IPv4 and IPv6, are skipped.
      if (!i->ifa_addr) continue;
      NI_NODEADDR a = {};
      if (i->ifa_addr->sa_family == AF_INET) {
        a.addr[10] = a.addr[11] = 0xFF;
        memcpy(a.addr + 12, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        memcpy(a.addr, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      gLocal.push_back(a);
    }
    freeifaddrs(list);
  }
  gListUp = true;
  return 0;
}

NI_RC NiILHExit(void) {
  gLocal.clear();
  gListUp = false;
  return 0;
}

// Any mapped 127.x.x.x address and ::1 are local without a look at the list; otherwise the first
// 16 bytes are compared with each listed address.
uint8_t NiILocalCheck(const NI_NODEADDR* addr, uint8_t, uint8_t) {
  if (NiIsMapped(addr) && addr->addr[12] == 127) return 1;
  static const NI_NODEADDR loop6 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  if (memcmp(addr, &loop6, 16) == 0) return 1;
  // Builds the list on first use; when it is already up, NIECALL is never reached because of the
  // flag check.
  if (!gListUp && NiILHInit() != 0) return 0;
  for (const NI_NODEADDR& a : gLocal)
    if (memcmp(&a, addr, 16) == 0) return 1;
  return 0;
}

// Node addresses as text, and the process-wide switches the NI core reads
// (their parameter interface sets them).
#include <arpa/inet.h>

#include <cstring>

#include "ni/niint.h"
#include "text/u16.h"

namespace {

NI_PARAMS gParams = {
    0,                                                           // portRange
    1023,                                                        // maxPort
    0,                                                           // minPort
    0,                                                           // fragTest
    1,                                                           // connLocal
    20,                                                          // queueLen
    0,                                                           // qtestProb
    0,                                                           // qtestCount
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}},    // localAddr
    0,                                                           // traceAll
    0,                                                           // incServNo
    1,                                                           // contInRange
    0,                                                           // pollTrace
};
ORV_UTF16 gUdsPath[SI_ADDR_MAX] = u"/tmp/.orvstream%d";

}  // namespace

NI_PARAMS* NiIParams(void) { return &gParams; }
ORV_UTF16* NiIUdsPath(void) { return gUdsPath; }

bool NiIsMapped(const NI_NODEADDR* a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a->addr, prefix, 12) == 0;
}

bool NiIsAnyAddr(const NI_NODEADDR* a) {
  static const NI_NODEADDR zero = {};
  return memcmp(a, &zero, 16) == 0 || memcmp(a, &ni::kMappedAny, 16) == 0;
}

NI_RC NiAddrToStr(const NI_NODEADDR* a, ORV_UTF16* buf, int len, uint8_t shortForm) {
  const uint8_t* b = a->addr;
  if (NiIsMapped(a)) {
    bool v4 = shortForm || NiIUsesIPv6() == 0;
    if (len < (v4 ? 16 : 23)) return NIEINVAL;
    snprintfU16Prnt(buf, static_cast<size_t>(len), v4 ? u"%d.%d.%d.%d" : u"::ffff:%d.%d.%d.%d",
                    b[12], b[13], b[14], b[15]);
    return 0;
  }
  if (len < 46) return NIEINVAL;
  unsigned g[8];
  for (int i = 0; i < 8; ++i) g[i] = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];
  snprintfU16Prnt(buf, static_cast<size_t>(len), u"%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2],
                  g[3], g[4], g[5], g[6], g[7]);
  return 0;
}

NI_RC NiStrToAddr(NI_NODEADDR* out, const ORV_UTF16* text) {
  char s[64];
  size_t n = 0;
  for (; text && text[n] && n + 1 < sizeof s; ++n) {
    if (text[n] > 0x7F) return NIEINVAL;
    s[n] = static_cast<char>(text[n]);
  }
  if (!text || text[n]) return NIEINVAL;
  s[n] = 0;
  if (strchr(s, '/')) return NIEINVAL;
  in_addr v4;
  if (inet_pton(AF_INET, s, &v4) == 1) {
    *out = ni::kMappedAny;
    memcpy(out->addr + 12, &v4, 4);
    return 0;
  }
  if (inet_pton(AF_INET6, s, out->addr) == 1) return 0;
  return NIEINVAL;
}

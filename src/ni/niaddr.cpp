// NI addresses, host and service texts: formatting and parsing of node
// addresses (with prefixes, wildcards and bit patterns into a mask), matches
// under a mask, port texts, masked route strings, the per-thread forms of
// these texts, and the small entry points of the caches that live in the
// core. Also the process-wide switches the core reads (their parameter
// interface sets them).
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "ni/niint.h"
#include "text/byteorder.h"
#include "text/u16.h"

namespace {

// The process-wide switches the core reads. NiIParams hands out this one instance, so a change
// through that pointer is seen by every reader. The default localAddr is the mapped prefix that
// NiIsMapped checks, with zero IPv4 bytes, and inHoldMax is 32 << 20 = 33554432.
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
    32u << 20,                                                   // inHoldMax
};
// A writable path template with one %d. NiIUdsPath returns the array itself, so callers can
// rewrite it in place, up to SI_ADDR_MAX characters.
ORV_UTF16 gUdsPath[SI_ADDR_MAX] = u"/tmp/.orvstream%d";

}  // namespace

NI_PARAMS* NiIParams(void) { return &gParams; }
ORV_UTF16* NiIUdsPath(void) { return gUdsPath; }

bool NiIsMapped(const NI_NODEADDR* a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a->addr, prefix, 12) == 0;
}

// Both the all-zero address (::) and ni::kMappedAny count as the any address.
bool NiIsAnyAddr(const NI_NODEADDR* a) {
  static const NI_NODEADDR zero = {};
  return memcmp(a, &zero, 16) == 0 || memcmp(a, &ni::kMappedAny, 16) == 0;
}

// Starts from kMappedAny so the mapped prefix is in place, then stores the four bytes of ipv4
// exactly as they lie in memory, with no byte-order swap.
void NiNodeAddrFromIPv4(uint32_t ipv4, NI_NODEADDR* out) {
  *out = ni::kMappedAny;
  memcpy(out->addr + 12, &ipv4, 4);
}

// Returns bytes 12-15 as stored, with no byte-order change. For an address that is not mapped,
// this is simply its last four bytes.
uint32_t NiNodeAddrGetIPv4(const NI_NODEADDR* a) {
  uint32_t v;
  memcpy(&v, a->addr + 12, 4);
  return v;
}

// --- formatting --------------------------------------------------------------------------

NI_RC NiAddrToStr(const NI_NODEADDR* a, ORV_UTF16* buf, int len, uint8_t form) {
  static const ORV_UTF16 kWho[] = u"NiAddrToStr";
  ORV_UTF16* pNodeAddrStr = buf;
  if (NI_BAD_ARG_I(pNodeAddrStr == NULL, kWho)) return NIEINVAL;
  int bufferLen = len;
  // Without IPv6 in the core, every call is forced to form 1. With form 1, only a null or mapped
  // address is written dotted; any other address still gets colon text.
  if (NiIUsesIPv6() == 0) form = 1;
  bool dotted = form == 1 && (!a || NiIsMapped(a));
  if (dotted) {
    // Dotted text needs only NI_IPv4ADDR_STR_LEN, so a buffer too small for IPv6 text still works
    // for mapped addresses under form 1.
    if (NI_BAD_ARG_I(bufferLen < NI_IPv4ADDR_STR_LEN, kWho)) return NIEINVAL;
  } else {
    if (NI_BAD_ARG_I(bufferLen < NI_NODEADDR_STR_LEN, kWho)) return NIEINVAL;
  }
  // A null address prints the unspecified address in the chosen style.
  if (!a) {
    snprintfU16Prnt(buf, static_cast<size_t>(len), u"%s", dotted ? u"0.0.0.0" : u"::");
    return 0;
  }
  const uint8_t* b = a->addr;
  if (NiIsMapped(a)) {
    snprintfU16Prnt(buf, static_cast<size_t>(len), dotted ? u"%d.%d.%d.%d" : u"::ffff:%d.%d.%d.%d",
                    b[12], b[13], b[14], b[15]);
    return 0;
  }
  char text[INET6_ADDRSTRLEN];
  // inet_ntop writes ASCII. Each character is widened to UTF-16, and the copy stops at len-1
  // characters so the terminator always fits.
  if (inet_ntop(AF_INET6, b, text, sizeof text)) {
    int i = 0;
    for (; text[i] && i + 1 < len; ++i) buf[i] = static_cast<unsigned char>(text[i]);
    buf[i] = 0;
    return 0;
  }
  // Used only if inet_ntop fails. It writes eight groups without zero compression, for example
  // "0:0:0:0:0:0:0:1".
  unsigned g[8];
  for (int i = 0; i < 8; ++i) g[i] = OrvGetBe16(b + 2 * i);
  snprintfU16Prnt(buf, static_cast<size_t>(len), u"%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2], g[3],
                  g[4], g[5], g[6], g[7]);
  return 0;
}

// The per-thread frame: the calling thread's record, or null after the line.
static NI_THR_GLOB* thrGlob(const ORV_UTF16* who) {
  NI_THR_GLOB* g = NiIGetThrGlob();
  if (!g) DPTRC_ERR(TrcFileDefault, u"%s: NiIGetThrGlob failed\n", who);
  return g;
}

// Copies a per-thread text into a caller's buffer of any size.
static ORV_UTF16* fallBack(const ORV_UTF16* text, ORV_UTF16* buf, int len) {
  // Null for no buffer or a length of zero or less. Otherwise it copies at most len-1 characters
  // and always terminates, so len 4 with "unknown" gives "unk".
  if (!buf || len <= 0) return nullptr;
  int i = 0;
  for (; text[i] && i + 1 < len; ++i) buf[i] = text[i];
  buf[i] = 0;
  return buf;
}

const ORV_UTF16* NiAddrToStrStatic(const NI_NODEADDR* a, uint8_t form) {
  NI_THR_GLOB* g = thrGlob(u"NiAddrToStrStatic");
  if (!g) return NI_TXT_UNKNOWN;
  // The text lives in the calling thread's addrStr (46 characters) and is overwritten by that
  // thread's next call. Any failure yields NI_TXT_UNKNOWN instead of an error code.
  return NiAddrToStr(a, g->addrStr, 46, form) == 0 ? g->addrStr : NI_TXT_UNKNOWN;
}

ORV_UTF16* NiAddrToStr2(const NI_NODEADDR* a, ORV_UTF16* buf, int len, uint8_t form) {
  static const ORV_UTF16 kWho[] = u"NiAddrToStr2";
  ORV_UTF16* pNodeAddrStr = buf;
  int bufferLen = len;
  if (NI_BAD_ARG_I(pNodeAddrStr == NULL, kWho)) return nullptr;
  if (NI_BAD_ARG_I(bufferLen == 0, kWho)) return nullptr;
  if (NiAddrToStr(a, buf, len, form) == 0) return buf;
  // A buffer too small for NiAddrToStr gets the per-thread text cut to fit, rather than an error.
  return fallBack(NiAddrToStrStatic(a, form), buf, len);
}

// --- port texts ---------------------------------------------------------------------------

NI_RC NiSrvToStr2(uint16_t port, ORV_UTF16* buf, int len) {
  static const ORV_UTF16 kWho[] = u"NiSrvToStr2";
  ORV_UTF16* pServNoStr = buf;
  int bufferLen = len;
  if (NI_BAD_ARG_I(pServNoStr == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG_I(bufferLen < NI_SERVNO_STR_LEN, kWho)) return NIEINVAL;
  // The port is in network byte order. Bytes 0x0C 0x38 give "3128".
  snprintfU16Prnt(buf, static_cast<size_t>(len), u"%u", static_cast<unsigned>(ntohs(port)));
  return 0;
}

NI_RC NiSrvToStrL2(uint16_t port, ORV_UTF16* buf, int len) {
  static const ORV_UTF16 kWho[] = u"NiSrvToStrL2";
  ORV_UTF16* pServNoStr = buf;
  int bufferLen = len;
  if (NI_BAD_ARG_I(pServNoStr == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG_I(bufferLen < NI_SERVNO_STR_L_LEN, kWho)) return NIEINVAL;
  // b[0] and b[1] are the raw bytes in network order. Port 80 therefore prints as "00.50/0080",
  // and 3128 as "0C.38/3128".
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&port);
  snprintfU16Prnt(buf, static_cast<size_t>(len), u"%2.2X.%2.2X/%4.4u", b[0], b[1],
                  static_cast<unsigned>(ntohs(port)));
  return 0;
}

const ORV_UTF16* NiSrvToStr(uint16_t port) {
  NI_THR_GLOB* g = thrGlob(u"NiSrvToStr");
  if (!g) return NI_TXT_UNKNOWN;
  // NiSrvToStr and NiSrvToStrL share servNoStr, so on one thread each call overwrites the text the
  // other returned.
  return NiSrvToStr2(port, g->servNoStr, 12) == 0 ? g->servNoStr : NI_TXT_UNKNOWN;
}

const ORV_UTF16* NiSrvToStrL(uint16_t port) {
  NI_THR_GLOB* g = thrGlob(u"NiSrvToStrL");
  if (!g) return NI_TXT_UNKNOWN;
  return NiSrvToStrL2(port, g->servNoStr, 12) == 0 ? g->servNoStr : NI_TXT_UNKNOWN;
}

ORV_UTF16* NiSrvToStr3(uint16_t port, ORV_UTF16* buf, int len) {
  static const ORV_UTF16 kWho[] = u"NiSrvToStr3";
  ORV_UTF16* pServNoStr = buf;
  int bufferLen = len;
  if (NI_BAD_ARG_I(pServNoStr == NULL, kWho)) return nullptr;
  if (NI_BAD_ARG_I(bufferLen == 0, kWho)) return nullptr;
  if (NiSrvToStr2(port, buf, len) == 0) return buf;
  // As in NiAddrToStr2, a buffer that is too short receives the per-thread text cut to len-1
  // characters.
  return fallBack(NiSrvToStr(port), buf, len);
}

ORV_UTF16* NiSrvToStrL3(uint16_t port, ORV_UTF16* buf, int len) {
  static const ORV_UTF16 kWho[] = u"NiSrvToStrL3";
  ORV_UTF16* pServNoStr = buf;
  int bufferLen = len;
  if (NI_BAD_ARG_I(pServNoStr == NULL, kWho)) return nullptr;
  if (NI_BAD_ARG_I(bufferLen == 0, kWho)) return nullptr;
  if (NiSrvToStrL2(port, buf, len) == 0) return buf;
  return fallBack(NiSrvToStrL(port), buf, len);
}

// --- host and service names per thread ---------------------------------------------------

static const ORV_UTF16* hostOf(const ORV_UTF16* who, const NI_NODEADDR* a, uint8_t canon) {
  // Always returns the thread's 64-character hostName buffer and never an error code. On
  // NIEHOST_UNKNOWN the buffer keeps whatever NiIGetHostName left in it; any other failure
  // replaces it with NI_TXT_UNKNOWN.
  NI_THR_GLOB* g = thrGlob(who);
  if (!g) return NI_TXT_UNKNOWN;
  NI_RC rc = NiIGetHostName(a, g->hostName, 64, canon, 0);
  if (rc != 0 && rc != NIEHOST_UNKNOWN) strcpyU16(g->hostName, NI_TXT_UNKNOWN);
  return g->hostName;
}

const ORV_UTF16* NiAddrToHost(const NI_NODEADDR* a) { return hostOf(u"NiAddrToHost", a, 0); }
const ORV_UTF16* NiAddrToHostCanon(const NI_NODEADDR* a) { return hostOf(u"NiAddrToHostCanon", a, 1); }

const ORV_UTF16* NiNoToServ(uint16_t port) {
  NI_THR_GLOB* g = thrGlob(u"NiNoToServ");
  if (!g) return NI_TXT_UNKNOWN;
  // Same scheme for service names, in a 32-character per-thread buffer.
  NI_RC rc = NiIGetServName(port, g->servName, 32, 0);
  if (rc != 0 && rc != NIESERV_UNKNOWN) strcpyU16(g->servName, NI_TXT_UNKNOWN);
  return g->servName;
}

// --- parsing --------------------------------------------------------------------------------

namespace {

// One parse of an address text; fail() reports and answers NIEINVAL.
struct AddrParser {
  const ORV_UTF16* text;  // the caller's whole text (for messages)
  // 64 characters is enough because run rejects texts longer than 49 characters before copying.
  ORV_UTF16 s[64];        // the text cut at the prefix
  int n = 0;              // its length
  int prefix = -1;        // -1: none
  // The caller's outputs, written in place. run fills them first, so after a failure they hold the
  // fill bytes or a partial result.
  NI_NODEADDR* addr;
  NI_NODEADDR* mask;

  template <typename... A>
  NI_RC fail(const ORV_UTF16* fmt, A... args) {
    // The format's first two %s get the function name and the caller's whole text, and any extra
    // arguments follow. The same message goes to the error report and to the level-2 trace.
    ni::ErrReport(ni::kParModule, __LINE__, NIEINVAL, NI_TXT_CALLER, fmt, u"NiStrToAddrMask", text, args...);
    ORV_UTF16 line[300];
    snprintfU16Prnt(line, 300, fmt, u"NiStrToAddrMask", text, args...);
    DPTRC(TrcFileDefault, 2, u"%s\n", line);
    return NIEINVAL;
  }

  static bool isHex(ORV_UTF16 c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
  }
  static int hexVal(ORV_UTF16 c) {
    // Only meaningful for hex digits; (c | 0x20) lowercases 'A'-'F'. The family check also calls
    // it on other characters, but there the result only counts while every character is a decimal
    // digit.
    return c <= u'9' ? c - u'0' : (c | 0x20) - u'a' + 10;
  }

  void prefixMask(int bits, uint8_t* out16) {
    for (int i = 0; i < 16; ++i) {
      // take is the number of prefix bits left for byte i. With bits=20, bytes 0-1 are 0xFF, byte
      // 2 gets take=4 → 0xF0, and the rest are 0. All 16 bytes are written.
      int take = bits - 8 * i;
      out16[i] = take >= 8 ? 0xFF : take > 0 ? static_cast<uint8_t>(0xFF << (8 - take)) : 0;
    }
  }

  // The address ends before byte b: only a prefix within the bytes read allows it.
  NI_RC endsAt(int b, int i) {
    // Without a prefix, every byte must be given.
    if (prefix < 0) return fail(u"%s: invalid length of '%s' (%d)", b);
    // The prefix may cover only bytes actually read. For "10.1/16", the IPv4 prefix becomes 112
    // and the text ends at b=14, and 8*14=112 passes.
    if (prefix > 8 * b) return fail(u"%s: invalid prefix in '%s' (%d)", prefix);
    // Text left over means an empty part in the middle, as in "10..1/24".
    if (i < n) return fail(u"%s: invalid character in '%s' (%d)", i);
    // Zero-fills the bytes not given, so they don't keep the 0xAB fill.
    for (int k = b; k < 16; ++k) addr->addr[k] = 0;
    return 0;
  }

  // One dotted part s[start, end) into byte b.
  NI_RC part(int b, int start, int end) {
    int len = end - start;
    // A '*' part zeroes both the byte and its mask byte. It is refused with a prefix, because the
    // prefix already defines the mask.
    if (len == 1 && s[start] == u'*') {
      if (prefix >= 0) return fail(u"%s: invalid wildcards in '%s'");
      addr->addr[b] = 0;
      mask->addr[b] = 0;
      return 0;
    }
    // One to three decimal digits set the byte and leave its mask byte unchanged.
    if (len <= 3) {
      int v = 0;
      for (int k = start; k < end; ++k) {
        if (s[k] < u'0' || s[k] > u'9') return fail(u"%s: invalid character in '%s' (%d)", k);
        v = v * 10 + (s[k] - u'0');
      }
      if (v > 255) return fail(u"%s: invalid value in '%s' (%d;%d)", b, v);
      addr->addr[b] = static_cast<uint8_t>(v);
      return 0;
    }
    // Eight characters are read as a bit pattern. Parts of four to seven characters are refused.
    if (len != 8) return fail(u"%s: invalid character in '%s' (%d;%d)", start, len);
    uint8_t v = 0, m = 0;
    for (int k = start; k < end; ++k) {
      v = static_cast<uint8_t>(v << 1);
      m = static_cast<uint8_t>(m << 1);
      // '1' sets the value and mask bits, '0' sets only the mask bit, and 'x' leaves both clear as
      // "don't care". So "1010xxxx" gives value 0xA0 and mask 0xF0.
      if (s[k] == u'1') {
        v |= 1;
        m |= 1;
      } else if (s[k] == u'0') {
        m |= 1;
      } else if (s[k] == u'x') {
        if (prefix >= 0) return fail(u"%s: invalid wildcards in '%s'");
      } else {
        return fail(u"%s: invalid character in '%s' (%d)", k);
      }
    }
    addr->addr[b] = v;
    // &= keeps any zero bits a prefix mask already put in this byte.
    mask->addr[b] &= m;
    return 0;
  }

  // Dotted parts from byte b on, starting at s[i].
  NI_RC dotted(int b, int i) {
    for (;;) {
      int start = i;
      while (i < n && s[i] != u'.') ++i;
      // An empty part, from a trailing '.' or a doubled one, ends the address early and is judged
      // by endsAt.
      if (i == start) return endsAt(b, i);  // an empty part
      NI_RC rc = part(b, start, i);
      if (rc != 0) return rc;
      ++b;
      // At the end of the text, all 16 bytes is a full address. Fewer bytes need a prefix that
      // fits, so "10.1/16" stops at b=14.
      if (i == n) return b == 16 ? 0 : endsAt(b, i);
      // More text after byte 15 means too many parts, for example a fifth IPv4 part.
      if (b == 16) return fail(u"%s: invalid character in '%s' (%d)", i);
      ++i;  // the '.'
    }
  }

  NI_RC ipv4() {
    *addr = ni::kMappedAny;
    if (prefix > 32) return fail(u"%s: invalid prefix in '%s' (%d)", prefix);
    if (prefix >= 0) {
      // Shifts the prefix past the 96 fixed bits, so "/24" becomes 120 and the mask covers the
      // prefix plus three IPv4 bytes.
      prefix += 96;
      prefixMask(prefix, mask->addr);
    }
    return dotted(12, 0);
  }

  NI_RC ipv6() {
    uint16_t groups[8] = {};
    int count = 0, dc = -1, i = 0;
    // A leading "::" puts the zero run at group 0. A single leading ':' is refused.
    if (s[0] == u':') {
      if (s[1] != u':') return fail(u"%s: invalid character in '%s' (%d)", 0);
      dc = 0;
      i = 2;
    }
    int dottedAt = -1;
    while (i < n) {
      int start = i;
      unsigned v = 0;
      while (i < n && isHex(s[i])) v = v * 16 + hexVal(s[i++]);
      ORV_UTF16 c = i < n ? s[i] : 0;
      // A group followed by '.', 'x' or '*' starts the IPv4 tail. Its characters are parsed again
      // later as dotted parts.
      if (c == u'.' || c == u'x' || c == u'*') {
        dottedAt = start;
        break;
      }
      if (i == start) return fail(u"%s: invalid character in '%s' (%d)", i);
      if (v > 0xFFFF) return fail(u"%s: invalid value in '%s' (%d;%d)", count, static_cast<int>(v));
      if (count >= 8) return fail(u"%s: invalid length of '%s' (%d)", count);
      groups[count++] = static_cast<uint16_t>(v);
      if (c == 0) break;
      if (c != u':') return fail(u"%s: invalid character in '%s' (%d)", i);
      ++i;
      // A second ':' marks where the zero groups go, and only one "::" is allowed. A lone ':' at
      // the end is refused below.
      if (i < n && s[i] == u':') {
        if (dc >= 0) return fail(u"%s: invalid multiple group in '%s'");
        dc = count;
        ++i;
      } else if (i == n) {
        return fail(u"%s: invalid character in '%s' (%d)", i);
      }
    }
    // With an IPv4 tail, only six groups come before it.
    int total = dottedAt >= 0 ? 6 : 8;
    if (count > total) return fail(u"%s: invalid length of '%s' (%d)", count);
    if (dc >= 0) {
      int zeros = total - count;
      // "::" must stand for at least one group.
      if (zeros < 1) return fail(u"%s: invalid length of '%s' (%d)", count);
      // Expands "::" in place. For "2001:db8::1", count=3, dc=2 and zeros=5, so the 1 moves to
      // group 7 and groups 2-6 become 0.
      memmove(&groups[dc + zeros], &groups[dc], static_cast<size_t>(count - dc) * sizeof groups[0]);
      for (int k = dc; k < dc + zeros; ++k) groups[k] = 0;
      count = total;
    } else if (count < total) {
      if (dottedAt >= 0) return fail(u"%s: invalid length of '%s' (%d)", count);
      // A short text without "::" needs a prefix that stays within the groups given. "fe80/10"
      // passes with one group and the other seven zero.
      if (prefix < 0) return fail(u"%s: invalid length of '%s' (%d)", count);
      if (prefix > 16 * count) return fail(u"%s: invalid prefix in '%s' (%d)", prefix);
      count = 8;
    }
    for (int k = 0; k < 8; ++k) OrvPutBe16(addr->addr + 2 * k, groups[k]);
    if (dottedAt >= 0) {
      // The rest is the dotted IPv4 part of bytes 12-15.
      memmove(s, s + dottedAt, static_cast<size_t>(n - dottedAt + 1) * sizeof s[0]);
      n -= dottedAt;
      return dotted(12, 0);
    }
    return 0;
  }

  NI_RC run() {
    // Fills addr with 0xAB and mask with 0xFF. Without a prefix or wildcards, the mask stays all
    // 0xFF, which plainAddr relies on.
    memset(addr->addr, 0xAB, 16);
    memset(mask->addr, 0xFF, 16);
    int len = static_cast<int>(strlenU16(text));
    if (len < 2 || len > 49) return fail(u"%s: invalid string length of '%s' (%d)", len);
    memcpyU16(s, text, static_cast<size_t>(len) + 1);
    n = len;
    for (int i = 0; i < n; ++i) {
      if (s[i] != u'/') continue;
      int k = i + 1;
      if (k >= n || s[k] < u'0' || s[k] > u'9') return fail(u"%s: invalid prefix in '%s'");
      int p = 0;
      while (k < n && s[k] >= u'0' && s[k] <= u'9' && p <= 128) p = p * 10 + (s[k++] - u'0');
      if (p > 128) return fail(u"%s: invalid prefix in '%s' (%d)", p);
      if (k != n) return fail(u"%s: invalid prefix in '%s'");
      prefix = p;
      // Cuts the text at the '/' so the address parsers never see the prefix.
      s[i] = 0;
      n = i;
      prefixMask(p, mask->addr);
      break;
    }
    // The family: a first group ending at '.', 'x' or '*', or one decimal
    // number small enough for a byte, is IPv4.
    int i = 0;
    while (i < n && isHex(s[i])) ++i;
    ORV_UTF16 c = i < n ? s[i] : 0;
    bool v4 = c == u'.' || c == u'x' || c == u'*';
    if (!v4 && c == 0 && n > 0) {
      bool decimal = true;
      unsigned hex = 0;
      for (int k = 0; k < n; ++k) {
        if (s[k] < u'0' || s[k] > u'9') decimal = false;
        hex = hex * 16 + hexVal(s[k]);
        // Keeps the value bounded; a number this large already rules out IPv4.
        if (hex > 0xFFFF) break;
      }
      // Decimal digits read as hex keep their order, so hex <= 0x255 means a value of at most 255.
      // "192" and "10/8" are IPv4, while "300" and "10/16" are parsed as IPv6 groups.
      v4 = decimal && hex <= 0x255 && (prefix < 0 || prefix <= 8);
    }
    return v4 ? ipv4() : ipv6();
  }
};

}  // namespace

NI_RC NiStrToAddrMask(const ORV_UTF16* pNodeAddrStr, NI_NODEADDR* pNodeAddr, NI_NODEADDR* pNodeAddrMask) {
  static const ORV_UTF16 kWho[] = u"NiStrToAddrMask";
  if (NI_BAD_ARG_I(pNodeAddr == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG_I(pNodeAddrStr == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG_I(pNodeAddrMask == NULL, kWho)) return NIEINVAL;
  AddrParser p;
  p.text = pNodeAddrStr;
  p.addr = pNodeAddr;
  p.mask = pNodeAddrMask;
  NI_RC rc = p.run();
  // Both the address and the mask are traced in form 1, so a mapped address shows dotted.
  if (rc == 0 && TrcLevel >= 3) {
    ORV_UTF16 a[46], m[46];
    NiAddrToStr(pNodeAddr, a, 46, 1);
    NiAddrToStr(pNodeAddrMask, m, 46, 1);
    DPTRC(TrcFileDefault, 3, u"%s: '%s' -> %s [%s]\n", kWho, pNodeAddrStr, a, m);
  }
  return rc;
}

static NI_RC plainAddr(const ORV_UTF16* who, NI_NODEADDR* out, const ORV_UTF16* text) {
  NI_NODEADDR mask;
  NI_RC rc = NiStrToAddrMask(text, out, &mask);
  if (rc != 0) return rc;
  // Any mask byte other than 0xFF means a prefix, '*' or 'x' was used. "/128", and "/32" on IPv4,
  // still give a full mask and pass.
  for (uint8_t b : mask.addr)
    if (b != 0xFF) {
      ni::ErrReport(ni::kParModule, __LINE__, NIEINVAL, NI_TXT_CALLER, u"%s: address '%s' with subnet prefix", who, text);
      DPTRC(TrcFileDefault, 2, u"%s: address '%s' with subnet prefix\n", who, text);
      return NIEINVAL;
    }
  return 0;
}

NI_RC NiStrToAddr(NI_NODEADDR* out, const ORV_UTF16* text) { return plainAddr(u"NiStrToAddr", out, text); }

bool NiAddrMatch(const NI_NODEADDR* pNodeAddrA, const NI_NODEADDR* pNodeAddrB, const NI_NODEADDR* pNodeAddrMask) {
  static const ORV_UTF16 kWho[] = u"NiAddrMatch";
  if (NI_BAD_ARG_I(pNodeAddrA == NULL, kWho)) return false;
  if (NI_BAD_ARG_I(pNodeAddrB == NULL, kWho)) return false;
  if (NI_BAD_ARG_I(pNodeAddrMask == NULL, kWho)) return false;
  for (int i = 0; i < 16; ++i)
    if ((pNodeAddrA->addr[i] & pNodeAddrMask->addr[i]) != (pNodeAddrB->addr[i] & pNodeAddrMask->addr[i]))
      return false;
  return true;
}

bool NiAddrStrMatch(const ORV_UTF16* pNodeAddrStrA, const ORV_UTF16* pNodeAddrStrB) {
  static const ORV_UTF16 kWho[] = u"NiAddrStrMatch";
  if (NI_BAD_ARG_I(pNodeAddrStrA == NULL, kWho)) return false;
  if (NI_BAD_ARG_I(pNodeAddrStrB == NULL, kWho)) return false;
  NI_NODEADDR a, b;
  if (plainAddr(u"NiStrToAddr", &a, pNodeAddrStrA) != 0) return false;
  if (NiStrToAddr(&b, pNodeAddrStrB) != 0) return false;
  return memcmp(&a, &b, 16) == 0;
}

// --- route strings ---------------------------------------------------------------------------

static bool isRouteMarker(const ORV_UTF16* p) {
  // The markers "/H/", "/S/", "/P/" and "/W/" delimit route parts. The && chain stops at a
  // terminator before reading further.
  return p[0] == u'/' && (p[1] == u'H' || p[1] == u'S' || p[1] == u'P' || p[1] == u'W') &&
         p[2] == u'/';
}

NI_RC NiSecStr2(const ORV_UTF16* pInStr, ORV_UTF16* pSecStr, int bufferLen) {
  static const ORV_UTF16 kWho[] = u"NiSecStr2";
  if (NI_BAD_ARG_I(pInStr == NULL, kWho)) return NIEINVAL;
  if (NI_BAD_ARG_I(pSecStr == NULL, kWho)) return NIEINVAL;
  int len = static_cast<int>(strlenU16(pInStr));
  // The output needs room for the whole input plus the terminator.
  if (len >= bufferLen) {
    ni::PubBadParam(kWho, u"strlenU(pInStr) >= bufferLen", __LINE__, ni::kParModule);
    return NIETOO_SMALL;
  }
  // room counts spare characters and grows with each password character skipped, so "***" is
  // written only if it fits. With bufferLen=len+1, "/H/host/P/ab/S/3200" becomes
  // "/H/host/P//S/3200".
  int room = bufferLen - 1 - len;
  const ORV_UTF16* in = pInStr;
  ORV_UTF16* out = pSecStr;
  for (;;) {
    // The first password of either kind: a "/W/" before a "/P/" is masked too.
    const ORV_UTF16* p = strstrU16(in, u"/P/");
    const ORV_UTF16* w = strstrU16(in, u"/W/");
    // Takes whichever of "/P/" and "/W/" comes first, so both kinds get masked in text order.
    if (!p || (w && w < p)) p = w;
    if (!p) break;
    size_t head = static_cast<size_t>(p - in) + 3;
    memcpyU16(out, in, head);
    out += head;
    in = p + 3;
    // A password runs to the next marker of the route, '/' inside it included.
    while (*in && !isRouteMarker(in)) {
      ++in;
      ++room;
    }
    if (room >= 3) {
      memcpyU16(out, u"***", 3);
      out += 3;
      room -= 3;
    }
  }
  strcpyU16(out, in);
  return 0;
}

const ORV_UTF16* NiSecStr(const ORV_UTF16* in) {
  NI_THR_GLOB* g = thrGlob(u"NiSecStr");
  if (!g) return NI_TXT_UNKNOWN;
  // Uses the thread's 256-character secStr. A longer input fails with NIETOO_SMALL, and the call
  // then answers NI_TXT_UNKNOWN.
  return NiSecStr2(in, g->secStr, 256) == 0 ? g->secStr : NI_TXT_UNKNOWN;
}

// --- host entry points -----------------------------------------------------------------------

NI_RC NiIMyHostName(ORV_UTF16* buf, int len) {
  // Initializes the layer on first use, and passes an NiInit failure straight back.
  if (NiIUseCount() < 1) {
    NI_RC rc = NiInit();
    if (rc != 0) return rc;
  }
  NI_RC rc = NiIGetLocalName(buf, len);
  if (rc == 0) DPTRC(TrcFileDefault, 2, u"%s: hostname = '%s'\n", u"NiIMyHostName", buf);
  return rc;
}

bool NiLocalCheck(const NI_NODEADDR* pNodeAddr) {
  static const ORV_UTF16 kWho[] = u"NiLocalCheck";
  if (NI_BAD_ARG_I(pNodeAddr == NULL, kWho)) return false;
  // If the layer cannot be initialized, the address counts as not local.
  if (NiIUseCount() < 1 && NiInit() != 0) return false;
  bool local = NiILocalCheck(pNodeAddr, 1, 0) != 0;
  if (TrcLevel >= 2) {
    ORV_UTF16 text[46];
    NiAddrToStr(pNodeAddr, text, 46, 1);
    DPTRC(TrcFileDefault, 2, u"%s: address %s is %slocal\n", kWho, text, local ? u"" : u"not ");
  }
  return local;
}

NI_RC NiHSBufInit(uint8_t small, uint8_t ipv6, int indexSize, int s1, int s2, int s3, int s4,
                  int s5, int s6) {
  // ipv6==1 selects implementation 3, and so does ipv6==0 when NI_USEIPv6 is set in the
  // environment to any value. Any other ipv6 value ignores the environment and lets small pick 1
  // or 0.
  int impl = (ipv6 == 1 || (ipv6 == 0 && getenv("NI_USEIPv6"))) ? 3 : small ? 1 : 0;
  NI_RC rc = NiIHSInit(impl, indexSize, s1, s2, s3, s4, s5, s6);
  if (rc != 0)
    DPTRC_ERR(TrcFileDefault, u"%s: HS Buffer init failed (rc=%d)\n", u"NiHSBufInit", rc);
  return rc;
}

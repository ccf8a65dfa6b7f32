// Host and service database calls with 16-bit texts. The resolver is reached
// through the C-library call table of u16wrap.h (its re-entrant calls, with a
// scratch buffer that grows while the resolver asks for more room), so tests
// can answer in its place.
//
// Address families cross this interface with the system's numbers (IPv6 is
// 23); they are translated at the resolver call.
#include "text/u16netdb.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "text/u16diag.h"
#include "text/u16utf.h"
#include "text/u16wrap.h"

namespace {

constexpr int kFamilyInet6 = 23;  // the system's number of the IPv6 family

// Only the IPv6 number differs; every other family passes unchanged both ways.
int familyToSystem(int type) { return type == kFamilyInet6 ? AF_INET6 : type; }
int familyFromSystem(int type) { return type == AF_INET6 ? kFamilyInet6 : type; }

// Resolver errors as the system's callers know them.
int resolverError(int herr) {
  // Any unlisted code maps to 11003. This includes 0, left when the lookup failed without the
  // resolver setting herr, as when the scratch limit is reached.
  switch (herr) {
    case HOST_NOT_FOUND: return 11001;
    case TRY_AGAIN: return 11002;
    case NO_DATA: return 11004;
    default: return 11003;
  }
}
constexpr int kNoData = 11004;
constexpr int kNoRecovery = 11003;

// The scratch grows 2048, 4096, … up to 1 MiB, nine doublings; an ERANGE at that size ends the
// lookup as a failure.
constexpr size_t kScratchMax = 1 << 20;

// Runs a re-entrant lookup, doubling the scratch buffer while the resolver
// answers ERANGE. The record found, or null with *error set.
template <typename Rec, typename Call>
Rec* lookup(Call call, Rec* rec, std::vector<char>& scratch, int* error) {
  // The record's pointers lead into scratch, so callers keep scratch alive until the record is
  // converted. The resize restarts every lookup at 2048 bytes.
  scratch.resize(2048);
  for (;;) {
    Rec* found = nullptr;
    // error is passed on, but the lambdas ignore it; the host lookups carry the resolver's code
    // through herr instead.
    int rc = call(rec, scratch.data(), scratch.size(), &found, error);
    if (rc == ERANGE && scratch.size() < kScratchMax) {
      scratch.resize(scratch.size() * 2);
      continue;
    }
    // A zero return with a null found is how the re-entrant calls say "not found".
    if (rc != 0 || !found) return nullptr;
    return found;
  }
}

struct hostent* hostByName(const char* name, struct hostent* h, std::vector<char>& scratch,
                           int* error) {
  int herr = 0;
  // herr is captured by reference, so resolverError sees the last code the resolver left after all
  // retries.
  auto call = [&](struct hostent* r, char* b, size_t n, struct hostent** out, int*) {
    return U16LibcCalls()->gethostbyname_r(name, r, b, n, out, &herr);
  };
  struct hostent* found = lookup(call, h, scratch, error);
  if (!found) *error = resolverError(herr);
  return found;
}

struct hostent* hostByAddr(const char* addr, int length, int type, struct hostent* h,
                           std::vector<char>& scratch, int* error) {
  int herr = 0;
  auto call = [&](struct hostent* r, char* b, size_t n, struct hostent** out, int*) {
    return U16LibcCalls()->gethostbyaddr_r(addr, (socklen_t)length, familyToSystem(type), r,
                                           b, n, out, &herr);
  };
  struct hostent* found = lookup(call, h, scratch, error);
  if (!found) *error = resolverError(herr);
  return found;
}

struct servent* servByName(const char* name, const char* proto, struct servent* s,
                           std::vector<char>& scratch, int* error) {
  auto call = [&](struct servent* r, char* b, size_t n, struct servent** out, int*) {
    return U16LibcCalls()->getservbyname_r(name, proto, r, b, n, out);
  };
  struct servent* found = lookup(call, s, scratch, error);
  // The service calls give no error code, so every failure, including an exhausted scratch, reads
  // as 11004.
  if (!found) *error = kNoData;
  return found;
}

struct servent* servByPort(int port, const char* proto, struct servent* s,
                           std::vector<char>& scratch, int* error) {
  auto call = [&](struct servent* r, char* b, size_t n, struct servent** out, int*) {
    return U16LibcCalls()->getservbyport_r(port, proto, r, b, n, out);
  };
  struct servent* found = lookup(call, s, scratch, error);
  if (!found) *error = kNoData;
  return found;
}

// A name for the resolver: 0, or -1 (reported) when it does not fit or
// holds a lone surrogate. A null name stays null (*out = null).
int nameIn(const ORV_UTF16* name, char* area, size_t size, const char** out,
           const char* function, const char* arrayName, const char* lengthName) {
  *out = nullptr;
  // A null name is no error. *out stays null and each caller decides: local host for hosts,
  // failure for service names.
  if (!name) return 0;
  if (U16ToUtf8Arg(area, size, name, function, arrayName, lengthName) != 0) return -1;
  *out = area;
  return 0;
}

// Without a name the resolver is asked for the local host.
const char* localHostIfNull(const char* name, char* area, size_t size) {
  if (name) return name;
  if (U16LibcCalls()->gethostname(area, size) != 0) return nullptr;
  // gethostname need not terminate a name it cuts, so the last byte is forced to 0.
  area[size - 1] = 0;
  return area;
}

// ---- static records ----------------------------------------------------------------------

struct HostSet {
  hostentU16 rec;
  ORV_UTF16 name[MAX_HOSTNAME_LN];
  ORV_UTF16 aliases[MAX_ALIASES][MAX_HOSTNAME_LN];
  char addrs[MAX_ADDRESSES][MAX_IPADDR_LN];
};
struct ServSet {
  serventU16 rec;
  ORV_UTF16 name[MAX_SERVNAME_LN];
  ORV_UTF16 aliases[MAX_ALIASES][MAX_SERVNAME_LN];
  ORV_UTF16 proto[MAX_SERVPROTONAME_LN];
};
// Every plain call of a kind overwrites that kind's set. gHost serves gethostbynameU16,
// gethostbyaddrU16 and convertToHostentU16. The two service sets are separate, so a by-port call
// keeps a by-name result intact.
HostSet gHost;
ServSet gServByName;
ServSet gServByPort;

// One text into a fixed area of n units: false when it does not convert or
// fills the area (both reported).
bool textInto(ORV_UTF16* area, size_t n, const char* text, const char* function,
              const char* arrayName, const char* lengthName) {
  size_t r = Utf8ToUtf16Checked(area, text, n, __FILE_NAME__, __LINE__, function, arrayName,
                                lengthName);
  // A result equal to n is refused, like a failed conversion.
  return r != U16_CONV_FAIL && r != n;
}

// Aliases into the fixed areas of a set; at most MAX_ALIASES - 1 of them.
template <size_t N>
bool aliasesInto(ORV_UTF16* (&slots)[MAX_ALIASES], ORV_UTF16 (&areas)[MAX_ALIASES][N],
                 char* const* aliases, const char* function, const char* arrayName,
                 const char* lengthName) {
  int i = 0;
  for (; aliases && aliases[i]; i++) {
    // The last slot is kept for the null that ends the list, so MAX_ALIASES - 1 aliases already
    // fail.
    if (i == MAX_ALIASES - 1) {
      U16ArrayTooSmall("MAX_ALIASES", function, arrayName, __FILE_NAME__, __LINE__);
      return false;
    }
    if (!textInto(areas[i], N, aliases[i], function, "&aliases_buf[i*MAX_LN]", lengthName))
      return false;
    slots[i] = areas[i];
  }
  slots[i] = nullptr;
  return true;
}

hostentU16* hostIntoStatic(const struct hostent* h) {
  static const char* const fn = "gethostbynameU16";
  hostentU16& r = gHost.rec;
  // Reset first, so a host without a name does not show the previous one. A later failure leaves
  // gHost partly overwritten and returns null.
  r.h_name = nullptr;
  if (h->h_name) {
    if (!textInto(gHost.name, MAX_HOSTNAME_LN, h->h_name, fn, "h_name_buf", "MAX_HOSTNAME_LN"))
      return nullptr;
    r.h_name = gHost.name;
  }
  if (!aliasesInto(r.h_aliases, gHost.aliases, h->h_aliases, fn, "h_aliases_buf",
                   "MAX_HOSTNAME_LN"))
    return nullptr;
  // Checked before the copies, since each address area holds MAX_IPADDR_LN bytes and h_length
  // bytes are copied raw.
  if (h->h_length < 0 || h->h_length > MAX_IPADDR_LN) {
    U16ArrayTooSmall("MAX_IPADDR_LN", fn, "h_length", __FILE_NAME__, __LINE__);
    return nullptr;
  }
  int i = 0;
  for (; h->h_addr_list && h->h_addr_list[i]; i++) {
    if (i == MAX_ADDRESSES - 1) {
      U16ArrayTooSmall("MAX_ADDRESSES", fn, "h_addr_list_buf", __FILE_NAME__, __LINE__);
      return nullptr;
    }
    memcpy(gHost.addrs[i], h->h_addr_list[i], (size_t)h->h_length);
    r.h_addr_list[i] = gHost.addrs[i];
  }
  r.h_addr_list[i] = nullptr;
  // The family goes back into this interface's numbering, AF_INET6 becoming 23.
  r.h_addrtype = familyFromSystem(h->h_addrtype);
  r.h_length = h->h_length;
  return &r;
}

serventU16* servIntoStatic(ServSet& set, const struct servent* s, const char* fn) {
  serventU16& r = set.rec;
  r.s_name = nullptr;
  r.s_proto = nullptr;
  if (s->s_name) {
    if (!textInto(set.name, MAX_SERVNAME_LN, s->s_name, fn, "s_name_buf", "MAX_SERVNAME_LN"))
      return nullptr;
    r.s_name = set.name;
  }
  if (!aliasesInto(r.s_aliases, set.aliases, s->s_aliases, fn, "s_aliases_buf",
                   "MAX_SERVNAME_LN"))
    return nullptr;
  if (s->s_proto) {
    if (!textInto(set.proto, MAX_SERVPROTONAME_LN, s->s_proto, fn, "s_proto_buf",
                  "MAX_SERVPROTONAME_LN"))
      return nullptr;
    r.s_proto = set.proto;
  }
  // s_port keeps only its low 16 bits, read as signed: 0xD204 becomes -11772, sign-extended to 32
  // bits.
  r.s_port = (int32_t)(int16_t)(uint16_t)s->s_port;
  return &r;
}

// ---- caller storage ------------------------------------------------------------------------

// Places texts and addresses into the caller's buffer from its start to its
// end; every step checks the room left before it writes.
struct Filler {
  char* buffer;
  size_t length;
  size_t pos;
  int* error;

  void align(size_t to) {
    uintptr_t at = (uintptr_t)(buffer + pos);
    // For example, an address ending in 0x3 moves 13 bytes for to = 16, and one ending in 0x0
    // moves none. pos may end past length, and room then refuses.
    pos += (size_t)((to - at % to) % to);
  }
  bool room(size_t n) {
    // pos <= length is tested first, so length - pos cannot wrap after alignment ran past the end.
    if (pos <= length && n <= length - pos) return true;
    *error = U16_NETDB_ERANGE;
    return false;
  }
  char* take(size_t n) {
    char* p = buffer + pos;
    pos += n;
    return p;
  }
  // One text as 16-bit units on an even address; null when it does not fit or
  // does not convert.
  ORV_UTF16* text(const char* t, const char* function) {
    align(2);
    // Each UTF-8 byte gives at most one UTF-16 unit, so strlen + 1 units hold the converted text
    // and its terminator.
    size_t n = strlen(t) + 1;
    if (!room(n * 2)) return nullptr;
    ORV_UTF16* w = (ORV_UTF16*)take(n * 2);
    size_t r = Utf8ToUtf16Checked(w, t, n, __FILE_NAME__, __LINE__, function,
                                  "(ORV_UTF16 *)pBuffer", "strLen");
    // *error is set here only for lack of room; a failed conversion leaves it untouched, though
    // its room stays taken.
    return (r == U16_CONV_FAIL || r == n) ? nullptr : w;
  }
  // Aliases into the slots, at most MAX_ALIASES - 1.
  bool aliases(ORV_UTF16* (&slots)[MAX_ALIASES], char* const* list, const char* function) {
    int i = 0;
    for (; list && list[i]; i++) {
      if (i == MAX_ALIASES - 1) return tooMany("MAX_ALIASES", function, "aliases");
      if (!(slots[i] = text(list[i], function))) return false;
    }
    slots[i] = nullptr;
    return true;
  }
  bool tooMany(const char* lengthName, const char* function, const char* arrayName) {
    U16ArrayTooSmall(lengthName, function, arrayName, __FILE_NAME__, __LINE__);
    *error = U16_NETDB_ERANGE;
    return false;
  }
};

hostentU16* hostIntoCaller(const struct hostent* h, hostentU16* rec, char* buffer, int length,
                           int* error, const char* fn) {
  Filler f{buffer, length > 0 ? (size_t)length : 0, 0, error};
  // Addresses come first on a 16-byte boundary, and texts follow at even addresses. The alignment
  // comes out of length: a buffer starting 3 past a boundary loses 13 bytes, and a length of 0 or
  // less leaves no room.
  f.align(16);
  // Refused before any copy, since a negative length would wrap to a huge size_t.
  if (h->h_length < 0) {
    *error = U16_NETDB_ERANGE;
    return nullptr;
  }
  int i = 0;
  for (; h->h_addr_list && h->h_addr_list[i]; i++) {
    if (i == MAX_ADDRESSES - 1) {
      f.tooMany("MAX_ADDRESSES", fn, "h_addr_list");
      return nullptr;
    }
    // Each address takes exactly h_length bytes, with no padding between addresses.
    if (!f.room((size_t)h->h_length)) return nullptr;
    char* a = f.take((size_t)h->h_length);
    memcpy(a, h->h_addr_list[i], (size_t)h->h_length);
    rec->h_addr_list[i] = a;
  }
  // On any later failure, record keeps what was filled so far; only the null return tells the
  // caller.
  rec->h_addr_list[i] = nullptr;
  rec->h_name = nullptr;
  if (h->h_name && !(rec->h_name = f.text(h->h_name, fn))) return nullptr;
  if (!f.aliases(rec->h_aliases, h->h_aliases, fn)) return nullptr;
  rec->h_addrtype = familyFromSystem(h->h_addrtype);
  rec->h_length = h->h_length;
  return rec;
}

serventU16* servIntoCaller(const struct servent* s, serventU16* rec, char* buffer, int length,
                           int* error, const char* fn) {
  // No 16-byte step here, since service records carry no addresses; the texts align themselves to
  // 2.
  Filler f{buffer, length > 0 ? (size_t)length : 0, 0, error};
  rec->s_name = nullptr;
  rec->s_proto = nullptr;
  if (s->s_name && !(rec->s_name = f.text(s->s_name, fn))) return nullptr;
  if (!f.aliases(rec->s_aliases, s->s_aliases, fn)) return nullptr;
  if (s->s_proto && !(rec->s_proto = f.text(s->s_proto, fn))) return nullptr;
  rec->s_port = (int32_t)(int16_t)(uint16_t)s->s_port;
  return rec;
}

}  // namespace

// ---- plain forms -------------------------------------------------------------------------------

hostentU16* convertToHostentU16(const struct hostent* h) { return hostIntoStatic(h); }

hostentU16* gethostbynameU16(const ORV_UTF16* name) {
  char cname[MAX_HOSTNAME_LN];
  const char* n;
  if (nameIn(name, cname, sizeof cname, &n, "gethostbynameU16", "cname", "MAX_HOSTNAME_LN"))
    return nullptr;
  // A null name asks for the local host, and a failing gethostname returns null.
  if (!(n = localHostIfNull(n, cname, sizeof cname))) return nullptr;
  struct hostent h;
  std::vector<char> scratch;
  int error = 0;
  // The error code stays local, so the plain forms report failure only as null.
  if (!hostByName(n, &h, scratch, &error)) return nullptr;
  return hostIntoStatic(&h);
}

// type uses this interface's family numbers, with IPv6 as 23.
hostentU16* gethostbyaddrU16(const char* addr, int length, int type) {
  struct hostent h;
  std::vector<char> scratch;
  int error = 0;
  if (!hostByAddr(addr, length, type, &h, scratch, &error)) return nullptr;
  return hostIntoStatic(&h);
}

serventU16* getservbynameU16(const ORV_UTF16* name, const ORV_UTF16* proto) {
  char cname[MAX_SERVNAME_LN];
  char cproto[MAX_SERVPROTONAME_LN];
  const char *n, *p;
  if (nameIn(name, cname, sizeof cname, &n, "getservbynameU16", "cname", "MAX_SERVNAME_LN") ||
      nameIn(proto, cproto, sizeof cproto, &p, "getservbynameU16", "cproto",
             "MAX_SERVPROTONAME_LN"))
    return nullptr;
  // Without a service name nothing is asked. A null proto is passed to the resolver as null.
  if (!n) return nullptr;
  struct servent s;
  std::vector<char> scratch;
  int error = 0;
  if (!servByName(n, p, &s, scratch, &error)) return nullptr;
  return servIntoStatic(gServByName, &s, "getservbynameU16");
}

serventU16* getservbyportU16(int port, const ORV_UTF16* proto) {
  char cproto[MAX_SERVPROTONAME_LN];
  const char* p;
  if (nameIn(proto, cproto, sizeof cproto, &p, "getservbyportU16", "s_proto_char",
             "MAX_SERVPROTONAME_LN"))
    return nullptr;
  struct servent s;
  std::vector<char> scratch;
  int error = 0;
  if (!servByPort(port, p, &s, scratch, &error)) return nullptr;
  return servIntoStatic(gServByPort, &s, "getservbyportU16");
}

// ---- re-entrant forms ------------------------------------------------------------------------------

hostentU16* convertToHostent_rU16(const struct hostent* h, hostentU16* record, char* buffer,
                                  int length, int* error) {
  return hostIntoCaller(h, record, buffer, length, error, "convertToHostent_rU16");
}

serventU16* convertToServent_rU16(const struct servent* s, serventU16* record, char* buffer,
                                  int length, int* error) {
  return servIntoCaller(s, record, buffer, length, error, "convertToServent_rU16");
}

hostentU16* gethostbyname_rU16(const ORV_UTF16* name, hostentU16* record, char* buffer,
                               int length, int* error) {
  char sysName[MAX_HOSTNAME_LN];
  const char* n;
  if (nameIn(name, sysName, sizeof sysName, &n, "gethostbyname_rU16", "pSysName",
             "MAX_HOSTNAME_LN")) {
    *error = errno;
    return nullptr;
  }
  if (!(n = localHostIfNull(n, sysName, sizeof sysName))) {
    *error = kNoRecovery;
    return nullptr;
  }
  struct hostent h;
  std::vector<char> scratch;
  // error receives the resolver's code from hostByName, or U16_NETDB_ERANGE from the filler when
  // buffer is too small.
  if (!hostByName(n, &h, scratch, error)) return nullptr;
  return hostIntoCaller(&h, record, buffer, length, error, "gethostbyname_rU16");
}

// Here length is the address's length and buflen the buffer's, unlike the other re-entrant forms,
// where length is the buffer's.
hostentU16* gethostbyaddr_rU16(const char* addr, int length, int type, hostentU16* record,
                               char* buffer, int buflen, int* error) {
  struct hostent h;
  std::vector<char> scratch;
  if (!hostByAddr(addr, length, type, &h, scratch, error)) return nullptr;
  return hostIntoCaller(&h, record, buffer, buflen, error, "gethostbyaddr_rU16");
}

serventU16* getservbyname_rU16(const ORV_UTF16* name, const ORV_UTF16* proto,
                               serventU16* record, char* buffer, int length, int* error) {
  char sysName[MAX_SERVNAME_LN];
  char sysProto[MAX_SERVPROTONAME_LN];
  const char *n, *p;
  if (nameIn(name, sysName, sizeof sysName, &n, "getservbyname_rU16", "pSysName",
             "MAX_SERVNAME_LN") ||
      nameIn(proto, sysProto, sizeof sysProto, &p, "getservbyname_rU16", "pSysProto",
             "MAX_SERVPROTONAME_LN")) {
    *error = errno;
    return nullptr;
  }
  if (!n) {
    *error = kNoData;
    return nullptr;
  }
  struct servent s;
  std::vector<char> scratch;
  if (!servByName(n, p, &s, scratch, error)) return nullptr;
  return servIntoCaller(&s, record, buffer, length, error, "getservbyname_rU16");
}

serventU16* getservbyport_rU16(int port, const ORV_UTF16* proto, serventU16* record,
                               char* buffer, int length, int* error) {
  char sysProto[MAX_SERVPROTONAME_LN];
  const char* p;
  if (nameIn(proto, sysProto, sizeof sysProto, &p, "getservbyport_rU16", "pSysProto",
             "MAX_SERVPROTONAME_LN")) {
    *error = errno;
    return nullptr;
  }
  struct servent s;
  std::vector<char> scratch;
  if (!servByPort(port, p, &s, scratch, error)) return nullptr;
  return servIntoCaller(&s, record, buffer, length, error, "getservbyport_rU16");
}

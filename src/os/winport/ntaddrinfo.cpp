// The built-in address-information functions: getaddrinfo, freeaddrinfo,
// getnameinfo and gai_strerror on IPv4 alone, over the host and service
// databases, with the system's result codes. They stand in when the C
// library's functions cannot be bound, and callers cannot tell them apart
// except that only IPv4 answers come back.
//
// A getaddrinfo answer is one malloc block: per address an addrinfo record at
// a 16-byte boundary followed by its sockaddr_in at the next 16-byte boundary,
// then the canonical name when asked for. The block starts at 256 bytes and is
// redone at twice the size when the answer does not fit, up to 512 KiB.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/ntaddr.h"
#include "text/u16wrap.h"

namespace {

// --- the databases ---------------------------------------------------------------
// The C library's reentrant calls, through the text layer's table of them
// (U16LibcCalls: the one table tests replace for the host and service
// databases). Each answers 0 with the entry filled, ERANGE when buf is too
// small, or -1 when nothing was found (*herr: the resolver's h_errno).

int hostByName(const char* name, struct hostent* he, char* buf, size_t size, int* herr) {
  struct hostent* result = nullptr;
  int rc = U16LibcCalls()->gethostbyname_r(name, he, buf, size, &result, herr);
  if (rc == ERANGE) return ERANGE;
  return rc == 0 && result ? 0 : -1;
}

int hostByAddr(const void* addr, socklen_t len, int family, struct hostent* he, char* buf, size_t size,
               int* herr) {
  struct hostent* result = nullptr;
  int rc = U16LibcCalls()->gethostbyaddr_r(addr, len, family, he, buf, size, &result, herr);
  if (rc == ERANGE) return ERANGE;
  return rc == 0 && result ? 0 : -1;
}

int servByName(const char* name, const char* proto, struct servent* se, char* buf, size_t size) {
  struct servent* result = nullptr;
  int rc = U16LibcCalls()->getservbyname_r(name, proto, se, buf, size, &result);
  if (rc == ERANGE) return ERANGE;
  return rc == 0 && result ? 0 : -1;
}

int servByPort(int port, const char* proto, struct servent* se, char* buf, size_t size) {
  struct servent* result = nullptr;
  int rc = U16LibcCalls()->getservbyport_r(port, proto, se, buf, size, &result);
  if (rc == ERANGE) return ERANGE;
  return rc == 0 && result ? 0 : -1;
}

// A database answer with the room its strings need: the call is repeated with
// a larger buffer while it answers ERANGE (up to 1 MiB).
template <typename Call>
int withRoom(std::vector<char>& buf, Call call) {
  for (buf.resize(1024);; buf.resize(buf.size() * 2)) {
    int rc = call(buf.data(), buf.size());
    if (rc != ERANGE || buf.size() >= (1u << 20)) return rc;
  }
}

// The resolver's h_errno as the socket library's error of a failed lookup.
int lookupErrorOfHerr(int herr) { return herr >= 1 && herr <= 4 ? 11000 + herr : 11003; }

// The result code of a failed database lookup.
int codeOfLookupError(int wsa) {
  switch (wsa) {
    case 11001:
    case 11004:
      return NT_EAI_NONAME;
    case 11002:
    case 10004:
    case 10036:
      return NT_EAI_AGAIN;
    case 10093:
      return NT_EAI_BADFLAGS;
    default:
      return NT_EAI_FAIL;
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// --- the answer block ------------------------------------------------------------

constexpr size_t kFirstBlock = 256;
constexpr size_t kMaxBlock = 512 * 1024;
constexpr int kNoRoom = -1;  // the answer does not fit: redo with a larger block

size_t align16(size_t n) { return (n + 15) & ~static_cast<size_t>(15); }

// Fills one block; owns it until Release hands it to the caller.
class Block {
 public:
  explicit Block(size_t size) : size_(size), base_(static_cast<char*>(malloc(size))) {}
  ~Block() { free(base_); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  bool ok() const { return base_ != nullptr; }
  struct addrinfo* first() const { return first_; }

  // Appends a record for the address (network order) and port; false when
  // it does not fit.
  bool addRecord(uint32_t addr, uint16_t port, int socktype, int flags) {
    size_t rec = align16(used_);
    size_t sa = align16(rec + sizeof(struct addrinfo));
    if (sa + sizeof(struct sockaddr_in) > size_) return false;
    auto* ai = reinterpret_cast<struct addrinfo*>(base_ + rec);
    auto* sin = reinterpret_cast<struct sockaddr_in*>(base_ + sa);
    memset(ai, 0, sizeof *ai);
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_port = port;
    sin->sin_addr.s_addr = addr;
    ai->ai_flags = flags;
    ai->ai_family = AF_INET;
    ai->ai_socktype = socktype;
    ai->ai_protocol = 0;
    ai->ai_addrlen = sizeof(struct sockaddr_in);
    ai->ai_addr = reinterpret_cast<struct sockaddr*>(sin);
    if (last_) last_->ai_next = ai;
    else first_ = ai;
    last_ = ai;
    used_ = sa + sizeof(struct sockaddr_in);
    return true;
  }

  // Copies the canonical name behind the last record and points every
  // record at it; false when it does not fit.
  bool setCanonName(const char* name) {
    size_t n = strlen(name) + 1;
    if (used_ + n > size_) return false;
    char* dst = base_ + used_;
    memcpy(dst, name, n);
    used_ += n;
    for (struct addrinfo* ai = first_; ai; ai = ai->ai_next) ai->ai_canonname = dst;
    return true;
  }

  struct addrinfo* release() {
    base_ = nullptr;
    return first_;
  }

 private:
  size_t size_;
  char* base_;
  size_t used_ = 0;
  struct addrinfo* first_ = nullptr;
  struct addrinfo* last_ = nullptr;
};

// The port (network order) and socket type of a service, or a result code.
int resolveService(const char* service, uint16_t* port, int* socktype) {
  *port = 0;
  *socktype = 0;
  if (!service) return 0;
  struct servent se;
  std::vector<char> buf;
  int rc = withRoom(buf, [&](char* b, size_t n) { return servByName(service, "tcp", &se, b, n); });
  if (rc == 0) {
    *port = static_cast<uint16_t>(se.s_port);
    *socktype = se.s_proto && strcmp(se.s_proto, "tcp") == 0   ? SOCK_STREAM
                : se.s_proto && strcmp(se.s_proto, "udp") == 0 ? SOCK_DGRAM
                                                               : 0;
    return 0;
  }
  // The service database has no entry: a number is taken as the port.
  if (!isDigit(service[0])) return NT_EAI_NONAME;
  *port = htons(static_cast<uint16_t>(atoi(service)));
  return 0;
}

// Four decimal numbers of at most 255, the first three followed by "."; what
// follows the fourth is ignored.
bool parseDottedQuad(const char* s, uint8_t out[4]) {
  for (int i = 0; i < 4; i++) {
    if (!isDigit(*s)) return false;
    unsigned v = 0;
    for (; isDigit(*s); s++) {
      v = v * 10 + static_cast<unsigned>(*s - '0');
      if (v > 255) return false;
    }
    out[i] = static_cast<uint8_t>(v);
    if (i < 3 && *s++ != '.') return false;
  }
  return true;
}

int numericHost(Block& b, const char* node, uint16_t port, int socktype, int hintFlags) {
  uint8_t a[4];
  if (strchr(node, ':') || !strchr(node, '.') || !parseDottedQuad(node, a)) return NT_EAI_NONAME;
  uint32_t addr;
  memcpy(&addr, a, 4);
  if (!b.addRecord(addr, port, socktype, NT_AI_NUMERICHOST)) return kNoRoom;
  if (hintFlags & NT_AI_CANONNAME) {
    char name[32];
    if (port) snprintf(name, sizeof name, "%d.%d.%d.%d:%d", a[0], a[1], a[2], a[3], ntohs(port));
    else snprintf(name, sizeof name, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    if (!b.setCanonName(name)) return kNoRoom;
  }
  return 0;
}

int namedHost(Block& b, const char* node, uint16_t port, int socktype, int hintFlags) {
  struct hostent he;
  std::vector<char> buf;
  int herr = 0;
  int rc = withRoom(buf, [&](char* p, size_t n) { return hostByName(node, &he, p, n, &herr); });
  if (rc != 0) return codeOfLookupError(lookupErrorOfHerr(herr));
  if (he.h_addrtype != AF_INET || he.h_length != 4 || !he.h_addr_list || !he.h_addr_list[0])
    return NT_EAI_NONAME;
  for (char** p = he.h_addr_list; *p; p++) {
    uint32_t addr;
    memcpy(&addr, *p, 4);
    if (!b.addRecord(addr, port, socktype, 0)) return kNoRoom;
  }
  if (hintFlags & NT_AI_CANONNAME) {
    const char* fqdn = NTHostentFqdn(&he);
    if (fqdn && !b.setCanonName(fqdn)) return kNoRoom;
  }
  return 0;
}

// One attempt with a block of `size` bytes: 0 (answer in *res), a result
// code, or kNoRoom.
int attempt(size_t size, const char* node, const char* service, const struct addrinfo* hints,
            struct addrinfo** res) {
  Block b(size);
  if (!b.ok()) return NT_EAI_MEMORY;
  int flags = 0;
  if (hints) {
    if (hints->ai_addrlen || hints->ai_canonname || hints->ai_addr || hints->ai_next)
      return NT_EAI_BADFLAGS;
    flags = hints->ai_flags;
  }
  if (!node && !service) return NT_EAI_NONAME;
  uint16_t port;
  int socktype;
  int rc = resolveService(service, &port, &socktype);
  if (rc != 0) return rc;
  if (!node) {
    if (flags & NT_AI_CANONNAME) return NT_EAI_BADFLAGS;
    uint32_t addr = htonl((flags & NT_AI_PASSIVE) ? INADDR_ANY : INADDR_LOOPBACK);
    if (!b.addRecord(addr, port, socktype, 0)) return kNoRoom;
  } else {
    rc = (flags & NT_AI_NUMERICHOST) ? numericHost(b, node, port, socktype, flags)
                                     : namedHost(b, node, port, socktype, flags);
    if (rc != 0) return rc;
  }
  *res = b.release();
  return 0;
}

int builtinGetaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                       struct addrinfo** res) {
  if (!res) return NT_EAI_BADFLAGS;
  // Nothing is left in *res after a failure (the block is gone by then).
  *res = nullptr;
  for (size_t size = kFirstBlock;; size *= 2) {
    int rc = attempt(size, node, service, hints, res);
    if (rc != kNoRoom) return rc;
    if (size >= kMaxBlock) return NT_EAI_MEMORY;
  }
}

void builtinFreeaddrinfo(struct addrinfo* res) { free(res); }

// "%d.%d.%d.%d" of an IPv4 address.
int numericIpv4(const struct sockaddr_in* sin, char* host, size_t room) {
  if (!host || room < 16) return NT_EAI_MEMORY;
  const auto* a = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
  snprintf(host, room, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  return 0;
}

int ipv4Host(const struct sockaddr_in* sin, char* host, size_t room, int flags) {
  if (flags & NT_NI_NUMERICHOST) return numericIpv4(sin, host, room);
  struct hostent he;
  std::vector<char> buf;
  int herr = 0;
  int rc = withRoom(buf, [&](char* p, size_t n) {
    return hostByAddr(&sin->sin_addr, 4, AF_INET, &he, p, n, &herr);
  });
  if (rc != 0) return (flags & NT_NI_NAMEREQD) ? NT_EAI_NONAME : numericIpv4(sin, host, room);
  const char* name = he.h_name;
  if (!(flags & NT_NI_NOFQDN)) {
    const char* fqdn = NTHostentFqdn(&he);
    if (fqdn) name = fqdn;
  }
  if (!name) name = "";
  if (!host || room < strlen(name) + 1) return NT_EAI_MEMORY;
  memcpy(host, name, strlen(name) + 1);
  return 0;
}

// Names of IPv6 addresses are never looked up: the eight groups in hex.
int ipv6Host(const struct sockaddr_in6* sin6, char* host, size_t room, int flags) {
  if (flags & NT_NI_NAMEREQD) return NT_EAI_NONAME;
  if (!host || room < 46) return NT_EAI_MEMORY;
  uint16_t g[8];
  memcpy(g, &sin6->sin6_addr, sizeof g);
  snprintf(host, room, "%x:%x:%x:%x:%x:%x:%x:%x", ntohs(g[0]), ntohs(g[1]), ntohs(g[2]),
           ntohs(g[3]), ntohs(g[4]), ntohs(g[5]), ntohs(g[6]), ntohs(g[7]));
  return 0;
}

int builtinGetnameinfo(const struct sockaddr* addr, socklen_t addrlen, char* host, socklen_t hostlen,
                       char* serv, socklen_t servlen, int flags) {
  // An address shorter than its family's record is refused rather than read
  // past its end.
  if (!addr || addrlen < static_cast<socklen_t>(sizeof(sa_family_t))) return NT_EAI_BADFLAGS;
  uint16_t port;
  if (addr->sa_family == AF_INET) {
    if (addrlen < static_cast<socklen_t>(sizeof(struct sockaddr_in))) return NT_EAI_BADFLAGS;
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(addr);
    port = sin->sin_port;
    if (hostlen) {
      int rc = ipv4Host(sin, host, hostlen, flags);
      if (rc) return rc;
    }
  } else if (addr->sa_family == AF_INET6) {
    if (addrlen < static_cast<socklen_t>(sizeof(struct sockaddr_in6))) return NT_EAI_BADFLAGS;
    const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
    port = sin6->sin6_port;
    if (hostlen) {
      int rc = ipv6Host(sin6, host, hostlen, flags);
      if (rc) return rc;
    }
  } else {
    return NT_EAI_NONAME;
  }
  return servlen ? NTGetServText(port, flags, serv, servlen) : 0;
}

struct CodeText {
  int code;
  const char* text;
};
constexpr CodeText kTexts[] = {
    {0, "The operation completed successfully. "},
    {NT_EAI_MEMORY, "Not enough storage is available to process this command. "},
    {NT_EAI_BADFLAGS, "An invalid argument was supplied. "},
    {NT_EAI_SOCKTYPE,
     "The support for the specified socket type does not exist in this address family. "},
    {NT_EAI_FAMILY, "An address incompatible with the requested protocol was used. "},
    {NT_EAI_SERVICE, "The specified class was not found. "},
    {NT_EAI_NONAME, "No such host is known. "},
    {NT_EAI_AGAIN,
     "This is usually a temporary error during hostname resolution and means that the local "
     "server did not receive a response from an authoritative server. "},
    {NT_EAI_FAIL, "A non-recoverable error occurred during a database lookup. "},
};

const char* builtinGaiStrerror(int code) {
  for (const CodeText& t : kTexts)
    if (t.code == code) return t.text;
  // A code outside the table is reported as unknown, never as success.
  thread_local char unknown[40];
  snprintf(unknown, sizeof unknown, "Unknown error %d", code);
  return unknown;
}

const NTAddrInfoFunctions kBuiltin = {builtinGetaddrinfo, builtinFreeaddrinfo, builtinGetnameinfo,
                                      builtinGaiStrerror};

}  // namespace

const char* NTHostentFqdn(const struct hostent* he) {
  if (!he) return nullptr;
  if (he->h_name && strchr(he->h_name, '.')) return he->h_name;
  if (!he->h_aliases) return nullptr;
  for (char** a = he->h_aliases; *a; a++) {
    const char* dot = strchr(*a, '.');
    if (!dot) continue;
    const char* p = *a;
    while (p < dot && isDigit(*p)) p++;
    if (p == dot) continue;  // a dotted number, not a name
    return *a;
  }
  return nullptr;
}

int NTGetServText(uint16_t port, int flags, char* service, size_t room) {
  if (!(flags & NT_NI_NUMERICSERV)) {
    struct servent se;
    std::vector<char> buf;
    const char* proto = (flags & NT_NI_DGRAM) ? "udp" : "tcp";
    int rc = withRoom(buf, [&](char* p, size_t n) { return servByPort(port, proto, &se, p, n); });
    if (rc == 0 && se.s_name) {
      size_t n = strlen(se.s_name) + 1;
      if (!service || room < n) return NT_EAI_MEMORY;
      memcpy(service, se.s_name, n);
      return 0;
    }
  }
  if (!service || room < 6) return NT_EAI_MEMORY;
  snprintf(service, room, "%d", ntohs(port));
  return 0;
}

int NTAddrCodeOfGai(int gai) {
  switch (gai) {
    case 0:
      return 0;
    case EAI_BADFLAGS:
      return NT_EAI_BADFLAGS;
    case EAI_NONAME:
    case EAI_NODATA:
      return NT_EAI_NONAME;
    case EAI_AGAIN:
      return NT_EAI_AGAIN;
    case EAI_FAMILY:
    case EAI_ADDRFAMILY:
      return NT_EAI_FAMILY;
    case EAI_SOCKTYPE:
      return NT_EAI_SOCKTYPE;
    case EAI_SERVICE:
      return NT_EAI_SERVICE;
    case EAI_MEMORY:
    case EAI_OVERFLOW:  // a result buffer too small: the built-in form's answer
      return NT_EAI_MEMORY;
    default:
      return NT_EAI_FAIL;
  }
}

int NTAddrGaiFlags(int ntFlags) {
  int f = 0;
  if (ntFlags & NT_NI_NOFQDN) f |= NI_NOFQDN;
  if (ntFlags & NT_NI_NUMERICHOST) f |= NI_NUMERICHOST;
  if (ntFlags & NT_NI_NAMEREQD) f |= NI_NAMEREQD;
  if (ntFlags & NT_NI_NUMERICSERV) f |= NI_NUMERICSERV;
  if (ntFlags & NT_NI_DGRAM) f |= NI_DGRAM;
  return f;
}

const NTAddrInfoFunctions* NTAddrInfoBuiltin(void) { return &kBuiltin; }


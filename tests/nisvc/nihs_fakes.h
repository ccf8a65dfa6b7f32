// Fakes for the name-cache tests: a host and service database answering in
// the C library's place (through the text layer's call table), an
// address-information service in the bound-function slots, and a wall clock
// in the OS layer's system-call table. Every answer is counted.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "os/ntaddr.h"
#include "os/ntbind.h"
#include "os/osseam.h"
#include "support/call_tables.h"
#include "text/u16wrap.h"

namespace hsfake {

// One fake host: Fill puts canon in h_name, the aliases in h_aliases and each dotted v4 text as
// four address bytes; the v6 texts are read only by GetAddrInfo and GetNameInfo.
struct Host {
  std::string canon;
  std::vector<std::string> aliases;
  std::vector<std::string> v4;  // dotted
  std::vector<std::string> v6;  // IPv6 texts
};

struct Db {
  // Forward lookups find a host by exact key; reverse lookups scan the map in key order and answer
  // with the first host holding a matching address text.
  std::map<std::string, Host> hosts;             // by any name the lookup may use
  std::map<std::string, uint16_t> services;      // name -> port (host order)
  // Each counter goes up on every call of its fake, found or not, so a test can tell a cache hit
  // from a new lookup.
  int byName = 0, byAddr = 0, servByName = 0, servByPort = 0, addrInfo = 0, nameInfo = 0;
  // Clock hands this out as CLOCK_REALTIME seconds with zero nanoseconds; tests move it by hand.
  long clock = 1000000;                          // seconds of the wall clock
  // Step adds this on each HostByName, HostByAddr and GetAddrInfo call, before the answer; service
  // lookups and GetNameInfo leave the clock alone.
  long stepOnLookup = 0;                         // seconds each lookup takes
  std::map<std::string, int> byNameOf;           // lookups per name
};
inline Db& D() {
  static Db db;
  return db;
}

// Lays out a hostent in buf; ERANGE when it does not fit.
inline int Fill(const Host& h, struct hostent* he, char* buf, size_t len) {
  // Bytes needed: the pointer array (aliases, null, addresses, null), the canonical name with its
  // NUL, four bytes per address and each alias with its NUL. With 8-byte pointers, canon "x",
  // alias "ab" and one address: 32 + 2 + 4 + 3 = 41, so len must be at least 57 with the 16 spare
  // bytes.
  size_t need = (h.aliases.size() + 1 + h.v4.size() + 1) * sizeof(char*) + h.canon.size() + 1 +
                h.v4.size() * 4;
  for (const std::string& a : h.aliases) need += a.size() + 1;
  if (need + 16 > len) return ERANGE;
  char** ptrs = reinterpret_cast<char**>(buf);
  // Text and address bytes start right after the pointer array: alias texts first, then address
  // bytes, then the canonical name last.
  char* p = buf + (h.aliases.size() + 1 + h.v4.size() + 1) * sizeof(char*);
  he->h_aliases = ptrs;
  for (const std::string& a : h.aliases) {
    *ptrs++ = p;
    memcpy(p, a.c_str(), a.size() + 1);
    p += a.size() + 1;
  }
  *ptrs++ = nullptr;
  he->h_addr_list = ptrs;
  for (const std::string& a : h.v4) {
    *ptrs++ = p;
    inet_pton(AF_INET, a.c_str(), p);
    p += 4;
  }
  *ptrs = nullptr;
  he->h_name = p;
  memcpy(p, h.canon.c_str(), h.canon.size() + 1);
  // Every hostent from the fakes is IPv4 with 4-byte addresses; v6 texts never reach it.
  he->h_addrtype = AF_INET;
  he->h_length = 4;
  return 0;
}

inline void Step() { D().clock += D().stepOnLookup; }

// Returns an errno-style code with the result in *out and the resolver code in *herr; a host with
// no IPv4 address counts as not found even when it has v6 texts.
inline int HostByName(const char* name, struct hostent* he, char* buf, size_t len,
                      struct hostent** out, int* herr) {
  *out = nullptr;
  ++D().byName;
  ++D().byNameOf[name];
  Step();
  auto it = D().hosts.find(name);
  if (it == D().hosts.end() || it->second.v4.empty()) {
    *herr = HOST_NOT_FOUND;
    return ENOENT;
  }
  int rc = Fill(it->second, he, buf, len);
  if (rc == 0) *out = he;
  return rc;
}

// The length and type arguments are ignored: addr is always read as four IPv4 bytes.
inline int HostByAddr(const void* addr, socklen_t, int, struct hostent* he, char* buf, size_t len,
                      struct hostent** out, int* herr) {
  *out = nullptr;
  ++D().byAddr;
  Step();
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, addr, text, sizeof text);
  for (auto& [name, h] : D().hosts)
    for (const std::string& a : h.v4)
      if (a == text) {
        int rc = Fill(h, he, buf, len);
        if (rc == 0) *out = he;
        return rc;
      }
  *herr = HOST_NOT_FOUND;
  return ENOENT;
}

inline int FillServ(const std::string& name, uint16_t port, struct servent* se, char* buf,
                    size_t len) {
  // Needs the name with its NUL plus "tcp" with its NUL (size + 5) and two pointer slots; the
  // check allows 3 bytes more.
  if (name.size() + 8 + 2 * sizeof(char*) > len) return ERANGE;
  char** al = reinterpret_cast<char**>(buf);
  al[0] = nullptr;
  char* p = buf + 2 * sizeof(char*);
  memcpy(p, name.c_str(), name.size() + 1);
  se->s_name = p;
  p += name.size() + 1;
  memcpy(p, "tcp", 4);
  se->s_proto = p;
  se->s_aliases = al;
  se->s_port = htons(port);
  return 0;
}

inline int ServByName(const char* name, const char*, struct servent* se, char* buf, size_t len,
                      struct servent** out) {
  *out = nullptr;
  ++D().servByName;
  auto it = D().services.find(name);
  // An unknown name is reported as 0 with *out left null, not as an error code.
  if (it == D().services.end()) return 0;
  int rc = FillServ(it->first, it->second, se, buf, len);
  if (rc == 0) *out = se;
  return rc;
}

// port arrives in network order, as in s_port, so each stored host-order port is converted before
// comparing.
inline int ServByPort(int port, const char*, struct servent* se, char* buf, size_t len,
                      struct servent** out) {
  *out = nullptr;
  ++D().servByPort;
  for (auto& [name, p] : D().services)
    if (htons(p) == static_cast<uint16_t>(port)) {
      int rc = FillServ(name, p, se, buf, len);
      if (rc == 0) *out = se;
      return rc;
    }
  return 0;
}

// Address information over the same hosts (system result codes).
inline int GetAddrInfo(const char* node, const char*, const struct addrinfo* hints,
                       struct addrinfo** res) {
  ++D().addrInfo;
  ++D().byNameOf[node];
  Step();
  auto it = D().hosts.find(node);
  if (it == D().hosts.end()) return NT_EAI_NONAME;
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  // Appends one node; tail always points at the last ai_next, so the list keeps the order of the
  // calls.
  auto add = [&](int family, const std::string& text) {
    addrinfo* ai = new addrinfo{};
    ai->ai_family = family;
    ai->ai_socktype = SOCK_STREAM;
    if (family == AF_INET) {
      auto* sin = new sockaddr_in{};
      sin->sin_family = AF_INET;
      inet_pton(AF_INET, text.c_str(), &sin->sin_addr);
      ai->ai_addr = reinterpret_cast<sockaddr*>(sin);
      ai->ai_addrlen = sizeof *sin;
    } else {
      auto* sin6 = new sockaddr_in6{};
      sin6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, text.c_str(), &sin6->sin6_addr);
      ai->ai_addr = reinterpret_cast<sockaddr*>(sin6);
      ai->ai_addrlen = sizeof *sin6;
    }
    *tail = ai;
    tail = &ai->ai_next;
  };
  // IPv6 first, as resolvers sort them.
  if (hints->ai_family != AF_INET)
    for (const std::string& a : it->second.v6) add(AF_INET6, a);
  // IPv4 addresses follow for every family, AF_INET6 hints included.
  for (const std::string& a : it->second.v4) add(AF_INET, a);
  if (!head) return NT_EAI_NONAME;
  // Only the head gets the canonical name, strdup'ed so FreeAddrInfo can free it.
  if (hints->ai_flags & NT_AI_CANONNAME) head->ai_canonname = strdup(it->second.canon.c_str());
  *res = head;
  return 0;
}

// Each address was allocated as its family's concrete type, so it is deleted as that type; free of
// a null ai_canonname on later nodes does nothing.
inline void FreeAddrInfo(struct addrinfo* res) {
  while (res) {
    addrinfo* next = res->ai_next;
    if (res->ai_family == AF_INET) delete reinterpret_cast<sockaddr_in*>(res->ai_addr);
    else delete reinterpret_cast<sockaddr_in6*>(res->ai_addr);
    free(res->ai_canonname);
    delete res;
    res = next;
  }
}

// The service buffer and flags are ignored; only addresses of the same family are compared, and
// the canonical name is copied cut to hostlen.
inline int GetNameInfo(const struct sockaddr* sa, socklen_t, char* host, socklen_t hostlen, char*,
                       socklen_t, int) {
  ++D().nameInfo;
  char text[INET6_ADDRSTRLEN];
  bool v4 = sa->sa_family == AF_INET;
  if (v4) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  else inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  for (auto& [name, h] : D().hosts)
    for (const std::string& a : v4 ? h.v4 : h.v6)
      if (a == text) {
        snprintf(host, hostlen, "%s", h.canon.c_str());
        return 0;
      }
  return NT_EAI_NONAME;
}

inline int Clock(clockid_t id, struct timespec* ts) {
  // Only the wall clock is faked; every other clock comes from the real call, so elapsed times
  // measured on them stay real.
  if (id != CLOCK_REALTIME) return OsSysReal()->clockGettime(id, ts);
  ts->tv_sec = D().clock;
  ts->tv_nsec = 0;
  return 0;
}

// Installs every fake for its lifetime.
class Installed {
 public:
  Installed() {
    // Resets the data before installing, so no host, service, count or clock from an earlier test
    // is seen.
    D() = Db{};
    libc_->gethostbyname_r = HostByName;
    libc_->gethostbyaddr_r = HostByAddr;
    libc_->getservbyname_r = ServByName;
    libc_->getservbyport_r = ServByPort;
    sys_->clockGettime = Clock;
    bound_.Set(&NTBoundFunctionTable::getaddrinfo, GetAddrInfo);
    bound_.Set(&NTBoundFunctionTable::freeaddrinfo, FreeAddrInfo);
    bound_.Set(&NTBoundFunctionTable::getnameinfo, GetNameInfo);
  }

 private:
  lktest::LibcCallsOverride libc_{"hsfake"};
  OsSysOverride sys_{"hsfake"};
  lktest::BoundFunctionsOverride bound_;
};

}  // namespace hsfake

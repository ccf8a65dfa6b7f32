// Is a host name this machine, and the node addresses of the local host name.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/ntbind.h"
#include "os/ntport.h"
#include "os/osint.h"

namespace {

// The IPv4 addresses of a name (up to `max`); false when it does not resolve.
bool resolveIpv4(const char* name, std::vector<uint32_t>& out, size_t max) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // Fixing the family and socket type keeps the answer to IPv4 stream records, one per address.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (NTBoundFunctions.getaddrinfo(name, nullptr, &hints, &res) != 0) return false;
  for (struct addrinfo* p = res; p && out.size() < max; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    out.push_back(reinterpret_cast<struct sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
  }
  // The answer is handed back to the freeaddrinfo of the same table that produced it.
  NTBoundFunctions.freeaddrinfo(res);
  // False also when the name resolves only to non-IPv4 records or max is 0.
  return !out.empty();
}

bool localAddresses(std::vector<uint32_t>& out, size_t max) {
  char host[256];
  if (gethostname(host, sizeof host) != 0) return false;
  // gethostname need not terminate a name it truncates, so the last byte is forced to 0.
  host[sizeof host - 1] = 0;
  return resolveIpv4(host, out, max);
}

}  // namespace

int NTIsLocalHost(const ORV_UTF16* name) {
  // A nonzero answer from NtSetQos makes every name count as not local.
  if (NtSetQos() != 0) return 0;
  std::string text = osint::ToUtf8(name);
  if (text.size() > 255) text.resize(255);
  std::vector<uint32_t> candidates;
  struct in_addr dotted;
  // A dotted number is taken as the one candidate without a lookup; any other name contributes up
  // to 1023 resolved addresses.
  if (inet_aton(text.c_str(), &dotted)) {
    candidates.push_back(dotted.s_addr);
  } else if (!resolveIpv4(text.c_str(), candidates, 1023)) {
    candidates.clear();
  }
  std::vector<uint32_t> local;
  if (!candidates.empty() && localAddresses(local, 1023)) {
    for (uint32_t c : candidates)
      for (uint32_t l : local)
        if (c == l) return 1;
  }
  // These two spellings count as local even when neither the lookup nor the address match found
  // them.
  return (text == "localhost" || text == "127.0.0.1") ? 1 : 0;
}

// Each local address is written as an IPv4-mapped IPv6 address: ten zero bytes, 0xFF 0xFF, then
// the four address bytes in network order.
int NTGetLocalNodeAddrs(uint8_t (*addrs)[16], int max, int* count) {
  if (count) *count = 0;
  std::vector<uint32_t> local;
  // With max of 0 or less no address is collected, so the call answers 0 with a count of 0;
  // otherwise a failed lookup answers -1.
  if (!localAddresses(local, max > 0 ? static_cast<size_t>(max) : 0)) return max > 0 ? -1 : 0;
  int n = 0;
  for (uint32_t a : local) {
    if (n >= max) break;
    memset(addrs[n], 0, 10);
    addrs[n][10] = 0xFF;
    addrs[n][11] = 0xFF;
    memcpy(addrs[n] + 12, &a, 4);
    ++n;
  }
  if (count) *count = n;
  return 0;
}

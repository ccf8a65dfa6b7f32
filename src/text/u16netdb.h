// 16-bit forms of the host and service database calls: names going in are
// converted to UTF-8, the resolver's hostent / servent records are copied
// into records whose texts are 16-bit.
//
// The plain forms fill static storage (one record set for the host family,
// shared by the by-name and by-address lookups, and one for each service
// lookup) that the next call of the same family overwrites. The _r forms fill
// the caller's record and buffer and keep no state. Both take at most 63
// aliases and 63 addresses (the 64th slot holds the null end); more is
// refused, as is a name that fills its area before the resolver is asked.
#pragma once

#include <netdb.h>

#include <cstddef>
#include <cstdint>

#include "text/orvtypes.h"

#define MAX_HOSTNAME_LN 256
#define MAX_SERVNAME_LN 32
#define MAX_SERVPROTONAME_LN 8
#define MAX_ALIASES 64
#define MAX_ADDRESSES 64
#define MAX_IPADDR_LN 16

// The error word of a _r form when the caller's buffer is too small.
#define U16_NETDB_ERANGE 34

struct hostentU16 {
  ORV_UTF16* h_name;
  ORV_UTF16* h_aliases[MAX_ALIASES];  // null after the last alias
  int32_t h_addrtype;
  int32_t h_length;                   // bytes per address
  char* h_addr_list[MAX_ADDRESSES];   // network order, null after the last
};

struct serventU16 {
  ORV_UTF16* s_name;
  ORV_UTF16* s_aliases[MAX_ALIASES];  // null after the last alias
  int32_t s_port;                     // network order, widened with its sign
  ORV_UTF16* s_proto;
};

// Plain forms: the static record, or null (nothing found, a text that does
// not convert or does not fit, more than 63 aliases or addresses).
ORV_API hostentU16* gethostbynameU16(const ORV_UTF16* name);
ORV_API hostentU16* gethostbyaddrU16(const char* addr, int length, int type);
ORV_API serventU16* getservbynameU16(const ORV_UTF16* name, const ORV_UTF16* proto);
ORV_API serventU16* getservbyportU16(int port, const ORV_UTF16* proto);
ORV_API hostentU16* convertToHostentU16(const struct hostent* h);

// Re-entrant forms: the caller's record, or null with the error word set to
// the resolver's error (11001 host not found, 11002 try again, 11003 no
// recovery, 11004 no data), U16_NETDB_ERANGE for a buffer or a slot list that
// is too small, or ENAMETOOLONG for a name that does not fit.
ORV_API hostentU16* gethostbyname_rU16(const ORV_UTF16* name, hostentU16* record, char* buffer,
                                       int length, int* error);
ORV_API hostentU16* gethostbyaddr_rU16(const char* addr, int length, int type,
                                       hostentU16* record, char* buffer, int buflen,
                                       int* error);
ORV_API serventU16* getservbyname_rU16(const ORV_UTF16* name, const ORV_UTF16* proto,
                                       serventU16* record, char* buffer, int length,
                                       int* error);
ORV_API serventU16* getservbyport_rU16(int port, const ORV_UTF16* proto, serventU16* record,
                                       char* buffer, int length, int* error);
ORV_API hostentU16* convertToHostent_rU16(const struct hostent* h, hostentU16* record,
                                          char* buffer, int length, int* error);
ORV_API serventU16* convertToServent_rU16(const struct servent* s, serventU16* record,
                                          char* buffer, int length, int* error);

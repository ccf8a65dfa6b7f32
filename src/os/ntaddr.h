// Address information: getaddrinfo, freeaddrinfo, getnameinfo and gai_strerror
// as the system calls them through the slots of NTBoundFunctions.
//
// Whichever implementation answers, callers see one interface: the address
// records and socket addresses are the platform's (AF_INET 2, AF_INET6 as the
// platform numbers it), while the result codes and the getnameinfo flags are
// the system's own (below). The C library's functions are wrapped so that
// their codes and flags are translated in one place (NTAddrCodeOfGai,
// NTAddrGaiFlags). When the C library cannot be bound, the slots answer with
// the built-in forms, which work on IPv4 alone on top of the host and service
// databases.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "text/orvtypes.h"

// Result codes of the address-information functions.
#define NT_EAI_MEMORY 8
#define NT_EAI_BADFLAGS 10022
#define NT_EAI_SOCKTYPE 10044
#define NT_EAI_FAMILY 10047
#define NT_EAI_SERVICE 10109
#define NT_EAI_NONAME 11001
#define NT_EAI_AGAIN 11002
#define NT_EAI_FAIL 11003
#define NT_EAI_NODATA 11004

// getaddrinfo hint flags (the same numbers as the platform's).
#define NT_AI_PASSIVE 1
#define NT_AI_CANONNAME 2
#define NT_AI_NUMERICHOST 4

// getnameinfo flags.
#define NT_NI_NOFQDN 1
#define NT_NI_NUMERICHOST 2
#define NT_NI_NAMEREQD 4
#define NT_NI_NUMERICSERV 8
#define NT_NI_DGRAM 16

// The fully qualified name of a host entry: h_name when it holds a ".", else
// the first alias that holds a "." and is not digits up to its first "."
// (dotted numbers are skipped), else null.
ORV_API const char* NTHostentFqdn(const struct hostent* he);
// The service text of getnameinfo for a port in network byte order: the
// service name from the database (udp under NT_NI_DGRAM, else tcp) unless
// NT_NI_NUMERICSERV, else the port as "%d" in host order. 0, or
// NT_EAI_MEMORY when `service` is null or its room too small.
ORV_API int NTGetServText(uint16_t port, int flags, char* service, size_t room);

// The system's code of a C-library EAI_ code (0 stays 0).
ORV_API int NTAddrCodeOfGai(int gai);
// The C library's getnameinfo flags of the system's NT_NI_ flags.
ORV_API int NTAddrGaiFlags(int ntFlags);

// The built-in forms, reachable directly (the slots use them when the C
// library's functions cannot be bound).
typedef int (*NTGetaddrinfoFn)(const char* node, const char* service, const struct addrinfo* hints,
                               struct addrinfo** res);
typedef void (*NTFreeaddrinfoFn)(struct addrinfo* res);
typedef int (*NTGetnameinfoFn)(const struct sockaddr* addr, socklen_t addrlen, char* host, socklen_t hostlen,
                               char* serv, socklen_t servlen, int flags);
typedef const char* (*NTGaiStrerrorFn)(int code);
struct NTAddrInfoFunctions {
  NTGetaddrinfoFn getaddrinfo;
  NTFreeaddrinfoFn freeaddrinfo;
  NTGetnameinfoFn getnameinfo;
  NTGaiStrerrorFn gai_strerror;
};
ORV_API const NTAddrInfoFunctions* NTAddrInfoBuiltin(void);

// The built-in forms read the host and service databases through the text
// layer's table of the C library's calls (U16LibcCalls), which tests replace.

// The network services' layer over the operating system's name services: host
// and service lookups mapped to NI codes with standard error texts, the local
// host's addresses, and the process-wide list of them (NiILH*). The host and
// service caches call the lookups on a miss; the NI core calls the list.
#pragma once

#include <netdb.h>

#include <cstdint>

#include "ni/ni.h"
#include "text/u16netdb.h"

// Local host name into buf (size units): 0, or NIEINTERN with the system
// error of "gethostname".
ORV_API NI_RC NiPMyHostName(ORV_UTF16* buf, int size);
ORV_API NI_RC NiPGetPid(int* pid);

// Host and service records. The plain forms answer a static record that the
// next call of the same kind overwrites; the 2-forms fill the caller's record
// and buffer and answer NIETOO_SMALL when the buffer is too small (the caller
// retries with a larger one). Unknown names give NIEHOST_UNKNOWN /
// NIESERV_UNKNOWN with the error information set. Ports are in network order;
// a lookup by address asks for the IPv4 part (bytes 12-15).
ORV_API NI_RC NiPGetHostByName(const ORV_UTF16* name, hostentU16** out);
ORV_API NI_RC NiPGetHostByName2(const ORV_UTF16* name, hostentU16* he, char* buf, int size);
ORV_API NI_RC NiPGetHostByAddr(const NI_NODEADDR* addr, hostentU16** out);
ORV_API NI_RC NiPGetHostByAddr2(const NI_NODEADDR* addr, hostentU16* he, char* buf, int size);
ORV_API NI_RC NiPGetServByName(const ORV_UTF16* name, serventU16** out);
ORV_API NI_RC NiPGetServByName2(const ORV_UTF16* name, serventU16* se, char* buf, int size);
ORV_API NI_RC NiPGetServByPort(uint16_t port, serventU16** out);
ORV_API NI_RC NiPGetServByPort2(uint16_t port, serventU16* se, char* buf, int size);

// Addresses of a name through the address-information call: at most *count
// into addrs (IPv4 mapped); *count becomes the number stored, or the number
// found with NIETOO_SMALL when more were found than there was room for.
// canon (canonSize units, may be null) gets the canonical name.
ORV_API NI_RC NiPGetHostByName3(const ORV_UTF16* name, uint8_t ipv4Only, uint8_t numeric,
                                NI_NODEADDR* addrs, int* count, ORV_UTF16* canon, int canonSize);
// Name of an address through the name-information call into name (size units).
ORV_API NI_RC NiPGetHostByAddr3(const NI_NODEADDR* addr, uint8_t numeric, ORV_UTF16* name,
                                int size);
// The trace of an address-information answer at a level.
ORV_API void NiPDumpAddrInfo(const struct addrinfo* list, const ORV_UTF16* name, int level);
// Maps an address-information failure: 0, 11001 and 11004 give
// NIEHOST_UNKNOWN, others NIEINTERN with the code kept. sw is the trace-mask
// bit that decides whether the system error is recorded.
ORV_API NI_RC NiPAddrInfoError(const ORV_UTF16* who, const ORV_UTF16* name, const ORV_UTF16* call,
                               int error, int sw);

// The local host's addresses: at most max stored (states, when given, set to
// 1 = up); *count is the number found, which may exceed max. Link-local IPv6
// addresses are skipped unless asked for.
ORV_API NI_RC NiPGetNodeAddrList(NI_NODEADDR* addrs, uint8_t* states, int max, uint8_t linkLocal,
                                 int* count);
// The adapters' 6-byte addresses: this platform reports none (*count 0).
ORV_API NI_RC NiPGetMacAddrList(uint8_t (*macs)[6], int max, int* count);


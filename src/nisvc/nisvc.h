// Public interface of the nisvc component: the network interface services
// built on NI: NI message buffers and buffered handles (nibuf.h), the host
// and service name caches, the local host address list, routes and the
// buffered layer's entry points. The socket interface below them is the si
// component (si/si.h).
#pragma once

#include <cstdint>

#include "ni/ni.h"
#include "nisvc/nibuf.h"
#include "nisvc/nihs.h"
#include "nisvc/niplat.h"
#include "nisvc/niroute.h"
#include "si/si.h"
#include "text/text.h"

// --- host and service name caches ---------------------------------------------------
// Creates the process's caches (implementation 0 or 1 IPv4, 3 IPv6, others
// NIEINTERN), then starts the socket interface. NIECALL when they exist.
ORV_API NI_RC NiIHSInit(int impl, int indexSize, int s1, int s2, int s3, int s4, int s5, int s6);
ORV_API NI_RC NiIHSExit(void);
// Host name of an address into buf (len units). NULL gives "localhost"; when
// no name is found the buffer holds the address text and the answer is
// NIEHOST_UNKNOWN; NIETOO_SMALL when the text does not fit.
ORV_API NI_RC NiIGetHostName(const NI_NODEADDR* addr, ORV_UTF16* buf, int len, uint8_t canon,
                             int mode);
// Service name of a port (network order); else its decimal text and
// NIESERV_UNKNOWN.
ORV_API NI_RC NiIGetServName(uint16_t port, ORV_UTF16* buf, int len, int mode);
// Node address of a host name (NULL: the local host); address texts parse.
ORV_API NI_RC NiIGetNodeAddr(const ORV_UTF16* host, uint8_t protocol, NI_NODEADDR* out,
                             int mode);
// Port (network order) of a service name; decimal digits below 65536 are the port.
ORV_API NI_RC NiIGetServNo(const ORV_UTF16* serv, uint16_t* port, int mode);
ORV_API NI_RC NiIGetLocalName(ORV_UTF16* buf, int len);

// --- local host address list ------------------------------------------------------------
ORV_API NI_RC NiILHInit(void);
ORV_API NI_RC NiILHExit(void);
// TRUE when the address belongs to this host.
ORV_API uint8_t NiILocalCheck(const NI_NODEADDR* addr, uint8_t refresh, uint8_t bindTest);

// --- buffered layer ---------------------------------------------------------------------
ORV_API NI_RC NiBufIInitSections(void);
ORV_API NI_RC NiBufIExitSections(void);
// Gives a handle its buffered extension (accept hook of buffered listening).
ORV_API NI_RC NiBufIHdlInit(NITAB_ENTRY* rec);
ORV_API NI_RC NiBufIWriteUserMsg(NITAB_ENTRY* rec, void* ext, const void* data, int len,
                                 int32_t timeout);
// Resolves host and service (or takes the address and port, network order),
// creates the handle record and connects; NIECONN_PENDING leaves a valid
// record under way; buffered: the handle gets its extension (raw: NI_RAW_IO).
ORV_API NI_RC NiBufIConnect(const ORV_UTF16* host, const ORV_UTF16* serv, const NI_NODEADDR* addr,
                            uint16_t port, uint8_t protocol, int32_t timeout, uint8_t raw,
                            NITAB_ENTRY** out, uint8_t buffered);
// Control messages of a received message: NI_PING is answered with NI_PONG
// and consumed (NIEOPCODE); NI_PONG ends a NiCheck (NIEPING) or is counted
// in the check answers (NIEOPCODE); an "NI_RTERR" error sets the error
// information and hands out the peer's code in *carried (NIEOPCODE), a
// version query is answered, an awaited version answer becomes one byte;
// anything else is ordinary (0).
ORV_API NI_RC NiBufIProcMsg(NITAB_ENTRY* rec, void* ext, const void* msg, uint32_t* len,
                            NI_RC* carried, uint8_t* version);
// The buffered layer's global parameters: it answers id 30 (the heap limit
// of NI buffers) and leaves every other id to the core (*answered 0).
struct NI_PARAM_DATA;
ORV_API NI_RC NiBufIGetParam(NI_PARAM_DATA* d, uint8_t* answered);
ORV_API NI_RC NiBufISetParam(NI_PARAM_DATA* d, uint8_t* answered);

// Route strings and the route message "NI_ROUTE": NI connects straight to an
// address or through a chain of routers; a route string names the hops, the
// route message carries them to the first router, and the chain answers with
// "NI_PONG" once the last hop is connected or with an "NI_RTERR" message.
//
// Route string: a text that does not begin with "/H/" is one host. Otherwise
// hops, each "/H/host", optionally "/S/service", optionally "/P/password";
// a hop without a service gets "3299" when hops follow and the caller's
// service when it is the last; "/W/password" in a hop without "/P/" is the
// password of the next hop. Passwords never reach a trace.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ni/ni.h"

#define NI_ROUTE_AREA 10000      // bytes of the entry area
#define NI_ROUTE_MAX_ENTRIES 255
#define NI_ROUTE_SERV_ROUTER u"3299"
#define NI_ROUTE_HOST_UNITS 60   // route table row: host with its terminator
#define NI_ROUTE_SERV_UNITS 30   // route table row: service with its terminator

// The "NI_ROUTE" message, sent as one NI message; integers big-endian. Each
// entry is three zero-terminated 7-bit texts: host, service, password
// (empty for none).
struct NiRouteMsg {
  char eyecatcher[8];           // "NI_ROUTE", no terminator
  uint8_t zero;                 // 0
  uint8_t two;                  // 2
  uint8_t version;              // NI version (38)
  uint8_t entries;              // number of entries
  uint8_t rawMode;              // 1: the connection runs in NI_RAW_IO
  uint8_t reserved[2];          // 0
  uint8_t left;                 // entries not yet taken
  uint8_t lenBE[4];             // length of the entry area in use
  uint8_t nextBE[4];            // offset of the next entry to take, within the area
  uint8_t area[NI_ROUTE_AREA];  // the entries
};
static_assert(sizeof(NiRouteMsg) == 10024, "route message size");
static_assert(offsetof(NiRouteMsg, left) == 15 && offsetof(NiRouteMsg, lenBE) == 16 &&
                  offsetof(NiRouteMsg, nextBE) == 20 && offsetof(NiRouteMsg, area) == 24,
              "route message layout");
#define NI_ROUTE_HEAD 24

// One row of a route split into a table.
struct NiRouteTableRow {
  ORV_UTF16 host[NI_ROUTE_HOST_UNITS];
  ORV_UTF16 serv[NI_ROUTE_SERV_UNITS];
};

// Builds the route message of a route string: one entry per hop.
// NIETOO_SMALL when the entries outgrow the area, NIEINVAL past 255 entries.
ORV_API NI_RC NiBufIHostToRoute(const ORV_UTF16* route, const ORV_UTF16* serv, uint8_t raw,
                                NiRouteMsg* msg);
// Appends one entry (texts narrowed to 7 bits, '#' for other characters).
ORV_API NI_RC NiBufIAddRouteEntry(const ORV_UTF16* host, const ORV_UTF16* serv,
                                  const ORV_UTF16* pass, NiRouteMsg* msg);
// Reads the entry at *offset and moves *offset past it; every output may be
// null (host: 60 units, serv: 30, pass: 20). The host and service are
// resolved only when the address / port is asked for. A malformed message
// (offset or texts outside the area, more entries left than entries, a host
// or service too long to hand out whole) gives NIEINVAL. The message itself
// is not changed.
ORV_API NI_RC NiBufIRouteGetNext(const NiRouteMsg* msg, uint32_t* offset, ORV_UTF16* host,
                                 ORV_UTF16* serv, ORV_UTF16* pass, NI_NODEADDR* addr,
                                 uint16_t* port, int* hopIndex);
// Splits a route message into at most rows rows; *count gets the number of
// entries. Taken entries keep only their service (and a host of the form
// " <address>").
ORV_API NI_RC NiBufIRouteToTable(int* count, const NiRouteMsg* msg, NiRouteTableRow* table,
                                 int rows);

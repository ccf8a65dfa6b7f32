// Route strings, the "NI_ROUTE" message and the one connect routine behind
// every public connect of NI (NiBufIConnect): straight to an address, or to
// the first router of a chain, which gets the route message and answers with
// "NI_PONG" when the last hop is connected. Whatever fails after the connect
// closes the new handle: the caller gets a usable handle or none.
#include "nisvc/niroute.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "ni/nilayer.h"
#include "ni/nipub.h"
#include "nisvc/nibuf.h"
#include "nisvc/nisvc.h"
#include "text/byteorder.h"

namespace {

constexpr int kPassUnits = 20;

NI_RC Invalid(const ORV_UTF16* who) {
  return NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: invalid route received", who);
}

// The markers that end a value inside a hop.
bool IsMarker(const ORV_UTF16* p) {
  return p[0] == u'/' && (p[1] == u'H' || p[1] == u'S' || p[1] == u'P' || p[1] == u'W') &&
         p[2] == u'/';
}

// One hop of a route string: pieces point into the string, with lengths.
struct Piece {
  const ORV_UTF16* at = nullptr;
  size_t len = 0;
};
struct Hop {
  Piece host, serv, pass, nextPass;
  bool hasServ = false, hasPass = false, hasNextPass = false;
};

// Reads one hop starting after its "/H/"; returns where the next hop's "/H/"
// begins (or the end).
const ORV_UTF16* ReadHop(const ORV_UTF16* p, Hop* hop) {
  Piece* cur = &hop->host;
  cur->at = p;
  for (;;) {
    if (*p == 0 || (IsMarker(p) && p[1] == u'H')) {
      cur->len = static_cast<size_t>(p - cur->at);
      return p;
    }
    if (IsMarker(p)) {
      cur->len = static_cast<size_t>(p - cur->at);
      switch (p[1]) {
        case u'S': cur = &hop->serv; hop->hasServ = true; break;
        case u'P': cur = &hop->pass; hop->hasPass = true; break;
        default: cur = &hop->nextPass; hop->hasNextPass = true; break;
      }
      p += 3;
      cur->at = p;
      continue;
    }
    ++p;
  }
}

std::u16string Str(const Piece& piece) { return std::u16string(piece.at, piece.len); }

}  // namespace

// --- the route message ---------------------------------------------------------------------------

NI_RC NiBufIAddRouteEntry(const ORV_UTF16* host, const ORV_UTF16* serv, const ORV_UTF16* pass,
                          NiRouteMsg* msg) {
  static const ORV_UTF16 kWho[] = u"NiBufIAddRouteEntry";
  const ORV_UTF16* texts[3] = {host ? host : u"", serv ? serv : u"", pass ? pass : u""};
  uint32_t cur = OrvGetBe32(msg->lenBE);
  size_t need = 0;
  for (const ORV_UTF16* t : texts) need += strlenU16(t) + 1;
  if (need > NI_ROUTE_AREA - cur) {
    NI_ERRSET(NIETOO_SMALL, NI_TXT_CALLER, u"%s: not enough space (%d>%d-%d)", kWho,
              static_cast<int>(need), NI_ROUTE_AREA, static_cast<int>(cur));
    DPTRC_ERR(TrcFileDefault, u"%s: not enough space (%d>%d-%d)\n", kWho, static_cast<int>(need),
              NI_ROUTE_AREA, static_cast<int>(cur));
    return NIETOO_SMALL;
  }
  if (msg->entries >= NI_ROUTE_MAX_ENTRIES) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: max 255 entries supported", kWho);
    DPTRC_ERR(TrcFileDefault, u"%s: max 255 entries supported (%d)\n", kWho,
              static_cast<int>(msg->entries));
    return NIEINVAL;
  }
  for (const ORV_UTF16* t : texts) {
    for (; *t; ++t) msg->area[cur++] = *t < 0x80 ? static_cast<uint8_t>(*t) : '#';
    msg->area[cur++] = 0;
  }
  ++msg->entries;
  ++msg->left;
  OrvPutBe32(msg->lenBE, cur);
  return 0;
}

NI_RC NiBufIHostToRoute(const ORV_UTF16* route, const ORV_UTF16* serv, uint8_t raw, NiRouteMsg* msg) {
  static const ORV_UTF16 kWho[] = u"NiBufIHostToRoute";
  memset(msg, 0, sizeof *msg);
  memcpy(msg->eyecatcher, "NI_ROUTE", 8);
  msg->two = 2;
  msg->version = NI_VERSION;
  msg->rawMode = raw ? 1 : 0;
  if (!serv) serv = u"";
  if (TrcLevel >= 2) {
    size_t n = strlenU16(route) + 1;
    std::unique_ptr<ORV_UTF16[]> masked(new (std::nothrow) ORV_UTF16[n]);
    if (!masked) {
      NI_ERRSET(NIEINTERN, nullptr, u"%s: malloc failed for %d bytes", kWho, static_cast<int>(n * 2));
      return NIEINTERN;
    }
    if (NiSecStr2(route, masked.get(), static_cast<int>(n)) == 0)
      DPTRC(TrcFileDefault, 2, u"RouteString <%s>\n", masked.get());
  }
  NI_RC rc = 0;
  if (!(route[0] == u'/' && route[1] == u'H' && route[2] == u'/')) {
    rc = NiBufIAddRouteEntry(route, serv, u"", msg);
  } else {
    const ORV_UTF16* p = route + 3;
    std::u16string givenPass;
    bool passGiven = false;
    while (rc == 0) {
      Hop hop;
      p = ReadHop(p, &hop);
      bool last = *p == 0;
      std::u16string host = Str(hop.host);
      std::u16string service = hop.hasServ ? Str(hop.serv) : last ? serv : NI_ROUTE_SERV_ROUTER;
      if (last && hop.hasServ && service != serv)
        DPTRC(TrcFileDefault, 2, u"service in route <%s> != servname param <%s>\n", service.c_str(),
              serv);
      // A password handed on by the previous hop's "/W/" wins over the hop's own.
      std::u16string pass = passGiven ? givenPass : hop.hasPass ? Str(hop.pass) : u"";
      passGiven = hop.hasNextPass && !hop.hasPass;
      givenPass = passGiven ? Str(hop.nextPass) : u"";
      rc = NiBufIAddRouteEntry(host.c_str(), service.c_str(), pass.c_str(), msg);
      if (last) break;
      p += 3;
    }
  }
  if (rc != 0) DPTRC_ERR(TrcFileDefault, u"%s: NiBufIAddRouteEntry failed (rc=%d)\n", kWho, rc);
  return rc;
}

// The entry at *offset: the three texts' positions, checked against the area.
static NI_RC EntryAt(const ORV_UTF16* who, const NiRouteMsg* msg, uint32_t offset, uint32_t pos[3],
                     uint32_t* end) {
  uint32_t len = OrvGetBe32(msg->lenBE);
  if (len > NI_ROUTE_AREA || offset >= len) {
    DPTRC_ERR(TrcFileDefault, u"%s: invalid route received (%d;%d)\n", who,
              static_cast<int>(offset), static_cast<int>(len));
    return Invalid(who);
  }
  uint32_t at = offset;
  for (int i = 0; i < 3; ++i) {
    pos[i] = at;
    const void* nul = memchr(msg->area + at, 0, len - at);
    uint32_t stop = nul ? static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - msg->area) : len;
    // Host and service must end before the area does; the password within it.
    if (stop >= len || (i < 2 && stop + 1 >= len)) {
      DPTRC_ERR(TrcFileDefault, u"%s: invalid route received (%d;%d;%d;%d;%d)\n", who,
                static_cast<int>(offset), static_cast<int>(pos[0]),
                static_cast<int>(i > 0 ? pos[1] : 0), static_cast<int>(stop),
                static_cast<int>(len));
      return Invalid(who);
    }
    at = stop + 1;
  }
  *end = at;
  return 0;
}

// Widens an entry text into units (terminator included); false when it does
// not fit whole.
static bool Widen(const uint8_t* text, ORV_UTF16* out, size_t units) {
  const char* bytes = reinterpret_cast<const char*>(text);
  if (strlen(bytes) >= units) return false;
  RscpA7ToU16Cut(out, units, bytes);
  return true;
}

static NI_RC RouteGetNext(const NiRouteMsg* msg, uint32_t* offset, ORV_UTF16* hostOut,
                          ORV_UTF16* servOut, ORV_UTF16* passOut, NI_NODEADDR* addr,
                          uint16_t* port, int* hopIndex, uint8_t family) {
  static const ORV_UTF16 kWho[] = u"NiBufIRouteGetNext";
  uint32_t pos[3] = {}, end = 0;
  NI_RC rc = EntryAt(kWho, msg, *offset, pos, &end);
  if (rc != 0) return rc;
  if (msg->left > msg->entries) {
    DPTRC_ERR(TrcFileDefault, u"%s: invalid route received (%d;%d)\n", kWho,
              static_cast<int>(msg->left), static_cast<int>(msg->entries));
    return Invalid(kWho);
  }
  ORV_UTF16 host[NI_ROUTE_HOST_UNITS], serv[NI_ROUTE_SERV_UNITS];
  if (!hostOut) hostOut = host;
  if (!servOut) servOut = serv;
  // A host or service cut to fit could name another partner: refused whole.
  if (!Widen(msg->area + pos[0], hostOut, NI_ROUTE_HOST_UNITS) ||
      !Widen(msg->area + pos[1], servOut, NI_ROUTE_SERV_UNITS)) {
    DPTRC_ERR(TrcFileDefault, u"%s: invalid route received (%d;%d)\n", kWho,
              static_cast<int>(*offset), static_cast<int>(OrvGetBe32(msg->lenBE)));
    return Invalid(kWho);
  }
  if (passOut) {
    const char* pw = reinterpret_cast<const char*>(msg->area + pos[2]);
    size_t n = strnlen(pw, kPassUnits - 1);
    for (size_t i = 0; i < n; ++i) passOut[i] = static_cast<uint8_t>(pw[i]);
    passOut[n] = 0;
  }
  *offset = end;
  if (addr) {
    *addr = ni::kMappedAny;
    rc = NiIGetNodeAddr(hostOut, family, addr, 0);
    if (rc != 0) return rc;
  }
  if (port) {
    rc = NiIGetServNo(servOut, port, 0);
    if (rc != 0) return rc;
  }
  if (hopIndex) *hopIndex = msg->entries - msg->left - 1;
  return 0;
}

NI_RC NiBufIRouteGetNext(const NiRouteMsg* msg, uint32_t* offset, ORV_UTF16* host, ORV_UTF16* serv,
                         ORV_UTF16* pass, NI_NODEADDR* addr, uint16_t* port, int* hopIndex) {
  return RouteGetNext(msg, offset, host, serv, pass, addr, port, hopIndex, NI_PROTO_FAM_UNSPEC);
}

NI_RC NiBufIRouteToTable(int* count, const NiRouteMsg* msg, NiRouteTableRow* table, int rows) {
  static const ORV_UTF16 kWho[] = u"NiBufIRouteToTable";
  uint32_t offset = 0;
  int taken = msg->entries - msg->left;
  for (int i = 0; i < msg->entries; ++i) {
    ORV_UTF16 host[NI_ROUTE_HOST_UNITS], serv[NI_ROUTE_SERV_UNITS];
    NI_RC rc = NiBufIRouteGetNext(msg, &offset, host, serv, nullptr, nullptr, nullptr, nullptr);
    if (rc != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: NiBufIRouteGetNext failed (rc=%d)\n", kWho, rc);
      return rc;
    }
    if (i >= rows) continue;
    NiRouteTableRow& row = table[i];
    memcpyU16(row.serv, serv, strlenU16(serv) + 1);
    row.host[0] = 0;
    if (i >= taken) {
      memcpyU16(row.host, host, strlenU16(host) + 1);
    } else if (host[0] == u' ') {
      // A router writes the address it took over the host of a taken entry.
      NI_NODEADDR a;
      if (NiStrToAddr(&a, host + 1) == 0) memcpyU16(row.host, host + 1, strlenU16(host));
      ErrClear();
    }
  }
  *count = msg->entries;
  if (TrcLevel >= 2) {
    DpTrcLock();
    DpTrc(TrcFileDefault, u"%s result from total %d entries:\n", kWho, static_cast<int>(msg->entries));
    DpTrcCont(TrcFileDefault, u"%-20s/%-*s\n", u"hostname", 30, u"service");
    int shown = msg->entries < rows ? msg->entries : rows;
    for (int i = 0; i < shown; ++i) {
      DpTrcCont(TrcFileDefault, u"%-20s/%-*s", table[i].host, 30, table[i].serv);
      DpTrcCont(TrcFileDefault, i == taken ? u"< next\n" : u"\n");
    }
    DpTrcCont(TrcFileDefault, u"\n");
    DpTrcUnlock();
  }
  return 0;
}

// --- connect ---------------------------------------------------------------------------------

namespace {

void Close(NITAB_ENTRY** rec) {
  if (*rec) NiICloseHandle(*rec, 1, 0);
  *rec = nullptr;
}

// Traces the hops of a route with more than one entry; passwords as "<pass>".
void TraceRoute(const ORV_UTF16* who, const NiRouteMsg* msg) {
  if (TrcLevel < 2 || msg->entries < 2) return;
  DpTrcLock();
  DpTrc(TrcFileDefault, u"%s: connect to route:\n", who);
  uint32_t offset = 0;
  for (int i = 0; i < msg->entries; ++i) {
    ORV_UTF16 host[NI_ROUTE_HOST_UNITS], serv[NI_ROUTE_SERV_UNITS], pass[kPassUnits];
    if (NiBufIRouteGetNext(msg, &offset, host, serv, pass, nullptr, nullptr, nullptr) != 0) break;
    DpTrcCont(TrcFileDefault, u"\t<%s>\t", host);
    DpTrcCont(TrcFileDefault, u"\t<%s>\t", serv);
    DpTrcCont(TrcFileDefault, u"\t%s\n", pass[0] ? u"<pass>" : u"");
  }
  DpTrcUnlock();
}

}  // namespace

namespace {

const ORV_UTF16 kConnectWho[] = u"NiBufIConnect";

// The route of a route string: its first hop becomes the target, and the
// route message (*msg) goes on to the router when hops are left (*forward).
NI_RC connectTakeRoute(const ORV_UTF16* text, const ORV_UTF16* serv, uint8_t raw, uint8_t protocol,
                       std::unique_ptr<NiRouteMsg>* msg, NI_NODEADDR* target, uint16_t* port, bool* forward) {
  const ORV_UTF16* kWho = kConnectWho;
  msg->reset(new (std::nothrow) NiRouteMsg);
  if (!*msg) return NI_ERRSET(NIEINTERN, nullptr, u"%s: malloc failed for %d bytes", kWho,
                              static_cast<int>(sizeof(NiRouteMsg)));
  NI_RC rc = NiBufIHostToRoute(text, serv, raw, msg->get());
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiBufIHostToRoute failed (rc=%d)\n", kWho, rc);
    return rc;
  }
  TraceRoute(kWho, msg->get());
  uint32_t offset = 0;
  rc = RouteGetNext(msg->get(), &offset, nullptr, nullptr, nullptr, target, port, nullptr, protocol);
  if (rc != 0) return rc;
  OrvPutBe32((*msg)->nextBE, offset);
  --(*msg)->left;
  *forward = (*msg)->left > 0;
  return 0;
}

// The connect to the target: a buffered handle goes on while it is pending
// (*pending, and *timeout 0 from then on); a plain one still pending is
// closed and refused. 0 with *rec, else the code (NiIConnect has closed its
// record).
NI_RC connectTarget(const NI_NODEADDR* target, uint16_t port, int32_t connectTimeout, uint8_t buffered,
                    int32_t* timeout, NITAB_ENTRY** rec, bool* pending) {
  const ORV_UTF16* kWho = kConnectWho;
  NI_RC rc = NiIConnect(target, port, connectTimeout, rec);
  if (rc == NIECONN_PENDING && buffered) {
    *pending = true;
    *timeout = 0;
  } else if (rc == NIECONN_PENDING) {
    ORV_UTF16 partner[80];
    ni::AddrPortText(target, port, partner, 80);
    int hdl = *rec ? (*rec)->hdl : -1;
    Close(rec);
    NI_ERRSET(NIECONN_REFUSED, nullptr, u"%s: connection pending after %dms", kWho, *timeout);
    DPTRC_ERR(TrcFileDefault, u"%s: non-buffered connect pending after %dms (hdl %d;%s)\n", kWho,
              *timeout, hdl, partner);
    return NIECONN_REFUSED;
  } else if (rc != 0) {
    return rc;
  }
  return 0;
}

// A plain handle behind a router: its route must go out within the time-out
// (routeRc, else refused) and the router's pong come back before the handle
// is handed out; the buffered layer is closed again then. Any failure
// closes the handle.
NI_RC connectPlainRoute(NITAB_ENTRY* rec, NI_RC routeRc, const NI_NODEADDR* target, uint16_t port,
                        int32_t timeout, int32_t connectTimeout, NITAB_ENTRY** out) {
  const ORV_UTF16* kWho = kConnectWho;
  if (routeRc == NIETIMEOUT) {
    ORV_UTF16 partner[80];
    ni::AddrPortText(target, port, partner, 80);
    NI_ERRSET(NIECONN_REFUSED, nullptr, u"%s: route could not be sent in %dms", kWho, timeout);
    DPTRC_ERR(TrcFileDefault, u"%s: non-buffered hdl %d could not be sent in %dms (%s)\n", kWho,
              rec->hdl, timeout, partner);
    Close(&rec);
    return NIECONN_REFUSED;
  }
  NI_RC rc = NiBufIIn(rec, connectTimeout);
  if (rc == 0) {
    NiBufIClose(rec);
    *out = rec;
    return 0;
  }
  ORV_UTF16 partner[80];
  ni::AddrPortText(target, port, partner, 80);
  if (rc == NIETIMEOUT) {
    // The route is still being built: nobody could use this handle, so it
    // is closed like every other failure after the connect.
    DPTRC(
        TrcFileDefault, 1,
        u"%s: route connect of non-buffered hdl %d to '%s' still in progress; waiting for pong\n",
        kWho, rec->hdl, partner);
  } else {
    DPTRC_ERR(
        TrcFileDefault,
        u"%s: route connect for non-buffered hdl %d failed (rc=%d;%s); pong not received\n",
        kWho, rec->hdl, rc, partner);
  }
  Close(&rec);
  return rc;
}

// The route message to the router over the new handle. A plain handle waits
// for the route (connectPlainRoute); a buffered one still connecting answers
// pending; one without a time-out limit waits for the router's pong. The
// result, with *out the handle when it is handed out.
NI_RC connectForward(NITAB_ENTRY* rec, NiRouteMsg* msg, const NI_NODEADDR* target, uint16_t port,
                     int32_t timeout, int32_t connectTimeout, uint8_t buffered, bool pending, NITAB_ENTRY** out) {
  const ORV_UTF16* kWho = kConnectWho;
  DPTRC(TrcFileDefault, 2, u"%s: forward route to ORVrouter\n", kWho);
  int len = NI_ROUTE_HEAD + static_cast<int>(OrvGetBe32(msg->lenBE));
  NI_RC rc = NiBufIRouteStart(rec, msg, len, timeout);
  if (rc != 0 && rc != NIETIMEOUT) {
    Close(&rec);
    return rc;
  }
  if (!buffered) return connectPlainRoute(rec, rc, target, port, timeout, connectTimeout, out);
  if (pending) {
    *out = rec;
    return NIECONN_PENDING;
  }
  if (timeout == -1) {
    rc = NiBufIIn(rec, -1);
    if (rc != 0) {
      ORV_UTF16 partner[80];
      ni::AddrPortText(target, port, partner, 80);
      DPTRC_ERR(TrcFileDefault,
                u"%s: route connect for buffered hdl %d failed (rc=%d;%s); pong not received\n",
                kWho, rec->hdl, rc, partner);
      Close(&rec);
      return rc;
    }
  }
  *out = rec;
  return 0;
}

}  // namespace

// Steps: the route's first hop (connectTakeRoute); the connect
// (connectTarget); a plain handle without a route is handed out; the buffered
// layer; the route to the router (connectForward), or the handle.
NI_RC NiBufIConnect(const ORV_UTF16* text, const ORV_UTF16* serv, const NI_NODEADDR* addr,
                    uint16_t port, uint8_t protocol, int32_t timeout, uint8_t raw,
                    NITAB_ENTRY** out, uint8_t buffered) {
  *out = nullptr;
  std::unique_ptr<NiRouteMsg> msg;
  NI_NODEADDR target = addr ? *addr : ni::kMappedAny;
  bool forward = false;
  if (text) {
    NI_RC rc = connectTakeRoute(text, serv, raw, protocol, &msg, &target, &port, &forward);
    if (rc != 0) return rc;
  }

  // A plain connect waits the whole time-out (0: without limit); a buffered
  // one goes on while its connect is pending.
  int32_t connectTimeout = !buffered && timeout == 0 ? -1 : timeout;
  NITAB_ENTRY* rec = nullptr;
  bool pending = false;
  NI_RC rc = connectTarget(&target, port, connectTimeout, buffered, &timeout, &rec, &pending);
  if (rc != 0) return rc;
  if (!buffered && !forward) {
    *out = rec;
    return 0;
  }
  rc = NiBufIHdlInit(rec);
  if (rc != 0) {
    Close(&rec);
    return rc;
  }
  if (raw) static_cast<NiBufExt*>(rec->bufExt)->talkMode = NI_RAW_IO;

  if (forward) return connectForward(rec, msg.get(), &target, port, timeout, connectTimeout, buffered, pending, out);
  *out = rec;
  return pending ? NIECONN_PENDING : 0;
}

// Stand-in for the route connect: resolves host and service, connects, and
// makes the handle buffered (and raw) when asked.
#include <cstring>

#include "ni/nipub.h"
#include "nisvc/nibuf.h"
#include "nisvc/nisvc.h"

NI_RC NiBufIConnect(const ORV_UTF16* host, const ORV_UTF16* serv, const NI_NODEADDR* addr,
                    uint16_t port, uint8_t protocol, int32_t timeout, uint8_t raw,
                    NITAB_ENTRY** out, uint8_t buffered) {
  NI_NODEADDR target;
  if (!addr) {
    NI_RC rc = NiIGetNodeAddr(host, protocol, &target, 0);
    if (rc != 0) return rc;
    addr = &target;
  }
  if (serv) {
    NI_RC rc = NiIGetServNo(serv, &port, 0);
    if (rc != 0) return rc;
  }
  NI_RC rc = NiIConnect(addr, port, timeout, out);
  if (!buffered || (rc != 0 && rc != NIECONN_PENDING)) return rc;
  NI_RC brc = NiBufIHdlInit(*out);
  if (brc != 0) {
    NiICloseHandle(*out, 1, 0);
    *out = nullptr;
    return brc;
  }
  if (raw) static_cast<NiBufExt*>((*out)->bufExt)->talkMode = NI_RAW_IO;
  return rc;
}

// Stand-ins for the buffered layer's entry points that the NI core calls:
// its two sections come and go with NI, and a handle cannot yet be made
// buffered (the request is refused, so the caller keeps a plain handle).
#include <cstring>

#include "diag/trace.h"
#include "ni/nipub.h"
#include "nisvc/nisvc.h"

NI_RC NiBufIInitSections(void) { return 0; }
NI_RC NiBufIExitSections(void) { return 0; }

NI_RC NiBufIHdlInit(NITAB_ENTRY*) { return NIECALL; }

NI_RC NiBufIWriteUserMsg(NITAB_ENTRY*, void*, const void*, int, int32_t) { return NIECALL; }

NI_RC NiBufIConnect(const ORV_UTF16* host, const ORV_UTF16* serv, const NI_NODEADDR* addr,
                    uint16_t port, uint8_t protocol, int32_t timeout, uint8_t, NITAB_ENTRY** out,
                    uint8_t buffered) {
  if (buffered) return NIECALL;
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
  return NiIConnect(addr, port, timeout, out);
}

NI_RC NiBufIProcMsg(NITAB_ENTRY* rec, void*, const void* msg, uint32_t* len, NI_RC* carried,
                    uint8_t*) {
  *carried = 0;
  if (*len != sizeof NI_PING) return 0;
  if (memcmp(msg, NI_PING, sizeof NI_PING) == 0) {
    // The answer is 12 bytes to a peer that has just written: wait as long as it takes.
    NI_RC rc = NiICheck(rec, -1, 0, nullptr);
    if (rc != 0) *carried = rc;
    return NIEOPCODE;
  }
  if (memcmp(msg, NI_PONG, sizeof NI_PONG) == 0) {
    if (rec->checkStatus == NI_CHECK_PING) {
      rec->checkStatus = NI_CHECK_NONE;
      return NIEPING;
    }
    ++rec->checkAnswers;
    return NIEOPCODE;
  }
  return 0;
}

// The heap limit of NI buffers (no buffers are made yet; 0 means no limit).
static uint32_t gHeapLimit = 0;

NI_RC NiBufIGetParam(NI_PARAM_DATA* d, uint8_t* answered) {
  *answered = d->param_id == NIP_BUF_HEAP_LIMIT;
  if (*answered) {
    d->datatype = NI_DT_UINT;
    d->value.uint_val = gHeapLimit;
  }
  return 0;
}

NI_RC NiBufISetParam(NI_PARAM_DATA* d, uint8_t* answered) {
  *answered = d->param_id == NIP_BUF_HEAP_LIMIT;
  if (!*answered) return 0;
  if (d->datatype != NI_DT_UINT) return NIEINVAL;
  gHeapLimit = d->value.uint_val;
  DPTRC(TrcFileDefault, 2, u"%s: set max heap to %d\n", u"NiBufISetParam", static_cast<int>(gHeapLimit));
  return 0;
}

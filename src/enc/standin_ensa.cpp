// stand-in: the real communication connects to the standalone enqueue server
// over NI and exchanges requests as ENC fragments. Until it is there, every
// road to a server answers 8 with a trace line saying so.
#include "diag/diag.h"
#include "enc/ensa.h"

namespace {
int notThere(const ORV_UTF16* fn) {
  DPTRC_ERR(TrcFileEnq, u"%s: the road to the enqueue server is not there yet\n", fn);
  return 8;
}
}  // namespace

int ENSA_Connect(void) { return notThere(u"ENSA_Connect"); }

void ENSA_GetComBuffer(uint8_t** buffer, int32_t* size) {
  notThere(u"ENSA_GetComBuffer");
  *buffer = nullptr;
  *size = 0;
}

int ENSA_DoRequest(uint8_t*, int32_t, int, uint8_t**) { return notThere(u"ENSA_DoRequest"); }

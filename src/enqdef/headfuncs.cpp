// The table through which the lock table and the administration reach the
// client head (see headfuncs.h).
#include "enqdef/headfuncs.h"

namespace {

constinit const EnqHeadFuncs* headFuncs = nullptr;

}  // namespace

void EnqSetHeadFuncs(const EnqHeadFuncs* funcs) { headFuncs = funcs; }

const EnqHeadFuncs* EnqHeadFuncsInUse() { return headFuncs; }

int EnqHeadSendEntry(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16* user,
                     const ORV_UTF16* usvb, const ORV_UTF16* obj, const ORV_UTF16* client, const ORV_UTF16* uname,
                     const ORV_UTF16* tcode, int32_t use, int32_t useVB, ORV_UTF16 backupType) {
  // Without the head there is neither a line callback nor an answer to fill.
  if (headFuncs == nullptr || headFuncs->sendEntry == nullptr) return ORV_O_K;
  return headFuncs->sendEntry(name, mode, arg, user, usvb, obj, client, uname, tcode, use, useVB, backupType);
}

int EnqHeadFreeAllSnapshots() {
  if (headFuncs == nullptr || headFuncs->freeAllSnapshots == nullptr) return 0;
  return headFuncs->freeAllSnapshots();
}

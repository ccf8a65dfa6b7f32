// stand-in: the real client services keep the request-done hook and call it
// after each server-side request. Until they are built the hook is only kept.
#include "locktab/lkext.h"

namespace {
EnqRequestDoneFn requestDoneHook = nullptr;
}

void EnqSetRequestDoneHook(EnqRequestDoneFn fn) { requestDoneHook = fn; }

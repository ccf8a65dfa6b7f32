// The time-out layer of the enqueue code: every operation hands its code to
// the registered time-out function (see services.h).
#include "diag/diag.h"
#include "enqdef/request.h"
#include "enqdef/services.h"

namespace {

// The registered function, set by EnqRepTimeoutInit; while it is null every operation returns
// ENQ_INVALID_REQUEST and writes no error line.
EnqRepTimeoutFn timeoutFunction = nullptr;

// Calls the time-out function: 0, 4 without a function, 8 when it fails (the
// caller writes its error line then).
int callTimeout(int op, int32_t id, void* v1, void* v2, int* fnRc) {
  *fnRc = 0;
  // fnRc stays 0 on this path, so an error line only ever shows the function's own nonzero answer.
  if (timeoutFunction == nullptr) return ENQ_INVALID_REQUEST;
  *fnRc = timeoutFunction(op, id, v1, v2);
  // Any nonzero answer of the function, for example 5, becomes ENQ_ERROR, while the raw 5 stays in
  // *fnRc for the caller's trace.
  return *fnRc == 0 ? ORV_O_K : ENQ_ERROR;
}

// An operation without values; a failure writes "EnqRepTimeout, <name> ..."
int plainOp(int op, const ORV_UTF16* name, int32_t id) {
  int fnRc;
  int rc = callTimeout(op, id, nullptr, nullptr, &fnRc);
  if (rc == ENQ_ERROR) DPTRC_ERR(TrcFileEnq, u"EnqRepTimeout, %s %d rtc=%d", name, id, fnRc);
  return rc;
}

}  // namespace

// Init only stores fn, and a null fn unregisters; it writes 1 and 10 to the outputs given and
// always returns ORV_O_K.
int EnqRepTimeoutInit(EnqRepTimeoutFn fn, int32_t* out1, int32_t* out2) {
  timeoutFunction = fn;
  if (out1 != nullptr) *out1 = 1;
  if (out2 != nullptr) *out2 = 10;
  return ORV_O_K;
}

int EnqRepTimeoutCreate(int32_t id) { return plainOp(1, u"CREATE", id); }

int EnqRepTimeoutSet(int32_t id, int32_t seconds) {
  // Widened to 64 bits and passed by address as the first value.
  int64_t secs = seconds;
  int fnRc;
  int rc = callTimeout(2, id, &secs, nullptr, &fnRc);
  if (rc == ENQ_ERROR) DPTRC_ERR(TrcFileEnq, u"EnqRepTimeout, SET %d %ds rtc=%d", id, seconds, fnRc);
  return rc;
}

int EnqRepTimeoutCancel(int32_t id) { return plainOp(3, u"CANCEL", id); }

int EnqRepTimeoutDestroy(int32_t id) { return plainOp(4, u"DESTROY", id); }

int EnqRepTimeoutSetData(int32_t id, void* data, int64_t size) {
  int fnRc;
  int rc = callTimeout(5, id, data, &size, &fnRc);
  if (rc == ENQ_ERROR) DPTRC_ERR(TrcFileEnq, u"EnqRepTimeout, SETDATA %d %ld rtc=%d", id, static_cast<long>(size), fnRc);
  return rc;
}

int EnqRepTimeoutGetData(int32_t id, void* data, int64_t* size) {
  int64_t inSize = size ? *size : 0;
  int64_t io = inSize;
  int fnRc;
  int rc = callTimeout(6, id, data, &io, &fnRc);
  // The size travels in and out through io, and it is copied back only when a function was called,
  // so without one *size stays as the caller gave it.
  if (size != nullptr && timeoutFunction != nullptr) *size = io;
  if (rc == ENQ_ERROR)
    DPTRC_ERR(TrcFileEnq, u"EnqRepTimeout, GETDATA %d %ld %ld rtc=%d", id, static_cast<long>(inSize),
              static_cast<long>(io), fnRc);
  return rc;
}

int EnqRepTimeoutClear(int32_t id) { return plainOp(7, u"CLEAR", id); }

int EnqRepTimeoutExpired(int32_t id, const void* data, size_t size) {
  DPTRC(TrcFileEnq, 2, u"EnqRepTimeoutExpired( %d, ,data size=%lu ", id, static_cast<unsigned long>(size));
  // At trace level 3 and above the data is dumped 32 bytes to a line, each byte as one character;
  // the result is ORV_O_K whatever the data holds.
  if (TrcLevel >= 3 && data != nullptr) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
      if (i > 0 && i % 32 == 0) DPTRC_CONT(TrcFileEnq, 3, u"\n");
      DPTRC_CONT(TrcFileEnq, 3, u" %c", static_cast<ORV_UTF16>(p[i]));
    }
    DPTRC_CONT(TrcFileEnq, 3, u"\n");
  }
  return ORV_O_K;
}

// Allocation, time and time-out services of the enqueue client (see services.h).
#include "enq/services.h"

#include <cstdlib>
#include <ctime>

#include "diag/diag.h"
#include "enq/param.h"
#include "text/text.h"

namespace {

// Both buffers are shared by every caller: each call of EnqTimeString or EnqDateString rewrites
// its buffer, so a returned pointer shows the newest text only until the next call of the same
// function.
ORV_UTF16 timeBuffer[80];
ORV_UTF16 dateBuffer[80];
EnqRequestDoneFn requestDoneHook = nullptr;
EnqTimeFn timeFunction = nullptr;
EnqRepTimeoutFn timeoutFunction = nullptr;
// The last stamp handed out: seconds divided by 10^9, seconds modulo 10^9, then a counter for
// stamps taken within the same second.
uint32_t lastStamp[3] = {0, 0, 0};
int64_t lastStampSecs = 0;

// Allocation tracing needs both the enqueue trace level of at least 4 and the general trace level
// of at least 3.
bool allocTraced() { return EnqTraceLevel >= 4 && TrcLevel >= 3; }

void formatLocal(ORV_UTF16* out, const char* fmt) {
  time_t t = time(nullptr);
  struct tm tmv;
  char buf[80];
  buf[0] = 0;
  // If localtime_r fails, buf stays empty and the output becomes an empty string.
  if (localtime_r(&t, &tmv) != nullptr) strftime(buf, sizeof buf, fmt, &tmv);
  size_t i = 0;
  // Each byte is widened unchanged to one UTF-16 unit, which only holds for single-byte text. At
  // most 79 units are copied, so the terminator always fits in the 80-unit buffers.
  for (; buf[i] && i < 79; ++i) out[i] = static_cast<ORV_UTF16>(static_cast<unsigned char>(buf[i]));
  out[i] = 0;
}

// Calls the time-out function: 0, 4 without a function, 8 when it fails (the
// caller writes its error line then).
int callTimeout(int op, int32_t id, void* v1, void* v2, int* fnRc) {
  *fnRc = 0;
  if (timeoutFunction == nullptr) return 4;
  *fnRc = timeoutFunction(op, id, v1, v2);
  // Any nonzero result of the function becomes ENQ_ERROR; the raw value stays in *fnRc for the
  // caller's error line.
  return *fnRc == 0 ? 0 : ENQ_ERROR;
}

}  // namespace

void* EnqMalloc(size_t size) {
  void* p = malloc(size);
  if (allocTraced())
    DPTRC(TrcFileEnq, 3, u"EnqMalloc.: %p, %ld, %lu raw\n", p, static_cast<long>(time(nullptr)),
          static_cast<unsigned long>(size));
  return p;
}

ORV_UTF16* EnqMallocChars(size_t units) {
  // units is multiplied by the unit size with no overflow check.
  void* p = malloc(units * sizeof(ORV_UTF16));
  if (allocTraced())
    DPTRC(TrcFileEnq, 3, u"EnqMalloc.: %p, %ld, %lu raw, %lu char\n", p, static_cast<long>(time(nullptr)),
          static_cast<unsigned long>(units * sizeof(ORV_UTF16)), static_cast<unsigned long>(units));
  return static_cast<ORV_UTF16*>(p);
}

void EnFree(void* block) {
  if (allocTraced()) DPTRC(TrcFileEnq, 3, u"EnFree.....: %p, %ld\n", block, static_cast<long>(time(nullptr)));
  free(block);
}

const ORV_UTF16* EnqTimeString(void) {
  formatLocal(timeBuffer, "%H:%M:%S");
  return timeBuffer;
}

const ORV_UTF16* EnqDateString(void) {
  formatLocal(dateBuffer, "%Y/%m/%d");
  return dateBuffer;
}

void EnqSetRequestDoneHook(EnqRequestDoneFn fn) { requestDoneHook = fn; }

int EnqCallRequestDoneHook(uint32_t usec, uint32_t, uint32_t, uint32_t) {
  // Only usec reaches the hook; the other three arguments are ignored. Without a hook the result
  // is 0.
  return requestDoneHook ? requestDoneHook(usec) : 0;
}

void EnqSetTimeFunction(EnqTimeFn fn) { timeFunction = fn; }

int64_t EnqGetUtcTime(int64_t* out) {
  // An installed time function replaces time(), and it is always called with a null argument.
  int64_t t = timeFunction ? timeFunction(nullptr) : static_cast<int64_t>(time(nullptr));
  if (out != nullptr) *out = t;
  return t;
}

int EnqNewStamp(uint32_t* stamp, uint32_t* second) {
  int64_t secs = EnqGetUtcTime(nullptr);
  // A new second starts a fresh stamp. For example, at secs 5 the stamp is {0,5,0}, and a second
  // call within that second gives {0,5,1}. A clock that goes back also takes the else branch, so
  // stamps keep growing.
  if (secs > lastStampSecs) {
    lastStampSecs = secs;
    lastStamp[0] = static_cast<uint32_t>(secs / 1000000000);
    lastStamp[1] = static_cast<uint32_t>(secs % 1000000000);
    lastStamp[2] = 0;
  } else {
    ++lastStamp[2];
  }
  // Either output may be null, and both get the same three values.
  for (int i = 0; i < 3; ++i) {
    if (stamp != nullptr) stamp[i] = lastStamp[i];
    if (second != nullptr) second[i] = lastStamp[i];
  }
  return 0;
}

int EnqClearStamp(uint32_t* stamp, uint32_t* second) {
  for (int i = 0; i < 3; ++i) {
    if (stamp != nullptr) stamp[i] = 0;
    if (second != nullptr) second[i] = 0;
  }
  return 0;
}

bool EnqStampIsSet(const uint32_t* s) { return s[0] != 0 || s[1] != 0 || s[2] != 0; }

bool EnqStampEqual(const uint32_t* a, const uint32_t* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// After this, the next EnqNewStamp starts from a fresh second whatever the clock says.
void EnqStampForget(void) {
  lastStampSecs = 0;
  lastStamp[0] = lastStamp[1] = lastStamp[2] = 0;
}

int EnqRepTimeoutInit(EnqRepTimeoutFn fn, int32_t* out1, int32_t* out2) {
  timeoutFunction = fn;
  // Both outputs get fixed values whether or not fn is null.
  if (out1 != nullptr) *out1 = 1;
  if (out2 != nullptr) *out2 = 10;
  return 0;
}

int EnqRepTimeoutCreate(int32_t id) {
  int fnRc;
  int rc = callTimeout(1, id, nullptr, nullptr, &fnRc);
  if (rc == ENQ_ERROR) DPTRC_ERR(TrcFileEnq, u"EnqRepTimeout, CREATE %d rtc=%d", id, fnRc);
  return rc;
}

int EnqRepTimeoutSet(int32_t id, int32_t seconds) {
  // The seconds are passed widened to 64 bits through a pointer.
  int64_t secs = seconds;
  int fnRc;
  int rc = callTimeout(2, id, &secs, nullptr, &fnRc);
  if (rc == ENQ_ERROR) DPTRC_ERR(TrcFileEnq, u"EnqRepTimeout, SET %d %ds rtc=%d", id, seconds, fnRc);
  return rc;
}

int EnqRepTimeoutCancel(int32_t id) {
  int fnRc;
  int rc = callTimeout(3, id, nullptr, nullptr, &fnRc);
  if (rc == ENQ_ERROR) DPTRC_ERR(TrcFileEnq, u"EnqRepTimeout, CANCEL %d rtc=%d", id, fnRc);
  return rc;
}

int EnqRepTimeoutDestroy(int32_t id) {
  int fnRc;
  int rc = callTimeout(4, id, nullptr, nullptr, &fnRc);
  if (rc == ENQ_ERROR) DPTRC_ERR(TrcFileEnq, u"EnqRepTimeout, DESTROY %d rtc=%d", id, fnRc);
  return rc;
}

int EnqRepTimeoutSetData(int32_t id, void* data, int64_t size) {
  int fnRc;
  int rc = callTimeout(5, id, data, &size, &fnRc);
  if (rc == ENQ_ERROR) DPTRC_ERR(TrcFileEnq, u"EnqRepTimeout, SETDATA %d %ld rtc=%d", id, static_cast<long>(size), fnRc);
  return rc;
}

int EnqRepTimeoutGetData(int32_t id, void* data, int64_t* size) {
  // A null size is sent to the function as 0, and the function may overwrite io.
  int64_t inSize = size ? *size : 0;
  int64_t io = inSize;
  int fnRc;
  int rc = callTimeout(6, id, data, &io, &fnRc);
  // Without a time-out function, *size keeps its value and the result is 4.
  if (size != nullptr && timeoutFunction != nullptr) *size = io;
  if (rc == ENQ_ERROR)
    DPTRC_ERR(TrcFileEnq, u"EnqRepTimeout, GETDATA %d %ld %ld rtc=%d", id, static_cast<long>(inSize),
              static_cast<long>(io), fnRc);
  return rc;
}

int EnqRepTimeoutClear(int32_t id) {
  int fnRc;
  int rc = callTimeout(7, id, nullptr, nullptr, &fnRc);
  if (rc == ENQ_ERROR) DPTRC_ERR(TrcFileEnq, u"EnqRepTimeout, CLEAR %d rtc=%d", id, fnRc);
  return rc;
}

int EnqRepTimeoutExpired(int32_t id, const void* data, size_t size) {
  DPTRC(TrcFileEnq, 2, u"EnqRepTimeoutExpired( %d, ,data size=%lu ", id, static_cast<unsigned long>(size));
  // At trace level 3 each byte is printed as one character, 32 to a line.
  if (TrcLevel >= 3 && data != nullptr) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
      if (i > 0 && i % 32 == 0) DPTRC_CONT(TrcFileEnq, 3, u"\n");
      DPTRC_CONT(TrcFileEnq, 3, u" %c", static_cast<ORV_UTF16>(p[i]));
    }
    DPTRC_CONT(TrcFileEnq, 3, u"\n");
  }
  return 0;
}

int64_t EnqDecimalValue(const ORV_UTF16* s) {
  while (*s == u' ' || *s == u'\t') ++s;
  bool neg = false;
  if (*s == u'+' || *s == u'-') neg = *s++ == u'-';
  int64_t v = 0;
  // Once v reaches 2^40, further digits are read but dropped. For example, " -12x" gives -12. Text
  // with no digits gives 0.
  for (; *s >= u'0' && *s <= u'9'; ++s) {
    if (v < (int64_t{1} << 40)) v = v * 10 + (*s - u'0');
  }
  return neg ? -v : v;
}

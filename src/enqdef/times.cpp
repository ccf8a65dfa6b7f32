// Time of the enqueue code: the local time and date texts, the UTC seconds
// (a registered time function replaces the C library's), the request stamps
// and the request-done hook (see services.h).
#include <ctime>

#include "enqdef/services.h"
#include "text/text.h"

namespace {

ORV_UTF16 timeBuffer[80];
ORV_UTF16 dateBuffer[80];
EnqRequestDoneFn requestDoneHook = nullptr;
EnqTimeFn timeFunction = nullptr;
// The last stamp handed out and the UTC second it came from; because lastStampSecs starts at 0,
// the first call with a positive time opens a new second.
uint32_t lastStamp[3] = {0, 0, 0};
int64_t lastStampSecs = 0;

}  // namespace

const ORV_UTF16* EnqTimeString(void) {
  LocalTimeTextU16(timeBuffer, 80, "%H:%M:%S", time(nullptr));
  return timeBuffer;
}

const ORV_UTF16* EnqDateString(void) {
  LocalTimeTextU16(dateBuffer, 80, "%Y/%m/%d", time(nullptr));
  return dateBuffer;
}

void EnqSetRequestDoneHook(EnqRequestDoneFn fn) { requestDoneHook = fn; }

int EnqCallRequestDoneHook(uint32_t usec, uint32_t, uint32_t, uint32_t) {
  return requestDoneHook ? requestDoneHook(usec) : 0;
}

void EnqSetTimeFunction(EnqTimeFn fn) { timeFunction = fn; }

int64_t EnqGetUtcTime(int64_t* out) {
  // A registered function is called with null, so it stores nothing itself, and out is filled here
  // instead.
  int64_t t = timeFunction ? timeFunction(nullptr) : static_cast<int64_t>(time(nullptr));
  if (out != nullptr) *out = t;
  return t;
}

int EnqNewStamp(uint32_t* stamp, uint32_t* second) {
  int64_t secs = EnqGetUtcTime(nullptr);
  // For example, secs 1700000005 gives {1, 700000005, 0}; a later call in the same second, or one
  // with an earlier time, keeps both words and gives {1, 700000005, 1}.
  if (secs > lastStampSecs) {
    lastStampSecs = secs;
    lastStamp[0] = static_cast<uint32_t>(secs / 1000000000);
    lastStamp[1] = static_cast<uint32_t>(secs % 1000000000);
    lastStamp[2] = 0;
  } else {
    ++lastStamp[2];
  }
  // Both outputs get the same copy, and either may be null.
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

// An all-zero stamp counts as unset, which is what EnqClearStamp writes.
bool EnqStampIsSet(const uint32_t* s) { return s[0] != 0 || s[1] != 0 || s[2] != 0; }

bool EnqStampEqual(const uint32_t* a, const uint32_t* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

void EnqStampForget(void) {
  // After this, the next EnqNewStamp opens a new second with sequence 0 for any positive time.
  lastStampSecs = 0;
  lastStamp[0] = lastStamp[1] = lastStamp[2] = 0;
}

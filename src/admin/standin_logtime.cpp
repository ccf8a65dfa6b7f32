// stand-in: the real time texts belong to the enqueue log file, which also
// keeps the truncation time it saw last and compares it with the header's.
// Until it is built the three texts are made here as the log will make them
// and the truncation time seen is only kept.
#include <ctime>

#include "admin/enqadmops.h"
#include "locktab/locktab.h"
#include "text/u16.h"

int64_t EnqLogTruncTimeSeen = 0;

namespace {

// The local time in `fmt` into a process-static buffer of 16-bit text.
const ORV_UTF16* localText(ORV_UTF16* out, size_t units, const char* fmt, const struct tm& lt) {
  char buf[64];
  size_t n = strftime(buf, sizeof buf, fmt, &lt);
  if (n >= units) n = units - 1;
  for (size_t i = 0; i < n; i++) out[i] = ORV_UTF16(buf[i]);
  out[n] = 0;
  return out;
}

struct tm nowLocal(time_t* t) {
  *t = time(nullptr);
  struct tm lt;
  localtime_r(t, &lt);
  return lt;
}

}  // namespace

const ORV_UTF16* EnqTimeStr() {
  static ORV_UTF16 text[16];
  time_t t;
  return localText(text, 16, "%H:%M:%S", nowLocal(&t));
}

const ORV_UTF16* EnqDateStr() {
  static ORV_UTF16 text[16];
  time_t t;
  return localText(text, 16, "%Y/%m/%d", nowLocal(&t));
}

const ORV_UTF16* EnqLogTimeStr() {
  static ORV_UTF16 text[32];
  time_t t;
  struct tm lt = nowLocal(&t);
  localText(text, 20, "%m/%d %H:%M:%S", lt);
  size_t n = strlenU16(text);
  if (EnqAdm == nullptr) {
    for (int i = 0; i < 5; i++) text[n + i] = u' ';
    text[n + 5] = 0;
    return text;
  }
  // The header keeps the second and the count, so that all processes number
  // the lines of one second together.
  if (EnqAdm->LogTimeSec != uint32_t(t)) {
    EnqAdm->LogTimeSec = uint32_t(t);
    EnqAdm->LogTimeSeq = 0;
  } else {
    EnqAdm->LogTimeSeq += 1;
  }
  snprintfU16(text + n, 32 - n, cU("%5d"), int32_t(EnqAdm->LogTimeSeq));
  return text;
}

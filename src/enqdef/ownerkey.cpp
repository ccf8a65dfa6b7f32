// Owner keys: builds keys, keeps the two current ones and the caches they need.
#include "enqdef/ownerkey.h"

#include <cstdio>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

#include "diag/diag.h"
#include "os/os.h"
#include "os/osseam.h"
#include "text/text.h"
#include "text/byteorder.h"

namespace {

ORV_UTF16 diaKey[ENQ_KEY_LN];
ORV_UTF16 updKey[ENQ_KEY_LN];
bool diaKeyUsed = false;
bool updKeyUsed = false;

ORV_UTF16 lastStamp[ENQ_KEY_STAMP_LN];
int stampCounter = 0;

ORV_UTF16 hostCache[33];
bool hostLoaded = false;
ORV_UTF16 systemCache[3];
bool systemLoaded = false;

ORV_UTF16 procUnits[ENQ_KEY_PROC_LN];
pid_t procPid = 0;  // the process the discriminator was made for

// The wall clock through the OS layer's system-call table.
void keyTime(int64_t* sec, int32_t* usec) {
  struct timespec ts;
  OsSys()->clockGettime(CLOCK_REALTIME, &ts);
  *sec = ts.tv_sec;
  *usec = static_cast<int32_t>(ts.tv_nsec / 1000);
}

void putDigits(ORV_UTF16* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<ORV_UTF16>(u'0' + value % 10);
    value /= 10;
  }
}

void makeStamp(ORV_UTF16* stamp) {
  int64_t sec;
  int32_t usec;
  keyTime(&sec, &usec);
  time_t t = static_cast<time_t>(sec);
  struct tm tmv = {};
  const struct tm* lt = NtLocaltime(&t);
  if (lt != nullptr) {
    tmv = *lt;
  } else {
    localtime_r(&t, &tmv);
  }
  // "YYYYMMDDhhmmss" (its terminator at unit 14 gives way to the microseconds).
  TimeTextU16(stamp, 15, "%Y%m%d%H%M%S", &tmv);
  putDigits(stamp + 14, static_cast<unsigned>(usec), 6);
}

// The start time of this process in clock ticks since boot (field 22 of
// /proc/self/stat), 0 when it can't be read.
uint64_t processStartTicks() {
  FILE* f = fopen("/proc/self/stat", "re");
  if (f == nullptr) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // The command name may hold blanks and parentheses: fields count from the last ')'.
  char* p = nullptr;
  for (char* q = buf; *q; ++q)
    if (*q == ')') p = q;
  if (p == nullptr) return 0;
  unsigned long long ticks = 0;
  // After ')': state (field 3) ... starttime is field 22, the 20th after ')'.
  int field = 2;
  for (char* q = p + 1; *q; ++q) {
    if (*q == ' ') {
      ++field;
      if (field == 22) {
        sscanf(q + 1, "%llu", &ticks);
        break;
      }
    }
  }
  return ticks;
}

// The process discriminator: pid as seven digits, start time in base 62.
void loadProcUnits() {
  static const char digits62[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  putDigits(procUnits, static_cast<unsigned>(getpid()) % 10000000u, 7);
  uint64_t ticks = processStartTicks();
  for (int i = ENQ_KEY_PROC_LN - 1; i >= 7; --i) {
    procUnits[i] = static_cast<ORV_UTF16>(digits62[ticks % 62]);
    ticks /= 62;
  }
  procPid = getpid();
}

}  // namespace

ORV_UTF16 EnqWpCode(int wp) {
  int t = wp / 10;
  if (t < 0) t = 0;
  if (t < 10) return static_cast<ORV_UTF16>(u'0' + t);
  if (t <= 34) return static_cast<ORV_UTF16>(u'A' + (t - 10));
  if (t <= 59) return static_cast<ORV_UTF16>(u'a' + (t - 35));
  DPTRC_ERR(TrcFileEnq, u"NewENKey: invalid wp_id = %d\n", wp);
  return u'z';
}

const ORV_UTF16* EnqGetLocalHost(void) {
  if (!hostLoaded) {
    const ORV_UTF16* v = orvparam_value(u"ORVLOCALHOST");
    memsetU16(hostCache, 0, 33);
    if (v != nullptr) strncpyU16(hostCache, v, 32);
    hostCache[32] = 0;
    hostLoaded = true;
  }
  return hostCache;
}

const ORV_UTF16* EnqGetSystemNumber(void) {
  if (!systemLoaded) {
    const ORV_UTF16* v = orvparam_value(u"ORVSYSTEM");
    memsetU16(systemCache, 0, 3);
    if (v != nullptr) strncpyU16(systemCache, v, 2);
    systemCache[2] = 0;
    systemLoaded = true;
  }
  return systemCache;
}

int NewENKey(ORV_UTF16* key) {
  ORV_UTF16 k[ENQ_KEY_LN] = {};
  makeStamp(k);
  // A stamp that is not after the last one (the same microsecond, or local
  // time repeating an hour) continues the last stamp's sequence, so the
  // process never makes one key twice.
  if (memcmpU16(k, lastStamp, ENQ_KEY_STAMP_LN) > 0) {
    memcpyU16(lastStamp, k, ENQ_KEY_STAMP_LN);
    stampCounter = 0;
  } else {
    memcpyU16(k, lastStamp, ENQ_KEY_STAMP_LN);
    ++stampCounter;
  }
  putDigits(k + ENQ_KEY_SEQ_POS, static_cast<unsigned>(stampCounter) % 100, 2);
  k[ENQ_KEY_WP_POS] = EnqWpCode(ENQ_WP_NUMBER);
  k[ENQ_KEY_WP_POS + 1] = static_cast<ORV_UTF16>(u'0' + ENQ_WP_NUMBER % 10);
  const ORV_UTF16* sys = EnqGetSystemNumber();
  k[ENQ_KEY_SYS_POS] = sys[0];
  k[ENQ_KEY_SYS_POS + 1] = sys[0] ? sys[1] : 0;
  const ORV_UTF16* host = EnqGetLocalHost();
  size_t hl = strlenU16(host);
  memcpyU16(k + ENQ_KEY_HOST_POS, host, hl < ENQ_KEY_HOST_LN ? hl : ENQ_KEY_HOST_LN);
  // A forked child must not keep its parent's discriminator.
  if (procPid != getpid()) loadProcUnits();
  memcpyU16(k + ENQ_KEY_PID_POS, procUnits, ENQ_KEY_PROC_LN);
  for (ORV_UTF16& u : k)
    if (!isprintU16(u)) u = u'.';
  memcpyU16(key, k, ENQ_KEY_LN);
  return 0;
}

int RstENKey(void) {
  NewENKey(diaKey);
  NewENKey(updKey);
  DPTRC(TrcFileEnq, 3, u"New Enq-Owner (dia): %.*s\n", ENQ_KEY_LN, diaKey);
  DPTRC(TrcFileEnq, 3, u"New Enq-Owner (upd): %.*s\n", ENQ_KEY_LN, updKey);
  diaKeyUsed = updKeyUsed = false;
  return 0;
}

int RstENKVB(void) {
  NewENKey(updKey);
  DPTRC(TrcFileEnq, 3, u"New Enq-Owner (upd): %.*s\n", ENQ_KEY_LN, updKey);
  updKeyUsed = false;
  return 0;
}

int GetENKey(ORV_UTF16* key) {
  memcpyU16(key, diaKey, ENQ_KEY_LN);
  return 0;
}

int GetENKVB(ORV_UTF16* key) {
  memcpyU16(key, updKey, ENQ_KEY_LN);
  return 0;
}

int EnqBlankOwnerKey(ORV_UTF16* key) {
  memsetU16(key, u' ', ENQ_KEY_LN);
  return 0;
}

bool EnqIsBlankOwnerKey(const ORV_UTF16* key) {
  for (int i = 0; i < ENQ_KEY_LN; ++i)
    if (key[i] != u' ') return false;
  return true;
}

int EnqSetDiaKeyUsed(void) { diaKeyUsed = true; return 0; }
int EnqSetUpdKeyUsed(void) { updKeyUsed = true; return 0; }
int EnqClearDiaKeyUsed(void) { diaKeyUsed = false; return 0; }
int EnqClearUpdKeyUsed(void) { updKeyUsed = false; return 0; }

int EnqOwnerKeyUsed(uint8_t* used) {
  *used = (diaKeyUsed || updKeyUsed) ? 1 : 0;
  return 0;
}

void EnqPutU32BigEndian(uint8_t* buf, uint32_t value) { OrvPutBe32(buf, value); }

int EnqTableEventHook(int, int, int, int, int) { return 0; }


void EnqOwnerKeyForget(void) {
  hostLoaded = systemLoaded = false;
  memsetU16(lastStamp, 0, ENQ_KEY_STAMP_LN);
  stampCounter = 0;
}

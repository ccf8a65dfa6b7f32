// The high-resolution wall clock: a time base (system time, counter value and
// frequency taken together) in a 72-byte record, from which HrClockNow
// computes the time with one counter read. The base is resynchronised with
// the system time every interval; when the system time went back, readers see
// the time stand still until it has caught up, so the clock never runs
// backwards. In shared mode all processes of a system read one record in named
// shared memory; writers exclude each other with the record's lock word (the
// writer's pid, set by compare-and-swap).
//
// Process-local state: the local section (always effective) serialises
// synchronisation, the cache copy, the forced unlock and interval changes.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

#include "os/clock.h"
#include "os/ntmem.h"
#include "os/ntport.h"
#include "os/osint.h"
#include "text/u16wrap.h"

namespace {

int gMode = 0;  // 0 private record, 1 shared record
ORV_UTF16 gSysName[64] = u"XXX";
ORV_UTF16 gSysNr[64] = u"00";
std::atomic<int32_t> gInitState{2};  // 2 not initialised, 1 initialising, 0 done
std::recursive_mutex gSection;
int32_t gPid = 0;
HrClockRecord* gRec = nullptr;
NTGuardMem gArea;
NTGuardMap gMap;

struct Cache {
  bool valid;
  uint32_t generation;
  int64_t baseCounter;
  int32_t baseSec, baseUsec;
  int64_t baseTime;
  int64_t frequency;
  int64_t hold;
} gCache;

bool gDelayFreqRead = false;
int64_t gDelayFreq = 0;

int64_t counterNow() {
  int64_t c = 0;
  NTReadHiResClock(&c);
  return c;
}

// Microseconds of `counts` at `freq` (frequency / 1000 formed first).
int64_t usOf(int64_t counts, int64_t freq) {
  int64_t k = freq / 1000;
  return k > 0 ? counts * 1000 / k : 0;
}

int32_t lockWord() { return __atomic_load_n(&gRec->lock, __ATOMIC_ACQUIRE); }

bool casLock(int32_t from, int32_t to) {
  return __atomic_compare_exchange_n(&gRec->lock, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void sleepMs(int ms) { osint::SleepNs(static_cast<int64_t>(ms) * 1000000, nullptr); }

void makeRecord() {
  HrClockProtect(0);
  memset(gRec, 0, sizeof *gRec);
  gRec->interval = 3600;
  gRec->lock = 0;
  gRec->nextSync = (static_cast<int64_t>(osint::RealtimeUs() / 1000000) / 3600) * 3600;
  HrClockProtect(1);
  HrClockSync(1, gRec->generation);
}

bool makePrivate() {
  void* p = NTGuardMemAlloc(&gArea, sizeof(HrClockRecord), NT_GUARD_READWRITE, 0);
  if (!p) return false;
  gRec = static_cast<HrClockRecord*>(p);
  gMode = 0;
  makeRecord();
  return true;
}

bool attachShared() {
  std::string name = "ORV_HIGH_RES_TIME_" + osint::ToUtf8(gSysName) + "_" + osint::ToUtf8(gSysNr);
  std::u16string wname = osint::FromUtf8(name.c_str());
  NTGuardMapOptions opts = {0, -1, 0666};  // open to every account of the host
  bool creator = false;
  int rc = NT_GUARDMAP_FAILED;
  // An object that its creator is still sizing is not ready: try a few times.
  for (int attempt = 0; attempt < 50; ++attempt) {
    rc = NTGuardMapOpen(&gMap, wname.c_str(), sizeof(HrClockRecord), NT_GUARD_READONLY, &opts);
    if (rc == NT_GUARDMAP_NOT_FOUND) {
      rc = NTGuardMapCreate(&gMap, wname.c_str(), sizeof(HrClockRecord), NT_GUARD_READONLY, &opts);
      if (rc == NT_GUARDMAP_OK) creator = true;
      else if (rc == NT_GUARDMAP_EXISTS) continue;
    }
    if (rc == NT_GUARDMAP_OK) break;
    sleepMs(1);
  }
  if (rc != NT_GUARDMAP_OK) return false;
  gRec = static_cast<HrClockRecord*>(gMap.data);
  if (creator) makeRecord();
  NTMemBlockAdd(gMap.view, gMap.mapped, NT_MEMBLOCK_SHM, NT_MEMBLOCK_ID_HRCLOCK);
  return true;
}

void initialise() {
  gPid = static_cast<int32_t>(getpid());
  if (gMode == 1 && !attachShared()) gMode = 0;
  if (gMode == 0 && !gRec && !makePrivate()) return;
  for (int i = 0; i < 101 && lockWord() != 1; ++i) sleepMs(1);
  // A shared record whose creator died before the first synchronisation is
  // made usable by whoever finds it so.
  if (gRec->frequency == 0) HrClockSync(1, gRec->generation);
}

void refreshCache() {
  uint32_t gen = __atomic_load_n(&gRec->generation, __ATOMIC_ACQUIRE);
  if (gCache.valid && gen == gCache.generation) return;
  std::lock_guard<std::recursive_mutex> lock(gSection);
  gCache.generation = __atomic_load_n(&gRec->generation, __ATOMIC_ACQUIRE);
  gCache.baseCounter = gRec->baseCounter;
  gCache.baseSec = gRec->baseSec;
  gCache.baseUsec = gRec->baseUsec;
  gCache.baseTime = gRec->baseTime;
  gCache.frequency = gRec->frequency;
  gCache.hold = gRec->hold;
  gCache.valid = true;
}

void dumpDate(FILE* f, const char* label, int64_t sec, long usec, bool withUsec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  localtime_r(&t, &tm);
  char date[64];
  TimeText8(date, sizeof date, "%d.%m.%Y %H:%M:%S", &tm);
  if (withUsec)
    fprintf(f, "%s%s,%06ld\n", label, date, usec);
  else
    fprintf(f, "%s%s\n", label, date);
}

}  // namespace

int HrClockSetShared(const ORV_UTF16* sysName, const ORV_UTF16* sysNr) {
  // The record is chosen once: after the first use the mode stays.
  if (gInitState.load(std::memory_order_acquire) != 2) return 0;
  if (sysName) osint::CopyToU16(gSysName, 64, osint::ToUtf8(sysName));
  if (sysNr) osint::CopyToU16(gSysNr, 64, osint::ToUtf8(sysNr));
  gMode = 1;
  HrClockInit();
  return 0;
}

int HrClockInit(void) {
  if (__builtin_expect(gInitState.load(std::memory_order_acquire) == 0, 1)) return 0;
  int32_t expected = 2;
  if (gInitState.compare_exchange_strong(expected, 1)) {
    initialise();
    gInitState.store(0, std::memory_order_release);
    return 0;
  }
  while (gInitState.load(std::memory_order_acquire) != 0) sleepMs(100);
  return 0;
}

int HrClockSync(int first, uint32_t generation) {
  if (!gRec) return 0;
  std::lock_guard<std::recursive_mutex> lock(gSection);
  HrClockProtect(0);
  if (HrClockTryLock()) {
    if (gRec->generation == generation) {
      int64_t entry = counterNow();
      int64_t oldBaseTime = gRec->baseTime, oldBaseCounter = gRec->baseCounter;
      int64_t oldFreq = gRec->frequency;
      int64_t freq = 0;
      NTQueryPerfFreq(&freq);
      gRec->frequency = freq;
      gRec->baseCounter = counterNow();
      NtTimeval tv;
      NtTimezone tz;
      NtGettimeofday(&tv, &tz);
      gRec->baseSec = tv.tv_sec;
      gRec->baseUsec = tv.tv_usec;
      gRec->minutesWest = tz.tz_minuteswest;
      gRec->daylight = tz.tz_dsttime;
      gRec->baseTime = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
      int64_t hold = 0;
      if (!first) {
        int64_t elapsed = usOf(gRec->baseCounter - oldBaseCounter, oldFreq);
        // How far the old time line ran ahead of the system time.
        hold = oldBaseTime + elapsed - gRec->baseTime + 1;
        if ((hold < -500000 || hold > 500000) && gRec->interval > 1800) gRec->interval /= 2;
      }
      gRec->nextSync += gRec->interval;
      hold += usOf(counterNow() - entry, freq) + 1000;
      gRec->hold = hold;
      __atomic_add_fetch(&gRec->generation, 1, __ATOMIC_ACQ_REL);
    }
    HrClockUnlock();
  }
  HrClockProtect(1);
  return 0;
}

int HrClockNow(HrTimeval* tv, HrTimezone* tz) {
  HrClockInit();
  if (!gRec) {
    if (tv) tv->sec = tv->usec = 0;
    return 0;
  }
  refreshCache();
  int64_t elapsed = usOf(counterNow() - gCache.baseCounter, gCache.frequency);
  int64_t t = gCache.baseTime + (elapsed > gCache.hold ? elapsed : gCache.hold);
  int64_t sec = t / 1000000;
  if (tv) {
    tv->sec = static_cast<int32_t>(sec);
    tv->usec = static_cast<int32_t>(t - sec * 1000000);
  }
  if (tz) {
    tz->minutesWest = gRec->minutesWest;
    tz->daylight = gRec->daylight;
  }
  if (sec > gRec->nextSync) {
    HrClockSync(0, gCache.generation);
    if (sec > gRec->nextSync + gRec->interval) {
      // The lock was held through a whole interval by a writer that never
      // finished: free it.
      std::lock_guard<std::recursive_mutex> lock(gSection);
      HrClockProtect(0);
      __atomic_store_n(&gRec->lock, 1, __ATOMIC_RELEASE);
      HrClockProtect(1);
    }
  }
  return 0;
}

int HrClockSetInterval(int32_t seconds) {
  HrClockInit();
  if (!gRec || seconds <= 0) return 0;
  std::lock_guard<std::recursive_mutex> lock(gSection);
  if (seconds != gRec->interval) {
    int64_t now = osint::RealtimeUs() / 1000000;
    HrClockProtect(0);
    gRec->nextSync = (now / seconds + 1) * seconds;
    gRec->interval = seconds;
    HrClockProtect(1);
  }
  return 0;
}

int HrClockGetBase(int64_t* baseTime, int64_t* frequency, int64_t* baseCounter, int64_t* nextSync,
                   int64_t* hold) {
  HrClockInit();
  if (!gRec) return 1;
  if (baseTime) *baseTime = gRec->baseTime;
  if (frequency) *frequency = gRec->frequency;
  if (baseCounter) *baseCounter = gRec->baseCounter;
  if (nextSync) *nextSync = gRec->nextSync;
  if (hold) *hold = gRec->hold;
  return 0;
}

void HrClockDump(FILE* f) {
  int64_t baseTime = 0, freq = 0, baseCounter = 0, nextSync = 0, hold = 0;
  HrClockGetBase(&baseTime, &freq, &baseCounter, &nextSync, &hold);
  HrTimeval now;
  HrTimezone tz = {0, 0};
  HrClockNow(&now, &tz);
  fprintf(f, "High Resolution Clock\n");
  fprintf(f, "=====================\n");
  fprintf(f, "Timezone  : %02d / %02d\n", tz.daylight, tz.minutesWest);
  dumpDate(f, "Base Time : ", baseTime / 1000000, static_cast<long>(baseTime % 1000000), true);
  fprintf(f, "Base Freq.: %lld\n", static_cast<long long>(freq));
  fprintf(f, "Base Clock: %lld\n", static_cast<long long>(baseCounter));
  dumpDate(f, "Curr.Time : ", now.sec, now.usec, true);
  dumpDate(f, "Next Sync.: ", nextSync, 0, false);
  fprintf(f, "Diff.Time : %lld usec\n", static_cast<long long>(hold));
}

uint64_t HrDelayUs(uint64_t us) {
  int64_t start = counterNow();
  if (!gDelayFreqRead) {
    NTQueryPerfFreq(&gDelayFreq);
    gDelayFreqRead = true;
    sched_yield();
  }
  if (us == 0) return 0;
  uint32_t step = 0;
  if (us > 100000) step = static_cast<uint32_t>(us / 10000);
  else if (us > 10000) step = 1;
  int64_t target = start + static_cast<int64_t>(static_cast<uint64_t>(gDelayFreq) * us / 1000000);
  int64_t now;
  do {
    if (us > 1000) NTSleepAlertable(step);
    now = counterNow();
  } while (now < target);
  return static_cast<uint64_t>(usOf(now - start, gDelayFreq));
}

int HrClockTryLock(void) {
  if (!gRec) return 0;
  casLock(1, gPid);
  if (lockWord() == gPid) return 1;
  casLock(0, gPid);
  return lockWord() == gPid ? 1 : 0;
}

int HrClockUnlock(void) {
  if (!gRec) return 0;
  return casLock(gPid, 1) ? 1 : 0;
}

void HrClockProtect(int readOnly) {
  if (!gRec) return;
  if (gMode == 1) NTGuardMapProtect(&gMap, readOnly ? NT_GUARD_READONLY : NT_GUARD_READWRITE);
  else NTGuardMemProtect(&gArea, readOnly ? NT_GUARD_READONLY : NT_GUARD_READWRITE);
}

const HrClockRecord* HrClockGetRecord(void) { return gRec; }

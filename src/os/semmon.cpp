// The semaphore monitor: per-key request and hold statistics, and optional
// event rings, in shared-memory key 16, written by SemRq and SemRel.
//
// Records are updated with plain writes by whichever process performs the
// operation; counters may lose increments under concurrency, as a monitor
// may. Event slices are configured by another program: every index read from
// the segment is checked against the event array before it is used.
#include <atomic>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "diag/param.h"
#include "os/clock.h"
#include "os/semint.h"
#include "os/semsys.h"
#include "os/shm.h"
#include "text/u16.h"

namespace {

constexpr uint32_t kKeyRecords = 100;
constexpr uint32_t kEventBase = 12816;

// Header of the monitor segment.
struct MonHeader {
  uint32_t n;            // 0: number of event records
  uint32_t level;        // 4: level bits
  uint32_t calls;        // 8: monitored calls
  uint32_t reserved;     // 12
};
static_assert(sizeof(MonHeader) == 16, "monitor header");

// Key record (128 bytes at 16 + 128 x key).
struct MonKey {
  uint16_t first;        // 0: first event index of the slice (0: none)
  uint16_t last;         // 2: last event index of the slice
  uint16_t written;      // 4: index of the event written last
  uint16_t reserved6;    // 6
  uint16_t baseTime;     // 8: low 16 bits of a seconds-since-1970 value
  uint16_t reserved10[7];  // 10..23
  uint32_t reqEnd;       // 24: clock at the end of the last request
  uint32_t requests;     // 28: monitored requests
  uint32_t reqClass[7];  // 32..56: request durations by class
  uint32_t reqSum;       // 60: sum of request durations
  uint32_t reqOver;      // 64: overflow of that sum in units of 1024
  uint32_t relStamp;     // 68: clock at the last release
  uint32_t userAtReq;    // 72: process user time at the last request (100 ns)
  uint32_t kernAtReq;    // 76: process kernel time at the last request (100 ns)
  uint32_t releases;     // 80: monitored releases
  uint32_t holdClass[7]; // 84..108: hold durations by class
  uint32_t holdSum;      // 112: sum of hold durations
  uint32_t holdOver;     // 116: overflow of that sum
  uint32_t userMs;       // 120: user ms consumed while held
  uint32_t kernMs;       // 124: kernel ms consumed while held
};
static_assert(sizeof(MonKey) == 128, "monitor key record");
static_assert(offsetof(MonKey, reqEnd) == 24 && offsetof(MonKey, requests) == 28 &&
                  offsetof(MonKey, reqSum) == 60 && offsetof(MonKey, releases) == 80 &&
                  offsetof(MonKey, holdSum) == 112 && offsetof(MonKey, kernMs) == 124,
              "monitor key record");

// Event record (24 bytes at 12816 + 24 x i).
struct MonEvent {
  uint32_t kind;         // 1 request, 2 release, 11 timing point, 98/99 errors
  uint32_t pid;          // process id
  uint16_t seconds;      // seconds since the key's base time (low 16 bits)
  uint16_t detail;       // units, step or error site
  uint32_t value;        // duration, clock units or status
  uint32_t userMs;       // release: user ms while held
  uint32_t kernMs;       // release: kernel ms while held
};
static_assert(sizeof(MonEvent) == 24, "monitor event");

std::atomic<bool> g_off{false};
std::atomic<uint8_t*> g_seg{nullptr};
bool g_failed = false;

const uint32_t kNoLevel = 0;

// Attaches the segment; its level rules the recording unless switched off.
void attach(void* seg) {
  g_seg.store(static_cast<uint8_t*>(seg));
  if (!g_off.load()) g_semMonLevel.store(&reinterpret_cast<MonHeader*>(seg)->level);
}

MonHeader* header() { return reinterpret_cast<MonHeader*>(g_seg.load(std::memory_order_acquire)); }
MonKey* keyRec(int key) { return reinterpret_cast<MonKey*>(g_seg.load() + 16 + 128 * key); }

uint32_t clockUs() { return PfClock(); }

// Duration across the wrap of the performance clock.
uint32_t since(uint32_t start, uint32_t end) { return PfClockDiff(start, end); }

void cpuTimes(uint32_t* user, uint32_t* kern) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  *user = static_cast<uint32_t>(ru.ru_utime.tv_sec * 10000000ull + ru.ru_utime.tv_usec * 10ull);
  *kern = static_cast<uint32_t>(ru.ru_stime.tv_sec * 10000000ull + ru.ru_stime.tv_usec * 10ull);
}

void classify(uint32_t* classes, uint32_t* sum, uint32_t* over, uint32_t d) {
  static const uint32_t bounds[6] = {100, 1000, 10000, 100000, 1000000, 10000000};
  int c = 0;
  while (c < 6 && d >= bounds[c]) ++c;
  ++classes[c];
  *sum += d;
  if (*sum > 0xFFFFF) {
    *over += *sum >> 10;
    *sum = 0;
  }
}

// Writes an event into the key's slice, when the slice lies inside the array.
void writeEvent(MonKey* k, const MonEvent& ev) {
  uint32_t n = header()->n;
  uint32_t first = k->first, last = k->last;
  if (first == 0 || first > last || last >= n) return;
  uint32_t i = static_cast<uint32_t>(k->written) + 1;
  if (i > last || i < first) i = first;
  memcpy(g_seg.load() + kEventBase + 24 * i, &ev, sizeof ev);
  k->written = static_cast<uint16_t>(i);
}

MonEvent event(const MonKey* k, uint32_t kind, uint16_t detail, uint32_t value) {
  MonEvent ev{};
  ev.kind = kind;
  ev.pid = static_cast<uint32_t>(SemOwnPid() ? SemOwnPid() : getpid());
  ev.seconds = static_cast<uint16_t>(sysNow() - k->baseTime);
  ev.detail = detail;
  ev.value = value;
  return ev;
}

// The switch on the command line: an argument after the first that contains
// one of the four spellings.
bool argsSayOff() {
  int argc = 0;
  ORV_UTF16** argv = nullptr;
  orvparam_args(&argc, &argv);
  static const char16_t* const kOff[] = {u"NoSemMon", u"SemMonOff", u"nosemmon", u"semmonoff"};
  for (int i = 1; argv && i < argc; ++i) {
    if (!argv[i]) continue;
    for (const char16_t* word : kOff) {
      if (strstrU16(argv[i], word)) return true;
    }
  }
  return false;
}

}  // namespace

std::atomic<const uint32_t*> g_semMonLevel{&kNoLevel};

int SemMonOff(void) {
  g_off.store(true);
  g_semMonLevel.store(&kNoLevel);
  return 0;
}

int SemMonIn(int records) {
  if (g_off.load() || g_seg.load() || g_failed) return 0;
  const ORV_UTF16* off = orvparam_value(u"ipc/sem_mon_off");
  if ((orvparam_has_text(off) && orvparam_lead_digit(off) != 0) || argsSayOff()) {
    g_off.store(true);
    return 0;
  }
  uint32_t n = records > 0 ? static_cast<uint32_t>(records) : 100;
  if (n > 0xFFFF) n = 0xFFFF;
  void* seg = nullptr;
  if (ShmCreateOut(SHM_SEM_MON_KEY, 1, SHM_FLAG_ATTACH, &seg) == SHM_OK) {
    attach(seg);
    return 0;
  }
  int rc = ShmCreateOut(SHM_SEM_MON_KEY, 24ull * n + kEventBase, SHM_FLAG_CREATE, &seg);
  if (rc == SHM_OK) {
    uint8_t* p = static_cast<uint8_t*>(seg);
    MonHeader* h = reinterpret_cast<MonHeader*>(p);
    const ORV_UTF16* lv = orvparam_value(u"ipc/sem_mon_level");
    h->n = n;
    h->level = orvparam_is(lv, "1") ? 1 : orvparam_is(lv, "3") ? 3 : 0;
    h->calls = 0;
    memset(p + 16, 0, 128 * kKeyRecords);
    attach(p);
    return 0;
  }
  if (rc == SHM_EXISTS && ShmCreateOut(SHM_SEM_MON_KEY, 1, SHM_FLAG_ATTACH, &seg) == SHM_OK) {
    attach(seg);
    return 0;
  }
  SEMTRC_ERR(u"SemMonIn: Unable to attach Semaphore Monitor Buffer");
  g_failed = true;
  return 1;
}

uint8_t* SemMonSegment(void) { return g_seg.load(); }

void SemMonPrologue(SemMonCall* c, int key) {
  c->rec = nullptr;
  c->stats = c->events = c->cpu = c->points = 0;
  c->key = key;
  c->start = 0;
  if (__builtin_expect(g_off.load(std::memory_order_relaxed) || !g_seg.load(std::memory_order_relaxed), 1)) return;
  uint32_t level = header()->level;
  if (level == 0 || key < 0 || key >= static_cast<int>(kKeyRecords) || !(level & 1)) return;
  MonKey* k = keyRec(key);
  c->rec = k;
  c->stats = 1;
  c->cpu = (level & 4) != 0;
  c->events = (level & 2) && k->first != 0;
  c->points = c->events && (level & 16);
  c->start = clockUs();
  if (c->points) c->stamp = c->start;
}

void SemMonPoint(SemMonCall* c, int step) {
  if (!c->points) return;
  MonKey* k = static_cast<MonKey*>(c->rec);
  uint32_t now = clockUs();
  writeEvent(k, event(k, 11, static_cast<uint16_t>(step), since(c->stamp, now)));
  c->stamp = now;
}

void SemMonRequest(SemMonCall* c, int units) {
  if (!c->stats) return;
  MonKey* k = static_cast<MonKey*>(c->rec);
  ++k->requests;
  uint32_t end = clockUs();
  k->reqEnd = end;
  uint32_t d = since(c->start, end);
  classify(k->reqClass, &k->reqSum, &k->reqOver, d);
  if (c->cpu) cpuTimes(&k->userAtReq, &k->kernAtReq);
  if (c->events) writeEvent(k, event(k, 1, static_cast<uint16_t>(units), d));
  ++header()->calls;
}

void SemMonRelease(SemMonCall* c, int units) {
  if (!c->stats) return;
  MonKey* k = static_cast<MonKey*>(c->rec);
  ++k->releases;
  uint32_t now = clockUs();
  k->relStamp = now;
  uint32_t hold = since(k->reqEnd, now);
  classify(k->holdClass, &k->holdSum, &k->holdOver, hold);
  MonEvent ev = event(k, 2, static_cast<uint16_t>(units), hold);
  if (c->cpu) {
    uint32_t user, kern;
    cpuTimes(&user, &kern);
    ev.userMs = (user - k->userAtReq) / 10000;
    ev.kernMs = (kern - k->kernAtReq) / 10000;
    k->userMs += ev.userMs;
    k->kernMs += ev.kernMs;
  }
  if (c->events) writeEvent(k, ev);
  ++header()->calls;
}

void SemMonError(int key, int kind, int site, int rc) {
  if (g_off.load() || !g_seg.load() || key < 0 || key >= static_cast<int>(kKeyRecords)) return;
  uint32_t level = header()->level;
  if (!(level & 1) || !(level & 2)) return;
  MonKey* k = keyRec(key);
  if (k->first == 0) return;
  writeEvent(k, event(k, static_cast<uint32_t>(kind), static_cast<uint16_t>(site), static_cast<uint32_t>(rc)));
  ++header()->calls;
}

// Tests: detach and forget the monitor.
void SemMonTestReset(void) {
  g_semMonLevel.store(&kNoLevel);
  if (g_seg.load()) ShmDelete(SHM_SEM_MON_KEY);
  g_seg.store(nullptr);
  g_off.store(false);
  g_failed = false;
}

// The kernel trace's switch block in the SCSA, the activity check, the gates,
// the time texts and the binary trace file.
//
// Until rstrascsa attaches a valid block, RstrSwb points at a static block
// whose switches are all off; every gate then ends at its first byte test.
#include "diag/rstr.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "diag/param.h"
#include "diag/rslg.h"
#include "diag/rstr_int.h"
#include "diag/rstrb.h"
#include "diag/scsa.h"
#include "os/clock.h"
#include "text/text.h"

namespace {
// Zero-initialized, so every switch is off, version is 0 and size is 0. The gates read RstrSwb
// without a null test, and this block keeps it non-null before any attach and after a failed one.
RstrSwitchBlock g_staticSwb = {};
}  // namespace

RstrSwitchBlock* RstrSwb = &g_staticSwb;
// Indexed as RstrSetProcessSwitch maps kinds: 0 is the global switch and kind k uses k - 99. So
// kind 104 is index 5.
uint8_t RstrProcSwitch[8] = {};

// ---- switch block ------------------------------------------------------------

void RstrUseStaticBlock(void) { RstrSwb = &g_staticSwb; }

// Creates the SWB once per SCSA. It refuses if the slot already holds an offset or the free space
// is below 1608 bytes. It reserves the block through the slot, fills the block, and publishes the
// version last.
void rstrascs(int verbose) {
  ScsaHeader* a = ScsaArea;
  if (a == nullptr) {
    fputs("rstrascs(6): Cannot get access to SCSA.\n", stderr);
    return;
  }
  if (std::atomic_ref<uint32_t>(a->swbOffset).load(std::memory_order_acquire) != 0) {
    fputs("rstrascs(7): trace switches block in SCSA already exists.\n", stderr);
    return;
  }
  uint32_t freeBytes = ScsaFreeBytes();
  if (freeBytes < RSTR_SWB_LEN) {
    fprintf(stderr, "rstrascs: SCSA SHM too small (size=%d, free=%d, needed=%d)\n", static_cast<int>(a->size),
            static_cast<int>(freeBytes), RSTR_SWB_LEN);
    return;
  }
  bool exists = false;
  // The early slot test at the top does not stop a second process from creating the block in
  // between. Here a zero offset with exists set means another creator won, and the same "already
  // exists" line is printed.
  uint32_t off = ScsaReserveBlock(RSTR_SWB_LEN, &a->swbOffset, &exists);
  if (off == 0) {
    if (exists) fputs("rstrascs(7): trace switches block in SCSA already exists.\n", stderr);
    return;
  }
  if (verbose) fputs("rstrascs(8): trace switches block in SCSA allocated.\n", stderr);
  // The area keeps offsets, not pointers. Each process adds the offset to its own base address of
  // the area.
  RstrSwitchBlock* b = reinterpret_cast<RstrSwitchBlock*>(reinterpret_cast<uint8_t*>(a) + off);
  memset(b, 0, sizeof *b);
  b->size = RSTR_SWB_LEN;
  b->created = 1;
  memsetU16(b->userFilter, u' ', 12);
  memsetU16(b->termFilter, u' ', 40);
  memcpyU16(b->termFilter, u"0000", 4);
  // watchOffset points at watchExpected itself, which holds 123, so the monitor compares that
  // field with itself and stays quiet until watchOffset is moved. watchByteOffset is off + 1, the
  // block's global byte, so the byte alarm fires when global becomes 3.
  b->watchOffset = off + static_cast<uint32_t>(offsetof(RstrSwitchBlock, watchExpected));
  b->watchExpected = 123;
  b->watchByteOffset = off + 1;
  b->alarmByte = 3;
  if (Tsst.state >= 2) memcpyU16(b->creator, Tsst.user, 12);
  else memsetU16(b->creator, u' ', 12);
  HrTimeval tv{};
  HrClockNow(&tv, nullptr);
  b->createdSec = tv.sec;
  b->createdUsec = tv.usec;
  // The version is stored with release after every other field. An attacher that acquire-loads a
  // nonzero version therefore sees a fully built block.
  std::atomic_ref<uint8_t>(b->version).store(RSTR_SWB_VERSION, std::memory_order_release);
  if (verbose) fputs("rstrascs(9): trace switches block in SCSA initialized.\n", stderr);
}

// Attaches the SWB, creating it first if the slot is empty. Any failed check leaves the process on
// the static all-off block.
void rstrascsa(int verbose) {
  ScsaHeader* a = ScsaArea;
  if (a == nullptr) {
    fputs("rstrascsa(1): I cannot get addr of SCSA.\n", stderr);
    RstrUseStaticBlock();
    return;
  }
  if (verbose) fprintf(stderr, "rstrascsa(3): Addr of SCSA: %p\n", static_cast<void*>(a));
  std::atomic_ref<uint32_t> slot(a->swbOffset);
  if (slot.load(std::memory_order_acquire) == 0) rstrascs(verbose);
  uint32_t off = slot.load(std::memory_order_acquire);
  uint32_t used = std::atomic_ref<uint32_t>(a->freeOffset).load(std::memory_order_acquire);
  // The whole block must lie between the header and the used end of the area, and the used end
  // must lie within the area. Example: with used = 4000 and off = 3000, 3000 + 1608 = 4608 > 4000,
  // so the block is rejected.
  if (off == 0 || off < SCSA_HEADER_LEN || off + RSTR_SWB_LEN > used || used > a->size) {
    fputs("rstrascsa(2): There is no SWB in SCSA.\n", stderr);
    RstrUseStaticBlock();
    return;
  }
  RstrSwitchBlock* b = reinterpret_cast<RstrSwitchBlock*>(reinterpret_cast<uint8_t*>(a) + off);
  std::atomic_ref<uint8_t> version(b->version);
  // The code waits only once. If the version is still 0 afterwards, it counts as lower than 78, so
  // the fault is noted and the static block stays in use.
  if (version.load(std::memory_order_acquire) == 0) {
    fputs("rstrascsa(7): Version of SWB in SCSA still zero. I'll wait\n", stderr);
    RstrSleep(60);
  }
  uint8_t v = version.load(std::memory_order_acquire);
  if (v != RSTR_SWB_VERSION) {
    fprintf(stderr, "rstrascsa(5): Version of SWB in SCSA should be %d but is %d !\n", RSTR_SWB_VERSION, v);
    // Only an older block is noted as a fault. A newer version just falls back to the static
    // block.
    if (v < RSTR_SWB_VERSION) ScsaNoteFault(u"RSTRSWB too old");
    RstrUseStaticBlock();
    return;
  }
  if (b->size != RSTR_SWB_LEN) {
    fprintf(stderr, "rstrascsa(6): Size of SWB in SCSA should be %d but is %d !\n", RSTR_SWB_LEN, b->size);
    RstrUseStaticBlock();
    return;
  }
  RstrSwb = b;
  if (verbose) fprintf(stderr, "rstrascsa(4): Addr of  SWB: %p\n", static_cast<void*>(b));
}

// ---- activity check and gates -----------------------------------------------

namespace {

// Prints alarms only and never changes rstrcc's result. The 32-bit value is read with memcpy, so
// watchOffset need not be aligned.
void monitor(const RstrSwitchBlock* b) {
  ScsaHeader* a = ScsaArea;
  if (a == nullptr) return;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(a);
  if (b->watchOffset <= a->size - 4) {
    int32_t v;
    memcpy(&v, base + b->watchOffset, 4);
    if (static_cast<uint32_t>(v) != b->watchExpected) {
      fprintf(stderr, "rstrcc(1) ALARM: monitored ORV_INT at %08x\n", b->watchOffset);
      fprintf(stderr, "rstrcc(1)                      is %08x(=%d)\n", static_cast<uint32_t>(v), v);
      fprintf(stderr, "rstrcc(1)                      but should be %08x(=%d)\n", b->watchExpected,
              static_cast<int32_t>(b->watchExpected));
    }
  }
  if (b->watchByteOffset < a->size && base[b->watchByteOffset] == b->alarmByte) {
    fprintf(stderr, "rstrcc(2) ALARM: monitored ORV_RAW at %08x\n", b->watchByteOffset);
    fprintf(stderr, "rstrcc(2)                       is %02x (=%d)\n", b->alarmByte, b->alarmByte);
  }
}

// The switch bytes are not stored in kind order (100, 104, 105, 101, 102, 103, 106), so each kind
// is mapped by name. Unknown kinds are off.
bool kindOn(int kind) {
  const RstrSwitchBlock* b = RstrSwb;
  switch (kind) {
    case RSTR_KIND_TABLE: return b->sw100 != 0;
    case RSTR_KIND_LIST: return b->sw101 != 0;
    case RSTR_KIND_ENQ: return b->sw102 != 0;
    case RSTR_KIND_SPAN: return b->sw103 != 0;
    case RSTR_KIND_CALL: return b->sw104 != 0;
    case RSTR_KIND_NAME: return b->sw105 != 0;
    case RSTR_KIND_OP: return b->sw106 != 0;
    default: return false;
  }
}

}  // namespace

// The filters run in this order: monitor side effect, process number against Tsst.second, user
// prefix, terminal or program prefix, then the trace tools' own exclusion. Prefix lengths are
// clamped to 12 and 40 units. Example: userFilterLen 3 with "ABC" selects any user starting "ABC".
bool rstrcc(void) {
  const RstrSwitchBlock* b = RstrSwb;
  if (b->monitor) monitor(b);
  if (b->procFilter && b->procNr != static_cast<uint16_t>(Tsst.second)) return false;
  int ulen = b->userFilterLen > 12 ? 12 : b->userFilterLen;
  if (ulen > 0 && memcmpU16(Tsst.user, b->userFilter, static_cast<size_t>(ulen)) != 0) return false;
  if (b->termFilterOn && Tsst.state >= 2) {
    ORV_UTF16 subject[40];
    // Only 8 program units are copied, blank-padded to 40. A program filter longer than 8 units
    // compares blanks beyond that.
    if (b->filterProgram) StrCpyLenBlankU(subject, 40, Tsst.program, 8);
    else StrCpyLenBlankU(subject, 40, Tsst.terminal, 20);
    int tlen = b->termFilterLen > 40 ? 40 : b->termFilterLen;
    if (tlen > 0 && memcmpU16(subject, b->termFilter, static_cast<size_t>(tlen)) != 0) return false;
  }
  // The trace tools do not trace themselves.
  if (StrEqBlankU(Tsst.terminal, u"ST01", 20)) return false;
  if (memcmpU16(Tsst.program, u"rstr", 4) == 0 || memcmpU16(Tsst.program, u"RSTRAC", 6) == 0) return false;
  return true;
}

bool RstrTraceActive(int kind) {
  if (!RstrAnyGlobalOn()) return false;
  // A process switch bypasses rstrcc, while an SWB switch needs it. Example: kind 104 tests
  // RstrProcSwitch[5].
  if (kind >= RSTR_KIND_TABLE && kind <= RSTR_KIND_OP && RstrProcSwitch[kind - RSTR_KIND_TABLE + 1]) return true;
  return kindOn(kind) && rstrcc();
}

// Unlike RstrTraceActive, only the SWB's global byte counts here, not the process's own switches.
bool RstrCallTraceOn(void) { return RstrSwb->global && RstrSwb->sw105 && rstrcc(); }

// Has no global-byte test. Only byte 126 and the activity check decide.
bool RstrCallGate(void) { return RstrSwb->sw104 && rstrcc(); }

uint8_t RstrCompSwitch(int index) {
  const RstrSwitchBlock* b = RstrSwb;
  if (index < 0 || index >= 100 || index >= b->compCount) return 0;
  return b->comp[index];
}

// Kinds outside 0 and 100..106 give an index outside 0..7 and are ignored. Example: kind 1 gives
// -98, kind 107 gives 8.
void RstrSetProcessSwitch(int kind, bool on) {
  int i = kind == 0 ? 0 : kind - RSTR_KIND_TABLE + 1;
  if (i >= 0 && i < 8) RstrProcSwitch[i] = on ? 1 : 0;
}

// ---- time texts ------------------------------------------------------------------

namespace {

// Right-aligns `core` in `width` characters; false when it does not fit.
bool fit(char* out, int width, const char* core) {
  int n = static_cast<int>(strlen(core));
  if (n > width) return false;
  memset(out, ' ', static_cast<size_t>(width - n));
  // The terminator is copied too, so out needs width + 1 bytes.
  memcpy(out + width - n, core, static_cast<size_t>(n) + 1);
  return true;
}

// Keeping d fraction digits divides the microseconds by 10^(6 - d). Example: d = 3 turns 123456
// into 123.
const int32_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000};

// Carries whole seconds, then makes the signs of sec and usec agree. Example: (5, -300000) becomes
// (4, 700000). (-2, 1500000) becomes (-1, 500000) and then (0, -500000). With sec 0, the sign
// lives in usec alone.
RstrTime norm(int64_t sec, int64_t usec) {
  sec += usec / 1000000;
  usec %= 1000000;
  if (sec > 0 && usec < 0) {
    sec--;
    usec += 1000000;
  } else if (sec < 0 && usec > 0) {
    sec++;
    usec -= 1000000;
  }
  return RstrTime{static_cast<int32_t>(sec), static_cast<int32_t>(usec)};
}

}  // namespace

ORV_UTF16* RstrTimeText(RstrTime t, ORV_UTF16* out, int width) {
  time_t s = t.sec;
  struct tm tm;
  // If localtime_r fails, the fields are zeroed rather than left undefined.
  if (localtime_r(&s, &tm) == nullptr) memset(&tm, 0, sizeof tm);
  char a[64];
  if (width == 0) {
    size_t n = TimeText8(a, sizeof a, "%k:%M:%S", &tm);
    snprintf(a + n, sizeof a - n, ".%06d", t.usec);
    RscpA7ToU16Z(out, a);
    return out;
  }
  int w = width < 0 ? -width : width;
  if (w > 60) w = 60;
  // The date (day and hour blank-padded to two places) before the time when
  // more than 19 places are asked for by a negative width.
  char core[64];
  // used is the length of the clock text. digits are what remains after one place for the point,
  // at most 6. Example: width 12 with "14:05:09" gives 3 digits and "14:05:09.123". Width 9 gives
  // no fraction and " 14:05:09". Width 7 gives stars.
  int used = int(TimeText8(core, sizeof core, width < -19 ? "%e.%m.%Y %k:%M:%S" : "%k:%M:%S", &tm));
  int digits = w - used - 1;
  if (digits > 6) digits = 6;
  if (digits >= 1)
    snprintf(core + used, sizeof core - static_cast<size_t>(used), ".%0*ld", digits,
             static_cast<long>(t.usec / kPow10[6 - digits]));
  if (!fit(a, w, core)) {
    memset(a, '*', static_cast<size_t>(w));
    a[w] = 0;
  }
  RscpA7ToU16Z(out, a);
  return out;
}

ORV_UTF16* RstrIntervalText(RstrTime t, ORV_UTF16* out, int width) {
  char a[64];
  char core[64];
  int w = width < 0 ? -width : width;
  if (w > 60) w = 60;
  if (w == 0) {
    // With sec 0 the sign exists only in usec. It is printed explicitly, as in (0, -250000) giving
    // "-0.250000".
    if (t.sec == 0 && t.usec < 0) snprintf(a, sizeof a, "-0.%06ld", static_cast<long>(-t.usec));
    else snprintf(a, sizeof a, "%ld.%06ld", static_cast<long>(t.sec), static_cast<long>(t.usec < 0 ? -t.usec : t.usec));
    RscpA7ToU16Z(out, a);
    return out;
  }
  if (t.sec == 0 && t.usec < 0) {
    long u = -t.usec;
    snprintf(core, sizeof core, "-0.%06ld", u);
    if (!fit(a, w, core)) {
      // The second try drops the leading 0. Example: width 5 gives 3 digits and "-.250". Below 3
      // places, a plain "0" is tried.
      int digits = w - 2 > 6 ? 6 : w - 2;
      if (digits >= 1) snprintf(core, sizeof core, "-.%0*ld", digits, u / kPow10[6 - digits]);
      else snprintf(core, sizeof core, "%ld", 0L);
      if (!fit(a, w, core)) {
        memset(a, '*', static_cast<size_t>(w));
        a[w] = 0;
      }
    }
    RscpA7ToU16Z(out, a);
    return out;
  }
  long sec = t.sec;
  long u = t.usec < 0 ? -t.usec : t.usec;
  int slen = snprintf(core, sizeof core, "%ld", sec);
  // room is what is left after the seconds and the point. Example: (12, 345678) at width 6 gives
  // room 3 and "12.345". With room 0 the seconds are blank-prefixed to fill the width. If the
  // seconds alone are wider than the width, stars are written.
  int room = w - slen - 1;
  if (room >= 6) snprintf(core, sizeof core, "%ld.%06ld", sec, u);
  else if (room >= 1) snprintf(core, sizeof core, "%ld.%*ld", sec, room, u / kPow10[6 - room]);
  else if (slen < w) snprintf(core, sizeof core, " %ld", sec);
  if (!fit(a, w, core)) {
    memset(a, '*', static_cast<size_t>(w));
    a[w] = 0;
  }
  RscpA7ToU16Z(out, a);
  return out;
}

// Sums and differences are formed in 64 bits before norm carries them, so the microsecond sum
// cannot overflow first.
RstrTime RstrTimeAdd(RstrTime a, RstrTime b) { return norm(int64_t(a.sec) + b.sec, int64_t(a.usec) + b.usec); }
RstrTime RstrTimeSub(RstrTime a, RstrTime b) { return norm(int64_t(a.sec) - b.sec, int64_t(a.usec) - b.usec); }
RstrTime RstrTimeSubClamped(RstrTime a, RstrTime b) {
  RstrTime r = RstrTimeSub(a, b);
  // Any negative result becomes zero.
  return r.sec < 0 || r.usec < 0 ? RstrTime{0, 0} : r;
}
RstrTime RstrTimeHalve(RstrTime a) {
  // Half of an odd second moves into the microseconds. Example: (3, 0) gives (1, 500000), and (-3,
  // 0) gives (-1, -500000).
  return norm(a.sec / 2, int64_t(a.usec) / 2 + int64_t(a.sec % 2) * 500000);
}
RstrTime RstrTimePlusDay(RstrTime a) { return norm(int64_t(a.sec) + 86400, a.usec); }
RstrTime RstrTimeMinusDay(RstrTime a) { return norm(int64_t(a.sec) - 86400, a.usec); }

// ---- binary file ----------------------------------------------------------------
//
// Slices of 8192 bytes made of 112-byte entries. Each slice starts with a
// header entry:
//   0  "RSTRBCD>"   8  pid (i32)   12 program (8 units)   28 user (12 units)
//   52 flag unit's low byte        53 client number, or 4 in byte 54 when blank
//   56 time (sec, usec)            104 "<RSTR." then 2 zero bytes
// A record's first entry: 0 type (bit 7: flagged), 1 terminal class,
// 4 time (sec, usec), 12 display (8 units), 28 terminal (4 units), 36.. data;
// further entries: 0 '@', 1.. data; the last entry is zero-filled.

namespace {

constexpr int kSlice = 8192;
constexpr int kEntry = 112;
// 73 × 112 = 8176, so the last 16 bytes of a slice are never used.
constexpr int kEntries = kSlice / kEntry;  // 73 (the last 16 bytes of a slice stay 0)
// The first entry carries 76 data bytes after its 36-byte head. Each further entry carries 111
// bytes after its '@'.
constexpr int kFirstData = kEntry - 36;
constexpr int kMoreData = kEntry - 1;

RstrbFile* g_trcFile = nullptr;
HrTimeval g_openedAt{};
// Counts opens of the file. Each open's first record is followed by a type-7 record carrying this
// counter.
uint32_t g_counter = 0;
bool g_afterOpen = false;
uint8_t g_entries[kSlice];

// Derived from the two units of Tsst.kind. Unknown first letters give 0.
uint8_t terminalClass() {
  ORV_UTF16 k0 = Tsst.kind[0];
  int k1 = Tsst.kind[1];
  switch (k0) {
    case u'D': return static_cast<uint8_t>(k1 + 16);
    case u'L': return 19;
    case u'R': return 20;
    case u'S': return 17;
    case u'V': return static_cast<uint8_t>(k1 - 16);
    default: return 0;
  }
}

void header(uint8_t* e) {
  memset(e, 0, kEntry);
  memcpy(e, "RSTRBCD>", 8);
  int32_t pid = TsstProcessId();
  memcpy(e + 8, &pid, 4);
  memcpy(e + 12, Tsst.program, 16);
  memcpy(e + 28, Tsst.user, 24);
  e[52] = static_cast<uint8_t>(Tsst.flag);
  // Example: client "042" is stored as 42 in bytes 53..54. A blank client leaves byte 53 at 0 and
  // sets byte 54 to 4.
  if (StrIsBlankU(Tsst.client, 3)) {
    e[54] = 4;
  } else {
    uint16_t c = static_cast<uint16_t>((Tsst.client[0] - u'0') * 100 + (Tsst.client[1] - u'0') * 10 +
                                       (Tsst.client[2] - u'0'));
    memcpy(e + 53, &c, 2);
  }
  HrTimeval tv{};
  HrClockNow(&tv, nullptr);
  memcpy(e + 56, &tv, 8);
  memcpy(e + 104, "<RSTR.", 6);
}

bool openTraceFile() {
  char name[1024];
  bool numbered = false;
  RstrFileName(name, sizeof name, &numbered);
  g_trcFile = rstrbopen(name, nullptr, nullptr, kSlice, "ia");
  // g_trcFile stays null, so the next write tries to open again. The OS error goes to the system
  // log as module rstrw1, number 5.
  if (g_trcFile == nullptr) {
    int err = errno;
    fputs("rstrw1(5): rstrbopen cannot open trace file.\n", stderr);
    RslgWriteErrno(u"rstrw1", 5, err);
    return false;
  }
  HrClockNow(&g_openedAt, nullptr);
  g_afterOpen = true;
  return true;
}

// Builds the entries of one record into g_entries; their count.
int buildEntries(uint8_t type, const void* const* parts, const int32_t* lens, int n) {
  int32_t total = 0;
  for (int i = 0; i < n; i++) total += lens[i] > 0 ? lens[i] : 0;
  // Example: 200 bytes give 1 + ceil((200 - 76) / 111) = 3 entries (76 + 111 + 13 bytes). At most
  // 72 entries are accepted, so the record and a slice header fit the 73 entries of one slice.
  int count = 1 + (total > kFirstData ? (total - kFirstData + kMoreData - 1) / kMoreData : 0);
  if (count >= kEntries) return 0;
  // Zero-filled first, so the unused tail of the last entry stays 0.
  memset(g_entries, 0, static_cast<size_t>(count) * kEntry);
  uint8_t* e = g_entries;
  e[0] = type;
  e[1] = terminalClass();
  HrTimeval tv{};
  HrClockNow(&tv, nullptr);
  memcpy(e + 4, &tv, 8);
  memcpy(e + 12, Tsst.display, 16);
  memcpy(e + 28, Tsst.terminal, 8);
  int entry = 0;
  int at = 36;
  for (int i = 0; i < n; i++) {
    const uint8_t* p = static_cast<const uint8_t*>(parts[i]);
    // Negative lengths skip the part, just as they add nothing to total.
    for (int32_t left = lens[i]; left > 0;) {
      if (at == kEntry) {
        entry++;
        at = 1;
        g_entries[entry * kEntry] = 0x40;
      }
      int32_t k = left < kEntry - at ? left : kEntry - at;
      memcpy(g_entries + entry * kEntry + at, p, static_cast<size_t>(k));
      p += k;
      left -= k;
      at += k;
    }
  }
  return count;
}

int writeEntries(int count) {
  uint8_t* next = nullptr;
  uint8_t* end = nullptr;
  rstrbfl(g_trcFile, nullptr, &next, nullptr, &end, "w");
  int32_t inSlice = static_cast<int32_t>(rstrbtell(g_trcFile) % kSlice);
  // Room counts only up to the 73 entries, not to 8192. Example: at 8064 with 2 entries to write,
  // room is 112 and the slice is closed first.
  int32_t room = kEntries * kEntry - inSlice;
  if (inSlice != 0 && room < count * kEntry) {
    // Close the slice: renewed header time, the rest cleared. The header is
    // in the buffer unless the file was opened in the middle of the slice.
    uint8_t* start = nullptr;
    rstrbfl(g_trcFile, &start, &next, nullptr, &end, "w");
    if (start == g_trcFile->buf && memcmp(start, "RSTRBCD>", 8) == 0) {
      HrTimeval tv{};
      HrClockNow(&tv, nullptr);
      memcpy(start + 56, &tv, 8);
    }
    memset(next, 0, static_cast<size_t>(end - next));
    rstrbsetpos(g_trcFile, end);
    rstrbmodified(g_trcFile);
    if (rstrbnext(g_trcFile) < 0) {
      fputs("rstrw1(6): rstrbseek I/O error.\n", stderr);
      return -1;
    }
    inSlice = 0;
  }
  // A slice that is new, at the start of the file or after closing, gets a header entry before the
  // record.
  if (inSlice == 0) {
    uint8_t h[kEntry];
    header(h);
    if (rstrbwrite(g_trcFile, h, kEntry) != kEntry) return -1;
  }
  if (rstrbwrite(g_trcFile, g_entries, count * kEntry) != count * kEntry) {
    fputs("rstrw1(10): cannot get enouch space in buffer.\n", stderr);
    return -1;
  }
  if (rstrbfl_flush(g_trcFile) < 0) {
    fputs("rstrw1(7): rstrbfl_flush I/O error.\n", stderr);
    return -1;
  }
  return 0;
}

}  // namespace

const char* RstrFileName(char* out, size_t size, bool* numbered) {
  *numbered = false;
  const ORV_UTF16* v = orvparam_value(u"rstr/file");
  // Falls back to /tmp/trace when the parameter is missing, empty or 200 units or longer. Only the
  // too-long case is reported.
  if (v == nullptr || v[0] == 0 || strlenU16(v) >= 200) {
    if (v != nullptr && v[0] != 0) fputs("rstrw1(1): name of trace file too long.\n", stderr);
    snprintf(out, size, "%s", "/tmp/trace");
    return out;
  }
  ORV_UTF16 name[200];
  strcpyU16(name, v);
  for (ORV_UTF16* p = name; *p; p++) {
    // Example: "trc+" becomes "trc0" and sets *numbered.
    if (*p == u'+') {
      *p = u'0';
      *numbered = true;
    }
  }
  // A failed conversion leaves an empty name.
  if (Utf16ToUtf8N(out, size, name, strlenU16(name) + 1) == 0 && size > 0) out[0] = 0;
  return out;
}

int RstrFileWriteParts(uint8_t type, const void* const* parts, const int32_t* lens, int n) {
  if (g_trcFile == nullptr && !openTraceFile()) return -1;
  int count = buildEntries(type, parts, lens, n);
  if (count == 0) {
    fputs("rstrw1(10): cannot get enouch space in buffer.\n", stderr);
    return -1;
  }
  if (writeEntries(count) < 0) return -1;
  // The type-7 record is built in the same g_entries buffer, so it may only be built after the
  // caller's record is written. Its 12 bytes hold the time since open and the new counter.
  if (g_afterOpen) {
    g_afterOpen = false;
    HrTimeval now{};
    HrClockNow(&now, nullptr);
    RstrTime d = RstrTimeSub(RstrTime{now.sec, now.usec}, RstrTime{g_openedAt.sec, g_openedAt.usec});
    uint32_t data[3] = {static_cast<uint32_t>(d.sec), static_cast<uint32_t>(d.usec), ++g_counter};
    const void* p[1] = {data};
    int32_t l[1] = {sizeof data};
    int c = buildEntries(7, p, l, 1);
    if (c == 0 || writeEntries(c) < 0) return -1;
  }
  return 0;
}

int RstrFileWrite(uint8_t type, const void* record, int32_t len) {
  const void* p[1] = {record};
  int32_t l[1] = {len};
  return RstrFileWriteParts(type, p, l, 1);
}

// Returns to a fresh process's state: no file, counter 0, the static block and all process
// switches off.
void RstrResetForTest(void) {
  if (g_trcFile != nullptr) rstrbclose(g_trcFile);
  g_trcFile = nullptr;
  g_counter = 0;
  g_afterOpen = false;
  RstrUseStaticBlock();
  memset(RstrProcSwitch, 0, sizeof RstrProcSwitch);
}

// The SCSA area (shared segment under key 5), the terminal status record and
// the 16-bit stream and locale routines.
//
// The header is written by the creating process, which stores the free
// offset last: an attacher that finds it 0 waits briefly for the creator.
// Blocks are reserved with a compare-and-swap on the free offset and
// published with one on their header slot.
#include "diag/scsa.h"

#include <errno.h>
#include <locale.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "diag/param.h"
#include "diag/rslg.h"
#include "diag/rstr.h"
#include "diag/rstr_int.h"
#include "os/ntport.h"
#include "os/osseam.h"
#include "os/shm.h"
#include "text/text.h"

// The process's pointer to the attached area: createArea sets it, ScsaAttach and ScsaExists set it
// after the header is ready, and ScsaCleanup and ScsaDelete clear it.
ScsaHeader* ScsaArea = nullptr;
// State 1 marks the record as not yet filled, so the first TsstInit fills it; TsstResetForTest
// puts back this same value.
TsstContext Tsst = {1, {}, {}, {}, {}, {}, u'0', 0, {}, {}, {}, 0, 0};

namespace {

const ORV_UTF16 kVersionText[] = u"@(#) $Id: orvcscsa.cpp $";

// Creators and attachers both call this, so each process asks for the segment with the same
// parameter-derived size.
uint32_t areaSize() {
  return static_cast<uint32_t>(orvparam_size(u"scsa/shm/size", 1, UINT32_MAX, 4096));
}

// Wraps the plain header field for atomic access; each call makes a fresh view of the same shared
// word, so all processes operate on one value.
std::atomic_ref<uint32_t> freeRef(ScsaHeader* a) { return std::atomic_ref<uint32_t>(a->freeOffset); }

// The creator stores the free offset last; wait up to 2 s for it.
bool headerReady(ScsaHeader* a) {
  // 200 rounds of 10 ms give the 2-second limit; the acquire load pairs with the creator's release
  // store, so the header fields written before it are visible once it reads nonzero.
  for (int i = 0; i < 200; i++) {
    if (freeRef(a).load(std::memory_order_acquire) != 0) return true;
    struct timespec ts = {0, 10 * 1000 * 1000};
    OsSys()->nanosleep(&ts, nullptr);
  }
  return false;
}

void logScsa(const ORV_UTF16* id, uint32_t size, bool withSize) {
  ORV_UTF16 var[65];
  // The size is right-aligned in 9 columns after the label; a size of 4096 gives "SCSA    "
  // followed by five blanks and 4096.
  if (withSize) snprintfU16(var, 65, u"SCSA    %9d", static_cast<int>(size));
  else strcpyU16(var, u"SCSA    ");
  RslgWrite(u'i', id, var);
}

void osErrorEntry(const char* op, int rc, int line) {
  // Saved first, because fprintf and strerror may change errno before it reaches the log entry.
  int err = errno;
  fprintf(stderr, "orvcscsa(4): %s(SHM_ORVSCSA_AREA_KEY)-> %d: %s\n", op, rc, strerror(err));
  RslgWriteErrno(kVersionText, line, err);
}

void fillU16(ORV_UTF16* field, const ORV_UTF16* text, int n) { StrCpyBlankU(field, text, n); }

}  // namespace

// Creates the segment and writes its header; *rc is the segment's code.
static ScsaHeader* createArea(uint32_t size, int* rc) {
  void* addr = nullptr;
  *rc = size >= SCSA_HEADER_LEN ? ShmCreate(SHM_ORVSCSA_AREA_KEY, size, SHM_FLAG_CREATE, &addr) : SHM_INVALID;
  if (*rc != SHM_OK) return nullptr;
  ScsaHeader* a = static_cast<ScsaHeader*>(addr);
  a->size = size;
  a->swbOffset = 0;
  a->slgOffset = 0;
  a->faultTime = 0;
  memsetU16(a->faultText, u' ', 16);
  memsetU16(a->stamp, u' ', 16);
  memsetU16(a->stampText, u' ', 16);
  // Stored last with release: until now attachers read 0 and keep waiting in headerReady. The
  // first block goes at offset 136.
  freeRef(a).store(SCSA_HEADER_LEN, std::memory_order_release);
  ScsaArea = a;
  return a;
}

ScsaHeader* ScsaCreate(void) {
  uint32_t size = areaSize();
  int rc;
  ScsaHeader* a = createArea(size, &rc);
  logScsa(a != nullptr ? u"E11" : u"E10", size, true);
  return a;
}

ScsaHeader* ScsaAttach(void) {
  // A process that already holds the area reuses it and makes no new attach.
  if (ScsaArea != nullptr) return ScsaArea;
  // Two rounds allow one retry after losing the race to create the segment; after a second lost
  // race the loop ends and returns ScsaArea.
  for (int tries = 0; tries < 2; tries++) {
    void* addr = nullptr;
    int rc = ShmCreate(SHM_ORVSCSA_AREA_KEY, areaSize(), SHM_FLAG_ATTACH, &addr);
    if (rc == SHM_OK) {
      ScsaHeader* a = static_cast<ScsaHeader*>(addr);
      // If the creator does not finish the header within 2 s, the mapping is not kept and the
      // earlier pointer (possibly null) is returned.
      if (!headerReady(a)) return ScsaArea;
      ScsaArea = a;
      return a;
    }
    // Errors other than "does not exist" are not retried; the caller gets whatever area the
    // process already had.
    if (rc != SHM_NOT_EXIST) return ScsaArea;
    uint32_t size = areaSize();
    ScsaHeader* a = createArea(size, &rc);
    // Another process created it between our attach and our create: attach
    // again; losing that race is no failure worth a log entry.
    if (rc == SHM_EXISTS) continue;
    // createArea set ScsaArea on success, so returning ScsaArea gives the new area, or the old
    // value on failure.
    logScsa(a != nullptr ? u"E11" : u"E10", size, true);
    return ScsaArea;
  }
  return ScsaArea;
}

bool ScsaExists(void) {
  if (ScsaArea != nullptr) return true;
  void* addr = nullptr;
  if (ShmCreate(SHM_ORVSCSA_AREA_KEY, areaSize(), SHM_FLAG_ATTACH, &addr) != SHM_OK) return false;
  ScsaHeader* a = static_cast<ScsaHeader*>(addr);
  if (!headerReady(a)) return false;
  ScsaArea = a;
  return true;
}

// The system log and the kernel trace let go of their blocks in the area
// before it is unmapped.
static void detachUsers() {
  // The system log is reinitialised only when it holds a block in the area, and the trace moves to
  // its static block, so neither keeps pointing into memory that is about to go.
  if (RslgBlock() != nullptr) RslgInit(3);
  RstrUseStaticBlock();
}

bool ScsaCleanup(void) {
  detachUsers();
  int rc = ShmCleanup(SHM_ORVSCSA_AREA_KEY);
  if (rc != SHM_OK) {
    osErrorEntry("ShmCleanup", rc, 4);
    return false;
  }
  // Cleared only on success; after a failed cleanup the process keeps its pointer.
  ScsaArea = nullptr;
  logScsa(u"E12", 0, false);
  return true;
}

void ScsaDelete(void) {
  detachUsers();
  int rc = ShmDelete(SHM_ORVSCSA_AREA_KEY);
  // Cleared before the result is checked, so the pointer is null whether or not the delete
  // succeeded.
  ScsaArea = nullptr;
  if (rc != SHM_OK) osErrorEntry("ShmDelete", rc, 3);
}

void ScsaStamp(const ORV_UTF16* text) {
  ScsaHeader* a = ScsaArea;
  // Only the first stamp is kept; once the field is non-blank, later calls do nothing.
  if (a == nullptr || !StrIsBlankU(a->stamp, 16)) return;
  ORV_UTF16 now[16];
  RslgTimeStamp(now);
  memcpyU16(a->stamp, now, 16);
  // At most 16 units of the text are copied; a null text is passed with length 0.
  StrCpyLenBlankU(a->stampText, 16, text, text ? static_cast<int>(strnlenU16(text, 16)) : 0);
}

uint32_t ScsaReserveBlock(uint32_t size, uint32_t* slot, bool* exists) {
  ScsaHeader* a = ScsaArea;
  *exists = false;
  if (a == nullptr) return 0;
  std::atomic_ref<uint32_t> slotRef(*slot);
  if (slotRef.load(std::memory_order_acquire) != 0) {
    *exists = true;
    return 0;
  }
  // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
  uint32_t need = (size + 7) & ~7u;
  uint32_t old = freeRef(a).load(std::memory_order_acquire);
  do {
    // Checked on every round because a failed exchange reloads old. The subtraction form never
    // adds old and need; with size 4096, old 4000 and need 104, only 96 bytes remain, so the
    // result is 0.
    if (old < SCSA_HEADER_LEN || old > a->size || a->size - old < need) return 0;
  } while (!freeRef(a).compare_exchange_weak(old, old + need, std::memory_order_acq_rel));
  uint32_t expected = 0;
  // The offset is published only if the slot is still 0, so a block that two processes reserve at
  // the same time gets just one published offset.
  if (!slotRef.compare_exchange_strong(expected, old, std::memory_order_acq_rel)) {
    // Another process placed the block first; the bytes reserved here stay unused.
    *exists = true;
    return 0;
  }
  return old;
}

uint32_t ScsaFreeBytes(void) {
  ScsaHeader* a = ScsaArea;
  if (a == nullptr) return 0;
  uint32_t f = freeRef(a).load(std::memory_order_acquire);
  // If the free offset lies past the size, the result is 0 instead of a wrapped value.
  return f <= a->size ? a->size - f : 0;
}

void ScsaNoteFault(const ORV_UTF16* text) {
  ScsaHeader* a = ScsaArea;
  // The first fault wins; the text and time stay until the field is blank again.
  if (a == nullptr || !StrIsBlankU(a->faultText, 16)) return;
  StrCpyBlankU(a->faultText, text, 16);
  a->faultTime = static_cast<int32_t>(OsSys()->time(nullptr));
}

// ---- terminal status ------------------------------------------------------

int32_t TsstProcessId(void) {
  // getpid is called each time, so the stored value is that of the calling process.
  Tsst.pid = static_cast<int32_t>(getpid());
  return Tsst.pid;
}

void TsstDefaultDisplay(ORV_UTF16* field) { fillU16(field, u"this TTY", 8); }

static void osUserName(ORV_UTF16* out16) {
  char buf[1024];
  struct passwd pw;
  struct passwd* found = nullptr;
  // Uses the reentrant lookup with a 1024-byte buffer; a failed lookup or an empty name gives the
  // fallback text.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name[0]) {
    ORV_UTF16 name[101];
    rstrFromUtf8(name, 101, found->pw_name, 100);
    fillU16(out16, name, 16);
  } else {
    fillU16(out16, u"Unbekannter", 16);
  }
}

void TsstInit(const ORV_UTF16* program) {
  // Only the first call in state 1 fills the fields; later calls can only set a blank program
  // field.
  if (Tsst.state == 1) {
    fillU16(Tsst.program, program, 8);
    TsstProcessId();
    fillU16(Tsst.logoff, nullptr, 40);
    fillU16(Tsst.client, u"000", 3);
    osUserName(Tsst.osUser);
    const char* env = getenv("ORVUSER");
    if (env != nullptr) {
      ORV_UTF16 v[128];
      rstrFromUtf8(v, 128, env, 120);
      // For a value such as "ABC:name", the client becomes "ABC" and the user "name". Without a
      // colon at the fourth unit, the whole value is the user and the client stays "000".
      if (strlenU16(v) >= 4 && v[3] == u':') {
        StrCpyLenBlankU(Tsst.client, 3, v, 3);
        fillU16(Tsst.user, v + 4, 12);
      } else {
        fillU16(Tsst.user, v, 12);
      }
    } else {
      // The user field takes the first 12 units of the 16-unit OS user name.
      memcpyU16(Tsst.user, Tsst.osUser, 12);
    }
    fillU16(Tsst.terminal, u"noTC", 20);
    fillU16(Tsst.kind, u"TT", 2);
    const char* disp = getenv("DISPLAY");
    if (disp != nullptr) {
      ORV_UTF16 d[16];
      rstrFromUtf8(d, 16, disp, 8);
      fillU16(Tsst.display, d, 8);
    } else {
      TsstDefaultDisplay(Tsst.display);
    }
    Tsst.state = 2;
  }
  // Covers a record filled through TsstPid with a null program: the next call that supplies a name
  // fills the field.
  if (StrIsBlankU(Tsst.program, 8) && program != nullptr) fillU16(Tsst.program, program, 8);
}

void TsstLogoff(void) {
  // Only a filled record logs off; in state 3, repeated calls do nothing.
  if (Tsst.state != 2) return;
  StrCpyLenBlankU(Tsst.logoff, 40, Tsst.program, 8);
  fillU16(Tsst.terminal, nullptr, 20);
  fillU16(Tsst.kind, u"sa", 2);
  Tsst.state = 3;
}

void TsstPid(void) {
  // A record that was never filled gets its full initialisation, without a program name.
  if (Tsst.state != 1) TsstProcessId();
  else TsstInit(nullptr);
}

void TsstResetForTest(void) {
  // Besides resetting the record, the test reset blanks the program and sets the terminal and
  // client defaults, which the global initializer leaves zeroed.
  Tsst = TsstContext{1, {}, {}, {}, {}, {}, u'0', 0, {}, {}, {}, 0, 0};
  memsetU16(Tsst.program, u' ', 8);
  fillU16(Tsst.terminal, u"noTC", 20);
  fillU16(Tsst.client, u"000", 3);
}

// ---- stream and locale routines ------------------------------------------

size_t RstrWrite(const ORV_UTF16* buffer, size_t unitSize, size_t count, FILE* stream) {
  return fwriteU16Simple(buffer, unitSize, count, stream);
}

int RstrWriteText(const ORV_UTF16* text, FILE* stream) {
  size_t n = strlenU16(text);
  // Each unit counts as size 1, so 0 means every unit of the text was written.
  return RstrWrite(text, 1, n, stream) == n ? 0 : -1;
}

int RstrNewline(FILE* stream, int flush) {
  int rc = fputc('\n', stream) == EOF ? -1 : 0;
  // The stream is flushed even after a failed write; the flush result does not change rc.
  if (flush) fflush(stream);
  return rc;
}

static const char* categoryName(int category, char* num) {
  switch (category) {
    case LC_ALL: return "LC_ALL";
    case LC_COLLATE: return "LC_COLLATE";
    case LC_CTYPE: return "LC_CTYPE";
    case LC_MONETARY: return "LC_MONETARY";
    case LC_NUMERIC: return "LC_NUMERIC";
    case LC_TIME: return "LC_TIME";
    // Unlisted categories are written as a decimal number into the caller's 16-byte buffer.
    default: snprintf(num, 16, "%d", category); return num;
  }
}

char* RstrSetlocale(int category, const char* locale) {
  // With trace call records off, this is plain setlocale and nothing is recorded.
  if (!RstrCallTraceOn()) return setlocale(category, locale);
  char num[16];
  char text[160];
  snprintf(text, sizeof text, "%s,%s", categoryName(category, num),
           locale == nullptr ? "<query>" : locale[0] == 0 ? "<environment>" : locale);
  ORV_UTF16 args[160];
  rstrFromUtf8(args, 160, text, sizeof text);
  RstrStateHandle h{};
  // 9 is the length of the name "setlocale".
  RstrCallRecordArgs(u"setlocale", 9, args, static_cast<int>(strlenU16(args)), &h);
  char* result = setlocale(category, locale);
  ORV_UTF16 res[256];
  const char* r = result != nullptr ? result : "**ERROR**";
  rstrFromUtf8(res, 256, r, 250);
  // Only the low 32 bits of the returned pointer are recorded as the return code; a null result is
  // recorded with the text "**ERROR**".
  RstrCallReturnText(static_cast<int>(reinterpret_cast<uintptr_t>(result) & 0xFFFFFFFFu), res,
                     static_cast<int>(strlenU16(res)), &h);
  return result;
}

void RstrSleep(uint32_t seconds) { NtSleep(seconds); }

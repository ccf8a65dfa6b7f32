// The system log writer: 360-byte records in a ring file whose position is
// shared through the SysLog block of the SCSA area.
//
// Position and wrap counter are advanced with compare-and-swap, so processes
// writing at once each get a record of their own. A wrap writes a wrap
// record ("a", "E00") at the start of the file; the record carries the wrap
// counter + 1, and a scan of a full file sets the counter back from it. The
// process that wraps (or starts a new file) moves the shared position past
// the first record before it writes that record there itself, so no other
// writer can take the start of the file meanwhile.
#include "diag/rslg.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "diag/param.h"
#include "diag/rstr_int.h"
#include "diag/rstrb.h"
#include "diag/scsa.h"
#include "os/osseam.h"
#include "text/text.h"

int32_t RslgState = RSLG_INIT;

namespace {

RstrbFile* g_file = nullptr;
SysLogBlock* g_block = nullptr;
bool g_newFile = false;
// Nesting of RslgNextPosition in this thread: whether a wrap writes its wrap
// record must not depend on what other threads are writing.
thread_local int t_nest = 0;
// The first record's place, kept for the wrap record this thread is about to
// write; kNoPlace when none is kept.
constexpr uint32_t kNoPlace = UINT32_MAX;
thread_local uint32_t t_keptPlace = kNoPlace;
thread_local int t_errnoNest = 0;  // nesting of RslgWriteErrno in this thread
RslgSendHookFn g_sendHook = nullptr;
int g_flag = 0;
int g_sendSwitch[2] = {1, 1};
char g_path[1024];
char g_pidPath[1024];

constexpr ORV_UTF16 kStampFloor[] = u"0000010100000000";

std::atomic_ref<uint32_t> posRef(SysLogBlock* b) { return std::atomic_ref<uint32_t>(b->position); }
std::atomic_ref<uint32_t> wrapRef(SysLogBlock* b) { return std::atomic_ref<uint32_t>(b->wraps); }
std::atomic_ref<uint8_t> versionRef(SysLogBlock* b) { return std::atomic_ref<uint8_t>(b->version); }

void closeFile() {
  if (g_file != nullptr) rstrbclose(g_file);
  g_file = nullptr;
}

void console(const SysLogRecord& r) {
  const ORV_UTF16* u = &r.type;
  fputs("SysLog:", stderr);
  rstrPutU16(stderr, u, 52);
  fputs("\n\r      :", stderr);
  rstrPutU16(stderr, u + 52, 64);
  fputs("\n\r      :", stderr);
  rstrPutU16(stderr, u + 116, 64);
  fputs("\n\r", stderr);
}

// The wrap record with counter `count` in the first record's place, which
// this thread has kept for it.
void wrapRecordAtStart(uint32_t count) {
  t_keptPlace = 0;
  RslgWrapRecord(count);
  t_keptPlace = kNoPlace;
}

// The set-up of the first write (state RSLG_INIT): the file and pid-file
// paths from the profile, the SysLog block attached, the file opened.
void setUp() {
  rstrParamPath(u"rslg/local/file", "ORVPARAM(rslg/local/file)_or_rslginit_missing", g_path, sizeof g_path);
  rstrParamPath(u"rslg/send_daemon/pid_file", "ORVPARAM(rslg/send_daemon/pid_file)_or_rslginit_missing",
                g_pidPath, sizeof g_pidPath);
  RslgAttach();
  if (RslgState == RSLG_FAILED || RslgState == RSLG_STOPPED) return;
  g_file = rstrbopen(g_path, nullptr, nullptr, RSLG_RECORD_LEN, "isua");
  if (g_file == nullptr) {
    fputs("rslgwr1(11): rstrbopen cannot open SysLog file.\n", stderr);
    RslgState = RSLG_FAILED;
    return;
  }
  RslgState = RSLG_READY;
  if (g_newFile) {
    // The block was made with the first record's place kept for this record.
    g_newFile = false;
    wrapRecordAtStart(0);
  }
}

void putNumber(ORV_UTF16* at, int width, const char* fmt, long v) {
  char a[24];
  snprintf(a, sizeof a, fmt, width, v);
  for (int i = 0; i < width && a[i]; i++) at[i] = static_cast<ORV_UTF16>(a[i]);
}

// The file record at `pos` into the file; false after an I/O failure.
bool toFile(const SysLogRecord& r, uint32_t pos) {
  if (rstrbseek(g_file, static_cast<int32_t>(pos), 0) < 0) {
    fputs("rslgwr1(19): rstrbseek I/O error.\n", stderr);
    closeFile();
    return false;
  }
  uint8_t* next = nullptr;
  uint8_t* end = nullptr;
  if (!rstrbfl(g_file, nullptr, &next, nullptr, &end, "w") || end - next < RSLG_RECORD_LEN) {
    fputs("rslgwr1(19): rstrbseek I/O error.\n", stderr);
    closeFile();
    return false;
  }
  memcpy(next, &r, RSLG_RECORD_LEN);
  rstrbmodified(g_file);
  rstrbadvance(g_file, RSLG_RECORD_LEN);
  if (rstrbfl_flush(g_file) < 0) {
    fputs("rslgwr1(14): rstrbfl_flush I/O error.\n", stderr);
    closeFile();
    return false;
  }
  return true;
}

uint32_t wrapCount(const SysLogRecord& r) {
  long v = 0;
  for (int i = 0; i < 6; i++) {
    ORV_UTF16 c = r.var[i];
    if (c >= u'0' && c <= u'9') v = v * 10 + (c - u'0');
  }
  return static_cast<uint32_t>(v);
}

bool isWrapRecord(const SysLogRecord& r) {
  return r.type == u'a' && r.id[0] == u'E' && r.id[1] == u'0' && r.id[2] == u'0';
}

// Finds the write position in a pre-existing file, for rslgascs once it has
// made the SysLog block.
void scanFile(SysLogBlock* b) {
  RstrbFile* f = rstrbopen(g_path, nullptr, nullptr, 128 * RSLG_RECORD_LEN, "ir");
  if (f == nullptr) {
    fputs("rslgwr1(20): rstrbopen cannot open pre-existing SysLog file.\n", stderr);
    g_newFile = true;
    return;
  }
  fputs("rslgwr1(21): Searching for overlap point in pre-existing SysLog file...\n", stderr);
  int32_t size = rstrbseek(f, 0, 2);
  if (size < 0) {
    fputs("rslgwr1(22): rstrbseek cannot seek pre-existing SysLog file.\n", stderr);
    rstrbclose(f);
    return;
  }
  if (static_cast<int64_t>(size) <= int64_t(b->maxSize) - RSLG_RECORD_LEN) {
    b->position = static_cast<uint32_t>(size - size % RSLG_RECORD_LEN);
    if (b->position == 0) g_newFile = true;
    rstrbclose(f);
    return;
  }
  if (rstrbseek(f, 0, 0) < 0) {
    fputs("rslgwr1(23): rstrbseek cannot seek pre-existing SysLog file.\n", stderr);
    rstrbclose(f);
    return;
  }
  ORV_UTF16 best[16];
  memcpyU16(best, kStampFloor, 16);
  int64_t found = -1;
  SysLogRecord r;
  for (int64_t at = 0; rstrbread(f, &r, RSLG_RECORD_LEN) == RSLG_RECORD_LEN; at += RSLG_RECORD_LEN) {
    if (isWrapRecord(r)) {
      uint32_t c = wrapCount(r);
      b->wraps = c > 0 ? c - 1 : 0;
    }
    if (memcmpU16(r.stamp, best, 16) >= 0) {
      memcpyU16(best, r.stamp, 16);
      found = at;
    }
  }
  rstrbclose(f);
  if (found < 0) {
    fputs("rslgwr1(28): Scan did not find anything.\n", stderr);
    return;
  }
  // Right after the newest record; the next write wraps when that is the end.
  b->position = static_cast<uint32_t>(found + RSLG_RECORD_LEN);
}

void fillIdentity(ORV_UTF16* user, ORV_UTF16* terminal, ORV_UTF16* program, ORV_UTF16* code,
                  ORV_UTF16* client, ORV_UTF16* flag, ORV_UTF16* display) {
  const bool ready = Tsst.state >= 2;
  if (ready) {
    memcpyU16(user, Tsst.user, 12);
    memcpyU16(terminal, Tsst.terminal, 20);
    StrCpyLenBlankU(program, 40, Tsst.program, 8);
    memcpyU16(code, Tsst.kind, 2);
    memcpyU16(client, Tsst.client, 3);
    *flag = Tsst.flag;
    memcpyU16(display, Tsst.display, 8);
  } else {
    memsetU16(user, u' ', 12);
    memsetU16(terminal, u' ', 20);
    memsetU16(program, u' ', 40);
    memsetU16(code, u' ', 2);
    memcpyU16(client, u"000", 3);
    *flag = u'0';
    TsstDefaultDisplay(display);
  }
}

}  // namespace

void RslgTimeStamp(ORV_UTF16* out16) {
  time_t now = OsSys()->time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) memset(&tm, 0, sizeof tm);
  // Century, year, month, day, hours, minutes, seconds and "00": 16 units,
  // no terminator.
  ORV_UTF16 a[17];
  TimeTextU16(a, 17, "%C%y%m%d%H%M%S00", &tm);
  memcpyU16(out16, a, 16);
}

void RslgWriteRecord(ORV_UTF16 type, const ORV_UTF16* id, int32_t pid, const ORV_UTF16* client,
                     const ORV_UTF16* user, const ORV_UTF16* terminal, const ORV_UTF16* program,
                     const ORV_UTF16* display, ORV_UTF16 flag, const ORV_UTF16* var) {
  if (RslgState == RSLG_INIT) setUp();
  SysLogRecord r;
  r.type = type;
  StrCpyLenBlankU(r.id, 3, id, id ? static_cast<int>(strnlenU16(id, 3)) : 0);
  RslgTimeStamp(r.stamp);
  putNumber(r.pid, 5, "%*.5d", pid);
  putNumber(r.second, 5, "%*.5d", Tsst.second);
  memsetU16(r.code, u' ', 2);
  memcpyU16(r.display, display, 8);
  memcpyU16(r.user, user, 12);
  memcpyU16(r.terminal, terminal, 20);
  memcpyU16(r.program, program, 40);
  memcpyU16(r.client, client, 3);
  r.flag = flag;
  memcpyU16(r.var, var, 64);
  if (Tsst.state >= 2) memcpyU16(r.code, Tsst.kind, 2);
  bool written = false;
  if (RslgState == RSLG_READY && g_file != nullptr && g_block != nullptr) {
    uint32_t pos = RslgNextPosition();
    if (RslgState == RSLG_READY && g_file != nullptr) written = toFile(r, pos);
  }
  if (!written) console(r);
  if (type == u'c' && memcmpU16(var, u"rslgsend", 8) == 0) g_sendSwitch[0] = g_sendSwitch[1] = 0;
}

void RslgWrite(ORV_UTF16 type, const ORV_UTF16* id, const ORV_UTF16* var) {
  ORV_UTF16 user[12], terminal[20], program[40], code[2], client[3], flag, display[8];
  fillIdentity(user, terminal, program, code, client, &flag, display);
  ORV_UTF16 v[64];
  StrCpyLenBlankU(v, 64, var, var ? static_cast<int>(strnlenU16(var, 64)) : 0);
  RslgWriteRecord(type, id, TsstProcessId(), client, user, terminal, program, display, flag, v);
  if (g_sendHook != nullptr) g_sendHook(id, v, user, client);
}

void RslgWriteErrno(const ORV_UTF16* module, int line, int err) {
  if (t_errnoNest >= 6) return;
  t_errnoNest++;
  ORV_UTF16 v[64];
  memsetU16(v, u' ', 64);
  putNumber(v, 6, "%*.6d", err);
  const char* text = strerrordesc_np(err);
  if (text != nullptr) {
    ORV_UTF16 t[48];
    rstrFromUtf8(t, 48, text, 47);
    StrCpyLenBlankU(v + 6, 47, t, static_cast<int>(strlenU16(t)));
  }
  ORV_UTF16 name[8];
  const ORV_UTF16* m = RslgModuleName(module ? module : u"", name);
  StrCpyLenBlankU(v + 53, 8, m, static_cast<int>(strnlenU16(m, 8)));
  putNumber(v + 61, 3, "%*.3d", (line < 0 ? -line : line) % 1000);
  RslgWrite(u'j', u"E07", v);
  t_errnoNest--;
}

void RslgInit(int mode) {
  if (RslgState == RSLG_INIT) {
    if (mode < 0) RslgWriteErrno(u"rslgwr1", 1, 0);
    if (RslgState == RSLG_INIT) setUp();
    return;
  }
  if (RslgState == RSLG_READY && mode == 2) {
    if (g_file == nullptr || rstrbreopen(g_path, g_file, "isua") == nullptr) {
      if (g_file != nullptr) rstrbclose(g_file);
      g_file = rstrbopen(g_path, nullptr, nullptr, RSLG_RECORD_LEN, "isua");
    }
    return;
  }
  if (mode == 3) {
    closeFile();
    g_block = nullptr;
    RslgState = RSLG_INIT;
  }
}

void rslgascs(void) {
  ScsaHeader* a = ScsaArea;
  if (a == nullptr) {
    fputs("rslgwr1(15): Cannot get access to SCSA.\n", stderr);
    RslgState = RSLG_FAILED;
    return;
  }
  bool exists = false;
  uint32_t off = ScsaReserveBlock(RSLG_BLOCK_LEN, &a->slgOffset, &exists);
  if (exists) {
    fputs("rslgascs(25): SysLog block in SCSA already exists.\n", stderr);
    return;
  }
  if (off == 0) return;
  SysLogBlock* b = reinterpret_cast<SysLogBlock*>(reinterpret_cast<uint8_t*>(a) + off);
  versionRef(b).store(0, std::memory_order_relaxed);
  RslgTimeStamp(b->created);
  memcpyU16(b->createdCopy, b->created, 16);
  b->zero1 = b->zero2 = 0;
  StrCpyBlankU(b->name1, u"<init>", 8);
  memsetU16(b->blank1, u' ', 8);
  StrCpyBlankU(b->name2, u"<init>", 8);
  memsetU16(b->blank2, u' ', 8);
  b->position = 0;
  b->maxSize = static_cast<uint32_t>(orvparam_size(u"rslg/max_diskspace/local", 1, INT32_MAX, 100000));
  b->wraps = 0;
  if (g_path[0] == 0)
    rstrParamPath(u"rslg/local/file", "ORVPARAM(rslg/local/file)_or_rslginit_missing", g_path, sizeof g_path);
  scanFile(b);
  // A new file starts with the wrap record this process writes once its file
  // is open: writers that attach meanwhile begin behind it.
  if (g_newFile && b->position == 0) b->position = RSLG_RECORD_LEN;
  versionRef(b).store(RSLG_VERSION, std::memory_order_release);
}

void RslgAttach(void) {
  ScsaHeader* a = ScsaArea;
  if (a == nullptr) {
    fputs("rslgwr1(16): I cannot get addr of SCSA.\n", stderr);
    RslgState = RSLG_FAILED;
    return;
  }
  std::atomic_ref<uint32_t> slot(a->slgOffset);
  if (slot.load(std::memory_order_acquire) == 0) rslgascs();
  uint32_t off = slot.load(std::memory_order_acquire);
  if (off == 0) {
    fputs("rslgwr1(17): There is no SysLog block in SCSA.\n", stderr);
    RslgState = RSLG_FAILED;
    return;
  }
  uint32_t used = std::atomic_ref<uint32_t>(a->freeOffset).load(std::memory_order_acquire);
  if (off < SCSA_HEADER_LEN || off + RSLG_BLOCK_LEN > used || used > a->size) {
    fputs("rslgwr1(24): invalid SysLog block offset in SCSA.\n", stderr);
    RslgState = RSLG_FAILED;
    return;
  }
  SysLogBlock* b = reinterpret_cast<SysLogBlock*>(reinterpret_cast<uint8_t*>(a) + off);
  uint8_t v = versionRef(b).load(std::memory_order_acquire);
  if (v == 0) {
    fputs("rslgwr1(26): Version of SysLog block in SCSA still zero. I'll wait\n", stderr);
    // The creating process is scanning its file; give it up to 5 s.
    for (int i = 0; i < 500 && v == 0; i++) {
      struct timespec ts = {0, 10 * 1000 * 1000};
      OsSys()->nanosleep(&ts, nullptr);
      v = versionRef(b).load(std::memory_order_acquire);
    }
  }
  if (v != 1 && v != RSLG_VERSION) {
    fprintf(stderr, "rslgwr1(18): Version of SysLog block in SCSA should be %d but is %d   !\n", RSLG_VERSION, v);
    if (v < RSLG_VERSION) ScsaNoteFault(u"RSLGSHM too old");
    RslgState = RSLG_FAILED;
    return;
  }
  g_block = b;
}

uint32_t RslgNextPosition(void) {
  SysLogBlock* b = g_block;
  if (b == nullptr) return 0;
  if (t_keptPlace != kNoPlace) {
    const uint32_t kept = t_keptPlace;
    t_keptPlace = kNoPlace;
    return kept;
  }
  t_nest++;
  auto pos = posRef(b);
  int attempts = 0;
  uint32_t p = pos.load(std::memory_order_acquire);
  while (attempts < 10) {
    const uint32_t max = b->maxSize;
    if (uint64_t(p) + RSLG_RECORD_LEN <= max) {
      if (pos.compare_exchange_weak(p, p + RSLG_RECORD_LEN, std::memory_order_acq_rel)) {
        t_nest--;
        return p;
      }
      continue;  // another writer took it; p holds the new position
    }
    // The first wrapper keeps the first record for its wrap record; a wrap
    // inside that record's own write starts the file without one. With room
    // for that record only, the wrap record takes it and every write wraps
    // again, until the 10th attempt stops the log.
    const bool writesWrapRecord = t_nest == 1 && RSLG_RECORD_LEN <= max;
    if (!pos.compare_exchange_weak(p, writesWrapRecord ? RSLG_RECORD_LEN : 0, std::memory_order_acq_rel)) continue;
    attempts++;
    uint32_t count = wrapRef(b).fetch_add(1, std::memory_order_acq_rel) + 1;
    if (writesWrapRecord) wrapRecordAtStart(count + 1);
    p = pos.load(std::memory_order_acquire);
  }
  fputs("rslgwr1(27): wrapping SysLog file does not end.\n", stderr);
  RslgState = RSLG_STOPPED;
  t_nest--;
  return 0;
}

void RslgWrapRecord(uint32_t count) {
  ORV_UTF16 v[64];
  memsetU16(v, u'-', 64);
  putNumber(v, 6, "%*u", static_cast<long>(count));
  StrCpyBlankU(v + 6, u"700", 4);
  memcpyU16(v + 10, u"20.18", 4);
  putNumber(v + 22, 4, "%*d", RSLG_RECORD_LEN);
  RslgWrite(u'a', u"E00", v);
}

void RslgSetSendHook(RslgSendHookFn fn) { g_sendHook = fn; }

const ORV_UTF16* RslgModuleName(const ORV_UTF16* text, ORV_UTF16* out8) {
  const ORV_UTF16* p = text;
  if (strncmpU16(p, u"@(#)", 4) == 0) p += 4;
  if (*p == u' ') p++;
  if (strncmpU16(p, u"$Id:", 4) == 0) p += 4;
  if (*p == u' ') p++;
  const ORV_UTF16* slash = strrchrU16(p, u'/');
  if (slash != nullptr) p = slash + 1;
  size_t n = strcspnU16(p, u". #\t");
  if (n < 8) {
    StrCpyLenBlankU(out8, 8, p, static_cast<int>(n));
    return out8;
  }
  size_t all = strlenU16(p);
  if (all < 8) {
    StrCpyLenBlankU(out8, 8, p, static_cast<int>(all));
    return out8;
  }
  return text;
}

bool RslgNotReady(void) { return RslgState != RSLG_READY; }
int RslgAvailable(void) { return 1; }
void RslgClearFlag(void) { g_flag = 0; }
void RslgSetFlag(void) { g_flag = -1; }
SysLogBlock* RslgBlock(void) { return g_block; }

void RslgResetForTest(void) {
  closeFile();
  g_block = nullptr;
  g_newFile = false;
  t_nest = t_errnoNest = 0;
  g_sendHook = nullptr;
  g_path[0] = g_pidPath[0] = 0;
  RslgState = RSLG_INIT;
}

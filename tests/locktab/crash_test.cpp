// Processes that die inside the operation frame: a child is killed at each
// store it makes into the segment while it runs one operation (the segment is
// read-only in the child; every write faults once, is counted, and is let
// through by single-stepping it). After every kill the next frame of another
// process must leave the table consistent and equal to the table before the
// operation or after it. The operations on permanent locks also count each
// write of the backup file as a store (the file is written with pwrite there),
// and after the next frame the file must hold exactly the permanent locks of
// that table: what a table created anew from the file alone would hold.
// The restart cases go further: after the kill the table itself goes (every
// process ends, or the one left exits or shuts the table down), and a new
// process builds the table from the backup file (and its undo file) alone.
// The helpers' clock stands still, so that every run of an operation makes
// the same stores.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "admin/enqbackup.h"
#include "diag/trace.h"
#include "enq/enq.h"
#include "enqdeq_fixture.h"
#include "lktest.h"
#include "os/clock.h"
#include "os/osseam.h"
#include "locktab/frame.h"

namespace {

// ---- the store trap of a child ------------------------------------------------------

uintptr_t trapLo = 0, trapHi = 0;
long trapTarget = 0, trapCount = 0;
uintptr_t openPages[4];
int openCount = 0;

void onStore(int, siginfo_t* si, void* ctx) {
  auto a = reinterpret_cast<uintptr_t>(si->si_addr);
  if (a < trapLo || a >= trapHi) {
    signal(SIGSEGV, SIG_DFL);  // a real fault: let it end the process
    return;
  }
  if (++trapCount == trapTarget) kill(getpid(), SIGKILL);
  // The next page too: a store that spans two pages faults once, wherever
  // the process's journal log (by its process id) puts the copy.
  uintptr_t page = a & ~uintptr_t(4095);
  size_t span = page + 4096 < trapHi ? 8192 : 4096;
  mprotect(reinterpret_cast<void*>(page), span, PROT_READ | PROT_WRITE);
  if (openCount < 4) openPages[openCount++] = page;
  if (openCount < 4 && span == 8192) openPages[openCount++] = page + 4096;
  static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_EFL] |= 0x100;  // trap after this store
}

void onStep(int, siginfo_t*, void* ctx) {
  for (int i = 0; i < openCount; i++) mprotect(reinterpret_cast<void*>(openPages[i]), 4096, PROT_READ);
  openCount = 0;
  static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_EFL] &= ~0x100;
}

// Makes the segment read-only and kills this process at its n-th store.
void armTrap(uint8_t* lo, size_t len, long n) {
  trapLo = reinterpret_cast<uintptr_t>(lo) & ~uintptr_t(4095);
  trapHi = (reinterpret_cast<uintptr_t>(lo) + len + 4095) & ~uintptr_t(4095);
  trapTarget = n;
  trapCount = 0;
  struct sigaction sa {};
  sa.sa_flags = SA_SIGINFO;
  sa.sa_sigaction = onStore;
  sigaction(SIGSEGV, &sa, nullptr);
  sa.sa_sigaction = onStep;
  sigaction(SIGTRAP, &sa, nullptr);
  mprotect(reinterpret_cast<void*>(trapLo), trapHi - trapLo, PROT_READ);
}

// ---- operations ---------------------------------------------------------------------------

// An operation of owner `user` (owner type '1'); with an update owner
// `usvb`, of owner type '2' (no owner) or '3' (both). 'P' makes the update
// owner permanent.
struct Req {
  ORV_UTF16 op;
  std::string user;
  std::vector<lttest::Gran> grans;
  std::string usvb = "";
};

int run(const Req& q) {
  if (q.usvb.empty() && q.op != u'P') return lttest::MemRequest(q.op, q.user, q.grans);
  EnqGlobalRequest req;
  lttest::FillRequest(&req, q.op, q.user.empty() ? u'2' : u'3', q.user, q.usvb, q.grans);
  switch (q.op) {
    case u'1': return EnqueMem(&req, nullptr);
    case u'2': return DequeMem(&req, nullptr);
    case u'3': return DequeAllMem(&req, nullptr);
    case u'P': return EnqPermMem(&req, nullptr);
    default: return CleanupUser(&req, nullptr);
  }
}

// ---- the backup file ----------------------------------------------------------------------

std::string crashBackupPath;  // empty: the cases do not look at the file

// A write of the backup file counts as a store: the child dies before it.
ssize_t crashCountedPwrite(int fd, const void* buf, size_t n, off_t off);

// pwrite in place of the mapping of the records, each write a store.
void* crashRefuseMap(void*, size_t, int, int, int, off_t) {
  errno = ENODEV;
  return MAP_FAILED;
}

std::string crashReadAll(const std::string& path) { return lttest::ReadFile(path); }
// The file's modification time, which the table's record of its own last
// write (in the segment) names.
struct timespec crashModified(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) abort();
  return st.st_mtim;
}
// Puts the file back as the table last wrote it: its bytes and its
// modification time (another time would read as another program's write).
void crashWriteAll(const std::string& path, const std::string& data, const struct timespec& modified) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  const struct timespec times[2] = {{0, UTIME_OMIT}, modified};
  if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size()) || futimens(fd, times) != 0) abort();
  close(fd);
}

// "ARG MODE UPDATEOWNER" of every 'B' record of the file, sorted.
std::string crashFileLocks(const std::string& data) {
  std::set<std::string> rows;
  for (size_t at = ENQ_BCK_HEADER_SIZE; at + ENQ_BCK_RECORD_SIZE <= data.size(); at += ENQ_BCK_RECORD_SIZE) {
    EnqBackupRecord r;
    memcpy(&r, data.data() + at, sizeof r);
    if (r.Kind != u'B') continue;
    rows.insert(enqtest::Text(r.Arg, ENQ_ARG_LN) + " " + char(r.Mode) + " " + enqtest::Text(r.UsVB, ENQ_KEY_LN));
  }
  std::string out;
  for (auto& r : rows) out += r + ";";
  return out;
}

// The same of every permanent entry of the table (type 'B' or 'N').
std::string crashTableLocks() {
  std::set<std::string> rows;
  for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0; e = EnqEntryAt(e)->NextUsed) {
    const EnqEntry* x = EnqEntryAt(e);
    if (x->UsVBIdx == 0 || (x->BackupType != u'B' && x->BackupType != u'N')) continue;
    rows.insert(enqtest::Text(EnqArgAt(x->ArgIdx)->Arg, ENQ_ARG_LN) + " " + char(x->Mode) + " " +
                enqtest::Text(EnqUserAt(x->UsVBIdx)->Owner, ENQ_KEY_LN));
  }
  std::string out;
  for (auto& r : rows) out += r + ";";
  return out;
}

lttest::Gran g(ORV_UTF16 mode, const std::string& arg) { return {mode, "TAB", arg}; }

// n granules of mode E: <prefix>0, <prefix>1, ...
std::vector<lttest::Gran> many(const std::string& prefix, int n) {
  std::vector<lttest::Gran> v;
  for (int i = 0; i < n; i++) v.push_back(g(u'E', prefix + std::to_string(i)));
  return v;
}

struct Case {
  const char* name;
  std::vector<Req> setup;
  Req op;
  long sparse = 1;  // of the sampled stores, every sparse-th is tried (an operation of many stores)
};

// The table after the next frame: recovery, consistency, and its dump; with
// the backup file, its permanent locks, which the file must hold too.
std::string frameAndDump(int* verify, std::string* msg) {
  char m[256] = "";
  EnqFrame frame;
  if (frame.failed()) return "frame refused";
  *verify = EnqCheckTables(m, sizeof m);
  *msg = m;
  std::string d = enqtest::CanonicalDump();
  if (!crashBackupPath.empty()) {
    d += "\npermanent: " + crashTableLocks();
    frame.end();
    const std::string inFile = crashFileLocks(crashReadAll(crashBackupPath));
    if (*verify == 0 && inFile != crashTableLocks()) {
      *verify = 1;
      *msg = "backup file: " + inFile + " table: " + crashTableLocks();
    }
    return d;
  }
  frame.end();
  return d;
}

const std::vector<Case> kTableCases = {
      {"lock", {{u'1', "A1", {g(u'E', "K0")}}}, {u'1', "B1", {g(u'E', "K1")}}},
      {"release", {{u'1', "A2", {g(u'E', "R1")}}, {u'1', "B2", {g(u'S', "R2")}}}, {u'2', "A2", {g(u'E', "R1")}}},
      {"cluster", {{u'1', "A3", {g(u'S', "C2")}}}, {u'1', "A3", {g(u'E', "C1"), g(u'S', "C2"), g(u'X', "C3")}}},
      {"conversion", {{u'1', "A4", {g(u'O', "O1")}}, {u'1', "B4", {g(u'O', "O1")}}}, {u'1', "A4", {g(u'R', "O1")}}},
      {"release-all",
       {{u'1', "A5", {g(u'E', "D1"), g(u'E', "D2"), g(u'S', "D3")}}, {u'1', "B5", {g(u'S', "D3")}}},
       {u'3', "A5", {}}},
      {"clean-up", {{u'1', "A6", {g(u'E', "U1"), g(u'X', "U2")}}, {u'1', "B6", {g(u'E', "U3")}}}, {u'4', "A6", {}}},
      // More records than a process's log holds: the rest go to their image slots.
      {"release-many", {{u'1', "A7", many("M", 26)}, {u'1', "B7", {g(u'E', "N1")}}}, {u'3', "A7", {}}, 16},
};

// The operations that write the backup file: making an owner with three
// locks permanent, releasing a permanent lock, releasing all of an owner's,
// releasing the update owner's half of a lock whose owner stays, and the
// owner's clean-up, which keeps the permanent update owner's half.
const std::vector<Case> kBackupCases = {
    {"perm",
     {{u'1', "", {g(u'E', "P1"), g(u'E', "P2")}, "PV1"}, {u'1', "", {g(u'X', "P3")}, "PV1"}, {u'1', "B1", {g(u'S', "P4")}}},
     {u'P', "", {}, "PV1"}},
    {"perm-release",
     {{u'1', "", {g(u'E', "Q1")}, "PV2"}, {u'1', "", {g(u'E', "Q2")}, "PV3"}, {u'P', "", {}, "PV2"}, {u'P', "", {}, "PV3"}},
     {u'2', "", {g(u'E', "Q1")}, "PV2"}},
    {"perm-release-all",
     {{u'1', "", {g(u'E', "R1"), g(u'E', "R2"), g(u'S', "R3")}, "PV4"}, {u'P', "", {}, "PV4"}},
     {u'3', "", {}, "PV4"}},
    {"perm-half",
     {{u'1', "A5", {g(u'E', "S1")}, "A5V"}, {u'P', "", {}, "A5V"}},
     {u'2', "", {g(u'E', "S1")}, "A5V"}},
    {"perm-clean-up",
     {{u'1', "A6", {g(u'E', "T1"), g(u'E', "T2")}, "A6V"}, {u'P', "", {}, "A6V"}, {u'1', "A6", {g(u'E', "T3")}}},
     {u'4', "A6", {}}},
};

// Where the counted run wrote a file: the numbers of those stores.
long fileStores[4096];
int fileStoreCount = 0;

// Set in a process whose undo count cannot go back to 0 (an I/O error on
// that 8-byte write).
bool failUndoEnd = false;
// Set in a process whose every write of the undo file fails (the disk full).
bool failUndoWrites = false;
// Set in a process that can neither empty nor remove the undo file (with
// failUndoEnd: a file system gone read-only under the undo).
bool failUndoRemoval = false;
// Set in a process whose next write of the files fails once (a passing
// failure), then cleared.
bool failNextWrite = false;

// The I/O-error sweep: the file calls of the running operation are counted
// (ioFailAt -1), or the ioFailAt-th of them fails once with EIO (0: neither).
long ioFailAt = 0, ioCalls = 0;
bool ioFails() {
  if (ioFailAt == 0 || ++ioCalls != ioFailAt) return false;
  errno = EIO;
  return true;
}
int crashOpen(const char* path, int flags, mode_t mode) { return ioFails() ? -1 : OsSysReal()->open(path, flags, mode); }
// LK_CRASH_MMAP=1: the process may map files (its mmap calls go through and
// may fail in turn); the records still go by pwrite, as nothing maps the
// backup file.
void* crashFailableMap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  return ioFails() ? MAP_FAILED : OsSysReal()->mmap(addr, len, prot, flags, fd, off);
}
ssize_t crashPread(int fd, void* buf, size_t n, off_t off) {
  return ioFails() ? -1 : OsSysReal()->pread(fd, buf, n, off);
}
int crashFstat(int fd, struct stat* st) { return ioFails() ? -1 : OsSysReal()->fstat(fd, st); }
int crashStatx(int dirfd, const char* path, int flags, unsigned mask, struct statx* out) {
  return ioFails() ? -1 : OsSysReal()->statx(dirfd, path, flags, mask, out);
}

int crashTruncate(int fd, off_t len) {
  if (ioFails()) return -1;
  if (failUndoRemoval) {
    errno = EROFS;
    return -1;
  }
  return OsSysReal()->ftruncate(fd, len);
}
int crashUnlink(const char* path) {
  if (ioFails()) return -1;
  if (failUndoRemoval) {
    errno = EROFS;
    return -1;
  }
  return OsSysReal()->unlink(path);
}

bool isUndoFile(int fd) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && stat((crashBackupPath + ".undo").c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The shutdown action beside another process's operation (shutdownBeside):
// the shutdown's process S tells the operation's process O to begin at S's
// first write and waits for O to pause inside its operation (at its sixth
// write of the undo file); once S writes the head of an undo of its own,
// both die.
int besideGo[2] = {-1, -1}, besidePaused[2] = {-1, -1};
int besideStage = 0;  // S: 1 the shutdown runs, 2 O was told; O: 10 its operation runs
int besideUndoWrites = 0;
pid_t besidePeer = 0;

void besideStep(int fd, size_t n, off_t off) {
  if (besideStage == 1) {
    besideStage = 2;
    char b = 'g';
    if (write(besideGo[1], &b, 1) != 1) abort();
    // O pauses inside its operation, unless it waits for the table semaphore.
    struct pollfd p {besidePaused[0], POLLIN, 0};
    poll(&p, 1, 3000);
  } else if (besideStage == 10 && isUndoFile(fd) && ++besideUndoWrites == 6) {
    char b = 'p';
    if (write(besidePaused[1], &b, 1) != 1) abort();
    // S kills O at its undo's head. Where S never gets there (it ended its
    // frame with no undo), it waits for O's open operation: O's pause ends
    // after 20 s, so that the row fails (S ends with 0) instead of hanging.
    for (int i = 0; i < 200; i++) usleep(100000);
    _exit(3);
  } else if (besideStage == 2 && n > 8 && off == 0 && isUndoFile(fd)) {
    besideStage = 3;  // after this write
  }
}

ssize_t crashCountedPwrite(int fd, const void* buf, size_t n, off_t off) {
  if (ioFails()) return -1;
  if (failNextWrite) {
    failNextWrite = false;
    errno = EIO;
    return -1;
  }
  if (besideStage != 0) {
    besideStep(fd, n, off);
    if (besideStage == 3) {
      const ssize_t r = OsSysReal()->pwrite(fd, buf, n, off);
      kill(besidePeer, SIGKILL);
      kill(getpid(), SIGKILL);
      return r;
    }
  }
  uint32_t head[2] = {0, 1};
  if (n == 8 && off == 0) memcpy(head, buf, 8);
  if (failUndoEnd && head[0] == ENQ_BCK_UNDO_MAGIC && head[1] == 0) {
    errno = EIO;
    return -1;
  }
  if (failUndoWrites && isUndoFile(fd)) {
    errno = ENOSPC;
    return -1;
  }
  if (trapTarget > 0 && ++trapCount == trapTarget) kill(getpid(), SIGKILL);
  else if (trapTarget < 0 && ++trapCount > 0 && fileStoreCount < 4096) fileStores[fileStoreCount++] = trapCount;
  return OsSysReal()->pwrite(fd, buf, n, off);
}

// The stores a run kills at, besides the first and the last ones: each whose
// number is a multiple of one of the steps (times the sparseness the caller
// gives). LK_CRASH_STEP=<n> gives the one step n (1: every store); else the
// steps are the default's.
struct CrashSample {
  std::vector<long> steps;
  bool at(long n, long sparse) const {
    for (long s : steps)
      if (n % (s * sparse) == 0) return true;
    return false;
  }
};
CrashSample crashSample(const std::vector<long>& byDefault) {
  const std::string step = lktest::Env("LK_CRASH_STEP");
  if (step.empty()) return {byDefault};
  return {{atol(step.c_str())}};
}
// The default sample of the plain build: every fifth and every 13th store, so
// that the one run of the test command tries the stores of both samples it
// has always tried (the whole sweep is the stress run's).
const std::vector<long> kCrashDefaultSteps = {5, 13};

// Runs the cases; one line per case: "<name> stores <n> before <b> after <a> other <o> bad <v> <first>".
int crashPoints(const std::vector<Case>& cases) {
  if (EnqMemInitOnce() != 0) return 1;
  // One process at a time works here; the frames run without the semaphore,
  // so that a killed child leaves nothing to wait for.
  EnqAdm->NoSemaphore = 1;
  // LK_CRASH_STEP=1 kills at every store; the default samples them.
#if defined(__SANITIZE_ADDRESS__)
  const CrashSample sample = crashSample({41});  // a store costs far more under the sanitizers
#else
  const CrashSample sample = crashSample(kCrashDefaultSteps);
#endif
  uint8_t* seg = reinterpret_cast<uint8_t*>(EnqAdm);
  const size_t len = size_t(EnqAdm->JournalOfs) + EnqAdm->JournalSize;
  for (const Case& c : cases) {
    for (const Req& q : c.setup)
      if (run(q) != 0) return 2;
    std::vector<uint8_t> snap(seg, seg + len);
    int v = 0;
    std::string msg;
    const std::string before = frameAndDump(&v, &msg);
    snap.assign(seg, seg + len);
    // The file goes back with the segment before every run of the operation.
    const std::string file = crashBackupPath.empty() ? "" : crashReadAll(crashBackupPath);
    const struct timespec fileTime = crashBackupPath.empty() ? timespec{} : crashModified(crashBackupPath);
    auto restore = [&] {
      memcpy(seg, snap.data(), len);
      if (!crashBackupPath.empty()) crashWriteAll(crashBackupPath, file, fileTime);
    };
    pid_t p = fork();
    if (p == 0) _exit(run(c.op) == 0 ? 0 : 3);
    int st = 0;
    waitpid(p, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return 4;
    const std::string after = frameAndDump(&v, &msg);
    if (after == before) return 5;
    // The operation's stores, counted once in a child.
    restore();
    int pipeFd[2];
    if (pipe(pipeFd) != 0) return 8;
    p = fork();
    if (p == 0) {
      armTrap(seg, len, -1);
      run(c.op);
      long count = trapCount;
      _exit(write(pipeFd[1], &count, sizeof count) == sizeof count ? 0 : 1);
    }
    long stores = 0;
    waitpid(p, &st, 0);
    if (read(pipeFd[0], &stores, sizeof stores) != sizeof stores) return 9;
    close(pipeFd[0]);
    close(pipeFd[1]);
    long nBefore = 0, nAfter = 0, other = 0, bad = 0, tried = 0;
    std::string first;
    // The count varies by a few stores from run to run (a stamp that starts a
    // new second writes three words, not one): the tail is tried to the end.
    for (long n = 1;; n++) {
      // Every store, or the first ones, the last ones and every step-th between.
      if (n > 8 && n + 8 <= stores && !sample.at(n, c.sparse)) continue;
      restore();
      p = fork();
      if (p == 0) {
        armTrap(seg, len, n);
        int rc = run(c.op);
        _exit(rc == 0 ? 100 : 101);
      }
      waitpid(p, &st, 0);
      if (WIFEXITED(st) && n > stores - 8) break;  // the operation made fewer than n stores
      if (!WIFSIGNALED(st) || WTERMSIG(st) != SIGKILL) return 6;
      tried++;
      const std::string now = frameAndDump(&v, &msg);
      if (v != 0 && bad++ == 0) first = "store " + std::to_string(n) + ": " + msg;
      if (now == before) nBefore++;
      else if (now == after) nAfter++;
      else if (other++ == 0 && first.empty()) first = "store " + std::to_string(n) + ": neither state\n" + now;
    }
    restore();
    if (run(c.op) != 0) return 7;  // the case's own result stays for the next case
    lktest::Say(std::string(c.name) + " stores " + std::to_string(tried) + " before " + std::to_string(nBefore) +
                " after " + std::to_string(nAfter) + " other " + std::to_string(other) + " bad " +
                std::to_string(bad) + " " + first);
  }
  return 0;
}

// The stamp's second stays fixed, so that an operation makes the same stores
// in every run (a new second writes three words of the stamp, not one).
time_t crashFixedTime(time_t* t) {
  if (t != nullptr) *t = 1700000000;
  return 1700000000;
}

int crashPointsRole() {
  static OsSysOverride calls("fixed-clock");  // for the life of the helper
  calls->time = crashFixedTime;
  lttest::SmallQuietTable();
  return crashPoints(kTableCases);
}

// A helper on the LOCAL road with the backup file LK_CRASH_BACKUP, whose
// writes go by pwrite and are counted, on a clock that stands still.
void backupHelperSetUp() {
  crashBackupPath = lktest::Env("LK_CRASH_BACKUP");
  static OsSysOverride calls("backup-stores");  // for the life of the helper
  calls->mmap = lktest::Env("LK_CRASH_MMAP") == "1" ? crashFailableMap : crashRefuseMap;
  calls->pwrite = crashCountedPwrite;
  calls->ftruncate = crashTruncate;
  calls->unlink = crashUnlink;
  calls->open = crashOpen;
  calls->pread = crashPread;
  calls->fstat = crashFstat;
  calls->statx = crashStatx;
  calls->time = crashFixedTime;
  lttest::RoadSetUp({{"enque/backup_file", crashBackupPath}}, "", 1);
}

// The operations on permanent locks with the backup file.
int backupCrashPointsRole() {
  backupHelperSetUp();
  return crashPoints(kBackupCases);
}

// ---- restarts from the backup file alone ----------------------------------------------

// A permanent-lock operation killed at one of its stores (the writes of the
// backup file and of its undo file counted among them), after which the
// process that survives it leaves: with every other process of the system
// (killed too: no process is left to enter a frame), by a normal exit, or
// through the shutdown action. The table that a new process then builds
// from the files holds all of the operation or none of it.
struct RestartCase {
  const char* name;
  std::vector<Req> file;   // run first by a process of their own: the file the table starts from
  std::vector<Req> setup;  // run by the survivor in the table built from that file
  Req op;
  long sparse = 1;  // of the sampled stores in the table, every sparse-th is tried
  bool failUndoEnd = false;  // the operation's process cannot set the undo's count back to 0
  bool removeUndo = false;   // the undo file is removed by hand before the operation
  // The setup runs with every write of the undo file failing and its
  // removals kept due (as the reset of the table's contents keeps them; a
  // caller's release would be taken back): its records stay due, and the
  // operation's frame repairs them (REPAIR).
  bool setupUndoFails = false;
};

// A release of 26 locks makes about five times the table stores of 'P' (the
// indexes); the kills before its file stores are all tried all the same.
// When the undo's count cannot go back to 0 at the end of the operation, its
// images must not be put back over the completed operation. An undo file
// removed under the processes (by hand, or by a process that could neither
// set its count back nor empty it) is created anew by the next operation,
// whatever descriptor its process held.
const std::vector<RestartCase> kRestartCases = {
    {"perm-26", {}, {{u'1', "", many("W", 26), "PV26"}}, {u'P', "", {}, "PV26"}},
    {"release-26", {{u'1', "", many("Y", 26), "PR26"}, {u'P', "", {}, "PR26"}}, {}, {u'3', "", {}, "PR26"}, 8},
    {"release-26-undo-end-fails",
     {{u'1', "", many("Z", 26), "PF26"}, {u'P', "", {}, "PF26"}},
     {},
     {u'3', "", {}, "PF26"},
     8,
     true},
    {"release-26-undo-removed",
     {{u'1', "", many("V", 26), "PU26"}, {u'P', "", {}, "PU26"}},
     {},
     {u'3', "", {}, "PU26"},
     8,
     false,
     true},
};

enum Leave { LEAVE_KILLED, LEAVE_EXIT, LEAVE_SHUTDOWN };
const char* const kLeaveName[] = {"killed", "exit", "shutdown"};

void putFile(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660);
  if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size())) abort();
  close(fd);
}

// Runs fn in a child process; its result is the child's exit code (255 when
// it did not exit).
template <class F>
int inChild(F fn) {
  pid_t p = fork();
  if (p == 0) _exit(fn());
  int st = 0;
  waitpid(p, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 255;
}

// In a child: 26 locks "<prefix>nn" set for the update owner `usvb` and made
// permanent. The answer of 'P' (100: no table, 101: the locks not set).
int permanentLocksInChild(const std::string& prefix, const std::string& usvb) {
  return inChild([&] {
    if (EnqMemInitOnce() != 0) return 100;
    if (run({u'1', "", many(prefix, 26), usvb}) != 0) return 101;
    return run({u'P', "", {}, usvb});
  });
}

// The same into new files: the backup file and its undo removed first.
int permanentLocksInNewFiles(const std::string& prefix, const std::string& usvb) {
  unlink(crashBackupPath.c_str());
  unlink((crashBackupPath + ".undo").c_str());
  return permanentLocksInChild(prefix, usvb);
}

// One run: the table built from the files, the setup, the operation killed at
// its store n (0: not run; -1: run whole, its stores counted into `countFd`),
// then the survivor leaves. 10 when the operation was killed, 11 when it
// completed, other codes a failure.
int survivor(const RestartCase& c, long n, Leave leave, int countFd, long startKill = 0, bool startLeaves = false) {
  if (EnqMemInitOnce() != 0) return 1;
  failUndoWrites = c.setupUndoFails;
  EnqBackupRemovalsStayDue(c.setupUndoFails);
  for (const Req& q : c.setup)
    if (run(q) != 0) return 2;
  EnqBackupRemovalsStayDue(false);
  failUndoWrites = false;
  // The operation's process never waits for the table semaphore of a
  // process killed before it.
  EnqAdm->NoSemaphore = 1;
  int rc = 11;
  if (n != 0 && c.removeUndo) unlink((crashBackupPath + ".undo").c_str());
  if (n != 0) {
    uint8_t* seg = reinterpret_cast<uint8_t*>(EnqAdm);
    const size_t len = size_t(EnqAdm->JournalOfs) + EnqAdm->JournalSize;
    pid_t p = fork();
    if (p == 0) {
      failUndoEnd = c.failUndoEnd;
      armTrap(seg, len, n);
      const bool ok = run(c.op) == 0;
      long count = trapCount;
      if (n < 0 && (write(countFd, &count, sizeof count) != sizeof count ||
                    write(countFd, &fileStoreCount, sizeof fileStoreCount) != sizeof fileStoreCount ||
                    write(countFd, fileStores, sizeof(long) * size_t(fileStoreCount)) !=
                        ssize_t(sizeof(long) * size_t(fileStoreCount))))
        _exit(3);
      _exit(ok ? 0 : 4);
    }
    int st = 0;
    waitpid(p, &st, 0);
    if (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) rc = 10;
    else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return 5;
  }
  // The start that follows in the table kept (RESTORE: the next frame; or,
  // `startLeaves`, the process leaving: its exit handler settles the open
  // transaction and writes the table's records as LEAVING), in a process of
  // its own killed at its startKill-th write of the files; 12 when it made
  // fewer writes.
  if (startKill > 0) {
    const int r = inChild([startKill, startLeaves] {
      trapTarget = startKill;
      trapCount = 0;
      if (startLeaves) exit(0);  // the exit handlers run
      EnqFrame frame;
      return frame.end();
    });
    if (r != 255) return r == 0 ? 12 : 7;
  }
  if (leave == LEAVE_SHUTDOWN && EnqMemShutdownAction() != 0) return 6;
  if (leave == LEAVE_EXIT) exit(rc);  // the exit handlers run
  return rc;
}

// The permanent locks of the table that a new process builds from the files.
std::string rebuiltLocks() {
  int fd[2];
  if (pipe(fd) != 0) return "no pipe";
  pid_t p = fork();
  if (p == 0) {
    close(fd[0]);
    std::string out = "installation failed";
    if (EnqMemInitOnce() == 0) {
      EnqFrame frame;
      out = crashTableLocks();
      frame.end();
    }
    _exit(write(fd[1], out.data(), out.size()) == ssize_t(out.size()) ? 0 : 1);
  }
  close(fd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t r; (r = read(fd[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(r));
  close(fd[0]);
  int st = 0;
  waitpid(p, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "rebuild failed";
}

// The files a case starts from, written by a process of their own, and put
// back before each run of it.
struct CaseFiles {
  std::string file0, undo0;
  bool make(const RestartCase& c) {
    const std::string undo = crashBackupPath + ".undo";
    unlink(crashBackupPath.c_str());
    unlink(undo.c_str());
    if (inChild([&] {
          if (EnqMemInitOnce() != 0) return 1;
          for (const Req& q : c.file)
            if (run(q) != 0) return 2;
          return 0;
        }) != 0)
      return false;
    file0 = crashReadAll(crashBackupPath);
    undo0 = crashReadAll(undo);
    return true;
  }
  void reset() const {
    putFile(crashBackupPath, file0);
    putFile(crashBackupPath + ".undo", undo0);
  }
};

// The case's operation run whole once, its stores counted: their number and
// the numbers of those that wrote a file. 0, or the failure's code.
int countedRun(const RestartCase& c, Leave leave, long* stores, std::vector<long>* atFile) {
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return 3;
  if (inChild([&] { return survivor(c, -1, leave, pipeFd[1]); }) != 11) return 4;
  int nFile = 0;
  if (read(pipeFd[0], stores, sizeof *stores) != sizeof *stores ||
      read(pipeFd[0], &nFile, sizeof nFile) != sizeof nFile || nFile < 0 || nFile > 4096)
    return 5;
  atFile->assign(size_t(nFile), 0);
  if (nFile > 0 && read(pipeFd[0], atFile->data(), sizeof(long) * size_t(nFile)) != ssize_t(sizeof(long) * nFile))
    return 5;
  close(pipeFd[0]);
  close(pipeFd[1]);
  return 0;
}

// One line per case and way of leaving: "<name>/<leave> stores <n> before <b>
// after <a> other <o> bad 0 <first>".
int restartPoints() {
  const std::string step = lktest::Env("LK_CRASH_STEP");
#if defined(__SANITIZE_ADDRESS__)
  // A store costs far more under the sanitizers: the default run tries every
  // third write of the files.
  const CrashSample sample = crashSample({41});
  const long fileEvery = step.empty() ? 3 : 1, survivorSparse = 1;
#else
  const CrashSample sample = crashSample(kCrashDefaultSteps);
  const long fileEvery = 1, survivorSparse = 4;
#endif
  // LK_CRASH_CASE names the one case to run (each case is a test of its own).
  const std::string only = lktest::Env("LK_CRASH_CASE");
  for (const RestartCase& c : kRestartCases) {
    if (!only.empty() && only != c.name) continue;
    CaseFiles files;
    if (!files.make(c)) return 1;
    auto reset = [&files] { files.reset(); };
    for (Leave leave : {LEAVE_KILLED, LEAVE_EXIT, LEAVE_SHUTDOWN}) {
      reset();
      if (int k = inChild([&] { return survivor(c, 0, leave, -1); }); k != 11) {
        fprintf(stderr, "no op: %d\n", k);
        return 2;
      }
      const std::string before = rebuiltLocks();
      reset();
      long stores = 0;
      std::vector<long> atFile;
      if (int rc = countedRun(c, leave, &stores, &atFile); rc != 0) return rc;
      std::set<long> fileStore;
      for (size_t i = 0; i < atFile.size(); i += size_t(fileEvery)) fileStore.insert(atFile[i]);
      const std::string after = rebuiltLocks();
      if (after == before) return 6;
      long tried = 0, nBefore = 0, nAfter = 0, other = 0;
      std::string first;
      for (long n = 1; n <= stores; n++) {
        // The first and last stores, every step-th between, and, when no
        // process is left to restore the table, every write of the files. A
        // survivor restores through the journal, whose every store the cases
        // above try: its kills are sampled more sparsely.
        const bool file = leave == LEAVE_KILLED && fileStore.count(n) != 0;
        const long sparse = c.sparse * (leave == LEAVE_KILLED ? 1 : survivorSparse);
        if (!file && n > 4 && n + 4 <= stores && !sample.at(n, sparse)) continue;
        reset();
        if (int k = inChild([&] { return survivor(c, n, leave, -1); }); k != 10) {
          fprintf(stderr, "run %ld: %d\n", n, k);
          return 7;
        }
        tried++;
        const std::string now = rebuiltLocks();
        if (now == before) nBefore++;
        else if (now == after) nAfter++;
        else if (other++ == 0) first = "store " + std::to_string(n) + ": " + now;
      }
      lktest::Say(std::string(c.name) + "/" + kLeaveName[leave] + " stores " + std::to_string(tried) + " before " +
                  std::to_string(nBefore) + " after " + std::to_string(nAfter) + " other " + std::to_string(other) +
                  " bad 0 " + first);
    }
  }
  return 0;
}

// The driver never installs the table itself: each run's processes are its
// children, and the table is gone once they are.
int restartPointsRole() {
  backupHelperSetUp();
  PfClock();  // the clock's reader chosen once here, not in every child
  return restartPoints();
}

// ---- the start that follows, killed in its turn ----------------------------------------

// A removal of 26 permanent locks whose undo could not be written (it
// answered 0, its removals kept due), repaired by the next frame of the table
// (a lock of another owner): the repair is the operation killed.
const std::vector<RestartCase> kRepairCases = {
    {"release-26-repair",
     {{u'1', "", many("X", 26), "PX26"}, {u'P', "", {}, "PX26"}},
     {{u'3', "", {}, "PX26"}},
     {u'1', "R1", {g(u'E', "RP")}},
     1,
     false,
     false,
     true},
};

// The cases whose start is killed again (the undo's every state).
const char* const kNestedCases[] = {"perm-26", "release-26"};
const char* const kStartName[] = {"restore", "apply", "leave"};

// A permanent-lock operation killed in each state it passes (before its
// first write of the files: UNDO_OPEN; before its second: the first image
// written, not counted; COUNTED(1); WRITTEN(1); a write in the middle; its
// last write: WRITTEN(n) before the count goes back; the two stores after
// it: UNDO_ENDED; its last store: COMPLETE), then the start that follows
// killed at each of its writes of the files, with no process left: the next
// frame of the process left (RESTORE, with the undo of its own), the
// installation of a new process (APPLY and the REWRITE), or the exit of the
// process left (its settling, then its records and what is due written
// without undo: LEAVING). The repair case's operation is the frame that
// repairs the due records of the release before it (REPAIR), whose states
// are killed alike. A clean start then builds the table from the files: all
// of the operation (of the release, in the repair case) or none of it. One
// line per case and start: "<name>/<start> stores <n> before <b> after <a>
// other <o> bad 0 <first>".
int nestedPointsRole() {
  backupHelperSetUp();
  PfClock();
  const std::string only = lktest::Env("LK_CRASH_CASE");
  // The start's first eight writes, then every step-th (LK_CRASH_STEP=1:
  // every write).
  const std::string step = lktest::Env("LK_CRASH_STEP");
#if defined(__SANITIZE_ADDRESS__)
  const long every = atol(step.empty() ? "27" : step.c_str());
#else
  const long every = atol(step.empty() ? "9" : step.c_str());
#endif
  std::vector<RestartCase> cases = kRestartCases;
  cases.insert(cases.end(), kRepairCases.begin(), kRepairCases.end());
  for (const RestartCase& c : cases) {
    if (!only.empty() && only != c.name) continue;
    CaseFiles files;
    if (!files.make(c)) return 1;
    auto reset = [&files] { files.reset(); };
    reset();
    if (inChild([&] { return survivor(c, 0, LEAVE_KILLED, -1); }) != 11) return 2;
    const std::string before = rebuiltLocks();
    reset();
    long stores = 0;
    std::vector<long> atFile;
    if (int rc = countedRun(c, LEAVE_KILLED, &stores, &atFile); rc != 0) return rc;
    const std::string after = rebuiltLocks();
    if (after == before || atFile.size() < 8) return 6;
    const long last = atFile.back();
    const std::set<long> points = {atFile[0],           atFile[1], atFile[2], atFile[3], atFile[atFile.size() / 2],
                                   last,                last + 1,  last + 2,  stores};
    for (int start = 0; start < 3; start++) {
      long tried = 0, nBefore = 0, nAfter = 0, other = 0;
      std::string first;
      for (long n : points) {
        for (long k = 1;; k += k < 8 ? 1 : every) {
          // A start that makes fewer than k writes ends the kills of this
          // point; one that writes nothing at all is a run of its own.
          bool whole = false;
          reset();
          if (start != 1) {
            const int r = inChild([&] { return survivor(c, n, LEAVE_KILLED, -1, k, start == 2); });
            whole = r == 12;
            if (!whole && r != 10 && r != 11) return 7;
          } else {
            const int r = inChild([&] { return survivor(c, n, LEAVE_KILLED, -1); });
            if (r != 10 && r != 11) return 8;
            const int killed = inChild([k] {
              trapTarget = k;
              trapCount = 0;
              if (EnqMemInitOnce() != 0) return 1;
              EnqFrame frame;
              return frame.end();
            });
            whole = killed == 0;
            if (!whole && killed != 255) return 9;
          }
          if (whole && k > 1) break;
          tried++;
          const std::string now = rebuiltLocks();
          if (now == before) nBefore++;
          else if (now == after) nAfter++;
          else if (other++ == 0)
            first = "store " + std::to_string(n) + " write " + std::to_string(k) + ": " + now;
          if (whole) break;
        }
      }
      lktest::Say(std::string(c.name) + "/" + kStartName[start] + " stores " + std::to_string(tried) + " before " +
                  std::to_string(nBefore) + " after " + std::to_string(nAfter) + " other " + std::to_string(other) +
                  " bad 0 " + first);
    }
  }
  return 0;
}

// The undo file cannot be written (its path is taken by a folder): 'P' on
// 26 locks, in a process that then ends. Says "rc <rc> file [<locks>]
// rebuilt [<locks>]": its answer, the permanent locks of the file, and those
// of the table a new process builds from it.
// Then every write of the undo file fails (the disk full) while a process,
// the system's last, releases 26 permanent locks (taken back: answered 8)
// and then exits normally or shuts the table down: "release/<leave> rc <rc>
// file [...] rebuilt [...]".
int undoBlockedRole() {
  backupHelperSetUp();
  PfClock();
  const std::string undo = crashBackupPath + ".undo";
  if (mkdir(undo.c_str(), 0700) != 0) return 1;
  const int rc = permanentLocksInChild("B", "PB26");
  lktest::Say("rc " + std::to_string(rc) + " file [" + crashFileLocks(crashReadAll(crashBackupPath)) + "] rebuilt [" +
              rebuiltLocks() + "]");
  rmdir(undo.c_str());
  for (Leave leave : {LEAVE_EXIT, LEAVE_SHUTDOWN}) {
    if (permanentLocksInNewFiles("N", "PN26") != 0) return 2;
    const int released = inChild([leave] {
      if (EnqMemInitOnce() != 0) return 100;
      failUndoWrites = true;
      const int r = run({u'3', "", {}, "PN26"});
      if (leave == LEAVE_SHUTDOWN && EnqMemShutdownAction() != 0) return 102;
      exit(r);  // the exit handlers run
    });
    lktest::Say(std::string("release/") + kLeaveName[leave] + " rc " + std::to_string(released) + " file [" +
                crashFileLocks(crashReadAll(crashBackupPath)) + "] rebuilt [" + rebuiltLocks() + "]");
  }
  return 0;
}

// ---- a repair inside the operation's transaction -------------------------------------

// 26 permanent locks are removed by a process whose undo cannot be written
// (answered 0, the removals kept due, as the reset of the table's contents
// keeps them); then, in a child, another owner's 'P'
// whose first write fails once, so that its own retry writes the due
// removals inside its transaction; the child is killed at each of its writes
// of the files (or not at all); the process left enters a frame (RESTORE,
// then its flush) and dies. A table built from the files then never holds a
// released lock, and holds the new permanent lock or not. One line: "joined stores <n> back <b>
// whole <w> none <o>": the runs, those where a released lock came back,
// those with the new lock permanent and those without.
int joinedRepairRole() {
  backupHelperSetUp();
  PfClock();
  CaseFiles files;
  if (!files.make({"joined", {{u'1', "", many("J", 26), "PJ26"}, {u'P', "", {}, "PJ26"}}, {}, {}})) return 1;
  // The run with the 'P' killed at its k-th write of the files (-1: not
  // killed; its writes counted into the exit code).
  auto runOnce = [&](long k) {
    files.reset();
    return inChild([k] {
      if (EnqMemInitOnce() != 0) return 200;
      // The removals stay due until the 'P' (the lock's frame cannot repair them either).
      failUndoWrites = true;
      EnqBackupRemovalsStayDue(true);
      if (run({u'3', "", {}, "PJ26"}) != 0) return 201;
      EnqBackupRemovalsStayDue(false);
      if (run({u'1', "", {g(u'E', "JA")}, "PJA"}) != 0) return 202;
      failUndoWrites = false;
      EnqAdm->NoSemaphore = 1;
      const int op = inChild([k] {
        failNextWrite = true;
        trapTarget = k;
        trapCount = 0;
        const int rc = run({u'P', "", {}, "PJA"});
        if (k < 0) return rc == 0 && trapCount < 200 ? int(trapCount) : 203;
        return rc == 0 ? 0 : 1;
      });
      EnqFrame frame;
      frame.end();
      return op;
    });
  };
  const int stores = runOnce(-1);
  if (stores < 1 || stores >= 200) return 2;
  long tried = 0, back = 0, whole = 0, none = 0;
  // Killed at each write, then not at all.
  for (long k = 1; k <= stores + 1; k++) {
    const int r = runOnce(k);
    if (r != 255 && (k <= stores || r != 0)) return 3;
    tried++;
    const std::string now = rebuiltLocks();
    if (now.find(" PJ26;") != std::string::npos) back++;
    if (now.find(" PJA;") != std::string::npos) whole++;
    else none++;
  }
  lktest::Say("joined stores " + std::to_string(tried) + " back " + std::to_string(back) + " whole " +
              std::to_string(whole) + " none " + std::to_string(none));
  return 0;
}

// ---- the I/O-error sweep -----------------------------------------------------------------

// In a child: the table built from the files, the case's setup, its
// operation with the file calls counted (failAt -1, their number into
// countFd) or the failAt-th failing once, then a normal exit (the exit
// handlers flush). The operation's answer.
int opWithFailedCall(const RestartCase& c, long failAt, int countFd) {
  return inChild([&] {
    if (EnqMemInitOnce() != 0) return 100;
    for (const Req& q : c.setup)
      if (run(q) != 0) return 101;
    ioCalls = 0;
    ioFailAt = failAt;
    const int rc = run(c.op);
    ioFailAt = 0;
    if (countFd >= 0 && write(countFd, &ioCalls, sizeof ioCalls) != sizeof ioCalls) return 102;
    exit(rc);
  });
}

// 'P' on 26 locks and the release of 26 permanent locks, each file call of
// the operation (open, pread, pwrite, fstat, ftruncate, unlink, statx of the
// backup file and the undo) failing once in turn, the process then leaving
// normally; the table a new process builds from the files holds all of the
// operation or none of it, and all of it where the answer was 0. One line
// per case: "<name>/io stores <calls> before <b> after <a> other <o> bad <zero
// answers without the operation> <first>".
int ioSweepRole() {
  backupHelperSetUp();
  PfClock();
  const std::string only = lktest::Env("LK_CRASH_CASE");
  for (const RestartCase& c : kRestartCases) {
    if (!only.empty() && only != c.name) continue;
    CaseFiles files;
    if (!files.make(c)) return 1;
    auto reset = [&files] { files.reset(); };
    reset();
    if (inChild([&] { return EnqMemInitOnce() == 0 ? 0 : 1; }) != 0) return 2;
    const std::string before = rebuiltLocks();
    reset();
    int pipeFd[2];
    if (pipe(pipeFd) != 0) return 3;
    if (opWithFailedCall(c, -1, pipeFd[1]) != 0) return 4;
    long calls = 0;
    if (read(pipeFd[0], &calls, sizeof calls) != sizeof calls) return 5;
    close(pipeFd[0]);
    close(pipeFd[1]);
    const std::string after = rebuiltLocks();
    if (after == before) return 6;
    long nBefore = 0, nAfter = 0, other = 0, bad = 0;
    std::string first;
    for (long i = 1; i <= calls; i++) {
      reset();
      const int rc = opWithFailedCall(c, i, -1);
      const std::string now = rebuiltLocks();
      if (now == before) nBefore++;
      else if (now == after) nAfter++;
      else if (other++ == 0 && first.empty()) first = "call " + std::to_string(i) + ": " + now;
      if (rc == 0 && now != after && bad++ == 0 && first.empty()) first = "call " + std::to_string(i) + " answered 0";
    }
    lktest::Say(std::string(c.name) + (lktest::Env("LK_CRASH_MMAP") == "1" ? "/io-mmap" : "/io") + " stores " +
                std::to_string(calls) + " before " + std::to_string(nBefore) +
                " after " + std::to_string(nAfter) + " other " + std::to_string(other) + " bad " +
                std::to_string(bad) + " " + first);
  }
  return 0;
}

// The count of the undo can be neither written back to 0 nor the file
// emptied or removed (a file system gone read-only) while the system's one
// process releases 26 permanent locks; then, still so, it makes another lock
// permanent; then, writable again, once more; then it dies. Says "release
// <rc> perm <rc> then <rc> table <n> rebuilt <n>": the answers, the permanent
// locks of its table and of the table a new process builds from the files.
int undoStuckRole() {
  backupHelperSetUp();
  PfClock();
  if (permanentLocksInChild("S", "PS26") != 0) return 1;
  const int rc = inChild([] {
    if (EnqMemInitOnce() != 0) return 100;
    if (run({u'1', "", {g(u'E', "T1")}, "PT1"}) != 0) return 101;
    failUndoEnd = failUndoRemoval = true;
    const int released = run({u'3', "", {}, "PS26"});
    const int perm = run({u'P', "", {}, "PT1"});
    failUndoEnd = failUndoRemoval = false;
    const int then = run({u'P', "", {}, "PT1"});
    EnqFrame frame;
    const std::string locks = crashTableLocks();
    frame.end();
    lktest::Say("release " + std::to_string(released) + " perm " + std::to_string(perm) + " then " +
                std::to_string(then) + " table " + std::to_string(std::count(locks.begin(), locks.end(), ';')));
    return 0;
  });
  if (rc != 0) return 2;
  const std::string rebuilt = rebuiltLocks();
  lktest::Say("rebuilt " + std::to_string(std::count(rebuilt.begin(), rebuilt.end(), ';')));
  return 0;
}

// What another process placed at the undo's path: three permanent locks of
// a bystander stand in the file, the link (or FIFO) is placed, and a process
// makes 26 locks permanent (in the process that held the undo open from the
// bystander's operation, or in a new one). One line per case: "<name> rc <rc>
// head <kept|changed> other <kept|changed> rebuilt <n>": the answer, whether
// the backup file's head and the file a link names stayed as they were, and
// the permanent locks of the table a new process builds from the files.
int undoPathRole() {
  backupHelperSetUp();
  PfClock();
  enum What { SYMLINK_BACKUP, HARDLINK_BACKUP, SYMLINK_OTHER, HARDLINK_OTHER, FIFO };
  struct PathCase {
    const char* name;
    What what;
    bool heldOpen;
  };
  const PathCase cases[] = {
      {"symlink-backup-held", SYMLINK_BACKUP, true}, {"symlink-backup", SYMLINK_BACKUP, false},
      {"hardlink-backup-held", HARDLINK_BACKUP, true}, {"symlink-other", SYMLINK_OTHER, false},
      {"hardlink-other-held", HARDLINK_OTHER, true},  {"fifo", FIFO, false},
  };
  const std::string undo = crashBackupPath + ".undo", other = crashBackupPath + ".other";
  for (const PathCase& c : cases) {
    unlink(crashBackupPath.c_str());
    unlink(undo.c_str());
    putFile(other, "other");
    auto place = [&] {
      unlink(undo.c_str());
      const std::string target = c.what == SYMLINK_BACKUP || c.what == HARDLINK_BACKUP ? crashBackupPath : other;
      if (c.what == SYMLINK_BACKUP || c.what == SYMLINK_OTHER) return symlink(target.c_str(), undo.c_str());
      if (c.what == HARDLINK_BACKUP || c.what == HARDLINK_OTHER) return link(target.c_str(), undo.c_str());
      return mkfifo(undo.c_str(), 0600);
    };
    auto perm26 = [] {
      if (run({u'1', "", many("L", 26), "PL26"}) != 0) return 101;
      return run({u'P', "", {}, "PL26"});
    };
    int rc = inChild([&] {
      if (EnqMemInitOnce() != 0) return 100;
      if (run({u'1', "", many("B", 3), "PB3"}) != 0 || run({u'P', "", {}, "PB3"}) != 0) return 102;
      if (!c.heldOpen) return 0;
      if (place() != 0) return 103;
      return perm26();
    });
    if (!c.heldOpen) {
      if (place() != 0) return 1;
      rc = inChild([&] { return EnqMemInitOnce() != 0 ? 100 : perm26(); });
    }
    const std::string head = crashReadAll(crashBackupPath).substr(0, ENQ_BCK_HEADER_SIZE);
    // The placed name goes before the new process starts: a second link of
    // the backup file would make that start refuse the backup file itself.
    unlink(undo.c_str());
    const std::string rebuilt = rebuiltLocks();
    const char want[12] = {'E', 0, 'N', 0, 'Q', 0, 'B', 0, 'C', 0, 'K', 0};
    const bool headKept = head.size() == ENQ_BCK_HEADER_SIZE && memcmp(head.data(), want, 12) == 0;
    lktest::Say(std::string(c.name) + " rc " + std::to_string(rc) + " head " + (headKept ? "kept" : "changed") +
                " other " + (crashReadAll(other) == "other" ? "kept" : "changed") + " rebuilt " +
                std::to_string(std::count(rebuilt.begin(), rebuilt.end(), ';')));
  }
  unlink(other.c_str());
  return 0;
}

// The shutdown action while another process works on the table: a release
// of 26 permanent locks (O) begins after the shutdown's process (S) settled
// the table, while S writes its records, and pauses inside; S goes on until
// it writes the head of an undo (its flush repairs a due record), then both
// die. Says "rebuilt <n> of <m>": the permanent locks of the table a new
// process builds from the files, and of the one before: the shutdown must
// wait for the operation (or the operation for it), never write beside it.
int shutdownBesideRole() {
  backupHelperSetUp();
  PfClock();
  if (permanentLocksInNewFiles("O", "PO26") != 0) return 1;
  const std::string before = rebuiltLocks();
  const int rc = inChild([] {
    if (EnqMemInitOnce() != 0) return 100;
    // A removal due (a free slot's record, which holds something), which the
    // shutdown's flush repairs under an undo of its own. The record is left
    // as a writer of the table killed before it read what its write left:
    // Written cleared first, as every write of the table clears it (else the
    // record is another program's write, which the leaving rewrite answers
    // without an undo).
    EnqBackupShared* sh = EnqBackupState();
    std::atomic_ref<uint32_t>(EnqBackupOwnFileState()->Written).store(0);
    const uint32_t stale = EnqAdm->MaxEntries - 1;
    EnqBackupRecord junk{};
    junk.Name[0] = u'X';
    const int fd = open(crashBackupPath.c_str(), O_WRONLY);
    const off_t at = off_t(ENQ_BCK_HEADER_SIZE) + off_t(stale) * off_t(ENQ_BCK_RECORD_SIZE);
    if (fd < 0 || OsSysReal()->pwrite(fd, &junk, sizeof junk, at) != ssize_t(sizeof junk)) return 102;
    close(fd);
    sh->Removal[0] = stale;
    sh->RemovalsDue = 1;
    if (pipe(besideGo) != 0 || pipe(besidePaused) != 0) return 101;
    besidePeer = fork();
    if (besidePeer == 0) {
      char b = 0;
      if (read(besideGo[0], &b, 1) != 1) _exit(1);
      besideStage = 10;
      run({u'3', "", {}, "PO26"});
      _exit(0);
    }
    besideStage = 1;
    EnqMemShutdownAction();
    besideStage = 0;
    kill(besidePeer, SIGKILL);
    waitpid(besidePeer, nullptr, 0);
    return 0;
  });
  // S dies at its undo's head (255): a shutdown that ends (0) never
  // wrote beside the operation it was meant to meet, and O may take the
  // semaphore and pause inside it for good.
  if (rc != 255) return 2;
  const std::string after = rebuiltLocks();
  auto count = [](const std::string& locks) { return std::to_string(std::count(locks.begin(), locks.end(), ';')); };
  lktest::Say("rebuilt " + count(after) + " of " + count(before));
  return 0;
}

bool registered = lktest::RegisterHelper("crash-points", crashPointsRole);
bool besideRegistered = lktest::RegisterHelper("shutdown-beside", shutdownBesideRole);
bool blockedRegistered = lktest::RegisterHelper("undo-blocked", undoBlockedRole);
bool backupRegistered = lktest::RegisterHelper("crash-points-backup", backupCrashPointsRole);
bool restartRegistered = lktest::RegisterHelper("crash-points-restart", restartPointsRole);
bool nestedRegistered = lktest::RegisterHelper("crash-points-nested", nestedPointsRole);
bool stuckRegistered = lktest::RegisterHelper("undo-stuck", undoStuckRole);
bool ioRegistered = lktest::RegisterHelper("io-sweep", ioSweepRole);
bool pathRegistered = lktest::RegisterHelper("undo-path", undoPathRole);
bool joinedRegistered = lktest::RegisterHelper("joined-repair", joinedRepairRole);

class CrashPoints : public lttest::ProcTest {
 protected:
  CrashPoints() : ProcTest("crash") {}
};

template <class C>
std::vector<std::string> namesOf(const std::vector<C>& cases) {
  std::vector<std::string> v;
  for (const C& k : cases) v.push_back(k.name);
  return v;
}

// Each case (or the one named) once per way the survivor leaves.
std::vector<std::string> restartNames(const std::string& only = "") {
  std::vector<std::string> v;
  for (const RestartCase& k : kRestartCases)
    if (only.empty() || only == k.name)
      for (const char* leave : kLeaveName) v.push_back(std::string(k.name) + "/" + leave);
  return v;
}

// `bothSeen`: some runs must end before the operation and some after it.
void expectBeforeOrAfter(lktest::HelperProc& c, const std::vector<std::string>& names = namesOf(kTableCases),
                         bool bothSeen = true) {
  for (const std::string& name : names) {
    std::string line = c.ReadLine();
    ASSERT_EQ(line.rfind(name + " ", 0), 0u) << "expected " << name << ", got: " << line;
    long stores = 0, before = 0, after = 0, other = 0, bad = 0;
    char first[16] = "";
    sscanf(line.c_str() + name.size(), " stores %ld before %ld after %ld other %ld bad %ld %15s", &stores, &before,
           &after, &other, &bad, first);
    EXPECT_GT(stores, 10) << line;
    EXPECT_EQ(before + after, stores) << line;
    EXPECT_EQ(other, 0) << line;
    EXPECT_EQ(bad, 0) << line;
    // Killed at its very first store nothing has changed; at its last the
    // operation is complete (the clock stands still, so every run of an
    // operation makes the same stores, and the last ones are always tried).
    if (!bothSeen) continue;
    EXPECT_GT(before, 0) << line;
    EXPECT_GT(after, 0) << line;
  }
  EXPECT_EQ(c.Wait(), 0);
}

// A sample of the stores (the first, the last, every fifth and every 13th
// between; under the sanitizers every 41st).
TEST_F(CrashPoints, StoresOfAnOperationLeaveBeforeOrAfter) { expectBeforeOrAfter(StartWith("crash-points", {})); }

// The same for the operations on permanent locks, the writes of the backup
// file counted among the stores.
TEST_F(CrashPoints, BackupFileFollowsTheTableBeforeOrAfter) {
  expectBeforeOrAfter(StartWith("crash-points-backup", {"LK_CRASH_BACKUP=" + dir_ + "/ENQBCK"}),
                      namesOf(kBackupCases));
}

// 'P' on 26 locks and the release of 26 permanent locks, killed at a sample
// of their stores; then every process ends, or the survivor exits or shuts
// the table down: the table built from the backup file alone holds all of
// the operation or none of it. One test per case, so that each has a time
// limit of its own and the cases run side by side.
class CrashPointsRestart : public CrashPoints, public ::testing::WithParamInterface<std::string> {};
TEST_P(CrashPointsRestart, PermanentLockOperationIsWholeOrNoneInTheRebuiltTable) {
  expectBeforeOrAfter(
      StartWith("crash-points-restart", {"LK_CRASH_BACKUP=" + dir_ + "/ENQBCK", "LK_CRASH_CASE=" + GetParam()}),
      restartNames(GetParam()));
}
std::string restartCaseName(const ::testing::TestParamInfo<std::string>& i) {
  std::string n = i.param;
  for (char& ch : n)
    if (ch == '-') ch = '_';
  return n;
}
INSTANTIATE_TEST_SUITE_P(Cases, CrashPointsRestart, ::testing::ValuesIn(namesOf(kRestartCases)), restartCaseName);

// The start after a kill in any state of the undo, a repair's among them
// (RESTORE by the process left, APPLY by a new one, or the process left
// leaving) killed at each of its writes of the files with no process left:
// the clean start that follows finds all of the operation or none of it.
class CrashPointsNested : public CrashPoints, public ::testing::WithParamInterface<std::string> {};
TEST_P(CrashPointsNested, StartKilledAgainLeavesTheOperationWholeOrNone) {
  ASSERT_TRUE(nestedRegistered);
  std::vector<std::string> names;
  for (const char* start : kStartName) names.push_back(GetParam() + "/" + start);
  expectBeforeOrAfter(
      StartWith("crash-points-nested", {"LK_CRASH_BACKUP=" + dir_ + "/ENQBCK", "LK_CRASH_CASE=" + GetParam()}), names);
}
INSTANTIATE_TEST_SUITE_P(Cases, CrashPointsNested,
                         ::testing::ValuesIn(std::vector<std::string>(std::begin(kNestedCases), std::end(kNestedCases))),
                         restartCaseName);
// A repair killed on the way: the next writer puts its images back and marks
// what they bring back due again, so that a start killed after it leaves the
// release whole or not at all.
INSTANTIATE_TEST_SUITE_P(Repair, CrashPointsNested, ::testing::ValuesIn(namesOf(kRepairCases)),
                         restartCaseName);

// When the undo file cannot be written, 'P' writes none of its records and
// answers 8, as for a failed write: no start finds part of it. A release
// whose undo cannot be written is taken back and answers 8: the file and the
// table a start builds hold all its locks, whether the last process then
// exits or shuts the table down (a release answered 0 would come back).
TEST_F(CrashPoints, PermanentLockOperationWithoutUndoWritesNothingAndAnswers8) {
  ASSERT_TRUE(blockedRegistered);
  lktest::HelperProc& c = StartWith("undo-blocked", {"LK_CRASH_BACKUP=" + dir_ + "/ENQBCK"});
  std::set<std::string> held;
  for (int i = 0; i < 26; i++) held.insert("N" + std::to_string(i) + " E PN26;");
  std::string all;
  for (const std::string& l : held) all += l;
  for (const std::string& line : {std::string("rc 8 file [] rebuilt []"),
                                 "release/exit rc 8 file [" + all + "] rebuilt [" + all + "]",
                                 "release/shutdown rc 8 file [" + all + "] rebuilt [" + all + "]"})
    EXPECT_EQ(c.ReadLine(), line);
  EXPECT_EQ(c.Wait(), 0);
}

// Each file call of 'P' on 26 locks and of the release of 26 permanent locks
// fails once in turn: the table a new process builds from the files after a
// normal exit holds all of the operation or none of it, all where it
// answered 0 (a 'P' that answers 8 leaves its locks due, and the exit's
// flush writes them: all of it too).
// The same where the process may map files (+mmap): nothing maps the
// backup file, so its records still go by pwrite, and the sweep fails the
// mmap calls in turn beside the rest, the undo's among them.
class CrashPointsIo : public CrashPoints, public ::testing::WithParamInterface<std::string> {};
TEST_P(CrashPointsIo, EachFailedFileCallLeavesTheOperationWholeOrNone) {
  ASSERT_TRUE(ioRegistered);
  const std::string param = GetParam(), mapped = "+mmap";
  const bool map = param.size() > mapped.size() && param.compare(param.size() - mapped.size(), mapped.size(), mapped) == 0;
  const std::string name = map ? param.substr(0, param.size() - mapped.size()) : param;
  expectBeforeOrAfter(StartWith("io-sweep", {"LK_CRASH_BACKUP=" + dir_ + "/ENQBCK", "LK_CRASH_CASE=" + name,
                                             std::string("LK_CRASH_MMAP=") + (map ? "1" : "")}),
                      {name + (map ? "/io-mmap" : "/io")}, false);
}
INSTANTIATE_TEST_SUITE_P(Cases, CrashPointsIo,
                         ::testing::Values("perm-26", "release-26", "perm-26+mmap", "release-26+mmap"),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// A repair that runs inside an operation's transaction (its own retry after
// a passing failure) and is taken back with it leaves what it repaired due:
// a release answered 0 never comes back, and the operation is whole or not
// there.
TEST_F(CrashPoints, RepairTakenBackWithItsTransactionStaysDue) {
  ASSERT_TRUE(joinedRegistered);
  lktest::HelperProc& c = StartWith("joined-repair", {"LK_CRASH_BACKUP=" + dir_ + "/ENQBCK"});
  const std::string line = c.ReadLine();
  long stores = 0, back = -1, whole = 0, none = 0;
  ASSERT_EQ(sscanf(line.c_str(), "joined stores %ld back %ld whole %ld none %ld", &stores, &back, &whole, &none), 4)
      << line;
  EXPECT_GT(stores, 26) << line;
  EXPECT_EQ(back, 0) << line;
  EXPECT_GT(whole, 0) << line;
  EXPECT_GT(none, 0) << line;
  EXPECT_EQ(c.Wait(), 0);
}

// An undo that cannot be ended takes its operation back (answer 8), and no
// later operation begins an undo over its images until it can be ended: the
// table and the file hold the 26 locks of the release taken back and the
// one made permanent once the file system is writable again.
TEST_F(CrashPoints, UndoThatCannotBeEndedTakesTheOperationBack) {
  ASSERT_TRUE(stuckRegistered);
  lktest::HelperProc& c = StartWith("undo-stuck", {"LK_CRASH_BACKUP=" + dir_ + "/ENQBCK"});
  EXPECT_EQ(c.ReadLine(), "release 8 perm 8 then 0 table 27");
  EXPECT_EQ(c.ReadLine(), "rebuilt 27");
  EXPECT_EQ(c.Wait(), 0);
}

// A symbolic or second hard link at the undo's path (to the backup file or
// another file) or a FIFO is never written through, also where the process
// held the undo open before: 'P' answers 8 as for a failed write, the backup
// file's head and the bystander's locks stay, the linked file too.
TEST_F(CrashPoints, UndoPathHoldingALinkOrAFifoIsRefused) {
  ASSERT_TRUE(pathRegistered);
  lktest::HelperProc& c = StartWith("undo-path", {"LK_CRASH_BACKUP=" + dir_ + "/ENQBCK"});
  for (const char* name : {"symlink-backup-held", "symlink-backup", "hardlink-backup-held", "symlink-other",
                           "hardlink-other-held", "fifo"})
    EXPECT_EQ(c.ReadLine(), std::string(name) + " rc 8 head kept other kept rebuilt 3");
  EXPECT_EQ(c.Wait(), 0);
}

// The shutdown action never writes the file beside another process's
// operation: a release begun after the shutdown settled the table and killed
// inside, together with the shutdown, is put back whole by the next start.
TEST_F(CrashPoints, ShutdownActionNeverWritesBesideAnOperation) {
  ASSERT_TRUE(besideRegistered);
  lktest::HelperProc& c = StartWith("shutdown-beside", {"LK_CRASH_BACKUP=" + dir_ + "/ENQBCK"});
  EXPECT_EQ(c.ReadLine(), "rebuilt 26 of 26");
  EXPECT_EQ(c.Wait(), 0);
}

// Every store (every write of a start that follows): the whole sweep of each
// table above, long, so it carries the stress label (ctest -L stress). Its
// bounded form (LK_STRESS_SHORT set) is the sample the table's own test above
// tries in every run, so there it is skipped rather than run twice.
bool stressShort() { return !lktest::Env("LK_STRESS_SHORT").empty(); }
const char* const kSampledElsewhere = "bounded form: the sampled test of the same table";
using StressCrashPoints = CrashPoints;
TEST_F(StressCrashPoints, EveryStoreOfAnOperationLeavesBeforeOrAfter) {
  if (stressShort()) GTEST_SKIP() << kSampledElsewhere;
  expectBeforeOrAfter(StartWith("crash-points", {"LK_CRASH_STEP=1"}));
}
TEST_F(StressCrashPoints, EveryStoreOfAPermanentLockOperationKeepsTheBackupFile) {
  if (stressShort()) GTEST_SKIP() << kSampledElsewhere;
  expectBeforeOrAfter(StartWith("crash-points-backup", {"LK_CRASH_BACKUP=" + dir_ + "/ENQBCK", "LK_CRASH_STEP=1"}),
                      namesOf(kBackupCases));
}
using StressCrashPointsRestart = CrashPointsRestart;
TEST_P(StressCrashPointsRestart, EveryStoreOfAPermanentLockOperationIsWholeOrNoneInTheRebuiltTable) {
  if (stressShort()) GTEST_SKIP() << kSampledElsewhere;
  expectBeforeOrAfter(StartWith("crash-points-restart", {"LK_CRASH_BACKUP=" + dir_ + "/ENQBCK", "LK_CRASH_STEP=1",
                                                         "LK_CRASH_CASE=" + GetParam()}),
                      restartNames(GetParam()));
}
// The prefix keeps the "Stress" that gives these cases the stress label.
INSTANTIATE_TEST_SUITE_P(Stress, StressCrashPointsRestart, ::testing::ValuesIn(namesOf(kRestartCases)),
                         restartCaseName);
using StressCrashPointsNested = CrashPointsNested;
TEST_P(StressCrashPointsNested, EveryWriteOfTheStartKilledAgainLeavesTheOperationWholeOrNone) {
  if (stressShort()) GTEST_SKIP() << kSampledElsewhere;
  std::vector<std::string> names;
  for (const char* start : kStartName) names.push_back(GetParam() + "/" + start);
  expectBeforeOrAfter(StartWith("crash-points-nested", {"LK_CRASH_BACKUP=" + dir_ + "/ENQBCK", "LK_CRASH_STEP=1",
                                                        "LK_CRASH_CASE=" + GetParam()}),
                      names);
}
INSTANTIATE_TEST_SUITE_P(StressCases, StressCrashPointsNested,
                         ::testing::ValuesIn(std::vector<std::string>(std::begin(kNestedCases), std::end(kNestedCases))),
                         restartCaseName);
INSTANTIATE_TEST_SUITE_P(StressRepair, StressCrashPointsNested, ::testing::ValuesIn(namesOf(kRepairCases)),
                         restartCaseName);

}  // namespace

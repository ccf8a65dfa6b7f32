// Permanent locks of real processes on a shared table survive the table: two
// processes write their records into one backup file, all of them end, and a
// new process finds the locks back (both forms of the file); processes killed
// while they set and release permanent locks leave a file from which exactly
// the locks they were granted, and none they had released, come back.
#include <gtest/gtest.h>

#include <signal.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bcktest.h"
#include "capture.h"
#include "enq/enq.h"
#include "os/shm.h"
#include "support/backup_episode.h"
#include "support/frame_steps.h"
#include "support/support.h"

namespace {

// ---- roles ------------------------------------------------------------------------------

// A process of the system on the LOCAL road with the backup file of the test.
// LK_B_NOMAP: mappings refused (the file layer maps no backup file: the rows
// that ran the descriptor form with and without a mapping keep both runs).
void* refuseMap(void*, size_t, int, int, int, off_t) {
  errno = ENODEV;
  return reinterpret_cast<void*>(-1);
}

// LK_B_EACCES: the open of the paths that hold this text (the backup file
// and its undo: "/ENQBCK"; the undo alone: ".undo") refused as the kernel
// refuses a file of a user outside the group to a process that is not root
// (the open's seam, whoever runs the test). LK_B_EROFS: the opens for
// writing of the paths that hold this text refused as on a file system
// mounted read-only; those for reading go through. LK_B_EPERM: the same
// with EPERM, as an attribute (immutable, append-only) refuses them. The
// "heal" step lifts both.
bool writesHealed = false;
// LK_B_EMFILE: the first open of a path that holds this text fails as at
// the process's descriptor limit (a passing cause).
int refuseBackupOpen(const char* path, int flags, mode_t mode) {
  static const std::string refused = lktest::Env("LK_B_EACCES"), readOnly = lktest::Env("LK_B_EROFS"),
                           attribute = lktest::Env("LK_B_EPERM"), noFd = lktest::Env("LK_B_EMFILE");
  static bool noFdMet = false;
  if (!noFd.empty() && !noFdMet && strstr(path, noFd.c_str()) != nullptr) {
    noFdMet = true;
    errno = EMFILE;
    return -1;
  }
  if (!refused.empty() && strstr(path, refused.c_str()) != nullptr) {
    errno = EACCES;
    return -1;
  }
  const bool writing = (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0 && !writesHealed;
  for (const auto& [text, err] : {std::pair{&readOnly, EROFS}, std::pair{&attribute, EPERM}})
    if (writing && !text->empty() && strstr(path, text->c_str()) != nullptr) {
      errno = err;
      return -1;
    }
  return OsSysReal()->open(path, flags, mode);
}

// The "cut" step: another program copies a saved copy over the backup file
// (cp: the file cut to nothing, then written); "copyback" ends the copy.
std::string cutImage;
bool cutFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  cutImage.assign(std::istreambuf_iterator<char>(in), {});
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  return fd >= 0 && close(fd) == 0;
}
// "copyback:N": a shorter copy, its header and first N records.
bool copyBack(const std::string& path, size_t records) {
  const size_t n = std::min(cutImage.size(), records == 0 ? cutImage.size() : ENQ_BCK_HEADER_SIZE + records * ENQ_BCK_RECORD_SIZE);
  const int fd = open(path.c_str(), O_WRONLY);
  const bool ok = fd >= 0 && write(fd, cutImage.data(), n) == ssize_t(n);
  return fd >= 0 && close(fd) == 0 && ok;
}

// LK_B_GROUPS: the supplementary groups of the process (a gid, root only);
// LK_B_UID: the user (and group) it runs as, without supplementary groups.
void takeIdentity() {
  const std::string groups = lktest::Env("LK_B_GROUPS"), uid = lktest::Env("LK_B_UID");
  if (!groups.empty()) {
    const gid_t g = gid_t(atoi(groups.c_str()));
    if (setgroups(1, &g) != 0) exit(96);
  }
  if (!uid.empty()) {
    const uid_t u = uid_t(atoi(uid.c_str()));
    if (setgroups(0, nullptr) != 0 || setgid(gid_t(u)) != 0 || setuid(u) != 0) exit(95);
  }
}

// A saved copy put back in place by cp at a chosen write of a 'P' instead of
// at a moment: LK_B_COPYAT=P:W puts the copy LK_B_SAVED back right before
// the W-th write to the undo file inside the process's P-th 'P' (after the
// table's look where the transaction's undo began, and after the reading of
// the 'P''s record written before, before the look at the next one), until
// its modification time is seen moved (a copy within the clock tick of the
// table's last write is not told apart). LK_B_SAVEAT=P: the copy is saved by
// cp right before the P-th 'P', outside its frame.
int permsBegun = 0, undoWritesInPerm = 0;
bool inPerm = false;
bool sameTime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}
void cpFile(const std::string& from, const std::string& to) {
  if (std::system(("cp " + from + " " + to).c_str()) != 0) _exit(93);
}
void beginPerm() {
  static const int saveAt = atoi(lktest::Env("LK_B_SAVEAT").c_str());
  if (++permsBegun == saveAt) cpFile(lktest::Env("LK_B_FILE"), lktest::Env("LK_B_SAVED"));
  undoWritesInPerm = 0;
  inPerm = true;
}
void copyBackAt(int fd) {
  static const std::string at = lktest::Env("LK_B_COPYAT");
  static const std::string file = lktest::Env("LK_B_FILE"), undo = file + ".undo";
  if (at.empty() || !inPerm || permsBegun != atoi(at.c_str())) return;
  struct stat held, named, before, after;
  if (fstat(fd, &held) != 0 || stat(undo.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev || ++undoWritesInPerm != atoi(at.substr(at.find(':') + 1).c_str()))
    return;
  if (stat(file.c_str(), &before) != 0) _exit(92);
  for (int tries = 0; tries < 100; tries++) {
    cpFile(lktest::Env("LK_B_SAVED"), file);
    if (stat(file.c_str(), &after) == 0 && !sameTime(before, after)) return;
    usleep(2000);
  }
  _exit(92);
}

// The "failblank" step: the writes of a blank record (a release's, by
// pwrite) fail with EIO until the "healblank" step; the undo's writes and
// every other write go through. The "cutrecords" step besides: the record
// of a lock lands cut short by its last byte, whose write then fails
// (ENOSPC), as on a full disk.
bool blankWritesFail = false, recordsCut = false;

// LK_B_KILLLEAVE=N: once the process leaves (its "exit" step), it dies
// right before its N-th write to the backup file: a record's write, or the
// extension of a cut file (its leaving rewrite opens the file anew).
bool leavingNow = false;
void killAtLeavingWrite(int fd) {
  static const int killAt = atoi(lktest::Env("LK_B_KILLLEAVE").c_str());
  static int writes = 0;
  struct stat held, named;
  if (killAt > 0 && leavingNow && fstat(fd, &held) == 0 && stat(lktest::Env("LK_B_FILE").c_str(), &named) == 0 &&
      held.st_ino == named.st_ino && ++writes == killAt)
    raise(SIGKILL);
}
int killBeforeExtension(int fd, off_t off, off_t len) {
  killAtLeavingWrite(fd);
  return OsSysReal()->posix_fallocate(fd, off, len);
}

ssize_t failBlankWrite(int fd, const void* buf, size_t n, off_t off) {
  killAtLeavingWrite(fd);
  static const EnqBackupRecord blank{};
  static bool cutLeft = false;  // the rest of a cut record follows
  copyBackAt(fd);
  if (cutLeft) {
    cutLeft = false;
    errno = ENOSPC;
    return -1;
  }
  const bool isBlank = n == ENQ_BCK_RECORD_SIZE && memcmp(buf, &blank, n) == 0;
  if ((blankWritesFail || recordsCut) && isBlank) {
    errno = EIO;
    return -1;
  }
  if (recordsCut && n == ENQ_BCK_RECORD_SIZE) {
    cutLeft = true;
    return OsSysReal()->pwrite(fd, buf, n - 1, off);
  }
  // LK_B_KILLREC: the process dies right after its first record reached
  // the file (its undo saved the record before).
  static const bool killAfterRecord = !lktest::Env("LK_B_KILLREC").empty();
  const ssize_t rc = OsSysReal()->pwrite(fd, buf, n, off);
  if (killAfterRecord && n == ENQ_BCK_RECORD_SIZE) raise(SIGKILL);
  // LK_B_KILLKEY=KEY:N: it dies right after the N-th record of the lock on
  // KEY reached the file (a rewrite from the table writes a lock that waits
  // for its record, then the operation writes it again).
  static const std::string killKey = lktest::Env("LK_B_KILLKEY");
  static int keyRecords = 0;
  if (!killKey.empty() && n == ENQ_BCK_RECORD_SIZE) {
    const auto* rec = static_cast<const EnqBackupRecord*>(buf);
    if (rec->Kind == u'B' && bcktest::Text(rec->Arg, ENQ_ARG_LN) == killKey.substr(0, killKey.find(':')) &&
        ++keyRecords == atoi(killKey.substr(killKey.find(':') + 1).c_str()))
      raise(SIGKILL);
  }
  return rc;
}

// LK_B_NOBIRTH: statx tells no birth time (a file system without one).
int statxNoBirth(int dirfd, const char* path, int flags, unsigned mask, struct statx* out) {
  const int rc = OsSysReal()->statx(dirfd, path, flags, mask, out);
  if (rc == 0) out->stx_mask &= ~unsigned(STATX_BTIME);
  return rc;
}

// LK_B_HOLDEXIT: the process's first look at the backup file's name after
// the "exit" step (its exit's look, without the table semaphore) is held
// right after the call: "wait mid" is said, and the process waits for the
// file "mid" in LK_B_DIR (another process writes meanwhile). Each later look
// at the name makes the file "judged" there: the exit's judgement is under
// way (under the semaphore where it takes it).
bool exitStarted = false;
int holdExitLook(int dirfd, const char* path, int flags, unsigned mask, struct statx* out) {
  const int rc = OsSysReal()->statx(dirfd, path, flags, mask, out);
  static const std::string file = lktest::Env("LK_B_FILE"), dir = lktest::Env("LK_B_DIR");
  static int looks = 0;
  if (!exitStarted || path == nullptr || file != path) return rc;
  const int err = errno;
  struct stat st;
  if (looks++ == 0) {
    lktest::Say("wait mid");
    for (int ms = 0; ms < 60000 && stat((dir + "/mid").c_str(), &st) != 0; ms++) usleep(1000);
  } else if (FILE* f = fopen((dir + "/judged").c_str(), "w")) {
    fclose(f);
  }
  errno = err;
  return rc;
}

// The "countreads" step: the reads of the backup file (by its inode) are
// counted from then on; "reads" says their count.
bool countingReads = false;
ino_t countedIno = 0;
long readsCounted = 0;
ssize_t countRead(int fd, void* buf, size_t n, off_t off) {
  struct stat st;
  if (countingReads && fstat(fd, &st) == 0 && st.st_ino == countedIno) readsCounted++;
  return OsSysReal()->pread(fd, buf, n, off);
}

void backupRoad() {
  if (!lktest::Env("LK_B_NOBIRTH").empty()) {
    static OsSysOverride calls("no-birth");
    calls->statx = statxNoBirth;
  }
  {
    static OsSysOverride calls("blank-faults");
    calls->pwrite = failBlankWrite;
    calls->posix_fallocate = killBeforeExtension;
    calls->pread = countRead;
    if (!lktest::Env("LK_B_HOLDEXIT").empty()) calls->statx = holdExitLook;
  }
  if (!lktest::Env("LK_B_NOMAP").empty()) {
    // For the life of the helper process.
    static OsSysOverride calls("no-map");
    calls->mmap = refuseMap;
  }
  if (!lktest::Env("LK_B_EACCES").empty() || !lktest::Env("LK_B_EROFS").empty() || !lktest::Env("LK_B_EPERM").empty() ||
      !lktest::Env("LK_B_EMFILE").empty()) {
    static OsSysOverride calls("no-access");
    calls->open = refuseBackupOpen;
  }
  // LK_B_ERR: standard error into that file, which the test reads.
  if (!lktest::Env("LK_B_ERR").empty() && freopen(lktest::Env("LK_B_ERR").c_str(), "w", stderr) == nullptr) exit(97);
  takeIdentity();
  std::map<std::string, std::string> p = {{"enque/backup_file", lktest::Env("LK_B_FILE")}};
  if (!lktest::Env("LK_B_TYPE").empty()) p["enque/backup_type"] = lktest::Env("LK_B_TYPE");
  // LK_B_TRACE: the process's trace (level 1) into that file.
  lttest::RoadSetUp(p, lktest::Env("LK_B_TRACE"), 1);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// One request of update owner `usvb` on TAB/key (no key: no granule).
int request(ORV_UTF16 opcode, const std::string& usvb, const std::string& key) {
  const lktest::TestOwner o(u"", lktest::U16(usvb), u'2', u"PROC", u"TX", u"OBJ", u"001");
  if (key.empty()) return o.Request(opcode, {});
  const EnqGranule g = lktest::Granule(u'E', "TAB", key);
  return o.Request(opcode, {&g, 1});
}

// Says one line per entry of the table: "E <slot> <arg> <update owner> <type>".
int listTable() {
  if (EnqMemInitOnce() != 0 || lktest::FrameBegin() != 0) return 1;
  for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0; e = EnqEntryAt(e)->NextUsed) {
    const EnqEntry* x = EnqEntryAt(e);
    std::string v = x->UsVBIdx != 0 ? bcktest::Text(EnqUserAt(x->UsVBIdx)->Owner, ENQ_KEY_LN) : "-";
    lktest::Say("E " + std::to_string(e) + " " + bcktest::Text(EnqArgAt(x->ArgIdx)->Arg, ENQ_ARG_LN) + " " + v + " " +
                char(x->BackupType != 0 ? x->BackupType : '-'));
  }
  return lktest::FrameEnd() != 0 ? 1 : 0;
}

// One request of update owner `usvb` on the keys (none for 'P' and '3').
int requestKeys(ORV_UTF16 opcode, const std::string& usvb, const std::vector<std::string>& keys) {
  const lktest::TestOwner o(u"", lktest::U16(usvb), u'2', u"PROC", u"TX", u"OBJ", u"001");
  std::vector<EnqGranule> g;
  for (auto& k : keys) g.push_back(lktest::Granule(u'E', "TAB", k));
  return o.Request(opcode, {g.data(), g.size()});
}

// Runs the steps of LK_B_OPS ("lock:OWNER:KEY", "deq:OWNER:KEY",
// "deqall:OWNER", "perm:OWNER", "wait:FILE", "list"; "locks:OWNER:N[:P]",
// the locks of K0 .. K<N-1> (P0 .. P<N-1>); "countreads" and "reads", the
// backup file's reads counted; "quiet:OWNER:KEY", a
// lock and its release that say nothing; "failblank",
// "cutrecords" and "healblank"; "fsize:BYTES", the process's file-size limit from then on,
// SIGXFSZ ignored; "sleep:MS"; "heal": the opens for writing refused no
// more; "cut" and "copyback": the backup file copied over by another
// program ("copyback:N": a copy of its header and first N records);
// "ploop:OWNER:KEY[:OTHER:KEY2]": KEY locked, then 'P' while it answers 8,
// 30 s at most, each beside OTHER's release of KEY2 while that answers 8,
// saying "ploop <answers of 8> <last answer>";
// "exit": "done" and the process's normal
// end, with its exit handlers), separated by ';', saying each result.
int opsRole() {
  backupRoad();
  std::stringstream ops(lktest::Env("LK_B_OPS"));
  const std::string dir = lktest::Env("LK_B_DIR");
  for (std::string step; std::getline(ops, step, ';');) {
    std::vector<std::string> f;
    std::stringstream s(step);
    for (std::string p; std::getline(s, p, ':');) f.push_back(p);
    if (f[0] == "lock") lktest::Say("lock " + std::to_string(request(u'1', f[1], f[2])));
    else if (f[0] == "deq") lktest::Say("deq " + std::to_string(request(u'2', f[1], f[2])));
    else if (f[0] == "deqall") lktest::Say("deqall " + std::to_string(requestKeys(u'3', f[1], {})));
    else if (f[0] == "perm") {
      beginPerm();
      const int rc = request(u'P', f[1], "");
      inPerm = false;
      lktest::Say("perm " + std::to_string(rc));
    }
    else if (f[0] == "locks") {
      int rc = 0;
      const std::string prefix = f.size() > 3 ? f[3] : "K";
      for (int i = 0; i < atoi(f[2].c_str()); i++) rc = std::max(rc, request(u'1', f[1], prefix + std::to_string(i)));
      lktest::Say("locks " + std::to_string(rc));
    }
    else if (f[0] == "countreads") {
      struct stat st;
      if (stat(lktest::Env("LK_B_FILE").c_str(), &st) != 0) return 6;
      countedIno = st.st_ino;
      readsCounted = 0;
      countingReads = true;
    }
    else if (f[0] == "reads") lktest::Say("reads " + std::to_string(readsCounted));
    else if (f[0] == "quiet") request(u'1', f[1], f[2]), request(u'2', f[1], f[2]);
    else if (f[0] == "failblank" || f[0] == "cutrecords" || f[0] == "healblank") {
      blankWritesFail = f[0] == "failblank";
      recordsCut = f[0] == "cutrecords";
    }
    else if (f[0] == "fsize") {
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{};
      if (getrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
      lim.rlim_cur = rlim_t(atol(f[1].c_str()));
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    }
    else if (f[0] == "list" && listTable() != 0) return 2;
    else if (f[0] == "heal") writesHealed = true;
    else if (f[0] == "cut" && !cutFile(lktest::Env("LK_B_FILE"))) return 4;
    else if (f[0] == "copyback" && !copyBack(lktest::Env("LK_B_FILE"), f.size() > 1 ? size_t(atoi(f[1].c_str())) : 0))
      return 5;
    else if (f[0] == "sleep") usleep(useconds_t(atoi(f[1].c_str())) * 1000);
    else if (f[0] == "ploop") {
      const int locked = request(u'1', f[1], f[2]);
      int eights = 0, rc = locked;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      bool releasing = f.size() > 4;
      while (locked == 0 && (rc = request(u'P', f[1], "")) == ENQ_ERROR && std::chrono::steady_clock::now() < until) {
        eights++;
        if (releasing) releasing = request(u'2', f[3], f[4]) == ENQ_ERROR;
      }
      lktest::Say("ploop " + std::to_string(eights) + " " + std::to_string(rc));
    }
    else if (f[0] == "exit") {
      leavingNow = true;
      lktest::Say("done");
      fflush(stdout);
      exitStarted = true;
      exit(0);
    }
    else if (f[0] == "wait") {
      lktest::Say("wait " + f[1]);
      while (!fileExists(dir + "/" + f[1])) usleep(1000);
    }
  }
  lktest::Say("done");
  return 0;
}
const bool opsRegistered = lktest::RegisterHelper("bck-ops", opsRole);

// Sets permanent locks K<i> of owners U<i> and releases some of them again,
// saying "S i" before and "P i" after setting one, "D j" before and "R j"
// after releasing one, until it is killed.
int loopRole() {
  backupRoad();
  std::mt19937 rnd(uint32_t(atoi(lktest::Env("LK_B_SEED").c_str())));
  if (EnqMemInitOnce() != 0) return 1;
  lktest::Say("ready");
  std::vector<int> held;
  for (int i = 0;; i++) {
    if (!held.empty() && rnd() % 3 == 0) {
      size_t at = rnd() % held.size();
      int j = held[at];
      lktest::Say("D " + std::to_string(j));
      int rc = request(u'2', "U" + std::to_string(j), "K" + std::to_string(j));
      if (rc != 0) return 3;
      lktest::Say("R " + std::to_string(j));
      held.erase(held.begin() + long(at));
    }
    if (held.size() > 40) continue;
    lktest::Say("S " + std::to_string(i));
    std::string u = "U" + std::to_string(i), k = "K" + std::to_string(i);
    if (request(u'1', u, k) != 0 || request(u'P', u, "") != 0) return 4;
    lktest::Say("P " + std::to_string(i));
    held.push_back(i);
  }
}
const bool loopRegistered = lktest::RegisterHelper("bck-loop", loopRole);

// A 'P' loop (LK_B_WORKER w): cycle i locks W<w>K<i> for owner W<w>U<i> and
// makes it permanent; every tenth of the first hundred, then one every
// 100 ms, is kept (at most 40), the others are released two cycles later
// (one whose release answered 8 again at the next cycle; no new lock while
// 16 wait); from the file "go" in LK_B_DIR until the file "stop" is there
// and LK_B_CYCLES cycles are made.
// Says "ready" once attached; at its end (its lines kept meanwhile, so that
// no pipe holds it up) "P i rc us" for each 'P' (its answer, the monotonic
// time of it in microseconds) and "R i rc" for each release, then "done",
// and ends through exit (its exit handlers).
int64_t cycleNowUs() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}
int cycleRole() {
  backupRoad();
  const std::string w = "W" + lktest::Env("LK_B_WORKER"), dir = lktest::Env("LK_B_DIR");
  const int cycles = atoi(lktest::Env("LK_B_CYCLES").c_str());
  if (EnqMemInitOnce() != 0) return 1;
  lktest::Say("ready");
  while (!fileExists(dir + "/go")) usleep(1000);
  std::vector<std::string> lines;
  std::deque<int> toRelease;
  int64_t lastKept = 0, stopSeen = 0;
  int kept = 0;
  auto release = [&] {
    const int j = toRelease.front();
    const int rc = request(u'2', w + "U" + std::to_string(j), w + "K" + std::to_string(j));
    lines.push_back("R " + std::to_string(j) + " " + std::to_string(rc));
    if (rc == 0) toRelease.pop_front();
    return rc == 0;
  };
  for (int i = 0;;) {
    if (stopSeen == 0 && fileExists(dir + "/stop")) stopSeen = cycleNowUs();
    // Bounded where releases keep answering 8.
    if (stopSeen != 0 && (i >= cycles || cycleNowUs() - stopSeen > 10000000)) break;
    while (toRelease.size() > 2)
      if (!release()) {
        usleep(1000);
        break;
      }
    if (toRelease.size() >= 16) continue;
    const std::string u = w + "U" + std::to_string(i);
    if (request(u'1', u, w + "K" + std::to_string(i)) != 0) return 2;
    beginPerm();
    const int rc = request(u'P', u, "");
    inPerm = false;
    const int64_t now = cycleNowUs();
    lines.push_back("P " + std::to_string(i) + " " + std::to_string(rc) + " " + std::to_string(now));
    if (kept < 40 && ((i < 100 && i % 10 == 0) || now - lastKept >= 100000)) kept++, lastKept = now;
    else toRelease.push_back(i);
    i++;
  }
  while (!toRelease.empty() && release()) {
  }
  for (const std::string& l : lines) lktest::Say(l);
  lktest::Say("done");
  fflush(stdout);
  exit(0);
}
const bool cycleRegistered = lktest::RegisterHelper("bck-cycle", cycleRole);

// A worker of the storm (LK_B_WORKER w): owners "W<w>G<i>" with one to three
// keys "W<w>G<i>K<j>" made permanent together, released one at a time or all
// at once, between locks of its own that stay normal. Says "S i n" before
// and "P i" after making group i (of n keys) permanent, "D i"/"R i" around
// releasing a group, "d i j"/"r i j" around releasing key j of it.
int bckStormRole() {
  backupRoad();
  const std::string w = "W" + lktest::Env("LK_B_WORKER");
  std::mt19937 rnd(uint32_t(atoi(lktest::Env("LK_B_SEED").c_str())));
  if (EnqMemInitOnce() != 0) return 1;
  lktest::Say("ready");
  std::map<int, std::vector<int>> perm;  // group -> its permanent keys
  int kept = -1;                          // the one normal lock left standing
  auto key = [&](int i, int j) { return w + "G" + std::to_string(i) + "K" + std::to_string(j); };
  for (int i = 0;; i++) {
    const std::string owner = w + "G" + std::to_string(i);
    switch (rnd() % 4) {
      case 0: {  // a normal lock, released at once or left until the next one
        if (request(u'1', owner, key(i, 0)) != 0) return 2;
        int release = rnd() % 2 == 0 ? i : kept;
        if (release != i) kept = i;
        if (release >= 0 && request(u'2', w + "G" + std::to_string(release), key(release, 0)) != 0) return 3;
        break;
      }
      case 1: {
        if (perm.size() > 12) break;
        int n = 1 + int(rnd() % 3);
        std::vector<std::string> keys;
        for (int j = 0; j < n; j++) keys.push_back(key(i, j));
        if (requestKeys(u'1', owner, keys) != 0) return 4;
        lktest::Say("S " + std::to_string(i) + " " + std::to_string(n));
        if (request(u'P', owner, "") != 0) return 5;
        lktest::Say("P " + std::to_string(i));
        for (int j = 0; j < n; j++) perm[i].push_back(j);
        break;
      }
      default: {
        if (perm.empty()) break;
        auto it = std::next(perm.begin(), long(rnd() % perm.size()));
        const std::string g = w + "G" + std::to_string(it->first);
        if (rnd() % 2 == 0) {
          lktest::Say("D " + std::to_string(it->first));
          if (requestKeys(u'3', g, {}) != 0) return 6;
          lktest::Say("R " + std::to_string(it->first));
          perm.erase(it);
        } else {
          int j = it->second.back();
          lktest::Say("d " + std::to_string(it->first) + " " + std::to_string(j));
          if (request(u'2', g, key(it->first, j)) != 0) return 7;
          lktest::Say("r " + std::to_string(it->first) + " " + std::to_string(j));
          it->second.pop_back();
          if (it->second.empty()) perm.erase(it);
        }
      }
    }
  }
}
const bool stormRegistered = lktest::RegisterHelper("bck-storm", bckStormRole);

// Stays attached to the table while the workers run, so that the table
// outlives them; at the file "go" in LK_B_DIR it enters the next frame
// (which takes an interrupted operation back) and ends.
int bckKeeperRole() {
  backupRoad();
  if (EnqMemInitOnce() != 0) return 1;
  lktest::Say("ready");
  while (!fileExists(lktest::Env("LK_B_DIR") + "/go")) usleep(1000);
  if (lktest::FrameBegin() != 0) return 2;
  return lktest::FrameEnd() != 0 ? 3 : 0;
}
const bool keeperRegistered = lktest::RegisterHelper("bck-keeper", bckKeeperRole);

// ---- the tests --------------------------------------------------------------------------

class BackupProc : public lttest::ProcTest {
 protected:
  BackupProc() : lttest::ProcTest("bckproc") {}
  std::string file() const { return dir_ + "/ENQBCK"; }

  lktest::HelperProc& start(const std::string& role, const std::string& type, std::vector<std::string> env) {
    env.push_back("LK_B_FILE=" + file());
    env.push_back("LK_B_TYPE=" + type);
    env.push_back("LK_B_DIR=" + dir_);
    return StartWith(role, env);
  }
  // Runs a process of the descriptor form (pwrite) with these steps to its
  // end, with the table removed after it: what it said.
  std::vector<std::string> runOps(const std::string& ops, std::vector<std::string> env = {}) {
    env.push_back("LK_B_NOMAP=1");
    return runForm("", ops, env);
  }
  // The same in a form of the file ("": the descriptor form, "memory").
  std::vector<std::string> runForm(const std::string& type, const std::string& ops, std::vector<std::string> env = {}) {
    env.push_back("LK_B_OPS=" + ops);
    lktest::HelperProc& h = start("bck-ops", type, env);
    std::vector<std::string> seen;
    EXPECT_TRUE(readUntil(h, "done", &seen)) << ops;
    EXPECT_EQ(h.Wait(), 0) << ops;
    ShmSemRemoveSystem(sysnr_);
    return seen;
  }
};

TEST_F(BackupProc, TwoProcessesLocksComeBackAfterTheTableEnded) {
  for (const char* type : {"", "memory"}) {
    SCOPED_TRACE(*type ? "sized" : "descriptor");
    unlink(file().c_str());
    lktest::HelperProc& a = start("bck-ops", type, {"LK_B_OPS=lock:UA:K0;lock:UA:K1;wait:go-" + std::string(type) +
                                                   ";deq:UA:K0;perm:UA;wait:end-" + type});
    std::vector<std::string> seen;
    ASSERT_TRUE(readUntil(a, "wait go-" + std::string(type), &seen));
    EXPECT_EQ(seen[0], "lock 0");
    lktest::HelperProc& b = start("bck-ops", type, {"LK_B_OPS=lock:UB:K2;perm:UB;wait:end-" + std::string(type)});
    seen.clear();
    ASSERT_TRUE(readUntil(b, "wait end-" + std::string(type), &seen));
    EXPECT_EQ(seen[0], "lock 0");
    EXPECT_EQ(seen[1], "perm 0");
    EXPECT_EQ(bcktest::Records(lttest::ReadFile(file())), "3:K2:UB");
    touch("go-" + std::string(type));
    seen.clear();
    ASSERT_TRUE(readUntil(a, "wait end-" + std::string(type), &seen));
    EXPECT_EQ(seen[0], "deq 0");
    EXPECT_EQ(seen[1], "perm 0");
    EXPECT_EQ(bcktest::Records(lttest::ReadFile(file())), "2:K1:UA 3:K2:UB");
    touch("end-" + std::string(type));
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);
    ShmSemRemoveSystem(sysnr_);  // the table is gone

    lktest::HelperProc& c = start("bck-ops", type, {"LK_B_OPS=list"});
    seen.clear();
    ASSERT_TRUE(readUntil(c, "done", &seen));
    std::set<std::string> rows(seen.begin(), seen.end() - 1);
    EXPECT_EQ(rows, (std::set<std::string>{"E 1 K1 UA B", "E 2 K2 UB B"}));
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(bcktest::Records(lttest::ReadFile(file())), "1:K1:UA 2:K2:UB");
    ShmSemRemoveSystem(sysnr_);
  }
}

// What a restart finds at the backup file's names. The table's own file is
// the table's under a second name (a hard link of it at the undo's path,
// which as the undo is refused: it is the backup file itself) and when
// another user of one of the process's groups (its effective group or a
// supplementary one) holds it (0660, as the table makes it): the permanent
// locks come back. An empty file with another name at the undo's name holds
// no image: that name is made anew, 'P' answers 0 and the other name's file
// stays empty. A file of a user outside the groups, or one others may
// write, an empty file with another name at the backup file's name, a
// second name of a file that is no backup file, or a file the kernel
// refuses the process, is refused: nothing comes back (or, for the undo, no
// permanent lock is written: 'P' answers 8), what lies there is left as it
// is, and standard error says so once, with how the file is handed over.
TEST_F(BackupProc, ARestartTakesTheTablesOwnFileAndSaysARefusal) {
  if (geteuid() != 0) GTEST_SKIP() << "hands the files to other users: runs as root";
  const uid_t spareUid = 65534;
  const gid_t spareGid = getegid() != 65534 ? 65534 : 65533;
  const std::string undo = file() + ".undo", marker = dir_ + "/marker";
  // What hands the file over, for the owner and mode found.
  const std::string toUserOrGroup =
      " until it is handed over to the program's user (chown) or group (chgrp, chmod g+w) or removed";
  const std::string noBackup = ": no permanent lock is restored from it or written to it (8)";
  const std::string noUndo = ": no permanent lock is written (8)";
  const std::string untilFreed =
      " until it is freed of what else keeps it from its user (an attribute, lsattr; a security module) or removed";
  auto secondName = [&](const std::string& at, const char* text) {
    { std::ofstream(marker) << text; }
    return unlink(at.c_str()) == 0 && link(marker.c_str(), at.c_str()) == 0 ? 0 : -1;
  };
  struct Row {
    const char* what;
    std::function<int()> place;
    bool restored;
    int perm;          // the answer to 'P' after the restart
    std::string said;  // the line on standard error ("" none)
    std::vector<std::string> env = {};  // of the restarting process
  } rows[] = {
      {"a hard link of the backup file at the undo's path",
       [&] { return unlink(undo.c_str()) == 0 && link(file().c_str(), undo.c_str()) == 0 ? 0 : -1; }, true, 8,
       "The backup file's undo " + undo + " is refused (the backup file itself)" + noUndo + " until it is removed"},
      {"a second name of the table's own backup file elsewhere",
       [&] { return link(file().c_str(), (dir_ + "/kept").c_str()); }, true, 0, ""},
      {"the files of another user of the group, 0660",
       [&] {
         int rc = 0;
         for (const std::string& f : {file(), undo}) rc |= chown(f.c_str(), spareUid, getegid()) | chmod(f.c_str(), 0660);
         return rc;
       },
       true, 0, ""},
      {"the files of another user of a supplementary group, 0660",
       [&] {
         int rc = 0;
         for (const std::string& f : {file(), undo}) rc |= chown(f.c_str(), spareUid, spareGid) | chmod(f.c_str(), 0660);
         return rc;
       },
       true, 0, "", {"LK_B_GROUPS=" + std::to_string(spareGid)}},
      {"a file of a user outside the group",
       [&] { return chown(file().c_str(), spareUid, spareGid) | chmod(file().c_str(), 0640); }, false, 8,
       "The backup file " + file() + " is refused (a file of a user outside the process's group)" + noBackup +
           toUserOrGroup},
      {"a file others may write", [&] { return chmod(file().c_str(), 0666); }, false, 8,
       "The backup file " + file() + " is refused (a file others may write)" + noBackup +
           " until it is kept from others' write (chmod o-w) or removed"},
      {"an empty file with a second name at the backup file's name", [&] { return secondName(file(), ""); }, false,
       8, "The backup file " + file() + " is refused (an empty file with more than one link)" + noBackup +
              " until it is removed"},
      // The table's undo left empty and given a second name (cp -al of the
      // folder): it holds no image; its name is made anew, the other stays empty.
      {"an empty file with a second name at the undo's name", [&] { return secondName(undo, ""); }, true, 0, ""},
      {"a second name of another file at the backup file's name", [&] { return secondName(file(), "precious"); },
       false, 8,
       "The backup file " + file() + " is refused (a second name of a file that is no backup file)" + noBackup +
           " until it is removed"},
      // The process's own file, 0660: its owner and mode allow it; what else
      // keeps it is lifted first, removal last.
      {"a backup file the kernel refuses (the open's seam)", [&] { return chmod(file().c_str(), 0660); }, false, 8,
       "The backup file " + file() + " is refused (" + strerror(EACCES) + ")" + noBackup + untilFreed,
       {"LK_B_EACCES=/ENQBCK"}},
      {"an undo the kernel refuses (the open's seam)", [&] { return chmod(undo.c_str(), 0660); }, true, 8,
       "The backup file's undo " + undo + " is refused (" + strerror(EACCES) + ")" + noUndo + untilFreed,
       {"LK_B_EACCES=.undo"}},
      {"a backup file of root refused to a process of another user", [&] { return chmod(file().c_str(), 0640); },
       false, 8, "The backup file " + file() + " is refused (" + strerror(EACCES) + ")" + noBackup + toUserOrGroup,
       {"LK_B_UID=" + std::to_string(spareUid)}},
      // The group may read but not write: the group's write (or the file to
      // the process's user) hands it over, not chgrp or o-w.
      {"a backup file of root's, 0640, refused to a process of its group",
       [&] { return chown(file().c_str(), 0, gid_t(spareUid)) | chmod(file().c_str(), 0640); }, false, 8,
       "The backup file " + file() + " is refused (" + strerror(EACCES) + ")" + noBackup +
           " until it is made writable by the program's group (chmod g+w) or handed over to the program's user "
           "(chown) or removed",
       {"LK_B_UID=" + std::to_string(spareUid)}},
      // No file to hand over: the folder's refusal is the trace's alone.
      {"a folder that refuses a new backup file to a process of another user",
       [&] { return unlink(file().c_str()) | chmod(dir_.c_str(), 0755); }, false, 8, "",
       {"LK_B_UID=" + std::to_string(spareUid)}},
  };
  const std::string errFile = dir_ + "/stderr";
  // The process of another user works in the folder too (0777 again at each row).
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    unlink(file().c_str());
    unlink(undo.c_str());
    unlink(marker.c_str());
    unlink((dir_ + "/kept").c_str());
    unlink(errFile.c_str());
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    lktest::HelperProc& a = start("bck-ops", "", {"LK_B_OPS=lock:UB:K1;lock:UB:K2;lock:UB:K3;perm:UB"});
    std::vector<std::string> seen;
    ASSERT_TRUE(readUntil(a, "done", &seen));
    EXPECT_EQ(seen[3], "perm 0");
    EXPECT_EQ(a.Wait(), 0);
    ShmSemRemoveSystem(sysnr_);  // the table is gone: the next process restores it
    ASSERT_EQ(r.place(), 0);
    const std::string placed = lttest::ReadFile(marker);
    std::vector<std::string> env = r.env;
    env.push_back("LK_B_ERR=" + errFile);
    env.push_back("LK_B_OPS=list;lock:UC:K4;perm:UC");
    lktest::HelperProc& b = start("bck-ops", "", env);
    seen.clear();
    ASSERT_TRUE(readUntil(b, "done", &seen));
    EXPECT_EQ(b.Wait(), 0);
    int restored = 0;
    for (const std::string& l : seen) restored += l.find(" UB ") != std::string::npos;
    EXPECT_EQ(restored, r.restored ? 3 : 0);
    EXPECT_EQ(seen.size() >= 2 ? seen[seen.size() - 2] : "", "perm " + std::to_string(r.perm));
    // What a second name leads to is left as it was.
    EXPECT_EQ(lttest::ReadFile(marker), placed);
    const std::string err = lttest::ReadFile(errFile);
    EXPECT_EQ(captest::Count(err, "is refused"), r.said.empty() ? 0 : 1) << err;
    if (!r.said.empty()) {
      EXPECT_NE(err.find(r.said + "\n"), std::string::npos) << err;
    }
    ShmSemRemoveSystem(sysnr_);
  }
}

// An operator who reads the refusal's line and does what one of its ways
// says (each way that keeps the file, in turn) gets the permanent locks
// back at the next start, with 'P' answered 0 and nothing refused. The
// process runs as another user: root's file 0440 of the process's group
// and 0444 of root's group need the user's write beside the chown (after a
// chown alone they stay refused), and a file of the group whose ACL keeps
// it from the process's user (its mode's bits would allow it) is handed
// over by a chown, not only by its removal.
TEST_F(BackupProc, AnOperatorWhoFollowsTheRefusalGetsTheLocksBack) {
  if (geteuid() != 0) GTEST_SKIP() << "hands the files to another user: runs as root";
  const uid_t user = 65534;
  const gid_t group = gid_t(user);  // the process's group (LK_B_UID)
  // A POSIX ACL: owner rw, the process's user r (named), group rw, mask rw, others none.
  auto keepFromUser = [&](const std::string& f) {
    struct Entry {
      uint16_t tag, perm;
      uint32_t id;
    } acl[] = {{0x01, 6, ~0u}, {0x02, 4, user}, {0x04, 6, ~0u}, {0x10, 6, ~0u}, {0x20, 0, ~0u}};
    std::string v(4, '\0');
    v[0] = 2;  // the format's version
    v.append(reinterpret_cast<const char*>(acl), sizeof acl);
    return setxattr(f.c_str(), "system.posix_acl_access", v.data(), v.size(), 0);
  };
  struct Case {
    const char* what;
    std::function<int()> place;
    std::string ways;  // the line's ways before "or removed"
  } cases[] = {
      {"root's file 0440 of the process's group",
       [&] { return chown(file().c_str(), 0, group) | chmod(file().c_str(), 0440); },
       "made writable by the program's group (chmod g+w) or handed over to the program's user (chown, chmod u+w)"},
      {"root's file 0444 of root's group", [&] { return chown(file().c_str(), 0, 0) | chmod(file().c_str(), 0444); },
       "handed over to the program's user (chown, chmod u+w) or group (chgrp, chmod g+w)"},
      {"root's file 0660 of the process's group that an ACL keeps from its user",
       [&] { return chown(file().c_str(), 0, group) | chmod(file().c_str(), 0660) | keepFromUser(file()); },
       "handed over to the program's user (chown)"},
  };
  // The ways of a line, split at " or " outside parentheses, and what each asks.
  auto split = [](const std::string& ways) {
    std::vector<std::string> out(1);
    int depth = 0;
    for (size_t i = 0; i < ways.size(); i++) {
      depth += ways[i] == '(' ? 1 : ways[i] == ')' ? -1 : 0;
      if (depth == 0 && ways.compare(i, 4, " or ") == 0) out.emplace_back(), i += 3;
      else out.back() += ways[i];
    }
    return out;
  };
  // Does what a way says to the file at `path`: its commands in parentheses.
  auto follow = [&](const std::string& path, const std::string& way) {
    const size_t open = way.find('('), close = way.rfind(')');
    if (open == std::string::npos || close < open) return -1;
    std::stringstream cmds(way.substr(open + 1, close - open - 1));
    int rc = 0;
    for (std::string cmd; std::getline(cmds >> std::ws, cmd, ',');) {
      struct stat st {};
      if (stat(path.c_str(), &st) != 0) return -1;
      if (cmd == "chown") rc |= chown(path.c_str(), user, gid_t(-1));
      else if (cmd == "chgrp") rc |= chown(path.c_str(), uid_t(-1), group);
      else if (cmd.rfind("chmod ", 0) == 0 && cmd.size() > 8 && cmd[7] == '+') {
        const char who = cmd[6];
        mode_t add = 0;
        for (char b : cmd.substr(8))
          add |= mode_t(b == 'r' ? 4 : b == 'w' ? 2 : 0) << (who == 'u' ? 6 : who == 'g' ? 3 : 0);
        rc |= chmod(path.c_str(), (st.st_mode & 07777) | add);
      } else return -1;
    }
    return rc;
  };
  // The refusals on standard error: path and the ways before "or removed".
  auto refusals = [](const std::string& err) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) {
      const size_t at = l.find(" is refused ("), until = l.find(" until it is "), end = l.rfind(" or removed");
      if (at == std::string::npos || until == std::string::npos || end == std::string::npos || end < until) continue;
      const std::string head = l.rfind("The backup file's undo ", 0) == 0 ? "The backup file's undo " : "The backup file ";
      out.emplace_back(l.substr(head.size(), at - head.size()), l.substr(until + 13, end - until - 13));
    }
    return out;
  };
  const std::string errFile = dir_ + "/stderr", undo = file() + ".undo";
  const std::string refused = "The backup file " + file() + " is refused (" + strerror(EACCES) +
                              "): no permanent lock is restored from it or written to it (8) until it is ";
  auto restart = [&](std::vector<std::string>* seen) {
    unlink(errFile.c_str());
    lktest::HelperProc& b = start("bck-ops", "", {"LK_B_UID=" + std::to_string(user), "LK_B_ERR=" + errFile,
                                                  "LK_B_OPS=list;lock:UC:K4;perm:UC;deq:UC:K4"});
    seen->clear();
    EXPECT_TRUE(readUntil(b, "done", seen));
    EXPECT_EQ(b.Wait(), 0);
    ShmSemRemoveSystem(sysnr_);
    int restored = 0;
    for (const std::string& l : *seen) restored += l.find(" UB ") != std::string::npos;
    return restored;
  };
  // The table's three permanent locks written by root, the file placed as
  // the case says, and a start of the program's user: what standard error says.
  auto placeAndRestart = [&](const Case& c) {
    unlink(file().c_str());
    unlink(undo.c_str());
    EXPECT_EQ(chmod(dir_.c_str(), 0777), 0);
    lktest::HelperProc& a = start("bck-ops", "", {"LK_B_OPS=lock:UB:K1;lock:UB:K2;lock:UB:K3;perm:UB"});
    std::vector<std::string> seen;
    EXPECT_TRUE(readUntil(a, "done", &seen));
    EXPECT_EQ(seen.size() > 3 ? seen[3] : "", "perm 0");
    EXPECT_EQ(a.Wait(), 0);
    ShmSemRemoveSystem(sysnr_);
    EXPECT_EQ(c.place(), 0) << strerror(errno);
    EXPECT_EQ(restart(&seen), 0);
    EXPECT_EQ(seen.size() >= 3 ? seen[seen.size() - 3] : "", "perm 8");
    return lttest::ReadFile(errFile);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The ways as the line gives them, each followed in turn on a file placed anew.
    std::string err = placeAndRestart(c);
    EXPECT_NE(err.find(refused + c.ways + " or removed\n"), std::string::npos) << err;
    const auto said = refusals(err);
    ASSERT_FALSE(said.empty()) << err;
    ASSERT_EQ(said[0].first, file()) << err;
    const std::vector<std::string> ways = split(said[0].second);
    for (size_t w = 0; w < ways.size(); w++) {
      SCOPED_TRACE(ways[w]);
      if (w > 0) err = placeAndRestart(c);
      ASSERT_EQ(follow(file(), ways[w]), 0) << ways[w];
      // Every further line is followed too (root's undo, left by the first
      // run, is refused once the backup file is taken): its first way.
      for (int round = 0;; round++) {
        std::vector<std::string> seen;
        const int restored = restart(&seen);
        err = lttest::ReadFile(errFile);
        const auto more = refusals(err);
        if (more.empty()) {
          EXPECT_EQ(restored, 3);
          EXPECT_EQ(seen.size() >= 3 ? seen[seen.size() - 3] : "", "perm 0");
          break;
        }
        ASSERT_LT(round, 2) << "still refused after what the lines said:\n" << err;
        for (const auto& [path, pathWays] : more) {
          EXPECT_NE(path, file()) << "refused again after what its line said:\n" << err;
          ASSERT_EQ(follow(path, split(pathWays)[0]), 0) << err;
        }
      }
    }
  }
}

// Number of kill rounds: LK_BACKUP_KILL_ROUNDS, else 200 (50 under the sanitizers).
int killRounds() {
  const char* v = getenv("LK_BACKUP_KILL_ROUNDS");
  return v != nullptr && atoi(v) > 0 ? atoi(v) : lktest::kSanitized ? 50 : 200;
}

TEST_F(BackupProc, KilledWhileSettingAndReleasingPermanentLocks) {
  std::mt19937 rnd(20261212);
  const int rounds = killRounds();
  int killedWithLocks = 0;
  for (int round = 0; round < rounds; round++) {
    // Descriptor form, descriptor form with mappings refused, sized form.
    const std::string type = round % 3 == 2 ? "memory" : "";
    const std::string noMap = round % 3 == 1 ? "1" : "";
    SCOPED_TRACE("round " + std::to_string(round) + " " + type + " " + noMap);
    unlink(file().c_str());
    lktest::HelperProc& w = start("bck-loop", type, {"LK_B_SEED=" + std::to_string(rnd()), "LK_B_NOMAP=" + noMap});
    ASSERT_EQ(w.ReadLine(), "ready");
    usleep(useconds_t(500 + rnd() % 15000));
    w.Kill();
    // What the worker said before it died: granted, released, and the one
    // step it was in (either outcome is allowed for that one).
    std::set<int> granted, released;
    int inFlight = -1;
    for (std::string l = w.ReadLine(); !l.empty(); l = w.ReadLine()) {
      int n = atoi(l.c_str() + 2);
      if (l[0] == 'S' || l[0] == 'D') inFlight = n;
      if (l[0] == 'P') granted.insert(n), inFlight = -1;
      if (l[0] == 'R') granted.erase(n), released.insert(n), inFlight = -1;
    }
    EXPECT_EQ(w.Wait(), 128 + SIGKILL);
    ShmSemRemoveSystem(sysnr_);

    lktest::HelperProc& c = start("bck-ops", type, {"LK_B_OPS=list", "LK_B_NOMAP=" + noMap});
    std::vector<std::string> seen;
    ASSERT_TRUE(readUntil(c, "done", &seen));
    EXPECT_EQ(c.Wait(), 0);
    ShmSemRemoveSystem(sysnr_);
    std::set<int> back;
    for (size_t i = 0; i + 1 < seen.size(); i++) {
      std::istringstream s(seen[i]);
      std::string tag, arg, owner, kind;
      int slot;
      s >> tag >> slot >> arg >> owner >> kind;
      ASSERT_EQ(owner, "U" + arg.substr(1)) << seen[i];
      back.insert(atoi(arg.c_str() + 1));
    }
    std::set<int> expected = granted;
    if (inFlight >= 0 && back.count(inFlight) != 0) expected.insert(inFlight);
    if (inFlight >= 0 && back.count(inFlight) == 0) expected.erase(inFlight);
    EXPECT_EQ(back, expected);
    for (int r : released) {
      if (r == inFlight) continue;
      EXPECT_EQ(back.count(r), 0u) << "released lock " << r << " came back";
    }
    if (!granted.empty()) killedWithLocks++;
    children_.clear();
  }
  // The kills landed while the worker held permanent locks.
  EXPECT_GT(killedWithLocks, rounds / 2);
}

// A release of a permanent lock whose blank record cannot be written would
// come back at the next start: it answers 8, the lock stays held (also after
// a restart), and standard error says why once. The pwrite of the blank
// fails (EIO) while the undo's writes go through: a dequeue and a dequeue of
// all. Once the writes go through again, the release answers 0 and no
// restart brings the lock back.
TEST_F(BackupProc, AReleaseWhoseRecordCannotBeBlankedAnswers8AndTheLockStays) {
  const std::string err = dir_ + "/err";
  std::vector<std::string> seen = runOps(
      "lock:UA:K1;perm:UA;lock:UB:K2;lock:UB:K3;perm:UB;failblank;deq:UA:K1;deqall:UB;deq:UB:K2;list",
      {"LK_B_ERR=" + err});
  ASSERT_EQ(seen.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 5, seen.begin() + 8),
            (std::vector<std::string>{"deq 8", "deqall 8", "deq 8"}));
  const std::set<std::string> all{"E 1 K1 UA B", "E 2 K2 UB B", "E 3 K3 UB B"};
  EXPECT_EQ(std::set<std::string>(seen.begin() + 8, seen.end() - 1), all);
  EXPECT_EQ(bcktest::Records(lttest::ReadFile(file())), "1:K1:UA 2:K2:UB 3:K3:UB");
  const std::string said = lttest::ReadFile(err);
  const std::string line = "Backup file " + file() + " cannot be written (Input/output error): every release of a "
                           "permanent lock answers 8 and the lock stays held";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find(line), said.rfind(line)) << said;  // once

  // The restart holds them; the writes go through again: released for good.
  seen = runOps("list;deq:UA:K1;deqall:UB");
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.begin() + 3), all);
  EXPECT_EQ(seen[3], "deq 0");
  EXPECT_EQ(seen[4], "deqall 0");
  EXPECT_EQ(runOps("list"), std::vector<std::string>{"done"});
  EXPECT_EQ(bcktest::Records(lttest::ReadFile(file())), "");
}

// The same for a permanent lock whose write by 'P' failed (8) after most of
// its record landed (cut short on a full disk): the entry waits for its
// write ('N') while that record, due for blanking, sets the lock at a start.
// Its release blanks the record at once and answers 8 while the blank cannot
// be written either: the lock stays held, also after a restart. With the
// writes going through, such a release answers 0 and no restart brings the
// lock back.
TEST_F(BackupProc, AReleaseOfALockWhoseRecordIsDueAnswers8WhileItCannotBeBlanked) {
  std::vector<std::string> seen = runOps("lock:UA:K1;cutrecords;perm:UA;deq:UA:K1;list");
  EXPECT_EQ(seen, (std::vector<std::string>{"lock 0", "perm 8", "deq 8", "E 1 K1 UA N", "done"}));
  EXPECT_EQ(bcktest::Records(lttest::ReadFile(file())), "1:K1:UA");

  seen = runOps("list;lock:UB:K2;cutrecords;perm:UB;healblank;deq:UB:K2;deq:UA:K1;list");
  EXPECT_EQ(seen, (std::vector<std::string>{"E 1 K1 UA B", "lock 0", "perm 8", "deq 0", "deq 0", "done"}));
  EXPECT_EQ(runOps("list"), std::vector<std::string>{"done"});
  EXPECT_EQ(bcktest::Records(lttest::ReadFile(file())), "");
}

// A 'P' refused at the backup file's name or at its undo's (a symbolic
// link, a file of a user outside the group, a file the kernel refuses)
// answers 8, and nothing of its locks reaches the file: the release of such
// a lock answers 0 (a release of one and of all of the owner's locks),
// another owner gets the key, the process's end (its exit handlers) writes
// nothing, and after a restart (the name fixed) the keys are free.
TEST_F(BackupProc, AReleaseOfALockWhosePWasRefusedAtItsFileAnswers0) {
  const std::string undo = file() + ".undo", elsewhere = dir_ + "/elsewhere";
  auto othersFile = [&](const std::string& at) {
    { std::ofstream(at) << ""; }
    return chown(at.c_str(), 65534, 65533) | chmod(at.c_str(), 0640);
  };
  struct Row {
    const char* what;
    std::function<int()> place;
    std::string eacces = "";
    bool root = false;
  } rows[] = {
      {"a symbolic link at the undo's name", [&] { return symlink(elsewhere.c_str(), undo.c_str()); }},
      {"a file of a user outside the group at the undo's name", [&] { return othersFile(undo); }, "", true},
      {"an undo the kernel refuses", [] { return 0; }, ".undo"},
      {"a symbolic link at the backup file's name", [&] { return symlink(elsewhere.c_str(), file().c_str()); }},
      {"a file of a user outside the group at the backup file's name", [&] { return othersFile(file()); }, "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.root && geteuid() != 0) continue;
    for (const std::string& f : {file(), undo, elsewhere}) unlink(f.c_str());
    ASSERT_EQ(r.place(), 0);
    const std::string err = dir_ + "/err";
    unlink(err.c_str());
    std::vector<std::string> env{"LK_B_ERR=" + err};
    if (!r.eacces.empty()) env.push_back("LK_B_EACCES=" + r.eacces);
    std::vector<std::string> seen =
        runOps("lock:UA:K1;perm:UA;deq:UA:K1;lock:UB:K1;deq:UB:K1;lock:UA:K2;lock:UA:K3;perm:UA;deqall:UA;lock:UB:K2;list;"
               "exit",
               env);
    EXPECT_EQ(seen, (std::vector<std::string>{"lock 0", "perm 8", "deq 0", "lock 0", "deq 0", "lock 0", "lock 0",
                                              "perm 8", "deqall 0", "lock 0", "E 1 K2 UB -", "done"}));
    // One line on standard error: the refusal of what lies at the name, or
    // (nothing lies there) the undo that cannot be made, at the first 8.
    const std::string said = lttest::ReadFile(err);
    EXPECT_EQ(captest::Count(said, "ackup file"), 1) << said;
    for (const std::string& f : {file(), undo}) {
      struct stat st {};
      if (lstat(f.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || st.st_uid == 65534)) unlink(f.c_str());
    }
    EXPECT_EQ(runOps("list;lock:UC:K1;lock:UC:K2;lock:UC:K3"),
              (std::vector<std::string>{"lock 0", "lock 0", "lock 0", "done"}));
  }
}

// A backup file that can be read but not written (its file system mounted
// read-only: the opens for writing fail with EROFS): the start restores its
// permanent locks and says once on standard error that the file cannot be
// written; another owner cannot take their keys; 'P' answers 8; a release
// of a restored lock answers 8 (its record would bring it back), that of a
// lock whose 'P' answered 8 answers 0; the process's end writes nothing.
// Once the file can be written, the restart holds the restored locks, and
// none of the 'P' answered 8; they are released with 0 and nothing comes
// back. Both descriptor forms and the sized form; and the same where only
// the undo cannot be made (its release refusal said instead).
TEST_F(BackupProc, ABackupFileThatCanOnlyBeReadKeepsItsPermanentLocks) {
  const std::string err = dir_ + "/err";
  const std::string readOnly = "): its permanent locks are restored from it and stay held";
  const std::string noUndo = std::string("its undo file cannot be written: ") + strerror(EROFS) +
                             "): every release of a permanent lock answers 8";
  const struct {
    const char* form;
    const char* erofs;
    std::string said;  // after "Backup file <path> cannot be written ("
  } rows[] = {{"", "/ENQBCK", strerror(EROFS) + readOnly},
              {"nomap", "/ENQBCK", strerror(EROFS) + readOnly},
              {"memory", "/ENQBCK", strerror(EROFS) + readOnly},
              {"", ".undo", noUndo}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.form) + " " + r.erofs);
    const std::string type = strcmp(r.form, "memory") == 0 ? "memory" : "";
    const std::string noMap = strcmp(r.form, "nomap") == 0 ? "1" : "";
    unlink(file().c_str());
    unlink((file() + ".undo").c_str());
    unlink(err.c_str());
    auto run = [&](const std::string& ops, std::vector<std::string> env) {
      env.push_back("LK_B_NOMAP=" + noMap);
      env.push_back("LK_B_OPS=" + ops);
      lktest::HelperProc& h = start("bck-ops", type, env);
      std::vector<std::string> seen;
      EXPECT_TRUE(readUntil(h, "done", &seen)) << ops;
      EXPECT_EQ(h.Wait(), 0) << ops;
      ShmSemRemoveSystem(sysnr_);
      return seen;
    };
    EXPECT_EQ(run("lock:UA:K1;lock:UA:K2;lock:UA:K3;perm:UA", {}),
              (std::vector<std::string>{"lock 0", "lock 0", "lock 0", "perm 0", "done"}));
    const std::vector<std::string> restored{"E 3 K3 UA N", "E 2 K2 UA N", "E 1 K1 UA N"};
    std::vector<std::string> seen = run("list;lock:UB:K1;lock:UC:K4;perm:UC;deq:UA:K1;deq:UC:K4;deqall:UA;list;exit",
                                        {std::string("LK_B_EROFS=") + r.erofs, "LK_B_ERR=" + err});
    std::vector<std::string> want = restored;
    for (const char* l : {"lock 2", "lock 0", "perm 8", "deq 8", "deq 0", "deqall 8"}) want.push_back(l);
    want.insert(want.end(), restored.begin(), restored.end());
    want.push_back("done");
    EXPECT_EQ(seen, want);
    const std::string said = lttest::ReadFile(err);
    EXPECT_NE(said.find("Backup file " + file() + " cannot be written (" + r.said), std::string::npos) << said;
    EXPECT_EQ(captest::Count(said, "Backup file "), 1) << said;
    EXPECT_EQ(bcktest::Records(lttest::ReadFile(file())), "1:K1:UA 2:K2:UA 3:K3:UA");

    EXPECT_EQ(run("list;lock:UC:K4;deq:UA:K1;deqall:UA", {}),
              (std::vector<std::string>{"E 3 K3 UA B", "E 2 K2 UA B", "E 1 K1 UA B", "lock 0", "deq 0", "deqall 0",
                                        "done"}));
    EXPECT_EQ(run("list", {}), std::vector<std::string>{"done"});
    EXPECT_EQ(bcktest::Records(lttest::ReadFile(file())), "");
    children_.clear();
  }
}

// The same on a real read-only mount: the test's folder bound onto itself in
// a mount namespace of the test's process (its helpers share it), mounted
// read-only under the second process, and writable again while it runs:
// its next release (a second later, when it asks again) answers 0, and no
// restart brings a released lock back.
TEST_F(BackupProc, ABackupFileOnAReadOnlyMountKeepsItsPermanentLocks) {
  if (geteuid() != 0) GTEST_SKIP() << "mounts: runs as root";
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here: " << strerror(errno);
  ASSERT_EQ(mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  auto remount = [&](unsigned long ro) {
    return mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | ro, nullptr);
  };
  const std::string err = dir_ + ".err";
  std::vector<std::string> seen;
  auto run = [&](const std::string& ops, std::vector<std::string> env) -> lktest::HelperProc& {
    env.push_back("LK_B_OPS=" + ops);
    seen.clear();
    return start("bck-ops", "", env);
  };
  lktest::HelperProc& a = run("lock:UA:K1;lock:UA:K2;lock:UA:K3;perm:UA", {});
  EXPECT_TRUE(readUntil(a, "done", &seen));
  EXPECT_EQ(a.Wait(), 0);
  ShmSemRemoveSystem(sysnr_);
  EXPECT_EQ(seen, (std::vector<std::string>{"lock 0", "lock 0", "lock 0", "perm 0", "done"}));

  ASSERT_EQ(remount(MS_RDONLY), 0) << strerror(errno);
  lktest::HelperProc& b =
      run("list;lock:UB:K1;lock:UC:K4;perm:UC;deq:UA:K1;deq:UC:K4;deqall:UA;list;wait:go;sleep:1100;deq:UA:K1;"
          "deqall:UA;list;exit",
          {"LK_B_ERR=" + err});
  ASSERT_TRUE(readUntil(b, "wait go", &seen));
  const std::vector<std::string> restored{"E 3 K3 UA N", "E 2 K2 UA N", "E 1 K1 UA N"};
  std::vector<std::string> want = restored;
  for (const char* l : {"lock 2", "lock 0", "perm 8", "deq 8", "deq 0", "deqall 8"}) want.push_back(l);
  want.insert(want.end(), restored.begin(), restored.end());
  want.push_back("wait go");
  EXPECT_EQ(seen, want);
  ASSERT_EQ(remount(0), 0) << strerror(errno);
  touch("go");
  seen.clear();
  EXPECT_TRUE(readUntil(b, "done", &seen));
  EXPECT_EQ(b.Wait(), 0);
  ShmSemRemoveSystem(sysnr_);
  EXPECT_EQ(seen, (std::vector<std::string>{"deq 0", "deqall 0", "done"}));
  const std::string said = lttest::ReadFile(err);
  unlink(err.c_str());
  EXPECT_NE(said.find("Backup file " + file() + " cannot be written (" + strerror(EROFS) +
                      "): its permanent locks are restored from it and stay held"),
            std::string::npos)
      << said;
  EXPECT_EQ(captest::Count(said, "Backup file "), 1) << said;
  EXPECT_EQ(bcktest::Records(lttest::ReadFile(file())), "");

  lktest::HelperProc& c = run("list;lock:UC:K1;lock:UC:K2;lock:UC:K3;lock:UC:K4", {});
  EXPECT_TRUE(readUntil(c, "done", &seen));
  EXPECT_EQ(c.Wait(), 0);
  ShmSemRemoveSystem(sysnr_);
  EXPECT_EQ(seen, (std::vector<std::string>{"lock 0", "lock 0", "lock 0", "lock 0", "done"}));
  EXPECT_EQ(umount2(dir_.c_str(), MNT_DETACH), 0);
}

// A file written by a larger table (an operator lowered the table's size),
// or a record a restore left far out: a lock whose record lies beyond the
// table's own records. A read-only start restores it; released with 0 once
// the file can be written (by the starter after its repair, or by a process
// that attached after the start), it does not come back at the next start.
TEST_F(BackupProc, AReleasedLockWhoseRecordLiesBeyondTheTablesStaysReleased) {
  for (const bool attach : {false, true}) {
    SCOPED_TRACE(attach ? "released by a process that attached" : "released by the starter, once writable");
    for (const std::string& f : {file(), file() + ".undo", dir_ + "/go"}) unlink(f.c_str());
    ASSERT_EQ(runOps("lock:UA:K1;perm:UA"), (std::vector<std::string>{"lock 0", "perm 0", "done"}));
    // Record 1 moved three records past the table's own (the file reaches them).
    std::string image = lttest::ReadFile(file());
    const size_t own = (image.size() - ENQ_BCK_HEADER_SIZE) / ENQ_BCK_RECORD_SIZE;
    EnqBackupRecord rec{};
    ASSERT_TRUE(bcktest::RecordOf(image, 1, &rec));
    const size_t at = ENQ_BCK_HEADER_SIZE + (own + 3) * ENQ_BCK_RECORD_SIZE;
    image.resize(at + ENQ_BCK_RECORD_SIZE, '\0');
    memcpy(&image[at], &rec, sizeof rec);
    memset(&image[ENQ_BCK_HEADER_SIZE + ENQ_BCK_RECORD_SIZE], 0, ENQ_BCK_RECORD_SIZE);
    { std::ofstream(file(), std::ios::binary | std::ios::trunc) << image; }
    ASSERT_EQ(bcktest::Records(lttest::ReadFile(file())), std::to_string(own + 3) + ":K1:UA");
    if (!attach) {
      // The repair of the second list (the file writable a second later) runs before the release.
      const std::vector<std::string> seen = runOps("list;heal;sleep:1100;list;list;deq:UA:K1;exit", {"LK_B_EROFS=/ENQBCK"});
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.front(), "E 1 K1 UA N");
      EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()), (std::vector<std::string>{"E 1 K1 UA B", "deq 0", "done"}));
    } else {
      lktest::HelperProc& starter =
          start("bck-ops", "", {"LK_B_NOMAP=1", "LK_B_EROFS=/ENQBCK", "LK_B_OPS=list;wait:go;exit"});
      std::vector<std::string> seen;
      ASSERT_TRUE(readUntil(starter, "wait go", &seen));
      EXPECT_EQ(seen, (std::vector<std::string>{"E 1 K1 UA N", "wait go"}));
      lktest::HelperProc& attacher = start("bck-ops", "", {"LK_B_NOMAP=1", "LK_B_OPS=deq:UA:K1;exit"});
      seen.clear();
      EXPECT_TRUE(readUntil(attacher, "done", &seen));
      EXPECT_EQ(seen, (std::vector<std::string>{"deq 0", "done"}));
      EXPECT_EQ(attacher.Wait(), 0);
      touch("go");
      EXPECT_TRUE(readUntil(starter, "done"));
      EXPECT_EQ(starter.Wait(), 0);
      ShmSemRemoveSystem(sysnr_);
    }
    EXPECT_EQ(bcktest::Records(lttest::ReadFile(file())), "");
    EXPECT_EQ(runOps("list;lock:UB:K1"), (std::vector<std::string>{"lock 0", "done"}));
    children_.clear();
  }
}

// A file of the program's own that an attribute keeps from writing (chattr
// +i, +a: its opens for writing fail with EPERM) is read as one on a
// read-only mount: its permanent locks are restored and held (another owner
// never gets their keys), said once on standard error; once the attribute
// is lifted, the restart holds them and they are released with 0. Real
// attributes of the test's file system (skipped where it keeps none).
TEST_F(BackupProc, AFileAnAttributeKeepsFromWritingKeepsItsPermanentLocks) {
  if (geteuid() != 0) GTEST_SKIP() << "sets file attributes: runs as root";
  auto attribute = [](const std::string& path, int flag, bool on) {
    const int fd = open(path.c_str(), O_RDONLY);
    int flags = 0;
    const bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                    (flags = on ? flags | flag : flags & ~flag, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) close(fd);
    return ok;
  };
  const std::string err = dir_ + "/err";
  const struct {
    const char* what;
    int flag;
  } rows[] = {{"immutable", FS_IMMUTABLE_FL}, {"append-only", FS_APPEND_FL}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    for (const std::string& f : {file(), file() + ".undo", err}) unlink(f.c_str());
    ASSERT_EQ(runOps("lock:UA:K1;lock:UA:K2;lock:UA:K3;perm:UA"),
              (std::vector<std::string>{"lock 0", "lock 0", "lock 0", "perm 0", "done"}));
    if (!attribute(file(), r.flag, true)) GTEST_SKIP() << "no file attributes here: " << strerror(errno);
    const std::vector<std::string> seen =
        runOps("list;lock:UB:K1;lock:UB:K2;lock:UC:K4;perm:UC;deq:UA:K1;deq:UC:K4;deqall:UA;list;exit", {"LK_B_ERR=" + err});
    ASSERT_TRUE(attribute(file(), r.flag, false));
    const std::vector<std::string> restored{"E 3 K3 UA N", "E 2 K2 UA N", "E 1 K1 UA N"};
    std::vector<std::string> want = restored;
    for (const char* l : {"lock 2", "lock 2", "lock 0", "perm 8", "deq 8", "deq 0", "deqall 8"}) want.push_back(l);
    want.insert(want.end(), restored.begin(), restored.end());
    want.push_back("done");
    EXPECT_EQ(seen, want);
    const std::string said = lttest::ReadFile(err);
    EXPECT_NE(said.find("Backup file " + file() + " cannot be written (" + strerror(EPERM) +
                        "): its permanent locks are restored from it and stay held"),
              std::string::npos)
        << said;
    EXPECT_EQ(captest::Count(said, "ackup file "), 1) << said;
    EXPECT_EQ(runOps("list;lock:UB:K1;deq:UA:K1;deqall:UA"),
              (std::vector<std::string>{"E 3 K3 UA B", "E 2 K2 UA B", "E 1 K1 UA B", "lock 2", "deq 0", "deqall 0",
                                        "done"}));
    EXPECT_EQ(runOps("list;lock:UB:K1"), (std::vector<std::string>{"lock 0", "done"}));
  }
  // A file refused for what it is (another user's) stays refused with the
  // attribute: nothing restored, its refusal said; back with its owner, the
  // lock is restored.
  for (const std::string& f : {file(), file() + ".undo", err}) unlink(f.c_str());
  ASSERT_EQ(runOps("lock:UA:K1;perm:UA"), (std::vector<std::string>{"lock 0", "perm 0", "done"}));
  ASSERT_EQ(chown(file().c_str(), 65534, 65533) | chmod(file().c_str(), 0640), 0);
  ASSERT_TRUE(attribute(file(), FS_IMMUTABLE_FL, true));
  const std::vector<std::string> seen = runOps("list;lock:UB:K1;exit", {"LK_B_ERR=" + err});
  ASSERT_TRUE(attribute(file(), FS_IMMUTABLE_FL, false));
  ASSERT_EQ(chown(file().c_str(), 0, 0) | chmod(file().c_str(), 0660), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"lock 0", "done"}));
  const std::string said = lttest::ReadFile(err);
  EXPECT_NE(said.find("The backup file " + file() + " is refused"), std::string::npos) << said;
  EXPECT_EQ(said.find("its permanent locks are restored from it"), std::string::npos) << said;
  EXPECT_EQ(runOps("list;deqall:UA"), (std::vector<std::string>{"E 1 K1 UA B", "deqall 0", "done"}));
}

// Another program copies a saved copy over the backup file while a process
// releases permanent locks (cp: the file cut to nothing, then written): the
// process lives; a release that needs a record the file no longer holds
// answers 8 and the lock stays, said once on standard error; once the copy
// is complete the releases answer 0 and nothing comes back. A shorter copy
// put back is extended to the table's records again. Both forms.
TEST_F(BackupProc, ABackupFileCopiedOverWhileAProcessRunsNeverKillsIt) {
  const std::string err = dir_ + "/err";
  for (const std::string type : {"", "memory"}) {
    SCOPED_TRACE("form '" + type + "'");
    for (const std::string& f : {file(), file() + ".undo", err}) unlink(f.c_str());
    ASSERT_EQ(runForm(type, "lock:UA:K1;lock:UA:K2;lock:UA:K3;perm:UA"),
              (std::vector<std::string>{"lock 0", "lock 0", "lock 0", "perm 0", "done"}));
    const std::vector<std::string> held{"E 3 K3 UA B", "E 2 K2 UA B", "E 1 K1 UA B"};
    std::vector<std::string> want = held;
    for (const char* l : {"deq 8", "deqall 8", "lock 2", "deq 8", "deq 0", "deqall 0", "done"}) want.push_back(l);
    // Once the process has seen the copy stand still for a second (its first
    // look after the copy answers 8), the table writes its locks into it,
    // and the releases answer 0.
    EXPECT_EQ(runForm(type,
                      "list;cut;deq:UA:K1;deqall:UA;lock:UB:K1;copyback;deq:UA:K1;sleep:1100;deq:UA:K1;deqall:UA;list;exit",
                      {"LK_B_ERR=" + err}),
              want);
    const std::string said = lttest::ReadFile(err);
    EXPECT_NE(said.find("Backup file " + file() + " is not the file the running table wrote (shorter than the table made it"),
              std::string::npos)
        << said;
    EXPECT_EQ(captest::Count(said, "ackup file "), 1) << said;
    EXPECT_EQ(bcktest::Records(lttest::ReadFile(file())), "");
    EXPECT_EQ(runForm(type, "list;lock:UB:K1;lock:UB:K2"), (std::vector<std::string>{"lock 0", "lock 0", "done"}));

    // A shorter copy put back whole (its header and the records 0 to 3): the
    // 'P' finds it shorter than the table made it (said, 8); seen standing
    // still for a second, the table writes its own locks into it, and the
    // 'P' writes its record.
    ASSERT_EQ(runForm(type, "lock:UA:K1;lock:UA:K2;lock:UA:K3;perm:UA"),
              (std::vector<std::string>{"lock 0", "lock 0", "lock 0", "perm 0", "done"}));
    want = held;
    for (const char* l : {"lock 0", "perm 8", "perm 0", "deqall 0", "E 4 K5 UB B", "done"}) want.push_back(l);
    unlink(err.c_str());
    EXPECT_EQ(runForm(type, "list;cut;copyback:4;lock:UB:K5;perm:UB;sleep:1100;perm:UB;deqall:UA;list;exit",
                      {"LK_B_ERR=" + err}),
              want);
    EXPECT_EQ(captest::Count(lttest::ReadFile(err), "is not the file the running table wrote"), 1);
    EXPECT_EQ(bcktest::Records(lttest::ReadFile(file())), "4:K5:UB");
    EXPECT_EQ(runForm(type, "list;deqall:UB;lock:UC:K1"), (std::vector<std::string>{"E 1 K5 UB B", "deqall 0", "lock 0", "done"}));
  }
}

// A change under the table (the file cut, a saved copy put back in place by
// cp) while the table is quiet, then a process's 'P' in a loop, each beside a
// release of a permanent lock: 8 until the file has stood still for a
// second, then 0 (the release that finds it so rewrites it as well). Its
// trace tells the change once (not once per release that meets it), at most
// one failure for it (not one per 'P'), then the rewrite. The premise
// is a loop of many 'P's answered 8 (a host that gave it too little time
// for that makes the run tell nothing: run again, three times at most).
TEST_F(BackupProc, AChangeUnderTheTableIsTracedOnceWithItsRewrite) {
  const std::string saved = dir_ + "/saved", trace = dir_ + "/trace";
  const struct {
    const char* what;
    std::string change;
  } cases[] = {
      {"the file cut", "truncate -s 0 " + file()},
      {"a saved copy put back in place by cp", "cp " + saved + " " + file()},
  };
  std::string starved;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    for (int attempt = 1;; attempt++) {
      for (const std::string& f : {file(), file() + ".undo", saved, trace, dir_ + "/saved-now", dir_ + "/changed"})
        unlink(f.c_str());
      lktest::HelperProc& h = start("bck-ops", "", {"LK_B_TRACE=" + trace, "LK_B_NOMAP=1",
                                                    "LK_B_OPS=lock:UA:K0;perm:UA;wait:saved-now;lock:UB:K1;perm:UB;"
                                                    "wait:changed;ploop:UC:K2:UA:K0;exit"});
      ASSERT_TRUE(readUntil(h, "wait saved-now"));
      ASSERT_EQ(std::system(("cp " + file() + " " + saved).c_str()), 0);
      touch("saved-now");
      ASSERT_TRUE(readUntil(h, "wait changed"));
      ASSERT_EQ(std::system(k.change.c_str()), 0);
      touch("changed");
      std::vector<std::string> seen;
      EXPECT_TRUE(readUntil(h, "done", &seen));
      EXPECT_EQ(h.Wait(), 0);
      ShmSemRemoveSystem(sysnr_);
      int eights = -1, rc = -1;
      for (const std::string& l : seen) sscanf(l.c_str(), "ploop %d %d", &eights, &rc);
      ASSERT_EQ(rc, 0) << "the 'P' never answered 0 (" << eights << " answers of 8)";
      if (eights < 10) {
        if (attempt < 3) continue;
        starved += std::string(k.what) + ": " + std::to_string(eights) + " answers of 8; ";
        break;
      }
      EXPECT_EQ(lktest::BackupChangeEpisode(lttest::ReadFile(trace)), "");
      break;
    }
  }
  if (!starved.empty()) GTEST_SKIP() << "the host gave the 'P' loop too little time three times: " << starved;
}

// Only the undo cannot be made (its folder read-only: the undo's creation
// fails with EROFS; the backup file is writable): the first 'P' answered 8
// says so on standard error, and the releases that the same cause answers
// with 8 say nothing more.
TEST_F(BackupProc, OnlyTheUndoRefusedIsSaidAtTheFirstPAnswered8) {
  const std::string err = dir_ + "/err", undo = file() + ".undo";
  const std::string line = "Backup file " + file() + " cannot be written (its undo file cannot be written: " +
                           strerror(EROFS) + "): every release of a permanent lock answers 8 and the lock stays held";
  ASSERT_EQ(runOps("lock:UA:K1;perm:UA"), (std::vector<std::string>{"lock 0", "perm 0", "done"}));
  ASSERT_EQ(unlink(undo.c_str()), 0);
  const std::vector<std::string> env{"LK_B_EROFS=.undo", "LK_B_ERR=" + err};
  EXPECT_EQ(runOps("lock:UC:K4;perm:UC;exit", env), (std::vector<std::string>{"lock 0", "perm 8", "done"}));
  std::string said = lttest::ReadFile(err);
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_NE(said.find("until its record can be blanked, and so does every 'P'. Make its undo file writable"),
            std::string::npos)
      << said;
  EXPECT_EQ(captest::Count(said, "ackup file "), 1) << said;
  // K4 went into the file at that process's end (without undo), so UC holds it.
  EXPECT_EQ(runOps("lock:UC:K5;perm:UC;perm:UC;deq:UC:K5;deq:UA:K1;exit", env),
            (std::vector<std::string>{"lock 0", "perm 8", "perm 8", "deq 0", "deq 8", "done"}));
  said = lttest::ReadFile(err);
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(captest::Count(said, "ackup file "), 1) << said;
  EXPECT_EQ(runOps("deq:UA:K1;deqall:UC"), (std::vector<std::string>{"deq 0", "deqall 0", "done"}));
  EXPECT_EQ(runOps("list"), std::vector<std::string>{"done"});
}

// A file whose header is damaged (its format mark changed) restores nothing
// and is not written: said once on standard error, with the mark found, on
// a writable and on a read-only file, in both forms.
TEST_F(BackupProc, ADamagedHeaderIsSaidOnce) {
  const std::string err = dir_ + "/err";
  const struct {
    const char* type;
    const char* erofs;
  } rows[] = {{"", ""}, {"memory", ""}, {"", "/ENQBCK"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string("form '") + r.type + "' read-only '" + r.erofs + "'");
    for (const std::string& f : {file(), file() + ".undo", err}) unlink(f.c_str());
    ASSERT_EQ(runForm(r.type, "lock:UA:K1;perm:UA"), (std::vector<std::string>{"lock 0", "perm 0", "done"}));
    const int32_t mark = 4095;
    const int fd = open(file().c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, &mark, sizeof mark, 24), ssize_t(sizeof mark));
    close(fd);
    const std::string before = lttest::ReadFile(file());
    EXPECT_EQ(runForm(r.type, "list;lock:UB:K1;deq:UB:K1;exit", {std::string("LK_B_EROFS=") + r.erofs, "LK_B_ERR=" + err}),
              (std::vector<std::string>{"lock 0", "deq 0", "done"}));
    const std::string said = lttest::ReadFile(err);
    EXPECT_NE(said.find("The backup file " + file() + " is refused (its header is damaged: format mark 4095, not 4096)"),
              std::string::npos)
        << said;
    EXPECT_EQ(captest::Count(said, "ackup file "), 1) << said;
    EXPECT_EQ(lttest::ReadFile(file()), before);
  }
}

// A full disk (a small file system of the test's folder, in a mount
// namespace of the test's process): the undo, made anew, cannot be written,
// so a restart restores the locks without moving them, and each release of
// one answers 8 and the lock stays. With room again, the releases answer 0
// and no restart brings a lock back.
TEST_F(BackupProc, OnAFullDiskNoReleaseAnswered0ComesBack) {
  if (geteuid() != 0) GTEST_SKIP() << "mounts: runs as root";
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here: " << strerror(errno);
  ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=512k"), 0) << strerror(errno);
  auto run = [&](const std::string& ops) {
    lktest::HelperProc& h = start("bck-ops", "", {"LK_B_OPS=" + ops});
    std::vector<std::string> seen;
    EXPECT_TRUE(readUntil(h, "done", &seen)) << ops;
    EXPECT_EQ(h.Wait(), 0) << ops;
    ShmSemRemoveSystem(sysnr_);
    return seen;
  };
  EXPECT_EQ(run("lock:UA:K1;perm:UA;lock:UB:K2;lock:UB:K3;perm:UB"),
            (std::vector<std::string>{"lock 0", "perm 0", "lock 0", "lock 0", "perm 0", "done"}));
  // The undo goes (its count is 0), and the disk fills up.
  ASSERT_EQ(unlink((file() + ".undo").c_str()), 0);
  const std::string filler = dir_ + "/filler";
  {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    static const char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
  }
  const std::vector<std::string> held{"E 3 K3 UB N", "E 2 K2 UB N", "E 1 K1 UA N"};
  std::vector<std::string> want = held;
  for (const char* l : {"deq 8", "deqall 8"}) want.push_back(l);
  want.insert(want.end(), held.begin(), held.end());
  want.push_back("done");
  EXPECT_EQ(run("list;deq:UA:K1;deqall:UB;list;exit"), want);
  ASSERT_EQ(unlink(filler.c_str()), 0);
  EXPECT_EQ(run("list;deq:UA:K1;deqall:UB"),
            (std::vector<std::string>{"E 3 K3 UB B", "E 2 K2 UB B", "E 1 K1 UA B", "deq 0", "deqall 0", "done"}));
  EXPECT_EQ(run("list"), std::vector<std::string>{"done"});
  EXPECT_EQ(umount2(dir_.c_str(), MNT_DETACH), 0);
}

// The backup file's states (healthy, refused at its name or at its undo's
// by each kind, read-only (also with a record beyond the table's, or kept
// so by an attribute), only its undo read-only or refused, blanks failing
// with an I/O error, a file-size limit, copied over while the process runs,
// its header damaged, held by a backup script's flock at the
// start and taken over by a process other than the starter, and the same
// with a first taker killed inside its take-over, refused at the start and
// handed over (or its link removed) before another process attaches) x the operations of a process in that state
// (a lock of a permanent lock's key, 'P', a release, a release of all, the
// process's end) x the promises, checked after the state's cause has gone
// (a restart, every owner's release of all, another restart): a 'P'
// answered 0 and not released with 0 is held; a release answered 0 of a
// lock the table held never comes back; one owner per key while the
// permanent lock is held; and no lock stays that a release cannot free.
TEST_F(BackupProc, EveryFileStateKeepsThePromisesOfPermanentLocks) {
  const std::string undo = file() + ".undo", kept = dir_ + "/kept", elsewhere = dir_ + "/elsewhere";
  const bool root = geteuid() == 0;
  // K1's record (1) moved beyond the table's records (the file reaches them).
  auto beyondTheTable = [&] {
    std::string image = lttest::ReadFile(file());
    const size_t at = image.size() + 2 * ENQ_BCK_RECORD_SIZE, one = ENQ_BCK_HEADER_SIZE + ENQ_BCK_RECORD_SIZE;
    image.resize(at + ENQ_BCK_RECORD_SIZE, '\0');
    memcpy(&image[at], &image[one], ENQ_BCK_RECORD_SIZE);
    memset(&image[one], 0, ENQ_BCK_RECORD_SIZE);
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << image;
    return 0;
  };
  auto markAs = [&](int32_t mark) {
    const int fd = open(file().c_str(), O_WRONLY);
    const bool ok = fd >= 0 && pwrite(fd, &mark, sizeof mark, 24) == ssize_t(sizeof mark);
    return (fd >= 0 ? close(fd) : -1) | (ok ? 0 : -1);
  };
  // A backup script's flock while S starts the table (refused the file: its
  // lock answers 8), let go before the state's process runs, whose first
  // operation takes the file over; S stays attached until the heal.
  lktest::HelperProc* starter = nullptr;
  auto heldStart = [&]() -> int {
    const int fd = open(file().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_SH | LOCK_NB) != 0) return -1;
    starter = &start("bck-ops", "", {"LK_B_NOMAP=1", "LK_B_OPS=lock:US:KS;wait:go"});
    const bool refused = starter->ReadLine() == "lock 8" && starter->ReadLine() == "wait go";
    close(fd);
    return refused ? 0 : -1;
  };
  // Then a first taker T is killed right after its rewrite's first record
  // reached the file: the journal puts the table and the hold back.
  auto killedTaker = [&]() -> int {
    if (heldStart() != 0) return -1;
    lktest::HelperProc& t = start("bck-ops", "", {"LK_B_NOMAP=1", "LK_B_KILLREC=1", "LK_B_OPS=lock:UT:KT"});
    return t.Wait() == 128 + SIGKILL ? 0 : -1;
  };
  // S starts the table while a symbolic link stands at the file's name
  // (refused: the file's locks are not restored, S's lock answers 0); the
  // file is handed over (the link replaced by it) before the state's process
  // attaches to the running table.
  auto refusedStart = [&](bool handedOver) -> int {
    if (rename(file().c_str(), kept.c_str()) != 0 || symlink(elsewhere.c_str(), file().c_str()) != 0) return -1;
    starter = &start("bck-ops", "", {"LK_B_NOMAP=1", "LK_B_OPS=lock:US:KS;wait:go"});
    const bool ran = starter->ReadLine() == "lock 0" && starter->ReadLine() == "wait go";
    return (ran ? 0 : -1) | unlink(file().c_str()) | (handedOver ? rename(kept.c_str(), file().c_str()) : 0);
  };
  auto endStarter = [&]() -> int {
    touch("go");
    const int rc = starter != nullptr && starter->Wait() == 0 ? 0 : -1;
    starter = nullptr;
    unlink((dir_ + "/go").c_str());
    return rc;
  };
  struct State {
    const char* what;
    std::function<int()> place, heal;
    std::vector<std::string> env;
    std::string first = "";  // steps ahead of the operations
    std::string last = "";   // steps after them, before the process's end
    bool unread = false;     // the file cannot be read meanwhile: a release of a 'P' answered 8 may answer 8
    const char* perm = nullptr;  // the first 'P''s answer where the state decides it
    bool empty = false;          // UA's K1 released first: the file holds no lock when the state is placed
  } states[] = {
      {"healthy", [] { return 0; }, [] { return 0; }, {}},
      {"a symbolic link at the undo's name",
       [&] { return unlink(undo.c_str()) | symlink(elsewhere.c_str(), undo.c_str()); }, [&] { return unlink(undo.c_str()); }, {}},
      {"a file of a user outside the group at the undo's name",
       [&] { return unlink(undo.c_str()) | close(open(undo.c_str(), O_CREAT | O_WRONLY, 0640)) | chown(undo.c_str(), 65534, 65533); },
       [&] { return unlink(undo.c_str()); }, {}},
      {"an undo the kernel refuses", [] { return 0; }, [] { return 0; }, {"LK_B_EACCES=.undo"}},
      {"a symbolic link at the backup file's name",
       [&] { return rename(file().c_str(), kept.c_str()) | symlink(elsewhere.c_str(), file().c_str()); },
       [&] { return unlink(file().c_str()) | rename(kept.c_str(), file().c_str()); }, {}},
      {"a backup file of a user outside the group",
       [&] { return chown(file().c_str(), 65534, 65533) | chmod(file().c_str(), 0640); },
       [&] { return chown(file().c_str(), 0, 0) | chmod(file().c_str(), 0660); }, {}},
      {"a backup file the kernel refuses", [] { return 0; }, [] { return 0; }, {"LK_B_EACCES=/ENQBCK"}},
      {"a read-only backup file", [] { return 0; }, [] { return 0; }, {"LK_B_EROFS=/ENQBCK"}},
      {"a read-only undo", [] { return 0; }, [] { return 0; }, {"LK_B_EROFS=.undo"}},
      {"blanks failing with an I/O error", [] { return 0; }, [] { return 0; }, {}, "failblank;"},
      {"a file-size limit below the file's size", [] { return 0; }, [] { return 0; }, {}, "fsize:512;"},
      {"read-only, records beyond the table", beyondTheTable, [] { return 0; }, {"LK_B_EROFS=/ENQBCK"}},
      {"an attribute keeps it from writing", [] { return 0; }, [] { return 0; }, {"LK_B_EPERM=/ENQBCK"}},
      {"only the undo refused", [&] { return unlink(undo.c_str()); }, [] { return 0; }, {"LK_B_EROFS=.undo"}},
      // The table runs (its locks read) before the copy starts: a table
      // started while a copy is still landing starts from what has landed,
      // and the rest, landing under it, is replaced by its own locks.
      {"copied over while running", [] { return 0; }, [] { return 0; }, {}, "list;cut;", "copyback;", true},
      {"header damaged", [&] { return markAs(4095); }, [&] { return markAs(int32_t(ENQ_BCK_MARK)); }, {}},
      {"held at the start, taken over by another process", heldStart, endStarter, {}, "quiet:UQ:KQ;"},
      {"taken over, the taker killed", killedTaker, endStarter, {}, "quiet:UQ:KQ;"},
      {"refused at the start, handed over, a new process attaches", [&] { return refusedStart(true); }, endStarter,
       {}, "", "", false, "8"},
      {"refused at the start, the link removed, a new process attaches", [&] { return refusedStart(false); },
       [&] { return endStarter() | rename(kept.c_str(), file().c_str()); }, {}, "", "", false, "0"},
      {"refused at the start, handed over holding no lock, a new process attaches", [&] { return refusedStart(true); },
       endStarter, {}, "", "", false, "0", true},
  };
  // The answers of a process's steps, by step ("<step> <rc>"), and its list.
  struct Said {
    std::vector<std::string> answers;
    std::map<std::string, std::string> held;  // key -> owner
  };
  auto said = [](const std::vector<std::string>& lines) {
    Said r;
    for (const std::string& l : lines) {
      std::istringstream row(l);
      std::string tag, slot, key, owner;
      row >> tag;
      if (tag == "E" && (row >> slot >> key >> owner)) r.held[key] = owner;
      else if (tag != "done") r.answers.push_back(l);
    }
    return r;
  };
  for (const State& st : states) {
    SCOPED_TRACE(st.what);
    if (!root && std::string(st.what).find("outside the group") != std::string::npos) continue;
    for (const std::string& f : {file(), undo, kept, elsewhere}) unlink(f.c_str());
    ASSERT_EQ(said(runOps("lock:UA:K1;perm:UA")).answers, (std::vector<std::string>{"lock 0", "perm 0"}));
    if (st.empty) {
      ASSERT_EQ(said(runOps("deqall:UA")).answers, std::vector<std::string>{"deqall 0"});
    }
    ASSERT_EQ(st.place(), 0);
    // UA's K1 permanent; UC's K2 and UD's K3, K4 made permanent and released.
    const Said a = said(runOps(st.first + "list;lock:UB:K1;lock:UC:K2;perm:UC;deq:UC:K2;lock:UE:K2;lock:UD:K3;lock:UD:K4;"
                               "perm:UD;deqall:UD;deq:UA:K1;" +
                               st.last + "exit",
                               st.env));
    ASSERT_EQ(a.answers.size(), 10u);
    auto rc = [&](size_t i) { return a.answers[i].substr(a.answers[i].find(' ') + 1); };
    // One owner per key: K1 of UA, held, is not granted to UB.
    const bool heldK1 = a.held.count("K1") != 0;
    if (heldK1) {
      EXPECT_EQ(a.answers[0], "lock 2");
    }
    // A release answered 0 frees the key for another owner.
    EXPECT_EQ(rc(4), rc(3) == "0" ? "0" : "2");
    if (st.perm != nullptr) {
      EXPECT_EQ(rc(2), st.perm);
    }
    // None of these states leaves a record of a lock whose 'P' answered 8:
    // its release answers 0 (where the file can be read).
    if (rc(2) != "0" && !st.unread) {
      EXPECT_EQ(rc(3), "0");
    }
    if (rc(7) != "0" && !st.unread) {
      EXPECT_EQ(rc(8), "0");
    }
    ASSERT_EQ(st.heal(), 0);
    const Said b = said(runOps("list;deqall:UA;deqall:UB;deqall:UC;deqall:UD;deqall:UE;list"));
    // A 'P' answered 0 whose release did not answer 0 is held; a release
    // answered 0 never comes back.
    std::map<std::string, std::string> want;
    // A file refused at its name restores none of its locks: a release of
    // one frees nothing there, and the lock is back once the file is.
    if (!st.empty && (rc(9) != "0" || !heldK1)) want["K1"] = "UA";
    if (rc(2) == "0" && rc(3) != "0") want["K2"] = "UC";
    if (rc(7) == "0" && rc(8) != "0") want["K3"] = want["K4"] = "UD";
    std::map<std::string, std::string> back = b.held;
    for (const auto& [key, owner] : want) {
      EXPECT_EQ(back.count(key) != 0 ? back[key] : "-", owner) << key;
      back.erase(key);
    }
    // What else came back is a 'P' answered 8 written later, never a release answered 0.
    for (const auto& [key, owner] : back) {
      EXPECT_FALSE(key == "K1" && rc(9) == "0" && heldK1) << key;
      EXPECT_FALSE(key == "K2" && rc(3) == "0") << key;
      EXPECT_FALSE((key == "K3" || key == "K4") && rc(8) == "0") << key;
    }
    // Every lock is released with 0 once the cause has gone, and stays released.
    EXPECT_EQ(b.answers, (std::vector<std::string>{"deqall 0", "deqall 0", "deqall 0", "deqall 0", "deqall 0"}));
    EXPECT_EQ(runOps("list"), std::vector<std::string>{"done"});
  }
}

// The file at the backup file's name is not the one the running table wrote
// (cut to its header, a copy landing over it, renamed over, removed), or one
// the table's start never read (refused at its open, then handed over): the
// causes placed by another program while a keeper process keeps the table,
// each next operation made by another process, one such process killed
// inside the frame of its rewrite, or a leaving one at each write of its
// leaving rewrite. The promises over every answer of every
// process, checked at a restart: a lock whose 'P' answered 0 and whose
// release did not answer 0 is held by its owner; a lock released with 0 (or
// never permanent) is not; a 'P' answered 8 may have gone either way. The
// cause is said on standard error, at most once a process. A saved copy
// written in place (cp: the same inode, its size the table's) while no
// process looks is seen by what the table's own last write left on the
// file; so is the rest of a copy landing after the table's rewrite, and a
// copy put back after a writer was killed between its write and its reading
// of what the write left. Where a phase lists its answers, they are the ones
// given. The safe neighbours (a chmod, a second hard link, copies taken
// away, no birth time, a writer killed so with nothing put back, a process's
// exit held at its look while another process writes) answer 0 and say
// nothing; a touch, or the table's own bytes copied back in place, costs
// one change and a second of 8, however the rewrite answers it.
TEST_F(BackupProc, AFileNotTheOneTheTableWroteLosesNothingAnswered0) {
  const std::string kept = dir_ + "/kept";
  const bool root = geteuid() == 0;
  std::string image;  // the file as a copy taken before the cause holds it
  auto save = [&] { image = lttest::ReadFile(file()); };
  auto writeAt = [&](int flags, size_t from, size_t to) {
    const int fd = open(file().c_str(), O_WRONLY | flags);
    const ssize_t n = ssize_t(to - from);
    const bool ok = fd >= 0 && pwrite(fd, image.data() + from, size_t(n), off_t(from)) == n;
    return (fd >= 0 ? close(fd) : -1) | (ok ? 0 : -1);
  };
  auto cutTo = [&](off_t size) {
    save();
    return truncate(file().c_str(), size);
  };
  auto copyWhole = [&] { return writeAt(O_TRUNC, 0, image.size()); };
  auto copyHead = [&] {
    save();
    return writeAt(O_TRUNC, 0, ENQ_BCK_HEADER_SIZE);
  };
  auto copyRest = [&] { return writeAt(0, ENQ_BCK_HEADER_SIZE, image.size()); };
  auto renameOver = [&] {
    // cp -p F F.new; mv F.new F
    save();
    struct stat st;
    const std::string fresh = file() + ".new";
    if (stat(file().c_str(), &st) != 0) return -1;
    std::ofstream(fresh, std::ios::binary) << image;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return chmod(fresh.c_str(), st.st_mode & 07777) | utimensat(AT_FDCWD, fresh.c_str(), times, 0) |
           rename(fresh.c_str(), file().c_str());
  };
  auto handOver = [&] { return unlink(file().c_str()) | rename(kept.c_str(), file().c_str()); };
  // A saved copy (its image kept too), and that copy put back in place by cp.
  const std::string saved = dir_ + "/saved";
  auto saveCopy = [&] {
    save();
    std::ofstream(saved, std::ios::binary) << image;
    return 0;
  };
  auto cpBack = [&] { return std::system(("cp " + saved + " " + file()).c_str()); };
  auto headBack = [&] { return writeAt(O_TRUNC, 0, ENQ_BCK_HEADER_SIZE); };
  auto sameMode = [&] {
    struct stat st;
    return stat(file().c_str(), &st) | chmod(file().c_str(), st.st_mode & 07777);
  };
  auto takenAway = [&] {
    const std::string f = file(), d = dir_ + "/away";
    return std::system(("mkdir -p " + d + " && cp " + f + " " + d + "/cp && cp -a " + f + " " + d + "/cpa && tar cf " + d +
                        "/t.tar -C " + dir_ + " ENQBCK && cat " + f + " > " + d + "/cat && dd if=" + f + " of=" + d +
                        "/dd status=none && cmp " + f + " " + d + "/dd")
                           .c_str());
  };
  // Does `step` (another program's writing of the file) again until the
  // file's modification time moved: a step landing within the clock tick
  // of the table's own last write leaves it where it was.
  auto movingTime = [&](const std::function<int()>& step) {
    for (int round = 0; round < 100; round++) {
      struct stat before, after;
      if (stat(file().c_str(), &before) != 0 || step() != 0 || stat(file().c_str(), &after) != 0) return -1;
      if (before.st_mtim.tv_sec != after.st_mtim.tv_sec || before.st_mtim.tv_nsec != after.st_mtim.tv_nsec) return 0;
      usleep(10000);
    }
    return -1;
  };
  auto cpBackMoving = [&] { return movingTime(cpBack); };
  // cp of the file to another and back in place: its own bytes, its time moved.
  auto ownBytesBack = [&] {
    const std::string other = dir_ + "/other";
    return movingTime([&] { return std::system(("cp " + file() + " " + other + " && cp " + other + " " + file()).c_str()); });
  };
  // A process of the row's form that writes while another waits ("wait:mid"):
  // its lock and 'P' land whole, then it waits for "judged" to lock, 'P'
  // and release all (otherAnswers: those answers, once the waiting process
  // has ended). Its answers join the row's (feedOther).
  std::string form;
  std::function<void(const std::string&, const std::vector<std::string>&)> feedOther;
  lktest::HelperProc* other = nullptr;
  const std::string otherFirst = "lock:UD:K5;perm:UD", otherThen = "lock:UD:K6;perm:UD;deqall:UD";
  auto otherWrites = [&] {
    usleep(20000);  // its write in a clock tick of its own, after the held look's
    other = &start("bck-ops", form,
                   {"LK_B_ERR=" + dir_ + "/errw", "LK_B_OPS=" + otherFirst + ";wait:judged;" + otherThen + ";exit"});
    std::vector<std::string> seen;
    const bool waits = readUntil(*other, "wait judged", &seen);
    feedOther(otherFirst, seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"lock 0", "perm 0", "wait judged"}));
    return waits ? 0 : -1;
  };
  auto otherAnswers = [&] {
    touch("judged");
    std::vector<std::string> seen;
    const bool done = readUntil(*other, "done", &seen);
    feedOther(otherThen, seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"lock 0", "perm 0", "deqall 0", "done"}));
    const std::string err = lttest::ReadFile(dir_ + "/errw");
    EXPECT_EQ(captest::Count(err, "ackup file "), 0) << err;
    return done && other->Wait() == 0 ? 0 : -1;
  };
  struct Phase {
    std::function<int()> act;  // another program's step; else a process's
    std::string ops;
    std::vector<std::string> env = {};
    bool killed = false;  // the process is killed inside its frame (LK_B_KILLREC)
    std::function<int()> during = nullptr;  // another program's step while the process waits ("wait:mid")
    std::string answers = "";  // the process's answers ("lock 0;perm 8"), where the row states them
    // Where set, the process's run from its start to its end needs no more
    // than this (its exit waits at most three seconds for the file to stand
    // still): a run longer than that, the host having held the process,
    // leaves the later answers and the count of lines unjudged, said.
    int withinMs = 0;
  };
  struct Row {
    const char* what;
    std::vector<Phase> phases;
    // 1: the cause is said (once a process, at least once); 2: by one
    // process only (one change counted); 0: nothing is said; -1: either.
    int said;
    std::function<int()> beforeStart = [] { return 0; };
    std::vector<std::string> keeperEnv = {};
    std::string keeperOps = "lock:US:KS;wait:go";
    bool rootOnly = false;
    std::string keeperAnswers = "";  // the keeper's answers after "go", where the row states them
  };
  const std::string quiet = "lock:UB:K3;perm:UB;deq:UA:K0";
  // Cut to its header; a process attaches (its open makes the file whole
  // again, blank), leaves, and is killed right before write n of its
  // leaving rewrite (without undo: the records of K0, K1, K2 in turn) while
  // the keeper stays attached. Cut while that process waits attached, its
  // rewrite's open makes the file whole: write 1 is that extension. The
  // keeper (or a new process) releases `key`, whose record that rewrite had
  // not written: 8 until the file has stood still for a second, then 0,
  // and the lock never comes back.
  enum Releaser { kKeeper, kNewProcess };
  auto leaverKilled = [&](const char* what, int n, const std::string& key, Releaser by, bool cutAttached = false) {
    const std::string release = "deq:UA:" + key + ";sleep:1100;deq:UA:" + key;
    const std::vector<std::string> kill = {"LK_B_KILLLEAVE=" + std::to_string(n)};
    auto cut = [&] { return cutTo(ENQ_BCK_HEADER_SIZE); };
    Row r{what, {}, 1};
    if (cutAttached) r.phases = {{nullptr, "lock:UY:KY;wait:mid;exit", kill, true, cut}};
    else r.phases = {{cut, ""}, {nullptr, "lock:UY:KY;exit", kill, true}};
    if (by == kKeeper) {
      r.keeperOps = "lock:US:KS;wait:go;" + release;
      r.keeperAnswers = "deq 8;deq 0";
    } else {
      r.phases.push_back({nullptr, release, {}, false, nullptr, "deq 8;deq 0"});
    }
    return r;
  };
  const Row rows[] = {
      {"cut to its header, 'P', the whole copy back, 'P'",
       {{[&] { return cutTo(ENQ_BCK_HEADER_SIZE); }, ""},
        {nullptr, "lock:UB:K3;perm:UB;wait:mid;lock:UB:K5;perm:UB", {}, false, copyWhole},
        {nullptr, "sleep:1100;lock:UC:K4;perm:UC;deq:UA:K1"}},
       1},
      {"cut to its header, 'P'", {{[&] { return cutTo(ENQ_BCK_HEADER_SIZE); }, ""}, {nullptr, "lock:UB:K3;perm:UB"}}, 1},
      {"cut to its header, the rewriting process killed",
       {{[&] { return cutTo(ENQ_BCK_HEADER_SIZE); }, ""},
        {nullptr, "lock:UB:K3;perm:UB;sleep:1100;perm:UB", {"LK_B_KILLREC=1"}, true},
        {nullptr, "lock:UC:K4;perm:UC;deq:UA:K2"}},
       1},
      leaverKilled("cut to its header, a leaving process killed at its rewrite's 1st write, the keeper releases", 1,
                   "K0", kKeeper),
      leaverKilled("the same at its 2nd write", 2, "K1", kKeeper),
      leaverKilled("the same at its 3rd write", 3, "K2", kKeeper),
      leaverKilled("the same at its 1st write, a new process releases", 1, "K0", kNewProcess),
      leaverKilled("cut under the leaving process, killed at its rewrite's extension", 1, "K0", kKeeper, true),
      leaverKilled("cut under the leaving process, killed at its rewrite's 2nd write", 2, "K0", kKeeper, true),
      {"a saved copy written in place by cp, no process looking, then a 'P' and a release",
       {{saveCopy, ""}, {nullptr, "deq:UA:K1", {}, false, nullptr, "deq 0"}, {cpBack, ""},
        {nullptr, "lock:UB:K3;perm:UB;deq:UA:K2", {}, false, nullptr, "lock 0;perm 8;deq 8"}},
       1},
      {"a copy in two writes a second apart, the table's rewrite between them",
       {{saveCopy, ""}, {nullptr, "deq:UA:K1", {}, false, nullptr, "deq 0"}, {headBack, ""},
        {nullptr, "lock:UB:K3;perm:UB;sleep:1100;perm:UB", {}, false, nullptr, "lock 0;perm 8;perm 0"}, {copyRest, ""},
        {nullptr, "lock:UC:K4;perm:UC;deq:UA:K2", {}, false, nullptr, "lock 0;perm 8;deq 8"}},
       1},
      // Killed after the rewrite answered the change (its journaled word
      // stored), at the 'P''s own record: the journal takes the word back
      // with the frame as the undo puts the copy's records back, so the
      // next process finds the change open again.
      {"a saved copy written in place by cp, the rewriting process killed after its rewrite",
       {{saveCopy, ""}, {nullptr, "deq:UA:K1", {}, false, nullptr, "deq 0"}, {cpBack, ""},
        {nullptr, "lock:UB:K3;perm:UB;sleep:1100;perm:UB", {"LK_B_KILLKEY=K3:2"}, true},
        {nullptr, "lock:UC:K4;perm:UC;deq:UA:K2", {}, false, nullptr, "lock 0;perm 8;deq 8"}},
       1},
      // A writer killed right after its record's write, before its reading
      // of what the write left: a saved copy put back before any other
      // write is told from that write by what the file holds once the dead
      // frame is taken back (the copy lacks K5, whose 'P' answered 0; K1,
      // released with 0, is in it where the killed write and its take-back
      // land). The next process's 'P' or release answers 8, and 0 a second
      // later, once the file is rewritten.
      {"a writer killed between its write and its reading, a saved copy written in place, a 'P'",
       {{saveCopy, ""}, {nullptr, "lock:UE:K5;perm:UE;deq:UA:K1", {}, false, nullptr, "lock 0;perm 0;deq 0"},
        {nullptr, "lock:UB:K3;perm:UB", {"LK_B_KILLREC=1"}, true}, {cpBackMoving, ""},
        {nullptr, "lock:UC:K4;perm:UC;sleep:1100;perm:UC;deq:UA:K2", {}, false, nullptr, "lock 0;perm 8;perm 0;deq 0"}},
       1},
      {"a writer killed between its write and its reading, a saved copy written in place, a release",
       {{saveCopy, ""}, {nullptr, "lock:UE:K5;perm:UE;deq:UA:K1", {}, false, nullptr, "lock 0;perm 0;deq 0"},
        {nullptr, "lock:UB:K3;perm:UB", {"LK_B_KILLREC=1"}, true}, {cpBackMoving, ""},
        {nullptr, "deq:UA:K2;sleep:1100;deq:UA:K2;lock:UC:K4;perm:UC", {}, false, nullptr, "deq 8;deq 0;lock 0;perm 0"}},
       1},
      {"a writer killed between its write and its reading, nothing put back",
       {{nullptr, "lock:UB:K3;perm:UB", {"LK_B_KILLREC=1"}, true},
        {nullptr, "lock:UC:K4;perm:UC;deq:UA:K2", {}, false, nullptr, "lock 0;perm 0;deq 0"}},
       0},
      // Put back by cp inside a 'P' of 160 records, right before the undo's
      // write for its 81st (a chosen write, through the call table, after the
      // look where the transaction's undo began): the look right before that
      // record's write sees it, the 'P' answers 8.
      {"a saved copy written in place by cp inside a 'P' of 160 records",
       {{saveCopy, ""}, {nullptr, "deq:UA:K1", {}, false, nullptr, "deq 0"},
        {nullptr, "locks:UB:160:M;perm:UB", {"LK_B_SAVED=" + saved, "LK_B_COPYAT=1:161"}, false, nullptr,
         "locks 0;perm 8"},
        {nullptr, "sleep:1100;lock:UC:K4;perm:UC;deq:UA:K2"}},
       1},
      {"a copy landing in two writes, a 'P' between them",
       {{copyHead, ""}, {nullptr, "lock:UB:K3;perm:UB;wait:mid;deq:UA:K1", {}, false, copyRest},
        {nullptr, "sleep:1100;perm:UB;deq:UA:K2"}},
       1},
      {"renamed over",
       {{renameOver, ""}, {nullptr, "lock:UB:K3;perm:UB;deq:UA:K0"}, {nullptr, "sleep:1100;lock:UC:K4;perm:UC;deq:UA:K1"}},
       1},
      {"removed, a new process attaches",
       {{[&] { return unlink(file().c_str()); }, ""}, {nullptr, "lock:UB:K3;perm:UB;deq:UA:K0"},
        {nullptr, "lock:UC:K4;perm:UC;deq:UA:K2"}},
       1},
      {"refused at the start (a link), handed over, its owner relocks and releases",
       {{handOver, ""}, {nullptr, "lock:UA:K1;perm:UA;deq:UA:K1;deqall:UA"}},
       1,
       [&] { return rename(file().c_str(), kept.c_str()) | symlink(kept.c_str(), file().c_str()); }},
      {"refused at the start (a FIFO), handed over, its owner relocks and releases",
       {{handOver, ""}, {nullptr, "lock:UA:K1;perm:UA;deq:UA:K1"}},
       1,
       [&] { return rename(file().c_str(), kept.c_str()) | mkfifo(file().c_str(), 0660); }},
      {"refused at the start (another user's), handed over by chown, its owner relocks and releases",
       {{[&] { return chown(file().c_str(), 0, 0) | chmod(file().c_str(), 0660); }, ""},
        {nullptr, "lock:UA:K2;perm:UA;deq:UA:K2"}},
       1,
       [&] { return chown(file().c_str(), 65534, 65533) | chmod(file().c_str(), 0640); },
       {},
       "lock:US:KS;wait:go",
       1},
      {"refused at the start, handed over, the starter relocks and releases",
       {{handOver, ""}, {[&] { touch("handed"); return 0; }, ""}},
       1,
       [&] { return rename(file().c_str(), kept.c_str()) | symlink(kept.c_str(), file().c_str()); },
       {},
       "lock:US:KS;wait:handed;lock:UA:K1;perm:UA;deq:UA:K1;wait:go"},
      {"no descriptor left at the start's open",
       {{nullptr, "lock:UA:K1;perm:UA;deq:UA:K1"}},
       1,
       [] { return 0; },
       {"LK_B_EMFILE=/ENQBCK"}},
      // Safe neighbours.
      {"cut to nothing, the whole copy back",
       {{[&] { return cutTo(0); }, ""}, {nullptr, "deq:UA:K0"}, {copyWhole, ""},
        {nullptr, "sleep:1100;deq:UA:K1;lock:UC:K4;perm:UC"}},
       -1},
      {"its own bytes written over it in place before the 'P'", {{[&] { save(); return copyWhole(); }, ""}, {nullptr, quiet}},
       1},
      // The table holds no permanent lock: the rewrite that answers the
      // change writes nothing and reads the file all the same, so no later
      // look counts a second change (a second of 8 more). Answered by a
      // 'P' a second later, or by a process's exit.
      {"its own bytes copied back in place, no permanent lock held, a 'P' a second apart, another process's exit",
       {{nullptr, "deqall:UA", {}, false, nullptr, "deqall 0"}, {ownBytesBack, ""},
        {nullptr, "lock:UB:K3;perm:UB;sleep:1100;perm:UB;deq:UB:K3", {}, false, nullptr, "lock 0;perm 8;perm 0;deq 0"},
        {nullptr, "lock:UC:K4;deq:UC:K4", {}, false, nullptr, "lock 0;deq 0"},
        {nullptr, "lock:UD:K5;perm:UD;deq:UD:K5", {}, false, nullptr, "lock 0;perm 0;deq 0"}},
       2},
      {"its own bytes copied back in place, no permanent lock held, answered by a process's exit",
       {{nullptr, "deqall:UA", {}, false, nullptr, "deqall 0"}, {ownBytesBack, ""},
        {nullptr, "lock:UC:K4;deq:UC:K4", {}, false, nullptr, "lock 0;deq 0", 3000},
        {nullptr, "lock:UD:K5;perm:UD;deq:UD:K5", {}, false, nullptr, "lock 0;perm 0;deq 0"}},
       2},
      // A process's exit looks at the name without the table semaphore,
      // held there while another process's 'P' lands whole: whether the
      // file was written in place is judged under the semaphore, so no
      // change is counted, and the other process's next 'P' (made while
      // the exit judges) and the next process's answer 0.
      {"the exit's look at the name held back while another process writes a 'P'",
       {{nullptr, "lock:UB:K3;perm:UB;deq:UA:K0", {"LK_B_HOLDEXIT=1"}, false, otherWrites, "lock 0;perm 0;deq 0"},
        {otherAnswers, ""},
        {nullptr, "lock:UC:K4;perm:UC;deq:UA:K1", {}, false, nullptr, "lock 0;perm 0;deq 0"}},
       0},
      {"touched: its times set to now by another program",
       {{[&] { return utimensat(AT_FDCWD, file().c_str(), nullptr, 0); }, ""},
        {nullptr, "lock:UB:K3;perm:UB;sleep:1100;perm:UB;deq:UA:K0", {}, false, nullptr, "lock 0;perm 8;perm 0;deq 0"}},
       1},
      {"a second hard link made to it",
       {{[&] { return link(file().c_str(), (dir_ + "/second").c_str()); }, ""}, {nullptr, quiet}}, 0},
      {"its mode set again (chmod)", {{sameMode, ""}, {nullptr, quiet}}, 0},
      {"copies taken away (cp, cp -a, tar, cat, dd)", {{takenAway, ""}, {nullptr, quiet}}, 0},
      {"no birth time", {{nullptr, quiet, {"LK_B_NOBIRTH=1"}}}, 0, [] { return 0; }, {"LK_B_NOBIRTH=1"}},
  };
  // The keys' states over the answers, in order.
  enum class St { Normal, Perm, Maybe };
  struct Key {
    std::string owner;
    St st;
  };
  for (const std::string type : {"", "memory"}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + ", form '" + type + "'");
      if (r.rootOnly && !root) continue;
      for (const std::string& f : {file(), file() + ".undo", kept, saved, dir_ + "/second", dir_ + "/go", dir_ + "/handed",
                                   dir_ + "/mid", dir_ + "/judged", dir_ + "/errw"})
        unlink(f.c_str());
      form = type;
      std::map<std::string, Key> keys;
      // Feeds the answers of `lines` to the steps of `ops` ("" for steps without one).
      auto feed = [&](const std::string& ops, const std::vector<std::string>& lines) {
        std::vector<std::string> answers;
        for (const std::string& l : lines)
          if (l.rfind("lock ", 0) == 0 || l.rfind("locks ", 0) == 0 || l.rfind("perm ", 0) == 0 ||
              l.rfind("deq ", 0) == 0 || l.rfind("deqall ", 0) == 0)
            answers.push_back(l.substr(l.find(' ') + 1));
        std::stringstream in(ops);
        size_t k = 0;
        for (std::string step; std::getline(in, step, ';');) {
          std::vector<std::string> f;
          std::stringstream s(step);
          for (std::string p; std::getline(s, p, ':');) f.push_back(p);
          if (f[0] != "lock" && f[0] != "locks" && f[0] != "perm" && f[0] != "deq" && f[0] != "deqall") continue;
          const std::string rc = k < answers.size() ? answers[k++] : "";  // "": killed before its answer
          const std::string& op = f[0];
          if (op == "lock") {
            if (rc == "0" && keys.count(f[2]) == 0) keys[f[2]] = {f[1], St::Normal};
            continue;
          }
          if (op == "locks") {
            const std::string prefix = f.size() > 3 ? f[3] : "K";
            for (int i = 0; rc == "0" && i < atoi(f[2].c_str()); i++) keys[prefix + std::to_string(i)] = {f[1], St::Normal};
            continue;
          }
          std::vector<std::string> released;
          for (auto& [key, v] : keys) {
            if (v.owner != f[1]) continue;
            if (op == "perm") {
              if (rc == "0") v.st = St::Perm;
              else if (v.st == St::Normal) v.st = St::Maybe;
            } else if (op == "deqall" || f[2] == key) {
              if (rc == "0") released.push_back(key);
              else if (rc.empty()) v.st = St::Maybe;
            }
          }
          for (const std::string& key : released) keys.erase(key);
        }
      };
      feedOther = feed;
      const std::string first = "lock:UA:K0;lock:UA:K1;lock:UA:K2;perm:UA";
      feed(first, runForm(type, first));
      ASSERT_EQ(r.beforeStart(), 0);
      std::vector<std::string> keeperEnv = r.keeperEnv;
      // Every process ends with its exit handlers (the last one's flush).
      keeperEnv.push_back("LK_B_OPS=" + r.keeperOps + ";exit");
      keeperEnv.push_back("LK_B_ERR=" + dir_ + "/err0");
      lktest::HelperProc& keeper = start("bck-ops", type, keeperEnv);
      std::vector<std::string> keeperLines;
      for (std::string l = keeper.ReadLine(); !l.empty(); l = keeper.ReadLine()) {
        keeperLines.push_back(l);
        if (l.rfind("wait ", 0) == 0) break;
      }
      // The keeper's steps up to its first wait.
      std::string keeperHead = r.keeperOps.substr(0, r.keeperOps.find(";wait:"));
      feed(keeperHead, keeperLines);
      int n = 0;
      std::vector<std::string> errs{dir_ + "/err0"};
      bool judged = true;
      for (const Phase& p : r.phases) {
        if (p.act) {
          ASSERT_EQ(p.act(), 0);
          continue;
        }
        std::vector<std::string> env = p.env;
        errs.push_back(dir_ + "/err" + std::to_string(++n));
        env.push_back("LK_B_ERR=" + errs.back());
        env.push_back("LK_B_OPS=" + p.ops + (p.killed ? "" : ";exit"));
        const auto started = std::chrono::steady_clock::now();
        lktest::HelperProc& h = start("bck-ops", type, env);
        std::vector<std::string> seen;
        if (p.during) {
          ASSERT_TRUE(readUntil(h, "wait mid", &seen));
          ASSERT_EQ(p.during(), 0);
          touch("mid");
        }
        // A process held at its exit said "done" before "wait mid".
        const bool done = std::find(seen.begin(), seen.end(), "done") != seen.end() || readUntil(h, "done", &seen);
        const int rc = h.Wait();
        const auto ranMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (p.killed) {
          EXPECT_EQ(rc, 128 + SIGKILL) << p.ops;
        } else {
          EXPECT_TRUE(done) << p.ops;
          EXPECT_EQ(rc, 0) << p.ops;
        }
        feed(p.ops, seen);
        if (!p.answers.empty() && judged) {
          std::string got;
          for (const std::string& l : seen)
            if (l != "done" && l.rfind("wait ", 0) != 0) got += (got.empty() ? "" : ";") + l;
          EXPECT_EQ(got, p.answers) << p.ops;
        }
        if (r.said == 0 && judged) {
          for (const std::string& l : seen)
            if (l != "done" && l.rfind("wait ", 0) != 0) {
              EXPECT_EQ(l.substr(l.find(' ') + 1), "0") << l;
            }
        }
        if (p.withinMs != 0 && ranMs > p.withinMs) {
          judged = false;
          printf("%s: the process ran %lld ms, beyond the %d ms the row needs (the host held it): its later answers "
                 "are not judged\n",
                 r.what, static_cast<long long>(ranMs), p.withinMs);
        }
      }
      touch("go");
      std::vector<std::string> rest;
      EXPECT_TRUE(readUntil(keeper, "done", &rest));
      EXPECT_EQ(keeper.Wait(), 0);
      const size_t tail = r.keeperOps.find(";wait:");
      std::string keeperRest = r.keeperOps.substr(tail + 1);
      keeperRest = keeperRest.substr(keeperRest.find(';') + 1);
      feed(keeperRest, rest);
      if (!r.keeperAnswers.empty()) {
        std::string got;
        for (const std::string& l : rest)
          if (l != "done") got += (got.empty() ? "" : ";") + l;
        EXPECT_EQ(got, r.keeperAnswers) << r.keeperOps;
      }
      ShmSemRemoveSystem(sysnr_);
      // The restart.
      std::map<std::string, std::string> held;
      for (const std::string& l : runForm(type, "list")) {
        std::istringstream row(l);
        std::string tag, slot, key, owner;
        if ((row >> tag >> slot >> key >> owner) && tag == "E") held[key] = owner;
      }
      for (const auto& [key, v] : keys) {
        if (v.st == St::Perm) {
          EXPECT_EQ(held.count(key) != 0 ? held[key] : "-", v.owner) << "lost: " << key;
        }
        if (v.st == St::Normal) {
          EXPECT_EQ(held.count(key), 0u) << "came back: " << key;
        }
      }
      for (const auto& [key, owner] : held) {
        EXPECT_TRUE(keys.count(key) != 0 && keys[key].owner == owner && keys[key].st != St::Normal)
            << "came back: " << key << " of " << owner;
      }
      int said = 0;
      for (const std::string& e : errs) {
        const int lines = captest::Count(lttest::ReadFile(e), "ackup file ");
        EXPECT_LE(lines, 1) << e << ": " << lttest::ReadFile(e);
        said += lines;
      }
      if (r.said == 1) {
        EXPECT_GE(said, 1);
      } else if (r.said == 2) {
        EXPECT_TRUE(said == 1 || (!judged && said > 1)) << said << " lines";
      } else if (r.said == 0) {
        EXPECT_EQ(said, 0);
      }
      for (const std::string& e : errs) unlink(e.c_str());
    }
  }
}

// A release of many permanent locks whose 'P' answered 8 (the undo could
// not be made: the locks wait for their writes, 'N') reads the file once
// for all of them, as a release of one does: counted through the
// system-call table, not by time.
TEST_F(BackupProc, AReleaseOfManyUnwrittenLocksReadsTheFileOnce) {
  ASSERT_EQ(runOps("lock:UA:K1;perm:UA;deqall:UA"), (std::vector<std::string>{"lock 0", "perm 0", "deqall 0", "done"}));
  ASSERT_EQ(unlink((file() + ".undo").c_str()), 0);
  const std::vector<std::string> seen = runOps(
      "locks:UA:200;perm:UA;lock:UB:X;perm:UB;countreads;deq:UB:X;reads;countreads;deqall:UA;reads;exit",
      {"LK_B_EROFS=.undo"});
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{"locks 0", "perm 8", "lock 0", "perm 8"}));
  EXPECT_EQ(seen[4], "deq 0");
  EXPECT_EQ(seen[6], "deqall 0");
  const long one = atol(seen[5].substr(6).c_str()), all = atol(seen[7].substr(6).c_str());
  EXPECT_GT(one, 0) << seen[5];
  EXPECT_LE(all, one) << seen[5] << ", " << seen[7];
  EXPECT_EQ(runOps("list"), std::vector<std::string>{"done"});
}

// A process under a file-size limit below the backup file's size (SIGXFSZ
// ignored) releases permanent locks: neither the undo nor the record can be
// written, so each release answers 8, and a restart holds exactly the locks
// whose release did not answer 0. The descriptor form (also with mappings
// refused) and the sized form.
TEST_F(BackupProc, UnderAFileSizeLimitNoReleaseAnswered0ComesBack) {
  constexpr int kLocks = 50;
  for (const char* form : {"", "nomap", "memory"}) {
    SCOPED_TRACE(form);
    const std::string type = strcmp(form, "memory") == 0 ? "memory" : "";
    const std::string noMap = strcmp(form, "nomap") == 0 ? "1" : "";
    unlink(file().c_str());
    unlink((file() + ".undo").c_str());
    std::string ops;
    for (int i = 0; i < kLocks; i++) {
      const std::string n = std::to_string(i);
      ops += "lock:U" + n + ":K" + n + ";perm:U" + n + ";";
    }
    ops += "fsize:512";
    for (int i = 0; i < kLocks; i++) ops += ";deq:U" + std::to_string(i) + ":K" + std::to_string(i);
    lktest::HelperProc& a = start("bck-ops", type, {"LK_B_NOMAP=" + noMap, "LK_B_OPS=" + ops});
    std::vector<std::string> seen;
    ASSERT_TRUE(readUntil(a, "done", &seen));
    EXPECT_EQ(a.Wait(), 0);
    ShmSemRemoveSystem(sysnr_);
    ASSERT_EQ(seen.size(), size_t(3 * kLocks + 1));
    std::set<std::string> kept;
    int refused = 0;
    for (int i = 0; i < kLocks; i++) {
      EXPECT_EQ(seen[size_t(2 * i)], "lock 0");
      EXPECT_EQ(seen[size_t(2 * i + 1)], "perm 0");
      const std::string& deq = seen[size_t(2 * kLocks + i)];
      if (deq != "deq 0") kept.insert("K" + std::to_string(i) + " U" + std::to_string(i));
      refused += deq == "deq 8" ? 1 : 0;
    }
    EXPECT_EQ(refused, kLocks);

    lktest::HelperProc& b = start("bck-ops", type, {"LK_B_NOMAP=" + noMap, "LK_B_OPS=list"});
    seen.clear();
    ASSERT_TRUE(readUntil(b, "done", &seen));
    EXPECT_EQ(b.Wait(), 0);
    ShmSemRemoveSystem(sysnr_);
    std::set<std::string> back;
    for (size_t i = 0; i + 1 < seen.size(); i++) {
      std::istringstream row(seen[i]);
      std::string tag, slot, arg, owner;
      row >> tag >> slot >> arg >> owner;
      back.insert(arg + " " + owner);
    }
    EXPECT_EQ(back, kept);
    children_.clear();
  }
}

// ---- the storm ---------------------------------------------------------------------------

// The permanent locks one worker said it holds, and with its operation in
// flight (the one it announced and did not report): the table may hold either.
struct WorkerModel {
  std::set<std::string> held, withInFlight;
};

WorkerModel modelOf(lktest::HelperProc& w, int worker) {
  std::map<int, std::set<int>> perm;
  std::string pending;
  auto key = [&](int i, int j) {
    return "W" + std::to_string(worker) + "G" + std::to_string(i) + "K" + std::to_string(j);
  };
  for (std::string l = w.ReadLine(); !l.empty(); l = w.ReadLine()) {
    std::istringstream s(l);
    char tag = 0;
    int i = 0, n = 0;
    s >> tag >> i >> n;
    if (tag == 'S' || tag == 'D' || tag == 'd') pending = l;
    if (tag == 'P') {
      std::istringstream p(pending.substr(2));
      int gi = 0, count = 0;
      p >> gi >> count;
      for (int j = 0; j < count; j++) perm[i].insert(j);
    }
    if (tag == 'R') perm.erase(i);
    if (tag == 'r') perm[i].erase(n);
    if (tag == 'P' || tag == 'R' || tag == 'r') pending.clear();
  }
  WorkerModel m;
  for (auto& [i, keys] : perm)
    for (int j : keys) m.held.insert(key(i, j));
  m.withInFlight = m.held;
  std::istringstream p(pending);
  char tag = 0;
  int i = 0, n = 0;
  p >> tag >> i >> n;
  if (tag == 'S')
    for (int j = 0; j < n; j++) m.withInFlight.insert(key(i, j));
  if (tag == 'D')
    for (int j : perm[i]) m.withInFlight.erase(key(i, j));
  if (tag == 'd') m.withInFlight.erase(key(i, n));
  return m;
}

// Rounds of the storm: 100, or 12 with LK_STRESS_SHORT.
int stormRounds() { return lktest::Env("LK_STRESS_SHORT").empty() ? 100 : 12; }

// Eight processes set permanent and normal locks and release them at random,
// all killed at once; the next frame (of a process that stayed) takes the
// interrupted operations back or completes them, then every process ends and
// the table is created anew from the backup file alone: its permanent locks
// are the model's, each worker's operation in flight done or not done.
using StressBackupProc = BackupProc;
TEST_F(StressBackupProc, KillStormKeepsThePermanentLocksOfTheModel) {
  ASSERT_TRUE(stormRegistered && keeperRegistered);
  std::mt19937 rnd(20261213);
  const int rounds = stormRounds(), workers = 8;
  int withLocks = 0;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    unlink(file().c_str());
    unlink((dir_ + "/go").c_str());
    lktest::HelperProc& keeper = start("bck-keeper", "", {});
    ASSERT_EQ(keeper.ReadLine(), "ready");
    std::vector<lktest::HelperProc*> ws;
    for (int w = 0; w < workers; w++)
      ws.push_back(&start("bck-storm", "", {"LK_B_WORKER=" + std::to_string(w), "LK_B_SEED=" + std::to_string(rnd())}));
    for (auto* w : ws) ASSERT_EQ(w->ReadLine(), "ready");
    usleep(useconds_t(20000 + rnd() % 80000));
    for (auto* w : ws) kill(w->pid, SIGKILL);
    std::vector<WorkerModel> models;
    for (int w = 0; w < workers; w++) {
      models.push_back(modelOf(*ws[size_t(w)], w));
      EXPECT_EQ(ws[size_t(w)]->Wait(), 128 + SIGKILL);
    }
    touch("go");
    ASSERT_EQ(keeper.Wait(), 0);
    ShmSemRemoveSystem(sysnr_);  // every process ended: the table is gone

    lktest::HelperProc& c = start("bck-ops", "", {"LK_B_OPS=list"});
    std::vector<std::string> seen;
    ASSERT_TRUE(readUntil(c, "done", &seen));
    EXPECT_EQ(c.Wait(), 0);
    ShmSemRemoveSystem(sysnr_);
    std::vector<std::set<std::string>> back(workers);
    for (size_t i = 0; i + 1 < seen.size(); i++) {
      std::istringstream s(seen[i]);
      std::string tag, arg;
      int slot = 0;
      s >> tag >> slot >> arg;
      int w = atoi(arg.c_str() + 1);
      ASSERT_TRUE(w >= 0 && w < workers) << seen[i];
      back[size_t(w)].insert(arg);
    }
    for (int w = 0; w < workers; w++) {
      const WorkerModel& m = models[size_t(w)];
      EXPECT_TRUE(back[size_t(w)] == m.held || back[size_t(w)] == m.withInFlight)
          << "worker " << w << ": " << back[size_t(w)].size() << " locks back, model " << m.held.size() << " or "
          << m.withInFlight.size();
      if (!m.held.empty()) withLocks++;
    }
    children_.clear();
  }
  EXPECT_GT(withLocks, rounds * workers / 2);
}

}  // namespace

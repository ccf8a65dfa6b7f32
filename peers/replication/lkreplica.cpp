// A replication library for tests: the entry points, version word and
// back-link table that the lock table expects of the library named by
// enque/replication_dll, keeping the replica in a file so that an old replica
// survives the table's recreation.
//
// The replica file (LKREP_FILE, default "lkreplica.dat"): a 512-byte header
// (magic, state, line count and size, the open and the last committed
// transaction, the replica's 256-byte id) and one 792-byte slot per line (a
// present word and the 788-byte line). A new replica is built in
// "<file>.new" and renamed over the file when it is activated, so the old
// replica stays readable until the new one is complete. A replica counts as
// an old replica only when it was activated and never invalidated.
//
// A transaction of the active replica is all or nothing: its lines go to
// "<file>.trans" (a header with the transaction number and a commit word,
// then one slot per line); EnqRepiEndTrans sets the commit word and only
// then copies the lines into the replica. A process that dies before the
// commit word leaves the replica at its last committed transaction; one that
// dies after it has its copy finished by the next start or transaction.
//
// Switches (environment):
//   LKREP_FAIL     comma-separated entry names, each optionally "@n" (fail only
//                  the n-th call) or "@n+" (from the n-th call on): the call
//                  fails (-1; EndTrans answers 1, which asks for a repeat)
//   LKREP_KILL     like LKREP_FAIL, counting only the calls made while it is
//                  set: the call kills its process (SIGKILL) before it acts
//   LKREP_VERSION  the version word to report (hex); another than the one
//                  asked for makes EnqRepApiInit refuse
//   LKREP_LOG      a file that receives one line per call
// Built twice: the second form (LKREP_OMIT_GETOLDREC) lacks EnqRepiGetOldRec.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define LKREP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kLineSize = 788;
constexpr int kIdSize = 256;
constexpr uint32_t kVersion = 0x30001;
constexpr off_t kHeaderSize = 512;
constexpr off_t kSlotSize = 4 + kLineSize;

enum : uint32_t { kBuilding = 0, kComplete = 1, kInvalid = 2 };

struct Header {
  char magic[8];       // "LKREPL01"
  uint32_t state;      // kBuilding, kComplete, kInvalid
  uint32_t lines;      // lines of the replica
  uint32_t lineSize;   // 788
  uint32_t openTrans;  // transaction started and not ended, 0 none
  uint32_t lastTrans;  // last committed transaction
  uint8_t id[kIdSize];
};
static_assert(sizeof(Header) <= kHeaderSize);

int oldFd = -1, curFd = -1, newFd = -1;
Header oldHdr{};
uint32_t curLines = 0, newLines = 0;
uint32_t repCounter = 0;
void** backLinks = nullptr;

std::string replicaPath() {
  const char* p = getenv("LKREP_FILE");
  return p != nullptr && *p != 0 ? p : "lkreplica.dat";
}

void logCall(const char* fmt, ...) {
  const char* p = getenv("LKREP_LOG");
  if (p == nullptr || *p == 0) return;
  FILE* f = fopen(p, "ae");
  if (f == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  fputc('\n', f);
  fclose(f);
}

// The number of this call of `entry` in `counts` (the entries named so far).
int countCall(const char* entry, int* counts) {
  static std::string counted[16];
  int i = 0;
  while (i < 16 && !counted[i].empty() && counted[i] != entry) i++;
  if (i == 16) return 0;
  counted[i] = entry;
  return ++counts[i];
}

// Whether the list `spec` ("ENTRY", "ENTRY@n", "ENTRY@n+", comma-separated)
// names call n of `entry`.
bool listed(const char* spec, const char* entry, int n) {
  if (spec == nullptr) return false;
  std::string s(spec);
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find(',', pos);
    std::string item = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    size_t at = item.find('@');
    if (item.substr(0, at) == entry) {
      if (at == std::string::npos) return true;
      int k = atoi(item.c_str() + at + 1);
      bool onward = item.back() == '+';
      if (n == k || (onward && n >= k)) return true;
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return false;
}

// Whether this call of `entry` is to fail (counts the calls of each entry);
// first, a call that LKREP_KILL names ends the process here.
bool failNow(const char* entry) {
  static int counts[16], killCounts[16];
  const char* kill = getenv("LKREP_KILL");
  if (kill != nullptr && *kill != 0 && listed(kill, entry, countCall(entry, killCounts))) raise(SIGKILL);
  return listed(getenv("LKREP_FAIL"), entry, countCall(entry, counts));
}

bool readHeader(int fd, Header* h) {
  return pread(fd, h, sizeof *h, 0) == ssize_t(sizeof *h) && memcmp(h->magic, "LKREPL01", 8) == 0;
}

int putWord(int fd, size_t offset, uint32_t value) {
  return pwrite(fd, &value, 4, off_t(offset)) == 4 ? 0 : -1;
}

// The replica that receives lines: the new one while it is built.
int target() { return newFd >= 0 ? newFd : curFd; }
uint32_t targetLines() { return newFd >= 0 ? newLines : curLines; }

void closeFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// A line of the library's own trace through the back-link table.
void trace(const char16_t* fmt, uint32_t value) {
  if (backLinks == nullptr) return;
  auto level = static_cast<int32_t*>(backLinks[9]);
  auto handle = static_cast<void**>(backLinks[12]);
  auto lock = reinterpret_cast<void (*)()>(backLinks[1]);
  auto unlock = reinterpret_cast<void (*)()>(backLinks[2]);
  auto dpTrc = reinterpret_cast<void (*)(void*, const char16_t*, ...)>(backLinks[3]);
  if (level == nullptr || *level < 2 || dpTrc == nullptr) return;
  lock();
  dpTrc(handle != nullptr ? *handle : nullptr, fmt, value);
  unlock();
}

// ---- transactions of the active replica ------------------------------------------------

struct TransHeader {
  char magic[8];       // "LKRTRN01"
  uint32_t trans;      // the transaction's number
  uint32_t committed;  // 1 once EndTrans accepted it; written with count in one write
  uint32_t count;      // lines that follow
};
constexpr off_t kTransSlot = 4 + kSlotSize;  // slot number, then the slot

int transFd = -1;  // the journal of the open transaction, -1 without one
uint32_t transCount = 0;

std::string transPath() { return replicaPath() + ".trans"; }

// Finishes what a journal left behind in the replica `fd`: the lines of a
// committed transaction are copied in, an uncommitted one is dropped; the
// replica has no open transaction afterwards.
void settleJournal(int fd) {
  int j = open(transPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (j >= 0) {
    TransHeader th;
    if (pread(j, &th, sizeof th, 0) == ssize_t(sizeof th) && memcmp(th.magic, "LKRTRN01", 8) == 0 &&
        th.committed == 1) {
      uint8_t buf[kTransSlot];
      for (uint32_t i = 0; i < th.count; i++) {
        if (pread(j, buf, sizeof buf, off_t(sizeof th) + off_t(i) * kTransSlot) != ssize_t(sizeof buf)) break;
        uint32_t slot;
        memcpy(&slot, buf, 4);
        if (pwrite(fd, buf + 4, kSlotSize, kHeaderSize + off_t(slot) * kSlotSize) != ssize_t(kSlotSize)) break;
      }
      putWord(fd, offsetof(Header, lastTrans), th.trans);
    }
    close(j);
    unlink(transPath().c_str());
  }
  putWord(fd, offsetof(Header, openTrans), 0);
}

}  // namespace

LKREP_EXPORT int EnqRepApiInit(int required, int* version, void** links) {
  const char* v = getenv("LKREP_VERSION");
  uint32_t mine = v != nullptr && *v != 0 ? uint32_t(strtoul(v, nullptr, 16)) : kVersion;
  *version = int(mine);
  backLinks = links;
  logCall("ApiInit %08x", unsigned(required));
  if (failNow("EnqRepApiInit")) return -1;
  if (uint32_t(required) != mine) return 1;
  trace(u"replica stand-in: version %08x\n", mine);
  return 0;
}

LKREP_EXPORT int EnqRepiAttach(int lines, int lineSize) {
  logCall("Attach %d %d", lines, lineSize);
  if (failNow("EnqRepiAttach") || lineSize != kLineSize) return -1;
  closeFd(&curFd);
  int fd = open(replicaPath().c_str(), O_RDWR | O_CLOEXEC);
  Header h;
  if (fd < 0 || !readHeader(fd, &h) || h.state != kComplete || h.lines != uint32_t(lines)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  curFd = fd;
  curLines = h.lines;
  return 0;
}

LKREP_EXPORT int EnqRepiAttachForInit(int lineSize) {
  logCall("AttachForInit %d", lineSize);
  if (failNow("EnqRepiAttachForInit") || lineSize != kLineSize) return -1;
  closeFd(&oldFd);
  closeFd(&curFd);
  closeFd(&newFd);
  closeFd(&transFd);
  Header h;
  int rw = open(replicaPath().c_str(), O_RDWR | O_CLOEXEC);
  if (rw >= 0 && readHeader(rw, &h)) settleJournal(rw);
  if (rw >= 0) close(rw);
  oldFd = open(replicaPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (oldFd >= 0 && !readHeader(oldFd, &oldHdr)) closeFd(&oldFd);
  return 0;
}

LKREP_EXPORT int EnqRepiInvalidateOld(int invalid) {
  logCall("InvalidateOld %d", invalid);
  if (failNow("EnqRepiInvalidateOld")) return -1;
  closeFd(&oldFd);
  unlink(replicaPath().c_str());
  return 0;
}

LKREP_EXPORT int EnqRepiCheckOld(int* lines, uint8_t* id) {
  bool usable = oldFd >= 0 && oldHdr.state == kComplete && oldHdr.openTrans == 0;
  logCall("CheckOld -> %s", usable ? "old replica" : "none");
  if (failNow("EnqRepiCheckOld") || !usable) return 1;
  *lines = int(oldHdr.lines);
  memcpy(id, oldHdr.id, kIdSize);
  return 0;
}

#ifndef LKREP_OMIT_GETOLDREC
LKREP_EXPORT int EnqRepiGetOldRec(int lineNr, uint8_t* line) {
  if (failNow("EnqRepiGetOldRec")) return -1;
  if (oldFd < 0) return -1;
  if (lineNr < 0 || uint32_t(lineNr) >= oldHdr.lines) return 1;
  uint8_t slot[kSlotSize];
  if (pread(oldFd, slot, sizeof slot, kHeaderSize + lineNr * kSlotSize) != ssize_t(sizeof slot)) return -1;
  uint32_t present;
  memcpy(&present, slot, 4);
  if (present == 0) return 1;
  memcpy(line, slot + 4, kLineSize);
  return 0;
}
#endif

LKREP_EXPORT int EnqRepiGetNewRec() { return -1; }

LKREP_EXPORT int EnqRepiInitNew(int lines, const uint8_t* id) {
  logCall("InitNew %d", lines);
  if (failNow("EnqRepiInitNew") || lines <= 0) return -1;
  closeFd(&newFd);
  std::string path = replicaPath() + ".new";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  Header h{};
  memcpy(h.magic, "LKREPL01", 8);
  h.state = kBuilding;
  h.lines = uint32_t(lines);
  h.lineSize = kLineSize;
  memcpy(h.id, id, kIdSize);
  if (pwrite(fd, &h, sizeof h, 0) != ssize_t(sizeof h) || ftruncate(fd, kHeaderSize + lines * kSlotSize) != 0) {
    close(fd);
    return -1;
  }
  newFd = fd;
  newLines = uint32_t(lines);
  return 0;
}

LKREP_EXPORT int EnqRepiActivateNew() {
  logCall("ActivateNew");
  if (failNow("EnqRepiActivateNew") || newFd < 0) return -1;
  if (putWord(newFd, offsetof(Header, state), kComplete) != 0) return -1;
  std::string path = replicaPath();
  if (rename((path + ".new").c_str(), path.c_str()) != 0) return -1;
  closeFd(&oldFd);
  closeFd(&curFd);
  curFd = newFd;
  curLines = newLines;
  newFd = -1;
  return 0;
}

LKREP_EXPORT int EnqRepiInsertLine(int slot, const uint8_t* line, uint32_t* repWord) {
  logCall("InsertLine %d %s", slot, line != nullptr ? "line" : "null");
  if (failNow("EnqRepiInsertLine")) return -1;
  int fd = target();
  if (fd < 0 || slot < 0 || uint32_t(slot) >= targetLines()) return -1;
  uint8_t buf[kTransSlot] = {};
  uint32_t present = line != nullptr ? 1 : 0;
  memcpy(buf, &slot, 4);
  memcpy(buf + 4, &present, 4);
  if (line != nullptr) memcpy(buf + 8, line, kLineSize);
  if (transFd >= 0) {
    // Into the transaction's journal: the replica changes at its commit.
    if (pwrite(transFd, buf, sizeof buf, off_t(sizeof(TransHeader)) + off_t(transCount) * kTransSlot) !=
        ssize_t(sizeof buf))
      return -1;
    transCount++;
  } else if (pwrite(fd, buf + 4, kSlotSize, kHeaderSize + slot * kSlotSize) != ssize_t(kSlotSize)) {
    return -1;
  }
  if (repWord != nullptr) *repWord = ++repCounter;
  return 0;
}

LKREP_EXPORT int EnqRepiInvalidate(int invalid) {
  logCall("Invalidate %d", invalid);
  if (failNow("EnqRepiInvalidate")) return -1;
  int fd = target();
  if (fd >= 0 && putWord(fd, offsetof(Header, state), kInvalid) != 0) return -1;
  closeFd(&newFd);
  closeFd(&curFd);
  closeFd(&transFd);
  return 0;
}

LKREP_EXPORT int EnqRepiStartTrans(int trans) {
  logCall("StartTrans %d", trans);
  failNow("EnqRepiStartTrans");  // no result: only a kill counts
  closeFd(&transFd);
  int fd = target();
  if (fd < 0) return 0;
  // A new replica is written in place (it counts only once activated); the
  // active one changes only through a committed journal.
  if (fd != curFd) return putWord(fd, offsetof(Header, openTrans), uint32_t(trans)), 0;
  settleJournal(fd);
  putWord(fd, offsetof(Header, openTrans), uint32_t(trans));
  transFd = open(transPath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  transCount = 0;
  TransHeader th{};
  memcpy(th.magic, "LKRTRN01", 8);
  th.trans = uint32_t(trans);
  if (transFd >= 0 && pwrite(transFd, &th, sizeof th, 0) != ssize_t(sizeof th)) closeFd(&transFd);
  return 0;
}

LKREP_EXPORT int EnqRepiEndTrans(int trans) {
  if (failNow("EnqRepiEndTrans")) {
    logCall("EndTrans %d -> 1", trans);
    return 1;
  }
  logCall("EndTrans %d -> 0", trans);
  int fd = target();
  if (fd < 0) return 0;
  if (transFd >= 0) {
    // The commit: the number of lines and the commit word in one write.
    TransHeader th{};
    memcpy(th.magic, "LKRTRN01", 8);
    th.trans = uint32_t(trans);
    th.committed = 1;
    th.count = transCount;
    bool ok = pwrite(transFd, &th, sizeof th, 0) == ssize_t(sizeof th);
    closeFd(&transFd);
    if (!ok) return 1;
    settleJournal(fd);
    return 0;
  }
  putWord(fd, offsetof(Header, lastTrans), uint32_t(trans));
  putWord(fd, offsetof(Header, openTrans), 0);
  return 0;
}

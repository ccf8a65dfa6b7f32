// The backup file's owner words and the marks of the table's outside copies
// (the header's name field past "ENQBCK", enqbackup.h).
//
// A backup file belongs to one table: the first table that opens it for
// writing writes its system number and host into the header, and a table of
// another system number is refused the file. One system number runs on one
// host at a time; a host's name is no lasting identity (a rename, a
// container started anew under another name), so a start that finds the
// file written on another host takes it over, with its permanent locks,
// once no process holds the file any more (every process of a table holds
// it shared while it has it open), and says so on standard error; while a
// process holds it, that host's table may be live and the start is refused
// the file. A start runs only where no process of its table lives, so a
// start on a file of this host's name that a process holds is refused the
// same way: that process is another table's (another IPC namespace, as a
// container sharing the folder). The table's copies outside
// the segment (the replication library's replica, an enqueue server's
// replication table) are sent after each operation; when a copy may miss a
// change (a process that cannot send it, a failed send, a start without
// replication), its mark is set in the file before the operation is
// answered, and only a send of the whole table clears it. The file outlives
// the segment, so the next start knows whether the copy may be restored.
// The file is known by a word of its own (a random number it gets at its
// first claim and keeps), not by where it lies: a copy put back, a move or
// a remount keeps it, a file made anew gets another. Both fail closed: a
// mark that cannot be read counts as set (unless no file can stand at the
// name: then none holds a mark), and one that cannot be set is reported to
// the caller, which takes its operation back.
//
// Under the table semaphore of the calling operation or installation.
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "admin/bckint.h"
#include "admin/enqadm.h"
#include "admin/enqadmops.h"
#include "admin/enqbackup.h"
#include "admin/namedfile.h"
#include "diag/param.h"
#include "diag/trace.h"
#include "enqdef/enqdef.h"
#include "locktab/locktab.h"
#include "locktab/table.h"
#include "os/shm.h"
#include "text/u16wrap.h"

namespace {

const ORV_UTF16* copyName(uint16_t which) {
  return which == ENQ_BCK_SERVER_STALE ? u"the enqueue server's replication table" : u"the replica";
}

bool readOwner(EnqBackupFileOwner* o) {
  *o = EnqBackupFileOwner{};
  // A process that attached before it saw the table's size opens the file here.
  if (EnqBackupHdl == 0) EnqBackupFileSeek(0);
  return EnqBackupHdl != 0 && EnqPrivFileReadOwner(EnqBackupHdl, o);
}

}  // namespace

uint32_t EnqBackupHostHash(const char* host) {
  uint32_t h = 2166136261u;
  for (; host != nullptr && *host != 0; host++) h = (h ^ uint8_t(*host)) * 16777619u;
  return h;
}

namespace {

// This host's name ("" when it cannot be read).
void thisHost(char (&host)[256]) {
  if (U16LibcCalls()->gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  host[sizeof host - 1] = 0;
}

}  // namespace

EnqBackupFileOwner EnqBackupThisOwner() {
  EnqBackupFileOwner o{};
  o.Flags = ENQ_BCK_OWNED;
  o.SysNr = EnqShmKey == SHM_ENQ_TABLE_KEY_GLOBAL ? 99 : int32_t(orvparam_number(u"ORVSYSTEM", 0));
  char host[256];
  thisHost(host);
  o.Host = EnqBackupHostHash(host);
  return o;
}

namespace {

char claimRefusal[128];  // whose the file is when the last claim refused it, "" else

// Whether the table's hold stands: a refused start set it, and no take-over
// whose frame ended has ended it. Read inside a frame, this is the answer:
// the take-over ends it inside its own frame (a journaled header word), so
// a process that waited for the semaphore meanwhile finds it ended, and a
// take-over taken back or cut short leaves it standing.
bool holdInForce(const EnqBackupHold* hold) {
  return hold != nullptr && std::atomic_ref<const uint32_t>(hold->Elsewhere).load(std::memory_order_acquire) != 0 &&
         (std::atomic_ref<const uint32_t>(EnqAdm->BckTakeOver).load() & ENQ_BCK_TO_HOLD_ENDED) == 0;
}

// The processes other than this one that hold a lock on the file of handle
// hdl (flock or record lock, as /proc/locks lists them): "process 123
// (tar)", "processes 123 (tar), 456 (ended: ...)"; "" where none is seen (a
// holder on another host, /proc not readable). A lock taken by a process
// that ended is listed under the ended process's number and held by every
// process that has the descriptor it locked: the shell that ran `flock` on
// a descriptor of its own (`exec 8<FILE; flock -s 8`), or a child it forked.
std::string fileHolders(int hdl) {
  uint64_t dev = 0, ino = 0, size = 0;
  if (!EnqPrivFileIdentity(hdl, &dev, &ino, &size)) return "";
  char want[64];
  snprintf(want, sizeof want, "%02x:%02x:%llu", major(dev_t(dev)), minor(dev_t(dev)),
           static_cast<unsigned long long>(ino));
  FILE* f = fopen("/proc/locks", "re");
  if (f == nullptr) return "";
  std::vector<long> pids;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    char kind[16] = "", arrow[8] = "", devIno[64] = "";
    long pid = 0;
    // "1: FLOCK  ADVISORY  READ  123 08:02:4567 0 EOF"; a waiter's has "->" first.
    if (sscanf(line, "%*d: %7s", arrow) != 1 || strcmp(arrow, "->") == 0) continue;
    if (sscanf(line, "%*d: %15s %*s %*s %ld %63s", kind, &pid, devIno) != 3) continue;
    if (strcmp(devIno, want) != 0 || pid == long(getpid()) || pid <= 0) continue;
    bool seen = false;
    for (long p : pids) seen = seen || p == pid;
    if (!seen && pids.size() < 4) pids.push_back(pid);
  }
  fclose(f);
  std::string out;
  for (long pid : pids) {
    char path[64], comm[64] = "";
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    if (FILE* c = fopen(path, "re")) {
      if (fgets(comm, sizeof comm, c) == nullptr) comm[0] = 0;
      fclose(c);
      comm[strcspn(comm, "\n")] = 0;
    }
    char one[160];
    if (comm[0] != 0) snprintf(one, sizeof one, "%ld (%s)", pid, comm);
    else
      snprintf(one, sizeof one,
               "%ld (the process that took the lock has ended; a process that has its descriptor holds it)", pid);
    out += (out.empty() ? "" : ", ") + std::string(one);
  }
  if (out.empty()) return "";
  return (pids.size() == 1 ? "process " : "processes ") + out;
}

// Whether this process creates the table (its start): the table's readiness
// mark is set only after the start opened the file.
bool tableStarting() { return EnqAdm != nullptr && std::atomic_ref<uint32_t>(EnqAdm->TableSize).load() == 0; }

// A file of this system found by the table's start (or, after the start
// was refused it, by a take-over): taken over when no other process holds
// it (0; said on standard error for a file written on another host, or one
// the table was refused), else refused (8, said there too). A start runs
// only where no process of its table lives, so a process that holds the
// file belongs to another table: another host's, or one under this host's
// name in another IPC namespace (a container sharing the folder). That
// table may be live, and two tables on one file take each other's
// permanent locks.
int takeOverFromHost(int hdl, const EnqBackupFileOwner& found, const EnqBackupFileOwner& mine, bool refused) {
  char host[256];
  thisHost(host);
  const std::string path = EnqNameUtf8(EnqBackupFileName());
  const bool sameName = found.Host == mine.Host;
  int err = 0;
  const bool held = EnqPrivFileHeldElsewhere(hdl, &err);
  if (held && sameName && err != 0) {
    // Where the file's lock cannot be tested (a file system without locks),
    // no table can be told from another: a start on a file of its own host's
    // name uses it, as before holds were looked at, rather than refusing
    // every table of the host for good.
    DPTRC_ERR(TrcFileEnq, u"Backup file %s: whether another table holds it cannot be tested (%d): used", EnqBackupFileName(),
              err);
  } else if (held) {
    DPTRC_ERR(TrcFileEnq, u"Backup file %s was written on host %08x and is held by a process (%d): this table of system "
              u"%d on host %08x does not use it",
              EnqBackupFileName(), found.Host, err, int(mine.SysNr), mine.Host);
    if (sameName)
      snprintf(claimRefusal, sizeof claimRefusal, "it is in use by another table of system %d under this host's name",
               int(found.SysNr));
    else
      snprintf(claimRefusal, sizeof claimRefusal, "it is in use by the table of system %d on host %08x",
               int(found.SysNr), found.Host);
    // The whole table refuses to take locks until the file is let go.
    EnqBackupHold* hold = EnqBackupHoldState();
    if (hold != nullptr) {
      hold->Host = found.Host;
      std::atomic_ref<uint32_t>(hold->Elsewhere).store(1, std::memory_order_release);
    }
    static bool told = false;  // the operations that follow ask again, silently
    if (told) return ENQ_ERROR;
    told = true;
    // Who holds it, where this host can see: another program (a backup
    // tool's lock, a child a process of an ended table forked), or a
    // table's process. On a file of this host's name the program is the
    // likelier (a table runs where no process of it lives only in another
    // IPC namespace), so it is named first. The file itself is sound:
    // nothing here is to be mended.
    char why[512];
    if (sameName)
      snprintf(why, sizeof why,
               "another program locks it (a backup tool's lock, as a script's flock, or a child process that a "
               "process of an ended table forked), or another table of system %d uses it under this host's name "
               "(%s, %08x: another IPC namespace, as a container that shares the folder)",
               int(found.SysNr), host, mine.Host);
    else
      snprintf(why, sizeof why,
               "it is in use by the table of system %d on another host (host word %08x; this host: %s, %08x)",
               int(found.SysNr), found.Host, host, mine.Host);
    std::string holders = fileHolders(hdl);
    if (holders.empty()) holders = "a process";
    fprintf(stderr,
            "Backup file %s is held by %s: %s%s%s: this table does not use it, and every operation that takes or "
            "releases a lock answers 8 until the file is let go (then this table takes it over with its permanent "
            "locks, and restores its replica as a start would). One system number runs one table at a time: stop "
            "the program that locks the file or the other table, or give this table a backup file of its own "
            "(enque/backup_file).\n",
            path.c_str(), holders.c_str(), why, err != 0 ? ": " : "", err != 0 ? strerror(err) : "");
    fflush(stderr);
    return ENQ_ERROR;
  }
  if (sameName && !refused) return 0;  // a start on its own file
  if (sameName)
    fprintf(stderr,
            "Backup file %s of system %d is no longer held by another table: taken over with its permanent locks.\n",
            path.c_str(), int(mine.SysNr));
  else
    fprintf(stderr,
            "Backup file %s of system %d was written on another host (host word %08x) and no process holds it: taken "
            "over with its permanent locks by this host %s (%08x).\n",
            path.c_str(), int(mine.SysNr), found.Host, host, mine.Host);
  fflush(stderr);
  return 0;
}

}  // namespace

bool EnqBackupTakingOver = false;
void (*EnqBackupTakeOverSeam)() = nullptr;

namespace {

// What the last claim found (EnqBackupWordFound).
bool claimFoundOwned = false;
uint32_t claimFoundWord = 0;

// A new word for a file: random, not 0 (the mark of a file without one).
uint16_t newWord() {
  uint16_t w = 0;
  for (int tries = 0; tries < 8 && (w & ENQ_BCK_WORD_MASK) == 0; tries++)
    if (getrandom(&w, sizeof w, GRND_NONBLOCK) != ssize_t(sizeof w)) w = 0;
  if ((w & ENQ_BCK_WORD_MASK) == 0) {
    // No random bytes to be had: the clock and this process mixed.
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    char seed[64];
    snprintf(seed, sizeof seed, "%lld.%ld.%d", static_cast<long long>(ts.tv_sec), ts.tv_nsec, int(getpid()));
    const uint32_t h = EnqBackupHostHash(seed);
    w = uint16_t(h ^ (h >> 16));
    if ((w & ENQ_BCK_WORD_MASK) == 0) w = 0x8000;
  }
  return uint16_t(w & ENQ_BCK_WORD_MASK);
}

// Owner words that keep the file's word, or give it one where it has none.
EnqBackupFileOwner withWord(EnqBackupFileOwner o, uint16_t word) {
  if ((word & ENQ_BCK_WORD_MASK) == 0) word = newWord();
  o.Flags = uint16_t((o.Flags & ~ENQ_BCK_WORD_MASK) | (word & ENQ_BCK_WORD_MASK));
  return o;
}

}  // namespace

const char* EnqBackupClaimRefusal() { return claimRefusal; }

bool EnqBackupWordFound(uint32_t* word) {
  *word = claimFoundWord;
  return claimFoundOwned;
}

int EnqBackupClaim(int hdl) {
  claimRefusal[0] = 0;
  claimFoundOwned = false;
  claimFoundWord = 0;
  EnqBackupFileOwner found{};
  if (!EnqPrivFileReadOwner(hdl, &found)) return 0;  // the writes will tell
  claimFoundOwned = (found.Flags & ENQ_BCK_OWNED) != 0;
  claimFoundWord = found.Flags & ENQ_BCK_WORD_MASK;
  const EnqBackupFileOwner mine = EnqBackupThisOwner();
  if ((found.Flags & ENQ_BCK_OWNED) != 0) {
    if (found.SysNr != mine.SysNr) {
      DPTRC_ERR(TrcFileEnq, u"Backup file %s belongs to the table of system %d (written on host %08x; this table: "
                u"system %d on host %08x): not used",
                EnqBackupFileName(), int(found.SysNr), found.Host, int(mine.SysNr), mine.Host);
      snprintf(claimRefusal, sizeof claimRefusal, "it belongs to the table of system %d", int(found.SysNr));
      return ENQ_ERROR;
    }
    // A start uses the file only where no process holds it: any that does
    // belongs to another table. A host name is no lasting identity (a
    // renamed machine, a container started anew under another name): a
    // start takes a file written on another host over once no process
    // holds it, and the words name this host from now on. A process
    // attaching to the running table (the host renamed under it) only notes
    // the host: its table's start claimed the file. A table refused the
    // file at its start asks again (any process of it).
    const bool refused = holdInForce(EnqBackupHoldState());
    if (refused && !tableStarting() && !EnqBackupTakingOver) {
      // Another process of the held table takes the file over in a frame.
      snprintf(claimRefusal, sizeof claimRefusal, "it is in use by another table of system %d", int(found.SysNr));
      return ENQ_ERROR;
    }
    if ((tableStarting() || refused) && takeOverFromHost(hdl, found, mine, refused) != 0) return ENQ_ERROR;
    if (found.Host == mine.Host) {
      // A file written before words were kept gets its word now.
      if ((found.Flags & ENQ_BCK_WORD_MASK) != 0) return 0;
      const EnqBackupFileOwner now = withWord(found, 0);
      if (!EnqPrivFileWriteOwner(hdl, &now))
        DPTRC_ERR(TrcFileEnq, u"Backup file %s: its word could not be written", EnqBackupFileName());
      return 0;
    }
    DPTRC(TrcFileEnq, 1, u"Backup file %s was written on host %08x (this host: %08x): kept for system %d\n",
          EnqBackupFileName(), found.Host, mine.Host, int(mine.SysNr));
    EnqBackupFileOwner now = withWord(found, found.Flags);
    now.Host = mine.Host;
    if (!EnqPrivFileWriteOwner(hdl, &now))
      DPTRC_ERR(TrcFileEnq, u"Backup file %s: its owner could not be written", EnqBackupFileName());
    return 0;
  }
  EnqBackupFileOwner claim = withWord(mine, 0);
  if (!EnqPrivFileWasCreated(hdl)) {
    // Written before the owner words were kept: nobody marked a copy that
    // missed changes, so neither copy is believed at the next start.
    claim.Flags |= ENQ_BCK_REPLICA_STALE | ENQ_BCK_SERVER_STALE;
    DPTRC(TrcFileEnq, 1, u"Backup file %s had no owner: taken by system %d, its copies counted as stale\n",
          EnqBackupFileName(), int(mine.SysNr));
  }
  if (!EnqPrivFileWriteOwner(hdl, &claim))
    DPTRC_ERR(TrcFileEnq, u"Backup file %s: its owner could not be written", EnqBackupFileName());
  return 0;
}

bool EnqBackupCopyStale(uint16_t which) {
  if (!EnqBackupFileWanted()) return false;  // no file, no mark
  EnqBackupFileOwner o;
  if (readOwner(&o)) return (o.Flags & which) != 0;
  if (EnqBackupFileAbsent()) {
    // No folder holds the file: no file holds a mark, as none held records
    // when a file is created anew.
    DPTRC(TrcFileEnq, 1, u"Backup file %s cannot exist (its folder is missing): %s is not marked stale\n",
          EnqBackupFileName(), copyName(which));
    return false;
  }
  // Whether the copy missed a change cannot be known: it is not believed.
  DPTRC_ERR(TrcFileEnq, u"Backup file %s: the mark of %s cannot be read: counted as stale", EnqBackupFileName(),
            copyName(which));
  static bool told = false;
  if (!told) {
    told = true;
    fprintf(stderr,
            "Backup file %s cannot be read: %s is not restored (it may miss changes), its normal locks are lost. "
            "Mend the backup file (enque/backup_file; the trace says why it is not used) before the next start.\n",
            EnqNameUtf8(EnqBackupFileName()).c_str(), EnqNameUtf8(copyName(which)).c_str());
    fflush(stderr);
  }
  return true;
}

bool EnqBackupMarkCopyStale(uint16_t which, bool stale) {
  if (!EnqBackupFileWanted()) return true;  // no file, no mark
  EnqBackupFileOwner o;
  if (!readOwner(&o)) {
    // (A file that could not be opened had its error lines at the open.)
    if (EnqBackupHdl != 0)
      DPTRC_ERR(TrcFileEnq, u"Backup file %s: the mark of %s could not be read", EnqBackupFileName(), copyName(which));
    return false;
  }
  if (((o.Flags & which) != 0) == stale) return true;
  o.Flags = uint16_t(stale ? o.Flags | which : o.Flags & ~which);
  if (!EnqPrivFileWriteOwner(EnqBackupHdl, &o)) {
    DPTRC_ERR(TrcFileEnq, u"Backup file %s: the mark of %s could not be written", EnqBackupFileName(), copyName(which));
    return false;
  }
  if (stale) DPTRC(TrcFileEnq, 1, u"Backup file: %s misses changes: marked stale\n", copyName(which));
  else DPTRC(TrcFileEnq, 1, u"Backup file: %s is whole again: mark cleared\n", copyName(which));
  return true;
}

EnqBackupFileAt EnqBackupWhere() {
  EnqBackupFileAt at{};
  at.Kind = ENQ_BCK_AT_UNUSED;
  if (!EnqBackupFileWanted() || EnqBackupFileAbsent()) {
    at.Kind = ENQ_BCK_AT_NONE;
    return at;
  }
  EnqBackupFileOwner o;
  if (!readOwner(&o)) return at;  // an attacher opens the file here
  at.Kind = ENQ_BCK_AT_FILE;
  at.Word = o.Flags & ENQ_BCK_WORD_MASK;
  return at;
}

EnqBackupHold* EnqBackupHoldState() {
  if (EnqAdm == nullptr) return nullptr;
  return reinterpret_cast<EnqBackupHold*>(EnqAdm->AdmState1 + ENQ_BCK_HOLD_OFFSET);
}

namespace {

// EnqBackupHeldElsewhere once the hold says so. Apart from the lock's road.
[[gnu::noinline]] int takeOverOrRefuse(EnqBackupHold* hold) {
  // The other table may have let the file go: looked at under the table
  // semaphore, in a frame of its own (a transaction: a death inside the
  // take-over leaves the table and the file as before it).
  bool taken = false, tookNow = false;
  {
    EnqFrame frame;
    if (!frame.begun()) return ENQ_ERROR;
    // The restore sets each lock through the request record, which holds
    // the caller's request: kept aside for the take-over.
    static EnqInternalRequest callers;
    callers = EnqInternalReq;
    // Asked again in the frame: another process may have taken the file
    // over while this one waited for the semaphore (its own hold of the
    // file would refuse a second take-over).
    if (!holdInForce(hold)) {
      taken = true;
    } else if (EnqBackupTakeOverHeld()) {
      // Ended with the file's locks in the table, inside the take-over's
      // transaction: a death or a take-back before its end puts the word
      // back, and the next operation takes the file over again.
      std::atomic_ref<uint32_t>(EnqAdm->BckTakeOver).fetch_or(ENQ_BCK_TO_HOLD_ENDED);
      std::atomic_ref<uint32_t>(hold->Generation).fetch_add(1);
      taken = tookNow = true;
    }
    EnqInternalReq = callers;
    if (frame.end() != 0) taken = false;
  }
  if (tookNow && !taken) {
    // Taken back: this process lets the file go, so that its own hold does
    // not refuse the next take-over.
    EnqBackupTakeOverUndone();
    return ENQ_ERROR;
  }
  if (!taken) return ENQ_ERROR;
  // Between the frame's end and the mark's end another process may run a
  // frame: it finds the hold ended by the word its frame reads.
  if (tookNow && EnqBackupTakeOverSeam != nullptr) EnqBackupTakeOverSeam();
  if (std::atomic_ref<uint32_t>(hold->Elsewhere).exchange(0) != 0 && tookNow)
    DPTRC(TrcFileEnq, 1, u"Backup file %s taken over from host %08x: locks are granted again\n", EnqBackupFileName(),
          hold->Host);
  // A replica the take-over could not restore runs the failure command, as
  // after a start, once the semaphore is free.
  if (tookNow) EnqRepAfterInstall();
  return 0;
}

}  // namespace

bool EnqBackupHoldInForce() { return holdInForce(EnqBackupHoldState()); }

int EnqBackupHeldElsewhere() {
  EnqBackupHold* hold = EnqBackupHoldState();
  if (hold == nullptr || std::atomic_ref<uint32_t>(hold->Elsewhere).load(std::memory_order_acquire) == 0) return 0;
  return takeOverOrRefuse(hold);
}

// The removed-table guard: who still uses a SysV segment that was removed
// under running processes (an operator's ipcrm), so that a one-copy key (the
// lock table, its admin table) is not made anew beside it.
//
// Reads top to bottom: the lines of /proc (a mapping of the segment, may it
// write); the look over the processes' maps (holders, lookers, each memory
// counted once, this process known by /proc's number); the quiet count (a
// mark of this process's own, rounds, the count that settles); the verdicts
// a process keeps; the key a removed segment's header carries (only once
// written); the search over the removed segments (ShmFindRemovedInUse).
//
// Process-global state: the verdicts (4) and the segments of another key (32)
// this process found, unguarded as the callers enter from one thread at a
// time; a forked child does not take its parent's verdicts.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>
#include <dirent.h>
#include <sys/shm.h>
#include <unistd.h>

#include "os/osfile.h"
#include "os/osseam.h"
#include "os/semsys.h"
#include "os/shm.h"
#include "os/shmint.h"

namespace {

using ShmHeader = ShmSegmentHeader;
constexpr uint64_t kHeader = sizeof(ShmSegmentHeader);
constexpr uint64_t kTrailer = sizeof(ShmSegmentHeader);

// Whether a whole line of a maps (or smaps) file maps the SysV segment `id`:
// its inode field is the id and its path is "/SYSV" and the key in eight hex
// digits, the last thing on the line (but for " (deleted)"). *write tells
// whether the mapping's protection lets it write now.
bool segmentLine(const char* line, int id, bool* write) {
  // Most lines name no segment: passed over before the fields are read.
  if (strstr(line, "/SYSV") == nullptr) return false;
  char perms[8] = "";
  unsigned long long inode = 0;
  int at = -1;
  if (sscanf(line, "%*s %7s %*s %*s %llu %n", perms, &inode, &at) != 2 || at < 0 ||
      inode != static_cast<unsigned long long>(id))
    return false;
  const char* path = line + at;
  if (strncmp(path, "/SYSV", 5) != 0) return false;
  size_t n = 5;
  while (n < 13 && isxdigit(static_cast<unsigned char>(path[n]))) ++n;
  if (n != 13) return false;
  // A removed segment's path ends in " (deleted)".
  const char* rest = path[n] == ' ' && strncmp(path + n, " (deleted)", 10) == 0 ? path + n + 10 : path + n;
  if (*rest != 0 && *rest != '\n') return false;
  *write = perms[1] == 'w';
  return true;
}

// The mappings of segment `id` one process has: those that may write (a
// user's: the table and its admin table are attached read-write; one made
// read-only by ShmProtect may still write, its VmFlags say "mw"), and the
// rest (a look's: attached read-only, it can never write).
struct SegMappings {
  int writing = 0;
  int reading = 0;
};

// Reads the whole lines of a file of /proc, opened as every named file is (no
// link followed, no wait, a regular file), though only the kernel places
// these: fn(line) for each until it answers false. 0, or -1 when the file
// could not be read (errno: EACCES for another user's process).
template <typename Fn>
int procLines(const char* file, Fn fn) {
  FILE* f = OsFopenNamed(file, "r", 0, 0, nullptr, 0);
  if (f == nullptr) return -1;
  char* line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, f) > 0 && fn(line)) {
  }
  free(line);
  fclose(f);
  return 0;
}

// Whether a read-only mapping of segment `id` in the process of `smaps`
// may still write (its VmFlags carry "mw": attached read-write, protected
// read-only since). The file is read only as far as the VmFlags of the
// segment's `blocks` mappings (those its maps showed): the kernel makes each
// block as it is read, walking the memory of its mapping, so the mappings
// after the segment's cost nothing. A mapping that came since the maps were
// read came by an attach (a split of one too), which a count's quiet round
// never lets pass.
bool mayWriteIn(const char* smaps, int id, int blocks) {
  bool inSegment = false, may = false;
  int seen = 0;
  // Whose smaps cannot be read may write: a holder made read-only is no looker.
  if (procLines(smaps, [&](const char* line) {
    bool write = false;
    if (strncmp(line, "VmFlags:", 8) == 0) {
      if (!inSegment) return true;
      may = strstr(line, " mw") != nullptr;
      return !may && ++seen < blocks;
    }
    // A block starts with its mapping's line (an address range, no colon
    // after the first word); the fields of the block have "Name:".
    const char* sp = strchr(line, ' ');
    if (sp != nullptr && sp > line && sp[-1] != ':') inSegment = segmentLine(line, id, &write);
    return true;
  }) != 0)
    return true;
  return may;
}

// The mappings of segment `id` in the process `pid` ("self" as 0): 0, or -1
// when its maps could not be read.
int mappingsOf(long pid, int id, SegMappings* m) {
  char maps[64];
  if (pid == 0) snprintf(maps, sizeof maps, "/proc/self/maps");
  else snprintf(maps, sizeof maps, "/proc/%ld/maps", pid);
  *m = SegMappings{};
  if (procLines(maps, [&](const char* line) {
        bool write = false;
        if (segmentLine(line, id, &write)) ++(write ? m->writing : m->reading);
        return true;
      }) != 0)
    return -1;
  if (m->writing == 0 && m->reading > 0) {
    char smaps[64];
    memcpy(strstr(strcpy(smaps, maps), "/maps"), "/smaps", 7);
    if (mayWriteIn(smaps, id, m->reading)) std::swap(m->writing, m->reading);
  }
  return 0;
}

// How many of a segment's attachments are this process's: its mappings in
// /proc/self/maps that show the segment (its id as the inode). The kernel's
// count is one of mappings too: the pieces of one attach that a protection
// change split count one each.
int ownAttaches(int id) {
  SegMappings m;
  return mappingsOf(0, id, &m) == 0 ? m.writing + m.reading : 0;
}

// The processes a count asks at most besides a walk (the lookers it keeps).
constexpr size_t kAskedMax = 64;

// Process ids, at most kAskedMax (a plain array: a verdict that holds one
// lives as long as the process, and its end runs no destructor).
struct PidList {
  long pid[kAskedMax] = {};
  size_t n = 0;
  const long* begin() const { return pid; }
  const long* end() const { return pid + n; }
  size_t size() const { return n; }
  bool has(long p) const { return std::find(begin(), end(), p) != end(); }
  void add(long p) {
    if (n < kAskedMax) pid[n++] = p;
  }
};

// What a look over the maps of processes found of segment `id`.
struct HolderLook {
  int holders = 0;  // processes other than this one that may write it
  int pids[SHM_HOLDERS_NAMED] = {};
  PidList lookers;  // processes with read-only mappings of it only
};

// This process as /proc names it (the number /proc/self points to; in a PID
// namespace without a /proc of its own, the number in the namespace whose
// /proc it is), or -1.
long procSelf() {
  char buf[32];
  const ssize_t n = readlink("/proc/self", buf, sizeof buf - 1);
  if (n <= 0) return -1;
  buf[n] = 0;
  char* end = nullptr;
  const long pid = strtol(buf, &end, 10);
  return end != buf && *end == 0 && pid > 0 ? pid : -1;
}

// The IPC namespace of the process `pid` as /proc names it (0: this
// process), as its ns/ipc link reads ("ipc:[4026531839]"): false where it
// cannot be read.
bool ipcNamespaceOf(long pid, char* ns, size_t size) {
  char link[64];
  if (pid == 0) snprintf(link, sizeof link, "/proc/self/ns/ipc");
  else snprintf(link, sizeof link, "/proc/%ld/ns/ipc", pid);
  const ssize_t n = readlink(link, ns, size - 1);
  if (n <= 0) return false;
  ns[n] = 0;
  return true;
}

// Whether the mappings of `pid` may be of the segment this process knows by
// its id: a segment id names a segment only within its IPC namespace, so a
// process of another namespace that maps one of the same id maps another
// segment (a container's, another IPC namespace's table), and one whose
// namespace cannot be read is taken for another's. Neither explains an
// attach nor is named a holder; an attach of this segment that one of them
// still has (attached, then moved to another namespace) stays counted by
// the kernel, as another user's. `self`: this process's namespace ("" when
// it could not be read: every process is taken for one of it).
bool isOfNamespace(long pid, const char* self) {
  if (*self == 0) return true;
  char ns[64];
  return ipcNamespaceOf(pid, ns, sizeof ns) && strcmp(ns, self) == 0;
}

// This process's IPC namespace into ns[size], "" where it cannot be read.
void ownIpcNamespace(char* ns, size_t size) {
  if (!ipcNamespaceOf(0, ns, size)) *ns = 0;
}

// The processes of one ask whose read-only mappings explained attaches. The
// kernel counts an attach once, however many processes share the memory it
// lies in (clone(CLONE_VM), a vfork child until its exec), while the maps of
// each of them show it: a process explains attaches only where its memory is
// proven another than this process's and than each one counted (kcmp; the
// numbers of /proc are this namespace's). One whose memory is the same, or
// cannot be compared, explains nothing. They live for the ask only and have
// no bound: a walk counts every looker it meets, however many.
//
// kcmp orders the memories it tells apart (KCMP_VM: 0 the same, 1 the first
// less, 2 greater, 3 another that it does not order), so those counted are
// kept in its order and a new one is found by a binary search: a walk beside
// N lookers compares N log N pairs, not N^2/2. Every probe is asked of the
// kernel then, never of a value kept, so a counted process that ended (its
// probe fails) makes the new one explain nothing, as any comparison that
// fails does. A search that found no equal probed both neighbours of the
// place where its memory would stand: where the answers are an order (the
// kernel's are: the obfuscated addresses of the memories), an equal one
// would have been met. A memory the kernel does not order against a probe
// (3) is compared with every one counted, the ordered and the unordered
// alike (a linear scan: never taken for new unless each answers "another"),
// and is kept with the unordered, which every later search compares too;
// answers of 3 that tell it apart are never taken for the same. An insert
// moves the words after its place: N^2/4 words in all, about a microsecond
// per insert beside 2,000, against 50 to 100 us for one process's maps.
struct CountedMemories {
  bool comparable = false;          // /proc numbers processes as this namespace does
  std::vector<long> ordered;        // those counted, in kcmp's order
  std::vector<long> unordered;      // those counted that a probe did not order
  char ipcNs[64] = "";              // this process's IPC namespace ("": unknown)
};

// kcmp's answer for the memories of a and b: 0 the same, 1 a's less, 2
// greater, 3 another unordered, -1 not to be compared.
int memoryOrder(long a, long b) { return OsSys()->kcmpVm(static_cast<pid_t>(a), static_cast<pid_t>(b)); }

// Whether `pid`'s memory is proven another than each of `pids`'s.
bool differsFromEach(long pid, const std::vector<long>& pids) {
  for (const long other : pids) {
    const int order = memoryOrder(other, pid);
    if (order < 1 || order > 3) return false;
  }
  return true;
}

// Whether the memory of `pid` is one not counted yet; it is counted now.
bool isNewMemory(long pid, CountedMemories* mem) {
  if (!mem->comparable) return false;
  const int own = memoryOrder(static_cast<long>(getpid()), pid);
  if (own < 1 || own > 3) return false;
  size_t lo = 0, hi = mem->ordered.size();
  bool ordered = true;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int order = memoryOrder(mem->ordered[mid], pid);
    if (order == 1) lo = mid + 1;
    else if (order == 2) hi = mid;
    else if (order == 3) {
      ordered = false;
      break;
    } else {
      return false;  // the same memory, or not to be compared
    }
  }
  if (!ordered && !differsFromEach(pid, mem->ordered)) return false;
  if (!differsFromEach(pid, mem->unordered)) return false;
  if (ordered) mem->ordered.insert(mem->ordered.begin() + static_cast<std::ptrdiff_t>(lo), pid);
  else mem->unordered.push_back(pid);
  return true;
}

// Adds the process's mappings of `id` to *look: a holder when one may write,
// a looker when it has read-only ones only. The number of attaches they
// explain: a holder's mappings; a looker's where its memory is one not
// counted yet (0 when its maps could not be read: another user's process,
// one that ended).
long addMappings(long pid, int id, HolderLook* look, CountedMemories* mem) {
  SegMappings m;
  if (mappingsOf(pid, id, &m) != 0) return 0;
  if (m.writing + m.reading > 0 && !isOfNamespace(pid, mem->ipcNs)) return 0;
  if (m.writing > 0) {
    if (look->holders < SHM_HOLDERS_NAMED) look->pids[look->holders] = static_cast<int>(pid);
    ++look->holders;
    return m.writing + m.reading;
  }
  if (m.reading == 0) return 0;
  look->lookers.add(pid);
  return isNewMemory(pid, mem) ? m.reading : 0;
}

// Reads the maps of every process other than this one (or only those of
// `asked`) into *look: the attaches of `id` their mappings explain, in all.
// This process is skipped by the number /proc gives it; where /proc does not
// say, nobody's read-only mappings explain anything.
long askMaps(int id, const PidList* asked, HolderLook* look) {
  const long self = procSelf();
  CountedMemories mem;
  mem.comparable = self == static_cast<long>(getpid());
  ownIpcNamespace(mem.ipcNs, sizeof mem.ipcNs);
  long seen = 0;
  if (asked != nullptr) {
    for (const long pid : *asked)
      if (pid != self) seen += addMappings(pid, id, look, &mem);
    return seen;
  }
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;  // no process seen: every attach counts
  while (const struct dirent* d = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(d->d_name, &end, 10);
    if (end == d->d_name || *end != 0 || pid <= 0 || pid == self) continue;
    seen += addMappings(pid, id, look, &mem);
  }
  closedir(proc);
  return seen;
}

// This process's own read-only attach of the segment, switched on or off at
// the start of each round of a count: every attach and detach (a fork's and
// an exit's too) makes its process the one the kernel names as the last, so
// while the kernel still names this process nothing else attached or
// detached the segment since the switch.
class CountMark {
 public:
  explicit CountMark(int id) : id_(id) {}
  ~CountMark() {
    if (view_ != nullptr) sysShmdt(view_);
  }
  CountMark(const CountMark&) = delete;
  CountMark& operator=(const CountMark&) = delete;
  // Attaches or detaches: false when the switch failed (the segment is gone).
  bool Switch() {
    if (view_ != nullptr) {
      if (sysShmdt(view_) != 0) return false;
      view_ = nullptr;
      return true;
    }
    void* v = sysShmat(id_, nullptr, SHM_RDONLY);
    if (v == reinterpret_cast<void*>(-1)) return false;
    view_ = v;
    return true;
  }
  long attaches() const { return view_ != nullptr ? 1 : 0; }

 private:
  int id_;
  void* view_ = nullptr;
};

// What one round of a count found.
struct CountRound {
  bool gone = false;      // the segment is gone: nobody uses it
  bool quiet = false;     // nothing attached or detached it between the switch and the count
  long unexplained = 0;   // attaches counted that no mapping seen accounts for
  long attached = 0;      // the attaches counted, this round's mark not among them
  long lastBefore = 0;    // the last attacher the kernel named before the switch
  long lastAtCount = 0;   // and at the count
};

// One round: the last attacher, the mark switched, the maps asked (every
// process's for a walk), the count. Only a quiet round's numbers hold: the
// mappings seen are then those the count counted. An attach under way may
// be counted before the kernel names its process (the kernel holds the
// segment for it meanwhile): a count too high, never too low.
CountRound countRound(int id, long own, CountMark* mark, const PidList* asked, HolderLook* look) {
  CountRound r;
  struct shmid_ds ds{};
  if (sysShmctl(id, IPC_STAT, &ds) != 0 || !mark->Switch()) {
    r.gone = errno == EINVAL || errno == EIDRM;
    return r;
  }
  r.lastBefore = static_cast<long>(ds.shm_lpid);
  const long seen = askMaps(id, asked, look);
  if (sysShmctl(id, IPC_STAT, &ds) != 0) {
    r.gone = errno == EINVAL || errno == EIDRM;
    return r;
  }
  r.lastAtCount = static_cast<long>(ds.shm_lpid);
  r.quiet = r.lastAtCount == static_cast<long>(getpid());
  r.attached = static_cast<long>(ds.shm_nattch) - mark->attaches();
  r.unexplained = static_cast<long>(ds.shm_nattch) - own - mark->attaches() - seen;
  return r;
}

// No quiet round came: every attach counts as use.
constexpr long kNoQuietRound = LONG_MAX;
// Nothing counted yet.
constexpr long kNotCounted = LONG_MIN;
// The longest rest of a walk's period a look waits for.
constexpr uint64_t kWalkWaitMs = 50;
// The periods of a walk's own cost after which a verdict's unexplained
// attaches, still as many, are looked for again among every process.
constexpr uint64_t kStaleWalks = 100;

// What the last looks found of removed segments, kept so that the maps of
// every process are read once per process and removed segment: one that
// found no user stands (no process can take a removed segment up any more,
// but by a fork of a user); one that named holders stands while one of them
// still may write; one that found attaches it could not explain stands while
// nothing attached or detached the segment since, for at most kStaleWalks
// periods of its last read's cost after that read, and else is counted again
// with the lookers it saw (and the last attacher the kernel names): every
// process's maps are read again only where the count found other
// unexplained attaches than the verdict, so another process's look at it,
// which comes and goes, never makes this one read them all.
struct RemovedVerdict {
  ShmRemovedCopy copy = {-1, 0, 0, {}};
  bool inUse = false;
  long unexplained = kNotCounted;  // what its last quiet count could not explain
  long attached = -1;              // what that count counted (-1: no quiet count)
  PidList asked;                   // the lookers each count asks
  uint64_t walkEnd = 0;            // when its last read of every process's maps ended (ticks)
  uint64_t walkCost = 0;           // and the processor time it took (ticks)
  key_t skey = IPC_PRIVATE;        // the key its header carries
  bool unwritten = false;          // taken for the key's while its header was not written yet
  pid_t pid = 0;                   // the process that looked: a fork's parent is a user to it
};
RemovedVerdict g_verdicts[4];
unsigned g_nextVerdict = 0;

// The processor time of this thread in 100-ns units (what a read of every
// process's maps costs, however busy the host).
uint64_t threadTicks() {
  struct timespec ts{};
  OsSys()->clockGettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * SEMSYS_FREQ + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

// Whether `pid` (as /proc names it) is worth asking by the next round:
// another process than `self`, not asked yet.
bool isNewcomer(long pid, long self, const PidList& asked) {
  return pid > 0 && pid != self && asked.size() < kAskedMax && !asked.has(pid);
}

// The number /proc gives the process the kernel names by `pid`: the same
// where /proc is this namespace's, else unknown (0: not asked).
long procNumberOf(long pid) { return procSelf() == static_cast<long>(getpid()) ? pid : 0; }

// Counts the attaches of segment `id` that neither this process (`own`) nor
// a mapping of the processes asked accounts for, only in a quiet round
// (nothing attached or detached it between the asks and the count), never
// by samples taken around one. The first round reads every process's maps
// when `walk` says so; later ones ask the lookers seen and each process the
// kernel names as the last attacher (a look that came since). A use that
// cannot be explained is asked again a few times, briefly, as another
// process's look comes and goes; where no round is quiet, kNoQuietRound. 0
// or less: no other user. Holders found are in *look (their use needs no
// count).
long settledCount(int id, long own, bool walk, RemovedVerdict* v, HolderLook* look) {
  constexpr int kBusyRounds = 8;        // rounds not quiet before every attach counts
  constexpr int kUnexplainedAsks = 4;   // quiet rounds with a use nobody explains
  constexpr int kNewcomerRounds = 16;   // rounds run at once for newcomers to ask
  CountMark mark(id);
  const long self = procSelf();
  int busy = 0, unexplained = 0, newcomers = 0;
  for (bool first = true;; first = false) {
    *look = HolderLook{};
    const bool walking = first && walk;
    const uint64_t start = walking ? threadTicks() : 0;
    const CountRound r = countRound(id, own, &mark, walking ? nullptr : &v->asked, look);
    if (walking) {
      v->walkEnd = sysTicks();
      v->walkCost = threadTicks() - start;
    }
    if (r.gone) return 0;
    // The lookers of this round (kept by a verdict that names holders too,
    // for the count once they left), those asked before while it was not
    // quiet, and the last attachers named.
    PidList next = look->lookers;
    for (const long pid : v->asked)
      if (!r.quiet && isNewcomer(pid, self, next)) next.add(pid);
    bool added = false;
    for (const long pid : {procNumberOf(r.lastBefore), procNumberOf(r.lastAtCount)})
      if (isNewcomer(pid, self, next) && !v->asked.has(pid)) {
        next.add(pid);
        added = true;
      }
    v->asked = next;
    if (look->holders > 0) {
      v->attached = -1;
      return r.unexplained;
    }
    // A quiet count that stands: what a later ask compares (countStands).
    auto settled = [&] {
      v->attached = r.attached;
      v->asked = look->lookers;
      return r.unexplained;
    };
    if (r.quiet) {
      if (r.unexplained <= 0) return settled();
      if (added && ++newcomers <= kNewcomerRounds) continue;  // asked at once
      if (++unexplained >= kUnexplainedAsks) return settled();
      sysSleepMs(1u << (unexplained - 1));
    } else {
      if (++busy >= kBusyRounds) {
        v->attached = -1;
        return kNoQuietRound;
      }
      if (busy > 2) sysSleepMs(busy > 5 ? 4 : 1);
    }
  }
}

// This process's verdict about the removed segment `id` of key `skey` made
// by `cpid`, or null.
RemovedVerdict* verdictOf(int id, int cpid, key_t skey) {
  for (RemovedVerdict& k : g_verdicts)
    if (k.copy.id == id && k.copy.cpid == cpid && k.skey == skey && k.pid == getpid()) return &k;
  return nullptr;
}

// Whether one of the holders the verdict named still may write the segment
// (those that no longer do are dropped from it).
bool holdersStay(RemovedVerdict* v, int id) {
  int kept = 0;
  const int asked = v->copy.holders < SHM_HOLDERS_NAMED ? v->copy.holders : SHM_HOLDERS_NAMED;
  char ns[64];
  ownIpcNamespace(ns, sizeof ns);
  for (int i = 0; i < asked; ++i) {
    SegMappings m;
    if (mappingsOf(v->copy.pids[i], id, &m) == 0 && m.writing > 0 && isOfNamespace(v->copy.pids[i], ns))
      v->copy.pids[kept++] = v->copy.pids[i];
  }
  v->copy.holders -= asked - kept;
  return kept > 0;
}

// Whether a verdict of attaches nobody explained stands as it is: nothing
// attached or detached the segment since its count (the kernel still names
// this process as the last) and the kernel counts as many attaches.
bool countStands(const RemovedVerdict& v, const struct shmid_ds& ds) {
  return v.attached >= 0 && v.attached == static_cast<long>(ds.shm_nattch) &&
         static_cast<long>(ds.shm_lpid) == static_cast<long>(getpid());
}

// Whether the verdict's last read of every process's maps ended kStaleWalks
// periods of its own processor time ago: its unexplained attaches are then
// looked for again among every process, whether or not the count stands.
bool isWalkStale(const RemovedVerdict& v) { return sysTicks() - v.walkEnd >= kStaleWalks * v.walkCost; }

// Whether processes other than this one still use the removed segment `id`
// of which the kernel says `ds`: those whose mapping may write, or attaches
// that neither this process nor a read-only mapping seen accounts for (a
// process whose maps may not be read: another user's, one beyond this
// process's view of /proc), counted in a quiet moment. A process that only
// looked at it (another system's look, read-only for a moment) is no user.
// *copy names them. Every process's maps are read at the first look, and
// again only where a count found other unexplained attaches than the last
// and the last read ended at least as long ago as it took, or where those
// of the verdict remain (standing or counted again as many) kStaleWalks
// times as long after it.
bool removedInUse(int id, key_t skey, const struct shmid_ds& ds, ShmRemovedCopy* copy) {
  const long attached = static_cast<long>(ds.shm_nattch);
  const int cpid = static_cast<int>(ds.shm_cpid);
  const long own = ownAttaches(id);
  // At that moment nobody else had it: nobody can take it up any more.
  if (attached <= own) return false;
  RemovedVerdict* v = verdictOf(id, cpid, skey);
  if (v != nullptr && !v->inUse) return false;
  if (v != nullptr && v->copy.holders > 0 && holdersStay(v, id)) {
    *copy = v->copy;
    return true;
  }
  // A count that stands is counted again all the same once the last read
  // of every process's maps is stale (below): an unseen user that left
  // while a look came that the kernel never named leaves the count standing
  // for good where nothing else touches the segment.
  const bool stale = v != nullptr && isWalkStale(*v);
  if (v != nullptr && v->copy.holders == 0 && countStands(*v, ds) && !stale) {
    *copy = v->copy;
    return true;
  }
  const bool fresh = v == nullptr;
  if (fresh) {
    v = &g_verdicts[g_nextVerdict++ % 4];
    *v = RemovedVerdict{};
    v->skey = skey;
    v->pid = getpid();
  }
  HolderLook look;
  const bool standsStale = !fresh && v->copy.holders == 0 && stale && countStands(*v, ds);
  long unexplained = settledCount(id, own, fresh || standsStale, v, &look);
  // Other attaches than the verdict's nobody explains: a look that came
  // since and lasts is told from a holder only by every process's maps,
  // read at most once per period of their own cost (a short rest of it is
  // waited for; an 8 meanwhile). As many as the verdict's: they are taken
  // for the same users, but an unseen user that left while a look came
  // that the kernel never named (other looks attached and detached after
  // it) keeps the count the same, so every process's maps are read again
  // once per kStaleWalks periods of their own cost (about 1 % of the
  // processor time of a process that asks at every request).
  if (!fresh && !standsStale && look.holders == 0 && unexplained > 0) {
    const uint64_t since = sysTicks() - v->walkEnd;
    if (unexplained != v->unexplained) {
      const uint64_t left = since >= v->walkCost ? 0 : v->walkCost - since;
      if (left <= kWalkWaitMs * (SEMSYS_FREQ / 1000)) {
        if (left > 0) sysSleepMs(static_cast<unsigned>(left / (SEMSYS_FREQ / 1000)) + 1);
        unexplained = settledCount(id, own, true, v, &look);
      }
    } else if (isWalkStale(*v)) {
      unexplained = settledCount(id, own, true, v, &look);
    }
  }
  v->copy = ShmRemovedCopy{id, cpid, look.holders, {}};
  memcpy(v->copy.pids, look.pids, sizeof look.pids);
  v->unexplained = look.holders > 0 ? kNotCounted : unexplained;
  v->inUse = look.holders > 0 || unexplained > 0;
  *copy = v->copy;
  return v->inUse;
}

// What the header of a removed segment says of the key asked for.
enum class HeaderSays {
  kThisKey,     // written, with the key asked for
  kAnotherKey,  // written, with another key (or not a segment of ours at all)
  kUnwritten,   // its creator has not written it yet (the mark, written last, is missing)
  kUnreadable,  // it could not be attached
};

// Whether a header without the mark is one its creator is still writing:
// the eye-catchers are nothing yet or what the creator writes.
bool isUnwritten(const volatile ShmHeader* h) {
  static const char eye1[] = "SHM_EYE_", eye2[] = "CATCHER";
  for (int i = 0; i < 8; ++i)
    if ((h->eye1[i] != 0 && h->eye1[i] != eye1[i]) || (h->eye2[i] != 0 && h->eye2[i] != eye2[i])) return false;
  return true;
}

// Reads the header of the removed segment `id` (attached read-only for a
// moment) for the SysV key `skey` that its creator writes into it.
HeaderSays headerOf(int id, key_t skey) {
  void* v = sysShmat(id, nullptr, SHM_RDONLY);
  if (v == reinterpret_cast<void*>(-1)) return HeaderSays::kUnreadable;
  const volatile ShmHeader* h = static_cast<const volatile ShmHeader*>(v);
  HeaderSays says = HeaderSays::kAnotherKey;
  if (__atomic_load_n(const_cast<const uint32_t*>(&h->mark), __ATOMIC_ACQUIRE) == SHM_LAYOUT_MARK) {
    if (memcmp(const_cast<const char*>(h->eye1), "SHM_EYE_", 8) == 0 && h->skey == static_cast<uint32_t>(skey))
      says = HeaderSays::kThisKey;
  } else if (isUnwritten(h)) {
    says = HeaderSays::kUnwritten;
  }
  sysShmdt(v);
  return says;
}

// Removed segments found to carry another key than the one asked for (a
// header written once, by its creator): not attached again to be read, so a
// process that asks at every request does not disturb the counts of the
// segment's own processes.
struct ForeignSegment {
  int id = -1;
  int cpid = 0;
  key_t skey = IPC_PRIVATE;
};
ForeignSegment g_foreign[32];
unsigned g_nextForeign = 0;

bool isKnownForeign(int id, int cpid, key_t skey) {
  for (const ForeignSegment& f : g_foreign)
    if (f.id == id && f.cpid == cpid && f.skey == skey) return true;
  return false;
}

// Whether the removed segment `id` made by `cpid` is taken for one of
// `key` (SysV key `skey`): by the key its header carries, read once per
// process and segment (one of another key is remembered as such). A header
// not written yet may be the key's: its creator is then inside its create,
// which it makes holding the key's create mutex. It is taken for the key's
// while its creator holds that mutex, or where the holder cannot be told,
// until its header is written; it is never remembered as another key's.
bool isOfKey(int id, int cpid, int key, key_t skey, bool* unwritten) {
  RemovedVerdict* v = verdictOf(id, cpid, skey);
  *unwritten = false;
  if (v != nullptr && !v->unwritten) return true;
  if (v == nullptr && isKnownForeign(id, cpid, skey)) return false;
  const HeaderSays says = headerOf(id, skey);
  if (says == HeaderSays::kAnotherKey) {
    g_foreign[g_nextForeign++ % 32] = ForeignSegment{id, cpid, skey};
    if (v != nullptr) *v = RemovedVerdict{};
    return false;
  }
  if (says == HeaderSays::kThisKey) return true;
  if (says == HeaderSays::kUnreadable) return false;
  *unwritten = true;
  // A creator this process cannot see (another PID namespace's: cpid 0)
  // is told by no holder.
  const long holder = ShmCreateMutexHolder(key);
  return holder < 0 || (holder > 0 && holder == cpid);
}

}  // namespace

// A removed segment of SysV key skey that a process other than this one
// still uses (an operator's ipcrm under running processes: the kernel keeps
// the segment while it is attached, under the private key, marked for
// destruction): 1 and *copy, else 0. Only segments this process may read
// are seen. The look at its holders runs only for a segment of the key.
int ShmFindRemovedInUse(int key, key_t skey, ShmRemovedCopy* copy) {
  struct shm_info info{};
  const int last = sysShmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&info));
  for (int i = 0; i <= last; ++i) {
    struct shmid_ds ds{};
    const int id = sysShmctl(i, SHM_STAT, &ds);
    if (id < 0 || ds.shm_perm.__key != IPC_PRIVATE || (ds.shm_perm.mode & SHM_DEST) == 0 || ds.shm_nattch == 0 ||
        ds.shm_segsz < kHeader + kTrailer)
      continue;
    const int cpid = static_cast<int>(ds.shm_cpid);
    bool unwritten = false;
    if (!isOfKey(id, cpid, key, skey, &unwritten)) continue;
    const bool inUse = removedInUse(id, skey, ds, copy);
    if (RemovedVerdict* v = verdictOf(id, cpid, skey); v != nullptr) v->unwritten = unwritten;
    if (!inUse) continue;
    copy->cpid = cpid;
    return 1;
  }
  return 0;
}

int ShmProcNumbersAreOwn(void) { return procSelf() == static_cast<long>(getpid()) ? 1 : 0; }

int ShmSegmentHolders(int id, int* pids, int max) {
  HolderLook look;
  askMaps(id, nullptr, &look);
  for (int i = 0; i < max && i < look.holders && i < SHM_HOLDERS_NAMED; ++i) pids[i] = look.pids[i];
  return look.holders;
}

void ShmGuardTestReset(void) {
  for (RemovedVerdict& v : g_verdicts) v = RemovedVerdict{};
  for (ForeignSegment& f : g_foreign) f = ForeignSegment{};
}

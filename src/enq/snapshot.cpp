// The snapshot store: headers on a free and a used list, package descriptors on
// a free list and on the package list of their snapshot, package areas
// allocated while a package is taken. The dumps write the lists into the two
// dump files when enque/snapshot_dump is on.
#include "enq/enq.h"
#include "enq/snapshot.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "diag/trace.h"
#include "enq/param.h"
#include "enqdef/services.h"
#include "os/os.h"
#include "os/osfile.h"
#include "os/osseam.h"
#include "text/u16.h"

namespace {

// A package of fewer bytes than one condensed row could never take a row.
constexpr int32_t kRowMax = 884;

EnqSnapHeader snaps[ENQ_SNAP_MAX_IDS];
bool snapsReady = false;
int32_t snapFree = 0;   // head of the free list
int32_t snapUsed = 0;   // head of the used list
int32_t snapsInUse = 0;

EnqSnapPck* pcks = nullptr;
int32_t pckMax = 0;     // descriptors, id 0 unused
int32_t pckFree = 0;
int32_t pcksInUse = 0;

int64_t lastExpirationCheck = 0;
int32_t changeCount = 0;

// The owner in force and what each owner holds is counted on the fly: an
// owner's snapshots are few next to the store, and a walk of the used list
// costs less than a table of owners kept in step.
int32_t owner = 0;
constexpr int32_t kShareDivisor = 8;

struct Held {
  int32_t snaps = 0;
  int32_t pcks = 0;
};
Held heldBy(int32_t who) {
  Held h;
  for (int32_t id = snapUsed; id != 0; id = snaps[id].Next) {
    if (snaps[id].Owner != who) continue;
    h.snaps += 1;
    h.pcks += snaps[id].Pcks;
  }
  return h;
}
int32_t snapShare() { return ENQ_SNAP_MAX_IDS / kShareDivisor; }
// An owner's share of `n` package descriptors (those of the store by default).
int32_t pckShare(int32_t n = pckMax) { return n / kShareDivisor > 1 ? n / kShareDivisor : 1; }

// The last listing of each owner that the store could not take for room:
// its selection, the table's change count and the room it began with. An
// owner's entry goes with the owner (EnqFreeSnapshotsOf), so there are at
// most as many as a server has connections (and nobody's).
struct Refused {
  uint32_t changes = 0;
  int32_t pcks = 0;
  int32_t snaps = 0;
  uint8_t key[ENQ_SNAP_LISTING_KEY] = {};
};
// Never destroyed: exit() may run while a thread is inside a listing call.
std::unordered_map<int32_t, Refused>& refused = *new std::unordered_map<int32_t, Refused>;

// Why the last allocation of a header or a package failed: for room (no
// header or package free, the owner's share held) or not (memory).
bool lastFailForRoom = false;
int failForRoom() {
  lastFailForRoom = true;
  return ENQ_ERROR;
}
int failNotForRoom() {
  lastFailForRoom = false;
  return ENQ_ERROR;
}

// Selections that repeat a listing refused for room, asked again with no
// more room on a table that changed since: whether the change lets it fit
// only the selection can tell, and the table of a busy server changes all
// the time. Together they may visit kReselectVisits entries a second: a
// selection that overdraws it runs to its end, and the next waits until the
// seconds have paid for it. Repeating a refused listing thus costs a bounded
// share of the server however fast another client changes the table (some
// 35 ms of a processor a second on a loaded host, beside 30 clients asking
// again and again for a listing of 7,000 entries and a client that locks and
// releases 50 times a second).
constexpr int64_t kReselectVisits = ENQ_SNAP_RESELECT_VISITS;
struct ReselectBudget {
  int64_t credit = kReselectVisits;  // entries the next selections may visit
  int64_t second = 0;                // when it was last filled (EnqGetUtcTime)
};
ReselectBudget reselect;

bool reselectAllowed(int64_t now) {
  if (now > reselect.second)
    reselect.credit = std::min(kReselectVisits, reselect.credit + (now - reselect.second) * kReselectVisits);
  reselect.second = now;
  return reselect.credit > 0;
}

// Package areas are carved from maps of about kMapBytes (slots of one
// size, at most 64 a map), and the pages of freed slots are kept for the
// next packages: a listing takes and gives back dozens of packages, and a
// map and an unmap of each (with the page faults of every new area) cost
// the server more than storing its rows; an unmap or a madvise costs a
// flush of the processors' address caches besides (a millisecond each on a
// loaded host), so the release of thousands of packages must not give
// back each. Once the kept pages pass kKeptBytes they go back down to
// kKeptLow, so that the next many releases cost nothing: at the end of the
// release (a process that lists now and then), or, where the caller runs
// the steps (EnqSnapGiveBackInSteps: a server, whose release of thousands
// of packages of closed connections must keep no client waiting), a few
// system calls a step of EnqSnapGiveBack; the maps no package uses first,
// unmapped, then the runs of free slots of the maps that still hold
// packages (a few long-lived listings of many connections hold a package
// in every map of a burst). A package takes a free slot of the fullest map
// of its size first, one whose pages are kept before one given back, so
// that the maps in use stay few: the store maps at most a map's slots more
// than the most packages it held at once, and an idle store holds at most
// kKeptBytes of pages (once the steps have run).
constexpr size_t kMapBytes = size_t(1) << 20;
constexpr int32_t kMapSlotsMost = 64;
constexpr size_t kKeptBytes = size_t(16) << 20;
constexpr size_t kKeptLow = size_t(8) << 20;
struct AreaMap {
  uint8_t* base = nullptr;  // null: the entry is unused
  size_t slotBytes = 0;
  int32_t slots = 0;
  int32_t used = 0;         // slots a package holds
  uint64_t free = 0;        // bit i: slot i is free
  uint64_t cold = 0;        // bit i: free slot i holds no pages (never touched, or given back)
  size_t bytes() const { return slotBytes * size_t(slots); }
  size_t warmBytes() const { return slotBytes * size_t(__builtin_popcountll(free & ~cold)); }
};
// Never destroyed: exit() may run while a thread is inside a listing call.
std::vector<AreaMap>& maps = *new std::vector<AreaMap>;
size_t keptBytes = 0;       // bytes of the free slots whose pages are kept, in all maps
bool givingBack = false;    // the kept pages passed kKeptBytes and are not down to kKeptLow yet
bool inSteps = false;       // only EnqSnapGiveBack's steps give back (else the end of a release too)

size_t areaBytes(int32_t usable) { return (size_t(usable) + 15) / 16 * 16; }

// The map entry a new map of `slots` slots of `slotBytes` goes into.
int32_t newMap(size_t slotBytes, int32_t slots) {
  void* p = OsSys()->mmap(nullptr, slotBytes * size_t(slots), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
  if (p == MAP_FAILED) return -1;
  AreaMap m;
  m.base = static_cast<uint8_t*>(p);
  m.slotBytes = slotBytes;
  m.slots = slots;
  m.free = slots == 64 ? ~uint64_t(0) : (uint64_t(1) << slots) - 1;
  m.cold = m.free;
  for (size_t i = 0; i < maps.size(); ++i)
    if (maps[i].base == nullptr) {
      maps[i] = m;
      return int32_t(i);
    }
  try {
    maps.push_back(m);
  } catch (const std::bad_alloc&) {
    OsSys()->munmap(p, m.bytes());
    return -1;
  }
  return int32_t(maps.size() - 1);
}

// An area of `bytes` for a package: a free slot of the fullest map of that
// size that a package uses, else of a kept map, else of a new one; in the
// map, a slot whose pages are kept first. Null when memory fails; *map the
// entry of its map.
uint8_t* mapArea(size_t bytes, int32_t* map) {
  int32_t best = -1;
  for (size_t i = 0; i < maps.size(); ++i) {
    const AreaMap& m = maps[i];
    if (m.base == nullptr || m.slotBytes != bytes || m.free == 0) continue;
    if (best < 0 || m.used > maps[size_t(best)].used) best = int32_t(i);
  }
  if (best < 0) {
    size_t per = kMapBytes / bytes;
    best = newMap(bytes, per < 1 ? 1 : per > size_t(kMapSlotsMost) ? kMapSlotsMost : int32_t(per));
    if (best < 0) return nullptr;
  }
  AreaMap& m = maps[size_t(best)];
  const uint64_t warm = m.free & ~m.cold;
  int slot = __builtin_ctzll(warm != 0 ? warm : m.free);
  const uint64_t bit = uint64_t(1) << slot;
  if (warm != 0) keptBytes -= m.slotBytes;  // kept pages in use again
  m.free &= ~bit;
  m.cold &= ~bit;
  m.used += 1;
  *map = best;
  return m.base + size_t(slot) * m.slotBytes;
}

// Gives the area of a freed package back to its map, its pages kept (no
// system call: EnqSnapGiveBack gives back what passes the bound).
void unmapArea(EnqSnapPck& k) {
  if (k.Area == nullptr) return;
  AreaMap& m = maps[size_t(k.Map)];
  int slot = int((k.Area - m.base) / ptrdiff_t(m.slotBytes));
  m.free |= uint64_t(1) << slot;
  m.used -= 1;
  keptBytes += m.slotBytes;
  k.Area = nullptr;
  k.Map = 0;
  if (keptBytes > kKeptBytes) givingBack = true;
}

// One system call's worth of giving back: a map no package uses (unmapped),
// else the first run of neighbouring free slots with kept pages of a map in
// use (the pages wholly inside the run: a page a slot shares with a live
// package's area stays; the system keeps the range mapped, and a package
// that takes the slot again finds fresh pages). False when nothing is kept.
bool giveBackOne() {
  for (AreaMap& m : maps) {
    if (m.base == nullptr || m.used > 0) continue;
    keptBytes -= m.warmBytes();
    OsSys()->munmap(m.base, m.bytes());
    m = AreaMap{};
    return true;
  }
  const uintptr_t page = uintptr_t(NTPageSize());  // the bounds of a range given back
  for (AreaMap& m : maps) {
    const uint64_t warm = m.free & ~m.cold;
    if (m.base == nullptr || warm == 0) continue;
    const int first = __builtin_ctzll(warm);
    int end = first;
    while (end < m.slots && (warm >> end & 1) != 0) ++end;
    const uint64_t run = (end - first == 64 ? ~uint64_t(0) : ((uint64_t(1) << (end - first)) - 1)) << first;
    const uintptr_t from = (uintptr_t(m.base) + size_t(first) * m.slotBytes + page - 1) / page * page;
    const uintptr_t to = (uintptr_t(m.base) + size_t(end) * m.slotBytes) / page * page;
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    m.cold |= run;
    keptBytes -= size_t(end - first) * m.slotBytes;
    return true;
  }
  return false;
}

// The end of a release: what passes the bound goes back now, unless the
// caller runs the steps.
void releaseOver() {
  if (!inSteps) EnqSnapGiveBack(INT32_MAX);
}

// Unmaps every map, kept or in use (the store forgets its packages).
void unmapAll() {
  for (AreaMap& m : maps)
    if (m.base != nullptr) OsSys()->munmap(m.base, m.bytes());
  maps.clear();
  keptBytes = 0;
  givingBack = false;
  inSteps = false;
}
void formatSnaps() {
  std::memset(snaps, 0, sizeof snaps);
  for (int32_t i = 1; i < ENQ_SNAP_MAX_IDS; ++i) {
    snaps[i].Prev = i - 1;
    snaps[i].Next = i + 1 < ENQ_SNAP_MAX_IDS ? i + 1 : 0;
  }
  snapFree = 1;
  snapUsed = 0;
  snapsInUse = 0;
  snapsReady = true;
  DumpSnaps(u"EnqAllocSnapshot", u"preinit", 0);
}

bool formatPcks() {
  if (pcks != nullptr) return true;
  int32_t n = EnqSnapPckIdMax > 1 ? EnqSnapPckIdMax : 1;
  size_t bytes = sizeof(EnqSnapPck) * size_t(n);
  pcks = static_cast<EnqSnapPck*>(std::calloc(size_t(n), sizeof(EnqSnapPck)));
  if (pcks == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"%s: malloc(%lu) failed", u"EnqAllocSnapshotPck", static_cast<unsigned long>(bytes));
    return false;
  }
  pckMax = n;
  for (int32_t i = 1; i < n; ++i) {
    pcks[i].Prev = i - 1;
    pcks[i].Next = i + 1 < n ? i + 1 : 0;
  }
  pckFree = n > 1 ? 1 : 0;
  pcksInUse = 0;
  return true;
}

bool validSnapId(int32_t id) { return snapsReady && id > 0 && id < ENQ_SNAP_MAX_IDS; }
bool validPckId(int32_t id) { return pcks != nullptr && id > 0 && id < pckMax; }

void unlinkUsed(int32_t id) {
  EnqSnapHeader& s = snaps[id];
  if (s.Prev != 0) snaps[s.Prev].Next = s.Next;
  else snapUsed = s.Next;
  if (s.Next != 0) snaps[s.Next].Prev = s.Prev;
}

void pushFree(int32_t id) {
  EnqSnapHeader& s = snaps[id];
  std::memset(&s, 0, sizeof s);
  s.Next = snapFree;
  if (snapFree != 0) snaps[snapFree].Prev = id;
  snapFree = id;
}

int64_t utcNow() { return EnqGetUtcTime(nullptr); }

// Unlinks package pckId (in use) from its snapshot and puts it on the free
// list, its area back to its map.
void releasePck(int32_t pckId) {
  EnqSnapPck& k = pcks[pckId];
  EnqSnapHeader& s = snaps[k.SnapId];
  if (k.Prev != 0) pcks[k.Prev].Next = k.Next;
  else s.FirstPck = k.Next;
  if (k.Next != 0) pcks[k.Next].Prev = k.Prev;
  else s.LastPck = k.Prev;
  s.Pcks -= 1;
  unmapArea(k);
  k = EnqSnapPck{};
  k.Next = pckFree;
  if (pckFree != 0) pcks[pckFree].Prev = pckId;
  pckFree = pckId;
  --pcksInUse;
  ++changeCount;
}

// Expired snapshots leave the used list at once (a fetch finds them no
// more, and their owners' shares are free again) and wait on the list of
// retired ones (State 2) while their packages are given back a step at a
// time: thousands of packages expire together, and freeing them in one
// request would keep every client waiting for it.
constexpr int32_t kRetireStep = ENQ_SNAP_EXPIRY_STEP;
int32_t snapRetired = 0;  // head of the retired list

void retire(int32_t id) {
  unlinkUsed(id);
  EnqSnapHeader& s = snaps[id];
  s.State = 2;
  s.Prev = 0;
  s.Next = snapRetired;
  if (snapRetired != 0) snaps[snapRetired].Prev = id;
  snapRetired = id;
  ++changeCount;
}

// Gives back at most `most` packages of retired snapshots (all: -1), and
// each snapshot's header once its last package is gone: the packages given.
int32_t freeRetired(int32_t most) {
  int32_t given = 0;
  while (snapRetired != 0) {
    const int32_t id = snapRetired;
    EnqSnapHeader& s = snaps[id];
    while (s.FirstPck != 0 && given != most) {
      releasePck(s.FirstPck);
      ++given;
    }
    if (s.FirstPck != 0) break;
    snapRetired = s.Next;
    if (snapRetired != 0) snaps[snapRetired].Prev = 0;
    pushFree(id);
    --snapsInUse;
    ++changeCount;
  }
  return given;
}

}  // namespace

// ---- packages ------------------------------------------------------------------

int EnqAllocSnapshotPck(int32_t id, int32_t maxSize, int32_t* pckId, uint8_t** area, int32_t* size) {
  const char16_t* fn = u"EnqAllocSnapshotPck";
  if (!formatPcks()) return failNotForRoom();
  if (!validSnapId(id) || snaps[id].State != 1) return failNotForRoom();
  if (pckFree == 0) {
    DPTRC(TrcFileEnq, 2, u"%s info: out of snapshot packages\n", fn);
    DumpSnaps(fn, u"fail, out of pck", id);
    return failForRoom();
  }
  if (snaps[id].Owner != 0 && heldBy(snaps[id].Owner).pcks >= pckShare()) {
    DPTRC(TrcFileEnq, 1, u"%s: owner %d holds its share of %d packages\n", fn, int(snaps[id].Owner),
          int(pckShare()));
    return failForRoom();
  }
  int32_t usable = EnqSnapPckSize < maxSize ? EnqSnapPckSize : maxSize;
  // A package that could not take one row is raised to the minimum size.
  if (usable < kRowMax) usable = ENQ_SNAP_PCK_SIZE_MIN;
  int32_t p = pckFree;
  size_t bytes = areaBytes(usable);
  int32_t map = 0;
  uint8_t* block = mapArea(bytes, &map);
  if (block == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"%s: malloc(%lu) failed", fn, static_cast<unsigned long>(bytes));
    return failNotForRoom();
  }
  EnqSnapPck& k = pcks[p];
  pckFree = k.Next;
  if (pckFree != 0) pcks[pckFree].Prev = 0;
  EnqSnapHeader& s = snaps[id];
  k = EnqSnapPck{id, 0, 0, usable, s.LastPck, 0, block, map};
  if (s.LastPck != 0) pcks[s.LastPck].Next = p;
  else s.FirstPck = p;
  s.LastPck = p;
  s.Pcks += 1;
  ++pcksInUse;
  ++changeCount;
  DPTRC(TrcFileEnq, 3, u"%s: alloc Pck %d for Snap %d\n", fn, int(p), int(id));
  *pckId = p;
  *area = block;
  *size = usable;
  return 0;
}

namespace {

// EnqFreeSnapshotPck without giving back the kept pages beyond the bound.
int freePck(int32_t pckId) {
  const char16_t* fn = u"EnqFreeSnapshotPck";
  if (!validPckId(pckId) || pcks[pckId].SnapId == 0) {
    DPTRC_ERR(TrcFileEnq, u"%s failed. PckId=%d inconsistent header %d ", fn, int(pckId),
              validPckId(pckId) ? int(pcks[pckId].SnapId) : -1);
    return ENQ_ERROR;
  }
  EnqSnapPck& k = pcks[pckId];
  int32_t id = k.SnapId;
  if (!validSnapId(id) || snaps[id].State != 1) {
    DPTRC_ERR(TrcFileEnq, u"%s failed. PckId=%d inconsistent header %d ", fn, int(pckId), int(id));
    return ENQ_ERROR;
  }
  releasePck(pckId);
  DumpPcks(fn, u"exit");
  return 0;
}

}  // namespace

int EnqFreeSnapshotPck(int32_t pckId) {
  int rc = freePck(pckId);
  releaseOver();
  return rc;
}

void EnqSnapPckAddRow(int32_t pckId, int32_t rowSize) {
  if (!validPckId(pckId)) return;
  EnqSnapPck& k = pcks[pckId];
  k.Rows += 1;
  k.Used += rowSize;
  if (validSnapId(k.SnapId)) snaps[k.SnapId].Rows += 1;
}

// ---- snapshots -----------------------------------------------------------------

int EnqAllocSnapshot(const uint32_t* snapStamp, const uint32_t* reqStamp, int32_t maxSize, int32_t* id,
                     uint8_t** area, int32_t* size) {
  const char16_t* fn = u"EnqAllocSnapshot";
  if (!snapsReady) formatSnaps();
  DumpSnaps(fn, u"enter", 0);
  if (snapFree == 0) {
    DPTRC(TrcFileEnq, 2, u"%s: out of shapshot headers. Try again.\n", fn);
    DumpSnaps(fn, u"fail, out of header", 0);
    return failForRoom();
  }
  if (owner != 0 && heldBy(owner).snaps >= snapShare()) {
    DPTRC(TrcFileEnq, 1, u"%s: owner %d holds its share of %d snapshots\n", fn, int(owner), int(snapShare()));
    return failForRoom();
  }
  int32_t n = snapFree;
  EnqSnapHeader& s = snaps[n];
  snapFree = s.Next;
  if (snapFree != 0) snaps[snapFree].Prev = 0;
  s = EnqSnapHeader{};
  s.State = 1;
  std::memcpy(s.SnapStamp, snapStamp, sizeof s.SnapStamp);
  std::memcpy(s.ReqStamp, reqStamp, sizeof s.ReqStamp);
  s.CreaTime = utcNow();
  s.Timeout = EnqSnapTimeout;
  s.Owner = owner;
  s.Next = snapUsed;
  if (snapUsed != 0) snaps[snapUsed].Prev = n;
  snapUsed = n;
  ++snapsInUse;
  ++changeCount;
  int32_t p = 0;
  if (EnqAllocSnapshotPck(n, maxSize, &p, area, size) != 0) {
    EnqFreeSnapshot(n);
    DPTRC(TrcFileEnq, 2, u"%s: out of shapshot packages. Try again.\n", fn);
    return ENQ_ERROR;
  }
  DPTRC(TrcFileEnq, 2, u"%s: shapshot allocated: %d %p\n", fn, int(n), static_cast<void*>(*area));
  DumpSnaps(fn, u"exit", n);
  *id = n;
  return 0;
}

int EnqFreeSnapshot(int32_t id) {
  const char16_t* fn = u"EnqFreeSnapshot";
  if (!validSnapId(id)) {
    DPTRC_ERR(TrcFileEnq, u"%s(%d) failed. inconsistent header ", fn, int(id));
    return ENQ_ERROR;
  }
  DumpSnaps(fn, u"enter", id);
  if (snaps[id].State != 1) {
    DumpSnaps(fn, u"exit, was alread free", id);
    return ENQ_ERROR;
  }
  while (snaps[id].FirstPck != 0) {
    if (freePck(snaps[id].FirstPck) != 0) {
      DPTRC_ERR(TrcFileEnq, u"%s(%d) failed. inconsistent header ", fn, int(id));
      releaseOver();
      return ENQ_ERROR;
    }
    DumpSnaps(fn, u"after EnqFreeSnapshotPck", id);
  }
  releaseOver();
  unlinkUsed(id);
  pushFree(id);
  --snapsInUse;
  ++changeCount;
  DumpSnaps(fn, u"exit", id);
  return 0;
}

int EnqFreeAllSnapshots() {
  while (snapsReady && snapUsed != 0) EnqFreeSnapshot(snapUsed);
  if (snapsReady) freeRetired(-1);
  releaseOver();
  return 0;
}

void EnqSnapSetOwner(int32_t who) { owner = who; }

bool EnqSnapShareUsed() {
  if (owner == 0 || !snapsReady) return false;
  Held h = heldBy(owner);
  return h.snaps >= snapShare() || (pcks != nullptr && h.pcks >= pckShare());
}

void EnqSnapRoom(int32_t* roomPcks, int32_t* roomSnaps) {
  // Before the first package the descriptors are not made yet: counted as
  // they will be.
  int32_t n = pcks != nullptr ? pckMax : (EnqSnapPckIdMax > 1 ? EnqSnapPckIdMax : 1);
  int32_t freePcks = n - 1 - pcksInUse;
  int32_t freeSnaps = ENQ_SNAP_MAX_IDS - 1 - snapsInUse;
  if (owner != 0) {
    Held h = snapsReady ? heldBy(owner) : Held{};
    if (pckShare(n) - h.pcks < freePcks) freePcks = pckShare(n) - h.pcks;
    if (snapShare() - h.snaps < freeSnaps) freeSnaps = snapShare() - h.snaps;
  }
  *roomPcks = freePcks > 0 ? freePcks : 0;
  *roomSnaps = freeSnaps > 0 ? freeSnaps : 0;
}

bool EnqSnapRefusedForRoom() { return lastFailForRoom; }

bool EnqSnapReselectAllowed() { return reselectAllowed(utcNow()); }
void EnqSnapReselectSpent(int64_t visits) { reselect.credit -= visits; }

void EnqSnapNoteRefused(const uint8_t* key, uint32_t changes, int32_t pcks, int32_t snaps) {
  Refused r;
  r.changes = changes;
  r.pcks = pcks;
  r.snaps = snaps;
  std::memcpy(r.key, key, sizeof r.key);
  try {
    refused[owner] = r;
  } catch (const std::bad_alloc&) {
    refused.erase(owner);  // not remembered: the next asking selects again
  }
}

int EnqSnapRefusedBefore(const uint8_t* key, uint32_t changes) {
  auto it = refused.find(owner);
  if (it == refused.end() || std::memcmp(it->second.key, key, sizeof it->second.key) != 0) return ENQ_SNAP_NOT_REFUSED;
  int32_t pcksNow = 0, snapsNow = 0;
  EnqSnapRoom(&pcksNow, &snapsNow);
  if (pcksNow > it->second.pcks || snapsNow > it->second.snaps) return ENQ_SNAP_NOT_REFUSED;
  return it->second.changes == changes ? ENQ_SNAP_REFUSED_AGAIN : ENQ_SNAP_REFUSED_CHANGED;
}

int32_t EnqFreeSnapshotsOf(int32_t who) {
  int32_t freed = 0;
  for (int32_t id = snapsReady && who != 0 ? snapUsed : 0; id != 0;) {
    int32_t next = snaps[id].Next;
    if (snaps[id].Owner == who && EnqFreeSnapshot(id) == 0) ++freed;
    id = next;
  }
  if (who != 0) refused.erase(who);
  if (freed > 0) DPTRC(TrcFileEnq, 2, u"EnqFreeSnapshotsOf: %d snapshots of owner %d freed\n", int(freed), int(who));
  return freed;
}

void EnqCheckSnapshotExpiration(int64_t now) {
  const char16_t* fn = u"EnqCheckSnapshotExpiration";
  if (!snapsReady) return;
  if (now - lastExpirationCheck > 5) {
    lastExpirationCheck = now;
    DPTRC(TrcFileEnq, 3, u"%s checking\n", fn);
    for (int32_t id = snapUsed; id != 0;) {
      int32_t next = snaps[id].Next;
      DPTRC(TrcFileEnq, 3, u"%s check %d\n", fn, int(id));
      if (snaps[id].CreaTime + snaps[id].Timeout < now) {
        DPTRC(TrcFileEnq, 1, u"%s free %d\n", fn, int(id));
        retire(id);
      }
      id = next;
    }
  }
  if (snapRetired != 0) freeRetired(kRetireStep);
  if (inSteps) EnqSnapGiveBack(ENQ_SNAP_GIVE_BACK_STEP);
  else releaseOver();
}

void EnqSnapGiveBackInSteps(bool on) { inSteps = on; }

bool EnqSnapGiveBack(int32_t calls) {
  for (int32_t n = 0; givingBack && n < calls; ++n)
    if (keptBytes <= kKeptLow || !giveBackOne()) givingBack = false;
  if (givingBack && keptBytes <= kKeptLow) givingBack = false;
  return givingBack;
}

size_t EnqSnapKeptBytes() { return keptBytes; }

int32_t EnqSnapRetiredPcks() {
  int32_t n = 0;
  for (int32_t id = snapRetired; id != 0; id = snaps[id].Next) n += snaps[id].Pcks;
  return n;
}

const EnqSnapHeader* EnqSnapshotAt(int32_t id) { return validSnapId(id) ? &snaps[id] : nullptr; }
const EnqSnapPck* EnqSnapPckAt(int32_t pckId) { return validPckId(pckId) ? &pcks[pckId] : nullptr; }
int32_t EnqSnapshotsInUse() { return snapsInUse; }
int32_t EnqSnapPcksInUse() { return pcksInUse; }

void EnqSnapshotStoreReset() {
  std::free(pcks);
  unmapAll();
  pcks = nullptr;
  pckMax = pckFree = pcksInUse = 0;
  snapsReady = false;
  snapFree = snapUsed = snapsInUse = snapRetired = 0;
  lastExpirationCheck = 0;
  owner = 0;
  refused.clear();
  lastFailForRoom = false;
  reselect = ReselectBudget{};
}

// ---- dumps -----------------------------------------------------------------------

namespace {

FILE* openDump(const char* prefix, FILE** f) {
  if (*f == nullptr) {
    char name[64];
    std::snprintf(name, sizeof name, "%s_%d", prefix, int(getpid()));
    // A name another process may place: no link, no FIFO, one link only.
    *f = OsFopenNamed(name, "w", 0660, OS_NAMED_ONE_LINK, nullptr, 0);
  }
  return *f;
}

}  // namespace

void DumpSnaps(const ORV_UTF16* caller, const ORV_UTF16* event, int32_t) {
  static FILE* f = nullptr;
  if (EnqSnapDump == 0) return;
  bool opened = f == nullptr;
  if (openDump("ENQSNAPDUMP", &f) == nullptr) return;
  unsigned long utc = static_cast<unsigned long>(utcNow());
  if (opened) {
    fprintfU16(f, u"DumpSnaps: %s opened. Snap-IDs:%d, Timeout:%d", caller, int(ENQ_SNAP_MAX_IDS),
               int(EnqSnapTimeout));
    fprintfU16(f, u"Pck-IDs:%d Pck_Size:%d Utc:%lu\n", int(EnqSnapPckIdMax), int(EnqSnapPckSize), utc);
  }
  fprintfU16(f, u"DumpSnaps: %s %s Change=%d Utc:%lu", caller, event, int(changeCount), utc);
  fprintfU16(f, u"UsedAnchor=%d, FreeAnchor=%d\n", int(snapUsed), int(snapFree));
  if (TrcLevel >= 3) {
    if (snapFree == 0) fprintfU16(f, u"FreeList empty\n");
    else fprintfU16(f, u"FreeList: Id Prv Nxt\n");
    for (int32_t id = snapFree; id != 0; id = snaps[id].Next)
      fprintfU16(f, u"%3d %3d %3d\n", int(id), int(snaps[id].Prev), int(snaps[id].Next));
  }
  if (TrcLevel >= 2) {
    fprintfU16(f, u"UsedList:ist: Id Rows Prev Next Packages:(1st..last) Pck-Ids\n");
    for (int32_t id = snapUsed; id != 0; id = snaps[id].Next) {
      const EnqSnapHeader& s = snaps[id];
      fprintfU16(f, u"%3d %4d %3d %3d %3d(%3d..%3d)", int(id), int(s.Rows), int(s.Prev), int(s.Next), int(s.Pcks),
                 int(s.FirstPck), int(s.LastPck));
      for (int32_t p = s.FirstPck; p != 0 && pcks != nullptr; p = pcks[p].Next) fprintfU16(f, u" %d", int(p));
      fprintfU16(f, u"\n");
    }
  }
  std::fflush(f);
}

void DumpPcks(const ORV_UTF16* caller, const ORV_UTF16* event) {
  static FILE* f = nullptr;
  if (EnqSnapDump == 0) return;
  if (openDump("ENQSNAPPCKDUMP", &f) == nullptr) return;
  fprintfU16(f, u"\nDumpPcks: %s %s\nFreeList: FreeAnchor=%d\n", caller, event, int(pckFree));
  if (pckFree == 0) fprintfU16(f, u"FreeList empty\n");
  for (int32_t p = pckFree; p != 0; p = pcks[p].Next)
    fprintfU16(f, u"[%3d] Prev=%3d Next=%3d\n", int(p), int(pcks[p].Prev), int(pcks[p].Next));
  std::fflush(f);
}

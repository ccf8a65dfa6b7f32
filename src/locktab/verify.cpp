// Consistency check of the attached table: free and used lists, entry chains,
// counters and the two indexes. It reads only and reports the first fault it
// finds; the table verification and the tests use it.
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "locktab/lkint.h"
#include "locktab/search.h"
#include "locktab/table.h"
#include "locktab/verify.h"

namespace {

struct Checker {
  char* msg;
  size_t size;
  bool failed = false;

  bool fail(const char* fmt, ...) {
    if (!failed && msg != nullptr && size > 0) {
      va_list ap;
      va_start(ap, fmt);
      vsnprintf(msg, size, fmt, ap);
      va_end(ap);
    }
    failed = true;
    return false;
  }
};

// One table's list view: the link words of a slot.
struct ListView {
  const char* name;
  uint32_t max, freeHead, usedHead, inUse, peak;
  uint32_t (*nextFree)(uint32_t);
  uint32_t (*prevUsed)(uint32_t);
  uint32_t (*nextUsed)(uint32_t);
};

// Walks free and used list; state[s]: 0 unseen, 1 free, 2 used.
bool checkLists(Checker& c, const ListView& v, std::vector<uint8_t>& state) {
  state.assign(v.max, 0);
  uint32_t n = 0;
  for (uint32_t s = v.freeHead; s != 0; s = v.nextFree(s)) {
    if (s >= v.max) return c.fail("%s free list: slot %u out of range", v.name, s);
    if (state[s] != 0) return c.fail("%s free list: slot %u twice (loop)", v.name, s);
    state[s] = 1;
    if (++n > v.max) return c.fail("%s free list too long", v.name);
  }
  uint32_t used = 0, prev = 0;
  for (uint32_t s = v.usedHead; s != 0; prev = s, s = v.nextUsed(s)) {
    if (s >= v.max) return c.fail("%s used list: slot %u out of range", v.name, s);
    if (state[s] == 1) return c.fail("%s slot %u on the free and the used list", v.name, s);
    if (state[s] == 2) return c.fail("%s used list: slot %u twice (loop)", v.name, s);
    if (v.prevUsed(s) != prev)
      return c.fail("%s used list: slot %u has previous %u, expected %u", v.name, s, v.prevUsed(s), prev);
    state[s] = 2;
    used++;
  }
  for (uint32_t s = 1; s < v.max; s++)
    if (state[s] == 0) return c.fail("%s slot %u on no list", v.name, s);
  if (used != v.inUse) return c.fail("%s in use %u, used list holds %u", v.name, v.inUse, used);
  if (v.peak < v.inUse) return c.fail("%s peak %u below in use %u", v.name, v.peak, v.inUse);
  return true;
}

bool allZero(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i] != 0) return false;
  return true;
}

// Walks one entry chain from head; counts each entry's appearance in seen.
bool checkChain(Checker& c, const char* kind, uint32_t rec, uint32_t head, uint32_t EnqEntry::*owner,
                uint32_t EnqEntry::*next, uint32_t EnqEntry::*prev,
                const std::vector<uint8_t>& entryState, std::vector<uint8_t>& seen) {
  uint32_t p = 0, n = 0;
  for (uint32_t e = head; e != 0; p = e, e = EnqEntryAt(e)->*next) {
    if (e >= EnqAdm->MaxEntries || entryState[e] != 2)
      return c.fail("%s %u: chain reaches entry %u that is not in use", kind, rec, e);
    const EnqEntry* ent = EnqEntryAt(e);
    if (ent->*owner != rec) return c.fail("%s %u: entry %u in its chain belongs to %u", kind, rec, e, ent->*owner);
    if (ent->*prev != p) return c.fail("%s %u: entry %u has previous %u, expected %u", kind, rec, e, ent->*prev, p);
    if (seen[e]++ != 0) return c.fail("%s %u: entry %u twice in chains of this kind", kind, rec, e);
    if (++n > EnqAdm->MaxEntries) return c.fail("%s %u: chain loops", kind, rec);
  }
  return true;
}

uint32_t argNextFree(uint32_t s) { return EnqArgAt(s)->NextFree; }
uint32_t argPrevUsed(uint32_t s) { return EnqArgAt(s)->PrevUsed; }
uint32_t argNextUsed(uint32_t s) { return EnqArgAt(s)->NextUsed; }
uint32_t userNextFree(uint32_t s) { return EnqUserAt(s)->NextFree; }
uint32_t userPrevUsed(uint32_t s) { return EnqUserAt(s)->PrevUsed; }
uint32_t userNextUsed(uint32_t s) { return EnqUserAt(s)->NextUsed; }
uint32_t entNextFree(uint32_t s) { return EnqEntryAt(s)->NextFree; }
uint32_t entPrevUsed(uint32_t s) { return EnqEntryAt(s)->PrevUsed; }
uint32_t entNextUsed(uint32_t s) { return EnqEntryAt(s)->NextUsed; }

// The whole check of EnqCheckTables, in the order that lets each step trust
// the one before: the header's counts against the installation's, the three
// tables' lists (which sort every slot into free or used), clear free records,
// the entry chains of arguments, owners and update owners with the
// update-queue count, then each ready index. Reads only; true when
// consistent, false with the first fault in c.
bool run(Checker& c) {
  const EnqAdmin* a = EnqAdm;
  if (a == nullptr) return c.fail("no table attached");
  // The counts sized everything below: a damaged one is a fault of its own.
  if (a->MaxArgs != EnqMaxArgs || a->MaxUsers != EnqMaxUsers || a->MaxEntries != EnqMaxEntries)
    return c.fail("header counts %u %u %u differ from the installation's %u %u %u", a->MaxArgs, a->MaxUsers,
                  a->MaxEntries, EnqMaxArgs, EnqMaxUsers, EnqMaxEntries);
  std::vector<uint8_t> argSt, userSt, entSt;
  if (!checkLists(c, {"argument", a->MaxArgs, a->ArgNextFree, a->ArgFirstUsed, a->ActArg, a->PeakArg,
                      argNextFree, argPrevUsed, argNextUsed}, argSt))
    return false;
  if (!checkLists(c, {"owner", a->MaxUsers, a->UserNextFree, a->UserFirstUsed, a->ActUser, a->PeakUser,
                      userNextFree, userPrevUsed, userNextUsed}, userSt))
    return false;
  if (!checkLists(c, {"entry", a->MaxEntries, a->EntryNextFree, a->EntryFirstUsed, a->ActEntry,
                      a->PeakEntry, entNextFree, entPrevUsed, entNextUsed}, entSt))
    return false;

  // Free records are clear apart from their free link (and an entry's stamp).
  for (uint32_t s = 1; s < a->MaxArgs; s++) {
    if (argSt[s] != 1) continue;
    EnqArgRec r = *EnqArgAt(s);
    r.NextFree = 0;
    if (!allZero(&r, sizeof r)) return c.fail("free argument %u is not clear", s);
  }
  for (uint32_t s = 1; s < a->MaxUsers; s++) {
    if (userSt[s] != 1) continue;
    EnqUserRec r = *EnqUserAt(s);
    r.NextFree = 0;
    if (!allZero(&r, sizeof r)) return c.fail("free owner %u is not clear", s);
  }
  for (uint32_t s = 1; s < a->MaxEntries; s++) {
    if (entSt[s] != 1) continue;
    const EnqEntry* e = EnqEntryAt(s);
    if (e->ArgIdx != 0 || e->UserIdx != 0 || e->UsVBIdx != 0 || e->Use != 0 || e->UseVB != 0)
      return c.fail("free entry %u still holds links", s);
  }

  // Chains.
  std::vector<uint8_t> inArg(a->MaxEntries, 0), inUser(a->MaxEntries, 0), inUsVB(a->MaxEntries, 0);
  for (uint32_t s = 1; s < a->MaxArgs; s++) {
    if (argSt[s] != 2) continue;
    if (EnqArgAt(s)->Head == 0) return c.fail("argument %u in use with an empty chain", s);
    if (!checkChain(c, "argument", s, EnqArgAt(s)->Head, &EnqEntry::ArgIdx, &EnqEntry::NextArg,
                    &EnqEntry::PrevArg, entSt, inArg))
      return false;
  }
  uint32_t perm = 0;
  for (uint32_t s = 1; s < a->MaxUsers; s++) {
    if (userSt[s] != 2) continue;
    const EnqUserRec* u = EnqUserAt(s);
    if (u->Perm != 0) perm++;
    if (u->Head == 0) return c.fail("owner %u in use with an empty chain", s);
    const EnqEntry* h = EnqEntryAt(u->Head);
    bool ok = h->UserIdx == s
                  ? checkChain(c, "owner", s, u->Head, &EnqEntry::UserIdx, &EnqEntry::NextUser,
                               &EnqEntry::PrevUser, entSt, inUser)
                  : checkChain(c, "update owner", s, u->Head, &EnqEntry::UsVBIdx, &EnqEntry::NextUsVB,
                               &EnqEntry::PrevUsVB, entSt, inUsVB);
    if (!ok) return false;
  }
  if (perm != a->ActUsVB) return c.fail("update queue in use %u, permanent owners %u", a->ActUsVB, perm);
  for (uint32_t s = 1; s < a->MaxEntries; s++) {
    if (entSt[s] != 2) continue;
    const EnqEntry* e = EnqEntryAt(s);
    if (e->ArgIdx == 0 || inArg[s] != 1) return c.fail("entry %u not in exactly one argument chain", s);
    if (e->UserIdx == 0 && e->UsVBIdx == 0) return c.fail("entry %u has neither owner nor update owner", s);
    if ((e->UserIdx != 0) != (inUser[s] == 1)) return c.fail("entry %u and its owner chain disagree", s);
    if ((e->UsVBIdx != 0) != (inUsVB[s] == 1)) return c.fail("entry %u and its update-owner chain disagree", s);
  }

  // Indexes: every used record is found under its own key, and nothing else is indexed.
  if (a->ArgIdxReady && EnqFiArg != nullptr) {
    for (uint32_t s = 1; s < a->MaxArgs; s++) {
      if (argSt[s] != 2) continue;
      uint32_t leaf = 0;
      if (FiFindExact(EnqFiArg, EnqArgAt(s)->Name, &leaf) != 0 || leaf != EnqArgAt(s)->IdxLeaf ||
          FiLeafValue(EnqFiArg, leaf) != s * ENQ_ARG_IDX_SIZE)
        return c.fail("argument %u is not indexed under its key", s);
    }
    FiStatistics st;
    if (FiIndexStatistics(EnqFiArg, &st) != 0 || st.treeLeaves != a->ActArg)
      return c.fail("Arg index holds %u keys, %u arguments in use", st.treeLeaves, a->ActArg);
  }
  if (a->OwnerIdxReady && EnqFiUser != nullptr) {
    for (uint32_t s = 1; s < a->MaxUsers; s++) {
      if (userSt[s] != 2) continue;
      uint32_t leaf = 0;
      if (FiFindExact(EnqFiUser, EnqUserAt(s)->Owner, &leaf) != 0 || leaf != EnqUserAt(s)->IdxLeaf ||
          FiLeafValue(EnqFiUser, leaf) != s * ENQ_USER_REC_STRIDE)
        return c.fail("owner %u is not indexed under its key", s);
    }
    FiStatistics st;
    if (FiIndexStatistics(EnqFiUser, &st) != 0 || st.treeLeaves != a->ActUser)
      return c.fail("Owner index holds %u keys, %u owners in use", st.treeLeaves, a->ActUser);
  }
  return true;
}

// Each argument and owner on its used list is found under its own key at the
// leaf it names, and each index holds as many keys as its table has records
// in use. The used lists are walked at most as far as their tables reach.
bool checkIndexes(Checker& c) {
  const EnqAdmin* a = EnqAdm;
  if (a->ArgIdxReady && EnqFiArg != nullptr) {
    uint32_t n = 0;
    for (uint32_t s = a->ArgFirstUsed; s != 0; s = EnqArgAt(s)->NextUsed) {
      uint32_t leaf = 0;
      if (s >= EnqMaxArgs || ++n >= EnqMaxArgs) return c.fail("argument used list leaves the table at %u", s);
      if (FiFindExact(EnqFiArg, EnqArgAt(s)->Name, &leaf) != 0 || leaf != EnqArgAt(s)->IdxLeaf ||
          FiLeafValue(EnqFiArg, leaf) != s * ENQ_ARG_IDX_SIZE)
        return c.fail("argument %u is not indexed under its key", s);
    }
    FiStatistics st;
    if (FiIndexStatistics(EnqFiArg, &st) != 0 || st.treeLeaves != n)
      return c.fail("Arg index holds %u keys, %u arguments in use", st.treeLeaves, n);
  }
  if (a->OwnerIdxReady && EnqFiUser != nullptr) {
    uint32_t n = 0;
    for (uint32_t s = a->UserFirstUsed; s != 0; s = EnqUserAt(s)->NextUsed) {
      uint32_t leaf = 0;
      if (s >= EnqMaxUsers || ++n >= EnqMaxUsers) return c.fail("owner used list leaves the table at %u", s);
      if (FiFindExact(EnqFiUser, EnqUserAt(s)->Owner, &leaf) != 0 || leaf != EnqUserAt(s)->IdxLeaf ||
          FiLeafValue(EnqFiUser, leaf) != s * ENQ_USER_REC_STRIDE)
        return c.fail("owner %u is not indexed under its key", s);
    }
    FiStatistics st;
    if (FiIndexStatistics(EnqFiUser, &st) != 0 || st.treeLeaves != n)
      return c.fail("Owner index holds %u keys, %u owners in use", st.treeLeaves, n);
  }
  return true;
}

}  // namespace

int EnqCheckIndexes(char* msg, size_t msgSize) {
  if (msg != nullptr && msgSize > 0) msg[0] = 0;
  Checker c{msg, msgSize};
  return checkIndexes(c) ? 0 : 8;
}

int EnqCheckTables(char* msg, size_t msgSize) {
  if (msg != nullptr && msgSize > 0) msg[0] = 0;
  Checker c{msg, msgSize};
  return run(c) ? 0 : 8;
}

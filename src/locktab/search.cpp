// Hashing and search of argument and owner records through the Arg and Owner
// indexes of the table's FI area.
//
// Both indexes are opened with their own table as base address, so a leaf's
// value is the record's offset from the table start and the slot is that
// offset divided by the record stride (384 for arguments, 220 for owners).
#include <cstdlib>

#include "locktab/layout.h"
#include "locktab/journal.h"
#include "locktab/lkint.h"
#include "locktab/search.h"
#include "locktab/table.h"

uint32_t* EnqGenArgSlots = nullptr;
int32_t EnqGenArgCount = 0;
int32_t EnqGenArgCursor = 0;

namespace {

uint32_t* genArgLeaves = nullptr;
uint32_t* genUserLeaves = nullptr;
uint32_t* genUserSlots = nullptr;
int32_t genUserCount = 0;
int32_t genUserCursor = 0;

bool argIndexReady() { return EnqAdm != nullptr && EnqAdm->ArgIdxReady && EnqFiArg != nullptr; }
bool userIndexReady() { return EnqAdm != nullptr && EnqAdm->OwnerIdxReady && EnqFiUser != nullptr; }

// An index call met damage in the index area: the operation fails, and its
// frame end takes the operation's changes back and rebuilds the indexes from
// the records (the indexes are derived data). One line per operation.
void indexDamaged(const ORV_UTF16* fn, int rc) {
  if (!EnqLinkDamaged) {
    DPTRC_LOG(cU("GEG"), cU(""));
    DPTRC_ERR(TrcFileEnq, cU("Enqueue: %s(): the index area is damaged (rc = %d): the indexes are rebuilt"), fn, rc);
  }
  EnqLinkDamaged = true;
}

// Whether an index answer reports damage (marking the operation if so).
inline bool damaged(int rc, const ORV_UTF16* fn) {
  if (__builtin_expect(rc != FI_INCONSISTENT, 1)) return false;
  indexDamaged(fn, rc);
  return true;
}

// The slot of a record a leaf names. A sound leaf names a record at a slot's
// start that names the leaf back; any other is damage (slot 0).
uint32_t argSlotOf(uint32_t leaf) {
  const uint32_t v = FiLeafValue(EnqFiArg, leaf), s = v / ENQ_ARG_IDX_SIZE;
  if (__builtin_expect(v % ENQ_ARG_IDX_SIZE == 0 && s != 0 && s < EnqMaxArgs && EnqArgAt(s)->IdxLeaf == leaf, 1))
    return s;
  indexDamaged(cU("ArgIndex"), FI_INCONSISTENT);
  return 0;
}
uint32_t userSlotOf(uint32_t leaf) {
  const uint32_t v = FiLeafValue(EnqFiUser, leaf), s = v / ENQ_USER_REC_STRIDE;
  if (__builtin_expect(v % ENQ_USER_REC_STRIDE == 0 && s != 0 && s < EnqMaxUsers && EnqUserAt(s)->IdxLeaf == leaf, 1))
    return s;
  indexDamaged(cU("OwnerIndex"), FI_INCONSISTENT);
  return 0;
}

// Allocates a pair of result arrays of the given room once.
bool allocResults(uint32_t** leaves, uint32_t** slots, uint32_t room, const ORV_UTF16* fn) {
  if (*leaves != nullptr && *slots != nullptr) return true;
  free(*leaves);
  free(*slots);
  *leaves = static_cast<uint32_t*>(malloc(size_t(room) * sizeof(uint32_t)));
  *slots = static_cast<uint32_t*>(malloc(size_t(room) * sizeof(uint32_t)));
  if (*leaves == nullptr || *slots == nullptr) {
    free(*leaves);
    free(*slots);
    *leaves = *slots = nullptr;
    DPTRC_SYSERR(TrcFileEnq, cU("Enqueue: %s() malloc() failed. "), fn);
    return false;
  }
  return true;
}

}  // namespace

int InsertNameArgHash(uint32_t argSlot) {
  if (!argIndexReady()) return 0;
  EnqArgRec* r = EnqArgW(argSlot);
  int rc = FiInsert(EnqFiArg, r->Name, r, &r->IdxLeaf);
  if (rc != 0) {
    damaged(rc, cU("InsertNameArgHash"));
    DPTRC_ERR(TrcFileEnq, cU("Enqueue: %s() FiInsert() failed, rc = %d"), cU("InsertNameArgHash"), rc);
    return ENQ_ERROR;
  }
  return 0;
}

int RemoveNameArgHash(uint32_t argSlot) {
  if (!argIndexReady()) return 0;
  int rc = FiRemove(EnqFiArg, EnqArgAt(argSlot)->IdxLeaf);
  if (rc != 0) {
    indexDamaged(cU("RemoveNameArgHash"), rc);  // a sound index always has the record's leaf
    DPTRC_ERR(TrcFileEnq, cU("Enqueue: %s() FiRemove() failed, rc = %d"), cU("RemoveNameArgHash"), rc);
    return ENQ_ERROR;
  }
  return 0;
}

int InsertUserHash(uint32_t userSlot) {
  if (!userIndexReady()) return 0;
  EnqUserRec* r = EnqUserW(userSlot);
  int rc = FiInsert(EnqFiUser, r->Owner, r, &r->IdxLeaf);
  if (rc != 0) {
    damaged(rc, cU("InsertUserHash"));
    DPTRC_ERR(TrcFileEnq, cU("Enqueue: %s(User) FiInsert() failed, rc = %d"), cU("InsertUserHash"), rc);
    return ENQ_ERROR;
  }
  return 0;
}

int RemoveUserHash(uint32_t userSlot) {
  if (!userIndexReady()) return 0;
  int rc = FiRemove(EnqFiUser, EnqUserAt(userSlot)->IdxLeaf);
  if (rc != 0) {
    indexDamaged(cU("RemoveUserHash"), rc);
    DPTRC_ERR(TrcFileEnq, cU("Enqueue: %s(User) FiRemove() failed, rc = %d"), cU("RemoveUserHash"), rc);
    return ENQ_ERROR;
  }
  return 0;
}

int FindNameArgHash(const ORV_UTF16* key, uint32_t* slot) {
  if (!argIndexReady()) {
    *slot = 0;
    return ENQ_ERROR;
  }
  uint32_t leaf = 0;
  int rc = FiFindExact(EnqFiArg, key, &leaf);
  if (rc == 0 && (*slot = argSlotOf(leaf)) != 0) {
    DPTRC(TrcFileEnq, 2, cU("Enqueue: %s(NameArg=%.*s) ArgIdx=%d\n"), cU("FindNameArgHash"),
            int(ENQ_ARGKEY_LN), key, int(*slot));
    return 0;
  }
  if (rc == FI_NOT_FOUND) {
    *slot = 0;
    DPTRC(TrcFileEnq, 2, cU("Enqueue: %s(NameArg=%.*s) FiFindExact() not found, rc = %d\n"),
            cU("FindNameArgHash"), int(ENQ_ARGKEY_LN), key, rc);
    return ENQ_ERROR;
  }
  damaged(rc, cU("FindNameArgHash"));
  DPTRC_ERR(TrcFileEnq, cU("Enqueue: %s(NameArg=%.*s) FiFindExact() failed, rc = %d"), cU("FindNameArgHash"),
          int(ENQ_ARGKEY_LN), key, rc);
  return ENQ_ERROR;
}

int FindUserHash(const ORV_UTF16* key, uint32_t* slot) {
  if (!userIndexReady()) {
    *slot = 0;
    return ENQ_ERROR;
  }
  uint32_t leaf = 0;
  int rc = FiFindExact(EnqFiUser, key, &leaf);
  if (rc == 0 && (*slot = userSlotOf(leaf)) != 0) {
    DPTRC(TrcFileEnq, 2, cU("Enqueue: %s(User=%.*s) UserIdx=%d\n"), cU("FindUserHash"), int(ENQ_KEY_LN), key,
            int(*slot));
    return 0;
  }
  if (rc == FI_NOT_FOUND) {
    *slot = 0;
    DPTRC(TrcFileEnq, 2, cU("Enqueue: %s(User=%.*s) FiFindExact() not found, rc = %d\n"), cU("FindUserHash"),
            int(ENQ_KEY_LN), key, rc);
    return ENQ_ERROR;
  }
  damaged(rc, cU("FindUserHash"));
  DPTRC_ERR(TrcFileEnq, cU("Enqueue: %s(User=%.*s) FiFindExact() failed, rc = %d"), cU("FindUserHash"),
          int(ENQ_KEY_LN), key, rc);
  return ENQ_ERROR;
}

namespace {

// One index as a generic search sees it: the search's name and the name of
// its key in the trace, the key's length, whether the index is there, the
// index, the header word that bounds the results, the result arrays and
// count, the slot a leaf names, and the trace line of a hit.
struct GenIndex {
  const ORV_UTF16* fn;
  const ORV_UTF16* keyName;
  int keyLen;
  bool (*ready)();
  FiHandle** index;
  uint32_t EnqAdmin::*room;
  uint32_t** leaves;
  uint32_t** slots;
  int32_t* count;
  uint32_t (*slotOf)(uint32_t leaf);
  void (*traceHit)(const ORV_UTF16* fn, uint32_t slot, int i);
};

void traceArgHit(const ORV_UTF16* fn, uint32_t s, int i) {
  DPTRC(TrcFileEnq, 2, cU("Enqueue: %s(NameArg=%.*s %.*s) ArgIdx=%d i=%d\n"), fn, int(ENQ_NAME_LN),
          EnqArgAt(s)->Name, int(ENQ_ARG_LN), EnqArgAt(s)->Arg, int(s), i);
}
void traceUserHit(const ORV_UTF16* fn, uint32_t s, int i) {
  DPTRC(TrcFileEnq, 2, cU("Enqueue: %s(User=%.*s) UserIdx=%d i=%d\n"), fn, int(ENQ_KEY_LN), EnqUserAt(s)->Owner,
          int(s), i);
}
const GenIndex kArgIndex = {cU("FindGenNameArgHash"), cU("NameArg"), ENQ_ARGKEY_LN, argIndexReady, &EnqFiArg,
                           &EnqAdmin::MaxEntries, &genArgLeaves, &EnqGenArgSlots, &EnqGenArgCount, argSlotOf,
                           traceArgHit};
const GenIndex kUserIndex = {cU("FindGenUserHash"), cU("User"), ENQ_KEY_LN, userIndexReady, &EnqFiUser,
                            &EnqAdmin::MaxUsers, &genUserLeaves, &genUserSlots, &genUserCount, userSlotOf,
                            traceUserHit};

// The slots of every record whose key matches the generic key into the
// index's result arrays (made once, for as many results as the header word
// allows); the count is set only when all of them are sound. 0 or ENQ_ERROR
// with a trace line.
int findGeneric(const GenIndex& x, const ORV_UTF16* key) {
  const ORV_UTF16* fn = x.fn;
  if (!x.ready()) return ENQ_ERROR;
  uint32_t room = EnqAdm->*x.room;
  if (!allocResults(x.leaves, x.slots, room, fn)) return ENQ_ERROR;
  uint32_t* leaves = *x.leaves;
  int n = 0;
  uint32_t cont = FI_FIND_START;
  int rc = FiFind(*x.index, key, int(room), leaves, &n, &cont);
  if (rc != 0) {
    damaged(rc, fn);
    DPTRC_ERR(TrcFileEnq, cU("Enqueue: %s(%s=%.*s) FiFind() failed, rc = %d"), fn, x.keyName, x.keyLen, key, rc);
    return ENQ_ERROR;
  }
  if (cont != 0) {
    DPTRC_ERR(TrcFileEnq, cU("Enqueue: %s(%s=%.*s) result overflow"), fn, x.keyName, x.keyLen, key);
    return ENQ_ERROR;
  }
  for (int i = 0; i < n; i++) {
    uint32_t s = x.slotOf(leaves[i]);
    if (s == 0) return ENQ_ERROR;
    (*x.slots)[i] = s;
    x.traceHit(fn, s, i);
  }
  *x.count = n;
  return 0;
}

}  // namespace

int FindGenNameArgHash(const ORV_UTF16* key) { return findGeneric(kArgIndex, key); }

int FindGenUserHash(const ORV_UTF16* key) { return findGeneric(kUserIndex, key); }

bool EnqIndexRoom(uint32_t keys) {
  if (HashBase == nullptr || EnqFiArea == nullptr) return true;
  uint32_t leaves = 0, nodes = 0;
  return FiAreaRoom(EnqFiArea, &leaves, &nodes) == 0 && leaves >= keys && nodes >= keys;
}

uint32_t SearchArg(const ORV_UTF16* key) {
  uint32_t slot = 0;
  if (FindNameArgHash(key, &slot) != 0) slot = 0;
  DPTRC(TrcFileEnq, 2, cU("SearchArg(\"%.*s\") returns %d\n"), int(ENQ_ARGKEY_LN), key, int(slot));
  return slot;
}

uint32_t SearchUser(const ORV_UTF16* key) {
  uint32_t slot = 0;
  if (FindUserHash(key, &slot) != 0) {
    DPTRC(TrcFileEnq, 2, cU("SearchUser(\"%.*s\"): not found\n"), int(ENQ_KEY_LN), key);
    return 0;
  }
  DPTRC(TrcFileEnq, 2, cU("SearchUser(\"%.*s\") returns %d\n"), int(ENQ_KEY_LN), key, int(slot));
  return slot;
}

uint32_t SearchGenArg(const ORV_UTF16* key, int first) {
  if (first) {
    EnqGenArgCursor = 0;
    if (FindGenNameArgHash(key) != 0) {
      // The old results stay in the list: the walk must not hand them out.
      EnqGenArgCursor = EnqGenArgCount;
      DPTRC(TrcFileEnq, 2, cU("SearchGenArg(\"%.*s\"): not found\n"), int(ENQ_ARGKEY_LN), key);
      return 0;
    }
    DPTRC(TrcFileEnq, 2, cU("SearchGenArg(\"%.*s\") found %d entries\n"), int(ENQ_ARGKEY_LN), key,
            int(EnqGenArgCount));
  }
  if (EnqGenArgCursor < EnqGenArgCount) {
    uint32_t s = EnqGenArgSlots[EnqGenArgCursor];
    DPTRC(TrcFileEnq, 2, cU("SearchGenArg(\"%.*s\") returns %d : %d\n"), int(ENQ_ARGKEY_LN), key,
            int(EnqGenArgCursor), int(s));
    EnqGenArgCursor++;
    return s;
  }
  DPTRC(TrcFileEnq, 2, cU("SearchGenArg(\"%.*s\"): returns 0\n"), int(ENQ_ARGKEY_LN), key);
  return 0;
}

uint32_t SearchGenUser(const ORV_UTF16* key, int first) {
  if (first) {
    genUserCursor = 0;
    if (FindGenUserHash(key) != 0) {
      genUserCursor = genUserCount;
      DPTRC(TrcFileEnq, 2, cU("SearchGenUser(\"%.*s\"): not found\n"), int(ENQ_KEY_LN), key);
      return 0;
    }
    DPTRC(TrcFileEnq, 2, cU("SearchGenUser(\"%.*s\") found %d entries\n"), int(ENQ_KEY_LN), key,
            int(genUserCount));
  }
  if (genUserCursor < genUserCount) {
    uint32_t s = genUserSlots[genUserCursor];
    DPTRC(TrcFileEnq, 2, cU("SearchGenUser(\"%.*s\") returns %d : %d\n"), int(ENQ_KEY_LN), key,
            int(genUserCursor), int(s));
    genUserCursor++;
    return s;
  }
  DPTRC(TrcFileEnq, 2, cU("SearchGenUser(\"%.*s\"): returns 0\n"), int(ENQ_KEY_LN), key);
  return 0;
}

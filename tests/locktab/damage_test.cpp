// A populated table damaged by another program: random bytes written into
// random places of the header and the record tables, each round in a child
// that then runs lock operations and the verifier; and the damage kinds of
// the index area and the entry links as one table, each in a child that was
// attached before the damage or attaches after it. No child may crash or
// hang; every answer is a return code; no key gets two exclusive owners.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "diag/trace.h"
#include "enq/enq.h"
#include "enqdef/query.h"
#include "lktest.h"
#include "locktab/journal.h"

namespace {

using lttest::MemRequest;

lttest::Gran damageGran(ORV_UTF16 mode, int k) { return {mode, "TAB", "K" + std::to_string(k)}; }

// The operations of a damaged round: every kind once, answers not judged.
void operations(std::mt19937& rnd) {
  const ORV_UTF16 modes[] = {u'E', u'X', u'S', u'O', u'R'};
  for (int i = 0; i < 12; i++) {
    std::string user = "OWNER-" + std::to_string(rnd() % 6);
    switch (rnd() % 5) {
      case 0: MemRequest(u'1', user, {damageGran(modes[rnd() % 5], int(rnd() % 40))}); break;
      case 1: MemRequest(u'1', user, {damageGran(u'E', int(rnd() % 40)), damageGran(u'S', int(rnd() % 40)), damageGran(u'O', int(rnd() % 40))}); break;
      case 2: MemRequest(u'2', user, {damageGran(modes[rnd() % 4], int(rnd() % 40))}); break;
      case 3: MemRequest(u'3', user, {}); break;
      default: MemRequest(u'4', user, {}); break;
    }
  }
  char msg[256];
  EnqCheckTables(msg, sizeof msg);
}

// Rounds of damage; says "rounds <n> crashed <c> hung <h> first <detail>".
int damageRole() {
  lttest::SmallQuietTable();
  if (EnqMemInitOnce() != 0) return 1;
  EnqAdm->NoSemaphore = 1;
  std::mt19937 fill(7);
  for (int i = 0; i < 200; i++)
    MemRequest(u'1', "OWNER-" + std::to_string(fill() % 6), {damageGran(i % 3 == 0 ? u'S' : u'E', i % 60)});
  uint8_t* seg = reinterpret_cast<uint8_t*>(EnqAdm);
  // The header and the record tables; the index area and the journal stay.
  const size_t len = size_t(EnqAdm->AdmSize2) + EnqAdm->TopUserOfs;
  const size_t whole = size_t(EnqAdm->JournalOfs) + EnqAdm->JournalSize;
  std::vector<uint8_t> snap(seg, seg + whole);
  const long rounds = atol(lktest::Env("LK_ROUNDS").c_str());
  long crashed = 0, hung = 0;
  std::string first;
  for (long r = 0; r < rounds; r++) {
    memcpy(seg, snap.data(), whole);
    std::mt19937 rnd(uint32_t(r * 2654435761u + 1));
    std::vector<std::pair<size_t, std::vector<uint8_t>>> damage;
    int places = 1 + int(rnd() % 4);
    for (int p = 0; p < places; p++) {
      // Half of the places hit the header, where a few bytes reach far.
      size_t at = rnd() % 2 == 0 ? rnd() % ENQ_ADM_SIZE : rnd() % len;
      size_t n = 1 + rnd() % 8;
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i < n && at + i < len; i++) bytes.push_back(uint8_t(rnd()));
      damage.push_back({at, bytes});
    }
    pid_t pid = fork();
    if (pid == 0) {
      alarm(20);
      for (auto& [at, bytes] : damage) memcpy(seg + at, bytes.data(), bytes.size());
      operations(rnd);
      _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) continue;
    bool hang = WIFSIGNALED(st) && WTERMSIG(st) == SIGALRM;
    (hang ? hung : crashed)++;
    if (first.empty()) {
      first = "round " + std::to_string(r) + (hang ? " hung" : " signal " + std::to_string(WTERMSIG(st))) + " at";
      for (auto& [at, bytes] : damage) first += " " + std::to_string(at) + "+" + std::to_string(bytes.size());
    }
  }
  lktest::Say("rounds " + std::to_string(rounds) + " crashed " + std::to_string(crashed) + " hung " +
              std::to_string(hung) + " first " + first);
  return 0;
}

// ---- the damage kinds of the index area and the entry links -----------------

// The records of one of the index area's stacks that are in use (not on the
// stack), from the area's header: the stack of n records of `size` bytes at
// `stack`, its top at `top`.
std::vector<uint32_t> usedRecords(const uint8_t* area, uint32_t stack, uint32_t n, uint32_t top, uint32_t size) {
  auto word = [area](uint32_t ofs) { return *reinterpret_cast<const uint32_t*>(area + ofs); };
  const uint32_t first = (stack + 4 * n + 4 + 15) & ~15u;
  std::set<uint32_t> free;
  for (uint32_t t = stack + 4; t < top; t += 4) free.insert(word(t));
  std::vector<uint32_t> used;
  for (uint32_t i = 0; i < n; i++)
    if (free.count(first + i * size) == 0) used.push_back(first + i * size);
  return used;
}

struct IndexView {
  uint8_t* area;
  uint32_t size;
  std::vector<uint32_t> descs, nodes, leaves;
};

IndexView indexView() {
  auto* a = reinterpret_cast<FiArea*>(HashBase);
  return {HashBase, EnqAdm->HashSize, usedRecords(HashBase, a->descStack, a->nDescriptors, a->descTop, 32),
          usedRecords(HashBase, a->nodeStack, a->nNodes, a->nodeTop, 100),
          usedRecords(HashBase, a->leafStack, a->nLeaves, a->leafTop, 48)};
}

uint32_t& word(uint8_t* base, uint32_t ofs) { return *reinterpret_cast<uint32_t*>(base + ofs); }
template <class T>
T pick(const std::vector<T>& v, std::mt19937& rnd) { return v[rnd() % v.size()]; }

// Link words of the index records (offsets inside a node; a leaf and a
// descriptor share the first ones): parent, first child, siblings, bucket link,
// 16 bucket heads.
const uint32_t kNodeLinks[] = {16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72, 76, 80, 84, 88, 92, 96};

// The leaves of the index with this id (1 owners, 2 arguments), from its
// descriptor's root down the child lists.
std::vector<uint32_t> leavesOf(uint32_t id) {
  IndexView v = indexView();
  std::vector<uint32_t> todo, leaves;
  for (uint32_t d : v.descs)
    if (word(v.area, d) == id && word(v.area, d + 12) != 0) todo.push_back(word(v.area, d + 12));
  while (!todo.empty()) {
    uint32_t x = todo.back();
    todo.pop_back();
    if (word(v.area, x) == 0x7fffffffu) leaves.push_back(x);
    else
      for (uint32_t c = word(v.area, x + 20); c != 0; c = word(v.area, c + 24)) todo.push_back(c);
  }
  return leaves;
}

EnqJournalHead* journalHead() {
  return reinterpret_cast<EnqJournalHead*>(reinterpret_cast<uint8_t*>(EnqAdm) + EnqAdm->JournalOfs);
}
EnqJournalLog* journalLog(uint32_t i) {
  return reinterpret_cast<EnqJournalLog*>(reinterpret_cast<uint8_t*>(journalHead()) + journalHead()->LogOfs) + i;
}
std::vector<uint32_t> usedSlots(int table) {
  std::vector<uint32_t> used;
  for (uint32_t s = 1; s < EnqMaxEntries; s++)
    if (table == 0 ? EnqArgAt(s)->Head != 0 : table == 1 ? EnqUserAt(s)->Head != 0 : EnqEntryAt(s)->ArgIdx != 0)
      used.push_back(s);
  return used;
}
uint8_t* recordAt(int table, uint32_t slot) {
  return table == 0 ? reinterpret_cast<uint8_t*>(EnqArgAt(slot))
                    : table == 1 ? reinterpret_cast<uint8_t*>(EnqUserAt(slot)) : reinterpret_cast<uint8_t*>(EnqEntryAt(slot));
}
constexpr uint32_t kRecordStride[3] = {ENQ_ARG_IDX_SIZE, ENQ_USER_REC_STRIDE, ENQ_ENTRY_STRIDE};

// A transaction left open as a process that died inside it leaves it, in a
// log of its own: the header's bytes as they are now, no images yet.
EnqJournalLog* openTransaction(std::mt19937& rnd) {
  EnqJournalHead* h = journalHead();
  h->OpenLog = rnd() % ENQ_JNL_LOGS;
  EnqJournalLog* log = journalLog(h->OpenLog);
  memcpy(log->Header, reinterpret_cast<const uint8_t*>(EnqAdm) + ENQ_JNL_HDR_FROM, ENQ_JNL_HDR_LEN);
  log->Txn = h->Txn;
  log->Count = 0;
  h->OpenTxn = h->Txn;
  EnqAdm->TransactionOpen = 1;
  return log;
}

// Such a transaction whose log holds, in n of the given words of the saved
// header, values below `bound`.
EnqJournalLog* forgeSavedHeader(std::mt19937& rnd, const std::vector<uint32_t>& words, int n, uint32_t bound) {
  EnqJournalLog* log = openTransaction(rnd);
  for (int k = 0; k < n; k++) word(log->Header, words[rnd() % words.size()] - ENQ_JNL_HDR_FROM) = uint32_t(rnd()) % bound;
  return log;
}

// The journal as it was halfway through filling the table.
std::vector<uint8_t> staleJournal;

// Each kind damages the populated table of this process in place.
struct DamageKind {
  const char* name;
  int seeds;
  bool indexKind;  // damage of the index area alone: an attacher rebuilds it
  void (*apply)(std::mt19937& rnd);
};

const DamageKind kKinds[] = {
    {"index area name zeroed", 1, true, [](std::mt19937&) { memset(HashBase, 0, 32); }},
    {"random bytes in the index area", 5, true,
     [](std::mt19937& rnd) {
       // Bursts where the area's live structure lies: its header with the
       // descriptors, and the nodes and leaves in use.
       IndexView v = indexView();
       for (int b = 0; b < 6; b++) {
         uint32_t at;
         switch (rnd() % 3) {
           case 0: at = rnd() % (v.descs.back() + 32); break;
           case 1: at = pick(v.nodes, rnd) + rnd() % 100; break;
           default: at = pick(v.leaves, rnd) + rnd() % 48; break;
         }
         for (uint32_t n = 1 + rnd() % 8, i = 0; i < n && at + i < v.size; i++) v.area[at + i] = uint8_t(rnd());
       }
     }},
    {"index offsets outside the area", 3, true,
     [](std::mt19937& rnd) {
       IndexView v = indexView();
       const uint32_t outside[] = {v.size + 16, 0xFFFFFF00u, 0x7FFFFFF0u, v.size * 2};
       for (uint32_t d : v.descs)
         if (rnd() % 2 == 0) word(v.area, d + 12) = outside[rnd() % 4];  // the root
       for (uint32_t n : v.nodes)
         for (uint32_t w : kNodeLinks)
           if (word(v.area, n + w) != 0 && rnd() % 3 == 0) word(v.area, n + w) = outside[rnd() % 4];
       for (uint32_t l : v.leaves)
         if (rnd() % 3 == 0) word(v.area, l + 36 + 4 * (rnd() % 2)) = outside[rnd() % 4];  // key or record offset
     }},
    {"index nodes forming a cycle", 3, true,
     [](std::mt19937& rnd) {
       IndexView v = indexView();
       for (int k = 0; k < 3; k++) {
         uint32_t n = pick(v.nodes, rnd);
         uint32_t parent = word(v.area, n + 16);
         uint32_t to = rnd() % 2 == 0 || parent == 0 ? n : parent;  // itself or its parent
         for (uint32_t w : kNodeLinks)
           if (w >= 20 && word(v.area, n + w) != 0 && rnd() % 2 == 0) word(v.area, n + w) = to;
         uint32_t l = pick(v.leaves, rnd);  // a leaf chained to itself in its bucket and child list
         word(v.area, l + 24 + 8 * (rnd() % 2)) = l;
       }
     }},
    {"journal head damaged", 2, false,
     [](std::mt19937& rnd) {
       // With the semaphore, so that the frames warm their lines too.
       EnqAdm->NoSemaphore = 0;
       EnqJournalHead* h = journalHead();
       const uint32_t far[] = {0x7FFFFFF0u, 0xFFFFFF00u, EnqAdm->JournalSize * 2, uint32_t(rnd())};
       h->LogOfs = far[rnd() % 4];
       uint32_t* words = &h->MarkOfs[0];  // MarkOfs, ImgOfs
       for (int k = 0; k < 6; k++)
         if (rnd() % 2 == 0) words[k] = far[rnd() % 4];
       if (rnd() % 2 == 0) h->StatOfs = far[rnd() % 4];
     }},
    {"index leaf keys swapped", 3, true,
     [](std::mt19937& rnd) {
       // The key offsets of five leaves of the Arg index (and at times of
       // the Owner index too), rotated: the area's layout stays valid, each
       // leaf names another leaf's key.
       for (uint32_t id : {2u, rnd() % 2 == 0 ? 1u : 0u}) {
         std::vector<uint32_t> leaves = leavesOf(id);
         std::shuffle(leaves.begin(), leaves.end(), rnd);
         leaves.resize(std::min<size_t>(leaves.size(), 5));
         for (size_t i = 1; i < leaves.size(); i++)
           std::swap(word(HashBase, leaves[0] + 36), word(HashBase, leaves[i] + 36));
       }
     }},
    {"forged journal images", 2, false,
     [](std::mt19937& rnd) {
       // Images of records in use, zeroed or copied from another record of
       // their table, in the log and in marked image slots. (An argument is
       // only zeroed: a copy would itself give one key two owners.)
       EnqJournalLog* log = openTransaction(rnd);
       const bool zero = rnd() % 2 == 0;
       for (int k = 0; k < 8; k++) {
         const int table = int(rnd() % 3);
         const std::vector<uint32_t> used = usedSlots(table);
         const uint32_t slot = pick(used, rnd), from = pick(used, rnd);
         uint8_t* bytes;
         if (k < 5) {
           EnqJournalImage& im = log->Image[log->Count++];
           im.Table = uint32_t(table);
           im.Slot = slot;
           bytes = im.Bytes;
         } else {
           EnqJournalHead* h = journalHead();
           uint8_t* base = reinterpret_cast<uint8_t*>(h);
           reinterpret_cast<uint64_t*>(base + h->MarkOfs[table])[slot] = h->Txn;
           bytes = base + h->ImgOfs[table] + size_t(slot) * kRecordStride[table];
         }
         if (zero || table == 0) memset(bytes, 0, kRecordStride[table]);
         else memcpy(bytes, recordAt(table, from), kRecordStride[table]);
       }
     }},
    {"forged process log: another layout", 2, false,
     [](std::mt19937& rnd) {
       EnqJournalLog* log = forgeSavedHeader(rnd, {offsetof(EnqAdmin, MaxArgs), offsetof(EnqAdmin, UserIdxOfs),
                                                   offsetof(EnqAdmin, EntryOfs), offsetof(EnqAdmin, HashOfs),
                                                   offsetof(EnqAdmin, HashSize), offsetof(EnqAdmin, AdmSize2)},
                                             2, UINT32_MAX);
       log->Count = 0xFFFFFFFFu;
       for (EnqJournalImage& im : log->Image) {
         im.Table = rnd() % 8;
         im.Slot = uint32_t(rnd());
       }
     }},
    {"forged process log: list heads and counts", 2, false,
     [](std::mt19937& rnd) {
       forgeSavedHeader(rnd, {offsetof(EnqAdmin, ArgNextFree), offsetof(EnqAdmin, ArgFirstUsed),
                              offsetof(EnqAdmin, UserFirstUsed), offsetof(EnqAdmin, EntryFirstUsed),
                              offsetof(EnqAdmin, ActArg), offsetof(EnqAdmin, ActEntry)},
                        3, EnqMaxArgs);
     }},
    {"stale journal", 1, false,
     [](std::mt19937&) {
       // The journal of halfway through, its last transaction open again: a
       // sound log and images, of a table that has gone on since.
       memcpy(journalHead(), staleJournal.data(), staleJournal.size());
       journalHead()->OpenTxn = journalHead()->Txn;
       EnqAdm->TransactionOpen = 1;
     }},
    {"entry links flipped", 5, false,
     [](std::mt19937& rnd) {
       const uint32_t links[] = {1, 2, 4, 5, 7, 8, 9, 10, 11};  // words of EnqEntry
       std::vector<uint32_t> used;
       for (uint32_t e = 1; e < EnqMaxEntries; e++)
         if (EnqEntryAt(e)->ArgIdx != 0) used.push_back(e);
       for (int k = 0; k < 4; k++) {
         uint32_t* w = reinterpret_cast<uint32_t*>(EnqEntryAt(pick(used, rnd))) + links[rnd() % 9];
         *w ^= 1u << (rnd() % 10);
       }
     }},
};

constexpr int kIndexKeys = 60;
lttest::Gran heldGran(int k) { return {u'E', "IDX", "K" + std::to_string(k)}; }
std::string holder(int k) { return "HOLDER-" + std::to_string(k % 7); }

size_t listed = 0;
int countLine(const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*,
              const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, int32_t, int32_t, ORV_UTF16) {
  listed++;
  return 0;
}

bool isReturnCode(int rc) {
  for (int c : {0, 1, 2, 4, 8, 16, 32, 64})
    if (rc == c) return true;
  return false;
}

// Entries in the table and the keys that more than one owner holds
// exclusively, read slot by slot (no link is followed).
struct Holdings {
  uint32_t entries = 0;
  int doubled = 0;
};
Holdings holdings() {
  Holdings h;
  std::map<std::u16string, std::set<std::u16string>> exclusive;
  for (uint32_t e = 1; e < EnqMaxEntries; e++) {
    const EnqEntry* x = EnqEntryAt(e);
    if (x->ArgIdx == 0 || x->ArgIdx >= EnqMaxArgs) continue;
    h.entries++;
    if ((x->Mode != u'E' && x->Mode != u'X') || x->UserIdx == 0 || x->UserIdx >= EnqMaxUsers) continue;
    const EnqArgRec* a = EnqArgAt(x->ArgIdx);
    if (a->Head == 0) continue;  // no argument in use: a cleared record holds no key
    exclusive[std::u16string(a->Name, ENQ_ARGKEY_LN)].insert(std::u16string(EnqUserAt(x->UserIdx)->Owner, ENQ_KEY_LN));
  }
  for (auto& [key, owners] : exclusive) h.doubled += owners.size() > 1 ? 1 : 0;
  return h;
}

// What a child found, as bits: 1 a key with two exclusive owners, 2 an answer
// that is no return code, 4 a listing longer than the table's entries, 8 an
// attacher that did not rebuild the damaged index area, 16 a held key granted
// to another owner.
int probeDamage(const DamageKind& kind, bool attachAfter, std::mt19937& rnd) {
  int found = 0;
  if (attachAfter) {
    EnqMemForget();
    if (EnqMemInitOnce() == 0 && kind.indexKind) {
      char msg[256];
      if (EnqCheckTables(msg, sizeof msg) != 0) found |= 8;
    }
  }
  // Another owner asks for every held key, exclusively.
  for (int k = 0; k < kIndexKeys; k++) {
    int rc = lttest::MemRequest(u'1', "INTRUDER", {heldGran(k)});
    if (!isReturnCode(rc)) found |= 2;
    if (rc == 0) found |= 16;
  }
  for (int i = 0; i < 20; i++) {
    int k = int(rnd() % kIndexKeys);
    std::string user = rnd() % 2 == 0 ? holder(k) : "OTHER-" + std::to_string(rnd() % 3);
    int rc = lttest::MemRequest(ORV_UTF16(u'1' + rnd() % 4), user, {heldGran(k)});
    if (!isReturnCode(rc)) found |= 2;
  }
  EnqQueryMode = ENQ_QUERY_DELIVER;
  EnqSetFpToStoreInfo(countLine);
  const std::u16string blank(200, u' ');
  for (const std::u16string& name : {blank, u"IDX*" + std::u16string(26, u' ')}) {
    listed = 0;
    int rc = EnqInfoMem(name.c_str(), blank.c_str(), blank.c_str(), blank.c_str());
    if (!isReturnCode(rc)) found |= 2;
    if (listed > holdings().entries) found |= 4;
  }
  if (holdings().doubled != 0) found |= 1;
  return found;
}

// Every kind with every seed, attached before the damage and attaching
// after it; says "rounds <n> crashed <c> hung <h> found <bits> first <detail>".
int indexDamageRole() {
  lttest::SmallQuietTable();
  if (EnqMemInitOnce() != 0) return 1;
  EnqAdm->NoSemaphore = 1;
  for (int k = 0; k < kIndexKeys; k++) {
    if (lttest::MemRequest(u'1', holder(k), {heldGran(k)}) != 0) return 2;
    if (k == kIndexKeys / 2) {
      const uint8_t* j = reinterpret_cast<const uint8_t*>(journalHead());
      staleJournal.assign(j, j + EnqAdm->JournalSize);
    }
  }
  uint8_t* seg = reinterpret_cast<uint8_t*>(EnqAdm);
  const size_t whole = size_t(EnqAdm->JournalOfs) + EnqAdm->JournalSize;
  std::vector<uint8_t> snap(seg, seg + whole);
  int rounds = 0, crashed = 0, hung = 0, found = 0;
  std::string first;
  for (const DamageKind& kind : kKinds) {
    for (int seed = 1; seed <= kind.seeds; seed++) {
      for (bool after : {false, true}) {
        memcpy(seg, snap.data(), whole);
        rounds++;
        pid_t pid = fork();
        if (pid == 0) {
          alarm(20);
          std::mt19937 rnd(uint32_t(seed * 7919));
          kind.apply(rnd);
          _exit(probeDamage(kind, after, rnd));
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (WIFEXITED(st) && WEXITSTATUS(st) == 0) continue;
        std::string what;
        if (WIFEXITED(st)) {
          found |= WEXITSTATUS(st);
          what = "found " + std::to_string(WEXITSTATUS(st));
        } else if (WTERMSIG(st) == SIGALRM) {
          hung++;
          what = "hung";
        } else {
          crashed++;
          what = "signal " + std::to_string(WTERMSIG(st));
        }
        if (first.empty())
          first = std::string(kind.name) + " seed " + std::to_string(seed) + (after ? " after: " : " before: ") + what;
      }
    }
  }
  memcpy(seg, snap.data(), whole);
  lktest::Say("rounds " + std::to_string(rounds) + " crashed " + std::to_string(crashed) + " hung " +
              std::to_string(hung) + " found " + std::to_string(found) + " first " + first);
  return 0;
}

// The head's transaction number set back below this process's last one,
// between a lock and its release: the release must still save the records
// it changes, which the lock saved under the number the release would now
// get again. Says "images <n> advanced <0|1>".
int txnSetBackRole() {
  lttest::SmallQuietTable();
  if (EnqMemInitOnce() != 0) return 1;
  EnqAdm->NoSemaphore = 1;
  if (lttest::MemRequest(u'1', "OWNER-1", {damageGran(u'E', 1)}) != 0) return 2;
  const uint64_t last = journalHead()->Txn;
  journalHead()->Txn = last - 1;
  if (lttest::MemRequest(u'2', "OWNER-1", {damageGran(u'E', 1)}) != 0) return 3;
  const EnqJournalLog* log = journalLog(journalHead()->OpenLog);
  lktest::Say("images " + std::to_string(log->Count) + " advanced " + (journalHead()->Txn > last ? "1" : "0"));
  return 0;
}

// A transaction left open whose saved header differs from the header in the
// backup file's state word alone, as a rewrite of the file cut short leaves
// it: the restore copies the log back (the word a transaction changes is no
// other layout) and the next request is served. Says "rc <n> state
// <restored|kept>".
int bckStateBackRole() {
  lttest::SmallQuietTable();
  if (EnqMemInitOnce() != 0) return 1;
  EnqAdm->NoSemaphore = 1;
  if (lttest::MemRequest(u'1', "OWNER-1", {damageGran(u'E', 1)}) != 0) return 2;
  std::mt19937 rnd(1);
  EnqJournalLog* log = openTransaction(rnd);
  const uint32_t saved = EnqAdm->BckFileState ^ 0x00050000u;  // another change answered
  word(log->Header, offsetof(EnqAdmin, BckFileState) - ENQ_JNL_HDR_FROM) = saved;
  const int rc = lttest::MemRequest(u'1', "OWNER-2", {damageGran(u'E', 2)});
  lktest::Say("rc " + std::to_string(rc) + " state " + (EnqAdm->BckFileState == saved ? "restored" : "kept"));
  return 0;
}

bool damageRoles = lktest::RegisterHelper("damage", damageRole) &&
                   lktest::RegisterHelper("indexdamage", indexDamageRole) &&
                   lktest::RegisterHelper("txnback", txnSetBackRole) &&
                   lktest::RegisterHelper("bckstateback", bckStateBackRole);

class Damage : public lttest::ProcTest {
 protected:
  Damage() : ProcTest("damage") {}
};

// Under the sanitizers a round costs ten times as much: fewer rounds there.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kRounds = "150";
#else
constexpr const char* kRounds = "1000";
#endif

// The kinds of damage of the index area (its name zeroed, random bytes in its
// live structure, offsets pointing outside it, nodes forming a cycle) and of
// the entry links (bits flipped), each seed in a child attached before the
// damage and in one attaching after it, against a populated table: no child
// crashes or hangs, every answer is a return code, no key ever has two
// exclusive owners, a listing returns no more lines than the table has
// entries, and an attacher finding the index area damaged rebuilds it from
// the records.
TEST_F(Damage, IndexAndLinkDamageNeverCrashesNorDoublesAnOwner) {
  int rounds = 0;
  for (const DamageKind& k : kKinds) rounds += 2 * k.seeds;
  lktest::HelperProc& c = StartWith("indexdamage", {});
  EXPECT_EQ(c.ReadLine(), "rounds " + std::to_string(rounds) + " crashed 0 hung 0 found 0 first ");
  EXPECT_EQ(c.Wait(), 0);
}

TEST_F(Damage, TransactionNumberSetBackStillSavesTheRecords) {
  lktest::HelperProc& c = StartWith("txnback", {});
  const std::string line = c.ReadLine();
  EXPECT_NE(line.find(" advanced 1"), std::string::npos) << line;
  EXPECT_EQ(line.find("images 0 "), std::string::npos) << line;
  EXPECT_EQ(c.Wait(), 0);
}

TEST_F(Damage, ALogDifferingInTheBackupStateWordAloneIsCopiedBack) {
  lktest::HelperProc& c = StartWith("bckstateback", {});
  EXPECT_EQ(c.ReadLine(), "rc 0 state restored");
  EXPECT_EQ(c.Wait(), 0);
}

TEST_F(Damage, RandomBytesInTheTableNeverCrashAProcess) {
  lktest::HelperProc& c = StartWith("damage", {std::string("LK_ROUNDS=") + kRounds});
  EXPECT_EQ(c.ReadLine(), std::string("rounds ") + kRounds + " crashed 0 hung 0 first ");
  EXPECT_EQ(c.Wait(), 0);
}

}  // namespace

// The selection of listings. Two methods: the index method when the lock name
// or the argument is anchored with a literal (the Arg index is searched with a
// key whose free positions are the wildcard unit 0xFFFF), otherwise the full
// scan of the used entry list. Both test every candidate against all four
// patterns, so they select the same entries; they differ in what they visit.
#include "locktab/select.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "locktab/admfuncs.h"
#include "locktab/scanstr.h"
#include "enqdef/headfuncs.h"
#include "enqdef/query.h"
#include "locktab/intreq.h"
#include "locktab/lkint.h"
#include "locktab/search.h"
#include "locktab/table.h"
#include "locktab/stat.h"
#include "os/prefetch.h"
#include "enqdef/opcodes.h"

namespace {

// One field's scan string: the copy that holds the literal, its length and flag.
template <int W>
struct Pattern {
  ORV_UTF16 text[W + 1];
  int32_t len = 0;
  int32_t any = 0;

  void make(const ORV_UTF16* field) {
    std::memcpy(text, field, sizeof(ORV_UTF16) * W);
    text[W] = 0;
    MakeScanString(text, &len, &any, W, u'*');
  }
  // An empty pattern (a blank field of the selection) takes every value
  // without a call.
  bool matches(const ORV_UTF16* value) const { return len <= 0 || EnqMatchScanString(text, value, len, W, any); }
  bool anchored() const { return any == ENQ_SCAN_ANCHORED && len > 0; }
};

struct Selection {
  Pattern<ENQ_NAME_LN> name;
  Pattern<ENQ_ARG_LN> arg;
  Pattern<ENQ_CLIENT_LN> client;
  Pattern<ENQ_UNAME_LN> uname;
};

Selection sel;
EnqSelectCounts last{};
int forceFullScan = 0;
ORV_UTF16 searchKey[ENQ_ARGKEY_LN + 1];

bool startsWith01(const ORV_UTF16* f) { return f[0] == u'#' && f[1] == u'0' && f[2] == u'1'; }

// Copies an anchored literal into its part of the search key.
void keyPart(ORV_UTF16* part, const ORV_UTF16* literal, int32_t len) {
  for (int32_t i = 0; i < len; ++i)
    part[i] = literal[i] == u'?' || literal[i] == u'@' ? ENQ_WILDCARD_UNIT : literal[i];
}

bool argMatches(const EnqArgRec* a) { return sel.name.matches(a->Name) && sel.arg.matches(a->Arg); }

// Every entry in use lies on the used list once and in one argument chain
// once, so a listing visits exactly as many entries as the table has in use.
// A walk that goes on (links damaged into loops or across chains) stops
// there, with the operation marked as failed: a listing never returns more
// lines than the table has entries.
uint32_t visitBudget = 0;
bool visitStep(uint32_t* steps) {
  if (__builtin_expect(++*steps <= visitBudget, 1)) return true;
  EnqBadSlot("entry chain", *steps);
  return false;
}

// Owner test and delivery of one entry; false when the sink stopped the selection.
bool offerEntry(uint32_t e) {
  const EnqEntry* ent = EnqEntryAt(e);
  last.Scanned++;
  uint32_t o = ent->UserIdx != 0 ? ent->UserIdx : ent->UsVBIdx;
  if (o != 0) {
    const EnqUserRec* u = EnqUserAt(o);
    if (!sel.client.matches(u->Client) || !sel.uname.matches(u->Uname)) return true;
  }
  DPTRC(TrcFileEnq, 2, cU("Selected Entry: %4d\n"), int(e));
  last.Selected++;
  EnqStatCount(&EnqAdmin::CntInfoRec);
  EnqCountRequest();
  // Slot 0 is the owner table's anchor: an entry without an owner passes it.
  const EnqUserRec* owner = EnqUserAt(o);
  const EnqUserRec* usvb = EnqUserAt(ent->UsVBIdx);
  const EnqArgRec* a = EnqArgAt(ent->ArgIdx);
  return EnqHeadSendEntry(a->Name, &ent->Mode, a->Arg, owner->Owner, usvb->Owner, ent->Obj, owner->Client,
                      owner->Uname, owner->Tcode, int32_t(ent->Use), int32_t(ent->UseVB), ent->BackupType) == 0;
}

// Cache hints for the records a walk reads next. They read slot numbers
// straight from the table and leave a slot out of range alone, so a damaged
// link is still reported by the walk itself, where it was reported before;
// they change nothing. No gain measured: bench_listing BM_ListingCallback
// (100000 lines, a table in process memory; builds with and without the
// hints alternating in one session, medians of three rounds of five, on a
// shared 8-core host) took 2.34 ms of CPU a listing with them against
// 2.32 ms without, 1 % more with them; the full scan's hint alone had
// measured 2-3 % less on the Java road before (ListingBesideFloor/100000,
// 1.21-1.24 times its floor with it against 1.23-1.26 without).
const EnqArgRec* argOrNull(uint32_t a) {
  if (a == 0 || a >= EnqMaxArgs) return nullptr;
  return reinterpret_cast<const EnqArgRec*>(ArgTable + size_t(a) * ENQ_ARG_IDX_SIZE);
}
const EnqEntry* entryOrNull(uint32_t e) {
  if (int32_t(e) <= 0 || e >= EnqMaxEntries) return nullptr;
  return reinterpret_cast<const EnqEntry*>(EntryTable + size_t(e) * ENQ_ENTRY_STRIDE);
}
// The name and argument of an argument record (the walk's matches and the
// line read them).
void prefetchArg(const EnqArgRec* rec) { OsPrefetchRange(rec, offsetof(EnqArgRec, Head)); }
// The fields of an entry's owner and update owner that its line names.
void prefetchOwners(const EnqEntry* ent) {
  const uint32_t o = ent->UserIdx, v = ent->UsVBIdx;
  if (o != 0 && o < EnqMaxUsers) OsPrefetchRange(UserTable + size_t(o) * ENQ_USER_REC_STRIDE, offsetof(EnqUserRec, Head));
  if (v != 0 && v < EnqMaxUsers) OsPrefetchRange(UserTable + size_t(v) * ENQ_USER_REC_STRIDE, sizeof(EnqUserRec::Owner));
}

// Asks for the argument record of the entry after `ent` on the used list to
// be brought into the cache while this entry is offered.
void prefetchNextArg(const EnqEntry* ent) {
  if (const EnqEntry* next = entryOrNull(ent->NextUsed))
    if (const EnqArgRec* rec = argOrNull(next->ArgIdx)) prefetchArg(rec);
}

// Along the results of the argument search, while one is offered: the
// owners of the next result's first entry, which was asked for one step
// before, and the argument record and first entry of the result after it.
// The line of a record with its chain head is warm: the search read it.
void prefetchAhead() {
  const int32_t next = EnqGenArgCursor;
  if (next < EnqGenArgCount)
    if (const EnqArgRec* rec = argOrNull(EnqGenArgSlots[next]))
      if (const EnqEntry* ent = entryOrNull(rec->Head)) prefetchOwners(ent);
  if (next + 1 < EnqGenArgCount)
    if (const EnqArgRec* rec = argOrNull(EnqGenArgSlots[next + 1])) {
      prefetchArg(rec);
      if (const EnqEntry* ent = entryOrNull(rec->Head)) OsPrefetchRange(ent, ENQ_ENTRY_STRIDE);
    }
}

// Index method: the argument records the generic search returns, each with
// its argument chain.
bool indexScan() {
  for (int i = 0; i < int(ENQ_ARGKEY_LN); ++i) searchKey[i] = ENQ_WILDCARD_UNIT;
  searchKey[ENQ_ARGKEY_LN] = 0;
  if (sel.name.anchored()) keyPart(searchKey, sel.name.text, sel.name.len);
  if (sel.arg.anchored()) keyPart(searchKey + ENQ_NAME_LN, sel.arg.text, sel.arg.len);
  uint32_t steps = 0;
  for (uint32_t a = SearchGenArg(searchKey, 1); a != 0 && !EnqLinkDamaged; a = SearchGenArg(searchKey, 0)) {
    prefetchAhead();
    const EnqArgRec* rec = EnqArgAt(a);
    if (!argMatches(rec)) continue;
    for (uint32_t e = rec->Head; e != 0 && visitStep(&steps); e = EnqEntryAt(e)->NextArg)
      if (!offerEntry(e)) return false;
  }
  return true;
}

// Full scan of the used entry list.
bool fullScan() {
  uint32_t steps = 0;
  for (uint32_t e = EnqAdm->EntryFirstUsed; int32_t(e) > 0 && visitStep(&steps); e = EnqEntryAt(e)->NextUsed) {
    const EnqEntry* ent = EnqEntryAt(e);
    prefetchNextArg(ent);
    if (ent->ArgIdx == 0) continue;
    if (!argMatches(EnqArgAt(ent->ArgIdx))) {
      last.Scanned++;
      continue;
    }
    if (!offerEntry(e)) return false;
  }
  return true;
}

}  // namespace

const EnqSelectCounts* EnqSelectLast() { return &last; }
uint32_t EnqSelectTableChanges() {
  if (EnqAdm == nullptr) return 0;
  return std::atomic_ref<uint32_t>(EnqAdm->ChangeCount).load(std::memory_order_relaxed);
}
void EnqSelectForceFullScan(int on) { forceFullScan = on; }

int EnqInfoMem(const ORV_UTF16* name, const ORV_UTF16* arg, const ORV_UTF16* client, const ORV_UTF16* uname) {
  EnqResetRequestCounters();
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  EnqStatCount(&EnqAdmin::CntInfo);
  EnqCountRequest();
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqInfoMem"));
  if (startsWith01(client) && startsWith01(uname) && startsWith01(name) && startsWith01(arg))
    return EnqAdmFn.SpecialInfo(name, arg, client, uname);

  sel.name.make(name);
  sel.arg.make(arg);
  sel.client.make(client);
  sel.uname.make(uname);
  last = EnqSelectCounts{};
  EnqFrame frame;
  if (!frame.begun()) return ENQ_ERROR;
  visitBudget = EnqAdm->ActEntry < EnqMaxEntries ? EnqAdm->ActEntry : EnqMaxEntries;
  bool index = !forceFullScan && (sel.name.anchored() || sel.arg.anchored());
  last.Method = index ? ENQ_SELECT_INDEX : ENQ_SELECT_FSCAN;
  bool complete = index ? indexScan() : fullScan();
  if (!complete) {
    DPTRC(TrcFileEnq, 2, cU("Enqueue Reporting Overflow\n"));
    EnqAdmFn.EnqReportFillLevel(0);
    return frame.end() != 0 ? 8 : 0;
  }
  if (EnqAdmFn.EnqLogFileIsOpen() && EnqAdm->Logging != 0) {
    const ORV_UTF16* t = EnqAdmFn.EnqLogTimeStr();
    EnqAdmFn.EnqLogFileWrite(cU("%s %s %c C:%.*s U:%.*s N:%.*s A:%.*s\n"), t, cU("Read  "), ORV_UTF16(OPCODE_QUERY), int(ENQ_CLIENT_LN), client,
                    int(ENQ_UNAME_LN), uname, int(ENQ_NAME_LN), name, int(ENQ_ARG_LN), arg);
    EnqAdmFn.EnqLogFileWrite(cU("%s %s %c Method: %s Rows_Scanned: %d Rows_Selected: %d\n"), t, cU("Read  "), ORV_UTF16(OPCODE_QUERY),
                    index ? cU("Index") : cU("FScan"), int(last.Scanned), int(last.Selected));
  }
  return frame.end() != 0 ? 8 : 0;
}

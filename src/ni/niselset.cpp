// NI select sets: NiSelI and the public NiSel* functions. A set owns an SI
// select set of its handles' sockets and is told by it of every position it
// gives out, moves or frees; per position it keeps the owning handle and the
// links of the select list (reported by the last wait) and the ready list
// (buffered handles whose data are already here, kept by the buffered layer).
//
// Divisions: the set (creation, owner messages, lists); handles in and out;
// the wait and the iteration; queries and dump; the public functions.
#include <cstring>
#include <new>
#include <vector>

#include "ni/niint.h"
#include "os/osseam.h"
#include "ni/nisel.h"
#include "nisvc/nibuf.h"
#include "text/u16.h"

namespace {

// Marks an absent link in the 16-bit next and prev fields, so only positions below this value can
// be linked into a list.
const uint16_t kNone = 0xFFFF;

// One record per position of the SI set, indexed by that position; the default values (no handle,
// no links, list 0xFF) mean the position is free.
struct SelEntry {
  int32_t hdl = -1;        // the NI handle owning the position, -1 for none
  uint16_t next = kNone;   // links of the list holding it
  uint16_t prev = kNone;
  uint8_t list = 0xFF;     // NISEL_LIST_SEL, NISEL_LIST_BUF, 0xFF in none
};

// A doubly linked list threaded through the entries' next and prev fields; head is a position or
// -1 when empty, and count is kept in step by ListInsert and ListRemove.
struct List {
  int32_t head = -1;
  uint32_t count = 0;
};

// Being 8 bits wide, the counter wraps from FF back to 0, so the 257th set gets the same name as
// the first; the name only appears in traces and dumps.
uint8_t gSetCounter = 0;  // names the sets "0" to "FF", then again

// A null record, or one whose mType is below 16, counts as a handle that is not live.
bool IsLive(const NITAB_ENTRY* rec) { return rec && rec->mType >= 16; }
// Dereferences rec without a null check, so callers test IsLive first or already hold a valid
// record.
bool IsListen(const NITAB_ENTRY* rec) { return rec->mType == NI_LISTEN; }
// A listening handle is never treated as buffered, even when it carries a bufExt.
bool IsBuffered(const NITAB_ENTRY* rec) { return rec->bufExt && !IsListen(rec); }

}  // namespace

// Serves the NI set interface to callers and receives the SI set's position messages as its owner;
// the entries vector mirrors the SI positions one to one.
struct NiSelI final : NiSelBase, SiSelOwner {
  SiSel sel;
  ORV_UTF16 name[4] = {};
  // Indexed by SI position and grown on demand by At; it is not sized from maxEntries.
  std::vector<SelEntry> entries;  // grows with the positions the SI set gives out
  // Only recorded by CreateMsg and shown in traces and the dump.
  uint32_t maxEntries = 0;
  List lists[2];                  // NISEL_LIST_SEL, NISEL_LIST_BUF
  // The position where iteration stands, or -1 once both lists are done; phase tells which of the
  // two lists it walks.
  int32_t next = -1;
  uint8_t phase = 0;              // 0 select list, 1 ready list
  // Holds the handle that Set is adding, and is -1 at every other time; AddMsg tags each new
  // position with it.
  int32_t setHandle = -1;
  // The position the SI set last reported through SetSelHandle; SelectInt reads it right after
  // each sel.Next.
  int32_t selHandle = -1;

  // NiSelBase
  NI_RC Init(int32_t maxSockets) override;
  NI_RC Set(NI_HDL hdl, uint8_t flags, void* data, bool replace) override;
  NI_RC Clear(NI_HDL hdl, uint8_t flags) override;
  NI_RC ClearSet() override;
  NI_RC Remove(NI_HDL hdl, bool end) override;
  NI_RC RemoveAll() override;
  NI_RC Select(int32_t timeoutMs, uint32_t* count) override;
  NI_RC SelectInt(int32_t timeoutMs, uint32_t* count, bool* recall);
  NI_RC StartLoop() override;
  NI_RC Next(uint8_t* r, uint8_t* w, uint8_t* c, NI_HDL* hdl, void** data) override;
  NI_RC Next2(uint8_t* r, uint8_t* p, uint8_t* w, uint8_t* c, SI_SOCK** sock, NI_HDL* hdl,
              void** data) override;
  NI_RC GetMode(NI_HDL hdl, uint8_t* mode) override { return Query(hdl, false, mode); }
  NI_RC GetStat(NI_HDL hdl, uint8_t* stat) override { return Query(hdl, true, stat); }
  NI_RC Query(NI_HDL hdl, bool stat, uint8_t* out);
  uint32_t GetCount() override { return sel.GetCount(); }
  bool IsMember(NI_HDL hdl, uint8_t flags) override;
  NI_RC GetData(NI_HDL hdl, void** data) override;
  NI_RC SetData(NI_HDL hdl, void* data) override;
  void Dump(FILE* f) override;
  ~NiSelI() override;

  // SiSelOwner
  int CreateMsg(uint32_t n) override;
  void AddMsg(uint32_t pos) override;
  void MoveMsg(uint32_t from, uint32_t to) override;
  void RemoveMsg(uint32_t pos) override;
  void ResetMsg() override;
  // Called back by the SI set while sel.Next runs, which is how SelectInt learns the position of
  // each reported socket.
  void SetSelHandle(uint32_t pos) override { selHandle = static_cast<int32_t>(pos); }
  void DumpEntry(FILE* f, int32_t pos) override;

  // Any position passed in, valid or not, grows the vector to hold it. A resize can move the
  // storage, so a reference returned here stays good only until the next call that grows the
  // vector.
  SelEntry& At(uint32_t pos) {
    if (entries.size() <= pos) entries.resize(pos + 1u);
    return entries[pos];
  }
  NITAB_ENTRY* Valid(const ORV_UTF16* who, NI_HDL hdl);
  void ListInsert(int list, uint32_t pos);
  void ListRemove(int list, uint32_t pos);
  NI_RC SiFailed(const ORV_UTF16* who, const ORV_UTF16* what, NI_HDL hdl, SI_RC si);
  bool WantsRead(uint32_t pos);
  void TakeAhead(std::vector<uint32_t>* plain);
};

// --- the set ------------------------------------------------------------------------------

NiSelI* NiSelICreateSet(const SISEL_IMPL* choice) {
  // Allocates without throwing, attaches the chosen SI implementation, and then registers itself
  // as owner of the SI set. A failure at either step sets an error and returns null, and a set
  // that has already been allocated is deleted first.
  static const ORV_UTF16 kWho[] = u"NiSelICreateSet";
  NiSelI* set = new (std::nothrow) NiSelI;
  if (!set) {
    int size = static_cast<int>(sizeof(NiSelI));
    NI_ERRSET(NIEINTERN, nullptr, u"%s: new failed for %d bytes", kWho, size);
    DPTRC_SYSERR(TrcFileDefault, u"%s: new failed for %d bytes\n", kWho, size);
    return nullptr;
  }
  // choice is passed through unchanged and may be null; NiSelNewSet and NiSelNewSet2 pass null.
  SI_RC si = set->sel.AddSpecImpl(choice);
  if (si != SI_OK) {
    delete set;
    NI_ERRSET(NIEINTERN, nullptr, u"%s: addSpecImpl failed (sirc=%d)", kWho, si);
    DPTRC_ERR(TrcFileDefault, u"%s: addSpecImpl failed (sirc=%d)\n", kWho, si);
    return nullptr;
  }
  // From here on the SI set reports the positions it gives out, moves and frees to this object's
  // message methods.
  SiSelSetOwner(set->sel.impl, set);
  // The name is the counter in hex, e.g. counter 26 gives "1A"; at most two digits and a
  // terminator, which fits the four-character buffer.
  sprintfU16(set->name, u"%X", static_cast<unsigned>(gSetCounter++));
  DPTRC(TrcFileDefault, 3, u"%s: new set%s\n", kWho, set->name);
  return set;
}

NiSelBase* NiSelIBase(NiSelI* set) { return set; }
// dynamic_cast yields null for any NiSelBase that is not an NiSelI, which the ring functions below
// treat as a missing set.
NiSelI* NiSelIOf(NiSelBase* set) { return dynamic_cast<NiSelI*>(set); }
SiSelBase* NiSelISocketSet(NiSelI* set) { return &set->sel; }
const ORV_UTF16* NiSelIName(NiSelI* set) { return set->name; }
SI_RC NiSelISocketPos(NiSelI* set, SI_SOCK* sock, uint32_t* pos) {
  return set->sel.impl->GetSocketPos(sock, pos);
}

// The owner is detached first; RemoveAll then still walks entries to release buffered members
// before emptying the SI set.
NiSelI::~NiSelI() {
  SiSelSetOwner(sel.impl, nullptr);
  RemoveAll();
}

// Starts from an empty state, with no entries, empty lists and the iteration at its end; n is only
// recorded. Always returns 0.
int NiSelI::CreateMsg(uint32_t n) {
  // The entries grow with the positions; n is the most there can be.
  maxEntries = n;
  entries.clear();
  lists[0] = lists[1] = List{};
  next = -1;
  phase = 0;
  return 0;
}

// The new position belongs to the handle that Set is adding, or to no handle (-1) when the SI set
// adds outside a Set call. An entry that is still in use is traced as an error and then
// overwritten.
void NiSelI::AddMsg(uint32_t pos) {
  static const ORV_UTF16 kWho[] = u"NiSelIAddMsg";
  SelEntry& e = At(pos);
  if (e.hdl != -1 || e.list != 0xFF)
    DPTRC_ERR(TrcFileDefault, u"%s: internal status error (hdl %d;%d)\n", kWho, e.hdl,
              static_cast<int>(pos));
  e = SelEntry{};
  e.hdl = setHandle;
  if (setHandle != -1)
    DPTRC(TrcFileDefault, 3, u"%s: added hdl %d to set%s\n", kWho, setHandle, name);
}

// Carries the entry over and frees the old slot. It then repoints the neighbours' links, or the
// list head, at the new position, and moves the iteration cursor if it stood there. Example: with
// a list 3 <-> 5, moving 5 to 2 sets entries[3].next to 2.
void NiSelI::MoveMsg(uint32_t from, uint32_t to) {
  static const ORV_UTF16 kWho[] = u"NiSelIMoveMsg";
  SelEntry& t = At(to);
  SelEntry& f = At(from);
  if (t.hdl != -1)
    DPTRC_ERR(TrcFileDefault, u"%s: internal status error (hdl %d;%d)\n", kWho, t.hdl,
              static_cast<int>(to));
  t = f;
  f = SelEntry{};
  if (t.list != 0xFF) {
    List& l = lists[t.list];
    if (t.prev == kNone) l.head = static_cast<int32_t>(to);
    else entries[t.prev].next = static_cast<uint16_t>(to);
    if (t.next != kNone) entries[t.next].prev = static_cast<uint16_t>(to);
  }
  if (next == static_cast<int32_t>(from)) next = static_cast<int32_t>(to);
}

// Unlinks the position from whichever list holds it. The buffered layer is expected to have taken
// a buffered member off the ready list beforehand (Remove calls NiBufISelRemove before
// sel.Remove), so finding one here is traced as an error.
void NiSelI::RemoveMsg(uint32_t pos) {
  static const ORV_UTF16 kWho[] = u"NiSelIRemoveMsg";
  SelEntry& e = At(pos);
  if (e.list != 0xFF) {
    NITAB_ENTRY* rec = NiIRecord(e.hdl);
    if (e.list == NISEL_LIST_BUF || (rec && IsBuffered(rec)))
      DPTRC_ERR(TrcFileDefault, u"%s: internal status error (hdl %d;%d)\n", kWho, e.hdl,
                static_cast<int>(pos));
    ListRemove(e.list, pos);
  }
  // Only the owner needs clearing here, because ListRemove has already reset the links and the
  // list mark.
  e.hdl = -1;
}

// The SI set dropped every position. A non-empty ready list at this point is traced, because the
// buffered layer should have emptied it first.
void NiSelI::ResetMsg() {
  static const ORV_UTF16 kWho[] = u"NiSelIResetMsg";
  if (lists[NISEL_LIST_BUF].count)
    DPTRC_ERR(TrcFileDefault, u"%s: internal status error (%d;%d)\n", kWho,
              lists[NISEL_LIST_BUF].head, static_cast<int>(lists[NISEL_LIST_BUF].count));
  lists[0] = lists[1] = List{};
  next = -1;
  phase = 0;
  entries.clear();
}

// Pushes the position at the head of the list in constant time. An entry that is already on some
// list is traced and left alone, so a second insert cannot corrupt the links.
void NiSelI::ListInsert(int list, uint32_t pos) {
  static const ORV_UTF16 kWho[] = u"NiSelIListInsert";
  const ORV_UTF16* lname = list == NISEL_LIST_SEL ? u"sel" : list == NISEL_LIST_BUF ? u"buf" : u"???";
  SelEntry& e = At(pos);
  List& l = lists[list];
  DPTRC(TrcFileDefault, 3, u"%s: add hdl %d [%d] to %s-list (%d) of set%s\n", kWho, e.hdl,
        static_cast<int>(pos), lname, static_cast<int>(l.count), name);
  if (e.list != 0xFF) {
    DPTRC_ERR(TrcFileDefault, u"%s: internal status error (%d)\n", kWho, static_cast<int>(pos));
    return;
  }
  // The new head points forward to the old head, or to nothing when the list was empty.
  e.next = l.head < 0 ? kNone : static_cast<uint16_t>(l.head);
  e.prev = kNone;
  e.list = static_cast<uint8_t>(list);
  if (l.head >= 0) entries[static_cast<size_t>(l.head)].prev = static_cast<uint16_t>(pos);
  l.head = static_cast<int32_t>(pos);
  ++l.count;
}

// Unlinks in constant time. An entry that is not on this list, or a list whose count is 0, is
// traced and left untouched.
void NiSelI::ListRemove(int list, uint32_t pos) {
  static const ORV_UTF16 kWho[] = u"NiSelIListRemove";
  const ORV_UTF16* lname = list == NISEL_LIST_SEL ? u"sel" : list == NISEL_LIST_BUF ? u"buf" : u"???";
  SelEntry& e = At(pos);
  List& l = lists[list];
  DPTRC(TrcFileDefault, 3, u"%s: remove hdl %d [%d] from %s-list (%d) of set%s\n", kWho, e.hdl,
         static_cast<int>(pos), lname, static_cast<int>(l.count), name);
  if (e.list != list || l.count == 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: internal status error (hdl %d;%d)\n", kWho, e.hdl,
              static_cast<int>(pos));
    return;
  }
  // If the iteration stands on the entry, it moves on before the links are cleared, so Next2 never
  // follows a cleared link. Leaving the end of the select list continues at the head of the ready
  // list, just as Next2 does.
  if (next == static_cast<int32_t>(pos)) {
    // The iteration stands here: it moves on first.
    next = e.next == kNone ? -1 : e.next;
    if (next < 0 && phase == 0) {
      phase = 1;
      next = lists[NISEL_LIST_BUF].head;
    }
  }
  // Without a predecessor the entry was the head, so the head moves to its successor, or becomes
  // -1 when there is none.
  if (e.prev != kNone) entries[e.prev].next = e.next;
  else l.head = e.next == kNone ? -1 : e.next;
  if (e.next != kNone) entries[e.next].prev = e.prev;
  e.next = e.prev = kNone;
  e.list = 0xFF;
  --l.count;
}

// Entry points that let the buffered layer keep the ready list of this set.
void NiSelIListInsert(NiSelI* set, int list, uint32_t pos) { set->ListInsert(list, pos); }
void NiSelIListRemove(NiSelI* set, int list, uint32_t pos) { set->ListRemove(list, pos); }

// --- handles in and out -------------------------------------------------------------------

NITAB_ENTRY* NiSelI::Valid(const ORV_UTF16* who, NI_HDL hdl) {
  // Returns the record of a live handle, or sets NIEINVAL and returns null for an unknown or dead
  // handle.
  NITAB_ENTRY* rec = NiIRecord(hdl);
  if (IsLive(rec)) return rec;
  NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: invalid hdl %d", who, hdl);
  DPTRC_WARN(TrcFileDefault, u"%s: invalid hdl %d\n", who, hdl);
  return nullptr;
}

// Maps an SI failure to an NI error: SI_EINVAL means the socket is not a member and becomes
// NIEINVAL; every other code becomes NIEINTERN.
NI_RC NiSelI::SiFailed(const ORV_UTF16* who, const ORV_UTF16* what, NI_HDL hdl, SI_RC si) {
  if (si == SI_EINVAL) {
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: %s failed for hdl %d; handle not member of set", who,
              what, hdl);
    DPTRC_ERR(TrcFileDefault, u"%s: %s failed for hdl %d; handle not member of set\n", who, what,
              hdl);
    return NIEINVAL;
  }
  if (si == SI_EINTERN) {
    NI_ERRSET(NIEINTERN, nullptr, u"%s: %s failed for hdl %d; internal error", who, what, hdl);
    DPTRC_ERR(TrcFileDefault, u"%s: %s failed for hdl %d; internal error\n", who, what, hdl);
    return NIEINTERN;
  }
  NI_ERRSET(NIEINTERN, nullptr, u"%s: %s failed for hdl %d; unknown error %d", who, what, hdl, si);
  DPTRC_ERR(TrcFileDefault, u"%s: %s failed for hdl %d; unknown error %d\n", who, what, hdl, si);
  return NIEINTERN;
}

// For Set, SI_EINVAL is reported as the set being full, and the number shown is the count of
// sockets it holds at that moment.
NI_RC NiSelISetFailed(NiSelI* set, NI_HDL hdl, SI_RC si) {
  static const ORV_UTF16 kWho[] = u"NiSelISet";
  if (si == SI_EINVAL) {
    int cap = static_cast<int>(set->sel.GetCount());
    NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: set failed for hdl %d set%s; maxSockets reached (%d)",
              kWho, hdl, set->name, cap);
    DPTRC_ERR(TrcFileDefault, u"%s: set failed for hdl %d set%s; maxSockets reached (%d)\n", kWho,
              hdl, set->name, cap);
    return NIEINVAL;
  }
  if (si == SI_EINTERN) {
    NI_ERRSET(NIEINTERN, nullptr, u"%s: set failed for hdl %d set%s; internal error", kWho, hdl, set->name);
    DPTRC_ERR(TrcFileDefault, u"%s: set failed for hdl %d set%s; internal error\n", kWho, hdl,
              set->name);
    return NIEINTERN;
  }
  NI_ERRSET(NIEINTERN, nullptr, u"%s: set failed for hdl %d set%s; unknown error %d", kWho, hdl,
            set->name, si);
  DPTRC_ERR(TrcFileDefault, u"%s: set failed for hdl %d set%s; unknown error %d\n", kWho, hdl,
            set->name, si);
  return NIEINTERN;
}

static NI_RC BadFlags(const ORV_UTF16* who, const ORV_UTF16* kind, NI_HDL hdl) {
  NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: invalid flags for %s hdl %d", who, kind, hdl);
  DPTRC_ERR(TrcFileDefault, u"%s: invalid flags for %s hdl %d\n", who, kind, hdl);
  return NIEINVAL;
}

// SI_EINVAL becomes NIEINVAL and every other SI failure becomes NIEINTERN; the four branches
// differ only in the text they set and trace.
NI_RC NiSelI::Init(int32_t maxSockets) {
  static const ORV_UTF16 kWho[] = u"NiSelIInit";
  SI_RC si = sel.Init(static_cast<uint32_t>(maxSockets));
  if (si != SI_OK) {
    NI_RC rc = si == SI_EINVAL ? NIEINVAL : NIEINTERN;
    if (si == SI_EINVAL) {
      NI_ERRSET(rc, NI_TXT_CALLER, u"%s: param maxSockets invalid (%d)", kWho, maxSockets);
      DPTRC_ERR(TrcFileDefault, u"%s: param maxSockets invalid (%d)\n", kWho, maxSockets);
    } else if (si == SI_EINTERN) {
      NI_ERRSET(rc, nullptr, u"%s: internal error", kWho);
      DPTRC_ERR(TrcFileDefault, u"%s: internal error\n", kWho);
    } else if (si == SI_EMEMORY) {
      NI_ERRSET(rc, nullptr, u"%s: memory allocation failed", kWho);
      DPTRC_ERR(TrcFileDefault, u"%s: memory allocation failed\n", kWho);
    } else {
      NI_ERRSET(rc, nullptr, u"%s: unknown error %d", kWho, si);
      DPTRC_ERR(TrcFileDefault, u"%s: unknown error %d\n", kWho, si);
    }
    return rc;
  }
  DPTRC(TrcFileDefault, 3, u"%s: size of set%s is %d\n", kWho, name, static_cast<int>(maxEntries));
  return 0;
}

NI_RC NiSelI::Set(NI_HDL hdl, uint8_t flags, void* data, bool replace) {
  static const ORV_UTF16 kWho[] = u"NiSelISet";
  NITAB_ENTRY* rec = Valid(kWho, hdl);
  if (!rec) return NIEINVAL;
  // The guard resets setHandle to -1 on every return path, so AddMsg tags with this handle only
  // the positions added during this call.
  struct Reset {
    int32_t& h;
    ~Reset() { h = -1; }
  } reset{setHandle};
  setHandle = hdl;
  // A listening handle accepts only 0 or NI_SEL_CONN, and connection interest is set as read plus
  // priority on each of its sockets. Sockets marked NI_INVALID_SOCK are skipped, and the first SI
  // failure returns at once.
  if (IsListen(rec)) {
    if (flags != 0 && flags != NI_SEL_CONN) return BadFlags(kWho, u"listen", hdl);
    uint8_t ev = flags ? SISEL_READ | SISEL_PRIO : 0;
    for (SI_SOCK* s : {&rec->lis.mIPSocket, &rec->lis.mUDSocket}) {
      if (s->socketNo == NI_INVALID_SOCK) continue;
      SI_RC si = sel.Set(s, ev, data, replace);
      if (si != SI_OK) return NiSelISetFailed(this, hdl, si);
    }
    return 0;
  }
  // A buffered handle takes three flag bits (values below 8) and hands them to the buffered layer,
  // which decides what reaches the SI set.
  if (IsBuffered(rec)) {
    if (flags >= 8) return BadFlags(kWho, u"none listen", hdl);
    return NiBufISelSet(rec, this, flags, data, replace);
  }
  // A plain handle takes only the two low bits, which go to the SI set as they are; read interest
  // also asks for priority data. Example: flags 3 give 3 | SISEL_PRIO, and flags 2 give 2.
  if (flags > 3) return BadFlags(kWho, u"none listen", hdl);
  uint8_t ev = static_cast<uint8_t>(flags | ((flags & NI_SEL_READ) ? SISEL_PRIO : 0));
  SI_RC si = sel.Set(&rec->con.mSocket, ev, data, replace);
  return si == SI_OK ? 0 : NiSelISetFailed(this, hdl, si);
}

// Mirrors Set with the same flag rules per handle kind, but failures are mapped through SiFailed.
NI_RC NiSelI::Clear(NI_HDL hdl, uint8_t flags) {
  static const ORV_UTF16 kWho[] = u"NiSelIClear";
  NITAB_ENTRY* rec = Valid(kWho, hdl);
  if (!rec) return NIEINVAL;
  if (IsListen(rec)) {
    if (flags != 0 && flags != NI_SEL_CONN) return BadFlags(kWho, u"listen", hdl);
    uint8_t ev = flags ? SISEL_READ | SISEL_PRIO : 0;
    for (SI_SOCK* s : {&rec->lis.mIPSocket, &rec->lis.mUDSocket}) {
      if (s->socketNo == NI_INVALID_SOCK) continue;
      SI_RC si = sel.Clear(s, ev);
      if (si != SI_OK) return SiFailed(kWho, u"clear", hdl, si);
    }
    return 0;
  }
  if (IsBuffered(rec)) {
    if (flags >= 8) return BadFlags(kWho, u"none listen", hdl);
    return NiBufISelClear(rec, this, flags);
  }
  if (flags > 3) return BadFlags(kWho, u"none listen", hdl);
  uint8_t ev = static_cast<uint8_t>(flags | ((flags & NI_SEL_READ) ? SISEL_PRIO : 0));
  SI_RC si = sel.Clear(&rec->con.mSocket, ev);
  return si == SI_OK ? 0 : SiFailed(kWho, u"clear", hdl, si);
}

// The buffered layer lets go first, so the ready-list entry is gone before the SI set frees the
// position and RemoveMsg runs; end is passed on to the SI set unchanged.
NI_RC NiSelI::Remove(NI_HDL hdl, bool end) {
  static const ORV_UTF16 kWho[] = u"NiSelIRemove";
  NITAB_ENTRY* rec = Valid(kWho, hdl);
  if (!rec) return NIEINVAL;
  if (IsBuffered(rec)) {
    NI_RC rc = NiBufISelRemove(rec, this);
    if (rc != 0) return rc;
  }
  if (IsListen(rec)) {
    for (SI_SOCK* s : {&rec->lis.mIPSocket, &rec->lis.mUDSocket}) {
      if (s->socketNo == NI_INVALID_SOCK) continue;
      SI_RC si = sel.Remove(s, end);
      if (si != SI_OK) return SiFailed(kWho, u"remove", hdl, si);
    }
  } else {
    SI_RC si = sel.Remove(&rec->con.mSocket, end);
    if (si != SI_OK) return SiFailed(kWho, u"remove", hdl, si);
  }
  DPTRC(TrcFileDefault, 3, u"%s: removed hdl %d\n", kWho, hdl);
  return 0;
}

// Clears the interest of each live buffered member through the buffered layer (bits 3), stopping
// at the first failure, and then clears the whole SI set. The members themselves stay in the set.
NI_RC NiSelI::ClearSet() {
  static const ORV_UTF16 kWho[] = u"NiSelIClearSet";
  for (const SelEntry& e : entries) {
    NITAB_ENTRY* rec = e.hdl >= 0 ? NiIRecord(e.hdl) : nullptr;
    if (!IsLive(rec) || !IsBuffered(rec)) continue;
    NI_RC rc = NiBufISelClear(rec, this, 3);
    if (rc != 0) return rc;
  }
  SI_RC si = sel.ClearSet();
  if (si != SI_OK) {
    NI_ERRSET(NIEINTERN, nullptr, u"%s: ; unknown error %d", kWho, si);
    return NIEINTERN;
  }
  return 0;
}

// Hands each live buffered member to the buffered layer first, stopping at the first failure, and
// then empties the SI set of all sockets.
NI_RC NiSelI::RemoveAll() {
  static const ORV_UTF16 kWho[] = u"NiSelIRemoveAll";
  for (size_t pos = 0; pos < entries.size(); ++pos) {
    NITAB_ENTRY* rec = entries[pos].hdl >= 0 ? NiIRecord(entries[pos].hdl) : nullptr;
    if (!IsLive(rec) || !IsBuffered(rec)) continue;
    NI_RC rc = NiBufISelRemove(rec, this);
    if (rc != 0) return rc;
  }
  SI_RC si = sel.RemoveAll();
  if (si != SI_OK) {
    if (si == SI_EINTERN) NI_ERRSET(NIEINTERN, nullptr, u"%s: removeAll failed; internal error", kWho);
    else NI_ERRSET(NIEINTERN, nullptr, u"%s: removeAll failed; unknown error %d", kWho, si);
    return NIEINTERN;
  }
  return 0;
}

// --- the wait and the iteration ---------------------------------------------------------------

// A wait whose events NI took itself (a keep-alive answered, queued bytes
// written) has nothing to report: it waits again for the time left, and
// once that is gone reports nothing, as a wait that saw no event. So the
// caller gets its turn at its time-out however many such events come (a
// peer that sends nothing but keep-alives), and a wait of time-out 0 asks
// the system once.
NI_RC NiSelI::Select(int32_t timeoutMs, uint32_t* count) {
  // end is an absolute deadline on the monotonic clock; a negative timeout means no deadline, and
  // then waits that need a recall repeat without limit.
  int64_t end = timeoutMs >= 0 ? OsMonotonicMs() + timeoutMs : -1;
  for (;;) {
    bool recall = false;
    NI_RC rc = SelectInt(timeoutMs, count, &recall);
    if (!recall) return rc;
    // With no deadline the next wait uses the same negative timeout again.
    if (end < 0) continue;
    // Example: timeout 500 and a recall 120 ms in give 380 ms for the next wait; once left reaches
    // 0, Select reports an empty wait.
    int64_t left = end - OsMonotonicMs();
    if (left <= 0) {
      *count = 0;
      return 0;
    }
    timeoutMs = static_cast<int32_t>(left);
  }
}

// Builds a probe from the socket number held at the position and asks the SI set for its interest.
// It is true only when the number is not negative, the query succeeds, and read or priority
// interest is set.
bool NiSelI::WantsRead(uint32_t pos) {
  SI_SOCK probe = {sel.impl->GetSocket(pos), 0, 0, 0};
  uint8_t st = 0;
  return probe.socketNo >= 0 && sel.impl->GetMode(&probe, &st) == SI_OK && (st & (SISEL_READ | SISEL_PRIO));
}

// Members whose next read takes bytes NI received earlier, which the socket
// no longer shows: a buffered handle takes its message now (its place in the
// ready list follows), a plain one waiting for reads is noted in `plain`.
void NiSelI::TakeAhead(std::vector<uint32_t>* plain) {
  // Only live, non-listening handles that hold bytes received earlier are considered.
  for (uint32_t pos = 0; pos < entries.size(); ++pos) {
    NI_HDL hdl = entries[pos].hdl;
    NITAB_ENTRY* rec = hdl >= 0 ? NiIRecord(hdl) : nullptr;
    if (!IsLive(rec) || IsListen(rec) || !NiIInAhead(rec)) continue;
    if (IsBuffered(rec))
      NiBufISelProcess(rec, 1, 0);
    else if (WantsRead(pos))
      plain->push_back(pos);
  }
}

// One wait of Select: empties the selected list, waits up to timeoutMs (not
// at all when a buffered member is ready or a member has bytes received
// earlier) and sorts what the system reports: a socket closed behind the
// set's back leaves the set, a buffered handle's events go to the buffered
// layer, every other reported member goes on the selected list, and so does
// each plain member that waits to read bytes received earlier. *count: the
// selected and buffered members, ready for the iteration. When the system
// reported sockets but none of them is delivered, *count is 0 and *recall
// true (Select waits again). 0, or NIEINTERN when the wait fails.
NI_RC NiSelI::SelectInt(int32_t timeoutMs, uint32_t* count, bool* recall) {
  static const ORV_UTF16 kWho[] = u"NiSelISelectInt";
  *recall = false;
  List& sl = lists[NISEL_LIST_SEL];
  while (sl.head >= 0) ListRemove(NISEL_LIST_SEL, static_cast<uint32_t>(sl.head));
  next = -1;
  phase = 0;
  std::vector<uint32_t> aheadPlain;
  // The entries are walked only when some handle holds bytes received earlier.
  if (NiIInAheadCount() > 0) TakeAhead(&aheadPlain);
  // Members that are already deliverable must not wait, so the system is only polled for whatever
  // else is ready.
  if (lists[NISEL_LIST_BUF].count || !aheadPlain.empty()) {
    DPTRC(TrcFileDefault, 2, u"%s: handles ready; reset timeout\n", kWho);
    timeoutMs = 0;
  }
  ni::WaitWatch watch;
  watch.Start(timeoutMs);
  uint32_t ready = 0;
  SI_RC si = sel.Select(timeoutMs, &ready);
  watch.Check();
  if (si != SI_OK) {
    if (si == SI_EINTERN) {
      NI_ERRSET(NIEINTERN, nullptr, u"%s: select failed; internal error", kWho);
      DPTRC_ERR(TrcFileDefault, u"%s: select failed; internal error\n", kWho);
    } else {
      NI_ERRSET(NIEINTERN, nullptr, u"%s: select failed; unknown error %d", kWho, si);
      DPTRC_ERR(TrcFileDefault, u"%s: select failed; unknown error %d\n", kWho, si);
    }
    return NIEINTERN;
  }
  // Drains the reports of the wait. selHandle is reset before each sel.Next, which reports the
  // position of the returned socket through SetSelHandle, and a null socket ends the loop.
  for (;;) {
    uint8_t r = 0, p = 0, w = 0;
    SI_SOCK* sock = nullptr;
    selHandle = -1;
    SI_RC nrc = sel.Next(&r, &p, &w, &sock, nullptr);
    if (!sock) break;
    uint32_t pos = static_cast<uint32_t>(selHandle);
    // A position whose owner is -1 is still handled below and placed on the select list, where
    // Next skips it.
    NI_HDL hdl = At(pos).hdl;
    // The member's name for a trace line, built only when one is written.
    ORV_UTF16 text[40];
    auto name = [&] {
      if (hdl >= 0) sprintfU16(text, u"hdl %d / sock %d", hdl, sock->socketNo);
      else sprintfU16(text, u"sock %d", sock->socketNo);
      return text;
    };
    if (nrc == SI_EINVAL_SOCK) {
      // Closed behind the set's back: out of the set, never delivered.
      DPTRC(TrcFileDefault, 1, u"%s: remove closed %s\n", kWho, name());
      if (NITAB_ENTRY* rec = hdl >= 0 ? NiIRecord(hdl) : nullptr; IsLive(rec) && IsBuffered(rec))
        NiBufISelRemove(rec, this);
      // By the number the set holds: a handle closed meanwhile has none left.
      SI_SOCK held = {sel.impl->GetSocket(pos), 0, 0, 0};
      sel.Remove(&held, false);
      continue;
    }
    // Any other non-OK result from Next counts as an error on the socket.
    bool error = nrc != SI_OK;
    if (error) DPTRC(TrcFileDefault, 2, u"%s: error detected on %s\n", kWho, name());
    NITAB_ENTRY* rec = hdl >= 0 ? NiIRecord(hdl) : nullptr;
    // A position without a live handle still goes on the select list; Next2 reports it and Next
    // passes over it.
    if (!IsLive(rec)) {
      ListInsert(NISEL_LIST_SEL, pos);
      continue;
    }
    // Read or priority events are told to the NI layer for every non-listening handle before it is
    // sorted further.
    if ((r || p) && !IsListen(rec)) NiIInReadable(rec);
    if (IsBuffered(rec)) {
      if (sock != &rec->con.mSocket)
        DPTRC_ERR(TrcFileDefault, u"%s: internal status error (hdl %d / sock %d !e [sock %d])\n",
                  kWho, hdl, sock->socketNo, rec->con.mSocket.socketNo);
      // On an error the buffered layer processes everything it holds; otherwise it gets the read
      // (read or priority) and write events, and it is the one that may put the handle on the
      // ready list.
      if (error) NiBufISelProcessAll(rec);
      else NiBufISelProcess(rec, r || p, w);
      continue;
    }
    if (IsListen(rec)) {
      if (sock != &rec->lis.mIPSocket && sock != &rec->lis.mUDSocket)
        DPTRC_ERR(TrcFileDefault,
                  u"%s: internal status error (hdl %d / sock %d !e [sock %d, sock %d])\n", kWho,
                  hdl, sock->socketNo, rec->lis.mIPSocket.socketNo, rec->lis.mUDSocket.socketNo);
    } else if (sock != &rec->con.mSocket) {
      DPTRC_ERR(TrcFileDefault, u"%s: internal status error (hdl %d / sock %d !e [sock %d])\n",
                kWho, hdl, sock->socketNo, rec->con.mSocket.socketNo);
    }
    ListInsert(NISEL_LIST_SEL, pos);
  }
  // Plain members waiting to read bytes received earlier are delivered even though the system did
  // not report them; any already added from the wait are not inserted twice.
  for (uint32_t pos : aheadPlain)
    if (At(pos).list != NISEL_LIST_SEL) ListInsert(NISEL_LIST_SEL, pos);
  uint32_t total = sl.count + lists[NISEL_LIST_BUF].count;
  // The system saw events, but NI took all of them itself, so Select should wait again rather than
  // report a time-out early.
  if (total == 0 && ready > 0) {
    *count = 0;
    *recall = true;
    return 0;
  }
  *count = total;
  // The iteration is started here, so the caller can call Next right after Select.
  StartLoop();
  // A wait that ends with nothing ready (an idle server's every slice) is
  // traced one level lower: at level 2 it drowned the lines that tell.
  DPTRC(TrcFileDefault, total == 0 ? 3 : 2, u"%s: %d handles selected (%d buffered)\n", kWho,
        static_cast<int>(total), static_cast<int>(lists[NISEL_LIST_BUF].count));
  return 0;
}

// The iteration visits the select list first and then the ready list; calling this again restarts
// it from the start of the select list.
NI_RC NiSelI::StartLoop() {
  phase = 0;
  next = lists[NISEL_LIST_SEL].head;
  if (next < 0) {
    phase = 1;
    next = lists[NISEL_LIST_BUF].head;
  }
  return 0;
}

// Returns the next entry that has at least one requested event and skips the others; r, p, w and c
// may be null, but sockOut and hdl are always written. At the end it returns 0 with a null socket
// and handle -1.
NI_RC NiSelI::Next2(uint8_t* r, uint8_t* p, uint8_t* w, uint8_t* c, SI_SOCK** sockOut, NI_HDL* hdl,
                    void** data) {
  static const ORV_UTF16 kWho[] = u"NiSelINext2";
  for (;;) {
    if (r) *r = 0;
    if (p) *p = 0;
    if (w) *w = 0;
    if (c) *c = 0;
    if (next < 0) {
      *sockOut = nullptr;
      *hdl = -1;
      return 0;
    }
    uint32_t pos = static_cast<uint32_t>(next);
    SelEntry& e = At(pos);
    *hdl = e.hdl;
    // GetStatEx yields the status, the SI socket record and the user data stored for the position.
    SI_SOCK probe = {sel.impl->GetSocket(pos), 0, 0, 0};
    uint8_t st = 0;
    SI_SOCK* rec = nullptr;
    if (sel.impl->GetStatEx(&probe, &st, &rec, data) != 0) {
      NI_ERRSET(NIEINTERN, nullptr, u"%s: next failed; internal error", kWho);
      // The trace shows SI_EINVAL as the SI code in place of the value GetStatEx returned, and it
      // dumps the whole set when tracing is on.
      DPTRC_ERR(TrcFileDefault, u"%s: getStatEx failed (sirc=%d) for pos=%d; hdl %d; sock %d\n",
                kWho, SI_EINVAL, static_cast<int>(pos), e.hdl, probe.socketNo);
      if (TrcLevel >= 1) Dump(CTrcHandleFile(TrcFileDefault));
      return NIEINTERN;
    }
    *sockOut = rec;
    NITAB_ENTRY* hrec = e.hdl >= 0 ? NiIRecord(e.hdl) : nullptr;
    // For a listening handle, read or priority on its socket means a connection is waiting.
    if (IsLive(hrec) && IsListen(hrec)) {
      st = (st & (SISEL_READ | SISEL_PRIO)) ? NI_SEL_CONN : 0;
    } else if (IsLive(hrec) && IsBuffered(hrec)) {
      NI_RC rc = NiBufISelGetStat(hrec, this, &st);
      if (rc != 0) return rc;
    } else if (st & SISEL_ERRHUP) {
      sel.impl->GetMode(&probe, &st);
    } else if (IsLive(hrec) && NiIInAhead(hrec) && WantsRead(pos)) {
      st |= SISEL_READ;  // bytes received earlier wait for the reader
    }
    bool interest = false;
    // Only events whose output was requested count; a status bit with no requested output leaves
    // interest false, and the entry is skipped.
    auto report = [&](uint8_t* out, uint8_t bit) {
      if (out && (st & bit)) {
        *out = 1;
        interest = true;
      }
    };
    report(r, SISEL_READ);
    report(p, SISEL_PRIO);
    report(w, SISEL_WRITE);
    report(c, NI_SEL_CONN);
    // On to the successor; from the end of the select list into the ready list.
    next = e.next == kNone ? -1 : e.next;
    if (next < 0 && phase == 0) {
      phase = 1;
      next = lists[NISEL_LIST_BUF].head;
    }
    if (interest) return 0;
    DPTRC(TrcFileDefault, 3, u"%s: not interested in event on hdl %d\n", kWho, e.hdl);
  }
}

// Repeats Next2 while it returns a socket without an owner handle, so only real handles come out.
// Read and priority are merged into *r, and the loop also stops at the end (null socket) or on an
// error.
NI_RC NiSelI::Next(uint8_t* r, uint8_t* w, uint8_t* c, NI_HDL* hdl, void** data) {
  uint8_t prio = 0, rd = 0;
  SI_SOCK* sock = nullptr;
  NI_RC rc;
  do rc = Next2(&rd, &prio, w, c, &sock, hdl, data);
  while (rc == 0 && *hdl == -1 && sock);
  if (r) *r = rd | prio;
  return rc;
}

// --- queries and dump ----------------------------------------------------------------------

// The interest (stat false) or the status of a handle at the NI level: a
// listening handle's sockets report connections, a plain handle's priority
// data count as readable; a buffered handle answers for itself.
NI_RC NiSelI::Query(NI_HDL hdl, bool stat, uint8_t* out) {
  // A listening handle is queried on its IP socket when that socket is a member, and otherwise on
  // its UD socket.
  const ORV_UTF16* who = stat ? u"NiSelIGetStat" : u"NiSelIGetMode";
  NITAB_ENTRY* rec = Valid(who, hdl);
  if (!rec) return NIEINVAL;
  if (IsBuffered(rec)) return stat ? NiBufISelGetStat(rec, this, out) : NiBufISelGetMode(rec, this, out);
  SI_SOCK* s = IsListen(rec) ? (sel.IsMember(&rec->lis.mIPSocket) ? &rec->lis.mIPSocket : &rec->lis.mUDSocket)
                             : &rec->con.mSocket;
  uint8_t m = 0;
  SI_RC si = stat ? sel.GetStat(s, &m) : sel.GetMode(s, &m);
  if (si != SI_OK) return SiFailed(who, stat ? u"getStat" : u"getMode", hdl, si);
  // For a plain handle, the read and write bits pass through and priority is folded into read; for
  // a listening handle, read or priority becomes NI_SEL_CONN.
  if (IsListen(rec)) *out = (m & (SISEL_READ | SISEL_PRIO)) ? NI_SEL_CONN : 0;
  else *out = static_cast<uint8_t>((m & 3) | ((m & SISEL_PRIO) ? NI_SEL_READ : 0));
  return 0;
}

// The flags are ignored; membership of a listening handle needs only one of its two sockets.
bool NiSelI::IsMember(NI_HDL hdl, uint8_t) {
  NITAB_ENTRY* rec = NiIRecord(hdl);
  if (!IsLive(rec)) return false;
  if (IsListen(rec)) return sel.IsMember(&rec->lis.mIPSocket) || sel.IsMember(&rec->lis.mUDSocket);
  // For a buffered handle, membership is decided by the buffered layer, not by the SI set.
  if (IsBuffered(rec)) return NiBufIHdlMatch(rec->bufExt, this);
  return sel.IsMember(&rec->con.mSocket);
}

// For a listening handle, the IP socket is tried first, then the UD socket when that fails or
// holds null; any non-null data counts as success, whatever the last SI code was.
NI_RC NiSelI::GetData(NI_HDL hdl, void** data) {
  static const ORV_UTF16 kWho[] = u"NiSelIGetData";
  NITAB_ENTRY* rec = Valid(kWho, hdl);
  if (!rec) return NIEINVAL;
  SI_RC si;
  if (IsListen(rec)) {
    void* d = nullptr;
    si = sel.GetData(&rec->lis.mIPSocket, &d);
    if (si != SI_OK || !d) si = sel.GetData(&rec->lis.mUDSocket, &d);
    if (d) si = SI_OK;
    *data = d;
  } else {
    si = sel.GetData(&rec->con.mSocket, data);
  }
  return si == SI_OK ? 0 : SiFailed(kWho, u"getData", hdl, si);
}

// For a listening handle, success needs at least one valid socket to accept the data, and one that
// fails does not stop the others.
NI_RC NiSelI::SetData(NI_HDL hdl, void* data) {
  static const ORV_UTF16 kWho[] = u"NiSelISetData";
  NITAB_ENTRY* rec = Valid(kWho, hdl);
  if (!rec) return NIEINVAL;
  SI_RC si = SI_EINVAL;
  if (IsListen(rec)) {
    for (SI_SOCK* s : {&rec->lis.mIPSocket, &rec->lis.mUDSocket})
      if (s->socketNo != NI_INVALID_SOCK && sel.SetData(s, data) == SI_OK) si = SI_OK;
  } else {
    si = sel.SetData(&rec->con.mSocket, data);
  }
  return si == SI_OK ? 0 : SiFailed(kWho, u"setData", hdl, si);
}

// A negative position prints the column header only. A live handle gets a one-letter type, plus
// the buffered tag for the connection-oriented types that carry a buffered extension.
void NiSelI::DumpEntry(FILE* f, int32_t pos) {
  if (pos < 0) {
    fprintfU16(f, u" | handle  prv nxt | t");
    return;
  }
  const SelEntry& e = At(static_cast<uint32_t>(pos));
  fprintfU16(f, u" | hdl %-3d %3d %3d |", e.hdl, e.prev == kNone ? -1 : e.prev,
             e.next == kNone ? -1 : e.next);
  NITAB_ENTRY* rec = e.hdl >= 0 ? NiIRecord(e.hdl) : nullptr;
  if (!IsLive(rec)) {
    fprintfU16(f, u" -");
    return;
  }
  switch (rec->mType) {
    case NI_LISTEN: fprintfU16(f, u" L"); break;
    case NI_CONN_WAIT: fprintfU16(f, u" W"); break;
    case NI_CONNECTED:
    case NI_ACCEPTED: fprintfU16(f, u" C"); break;
    case NI_DG_CONNECTED:
    case NI_DG_UNCONNECTED: fprintfU16(f, u" D"); break;
    default: fprintfU16(f, u" E");
  }
  if (rec->bufExt && (rec->mType == NI_CONN_WAIT || rec->mType == NI_CONNECTED || rec->mType == NI_ACCEPTED))
    NiBufISelDumpTag(f);
}

// Prints the set's own state, with the iteration phase shown as s (select list) or b (ready list),
// and then the SI set's dump.
void NiSelI::Dump(FILE* f) {
  if (!f) return;
  fprintfU16(f, u"NISEL set %p (%s)\n", static_cast<void*>(this), name);
  fprintfU16(f, u"select list   : %d (%d)\nready list    : %d (%d)\nnext          : %d (%c)\n"
                u"set handle    : %d (-1)\nsel handle    : %d\nmax entries   : %d\n",
             lists[0].head, static_cast<int>(lists[0].count), lists[1].head,
             static_cast<int>(lists[1].count), next, phase ? u'b' : u's', setHandle, selHandle,
             static_cast<int>(maxEntries));
  sel.Dump(f);
}

// --- public functions ---------------------------------------------------------------------------

static NI_RC BadSetParam(const ORV_UTF16* who, const ORV_UTF16* cond) {
  // Every NiSel entry point reports a bad parameter this way, setting NIEINVAL and returning it.
  NI_ERRSET(NIEINVAL, NI_TXT_CALLER, u"%s: parameter invalid (%s)", who, cond);
  return NIEINVAL;
}

// Checks the parameters and leaves *ppSet null until the set exists and Init succeeded; when Init
// fails, the half-made set is deleted and Init's code is returned.
NI_RC NiSelNewSetImpl(NI_SELSET** ppSet, int32_t maxSockets, const SISEL_IMPL* pImpl) {
  static const ORV_UTF16 kWho[] = u"NiSelNewSet2";
  if (!ppSet) return BadSetParam(kWho, u"pNewSelSet == NULL");
  if (maxSockets < 0) return BadSetParam(kWho, u"maxSockets < 0");
  // A null pImpl is accepted; otherwise only these three implementations pass.
  if (pImpl && *pImpl != SISEL_IMPL::POLL && *pImpl != SISEL_IMPL::SELECT && *pImpl != SISEL_IMPL::F_CONN)
    return BadSetParam(kWho, u"pImpl != NULL && *pImpl != SISEL_IMPL::POLL && *pImpl != "
                             u"SISEL_IMPL::SELECT && *pImpl != SISEL_IMPL::F_CONN");
  *ppSet = nullptr;
  NiSelI* set = NiSelICreateSet(pImpl);
  if (!set) return NIEINTERN;
  NI_RC rc = set->Init(maxSockets);
  if (rc != 0) {
    delete set;
    return rc;
  }
  *ppSet = set;
  return 0;
}

NI_RC NiSelNewSet2(NI_SELSET** ppSet, int32_t maxSockets) {
  return NiSelNewSetImpl(ppSet, maxSockets, nullptr);
}

NI_RC NiSelNewSet(NI_SELSET** ppSet) { return NiSelNewSetImpl(ppSet, NI_DEFAULT_HDLS, nullptr); }

// *ppSet may itself be null, since deleting null does nothing; afterwards the caller's pointer is
// always null.
NI_RC NiSelDestroySet(NI_SELSET** ppSet) {
  if (!ppSet) return BadSetParam(u"NiSelDestroySet", u"pSelSet == NULL");
  delete *ppSet;
  *ppSet = nullptr;
  return 0;
}

// A missing set returns NIEINVAL as an int; otherwise the result is 1 or 0 from the SI set's
// RingWait.
int NiSelRingWait(NI_SELSET* pSet, int on) {
  NiSelI* set = pSet ? NiSelIOf(pSet) : nullptr;
  if (!set) return BadSetParam(u"NiSelRingWait", u"pSet == NULL");
  return set->sel.RingWait(on != 0) ? 1 : 0;
}

NI_RC NiSelRingRestLimit(NI_SELSET* pSet, int32_t ms) {
  NiSelI* set = pSet ? NiSelIOf(pSet) : nullptr;
  if (!set) return BadSetParam(u"NiSelRingRestLimit", u"pSet == NULL");
  if (ms < 0) return BadSetParam(u"NiSelRingRestLimit", u"ms < 0");
  set->sel.RingRestLimit(ms);
  return 0;
}

NI_RC NiSelSet(NI_SELSET* pSet, NI_HDL hdl, uint8_t flags, void* data) {
  if (!pSet) return BadSetParam(u"NiSelSet", u"pSet == NULL");
  return pSet->Set(hdl, flags, data, false);
}

NI_RC NiSelClear(NI_SELSET* pSet, NI_HDL hdl, uint8_t flags) {
  if (!pSet) return BadSetParam(u"NiSelClear", u"pSet == NULL");
  NITAB_ENTRY* rec = NiIRecord(hdl);
  // Flags are masked to the bits the handle's kind accepts: NI_SEL_CONN for a listening handle, 7
  // for a buffered one and 3 for a plain one. A handle that is not a member returns 0, and one
  // left with no interest after the clear is removed from the set.
  if (IsLive(rec)) flags &= IsListen(rec) ? NI_SEL_CONN : rec->bufExt ? 7 : 3;
  if (!pSet->IsMember(hdl, flags)) return 0;
  NI_RC rc = pSet->Clear(hdl, flags);
  if (rc != 0) return rc;
  uint8_t mode = 0;
  if (pSet->GetMode(hdl, &mode) == 0 && mode == 0) return pSet->Remove(hdl, true);
  return 0;
}

NI_RC NiSelClearSet(NI_SELSET* pSet) {
  if (!pSet) return BadSetParam(u"NiSelClearSet", u"pSet == NULL");
  // This removes every member, rather than only clearing interests as ClearSet does.
  return pSet->RemoveAll();
}

NI_RC NiSelSelect(NI_SELSET* pSet, int32_t timeoutMs) {
  if (!pSet) return BadSetParam(u"NiSelSelect", u"pSet == NULL");
  uint32_t count = 0;
  NI_RC rc = pSet->Select(timeoutMs, &count);
  if (rc != 0) return rc;
  // An empty wait, including one whose time ran out during recalls, is reported as NIETIMEOUT.
  return count == 0 ? NIETIMEOUT : 0;
}

NI_RC NiSelStartLoop(NI_SELSET* pSet) {
  if (!pSet) return BadSetParam(u"NiSelStartLoop", u"pSet == NULL");
  return pSet->StartLoop();
}

NI_HDL NiSelNext(NI_SELSET* pSet, uint8_t* pRead, uint8_t* pWrite, uint8_t* pConn, void** pUserData) {
  if (!pSet) {
    BadSetParam(u"NiSelNext", u"pSet == NULL");
    return -1;
  }
  NI_HDL hdl = -1;
  // Returns -1 both at the end of the iteration and on failure; only the error set by Next2 tells
  // the two apart.
  return pSet->Next(pRead, pWrite, pConn, &hdl, pUserData) == 0 ? hdl : -1;
}

// The verification of the lock table (OPCODE_VERIFY) and the two listings of
// its chains. The verification walks the three free lists and every slot of
// the three tables and writes one "VER:" trace line (level 1) per broken link,
// wrong use count or record that points at the wrong place; it reads only.
//
// Every slot number read from the table is checked against its table's size
// before the record it names is read: a link that points outside its table
// reads as -1, so the line that compares it is written and nothing is read
// beyond the segment.
//
// The verification's steps, in the order EnqVerify runs them:
//   1. the argument table's free list;
//   2. every slot of the argument table;
//   3. the owner table's free list;
//   4. every slot of the owner table;
//   5. the entry table's free list;
//   6. every slot of the entry table.
#include <atomic>
#include <cstdio>

#include "admin/enqadmops.h"
#include "admin/statistics.h"
#include "diag/trace.h"
#include "enqdef/enqdef.h"
#include "locktab/locktab.h"
#include "text/u16.h"

namespace {

int32_t i32(uint32_t v) { return int32_t(v); }

// A field of the record in slot s of a table of max slots; -1 when s is
// outside the table.
int32_t argField(uint32_t s, uint32_t EnqArgRec::*f) {
  return s < EnqAdm->MaxArgs ? i32(EnqArgAt(s)->*f) : -1;
}
int32_t userField(uint32_t s, uint32_t EnqUserRec::*f) {
  return s < EnqAdm->MaxUsers ? i32(EnqUserAt(s)->*f) : -1;
}
int32_t entryField(uint32_t s, uint32_t EnqEntry::*f) {
  return s < EnqAdm->MaxEntries ? i32(EnqEntryAt(s)->*f) : -1;
}

// One table's free list: its head, size, record access and the names of its lines.
struct FreeListCheck {
  const ORV_UTF16* table;  // "ArgTable", "UserTable"
  uint32_t head, max;
  int32_t (*field)(uint32_t s, int which);  // which: 0 NextFree, 1 NextUsed, 2 PrevUsed, 3 Head
};

int32_t argFreeField(uint32_t s, int which) {
  static constexpr uint32_t EnqArgRec::*f[] = {&EnqArgRec::NextFree, &EnqArgRec::NextUsed, &EnqArgRec::PrevUsed,
                                               &EnqArgRec::Head};
  return argField(s, f[which]);
}
int32_t userFreeField(uint32_t s, int which) {
  static constexpr uint32_t EnqUserRec::*f[] = {&EnqUserRec::NextFree, &EnqUserRec::NextUsed,
                                                &EnqUserRec::PrevUsed, &EnqUserRec::Head};
  return userField(s, f[which]);
}

// Steps 1 and 3 (the list at the top): the free list of the argument or owner table.
void verifyRecordFreeList(const FreeListCheck& c) {
  if (c.head == 0) {
    DPTRC(TrcFileEnq, 1, cU("VER: %s[0].NextFree: %4d == 0\n"), c.table, 0);
    return;
  }
  uint32_t n = 0;
  for (uint32_t s = c.head; s != 0; s = uint32_t(c.field(s, 0))) {
    if (++n > c.max) {
      DPTRC(TrcFileEnq, 1, cU("VER: %s chain cycle\n"), c.table);
      return;
    }
    if (s >= c.max) {
      DPTRC(TrcFileEnq, 1, cU("VER: %s[%4d].NextFree: out of range\n"), c.table, i32(s));
      return;
    }
    static const ORV_UTF16* const names[] = {nullptr, cU("NextUsed"), cU("PrevUsed"), cU("Head")};
    for (int w = 1; w <= 3; w++)
      if (c.field(s, w) != 0) DPTRC(TrcFileEnq, 1, cU("VER: %s[%4d].%s: %4d != 0\n"), c.table, i32(s), names[w], c.field(s, w));
  }
}

// The used-list links of an argument or owner record.
template <typename Rec>
void verifyUsedLinks(const ORV_UTF16* table, uint32_t s, const Rec* r, int32_t (*field)(uint32_t, uint32_t Rec::*)) {
  if (r->PrevUsed != 0 && field(r->PrevUsed, &Rec::NextUsed) != i32(s))
    DPTRC(TrcFileEnq, 1, cU("VER: %s[%4d].PrevUsed: %4d, %4d\n"), table, i32(s), i32(r->PrevUsed), field(r->PrevUsed, &Rec::NextUsed));
  if (r->NextUsed != 0 && field(r->NextUsed, &Rec::PrevUsed) != i32(s))
    DPTRC(TrcFileEnq, 1, cU("VER: %s[%4d].NextUsed: %4d, %4d\n"), table, i32(s), i32(r->NextUsed), field(r->NextUsed, &Rec::PrevUsed));
}

template <typename Rec>
void verifyFreeRecord(const ORV_UTF16* table, uint32_t s, const Rec* r) {
  if (r->NextUsed != 0 || r->PrevUsed != 0)
    DPTRC(TrcFileEnq, 1, cU("VER: free %s[%4d].Head:%4d NextUsed:%4d PrevUsed:%4d\n"), table, i32(s), i32(r->Head), i32(r->NextUsed),
        i32(r->PrevUsed));
}

// Step 2 (the list at the top): every slot of the argument table; a used one is the head of its
// entry's argument chain.
void verifyArgSlots() {
  for (uint32_t s = 1; s < EnqAdm->MaxArgs; s++) {
    const EnqArgRec* r = EnqArgAt(s);
    if (r->Head == 0) {
      verifyFreeRecord(cU("ArgTable"), s, r);
      continue;
    }
    int32_t owner = entryField(r->Head, &EnqEntry::ArgIdx);
    if (owner != i32(s)) DPTRC(TrcFileEnq, 1, cU("VER: ArgTable[%4d].Head: %4d, %4d\n"), i32(s), i32(r->Head), owner);
    verifyUsedLinks(cU("ArgTable"), s, r, argField);
  }
}

// Step 4 (the list at the top): every slot of the owner table; a used one heads exactly one of its
// entry's two owner chains.
void verifyUserSlots() {
  for (uint32_t s = 1; s < EnqAdm->MaxUsers; s++) {
    const EnqUserRec* r = EnqUserAt(s);
    if (r->Head == 0) {
      verifyFreeRecord(cU("UserTable"), s, r);
      continue;
    }
    int32_t userIdx = entryField(r->Head, &EnqEntry::UserIdx), usvbIdx = entryField(r->Head, &EnqEntry::UsVBIdx);
    bool owner = entryField(r->Head, &EnqEntry::Use) != 0 && userIdx == i32(s);
    bool usvb = entryField(r->Head, &EnqEntry::UseVB) != 0 && usvbIdx == i32(s);
    if (owner == usvb)
      DPTRC(TrcFileEnq, 1, cU("VER: UserTable[%4d].Head: %4d, User: %4d, UsVB %4d\n"), i32(s), i32(r->Head), userIdx, usvbIdx);
    verifyUsedLinks(cU("UserTable"), s, r, userField);
  }
}

// Step 5 (the list at the top): the entry table's free list.
void verifyEntryFreeList() {
  const EnqAdmin* a = EnqAdm;
  if (a->EntryNextFree == 0) {
    DPTRC(TrcFileEnq, 1, cU("VER: EntryTable[0].NextFree: %4d == 0\n"), 0);
    return;
  }
  static const struct {
    const ORV_UTF16* name;
    uint32_t EnqEntry::*f;
  } fields[] = {{cU("NextUsed"), &EnqEntry::NextUsed}, {cU("PrevUsed"), &EnqEntry::PrevUsed},
                {cU("ArgIdx"), &EnqEntry::ArgIdx},     {cU("UserIdx"), &EnqEntry::UserIdx},
                {cU("UsVBIdx"), &EnqEntry::UsVBIdx},   {cU("Use"), &EnqEntry::Use},
                {cU("UseVB"), &EnqEntry::UseVB}};
  uint32_t n = 0;
  for (uint32_t e = a->EntryNextFree; e != 0; e = EnqEntryAt(e)->NextFree) {
    if (++n > a->MaxEntries) {
      DPTRC(TrcFileEnq, 1, cU("VER: EntryTable chain cycle\n"));
      return;
    }
    if (e >= a->MaxEntries) {
      DPTRC(TrcFileEnq, 1, cU("VER: EntryTable[%4d].NextFree: out of range\n"), i32(e));
      return;
    }
    const EnqEntry* ent = EnqEntryAt(e);
    for (const auto& f : fields)
      if (ent->*f.f != 0) DPTRC(TrcFileEnq, 1, cU("VER: EntryTable[%4d].%s: %4d != 0\n"), i32(e), f.name, i32(ent->*f.f));
  }
}

// One chain of an entry in use: the head test when it is first, and its two links.
struct ChainNames {
  const ORV_UTF16 *idx, *prev, *next;
};

void verifyChainLinks(uint32_t e, uint32_t prev, uint32_t next, uint32_t EnqEntry::*prevF,
                      uint32_t EnqEntry::*nextF, const ChainNames& n) {
  if (prev != 0 && entryField(prev, nextF) != i32(e))
    DPTRC(TrcFileEnq, 1, cU("VER: EntryTable[%4d].%s: %4d, %4d\n"), i32(e), n.prev, i32(prev), entryField(prev, nextF));
  if (next != 0 && entryField(next, prevF) != i32(e))
    DPTRC(TrcFileEnq, 1, cU("VER: EntryTable[%4d].%s: %4d, %4d\n"), i32(e), n.next, i32(next), entryField(next, prevF));
}

void verifyOwnerChain(uint32_t e, const EnqEntry* ent, uint32_t EnqEntry::*idxF, uint32_t EnqEntry::*prevF,
                      uint32_t EnqEntry::*nextF, uint32_t EnqEntry::*useF, const ChainNames& n,
                      const ORV_UTF16* useName) {
  uint32_t idx = ent->*idxF;
  if (idx != 0 && ent->*prevF == 0 && userField(idx, &EnqUserRec::Head) != i32(e))
    DPTRC(TrcFileEnq, 1, cU("VER: EntryTable[%4d].%s: %4d, %4d\n"), i32(e), n.idx, i32(idx), userField(idx, &EnqUserRec::Head));
  verifyChainLinks(e, ent->*prevF, ent->*nextF, prevF, nextF, n);
  if (idx != 0 && ent->*useF == 0)
    DPTRC(TrcFileEnq, 1, cU("VER: EntryTable[%4d].%s: %4d, %s: %4d == 0\n"), i32(e), n.idx, i32(idx), useName, 0);
}

// Step 6 (the list at the top): every slot of the entry table and its three chains.
void verifyEntrySlots() {
  for (uint32_t e = 1; e < EnqAdm->MaxEntries; e++) {
    const EnqEntry* ent = EnqEntryAt(e);
    if (ent->ArgIdx == 0) {
      if (ent->NextUsed != 0 || ent->PrevUsed != 0 || ent->UserIdx != 0 || ent->UsVBIdx != 0 || ent->Use != 0 ||
          ent->UseVB != 0)
        DPTRC(TrcFileEnq, 1, cU("VER: free EntryTable[%4d].ArgIdx:%4d NextUser:%4d PrevUsed:%4d UsedIdx:%4d UsVBIdx:%4d Use:%4d "
               "UseVB:%4d\n"),
            i32(e), i32(ent->ArgIdx), i32(ent->NextUsed), i32(ent->PrevUsed), i32(ent->UserIdx), i32(ent->UsVBIdx),
            i32(ent->Use), i32(ent->UseVB));
      continue;
    }
    if (ent->PrevArg == 0 && argField(ent->ArgIdx, &EnqArgRec::Head) != i32(e))
      DPTRC(TrcFileEnq, 1, cU("VER: EntryTable[%4d].ArgIdx: %4d, %4d\n"), i32(e), i32(ent->ArgIdx), argField(ent->ArgIdx, &EnqArgRec::Head));
    verifyChainLinks(e, ent->PrevArg, ent->NextArg, &EnqEntry::PrevArg, &EnqEntry::NextArg,
                     {cU("ArgIdx"), cU("PrevArg"), cU("NextArg")});
    verifyOwnerChain(e, ent, &EnqEntry::UserIdx, &EnqEntry::PrevUser, &EnqEntry::NextUser, &EnqEntry::Use,
                     {cU("UserIdx"), cU("PrevUser"), cU("NextUser")}, cU("Use"));
    verifyOwnerChain(e, ent, &EnqEntry::UsVBIdx, &EnqEntry::PrevUsVB, &EnqEntry::NextUsVB, &EnqEntry::UseVB,
                     {cU("UsVBIdx"), cU("PrevUsVB"), cU("NextUsVB")}, cU("UseVB"));
  }
}

}  // namespace

int EnqVerify() {
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqVerify"));
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  if (EnqAdm == nullptr) return 0;
  EnqStatCount(&EnqAdmin::CntVefy);
  EnqCountRequest();
  verifyRecordFreeList({cU("ArgTable"), EnqAdm->ArgNextFree, EnqAdm->MaxArgs, argFreeField});
  verifyArgSlots();
  verifyRecordFreeList({cU("UserTable"), EnqAdm->UserNextFree, EnqAdm->MaxUsers, userFreeField});
  verifyUserSlots();
  verifyEntryFreeList();
  verifyEntrySlots();
  EnqReportFillLevelNow();
  return 0;
}

// ---- listings ----------------------------------------------------------------------------

int EnqList() {
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqList"));
  if (EnqAdm == nullptr) return 0;
  const EnqAdmin* a = EnqAdm;
  if (TrcLevel >= 2) {
    DPTRC_CONT(TrcFileEnq, 2, cU("***** Enqueue Entries ***************************\n"));
    for (uint32_t e = 1; e < a->MaxEntries; e++) {
      const EnqEntry* ent = EnqEntryAt(e);
      if (ent->ArgIdx == 0 || ent->ArgIdx >= a->MaxArgs || ent->UserIdx >= a->MaxUsers) continue;
      const EnqArgRec* arg = EnqArgAt(ent->ArgIdx);
      DPTRC_CONT(TrcFileEnq, 2, cU(" %4d :%3d %.*s :"), i32(e), i32(ent->ArgIdx), int(ENQ_NAME_LN), arg->Name);
      DPTRC_CONT(TrcFileEnq, 2, cU("%4d %4d %.*s :"), i32(ent->UserIdx), i32(ent->UsVBIdx), int(ENQ_KEY_LN), EnqUserAt(ent->UserIdx)->Owner);
      DPTRC_CONT(TrcFileEnq, 2, cU("%2d : %.*s\n"), i32(ent->Use), 20, arg->Arg);
      DPTRC_CONT(TrcFileEnq, 2, cU("%2d : %.*s\n"), i32(ent->UseVB), 20, arg->Arg);
    }
    DPTRC_CONT(TrcFileEnq, 2, cU("***** Granule Argument linked Lists *************\n"));
    for (uint32_t s = 1; s < a->MaxArgs; s++) {
      const EnqArgRec* arg = EnqArgAt(s);
      if (arg->Head == 0) continue;
      DPTRC_CONT(TrcFileEnq, 2, cU("%.*s : "), int(ENQ_NAME_LN), arg->Name);
      DPTRC_CONT(TrcFileEnq, 2, cU("%.*s : "), int(ENQ_ARG_LN), arg->Arg);
      uint32_t n = 0;
      for (uint32_t e = arg->Head; e != 0 && e < a->MaxEntries && n++ < a->MaxEntries; e = EnqEntryAt(e)->NextArg)
        DPTRC_CONT(TrcFileEnq, 2, cU("%3d "), i32(e));
      DPTRC_CONT(TrcFileEnq, 2, cU("\n"));
    }
    DPTRC_CONT(TrcFileEnq, 2, cU("***** User linked Lists *************************\n"));
    for (uint32_t s = 1; s < a->MaxUsers; s++) {
      const EnqUserRec* u = EnqUserAt(s);
      if (u->Head == 0) continue;
      DPTRC_CONT(TrcFileEnq, 2, cU("%.*s :"), int(ENQ_KEY_LN), u->Owner);
      if (u->Head < a->MaxEntries) {
        bool owner = EnqEntryAt(u->Head)->UserIdx == s, usvb = EnqEntryAt(u->Head)->UsVBIdx == s;
        uint32_t EnqEntry::*next = owner ? &EnqEntry::NextUser : &EnqEntry::NextUsVB;
        uint32_t n = 0;
        if (owner || usvb)
          for (uint32_t e = u->Head; e != 0 && e < a->MaxEntries && n++ < a->MaxEntries; e = EnqEntryAt(e)->*next)
            DPTRC_CONT(TrcFileEnq, 2, owner ? cU("User %4d ") : cU("UsVB %4d "), i32(e));
      }
      DPTRC_CONT(TrcFileEnq, 2, cU("\n"));
    }
    DPTRC_CONT(TrcFileEnq, 2, cU("Arguments: Now=%4d Peak=%4d Max=%4d\n"), i32(a->ActArg), i32(a->PeakArg), i32(a->MaxArgs) - 1);
    DPTRC_CONT(TrcFileEnq, 2, cU("Users:     Now=%4d Peak=%4d Max=%4d\n"), i32(a->ActUser), i32(a->PeakUser), i32(a->MaxUsers) - 1);
    DPTRC_CONT(TrcFileEnq, 2, cU("Entries:   Now=%4d Peak=%4d Max=%4d\n"), i32(a->ActEntry), i32(a->PeakEntry), i32(a->MaxEntries));
  }
  EnqReportFillLevelNow();
  return 0;
}

namespace {

// One free list to standard output, with the records whose links are not clear.
template <typename Rec>
void listFreeChain(const ORV_UTF16* title, uint32_t head, uint32_t max, uint32_t act, Rec* (*at)(uint32_t),
                   const ORV_UTF16* countLine) {
  printfU16(title, i32(head));
  uint32_t found = 0;
  for (uint32_t s = head; s != 0 && s < max && found <= max; s = at(s)->NextFree) {
    const Rec* r = at(s);
    found++;
    printfU16(cU("%d(%d) "), i32(s), i32(r->NextFree));
    if constexpr (requires { r->Head; }) {
      if (r->Head != 0) printfU16(cU("ERROR:Head = %d, 0 expected\n"), i32(r->Head));
    } else {
      if (r->ArgIdx != 0) printfU16(cU("ERROR:ArgIdx = %d, 0 expected\n"), i32(r->ArgIdx));
    }
    if (r->PrevUsed != 0) printfU16(cU("ERROR:PrevUsed = %d, 0 expected\n"), i32(r->PrevUsed));
    if (r->NextUsed != 0) printfU16(cU("ERROR:NextUsed = %d, 0 expected\n"), i32(r->NextUsed));
  }
  if (found != max - act - 1) printfU16(countLine, i32(max - act), i32(found));
  printfU16(cU("\n"));
}

}  // namespace

int EnqListLinks(int flags) {
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqListLinks"));
  if (EnqAdm == nullptr) return 0;
  const EnqAdmin* a = EnqAdm;
  if ((flags & 1) != 0) {
    if ((flags & 4) != 0)
      listFreeChain(cU("UserNextFree %d "), a->UserNextFree, a->MaxUsers, a->ActUser, EnqUserAt,
                    cU("ERROR:MaxUsers-ActUsed = %d, found = %d\n"));
    if ((flags & 8) != 0)
      listFreeChain(cU("ArgNextFree  %d "), a->ArgNextFree, a->MaxArgs, a->ActArg, EnqArgAt,
                    cU("ERROR:MaxArg-ActArg = %d, found = %d\n"));
    if ((flags & 16) != 0)
      listFreeChain(cU("EntryNextFree  %d "), a->EntryNextFree, a->MaxEntries, a->ActEntry, EnqEntryAt,
                    cU("ERROR:MaxEntries-ActEntry = %d, found = %d\n"));
  }
  fflush(stdout);
  EnqReportFillLevelNow();
  return 0;
}

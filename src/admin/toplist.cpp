// Hit lists of the lock table: the owners and the lock arguments with the most
// entries, rebuilt on request and on a table overflow, and the history of ten
// overflows with the file "ENQHISOVR".
//
// A candidate list (process memory) holds the best rows so far in falling
// order of count behind a rising threshold, so a walk over all records costs
// one comparison for each record below it. The rows themselves go to the
// table segment's hit-list areas; the history to the header's history area.
// All of it runs inside a table frame of the caller or of its own.
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "admin/enqadm.h"
#include "admin/namedfile.h"
#include "admin/statistics.h"
#include "diag/trace.h"
#include "enqdef/enqdef.h"
#include "enqdef/services.h"
#include "locktab/locktab.h"
#include "os/osfile.h"
#include "text/strblank.h"
#include "text/u16.h"
#include "text/u16utf.h"

namespace {

EnqTopCand userCand[ENQ_TOPLIST_MAX];
EnqTopCand argCand[ENQ_TOPLIST_MAX];

int32_t listLength(uint32_t configured) {
  return configured > uint32_t(ENQ_TOPLIST_MAX) ? ENQ_TOPLIST_MAX : int32_t(configured);
}

// Entries of a chain from head along next; a link outside the table or a
// chain longer than the table ends the count.
int32_t chainLength(uint32_t head, uint32_t EnqEntry::*next) {
  int32_t n = 0;
  for (uint32_t e = head; e != 0 && e < EnqAdm->MaxEntries && uint32_t(n) < EnqAdm->MaxEntries;
       e = EnqEntryAt(e)->*next)
    n++;
  return n;
}

int32_t startThreshold(uint32_t fill) {
  int32_t t = int32_t(fill / 50);
  return t > 20 ? t : 20;
}

void candidateOwners() {
  const EnqAdmin* a = EnqAdm;
  int32_t n = listLength(a->MaxTopUsers);
  int32_t thr = startThreshold(a->ActUser > a->ActUsVB ? a->ActUser : a->ActUsVB);
  memset(userCand, 0, sizeof userCand);
  uint32_t walked = 0;
  for (uint32_t u = a->UserFirstUsed; u != 0 && u < a->MaxUsers && walked++ < a->MaxUsers;
       u = EnqUserAt(u)->NextUsed) {
    EnqUserRec* rec = EnqUserAt(u);
    int32_t cnt = 0, scope = 0;
    if (rec->Head != 0 && rec->Head < a->MaxEntries) {
      const EnqEntry* h = EnqEntryAt(rec->Head);
      if (h->UserIdx == u) cnt = chainLength(rec->Head, &EnqEntry::NextUser), scope = 1;
      else if (h->UsVBIdx == u) cnt = chainLength(rec->Head, &EnqEntry::NextUsVB), scope = 2;
    }
    rec->Cnt = uint32_t(cnt);
    if (cnt > thr) {
      DPTRC(TrcFileEnq, 3, cU("TopUser: Trsh=%d, Idx=%d, Cnt=%d, Scope=%d\n"), thr, int32_t(u), cnt, scope);
      EnqTopListInsert(userCand, n, &thr, int32_t(u), cnt, scope);
    }
  }
}

void fillOwnerRows(int64_t now) {
  const EnqAdmin* a = EnqAdm;
  int32_t n = listLength(a->MaxTopUsers);
  for (int32_t i = 0; i < n; i++) memset(EnqTopUserRowAt(i), 0, sizeof(EnqTopUserRow));
  DPTRC(TrcFileEnq, 2, cU("Hitlist: lock owners\n"));
  for (int32_t i = 0; i < n; i++) {
    const EnqTopCand& c = userCand[i];
    if (c.Cnt <= 0 || c.Idx <= 0 || uint32_t(c.Idx) >= a->MaxUsers) continue;
    const EnqUserRec* rec = EnqUserAt(uint32_t(c.Idx));
    EnqTopUserRow* row = EnqTopUserRowAt(i);
    if (c.Scope == 1) {
      row->Scope = u'1';
      row->CntUser = c.Cnt;
    } else if (c.Scope == 2) {
      memcpyU16(row->Owner2, rec->Owner, ENQ_KEY_LN);
      row->Scope = u'2';
      row->CntUsVB = c.Cnt;
    } else {
      DPTRC_ERR(TrcFileEnq, cU("%s: i=%d, UserIdx=%d User %.*s invalid scope %d detected"), cU("EnqBuildTopUsers"),
                i, c.Idx, int(ENQ_UNAME_LN), rec->Uname, c.Scope);
    }
    memcpyU16(row->Owner1, rec->Owner, ENQ_KEY_LN);
    memcpyU16(row->Client, rec->Client, ENQ_CLIENT_LN);
    memcpyU16(row->Uname, rec->Uname, ENQ_UNAME_LN);
    memcpyU16(row->Tcode, rec->Tcode, ENQ_TCODE_LN);
    row->Time = now;
    DPTRC(TrcFileEnq, 2, cU("%6d %.*s %.*s %.*s %.*s\n"), c.Cnt, int(ENQ_CLIENT_LN), row->Client, int(ENQ_UNAME_LN),
            row->Uname, int(ENQ_TCODE_LN), row->Tcode, int(ENQ_KEY_LN), row->Owner1);
  }
}

void candidateArgs() {
  const EnqAdmin* a = EnqAdm;
  int32_t n = listLength(a->MaxTopArgs);
  int32_t thr = startThreshold(a->ActArg);
  memset(argCand, 0, sizeof argCand);
  uint32_t walked = 0;
  for (uint32_t s = a->ArgFirstUsed; s != 0 && s < a->MaxArgs && walked++ < a->MaxArgs; s = EnqArgAt(s)->NextUsed) {
    EnqArgRec* rec = EnqArgAt(s);
    int32_t cnt = chainLength(rec->Head, &EnqEntry::NextArg);
    rec->Cnt = uint32_t(cnt);
    if (cnt > thr) {
      DPTRC(TrcFileEnq, 3, cU("TopArg: Trsh=%d, Idx=%d, Cnt=%d\n"), thr, int32_t(s), cnt);
      EnqTopListInsert(argCand, n, &thr, int32_t(s), cnt, 0);
    }
  }
}

void fillArgRows(int64_t now) {
  const EnqAdmin* a = EnqAdm;
  int32_t n = listLength(a->MaxTopArgs);
  for (int32_t i = 0; i < n; i++) memset(EnqTopArgRowAt(i), 0, sizeof(EnqTopArgRow));
  DPTRC(TrcFileEnq, 2, cU("Hitlist: lock arguments\n"));
  for (int32_t i = 0; i < n; i++) {
    const EnqTopCand& c = argCand[i];
    if (c.Cnt <= 0 || c.Idx <= 0 || uint32_t(c.Idx) >= a->MaxArgs) continue;
    const EnqArgRec* rec = EnqArgAt(uint32_t(c.Idx));
    EnqTopArgRow* row = EnqTopArgRowAt(i);
    memcpyU16(row->Name, rec->Name, ENQ_NAME_LN);
    memcpyU16(row->Arg, rec->Arg, ENQ_ARG_LN);
    if (rec->Head != 0 && rec->Head < a->MaxEntries) memcpyU16(row->Obj, EnqEntryAt(rec->Head)->Obj, ENQ_OBJ_LN);
    row->Cnt = c.Cnt;
    row->Time = now;
    DPTRC(TrcFileEnq, 2, cU("%6d %.*s %.*s\n"), c.Cnt, int(ENQ_OBJ_LN), row->Obj, int(ENQ_NAME_LN), row->Name);
  }
}

// Writes one line to the trace (level 1) and to the history file when open.
void histLine(FILE* f, const ORV_UTF16* fmt, ...) {
  va_list ap;
  if (TrcLevel >= 1) {
    va_start(ap, fmt);
    DpTrcLock();
    TrcEntryLevel = 1;
    DpTrcV(TrcFileEnq, fmt, ap);
    TrcEntryLevel = 2;
    DpTrcUnlock();
    va_end(ap);
  }
  if (f != nullptr) {
    va_start(ap, fmt);
    vfprintfU16(f, fmt, ap);
    va_end(ap);
  }
}

// The end of an overflow record (EnqStoreTopHist), after the lists are rebuilt:
// the heading line, then the top rows of owners and of lock arguments copied
// into the history slot, each that counts anything with its lines in the trace
// and in the history file.
void recordSlot(EnqTopHistSlot* slot, int64_t now) {
  // Written under the table semaphore: the open never blocks. The history
  // names the owners and keys of the table: only a file of the process's
  // user or groups that others may not write.
  FILE* f = EnqOpenNamedFile(cU("EnqStoreTopHist"), "ENQHISOVR", "a", OS_NAMED_ONE_LINK | OS_NAMED_OWN_USER);
  ORV_UTF16 when[100];
  LocalTimeTextU16(when, 100, "%Y/%m/%d %T", time_t(now));
  histLine(f, cU("%s: Lock Table Overflow at %s caused by\n"), cU("EnqStoreTopHist"), when);
  int32_t nu = listLength(EnqAdm->MaxTopUsers), na = listLength(EnqAdm->MaxTopArgs);
  for (int32_t i = 0; i < ENQ_TOPHIST_ROWS && i < nu; i++) {
    const EnqTopUserRow* r = EnqTopUserRowAt(i);
    slot->User[i] = *r;
    if (r->CntUser == 0 && r->CntUsVB == 0) continue;
    histLine(f, cU("Cnt=%8d Cli=%.*s Uname=%.*s Tcode=%.*s\n   Owner1=%.*s\n   Owner2=%.*s\n"),
             r->CntUser > r->CntUsVB ? r->CntUser : r->CntUsVB, int(ENQ_CLIENT_LN), r->Client, int(ENQ_UNAME_LN),
             r->Uname, int(ENQ_TCODE_LN), r->Tcode, int(ENQ_KEY_LN), r->Owner1, int(ENQ_KEY_LN), r->Owner2);
  }
  for (int32_t i = 0; i < ENQ_TOPHIST_ROWS && i < na; i++) {
    const EnqTopArgRow* r = EnqTopArgRowAt(i);
    slot->Arg[i] = *r;
    if (r->Cnt == 0) continue;
    histLine(f, cU("Cnt=%8d Name=%.*s\n   Arg=%.*s\n"), r->Cnt, StrLenNoBlankU(r->Name, ENQ_NAME_LN), r->Name,
             StrLenNoBlankU(r->Arg, ENQ_ARG_LN), r->Arg);
  }
  if (f != nullptr) fclose(f);
}

}  // namespace

EnqTopUserRow* EnqTopUserRowAt(int32_t i) {
  return reinterpret_cast<EnqTopUserRow*>(TopUser + size_t(i) * sizeof(EnqTopUserRow));
}
EnqTopArgRow* EnqTopArgRowAt(int32_t i) {
  return reinterpret_cast<EnqTopArgRow*>(TopArg + size_t(i) * sizeof(EnqTopArgRow));
}

void EnqTopListInsert(EnqTopCand* list, int32_t n, int32_t* threshold, int32_t idx, int32_t cnt, int32_t scope) {
  int32_t pos = 0;
  while (pos < n && list[pos].Cnt >= cnt) pos++;
  if (pos >= n) return;
  for (int32_t i = n - 2; i >= pos; i--)
    if (list[i].Idx != 0) list[i + 1] = list[i];
  DPTRC(TrcFileEnq, 3, cU(" -> %d\n"), pos);
  list[pos] = EnqTopCand{idx, cnt, scope};
  if (list[n - 1].Cnt > *threshold) *threshold = list[n - 1].Cnt;
}

int EnqBuildTopUsers() {
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqBuildTopUsers"));
  DPTRC(TrcFileEnq, 1, cU("Build lists of top users and top lock arguments\n"));
  if (EnqAdm == nullptr) return 0;
  int64_t now = EnqGetUtcTime(nullptr);
  if (EnqAdm->MaxTopUsers > 0 && TopUser != nullptr) {
    candidateOwners();
    fillOwnerRows(now);
  }
  if (EnqAdm->MaxTopArgs > 0 && TopArg != nullptr) {
    candidateArgs();
    fillArgRows(now);
  }
  return 0;
}

int EnqStoreTopHist() {
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqStoreTopHist"));
  if (EnqAdm == nullptr) return ENQ_ERROR;
  EnqTopHistArea* h = EnqTopHistOf(EnqAdm);
  if (h->TopHistInterval == 0) h->TopHistInterval = 60;
  int64_t now = EnqGetUtcTime(nullptr);
  // Overflows in close succession are one event: only the first after a
  // quiet period longer than the interval is recorded.
  bool quiet = h->TopHistLast + h->TopHistInterval < now;
  h->TopHistLast = now;
  if (!quiet) return 0;
  DPTRC(TrcFileEnq, 2, cU("%s: call EnqBuildTopUsers()\n"), cU("EnqStoreTopHist"));
  EnqBuildTopUsers();
  int32_t s = h->TopHistSlot;
  if (s < 0 || s >= ENQ_TOPHIST_SLOTS) s = 0;
  DPTRC(TrcFileEnq, 2, cU("%s: write top history slot %d\n"), cU("EnqStoreTopHist"), s);
  EnqTopHistSlot* slot = &h->Slot[s];
  memset(slot, 0, sizeof *slot);
  recordSlot(slot, now);
  h->TopHistSlot = (s + 1) % ENQ_TOPHIST_SLOTS;
  return 0;
}

int EnqCleanTopHist() {
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqCleanTopHist"));
  if (EnqAdm == nullptr) return ENQ_ERROR;
  EnqFrame frame(!EnqFrameHeld());  // within a running frame (the dump's) none of its own
  if (frame.failed()) return ENQ_ERROR;
  EnqTopHistArea* h = EnqTopHistOf(EnqAdm);
  memset(h->Slot, 0, sizeof h->Slot);
  DPTRC(TrcFileEnq, 1, cU("%s: clear top history\n"), cU("EnqCleanTopHist"));
  if (frame.end() != 0) return ENQ_ERROR;
  return 0;
}

// Listings of the argument, owner and entry tables and of the backup file,
// the comparison of the backup file with the table, and the two monitors.
//
// The listings read the table without a semaphore of their own; inside the
// OPCODE_DUMP operation its frame holds the table. The comparison and the monitors
// take the table frame (semaphore, stamp, replication hand-off) per pass.
// Every listed line is flushed at once, so a dump cut short keeps its lines.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "admin/enqadm.h"
#include "admin/enqadmops.h"
#include "admin/enqbackup.h"
#include "admin/enqstate.h"
#include "admin/listings.h"
#include "admin/statistics.h"
#include "diag/trace.h"
#include "enqdef/enqdef.h"
#include "locktab/locktab.h"
#include "os/ntport.h"
#include "os/osseam.h"
#include "text/nlsui.h"
#include "text/text.h"

namespace {

// Room for one line composed by EnqPrintEntries; the entry listings clear all of it before each
// call, so no text of a longer previous entry is left behind.
constexpr int32_t kLineUnits = 1000;  // one composed entry line

// Answers 0 or ENQ_ERROR after a trace line; the standard-output forms, the comparison and both
// monitors call it before they touch the table.
int initOnce() {
  if (EnqMemInitOnce() != 0) {
    DPTRC_ERR(TrcFileEnq, cU("Initialization failed."));
    return ENQ_ERROR;
  }
  return 0;
}

// 47 blanks and a newline; the 48th unit holds the terminator that fprintfU16's %s needs.
void writeBlankLine47(FILE* f) {
  ORV_UTF16 blanks[48];
  memsetU16(blanks, u' ', 47);
  blanks[47] = 0;
  fprintfU16(f, cU("%s\n"), blanks);
}

// Only records of kind 'B' or 'R' count as entries of the backup file; records of any other kind
// are skipped by the listing, the counts and the comparison.
bool isBackupKind(ORV_UTF16 k) { return k == u'B' || k == u'R'; }

// Units the printable test rejects become `with`.
void maskUnprintable(ORV_UTF16* s, size_t n, ORV_UTF16 with) {
  // Works on the record already read into memory, so the masked units show up only in the printed
  // line.
  for (size_t i = 0; i < n; i++)
    if (!isprintU16(s[i])) s[i] = with;
}

// The layout-1 header line of the entry table.
const ORV_UTF16* entryHeader1() {
  return cU("   Nr     NI  ---Name--- M ---Arg----    UI  -User- Use    VI  -UsVB- UVB B ---  Stamp  ---\n");
}

const ORV_UTF16 kBlankKey[ENQ_KEY_LN] = {};

// The owner key of owner slot u, or zeros for none.
const ORV_UTF16* ownerKey(uint32_t u) {
  // Slot 0 counts as no owner, and a slot at or past MaxUsers also gets the blank key, so a
  // damaged index never reads outside the owner table.
  return u != 0 && u < EnqAdm->MaxUsers ? EnqUserAt(u)->Owner : kBlankKey;
}

// The failing paths report fill level 1; the listings that run to their end report 0 instead.
void failFill() { EnqReportFillLevel(1); }

}  // namespace

// ---- listings ----------------------------------------------------------------------------

int EnqDumpNameArgTable(FILE* f) {
  // Without an attached table the listing writes nothing and still answers 0.
  if (EnqAdm == nullptr) return 0;
  fprintfU16(f, cU("MaxArgs......: %5d\n"), int32_t(EnqAdm->MaxArgs));
  fprintfU16(f, cU("PeakArg......: %5d\n"), int32_t(EnqAdm->PeakArg));
  writeBlankLine47(f);
  fprintfU16(f, cU("   Nr   Head  Arg\n"));
  int32_t count = 0;
  for (uint32_t i = 0; i < EnqAdm->MaxArgs; i++) {
    EnqArgRec* a = EnqArgAt(i);
    // A slot with Head 0 is free and is neither listed nor counted, so the closing count gives the
    // used slots, not PeakArg.
    if (a->Head == 0) continue;
    fprintfU16(f, cU("%6d %6d %.*s %.*s\n"), int32_t(i), int32_t(a->Head), ENQ_NAME_LN, a->Name, ENQ_ARG_LN, a->Arg);
    fflush(f);
    count++;
  }
  fprintfU16(f, cU("Entries in Enqueue-NameArg-Table...: %d\n"), count);
  fflush(f);
  return 0;
}

int EnqDumpOwnerTable(FILE* f, int backedUpOnly) {
  if (EnqAdm == nullptr) return 0;
  fprintfU16(f, cU("MaxUsers....: %5d\n"), int32_t(EnqAdm->MaxUsers));
  fprintfU16(f, cU("PeakUser....: %5d\n"), int32_t(EnqAdm->PeakUser));
  writeBlankLine47(f);
  fprintfU16(f, cU("   Nr   Head  Perm User\n"));
  int32_t count = 0;
  for (uint32_t i = 0; i < EnqAdm->MaxUsers; i++) {
    EnqUserRec* u = EnqUserAt(i);
    if (u->Head == 0) continue;
    // A damaged chain head must not lead outside the entry table.
    ORV_UTF16 type = u->Head < EnqAdm->MaxEntries ? EnqEntryAt(u->Head)->BackupType : u' ';
    // The filter accepts 'B' only, so an owner whose head was out of range (type ' ') is always
    // dropped when backedUpOnly is set.
    if (backedUpOnly != 0 && type != u'B') continue;
    fprintfU16(f, cU("%6d %6d %5d %.*s %c\n"), int32_t(i), int32_t(u->Head), int32_t(u->Perm), ENQ_KEY_LN, u->Owner,
               int(type));
    fflush(f);
    count++;
  }
  fprintfU16(f, cU("Entries in Enqueue-Owner-Table...: %d\n"), count);
  fflush(f);
  EnqReportFillLevel(0);
  return 0;
}

int EnqDumpEntryTable(FILE* f, int layout, int backedUpOnly) {
  if (EnqAdm == nullptr) return 0;
  fprintfU16(f, cU("PeakEntry...: %5d\n"), int32_t(EnqAdm->PeakEntry));
  fprintfU16(f, cU("MaxEntries..: %5d\n"), int32_t(EnqAdm->MaxEntries));
  fprintfU16(f, cU("\n"));
  ORV_UTF16 line[kLineUnits];
  line[0] = 0;
  // The header is composed only for layouts 1 and 2; for any other layout line stays empty and the
  // next print writes nothing.
  if (layout == 1 || layout == 2) EnqPrintEntries(line, 0, layout, 0, 1, 0);
  fprintfU16(f, cU("%s"), line);
  // One pass: the table is listed once, also in layout 2.
  int32_t count = 0;
  for (uint32_t e = 0; e < EnqAdm->MaxEntries; e++) {
    memsetU16(line, 0, kLineUnits);
    // A nonzero answer skips entry e without counting it, so the total covers only the lines
    // printed.
    if (EnqPrintEntries(line, int32_t(e), layout, backedUpOnly, 0, 0) != 0) continue;
    fprintfU16(f, cU("%s"), line);
    fflush(f);
    count++;
  }
  fprintfU16(f, cU("Entries in Enqueue-Entry-Table...: %d\n"), count);
  fflush(f);
  EnqReportFillLevel(0);
  return 0;
}

int EnqDumpBackupFile(FILE* f) {
  fprintfU16(f, cU("%s %s %s\n"), cU("   Nr  Man --UserName-- --Name---- M ------Arg-----------"),
             cU("-----------UsVB-----------------"), cU("-Object- TCOD B\n"));
  // The file is opened only when there is no handle yet, and it is read from record 1; a failed
  // open or seek reports fill level 1 and answers 8.
  if ((EnqBackupHdl == 0 && EnqBackupFileOpen() != 0) || EnqBackupFileSeek(1) != 0) {
    failFill();
    return ENQ_ERROR;
  }
  EnqBackupRecord r;
  int32_t nr = 0, count = 0;
  while (EnqBackupFileRead(&r) == 0) {
    // nr counts every record read, skipped ones too, so it is the record's position: if the first
    // two records are of another kind, the third record read is printed as 3.
    nr++;
    if (!isBackupKind(r.Kind)) continue;
    // Only 20 units of Arg are printed; in Arg unprintable units become '#', in UsVB they become
    // blanks.
    maskUnprintable(r.Arg, ENQ_ARG_LN, u'#');
    maskUnprintable(r.UsVB, ENQ_KEY_LN, u' ');
    fprintfU16(f, cU("%6d %.*s %.*s %.*s %.*s %.*s %.*s %.*s %.*s %c\n"), nr, ENQ_CLIENT_LN, r.Client, ENQ_UNAME_LN,
               r.Uname, ENQ_NAME_LN, r.Name, 1, &r.Mode, 20, r.Arg, ENQ_KEY_LN, r.UsVB, ENQ_OBJ_LN, r.Obj,
               ENQ_TCODE_LN, r.Tcode, int(r.Kind));
    fflush(f);
    count++;
  }
  fprintfU16(f, cU("Entries in Backup-File...: %d\n"), count);
  fflush(f);
  EnqReportFillLevel(0);
  return 0;
}

// ---- standard-output forms ------------------------------------------------------------------

namespace {

// A listing on standard output: 8 when the table cannot be attached, else
// what the listing answers.
template <typename Listing>
int showOnStdout(Listing listing) {
  // Answers 8 when the table cannot be attached; EnqGetTermType runs after the attach and before
  // the listing writes anything.
  if (initOnce() != 0) return ENQ_ERROR;
  EnqGetTermType();
  return listing();
}

}  // namespace

int EnqShowBackupFile() { return showOnStdout([] { return EnqDumpBackupFile(stdout); }); }
int EnqShowEntryTable() { return showOnStdout([] { return EnqDumpEntryTable(stdout, 1, 0); }); }
int EnqShowBackupEntryTable() { return showOnStdout([] { return EnqDumpEntryTable(stdout, 1, 1); }); }
int EnqShowNameArgTable() { return showOnStdout([] { return EnqDumpNameArgTable(stdout); }); }
int EnqShowOwnerTable() { return showOnStdout([] { return EnqDumpOwnerTable(stdout, 0); }); }
int EnqShowBackupOwnerTable() { return showOnStdout([] { return EnqDumpOwnerTable(stdout, 1); }); }

// ---- comparison -------------------------------------------------------------------------------

namespace {

// Ends the comparison early: its frame closed, failure reported, 8.
int compareFailed(EnqFrame& frame) {
  // The frame is ended before failing, so an early return never leaves the table held.
  frame.end();
  failFill();
  return ENQ_ERROR;
}

void showField(const ORV_UTF16* msg, int32_t slot, int width, const ORV_UTF16* mem, const ORV_UTF16* bck) {
  printfU16(msg, slot);
  printfU16(cU("Mem:       >>>%.*s<<<\n"), width, mem);
  printfU16(cU("Backup:    >>>%.*s<<<\n"), width, bck);
}

bool differs(const ORV_UTF16* a, const ORV_UTF16* b, size_t n) { return memcmp(a, b, n * sizeof(ORV_UTF16)) != 0; }

bool entryBackedUp(uint32_t e) {
  EnqEntry* ent = EnqEntryAt(e);
  // ArgIdx 0 means the entry holds nothing, and only kind 'B' counts here, while the file count
  // also takes 'R' records.
  return ent->ArgIdx != 0 && ent->BackupType == u'B';
}

// Compares entry e with its record; false when the record could not be had.
bool compareEntry(uint32_t e) {
  EnqEntry* ent = EnqEntryAt(e);
  EnqBackupRecord r;
  // The backup record of entry e sits at record number e, so each comparison seeks on its own and
  // does not depend on the previous read.
  if (EnqBackupFileSeek(int32_t(e)) != 0) {
    printfU16(cU("****** File seek to entry %d failed ******\n"), int32_t(e));
    return false;
  }
  if (EnqBackupFileRead(&r) != 0) {
    printfU16(cU("****** File read failed on entry: %d ******\n"), int32_t(e));
    return false;
  }
  // An ArgIdx out of range falls back to argument slot 0, so a damaged entry never reads past the
  // argument table.
  const EnqArgRec* a = EnqArgAt(ent->ArgIdx < EnqAdm->MaxArgs ? ent->ArgIdx : 0);
  const ORV_UTF16* usvb = ownerKey(ent->UsVBIdx);
  // A record of another kind means the entry has no record: it is listed from memory and still
  // counts as compared, so the comparison goes on.
  if (!isBackupKind(r.Kind)) {
    printfU16(cU("****** Entry %d missing in backup file ******\n"), int32_t(e));
    printfU16(cU("%6d %.*s %.*s %.*s %.*s %.*s\n"), int32_t(e), ENQ_KEY_LN, ownerKey(ent->UserIdx), ENQ_NAME_LN,
              a->Name, 1, &ent->Mode, ENQ_ARG_LN, a->Arg, ENQ_KEY_LN, usvb);
    return true;
  }
  if (differs(a->Name, r.Name, ENQ_NAME_LN))
    showField(cU("****** Entry %d differs in field: Name ******\n"), int32_t(e), ENQ_NAME_LN, a->Name, r.Name);
  if (differs(a->Arg, r.Arg, ENQ_ARG_LN))
    showField(cU("****** Entry %d differs in field: Arg ******\n"), int32_t(e), ENQ_ARG_LN, a->Arg, r.Arg);
  if (ent->Mode != r.Mode)
    showField(cU("****** Entry %d differs in field: Mode ******\n"), int32_t(e), 1, &ent->Mode, &r.Mode);
  if (differs(usvb, r.UsVB, ENQ_KEY_LN))
    showField(cU("****** Entry %d differs in field: UsVB ******\n"), int32_t(e), ENQ_KEY_LN, usvb, r.UsVB);
  return true;
}

}  // namespace

int EnqCompareBackupFile() {
  if (initOnce() != 0) return ENQ_ERROR;
  if (EnqAdm == nullptr) return ENQ_ERROR;
  if (EnqBackupHdl == 0 && EnqBackupFileOpen() != 0) {
    failFill();
    return ENQ_ERROR;
  }
  EnqFrame frame;
  // A frame that could not begin answers 8 without a fill report.
  if (!frame.begun()) return ENQ_ERROR;
  if (EnqBackupFileSeek(1) != 0) return compareFailed(frame);
  EnqBackupRecord r;
  int32_t inFile = 0, inMem = 0;
  // The counting pass reads from record 1 to the first failed read; the comparison loop seeks
  // again, so where this pass stopped does not matter.
  while (EnqBackupFileRead(&r) == 0)
    if (isBackupKind(r.Kind)) inFile++;
  const uint32_t max = EnqAdm->MaxEntries;
  for (uint32_t e = 0; e < max; e++)
    if (entryBackedUp(e)) inMem++;
  for (uint32_t e = 0; e < max; e++)
    if (entryBackedUp(e) && !compareEntry(e)) return compareFailed(frame);
  // Only the totals are compared here: 5 records in the file and 5 entries in memory print the
  // agreement line, even if single entries differ as already shown.
  if (inFile == inMem) {
    printfU16(cU("Both backupfile and shared mem are containing %d entries\n\n"), inMem);
  } else {
    printfU16(cU("*********   ERROR   *********\n"));
    printfU16(cU("Backup contains %d entries\n"), inFile);
    printfU16(cU("Shared mem contains %d entries\n"), inMem);
    // Entries missing from the file were already listed by compareEntry; only a file with more
    // records is read again to list the ones with no backed-up entry at the same number.
    if (inMem < inFile) {
      if (EnqBackupFileSeek(1) != 0) {
        printfU16(cU("****** File seek to entry 1 failed ******\n"));
        return compareFailed(frame);
      }
      for (int32_t nr = 1; EnqBackupFileRead(&r) == 0; nr++) {
        if (!isBackupKind(r.Kind)) continue;
        // Record number nr is compared with entry nr; a record past MaxEntries can have no entry
        // and is always listed.
        if (uint32_t(nr) < max && entryBackedUp(uint32_t(nr))) continue;
        printfU16(cU("****** Entry %d missing in shared mem ******\n"), nr);
        printfU16(cU("%6d %.*s %.*s %.*s %.*s %.*s %.*s %.*s\n"), nr, ENQ_CLIENT_LN, r.Client, ENQ_UNAME_LN, r.Uname,
                  ENQ_NAME_LN, r.Name, 1, &r.Mode, 20, r.Arg, ENQ_KEY_LN, r.UsVB, ENQ_OBJ_LN, r.Obj);
      }
    }
  }
  fflush(stdout);
  // Differences do not change the result: only the closing of the frame decides between 0 and 8.
  return frame.end() != 0 ? ENQ_ERROR : ORV_O_K;
}

// ---- monitors ---------------------------------------------------------------------------------

int EnqListAndVerify() {
  if (initOnce() != 0) return ENQ_ERROR;
  // seen starts at 0, so the first pass lists the table unless its change counter is still 0.
  uint32_t seen = 0;
  for (;;) {
    // The pause comes before each frame, so the table is not held while this loop waits.
    NtSleep(1);
    EnqFrame frame;
    if (!frame.begun()) return ENQ_ERROR;
    // The change counter is read inside the frame, so the listing and the verification see the
    // same state of the table.
    if (EnqAdm != nullptr && EnqAdm->ChangeCount != seen) {
      seen = EnqAdm->ChangeCount;
      EnqList();
      EnqVerify();
    }
    if (frame.end() != 0) return ENQ_ERROR;
  }
}

int EnqDumpStateTransfer(int interval, int offset) {
  static const ORV_UTF16 me[] = u"EnqDumpStateTransfer";
  if (initOnce() != 0) return ENQ_ERROR;
  for (;;) {
    int64_t t = int64_t(OsSys()->time(nullptr));
    int64_t ref = t + offset;
    // The reference time is split at 10^9 seconds: ref 1700000000 gives stamp {1, 700000000, 0}.
    // Only the two lower words are printed.
    uint32_t stamp[3] = {uint32_t(ref / 1000000000), uint32_t(ref % 1000000000), 0};
    // This line is printed before the frame, so it also shows when the semaphore then fails.
    printfU16(cU("Time: %lu RefStamp: %d %d\n"), uint32_t(t), int32_t(stamp[1]), int32_t(stamp[2]));
    EnqFrame frame;
    if (!frame.begun()) return ENQ_ERROR;
    if (EnqAdm != nullptr) {
      EnqGetTermType();
      printfU16(cU("Time: %lu RefStamp: %d %d  EnqInitialStamp: %d %d  EnqStamp: %d %d\n"), uint32_t(t),
                int32_t(stamp[1]), int32_t(stamp[2]), int32_t(EnqAdm->EnqInitialStamp[1]),
                int32_t(EnqAdm->EnqInitialStamp[2]), int32_t(EnqAdm->EnqStamp[1]), int32_t(EnqAdm->EnqStamp[2]));
      printfU16(cU("  Idx %s"), entryHeader1());
      // Fills EntryStampIdx and NoEntryStampIdx, which the loop below reads while the same frame
      // still holds the table.
      PrepareEntriesForStatetransfer(stamp);
      // The positions the state transfer itself reads: 0 .. count - 1.
      ORV_UTF16 line[kLineUnits];
      for (int32_t i = 0; i < NoEntryStampIdx; i++) {
        uint32_t e = EntryStampIdx[i];
        // Index 0, indexes past MaxEntries and entries whose stamp compares below the reference
        // are traced as invalid, not printed.
        if (e >= 1 && e < EnqAdm->MaxEntries && EnqCompareStamps(EnqEntryAt(e)->Stamp, stamp) >= 0) {
          memsetU16(line, 0, kLineUnits);
          EnqPrintEntries(line, int32_t(e), 1, 0, 0, 1);
          printfU16(cU("%5d %s"), i, line);
          fflush(stdout);
        } else {
          DPTRC_ERR(TrcFileEnq, cU("%s invalid EntryNr %d Idx %d"), me, int32_t(e), i);
        }
      }
    }
    if (frame.end() != 0) return ENQ_ERROR;
    // An interval below 1 runs one cycle and answers 0; otherwise the next cycle starts after a
    // pause taken with the frame already closed.
    if (interval < 1) return 0;
    NtSleep(uint32_t(interval));
  }
}

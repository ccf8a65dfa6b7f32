// Installation of the lock table in this process (the operation frame is in
// frame.cpp).
//
// Map:
//   parameters and seams   clocks, sleep, install hook
//   installation           sizing, create or attach, completion
//   once per process       EnqMemInitOnce
//
// The creator holds the table semaphore from before the segment exists until
// its contents are restored and TableSize (the readiness mark) is written. An
// attacher releases the semaphore while it waits for that mark, then takes it
// again for its own index set-up. A process killed inside the frame leaves
// the semaphore to the next waiter and the transaction mark set; the next
// frame reports it and puts the table back from the journal (journal.h).
//
// Nothing of the segment is trusted before it was checked: an attacher
// compares the header's format and geometry with its own computation and the
// segment's size, and a refused segment is unmapped again, so that a later
// request never takes a mapping it already had for a creation.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "locktab/admfuncs.h"
#include "diag/param.h"
#include "locktab/frame.h"
#include "locktab/intreq.h"
#include "locktab/journal.h"
#include "locktab/lkext.h"
#include "locktab/lkint.h"
#include "locktab/lst.h"
#include "locktab/stamp.h"
#include "locktab/table.h"
#include "os/clock.h"
#include "os/ntport.h"
#include "os/sem.h"
#include "os/shm.h"
#include "text/u16.h"

EnqClock EnqTimeClock = {PfClock, 0xFFFFFFFFu};
EnqClock EnqLockClock = {PfClock, 0xFFFFFFFFu};

namespace {

// ---- parameters and seams ------------------------------------------------------

EnqInstallHookFn installHook = nullptr;

void installPoint(int point) {
  if (installHook != nullptr) installHook(point);
}

// "TRUE", "true" or a value beginning with '1'.
bool paramOn(const ORV_UTF16* name) {
  const ORV_UTF16* v = orvparam_value(name);
  return orvparam_is(v, "TRUE", ORVPARAM_UPPER_OR_LOWER) || orvparam_lead_digit(v) == 1;
}

// ---- process state ---------------------------------------------------------------

bool installed = false;
bool installing = false;
int32_t topListLen = 0;

void* topStat[2] = {nullptr, nullptr};

uint32_t pfClockMax() {
  PfClock();  // the clock publishes its maximum once it runs
  return PfClockMax != 0 ? PfClockMax : 0xFFFFFFFFu;
}

// Logs a refusal of the installation with its texts (each a GZZ line) and
// reports the fill levels in final form.
int refuse(const ORV_UTF16* id, const ORV_UTF16* text1, const ORV_UTF16* text2 = nullptr) {
  DPTRC_LOG(id, cU(""));
  DPTRC_LOG(cU("GZZ"), cU("%32.32s"), text1);
  if (text2 != nullptr) DPTRC_LOG(cU("GZZ"), cU("%32.32s"), text2);
  EnqAdmFn.EnqReportFillLevel(1);
  return ENQ_ERROR;
}

// Whether the administration registered its table (locktab/admfuncs.h): every
// operation's frame hands its changes to the backup file, replication and the
// log through it, so without it no table is installed. The link of the
// enqueue layer makes it certain; this guards a program linked otherwise.
bool admFuncsRegistered() {
  if (EnqAdmFn.name != nullptr) return true;
  DPTRC_LOG(cU("GEF"), cU(""));
  DPTRC_LOG(cU("GZZ"), cU("%32.32s"), cU("Administration not registered"));
  return false;
}

}  // namespace

constinit EnqAdmFuncs EnqAdmFn = {};

void EnqSetAdmFuncs(const EnqAdmFuncs* funcs) { EnqAdmFn = funcs != nullptr ? *funcs : EnqAdmFuncs{}; }

void EnqSetInstallHook(EnqInstallHookFn fn) { installHook = fn; }
bool EnqMemInstalled() { return installed; }

// ---- installation ----------------------------------------------------------------

namespace {

void chooseClocks() {
  EnqClock pf = {PfClock, pfClockMax()};
  EnqClock tod = {PfGetTimeOfDay, pf.max};
  EnqTimeClock = EnqLockClock = pf;
  const ORV_UTF16* v = orvparam_value(cU("enque/use_pfclock2"));
  if (v == nullptr) return;
  DPTRC(TrcFileEnq, 1, cU("Enqueue Info: enque/use_pfclock2 = %s\n"), v);
  if (orvparam_is(v, "TRUE", ORVPARAM_UPPER_OR_LOWER) || orvparam_is(v, "ALL", ORVPARAM_UPPER_OR_LOWER)) {
    EnqTimeClock = EnqLockClock = tod;
    DPTRC(TrcFileEnq, 1, cU("Enqueue Info: use pfclock2 for time measurement\n"));
  } else if (orvparam_is(v, "LOCK", ORVPARAM_UPPER_OR_LOWER)) {
    EnqLockClock = tod;
    DPTRC(TrcFileEnq, 1, cU("Enqueue Info: use pfclock2 for lock time measurement\n"));
  } else {
    DPTRC_ERR(TrcFileEnq, cU("Enqueue Info: enque/use_pfclock2, invalid value"));
  }
}

void chooseTopListLength() {
  int64_t t = orvparam_number(cU("enque/top_list_length"), 10);
  if (t < 1) t = 1;
  if (t > 100) t = 100;
  if (topStat[0] == nullptr) {
    topStat[0] = calloc(size_t(t), 12);
    topStat[1] = calloc(size_t(t), 12);
    if (topStat[0] == nullptr || topStat[1] == nullptr) {
      DPTRC_ERR(TrcFileEnq, cU("%s: malloc(%d) for Top statistics failed -> disabled"), cU("EnqMemInstall"), 12);
      free(topStat[0]);
      free(topStat[1]);
      topStat[0] = topStat[1] = nullptr;
      t = 0;
    }
    topListLen = int32_t(t);
  }
}

// Configured size and sizing: 0, or 8 after the refusal was logged.
int sizeTable(EnqSizing* sz) {
  // Absent, negative or past 2 GB reads 0, refused below.
  int32_t size = int32_t(orvparam_size(cU("enque/table_size"), 1024, 0x7FFFFFFF, 0));
  DPTRC(TrcFileEnq, 2, cU("Enqueue Info: enque/table_size = %d\n"), size);
  ORV_UTF16 text[64];
  snprintfU16(text, 64, cU("enque/table_size = %d, increase value!"), size);
  const ORV_UTF16* ignore = orvparam_value(cU("enque/table_size_min_ignore"));
  bool minIgnore = orvparam_is(ignore, "TRUE", ORVPARAM_UPPER_OR_LOWER);
  if (size < int32_t(ENQ_MIN_TABLE_SIZE) && !minIgnore) {
    // The log lines are cut at 32 characters and give bytes: the whole line
    // in the parameter's unit.
    DPTRC_ERR(TrcFileEnq, cU("Enqueue Table too small: enque/table_size = %d KB (%d bytes), at least %d KB"),
              size >> 10, size, int32_t(ENQ_MIN_TABLE_SIZE) >> 10);
    return refuse(cU("GEA"), cU("Enqueue Table too small."), text);
  }
  if (EnqComputeSizing(size, topListLen, sz) != 0) {
    if (sz->Total > sz->TableSize)
      return refuse(cU("GEA"), cU("Configured Enqueue Table Size causes Problems"),
                    cU("Try another Size for Enqueue-Table"));
    return refuse(cU("GEA"), cU("Enqueue Table too small."), text);
  }
  return 0;
}

// Index and list set-up of this process inside `frame`: 0, or 8 after the
// frame was ended and the failure logged.
int setUpProcessLists(EnqFrame& frame) {
  const ORV_UTF16* text = nullptr;
  if (InitFiIndexes() != 0) text = cU("Hash init failed");
  else if (InitEntryStampIdx(int32_t(EnqAdm->MaxEntries)) != 0)
    text = cU("Initialization of Index Table failed");
  else if (InitEntryMarkedForDel(int32_t(EnqAdm->MaxEntries)) != 0)
    text = cU("Initialization of EMFD Table failed");
  if (text == nullptr) return 0;
  frame.end();
  return refuse(cU("GEF"), text);
}

// Refuses a segment of another format (or an unfinished one: `title`): the
// log entry of the installation and a line naming the field with its value
// and the expected one.
int refuseFormat(const char* field, uint64_t value, uint64_t expected,
                 const ORV_UTF16* title = cU("Illegal Format/Version of Shared Enqueue Table.")) {
  ORV_UTF16 f16[32];
  int i = 0;
  for (; field[i] != 0 && i < 31; i++) f16[i] = ORV_UTF16(field[i]);
  f16[i] = 0;
  DPTRC_ERR(TrcFileEnq, cU("Enqueue: header field %s = %u, expected %u"), f16, uint32_t(value), uint32_t(expected));
  ORV_UTF16 text[40];
  snprintfU16(text, 40, cU("Bad header field %s"), f16);
  return refuse(cU("GEF"), title, text);
}

// Checks the header of an attached segment against this process's own layout
// rule and the segment's size: 0, or 8 after the refusal naming the field.
// The journal's offset behind a table of this size: where a cache line
// starts in the mapping (the segment's user area, and with it the header,
// begins 80 bytes into its page), so that each of the journal's lines of
// 64 bytes is one line of the processor: a process's log, its statistics.
constexpr uint64_t kShmUserOfs = 80;
uint64_t journalOfsBehind(uint64_t tableSize) {
  return ((kShmUserOfs + tableSize + 63u) & ~uint64_t{63}) - kShmUserOfs;
}

// A table of another format, as another build of the library lays it out
// (its processes read some of the header's words otherwise): said once on
// standard error, where the operator of an upgrade or a rollback reads it.
void sayOtherFormat(uint32_t format) {
  static bool said = false;
  if (said) return;
  said = true;
  const int sysnr = EnqShmKey == SHM_ENQ_TABLE_KEY_GLOBAL ? 99 : int(orvparam_number(cU("ORVSYSTEM"), 0));
  fprintf(stderr,
          "Enqueue: the lock table of system %d has header format %u, this build's is %u (a table that another "
          "build of this library made): every request of this process is refused until every process of that "
          "table has ended; an upgrade or a rollback ends them all first\n",
          sysnr, unsigned(format), unsigned(ENQ_FORMAT));
  fflush(stderr);
}

int checkGeometry(const EnqAdmin* a, uint64_t segmentSize) {
  if (a->Format != ENQ_FORMAT) {
    sayOtherFormat(a->Format);
    return refuseFormat("Format", a->Format, ENQ_FORMAT);
  }
  struct Field {
    const char* name;
    uint64_t value, expected;
  };
  const uint64_t n = a->MaxEntries;
  const Field fixed[] = {
      {"AdmSize2", a->AdmSize2, ENQ_ADM_SIZE},
      {"ArgIdxSize", a->ArgIdxSize, ENQ_ARG_IDX_SIZE},
      {"UserIdxSize", a->UserIdxSize, ENQ_USER_IDX_SIZE},
      {"EntrySize", a->EntrySize, ENQ_ENTRY_SIZE},
      {"TopUserRowSize", a->TopUserRowSize, ENQ_TOP_USER_SIZE},
      {"TopArgRowSize", a->TopArgRowSize, ENQ_TOP_ARG_SIZE},
      {"MaxArgs", a->MaxArgs, n},
      {"MaxUsers", a->MaxUsers, n},
      {"MaxTopArgs", a->MaxTopArgs, a->MaxTopUsers},
  };
  for (const Field& f : fixed)
    if (f.value != f.expected) return refuseFormat(f.name, f.value, f.expected);
  // Counts the segment cannot hold are refused before any product is formed.
  if (n < 2 || n > segmentSize / ENQ_LOCK_SPACE) return refuseFormat("MaxEntries", n, 0);
  if (a->MaxTopUsers > 100) return refuseFormat("MaxTopUsers", a->MaxTopUsers, 100);
  EnqSizing sz{};
  sz.MaxEntries = sz.MaxUsers = sz.MaxArgs = int32_t(n);
  sz.TopLen = int32_t(a->MaxTopUsers);
  sz.HashSize = EnqFiAreaSize(int32_t(n));
  EnqAreaOffsets o;
  EnqComputeOffsets(sz, &o);
  const Field layout[] = {
      {"HashSize", a->HashSize, uint64_t(sz.HashSize)},
      {"ArgIdxOfs", a->ArgIdxOfs, o.ArgIdxOfs},
      {"UserIdxOfs", a->UserIdxOfs, o.UserIdxOfs},
      {"EntryOfs", a->EntryOfs, o.EntryOfs},
      {"TopUserOfs", a->TopUserOfs, o.TopUserOfs},
      {"TopArgOfs", a->TopArgOfs, o.TopArgOfs},
      {"HashOfs", a->HashOfs, o.HashOfs},
  };
  for (const Field& f : layout)
    if (f.value != f.expected) return refuseFormat(f.name, f.value, f.expected);
  const uint64_t end = uint64_t(ENQ_ADM_SIZE) + o.End;
  if (a->TableSize < end || a->TableSize > segmentSize) return refuseFormat("TableSize", a->TableSize, end);
  EnqJournalHead jl{};
  const uint64_t jsize = EnqJournalSize(uint32_t(n), uint32_t(n), uint32_t(n), &jl);
  const uint64_t jofs = journalOfsBehind(a->TableSize);
  if (a->JournalOfs != jofs) return refuseFormat("JournalOfs", a->JournalOfs, jofs);
  if (a->JournalSize != jsize || jofs + jsize > segmentSize) return refuseFormat("JournalSize", a->JournalSize, jsize);
  return 0;
}

// The journal of a table of this sizing lies behind the configured size.
uint32_t journalOfs(const EnqSizing& sz) { return uint32_t(journalOfsBehind(uint32_t(sz.TableSize))); }
uint32_t journalSize(const EnqSizing& sz) {
  EnqJournalHead layout{};
  return EnqJournalSize(uint32_t(sz.MaxArgs), uint32_t(sz.MaxUsers), uint32_t(sz.MaxEntries), &layout);
}

// Creates the table inside the installation's frame, which it ends.
int createTable(EnqAdmin* adm, const EnqSizing& sz, EnqFrame& frame) {
  DPTRC(TrcFileEnq, 2, cU("Memory-resident Enqueue Table created\n"));
  EnqLayoutHeader(adm, sz);
  adm->JournalOfs = journalOfs(sz);
  adm->JournalSize = journalSize(sz);
  EnqJournalFormat(adm, reinterpret_cast<uint8_t*>(adm) + adm->JournalOfs);
  EnqSetAreaPointers(adm);
  const char* field = nullptr;
  EnqJournalUse(adm, &field);
  EnqFrameKeepGeometry(adm);
  if (setUpProcessLists(frame) != 0) return ENQ_ERROR;
  InitEnqStamp(uint32_t(time(nullptr)));
  EnqStampAllEntries();
  adm->BackupDisabled = paramOn(cU("enque/backup_disabled")) ? 1 : 0;
  if (EnqIsEnserver()) {
    // Only a server with hooks takes the changes itself; without them the
    // server replicates to the library like any process.
    adm->Replicated = EnqAdmFn.EnqRepHooksActive() ? 1 : 0;
    adm->RepSortMin = uint32_t(orvparam_number(cU("enque/min_sort_for_replication"), 200));
    adm->RepLogLevel = uint32_t(orvparam_number(cU("enque/log_replication"), 0));
  }
  EnqAdmFn.EnqBackupFileInit();
  // An operation cut short when every process of the old table died left
  // its undo: the file goes back to before it, before anything reads it
  // (the APPLY start, admin/undo.h).
  EnqAdmFn.EnqBackupUndoApply();
  LstReset();
  installPoint(ENQ_INSTALL_CREATED);
  std::atomic_ref<uint32_t>(adm->TableSize).store(uint32_t(sz.TableSize));
  installPoint(ENQ_INSTALL_READY);
  // The restore, then the REWRITE of the file (LstResetFile, its own undo).
  EnqAdmFn.LstRestore();
  if (EnqIsEnserver()) EnqAdmFn.EnqRepRestoreFromReplica();
  int rc = frame.end();
  // What the restore leaves to run without the semaphore (a command that may
  // use the table itself).
  EnqAdmFn.EnqRepAfterInstall();
  return rc;
}

// Attaches a table another process created: the installation's frame ends
// once the readiness mark is read, the process's own set-up has a frame of
// its own.
int attachTable(EnqAdmin* adm, uint64_t segmentSize, EnqFrame& installFrame) {
  DPTRC(TrcFileEnq, 2, cU("Memory-resident Enqueue Table attached\n"));
  // The creator holds the semaphore from before the segment exists until it
  // has set the readiness mark; this process holds it now. A mark still 0
  // can never be set any more (the creator died while initialising, or the
  // header is damaged): waiting for it would only delay the refusal.
  const uint32_t ready = std::atomic_ref<uint32_t>(adm->TableSize).load();
  installFrame.end();
  EnqAdmFn.EnqBackupFileInit();
  if (const ORV_UTF16* v = orvparam_value(cU("enque/wait_init_timeout")))
    DPTRC(TrcFileEnq, 1, cU("Info: enque/wait_init_timeout = %s (not waited for)\n"), v);
  if (adm->AdmSize != ENQ_ADM_SIZE) return refuseFormat("AdmSize", adm->AdmSize, ENQ_ADM_SIZE);
  if (ready == 0) return refuseFormat("TableSize", 0, segmentSize, cU("Table Init was never completed"));
  if (checkGeometry(adm, segmentSize) != 0) return ENQ_ERROR;
  EnqSetAreaPointers(adm);
  const char* field = nullptr;
  if (EnqJournalUse(adm, &field) != 0) return refuseFormat(field, 0, 0);
  EnqFrameKeepGeometry(adm);
  EnqFrame frame;
  if (!frame.begun()) return ENQ_ERROR;
  if (setUpProcessLists(frame) != 0) return ENQ_ERROR;
  if (adm->Replicated == 0 || EnqIsEnserver()) EnqAdmFn.EnqRepAttach();
  return frame.end();
}

// Forgets the process's view of a refused segment and unmaps it (the last
// process to leave a segment removes it; others keep theirs untouched).
void forgetSegment() {
  if (EnqFiUser != nullptr) FiReleaseHandle(EnqFiUser);
  if (EnqFiArg != nullptr) FiReleaseHandle(EnqFiArg);
  EnqFiUser = EnqFiArg = nullptr;
  EnqFiArea = nullptr;
  const char* field = nullptr;
  EnqJournalUse(nullptr, &field);
  EnqAdm = nullptr;
  ArgTable = UserTable = EntryTable = TopUser = TopArg = HashBase = nullptr;
  EnqMaxArgs = EnqMaxUsers = EnqMaxEntries = 0;
  ShmDelete(EnqShmKey);
}

// After a refused semaphore or segment: when the reason is a removed admin
// table or table segment that other processes still use (an operator's ipcrm
// under running processes), says so where an operator reads it, once per
// removed segment (every request of the process tries the installation),
// from the look the refusal rested on (a second look may find otherwise).
void reportRemovedInUse() {
  static int reportedId = -1;
  ShmRemovedCopy copy{}, table{};
  int object = ENQ_REMOVED_NONE;
  // Both are taken, so that neither is said at a later refusal of another cause.
  const bool tableRefused = ShmRefusedRemoved(EnqShmKey, &table) == 1;
  if (ShmRefusedRemoved(SHM_SEM_ADM_KEY, &copy) == 1) {
    object = ENQ_REMOVED_ADMIN;
  } else if (tableRefused) {
    object = ENQ_REMOVED_SEGMENT;
    copy = table;
  }
  if (object == ENQ_REMOVED_NONE || copy.id == reportedId) return;
  reportedId = copy.id;
  EnqReportRemoved(object, &copy);
}

// Records the backup file still owes (a removal or write that failed, its
// undo could not be saved) are written before the process leaves, under a
// frame, as any flush: a process that may be the last would otherwise take
// them with the table, and a lock released with answer 0 would come back at
// the next start. Where the undo still cannot be saved, the leaving flush
// writes them without (LEAVING, admin/undo.h). A change under the table
// still unanswered is rewritten there once the file stands still: the
// process waits for that once, before its frame, without the semaphore
// (EnqBackupBeforeLeaving), so that no other process's request waits
// behind it. As the settling: not beside a frame of this process. Once per
// process (the server's stop, then its exit): true when the file owes
// nothing afterwards.
bool leftTheTable = false;
bool flushDueOnLeaving() {
  if (!installed || EnqAdm == nullptr) return true;
  if (EnqFrameHeldInProcess()) return false;
  if (leftTheTable || !EnqAdmFn.EnqBackupDue()) return true;
  leftTheTable = true;
  // A change under the table that the leaving frame found right before its
  // writes (the file written in place beside records due) is waited for and
  // answered by one more.
  for (int round = 0; round < 2; round++) {
    if (round == 1 && !EnqAdmFn.EnqBackupDue()) return true;
    EnqAdmFn.EnqBackupBeforeLeaving();
    EnqAdmFn.EnqBackupLeaving(true);
    EnqFrame frame;
    frame.end();
    EnqAdmFn.EnqBackupLeaving(false);
  }
  return !EnqAdmFn.EnqBackupDue();
}

// At the exit of the process (also the end of a JVM): an operation that
// died inside the table is settled while the segment exists, for this
// process may be the last to leave it. Only when the process still maps the
// table where it installed it (tests remove segments under a process).
void settleAtExit() {
  if (!installed || EnqAdm == nullptr) return;
  int found = 0;
  void* addr = nullptr;
  if (ShmInfo(EnqShmKey, &found, nullptr, &addr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0 ||
      found != EnqShmKey || addr != static_cast<void*>(EnqAdm))
    return;
  EnqMemSettleOpenTransaction();
  flushDueOnLeaving();
}

void completeInstallation(bool created) {
  static bool exitHandler = false;
  if (!exitHandler) exitHandler = atexit(settleAtExit) == 0;
  installed = true;
  EnqFrameWatchObjects();
  std::atomic_ref<uint32_t>(EnqAdm->ChangeCount).fetch_add(1);
  // Every installing process, an attaching one too, sets the shared switch
  // from its own profile, as the system does: a log switched on by 'X' goes
  // off when a process without enque/logging attaches (README.md says so).
  EnqAdm->Logging = paramOn(cU("enque/logging")) ? 1 : 0;
  EnqAdmFn.EnqLogFileOpen(created ? 1 : 0);
  if (EnqAdmFn.EnqLogFileIsOpen()) {
    ORV_UTF16 tm16[16], dt16[16];
    time_t now = time(nullptr);
    LocalTimeTextU16(tm16, 16, "%H:%M:%S", now);
    LocalTimeTextU16(dt16, 16, "%Y/%m/%d", now);
    EnqAdmFn.EnqLogFileWrite(cU("**** Enqueue Initialization at %s %s ****\n"), tm16, dt16);
  }
  EnqReportFillLevelNow();
  EnqSetRequestDoneHook(EnqAdmFn.EnqAddServerTime);
}

}  // namespace

int EnqMemInstall() {
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), cU("EnqMemInstall"));
  if (!admFuncsRegistered()) return ENQ_ERROR;
  chooseClocks();
  chooseTopListLength();
  EnqSizing sz;
  if (sizeTable(&sz) != 0) return ENQ_ERROR;

  bool global = orvparam_switch(cU("enque/sysnr_99"), "TRUE");
  EnqShmKey = global ? SHM_ENQ_TABLE_KEY_GLOBAL : SHM_ENQ_TABLE_KEY;
  EnqSemKey = global ? SEM_ENQ_TABLE_KEY_GLOBAL : SEM_ENQ_TABLE_KEY;
  if (global) DPTRC(TrcFileEnq, 1, cU("EnqueueInfo: using sysnr_99 lock table\n"));

  if (SemInit(EnqSemKey, -1) != 0) {
    reportRemovedInUse();
    return refuse(cU("GEF"), cU("Initialization of Semaphore failed"));
  }
  // Who still uses a removed table is looked at before the frame: the look
  // reads every process's maps, and the table's semaphore waits for nobody.
  ShmRemovedLookAhead(EnqShmKey);
  EnqFrame frame;
  if (!frame.begun()) {
    reportRemovedInUse();
    return ENQ_ERROR;
  }

  void* addr = nullptr;
  const uint64_t segSize = uint64_t(journalOfs(sz)) + journalSize(sz);
  // A key this process still has mapped is an attachment, never a creation.
  int found = 0;
  bool mapped = ShmInfo(EnqShmKey, &found, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0 &&
                found == EnqShmKey;
  // No second table while processes still use one removed under them. A
  // table whose last process leaves after the create found it is made anew.
  bool created = false;
  int rc = mapped ? ShmCreateOut(EnqShmKey, segSize, SHM_FLAG_ATTACH, &addr)
                  : ShmCreateOrAttach(EnqShmKey, segSize, SHM_FLAG_ONE_COPY, &addr, &created);
  if (rc != SHM_OK) {
    ORV_UTF16 text[96];
    snprintfU16(text, 96, cU("ShmCreate(%d, %d, %s, ..) rtc=%d"), EnqShmKey, sz.TableSize,
                mapped ? cU("SHM_ATTACH") : cU("SHM_CREATE"), rc);
    frame.end();
    reportRemovedInUse();
    return refuse(cU("GEF"), cU("Initialization of Shared Memory failed"), text);
  }
  EnqAdmin* adm = static_cast<EnqAdmin*>(addr);
  uint64_t attachedSize = 0;
  ShmInfo(EnqShmKey, &found, &attachedSize, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  rc = created ? createTable(adm, sz, frame) : attachTable(adm, attachedSize, frame);
  if (rc != 0) {
    // The next operation installs anew, from the segment's key: the mapping
    // goes, so that it is never taken for a creation of this process.
    forgetSegment();
    return ENQ_ERROR;
  }
  completeInstallation(created);
  return 0;
}

int EnqMemInitOnce() {
  if (installed || installing) return 0;
  if (TrcFileEnq == nullptr) {
    const ORV_UTF16* trc = orvparam_value(cU("rdisp/TRACE"));
    int level = int(orvparam_parse_number(trc));
    // Appended: the processes of one folder share the file.
    TrcFileEnq = DpTrcOpenFile(trc != nullptr ? cU("dev_eq") : nullptr, DPTRC_APPEND, level);
    if (trc != nullptr) DpTrcKeepBounded(DPTRC_FILE_BOUND);
  }
  installing = true;
  int rc = EnqMemInstall();
  installing = false;
  if (rc != 0) {
    DPTRC_LOG(cU("GEI"), cU(""));
    DPTRC_ERR(TrcFileEnq, cU("Initialization failed."));
    return ENQ_ERROR;
  }
  installed = true;
  return 0;
}

int EnqMemUseBlock(EnqAdmin* adm) {
  if (!admFuncsRegistered()) return ENQ_ERROR;
  EnqSetAreaPointers(adm);
  const char* field = nullptr;
  EnqJournalUse(nullptr, &field);
  EnqFrameKeepGeometry(adm);
  if (InitFiIndexes() != 0 || InitEntryStampIdx(int32_t(adm->MaxEntries)) != 0 ||
      InitEntryMarkedForDel(int32_t(adm->MaxEntries)) != 0) {
    EnqAdm = nullptr;
    return ENQ_ERROR;
  }
  if (EnqTimeClock.now == PfClock) EnqTimeClock.max = EnqLockClock.max = pfClockMax();
  installed = true;
  return 0;
}

bool EnqMemLeave() {
  EnqMemSettleOpenTransaction();
  return flushDueOnLeaving();
}

void EnqMemSettleOpenTransaction() {
  // Not while a thread of this process is inside a frame (the caller's own,
  // or, at the exit of a JVM, a thread still inside a call): that frame is not
  // waited for, it ends the way its thread does.
  if (!installed || EnqAdm == nullptr || EnqJournalStatBase() == nullptr || EnqFrameHeldInProcess()) return;
  if (std::atomic_ref<uint32_t>(EnqAdm->TransactionOpen).load(std::memory_order_acquire) == 0) return;
  // The frame's begin restores the table (and with it the backup file's
  // records) or finds the operation complete; a live holder is waited for.
  EnqFrame frame;
  frame.end();
}

void EnqMemForget() {
  free(EntryStampIdx);
  free(EntryStampIdxRepeatCnt);
  free(EntryMarkedForDel);
  EntryStampIdx = EntryStampIdxRepeatCnt = EntryMarkedForDel = nullptr;
  NoEntryStampIdx = EntryMarkedForDelCount = 0;
  installed = installing = false;
  EnqFrameForget();
  EnqAdm = nullptr;
  ArgTable = UserTable = EntryTable = TopUser = TopArg = HashBase = nullptr;
  EnqMaxArgs = EnqMaxUsers = EnqMaxEntries = 0;
  const char* field = nullptr;
  EnqJournalUse(nullptr, &field);
  EnqFiArea = nullptr;
  if (EnqFiUser != nullptr) FiReleaseHandle(EnqFiUser);
  if (EnqFiArg != nullptr) FiReleaseHandle(EnqFiArg);
  EnqFiUser = EnqFiArg = nullptr;
}

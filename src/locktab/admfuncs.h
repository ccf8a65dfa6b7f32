// What the lock table hands to its administration (src/admin): the backup
// file and its undo, replication and the restore at start, the enqueue log,
// statistics, verification, dumps and the top lists. The administration stands
// above the lock table in the enqueue layer (it reads, lists, verifies and
// restores the table through locktab/locktab.h), so the lock table reaches it
// only through this table of functions, which the administration registers
// when the program or library is loaded (src/admin/admfuncs.cpp); it never
// calls them by name. Each member has the name and the contract of the
// administration's function it points to (declared in admin/enqadm.h,
// admin/enqadmops.h, admin/enqbackup.h and admin/statistics.h).
//
// The registration is certain: every program that links the enqueue layer
// links the registering file (the layer's link options name its anchor,
// EnqAdmFuncsAnchor), and the installation of the table refuses to run
// while none is registered (EnqMemInstall and EnqMemUseBlock answer 8 with
// an error line), so no operation ever runs without its backup write,
// replication or log.
#pragma once

#include <cstdint>
#include <cstdio>

#include "text/orvtypes.h"

struct EnqGlobalStatistics;

struct EnqAdmFuncs {
  const ORV_UTF16* name;  // for the trace

  // The frame's end and begin: replication, backup file, statistics report.
  int (*EnqRepCheckAbortedTrans)();
  int (*EnqRepReplicate)();
  int (*EnqRepInsertList)();
  void (*EnqRepBeginTrans)();
  bool (*EnqRepMarkMissedCopies)();
  int (*EnqBackupFileFlush)();
  void (*EnqStatisticsAfterFrame)();

  // The backup file's records and the undo of an operation's records (the
  // journal's end and the restore of an interrupted operation).
  int (*LstBackup)(uint32_t entrySlot);
  void (*LstRmBackup)(uint32_t entrySlot);
  void (*EnqBackupRecordsAgree)(const uint32_t* entrySlots, uint32_t n);
  bool (*EnqBackupUndoClose)();
  bool (*EnqBackupUndoSettle)(bool putBack);
  void (*EnqBackupUndoCheck)(const char* move);
  int (*EnqBackupRetryDue)();

  // The installation: backup file, undo, replica, restore at start, leaving.
  void (*EnqBackupFileInit)();
  int (*EnqBackupHeldElsewhere)();
  int (*EnqBackupUndoApply)();
  bool (*EnqBackupDue)();
  void (*EnqBackupLeaving)(bool on);
  bool (*EnqBackupBeforeLeaving)();
  int (*EnqRepAttach)();
  bool (*EnqRepHooksActive)();
  int (*EnqRepRestoreFromReplica)();
  void (*LstRestore)();
  void (*EnqRepAfterInstall)();

  // The start-up and shutdown actions.
  int* EnqBackupHdl;
  int (*EnqFileClose)(int handle, int* status);
  void (*EnqMemSuppressBackupFileWriting)();
  int (*EnqCallExternalProgram)(const ORV_UTF16* command, int async);

  // Enqueue log file and its time texts.
  int (*EnqLogFileOpen)(int truncate);
  bool (*EnqLogFileIsOpen)();
  void (*EnqLogFileWrite)(const ORV_UTF16* fmt, ...);
  void (*EnqLogRequest)();
  void (*EnqLogError)(const ORV_UTF16* text);
  const ORV_UTF16* (*EnqTimeStr)();
  const ORV_UTF16* (*EnqDateStr)();
  const ORV_UTF16* (*EnqLogTimeStr)();
  int64_t* EnqLogTruncTimeSeen;

  // Statistics and diagnosis.
  int (*EnqStatistics)(FILE* stream);
  void (*EnqTracePhaseTimes)(EnqGlobalStatistics* stat, int flag);
  void (*EnqReportFillLevel)(int final);
  int (*EnqStoreTopHist)();
  int (*EnqAddServerTime)(uint32_t usec);
  int (*EnqResetStatistics)();
  int (*EnqVerify)();
  int (*EnqDumpTables)();
  int (*SpecialInfo)(const ORV_UTF16* name, const ORV_UTF16* arg, const ORV_UTF16* client, const ORV_UTF16* uname);

  // State transfer.
  void (*PrepareEntriesForStatetransfer)(const uint32_t* stamp);
  int (*EnqRepStateTransfer)();
};

// A copy of the table in force (every member null until the administration
// registers it). The lock table calls through it directly,
// EnqAdmFn.LstBackup(slot): a copy, not a pointer, so that a call costs what
// a call by name costs (one indirect call, no load of a pointer before it).
ORV_API extern EnqAdmFuncs EnqAdmFn;

// Whether this process's running operation opened the undo of the backup
// records it writes (process-local): the administration sets it when the undo
// begins and clears it when it ends; the journal's end tests it instead of
// calling EnqBackupUndoClose on every operation.
ORV_API extern bool EnqBackupUndoActive;

// Registers the administration's table (copied; null: none).
ORV_API void EnqSetAdmFuncs(const EnqAdmFuncs* funcs);

// The administration's table for the lock table (locktab/admfuncs.h),
// registered when the program or library is loaded. The enqueue layer's link
// options name EnqAdmFuncsAnchor, so this file is linked into every program
// that links the layer, also one that calls nothing of admin by name.
#include "admin/admin.h"
#include "locktab/locktab.h"

namespace {

const EnqAdmFuncs kAdmFuncs = {
    .name = cU("admin"),
    .EnqRepCheckAbortedTrans = EnqRepCheckAbortedTrans,
    .EnqRepReplicate = EnqRepReplicate,
    .EnqRepInsertList = EnqRepInsertList,
    .EnqRepBeginTrans = EnqRepBeginTrans,
    .EnqRepMarkMissedCopies = EnqRepMarkMissedCopies,
    .EnqBackupFileFlush = EnqBackupFileFlush,
    .EnqStatisticsAfterFrame = EnqStatisticsAfterFrame,
    .LstBackup = LstBackup,
    .LstRmBackup = LstRmBackup,
    .EnqBackupRecordsAgree = EnqBackupRecordsAgree,
    .EnqBackupUndoClose = EnqBackupUndoClose,
    .EnqBackupUndoSettle = EnqBackupUndoSettle,
    .EnqBackupUndoCheck = EnqBackupUndoCheck,
    .EnqBackupRetryDue = EnqBackupRetryDue,
    .EnqBackupFileInit = EnqBackupFileInit,
    .EnqBackupHeldElsewhere = EnqBackupHeldElsewhere,
    .EnqBackupUndoApply = EnqBackupUndoApply,
    .EnqBackupDue = EnqBackupDue,
    .EnqBackupLeaving = EnqBackupLeaving,
    .EnqBackupBeforeLeaving = EnqBackupBeforeLeaving,
    .EnqRepAttach = EnqRepAttach,
    .EnqRepHooksActive = EnqRepHooksActive,
    .EnqRepRestoreFromReplica = EnqRepRestoreFromReplica,
    .LstRestore = LstRestore,
    .EnqRepAfterInstall = EnqRepAfterInstall,
    .EnqBackupHdl = &EnqBackupHdl,
    .EnqFileClose = EnqFileClose,
    .EnqMemSuppressBackupFileWriting = EnqMemSuppressBackupFileWriting,
    .EnqCallExternalProgram = EnqCallExternalProgram,
    .EnqLogFileOpen = EnqLogFileOpen,
    .EnqLogFileIsOpen = EnqLogFileIsOpen,
    .EnqLogFileWrite = EnqLogFileWrite,
    .EnqLogRequest = EnqLogRequest,
    .EnqLogError = EnqLogError,
    .EnqTimeStr = EnqTimeStr,
    .EnqDateStr = EnqDateStr,
    .EnqLogTimeStr = EnqLogTimeStr,
    .EnqLogTruncTimeSeen = &EnqLogTruncTimeSeen,
    .EnqStatistics = EnqStatistics,
    .EnqTracePhaseTimes = EnqTracePhaseTimes,
    .EnqReportFillLevel = EnqReportFillLevel,
    .EnqStoreTopHist = EnqStoreTopHist,
    .EnqAddServerTime = EnqAddServerTime,
    .EnqResetStatistics = EnqResetStatistics,
    .EnqVerify = EnqVerify,
    .EnqDumpTables = EnqDumpTables,
    .SpecialInfo = SpecialInfo,
    .PrepareEntriesForStatetransfer = PrepareEntriesForStatetransfer,
    .EnqRepStateTransfer = EnqRepStateTransfer,
};
[[maybe_unused]] const bool admFuncsRegistered = (EnqSetAdmFuncs(&kAdmFuncs), true);

}  // namespace

// The anchor the enqueue layer's link options name (src/CMakeLists.txt).
extern "C" ORV_API const int EnqAdmFuncsAnchor = 1;

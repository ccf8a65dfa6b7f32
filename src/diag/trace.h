// Developer trace: the one diagnostic channel every component writes to.
//
// One process-global trace level (TrcLevel) that each call site tests before
// it writes; three handle variables (TrcFileEnq, TrcFileDefault, TrcFileIpc)
// that name where the lines go; a family of line writers with fixed line
// formats (ordinary, error, warning, system-error and ***LOG lines); trace
// files with their header block and time lines; memory dumps; trace
// components.
//
// Call-site protocol: test the level, DpTrcLock, for error/warning lines
// DpTrcSetLocation, write, DpTrcUnlock. The DPTRC* macros at the end of this
// file do exactly that in one line; a disabled line costs one compare.
//
// All writers share one line buffer: one trace statement must finish before
// the next starts (the library is entered by one thread at a time).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "text/orvtypes.h"

// A trace handle: null (standard error), an open FILE (what DpTrcOpenFile
// returns) or a component handle (CTrcNewComp). FILE* converts to it.
typedef void* TrcHandle;

// ---------------------------------------------------------------------------
// Process-global trace state
// ---------------------------------------------------------------------------

// Trace level: 0 off, 1 errors and warnings, 2 normal flow, 3 detail.
extern ORV_API int32_t TrcLevel;
// Level of the line about to be written; 2 at rest. A site writing a level-1
// or level-3 line sets it before the writer and back to 2 after.
extern ORV_API int32_t TrcEntryLevel;
// Location of the next error/warning/***LOG line: "%-12.12s%d" of file, line.
extern ORV_API ORV_UTF16 TrcLocation[32];
// Handles of the enqueue code, of the trace module/error information/network
// layer, and of the semaphore and shared-memory services. Null: stderr.
extern ORV_API TrcHandle TrcFileEnq;
extern ORV_API TrcHandle TrcFileDefault;
extern ORV_API TrcHandle TrcFileIpc;
// The first file DpTrcOpenFile opened; target of the trace's own complaints.
extern ORV_API FILE* TrcDefaultFile;
// Switch of the ***LOG idiom (0 off); 3 at start, nothing changes it.
extern ORV_API int32_t TrcLogSwitch;
// Time-line resolution: <= 0 none, 1 once a second, n > 1 finer.
extern ORV_API int32_t TrcTimeResolution;

// ---------------------------------------------------------------------------
// Control
// ---------------------------------------------------------------------------

// Raise / lower the counter of open trace statements (atomic; may nest;
// nothing waits on it).
ORV_API void DpTrcLock(void);
ORV_API void DpTrcUnlock(void);
ORV_API int DpTrcLockCount(void);

// Stores the part of `file` after its last path separator and `line` as
// "%-12.12s%d" in TrcLocation (cut to 31 units).
ORV_API void DpTrcSetLocation(const ORV_UTF16* file, int line);

// System-log hooks of the ***LOG idiom; nothing in this system installs them.
typedef int (*TrcSysLogNotifyFn)(intptr_t a, intptr_t b, intptr_t c, intptr_t d);
// (class character, three-character id, 64-unit variable part)
typedef void (*TrcSysLogWriteFn)(ORV_UTF16 cls, const ORV_UTF16* id, const ORV_UTF16* var);
// copies n units from src to dst
typedef void (*TrcSysLogCopyFn)(ORV_UTF16* dst, const ORV_UTF16* src, int n);
ORV_API void DpTrcSetSysLogHooks(TrcSysLogNotifyFn notify, TrcSysLogWriteFn write,
                                 TrcSysLogCopyFn copy);
ORV_API int DpSysLogNotify(intptr_t a, intptr_t b, intptr_t c, intptr_t d);

// ---------------------------------------------------------------------------
// Writers. Encoding 1: 8-bit format, 2: 16-bit format ("%s" takes 16-bit
// text). Flags: 1 time line first, 2 accepted without effect, 4 warning.
// ---------------------------------------------------------------------------

ORV_API void DpTrcWrite(TrcHandle hdl, int encoding, int flags, const void* fmt, va_list args);
ORV_API void DpTrcErrWrite(TrcHandle hdl, int encoding, int flags, const void* fmt, va_list args);
ORV_API void DpTrcSysErrWrite(TrcHandle hdl, int encoding, int flags, const void* fmt, va_list args);

ORV_API void DpTrc(TrcHandle hdl, const ORV_UTF16* fmt, ...);
ORV_API void DpTrcCont(TrcHandle hdl, const ORV_UTF16* fmt, ...);
ORV_API void DpTrcV(TrcHandle hdl, const ORV_UTF16* fmt, va_list args);
ORV_API void DpTrcContV(TrcHandle hdl, const ORV_UTF16* fmt, va_list args);
ORV_API void DpTrcA(TrcHandle hdl, const char* fmt, ...);
ORV_API void DpTrcContA(TrcHandle hdl, const char* fmt, ...);
ORV_API void DpTrcVA(TrcHandle hdl, const char* fmt, va_list args);
ORV_API void DpTrcContVA(TrcHandle hdl, const char* fmt, va_list args);
ORV_API void DpTrcNoTime(TrcHandle hdl, const ORV_UTF16* fmt, ...);
ORV_API void DpTrcContNoTime(TrcHandle hdl, const ORV_UTF16* fmt, ...);
ORV_API void DpTrcNoTimeV(TrcHandle hdl, const ORV_UTF16* fmt, va_list args);
ORV_API void DpTrcContNoTimeV(TrcHandle hdl, const ORV_UTF16* fmt, va_list args);
ORV_API void DpTrcNoTimeA(TrcHandle hdl, const char* fmt, ...);
ORV_API void DpTrcContNoTimeA(TrcHandle hdl, const char* fmt, ...);
ORV_API void DpTrcNoTimeVA(TrcHandle hdl, const char* fmt, va_list args);
ORV_API void DpTrcContNoTimeVA(TrcHandle hdl, const char* fmt, va_list args);

ORV_API void DpTrcErr(TrcHandle hdl, const ORV_UTF16* fmt, ...);
ORV_API void DpTrcErrV(TrcHandle hdl, const ORV_UTF16* fmt, va_list args);
ORV_API void DpTrcErrCont(TrcHandle hdl, const ORV_UTF16* fmt, ...);
ORV_API void DpTrcErrA(TrcHandle hdl, const char* fmt, ...);
ORV_API void DpTrcErrContA(TrcHandle hdl, const char* fmt, ...);
ORV_API void DpTrcWarn(TrcHandle hdl, const ORV_UTF16* fmt, ...);
ORV_API void DpTrcWarnCont(TrcHandle hdl, const ORV_UTF16* fmt, ...);
ORV_API void DpTrcWarnV(TrcHandle hdl, const ORV_UTF16* fmt, va_list args);
ORV_API void DpTrcWarnContV(TrcHandle hdl, const ORV_UTF16* fmt, va_list args);
ORV_API void DpTrcWarnA(TrcHandle hdl, const char* fmt, ...);
ORV_API void DpTrcWarnContA(TrcHandle hdl, const char* fmt, ...);
ORV_API void DpTrcSysErr(TrcHandle hdl, const ORV_UTF16* fmt, ...);
ORV_API void DpTrcSysErrCont(TrcHandle hdl, const ORV_UTF16* fmt, ...);
ORV_API void DpTrcSysErrA(TrcHandle hdl, const char* fmt, ...);
ORV_API void DpTrcSysErrContA(TrcHandle hdl, const char* fmt, ...);

// ***LOG lines: "***LOG %3.3s=> %s [%-12.12s %.5s]\n" to TrcFileDefault.
ORV_API void DpTrcLog(const ORV_UTF16* id, const ORV_UTF16* fmt, ...);
// "***LOG %3.3s=> %s, %s (%s) [%-12.12s %.5s]\n" (id, text1, text2, message).
ORV_API void DpTrcLogEx(const ORV_UTF16* id, const ORV_UTF16* text1, const ORV_UTF16* text2,
                        const ORV_UTF16* fmt, ...);
ORV_API void DpTrcLogTo(TrcHandle hdl, const ORV_UTF16* id, const ORV_UTF16* fmt, ...);
// Reduces every run of blanks in text[0..len) to one blank; clears the rest.
ORV_API void DpTrcCompactBlanks(ORV_UTF16* text, int len);

// System-log hand-off (does nothing while the hooks are not set).
ORV_API void DpSysLogMsg(const ORV_UTF16* id, const ORV_UTF16* fmt, ...);
ORV_API void DpSysLogMsgEx(const ORV_UTF16* id, const ORV_UTF16* text1, const ORV_UTF16* text2,
                           const ORV_UTF16* fmt, ...);
ORV_API void DpSysLogMsgTo(TrcHandle hdl, const ORV_UTF16* id, const ORV_UTF16* fmt, ...);

// Output patterns (wildcards '*', '?', '\'), checked after every line.
typedef void (*TrcPatternFn)(TrcHandle hdl, const ORV_UTF16* pattern);
ORV_API int DpTrcAddPattern(const ORV_UTF16* pattern, TrcPatternFn callback);
ORV_API int DpTrcListPatterns(const ORV_UTF16** array, int capacity);
ORV_API int DpTrcRemovePattern(const ORV_UTF16* pattern);
ORV_API int DpTrcClearPatterns(void);
// Does `pattern` match `text` (see the trace module for the rules)?
ORV_API bool DpTrcPatternMatches(const ORV_UTF16* pattern, const ORV_UTF16* text);

// File-size watch (at most one look in ten seconds).
typedef void (*TrcSizeFn)(TrcHandle hdl, int size);
ORV_API void DpTrcSetMaxFileSize(int size, TrcSizeFn callback);
ORV_API int DpTrcGetMaxFileSize(void);
ORV_API void DpTrcResetMaxFileSize(void);

// Appends " (%d: %s)" with errno and its text to the handle's file.
ORV_API void DpTrcPrintErrno(TrcHandle hdl);

// ---------------------------------------------------------------------------
// Trace files, header block and time lines
// ---------------------------------------------------------------------------

// Opens a trace file: mode 1 "w", else "a"; `level` becomes TrcLevel only at
// the first open of the process. A null name or a failed open gives stderr.
// Never fails. The file is close-on-exec.
ORV_API FILE* DpTrcOpenFile(const ORV_UTF16* name, int mode, int level);
// The mode of DpTrcOpenFile that appends: a trace shared by the processes of
// one folder, each starting with its header block.
#define DPTRC_APPEND 2
// Opens (close-on-exec) and writes the header block; null name: stderr. The
// name is opened as another process may have placed it: a link, a FIFO, a
// folder, a file with a second link, a file of a user outside the process's
// groups or one others may write is refused (stderr then, with a line there
// naming it and what lies there); a file created is readable by the user
// and the group alone.
ORV_API FILE* CTrcOpen(const ORV_UTF16* name, const ORV_UTF16* mode);
// The bound of the library's own trace files: once the size watch finds a
// file past it, the file is emptied and says so. Sets the watch only where
// the program set none (DpTrcGetMaxFileSize() < 1).
#define DPTRC_FILE_BOUND (256 << 20)
ORV_API void DpTrcKeepBounded(int size);
ORV_API void DpTrcSetLevel(int level);
ORV_API int DpTrcGetLevel(void);
ORV_API TrcHandle DpTrcGetDefaultHandle(void);
ORV_API void DpTrcSetDefaultHandle(TrcHandle hdl);
ORV_API FILE* DpTrcSetFile(FILE* file, int level);
ORV_API int DpTrcClose(TrcHandle hdl);
ORV_API int DpTrcTruncate(TrcHandle hdl);
// Writes the time line for the handle when one is due.
ORV_API void DpTrcTimeLine(TrcHandle hdl, int flags);
ORV_API int DpTrcHeaderInfo(TrcHandle hdl, int relno, int patchlevel, int patchno, int intno,
                            const ORV_UTF16* sysno, const ORV_UTF16* sid);
ORV_API int DpTrcHeaderInfoShort(TrcHandle hdl, int relno, int patchlevel, int patchno, int intno);

// A trace-logging setting: "ON,10M,GLOBAL=ON", "OFF", ...
struct DpTrcLogging {
  int on;         // logging switched on
  int64_t size;   // size in bytes
  int global;     // GLOBAL=ON given
};
ORV_API int DpTrcParseLogging(const ORV_UTF16* text, DpTrcLogging* result);

// ---------------------------------------------------------------------------
// Memory dumps
// ---------------------------------------------------------------------------

// Hex and character dump, 16 bytes a line. Mode 0 plain, 1 EBCDIC shown as
// Latin-1, 2 Latin-1 shown as EBCDIC. Runs marked "SID:ANON:" are masked.
// The caller's buffer is only read, and never past `length`.
ORV_API void DpTrcMemDump(TrcHandle hdl, const ORV_UTF16* title, const void* data, int length, int mode);
ORV_API void DpTrcMemDumpI(TrcHandle hdl, const ORV_UTF16* title, const void* data, int length,
                           int mode, int writeFlag, int translateFrom);
ORV_API void DpTrcMemDumpConn(TrcHandle hdl, const ORV_UTF16* title, const void* data, int length, int mode);
ORV_API void DpTrcMsgDump(TrcHandle hdl, const ORV_UTF16* title, const void* data, int length, int mode,
                          int writeFlag);
ORV_API void DpTrcMsgDumpTitled(TrcHandle hdl, const ORV_UTF16* title, const void* data, int length, int mode);
ORV_API void DpTrcMsgDumpI(TrcHandle hdl, const ORV_UTF16* title, const void* data, int length, int mode,
                           int writeFlag, int headerFlag);
ORV_API void DpTrcSetDumpMasking(int on);
// Switch of the SID masking (on at start).
extern ORV_API bool TrcDumpMaskSid;
// Builds one dump line (16 bytes from lineOffset of data) into `line`
// (at least 100 units): address, offset, hex columns, character column.
ORV_API void DpTrcHexDump(ORV_UTF16* line, const void* address, int lineOffset, int lineIndex,
                          const unsigned char* data, int length, int lineCount, int lastColumn,
                          const unsigned char* translation, int translateFrom, int firstLine);

// ---------------------------------------------------------------------------
// Trace components
// ---------------------------------------------------------------------------

typedef void (*CTrcHookFn)(int level);

// Per-thread admin record of a component.
struct DpTrcThrAdm {
  FILE* file;            // file of the component (null: the default admin's)
  int32_t level;         // per-thread level
  int64_t lastSec;       // second of the last time line; -1 use the global one
  int32_t lastSecs;      // seconds of the last fine time line; -1 none
  int32_t lastUsecs;     // microseconds of the last fine time line; -1 none
  int64_t lastSizeCheck; // time of the last size check; -1 use the global one
};

// What CTrcHandleCompInfo reports of a component.
struct DpTrcCompInfo {
  ORV_UTF16 letter;
  int32_t level;
  int32_t depth;
};

#define CTP_LEVEL    0x10000000
#define CTP_FILE     0x10000001
#define CTP_HOOKFUNC 0x10000002

ORV_API int CTrcNewComp(ORV_UTF16 letter, TrcHandle* hdl, CTrcHookFn hook, int last);
ORV_API TrcHandle CTrcNewCompFile(const ORV_UTF16* name, int mode, int level);
ORV_API DpTrcThrAdm* CTrcIGetThrAdm(int kind);
ORV_API void CTrcIFreeThrAdm(DpTrcThrAdm* adm);
ORV_API int CTrcAddDepth(TrcHandle hdl, int delta);
ORV_API int CTrcSetDepth(TrcHandle hdl, int depth);
ORV_API int CTrcAddDepthAll(int delta);
ORV_API int CTrcSetDepthAll(int depth);
// The C stream behind a handle: stderr for null.
ORV_API FILE* CTrcHandleFile(TrcHandle hdl);
// The component's level; 3 for null, a file and a component of letter 0.
ORV_API int CTrcHandleLevel(TrcHandle hdl);
ORV_API void CTrcHandleInfo(TrcHandle hdl, FILE** file, DpTrcThrAdm** adm);
ORV_API void CTrcHandleComp(TrcHandle hdl, FILE** file, ORV_UTF16* letter, int* level);
ORV_API void CTrcHandleCompInfo(TrcHandle hdl, FILE** file, DpTrcCompInfo* info, DpTrcThrAdm** adm);
// Calls the hook of one component, or of all when `hdl` is null.
ORV_API void CTrcCallHooks(TrcHandle hdl);
ORV_API int CTrcThrGetLevel(TrcHandle hdl);
ORV_API int CTrcThrSetLevel(TrcHandle hdl, int level);
ORV_API int CTrcThrClose(TrcHandle hdl);
// out: int* for CTP_LEVEL, FILE** for CTP_FILE, CTrcHookFn* for CTP_HOOKFUNC.
ORV_API int CTrcGetParam(TrcHandle hdl, int param, void* out);
// value: the level for CTP_LEVEL, a CTrcHookFn for CTP_HOOKFUNC.
ORV_API int CTrcSetParam(TrcHandle hdl, int param, intptr_t value);
ORV_API int DpTrcSetComps(const ORV_UTF16* comps, int mode, int level, const ORV_UTF16** list,
                          int* levelOut);
ORV_API const ORV_UTF16* DpTrcCompList(ORV_UTF16* buffer, int capacity);
ORV_API int DpTrcShowActive(void);

// ---------------------------------------------------------------------------
// A bound on lines that others cause
// ---------------------------------------------------------------------------

// A gate of lines: at most perSecond lines pass in one second, the others
// are counted and left out; the first line that passes after some were left
// out is preceded by "... (N similar lines left out)". A server whose lines
// come of what its clients send (a malformed request, a connection closed by
// a limit, a listing refused) puts its serving under one gate, so that no
// client can make the trace grow faster than the gate lets it.
struct DpTrcGate {
  int32_t perSecond;  // lines that pass in one second
  int64_t second;     // the second (monotonic clock) `passed` counts
  int32_t passed;     // lines passed in that second
  int64_t leftOut;    // lines left out since the last note of them
};
// Whether the next line of the gate may be written now (counted either
// way); writes the note of the lines left out before, to hdl, when it may.
// Safe for threads: the counters of all gates are kept under one lock.
ORV_API bool DpTrcGatePass(DpTrcGate* gate, TrcHandle hdl);
// Writes the note of the lines left out to hdl when some are and their
// second is over (a flood that stopped leaves no count unsaid).
ORV_API void DpTrcGateNote(DpTrcGate* gate, TrcHandle hdl);
// Puts every line of level 1 (ordinary lines of level 1, error, warning,
// system-error and ***LOG lines, with their continuations) under a gate from
// now on: the lines no client causes (written inside DpTrcOwnLinesBegin/End)
// under `own`, when not null, every other one under `clients`; null
// `clients`: none. A flood of the lines clients cause thus never hides the
// others. Lines of levels 2 and 3 are asked for by the operator and not
// bounded. A continuation goes as the statement of its own thread went.
ORV_API void DpTrcSetGate(DpTrcGate* clients, DpTrcGate* own);
// Marks the lines the calling thread writes from Begin to the matching End
// as lines no client causes (the backup file's failures: the operator must
// see them whatever else floods the trace). Scopes nest.
ORV_API void DpTrcOwnLinesBegin(void);
ORV_API void DpTrcOwnLinesEnd(void);
// The scope of DpTrcOwnLinesBegin/End as a block.
struct DpTrcOwnLines {
  DpTrcOwnLines() { DpTrcOwnLinesBegin(); }
  ~DpTrcOwnLines() { DpTrcOwnLinesEnd(); }
  DpTrcOwnLines(const DpTrcOwnLines&) = delete;
  DpTrcOwnLines& operator=(const DpTrcOwnLines&) = delete;
};
// Lets the lines the calling thread writes from Begin to the matching End
// pass every gate, uncounted; the note of the lines left out in the bucket
// they would count in goes first, so the trace keeps their order. Only for
// a line that comes once per event no client causes and that the operator
// must see whatever floods the trace (a change under the backup file, its
// rewrite): every other line keeps its gate. Scopes nest.
ORV_API void DpTrcPastGatesBegin(void);
ORV_API void DpTrcPastGatesEnd(void);
// The scope of DpTrcPastGatesBegin/End as a block.
struct DpTrcPastGates {
  DpTrcPastGates() { DpTrcPastGatesBegin(); }
  ~DpTrcPastGates() { DpTrcPastGatesEnd(); }
  DpTrcPastGates(const DpTrcPastGates&) = delete;
  DpTrcPastGates& operator=(const DpTrcPastGates&) = delete;
};

// ---------------------------------------------------------------------------
// One-line trace statements
// ---------------------------------------------------------------------------

// The source file of the call site as 16-bit text.
#define DPTRC_FILE_U16 DPTRC_U16_(__FILE_NAME__)
#define DPTRC_U16_(s) DPTRC_U16X_(s)
#define DPTRC_U16X_(s) u"" s

#define DPTRC_LIKELY_OFF_(cond) __builtin_expect(!!(cond), 0)

// An ordinary line of level `lvl` (1, 2 or 3) to `hdl`; DPTRC_CONT continues
// a line left open (DpTrcCont).
#define DPTRC_AT_(writer, hdl, lvl, ...)                       \
  do {                                                         \
    if (DPTRC_LIKELY_OFF_(TrcLevel >= (lvl))) {                \
      DpTrcLock();                                             \
      TrcEntryLevel = (lvl);                                   \
      writer((hdl), __VA_ARGS__);                              \
      TrcEntryLevel = 2;                                       \
      DpTrcUnlock();                                           \
    }                                                          \
  } while (0)
#define DPTRC(hdl, lvl, ...) DPTRC_AT_(DpTrc, hdl, lvl, __VA_ARGS__)
#define DPTRC_CONT(hdl, lvl, ...) DPTRC_AT_(DpTrcCont, hdl, lvl, __VA_ARGS__)

// Error, warning and system-error lines (level 1) with a source location:
// this file's, or a module name of the caller's (DPTRC_ERR_LOC).
#define DPTRC_ERR_AT_(writer, loc, hdl, ...)                   \
  do {                                                         \
    if (DPTRC_LIKELY_OFF_(TrcLevel >= 1)) {                    \
      DpTrcLock();                                             \
      DpTrcSetLocation((loc), __LINE__);                       \
      writer((hdl), __VA_ARGS__);                              \
      DpTrcUnlock();                                           \
    }                                                          \
  } while (0)
#define DPTRC_ERR(hdl, ...) DPTRC_ERR_AT_(DpTrcErr, DPTRC_FILE_U16, hdl, __VA_ARGS__)
#define DPTRC_ERR_LOC(loc, hdl, ...) DPTRC_ERR_AT_(DpTrcErr, loc, hdl, __VA_ARGS__)
#define DPTRC_ERRA(hdl, ...) DPTRC_ERR_AT_(DpTrcErrA, DPTRC_FILE_U16, hdl, __VA_ARGS__)
#define DPTRC_WARN(hdl, ...) DPTRC_ERR_AT_(DpTrcWarn, DPTRC_FILE_U16, hdl, __VA_ARGS__)
#define DPTRC_SYSERR(hdl, ...) DPTRC_ERR_AT_(DpTrcSysErr, DPTRC_FILE_U16, hdl, __VA_ARGS__)

// The ***LOG idiom: id is three characters (u"GE1"). Written at every trace
// level from 1 up and handed to the system log at every level while
// TrcLogSwitch is on.
#define DPTRC_LOG(id, ...) DPTRC_LOG_LOC(DPTRC_FILE_U16, id, __VA_ARGS__)
// The same with a module name of the caller's as the location.
#define DPTRC_LOG_LOC(loc, id, ...)                            \
  do {                                                         \
    DpTrcLock();                                               \
    DpTrcSetLocation((loc), __LINE__);                         \
    if (TrcLevel != 0 && TrcLogSwitch != 0) {                  \
      DpTrcLock();                                             \
      DpTrcLog((id), __VA_ARGS__);                             \
      DpTrcUnlock();                                           \
    }                                                          \
    if (TrcLogSwitch != 0) {                                   \
      DpTrcLock();                                             \
      DpSysLogMsg((id), __VA_ARGS__);                          \
      DpTrcUnlock();                                           \
    }                                                          \
    DpTrcUnlock();                                             \
  } while (0)

// Test hook: resets the whole trace state to that of a fresh process.
void DpTrcResetForTest(void);

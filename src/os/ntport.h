// Port utilities of the OS services: time of day and continuous local time,
// sleeps and alertable waits, kernel-object names, Win32 error codes and
// texts, the event log, process priority and affinity, and a few small
// classification, text and file helpers.
//
// The system shows a few things the Windows way (object-name formats, Win32
// error codes and texts, priority classes, WAIT_* results); those are kept
// here, implemented on POSIX. Results in static areas (NtLocaltime, NtCtime,
// NTGlobalObjName) are overwritten by the next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "text/orvtypes.h"

// ---------------------------------------------------------------------------
// Wait results and a few Win32 codes the port functions answer with
// ---------------------------------------------------------------------------

#define NT_WAIT_OBJECT_0 0
#define NT_WAIT_IO_COMPLETION 192  // an alertable wait was woken early
#define NT_WAIT_TIMEOUT 258
#define NT_WAIT_FAILED 0xFFFFFFFFu
#define NT_INFINITE 0xFFFFFFFFu

#define NT_ERROR_FILE_NOT_FOUND 2
#define NT_ERROR_ACCESS_DENIED 5
#define NT_ERROR_NOT_ENOUGH_MEMORY 8
#define NT_ERROR_NOT_SUPPORTED 50
#define NT_ERROR_INVALID_PARAMETER 87
#define NT_ERROR_MOD_NOT_FOUND 126
#define NT_ERROR_PROC_NOT_FOUND 127
#define NT_ERROR_ALREADY_EXISTS 183
#define NT_NERR_NET_NAME_NOT_FOUND 2310

// ---------------------------------------------------------------------------
// Time of day, sleeps, local time
// ---------------------------------------------------------------------------

// Time of day: the low 32 bits of the seconds since 1970 and microseconds
// (a multiple of 1000: the time of day has millisecond resolution).
struct NtTimeval {
  int32_t tv_sec;
  int32_t tv_usec;
};
// Time zone: minutes west of UTC (standard time) and the daylight bias in
// minutes (negative east of nothing: -60 for a one-hour summer shift).
struct NtTimezone {
  int32_t tz_minuteswest;
  int32_t tz_dsttime;
};

// Fills the time of day; with `tz` also the zone read once per process.
// Returns 0.
ORV_API int NtGettimeofday(NtTimeval* tv, NtTimezone* tz);
// Sleeps `seconds`, sleeping on after signal wake-ups. 0 when the sleep ran
// out, NT_WAIT_TIMEOUT (258) when a wake-up found the time already over.
ORV_API int NtSleep(uint32_t seconds);

// Local time kept continuous across the switch from daylight-saving time back
// to standard time (with the setting "zdate/DSTswitch_contloctime" on, the
// default): the repeated hour is shown at half speed as daylight time, so the
// local clock never runs backwards. Static result; null when localtime fails
// (errno ERANGE when it failed inside the switch search). One thread at a time.
ORV_API struct tm* NtLocaltime(const time_t* t);
// The same into the caller's record; keeps no switch window between calls.
ORV_API struct tm* NtLocaltimeR(const time_t* t, struct tm* out);
// The inverse of NtLocaltime (mktime normalises *tm on the way); 0 after a
// failed conversion, reported on standard error.
ORV_API time_t mktime_cont(struct tm* tm);
// "Www Mmm dd hh:mm:ss yyyy\n" of NtLocaltime as 16-bit text (26 units with
// terminator) in a static buffer / in the caller's buffer of 26 units; null on
// failure.
ORV_API ORV_UTF16* NtCtime(const time_t* t);
ORV_API ORV_UTF16* NtCtimeR(const time_t* t, ORV_UTF16* buf);
// Plain localtime (no continuity) into the caller's record, or null.
ORV_API struct tm* NtLocaltimeCopy(const time_t* t, struct tm* out);
// Daylight flag of plain localtime.
ORV_API int NtIsDst(time_t t);
// 1 when t lies in the two real hours around a switch back to standard time,
// 0 when not, -1 when localtime failed.
ORV_API int NtInDstSwitch(time_t t);
// The continuity setting: 1 on, 2 off (read through the parameter hook on
// first use).
ORV_API int NtDstContMode(void);
// Sets the continuity setting: null or "on" -> 1, "off" -> 2 (returns 0);
// anything else returns 1 and changes nothing. `name` is ignored.
ORV_API int NtDstContSetValue(const ORV_UTF16* name, const ORV_UTF16* value);
// Profile-value function: parameter name -> value or null.
typedef const ORV_UTF16* (*NtParamHookFn)(const ORV_UTF16* name);
ORV_API void NtSetParamHook(NtParamHookFn hook);
// The two no-op entry points of the local-time group; return 0.
ORV_API int NtTimeInit(void);
ORV_API int NtTimeExit(void);

// ---------------------------------------------------------------------------
// Alertable waits (a signal that interrupts the wait counts as a wake-up)
// ---------------------------------------------------------------------------

// Waits until the descriptor `fd` becomes readable, at most `timeoutMs`
// (NT_INFINITE: no limit), resuming after wake-ups. NT_WAIT_OBJECT_0,
// NT_WAIT_TIMEOUT or NT_WAIT_FAILED.
ORV_API uint32_t NTWaitAlertable(int fd, uint32_t timeoutMs);
// Sleeps `ms` (NT_INFINITE: without limit; 0 yields the processor). 0 when the
// sleep ran its full time, NT_WAIT_TIMEOUT when wake-ups cut it and the time is
// used up.
ORV_API uint32_t NTSleepAlertable(uint32_t ms);

// ---------------------------------------------------------------------------
// Kernel-object names
// ---------------------------------------------------------------------------

// "Global\<name>" in a static buffer of 264 units (names cut to 256 units);
// valid until the next call.
ORV_API ORV_UTF16* NTGlobalObjName(const ORV_UTF16* name);
// The one place where a kernel-object name (as NTGlobalObjName makes it)
// becomes a POSIX IPC name: "/" followed by the name with every "\" and "/"
// turned into ".", as UTF-8. Returns 0, or -1 when it does not fit in `size`
// bytes (POSIX names are at most 255 bytes).
ORV_API int NTPosixObjName(const ORV_UTF16* objName, char* out, size_t size);

// ---------------------------------------------------------------------------
// Hosts
// ---------------------------------------------------------------------------

// 1 when the host name denotes this machine: one of its addresses is an
// address of the local host name, or the name is exactly "localhost" or
// "127.0.0.1".
ORV_API int NTIsLocalHost(const ORV_UTF16* name);
// Fills up to `max` 16-byte node addresses (IPv4-mapped IPv6 form) of the
// local host name and stores their number; 0, or -1 when a lookup fails.
ORV_API int NTGetLocalNodeAddrs(uint8_t (*addrs)[16], int max, int* count);

// ---------------------------------------------------------------------------
// Processes and system
// ---------------------------------------------------------------------------

// Priority by name ("Low", "High", "Normal"; case-insensitive); null or empty
// changes nothing and returns 0. Nonzero on success, 0 on failure (message on
// standard error).
ORV_API int NTSetProcessPrio(int pid, const ORV_UTF16* level);
// CPU affinity from a list of CPU numbers 1..64 ("1,3"); null or empty returns
// 1 and changes nothing. Nonzero on success, 0 on failure.
ORV_API int NTSetProcessCpu(int pid, const ORV_UTF16* list);
// Kernel plus user time of the process in microseconds, -1.0 when unreadable.
ORV_API double NTProcessCpuTime(int pid);
// 1: the platform keeps the "Windows 2000 or later" behaviour.
ORV_API int NTIsWin2000OrLater(void);
// 1 for DBMS_TYPE "db6", 2 for "mss", "ora", "inf", "db2", "ada", else 0;
// read once, the same answer on every call.
ORV_API int NTGetDbmsKind(void);
// The file-mode word: 0x8000 (binary) when "tovu/NTfmode" is "b", else 0x4000.
ORV_API int* NTSetFmode(void);
// A fresh temporary name without leading separator, into `buf` (at least 15
// units) or a static buffer when `buf` is null.
ORV_API ORV_UTF16* NTTmpnam(ORV_UTF16* buf);
// The process command line as 16-bit texts, built once and cached; null with
// count 0 on failure. NTFreeArgvW frees the cache.
ORV_API ORV_UTF16** NTGetArgvW(int* argc);
ORV_API void NTFreeArgvW(void);

// Bounded copies that always terminate: at most n units, unit n-1 set to 0.
// With n == 0 nothing is written.
ORV_API ORV_UTF16* NtWcsncpyZ(ORV_UTF16* dst, const ORV_UTF16* src, size_t n);
// 16-bit to UTF-8 / UTF-8 to 16-bit; the number of units converted (without
// terminator) or (size_t)-1 for invalid input.
ORV_API size_t NtWcstombsZ(char* dst, const ORV_UTF16* src, size_t n);
ORV_API size_t NtMbstowcsZ(ORV_UTF16* dst, const char* src, size_t n);

// ---------------------------------------------------------------------------
// Files and paths
// ---------------------------------------------------------------------------

// 2 when nothing is found, 1 for a file, 0 for a directory (then `out`, when
// given, receives the path; paths join with '/' on this platform).
ORV_API int NTProbePath(const ORV_UTF16* path, ORV_UTF16* out);
// Turns every "/" of the text into "\" in place (a Windows-form text).
ORV_API void NTSlashToBackslash(ORV_UTF16* path);
// Free space of the file system holding `path` in KB; 1 on success, 0 on
// failure.
ORV_API int NTDiskFreeKB(const ORV_UTF16* path, double* kb);

// ---------------------------------------------------------------------------
// Socket quality of service (no QoS-capable provider on this platform)
// ---------------------------------------------------------------------------

// Once per process: marks the network start-up as done; no provider record is
// kept. 0.
ORV_API int NtSetQos(void);
// 1 once NtSetQos ran.
ORV_API int NtQosInitialised(void);
// The saved QoS-capable TCP / UDP provider record: always null here.
ORV_API const void* NtQosTcpProvider(void);
ORV_API const void* NtQosUdpProvider(void);
// The RSVP reserve-info policy buffer for the application name and policy
// locator (malloc'ed, free with free); null when either is null.
ORV_API uint8_t* NTBuildQosPolicy(const char* appName, const char* locator);

// ---------------------------------------------------------------------------
// Notices and the program manager
// ---------------------------------------------------------------------------

// A notice for the operator (where Windows shows a message box): handed to the
// notice hook, by default written to the event-log sink; returns 1 (as if
// confirmed).
typedef int (*NtNoticeHookFn)(const ORV_UTF16* text, const ORV_UTF16* title);
ORV_API int NtNotice(const ORV_UTF16* text, const ORV_UTF16* title);
ORV_API NtNoticeHookFn NtSetNoticeHook(NtNoticeHookFn hook);
// Program-manager entries do not exist here: NT_ERROR_NOT_SUPPORTED, nothing
// touched.
ORV_API int NTProgmanAddItem(const ORV_UTF16* group, const ORV_UTF16* command,
                             const ORV_UTF16* args, const ORV_UTF16* title);

// ---------------------------------------------------------------------------
// Win32 error texts and the event log
// ---------------------------------------------------------------------------

// "NAME: Message text. " of a Win32 error code or HRESULT; the empty text for
// 0 and for codes not in the table. Constant, never freed.
ORV_API const ORV_UTF16* NTErrorText(uint32_t code);
// Symbolic name alone ("ERROR_ACCESS_DENIED"), or null when not in the table.
ORV_API const char* NTErrorName(uint32_t code);
// Order of two codes as unsigned 32-bit numbers: -1, 0, 1.
ORV_API int NTErrorCodeCompare(uint32_t a, uint32_t b);
// The Win32 error code that stands for a Linux errno value at a failed call.
ORV_API uint32_t NTWin32ErrorOfErrno(int err);

#define NT_EVENTLOG_ERROR_TYPE 1
#define NT_EVENTLOG_WARNING_TYPE 2
#define NT_EVENTLOG_INFORMATION_TYPE 4

// The environment variable naming the event log's file sink.
#define NT_EVENTLOG_FILE_ENV "ORV_EVENTLOG_FILE"

// Writes one event (syslog with the source "ORV<ORVSYSTEMNAME>_<ORVSYSTEM>"
// as ident, and one line in the file sink when its variable is set).
ORV_API void NTReportEvent(const ORV_UTF16* text, int type);
// Message number of a three-character key (100 + base-37 value), or -1.
ORV_API int NTEventMsgId(const ORV_UTF16* key);
// An event of the message catalog with insertion strings from `text` and the
// settings; the key "E0A" sets the settings for the next message instead.
ORV_API void NTReportEventMsg(const ORV_UTF16* key, const ORV_UTF16* text, int type);
// The catalog message of `key` formatted into `out` (room `size` units);
// units written, 0 when the catalog has no such message, -1 on failure.
// `module` names the message module; only the built-in catalog exists.
ORV_API int NTFormatEventMsg(const ORV_UTF16* key, const ORV_UTF16* text, int size,
                             const ORV_UTF16* module, ORV_UTF16* out);
// The source name of the events ("ORVC11_00") into `out` (room `size` units).
ORV_API void NTEventSourceName(ORV_UTF16* out, size_t size);

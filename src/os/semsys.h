// Private to the semaphore, shared-memory and mutex services: how their named
// objects land on the host (SysV keys, POSIX names), the wrappers of the
// system calls they make (through the OS layer's table, so tests can inject
// faults and replace waits), their clock, their parameter and trace sites,
// and the security modes.
//
// Name mapping. Objects keep the system's name formats ("%s_%d_%d" with
// "ORV_SYSTEM_SEM", "ORV_SYSTEM_MUTEX", "ORV_SYSTEM_SHM", "<segment>_MUTEX",
// made global by the "Global\" rule); SemSysObjOf turns such a name into the
// host object that stands for it:
//   segment "ORV_SYSTEM_SHM_<s>_<k>"        -> SysV segment, key SEMSYS_MAGIC|kind 1|s|k
//   mutex   "ORV_SYSTEM_SEM_<s>_<k>"        -> semaphore <k slot> of the system's SysV set
//   mutex   "ORV_SYSTEM_MUTEX_<s>_<k>"      -> check-mutex semaphore of the system's set
//   mutex   "ORV_SYSTEM_SHM_<s>_<k>_MUTEX"  -> create-mutex semaphore of the system's set
//   waiters "ORV_SYSTEM_SEM_<s>_<k>"        -> POSIX named semaphore "/Global.ORV_SYSTEM_SEM_<s>_<k>"
//                                              (NTPosixObjName)
// One SysV semaphore set per system number holds every mutex of the system;
// a mutex is free at 0 and taken by "wait for 0, add 1 with SEM_UNDO" in one
// semop, so a fresh set needs no initialisation and the kernel frees the
// mutex of a holder that dies.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/types.h>

#include "text/orvtypes.h"

struct sembuf;
struct shmid_ds;

// Magic of every SysV key of this system (the top byte), so another program's
// objects are never taken for ours.
#define SEMSYS_MAGIC        0x4C000000u

// Semaphore numbers inside the system's SysV set.
#define SEMSYS_IDX_MTX      0     // + slot (0..101): the "MTX" mutex of a key
#define SEMSYS_IDX_CHECK    128   // + slot (0..101): the dead-owner check mutex
#define SEMSYS_IDX_SHMLOCK  256   // + (key+modifier) % 128: a segment's create mutex
#define SEMSYS_IDX_WAITERS  384   // + slot: the waits on an "ITL" key (SemSysWaitCount*)
#define SEMSYS_IDX_WAITGATE 512   // + slot: closed while a record of that count is repaired
#define SEMSYS_NSEMS        640

// Kinds of host object a name stands for.
enum SemSysKind {
  SEMSYS_NONE = 0,
  SEMSYS_SEGMENT = 1,   // SysV segment
  SEMSYS_MUTEX = 2,     // one semaphore of the system's SysV set
};

// The host object behind an object name.
struct SemSysObj {
  int kind;        // SemSysKind
  int sysnr;       // system number in the name
  key_t key;       // SysV key of the segment or of the system's semaphore set
  int semnum;      // semaphore number inside the set (mutexes)
  int mode;        // permission bits to create it with
};

// Formats an object name "%s_%d_%d" (prefix, system number, key) into buf.
void SemSysName(ORV_UTF16* buf, size_t units, const char* prefix, int sysnr, int key);
// The "Global\" rule: copies the name with the global prefix into buf.
void SemSysGlobalName(ORV_UTF16* buf, size_t units, const ORV_UTF16* name);
// The host object that stands for a (global or plain) object name; kind
// SEMSYS_NONE for a name of no known form.
SemSysObj SemSysObjOf(const ORV_UTF16* name);
// The POSIX semaphore name for a (global or plain) object name, into buf
// (NTPosixObjName); false when it does not fit.
bool SemSysPosixName(char* buf, size_t size, const ORV_UTF16* name);
// The largest system number that the SysV keys hold whole (8 bits).
#define SEMSYS_MAX_SYSNR 255
// The system number of ORVSYSTEM (0 when absent); -1 with an error line naming
// `caller` when the keys cannot hold it whole: a folded number would attach
// another system's table while waiting on semaphores of its own.
int SemSysSystemNumber(const ORV_UTF16* caller);
// The current values of the semaphores of a set (at most n): the count read,
// or -1 with errno.
int SemSysSetValues(int id, unsigned short* values, int n);
// The SysV key of the semaphore set of a system number.
key_t SemSysSetKey(int sysnr);
// The SysV key of segment (system, key + modifier).
key_t SemSysShmKey(int sysnr, int key);

// --- the system calls -----------------------------------------------------

// The calls go through the OS layer's system-call table (os/osseam.h).
// The monotonic clock of these services counts 100-ns units (10 MHz).
#define SEMSYS_FREQ 10000000ull

// Wrappers: each handles EINTR once, here. Results as the system calls.
int sysSemget(key_t key, int nsems, int flags);
// A semop with a time-out in ms (-1 infinite, 0 no wait): 0, or -1 with errno
// (EAGAIN for a refused no-wait or a time-out, EIDRM, ...).
int sysSemop(int id, struct sembuf* ops, size_t n, int timeout_ms);
int sysSemRmid(int id);
int sysShmget(key_t key, size_t size, int flags);
void* sysShmat(int id, const void* addr, int flags);
int sysShmdt(const void* addr);
int sysShmctl(int id, int cmd, struct shmid_ds* buf);
sem_t* sysSemOpen(const char* name, int oflag, mode_t mode, unsigned value);
// Waits on a POSIX semaphore up to ms (-1 infinite): 0 signalled, 1 time-out, -1 error.
int sysSemWait(sem_t* sem, int timeout_ms);
int sysSemTryWait(sem_t* sem);
int sysSemPost(sem_t* sem);
// The count of a POSIX semaphore (signals pending): 0, or -1 with errno.
int sysSemGetValue(sem_t* sem, int* value);
int sysSemClose(sem_t* sem);
// Futex wait: 0 woken or value changed, 1 time-out.
int sysFutexWait(uint32_t* addr, uint32_t val, int timeout_ms);
void sysFutexWake(uint32_t* addr, int n);
int sysSemUnlink(const char* name);
// Sleeps ms milliseconds (on after a signal).
void sysSleepMs(unsigned ms);
// The monotonic clock in 100-ns units.
uint64_t sysTicks(void);
// Seconds since 1970.
uint32_t sysNow(void);

// --- identity of processes -----------------------------------------------

// Start time of a process (clock ticks since boot, from /proc/<pid>/stat):
// 0 and *start when it runs; 1 when it does not exist or is a zombie; -1
// when its state cannot be read.
int SemSysProcStart(int pid, uint64_t* start);

// --- parameters and trace (see semsys.cpp) --------------------------------


// Trace lines of these services (to the IPC trace handle): level 1 error
// lines, level 2/3 flow lines; format and "%s" arguments are 16-bit text.
void SemSysTrcErr(const char* file, int line, const ORV_UTF16* fmt, ...);
void SemSysTrc(int level, const ORV_UTF16* fmt, ...);
// Operating-system failure report: the message and the error text as
// "%s\n              %s"; the first of each distinct errno also to the event log.
void SemSysReportAt(const char* file, int line, int err, const ORV_UTF16* fmt, ...);
// Tests: the event log hears the next error number whatever it heard before.
void SemSysTestForgetReports(void);
// Tests: the format of the last error/report line written.
const ORV_UTF16* SemSysLastMessage(void);
void SemSysClearLastMessage(void);

#define SEMTRC_ERR(...) SemSysTrcErr(__FILE__, __LINE__, __VA_ARGS__)
#define SEMREPORT(err, ...) SemSysReportAt(__FILE__, __LINE__, (err), __VA_ARGS__)
#define SEMTRC(lvl, ...) SemSysTrc((lvl), __VA_ARGS__)

// --- mutexes of the system's semaphore set --------------------------------

struct SemSysMutex {
  int setid;    // id of the system's SysV semaphore set, -1 none
  int semnum;   // semaphore number inside it
  int sysnr;    // system number (to reopen a removed set)
};
// Opens the mutex a name stands for, creating the system's set when it does
// not exist: 0, or -1 with errno (EINVAL for a name of no known form).
int SemSysMutexOpen(const ORV_UTF16* name, SemSysMutex* m);
// Takes the mutex, waiting up to timeout_ms (-1 infinite, 0 once): 0 taken
// (also when its last holder died holding it), 1 time-out or busy, -1 error.
int SemSysMutexLock(SemSysMutex* m, int timeout_ms);
// Gives it back: 0; 1 when it was not taken; -1 error.
int SemSysMutexUnlock(SemSysMutex* m);
// Forgets the cached set ids (tests, after removing objects).
void SemSysForgetSets(void);

// --- waiter counts of "ITL" keys ------------------------------------------
//
// The kernel counts the waits on a key: each wait adds 1 to semaphore
// SEMSYS_IDX_WAITERS + slot with SEM_UNDO, so the waits of a process that
// dies are taken back by the kernel, whatever instruction it died at. The
// gate SEMSYS_IDX_WAITGATE + slot (closed with SEM_UNDO too) holds new waits
// back while a caller that found no wait counted repairs its own record of
// the count. A set made by an older layout (fewer semaphores) has no counts:
// the calls then fail with EFBIG or EINVAL.

// Opens the count of the key whose check mutex is named `checkName` (the same
// set); *gate is the count's gate. 0, or -1 with errno.
int SemSysWaitCountOpen(const ORV_UTF16* checkName, SemSysMutex* gate);
// Counts a wait (delta 1: once the gate is open, waiting up to timeout_ms) or
// takes one back (delta -1, at once): 0 done; 1 time-out, or no wait counted
// to take back (nothing changed then); -1 error.
int SemSysWaitCountAdd(SemSysMutex* gate, int delta, int timeout_ms);
// Closes the gate in one step with finding no wait counted: 0 closed (open it
// again with SemSysMutexUnlock); 1 a wait is counted or the gate is closed
// already; -1 error.
int SemSysWaitCountCloseIfNone(SemSysMutex* gate);
// The count: >= 0, or -1 with errno.
int SemSysWaitCountValue(const SemSysMutex* gate);

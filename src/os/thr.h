// Thread layer: threads with a list of known threads, thread keys with
// destructors, counters, plain and tagged critical sections, events, a
// counting semaphore and a reader/writer lock, on POSIX threads.
//
// Most operations depend on the process-wide multi-threading switch (MT).
// Only ThrInitMT switches it on and nothing in this library calls it: so
// ThrCritEnter/ThrCritLeave exclude nothing, thread creation answers
// THR_RC_NOT_MT, and events answer at once. The counters are real atomics
// whatever the switch says. A critical section is recursive.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "text/orvtypes.h"

// Return codes.
#define THR_RC_OK 0
#define THR_RC_RUNNING 1       // not ended yet, or the caller itself (try-join)
#define THR_RC_INVALID_KEY 2   // key never created or deleted
#define THR_RC_EXISTS 3        // key or tagged section exists already
#define THR_RC_NOT_INIT 4      // tagged section not initialised; emptied list entry
#define THR_RC_NOT_FOUND 5     // thread not listed; kill/wait/exit code failed
#define THR_RC_TLS 6           // releasing or setting a thread-local slot failed
#define THR_RC_NO_MEMORY 7
#define THR_RC_NOT_MT 8        // layer not initialised, or MT off
#define THR_RC_INVALID 11      // invalid argument
#define THR_RC_SYSTEM 12       // a system call failed
#define THR_RC_DEADLOCK 13     // join of the caller, concurrent join-any/all, nobody to wait for
#define THR_RC_NO_RESOURCE 14  // no thread-local slot, or no thread could be created
#define THR_RC_TIMEOUT 15

// The name of a code ("THR_RC_TIMEOUT"), "THR_RC_?" for others.
ORV_API const char* ThrRcName(int rc);

// Thread keys: all ones means "not created".
typedef uint32_t THR_KEY_TYPE;
#define THR_INVALID_KEY 0xFFFFFFFFu
typedef void (*ThrKeyDestructor)(void* value);

// Thread handles: all ones means none.
typedef uint64_t THR_HANDLE;
#define THR_INVALID_HANDLE ((THR_HANDLE)-1)
// Thread ids (the kernel's thread id).
typedef uint32_t THR_ID;

// A thread's start routine; its result is the thread's exit code.
typedef uint32_t (*ThrStartRoutine)(void* arg);

#define THR_CREATE_DETACHED 2
struct THR_ATTR {
  uint32_t unused;
  uint32_t detachState;  // THR_CREATE_DETACHED: detached
  uint64_t stackSize;    // 0: default
};

// Plain critical section (recursive).
struct THR_CRIT_SECTION {
  pthread_mutex_t mutex;
  int32_t initialised;
};

// Tagged critical section: mark "ENOD" when initialised.
#define THR_CS_MARK 0x444F4E45u  // the bytes "ENOD"
struct THR_CS {
  uint32_t mark;
  int32_t count;
  uint32_t owner;  // all ones; not maintained
  THR_CRIT_SECTION section;
  ORV_UTF16* tag;  // owned copy, or null
};
// The same without mark (no MT test, no init lock).
struct THR_CS_PLAIN {
  int32_t count;
  uint32_t owner;
  THR_CRIT_SECTION section;
  ORV_UTF16* tag;
};

// Auto-reset event (initially not signalled).
struct ThrEvent;
typedef ThrEvent* THR_EVT;

// Counting semaphore.
struct THR_SEM {
  THR_CRIT_SECTION section;
  THR_EVT event;
  uint32_t count;
};

// Reader/writer lock; writers take precedence over new readers.
struct THR_RW {
  THR_CRIT_SECTION section;
  THR_EVT readEvent;
  THR_EVT writeEvent;
  int32_t state;           // readers inside; -1 while a writer holds it
  uint32_t waitingWriters;
};

// Layer.
ORV_API int ThrInit(void);
ORV_API int ThrInitMT(void);
ORV_API int ThrIsMT(void);
ORV_API void ThrNoAtExit(void);
ORV_API void ThrCleanup(void);

// Keys.
ORV_API int ThrKeyCreate(THR_KEY_TYPE* key, ThrKeyDestructor destructor);
ORV_API int ThrKeyDelete(THR_KEY_TYPE* key);
ORV_API int ThrKeySetSpecific(THR_KEY_TYPE* key, void* value);
ORV_API void* ThrKeyGetSpecific(THR_KEY_TYPE* key);

// Counters: the new value.
ORV_API uint32_t ThrAtomicSet(uint32_t* counter, uint32_t value);
ORV_API uint32_t ThrAtomicIncr(uint32_t* counter);
ORV_API uint32_t ThrAtomicDecr(uint32_t* counter);

// Threads.
ORV_API int ThrCreate(const THR_ATTR* attr, ThrStartRoutine start, void* arg, THR_HANDLE* handle);
ORV_API int ThrCreate2(const THR_ATTR* attr, ThrStartRoutine start, void* arg, THR_HANDLE* handle);
ORV_API int ThrCreateDefault(ThrStartRoutine start, void* arg, THR_HANDLE* handle);
[[noreturn]] ORV_API void ThrExit(uint32_t exitCode);
ORV_API int ThrKill(THR_HANDLE handle);
ORV_API int ThrDetach(THR_HANDLE handle);
ORV_API int ThrSetDetached(THR_HANDLE handle, int detached);
// THR_INVALID_HANDLE joins all other listed threads.
ORV_API int ThrJoin(THR_HANDLE handle, uint32_t* exitCode);
ORV_API int ThrTryJoin(THR_HANDLE handle, uint32_t* exitCode);
ORV_API int ThrJoinAny(THR_HANDLE* handle, uint32_t* exitCode);
ORV_API THR_HANDLE ThrOwnHandle(void);
ORV_API int ThrForget(void);
ORV_API THR_HANDLE ThrHandleOfId(THR_ID id);
ORV_API THR_ID ThrIdOfHandle(THR_HANDLE handle);
ORV_API THR_ID ThrOwnId(void);
ORV_API int ThrIdToString(char* buffer, THR_HANDLE handle);
ORV_API int ThrEqual(THR_HANDLE a, THR_HANDLE b);

// Caller-owned buffers.
ORV_API ORV_UTF16* ThrErrorText(uint32_t code, ORV_UTF16* buffer, int length);
ORV_API int* ThrLocaltime(const time_t* t, int out[9]);
ORV_API int* ThrGmtime(const time_t* t, int out[9]);
// 26 units: "Www Mmm dd hh:mm:ss yyyy\n".
ORV_API ORV_UTF16* ThrCtime(const time_t* t, ORV_UTF16* buffer);
ORV_API ORV_UTF16* ThrAsctime(const int tm[9], ORV_UTF16* buffer);

// Plain critical sections (the network interface's).
ORV_API int ThrCritInit(THR_CRIT_SECTION* cs, const void* attributes);
ORV_API int ThrCritEnter(THR_CRIT_SECTION* cs);
ORV_API int ThrCritLeave(THR_CRIT_SECTION* cs);
ORV_API int ThrCritDelete(THR_CRIT_SECTION* cs);

// Tagged sections.
ORV_API int ThrCSInit(THR_CS* cs, const ORV_UTF16* tag);
ORV_API int ThrCSLock(THR_CS* cs);
ORV_API int ThrCSUnlock(THR_CS* cs);
ORV_API int ThrCSDestroy(THR_CS* cs);
ORV_API int ThrCSInitPlain(THR_CS_PLAIN* cs, const ORV_UTF16* tag);
ORV_API int ThrCSLockPlain(THR_CS_PLAIN* cs);
ORV_API int ThrCSUnlockPlain(THR_CS_PLAIN* cs);
ORV_API int ThrCSDestroyPlain(THR_CS_PLAIN* cs);

// Events; time-outs in ms, -1 without limit.
ORV_API int ThrEvtCreate(THR_EVT* event);
ORV_API int ThrEvtSet(THR_EVT* event);
ORV_API int ThrEvtWait(THR_EVT* event, int32_t timeoutMs);
ORV_API int ThrEvtWaitKeep(THR_EVT* event, int32_t timeoutMs);
ORV_API int ThrEvtReset(THR_EVT* event);
ORV_API int ThrEvtDelete(THR_EVT* event);

// Counting semaphore.
ORV_API int ThrSemInit(THR_SEM* sem, uint32_t count);
ORV_API int ThrSemPost(THR_SEM* sem, uint32_t n);
ORV_API int ThrSemWait(THR_SEM* sem, uint32_t n);
ORV_API int ThrSemDelete(THR_SEM* sem);

// Reader/writer lock.
ORV_API int ThrRwInit(THR_RW* rw);
ORV_API int ThrRwReadLock(THR_RW* rw, int32_t timeoutMs);
ORV_API int ThrRwWriteLock(THR_RW* rw, int32_t timeoutMs);
ORV_API int ThrRwUnlock(THR_RW* rw);
ORV_API int ThrRwDelete(THR_RW* rw);

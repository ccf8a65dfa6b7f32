// Shared memory by key: segments named by small integer keys and shared by all
// processes of one system (profile parameter ORVSYSTEM) on the host.
//
// Keys 1..82 belong to the system named by ORVSYSTEM; keys 1001..1010 are
// global (system number 99) and work without ORVSYSTEM. Every segment carries
// an 80-byte header and an 80-byte trailer around the user area. Creation and
// attachment of one key are serialised between processes by the segment's
// create mutex. A segment that no process has attached any more counts as
// gone: the next create removes it and starts with a zeroed user area.
#pragma once

#include <cstdint>

#include "text/orvtypes.h"

// Keys of this system's segments.
#define SHM_ENQ_TABLE_KEY        34     // the lock table
#define SHM_ENQ_TABLE_KEY_GLOBAL 1004   // the lock table with enque/sysnr_99
#define SHM_ENQID_KEY            58     // the enqueue-id object
#define SHM_SEM_ADM_KEY          37     // the semaphore admin table
#define SHM_SEM_MON_KEY          16     // the semaphore monitor
#define SHM_ORVSCSA_AREA_KEY     5      // the SCSA area

// Flags of ShmCreate.
#define SHM_FLAG_CREATE 1    // create the segment
#define SHM_FLAG_ATTACH 2    // attach an existing segment
#define SHM_FLAG_FILE   16   // file-backed (the file keeps the contents)
#define SHM_FLAG_ONE_COPY 32 // with CREATE: refused (SHM_ERROR) while a removed
                             // segment of the key is still attached by another
                             // process, for segments that must exist once
#define SHM_FLAG_ONE_COPY_SHARED 64  // with CREATE: as SHM_FLAG_ONE_COPY, but only
                             // while another segment of the system still lives
                             // under its key (one the removed copy may guard)

// Results of the key operations.
#define SHM_OK        0
#define SHM_ERROR     1      // failure of the system or of an internal step
#define SHM_INVALID   2      // invalid key or arguments, no system number, wrong
                             // wish address, segment too small, key not attached
#define SHM_NOT_EXIST 3      // segment does not exist (attach only)
#define SHM_EXISTS    4      // segment exists (create only)

// Layout mark of the segment header.
#define SHM_LAYOUT_MARK 960619u

// The process's record of one key (process memory, not shared).
struct SHM_ADM_ENTRY {
  uint32_t key;          // key, 0 when the entry is empty
  uint64_t size;         // user size (rounded up to 16)
  intptr_t mapping;      // segment id (-1 none)
  uint32_t guard;        // the key has guards
  uint64_t region;       // start of the registered address region
  uint64_t view;         // base of the mapping
  uint64_t user;         // user-area address
  uint64_t trailer;      // trailer address
  uint64_t guardEnd;     // address of the trailing guard
  intptr_t file;         // backing file descriptor (-1: none)
  intptr_t mutex;        // create-mutex id
  uint32_t mutexHeld;    // the create mutex is held
  uint32_t protection;   // 3 read-write, 1 read-only
  uint64_t reserved;     // reserved address
  uint64_t reservedSize; // reserved region size
};

// Creates (flag bit 0) or attaches (bit 1) the segment of a key; bit 4 backs it
// by a file. *addr: on entry a non-zero value is the wished address; on success
// the user-area address; all ones after a failure. Codes above.
ORV_API int ShmCreate(int key, uint64_t size, int flag, void** addr);
// Clears *addr, then ShmCreate.
ORV_API int ShmCreateOut(int key, uint64_t size, int flag, void** addr);
// Creates the segment of a key (SHM_FLAG_CREATE with the one-copy flags of
// createFlags) or, where a live one exists, attaches it: SHM_OK with *created
// telling which, or the failing step's code. When the segment's last process
// ends between the create, which found the segment, and the attach, which
// then finds none, the create is tried again, at most 3 rounds in all (the
// trace says "tried again (round n of 3)"); when every round lost, one line
// with the code says so in the trace and on standard error.
ORV_API int ShmCreateOrAttach(int key, uint64_t size, int createFlags, void** addr, bool* created);
// Tests: called with the key between a create that found the segment and
// the attach (null: none).
typedef void (*ShmFoundHookFn)(int key);
ORV_API void ShmSetFoundHook(ShmFoundHookFn fn);
// ShmCreate for another system number (0..99) with the caller's own entry.
ORV_API int ShmCreateForSystem(int sysnr, int key, uint64_t size, int flag, SHM_ADM_ENTRY* entry);
// Unmaps and forgets the segment; the last process to leave removes it.
ORV_API int ShmDelete(int key);
// ShmDelete of a caller-supplied entry.
ORV_API int ShmDeleteEntry(SHM_ADM_ENTRY* entry);
// ShmDelete; a failure traces "ShmCleanup: ShmDelete failed for Key:%d." and gives 1.
ORV_API int ShmCleanup(int key);
// Mode 3 read-write, any other read-only.
ORV_API int ShmProtect(int key, int mode);
// Writes a file-backed user area to its file.
ORV_API int ShmFlush(int key);
// 0 for a valid key, 2 otherwise; changes nothing.
ORV_API int ShmSetPermissionWrite(int key);
// Writes the segment to "D%02ld.SHM" in the current directory.
ORV_API int ShmDump(int key);
// Reserves address space for a later ShmCreate of the key.
ORV_API int ShmReserve(int key, uint64_t size);
// Iterator over the attached keys not below `key`: 0, or 3 with *found 0.
// used and picture (10 units and a terminator) are optional.
ORV_API int ShmInfo(int key, int* found, uint64_t* size, void** addr, uint64_t* used, ORV_UTF16* picture,
                    int* entryKey, intptr_t* handle, int* reserved);
// The same with size and used length cut at 0x7FFFFFFF.
ORV_API int ShmInfo32(int key, int* found, int32_t* size, void** addr, int32_t* used, ORV_UTF16* picture,
                      int* entryKey, intptr_t* handle, int* reserved);
// 1 for keys 1..82 and 1001..1010, else 0.
ORV_API int ShmIsValidKey(int key);
// The value of "ipc/shm_offset_%02d" for the key, 0 when absent.
ORV_API int ShmGetKeyModifier(int key);

// A segment removed under running processes (an operator's ipcrm): the
// kernel keeps it while it is attached, under no key. ShmRemovedInUse finds
// one of the key (this system) that a process other than this one still
// uses: 1 and *copy, 0 none, -1 invalid key or no system number. A user is a
// process whose mapping of it may write, as /proc/<pid>/maps shows it (the
// table and its admin table are attached read-write); a process that only
// looks at it (another system's look at every removed segment, read-only
// for a moment) is none. Where some process's maps may not be read (another
// user's, for all but root, or beyond the process's namespace), attaches
// that outlast the look and are neither this process's nor those of the
// read-only mappings seen count as users too (holders 0), counted only in a
// moment in which nothing attached or detached the segment between the
// asks of those mappings and the count (the kernel names the last attacher);
// where no such moment comes within a few brief rounds, every attach counts.
// The look reads every process's maps: it runs only for a removed segment of
// the key that others have attached, once per process and segment; later
// asks read only the maps of the holders it found, while one of them still
// uses it, or count again with the lookers it saw.
#define SHM_HOLDERS_NAMED 8
struct ShmRemovedCopy {
  int id;       // segment id
  int cpid;     // the creator's process id
  int holders;  // the processes found using it (0: only other users' attaches)
  int pids[SHM_HOLDERS_NAMED];  // the first of them
};
ORV_API int ShmRemovedInUse(int key, ShmRemovedCopy* copy);
// Whether /proc numbers processes as this process's PID namespace does: 1,
// else 0 (a PID namespace without a /proc of its own: the holders a copy
// names are then the numbers of the PID namespace whose /proc was read, not
// this one's). For the line that names them.
ORV_API int ShmProcNumbersAreOwn(void);
// The removed segment the last create of the key in this process was
// refused for (SHM_ERROR: "was removed while processes still use it"), as
// the look the refusal rested on found it: 1 and *copy, taken (a second
// ask answers 0 until a create is refused again), else 0. A create of the
// key that succeeds forgets it. For the caller's report of the refusal.
ORV_API int ShmRefusedRemoved(int key, ShmRemovedCopy* copy);
// Runs that look for a one-copy key whose create is ahead (no segment of it
// lives under its key), so that the create, under its mutex and perhaps a
// semaphore, takes what it found: for a caller that creates under a lock of
// its own. Two system calls where the key's segment lives.
// ShmCreateOrAttach does it itself.
ORV_API void ShmRemovedLookAhead(int key);
// Whether the segment this process has attached for the key was removed
// (its key no longer names it): 1 removed, 0 not, -1 not attached or not to
// be told. One system call.
ORV_API int ShmAttachedRemoved(int key);

// What the host holds of a system number's objects (segments, the semaphore
// set, the named semaphores): none, some that no process uses any more, or
// some in use (a segment attached, a semaphore held by a living process).
#define SHM_SYSTEM_FREE 0
#define SHM_SYSTEM_LEFT 1
#define SHM_SYSTEM_LIVE 2
ORV_API int ShmSemSystemState(int sysnr);
// Removes from the host every object of a system number that these services
// made: segments, the semaphore set and the named semaphores. For clean-up
// when no process of the system runs any more (tests, administration): while
// the system is in use it removes nothing and answers SHM_ERROR with an error
// line, unless `force` is set. SHM_OK, or SHM_INVALID for a number the keys
// can't hold.
ORV_API int ShmSemRemoveSystem(int sysnr, int force = 0);
// The objects of a system number on the host, one call of `fn` each, for a
// report of what is left: a segment and the semaphore set with their SysV
// key (SHM_OBJ_SEGMENT, SHM_OBJ_SEMSET; `file` null), a named semaphore with
// the path of its file (SHM_OBJ_NAMEDSEM, "/dev/shm/sem.<name>"; key 0).
#define SHM_OBJ_SEGMENT 1
#define SHM_OBJ_SEMSET 2
#define SHM_OBJ_NAMEDSEM 3
typedef void (*ShmSystemObjectFn)(void* ctx, int kind, long key, const char* file);
ORV_API void ShmSemListSystem(int sysnr, ShmSystemObjectFn fn, void* ctx);

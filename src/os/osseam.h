// The system calls that tests replace: clocks, sleeps, the dynamic loader,
// SysV semaphores and shared memory, POSIX semaphores, shared-memory objects
// and futexes, the socket calls and the interface list of the network layer
// and the file calls of files written record by record, reached through one
// overridable table. Production code calls them
// only through OsSys(); a test replaces entries with an OsSysOverride.
#pragma once

#include <poll.h>
#include <semaphore.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/ipc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "text/orvtypes.h"

struct ifaddrs;
struct sembuf;
struct shmid_ds;

struct OsSysCalls {
  const char* name;  // for traces: "posix" or the test's name
  int (*clockGettime)(clockid_t clock, struct timespec* ts);
  // Seconds since 1970 (the coarse wall clock).
  time_t (*time)(time_t* t);
  // Sleeps; -1 with errno EINTR when a signal woke it early (rem: the rest).
  int (*nanosleep)(const struct timespec* req, struct timespec* rem);
  void* (*dlopen)(const char* file, int mode);
  void* (*dlsym)(void* handle, const char* name);
  int (*dlclose)(void* handle);
  char* (*dlerror)(void);
  // Sockets (the socket interface of the network layer). Each returns what
  // the system call returns and leaves errno as it sets it.
  int (*socket)(int domain, int type, int protocol);
  int (*close)(int fd);
  int (*bind)(int fd, const struct sockaddr* addr, socklen_t len);
  int (*listen)(int fd, int backlog);
  int (*accept4)(int fd, struct sockaddr* addr, socklen_t* len, int flags);
  int (*connect)(int fd, const struct sockaddr* addr, socklen_t len);
  ssize_t (*send)(int fd, const void* buf, size_t len, int flags);
  ssize_t (*sendto)(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to,
                    socklen_t tolen);
  ssize_t (*sendmsg)(int fd, const struct msghdr* msg, int flags);
  ssize_t (*recv)(int fd, void* buf, size_t len, int flags);
  ssize_t (*recvfrom)(int fd, void* buf, size_t len, int flags, struct sockaddr* from,
                      socklen_t* fromlen);
  ssize_t (*recvmsg)(int fd, struct msghdr* msg, int flags);
  int (*shutdown)(int fd, int how);
  int (*getsockname)(int fd, struct sockaddr* addr, socklen_t* len);
  int (*getpeername)(int fd, struct sockaddr* addr, socklen_t* len);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* len);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t len);
  // ioctl and fcntl with one int argument (FIONBIO, FIONREAD; F_GETFD, F_SETFD).
  int (*ioctlInt)(int fd, unsigned long request, int* arg);
  int (*fcntlInt)(int fd, int cmd, int arg);
  int (*poll)(struct pollfd* fds, nfds_t n, int timeoutMs);
  int (*epoll_create1)(int flags);
  int (*epoll_ctl)(int ep, int op, int fd, struct epoll_event* ev);
  int (*epoll_wait)(int ep, struct epoll_event* evs, int max, int timeoutMs);
  // Files written at fixed positions (the backup file); close is the one above.
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t off);
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t off);
  int (*fstat)(int fd, struct stat* st);
  int (*ftruncate)(int fd, off_t length);
  // Reserves the blocks of [off, off + len): 0, or an errno value.
  int (*posix_fallocate)(int fd, off_t off, off_t len);
  void* (*mmap)(void* addr, size_t len, int prot, int flags, int fd, off_t off);
  int (*munmap)(void* addr, size_t len);
  // SysV semaphores and shared memory; semRmid is semctl(id, 0, IPC_RMID),
  // semGetval semctl(id, semnum, GETVAL).
  int (*semget)(key_t key, int nsems, int flags);
  int (*semtimedop)(int id, struct sembuf* ops, size_t n, const struct timespec* timeout);
  int (*semRmid)(int id);
  int (*semGetval)(int id, int semnum);
  int (*shmget)(key_t key, size_t size, int flags);
  void* (*shmat)(int id, const void* addr, int flags);
  int (*shmdt)(const void* addr);
  int (*shmctl)(int id, int cmd, struct shmid_ds* buf);
  // POSIX named semaphores; semOpen is sem_open with its four arguments.
  sem_t* (*semOpen)(const char* name, int oflag, mode_t mode, unsigned value);
  // Waits up to ms (-1 infinite): 0, or -1 with errno ETIMEDOUT, EINTR, ...
  int (*semWaitMs)(sem_t* sem, int ms);
  int (*sem_trywait)(sem_t* sem);
  int (*sem_post)(sem_t* sem);
  // The semaphore's count (no system call: it lies in the mapping).
  int (*sem_getvalue)(sem_t* sem, int* value);
  int (*sem_close)(sem_t* sem);
  int (*sem_unlink)(const char* name);
  // Process-private futex wait on *addr while it holds val, up to ms (-1
  // infinite): 0 woken, -1 with errno ETIMEDOUT, EAGAIN, EINTR.
  int (*futexWait)(uint32_t* addr, uint32_t val, int ms);
  int (*futexWake)(uint32_t* addr, int n);
  // POSIX shared-memory objects by name (the guarded views of the memory
  // services).
  int (*shm_open)(const char* name, int oflag, mode_t mode);
  int (*shm_unlink)(const char* name);
  // The interfaces and their addresses (the network layer's local address list).
  int (*getifaddrs)(struct ifaddrs** list);
  void (*freeifaddrs)(struct ifaddrs* list);
  // io_uring (the socket interface's rings): the three system calls as the
  // kernel takes them; each returns what the call returns (-1 with errno).
  // `params` is a struct io_uring_params, `arg` what `flags` says it is.
  int (*ioUringSetup)(unsigned entries, void* params);
  int (*ioUringEnter)(int fd, unsigned toSubmit, unsigned minComplete, unsigned flags, const void* arg,
                      size_t argSize);
  int (*ioUringRegister)(int fd, unsigned opcode, void* arg, unsigned count);
  // Files named beside the backup file (its undo): removed by name, and
  // looked at by name or descriptor (statx with its five arguments).
  int (*unlink)(const char* path);
  int (*statx)(int dirfd, const char* path, int flags, unsigned mask, struct statx* out);
  // Whole-file locks of an open file (the backup file's sign of a live table).
  int (*flock)(int fd, int op);
  // Whether processes a and b (of this process's PID namespace) share one
  // memory (kcmp KCMP_VM): 0 the same, 1 or 2 different, -1 with errno when
  // they cannot be compared (ESRCH, EPERM, ENOSYS).
  int (*kcmpVm)(pid_t a, pid_t b);
  // semctl(id, semnum, GETPID): the process of the last step on the semaphore.
  int (*semGetpid)(int id, int semnum);
};

// Reads or writes n bytes at offset off through the table, going on after
// EINTR and after short transfers: the bytes transferred (fewer only at the
// end of the file for a read, or after an error, with errno set), or -1 when
// nothing was transferred because of an error.
ORV_API ssize_t OsPreadFull(int fd, void* buf, size_t n, off_t off);
ORV_API ssize_t OsPwriteFull(int fd, const void* buf, size_t n, off_t off);

// Milliseconds of CLOCK_MONOTONIC read through the table: the clock of time
// limits measured from a start (never a time of day; a step of the wall clock
// neither cuts them short nor stretches them).
ORV_API int64_t OsMonotonicMs(void);

namespace ossys {
// The table in force; only OsSetSys changes it.
extern ORV_API const OsSysCalls* InForce;
}  // namespace ossys

// The table in force (one load: a call through it is one indirect call).
inline const OsSysCalls* OsSys(void) { return ossys::InForce; }
// The real calls.
ORV_API const OsSysCalls* OsSysReal(void);
// Installs a table (null: the real calls); returns the previous one. Tests
// use OsSysOverride instead.
ORV_API const OsSysCalls* OsSetSys(const OsSysCalls* calls);

// Replaces entries of a call table for the life of the object (tests and
// benchmarks): a copy of the table in force is installed at once, the entries
// set through -> take effect at once, and the destructor puts the previous
// table back. The replacements reach the real calls through the table's own
// accessor of the real calls (OsSysReal for this one). `Table` carries a
// `name` for the trace; `InForce` returns the table in force and `Install`
// installs one and returns the previous one. Every call table that tests
// replace is replaced through this one class.
template <class Table, const Table* (*InForce)(), const Table* (*Install)(const Table*)>
class CallTableOverride {
 public:
  explicit CallTableOverride(const char* name = "test") : calls_(*InForce()), old_(Install(&calls_)) {
    calls_.name = name;
  }
  ~CallTableOverride() { Install(old_); }
  CallTableOverride(const CallTableOverride&) = delete;
  CallTableOverride& operator=(const CallTableOverride&) = delete;
  Table* operator->() { return &calls_; }

 private:
  Table calls_;
  const Table* old_;
};

// The system-call table's override.
using OsSysOverride = CallTableOverride<OsSysCalls, OsSys, OsSetSys>;

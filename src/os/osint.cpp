// Private helpers of the OS services: 16-bit text, the trace and profile
// bridge, clocks and sleeps through the system-call table.
#include "os/osint.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/futex.h>
#include <linux/kcmp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "diag/param.h"
#include "diag/trace.h"

// The calls in the table's fixed form: the variadic ones and those that take
// a time-out in milliseconds.
static int ioctlInt(int fd, unsigned long request, int* arg) { return ::ioctl(fd, request, arg); }
static int fcntlInt(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
static int openFile(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
static int semRmid(int id) { return ::semctl(id, 0, IPC_RMID); }
static int semGetval(int id, int semnum) { return ::semctl(id, semnum, GETVAL); }
static int semGetpid(int id, int semnum) { return ::semctl(id, semnum, GETPID); }
static sem_t* semOpen(const char* name, int oflag, mode_t mode, unsigned value) {
  return ::sem_open(name, oflag, mode, value);
}
// A negative ms waits with no limit; zero or more becomes an absolute deadline on the monotonic
// clock, so a step of the wall clock neither shortens nor lengthens the wait.
static int semWaitMs(sem_t* sem, int ms) {
  if (ms < 0) return ::sem_wait(sem);
  // The absolute monotonic deadline ms from now.
  struct timespec dl;
  ::clock_gettime(CLOCK_MONOTONIC, &dl);
  dl.tv_sec += ms / 1000;
  dl.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // One carry is enough because both nanosecond parts are below one second; for example
  // 900,000,000 + 500,000,000 gives one more second and 400,000,000 ns.
  if (dl.tv_nsec >= 1000000000L) {
    dl.tv_sec += 1;
    dl.tv_nsec -= 1000000000L;
  }
  return ::sem_clockwait(sem, CLOCK_MONOTONIC, &dl);
}
static int futexWait(uint32_t* addr, uint32_t val, int ms) {
  // A relative time-out such as ms 2500 becomes {2, 500000000}; for a negative ms the kernel gets
  // null and waits with no limit.
  struct timespec rel{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  return static_cast<int>(::syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, val, ms < 0 ? nullptr : &rel, nullptr, 0));
}
static int futexWake(uint32_t* addr, int n) {
  return static_cast<int>(::syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0));
}
static int ioUringSetup(unsigned entries, void* params) {
  return static_cast<int>(::syscall(SYS_io_uring_setup, entries, params));
}
static int ioUringEnter(int fd, unsigned toSubmit, unsigned minComplete, unsigned flags, const void* arg,
                        size_t argSize) {
  return static_cast<int>(::syscall(SYS_io_uring_enter, fd, toSubmit, minComplete, flags, arg, argSize));
}
static int ioUringRegister(int fd, unsigned opcode, void* arg, unsigned count) {
  return static_cast<int>(::syscall(SYS_io_uring_register, fd, opcode, arg, count));
}

// KCMP_VM compares only the two processes' memory, so the last two kcmp arguments are not used and
// are passed as 0.
static int kcmpVm(pid_t a, pid_t b) {
  return static_cast<int>(::syscall(SYS_kcmp, a, b, KCMP_VM, 0UL, 0UL));
}

// The entries are matched to the members of OsSysCalls by position, so a new member must be added
// here at the same place in the order.
const OsSysCalls osint::RealSysCalls = {
    "posix", ::clock_gettime, ::time, ::nanosleep, ::dlopen, ::dlsym, ::dlclose, ::dlerror,
    ::socket, ::close, ::bind, ::listen, ::accept4, ::connect, ::send, ::sendto, ::sendmsg,
    ::recv, ::recvfrom, ::recvmsg, ::shutdown, ::getsockname, ::getpeername, ::getsockopt,
    ::setsockopt, ioctlInt, fcntlInt, ::poll, ::epoll_create1, ::epoll_ctl, ::epoll_wait,
    openFile, ::pread, ::pwrite, ::fstat, ::ftruncate, ::posix_fallocate, ::mmap, ::munmap,
    ::semget, ::semtimedop, semRmid, semGetval, ::shmget, ::shmat, ::shmdt, ::shmctl,
    semOpen, semWaitMs, ::sem_trywait, ::sem_post, ::sem_getvalue, ::sem_close, ::sem_unlink, futexWait, futexWake,
    ::shm_open, ::shm_unlink, ::getifaddrs, ::freeifaddrs, ioUringSetup, ioUringEnter, ioUringRegister,
    ::unlink, ::statx, ::flock, kcmpVm, semGetpid,
};
const OsSysCalls* ossys::InForce = &osint::RealSysCalls;

const OsSysCalls* OsSysReal(void) { return &osint::RealSysCalls; }
const OsSysCalls* OsSetSys(const OsSysCalls* calls) {
  const OsSysCalls* old = ossys::InForce;
  // Null puts back the real calls; the previous table is returned so that the caller can install
  // it again later.
  ossys::InForce = calls ? calls : &osint::RealSysCalls;
  return old;
}

int64_t OsMonotonicMs(void) {
  struct timespec ts;
  OsSys()->clockGettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds are cut, not rounded: 5 s and 250,999,999 ns give 5250 ms.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

ssize_t OsPreadFull(int fd, void* buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = OsSys()->pread(fd, static_cast<char*>(buf) + done, n - done, off + off_t(done));
    // An interrupted read is retried at the same position; an error after some bytes arrived
    // reports those bytes and leaves errno as the call set it.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return done > 0 ? ssize_t(done) : -1;
    if (r == 0) break;  // end of the file
    done += size_t(r);
  }
  return ssize_t(done);
}

ssize_t OsPwriteFull(int fd, const void* buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = OsSys()->pwrite(fd, static_cast<const char*>(buf) + done, n - done, off + off_t(done));
    if (r < 0 && errno == EINTR) continue;
    // A write that returns 0 would repeat forever, so it counts as a failure, with errno set to
    // EIO.
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return done > 0 ? ssize_t(done) : -1;
    }
    done += size_t(r);
  }
  return ssize_t(done);
}

namespace osint {

bool U16Equal(const ORV_UTF16* a, const ORV_UTF16* b) {
  // Null equals only null; otherwise the walk stops at the first unit that differs or at the end
  // of a, and the two units there decide.
  if (!a || !b) return a == b;
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Only 'A' to 'Z' are shifted to 'a' to 'z'; every other unit, including non-ASCII letters,
// compares as it is.
static ORV_UTF16 lowerAscii(ORV_UTF16 c) { return (c >= u'A' && c <= u'Z') ? c + 32 : c; }

bool U16EqualNoCase(const ORV_UTF16* a, const ORV_UTF16* b) {
  if (!a || !b) return a == b;
  while (*a && lowerAscii(*a) == lowerAscii(*b)) ++a, ++b;
  return lowerAscii(*a) == lowerAscii(*b);
}

std::string ToUtf8(const ORV_UTF16* s, size_t n) {
  std::string out;
  if (!s) return out;
  out.reserve(n);
  // U16CharAt gives the code point and how many units it took; an unpaired surrogate is written as
  // U+FFFD. The reserve of n bytes is only a lower bound, since one unit can need up to three
  // bytes.
  for (size_t i = 0; i < n;) {
    size_t units;
    uint32_t c = U16CharAt(s + i, n - i, &units);
    if (U16IsSurrogate(c)) c = 0xFFFD;
    char bytes[4];
    out.append(bytes, size_t(Utf8PutChar(c, bytes)));
    i += units;
  }
  return out;
}

std::string ToUtf8(const ORV_UTF16* s) { return ToUtf8(s, s ? strlenU16(s) : 0); }

// UTF-8 one character at a time (the text library's strict decoder).
#include "text/u16char.h"

// Decodes the UTF-8 sequence at p (of a terminated text) and steps past it;
// false, with p unmoved, when the bytes there are no valid sequence.
static bool decodeUtf8(const unsigned char*& p, uint32_t& cp) {
  // SIZE_MAX is passed because the text ends with a NUL rather than at a known length; 0 bytes
  // read means an invalid sequence.
  int n = Utf8CharAt(p, SIZE_MAX, &cp);
  p += n;
  return n != 0;
}

// Invalid bytes become U+FFFD one by one: the bytes behind a bad lead byte are
// read again, so a broken sequence never swallows the character after it.
std::u16string FromUtf8(const char* src) {
  std::u16string out;
  if (!src) return out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(src);
  while (*p) {
    uint32_t cp;
    if (!decodeUtf8(p, cp)) {
      out += u'\xFFFD';
      // Only the bad lead byte is skipped, so each byte that cannot start a sequence gives its own
      // U+FFFD.
      ++p;
      continue;
    }
    ORV_UTF16 units[2];
    out.append(units, size_t(U16PutChar(cp, units)));
  }
  return out;
}

size_t FromUtf8(ORV_UTF16* dst, size_t size, const char* src) {
  size_t n = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(src ? src : "");
  size_t rc = 0;
  while (*p) {
    uint32_t cp;
    if (!decodeUtf8(p, cp)) {
      rc = static_cast<size_t>(-1);
      break;
    }
    ORV_UTF16 units[2];
    size_t k = size_t(U16PutChar(cp, units));
    // The loop stops before a character and its terminator would no longer fit, so a surrogate
    // pair is never split. With size 4, "abcd" gives "abc" and returns 3; a null dst only counts
    // the units.
    if (dst && n + k >= size) break;
    for (size_t i = 0; i < k; ++i) {
      if (dst) dst[n] = units[i];
      ++n;
    }
  }
  // On invalid input the units decoded before the bad byte are kept and terminated, but the return
  // is (size_t)-1.
  if (dst && size > 0) dst[n < size ? n : size - 1] = 0;
  return rc == static_cast<size_t>(-1) ? rc : n;
}

void CopyToU16(ORV_UTF16* dst, size_t size, const std::string& src) {
  if (!dst || size == 0) return;
  FromUtf8(dst, size, src.c_str());
}

// --- trace bridge -----------------------------------------------------------

static std::string vformat(const char* fmt, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(n);
  return out;
}

int TrcCurrentLevel() { return TrcLevel; }

static TrcHandle handleOf(TrcTarget target) {
  return target == TRC_IPC ? TrcFileIpc : TrcFileDefault;
}

void TrcErr(TrcTarget target, const char* file, int line, const char* fmt, ...) {
  if (TrcLevel < 1) return;
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::u16string wfile = FromUtf8(file);
  std::u16string wtext = FromUtf8(text.c_str());
  // The lock covers setting the location and writing the entry, so another thread's entry cannot
  // take this call site.
  DpTrcLock();
  DpTrcSetLocation(wfile.c_str(), line);
  DpTrcErr(handleOf(target), u"%s", wtext.c_str());
  DpTrcUnlock();
}

void TrcLine(TrcTarget target, int level, const char* fmt, ...) {
  if (TrcLevel < level) return;
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  std::u16string wtext = FromUtf8(text.c_str());
  DpTrcLock();
  // The entry level is set for this one write and reset to 2 while still under the lock.
  TrcEntryLevel = level;
  DpTrc(handleOf(target), u"%s", wtext.c_str());
  TrcEntryLevel = 2;
  DpTrcUnlock();
}


// --- profile bridge ---------------------------------------------------------

std::string ParamValue(const char16_t* name, bool* found) {
  const ORV_UTF16* v = orvparam_value(name);
  // found tells a parameter with no value apart from one whose value is empty, since both return
  // "".
  if (found) *found = v != nullptr;
  return v ? ToUtf8(v) : std::string();
}

// --- clocks and sleeps --------------------------------------------------------

int64_t RealtimeUs() {
  struct timespec ts;
  OsSys()->clockGettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int SleepNs(int64_t ns, int64_t* remainingNs) {
  // A negative request is clamped to zero, so a nanosleep of zero is made.
  if (ns < 0) ns = 0;
  struct timespec req = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  struct timespec rem = {0, 0};
  int rc = OsSys()->nanosleep(&req, &rem);
  if (rc == 0) {
    if (remainingNs) *remainingNs = 0;
    return 0;
  }
  // After a failure the unslept part is reported from rem, and the errno value itself is returned,
  // whether it is EINTR or any other error.
  if (remainingNs) *remainingNs = static_cast<int64_t>(rem.tv_sec) * 1000000000 + rem.tv_nsec;
  return errno == EINTR ? EINTR : errno;
}

}  // namespace osint

// The high-resolution counter: CLOCK_MONOTONIC in 100-ns units at a fixed
// 10 MHz, or the processor's time-stamp counter when it advances on every
// processor and counts at that same rate. The choice is made once, by the
// first reader, behind the reader slot.
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "os/clock.h"
#include "os/osint.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

std::atomic<NTHiResReader> osint::HiResReader{NTReadHiResClock};
std::atomic<int (*)(clockid_t, struct timespec*)> osint::MonotonicRead{::clock_gettime};

namespace {

using ClockRead = int (*)(clockid_t, struct timespec*);

// The kernel's clock_gettime entry in the vDSO image the process was given,
// found through the image's dynamic symbols; null when there is none.
ClockRead vdsoClockGettime() {
  const auto* base = reinterpret_cast<const unsigned char*>(getauxval(AT_SYSINFO_EHDR));
  if (base == nullptr) return nullptr;
  const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(base);
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
      eh->e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) || eh->e_shoff == 0)
    return nullptr;
  // Symbol values are relative to the first loaded segment.
  const auto* ph = reinterpret_cast<const ElfW(Phdr)*>(base + eh->e_phoff);
  const ElfW(Phdr)* load = nullptr;
  for (int i = 0; i < eh->e_phnum && load == nullptr; ++i)
    if (ph[i].p_type == PT_LOAD) load = &ph[i];
  if (load == nullptr) return nullptr;
  const uintptr_t bias = reinterpret_cast<uintptr_t>(base) + load->p_offset - load->p_vaddr;
  const auto* sh = reinterpret_cast<const ElfW(Shdr)*>(base + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_DYNSYM || sh[i].sh_entsize == 0 || sh[i].sh_link >= eh->e_shnum) continue;
    const auto* sym = reinterpret_cast<const ElfW(Sym)*>(base + sh[i].sh_offset);
    const char* names = reinterpret_cast<const char*>(base + sh[sh[i].sh_link].sh_offset);
    for (size_t k = 0, n = sh[i].sh_size / sh[i].sh_entsize; k < n; ++k) {
      if (ELF64_ST_TYPE(sym[k].st_info) != STT_FUNC || sym[k].st_shndx == SHN_UNDEF) continue;
      if (std::strcmp(names + sym[k].st_name, "__vdso_clock_gettime") == 0)
        return reinterpret_cast<ClockRead>(bias + sym[k].st_value);
    }
  }
  return nullptr;
}

// Takes the vDSO entry for CLOCK_MONOTONIC once it answered like
// clock_gettime: in order with two reads of it.
struct MonotonicChoice {
  MonotonicChoice() {
    ClockRead direct = vdsoClockGettime();
    if (direct == nullptr) return;
    struct timespec a, b, c;
    ::clock_gettime(CLOCK_MONOTONIC, &a);
    if (direct(CLOCK_MONOTONIC, &b) != 0) return;
    ::clock_gettime(CLOCK_MONOTONIC, &c);
    auto ns = [](const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    if (ns(a) <= ns(b) && ns(b) <= ns(c)) osint::MonotonicRead.store(direct, std::memory_order_relaxed);
  }
} monotonicChoice;

const int64_t kPerfFreq = 10000000;

std::atomic<int32_t> gSelecting{1};

bool pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

}  // namespace

int NTQueryPerfFreq(int64_t* freq) {
  if (freq) *freq = kPerfFreq;
  return 1;
}

int NTReadQpc(int64_t* count) {
  struct timespec ts;
  OsSys()->clockGettime(CLOCK_MONOTONIC, &ts);
  *count = static_cast<int64_t>(ts.tv_sec) * kPerfFreq + ts.tv_nsec / 100;
  return 1;
}

int NTReadTsc(int64_t* count) {
#if defined(__x86_64__) || defined(__i386__)
  *count = static_cast<int64_t>(__rdtsc());
  return 1;
#else
  return NTReadQpc(count);
#endif
}

int NTTscQpcRatioOk(void) {
  int64_t tsc = 0, qpc = 0;
  NTReadTsc(&tsc);
  NTReadQpc(&qpc);
  if (qpc == 0) return 0;
  double ratio = static_cast<double>(tsc) / static_cast<double>(qpc);
  return (std::isfinite(ratio) && ratio > 0.9 && ratio < 1.1) ? 1 : 0;
}

int NTTscMonotonic(int kind) {
  cpu_set_t old;
  if (pthread_getaffinity_np(pthread_self(), sizeof old, &old) != 0) return 1;
  if (!pinTo(0)) return 1;
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) n = 1;
  auto read = [kind](int64_t* v) { return kind == 0 ? NTReadTsc(v) : NTReadQpc(v); };
  int64_t prev = 0, cur = 0;
  read(&prev);
  int result = 1;
  for (long i = 1; i <= n; ++i) {
    pinTo(static_cast<int>(i % n));
    read(&cur);
    if (cur <= prev) {
      result = 0;
      break;
    }
    prev = cur;
  }
  pthread_setaffinity_np(pthread_self(), sizeof old, &old);
  if (kind != 0 || result == 0) return result;
  return NTTscQpcRatioOk();
}

int NTReadHiResClock(int64_t* count) {
  NTHiResReader r = osint::HiResReader.load(std::memory_order_acquire);
  if (__builtin_expect(r != NTReadHiResClock, 1)) return r(count);
  int32_t expected = 1;
  if (gSelecting.compare_exchange_strong(expected, 0)) {
    NTHiResReader choice;
    if (getenv("ORV_USE_WIN_TIMER")) choice = NTReadQpc;
    else choice = NTTscMonotonic(0) ? NTReadTsc : NTReadQpc;
    osint::HiResReader.exchange(choice);
    return choice(count);
  }
  while ((r = osint::HiResReader.load(std::memory_order_acquire)) == NTReadHiResClock)
    osint::SleepNs(100 * 1000000LL, nullptr);
  return r(count);
}

NTHiResReader NTSetHiResReader(NTHiResReader reader) {
  if (!reader) {
    gSelecting.store(1);
    return osint::HiResReader.exchange(NTReadHiResClock);
  }
  return osint::HiResReader.exchange(reader);
}

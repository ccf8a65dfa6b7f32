// Private helpers of the OS services: 16-bit text helpers, the bridge to the
// developer trace and the profile, and the system-call table.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "os/clock.h"
#include "os/osseam.h"
#include "text/text.h"

namespace osint {

bool U16Equal(const ORV_UTF16* a, const ORV_UTF16* b);
// Case-insensitive for ASCII letters.
bool U16EqualNoCase(const ORV_UTF16* a, const ORV_UTF16* b);
// 16-bit text to UTF-8 (unpaired surrogates become U+FFFD); null gives "".
std::string ToUtf8(const ORV_UTF16* s);
std::string ToUtf8(const ORV_UTF16* s, size_t n);
// UTF-8 to 16-bit into dst (room `size` units, always terminated when size >
// 0); the units written without terminator, or (size_t)-1 on invalid input.
size_t FromUtf8(ORV_UTF16* dst, size_t size, const char* src);
std::u16string FromUtf8(const char* src);
// Copies ASCII/UTF-8 text into a 16-bit buffer (cut, terminated).
void CopyToU16(ORV_UTF16* dst, size_t size, const std::string& src);

// Trace lines (8-bit formats, "%s" takes UTF-8 text). Error lines carry the
// call site's location; written at trace level >= 1.
enum TrcTarget { TRC_DEFAULT, TRC_IPC };
void TrcErr(TrcTarget target, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void TrcLine(TrcTarget target, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int TrcCurrentLevel();

// The profile value of a parameter as UTF-8, or "" when it has none.
std::string ParamValue(const char16_t* name, bool* found = nullptr);

// The real system-call table (what OsSysReal() answers).
extern const OsSysCalls RealSysCalls;
// The counter's reader slot (NTReadHiResClock until the first read chose).
extern std::atomic<NTHiResReader> HiResReader;

// The high-resolution counter in microseconds (counter / 10) straight from
// CLOCK_MONOTONIC, when the counter reads CLOCK_MONOTONIC through the real
// system calls; false (nothing stored) while a test's reader or system-call
// table is in force, or before the reader was chosen.
inline bool QpcMicros(uint32_t* us) {
  if (__builtin_expect(HiResReader.load(std::memory_order_relaxed) != NTReadQpc || ossys::InForce != &RealSysCalls, 0))
    return false;
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // (sec * 10^7 + nsec / 100) / 10, without the intermediate count.
  *us = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u);
  return true;
}
// The wall clock through the system-call table.
int64_t RealtimeUs();
// Sleeps through the system-call table; 0 ran out, EINTR woken early.
int SleepNs(int64_t ns, int64_t* remainingNs);

}  // namespace osint

#define OS_TRC_ERR(target, ...) ::osint::TrcErr((target), __FILE_NAME__, __LINE__, __VA_ARGS__)

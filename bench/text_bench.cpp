// 16-bit text: UTF-8 <-> UTF-16 conversions of a lock-argument field and of a
// large mostly-ASCII text, and the printf engine against the C library's
// snprintf on the trace-style format.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "text/text.h"

namespace {

// Mostly 7-bit text with a two-byte and a three-byte character now and then.
std::string MostlyAscii(size_t bytes)
{
  std::string s;
  const char* words[] = {"lock ", "table ", "owner ", "granule ", "argument ", "enqueue "};
  size_t i = 0;
  while (s.size() < bytes) {
    s += words[i % 6];
    if (i % 17 == 0) s += "\xc3\xa9";
    if (i % 41 == 0) s += "\xe2\x82\xac";
    i++;
  }
  s.resize(bytes);
  while (!s.empty() && (unsigned char)s.back() >= 0x80) s.pop_back();
  return s;
}

// A 150-unit lock argument: table key text with a few accented letters.
std::string Field150()
{
  std::string s;
  while (s.size() < 150) s += (s.size() % 50 == 0) ? "\xc3\xa4" : "K";
  return s;
}

void Utf8ToUtf16Bench(benchmark::State& state, const std::string& utf8)
{
  std::vector<ORV_UTF16> out(utf8.size() + 1);
  for (auto _ : state) {
    size_t n = Utf8ToUtf16(out.data(), utf8.c_str(), out.size());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)utf8.size());
}

void Utf16ToUtf8Bench(benchmark::State& state, const std::string& utf8)
{
  std::vector<ORV_UTF16> units(utf8.size() + 1);
  Utf8ToUtf16(units.data(), utf8.c_str(), units.size());
  std::vector<char> out(utf8.size() + 1);
  for (auto _ : state) {
    size_t n = Utf16ToUtf8(out.data(), units.data(), out.size());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)utf8.size());
}

void BM_Utf8ToUtf16_Field150(benchmark::State& s) { Utf8ToUtf16Bench(s, Field150()); }
void BM_Utf16ToUtf8_Field150(benchmark::State& s) { Utf16ToUtf8Bench(s, Field150()); }
void BM_Utf8ToUtf16_64KiB(benchmark::State& s) { Utf8ToUtf16Bench(s, MostlyAscii(65536)); }
void BM_Utf16ToUtf8_64KiB(benchmark::State& s) { Utf16ToUtf8Bench(s, MostlyAscii(65536)); }
BENCHMARK(BM_Utf8ToUtf16_Field150);
BENCHMARK(BM_Utf16ToUtf8_Field150);
BENCHMARK(BM_Utf8ToUtf16_64KiB);
BENCHMARK(BM_Utf16ToUtf8_64KiB);

void BM_snprintfU16_TraceLine(benchmark::State& state)
{
  ORV_UTF16 buf[128];
  int hdl = 4711;
  for (auto _ : state) {
    int n = snprintfU16(buf, 128, u"%s: invalid hdl %d", u"NiIRead", hdl);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_snprintfU16_TraceLine);

void BM_snprintf_TraceLine(benchmark::State& state)
{
  char buf[128];
  int hdl = 4711;
  const char* fmt = "%s: invalid hdl %d";
  benchmark::DoNotOptimize(fmt);
  for (auto _ : state) {
    int n = snprintf(buf, 128, fmt, "NiIRead", hdl);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_snprintf_TraceLine);

}  // namespace

BENCHMARK_MAIN();

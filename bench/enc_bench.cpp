// The enqueue object stream: a one-granule lock request to the stream and
// back (client writer and server reader; and the whole road with the answer
// through the server writer and the client reader), and a query answer of
// 1,000 rows through the server writer and the client reader. Beside each, a
// memcpy of the same bytes as the yardstick.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "enc/enc.h"
#include "enc/strm_samples.h"

namespace {

using namespace strmsample;

// A one-granule lock request as the client head writes it: a full owner key,
// short names, a table key of 40 characters.
std::vector<uint8_t> LockForm() {
  std::vector<uint8_t> f = form(u'1', 1);
  text(f, 86, u"20261212215500123456000001000199HOST01", 58);
  text(f, 204, u"20261212215500123456000002000199HOST01", 58);
  text(f, 326, u"", 58);
  text(f, 452, u"MILLER", 12);
  text(f, 504, u"LK01", 20);
  text(f, 546, u"ELKORDE", 16);
  text(f, 620, u"LKOR", 30);
  text(f, 682, u"1000000000123456789012345678901234567890", 150);
  return f;
}

// A server record of a query answer of n rows (texts at full width, as the
// server's listing leaves them).
std::vector<uint8_t> QueryAnswer(size_t n) {
  std::vector<uint8_t> q(20 + 1096, 0);
  put32(q, 0, 0x00010000);
  q[9] = 2, q[10] = 3;
  uint8_t* b = q.data() + 20;
  auto h32 = [&](size_t at, uint32_t v) { memcpy(b + at, &v, 4); };
  put32(q, 20, 1);
  put32(q, 24, 15540);
  put32(q, 50, 7);
  put16(q, 60, u'Q');
  h32(92, 1096);
  h32(100, uint32_t(n));
  const size_t width[9] = {30, 1, 150, 58, 58, 16, 3, 12, 20};
  const char16_t* texts[9] = {u"LKOR", u"E", u"1000000000123456789012345678901234567890",
                              u"20261212215500123456000001000199HOST01", u"20261212215500123456000002000199HOST01",
                              u"ELKORDE", u"100", u"MILLER", u"LK01"};
  std::vector<uint8_t> row(158, 0);
  size_t at = 158;
  for (uint32_t t = 0; t < 9; ++t) {
    row.resize(at + 2 * width[t] + 2, 0);
    uint32_t type = t + 1, ofs = uint32_t(at), bytes = uint32_t(2 * width[t]);
    memcpy(&row[4 + 12 * t], &type, 4);
    memcpy(&row[8 + 12 * t], &ofs, 4);
    memcpy(&row[12 + 12 * t], &bytes, 4);
    size_t n = std::char_traits<char16_t>::length(texts[t]);
    for (size_t i = 0; i < width[t]; ++i) {
      char16_t u = i < n ? texts[t][i] : u' ';
      memcpy(&row[at + 2 * i], &u, 2);
    }
    at += 2 * width[t] + 2;
  }
  row.resize((at + 3) & ~size_t(3), 0);
  uint32_t len = uint32_t(row.size());
  memcpy(&row[0], &len, 4);
  for (size_t i = 0; i < n; ++i) q.insert(q.end(), row.begin(), row.end());
  put32(q, 4, uint32_t(q.size()));
  put32(q, 20 + 34, uint32_t(q.size() - 20));
  return q;
}

void Quiet() {
  static bool done = false;
  if (done) return;
  orvparam_quiet();
  TrcLevel = 0;
  done = true;
}

void BM_LockRequestToStreamAndBack(benchmark::State& state) {
  Quiet();
  std::vector<uint8_t> form = LockForm(), strm(4096), rec(4096);
  for (auto _ : state) {
    int32_t len = 0, rl = 0;
    EnqConvStreamToExtCli(form.data(), int32_t(form.size()), strm.data(), &len, 4096);
    EnqConvStreamToInt(strm.data(), &len, nullptr, rec.data(), &rl, 4096, nullptr);
    benchmark::DoNotOptimize(rec.data());
  }
}
BENCHMARK(BM_LockRequestToStreamAndBack);

void BM_LockRequestWholeRoad(benchmark::State& state) {
  Quiet();
  std::vector<uint8_t> form = LockForm(), strm(4096), rec(4096), back(4096), dst(4096);
  for (auto _ : state) {
    int32_t len = 0, rl = 0, bl = 0, dl = 0;
    EnqConvStreamToExtCli(form.data(), int32_t(form.size()), strm.data(), &len, 4096);
    EnqConvStreamToInt(strm.data(), &len, nullptr, rec.data(), &rl, 4096, nullptr);
    EnqConvStreamToExt(rec.data(), &rl, nullptr, back.data(), &bl, 4096);
    memcpy(dst.data(), form.data(), form.size());
    if (EnqConvStreamToIntCli(back.data(), bl, dst.data(), &dl, 4096) != 0) state.SkipWithError("road failed");
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_LockRequestWholeRoad);

// Yardstick: copying the form's bytes twice (out and back).
void BM_LockRequestMemcpy(benchmark::State& state) {
  std::vector<uint8_t> form = LockForm(), a(4096), b(4096);
  for (auto _ : state) {
    memcpy(a.data(), form.data(), form.size());
    benchmark::DoNotOptimize(a.data());
    memcpy(b.data(), a.data(), form.size());
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_LockRequestMemcpy);

void BM_QueryAnswer1000Rows(benchmark::State& state) {
  Quiet();
  std::vector<uint8_t> rec = QueryAnswer(1000), strm(1 << 20), dst(1 << 20);
  for (auto _ : state) {
    int32_t rl = int32_t(rec.size()), len = 0, dl = 0;
    EnqConvStreamToExt(rec.data(), &rl, nullptr, strm.data(), &len, 1 << 20);
    memcpy(dst.data(), rec.data() + 20, 1096);
    if (EnqConvStreamToIntCli(strm.data(), len, dst.data(), &dl, 1 << 20) != 0) state.SkipWithError("answer failed");
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_QueryAnswer1000Rows)->Unit(benchmark::kMicrosecond);

// Yardstick: copying the record's rows twice.
void BM_QueryAnswerMemcpy(benchmark::State& state) {
  std::vector<uint8_t> rec = QueryAnswer(1000), a(1 << 20), b(1 << 20);
  for (auto _ : state) {
    memcpy(a.data(), rec.data(), rec.size());
    benchmark::DoNotOptimize(a.data());
    memcpy(b.data(), a.data(), rec.size());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_QueryAnswerMemcpy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

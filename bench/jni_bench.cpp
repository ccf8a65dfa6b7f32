// The native half of the JNI road without a JVM: the client call of one lock
// request on the DUMMY location, and the converters the bridge and the enqueue
// messages use.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "enq/enq.h"
#include "support/owner.h"
#include "text/codepage.h"

namespace {

// An owner (the test owner's texts) with n granules on TABLE1, blank arguments.
struct LockRequest : lktest::TestOwner {
  std::vector<EnqGranule> gra;
  EnqOwnerBlock owner;

  explicit LockRequest(int n)
      : TestOwner(u"U", u"V"), gra(static_cast<size_t>(n), lktest::Granule(u'E', u"TABLE1", u"")), owner(Block()) {}
};

void BM_ClientLockRequestDummy(benchmark::State& state) {
  EnqId_SuppressIpc();  // as the start-up native does
  EnqParamsOnce();
  ProcessLocation = ENQ_COM_DUMMY;
  LockRequest r(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int rc = EnCcEnque3(u'1', 0, 1, &r.owner, static_cast<int32_t>(r.gra.size()), r.gra.data());
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_ClientLockRequestDummy)->Arg(1)->Arg(39);

void BM_Utf8ToU16PadField(benchmark::State& state) {
  std::string arg(120, 'k');
  ORV_UTF16 field[ENQ_ARG_LN + 1];
  for (auto _ : state) {
    ORV_UTF16* d = field;
    const ORV_RAW* s = reinterpret_cast<const ORV_RAW*>(arg.data());
    benchmark::DoNotOptimize(RscpUtf8ToU16Pad(&d, field + ENQ_ARG_LN, &s, s + arg.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(arg.size()));
}
BENCHMARK(BM_Utf8ToU16PadField);

void BM_U16ToUtf8Z(benchmark::State& state) {
  std::u16string text = u"Sperrobjekt f\u00fcr den Auftrag 4711 \U0001F512 und die Position 10";
  char out[256];
  int len = 0;
  for (auto _ : state) benchmark::DoNotOptimize(RscpU16ToUtf8Z(out, sizeof out, &len, text.c_str()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size() * 2));
}
BENCHMARK(BM_U16ToUtf8Z);

void BM_ScratchBuffer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RscpTmpBuf(256));
}
BENCHMARK(BM_ScratchBuffer);

}  // namespace

BENCHMARK_MAIN();

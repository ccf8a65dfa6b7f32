// The release of all of an owner's permanent locks whose 'P' answered 8 (their
// records never reached the backup file), at table_size 50,000 (a backup file
// of about 26 MB), side by side in one run with its yardstick:
//   - BM_ReadWholeFile (the yardstick): one read of the whole backup file, in
//     runs of 64 records, as the release reads it;
//   - BM_ReleaseAllUnwritten/200: a release of all of 200 such locks (the
//     locks, the refused 'P' and the healing around it are not timed).
// The counter "file reads" is the bytes read from the backup file per
// iteration over the file's size: a release of all reads the file about once,
// however many such locks it releases. The table is the benchmark's own (a
// system number of the benchmarks' range, see bench/README.md; ORVSYSTEM
// overrides), removed at the end with the backup file.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "os/osseam.h"
#include "road_setup.h"

namespace {

std::string dir;
std::string file() { return dir + "/ENQBCK"; }

// This process on a table of 50,000 KB with the backup file in a folder of
// this run, installed once.
bool tableReady() {
  static int ready = -1;
  if (ready >= 0) return ready == 1;
  char tmpl[] = "/tmp/lkbenchrelXXXXXX";
  if (roadsetup::sysnr() < 0 || mkdtemp(tmpl) == nullptr) return (ready = 0) == 1;
  dir = tmpl;
  roadsetup::setParam(u"enque/backup_file", file());
  ready = roadsetup::installLocal("50000") ? 1 : 0;
  return ready == 1;
}

// Bytes read from the backup file (its descriptor is the only file this
// process reads while the benchmark runs).
uint64_t bytesRead = 0;
ssize_t countedPread(int fd, void* buf, size_t n, off_t off) {
  const ssize_t r = OsSysReal()->pread(fd, buf, n, off);
  if (r > 0) bytesRead += uint64_t(r);
  return r;
}
// Every write refused: the 'P' saves no undo and writes no record.
ssize_t refusedPwrite(int, const void*, size_t, off_t) {
  errno = EIO;
  return -1;
}

uint64_t fileSize() {
  struct stat st {};
  return stat(file().c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

void BM_ReadWholeFile(benchmark::State& state) {
  if (!tableReady()) return state.SkipWithError("no table");
  const int fd = open(file().c_str(), O_RDONLY);
  std::vector<uint8_t> run(64 * ENQ_BCK_RECORD_SIZE);
  const uint64_t size = fileSize();
  for (auto _ : state)
    for (uint64_t off = ENQ_BCK_HEADER_SIZE; off < size; off += run.size())
      if (pread(fd, run.data(), run.size(), off_t(off)) <= 0) return state.SkipWithError("read failed");
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadWholeFile)->Unit(benchmark::kMillisecond);

void BM_ReleaseAllUnwritten(benchmark::State& state) {
  if (!tableReady()) return state.SkipWithError("no table");
  const int locks = int(state.range(0));
  lktest::TestOwner o(u"", u"UPDATE-REL", u'2', u"BENCH", u"TX", u"OBJ", u"001");
  std::vector<EnqGranule> g;
  for (int i = 0; i < locks; i++) g.push_back(lktest::Granule(u'E', "TABLE", "KEY-" + std::to_string(i)));
  uint64_t read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Twenty granules a request (a request carries at most 39).
    int lockRc = 0;
    for (size_t i = 0; i < g.size(); i += 20) lockRc |= o.Request(u'1', {g.data() + i, std::min<size_t>(20, g.size() - i)});
    int permRc = 0;
    {
      OsSysOverride calls("refused-writes");
      calls->pwrite = refusedPwrite;
      permRc = o.Request(u'P', {});
    }
    bool ok = lockRc == 0 && permRc == 8;
    OsSysOverride calls("counted-reads");
    calls->pread = countedPread;
    bytesRead = 0;
    state.ResumeTiming();
    ok = o.Request(u'3', {}) == 0 && ok;
    state.PauseTiming();
    read += bytesRead;
    if (!ok) {
      state.ResumeTiming();
      return state.SkipWithError("a lock, the 'P' or the release answered otherwise");
    }
    state.ResumeTiming();
  }
  state.counters["file reads"] = double(read) / double(fileSize()) / double(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReleaseAllUnwritten)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return roadsetup::Main(argc, argv, [] {
    if (dir.empty()) return;
    EnqBackupTestReset();
    for (const std::string& f : {file(), file() + ".undo"}) unlink(f.c_str());
    rmdir(dir.c_str());
  });
}

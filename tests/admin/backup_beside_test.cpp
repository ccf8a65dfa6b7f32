// Writers of the backup file beside each other: 'P' loops of several
// processes on one table (each 'P' writes a record, each release blanks one,
// every write looked at right before and read right after under the table
// semaphore), and saved copies put back in place by cp while a loop runs.
// The table's own writes, whichever process made them, are never taken for
// another program's; a copy put back between them is, and costs no lock
// answered 0.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "locktab/lktest.h"
#include "os/shm.h"

namespace {

// What one 'P' loop (the role "bck-cycle") said: the time of each 'P' and
// the answers, with the state of each of its keys after them.
struct BesideLoop {
  enum St { Perm, Maybe, Released };
  std::vector<int64_t> perms;      // the times of its 'P's
  std::map<std::string, St> keys;  // key -> state
  int notZero = 0;                 // answers other than 0 (a release answered 8 and retried: each time)
  std::vector<std::string> odd;    // lines not understood
};

BesideLoop besideLoopOf(const std::vector<std::string>& lines, int w) {
  BesideLoop m;
  const std::string ws = "W" + std::to_string(w);
  for (const std::string& l : lines) {
    std::istringstream row(l);
    char tag = 0;
    int i = -1, rc = -1;
    long long t = 0;
    row >> tag >> i >> rc;
    const std::string key = ws + "K" + std::to_string(i);
    if (tag == 'P' && (row >> t)) {
      m.perms.push_back(t);
      // A 'P' answered 8 may have gone either way.
      m.keys[key] = rc == 0 ? BesideLoop::Perm : BesideLoop::Maybe;
    } else if (tag == 'R' && m.keys.count(key) != 0) {
      // A release answered 8 leaves the lock held.
      if (rc == 0) m.keys[key] = BesideLoop::Released;
    } else {
      if (l != "done") m.odd.push_back(l);
      continue;
    }
    m.notZero += rc != 0;
  }
  return m;
}

// A case: loops beside each other, and where a saved copy is put back.
struct BesideCase {
  const char* what;
  int loops;
  std::vector<std::string> hook;  // the first loop's: the copy put back at a chosen write
  bool nothingPutBack;            // no 8 and nothing said
};

class BackupBeside : public lttest::ProcTest {
 protected:
  BackupBeside() : lttest::ProcTest("bckbeside") {}
  std::string file() const { return dir_ + "/ENQBCK"; }
  std::string err(int w) const { return dir_ + "/err" + std::to_string(w); }

  // Runs the case's loops from "go" to "stop", about two seconds: what each said.
  std::vector<BesideLoop> runLoops(const BesideCase& c) {
    for (const std::string& f : {file(), file() + ".undo", dir_ + "/saved", dir_ + "/go", dir_ + "/stop"})
      unlink(f.c_str());
    std::vector<lktest::HelperProc*> loops;
    for (int w = 0; w < c.loops; w++) {
      unlink(err(w).c_str());
      std::vector<std::string> env = {"LK_B_FILE=" + file(), "LK_B_DIR=" + dir_, "LK_B_NOMAP=1",
                                      "LK_B_WORKER=" + std::to_string(w), "LK_B_CYCLES=60", "LK_B_ERR=" + err(w),
                                      "LK_B_SAVED=" + dir_ + "/saved"};
      if (w == 0) env.insert(env.end(), c.hook.begin(), c.hook.end());
      loops.push_back(&StartWith("bck-cycle", env));
    }
    for (lktest::HelperProc* l : loops) EXPECT_EQ(l->ReadLine(), "ready");
    touch("go");
    usleep(2000000);
    touch("stop");
    std::vector<BesideLoop> said;
    for (int w = 0; w < c.loops; w++) {
      std::vector<std::string> lines;
      EXPECT_TRUE(readUntil(*loops[size_t(w)], "done", &lines)) << "loop " << w;
      EXPECT_EQ(loops[size_t(w)]->Wait(), 0) << "loop " << w << ": " << lttest::ReadFile(err(w));
      said.push_back(besideLoopOf(lines, w));
      EXPECT_EQ(said.back().odd, std::vector<std::string>{}) << "loop " << w;
    }
    ShmSemRemoveSystem(sysnr_);  // every process ended: the next one starts the table from the file
    children_.clear();
    return said;
  }

  // Why the loops did not run beside each other ("" where they did): each
  // made at least kBeside 'P's between the first 'P' of the last to begin and
  // the last 'P' of the first to end. Each loop's 'P's, and those made while
  // the others ran, into `perms`.
  static std::string notBeside(const std::vector<BesideLoop>& said, std::string* perms) {
    int64_t from = 0, to = INT64_MAX;
    for (const BesideLoop& m : said) {
      if (m.perms.empty()) return "a loop made no 'P'";
      from = std::max(from, m.perms.front());
      to = std::min(to, m.perms.back());
    }
    std::string why;
    for (size_t w = 0; w < said.size(); w++) {
      const auto& p = said[w].perms;
      const long beside = std::count_if(p.begin(), p.end(), [&](int64_t t) { return t >= from && t <= to; });
      *perms += (w == 0 ? "" : ", ") + std::to_string(p.size()) + " (" + std::to_string(beside) + " beside)";
      if (said.size() > 1 && beside < kBeside && why.empty())
        why = "loop " + std::to_string(w) + " made " + std::to_string(beside) + " 'P's while the others ran";
    }
    return why;
  }

  // The locks a new process starting the table from the file finds: key -> owner.
  std::map<std::string, std::string> restartHeld() {
    lktest::HelperProc& r = StartWith("bck-ops", {"LK_B_FILE=" + file(), "LK_B_DIR=" + dir_, "LK_B_NOMAP=1", "LK_B_OPS=list"});
    std::vector<std::string> seen;
    EXPECT_TRUE(readUntil(r, "done", &seen));
    EXPECT_EQ(r.Wait(), 0);
    ShmSemRemoveSystem(sysnr_);
    std::map<std::string, std::string> held;
    for (const std::string& l : seen) {
      std::istringstream row(l);
      std::string tag, slot, key, owner;
      if ((row >> tag >> slot >> key >> owner) && tag == "E") held[key] = owner;
    }
    return held;
  }

  static constexpr long kBeside = 50;
};

// Processes run 'P' loops beside each other (a lock, its 'P', the release of
// the lock of two cycles before, some kept) for about two seconds, and end;
// a new process starts the table from the file. Where a saved copy is put
// back in place by cp while they run (at a chosen write of a 'P', through
// the call table: after the look where the transaction's undo began, before
// the look at the record's write), a lock whose 'P' answered 0 and whose
// release did not answer 0 comes back, no lock released with 0 does, and
// the copy is said (once a process at most): a lock kept after the copy was
// saved is what a copy taken for the table's own write loses, one released
// after it what it brings back. Where nothing is put back, no answer is 8
// and no process says a change (another process's write read as another
// program's: a look or a reading apart from the write it vouches for).
//
// Premise: the loops ran beside each other (notBeside); else the case runs
// again, and is skipped after three tries, saying why.
TEST_F(BackupBeside, WritersBesideEachOtherAndCopiesPutBackLoseNothingAnswered0) {
  const BesideCase cases[] = {
      {"one 'P' loop, a copy saved before its 10th 'P' put back inside its 30th", 1,
       {"LK_B_SAVEAT=10", "LK_B_COPYAT=30:1"}, false},
      {"three 'P' loops beside each other, nothing put back", 3, {}, true},
      {"three 'P' loops beside each other, a copy put back inside the first one's 30th 'P'", 3,
       {"LK_B_SAVEAT=10", "LK_B_COPYAT=30:1"}, false},
  };
  std::string skipped;
  for (const BesideCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BesideLoop> said;
    std::string why, perms;
    int attempt = 1;
    for (;; attempt++) {
      said = runLoops(c);
      perms.clear();
      why = notBeside(said, &perms);
      if (why.empty() || attempt == 3) break;
    }
    if (!why.empty()) {
      skipped += std::string(c.what) + ": " + why + "; ";
      continue;
    }
    std::map<std::string, std::string> held = restartHeld();
    int lost = 0, back = 0, notZero = 0;
    for (int w = 0; w < c.loops; w++) {
      notZero += said[size_t(w)].notZero;
      for (const auto& [key, st] : said[size_t(w)].keys) {
        const std::string owner = "W" + std::to_string(w) + "U" + key.substr(key.find('K') + 1);
        const bool there = held.count(key) != 0;
        if (st == BesideLoop::Perm && (!there || held[key] != owner)) {
          lost++;
          ADD_FAILURE() << "lost: " << key << " of " << owner;
        }
        if (st == BesideLoop::Released && there) {
          back++;
          ADD_FAILURE() << "came back: " << key << " of " << held[key];
        }
      }
    }
    for (const auto& [key, owner] : held) {
      const int w = atoi(key.c_str() + 1);
      EXPECT_TRUE(w >= 0 && w < c.loops && said[size_t(w)].keys.count(key) != 0)
          << "came back: " << key << " of " << owner;
    }
    int changes = 0;
    for (int w = 0; w < c.loops; w++) {
      const std::string e = lttest::ReadFile(err(w));
      const int n = captest::Count(e, "is not the file the running table wrote");
      EXPECT_LE(n, 1) << e;
      changes += n;
      if (c.nothingPutBack) {
        EXPECT_EQ(captest::Count(e, "ackup file "), 0) << e;
      }
    }
    if (c.nothingPutBack) {
      EXPECT_EQ(notZero, 0) << "answers of 8 where nothing was put back";
    } else {
      EXPECT_GE(changes, 1) << "the copy put back was not seen";
    }
    RecordProperty("case" + std::to_string(&c - cases),
                   "'P's " + perms + "; " + std::to_string(lost) + " lost, " + std::to_string(back) + " back, " +
                       std::to_string(notZero) + " answers not 0, " + std::to_string(changes) + " changes said, " +
                       std::to_string(attempt) + " tries");
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace

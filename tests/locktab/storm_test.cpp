// Kill storms on one shared table: eight processes lock and release at random
// on a small key space; one of them is SIGKILLed every 200 ms and restarted,
// and all eight every 5 s. After every kill a checking process enters the
// frame (restoring what a dead process left), verifies the table and cleans up
// the dead owners. No operation may wait seconds for a dead holder, and at the
// end every lock a surviving process holds by its own model is in the table.
// The default run storms for 6 s; the stress run (label "stress") for 60 s.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diag/trace.h"
#include "enq/enq.h"
#include "enqdeq_fixture.h"
#include "lktest.h"
#include "locktab/frame.h"

namespace {

using Clock = std::chrono::steady_clock;

using lttest::MemRequest;

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Random requests of owner LK_OWNER on twelve keys until the stop file
// exists; an operation that takes kSlowMs or more is reported at once
// ("slow"). At the stop: the model ("M <key> <mode> <uses>") and "done".
//
// A waiter notices a killed holder of the table semaphore within 50 ms; a
// notice that is lost or slow shows as waits of several seconds. The bound
// lies below those and far above 50 ms, so that a loaded machine, where the
// holder of the semaphore may stay off the processor for a second, does not
// pass for a lost notice.
constexpr long kSlowMs = 4000;
int stormWorkerRole() {
  lttest::SmallQuietTable();
  const std::string owner = lktest::Env("LK_OWNER"), stop = lktest::Env("LK_STOP");
  std::mt19937 rnd(uint32_t(std::hash<std::string>()(owner)));
  std::map<std::pair<std::string, char>, int> model;
  const char modes[] = {'E', 'X', 'S', 'O'};
  lktest::Say("ready");
  for (long i = 0;; i++) {
    if (i % 64 == 0 && exists(stop)) break;
    auto t0 = Clock::now();
    int rc = 0;
    uint32_t r = rnd() % 100;
    std::vector<lttest::Gran> g;
    if (r < 55 || model.empty()) {
      for (int n = 1 + int(rnd() % 3), k0 = int(rnd() % 12); n > 0; n--, k0 = (k0 + 5) % 12)
        g.push_back({ORV_UTF16(modes[rnd() % 4]), "TAB", "K" + std::to_string(k0)});
      rc = MemRequest(u'1', owner, g);
      if (rc == 0)
        for (auto& x : g) model[{x.arg, char(x.mode)}] += 1;
    } else if (r < 97) {
      auto it = model.begin();
      std::advance(it, rnd() % model.size());
      rc = MemRequest(u'2', owner, {{ORV_UTF16(it->first.second), "TAB", it->first.first}});
      if (rc == 0 && --it->second == 0) model.erase(it);
    } else {
      rc = MemRequest(u'3', owner, {});
      if (rc == 0) model.clear();
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    if (ms >= kSlowMs) lktest::Say("slow " + std::to_string(ms));
    if (rc != 0 && rc != ENQ_FAIL && rc != ENQ_FAIL_OWN && rc != ENQ_FAIL_OWN_PARTIAL) {
      lktest::Say("error " + std::to_string(rc));
      return 1;
    }
  }
  for (auto& [km, n] : model) lktest::Say("M " + km.first + " " + km.second + " " + std::to_string(n));
  lktest::Say("done");
  // Attached until the table was read: a segment nobody has attached is gone.
  while (!exists(lktest::Env("LK_EXIT"))) usleep(2000);
  return 0;
}

// The checker: for every request file "<dir>/req-<n>" (the dead owners,
// blank-separated) it enters the frame (restoring what a dead process left),
// verifies, cleans up the dead owners and says "verify <n> <rc> <msg>"; a
// request file holding "dump" gets the table first ("T <key> <mode> <owner>
// <uses>"). Ends with the exit file.
int checkRole() {
  lttest::SmallQuietTable();
  if (EnqMemInitOnce() != 0) return 1;
  const std::string dir = lktest::Env("LK_DIR");
  lktest::Say("ready");
  for (long n = 0;; n++) {
    const std::string req = dir + "/req-" + std::to_string(n);
    while (!exists(req)) {
      if (exists(dir + "/exit")) return 0;
      usleep(1000);
    }
    std::ifstream in(req);
    std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EnqFrame frame;
    if (frame.failed()) return 2;
    char msg[256];
    int v = EnqCheckTables(msg, sizeof msg);
    if (words.rfind("dump", 0) == 0) {
      for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0; e = EnqEntryAt(e)->NextUsed) {
        const EnqEntry* x = EnqEntryAt(e);
        std::string o = x->UserIdx != 0 ? enqtest::Text(EnqUserAt(x->UserIdx)->Owner, ENQ_KEY_LN) : "-";
        lktest::Say("T " + enqtest::Text(EnqArgAt(x->ArgIdx)->Arg, ENQ_ARG_LN) + " " + char(x->Mode) + " " + o +
                    " " + std::to_string(x->Use));
      }
    }
    if (frame.end() != 0) return 3;
    std::istringstream dead(words);
    for (std::string o; dead >> o;)
      if (o != "dump" && MemRequest(u'4', o, {}) != 0) return 4;
    lktest::Say("verify " + std::to_string(n) + " " + std::to_string(v) + " " + msg);
  }
}

bool stormRoles = lktest::RegisterHelper("storm-worker", stormWorkerRole) && lktest::RegisterHelper("storm-check", checkRole);

class Storm : public lttest::ProcTest {
 protected:
  Storm() : ProcTest("storm") {}

  struct Worker {
    lktest::HelperProc* child = nullptr;
    std::string owner;
  };

  void startWorker(int i) {
    w_[i].owner = "W" + std::to_string(i) + "-" + std::to_string(incarnation_++);
    w_[i].child = &StartWith("storm-worker", {"LK_OWNER=" + w_[i].owner, "LK_STOP=" + dir_ + "/stop",
                                              "LK_EXIT=" + dir_ + "/exit"});
  }

  void touch(const std::string& name, const std::string& text = "") {
    FILE* f = fopen((dir_ + "/" + name + ".tmp").c_str(), "w");
    if (f != nullptr) {
      fputs(text.c_str(), f);
      fclose(f);
    }
    rename((dir_ + "/" + name + ".tmp").c_str(), (dir_ + "/" + name).c_str());
  }

  // One request to the checker: its answer line.
  std::string check(const std::string& words) {
    touch("req-" + std::to_string(requests_), words);
    std::string l = checker_->ReadLine();
    std::string want = "verify " + std::to_string(requests_++) + " ";
    return l.rfind(want, 0) == 0 ? l.substr(want.size()) : "unexpected: " + l;
  }

  // Kills workers, reads what they said before they died, lets the checker
  // verify the table and clean up their owners, and starts new workers.
  void killAndCheck(const std::vector<int>& which) {
    std::string dead;
    for (int i : which) w_[i].child->Kill();
    for (int i : which) {
      w_[i].child->Wait();
      for (std::string l = w_[i].child->ReadLine(); !l.empty(); l = w_[i].child->ReadLine()) {
        EXPECT_EQ(l.rfind("slow", 0), std::string::npos) << w_[i].owner << ": " << l;
        EXPECT_EQ(l.rfind("error", 0), std::string::npos) << w_[i].owner << ": " << l;
      }
      dead += w_[i].owner + " ";
    }
    EXPECT_EQ(check(dead), "0 ") << "after killing " << dead;
    kills_ += long(which.size());
    for (int i : which) startWorker(i);
  }

  void storm(int rounds) {
    std::mt19937 rnd{uint32_t(sysnr_)};
    checker_ = &StartWith("storm-check", {"LK_DIR=" + dir_});
    ASSERT_EQ(checker_->ReadLine(), "ready");
    for (int i = 0; i < 8; i++) startWorker(i);
    // The storm is counted in rounds, not bounded by the clock: a round at
    // most every 200 ms, every 25th round kills all eight workers. A slow or
    // busy machine takes longer for the same storm instead of making a
    // smaller one.
    auto next = Clock::now();
    for (int round = 1; round <= rounds && !HasFailure(); round++) {
      next += std::chrono::milliseconds(200);
      std::this_thread::sleep_until(next);
      if (round % 25 == 0) {
        killAndCheck({0, 1, 2, 3, 4, 5, 6, 7});
      } else {
        killAndCheck({int(rnd() % 8)});
      }
    }
    touch("stop");
    std::multiset<std::string> expected;
    for (auto& w : w_) {
      for (std::string l = w.child->ReadLine(); l != "done"; l = w.child->ReadLine()) {
        ASSERT_FALSE(l.empty()) << w.owner << " ended early";
        ASSERT_EQ(l.rfind("slow", 0), std::string::npos) << w.owner << ": " << l;
        ASSERT_EQ(l.rfind("error", 0), std::string::npos) << w.owner << ": " << l;
        if (l.rfind("M ", 0) != 0) continue;
        std::istringstream in(l.substr(2));
        std::string key, mode;
        int n = 0;
        in >> key >> mode >> n;
        expected.insert(key + " " + mode + " " + w.owner + " " + std::to_string(n));
      }
    }
    touch("req-" + std::to_string(requests_), "dump");
    std::multiset<std::string> table;
    std::string l;
    for (l = checker_->ReadLine(); l.rfind("T ", 0) == 0; l = checker_->ReadLine()) table.insert(l.substr(2));
    EXPECT_EQ(l, "verify " + std::to_string(requests_) + " 0 ");
    touch("exit");
    for (auto& w : w_) EXPECT_EQ(w.child->Wait(), 0);
    EXPECT_EQ(checker_->Wait(), 0);
    EXPECT_EQ(table, expected);
    EXPECT_GE(kills_, long(rounds));
    RecordProperty("kills", std::to_string(kills_));
  }

  lktest::HelperProc* checker_ = nullptr;
  long requests_ = 0;
  Worker w_[8];
  int incarnation_ = 0;
  long kills_ = 0;
};

TEST_F(Storm, ShortKillStormKeepsTheTableSound) { storm(30); }

// The long storm carries the stress label (ctest -L stress): 300 rounds, or
// 100 with LK_STRESS_SHORT set.
using StressStorm = Storm;
TEST_F(StressStorm, LongKillStormKeepsTheTableSound) { storm(lktest::Env("LK_STRESS_SHORT").empty() ? 300 : 100); }

}  // namespace

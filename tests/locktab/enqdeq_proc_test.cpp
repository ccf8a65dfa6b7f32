// Lock operations of real processes on one shared table, through the client
// call and the dispatcher: two owners collide and retry; four processes lock
// and unlock at random while a checker samples the table under the semaphore;
// processes killed while they hold locks and while they are inside the frame;
// the statistics that the processes count apart add up to what they did.
// Each test uses its own system number and removes the system's objects.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "admin/enqadm.h"
#include "diag/trace.h"
#include "enq/enq.h"
#include "enqdeq_fixture.h"
#include "lktest.h"
#include "os/osseam.h"
#include "os/shm.h"
#include "support/ipc_system.h"
#include "support/owner.h"
#include "support/support.h"
#include "locktab/frame.h"
#include "locktab/journal.h"

namespace {

using lktest::U16;

// ---- roles ---------------------------------------------------------------------------

// A process of the system on the LOCAL road with a trace file of its own.
void roadWithTrace() { lttest::RoadSetUp({}, lktest::Env("LK_LT_TRACE"), 1); }

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void waitForFile(const std::string& path) {
  while (!fileExists(path)) usleep(1000);
}

[[noreturn]] void waitForKill() {
  for (;;) pause();
}

// One owner of the road: the owner key "OWNER-<name>", update owner "UPDATE-<name>".
struct RoadOwner : lktest::TestOwner {
  explicit RoadOwner(const std::string& name)
      : TestOwner(U16("OWNER-" + name), U16("UPDATE-" + name), u'1', u"PROC", u"TX", u"OBJ", u"001") {}

  int op(ORV_UTF16 opcode, const std::vector<std::pair<ORV_UTF16, std::string>>& grans) const {
    std::vector<EnqGranule> g;
    for (const auto& [mode, arg] : grans) g.push_back(lktest::Granule(mode, "TAB", arg));
    return Request(opcode, g);
  }
};

std::string collisionOwner() {
  ORV_UTF16* owner = nullptr;
  EnCcGetCollisionInfo2(nullptr, nullptr, &owner, nullptr);
  size_t n = 0;
  while (n < ENQ_KEY_LN && owner[n] != 0) n++;
  return enqtest::Text(owner, n);
}

// Locks K1, says so, releases it once the release file exists.
int holderRole() {
  roadWithTrace();
  RoadOwner a("A");
  lktest::Say("lock " + std::to_string(a.op(u'1', {{u'E', "K1"}})));
  waitForFile(lktest::Env("LK_RELEASE"));
  lktest::Say("deque " + std::to_string(a.op(u'2', {{u'E', "K1"}})));
  return 0;
}

// Tries K1 once and tells the result and the collision owner.
int trierRole() {
  roadWithTrace();
  RoadOwner b("B");
  int rc = b.op(u'1', {{u'E', "K1"}});
  lktest::Say("lock " + std::to_string(rc) + " owner " + collisionOwner());
  return 0;
}

// Random lock and release requests of one owner on twelve keys, with a model
// of what the owner holds: "<key> <mode>" -> uses.
int workerRole() {
  roadWithTrace();
  const std::string id = lktest::Env("LK_W_ID");
  const long ops = atol(lktest::Env("LK_W_OPS").c_str());
  RoadOwner w("W" + id);
  std::mt19937 rnd(uint32_t(atoi(id.c_str()) * 7919 + 17));
  std::map<std::pair<std::string, char>, int> model;
  const char modes[] = {'E', 'X', 'S', 'O'};
  long refused = 0;
  for (long i = 0; i < ops; i++) {
    uint32_t r = rnd() % 100;
    if (r < 55 || model.empty()) {
      int n = 1 + int(rnd() % 3);
      std::vector<std::pair<ORV_UTF16, std::string>> g;
      std::vector<int> keys;
      while (int(keys.size()) < n) {
        int k = int(rnd() % 12);
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      }
      for (int k : keys) g.push_back({ORV_UTF16(modes[rnd() % 4]), "K" + std::to_string(k)});
      int rc = w.op(u'1', g);
      if (rc == 0) {
        for (auto& [m, k] : g) model[{k, char(m)}] += 1;
      } else if (rc == ENQ_FAIL || rc == ENQ_FAIL_OWN || rc == ENQ_FAIL_OWN_PARTIAL) {
        refused++;
      } else {
        lktest::Say("error lock rc " + std::to_string(rc));
        return 1;
      }
    } else if (r < 98) {
      auto it = model.begin();
      std::advance(it, rnd() % model.size());
      int rc = w.op(u'2', {{ORV_UTF16(it->first.second), it->first.first}});
      if (rc != 0) {
        lktest::Say("error deque rc " + std::to_string(rc));
        return 1;
      }
      if (--it->second == 0) model.erase(it);
    } else {
      int rc = w.op(u'3', {});
      if (rc != 0) {
        lktest::Say("error dequeall rc " + std::to_string(rc));
        return 1;
      }
      model.clear();
    }
  }
  for (auto& [km, n] : model) lktest::Say("M " + km.first + " " + km.second + " " + std::to_string(n));
  lktest::Say("done refused " + std::to_string(refused));
  return 0;
}

// Whether two entries of one argument may stand side by side.
bool compatible(const EnqEntry* a, const EnqEntry* b) {
  bool sameOwner = a->UserIdx == b->UserIdx && a->UsVBIdx == b->UsVBIdx;
  if (sameOwner) return a->Mode != u'X' && b->Mode != u'X';
  auto shared = [](ORV_UTF16 m) { return m == u'S' || m == u'O'; };
  return shared(a->Mode) && shared(b->Mode);
}

// Samples the table under the semaphore until the stop file exists, then
// dumps what the table holds ("T <key> <mode> <owner> <uses>") and verifies it.
int checkerRole() {
  roadWithTrace();
  if (EnqMemInitOnce() != 0) return 1;
  lktest::Say("ready");
  const std::string stop = lktest::Env("LK_STOP");
  long samples = 0, bad = 0;
  std::string firstBad;
  while (!fileExists(stop)) {
    EnqFrame frame;
    if (frame.failed()) return 2;
    for (uint32_t a = EnqAdm->ArgFirstUsed; a != 0; a = EnqArgAt(a)->NextUsed) {
      for (uint32_t e = EnqArgAt(a)->Head; e != 0; e = EnqEntryAt(e)->NextArg)
        for (uint32_t f = EnqEntryAt(e)->NextArg; f != 0; f = EnqEntryAt(f)->NextArg)
          if (!compatible(EnqEntryAt(e), EnqEntryAt(f))) {
            if (bad++ == 0) firstBad = enqtest::Summary();
          }
    }
    if (frame.end() != 0) return 3;
    samples++;
    usleep(200);
  }
  lktest::Say("samples " + std::to_string(samples) + " bad " + std::to_string(bad) + " " + firstBad);
  EnqFrame frame;
  if (frame.failed()) return 2;
  for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0; e = EnqEntryAt(e)->NextUsed) {
    const EnqEntry* x = EnqEntryAt(e);
    std::string owner = x->UserIdx != 0 ? enqtest::Text(EnqUserAt(x->UserIdx)->Owner, ENQ_KEY_LN) : "-";
    lktest::Say("T " + enqtest::Text(EnqArgAt(x->ArgIdx)->Arg, ENQ_ARG_LN) + " " + char(x->Mode) + " " + owner +
                " " + std::to_string(x->Use) + " " + std::to_string(x->UseVB));
  }
  char msg[256];
  int v = EnqCheckTables(msg, sizeof msg);
  if (frame.end() != 0) return 3;
  lktest::Say("verify " + std::to_string(v) + " " + msg);
  return 0;
}

// Holds locks and sleeps (outside the frame) until killed.
int sleeperRole() {
  roadWithTrace();
  RoadOwner v("SLEEPER");
  int rc = v.op(u'1', {{u'E', "S1"}, {u'X', "S2"}});
  lktest::Say("held " + std::to_string(rc));
  waitForKill();
}

// Holds locks, then is killed while inside the frame (semaphore held,
// transaction open).
int inFrameRole() {
  roadWithTrace();
  RoadOwner v("INFRAME");
  int rc = v.op(u'1', {{u'E', "F1"}});
  EnqFrame frame;
  if (frame.failed()) return 2;
  lktest::Say("inframe " + std::to_string(rc));
  waitForKill();
}

// A process attached before the kills (the table lives while one is): once
// the go file exists, the locks of the dead stay until their owners are
// cleaned up.
int survivorRole() {
  roadWithTrace();
  if (EnqMemInitOnce() != 0) return 1;
  lktest::Say("ready");
  waitForFile(lktest::Env("LK_GO"));
  RoadOwner s("SURVIVOR");
  std::string out;
  auto step = [&](const std::string& what, int rc, bool withOwner) {
    out += what + "=" + std::to_string(rc) + (withOwner ? "(" + collisionOwner() + ")" : "") + " ";
  };
  step("S1", s.op(u'1', {{u'E', "S1"}}), true);
  step("F1", s.op(u'1', {{u'E', "F1"}}), true);
  step("N1", s.op(u'1', {{u'E', "N1"}}), false);
  // Clean-up of the dead owners through the client ('4' for the owner key).
  RoadOwner sleeper("SLEEPER"), inframe("INFRAME");
  step("clean", sleeper.op(u'4', {}), false);
  step("clean", inframe.op(u'4', {}), false);
  step("S1", s.op(u'1', {{u'E', "S1"}}), false);
  step("F1", s.op(u'1', {{u'E', "F1"}}), false);
  EnqFrame frame;
  if (frame.failed()) return 2;
  char msg[256];
  int v = EnqCheckTables(msg, sizeof msg);
  std::string table = enqtest::Summary();
  if (frame.end() != 0) return 3;
  lktest::Say(out + "verify " + std::to_string(v) + " " + msg);
  lktest::Say("table " + table);
  return 0;
}

// LK_W_OPS lock and release pairs of its own granule, then "done"; with
// LK_DIE (a file) it then waits for that file, enters the frame, says "in
// frame" and is killed there (the next frame restores the table, never the
// counts).
int counterRole() {
  roadWithTrace();
  const std::string id = lktest::Env("LK_W_ID");
  const long ops = atol(lktest::Env("LK_W_OPS").c_str());
  RoadOwner c("C" + id);
  for (long i = 0; i < ops; i++) {
    int lock = c.op(u'1', {{u'E', "C" + id}}), release = c.op(u'2', {{u'E', "C" + id}});
    if (lock != 0 || release != 0) {
      lktest::Say("error " + std::to_string(lock) + " " + std::to_string(release));
      return 1;
    }
  }
  lktest::Say("done");
  const char* die = getenv("LK_DIE");
  if (die == nullptr) return 0;
  waitForFile(die);
  EnqFrame frame;
  if (frame.failed()) return 2;
  lktest::Say("in frame");
  waitForKill();
}

// Keeps the table attached (it lives while a process is) and answers the
// files LK_ASK<n>, n = 1..LK_ASKS, in turn: "read" says the figures as the
// table's readers give them, "enq <CntEnq> deq <CntDeq> lock <whether the
// lock time sum is above 0> report <the report's Enqueue Requests> <its
// Dequeue Requests> shares <shares used>"; "reset" resets the statistics
// through the client first and says the same without the lock time.
int figuresRole() {
  roadWithTrace();
  if (EnqMemInitOnce() != 0) return 1;
  lktest::Say("ready");
  const std::string ask = lktest::Env("LK_ASK");
  const int asks = atoi(lktest::Env("LK_ASKS").c_str());
  for (int n = 1; n <= asks; n++) {
    const std::string file = ask + std::to_string(n);
    waitForFile(file);
    const bool reset = lttest::ReadFile(file).rfind("reset", 0) == 0;
    std::string out;
    if (reset) {
      RoadOwner r("RESET");
      out = "reset " + std::to_string(r.op(u'-', {})) + " ";
    }
    out += "enq " + std::to_string(EnqStatValue(&EnqAdmin::CntEnq)) + " deq " +
           std::to_string(EnqStatValue(&EnqAdmin::CntDeq));
    EnqStatFigures f;
    EnqStatRead(&f);
    if (!reset) out += std::string(" lock ") + (f.Us[ENQ_STAT_T_LOCK] + f.S1000[ENQ_STAT_T_LOCK] != 0 ? "yes" : "none");
    char* text = nullptr;
    size_t len = 0;
    FILE* report = open_memstream(&text, &len);
    if (report == nullptr || EnqStatistics(report) != 0) return 3;
    fclose(report);
    std::istringstream lines(std::string(text, len));
    free(text);
    out += " report";
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("Enqueue Requests", 0) == 0 || line.rfind("Dequeue Requests", 0) == 0)
        out += " " + line.substr(line.find(": ") + 2);
    lktest::Say(out + " shares " + std::to_string(__builtin_popcount(EnqJournalStatBase()->Used)));
  }
  return 0;
}

// Two threads lock and release their own granules on the road, one call at
// a time behind a mutex as the Java class calls in, while the main thread
// ends the process with exit() once both have worked: the exit handlers and
// the process's end must leave the threads every global their calls touch.
// The process's exit code is 0 unless one of them met freed memory.
int exitRole() {
  roadWithTrace();
  static std::mutex oneAtATime;
  static std::atomic<long> done[2];
  auto work = [](int id) {
    RoadOwner w("EXIT" + std::to_string(id));
    const std::string key = "X" + std::to_string(id);
    for (;;) {
      for (ORV_UTF16 op : {u'1', u'2'}) {
        std::lock_guard<std::mutex> one(oneAtATime);
        if (w.op(op, {{u'E', key}}) != 0) _exit(3);
      }
      done[id].fetch_add(1);
    }
  };
  std::thread(work, 0).detach();
  std::thread(work, 1).detach();
  while (done[0].load() < 50 || done[1].load() < 50) usleep(100);
  exit(0);
}

// A process on the road whose objects the test removes: the semaphore family
// of LK_SEM_API (the configured one when empty), the kernel asked at every
// frame, standard error into LK_ERR.
void roadForRemoval() {
  std::map<std::string, std::string> extra;
  if (!lktest::Env("LK_SEM_API").empty()) extra["ipc/sem_used_api"] = lktest::Env("LK_SEM_API");
  lttest::RoadSetUp(extra, lktest::Env("LK_LT_TRACE"), 1);
  if (freopen(lktest::Env("LK_ERR").c_str(), "w", stderr) == nullptr) _exit(5);
  EnqFrameSetLookPeriod(0);
}

// Locks K1 and says so; once LK_GO exists locks K2 and releases K1, says both
// answers, and keeps its objects attached until LK_END exists.
int removedHolderRole() {
  roadForRemoval();
  RoadOwner a("A");
  lktest::Say("lock " + std::to_string(a.op(u'1', {{u'E', "K1"}})));
  waitForFile(lktest::Env("LK_GO"));
  const int k2 = a.op(u'1', {{u'E', "K2"}}), k1 = a.op(u'2', {{u'E', "K1"}});
  lktest::Say("after " + std::to_string(k2) + " " + std::to_string(k1));
  waitForFile(lktest::Env("LK_END"));
  return 0;
}

// Tries K1 twice: the answer (both when they differ), and the owner of a collision.
int removedTrierRole() {
  roadForRemoval();
  RoadOwner b("B");
  const int rc = b.op(u'1', {{u'E', "K1"}});
  const std::string owner = rc == ENQ_FAIL ? " " + collisionOwner() : "";
  const int again = b.op(u'1', {{u'E', "K1"}});
  lktest::Say("lock " + std::to_string(rc) + (again != rc ? " then " + std::to_string(again) : "") + owner);
  return 0;
}

// Comes to the table while a process of it still lives: between the create
// that found the segment of key LK_FOUND_KEY and the attach, it writes the
// file LK_FOUND and waits for LK_GONE (the test ends that process meanwhile);
// then locks K1 and says the answer.
int newcomerRole() {
  roadWithTrace();
  static const int key = atoi(lktest::Env("LK_FOUND_KEY").c_str());
  ShmSetFoundHook([](int found) {
    if (found != key) return;
    FILE* f = fopen(lktest::Env("LK_FOUND").c_str(), "w");
    if (f != nullptr) fclose(f);
    waitForFile(lktest::Env("LK_GONE"));
  });
  RoadOwner b("B");
  lktest::Say("lock " + std::to_string(b.op(u'1', {{u'E', "K1"}})));
  return 0;
}

// Counts how often the frames ask the kernel whether the table's objects
// were removed (its calls IPC_STAT), on a lock clock the role moves itself:
// one pair after the clock changed, 100 pairs with it standing, one pair
// after it moved 999 us, one after 1 us more, then 50 pairs standing.
uint32_t lookClock = 0;
uint32_t lookClockNow() { return lookClock; }
int kernelLooks = 0;
int countedShmctl(int id, int cmd, struct shmid_ds* buf) {
  if (cmd == IPC_STAT) kernelLooks++;
  return shmctl(id, cmd, buf);
}

int looksRole() {
  roadWithTrace();
  RoadOwner a("L");
  if (a.op(u'1', {{u'E', "L"}}) != 0 || a.op(u'2', {{u'E', "L"}}) != 0) return 1;
  EnqLockClock = EnqClock{lookClockNow, 0xFFFFFFFFu};
  OsSysOverride calls("kernel looks");
  calls->shmctl = countedShmctl;
  std::string out = "looks";
  for (const auto& [step, pairs] : {std::pair{0u, 1}, {0u, 100}, {999u, 1}, {1u, 1}, {0u, 50}}) {
    lookClock += step;
    kernelLooks = 0;
    for (int i = 0; i < pairs; i++)
      if (a.op(u'1', {{u'E', "L"}}) != 0 || a.op(u'2', {{u'E', "L"}}) != 0) return 2;
    out += " " + std::to_string(kernelLooks);
  }
  lktest::Say(out);
  return 0;
}

bool roadRoles = lktest::RegisterHelper("road-removed-holder", removedHolderRole) &&
                  lktest::RegisterHelper("road-removed-trier", removedTrierRole) &&
                  lktest::RegisterHelper("road-holder", holderRole) && lktest::RegisterHelper("road-trier", trierRole) &&
                  lktest::RegisterHelper("road-worker", workerRole) &&
                  lktest::RegisterHelper("road-checker", checkerRole) &&
                  lktest::RegisterHelper("road-sleeper", sleeperRole) &&
                  lktest::RegisterHelper("road-inframe", inFrameRole) &&
                  lktest::RegisterHelper("road-survivor", survivorRole) &&
                  lktest::RegisterHelper("road-counter", counterRole) &&
                  lktest::RegisterHelper("road-figures", figuresRole) &&
                  lktest::RegisterHelper("road-exit", exitRole) &&
                  lktest::RegisterHelper("road-newcomer", newcomerRole) &&
                  lktest::RegisterHelper("road-looks", looksRole);

// ---- tests ---------------------------------------------------------------------------

class SharedRoad : public lttest::ProcTest {
 protected:
  SharedRoad() : ProcTest("enqroad") {}
  lktest::HelperProc& start(const std::string& role, std::vector<std::string> env = {}) {
    env.push_back("LK_LT_TRACE=" + dir_ + "/" + role + std::to_string(children_.size()) + ".trc");
    return StartWith(role, env);
  }
  std::string path(const std::string& name) { return dir_ + "/" + name; }
  void touch(const std::string& name) {
    FILE* f = fopen(path(name).c_str(), "w");
    if (f != nullptr) fclose(f);
  }

};

TEST_F(SharedRoad, TwoProcessesCollideAndRetry) {
  std::vector<std::string> env = {"LK_RELEASE=" + path("release")};
  lktest::HelperProc& a = start("road-holder", env);
  ASSERT_EQ(a.ReadLine(), "lock 0");
  lktest::HelperProc& b1 = start("road-trier");
  EXPECT_EQ(b1.ReadLine(), "lock 2 owner OWNER-A");
  EXPECT_EQ(b1.Wait(), 0);
  touch("release");
  EXPECT_EQ(a.ReadLine(), "deque 0");
  lktest::HelperProc& b2 = start("road-trier");
  EXPECT_EQ(b2.ReadLine(), "lock 0 owner ");
  EXPECT_EQ(b2.Wait(), 0);
  EXPECT_EQ(a.Wait(), 0);
}

TEST_F(SharedRoad, FourProcessesAtRandomKeepTheTableSound) {
  const char* opsEnv = getenv("LK_STRESS_OPS");
  const std::string ops = opsEnv != nullptr ? opsEnv : lktest::kSanitized ? "25000" : "100000";
  lktest::HelperProc& checker = start("road-checker", {"LK_STOP=" + path("stop")});
  ASSERT_EQ(checker.ReadLine(), "ready");
  std::vector<lktest::HelperProc*> workers;
  for (int i = 0; i < 4; i++)
    workers.push_back(&start("road-worker", {"LK_W_ID=" + std::to_string(i), "LK_W_OPS=" + ops}));
  // The union of the models: "<key> <mode> OWNER-W<i>" -> uses.
  std::map<std::string, int> expected;
  for (int i = 0; i < 4; i++) {
    for (;;) {
      std::string line = workers[i]->ReadLine();
      ASSERT_FALSE(line.empty()) << "worker " << i << " ended early";
      ASSERT_EQ(line.rfind("error", 0), std::string::npos) << line;
      if (line.rfind("done", 0) == 0) break;
      std::istringstream in(line.substr(2));
      std::string key, mode;
      int n = 0;
      in >> key >> mode >> n;
      expected[key + " " + mode + " OWNER-W" + std::to_string(i)] += n;
    }
    EXPECT_EQ(workers[i]->Wait(), 0);
  }
  touch("stop");
  std::string samples = checker.ReadLine();
  EXPECT_NE(samples.find(" bad 0 "), std::string::npos) << samples;
  std::map<std::string, int> table;
  for (;;) {
    std::string line = checker.ReadLine();
    ASSERT_FALSE(line.empty());
    if (line.rfind("verify", 0) == 0) {
      EXPECT_EQ(line, "verify 0 ");
      break;
    }
    std::istringstream in(line.substr(2));
    std::string key, mode, owner;
    int use = 0, useVB = 0;
    in >> key >> mode >> owner >> use >> useVB;
    EXPECT_EQ(useVB, 0) << line;
    table[key + " " + mode + " " + owner] += use;
  }
  EXPECT_EQ(table, expected);
  EXPECT_EQ(checker.Wait(), 0);
}

TEST_F(SharedRoad, KilledProcessesLeaveTheirLocksUntilCleanedUp) {
  lktest::HelperProc& survivor = start("road-survivor", {"LK_GO=" + path("go")});
  ASSERT_EQ(survivor.ReadLine(), "ready");
  lktest::HelperProc& sleeper = start("road-sleeper");
  ASSERT_EQ(sleeper.ReadLine(), "held 0");
  lktest::HelperProc& inframe = start("road-inframe");
  ASSERT_EQ(inframe.ReadLine(), "inframe 0");
  sleeper.Kill();
  inframe.Kill();
  EXPECT_EQ(sleeper.Wait(), 128 + SIGKILL);
  EXPECT_EQ(inframe.Wait(), 128 + SIGKILL);
  touch("go");
  EXPECT_EQ(survivor.ReadLine(),
            "S1=2(OWNER-SLEEPER) F1=2(OWNER-INFRAME) N1=0 clean=0 clean=0 S1=0 F1=0 verify 0 ");
  EXPECT_EQ(survivor.ReadLine(), "table F1 E OWNER-SURVIVOR/- 1/0, N1 E OWNER-SURVIVOR/- 1/0, "
                                 "S1 E OWNER-SURVIVOR/- 1/0");
  EXPECT_EQ(survivor.Wait(), 0);
}

// Each process counts into a share of its own; the readers sum the shares.
// Processes that ended, one killed inside the frame in each round, and a
// reset between the rounds: the figures equal the operations done.
TEST_F(SharedRoad, StatisticsOfSeveralProcessesAddUpToTheOperationsDone) {
  lktest::HelperProc& figures = start("road-figures", {"LK_ASK=" + path("ask"), "LK_ASKS=3"});
  ASSERT_EQ(figures.ReadLine(), "ready");
  int asked = 0;
  auto ask = [&](const char* what) {
    const std::string file = path("ask" + std::to_string(++asked));
    FILE* f = fopen((file + ".tmp").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(what, f);
    fclose(f);
    ASSERT_EQ(rename((file + ".tmp").c_str(), file.c_str()), 0);
  };
  const int ops[2][3] = {{150, 250, 100}, {40, 60, 0}};  // the second process of a round dies in the frame
  const char* want[2] = {"enq 500 deq 500 lock yes report 500 500", "enq 100 deq 100 lock yes report 100 100"};
  // The figures, and the shares the readers sum: no more than processes
  // counted at once (three and the reader), the second round's in the
  // shares of the first round's processes.
  auto figuresLine = [&figures](const std::string& what) {
    std::string line = figures.ReadLine();
    size_t at = line.find(" shares ");
    EXPECT_NE(at, std::string::npos) << what << ": " << line;
    if (at == std::string::npos) return line;
    EXPECT_LE(atoi(line.c_str() + at + 8), 4) << what << ": " << line;
    return line.substr(0, at);
  };
  for (int round = 0; round < 2; round++) {
    if (round == 1) {
      ask("reset");
      EXPECT_EQ(figuresLine("reset"), "reset 0 enq 0 deq 0 report 0 0");
    }
    std::vector<lktest::HelperProc*> counters;
    const std::string die = path("die" + std::to_string(round));
    for (int i = 0; i < 3; i++) {
      std::vector<std::string> env = {"LK_W_ID=" + std::to_string(round * 3 + i),
                                      "LK_W_OPS=" + std::to_string(ops[round][i])};
      if (i == 1) env.push_back("LK_DIE=" + die);
      counters.push_back(&start("road-counter", env));
    }
    for (int i = 0; i < 3; i++) EXPECT_EQ(counters[i]->ReadLine(), "done") << "round " << round << " process " << i;
    EXPECT_EQ(counters[0]->Wait(), 0);
    EXPECT_EQ(counters[2]->Wait(), 0);
    touch("die" + std::to_string(round));
    EXPECT_EQ(counters[1]->ReadLine(), "in frame");
    counters[1]->Kill();
    EXPECT_EQ(counters[1]->Wait(), 128 + SIGKILL);
    ask("read");
    EXPECT_EQ(figuresLine("round " + std::to_string(round)), want[round]);
  }
  EXPECT_EQ(figures.Wait(), 0);
}

// exit() on the main thread while two threads work on the road: the
// threads run on until the process ends, so nothing they reach may be torn
// down by the exit (a freed global showed as a crash in a few rounds of the
// plain build; under the address sanitizer as a report in every round, cut
// short by the process's end or hanging it). Each round on a system of its
// own objects; a round that has not ended within a minute is killed.
TEST_F(SharedRoad, ExitOnTheMainThreadLeavesWorkingThreadsTheirGlobals) {
  const int rounds = lktest::kSanitized ? 15 : 40;
  std::string failed;
  for (int round = 0; round < rounds; round++) {
    lktest::RemoveOwnSystem(sysnr_);
    const std::string err = path("exit" + std::to_string(round) + ".err");
    lktest::HelperOptions opt;
    opt.env = {"ORVSYSTEM=" + std::to_string(sysnr_), "LK_LT_TRACE=" + path("exit.trc")};
    opt.readLines = false;
    opt.errFile = err;
    children_.push_back(lktest::StartHelper("road-exit", opt));
    lktest::HelperProc& p = children_.back();
    int rc = -1, st = 0;
    for (int waited = 0; waited < 6000 && rc < 0; waited++) {
      if (waitpid(p.pid, &st, WNOHANG) == p.pid) rc = WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
      else usleep(10000);
    }
    if (rc >= 0) p.pid = -1;
    p.Kill();
    p.Wait();
    const std::string text = lttest::ReadFile(err);
    const bool reported = text.find("Sanitizer") != std::string::npos || text.find("runtime error") != std::string::npos;
    if (rc != 0 || reported)
      failed += " round " + std::to_string(round) + ": " + (rc < 0 ? "hung" : std::to_string(rc)) +
                (reported ? " " + text.substr(std::min(text.find("=="), text.find("runtime error")), 400) : "");
  }
  EXPECT_EQ(failed, "") << "exit codes (128 + signal when killed)";
}

}  // namespace

namespace {

// An operator's ipcrm of a running system: objects of the table removed while
// a process holds a lock in it. A process that finds its table's segment or
// its semaphore's object removed refuses every request (8) and says which;
// a process that comes later makes no second table while the removed one is
// attached (8, and a line naming it). The system's semaphore set holds no
// owner of an "ITL" table semaphore (those lie in the admin table): without
// it both go on, on one table. Never may the second process get the lock the
// first holds; once the first has ended, a new process works again.
enum Removed { kTable = 1, kAdmin = 2, kSet = 4, kAll = 8 };

struct RemovalCase {
  const char* what;
  const char* semApi;        // "" the configured family ("ITL")
  int removed;               // Removed bits
  const char* holderAfter;   // the holder's answers after the removal (K2, release of K1)
  const char* trier;         // the later process's answer for K1
  const char* holderLine;    // in the holder's standard error ("" none)
  const char* trierLine;     // in the trier's standard error ("" none)
};

const RemovalCase kRemovalCases[] = {
    // The admin table is made anew (no segment of the system lives): the
    // table's segment is what the refusal rests on.
    {"everything", "", kAll, "after 8 8", "lock 8", "the lock table's segment (key 34)",
     "the lock table's segment (key 34)"},
    {"table segment", "", kTable, "after 8 8", "lock 8", "the lock table's segment (key 34)",
     "the lock table's segment (key 34)"},
    {"admin table", "", kAdmin, "after 8 8", "lock 8", "the semaphore admin table (key 37) of the table semaphore (key 26)",
     "the semaphore admin table (key 37) of the table semaphore (key 26)"},
    {"semaphore set", "", kSet, "after 0 0", "lock 2 OWNER-A", "", ""},
    {"semaphore set of MTX", "MTX", kSet, "after 8 8", "lock 2 OWNER-A",
     "the semaphore set of the table semaphore (key 26)", ""},
};

// Removes, as ipcrm would, objects of system nr (the test's own, made by its helpers).
void removeObjects(int nr, int removed) {
  for (int k = 0; k <= 0xFFF; ++k) {
    const bool wanted = (removed & kAll) != 0 || ((removed & kTable) && k == SHM_ENQ_TABLE_KEY) ||
                        ((removed & kAdmin) && k == SHM_SEM_ADM_KEY);
    const int id = wanted ? shmget(SemSysShmKey(nr, k), 0, 0) : -1;
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
  if (removed & (kSet | kAll)) {
    const int set = semget(SemSysSetKey(nr), 0, 0);
    if (set >= 0) semctl(set, 0, IPC_RMID);
  }
}

TEST_F(SharedRoad, ObjectsRemovedUnderARunningProcessNeverMakeASecondTable) {
  if (!lktest::MemoriesComparable()) GTEST_SKIP() << "kcmp is refused here: the row's look explains no attach";
  if (!lktest::ProcNumbersAreOwn())
    GTEST_SKIP() << "/proc is not this PID namespace's (/proc/self is not getpid()): the row's look explains no "
                    "attach, and the holder is named by another namespace's number";
  for (const RemovalCase& c : kRemovalCases) {
    SCOPED_TRACE(c.what);
    lktest::RemoveOwnSystem(sysnr_);
    const std::string tag = std::to_string(&c - kRemovalCases);
    const std::string api = std::string("LK_SEM_API=") + c.semApi;
    lktest::HelperProc& holder = start("road-removed-holder", {api, "LK_ERR=" + path("holder" + tag + ".err"),
                                                               "LK_GO=" + path("go" + tag), "LK_END=" + path("end" + tag)});
    ASSERT_EQ(holder.ReadLine(), "lock 0");
    const int holderPid = holder.pid;
    // Another system's process has the removed segments attached read-only
    // all along (its look at every removed segment): it holds nothing.
    std::vector<void*> looks;
    for (const auto& [key, bit] : {std::pair{SHM_ENQ_TABLE_KEY, kTable}, {SHM_SEM_ADM_KEY, kAdmin}}) {
      const int id = (c.removed & (kAll | bit)) != 0 ? shmget(SemSysShmKey(sysnr_, key), 0, 0) : -1;
      void* v = id >= 0 ? shmat(id, nullptr, SHM_RDONLY) : reinterpret_cast<void*>(-1);
      if (v != reinterpret_cast<void*>(-1)) looks.push_back(v);
    }
    removeObjects(sysnr_, c.removed);
    lktest::HelperProc& trier = start("road-removed-trier", {api, "LK_ERR=" + path("trier" + tag + ".err")});
    EXPECT_EQ(trier.ReadLine(), c.trier);
    EXPECT_EQ(trier.Wait(), 0);
    touch("go" + tag);
    EXPECT_EQ(holder.ReadLine(), c.holderAfter);
    touch("end" + tag);
    EXPECT_EQ(holder.Wait(), 0);
    // The holder gone, its table went with it: a new process works again,
    // though the look still has the removed one attached. New processes are
    // started until one says so, within a bound: another process's look at
    // the removed segment (another table's guard), which comes and goes, may
    // keep a count from settling for a while, an 8 for that request.
    std::string laterSaid;
    for (int i = 0; i < 50 && laterSaid != "lock 0"; ++i) {
      if (i > 0) usleep(100000);
      lktest::HelperProc& later = start("road-removed-trier", {api, "LK_ERR=" + path("later" + tag + ".err")});
      laterSaid = later.ReadLine();
      EXPECT_EQ(later.Wait(), 0);
    }
    EXPECT_EQ(laterSaid, "lock 0");
    for (void* v : looks) shmdt(v);
    const std::string holderErr = lttest::ReadFile(path("holder" + tag + ".err"));
    const std::string trierErr = lttest::ReadFile(path("trier" + tag + ".err"));
    if (*c.holderLine != 0) {
      EXPECT_NE(holderErr.find(std::string(c.holderLine) + " of system " + std::to_string(sysnr_) +
                               " was removed under this process"),
                std::string::npos)
          << holderErr;
    } else {
      EXPECT_EQ(holderErr.find("was removed"), std::string::npos) << holderErr;
    }
    if (*c.trierLine != 0) {
      const size_t at = trierErr.find(std::string(c.trierLine) + " of system " + std::to_string(sysnr_) +
                                      " was removed while processes still use it");
      EXPECT_NE(at, std::string::npos) << trierErr;
      // The line names the process that holds the removed copy, and how to look.
      const std::string line = at != std::string::npos ? trierErr.substr(at, trierErr.find('\n', at) - at) : "";
      EXPECT_NE(line.find(", held by process " + std::to_string(holderPid) + "; ipcs -m -i "), std::string::npos)
          << line;
      EXPECT_EQ(trierErr.find("Enqueue:", at + 1), std::string::npos) << "said once: " << trierErr;
    } else {
      EXPECT_EQ(trierErr.find("was removed"), std::string::npos) << trierErr;
    }
  }
}

// The refusal's line names the holders as /proc numbers them: in a PID
// namespace without a /proc of its own those are the numbers of the
// namespace whose /proc it is (the host's, or a container's around it), not
// this namespace's, and the line says so without guessing whose (an operator
// would otherwise look at another process); where /proc is the process's own
// it names them bare. Said by a process started by fork, standard error to
// a file.
const char kOtherNumbers[] =
    " (the process numbers of the PID namespace whose /proc was read, not this one's: this PID namespace has no "
    "/proc of its own)";

// Runs `say` in a process of a new PID namespace and answers its exit
// status; with ownProc the namespace gets a /proc of its own, as a container
// has (a mount namespace of its own, /proc mounted anew). 77: the namespaces
// are refused here; 78: /proc cannot be mounted.
int inPidNamespace(bool ownProc, const std::function<int()>& say) {
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWPID | (ownProc ? CLONE_NEWNS : 0)) != 0) _exit(77);
    const pid_t inner = fork();
    if (inner == 0) {
      if (ownProc && (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0))
        _exit(78);
      _exit(say());
    }
    int st = 0;
    _exit(inner > 0 && waitpid(inner, &st, 0) == inner && WIFEXITED(st) ? WEXITSTATUS(st) : 3);
  }
  int st = 0;
  return child > 0 && waitpid(child, &st, 0) == child && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs a function in a process of its own, answering its exit status.
using Runner = std::function<int(const std::function<int()>&)>;

// The line `copy` gives, said where `run` runs it, or "exit <status>".
std::string removedLineSaid(const Runner& run, const ShmRemovedCopy& copy, const std::string& file) {
  const int rc = run([&] {
    if (freopen(file.c_str(), "w", stderr) == nullptr) return 2;
    EnqReportRemoved(ENQ_REMOVED_SEGMENT, &copy);
    return 0;
  });
  return rc == 0 ? lttest::ReadFile(file) : "exit " + std::to_string(rc);
}

int inFork(const std::function<int()>& say) {
  const pid_t child = fork();
  if (child == 0) _exit(say());
  int st = 0;
  return child > 0 && waitpid(child, &st, 0) == child && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(RemovedTableLine, SaysWhenTheHoldersAreNamedByAnotherNamespacesNumbers) {
  const ShmRemovedCopy copy{7, 4321, 2, {4321, 4322}};
  const std::string dir = lktest::MakeTempDir("removedline");
  const std::string other = kOtherNumbers;
  for (const bool newNs : {false, true}) {
    SCOPED_TRACE(newNs ? "in a PID namespace without its own /proc" : "here");
    const Runner inNewNs = [](const std::function<int()>& say) { return inPidNamespace(false, say); };
    const std::string said = removedLineSaid(newNs ? inNewNs : Runner(inFork), copy, dir + "/err");
    if (said == "exit 77") {
      lktest::RemoveTree(dir);
      GTEST_SKIP() << "no PID namespace can be made here";
    }
    EXPECT_NE(said.find("held by processes 4321, 4322"), std::string::npos) << said;
    const bool others = newNs || !lktest::ProcNumbersAreOwn();
    EXPECT_EQ(said.find("held by processes 4321, 4322" + other + "; ipcs -m -i 7") != std::string::npos, others)
        << said;
    EXPECT_EQ(said.find(other) != std::string::npos, others) << said;
    EXPECT_EQ(said.find("host"), std::string::npos) << said;
  }
  lktest::RemoveTree(dir);
}

// In a container (a PID namespace with its /proc, as unshare -i -p -f
// --mount-proc makes), a process names the holders bare; in a PID namespace
// made inside it without a /proc of its own (unshare -p -f there), /proc is
// the container's: the numbers are the container's, and the line says they
// are not this namespace's, naming no host.
TEST(RemovedTableLine, InANestedPidNamespaceNamesNoHost) {
  const ShmRemovedCopy copy{9, 3, 1, {3}};
  const std::string dir = lktest::MakeTempDir("removednested");
  const std::string other = kOtherNumbers;
  const struct {
    const char* where;
    bool nested;
  } cases[] = {{"in a container's PID namespace with its own /proc", false},
               {"in a PID namespace inside that container, with the container's /proc", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string said = removedLineSaid(
        [&](const std::function<int()>& say) {
          return inPidNamespace(true, [&] { return c.nested ? inPidNamespace(false, say) : say(); });
        },
        copy, dir + "/err");
    if (said == "exit 77" || said == "exit 78") {
      lktest::RemoveTree(dir);
      GTEST_SKIP() << (said == "exit 77" ? "no PID or mount namespace can be made here (unshare refused)"
                                         : "no /proc can be mounted in a namespace made here");
    }
    EXPECT_NE(said.find("held by process 3" + std::string(c.nested ? other : "") + "; ipcs -m -i 9"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find(other) != std::string::npos, c.nested) << said;
    EXPECT_EQ(said.find("host"), std::string::npos) << said;
  }
  lktest::RemoveTree(dir);
}

// A new process whose create found the table (the lock table's segment, or
// the semaphore admin table of its "ITL" table semaphore) while the table's
// last process was still there, and whose attach then finds the segment gone
// with that process, makes the table anew as a process a moment later
// would: its first lock answers 0.
TEST_F(SharedRoad, NewProcessMakesTheTableWhenTheLastLeftBeforeItsAttach) {
  ASSERT_TRUE(roadRoles);
  const struct {
    const char* what;
    int key;
  } cases[] = {{"the lock table's segment", SHM_ENQ_TABLE_KEY}, {"the semaphore admin table", SHM_SEM_ADM_KEY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(c.key);
    lktest::HelperProc& last = start("road-holder", {"LK_RELEASE=" + path("never")});
    ASSERT_EQ(last.ReadLine(), "lock 0");
    lktest::HelperProc& comer = start("road-newcomer", {"LK_FOUND_KEY=" + tag, "LK_FOUND=" + path("found" + tag),
                                                        "LK_GONE=" + path("gone" + tag)});
    waitForFile(path("found" + tag));
    last.Kill();
    last.Wait();
    touch("gone" + tag);
    EXPECT_EQ(comer.ReadLine(), "lock 0");
    EXPECT_EQ(comer.Wait(), 0);
    lktest::RemoveOwnSystem(sysnr_);
  }
}

// The frames ask the kernel whether the table's objects were removed at
// most once a millisecond of the lock clock: a look is two calls (the
// segment, the admin table of the "ITL" table semaphore), and a lock pair
// pays nothing for it while the clock stands (a frame that asked every time
// would make four calls a pair).
TEST_F(SharedRoad, FramesAskTheKernelAtMostOnceAMillisecond) {
  ASSERT_TRUE(roadRoles);
  lktest::HelperProc& p = start("road-looks");
  EXPECT_EQ(p.ReadLine(), "looks 2 0 0 2 0");
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace

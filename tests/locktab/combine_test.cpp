// The request board with real processes: lock and release requests posted
// while another process holds the table semaphore, run by the holder. Four
// processes on three keys hold each key alone and hear the collision owner a
// serial run gives; a holder killed at every step of a request it runs for
// another process leaves that request done exactly once and the table sound;
// a poster killed after posting leaves nobody waiting.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "enq/enq.h"
#include "enqdeq_fixture.h"
#include "lktest.h"
#include "locktab/combine.h"
#include "locktab/frame.h"
#include "support/owner.h"
#include "support/support.h"

namespace boardtest {
namespace {

using lktest::U16;

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

struct BoardOwner : lktest::TestOwner {
  explicit BoardOwner(const std::string& name)
      : TestOwner(U16("OWNER-" + name), U16("UPDATE-" + name), u'1', u"PROC", u"TX", u"OBJ", u"001") {}
  int op(ORV_UTF16 opcode, ORV_UTF16 mode, const std::string& key) const {
    EnqGranule g = lktest::Granule(mode, "TAB", key);
    return Request(opcode, std::span<const EnqGranule>(&g, 1));
  }
};

std::string collisionOwner() {
  ORV_UTF16* owner = nullptr;
  EnCcGetCollisionInfo2(nullptr, nullptr, &owner, nullptr);
  size_t n = 0;
  while (n < ENQ_KEY_LN && owner[n] != 0) n++;
  return enqtest::Text(owner, n);
}

// Who holds each key, in a file the workers share: the workers check that
// a key is held by one owner at a time.
struct Holders {
  std::atomic<int32_t> key[3];
};

Holders* mapHolders(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0 || ftruncate(fd, sizeof(Holders)) != 0) return nullptr;
  void* p = mmap(nullptr, sizeof(Holders), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<Holders*>(p);
}

// Exclusive locks on three keys, each released at once when granted. A
// refusal must name another worker as the collision owner.
int workerRole() {
  lttest::RoadSetUp();
  const int id = atoi(lktest::Env("LK_W_ID").c_str());
  const long ops = atol(lktest::Env("LK_W_OPS").c_str());
  Holders* h = mapHolders(lktest::Env("LK_HOLDERS"));
  if (h == nullptr) return 1;
  // A request stays posted while the semaphore is held, also when its holder
  // lost the processor (a busy machine): that holder runs it.
  EnqBoardSetWait(1000 * 1000, 1000);
  BoardOwner w("W" + std::to_string(id));
  const std::string me = "OWNER-W" + std::to_string(id);
  long granted = 0, refused = 0;
  for (long i = 0; i < ops; i++) {
    const int k = int((i + id) % 3);
    const std::string key = "K" + std::to_string(k);
    int rc = w.op(u'1', u'E', key);
    if (rc == ENQ_FAIL) {
      std::string coll = collisionOwner();
      if (coll.rfind("OWNER-W", 0) != 0 || coll.substr(0, me.size() + 1) == me + " ") {
        lktest::Say("error collision owner '" + coll + "'");
        return 1;
      }
      refused++;
      continue;
    }
    if (rc != 0) {
      lktest::Say("error lock rc " + std::to_string(rc));
      return 1;
    }
    int32_t none = 0;
    if (!h->key[k].compare_exchange_strong(none, id + 1)) {
      lktest::Say("error " + key + " held by W" + std::to_string(none - 1) + " too");
      return 1;
    }
    granted++;
    h->key[k].store(0);
    rc = w.op(u'2', u'E', key);
    if (rc != 0) {
      lktest::Say("error release rc " + std::to_string(rc));
      return 1;
    }
  }
  const EnqBoard* b = EnqBoardView();
  lktest::Say("done " + std::to_string(granted) + " " + std::to_string(refused) + " combined " +
              std::to_string(b != nullptr ? b->Combined : 0));
  return 0;
}

// Whether the table is consistent, and what it holds.
std::string verifyTable() {
  EnqFrame frame;
  if (!frame.begun()) return "no frame";
  char msg[256];
  int v = EnqCheckTables(msg, sizeof msg);
  const std::string table = enqtest::Summary();
  if (frame.end() != 0) return "no frame end";
  return "verify " + std::to_string(v) + " " + msg + " table [" + table + "]";
}

// Keeps the table attached until the stop file exists (a table nobody has
// attached is gone), then verifies it.
int checkRole() {
  lttest::RoadSetUp();
  if (EnqMemInitOnce() != 0) return 2;
  lktest::Say("ready");
  const std::string stop = lktest::Env("LK_STOP");
  while (!fileExists(stop)) usleep(1000);
  lktest::Say(verifyTable());
  return 0;
}

EnqBoardStep killAt{};
void killAtStep(EnqBoardStep s) {
  if (s == killAt) raise(SIGKILL);
}

// Holds the semaphore in a frame until a request is posted, then ends the
// frame, which runs the request, and dies at step LK_KILL_AT of it.
int holderRole() {
  lttest::RoadSetUp();
  if (EnqMemInitOnce() != 0) return 2;
  EnqFrame frame;
  if (!frame.begun()) return 2;
  lktest::Say("holding");
  const EnqBoard* b = EnqBoardView();
  for (int i = 0; i < 20000 && (b == nullptr || b->Posted == 0); i++) usleep(500);
  if (b == nullptr || b->Posted == 0) {
    lktest::Say("nothing posted");
    return 4;
  }
  killAt = EnqBoardStep(atoi(lktest::Env("LK_KILL_AT").c_str()));
  EnqBoardSetHook(killAtStep);
  frame.end();
  lktest::Say("survived " + verifyTable());
  return 0;
}

// Locks B1 through the board once the go file exists (it never takes a
// posted request back while the semaphore is held), then tells the code, how
// many uses of B1 its owner has and whether the table is consistent.
int posterRole() {
  lttest::RoadSetUp();
  if (EnqMemInitOnce() != 0) return 2;
  EnqBoardSetWait(60u * 1000 * 1000, 1000);
  if (getenv("LK_DIE_POSTED") != nullptr) {
    killAt = EnqBoardStep::Posted;
    EnqBoardSetHook(killAtStep);
  }
  lktest::Say("ready");
  const std::string go = lktest::Env("LK_GO");
  while (!fileExists(go)) usleep(500);
  BoardOwner p("POSTER");
  const int rc = p.op(u'1', u'E', "B1");
  const EnqBoard* b = EnqBoardView();
  const uint64_t rerun = b != nullptr ? b->Rerun : 0;
  lktest::Say("lock " + std::to_string(rc) + " rerun " + std::to_string(rerun) + " " + verifyTable());
  return 0;
}

bool roles = lktest::RegisterHelper("board-worker", workerRole) && lktest::RegisterHelper("board-check", checkRole) &&
             lktest::RegisterHelper("board-holder", holderRole) && lktest::RegisterHelper("board-poster", posterRole);

class RequestBoard : public lttest::ProcTest {
 protected:
  RequestBoard() : ProcTest("enqboard") {}
  std::string path(const std::string& name) { return dir_ + "/" + name; }
  void touch(const std::string& name) {
    FILE* f = fopen(path(name).c_str(), "w");
    if (f != nullptr) fclose(f);
  }
};

TEST_F(RequestBoard, PostedRequestsHoldEachKeyOnceAndNameTheCollisionOwner) {
  lktest::HelperProc& check = StartWith("board-check", {"LK_STOP=" + path("stop")});
  ASSERT_EQ(check.ReadLine(), "ready");
  std::vector<lktest::HelperProc*> w;
  for (int i = 0; i < 4; i++)
    w.push_back(&StartWith("board-worker", {"LK_W_ID=" + std::to_string(i), "LK_W_OPS=20000",
                                            "LK_HOLDERS=" + path("holders")}));
  long combined = 0, granted = 0;
  for (auto* p : w) {
    std::string line = p->ReadLine();
    EXPECT_EQ(line.rfind("done ", 0), 0u) << line;
    long g = 0, r = 0, c = 0;
    if (sscanf(line.c_str(), "done %ld %ld combined %ld", &g, &r, &c) == 3) {
      granted += g;
      combined = std::max(combined, c);
    }
    EXPECT_EQ(p->Wait(), 0);
  }
  EXPECT_GT(granted, 0);
  // Four processes on three keys meet: requests were posted and run by holders.
  EXPECT_GT(combined, 0);
  touch("stop");
  EXPECT_EQ(check.ReadLine(), "verify 0  table []");
  EXPECT_EQ(check.Wait(), 0);
}

// A holder killed at each step of a request it runs for another process:
// the poster neither hangs nor loses its lock nor gets it twice, and the
// request runs again exactly when its transaction did not complete.
TEST_F(RequestBoard, HolderKilledInsideAPostedRequest) {
  struct Case {
    EnqBoardStep at;
    int rerun;
  };
  const Case cases[] = {
      {EnqBoardStep::Taken, 1},    {EnqBoardStep::TxnOpen, 1},   {EnqBoardStep::OpRan, 1},
      {EnqBoardStep::Answered, 1}, {EnqBoardStep::Committed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.at));
    lktest::RemoveOwnSystem(sysnr_);
    unlink(path("go").c_str());
    lktest::HelperProc& poster = StartWith("board-poster", {"LK_GO=" + path("go")});
    ASSERT_EQ(poster.ReadLine(), "ready");
    lktest::HelperProc& holder = StartWith("board-holder", {"LK_KILL_AT=" + std::to_string(int(c.at))});
    ASSERT_EQ(holder.ReadLine(), "holding");
    touch("go");
    EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
    EXPECT_EQ(poster.ReadLine(),
              "lock 0 rerun " + std::to_string(c.rerun) + " verify 0  table [B1 E OWNER-POSTER/- 1/0]");
    EXPECT_EQ(poster.Wait(), 0);
  }
}

// A poster killed once its request is posted: the holder runs it (the lock
// stays for its owner, as a request completed before the kill would) and the
// table stays sound.
TEST_F(RequestBoard, PosterKilledAfterPosting) {
  lktest::HelperProc& poster = StartWith("board-poster", {"LK_GO=" + path("go"), "LK_DIE_POSTED=1"});
  ASSERT_EQ(poster.ReadLine(), "ready");
  lktest::HelperProc& holder = StartWith("board-holder", {"LK_KILL_AT=0"});
  ASSERT_EQ(holder.ReadLine(), "holding");
  touch("go");
  EXPECT_EQ(poster.Wait(), 128 + SIGKILL);
  EXPECT_EQ(holder.ReadLine(), "survived verify 0  table [B1 E OWNER-POSTER/- 1/0]");
  EXPECT_EQ(holder.Wait(), 0);
}

}  // namespace
}  // namespace boardtest

// A populated table damaged by another program: random bytes written into
// random places of the header and the record tables, each round in a child
// that then runs lock operations and the verifier. No child may crash or
// hang; every answer is a return code.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "diag/trace.h"
#include "enq/enq.h"
#include "lktest.h"

namespace {

using lttest::MemRequest;

lttest::Gran damageGran(ORV_UTF16 mode, int k) { return {mode, "TAB", "K" + std::to_string(k)}; }

// The operations of a damaged round: every kind once, answers not judged.
void operations(std::mt19937& rnd) {
  const ORV_UTF16 modes[] = {u'E', u'X', u'S', u'O', u'R'};
  for (int i = 0; i < 12; i++) {
    std::string user = "OWNER-" + std::to_string(rnd() % 6);
    switch (rnd() % 5) {
      case 0: MemRequest(u'1', user, {damageGran(modes[rnd() % 5], int(rnd() % 40))}); break;
      case 1: MemRequest(u'1', user, {damageGran(u'E', int(rnd() % 40)), damageGran(u'S', int(rnd() % 40)), damageGran(u'O', int(rnd() % 40))}); break;
      case 2: MemRequest(u'2', user, {damageGran(modes[rnd() % 4], int(rnd() % 40))}); break;
      case 3: MemRequest(u'3', user, {}); break;
      default: MemRequest(u'4', user, {}); break;
    }
  }
  char msg[256];
  EnqCheckTables(msg, sizeof msg);
}

// Rounds of damage; says "rounds <n> crashed <c> hung <h> first <detail>".
int damageRole() {
  lttest::SmallQuietTable();
  if (EnqMemInitOnce() != 0) return 1;
  EnqAdm->NoSemaphore = 1;
  std::mt19937 fill(7);
  for (int i = 0; i < 200; i++)
    MemRequest(u'1', "OWNER-" + std::to_string(fill() % 6), {damageGran(i % 3 == 0 ? u'S' : u'E', i % 60)});
  uint8_t* seg = reinterpret_cast<uint8_t*>(EnqAdm);
  // The header and the record tables; the index area and the journal stay.
  const size_t len = size_t(EnqAdm->AdmSize2) + EnqAdm->TopUserOfs;
  const size_t whole = size_t(EnqAdm->JournalOfs) + EnqAdm->JournalSize;
  std::vector<uint8_t> snap(seg, seg + whole);
  const long rounds = atol(lktest::Env("LK_ROUNDS").c_str());
  long crashed = 0, hung = 0;
  std::string first;
  for (long r = 0; r < rounds; r++) {
    memcpy(seg, snap.data(), whole);
    std::mt19937 rnd(uint32_t(r * 2654435761u + 1));
    std::vector<std::pair<size_t, std::vector<uint8_t>>> damage;
    int places = 1 + int(rnd() % 4);
    for (int p = 0; p < places; p++) {
      // Half of the places hit the header, where a few bytes reach far.
      size_t at = rnd() % 2 == 0 ? rnd() % ENQ_ADM_SIZE : rnd() % len;
      size_t n = 1 + rnd() % 8;
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i < n && at + i < len; i++) bytes.push_back(uint8_t(rnd()));
      damage.push_back({at, bytes});
    }
    pid_t pid = fork();
    if (pid == 0) {
      alarm(20);
      for (auto& [at, bytes] : damage) memcpy(seg + at, bytes.data(), bytes.size());
      operations(rnd);
      _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) continue;
    bool hang = WIFSIGNALED(st) && WTERMSIG(st) == SIGALRM;
    (hang ? hung : crashed)++;
    if (first.empty()) {
      first = "round " + std::to_string(r) + (hang ? " hung" : " signal " + std::to_string(WTERMSIG(st))) + " at";
      for (auto& [at, bytes] : damage) first += " " + std::to_string(at) + "+" + std::to_string(bytes.size());
    }
  }
  lktest::Say("rounds " + std::to_string(rounds) + " crashed " + std::to_string(crashed) + " hung " +
              std::to_string(hung) + " first " + first);
  return 0;
}

bool damageRoles = lktest::RegisterHelper("damage", damageRole);

class Damage : public lttest::ProcTest {
 protected:
  Damage() : ProcTest("damage") {}
};

// Under the sanitizers a round costs ten times as much: fewer rounds there.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kRounds = "150";
#else
constexpr const char* kRounds = "1000";
#endif

TEST_F(Damage, RandomBytesInTheTableNeverCrashAProcess) {
  lktest::HelperProc& c = StartWith("damage", {std::string("LK_ROUNDS=") + kRounds});
  EXPECT_EQ(c.ReadLine(), std::string("rounds ") + kRounds + " crashed 0 hung 0 first ");
  EXPECT_EQ(c.Wait(), 0);
}

}  // namespace

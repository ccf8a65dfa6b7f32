// Select sets of the socket interface: every implementation against a model
// under random churn (add, change events, remove, make ready, drain, close
// behind the set's back), the positions an owner is told about, and the
// edges of Init, Set and the iteration.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "os/osseam.h"
#include "si/sisel.h"

namespace {

// An owner that keeps position -> socket from the messages alone.
struct Owner : SiSelOwner {
  // The set whose GetSocket the owner reads back when a position is added; it must be assigned
  // before the first Set, because AddMsg dereferences it.
  SiSelSpec* impl = nullptr;
  // Position to socket number, built only from the messages the set sends; Churn compares it with
  // GetSocketPos and GetSocket after every step.
  std::map<uint32_t, int32_t> at;
  uint32_t created = 0;
  int selHandle = -1;
  // A create message records the capacity and forgets every known position, so a set that is
  // initialised again starts from an empty map.
  int CreateMsg(uint32_t n) override {
    created = n;
    at.clear();
    return 0;
  }
  // A position reported twice without a remove in between fails the test; the socket is read from
  // the set at the moment the message arrives.
  void AddMsg(uint32_t pos) override {
    EXPECT_EQ(at.count(pos), 0u) << "position " << pos << " given twice";
    at[pos] = impl->GetSocket(pos);
  }
  // Carries the socket from the old position to the new one, which must be free; the compaction
  // test relies on these moves to follow a member.
  void MoveMsg(uint32_t from, uint32_t to) override {
    ASSERT_EQ(at.count(from), 1u);
    EXPECT_EQ(at.count(to), 0u);
    at[to] = at[from];
    at.erase(from);
  }
  // The removed position must be one the owner holds; erase returns 1 only then.
  void RemoveMsg(uint32_t pos) override { EXPECT_EQ(at.erase(pos), 1u) << "pos " << pos; }
  void ResetMsg() override { at.clear(); }
  void SetSelHandle(uint32_t pos) override { selHandle = static_cast<int>(pos); }
  void DumpEntry(FILE* f, int32_t pos) override { fprintf(f, pos < 0 ? " | owner" : " | o"); }
};

struct Pair {
  SI_SOCK a{};  // the member
  int b = -1;   // its peer
  // True while the peer has written one byte the member has not read, so the model expects the
  // member to report read readiness.
  bool pending = false;
  // Opens a fresh AF_UNIX stream pair and clears pending; if socketpair fails, ASSERT leaves this
  // void function early.
  void Open() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    a = {sv[0], SI_AF_UNIX, SI_SOCK_STREAM, 0};
    b = sv[1];
    pending = false;
  }
  // Closes both ends directly, bypassing the set, and marks both as -1 so a second call does
  // nothing.
  void CloseAll() {
    if (a.socketNo >= 0) close(a.socketNo);
    if (b >= 0) close(b);
    a.socketNo = b = -1;
  }
};

struct Member {
  uint8_t events = 0;
  void* user = nullptr;
  bool closed = false;
  // The clock value at first add; a later Set on a member keeps it, and the expected report order
  // sorts on it.
  uint64_t order = 0;  // when it was added
};

// Indexes 0 to 2 follow the SISEL_IMPL values; 3 is the implementation made by SiSelCreateS.
const char* Name(int impl) {
  static const char* const names[] = {"POLL", "SELECT", "F_CONN", "S"};
  return names[impl];
}

// For 0 to 2 the set is built through the facade, and the facade's impl pointer is cleared before
// the facade is deleted, so the spec outlives it and the caller owns it.
SiSelSpec* Make(int impl) {
  if (impl == 3) return SiSelCreateS();
  SISEL_IMPL c = static_cast<SISEL_IMPL>(impl);
  SiSel* facade = SiSelCreateSet(&c);
  SiSelSpec* spec = facade->impl;
  facade->impl = nullptr;
  delete facade;
  return spec;
}

// `ring`: the epoll set waits through io_uring (skipped where it cannot).
void Churn(int impl, unsigned seed, int steps, bool ring = false) {
  SCOPED_TRACE(std::string(Name(impl)) + (ring ? " through io_uring" : "") + " seed " + std::to_string(seed));
  // A fixed seed makes every run of a given seed take the same steps, so a failure can be
  // replayed.
  std::mt19937 rng(seed);
  std::unique_ptr<SiSelSpec> set(Make(impl));
  Owner owner;
  owner.impl = set.get();
  SiSelSetOwner(set.get(), &owner);
  // Twelve places for eighteen pairs, so adds to a full set are exercised.
  const uint32_t cap = 12;
  ASSERT_EQ(set->Init(cap), SI_OK);
  if (ring && !set->RingWait(true)) return;
  EXPECT_EQ(set->GetCount(), cap);
  // nfc is the F_CONN set (index 2); poll is the POLL set (index 0), whose Select fails on this
  // platform.
  const bool nfc = impl == 2, poll = impl == 0;
  std::vector<Pair> pairs(18);
  for (auto& p : pairs) p.Open();
  std::map<int, Member> model;  // pair index -> member
  uint64_t clock = 0;
  size_t closedSeen = 0, readySeen = 0;
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  for (int step = 0; step < steps; ++step) {
    int i = pick(static_cast<int>(pairs.size()));
    Pair& p = pairs[i];
    bool member = model.count(i) != 0;
    bool closed = member && model[i].closed;
    // Seven outcomes, with 0 and 1 both setting events, so a Set is twice as likely as any other
    // action.
    switch (pick(7)) {
      case 0:
      case 1: {  // set events, adding or replacing
        if (closed) break;
        // A random mix of the read (1) and write (2) bits, with PRIO added one time in five.
        uint8_t ev = static_cast<uint8_t>(pick(4) | (pick(5) == 0 ? SISEL_PRIO : 0));
        bool replace = pick(2);
        // step + 1 is never null and differs on every step; the model keeps the value from the
        // first Set only, and GetData is expected to agree.
        void* user = reinterpret_cast<void*>(static_cast<uintptr_t>(step + 1));
        SI_RC rc = set->Set(&p.a, ev, user, replace);
        // A new socket on a full set must be refused with SI_EINVAL and leave the model unchanged.
        if (!member && model.size() >= cap) {
          EXPECT_EQ(rc, SI_EINVAL) << "full set";
          break;
        }
        ASSERT_EQ(rc, SI_OK);
        Member& m = model[i];
        if (!member) {
          m.user = user;
          m.order = ++clock;
        }
        m.events = replace ? ev : static_cast<uint8_t>(m.events | ev);
        // F_CONN keeps only the read and write bits, so a PRIO request is dropped from the
        // expected events.
        if (nfc) m.events &= 3;
        break;
      }
      case 2:  // clear events
        if (closed) break;
        // Clear succeeds only for members; the model then takes the events from GetMode rather
        // than predicting them.
        EXPECT_EQ(set->Clear(&p.a, static_cast<uint8_t>(pick(4))) == SI_OK, member);
        if (member) {
          uint8_t now;
          ASSERT_EQ(set->GetMode(&p.a, &now), SI_OK);
          model[i].events = now;
        }
        break;
      case 3:  // remove
        EXPECT_EQ(set->Remove(&p.a, pick(2)), member ? SI_OK : SI_EINVAL);
        if (member) {
          model.erase(i);
          // A closed member gets fresh sockets only once it has left the set.
          if (closed) p.Open();
        }
        break;
      case 4:  // make ready
        // At most one byte is pending per pair; a closed peer (b < 0) cannot make the member
        // ready.
        if (p.b >= 0 && !p.pending && write(p.b, "x", 1) == 1) p.pending = true;
        break;
      case 5:  // drain
        if (p.pending && !closed) {
          char c;
          ASSERT_EQ(read(p.a.socketNo, &c, 1), 1);
          p.pending = false;
        }
        break;
      case 6:  // close behind the set's back
        if (closed) break;
        // Only a member that watches something, or a non-member, is closed; a non-member is
        // reopened at once, since no set refers to it.
        if (member && model[i].events == 0) break;  // unwatched: nothing would notice
        ASSERT_EQ(SiClose(&p.a), SI_OK);
        if (member) {
          model[i].closed = true;
          int keep = p.a.socketNo;
          close(p.b);
          p.b = -1;
          p.a.socketNo = keep;  // the record stays as the set knows it
        } else {
          close(p.b);
          p.Open();
        }
        break;
    }
    // Membership, events and data agree with the model; positions with the owner.
    for (int k = 0; k < static_cast<int>(pairs.size()); ++k) {
      bool in = model.count(k) != 0;
      // After every step, each pair's membership, events, user data and position round trip must
      // match the model.
      ASSERT_EQ(set->IsMember(&pairs[k].a), in) << "pair " << k << " step " << step;
      if (!in) continue;
      uint8_t ev = 0xFF;
      ASSERT_EQ(set->GetMode(&pairs[k].a, &ev), SI_OK);
      EXPECT_EQ(ev, model[k].events) << "pair " << k;
      void* user = nullptr;
      ASSERT_EQ(set->GetData(&pairs[k].a, &user), SI_OK);
      EXPECT_EQ(user, model[k].user);
      uint32_t pos = 0;
      ASSERT_EQ(set->GetSocketPos(&pairs[k].a, &pos), SI_OK);
      EXPECT_EQ(set->GetSocket(pos), pairs[k].a.socketNo);
      // The owner's view of positions is checked only for implementations 0 to 2.
      if (impl != 3) {
        EXPECT_EQ(owner.at[pos], pairs[k].a.socketNo) << "owner's view of pos " << pos;
      }
    }
    if (impl != 3) {
      EXPECT_EQ(owner.at.size(), model.size());
    }

    // A wait that does not block, and what it hands back.
    uint32_t count = 99;
    // A zero time-out polls without blocking; count starts at 99 so a count that is never written
    // shows up.
    SI_RC rc = set->Select(0, &count);
    if (poll) {
      EXPECT_EQ(rc, SI_EINTERN);  // no SiPoll on this platform
      // Nothing finds a closed member here: take it out before its number returns.
      for (auto it = model.begin(); it != model.end();) {
        if (!it->second.closed) {
          ++it;
          continue;
        }
        EXPECT_EQ(set->Remove(&pairs[it->first].a, pick(2)), SI_OK);
        pairs[it->first].Open();
        it = model.erase(it);
      }
      // The POLL set is not iterated, so the rest of the step's checks are skipped.
      continue;
    }
    ASSERT_EQ(rc, SI_OK);
    std::set<int> closedOnes;
    // Expected readiness: readable when read is watched and a byte is pending; writable whenever
    // write is watched, since an idle socketpair always has buffer room.
    std::map<int32_t, uint8_t> want;  // socket -> 1 read | 2 write
    std::vector<std::pair<uint64_t, int32_t>> order;
    for (auto& [k, m] : model) {
      if (m.closed) {
        closedOnes.insert(pairs[k].a.socketNo);
        continue;
      }
      uint8_t st = 0;
      if ((m.events & 1) && pairs[k].pending) st |= 1;
      if (m.events & 2) st |= 2;
      if (st) {
        want[pairs[k].a.socketNo] = st;
        order.push_back({m.order, pairs[k].a.socketNo});
      }
    }
    std::map<int32_t, uint8_t> got;
    std::vector<int32_t> gotOrder;
    std::set<int> gotClosed;
    // The guard bounds the loop at 100 calls, so an iteration that never ends fails instead of
    // hanging.
    for (int guard = 0; guard < 100; ++guard) {
      uint8_t r = 9, pr = 9, w = 9;
      SI_SOCK* s = nullptr;
      void* user = nullptr;
      // A null socket marks the end; SI_EINVAL_SOCK marks a member that was closed behind the
      // set's back.
      SI_RC nrc = set->Next(&r, &pr, &w, &s, &user);
      if (!s) {
        ASSERT_EQ(nrc, SI_OK);
        break;
      }
      if (nrc == SI_EINVAL_SOCK) {
        gotClosed.insert(s->socketNo);
        continue;
      }
      ASSERT_EQ(nrc, SI_OK);
      // No out-of-band data is ever sent, so PRIO is never reported.
      EXPECT_EQ(pr, 0);
      got[s->socketNo] = static_cast<uint8_t>((r ? 1 : 0) | (w ? 2 : 0));
      gotOrder.push_back(s->socketNo);
    }
    if (!closedOnes.empty()) {
      // Only the closed members come back; the rest waits for the next round.
      EXPECT_GE(count, 1u);
      EXPECT_EQ(gotClosed, closedOnes) << "step " << step;
      EXPECT_TRUE(got.empty());
      closedSeen += gotClosed.size();
      for (auto it = model.begin(); it != model.end();) {
        if (!it->second.closed) {
          ++it;
          continue;
        }
        // Closed members leave the set and reopen, so their numbers can return without confusing
        // the model.
        EXPECT_EQ(set->Remove(&pairs[it->first].a, false), SI_OK);
        pairs[it->first].Open();
        it = model.erase(it);
      }
      continue;
    }
    EXPECT_TRUE(gotClosed.empty());
    EXPECT_EQ(got, want) << "step " << step;
    readySeen += got.size();
    uint32_t events = 0;
    // The count is of events, not sockets: one socket that is both readable and writable adds 2.
    for (auto& [s, st] : want) events += (st & 1 ? 1 : 0) + (st & 2 ? 1 : 0);
    EXPECT_EQ(count, events);
    if (!nfc) {  // newest member first
      // Descending order of addition, for example members added at clock 3, 7 and 5 are expected
      // as 7, 5, 3.
      std::sort(order.begin(), order.end(), std::greater<>());
      std::vector<int32_t> expect;
      for (auto& o : order) expect.push_back(o.second);
      EXPECT_EQ(gotOrder, expect);
    }
  }
  // These thresholds show that the random run actually reached closed members and ready members
  // often enough to count.
  if (!poll) {  // the run met both kinds of outcome
    EXPECT_GT(closedSeen, 10u);
    EXPECT_GT(readySeen, 100u);
  }
  // The set goes before the sockets, so no member is closed while the set still holds it.
  set.reset();
  for (auto& p : pairs) p.CloseAll();
}

// Four implementations with three seeds each, then F_CONN waiting through io_uring; an environment
// variable adds that many more seeds from 100 upward.
TEST(SiSelChurn, EveryImplementationAgreesWithTheModel) {
  for (int impl = 0; impl < 4; ++impl)
    for (unsigned seed : {1u, 2u, 3u}) Churn(impl, seed, 1500);
  for (unsigned seed : {1u, 2u, 3u}) Churn(2, seed, 1500, true);
  if (const char* more = getenv("SISEL_CHURN_SEEDS"))  // a longer run by hand
    for (unsigned seed = 100; seed < 100u + static_cast<unsigned>(atoi(more)); ++seed)
      for (int impl = 0; impl < 4; ++impl) Churn(impl, seed, 3000);
}

TEST(SiSelEdges, InitLimitsAndImplementationChoice) {
  // 3 is no facade implementation: creation returns null, and AddSpecImpl returns SI_EINVAL.
  SISEL_IMPL bad = static_cast<SISEL_IMPL>(3);
  EXPECT_EQ(SiSelCreateSet(&bad), nullptr);
  SiSel facade;
  EXPECT_EQ(facade.AddSpecImpl(&bad), SI_EINVAL);
  for (int impl = 0; impl < 4; ++impl) {
    std::unique_ptr<SiSelSpec> set(Make(impl));
    // 32769 is refused by every implementation; Init(0) is accepted, after which GetCount is 2 for
    // sets 0 to 2 and 0 for S.
    EXPECT_EQ(set->Init(32769), SI_EINVAL) << Name(impl);
    ASSERT_EQ(set->Init(0), SI_OK);
    EXPECT_EQ(set->GetCount(), impl == 3 ? 0u : 2u) << Name(impl);
  }
  std::unique_ptr<SiSelSpec> s(SiSelCreateS());
  ASSERT_EQ(s->Init(4), SI_OK);
  // The S set refuses socket number 32768, and the facade made by SiSelNewSet refuses -1.
  SI_SOCK big = {32768, SI_AF_INET, SI_SOCK_STREAM, 0};
  EXPECT_EQ(s->Set(&big, 1, nullptr, false), SI_EINVAL);
  SiSel* n = nullptr;
  ASSERT_EQ(SiSelNewSet(&n, 8), SI_OK);
  SI_SOCK neg = {-1, SI_AF_INET, SI_SOCK_STREAM, 0};
  EXPECT_EQ(n->Set(&neg, 1, nullptr, false), SI_EINVAL);
  // Freeing nulls the caller's pointer, and freeing a null pointer again still returns SI_OK.
  EXPECT_EQ(SiSelFreeSet(&n), SI_OK);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(SiSelFreeSet(&n), SI_OK);
}

TEST(SiSelEdges, RemovingTheCurrentSocketLetsTheIterationGoOn) {
  int sv[3][2];
  SI_SOCK a[3];
  // A null choice gives the default implementation; fresh socketpair ends are writable, so all
  // three members are ready at once.
  std::unique_ptr<SiSel> set(SiSelCreateSet(nullptr));
  ASSERT_EQ(set->Init(8), SI_OK);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv[i]), 0);
    a[i] = {sv[i][0], SI_AF_UNIX, SI_SOCK_STREAM, 0};
    ASSERT_EQ(set->Set(&a[i], SISEL_WRITE, nullptr, false), SI_OK);
  }
  uint32_t count = 0;
  ASSERT_EQ(set->Select(-1, &count), SI_OK);
  EXPECT_EQ(count, 3u);
  uint8_t w = 0;
  SI_SOCK* s = nullptr;
  // Null out-parameters are accepted for the values a caller does not want.
  ASSERT_EQ(set->Next(nullptr, nullptr, &w, &s, nullptr), SI_OK);
  EXPECT_EQ(s, &a[2]);  // the newest first
  ASSERT_EQ(set->Remove(s, false), SI_OK);
  ASSERT_EQ(set->Next(nullptr, nullptr, &w, &s, nullptr), SI_OK);
  EXPECT_EQ(s, &a[1]);
  // a[0] was ready but not yet visited; removing it with the flag set leaves nothing more to
  // visit.
  ASSERT_EQ(set->Remove(&a[0], true), SI_OK);  // the end flag ends the loop
  ASSERT_EQ(set->Next(nullptr, nullptr, &w, &s, nullptr), SI_OK);
  EXPECT_EQ(s, nullptr);
  // Replace leaves exactly the named events; a plain Set only adds.
  ASSERT_EQ(set->Set(&a[1], SISEL_READ, nullptr, false), SI_OK);
  uint8_t ev = 0;
  ASSERT_EQ(set->GetMode(&a[1], &ev), SI_OK);
  EXPECT_EQ(ev, SISEL_READ | SISEL_WRITE);
  ASSERT_EQ(set->Set(&a[1], SISEL_PRIO, nullptr, true), SI_OK);
  ASSERT_EQ(set->GetMode(&a[1], &ev), SI_OK);
  EXPECT_EQ(ev, SISEL_PRIO);
  // Nothing ready within the time-out.
  ASSERT_EQ(set->Select(10, &count), SI_OK);
  EXPECT_EQ(count, 0u);
  for (auto& p : sv) {
    close(p[0]);
    close(p[1]);
  }
}

TEST(SiSelEdges, PollSetCompactsWithTheEndFlag) {
  std::unique_ptr<SiSelSpec> set(Make(0));
  Owner owner;
  owner.impl = set.get();
  SiSelSetOwner(set.get(), &owner);
  ASSERT_EQ(set->Init(8), SI_OK);
  std::vector<SI_SOCK> socks(6);
  for (int i = 0; i < 6; ++i) {
    // The numbers are only registered, so removals leave holes at positions 0 to 2 while socks[5]
    // stays at 5.
    socks[i] = {100 + i, SI_AF_INET, SI_SOCK_STREAM, 0};  // numbers only: never waited on
    ASSERT_EQ(set->Set(&socks[i], 1, nullptr, false), SI_OK);
  }
  for (int i : {0, 1, 2}) ASSERT_EQ(set->Remove(&socks[i], false), SI_OK);
  uint32_t pos = 0;
  ASSERT_EQ(set->GetSocketPos(&socks[5], &pos), SI_OK);
  EXPECT_EQ(pos, 5u);
  ASSERT_EQ(set->Remove(&socks[3], true), SI_OK);  // 6 positions for 2 sockets: compacted
  ASSERT_EQ(set->GetSocketPos(&socks[5], &pos), SI_OK);
  // After compaction the owner's map has followed the move messages: the survivor's new position
  // holds 105.
  EXPECT_LT(pos, 2u);
  EXPECT_EQ(owner.at[pos], 105);
  EXPECT_EQ(owner.at.size(), 2u);
}

}  // namespace

// The epoll set tells the kernel only what matters: a member that watches
// less keeps its registration until the kernel reports what it no longer
// wants (then one call, and the wait goes on), a mode set again unchanged
// costs nothing, and leaving the set deregisters at once.
namespace {
int gEpollCtls = 0;
// The function that was installed before the counter, which the counter passes every call on to.
int (*gRealEpollCtl)(int, int, int, struct epoll_event*) = nullptr;
int countingEpollCtl(int ep, int op, int fd, struct epoll_event* ev) {
  ++gEpollCtls;
  return gRealEpollCtl(ep, op, fd, ev);
}
}  // namespace

TEST(SiSelEdges, EpollSetCallsTheKernelOnlyWhenAMemberWatchesMore) {
  OsSysOverride calls{"counting"};
  gRealEpollCtl = calls->epoll_ctl;
  calls->epoll_ctl = countingEpollCtl;
  std::unique_ptr<SiSelSpec> set(Make(2));
  ASSERT_EQ(set->Init(8), SI_OK);
  Pair a, idle;
  a.Open();
  idle.Open();
  // The idle member is never written to, so it stays registered but is never reported.
  ASSERT_EQ(set->Set(&idle.a, SISEL_READ, nullptr, true), SI_OK);
  ASSERT_EQ(set->Set(&a.a, SISEL_READ, nullptr, true), SI_OK);
  ASSERT_EQ(write(a.b, "x", 1), 1);
  uint32_t count = 0;
  // The first wait registers a and reports it readable; its byte is never read, so a stays
  // readable throughout the steps.
  ASSERT_EQ(set->Select(-1, &count), SI_OK);
  EXPECT_EQ(count, 1u);
  // A time-out of -2 means the step makes no wait; in that step a second Set back to read follows
  // at once, and the round trip must cost no kernel call.
  struct Step {
    const char* what;
    uint8_t events;       // a's events before the wait (0xFF: removed)
    int32_t timeoutMs;
    uint32_t reported;    // what the wait reports
    int calls;            // epoll_ctl calls of the step
  } steps[] = {
      {"read again, unchanged", SISEL_READ, 0, 1, 0},
      {"none, then read before any wait", 0, -2, 0, 0},
      {"none while readable: one call at the wait, which goes on", 0, 30, 0, 1},
      {"the stale registration is gone: nothing more", 0, 10, 0, 0},
      {"read again: registered again", SISEL_READ, 0, 1, 1},
      {"write as well", SISEL_READ | SISEL_WRITE, 0, 2, 1},
      {"read only: lazy, the wait reports read alone", SISEL_READ, 0, 1, 0},
      {"out of the set: at once", 0xFF, -2, 0, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    gEpollCtls = 0;
    // 0xFF stands for taking a out of the set instead of setting its events.
    if (s.events == 0xFF) {
      ASSERT_EQ(set->Remove(&a.a, false), SI_OK);
    } else {
      ASSERT_EQ(set->Set(&a.a, s.events, nullptr, true), SI_OK);
      if (s.timeoutMs == -2) {
        ASSERT_EQ(set->Set(&a.a, SISEL_READ, nullptr, true), SI_OK);
      }
    }
    if (s.timeoutMs != -2) {
      ASSERT_EQ(set->Select(s.timeoutMs, &count), SI_OK);
      EXPECT_EQ(count, s.reported);
      uint8_t r = 0, w = 0;
      SI_SOCK* got = nullptr;
      ASSERT_EQ(set->Next(&r, nullptr, &w, &got, nullptr), SI_OK);
      // A step that reports nothing must give a null socket on the first Next.
      EXPECT_EQ(got, s.reported ? &a.a : nullptr);
      if (got) {
        // With the byte unread and write watched, a report of 2 means both flags are set on the
        // same socket.
        EXPECT_EQ(r + w, int(s.reported));
      }
    }
    // Kernel registration calls made during this step alone, since the counter is reset at its
    // start.
    EXPECT_EQ(gEpollCtls, s.calls);
  }
  set.reset();
  a.CloseAll();
  idle.CloseAll();
}

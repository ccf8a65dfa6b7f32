// Host entries by name with a time limit: the copy and its release, the
// answer of a resolver that answers, and one that never does: the caller
// gives up at its limit through the wait seam, and the abandoned lookup's
// late answer reaches no later call.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "os/hostlookup.h"

namespace {

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool answered = false;
};
Gate* gGate = nullptr;
std::atomic<unsigned> gWaitAsked{0};

// A host entry of one address whose name is the name asked for.
struct hostent* Answer(const char* name) {
  static char addr[4] = {10, 1, 2, 3};
  char* addrs[] = {addr, nullptr};
  char alias[] = "alias.example";
  char* aliases[] = {alias, nullptr};
  struct hostent he {};
  he.h_name = const_cast<char*>(name);
  he.h_aliases = aliases;
  he.h_addrtype = AF_INET;
  he.h_length = 4;
  he.h_addr_list = addrs;
  return NTHostentCopy(&he);
}

// Answers only once the gate opens.
struct hostent* GatedLookup(const char* name) {
  std::unique_lock<std::mutex> lock(gGate->m);
  gGate->cv.wait(lock, [] { return gGate->open; });
  struct hostent* he = Answer(name);
  gGate->answered = true;
  gGate->cv.notify_all();
  return he;
}

int WaitGivesUp(NTHostLookupExchange*, unsigned ms) {
  gWaitAsked = ms;
  return 0;
}

class HostByName : public ::testing::Test {
 protected:
  void TearDown() override {
    NTHostLookupSetEntryLookup(nullptr);
    NTHostLookupSetHooks(&saved_);
  }
  NTHostLookupHooks saved_ = NTHostLookupSetHooks(nullptr);
};

TEST_F(HostByName, CopyHoldsEveryPartOnItsOwn) {
  struct hostent* c = Answer("copy.example");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->h_name, "copy.example");
  EXPECT_STREQ(c->h_aliases[0], "alias.example");
  EXPECT_EQ(c->h_aliases[1], nullptr);
  EXPECT_EQ(c->h_addrtype, AF_INET);
  EXPECT_EQ(c->h_length, 4);
  EXPECT_EQ(memcmp(c->h_addr_list[0], "\x0a\x01\x02\x03", 4), 0);
  EXPECT_EQ(c->h_addr_list[1], nullptr);
  NTHostentFree(c);
  NTHostentFree(nullptr);
  EXPECT_EQ(NTHostentCopy(nullptr), nullptr);
}

TEST_F(HostByName, AnsweringResolverGivesTheCopy) {
  NTHostLookupSetEntryLookup(Answer);
  struct hostent* he = NTGetHostByNameTimeout(u"quick.example", 1000);
  ASSERT_NE(he, nullptr);
  EXPECT_STREQ(he->h_name, "quick.example");
  NTHostentFree(he);
  NTHostLookupSetEntryLookup([](const char*) -> struct hostent* { return nullptr; });
  EXPECT_EQ(NTGetHostByNameTimeout(u"unknown.example", 1000), nullptr);
  EXPECT_EQ(NTGetHostByNameTimeout(nullptr, 1000), nullptr);
}

TEST_F(HostByName, NeverAnsweringResolverIsAbandonedAtTheLimit) {
  Gate gate;
  gGate = &gate;
  NTHostLookupSetEntryLookup(GatedLookup);
  NTHostLookupHooks h = saved_;
  h.wait = WaitGivesUp;
  NTHostLookupSetHooks(&h);
  EXPECT_EQ(NTGetHostByNameTimeout(u"slow.example", 1234), nullptr);
  EXPECT_EQ(gWaitAsked, 1234u);

  // A later call with an answering resolver gets its own answer, before and
  // after the abandoned lookup has finished.
  NTHostLookupSetEntryLookup(Answer);
  NTHostLookupSetHooks(&saved_);
  struct hostent* he = NTGetHostByNameTimeout(u"next.example", 5000);
  ASSERT_NE(he, nullptr);
  EXPECT_STREQ(he->h_name, "next.example");
  NTHostentFree(he);
  {
    std::unique_lock<std::mutex> lock(gate.m);
    gate.open = true;
    gate.cv.notify_all();
    gate.cv.wait(lock, [&] { return gate.answered; });
  }
  he = NTGetHostByNameTimeout(u"after.example", 5000);
  ASSERT_NE(he, nullptr);
  EXPECT_STREQ(he->h_name, "after.example");
  NTHostentFree(he);
}

TEST_F(HostByName, NameTooLongIsNotCutButRefused) {
  static std::atomic<int> asked{0};
  NTHostLookupSetEntryLookup([](const char* name) {
    ++asked;
    return Answer(name);
  });
  std::u16string name63(63, u'a'), name64(64, u'a');
  struct hostent* he = NTGetHostByNameTimeout(name63.c_str(), 5000);
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(strlen(he->h_name), 63u);
  NTHostentFree(he);
  EXPECT_EQ(NTGetHostByNameTimeout(name64.c_str(), 5000), nullptr);
  EXPECT_EQ(asked, 1);
  ORV_UTF16 dst[NT_HOSTNAME_UNITS];
  EXPECT_EQ(NTGetHostByAddrTimeout(dst, name64.c_str()), 0);
}

TEST_F(HostByName, RealResolverKnowsLocalhost) {
  struct hostent* he = NTGetHostByNameTimeout(u"localhost", 4000);
  ASSERT_NE(he, nullptr);
  ASSERT_NE(he->h_addr_list[0], nullptr);
  EXPECT_EQ(he->h_addrtype, AF_INET);
  EXPECT_EQ(static_cast<unsigned char>(he->h_addr_list[0][0]), 127);
  NTHostentFree(he);
}

}  // namespace

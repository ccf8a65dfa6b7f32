// The thread layer with the multi-threading switch off (as in this library)
// and switched on for the test.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "os/thr.h"

namespace {

uint32_t returnSeven(void*) { return 7; }

// With the layer off, the test expects each call to answer at once: locks without locking, events
// without waiting, and every handle call refused with THR_RC_NOT_MT.
TEST(ThrOff, AnswersWithoutLockingOrThreads) {
  // ThrCleanup runs only when ThrIsMT reports the switch on, so the checks below see the layer off
  // whatever an earlier test left behind.
  if (ThrIsMT()) ThrCleanup();
  // The section is only zeroed and never passed to ThrCritInit; the test expects enter and leave
  // to return OK on it all the same.
  THR_CRIT_SECTION cs = {};
  EXPECT_EQ(ThrCritEnter(&cs), THR_RC_OK);  // uninitialised: touched nothing
  EXPECT_EQ(ThrCritLeave(&cs), THR_RC_OK);
  THR_HANDLE h = 0;
  // A thread cannot be made while the layer is off. The handle comes back as THR_INVALID_HANDLE,
  // and the rows below pass that handle to each handle call.
  EXPECT_EQ(ThrCreate(nullptr, returnSeven, nullptr, &h), THR_RC_NOT_MT);
  EXPECT_EQ(h, THR_INVALID_HANDLE);
  uint32_t code = 0;
  // The rows call their functions as the array is built, so each call runs once, in order. The
  // loop then checks only the names of the codes, through ThrRcName.
  struct Case {
    const char* what;
    int rc;
  } cases[] = {
      {"ThrJoin", ThrJoin(h, &code)},
      {"ThrTryJoin", ThrTryJoin(h, &code)},
      {"ThrKill", ThrKill(h)},
      {"ThrDetach", ThrDetach(h)},
  };
  for (const Case& c : cases) EXPECT_STREQ(ThrRcName(c.rc), "THR_RC_NOT_MT") << c.what;
  THR_EVT e = nullptr;
  ASSERT_EQ(ThrEvtCreate(&e), THR_RC_OK);
  // With the switch off, a wait on an unset event returns OK at once instead of blocking for the
  // 1000 given.
  EXPECT_EQ(ThrEvtWait(&e, 1000), THR_RC_OK);  // at once
  EXPECT_EQ(ThrEvtSet(&e), THR_RC_OK);
  uint32_t counter = 0;
  // The atomic calls return the new value: 0 becomes 1, then 2, the decrement gives 1, and the set
  // returns the 40 it stored.
  EXPECT_EQ(ThrAtomicIncr(&counter), 1u);
  EXPECT_EQ(ThrAtomicIncr(&counter), 2u);
  EXPECT_EQ(ThrAtomicDecr(&counter), 1u);
  EXPECT_EQ(ThrAtomicSet(&counter, 40), 40u);
  EXPECT_EQ(ThrEvtDelete(&e), THR_RC_NOT_MT);  // the layer has not started
  // The same event that ThrEvtDelete refused while the layer was off deletes with OK once ThrInit
  // has run.
  ASSERT_EQ(ThrInit(), THR_RC_OK);
  EXPECT_EQ(ThrEvtDelete(&e), THR_RC_OK);
  ThrCleanup();
}

// As with events: a critical section made before ThrInit can be deleted only after the layer has
// started.
TEST(ThrOff, CritDeleteBeforeTheLayerStarted) {
  ThrCleanup();
  THR_CRIT_SECTION cs;
  ThrCritInit(&cs, u"NI section");
  EXPECT_EQ(ThrCritDelete(&cs), THR_RC_NOT_MT);
  EXPECT_EQ(ThrInit(), THR_RC_OK);
  EXPECT_EQ(ThrCritDelete(&cs), THR_RC_OK);
  ThrCleanup();
}

// Runs without switching the layer on. ThrKeyGetSpecific on THR_INVALID_KEY makes the key and
// returns nullptr. Deleting resets the key to THR_INVALID_KEY, so a second delete is refused with
// THR_RC_INVALID_KEY.
TEST(ThrKeys, CreateGetAndDelete) {
  THR_KEY_TYPE key = THR_INVALID_KEY;
  EXPECT_EQ(ThrKeyGetSpecific(&key), nullptr);  // creates the key
  EXPECT_NE(key, THR_INVALID_KEY);
  EXPECT_EQ(ThrKeyCreate(&key, nullptr), THR_RC_EXISTS);
  int value = 5;
  EXPECT_EQ(ThrKeySetSpecific(&key, &value), THR_RC_OK);
  EXPECT_EQ(ThrKeyGetSpecific(&key), &value);
  EXPECT_EQ(ThrKeyDelete(&key), THR_RC_OK);
  EXPECT_EQ(key, THR_INVALID_KEY);
  EXPECT_EQ(ThrKeyDelete(&key), THR_RC_INVALID_KEY);
}

// Tests with the switch on; the layer is cleaned up (switch off) after each.
class ThrMT : public ::testing::Test {
 protected:
  // Each test starts with ThrInitMT and ends with ThrCleanup, so the switch is off again for the
  // tests that follow.
  void SetUp() override { ASSERT_EQ(ThrInitMT(), THR_RC_OK); }
  void TearDown() override { ThrCleanup(); }
};

// The key destructors run on the exiting thread, so their record is kept under a mutex.
std::mutex gOrderMutex;
std::vector<std::string> gOrder;
void noteDestructor(const char* name, void* value) {
  std::lock_guard<std::mutex> lock(gOrderMutex);
  gOrder.push_back(std::string(name) + (value ? "=set" : "=null"));
}
void destroyFirst(void* v) { noteDestructor("first", v); }
void destroySecond(void* v) { noteDestructor("second", v); }
void destroyThird(void* v) { noteDestructor("third", v); }

THR_KEY_TYPE gKey1 = THR_INVALID_KEY, gKey2 = THR_INVALID_KEY, gKey3 = THR_INVALID_KEY;

// Only keys 1 and 3 get a value; key 2 stays unset. The thread leaves through ThrExit(11), so the
// destructors must run on that path too.
uint32_t setKeysAndExit(void*) {
  static int a = 1, c = 3;
  ThrKeySetSpecific(&gKey1, &a);
  ThrKeySetSpecific(&gKey3, &c);
  ThrExit(11);
}

TEST_F(ThrMT, KeyDestructorsRunAtThreadExitNewestFirst) {
  ASSERT_EQ(ThrKeyCreate(&gKey1, destroyFirst), THR_RC_OK);
  ASSERT_EQ(ThrKeyCreate(&gKey2, destroySecond), THR_RC_OK);
  ASSERT_EQ(ThrKeyCreate(&gKey3, destroyThird), THR_RC_OK);
  gOrder.clear();
  THR_HANDLE h;
  ASSERT_EQ(ThrCreateDefault(setKeysAndExit, nullptr, &h), THR_RC_OK);
  uint32_t code = 0;
  ASSERT_EQ(ThrJoin(h, &code), THR_RC_OK);
  EXPECT_EQ(code, 11u);
  // The destructors run newest key first, and key 2's destructor still runs, with a null value.
  EXPECT_EQ(gOrder, (std::vector<std::string>{"third=set", "second=null", "first=set"}));
  ThrKeyDelete(&gKey1);
  ThrKeyDelete(&gKey2);
  ThrKeyDelete(&gKey3);
}

THR_EVT gEvent = nullptr;
std::atomic<int> gPassed{0};
// The wait's own code is the thread's exit code, so an exit code of 0 means the same as a
// successful wait.
uint32_t waitKeep(void*) {
  int rc = ThrEvtWaitKeep(&gEvent, -1);
  if (rc == THR_RC_OK) ++gPassed;
  return static_cast<uint32_t>(rc);
}

TEST_F(ThrMT, EventWithWaitKeepReleasesTwoWaiters) {
  ASSERT_EQ(ThrEvtCreate(&gEvent), THR_RC_OK);
  gPassed = 0;
  THR_HANDLE a, b;
  ASSERT_EQ(ThrCreateDefault(waitKeep, nullptr, &a), THR_RC_OK);
  ASSERT_EQ(ThrCreateDefault(waitKeep, nullptr, &b), THR_RC_OK);
  // ThrEvtWaitKeep does not consume the set state, so one set releases both threads, even if it
  // comes before they wait.
  ASSERT_EQ(ThrEvtSet(&gEvent), THR_RC_OK);  // one set for both
  uint32_t ca = 99, cb = 99;
  EXPECT_EQ(ThrJoin(a, &ca), THR_RC_OK);
  EXPECT_EQ(ThrJoin(b, &cb), THR_RC_OK);
  EXPECT_EQ(ca, 0u);
  EXPECT_EQ(cb, 0u);
  EXPECT_EQ(gPassed.load(), 2);
  ThrEvtDelete(&gEvent);
}

TEST_F(ThrMT, EventWaitTimesOutAndAutoResets) {
  THR_EVT e;
  ASSERT_EQ(ThrEvtCreate(&e), THR_RC_OK);
  // ThrEvtWait consumes a set, so a second wait with no wait time times out. ThrEvtReset also
  // clears a set that no wait has taken yet.
  EXPECT_EQ(ThrEvtWait(&e, 1), THR_RC_TIMEOUT);
  ThrEvtSet(&e);
  EXPECT_EQ(ThrEvtWait(&e, 0), THR_RC_OK);
  EXPECT_EQ(ThrEvtWait(&e, 0), THR_RC_TIMEOUT);  // consumed by the first wait
  ThrEvtSet(&e);
  ThrEvtReset(&e);
  EXPECT_EQ(ThrEvtWait(&e, 0), THR_RC_TIMEOUT);
  EXPECT_EQ(ThrEvtDelete(&e), THR_RC_OK);
}

THR_RW gRw;
// The writer moves the state through 1, 2 and 3, so the main thread can tell whether the writer
// got past the lock.
std::atomic<int> gWriterState{0};  // 1 waiting, 2 holding, 3 done
uint32_t writer(void*) {
  gWriterState = 1;
  int rc = ThrRwWriteLock(&gRw, -1);
  gWriterState = 2;
  ThrRwUnlock(&gRw);
  gWriterState = 3;
  return static_cast<uint32_t>(rc);
}

TEST_F(ThrMT, WaitingWriterBlocksNewReaders) {
  ASSERT_EQ(ThrRwInit(&gRw), THR_RC_OK);
  ASSERT_EQ(ThrRwReadLock(&gRw, 0), THR_RC_OK);
  gWriterState = 0;
  THR_HANDLE w;
  ASSERT_EQ(ThrCreateDefault(writer, nullptr, &w), THR_RC_OK);
  while (__atomic_load_n(&gRw.waitingWriters, __ATOMIC_SEQ_CST) == 0) sched_yield();
  EXPECT_EQ(ThrRwReadLock(&gRw, 0), THR_RC_TIMEOUT);  // a writer waits: no new reader
  EXPECT_EQ(gWriterState.load(), 1);
  EXPECT_EQ(ThrRwUnlock(&gRw), THR_RC_OK);  // the last reader leaves: the writer goes
  uint32_t code = 99;
  EXPECT_EQ(ThrJoin(w, &code), THR_RC_OK);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(gWriterState.load(), 3);
  EXPECT_EQ(ThrRwReadLock(&gRw, 0), THR_RC_OK);
  // While a reader holds the lock, a write lock with no wait time times out and is not left
  // counted in waitingWriters.
  EXPECT_EQ(ThrRwWriteLock(&gRw, 0), THR_RC_TIMEOUT);
  EXPECT_EQ(gRw.waitingWriters, 0u);
  ThrRwUnlock(&gRw);
  EXPECT_EQ(ThrRwDelete(&gRw), THR_RC_OK);
}

// The exit code is the wait's code plus 20, so a join that returns 20 means the wait ended with
// code 0.
uint32_t blockOnEvent(void* e) { return static_cast<uint32_t>(ThrEvtWait(static_cast<THR_EVT*>(e), -1)) + 20; }

TEST_F(ThrMT, JoinRules) {
  // Joining one's own handle is refused as a deadlock. With no other thread alive, ThrJoinAny is
  // refused the same way and returns THR_INVALID_HANDLE.
  EXPECT_EQ(ThrJoin(ThrOwnHandle(), nullptr), THR_RC_DEADLOCK);
  EXPECT_EQ(ThrTryJoin(ThrOwnHandle(), nullptr), THR_RC_RUNNING);
  THR_HANDLE none;
  uint32_t code;
  EXPECT_EQ(ThrJoinAny(&none, &code), THR_RC_DEADLOCK);  // nobody else to wait for
  EXPECT_EQ(none, THR_INVALID_HANDLE);

  THR_EVT e;
  ThrEvtCreate(&e);
  THR_HANDLE h;
  ASSERT_EQ(ThrCreateDefault(blockOnEvent, &e, &h), THR_RC_OK);
  EXPECT_EQ(ThrTryJoin(h, &code), THR_RC_RUNNING);
  // A living thread has a non-zero id that maps back to its handle, and ThrIdToString writes that
  // id in decimal.
  EXPECT_NE(ThrIdOfHandle(h), 0u);
  EXPECT_EQ(ThrHandleOfId(ThrIdOfHandle(h)), h);
  char idText[16];
  ThrIdToString(idText, h);
  EXPECT_EQ(std::to_string(ThrIdOfHandle(h)), idText);
  ThrEvtSet(&e);
  THR_HANDLE ended;
  EXPECT_EQ(ThrJoinAny(&ended, &code), THR_RC_OK);
  EXPECT_EQ(ended, h);
  EXPECT_EQ(code, 20u);
  // Once the thread is joined, its handle maps to id 0.
  EXPECT_EQ(ThrIdOfHandle(h), 0u);  // no longer listed
  ThrEvtDelete(&e);
}

TEST_F(ThrMT, JoinAllCollectsTheLastNonZeroExitCode) {
  THR_HANDLE a, b;
  ASSERT_EQ(ThrCreateDefault(returnSeven, nullptr, &a), THR_RC_OK);
  ASSERT_EQ(ThrCreateDefault([](void*) -> uint32_t { return 0; }, nullptr, &b), THR_RC_OK);
  uint32_t code = 0;
  // Joining THR_INVALID_HANDLE waits for every thread. Thread a returns 7 and thread b returns 0,
  // so the code collected is 7.
  EXPECT_EQ(ThrJoin(THR_INVALID_HANDLE, &code), THR_RC_OK);
  EXPECT_EQ(code, 7u);
}

TEST_F(ThrMT, CountingSemaphoreAndTaggedSections) {
  THR_SEM sem;
  ASSERT_EQ(ThrSemInit(&sem, 1), THR_RC_OK);
  // With a count of 1, ThrSemWait with 2 is refused with THR_RC_INVALID, and 1 succeeds. The post
  // of 2 then lets two more waits succeed.
  EXPECT_EQ(ThrSemWait(&sem, 2), THR_RC_INVALID);
  EXPECT_EQ(ThrSemWait(&sem, 1), THR_RC_OK);
  ThrSemPost(&sem, 2);
  EXPECT_EQ(ThrSemWait(&sem, 1), THR_RC_OK);
  EXPECT_EQ(ThrSemWait(&sem, 1), THR_RC_OK);
  EXPECT_EQ(ThrSemDelete(&sem), THR_RC_OK);

  THR_CS cs = {};
  EXPECT_EQ(ThrCSInit(&cs, u"tag"), THR_RC_OK);
  EXPECT_EQ(ThrCSInit(&cs, u"tag"), THR_RC_EXISTS);
  EXPECT_EQ(ThrCSLock(&cs), THR_RC_OK);
  // The section is recursive: two locks by the same thread leave count at 2 and need two unlocks.
  // A second destroy is answered with THR_RC_NOT_MT.
  EXPECT_EQ(ThrCSLock(&cs), THR_RC_OK);  // recursive
  EXPECT_EQ(cs.count, 2);
  EXPECT_EQ(ThrCSUnlock(&cs), THR_RC_OK);
  EXPECT_EQ(ThrCSUnlock(&cs), THR_RC_OK);
  EXPECT_EQ(ThrCSDestroy(&cs), THR_RC_OK);
  EXPECT_EQ(ThrCSDestroy(&cs), THR_RC_NOT_MT);
  THR_CS lazy = {};
  // A zeroed section is set up by its first lock, which stores THR_CS_MARK in mark.
  EXPECT_EQ(ThrCSLock(&lazy), THR_RC_OK);  // initialised on the spot
  EXPECT_EQ(lazy.mark, THR_CS_MARK);
  ThrCSUnlock(&lazy);
  ThrCSDestroy(&lazy);
}

TEST_F(ThrMT, UnlockWithoutLockPanics) {
  THR_CS cs = {};
  ASSERT_EQ(ThrCSInit(&cs, nullptr), THR_RC_OK);
  // An unlock with no lock held ends the process. The message names the tag, and a section made
  // with a nullptr tag shows "not set".
  EXPECT_DEATH(ThrCSUnlock(&cs), "ThrCSUnlock: PANIC: #unlock > #lock, tag: \"not set\"");
  THR_CS_PLAIN plain;
  ThrCSInitPlain(&plain, u"plain tag");
  EXPECT_DEATH(ThrCSUnlockPlain(&plain), "tag: \"plain tag\"");
  ThrCSDestroyPlain(&plain);
  ThrCSDestroy(&cs);
}

TEST(ThrText, CallerBuffers) {
  ORV_UTF16 buf[16];
  ThrErrorText(5, buf, 8);
  EXPECT_EQ(std::u16string(buf), u"ERROR_A");
  time_t t = 0;
  int v[9];
  // The fields follow struct tm: v[5] is years since 1900 (70) and v[3] is the day of the month
  // (1).
  ASSERT_NE(ThrGmtime(&t, v), nullptr);
  EXPECT_EQ(v[5], 70);
  EXPECT_EQ(v[3], 1);
  // The 26 units hold asctime's 24 characters, the newline and the terminator.
  ORV_UTF16 text[26];
  ThrAsctime(v, text);
  EXPECT_EQ(std::u16string(text), u"Thu Jan 01 00:00:00 1970\n");
  // Zero-padded fields, and a weekday or month out of range taken modulo
  // its range.
  const int later[9] = {9, 4, 13, 5, 11 + 12, 126, 6 - 7, 338, 0};
  // The fields are traced through: month 11+12 prints as Dec, weekday 6-7, that is -1, prints as
  // Sat, and the year prints as 1900+126.
  ThrAsctime(later, text);
  EXPECT_EQ(std::u16string(text), u"Sat Dec 05 13:04:09 2026\n");
}

}  // namespace

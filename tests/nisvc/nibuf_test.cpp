// NI message buffers: size limits and heap accounting, wrapped caller
// memory, duplicates sharing a space, release callbacks, stacks and the
// hooks of an external module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/err.h"
#include "ni/ni_fixture.h"
#include "ni/nipub.h"
#include "nisvc/nibuf.h"

namespace {

using nitest::NiTest;

class NiBufTest : public NiTest {
 protected:
  // The baseline is read after the base fixture's own setup, so only buffers that this test
  // allocates count against it.
  void SetUp() override {
    NiTest::SetUp();
    heap0_ = NiBufIHeapUsed();
  }
  // A buffer still alive at the end of a test shows up as heap in use above the baseline. The
  // limit is set back to 0 so that a limit set by one test does not carry over to the next.
  void TearDown() override {
    EXPECT_EQ(NiBufIHeapUsed(), heap0_) << "buffers left alive";
    SetHeapLimit(0);
    NiTest::TearDown();
  }
  // Sets the process-wide heap limit as an unsigned value, and fails the test if the parameter is
  // refused.
  static void SetHeapLimit(uint32_t limit) {
    NI_PARAM_DATA d{};
    d.param_id = NIP_BUF_HEAP_LIMIT;
    d.datatype = NI_DT_UINT;
    d.value.uint_val = limit;
    ASSERT_EQ(NiSetParamEx(&d), 0);
  }
  uint32_t heap0_ = 0;
};

// 8388608 is the largest length accepted and one more is too big. On the direct path, -1 taken as
// unsigned becomes 4294967295, so it is refused as too big rather than as invalid.
TEST_F(NiBufTest, AllocationSizesAtAndBeyondTheLimit) {
  struct Case {
    const char* what;
    int len;
    bool direct;  // through NiBufIAlloc, the length taken unsigned
    NI_RC rc;
  } cases[] = {
      {"empty", 0, false, 0},
      {"largest", 8388608, false, 0},
      {"one beyond", 8388609, false, NIETOO_BIG},
      {"negative", -1, false, NIEINVAL},
      {"negative, direct", -1, true, NIETOO_BIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NIBUF* b = nullptr;
    NI_RC rc = c.direct ? NiBufIAlloc(&b, static_cast<uint32_t>(c.len), nullptr)
                        : NiBufAlloc(&b, c.len, u"test");
    EXPECT_EQ(rc, c.rc);
    // A refused allocation leaves the out-pointer null and adds nothing to the heap count.
    if (rc != 0) {
      EXPECT_EQ(b, nullptr);
      EXPECT_EQ(NiBufIHeapUsed(), heap0_);
      continue;
    }
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->type, NIBUF_TYPE_ALLOC);
    EXPECT_EQ(b->refCount, 1);
    EXPECT_EQ(b->len, 0);
    EXPECT_EQ(b->spaceLen, c.len);
    EXPECT_EQ(b->data, b->space);
    // The heap count grows by exactly the space length; the header is not counted.
    EXPECT_EQ(NiBufIHeapUsed(), heap0_ + static_cast<uint32_t>(c.len));
    if (c.len) b->space[c.len - 1] = 1;  // the whole space is usable
    NiBufFree(&b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(NiBufIHeapUsed(), heap0_);
  }
  NIBUF* b = nullptr;
  // The detail text names NiBufAlloc2, the routine that reports the negative length.
  EXPECT_EQ(NiBufAlloc(nullptr, 1, nullptr), NIEINVAL);
  EXPECT_EQ(NiBufAlloc(&b, -1, nullptr), NIEINVAL);
  EXPECT_NE(nitest::ErrField(ERR_FLD_DETAIL).find("NiBufAlloc2: parameter invalid (length < 0)"),
            std::string::npos)
      << nitest::ErrField(ERR_FLD_DETAIL);
}

// The limit is checked against the heap already in use before each allocation. The first
// allocation of 1500 starts from under 1000 and goes through silently. The second starts from
// 1500, which is 500 over the limit, so it is traced but still granted.
TEST_F(NiBufTest, ExceedingTheHeapLimitIsTracedButNotRefused) {
  SetHeapLimit(1000);
  TrcLevel = 2;
  NIBUF* a = nullptr;
  NIBUF* b = nullptr;
  ASSERT_EQ(NiBufAlloc(&a, 1500, nullptr), 0);
  EXPECT_EQ(Trace().find("exhausted"), std::string::npos);
  ASSERT_EQ(NiBufAlloc(&b, 10, nullptr), 0);
  EXPECT_NE(Trace().find("NiBufIAlloc: Heap-space 1000 exhausted by 500 bytes"), std::string::npos)
      << Trace();
  NiBufFree(&a);
  NiBufFree(&b);
}

// The owner of wrapped memory: counts its calls and releases header and data.
int gWrapFrees = 0;
// Used as the release function of wrapped buffers. NiBufUnWrap frees the header and hands back the
// data pointer, which was taken from malloc.
void FreeWrapped(NIBUF** pp) {
  ++gWrapFrees;
  void* mem = NiBufUnWrap(pp);
  free(mem);
}

// The table cases wrap a stack array and end with NiBufUnWrap. FreeWrapped must never run for
// them, which the check after the loop confirms.
TEST_F(NiBufTest, WrapChecksItsArgumentsAndHandsTheMemoryBackOnFree) {
  char data[8];
  struct Case {
    const char* what;
    bool nullData, nullFunc;
    int len, spaceLen;
    NI_RC rc;
  } cases[] = {
      {"no data", true, false, 1, 1, NIEINVAL},
      {"no free function", false, true, 1, 1, NIEINVAL},
      {"negative length", false, false, -1, 1, NIEINVAL},
      {"negative space", false, false, 0, -1, NIEINVAL},
      {"length beyond space", false, false, 10, 5, NIETOO_BIG},
      {"both empty", false, false, 0, 0, 0},
      {"filled", false, false, 8, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NIBUF* b = nullptr;
    // The last argument is the user pointer that NiBufGetPtr returns.
    EXPECT_EQ(NiBufWrap(&b, c.nullData ? nullptr : data, c.len, c.spaceLen,
                        c.nullFunc ? nullptr : FreeWrapped, data),
              c.rc);
    EXPECT_EQ(b != nullptr, c.rc == 0);
    if (!b) continue;
    EXPECT_EQ(b->type, NIBUF_TYPE_WRAP);
    EXPECT_EQ(b->data, reinterpret_cast<uint8_t*>(data));
    EXPECT_EQ(b->len, c.len);
    EXPECT_EQ(NiBufGetPtr(b), data);
    EXPECT_EQ(NiBufUnWrap(&b), data);  // header freed, no free function called
    EXPECT_EQ(b, nullptr);
  }
  EXPECT_EQ(gWrapFrees, 0);
  EXPECT_EQ(NiBufIHeapUsed(), heap0_);

  // Released through NiBufFree: the owner's function runs once and frees all.
  void* mem = malloc(32);
  NIBUF* b = nullptr;
  ASSERT_EQ(NiBufWrap(&b, mem, 32, 32, FreeWrapped, nullptr), 0);
  NiBufFree(&b);
  EXPECT_EQ(gWrapFrees, 1);
  EXPECT_EQ(b, nullptr);
}

// NiBufUnWrap answers null and leaves the caller's pointer alone for allocated buffers, for null
// buffers and for a null pointer-to-pointer.
TEST_F(NiBufTest, UnWrapOfAnAllocatedBufferChangesNothing) {
  NIBUF* b = nullptr;
  ASSERT_EQ(NiBufAlloc(&b, 16, nullptr), 0);
  NIBUF* keep = b;
  EXPECT_EQ(NiBufUnWrap(&b), nullptr);
  EXPECT_EQ(b, keep);
  EXPECT_EQ(b->spaceLen, 16);
  NiBufFree(&b);
  NIBUF* none = nullptr;
  EXPECT_EQ(NiBufUnWrap(&none), nullptr);
  EXPECT_EQ(NiBufUnWrap(nullptr), nullptr);
}

// Every duplicate points at the original source, and the source's refCount counts itself plus each
// duplicate. The space and its 100 bytes of heap go only when the count reaches zero.
TEST_F(NiBufTest, DuplicatesShareTheSpaceUntilTheLastHolderFrees) {
  NIBUF* src = nullptr;
  ASSERT_EQ(NiBufAlloc(&src, 100, nullptr), 0);
  memcpy(src->data, "hello", 5);
  src->len = 5;
  int x = 0;
  src->pUser = &x;
  NIBUF* dup = nullptr;
  ASSERT_EQ(NiBufDup(&dup, src), 0);
  NIBUF* dup2 = nullptr;
  ASSERT_EQ(NiBufDup(&dup2, dup), 0);  // follows the chain to the source
  EXPECT_EQ(dup2->pSource, src);
  EXPECT_EQ(src->refCount, 3);
  for (NIBUF* d : {dup, dup2}) {
    EXPECT_EQ(d->type, NIBUF_TYPE_DUP);
    EXPECT_EQ(d->data, src->data);
    EXPECT_EQ(d->len, 5);
    EXPECT_EQ(NiBufGetPtr(d), &x);
  }
  EXPECT_EQ(NiBufIHeapUsed(), heap0_ + 100);  // headers are not counted

  // A copy is freed so that src can still be used to read the refCount after this holder is
  // cleared.
  NIBUF* s = src;
  NiBufFree(&s);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(src->refCount, 2);
  EXPECT_EQ(memcmp(dup->data, "hello", 5), 0);  // still alive
  NiBufFree(&dup2);
  EXPECT_EQ(NiBufIHeapUsed(), heap0_ + 100);
  NiBufFree(&dup);
  EXPECT_EQ(dup, nullptr);
  EXPECT_EQ(NiBufIHeapUsed(), heap0_);

  EXPECT_EQ(NiBufDup(nullptr, src), NIEINVAL);
  NIBUF* t = nullptr;
  EXPECT_EQ(NiBufDup(&t, nullptr), NIEINVAL);
}

TEST_F(NiBufTest, DuplicateOfAWrappedBuffer) {
  void* mem = malloc(10);
  NIBUF* w = nullptr;
  ASSERT_EQ(NiBufWrap(&w, mem, 10, 10, FreeWrapped, nullptr), 0);
  NIBUF* d = nullptr;
  ASSERT_EQ(NiBufDup(&d, w), 0);
  EXPECT_EQ(d->data, static_cast<uint8_t*>(mem));
  int before = gWrapFrees;
  NiBufFree(&d);  // releases the source through its owner
  EXPECT_EQ(gWrapFrees, before + 1);
  EXPECT_EQ(d, nullptr);
}

// NiBufFree accepts a null buffer silently but not a null pointer-to-pointer. NiBufFree2 reports
// an error even for a null buffer.
TEST_F(NiBufTest, FreeOfANullPointerDoesNothing) {
  ErrClear();
  NIBUF* b = nullptr;
  NiBufFree(&b);
  EXPECT_FALSE(ErrIsSet());
  NiBufFree(nullptr);
  EXPECT_TRUE(ErrIsSet());
  ErrClear();
  NiBufFree2(&b);
  EXPECT_TRUE(ErrIsSet());
}

// A pool of one recycled buffer.
NIBUF* gRecycled = nullptr;
// A release callback that keeps the buffer and clears the caller's pointer, so NiBufFree does not
// free it.
void Recycle(NIBUF** pp) {
  gRecycled = *pp;
  *pp = nullptr;
}

// Before the callback runs, NiBufFree resets the buffer: refCount 1, len 0, data back at space,
// even after data moved by 3. NiBufFree2 skips the callback and frees the buffer.
TEST_F(NiBufTest, ReleaseCallbackRecyclesAndFree2ReallyFrees) {
  NIBUF* b = nullptr;
  ASSERT_EQ(NiBufAlloc2(&b, 64, u"pool", Recycle), 0);
  NIBUF* keep = b;
  b->data += 3;
  b->len = 7;
  NiBufFree(&b);
  EXPECT_EQ(b, nullptr);
  ASSERT_EQ(gRecycled, keep);
  EXPECT_EQ(keep->refCount, 1);
  EXPECT_EQ(keep->len, 0);
  EXPECT_EQ(keep->data, keep->space);
  EXPECT_EQ(NiBufIHeapUsed(), heap0_ + 64);  // keeps its share
  b = gRecycled;
  gRecycled = nullptr;
  NiBufFree2(&b);
  EXPECT_EQ(gRecycled, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(NiBufIHeapUsed(), heap0_);
}

// Push returns the previous top. The newer buffer's pNext points to the older one, the older one's
// pPrev points back, and the top's pPrev is null. Pop removes the newest first and clears the new
// top's pPrev.
TEST_F(NiBufTest, StackPushesAndPopsNewestFirst) {
  NIBUF* bufs[3] = {};
  for (NIBUF*& b : bufs) ASSERT_EQ(NiBufAlloc(&b, 1, nullptr), 0);
  NIBUF* top = nullptr;
  EXPECT_EQ(NiBufPush(&top, bufs[0]), nullptr);
  EXPECT_EQ(NiBufPush(&top, bufs[1]), bufs[0]);
  EXPECT_EQ(NiBufPush(&top, bufs[2]), bufs[1]);
  EXPECT_EQ(bufs[0]->pPrev, bufs[1]);
  EXPECT_EQ(bufs[2]->pNext, bufs[1]);
  EXPECT_EQ(bufs[2]->pPrev, nullptr);
  for (int i = 2; i >= 0; --i) {
    NIBUF* p = NiBufPop(&top);
    EXPECT_EQ(p, bufs[i]);
    if (top) {
      EXPECT_EQ(top->pPrev, nullptr);
    }
    NiBufFree(&p);
  }
  EXPECT_EQ(NiBufPop(&top), nullptr);
  EXPECT_EQ(NiBufPop(nullptr), nullptr);
  EXPECT_EQ(NiBufPush(nullptr, nullptr), nullptr);
}

int gExitCalls = 0;
void ExitHook() { ++gExitCalls; }
// Declines every opcode, so that other tests of this process see no hook.
NI_RC OpcodeHook(NITAB_ENTRY*, uint8_t, const void*, int) { return NIEVERSION; }
NI_RC OtherHook(NITAB_ENTRY*, uint8_t, const void*, int) { return 0; }

// The first pair of hooks is kept. A second call is refused with NIECALL and traced, and the
// opcode hook stays the first one. NiExit is repeated until the use count drops to zero, so the
// exit hook runs exactly once.
TEST_F(NiBufTest, ExternalHooksAreSetOnceAndTheExitHookRunsAtExit) {
  ASSERT_EQ(NiBufISetExtFunc(ExitHook, OpcodeHook), 0);
  EXPECT_EQ(NiBufISetExtFunc(nullptr, OtherHook), NIECALL);
  EXPECT_EQ(NiBufIOpcodeHook(), &OpcodeHook);
  EXPECT_NE(Trace().find("NiBufISetExtFunc: external functions already set"), std::string::npos);
  int before = gExitCalls;
  while (NiIUseCount() > 0) NiExit();
  EXPECT_EQ(gExitCalls, before + 1);
}

}  // namespace

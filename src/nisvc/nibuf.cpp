// NI message buffers: allocation with heap accounting, wrapping of caller
// memory, duplicates, reference counts, release, stacks, and the hooks of an
// external module.
#include "nisvc/nibuf.h"

#include <cstdlib>
#include <cstring>

#include "ni/nilayer.h"
#include "ni/nipub.h"
#include "os/thr.h"

namespace {

// Process-wide state of the buffers.
struct BufGlobals {
  // Sum of the len of every live buffer made by NiBufIAlloc. Headers of wraps and duplicates add
  // 0, and a buffer recycled through its release callback stays counted.
  uint32_t heapUsed = 0;            // spaces of live allocated buffers
  // Only compared in NiBufIAlloc, where passing it is traced but the allocation still goes ahead.
  uint32_t heapLimit = 0;           // 0: no limit
  THR_CRIT_SECTION refSection{};    // "NI ref section"
  THR_CRIT_SECTION heapSection{};   // "NI heap section"
  // Set by NiBufIInitSections and cleared by NiBufIExitSections; while false, Section takes no
  // lock.
  bool sections = false;
  // Set together with opcodeHook by NiBufISetExtFunc; the exit hook runs at the start of
  // NiBufIExitSections.
  NIBUF_EXIT_HOOK exitHook = nullptr;
  NIBUF_OPCODE_HOOK opcodeHook = nullptr;
};
BufGlobals B;

// The sections exclude only while the thread layer runs multi-threaded; before
// NI has created them they are not touched at all.
struct Section {
  THR_CRIT_SECTION* cs;
  // Holds the section only while the sections exist, so a scope entered before NiBufIInitSections
  // or after NiBufIExitSections locks nothing and its destructor leaves nothing. Copying is
  // deleted so that one guard leaves exactly once.
  explicit Section(THR_CRIT_SECTION* s) : cs(B.sections ? s : nullptr) {
    if (cs) ThrCritEnter(cs);
  }
  ~Section() {
    if (cs) ThrCritLeave(cs);
  }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;
};

// Records NIEINVAL with the function name and the failed condition, and returns that code so
// callers can return it directly.
NI_RC BadParam(const ORV_UTF16* who, const ORV_UTF16* cond) {
  NI_ERRSET(NIEINVAL, nullptr, u"%s: parameter invalid (%s)", who, cond);
  return NIEINVAL;
}

}  // namespace

uint32_t NiBufIHeapUsed(void) { return B.heapUsed; }
uint32_t NiBufIHeapLimit(void) { return B.heapLimit; }

NI_RC NiBufIAlloc(NIBUF** ppBuffer, uint32_t len, const ORV_UTF16* label) {
  static const ORV_UTF16 kWho[] = u"NiBufIAlloc";
  // A len above NIBUF_MAXALLOC fails before the heap accounting changes; a negative int from
  // NiBufAlloc2 is stopped before it gets here.
  if (len > NIBUF_MAXALLOC) {
    NI_ERRSET(NIETOO_BIG, nullptr, u"%s: required size too big (%d>%d)", kWho,
              static_cast<int>(len), static_cast<int>(NIBUF_MAXALLOC));
    DPTRC_ERR(TrcFileDefault, u"%s: called with len %d > NIBUF_MAXALLOC (%d)\n", kWho,
              static_cast<int>(len), static_cast<int>(NIBUF_MAXALLOC));
    return NIETOO_BIG;
  }
  {
    Section s(&B.heapSection);
    // The test looks at the sum before this request. Example: with a limit of 1000 and 1200 used,
    // it traces "exhausted by 200", and len is still added.
    if (B.heapLimit && B.heapUsed > B.heapLimit)
      DPTRC(TrcFileDefault, 2, u"%s: Heap-space %u exhausted by %u bytes\n", kWho, B.heapLimit,
             B.heapUsed - B.heapLimit);
    // Counted before malloc so that the section is held only briefly; a failed malloc takes the
    // count back below.
    B.heapUsed += len;
  }
  // Header and space come in one block, with the space right after the NIBUF, so one free releases
  // both.
  void* block = malloc(sizeof(NIBUF) + len);
  if (!block) {
    {
      Section s(&B.heapSection);
      B.heapUsed -= len;
    }
    int total = static_cast<int>(sizeof(NIBUF) + len);
    NI_ERRSET(NIEINTERN, nullptr, u"%s: malloc failed for %d bytes", kWho, total);
    DPTRC_SYSERR(TrcFileDefault, u"%s: malloc failed for %d bytes\n", kWho, total);
    return NIEINTERN;
  }
  DPTRC(TrcFileDefault, 3, u"%s: malloc %s, to %d bytes\n", kWho, label ? label : u"(unspecified)",
         static_cast<int>(len));
  NIBUF* b = static_cast<NIBUF*>(block);
  // Zeroing clears len, pFreeFunc and the stack links; data and space then both point at the
  // space.
  memset(b, 0, sizeof *b);
  b->type = NIBUF_TYPE_ALLOC;
  b->refCount = 1;
  b->space = b->data = reinterpret_cast<uint8_t*>(b + 1);
  b->spaceLen = static_cast<int32_t>(len);
  *ppBuffer = b;
  return 0;
}

NI_RC NiBufAlloc2(NIBUF** ppBuffer, int len, const ORV_UTF16* label, NIBUF_FREE_FUNC release) {
  static const ORV_UTF16 kWho[] = u"NiBufAlloc2";
  if (!ppBuffer) return BadParam(kWho, u"ppBuffer == NULL");
  if (len < 0) return BadParam(kWho, u"length < 0");
  NI_RC rc = NiBufIAlloc(ppBuffer, static_cast<uint32_t>(len), label);
  // The release callback is stored only on success. With it set, NiBufFree hands the buffer back
  // to its owner instead of freeing it.
  if (rc == 0) (*ppBuffer)->pFreeFunc = release;
  return rc;
}

NI_RC NiBufAlloc(NIBUF** ppBuffer, int len, const ORV_UTF16* label) {
  return NiBufAlloc2(ppBuffer, len, label, nullptr);
}

NI_RC NiBufWrap(NIBUF** ppBuffer, void* pData, int len, int spaceLen, NIBUF_FREE_FUNC pFreeFunc,
                void* pUser) {
  static const ORV_UTF16 kWho[] = u"NiBufWrap";
  if (!ppBuffer) return BadParam(kWho, u"ppBuffer == NULL");
  if (!pData) return BadParam(kWho, u"pData == NULL");
  if (!pFreeFunc) return BadParam(kWho, u"pFreeFunc == NULL");
  if (len < 0) return BadParam(kWho, u"length < 0");
  if (spaceLen < 0) return BadParam(kWho, u"spaceLen < 0");
  // BadParam records the error text, but the code returned is NIETOO_BIG.
  if (len > spaceLen) {
    BadParam(kWho, u"length > spaceLen");
    return NIETOO_BIG;
  }
  NIBUF* b = nullptr;
  // Only a header is allocated, counted as 0 bytes, so the caller's memory never enters the heap
  // accounting.
  NI_RC rc = NiBufIAlloc(&b, 0, u"NiBufadm");
  if (rc != 0) return rc;
  b->data = b->space = static_cast<uint8_t*>(pData);
  b->len = len;
  b->spaceLen = spaceLen;
  b->type = NIBUF_TYPE_WRAP;
  b->pFreeFunc = pFreeFunc;
  b->pUser = pUser;
  *ppBuffer = b;
  return 0;
}

void* NiBufUnWrap(NIBUF** ppBuffer) {
  static const ORV_UTF16 kWho[] = u"NiBufUnWrap";
  if (!ppBuffer) {
    BadParam(kWho, u"ppBuffer == NULL");
    return nullptr;
  }
  if (!*ppBuffer) {
    BadParam(kWho, u"*ppBuffer == NULL");
    return nullptr;
  }
  NIBUF* b = *ppBuffer;
  // A buffer of any other type is left untouched and the call gives null.
  if (b->type != NIBUF_TYPE_WRAP) return nullptr;
  void* mem = b->space;
  free(b);  // a header: counted with 0 bytes
  *ppBuffer = nullptr;
  return mem;
}

void* NiBufGetPtr(NIBUF* pBuffer) {
  if (!pBuffer) {
    BadParam(u"NiBufGetPtr", u"pBuffer == NULL");
    return nullptr;
  }
  return pBuffer->pUser;
}

NI_RC NiBufDup(NIBUF** ppBufferTo, NIBUF* pBufferFrom) {
  static const ORV_UTF16 kWho[] = u"NiBufDup";
  if (!ppBufferTo) return BadParam(kWho, u"ppBufferTo == NULL");
  if (!pBufferFrom) return BadParam(kWho, u"pBufferFrom == NULL");
  NIBUF* src = pBufferFrom;
  while (src->type == NIBUF_TYPE_DUP && src->pSource) src = src->pSource;
  if (src->type != NIBUF_TYPE_ALLOC && src->type != NIBUF_TYPE_WRAP) {
    NI_ERRSET(NIEINTERN, nullptr, u"%s: invalid type %d", kWho, static_cast<int>(src->type));
    DPTRC_ERR(TrcFileDefault, u"%s: invalid type %d\n", kWho, static_cast<int>(src->type));
    return NIEINTERN;
  }
  NIBUF* d = nullptr;
  NI_RC rc = NiBufIAlloc(&d, 0, u"NiBufadm");
  if (rc != 0) return rc;
  {
    Section s(&B.refSection);
    DPTRC(TrcFileDefault, 2, u"%s: ref %d for buf %p\n", kWho, static_cast<int>(src->refCount),
           static_cast<void*>(src));
    // Example: a fresh buffer has refCount 1 and one Dup makes it 2. Freeing the duplicate brings
    // it back to 1, and the original stays alive.
    ++src->refCount;
  }
  *d = *src;
  d->type = NIBUF_TYPE_DUP;
  d->pSource = src;
  *ppBufferTo = d;
  return 0;
}

void NiBufFree(NIBUF** ppBuffer) {
  static const ORV_UTF16 kWho[] = u"NiBufFree";
  if (!ppBuffer) {
    BadParam(kWho, u"ppBuffer == NULL");
    return;
  }
  NIBUF* b = *ppBuffer;
  if (!b) return;
  switch (b->type) {
    case NIBUF_TYPE_ALLOC: {
      uint16_t left;
      {
        Section s(&B.refSection);
        // The result is kept in left, so the test below does not reread a count that another
        // thread may change.
        left = --b->refCount;
      }
      if (left > 0) {
        DPTRC(TrcFileDefault, 2, u"%s: ref %d for buf %p\n", kWho, static_cast<int>(left),
              static_cast<void*>(b));
        *ppBuffer = nullptr;
        return;
      }
      if (b->pFreeFunc) {
        // Recycled by its owner: stays allocated and keeps its share of the heap.
        *ppBuffer = nullptr;
        // The buffer is reset to a fresh state before the callback, so the owner gets it empty
        // with refCount 1. held is a local copy: the callback may clear it while the caller's
        // pointer is already null.
        b->refCount = 1;
        b->len = 0;
        b->data = b->space;
        NIBUF* held = b;
        b->pFreeFunc(&held);
        return;
      }
      {
        Section s(&B.heapSection);
        // Gives back exactly what NiBufIAlloc added, since spaceLen was set from len there.
        B.heapUsed -= static_cast<uint32_t>(b->spaceLen);
      }
      free(b);
      *ppBuffer = nullptr;
      return;
    }
    case NIBUF_TYPE_DUP:
      // Drops the duplicate's reference on its root, which frees the root when it was the last
      // one. The duplicate's own header was counted as 0 bytes.
      NiBufFree(&b->pSource);
      free(b);
      *ppBuffer = nullptr;
      return;
    case NIBUF_TYPE_WRAP:
      // The owner's function frees the header (NiBufUnWrap) and its memory.
      b->pFreeFunc(ppBuffer);
      return;
    default:
      // For any other type value, only the header block is freed, with no accounting.
      free(b);
      *ppBuffer = nullptr;
      return;
  }
}

void NiBufFree2(NIBUF** ppBuffer) {
  static const ORV_UTF16 kWho[] = u"NiBufFree2";
  if (!ppBuffer) {
    BadParam(kWho, u"ppBuffer == NULL");
    return;
  }
  if (!*ppBuffer) {
    BadParam(kWho, u"*ppBuffer == NULL");
    return;
  }
  // Only allocated buffers lose the callback. A duplicate is still freed through its root, whose
  // callback stays.
  if ((*ppBuffer)->type == NIBUF_TYPE_ALLOC) (*ppBuffer)->pFreeFunc = nullptr;
  NiBufFree(ppBuffer);
}

NIBUF* NiBufPush(NIBUF** ppStack, NIBUF* pBuffer) {
  static const ORV_UTF16 kWho[] = u"NiBufPush";
  if (!ppStack) {
    BadParam(kWho, u"ppStack == NULL");
    return nullptr;
  }
  if (!pBuffer) {
    BadParam(kWho, u"pBuffer == NULL");
    return nullptr;
  }
  NIBUF* old = *ppStack;
  // The links are double: the new top has no newer neighbour and becomes the newer neighbour of
  // the old top, while pNext leads to older buffers.
  pBuffer->pPrev = nullptr;
  pBuffer->pNext = old;
  if (old) old->pPrev = pBuffer;
  *ppStack = pBuffer;
  return old;
}

NIBUF* NiBufPop(NIBUF** ppStack) {
  if (!ppStack) {
    BadParam(u"NiBufPop", u"ppStack == NULL");
    return nullptr;
  }
  NIBUF* top = *ppStack;
  // An empty stack gives null without recording an error.
  if (!top) return nullptr;
  *ppStack = top->pNext;
  // The popped buffer keeps its own pNext as it was.
  if (top->pNext) top->pNext->pPrev = nullptr;
  return top;
}

NI_RC NiBufIInitSections(void) {
  // Repeated calls change nothing while the sections exist.
  if (!B.sections) {
    ThrCritInit(&B.refSection, nullptr);
    ThrCritInit(&B.heapSection, nullptr);
    B.sections = true;
  }
  return 0;
}

NI_RC NiBufIExitSections(void) {
  // The hook runs before the sections are deleted, while Section still locks.
  if (B.exitHook) B.exitHook();
  if (B.sections) {
    // The flag is cleared before deletion, so a Section made afterwards does not enter a deleted
    // section.
    B.sections = false;
    ThrCritDelete(&B.refSection);
    ThrCritDelete(&B.heapSection);
  }
  return 0;
}

NI_RC NiBufISetExtFunc(NIBUF_EXIT_HOOK exitHook, NIBUF_OPCODE_HOOK opcodeHook) {
  static const ORV_UTF16 kWho[] = u"NiBufISetExtFunc";
  // If either hook is already set, any later call fails, including one that would set only the
  // other hook.
  if (B.exitHook || B.opcodeHook) {
    NI_ERRSET(NIECALL, nullptr, u"%s: external functions already set", kWho);
    DPTRC_ERR(TrcFileDefault, u"%s: external functions already set (%p;%p)\n", kWho,
              reinterpret_cast<void*>(B.exitHook), reinterpret_cast<void*>(B.opcodeHook));
    return NIECALL;
  }
  B.exitHook = exitHook;
  B.opcodeHook = opcodeHook;
  return 0;
}

NIBUF_OPCODE_HOOK NiBufIOpcodeHook(void) { return B.opcodeHook; }

NI_RC NiBufIGetParam(NI_PARAM_DATA* d, uint8_t* answered) {
  *answered = d->param_id == NIP_BUF_HEAP_LIMIT;
  if (*answered) {
    d->datatype = NI_DT_UINT;
    d->value.uint_val = B.heapLimit;
  }
  return 0;
}

NI_RC NiBufISetParam(NI_PARAM_DATA* d, uint8_t* answered) {
  static const ORV_UTF16 kWho[] = u"NiBufISetParam";
  *answered = d->param_id == NIP_BUF_HEAP_LIMIT;
  if (!*answered) return 0;
  // answered stays 1 on a wrong datatype, so the parameter counts as handled while NIEINVAL is
  // returned.
  if (d->datatype != NI_DT_UINT) return BadParam(kWho, u"pParamData->datatype != NI_DT_UINT");
  // Takes effect at the next NiBufIAlloc; 0 turns the check off.
  B.heapLimit = d->value.uint_val;
  DPTRC(TrcFileDefault, 2, u"%s: set max heap to %d\n", kWho, static_cast<int>(B.heapLimit));
  return 0;
}

// Thread layer: the layer state, keys, counters and threads.
//
// Layer state (process-wide): initialised and MT flags, the four sections
// (key list, thread list, counters, spare), the key list, the thread list and
// the join-running flag. With MT off no operation locks; thread creation,
// kill, detach and join answer THR_RC_NOT_MT.
//
// Thread ends are noted in a set of ended threads (under its own mutex and
// condition), so that join-any can wait for the first of several threads.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "os/ntport.h"
#include "os/osint.h"
#include "os/thr.h"
#include "os/thrint.h"
#include "text/u16wrap.h"

namespace {

// One created key; its destructor is called only from ThrExit, since the pthread key itself is
// created without one.
struct KeyNode {
  ThrKeyDestructor destructor;
  THR_KEY_TYPE key;
  KeyNode* next;
};

// One listed thread; detached only changes gDetachedCount, which ThrJoinAny uses to decide whether
// anyone is left to wait for.
struct ThreadNode {
  THR_HANDLE handle;
  THR_ID id;
  uint8_t detached;
  ThreadNode* next;
};

bool gInitialised = false;
bool gMT = false;
bool gNoAtExit = false;
bool gAtExitRegistered = false;
THR_CRIT_SECTION gKeySection, gThreadSection, gCounterSection, gSpareSection;
KeyNode* gKeys = nullptr;
ThreadNode* gThreads = nullptr;
// Both counts follow the list under gThreadSection; their difference is the number of listed
// threads not marked detached.
int gThreadCount = 0;
int gDetachedCount = 0;
// Set by join-all and by ThrJoinAny under gCounterSection, so only one of them runs at a time;
// another caller gets THR_RC_DEADLOCK.
bool gJoinRunning = false;

// Ended threads, for join-any.
std::mutex gEndMutex;
// Never destroyed: a thread may still end or wait while exit() on another
// runs the static destructors.
std::condition_variable& gEndCv = *new std::condition_variable;
// Handles of threads whose routine returned or that called ThrExit, kept until removeThread
// unlists them; guarded by gEndMutex, and gEndCv wakes join-any waiters on each insert.
std::set<THR_HANDLE>& gEnded = *new std::set<THR_HANDLE>;

// Up to this many candidates, join-any waits on gEndCv; with more it polls each of them once a
// second.
const int kWaitAnyLimit = 64;

THR_HANDLE selfHandle() { return static_cast<THR_HANDLE>(pthread_self()); }

class Guard {
 public:
  // Whether to lock is decided once and kept in cs_, so the destructor unlocks exactly when the
  // constructor locked, even if the MT switch changes in between.
  explicit Guard(THR_CRIT_SECTION* cs) : cs_(gMT ? cs : nullptr) {
    if (cs_) pthread_mutex_lock(&cs_->mutex);
  }
  ~Guard() {
    if (cs_) pthread_mutex_unlock(&cs_->mutex);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  THR_CRIT_SECTION* cs_;
};

// A recursive mutex: its owner may enter again and must leave as often as it entered.
void initSection(THR_CRIT_SECTION* cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  cs->initialised = 1;
}

void deleteSection(THR_CRIT_SECTION* cs) {
  if (cs->initialised) pthread_mutex_destroy(&cs->mutex);
  cs->initialised = 0;
}

bool keyListed(THR_KEY_TYPE key) {
  for (KeyNode* n = gKeys; n; n = n->next)
    if (n->key == key) return true;
  return false;
}

ThreadNode* findHandle(THR_HANDLE h) {
  for (ThreadNode* n = gThreads; n; n = n->next)
    if (n->handle == h) return n;
  return nullptr;
}

// The node is allocated before the guard is taken and appended at the tail, so the list keeps
// creation order for join-all and join-any; false only when allocation fails.
bool appendThread(THR_HANDLE h, THR_ID id, bool detached) {
  ThreadNode* node = static_cast<ThreadNode*>(malloc(sizeof(ThreadNode)));
  if (!node) return false;
  *node = ThreadNode{h, id, static_cast<uint8_t>(detached ? 1 : 0), nullptr};
  Guard g(&gThreadSection);
  ThreadNode** at = &gThreads;
  while (*at) at = &(*at)->next;
  *at = node;
  ++gThreadCount;
  if (detached) ++gDetachedCount;
  return true;
}

// Also drops the handle from the ended set, so a later thread with the same handle value is not
// seen as ended already.
void removeThread(THR_HANDLE h) {
  Guard g(&gThreadSection);
  for (ThreadNode** at = &gThreads; *at; at = &(*at)->next) {
    if ((*at)->handle == h) {
      ThreadNode* n = *at;
      *at = n->next;
      --gThreadCount;
      if (n->detached) --gDetachedCount;
      free(n);
      break;
    }
  }
  std::lock_guard<std::mutex> lock(gEndMutex);
  gEnded.erase(h);
}

// Called by the ending thread itself, before it has actually terminated, which is why join-any
// retries a try-join that answers THR_RC_RUNNING.
void noteEnded() {
  std::lock_guard<std::mutex> lock(gEndMutex);
  gEnded.insert(selfHandle());
  gEndCv.notify_all();
}

// Handshake between ThrCreate and the new thread, which reports its kernel id here before
// ThrCreate lists it.
struct StartBlock {
  ThrStartRoutine start;
  void* arg;
  std::mutex mutex;
  std::condition_variable cv;
  THR_ID id = 0;
  bool ready = false;
};

void* trampoline(void* p) {
  StartBlock* b = static_cast<StartBlock*>(p);
  // start and arg are copied out first: once ready is set, ThrCreate may delete the block, so it
  // is not touched after the locked part.
  ThrStartRoutine start = b->start;
  void* arg = b->arg;
  {
    std::lock_guard<std::mutex> lock(b->mutex);
    b->id = ThrOwnId();
    b->ready = true;
    b->cv.notify_one();
  }
  // The routine's 32-bit result travels as the pthread result pointer and comes back in joinOne
  // and ThrTryJoin.
  uint32_t code = start(arg);
  noteEnded();
  return reinterpret_cast<void*>(static_cast<uintptr_t>(code));
}

int joinOne(THR_HANDLE h, uint32_t* exitCode) {
  void* result = nullptr;
  // A failed join answers THR_RC_NOT_FOUND; in both paths the entry is unlisted, so join-all
  // always moves on to another thread.
  if (pthread_join(static_cast<pthread_t>(h), &result) != 0) {
    removeThread(h);  // the handle is not closed after a failed wait
    return THR_RC_NOT_FOUND;
  }
  if (exitCode) *exitCode = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
  removeThread(h);
  return THR_RC_OK;
}

// Joins every listed thread except the caller, one at a time from the head of the list and
// blocking on each, detached-marked ones included; reports the last nonzero exit code and returns
// the last join error, or 0.
int joinAll(uint32_t* exitCode) {
  {
    Guard g(&gCounterSection);
    if (gJoinRunning) return THR_RC_DEADLOCK;
    gJoinRunning = true;
  }
  THR_HANDLE self = selfHandle();
  int lastError = 0;
  uint32_t lastCode = 0;
  for (;;) {
    THR_HANDLE target = THR_INVALID_HANDLE;
    bool found = false;
    {
      Guard g(&gThreadSection);
      for (ThreadNode* n = gThreads; n; n = n->next)
        if (n->handle != self) {
          target = n->handle;
          found = true;
          break;
        }
    }
    if (!found) break;
    if (target == THR_INVALID_HANDLE) {
      lastError = THR_RC_NOT_INIT;
      break;
    }
    uint32_t code = 0;
    int rc = joinOne(target, &code);
    if (rc != THR_RC_OK) lastError = rc;
    else if (code != 0) lastCode = code;
  }
  if (exitCode) *exitCode = lastCode;
  Guard g(&gCounterSection);
  gJoinRunning = false;
  return lastError;
}

void cleanupAtExit() { ThrCleanup(); }

}  // namespace

// --- shared with the synchronisation objects ------------------------------------

namespace thrint {
bool IsInitialised() { return gInitialised; }
bool IsMT() { return gMT; }
void InitSection(THR_CRIT_SECTION* cs) { initSection(cs); }
void DeleteSection(THR_CRIT_SECTION* cs) { deleteSection(cs); }
}  // namespace thrint

// Maps a return code to its macro name, for messages.
const char* ThrRcName(int rc) {
  switch (rc) {
    case THR_RC_OK: return "THR_RC_OK";
    case THR_RC_RUNNING: return "THR_RC_RUNNING";
    case THR_RC_INVALID_KEY: return "THR_RC_INVALID_KEY";
    case THR_RC_EXISTS: return "THR_RC_EXISTS";
    case THR_RC_NOT_INIT: return "THR_RC_NOT_INIT";
    case THR_RC_NOT_FOUND: return "THR_RC_NOT_FOUND";
    case THR_RC_TLS: return "THR_RC_TLS";
    case THR_RC_NO_MEMORY: return "THR_RC_NO_MEMORY";
    case THR_RC_NOT_MT: return "THR_RC_NOT_MT";
    case THR_RC_INVALID: return "THR_RC_INVALID";
    case THR_RC_SYSTEM: return "THR_RC_SYSTEM";
    case THR_RC_DEADLOCK: return "THR_RC_DEADLOCK";
    case THR_RC_NO_RESOURCE: return "THR_RC_NO_RESOURCE";
    case THR_RC_TIMEOUT: return "THR_RC_TIMEOUT";
    default: return "THR_RC_?";
  }
}

// --- layer ------------------------------------------------------------------------

int ThrInit(void) {
  // A second call returns at once. The sections and the init lock of tagged sections are created
  // first, then the calling thread becomes the first list entry.
  if (gInitialised) return THR_RC_OK;
  thrint::InitInitLock();
  initSection(&gKeySection);
  initSection(&gThreadSection);
  initSection(&gCounterSection);
  initSection(&gSpareSection);
  gInitialised = true;
  if (!appendThread(selfHandle(), ThrOwnId(), false)) {
    gInitialised = false;
    return THR_RC_SYSTEM;
  }
  // The exit handler, which runs ThrCleanup, is registered at most once per process and not at all
  // after ThrNoAtExit.
  if (!gNoAtExit && !gAtExitRegistered) {
    atexit(cleanupAtExit);
    gAtExitRegistered = true;
  }
  return THR_RC_OK;
}

int ThrInitMT(void) {
  int rc = ThrInit();
  // MT is switched on only once the layer is ready.
  if (rc == THR_RC_OK) gMT = true;
  return rc;
}

int ThrIsMT(void) { return gMT ? 1 : 0; }
void ThrNoAtExit(void) { gNoAtExit = true; }

void ThrCleanup(void) {
  // Frees every thread entry and deletes the sections and the init lock; MT is switched off, so a
  // later ThrInit starts a single-threaded layer again. Key entries stay listed.
  if (!gInitialised) return;
  while (gThreads) {
    ThreadNode* n = gThreads;
    gThreads = n->next;
    free(n);
  }
  gThreadCount = gDetachedCount = 0;
  deleteSection(&gKeySection);
  deleteSection(&gThreadSection);
  deleteSection(&gCounterSection);
  deleteSection(&gSpareSection);
  thrint::DeleteInitLock();
  gMT = false;
  gInitialised = false;
}

// --- keys -----------------------------------------------------------------------------

int ThrKeyCreate(THR_KEY_TYPE* key, ThrKeyDestructor destructor) {
  // If *key already names a listed key the call answers THR_RC_EXISTS and leaves it; any other
  // value is overwritten. New entries go to the head of the list, which is why ThrExit visits the
  // newest key first.
  Guard g(&gKeySection);
  if (*key != THR_INVALID_KEY && keyListed(*key)) return THR_RC_EXISTS;
  *key = THR_INVALID_KEY;
  pthread_key_t k;
  // On failure *key stays THR_INVALID_KEY, so a later lazy call tries again.
  if (pthread_key_create(&k, nullptr) != 0) return THR_RC_NO_RESOURCE;
  KeyNode* node = static_cast<KeyNode*>(malloc(sizeof(KeyNode)));
  if (!node) {
    pthread_key_delete(k);
    return THR_RC_NO_MEMORY;
  }
  *node = KeyNode{destructor, static_cast<THR_KEY_TYPE>(k), gKeys};
  gKeys = node;
  *key = static_cast<THR_KEY_TYPE>(k);
  return THR_RC_OK;
}

int ThrKeyDelete(THR_KEY_TYPE* key) {
  // The list entry is removed and *key reset even when the pthread key cannot be deleted; that
  // case only changes the result to THR_RC_TLS.
  if (*key == THR_INVALID_KEY) return THR_RC_INVALID_KEY;
  Guard g(&gKeySection);
  int rc = THR_RC_OK;
  if (pthread_key_delete(static_cast<pthread_key_t>(*key)) != 0) rc = THR_RC_TLS;
  for (KeyNode** at = &gKeys; *at; at = &(*at)->next) {
    if ((*at)->key == *key) {
      KeyNode* n = *at;
      *at = n->next;
      free(n);
      break;
    }
  }
  *key = THR_INVALID_KEY;
  return rc;
}

int ThrKeySetSpecific(THR_KEY_TYPE* key, void* value) {
  // An unset key is created on first use, without a destructor; *key must start as THR_INVALID_KEY
  // for this.
  if (*key == THR_INVALID_KEY) {
    int rc = ThrKeyCreate(key, nullptr);
    if (rc != THR_RC_OK && rc != THR_RC_EXISTS) return rc;
  }
  return pthread_setspecific(static_cast<pthread_key_t>(*key), value) == 0 ? THR_RC_OK : THR_RC_TLS;
}

void* ThrKeyGetSpecific(THR_KEY_TYPE* key) {
  // Same lazy creation; null means either no value for this thread or no key could be created.
  if (*key == THR_INVALID_KEY) {
    int rc = ThrKeyCreate(key, nullptr);
    if (rc != THR_RC_OK && rc != THR_RC_EXISTS) return nullptr;
  }
  return pthread_getspecific(static_cast<pthread_key_t>(*key));
}

// --- counters: real atomics, whatever the switch says ------------------------------

uint32_t ThrAtomicSet(uint32_t* counter, uint32_t value) {
  // Sequentially consistent whatever MT says; increment and decrement return the new value, and
  // decrementing 0 wraps to 0xFFFFFFFF.
  __atomic_store_n(counter, value, __ATOMIC_SEQ_CST);
  return value;
}
uint32_t ThrAtomicIncr(uint32_t* counter) { return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST); }
uint32_t ThrAtomicDecr(uint32_t* counter) { return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST); }

// --- threads ----------------------------------------------------------------------------

int ThrCreate(const THR_ATTR* attr, ThrStartRoutine start, void* arg, THR_HANDLE* handle) {
  // The handle is cleared first, so callers see THR_INVALID_HANDLE on every failure path.
  if (handle) *handle = THR_INVALID_HANDLE;
  if (!gMT) return THR_RC_NOT_MT;
  pthread_attr_t pattr;
  pthread_attr_init(&pattr);
  // A nonzero stackSize is raised to at least PTHREAD_STACK_MIN; 0 keeps the system default.
  if (attr && attr->stackSize) {
    size_t size = static_cast<uint32_t>(attr->stackSize);
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = static_cast<size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&pattr, size);
  }
  StartBlock* block = new (std::nothrow) StartBlock;
  if (!block) {
    pthread_attr_destroy(&pattr);
    return THR_RC_NO_MEMORY;
  }
  block->start = start;
  block->arg = arg;
  pthread_t t;
  int rc = pthread_create(&t, &pattr, trampoline, block);
  pthread_attr_destroy(&pattr);
  if (rc != 0) {
    delete block;
    return THR_RC_NO_RESOURCE;
  }
  THR_ID id;
  {
    // Blocks until the new thread has stored its kernel id; the predicate also covers a notify
    // sent before this wait begins.
    std::unique_lock<std::mutex> lock(block->mutex);
    block->cv.wait(lock, [block] { return block->ready; });
    id = block->id;
  }
  delete block;
  THR_HANDLE h = static_cast<THR_HANDLE>(t);
  // The pthread is created joinable in all cases; THR_CREATE_DETACHED only marks the list entry.
  appendThread(h, id, attr && attr->detachState == THR_CREATE_DETACHED);
  if (handle) *handle = h;
  return THR_RC_OK;
}

int ThrCreate2(const THR_ATTR* attr, ThrStartRoutine start, void* arg, THR_HANDLE* handle) {
  return ThrCreate(attr, start, arg, handle);
}

int ThrCreateDefault(ThrStartRoutine start, void* arg, THR_HANDLE* handle) {
  return ThrCreate(nullptr, start, arg, handle);
}

void ThrExit(uint32_t exitCode) {
  {
    // Runs every listed key destructor with this thread's value for it, under the key section,
    // before the thread is noted as ended.
    Guard g(&gKeySection);
    // Newest key first; null values are handed over as well.
    for (KeyNode* n = gKeys; n; n = n->next)
      if (n->destructor && n->key != THR_INVALID_KEY)
        n->destructor(pthread_getspecific(static_cast<pthread_key_t>(n->key)));
  }
  // Noted before pthread_exit, since nothing in this thread runs after it.
  noteEnded();
  pthread_exit(reinterpret_cast<void*>(static_cast<uintptr_t>(exitCode)));
}

int ThrKill(THR_HANDLE handle) {
  if (!gMT) return THR_RC_NOT_MT;
  // Cancels, then detaches so the thread's resources are released without a join, and unlists it;
  // an unlisted or uncancellable thread answers THR_RC_NOT_FOUND.
  if (!findHandle(handle) || pthread_cancel(static_cast<pthread_t>(handle)) != 0) return THR_RC_NOT_FOUND;
  pthread_detach(static_cast<pthread_t>(handle));
  removeThread(handle);
  return THR_RC_OK;
}

int ThrDetach(THR_HANDLE handle) {
  if (!gMT) return THR_RC_NOT_MT;
  // Only the list flag changes and the pthread stays joinable; an entry already marked is not
  // counted twice.
  Guard g(&gThreadSection);
  ThreadNode* n = findHandle(handle);
  if (!n) return THR_RC_NOT_FOUND;
  if (!n->detached) {
    n->detached = 1;
    ++gDetachedCount;
  }
  return THR_RC_OK;
}

int ThrSetDetached(THR_HANDLE handle, int detached) {
  // Sets or clears the flag in either direction and keeps gDetachedCount in step; unlike ThrDetach
  // it does not depend on MT.
  Guard g(&gThreadSection);
  ThreadNode* n = findHandle(handle);
  if (!n) return THR_RC_NOT_FOUND;
  uint8_t want = detached ? 1 : 0;
  if (n->detached != want) {
    gDetachedCount += want ? 1 : -1;
    n->detached = want;
  }
  return THR_RC_OK;
}

int ThrJoin(THR_HANDLE handle, uint32_t* exitCode) {
  if (!gMT) return THR_RC_NOT_MT;
  // Joining oneself would never return, so it is refused; THR_INVALID_HANDLE means all other
  // listed threads.
  if (handle == selfHandle()) return THR_RC_DEADLOCK;
  if (handle == THR_INVALID_HANDLE) return joinAll(exitCode);
  {
    Guard g(&gThreadSection);
    // Only listed threads are joined; the blocking join runs outside the guard, so others can
    // still list and unlist while it waits.
    if (!findHandle(handle)) return THR_RC_NOT_FOUND;
  }
  return joinOne(handle, exitCode);
}

int ThrTryJoin(THR_HANDLE handle, uint32_t* exitCode) {
  if (!gMT) return THR_RC_NOT_MT;
  // The caller counts as still running here, not as a deadlock as in ThrJoin.
  if (handle == selfHandle()) return THR_RC_RUNNING;
  {
    Guard g(&gThreadSection);
    if (!findHandle(handle)) return THR_RC_NOT_FOUND;
  }
  void* result = nullptr;
  // The GNU non-blocking join: EBUSY leaves the thread listed; success reaps and unlists it.
  int rc = pthread_tryjoin_np(static_cast<pthread_t>(handle), &result);
  if (rc == EBUSY) return THR_RC_RUNNING;
  if (rc != 0) return THR_RC_NOT_FOUND;
  if (exitCode) *exitCode = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
  removeThread(handle);
  return THR_RC_OK;
}

int ThrJoinAny(THR_HANDLE* handle, uint32_t* exitCode) {
  // Joins whichever thread other than the caller ends first and reports its handle and exit code.
  if (handle) *handle = THR_INVALID_HANDLE;
  if (!gMT) return THR_RC_NOT_MT;
  {
    Guard g(&gCounterSection);
    if (gJoinRunning) return THR_RC_DEADLOCK;
    gJoinRunning = true;
  }
  THR_HANDLE self = selfHandle();
  // Stays THR_RC_DEADLOCK when no one is left to wait for.
  int result = THR_RC_DEADLOCK;
  for (;;) {
    THR_HANDLE others[1024];
    int count = 0;
    {
      Guard g(&gThreadSection);
      // With 3 listed threads of which 2 are marked detached, 3 - 2 = 1 and the call ends;
      // otherwise detached-marked threads are still collected as candidates.
      if (gThreadCount - gDetachedCount <= 1) break;
      for (ThreadNode* n = gThreads; n && count < 1024; n = n->next)
        if (n->handle != self) others[count++] = n->handle;
    }
    if (count == 0) break;
    if (count <= kWaitAnyLimit) {
      // One wait for the first of them to end.
      THR_HANDLE ended = THR_INVALID_HANDLE;
      {
        std::unique_lock<std::mutex> lock(gEndMutex);
        // The predicate runs under gEndMutex before sleeping and on every wake, so an end noted
        // before the wait is not missed; the first ended candidate in list order is chosen.
        gEndCv.wait(lock, [&] {
          for (int i = 0; i < count; ++i)
            if (gEnded.count(others[i])) {
              ended = others[i];
              return true;
            }
          return false;
        });
      }
      int rc;
      do {
        rc = ThrTryJoin(ended, exitCode);
      } while (rc == THR_RC_RUNNING);  // ended, but not yet gone
      if (handle) *handle = ended;
      result = rc;
      break;
    }
    // Too many for one wait: try each in list order, then sleep a second.
    bool done = false;
    for (int i = 0; i < count && !done; ++i) {
      int rc = ThrTryJoin(others[i], exitCode);
      // Stops at the first thread reaped, or at the first error other than not listed or still
      // running.
      if (rc == THR_RC_OK || (rc != THR_RC_NOT_FOUND && rc != THR_RC_RUNNING)) {
        if (handle) *handle = others[i];
        result = rc;
        done = true;
      }
    }
    if (done) break;
    // 1000 * 1000000 ns is one second.
    osint::SleepNs(1000 * 1000000LL, nullptr);
  }
  Guard g(&gCounterSection);
  gJoinRunning = false;
  return result;
}

THR_HANDLE ThrOwnHandle(void) {
  // Initialises the layer on demand and lists the caller if needed, so threads not started by
  // ThrCreate can be joined and looked up.
  if (!gInitialised && ThrInit() != THR_RC_OK) return THR_INVALID_HANDLE;
  THR_HANDLE self = selfHandle();
  {
    Guard g(&gThreadSection);
    if (findHandle(self)) return self;
  }
  appendThread(self, ThrOwnId(), false);
  return self;
}

int ThrForget(void) {
  // Unlists the caller without joining; THR_RC_NOT_FOUND when it was not listed.
  THR_HANDLE self = selfHandle();
  {
    Guard g(&gThreadSection);
    if (!findHandle(self)) return THR_RC_NOT_FOUND;
  }
  removeThread(self);
  return THR_RC_OK;
}

THR_HANDLE ThrHandleOfId(THR_ID id) {
  // Initialises on demand; returns the first entry whose kernel id matches, or THR_INVALID_HANDLE.
  if (!gInitialised) ThrInit();
  Guard g(&gThreadSection);
  for (ThreadNode* n = gThreads; n; n = n->next)
    if (n->id == id) return n->handle;
  return THR_INVALID_HANDLE;
}

THR_ID ThrIdOfHandle(THR_HANDLE handle) {
  if (!gInitialised) ThrInit();
  Guard g(&gThreadSection);
  ThreadNode* n = findHandle(handle);
  // 0 stands for a handle that is not listed.
  return n ? n->id : 0;
}

// The kernel thread id from the gettid system call, not the pthread handle.
THR_ID ThrOwnId(void) { return static_cast<THR_ID>(syscall(SYS_gettid)); }

int ThrIdToString(char* buffer, THR_HANDLE handle) {
  if (!buffer) return 0;
  // Writes the decimal kernel id into a buffer of at least 16 bytes and returns snprintf's count;
  // an unlisted handle prints "0".
  return snprintf(buffer, 16, "%lu", static_cast<unsigned long>(ThrIdOfHandle(handle)));
}

int ThrEqual(THR_HANDLE a, THR_HANDLE b) { return a == b ? 1 : 0; }

// --- caller-owned buffers ----------------------------------------------------------------

ORV_UTF16* ThrErrorText(uint32_t code, ORV_UTF16* buffer, int length) {
  if (!buffer || length <= 0) return buffer;
  const ORV_UTF16* text = NTErrorText(code);
  int i = 0;
  // Copies at most length - 1 units and always terminates: length 1 gives an empty string.
  for (; text[i] && i < length - 1; ++i) buffer[i] = text[i];
  buffer[i] = 0;
  return buffer;
}

// Lays the fields out in the order ThrAsctime reads them: second, minute, hour, day, month, year,
// weekday, day of year, daylight flag.
static int* copyTm(const struct tm* tm, int out[9]) {
  if (!tm || !out) return nullptr;
  const int values[9] = {tm->tm_sec,  tm->tm_min,  tm->tm_hour, tm->tm_mday, tm->tm_mon,
                         tm->tm_year, tm->tm_wday, tm->tm_yday, tm->tm_isdst};
  memcpy(out, values, sizeof values);
  return out;
}

int* ThrLocaltime(const time_t* t, int out[9]) {
  struct tm tm;
  // Null when t is null, when the conversion fails or when out is null.
  return (t && localtime_r(t, &tm)) ? copyTm(&tm, out) : nullptr;
}

int* ThrGmtime(const time_t* t, int out[9]) {
  struct tm tm;
  return (t && gmtime_r(t, &tm)) ? copyTm(&tm, out) : nullptr;
}

ORV_UTF16* ThrAsctime(const int v[9], ORV_UTF16* buffer) {
  if (!v || !buffer) return nullptr;
  // The Windows asctime text: the day of the month with a leading zero and
  // the line end kept (26 units with the terminator). Weekday and month are
  // taken modulo their ranges, so a broken-down time from any source names a
  // day and a month.
  struct tm tm {};
  tm.tm_sec = v[0];
  tm.tm_min = v[1];
  tm.tm_hour = v[2];
  tm.tm_mday = v[3];
  // For example a month of -1 gives (-1 % 12 + 12) % 12 = 11, and a weekday of 9 gives 2.
  tm.tm_mon = (v[4] % 12 + 12) % 12;
  tm.tm_year = v[5];
  tm.tm_wday = (v[6] % 7 + 7) % 7;
  tm.tm_yday = v[7];
  tm.tm_isdst = v[8];
  TimeTextU16(buffer, 26, "%a %b %d %H:%M:%S %Y\n", &tm);
  return buffer;
}

ORV_UTF16* ThrCtime(const time_t* t, ORV_UTF16* buffer) {
  int v[9];
  // Null unless the local-time conversion succeeds.
  return ThrLocaltime(t, v) ? ThrAsctime(v, buffer) : nullptr;
}

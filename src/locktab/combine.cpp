// The request board: posting a request, the combiner's batch, and settling
// what a combiner that died inside its batch left behind (combine.h).
//
// Process state: the board's mapping, the request record and internal request
// a combiner builds for another process's request, the seams.
#include "locktab/combine.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "admin/enqrep.h"
#include "locktab/enqdeq.h"
#include "locktab/frame.h"
#include "locktab/intreq.h"
#include "locktab/journal.h"
#include "locktab/lkint.h"
#include "locktab/collision.h"
#include "locktab/table.h"
#include "os/sem.h"
#include "os/shm.h"

static_assert(sizeof(EnqPhaseCounters) == sizeof(EnqBoardAnswer::Phase));

namespace {

EnqBoard* board = nullptr;
bool boardTried = false;
int boardKey = 0;
bool enabled = true;
uint32_t postedWaitUs = 20;
uint32_t takenWaitUs = 500;
void (*stepHook)(EnqBoardStep) = nullptr;
uint32_t busySlotSkips = 0;

// What a combiner builds for another process's request: the record from the
// slot and the internal request from the record, beside its own.
EnqGlobalRequest job;
EnqInternalRequest jobInternal;

template <typename T>
std::atomic_ref<T> at(T& v) {
  return std::atomic_ref<T>(v);
}

void step(EnqBoardStep s) {
  if (stepHook != nullptr) stepHook(s);
}

uint32_t self() { return uint32_t(getpid()); }

// The board of the installed table, attached once per installation; none for
// a table in process memory (no journal, no other process).
EnqBoard* attach() {
  if (board != nullptr) return board;
  // The table of the global system number has a kernel mutex for its
  // semaphore, whose holder nobody can see: its requests are never posted.
  if (boardTried || EnqAdm == nullptr || EnqAdm->NoSemaphore != 0 || !EnqJournalInUse() ||
      EnqShmKey != SHM_ENQ_TABLE_KEY)
    return nullptr;
  boardTried = true;
  boardKey = SHM_ENQ_BOARD_KEY;
  // Room to start the board on a line of its own: the user area's offset in
  // the segment, and so its alignment, is the same in every process.
  constexpr uint64_t kSize = sizeof(EnqBoard) + alignof(EnqBoard);
  void* addr = nullptr;
  int rc = ShmCreate(boardKey, kSize, SHM_FLAG_CREATE, &addr);
  if (rc == SHM_EXISTS) {
    addr = nullptr;
    rc = ShmCreate(boardKey, kSize, SHM_FLAG_ATTACH, &addr);
  }
  if (rc != SHM_OK) return nullptr;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(addr) + alignof(EnqBoard) - 1) & ~uintptr_t(alignof(EnqBoard) - 1);
  auto* b = reinterpret_cast<EnqBoard*>(start);
  // A new segment is zeroed; its creator marks it. A board of another layout
  // is not used.
  uint32_t none = 0;
  at(b->Magic).compare_exchange_strong(none, ENQ_BOARD_MAGIC);
  if (b->Magic != ENQ_BOARD_MAGIC) return nullptr;
  if (b->Slots == 0) b->Slots = ENQ_BOARD_SLOTS;
  if (b->Slots != ENQ_BOARD_SLOTS) return nullptr;
  board = b;
  return board;
}

// Whether the holder may run other processes' requests now: not while the
// replica or the backup file would have to be written by the process whose
// request it is (replication configured or on, permanent update owners).
bool tableCombinable() {
  if (EnqAdm->Replicated == 1 || EnqAdm->ActUsVB != 0) return false;
  const EnqRepShared* rep = EnqRepState();
  return rep == nullptr || (rep->Configured == 0 && rep->Active == 0 && rep->Invalid == 0);
}

void finish(EnqBoardSlot* s) {
  at(s->State).store(ENQ_SLOT_DONE, std::memory_order_release);
}

// Runs slot s (TAKEN by this process) in a transaction of its own: the answer
// is complete before the transaction completes, so a slot whose transaction
// completed is answered.
void run(EnqBoardSlot* s, bool again) {
  EnqBoardAnswer& a = s->Answer;
  memset(&a, 0, sizeof a);
  if (s->Granules == 0 || s->Granules > ENQ_BOARD_GRANULES || (s->Op != ENQ_BOARD_ENQUE && s->Op != ENQ_BOARD_DEQUE) ||
      !tableCombinable()) {
    a.Declined = 1;
    finish(s);
    return;
  }
  const uint32_t n = s->Granules;
  memcpy(&job, s->Head, ENQ_BOARD_HEAD);
  memcpy(job.Granule, s->Granule, n * sizeof(EnqGranule));
  job.ActGranules = int32_t(n);

  EnqInternalRequest* own = EnqInternalReqNow;
  const EnqPhaseCounters ownPhase = EnqPhase;
  EnqInternalReqNow = &jobInternal;
  EnqResetRequestCounters();
  Global_Req_To_Internal(&job);
  const uint32_t start = EnqFrameTxnOpen(s->WaitStart);
  at(s->Txn).store(EnqJnl.txn, std::memory_order_release);
  step(EnqBoardStep::TxnOpen);
  if (s->Op == ENQ_BOARD_ENQUE) EnqueRunPosted(&a);
  else DequeRunPosted(&a);
  step(EnqBoardStep::OpRan);
  a.FrameRc = EnqFrameTxnTakeBack();
  memcpy(a.Phase, &EnqPhase, sizeof a.Phase);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  step(EnqBoardStep::Answered);
  EnqFrameTxnCommit(start);
  step(EnqBoardStep::Committed);
  // The request's lists of optimistic locks are its own: the holder's next
  // check starts from empty lists as it expects.
  EqClearOptLists();
  EnqInternalReqNow = own;
  EnqPhase = ownPhase;
  at(board->Combined).fetch_add(1, std::memory_order_relaxed);
  if (again) at(board->Rerun).fetch_add(1, std::memory_order_relaxed);
  finish(s);
}

// Settles the slots a dead combiner left TAKEN: run again when their
// transaction never began or was taken back (Txn 0), answered otherwise.
void settleDeadBatch() {
  for (EnqBoardSlot& s : board->Slot) {
    if (at(s.State).load(std::memory_order_acquire) != ENQ_SLOT_TAKEN) continue;
    if (at(s.Txn).load(std::memory_order_acquire) != 0) {
      finish(&s);
      continue;
    }
    s.Combiner = self();
    run(&s, true);
  }
}

// Whether the poster of a slot that is not free is gone (its slot then goes
// back to FREE); checked now and then only, since it costs a system call.
bool posterGone(const EnqBoardSlot* s) {
  const int pid = int(s->Poster);
  return pid > 0 && pid != int(self()) && kill(pid, 0) != 0 && errno == ESRCH;
}

// Claims this process's slot for writing: null when another process uses it.
EnqBoardSlot* claim() {
  EnqBoardSlot* s = &board->Slot[self() % ENQ_BOARD_SLOTS];
  uint32_t st = ENQ_SLOT_FREE;
  if (at(s->State).compare_exchange_strong(st, ENQ_SLOT_WRITING, std::memory_order_acquire)) return s;
  // A slot left DONE (by this process after a failed wait, or by a poster
  // that died) or WRITING by a dead poster goes back to FREE.
  const bool mine = st == ENQ_SLOT_DONE && s->Poster == self();
  if (!mine && (st == ENQ_SLOT_POSTED || st == ENQ_SLOT_TAKEN || ++busySlotSkips % 1024 != 1 || !posterGone(s)))
    return nullptr;
  if (!at(s->State).compare_exchange_strong(st, ENQ_SLOT_WRITING, std::memory_order_acquire)) return nullptr;
  return s;
}

// Takes the answer of a DONE slot and frees the slot: 1 answered, 0 declined.
int takeAnswer(EnqBoardSlot* s, EnqBoardAnswer* ans) {
  memcpy(ans, &s->Answer, sizeof *ans);
  at(s->State).store(ENQ_SLOT_FREE, std::memory_order_release);
  return ans->Declined != 0 ? 0 : 1;
}

}  // namespace

int EnqBoardPost(uint32_t op, const EnqGlobalRequest* req, EnqBoardAnswer* ans) {
  if (!enabled || req->ActGranules < 1 || uint32_t(req->ActGranules) > ENQ_BOARD_GRANULES) return 0;
  // A free semaphore is taken as always: posting pays only under contention.
  if (SemHeldByOther(EnqSemKey) == 0 || !EnqJournalInUse() || attach() == nullptr) return 0;
  EnqBoardSlot* s = claim();
  if (s == nullptr) return 0;
  const uint32_t bit = 1u << (s - board->Slot);
  s->Poster = self();
  s->Combiner = 0;
  s->Op = op;
  s->Txn = 0;
  s->WaitStart = EnqLockClock.now();
  s->Granules = uint32_t(req->ActGranules);
  memcpy(s->Head, req, ENQ_BOARD_HEAD);
  memcpy(s->Granule, req->Granule, s->Granules * sizeof(EnqGranule));
  at(s->State).store(ENQ_SLOT_POSTED, std::memory_order_release);
  at(board->Posted).fetch_or(bit, std::memory_order_release);
  step(EnqBoardStep::Posted);

  const uint32_t t0 = s->WaitStart;
  for (uint32_t n = 1;; ++n) {
    const uint32_t st = at(s->State).load(std::memory_order_acquire);
    if (st == ENQ_SLOT_DONE) return takeAnswer(s, ans);
    if (n % 64 == 0) {
      const uint32_t waited = EnqClockElapsed(t0, EnqLockClock.now(), EnqLockClock.max);
      const bool free = SemHeldByOther(EnqSemKey) == 0;
      // Still posted while the semaphore is free, or after the wait: taken
      // back (the slot stays this process's while it decides).
      if (st == ENQ_SLOT_POSTED && (free || waited > postedWaitUs)) {
        uint32_t posted = ENQ_SLOT_POSTED;
        if (!at(s->State).compare_exchange_strong(posted, ENQ_SLOT_WRITING, std::memory_order_acq_rel)) continue;
        at(board->Posted).fetch_and(~bit, std::memory_order_relaxed);
        // The free semaphore taken at once makes this process the holder
        // (its frame adopts it); one that another process took first is
        // that one's to run the request, which is posted again.
        const bool won = free && SemRq(EnqSemKey, 1, 0) == SEM_OK;
        if (won) EnqFrameAdopt(t0);
        if (won || waited > postedWaitUs) {
          at(s->State).store(ENQ_SLOT_FREE, std::memory_order_release);
          return 0;
        }
        at(s->State).store(ENQ_SLOT_POSTED, std::memory_order_release);
        at(board->Posted).fetch_or(bit, std::memory_order_release);
        continue;
      }
      if (st == ENQ_SLOT_TAKEN && waited > takenWaitUs) break;
    }
    __builtin_ia32_pause();
  }
  // A combiner took it and has not answered: it runs, or it died. Holding the
  // semaphore settles it either way: a live combiner answers before it gives
  // the semaphore back, and the frame's begin settles a dead one's batch.
  {
    EnqFrame frame;
    if (!frame.begun()) return -1;
    frame.end();
  }
  if (at(s->State).load(std::memory_order_acquire) != ENQ_SLOT_DONE) return -1;
  return takeAnswer(s, ans);
}

bool EnqBoardWaiting() {
  // A table in process memory has neither journal nor board; a process
  // still installing has not set up its indexes and lists to run requests.
  if (!EnqMemInstalled() || !EnqJournalInUse() || (board == nullptr && attach() == nullptr)) return false;
  return at(board->Posted).load(std::memory_order_relaxed) != 0 ||
         at(board->Active).load(std::memory_order_relaxed) != 0;
}

void EnqBoardMarkRolledBack(uint64_t txn) {
  if (txn == 0 || !EnqJournalInUse() || attach() == nullptr || at(board->Active).load(std::memory_order_acquire) == 0) return;
  for (EnqBoardSlot& s : board->Slot)
    if (at(s.State).load(std::memory_order_acquire) == ENQ_SLOT_TAKEN && s.Txn == txn)
      at(s.Txn).store(0, std::memory_order_release);
}

void EnqBoardCombine() {
  if (board == nullptr) return;
  // A dead combiner's batch is settled even by a process that does not
  // combine: its posters wait for that.
  const uint32_t dead = at(board->Active).load(std::memory_order_acquire);
  if (dead == 0 && !enabled) return;
  // Named before any slot is taken: a slot TAKEN while Active is 0 cannot be.
  at(board->Active).store(self(), std::memory_order_seq_cst);
  if (dead != 0) settleDeadBatch();
  if (!enabled) {
    at(board->Active).store(0, std::memory_order_release);
    return;
  }
  // At most two rounds of the board: the holder's own caller waits too.
  for (int round = 0; round < 2; ++round) {
    uint32_t posted = at(board->Posted).exchange(0, std::memory_order_acq_rel);
    if (posted == 0) break;
    for (; posted != 0; posted &= posted - 1) {
      EnqBoardSlot* s = &board->Slot[__builtin_ctz(posted)];
      uint32_t st = ENQ_SLOT_POSTED;
      if (!at(s->State).compare_exchange_strong(st, ENQ_SLOT_TAKEN, std::memory_order_acq_rel)) continue;
      s->Combiner = self();
      step(EnqBoardStep::Taken);
      run(s, false);
    }
  }
  at(board->Active).store(0, std::memory_order_release);
}

void EnqBoardForget() {
  if (board != nullptr) ShmDelete(boardKey);
  board = nullptr;
  boardTried = false;
}

void EnqBoardSetHook(void (*hook)(EnqBoardStep)) { stepHook = hook; }
void EnqBoardSetWait(uint32_t postedUs, uint32_t takenUs) {
  postedWaitUs = postedUs;
  takenWaitUs = takenUs;
}
const EnqBoard* EnqBoardView() { return board; }
void EnqBoardEnable(int on) { enabled = on != 0; }

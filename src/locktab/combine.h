// The request board of the lock table (a combining semaphore): a process that
// finds the table semaphore held by another posts its lock or release request
// into a slot of its own on the board, a shared segment beside the table, and
// whoever holds the semaphore runs the posted requests one after another, each
// in a transaction of its own, and writes each answer back into its slot. The
// table's lines then stay with the holder instead of passing to every process
// in turn. The order of operations stays one order: the semaphore's.
//
// A slot's state word says who may write it:
//   FREE -> WRITING (the poster claims it) -> POSTED -> TAKEN (a combiner,
//   under the semaphore) -> DONE (the answer is complete) -> FREE (the poster
//   has read it). A poster may take back a request that is still POSTED.
// A combiner names itself in the board's Active word before it takes a slot
// and clears it once every slot it took is DONE, so a process that gets the
// semaphore and finds Active set knows that the combiner died inside its
// batch: a slot it left TAKEN whose transaction was taken back (or never
// began) is run again, once; one whose transaction completed is DONE, since
// the answer is written before the transaction completes.
//
// Only plain lock requests of one cluster and releases of a few granules are
// posted; the holder declines (answers "run it yourself") while replication
// is configured or permanent update owners are in the table, so that the
// backup file and the replica are written only by the process whose request
// it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "enq/request.h"

constexpr uint32_t ENQ_BOARD_MAGIC = 0x42514E45u;  // "ENQB"
constexpr uint32_t ENQ_BOARD_SLOTS = 32;           // a process posts into slot pid mod 32
constexpr uint32_t ENQ_BOARD_GRANULES = 4;         // granules a posted request may have

// Slot states.
constexpr uint32_t ENQ_SLOT_FREE = 0;
constexpr uint32_t ENQ_SLOT_WRITING = 1;
constexpr uint32_t ENQ_SLOT_POSTED = 2;
constexpr uint32_t ENQ_SLOT_TAKEN = 3;
constexpr uint32_t ENQ_SLOT_DONE = 4;

// Posted operations.
constexpr uint32_t ENQ_BOARD_ENQUE = 1;
constexpr uint32_t ENQ_BOARD_DEQUE = 2;

// What a combiner answers: what the operation returns to its caller.
struct EnqBoardAnswer {
  int32_t Declined;       // 1: not run; the poster runs it itself
  int32_t How;            // lock: how the cluster's work ended (enqdeq.cpp)
  int32_t Rc;             // the code of the step that decided
  int32_t FrameRc;        // 8: the operation met damage and its changes were taken back
  int32_t EnqIdAssigned;  // 1: EnqId and ReqOrd were assigned
  int32_t OwnCollisions;  // collisions with the owner's own locks
  int32_t LastCollGra;    // the last colliding granule
  int32_t Reserved;
  ::EnqId EnqId;          // the request order the table assigned
  ::ReqOrd ReqOrd;
  ORV_UTF16 CollUser[ENQ_KEY_LN];  // the collision owner (blanks without collision)
  ORV_UTF16 CollUname[ENQ_UNAME_LN];
  ORV_UTF16 CollObj[ENQ_OBJ_LN];
  ORV_UTF16 CollTcode[ENQ_TCODE_LN];
  uint32_t Phase[12];     // the phase counters and times of the operation
};
static_assert(sizeof(EnqBoardAnswer) == 48 + 2 * (ENQ_KEY_LN + ENQ_UNAME_LN + ENQ_OBJ_LN + ENQ_TCODE_LN) + 48);

// The bytes of the request record before its granules.
constexpr size_t ENQ_BOARD_HEAD = offsetof(EnqGlobalRequest, Granule);

// One process's slot.
struct alignas(64) EnqBoardSlot {
  uint32_t State;      // ENQ_SLOT_*
  uint32_t Poster;     // process id of the poster
  uint32_t Combiner;   // process id of the combiner that took it
  uint32_t Op;         // ENQ_BOARD_ENQUE or ENQ_BOARD_DEQUE
  uint64_t Txn;        // the journal transaction it runs in; 0 until that began
  uint32_t WaitStart;  // the lock clock when it was posted (the poster's wait)
  uint32_t Granules;   // granules of the request
  uint8_t Pad[32];
  uint8_t Head[ENQ_BOARD_HEAD];                  // the request record up to its granules
  EnqGranule Granule[ENQ_BOARD_GRANULES];        // its granules
  EnqBoardAnswer Answer;                          // written by the combiner before DONE
};
static_assert(offsetof(EnqBoardSlot, Txn) == 16 && offsetof(EnqBoardSlot, Head) == 64);
static_assert(sizeof(EnqBoardSlot) % 64 == 0);

// The board: its head line and the slots.
struct EnqBoard {
  uint32_t Magic;      // ENQ_BOARD_MAGIC
  uint32_t Slots;      // ENQ_BOARD_SLOTS
  uint32_t Posted;     // bit per slot: posted (a hint; the slot's state decides)
  uint32_t Active;     // process id of a combiner inside its batch, 0 none
  uint64_t Combined;   // requests run for another process
  uint64_t Rerun;      // requests run again after their combiner died
  uint8_t Pad[32];
  EnqBoardSlot Slot[ENQ_BOARD_SLOTS];
};
static_assert(offsetof(EnqBoard, Slot) == 64);

// Poster: runs the request through the board when the table semaphore is held
// by another process. 1: a combiner ran it and *ans holds the answer; 0: run
// it yourself (not posted, taken back, or declined), nothing was changed for
// it. `op` is ENQ_BOARD_ENQUE (one cluster) or ENQ_BOARD_DEQUE.
int EnqBoardPost(uint32_t op, const EnqGlobalRequest* req, EnqBoardAnswer* ans);

// Holder of the semaphore, between its own transactions: settles what a dead
// combiner left (Active set) and runs the posted requests.
void EnqBoardCombine();
// Whether the board needs the holder (a request posted, or a dead combiner's
// batch); one read of the board's head.
bool EnqBoardWaiting();
// The transaction a dead combiner's slots ran in that the coming restore takes
// back: those slots are marked to run again (before the restore, so that a
// holder dying inside the restore leaves them marked).
void EnqBoardMarkRolledBack(uint64_t txn);

// Forgets the board (the installation is forgotten).
void EnqBoardForget();

// ---- seams (tests) --------------------------------------------------------------------

// Steps of a combiner's request, for a test that stops a combiner there.
enum class EnqBoardStep { Taken = 1, TxnOpen, OpRan, Answered, Committed, Posted };
// A hook called at each step (null: none).
ORV_API void EnqBoardSetHook(void (*hook)(EnqBoardStep));
// How long a poster waits on its slot (microseconds) before it takes back a
// request still posted, and before it waits for the semaphore on one taken.
ORV_API void EnqBoardSetWait(uint32_t postedUs, uint32_t takenUs);
// The board this process uses (null: none yet), for tests and benchmarks.
ORV_API const EnqBoard* EnqBoardView();
// 0 makes a process neither post nor combine (benchmarks compare); 1 again.
ORV_API void EnqBoardEnable(int on);

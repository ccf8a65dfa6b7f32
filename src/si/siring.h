// Private to the socket interface: the io_uring ring of an epoll select set.
//
// A set that waits through a ring (SiSelNFC asked by its owner) hands its
// epoll wait to the ring, and the short sends on the stream sockets of its
// members wait in the ring's submission queue for that wait: one
// io_uring_enter sends every answer written since the last wait and waits
// for the next event. The ring belongs to the thread that made it; sends and
// waits of other threads never touch it.
//
// What the deferral keeps: the bytes of a socket leave in the order they
// were written, and they have left before anything else happens to the
// socket (a send that is not deferred, shutdown, close, leaving the set)
// and before the ring's thread blocks anywhere else (a wait or peek with a
// time-out, a receive or send on a blocking socket). A deferred send that the
// kernel cannot take whole at once leaves its rest with the ring, which
// sends it whenever the socket takes more (a poll of its own in the ring)
// and never waits for it; meanwhile a send on a non-blocking socket is
// refused as one the socket cannot take (EAGAIN), so that its caller keeps
// the bytes and their order holds. A peer that takes nothing of a rest for
// the rest limit (its set's, RingRestLimitMs by default), or a send that
// fails, has its connection shut down both ways, which its next receive
// reports as the peer's close; the trace line of the limit names it.
//
// Its figure, on bench_ensa against epoll_wait and a send per answer
// (ENSA_RING_WAIT=0 on the same binary, runs alternating in one session,
// pinned to four processors): with 50 clients (BM_Throughput50Lock, medians
// of five runs each) 46.5k against 38.7k pairs/s and 9.6 against 12.5 us of
// server CPU a request, 23 % less; it saves the answer's send system call
// (2 system calls a request against 3). With one client
// (BM_EnsaLockRoundTrip) it costs about 9 %: 34.2 against 31.4 us of server
// CPU a request (1.09 times epoll_wait and a send) on the same busy host. A
// run on an unpinned host with a load of 25 saw no gain at 50 clients either
// (21.2k against 22.6k pairs/s): the gain comes where the server is short of
// processor time.
#pragma once

#include <sys/epoll.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>

#include "si/si.h"

namespace si {

class Ring;

// The largest send a ring defers (larger ones go at once, after what is queued).
constexpr uint32_t kRingSendMax = 16384;
// How long the rest of a deferred send may wait for the peer to take any of
// it (ms), in a ring whose set gave no limit of its own (RingSetRestLimit).
extern int32_t RingRestLimitMs;

// A ring for the epoll waits of one set, or null when the system offers
// none (no io_uring, or no epoll wait in it): the trace says why.
Ring* RingCreate();
// Sends what is queued, cancels a wait in the kernel, forgets its sockets.
void RingDestroy(Ring* r);
// Waits like epoll_wait on `ep` for at most `maxEvents` events (negative
// time-out: no limit); the sends queued go with the wait. The events, n of
// them, at *evs; 0 at the time-out; -1 with errno (EINTR: woken early).
int RingWaitEpoll(Ring* r, int ep, int maxEvents, int32_t timeoutMs, const struct epoll_event** evs);
// The rest limit of the ring (ms; 0: RingRestLimitMs).
void RingSetRestLimit(Ring* r, int32_t ms);
// The bytes of the socket's rest that its ring keeps, not yet taken by the
// socket (0 without one, or in another thread than the ring's).
uint32_t RingHeldBytes(int32_t sockNo);
// The ring's epoll wait in the kernel ends (before its epoll instance closes).
void RingCancelWait(Ring* r);
// The sends of a member socket go through the ring / no longer.
void RingJoin(Ring* r, int32_t sockNo);
void RingLeave(Ring* r, int32_t sockNo);

// Rings in this process (the calls below cost nothing while there are none).
extern std::atomic<int> RingCount;
inline bool RingsInUse() { return RingCount.load(std::memory_order_relaxed) != 0; }
// A send on a member's stream socket: 1 when the ring took it (*sent its
// whole length); 0 when it goes now, what was queued for the socket having
// gone first; -1 when the socket cannot take it now, as the rest of an
// earlier send still waits (only when !mayWait: a caller that may wait has
// that rest sent first, for at most the ring's rest limit, and never more
// than RingRestLimitMs).
int RingTakeSend(const SI_SOCK* s, const struct iovec* v, uint32_t count, bool mayWait, uint32_t* sent);
// What is queued for the socket goes now (before a shutdown, a send of
// another kind, a close: then the ring forgets the number too). A rest the
// socket cannot take at once is dropped, and the connection shut down, when
// it closes, is shut down (`ending`) or leaves the set; else the call waits
// for it, at most the ring's rest limit and RingRestLimitMs.
void RingFlushSocket(int32_t sockNo, bool closing, bool ending = false);
// Before a call that may block: the calling thread's rings send what they hold.
void RingSubmitAll();

}  // namespace si

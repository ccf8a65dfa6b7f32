// io_uring rings of the epoll select sets (see siring.h): set-up on the raw
// system calls through OsSys(), the submission and completion queues, the
// epoll wait handed to the ring, and the sends that wait in the ring for it.
//
// Divisions: the ring record and its set-up; the queues; deferred sends;
// the wait; the process-wide table of member sockets and its entry points.
#include "si/siring.h"

#include <errno.h>
#include <linux/io_uring.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "diag/trace.h"
#include "os/osseam.h"
#include "si/siint.h"

namespace si {
std::atomic<int> RingCount{0};
int32_t RingRestLimitMs = 10000;
}  // namespace si

namespace {

const ORV_UTF16 kWho[] = u"SiRing";
// The kernel's number of the epoll wait (since Linux 6.15); the headers of
// older systems do not name it, and the probe tells whether the kernel has it.
constexpr uint8_t kOpEpollWait = 59;
// Submission entries: one round's answers and the wait (more are submitted early).
constexpr unsigned kEntries = 256;
constexpr uint64_t kTagEpoll = ~0ull;       // the epoll wait's completion
constexpr uint64_t kTagCancel = ~0ull - 1;  // its cancellation's
// Sends are tagged with their slot + 1; a poll for room on a socket with
// kPollTag in the high word and the socket number in the low one.
constexpr uint64_t kPollTag = 0x40000000ull;

struct Send {
  int32_t sock = -1;            // -1: a free slot
  uint32_t len = 0;
  uint32_t seq = 0;             // its place in the submission queue
  io_uring_sqe* sqe = nullptr;  // its entry, while the kernel has not taken it
  int32_t nextFree = -1;
  std::vector<uint8_t> buf;     // the bytes (the caller's buffer is reused at once)
};

}  // namespace

// --- the ring record and its set-up -----------------------------------------------------

class si::Ring {
 public:
  pthread_t owner = pthread_self();
  bool Setup();
  void Close();
  bool Owned() const { return pthread_equal(owner, pthread_self()) != 0; }
  // How long a rest may wait for its peer to take any of it: the set's
  // setting, or RingRestLimitMs.
  int32_t restLimitMs = 0;
  int32_t RestLimit() const { return restLimitMs > 0 ? restLimitMs : si::RingRestLimitMs; }
  // The bytes of the socket's rest not yet taken (0: none).
  uint32_t HeldBytes(int32_t sock) const {
    auto it = held_.find(sock);
    return it == held_.end() ? 0 : static_cast<uint32_t>(it->second.bytes.size() - it->second.off);
  }

  bool Take(int32_t sock, const struct iovec* v, uint32_t count, uint32_t total);
  void Flush(int32_t sock);
  void FlushAll();
  void SubmitQueued();
  int WaitEpoll(int ep, int maxEvents, int32_t timeoutMs, const struct epoll_event** evs);
  void CancelWait();
  bool Pending(int32_t sock) const {
    return sock >= 0 && static_cast<size_t>(sock) < sendOf_.size() && sendOf_[static_cast<size_t>(sock)] >= 0;
  }
  // The rest of an earlier send still waits for room on the socket.
  bool Holds(int32_t sock) const { return !held_.empty() && held_.count(sock) != 0; }
  // No rest waits for the socket (any there was went now, or, with
  // mayWait, as the peer took it within the rest limit).
  bool Clear(int32_t sock, bool mayWait);
  // The socket's rest goes as far as it takes it now; what is left is
  // dropped and its connection shut down.
  void DropHeld(int32_t sock, const ORV_UTF16* why);
  void DropAllHeld();
  // The ring shut the socket's connection down (a deferred send failed or
  // was not taken): its later sends go to the kernel at once, which answers
  // that the connection is gone, so that its owner closes it rather than
  // queueing answers no one sends while the peer goes on sending.
  bool ShutDown(int32_t sock) const { return !shut_.empty() && shut_.count(sock) != 0; }
  // The socket number is closed or leaves the ring: a new socket may take it.
  void Forget(int32_t sock) { shut_.erase(sock); }

 private:
  io_uring_sqe* NextSqe();
  void Publish() { __atomic_store_n(sqTail_, ++tail_, __ATOMIC_RELEASE); }
  bool Submitted(const Send& s) const {
    return static_cast<int32_t>(__atomic_load_n(sqHead_, __ATOMIC_ACQUIRE) - s.seq) > 0;
  }
  unsigned Queued() const { return tail_ - __atomic_load_n(sqHead_, __ATOMIC_ACQUIRE); }
  int Enter(unsigned minComplete, int32_t timeoutMs);
  void Reap();
  void SendDone(int32_t slot, int32_t res);
  void Rest(int32_t sock, const uint8_t* p, uint32_t left);
  void Hold(int32_t sock, const uint8_t* p, uint32_t left);
  bool SendHeld(int32_t sock);
  void ArmPoll(int32_t sock);
  void LookAtHeld();

  int fd_ = -1;
  void* ringMap_ = MAP_FAILED;
  size_t ringLen_ = 0;
  void* cqMap_ = MAP_FAILED;  // when the kernel maps the completions apart
  size_t cqLen_ = 0;
  void* sqeMap_ = MAP_FAILED;
  size_t sqeLen_ = 0;
  unsigned *sqHead_ = nullptr, *sqTail_ = nullptr, *sqArray_ = nullptr;
  unsigned sqMask_ = 0, sqEntries_ = 0, tail_ = 0;
  unsigned *cqHead_ = nullptr, *cqTail_ = nullptr;
  unsigned cqMask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
  io_uring_sqe* sqes_ = nullptr;
  bool armed_ = false;  // the epoll wait is in the kernel
  bool done_ = false;   // ... and has completed with result_
  int result_ = 0;
  std::vector<struct epoll_event> evs_;  // written by the kernel while armed_
  std::vector<Send> sends_;
  int32_t freeSend_ = -1;
  std::vector<int32_t> sendOf_;  // socket number -> slot of its queued send
  uint32_t pending_ = 0;         // slots in use
  // The rest of a deferred send its socket did not take, by socket number.
  struct Held {
    std::vector<uint8_t> bytes;
    size_t off = 0;        // sent so far
    int64_t sinceMs = 0;   // when the socket last took any of it
    bool polling = false;  // a poll for room is in the ring
  };
  std::unordered_map<int32_t, Held> held_;
  std::unordered_set<int32_t> shut_;  // sockets whose connection the ring shut down
  void Shut(int32_t sock) {
    OsSys()->shutdown(sock, SHUT_RDWR);
    shut_.insert(sock);
  }
};

// Opens the ring of kEntries entries (completions run only in this thread's
// own waits; a kernel that refuses those flags gets a plain ring) and maps its
// queues. The kernel must support timed waits and the epoll-wait operation.
// The send slots, one per submission entry but the wait's, go on the free
// list. True when the ring is ready; false with a trace line saying why, the
// set then waits with epoll_wait (what was opened stays for Close).
bool si::Ring::Setup() {
  io_uring_params p{};
  // Completions are run only in this thread's own waits.
  p.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  fd_ = OsSys()->ioUringSetup(kEntries, &p);
  if (fd_ < 0 && errno == EINVAL) {  // an older kernel: a plain ring
    p = io_uring_params{};
    fd_ = OsSys()->ioUringSetup(kEntries, &p);
  }
  if (fd_ < 0) {
    DPTRC(TrcFileDefault, 1, u"%s: no io_uring (errno %d): the set waits with epoll_wait\n", kWho, errno);
    return false;
  }
  if (!(p.features & IORING_FEAT_EXT_ARG)) {
    DPTRC(TrcFileDefault, 1, u"%s: io_uring without timed waits: the set waits with epoll_wait\n", kWho);
    return false;
  }
  std::vector<uint8_t> probe(sizeof(io_uring_probe) + 256 * sizeof(io_uring_probe_op));
  auto* pr = reinterpret_cast<io_uring_probe*>(probe.data());
  if (OsSys()->ioUringRegister(fd_, IORING_REGISTER_PROBE, pr, 256) < 0 || pr->last_op < kOpEpollWait ||
      !(pr->ops[kOpEpollWait].flags & IO_URING_OP_SUPPORTED)) {
    DPTRC(TrcFileDefault, 1, u"%s: io_uring without epoll waits: the set waits with epoll_wait\n", kWho);
    return false;
  }
  size_t sqLen = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  size_t cqLen = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
  ringLen_ = single && cqLen > sqLen ? cqLen : sqLen;
  const int prot = PROT_READ | PROT_WRITE, share = MAP_SHARED | MAP_POPULATE;
  ringMap_ = OsSys()->mmap(nullptr, ringLen_, prot, share, fd_, IORING_OFF_SQ_RING);
  if (!single && ringMap_ != MAP_FAILED) {
    cqLen_ = cqLen;
    cqMap_ = OsSys()->mmap(nullptr, cqLen_, prot, share, fd_, IORING_OFF_CQ_RING);
  }
  sqeLen_ = p.sq_entries * sizeof(io_uring_sqe);
  if (ringMap_ != MAP_FAILED) sqeMap_ = OsSys()->mmap(nullptr, sqeLen_, prot, share, fd_, IORING_OFF_SQES);
  if (ringMap_ == MAP_FAILED || (!single && cqMap_ == MAP_FAILED) || sqeMap_ == MAP_FAILED) {
    DPTRC(TrcFileDefault, 1, u"%s: io_uring queues not mapped (errno %d)\n", kWho, errno);
    return false;
  }
  auto* sq = static_cast<uint8_t*>(ringMap_);
  auto* cq = static_cast<uint8_t*>(single ? ringMap_ : cqMap_);
  sqHead_ = reinterpret_cast<unsigned*>(sq + p.sq_off.head);
  sqTail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
  sqArray_ = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
  sqMask_ = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
  sqEntries_ = p.sq_entries;
  cqHead_ = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
  cqTail_ = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
  cqMask_ = *reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
  cqes_ = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
  sqes_ = static_cast<io_uring_sqe*>(sqeMap_);
  tail_ = *sqTail_;
  // One slot per submission entry but the wait's.
  sends_.resize(sqEntries_ - 1);
  for (size_t i = sends_.size(); i-- > 0;) {
    sends_[i].nextFree = freeSend_;
    freeSend_ = static_cast<int32_t>(i);
  }
  DPTRC(TrcFileDefault, 2, u"%s: ring of %u entries (fd %d)\n", kWho, sqEntries_, fd_);
  return true;
}

void si::Ring::Close() {
  if (sqeMap_ != MAP_FAILED) OsSys()->munmap(sqeMap_, sqeLen_);
  if (cqMap_ != MAP_FAILED) OsSys()->munmap(cqMap_, cqLen_);
  if (ringMap_ != MAP_FAILED) OsSys()->munmap(ringMap_, ringLen_);
  sqeMap_ = cqMap_ = ringMap_ = MAP_FAILED;
  if (fd_ >= 0) OsSys()->close(fd_);
  fd_ = -1;
}

// --- the queues ---------------------------------------------------------------------------

// A cleared submission entry at the tail (published by Publish), or null when
// the queue stays full even after submitting.
io_uring_sqe* si::Ring::NextSqe() {
  if (Queued() >= sqEntries_) SubmitQueued();
  if (Queued() >= sqEntries_) return nullptr;
  unsigned idx = tail_ & sqMask_;
  io_uring_sqe* q = &sqes_[idx];
  memset(q, 0, sizeof *q);
  sqArray_[idx] = idx;
  return q;
}

// Submits what is queued and waits for minComplete completions, at most
// timeoutMs (negative: no limit): 0 or -errno (-ETIME at the time-out when
// nothing was submitted).
int si::Ring::Enter(unsigned minComplete, int32_t timeoutMs) {
  unsigned flags = IORING_ENTER_GETEVENTS;
  struct __kernel_timespec ts = {};
  io_uring_getevents_arg arg = {};
  const void* argp = nullptr;
  size_t argLen = 0;
  if (minComplete > 0 && timeoutMs >= 0) {
    ts.tv_sec = timeoutMs / 1000;
    ts.tv_nsec = static_cast<long long>(timeoutMs % 1000) * 1000000LL;
    arg.ts = reinterpret_cast<uintptr_t>(&ts);
    flags |= IORING_ENTER_EXT_ARG;
    argp = &arg;
    argLen = sizeof arg;
  }
  int r = OsSys()->ioUringEnter(fd_, Queued(), minComplete, flags, argp, argLen);
  return r < 0 ? -errno : 0;
}

void si::Ring::SubmitQueued() {
  if (Queued() == 0) return;
  Enter(0, 0);
  Reap();
}

// Takes every completion there is.
void si::Ring::Reap() {
  unsigned head = *cqHead_;
  while (head != __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE)) {
    const io_uring_cqe& c = cqes_[head & cqMask_];
    uint64_t tag = c.user_data;
    int32_t res = c.res;
    __atomic_store_n(cqHead_, ++head, __ATOMIC_RELEASE);
    if (tag == kTagEpoll) {
      done_ = true;
      result_ = res;
    } else if ((tag >> 32) == kPollTag) {
      int32_t sock = static_cast<int32_t>(tag & 0xffffffffu);
      if (auto it = held_.find(sock); it != held_.end()) {
        it->second.polling = false;
        if (!SendHeld(sock)) ArmPoll(sock);
      }
    } else if (tag != kTagCancel && tag >= 1 && tag <= sends_.size()) {
      SendDone(static_cast<int32_t>(tag - 1), res);
    }
  }
}

// --- deferred sends -----------------------------------------------------------------------

bool si::Ring::Take(int32_t sock, const struct iovec* v, uint32_t count, uint32_t total) {
  auto append = [&](Send& s) {
    s.buf.reserve(s.buf.size() + total);  // the one step that may fail, and then changes nothing
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* b = static_cast<const uint8_t*>(v[i].iov_base);
      s.buf.insert(s.buf.end(), b, b + v[i].iov_len);
    }
  };
  if (Pending(sock)) {
    // The send still queued for the socket takes these bytes too, as long as
    // the kernel has not taken its entry; else it goes first and these after.
    Send& s = sends_[static_cast<size_t>(sendOf_[static_cast<size_t>(sock)])];
    bool grown = false;
    if (!Submitted(s) && s.len + total <= si::kRingSendMax) try {
        append(s);
        grown = true;
      } catch (const std::bad_alloc&) {
      }
    if (!grown) {
      Flush(sock);
      return false;
    }
    s.len += total;
    s.sqe->addr = reinterpret_cast<uintptr_t>(s.buf.data());
    s.sqe->len = s.len;
    return true;
  }
  if (total == 0 || total > si::kRingSendMax) return false;
  if (freeSend_ < 0) SubmitQueued();
  if (freeSend_ < 0) return false;
  // Taking the entry may reap completions, which free slots but take none.
  io_uring_sqe* q = NextSqe();
  if (q == nullptr) return false;
  int32_t slot = freeSend_;
  Send& s = sends_[static_cast<size_t>(slot)];
  try {
    if (sendOf_.size() <= static_cast<size_t>(sock)) sendOf_.resize(static_cast<size_t>(sock) + 1, -1);
    s.buf.clear();
    append(s);
  } catch (const std::bad_alloc&) {
    return false;  // the entry stays unpublished
  }
  freeSend_ = s.nextFree;
  s.sock = sock;
  s.len = total;
  s.seq = tail_;
  s.sqe = q;
  q->opcode = IORING_OP_SEND;
  q->fd = sock;
  q->addr = reinterpret_cast<uintptr_t>(s.buf.data());
  q->len = total;
  // Never waits in the kernel: what the socket cannot take now the next wait finishes.
  q->msg_flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  q->user_data = static_cast<uint64_t>(slot) + 1;
  sendOf_[static_cast<size_t>(sock)] = slot;
  ++pending_;
  Publish();
  return true;
}

// What is queued for the socket goes now, whole or with its connection shut.
void si::Ring::Flush(int32_t sock) {
  for (int round = 0; Pending(sock) && round < 1000; ++round) {
    const Send& s = sends_[static_cast<size_t>(sendOf_[static_cast<size_t>(sock)])];
    int rc = Submitted(s) ? Enter(1, 100) : Enter(0, 0);
    Reap();
    if (rc < 0 && rc != -EINTR && rc != -ETIME && rc != -EAGAIN && rc != -EBUSY) {
      DPTRC(TrcFileDefault, 1, u"%s: io_uring_enter failed (errno %d) with a send of sock %d queued\n", kWho, -rc,
            sock);
      break;
    }
  }
}

void si::Ring::FlushAll() {
  for (auto it = held_.begin(); it != held_.end();) {
    int32_t sock = (it++)->first;  // SendHeld may erase this entry, never another
    SendHeld(sock);
  }
  if (pending_ == 0 && Queued() == 0) return;
  SubmitQueued();
  for (size_t no = 0; no < sendOf_.size(); ++no)
    if (sendOf_[no] >= 0) Flush(static_cast<int32_t>(no));
}

void si::Ring::SendDone(int32_t slot, int32_t res) {
  Send& s = sends_[static_cast<size_t>(slot)];
  int32_t sock = s.sock;
  if (sock < 0) return;
  uint32_t sent = res > 0 ? static_cast<uint32_t>(res) : 0;
  if (res < 0 && res != -EAGAIN) {
    DPTRC(TrcFileDefault, 2, u"%s: deferred send of %u bytes on sock %d failed (errno %d); connection shut down\n",
          kWho, s.len, sock, -res);
    Shut(sock);
  } else if (sent < s.len) {
    Hold(sock, s.buf.data() + sent, s.len - sent);
  }
  s.sock = -1;
  s.len = 0;
  s.sqe = nullptr;
  if (s.buf.capacity() > si::kRingSendMax) std::vector<uint8_t>().swap(s.buf);
  s.nextFree = freeSend_;
  freeSend_ = slot;
  sendOf_[static_cast<size_t>(sock)] = -1;
  --pending_;
}

// The rest of a deferred send that the socket could not take at once: sent
// as the peer takes it, for at most the rest limit (and never more than the
// built-in one: the thread waits meanwhile).
void si::Ring::Rest(int32_t sock, const uint8_t* p, uint32_t left) {
  int64_t end = OsMonotonicMs() + std::min(RestLimit(), si::RingRestLimitMs);
  while (left > 0) {
    ssize_t n = OsSys()->send(sock, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int64_t wait = end - OsMonotonicMs();
      struct pollfd pf = {sock, POLLOUT, 0};
      if (wait > 0 && (OsSys()->poll(&pf, 1, static_cast<int>(wait)) >= 0 || errno == EINTR)) continue;
    }
    DPTRC(TrcFileDefault, 1, u"%s: sock %d did not take %u bytes of a deferred send (errno %d); connection shut down\n",
          kWho, sock, left, n < 0 ? errno : 0);
    Shut(sock);
    return;
  }
}

// The rest of a deferred send that the socket could not take at once: kept,
// and sent whenever the socket takes more; the thread never waits for it.
void si::Ring::Hold(int32_t sock, const uint8_t* p, uint32_t left) {
  try {
    Held& h = held_[sock];
    h.bytes.assign(p, p + left);
    h.off = 0;
    h.sinceMs = OsMonotonicMs();
    h.polling = false;
  } catch (const std::bad_alloc&) {
    held_.erase(sock);
    Rest(sock, p, left);
    return;
  }
  if (!SendHeld(sock)) ArmPoll(sock);
}

// Sends what the socket takes of its rest now: true when none is left (all
// sent, or the send failed and the connection is shut down).
bool si::Ring::SendHeld(int32_t sock) {
  auto it = held_.find(sock);
  if (it == held_.end()) return true;
  Held& h = it->second;
  while (h.off < h.bytes.size()) {
    ssize_t n = OsSys()->send(sock, h.bytes.data() + h.off, h.bytes.size() - h.off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      h.off += static_cast<size_t>(n);
      h.sinceMs = OsMonotonicMs();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    DPTRC(TrcFileDefault, 2, u"%s: rest of a deferred send on sock %d failed (errno %d); connection shut down\n", kWho,
          sock, n < 0 ? errno : 0);
    Shut(sock);
    break;
  }
  held_.erase(it);
  return true;
}

// A poll for room on the socket goes with the next submission (none while
// the queue is full: the next wait asks again).
void si::Ring::ArmPoll(int32_t sock) {
  auto it = held_.find(sock);
  if (it == held_.end() || it->second.polling || Queued() >= sqEntries_) return;
  unsigned idx = tail_ & sqMask_;
  io_uring_sqe* q = &sqes_[idx];
  memset(q, 0, sizeof *q);
  sqArray_[idx] = idx;
  q->opcode = IORING_OP_POLL_ADD;
  q->fd = sock;
  q->poll32_events = POLLOUT;
  q->user_data = (kPollTag << 32) | static_cast<uint32_t>(sock);
  Publish();
  it->second.polling = true;
}

// Before a wait: a rest of which the socket took nothing for the rest limit
// is dropped with its connection (the line names the limit: the peer took
// nothing, it did not close); the others get their poll.
void si::Ring::LookAtHeld() {
  if (held_.empty()) return;
  int64_t now = OsMonotonicMs();
  for (auto it = held_.begin(); it != held_.end();) {
    int32_t sock = it->first;
    if (now - it->second.sinceMs < RestLimit()) {
      ++it;
      ArmPoll(sock);
      continue;
    }
    DPTRC(TrcFileDefault, 1, u"%s: sock %d took nothing for %d ms, the limit of its set, of %u bytes of a deferred send; "
          u"connection shut down\n", kWho, sock, static_cast<int>(now - it->second.sinceMs),
          static_cast<uint32_t>(it->second.bytes.size() - it->second.off));
    Shut(sock);
    it = held_.erase(it);
  }
}

bool si::Ring::Clear(int32_t sock, bool mayWait) {
  if (!Holds(sock) || SendHeld(sock)) return true;
  if (!mayWait) return false;
  Held h = std::move(held_[sock]);
  held_.erase(sock);
  Rest(sock, h.bytes.data() + h.off, static_cast<uint32_t>(h.bytes.size() - h.off));
  return true;
}

void si::Ring::DropHeld(int32_t sock, const ORV_UTF16* why) {
  if (!Holds(sock) || SendHeld(sock)) return;
  auto it = held_.find(sock);
  DPTRC(TrcFileDefault, 1, u"%s: sock %d %s with %u bytes of a deferred send not taken; connection shut down\n", kWho,
        sock, why, static_cast<uint32_t>(it->second.bytes.size() - it->second.off));
  Shut(sock);
  held_.erase(it);
}

void si::Ring::DropAllHeld() {
  while (!held_.empty()) DropHeld(held_.begin()->first, u"left behind by its set");
}

// --- the wait ---------------------------------------------------------------------------

int si::Ring::WaitEpoll(int ep, int maxEvents, int32_t timeoutMs, const struct epoll_event** evs) {
  LookAtHeld();
  if (!armed_) {
    // The array is resized only while no wait of the kernel writes to it.
    size_t want = maxEvents > 0 ? static_cast<size_t>(maxEvents) : 1;
    try {
      if (evs_.size() < want) evs_.resize(want);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return -1;
    }
    io_uring_sqe* q = NextSqe();
    if (q == nullptr) {
      errno = EBUSY;
      return -1;
    }
    q->opcode = kOpEpollWait;
    q->fd = ep;
    q->addr = reinterpret_cast<uintptr_t>(evs_.data());
    q->len = static_cast<uint32_t>(evs_.size());
    q->user_data = kTagEpoll;
    Publish();
    armed_ = true;
    done_ = false;
  }
  *evs = evs_.data();
  Reap();
  int rc = 0;
  if (!done_ && timeoutMs == 0) {
    rc = Enter(0, 0);
    Reap();
  } else if (!done_) {
    // The sends submitted with the wait complete at once and count among
    // the completions waited for: wait for theirs and the wait's. (Should a
    // send take longer, the wait looks again each second.)
    int32_t ms = pending_ > 0 && (timeoutMs < 0 || timeoutMs > 1000) ? 1000 : timeoutMs;
    rc = Enter(pending_ + 1, ms);
    Reap();
  }
  if (done_) {
    armed_ = done_ = false;
    if (result_ < 0) {
      errno = -result_;
      return -1;
    }
    return result_;
  }
  // Not yet: the wait stays in the kernel for the next call.
  if (rc == -ETIME || (rc == 0 && timeoutMs == 0)) return 0;
  if (rc == 0 || rc == -EINTR) {
    // Woken by another completion, a signal, or a time-out hidden behind the
    // submission's count: the caller waits on for the rest of its time.
    errno = EINTR;
    return -1;
  }
  errno = -rc;
  return -1;
}

void si::Ring::CancelWait() {
  if (!armed_ || done_) {
    armed_ = done_ = false;
    return;
  }
  if (io_uring_sqe* q = NextSqe(); q != nullptr) {
    q->opcode = IORING_OP_ASYNC_CANCEL;
    q->fd = -1;
    q->addr = kTagEpoll;
    q->user_data = kTagCancel;
    Publish();
  }
  for (int round = 0; round < 100 && !done_; ++round) {
    Enter(1, 10);
    Reap();
  }
  armed_ = done_ = false;
}

// --- the process-wide table and the entry points ------------------------------------------

namespace {
std::mutex gLock;                    // guards changes of the two tables
si::FdTable<si::Ring*> gRingOf;      // socket number -> the ring of its set (read without the lock)
// Every ring of the process; never destroyed: a thread may still be in a
// call while exit() on another runs the static destructors.
std::vector<si::Ring*>& gRings = *new std::vector<si::Ring*>;

si::Ring* ringOf(int32_t sockNo) { return gRingOf.Get(sockNo); }
}  // namespace

si::Ring* si::RingCreate() {
  Ring* r = new (std::nothrow) Ring;
  if (r == nullptr) return nullptr;
  if (!r->Setup()) {
    r->Close();
    delete r;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(gLock);
  try {
    gRings.push_back(r);
  } catch (const std::bad_alloc&) {
    r->Close();
    delete r;
    return nullptr;
  }
  RingCount.fetch_add(1, std::memory_order_relaxed);
  return r;
}

void si::RingDestroy(Ring* r) {
  if (r == nullptr) return;
  if (r->Owned()) {
    r->FlushAll();
    r->DropAllHeld();
    r->CancelWait();
  }
  {
    std::lock_guard<std::mutex> lock(gLock);
    gRingOf.ClearAll(r);
    for (size_t i = 0; i < gRings.size(); ++i)
      if (gRings[i] == r) {
        gRings.erase(gRings.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
  }
  RingCount.fetch_sub(1, std::memory_order_relaxed);
  r->Close();
  delete r;
}

int si::RingWaitEpoll(Ring* r, int ep, int maxEvents, int32_t timeoutMs, const struct epoll_event** evs) {
  if (!r->Owned()) {
    errno = EPERM;  // another thread's ring: the caller waits with epoll_wait
    return -1;
  }
  return r->WaitEpoll(ep, maxEvents, timeoutMs, evs);
}

void si::RingSetRestLimit(Ring* r, int32_t ms) {
  if (r != nullptr) r->restLimitMs = ms > 0 ? ms : 0;
}

uint32_t si::RingHeldBytes(int32_t sockNo) {
  Ring* r = ringOf(sockNo);
  return r != nullptr && r->Owned() ? r->HeldBytes(sockNo) : 0;
}

uint32_t SiRingHeld(const SI_SOCK* sock) {
  return sock != nullptr && si::RingsInUse() ? si::RingHeldBytes(sock->socketNo) : 0;
}

void si::RingCancelWait(Ring* r) {
  if (r != nullptr && r->Owned()) r->CancelWait();
}

void si::RingJoin(Ring* r, int32_t sockNo) {
  if (sockNo < 0) return;
  std::lock_guard<std::mutex> lock(gLock);
  gRingOf.Set(sockNo, r);  // refused: not joined, its sends go at once
}

void si::RingLeave(Ring* r, int32_t sockNo) {
  if (ringOf(sockNo) != r) return;
  if (r->Owned()) {
    r->Flush(sockNo);
    r->DropHeld(sockNo, u"left its set");
    r->Forget(sockNo);
  }
  std::lock_guard<std::mutex> lock(gLock);
  gRingOf.Set(sockNo, nullptr);
}

int si::RingTakeSend(const SI_SOCK* s, const struct iovec* v, uint32_t count, bool mayWait, uint32_t* sent) {
  Ring* r = ringOf(s->socketNo);
  if (r == nullptr || !r->Owned() || r->ShutDown(s->socketNo)) return 0;
  // A rest of an earlier send goes before these bytes: while it waits for
  // room, the socket takes nothing new.
  if (!r->Clear(s->socketNo, mayWait)) return -1;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += v[i].iov_len;
  if (s->type != SI_SOCK_STREAM || total > kRingSendMax) {
    r->Flush(s->socketNo);  // what was queued goes before this
    return r->Clear(s->socketNo, mayWait) ? 0 : -1;
  }
  if (!r->Take(s->socketNo, v, count, static_cast<uint32_t>(total)))
    return r->Clear(s->socketNo, mayWait) ? 0 : -1;  // a queued send went first and may have left a rest
  *sent = static_cast<uint32_t>(total);
  return 1;
}

void si::RingFlushSocket(int32_t sockNo, bool closing, bool ending) {
  Ring* r = ringOf(sockNo);
  if (r == nullptr) return;
  if (r->Owned()) {
    r->Flush(sockNo);
    if (closing || ending) r->DropHeld(sockNo, closing ? u"closed" : u"shut down");
    else r->Clear(sockNo, true);
    if (closing) r->Forget(sockNo);
  }
  if (!closing) return;
  std::lock_guard<std::mutex> lock(gLock);
  gRingOf.Set(sockNo, nullptr);
}

void si::RingSubmitAll() {
  std::vector<Ring*> mine;
  {
    std::lock_guard<std::mutex> lock(gLock);
    for (Ring* r : gRings)
      if (r->Owned()) mine.push_back(r);
  }
  for (Ring* r : mine) r->FlushAll();
}

// Select sets of the socket interface: the facade SiSel and its four
// implementations. They share one core: entries by position, a table from
// socket number to position, and a poll array of the members that have
// events, changed in place by Set, Clear and Remove. The implementations
// differ in how positions are given out, in the order Next hands the ready
// sockets back and in their dumps; SiSelP waits through SiPoll, which this
// platform does not offer, so its waits fail. SiSelNFC waits with epoll, or
// hands its epoll wait to an io_uring ring of its own (siring.h), with which
// the short sends on its members go out.
//
// Divisions: names and limits; the core (membership, events, positions,
// the wait); the four implementations; the facade and the creators.
#include "si/sisel.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "diag/trace.h"
#include "si/siint.h"
#include "si/siring.h"
#include "os/ntport.h"
#include "os/osseam.h"
#include "text/u16.h"

uint32_t SiSelLimitS = 32768;
uint32_t SiSelLimitN = 32768;
uint32_t SiSelLimitNFC = 32768;

namespace {

enum Kind { K_P, K_S, K_N, K_NFC };
const ORV_UTF16* const kClass[] = {u"SiSelP", u"SiSelS", u"SiSelN", u"SiSelNFC"};
const uint32_t kNoIter = 32768;  // SiSelP: no iteration running

// The operation's own name for its trace lines ("SiSelNRemove").
const ORV_UTF16* Who(Kind k, const ORV_UTF16* op) {
  thread_local ORV_UTF16 buf[48];
  size_t n = 0;
  for (const ORV_UTF16* s = kClass[k]; *s && n < 20; ++s) buf[n++] = *s;
  for (const ORV_UTF16* s = op; *s && n < 46; ++s) buf[n++] = *s;
  buf[n] = 0;
  return buf;
}


struct Entry {
  int32_t sock = -1;        // socket number; -1 for a free position
  SI_SOCK* rec = nullptr;   // the caller's record
  void* user = nullptr;
  uint8_t events = 0;       // requested: SISEL_READ, SISEL_WRITE, SISEL_PRIO
  uint8_t stat = 0;         // from the last wait: 1, 2, 8, SISEL_CLOSED
  int32_t prev = -1;        // member list (S, N) or ready list (NFC)
  int32_t next = -1;
  int32_t freeNext = -1;    // free list of vacated positions
  int32_t pfd = -1;         // index in the poll array, -1 when it has no events;
                            // SiSelNFC: 1 registered with epoll, -2 found closed
  uint8_t kev = 0;          // SiSelNFC: the events registered (pfd 1), which may
                            // be more than `events` until the kernel reports one
  uint64_t addSeq = 0;      // SiSelNFC: SI's close count when the socket joined
};

short PollEvents(uint8_t ev) {
  return static_cast<short>(((ev & SISEL_READ) ? POLLIN : 0) | ((ev & SISEL_WRITE) ? POLLOUT : 0) |
                            ((ev & SISEL_PRIO) ? POLLPRI : 0));
}

ORV_UTF16 Mark(uint8_t v, uint8_t bit, ORV_UTF16 c) { return (v & bit) ? c : u'-'; }

class SiSelCore : public SiSelSpec {
 public:
  explicit SiSelCore(Kind k) : kind_(k) {
    capacity_ = k == K_P ? SISEL_LIMIT_P : k == K_S ? SiSelLimitS : k == K_N ? SiSelLimitN
                                                                             : SiSelLimitNFC;
  }

  SI_RC Init(uint32_t max) override;
  SI_RC Set(SI_SOCK* s, uint8_t events, void* user, bool replace) override;
  SI_RC Clear(SI_SOCK* s, uint8_t events) override;
  SI_RC ClearSet() override;
  SI_RC Remove(SI_SOCK* s, bool end) override;
  SI_RC RemoveAll() override;
  SI_RC Select(int32_t timeoutMs, uint32_t* count) override;
  SI_RC StartLoop() override;
  SI_RC Next(uint8_t* r, uint8_t* p, uint8_t* w, SI_SOCK** s, void** user) override;
  SI_RC GetMode(SI_SOCK* s, uint8_t* events) override;
  SI_RC GetStat(SI_SOCK* s, uint8_t* status) override;
  ~SiSelCore() override {
    si::RingDestroy(ring_);  // its wait in the kernel ends before the epoll instance closes
    if (ep_ >= 0) OsSys()->close(ep_);
  }
  bool RingWait(bool on) override;
  uint32_t GetCount() override { return capacity_; }
  bool IsMember(SI_SOCK* s) override { return Find(s) >= 0; }
  SI_RC GetData(SI_SOCK* s, void** user) override;
  SI_RC SetData(SI_SOCK* s, void* user) override;
  void Dump(FILE* f) override;
  int32_t GetSocket(uint32_t pos) override;
  SI_RC GetSocketPos(SI_SOCK* s, uint32_t* pos) override;
  int GetStatEx(SI_SOCK* s, uint8_t* status, SI_SOCK** rec, void** user) override;

 private:
  uint32_t Limit() const {
    return kind_ == K_P ? SISEL_LIMIT_P : kind_ == K_S ? SiSelLimitS : kind_ == K_N ? SiSelLimitN
                                                                                    : SiSelLimitNFC;
  }
  int32_t Find(const SI_SOCK* s) const {
    if (!s || s->socketNo < 0 || static_cast<size_t>(s->socketNo) >= posOf_.size()) return -1;
    return posOf_[static_cast<size_t>(s->socketNo)];
  }
  SI_RC NotMember(const ORV_UTF16* op, const SI_SOCK* s) const {
    DPTRC(TrcFileDefault, 2, u"%s: sock %d not member of set\n", Who(kind_, op),
          s ? s->socketNo : -1);
    return SI_EINVAL;
  }
  SI_RC Add(SI_SOCK* s, void* user, int32_t* pos);
  bool TakePosition(int32_t no, int32_t* pos);
  void ApplyEvents(int32_t pos, uint8_t events);
  void Vacate(int32_t pos, int32_t no);
  void Compact();
  void ResetStatus();
  SI_RC Wait(int32_t timeoutMs, uint32_t* count);
  void BuildReadyList();
  uint8_t Status(const Entry& e) const;
  void Clean();
  void DumpRows(FILE* f);
  // SiSelNFC waits with epoll: registrations follow Set, Clear and Remove.
  void EpollApply(int32_t pos, uint8_t events, bool lazy = false);
  void EpollRegister(int32_t pos, uint8_t events);
  void EpollForget(int32_t pos);
  void CheckClosed();
  SI_RC EpollWait(int32_t timeoutMs, uint32_t* count);
  int KernelWait(int32_t timeoutMs, const struct epoll_event** evs);
  void RingOff();

  Kind kind_;
  uint32_t capacity_;        // the largest number of sockets (S: given to Init)
  uint32_t sockets_ = 0;
  uint32_t used_ = 0;        // highest position in use + 1 (P, N, NFC)
  int32_t highFd_ = 0;       // highest socket number + 1
  int32_t freeHead_ = -1;
  int32_t listHead_ = -1;    // member list (S, N), newest first
  int32_t readyHead_ = -1;   // ready list (NFC)
  int32_t iter_ = -1;        // iteration entry (P: position, kNoIter when none)
  bool invalid_ = false;     // the last wait met a closed member
  std::vector<Entry> ent_;
  std::vector<int32_t> posOf_;   // socket number -> position
  std::vector<struct pollfd> pfds_;
  std::vector<int32_t> pfdPos_;  // poll array index -> position
  std::vector<int32_t> hits_;    // positions with a status from the last wait
  int ep_ = -1;                  // SiSelNFC: the epoll instance, made on first use
  uint32_t registered_ = 0;      // members registered with it
  uint64_t closeSeq_ = 0;        // SI's close count at the last look
  std::vector<int32_t> closed_;  // members found closed
  std::vector<struct epoll_event> evs_;
  si::Ring* ring_ = nullptr;     // SiSelNFC waiting through io_uring (RingWait)
};

// --- membership and events ---------------------------------------------------------

SI_RC SiSelCore::Init(uint32_t max) {
  const ORV_UTF16* who = Who(kind_, u"Init");
  if (max > Limit()) {
    DPTRC(TrcFileDefault, 1, u"%s: parameter too big (%u>%u)\n", who, max, Limit());
    return SI_EINVAL;
  }
  Clean();
  capacity_ = kind_ == K_S ? max : std::max(max, 2u);
  iter_ = kind_ == K_P ? static_cast<int32_t>(kNoIter) : -1;
  if (owner && owner->CreateMsg(kind_ == K_S ? Limit() : capacity_) != 0) return SI_EMEMORY;
  return SI_OK;
}

void SiSelCore::Clean() {
  sockets_ = used_ = 0;
  highFd_ = 0;
  freeHead_ = listHead_ = readyHead_ = -1;
  iter_ = kind_ == K_P ? static_cast<int32_t>(kNoIter) : -1;
  invalid_ = false;
  ent_.clear();
  posOf_.clear();
  pfds_.clear();
  pfdPos_.clear();
  hits_.clear();
  if (ring_) {
    for (const Entry& e : ent_)
      if (e.sock >= 0) si::RingLeave(ring_, e.sock);
    si::RingCancelWait(ring_);
  }
  closed_.clear();
  if (ep_ >= 0) OsSys()->close(ep_);
  ep_ = -1;
  registered_ = 0;
  if (kind_ == K_NFC) closeSeq_ = si::CloseSeq();
}

bool SiSelCore::TakePosition(int32_t no, int32_t* pos) {
  auto who = [this] { return Who(kind_, u"Set"); };  // built only for a trace line
  if (kind_ == K_S) {
    *pos = no;
    return true;
  }
  if (freeHead_ >= 0) {
    *pos = freeHead_;
    freeHead_ = ent_[static_cast<size_t>(freeHead_)].freeNext;
    return true;
  }
  if (sockets_ != used_) {
    DPTRC(TrcFileDefault, 1, u"%s: internal status error (%u<>%u)\n", who(), sockets_, used_);
    return false;
  }
  *pos = static_cast<int32_t>(used_++);
  return true;
}

SI_RC SiSelCore::Add(SI_SOCK* s, void* user, int32_t* pos) {
  auto who = [this] { return Who(kind_, u"Set"); };  // built only for a trace line
  int32_t no = s->socketNo;
  if (kind_ == K_S && (no < 0 || static_cast<uint32_t>(no) >= Limit())) {
    DPTRC(TrcFileDefault, 1, u"%s: sock %d out of range (0<=x<%u)\n", who(), no, Limit());
    return SI_EINVAL;
  }
  if (no < 0) {
    DPTRC(TrcFileDefault, 1, u"%s: sock %d negative\n", who(), no);
    return SI_EINVAL;
  }
  if (sockets_ >= capacity_) {
    DPTRC(TrcFileDefault, 1, u"%s: maximum of sockets reached (%u)\n", who(), capacity_);
    return SI_EINVAL;
  }
  // The tables grow with the members; the capacity stays their limit.
  try {
    if (posOf_.size() <= static_cast<size_t>(no)) posOf_.resize(static_cast<size_t>(no) + 1, -1);
    size_t need = kind_ == K_S ? static_cast<size_t>(no) + 1 : used_ + 1u;
    if (ent_.size() < need) ent_.resize(need);
    pfds_.reserve(sockets_ + 1u);
    pfdPos_.reserve(sockets_ + 1u);
  } catch (const std::bad_alloc&) {
    DPTRC(TrcFileDefault, 1, u"%s: failed to allocate FD_EL[%u]\n", who(), sockets_ + 1);
    return SI_EMEMORY;
  }
  if (!TakePosition(no, pos)) return SI_EINTERN;
  Entry& e = ent_[static_cast<size_t>(*pos)];
  e = Entry{};
  e.sock = no;
  e.rec = s;
  e.user = user;
  if (kind_ == K_NFC) e.addSeq = si::CloseSeq();
  posOf_[static_cast<size_t>(no)] = *pos;
  if (ring_) si::RingJoin(ring_, no);
  if (kind_ == K_S || kind_ == K_N) {
    e.next = listHead_;
    if (listHead_ >= 0) ent_[static_cast<size_t>(listHead_)].prev = *pos;
    listHead_ = *pos;
  }
  if (no + 1 > highFd_) highFd_ = no + 1;
  ++sockets_;
  if (kind_ == K_S)
    DPTRC(TrcFileDefault, 3, u"%s: sock %d added to set\n", who(), no);
  else
    DPTRC(TrcFileDefault, 3, u"%s: sock %d added to set pos %u\n", who(), no,
          static_cast<uint32_t>(*pos));
  if (owner) owner->AddMsg(static_cast<uint32_t>(*pos));
  return SI_OK;
}

// Gives the position exactly these events; the poll array follows.
void SiSelCore::ApplyEvents(int32_t pos, uint8_t events) {
  if (kind_ == K_NFC) return EpollApply(pos, events & (SISEL_READ | SISEL_WRITE), true);
  Entry& e = ent_[static_cast<size_t>(pos)];
  e.events = events;
  if (events == 0) {
    if (e.pfd < 0) return;
    size_t i = static_cast<size_t>(e.pfd), last = pfds_.size() - 1;
    if (i != last) {
      pfds_[i] = pfds_[last];
      pfdPos_[i] = pfdPos_[last];
      ent_[static_cast<size_t>(pfdPos_[i])].pfd = static_cast<int32_t>(i);
    }
    pfds_.pop_back();
    pfdPos_.pop_back();
    e.pfd = -1;
    return;
  }
  if (e.pfd < 0) {
    e.pfd = static_cast<int32_t>(pfds_.size());
    pfds_.push_back({e.sock, 0, 0});
    pfdPos_.push_back(pos);
  }
  pfds_[static_cast<size_t>(e.pfd)].events = PollEvents(events);
}

SI_RC SiSelCore::Set(SI_SOCK* s, uint8_t events, void* user, bool replace) {
  auto who = [this] { return Who(kind_, u"Set"); };  // built only for a trace line
  int32_t pos = Find(s);
  if (pos < 0) {
    SI_RC rc = Add(s, user, &pos);
    if (rc != SI_OK) return rc;
  }
  Entry& e = ent_[static_cast<size_t>(pos)];
  ApplyEvents(pos, replace ? events : static_cast<uint8_t>(e.events | events));
  if (kind_ == K_NFC)
    DPTRC(TrcFileDefault, 3, u"%s: set events of sock %d to: %c%c\n", who(), e.sock,
          Mark(e.events, 1, u'r'), Mark(e.events, 2, u'w'));
  else
    DPTRC(TrcFileDefault, 3, u"%s: set events of sock %d to: %c%c%c\n", who(), e.sock,
          Mark(e.events, 1, u'r'), Mark(e.events, 8, u'p'), Mark(e.events, 2, u'w'));
  return SI_OK;
}

SI_RC SiSelCore::Clear(SI_SOCK* s, uint8_t events) {
  int32_t pos = Find(s);
  if (pos < 0) return NotMember(u"Clear", s);
  Entry& e = ent_[static_cast<size_t>(pos)];
  ApplyEvents(pos, static_cast<uint8_t>(e.events & ~events));
  DPTRC(TrcFileDefault, 3, u"%s: set events of sock %d to: %c%c%c\n", Who(kind_, u"Clear"), e.sock,
        Mark(e.events, 1, u'r'), Mark(e.events, 8, u'p'), Mark(e.events, 2, u'w'));
  return SI_OK;
}

SI_RC SiSelCore::ClearSet() {
  if (kind_ == K_NFC)
    for (size_t pos = 0; pos < ent_.size(); ++pos)
      if (ent_[pos].sock >= 0) EpollApply(static_cast<int32_t>(pos), 0);
  for (int32_t pos : pfdPos_) {
    ent_[static_cast<size_t>(pos)].events = 0;
    ent_[static_cast<size_t>(pos)].pfd = -1;
  }
  pfds_.clear();
  pfdPos_.clear();
  DPTRC(TrcFileDefault, 3, u"%s: cleared set\n", Who(kind_, u"ClearSet"));
  return SI_OK;
}

void SiSelCore::Vacate(int32_t pos, int32_t no) {
  Entry& e = ent_[static_cast<size_t>(pos)];
  e = Entry{};
  if (kind_ == K_S) return;
  if (static_cast<uint32_t>(pos) + 1 == used_) {
    --used_;
    if (kind_ == K_P)
      DPTRC(TrcFileDefault, 3, u"%s: removed last sock %d (pos=%u)\n", Who(kind_, u"Remove"), no,
            pos);
    return;
  }
  e.freeNext = freeHead_;
  freeHead_ = pos;
  if (kind_ == K_P)
    DPTRC(TrcFileDefault, 3, u"%s: removed sock %d (pos=%u)\n", Who(kind_, u"Remove"), no, pos);
}

SI_RC SiSelCore::Remove(SI_SOCK* s, bool end) {
  auto who = [this] { return Who(kind_, u"Remove"); };  // built only for a trace line
  int32_t pos = Find(s);
  if (pos < 0) return NotMember(u"Remove", s);
  Entry& e = ent_[static_cast<size_t>(pos)];
  int32_t no = e.sock;
  --sockets_;
  if (owner) owner->RemoveMsg(static_cast<uint32_t>(pos));
  if (kind_ == K_NFC) {
    // Out of the ready list; the iteration moves past it.
    if (iter_ == pos) iter_ = e.next;
    if (e.prev >= 0) ent_[static_cast<size_t>(e.prev)].next = e.next;
    else if (readyHead_ == pos) readyHead_ = e.next;
    if (e.next >= 0) ent_[static_cast<size_t>(e.next)].prev = e.prev;
  } else if (end) {
    iter_ = kind_ == K_P ? static_cast<int32_t>(kNoIter) : -1;
  } else if ((kind_ == K_S || kind_ == K_N) && iter_ == pos) {
    iter_ = e.next;
  }
  if (kind_ == K_S || kind_ == K_N) {
    if (e.prev >= 0) ent_[static_cast<size_t>(e.prev)].next = e.next;
    else listHead_ = e.next;
    if (e.next >= 0) ent_[static_cast<size_t>(e.next)].prev = e.prev;
  }
  if (kind_ == K_NFC)
    EpollApply(pos, 0);  // at once: the position may go to another socket
  else
    ApplyEvents(pos, 0);
  posOf_[static_cast<size_t>(no)] = -1;
  if (ring_) si::RingLeave(ring_, no);  // what it holds for the socket goes first
  Vacate(pos, no);
  if (kind_ == K_P && end && used_ > 2 * sockets_) Compact();
  DPTRC(TrcFileDefault, 3, u"%s: removed sock %d\n", who(), no);
  return SI_OK;
}

// SiSelP keeps its positions dense: the highest used entries move into the
// vacated ones, and the owner is told of each move.
void SiSelCore::Compact() {
  auto who = [this] { return Who(kind_, u"Remove"); };  // built only for a trace line
  DPTRC(TrcFileDefault, 2, u"%s: optimizing select set (%u<<%u)\n", who(), sockets_, used_);
  iter_ = static_cast<int32_t>(kNoIter);
  uint32_t lo = 0, hi = used_ ? used_ - 1 : 0;
  for (;;) {
    while (lo < hi && ent_[lo].sock >= 0) ++lo;
    while (hi > lo && ent_[hi].sock < 0) --hi;
    if (lo >= hi) break;
    DPTRC(TrcFileDefault, 3, u"%s: moving entry %u to %u\n", who(), hi, lo);
    if (owner) owner->MoveMsg(hi, lo);
    ent_[lo] = ent_[hi];
    ent_[lo].freeNext = -1;
    if (ent_[lo].pfd >= 0) pfdPos_[static_cast<size_t>(ent_[lo].pfd)] = static_cast<int32_t>(lo);
    posOf_[static_cast<size_t>(ent_[lo].sock)] = static_cast<int32_t>(lo);
    ent_[hi] = Entry{};
  }
  if (lo != sockets_ && lo + 1 != sockets_)
    DPTRC(TrcFileDefault, 1, u"%s: internal status error (%u-%u-%u)\n", who(), lo, hi, sockets_);
  freeHead_ = -1;
  for (Entry& e : ent_) e.freeNext = -1;
  used_ = sockets_;
}

SI_RC SiSelCore::RemoveAll() {
  if (owner) owner->ResetMsg();
  Clean();
  DPTRC(TrcFileDefault, 3, u"%s: removed all sockets\n", Who(kind_, u"RemoveAll"));
  return SI_OK;
}

// --- the wait -------------------------------------------------------------------------

void SiSelCore::ResetStatus() {
  for (int32_t pos : hits_)
    if (static_cast<size_t>(pos) < ent_.size()) {
      ent_[static_cast<size_t>(pos)].stat = 0;
      if (kind_ == K_NFC) ent_[static_cast<size_t>(pos)].prev = ent_[static_cast<size_t>(pos)].next = -1;
    }
  hits_.clear();
  readyHead_ = -1;
  invalid_ = false;
}

SI_RC SiSelCore::Wait(int32_t timeoutMs, uint32_t* count) {
  const ORV_UTF16* who = Who(kind_, u"Select");
  DPTRC(TrcFileDefault, 3, u"%s: start select (timeout=%d)\n", who, timeoutMs);
  *count = 0;
  if (pfds_.empty()) {
    NTSleepAlertable(timeoutMs < 0 ? NT_INFINITE : static_cast<uint32_t>(timeoutMs));
    return SI_OK;
  }
  int rc = si::PollRetry(pfds_.data(), pfds_.size(), timeoutMs);
  if (rc < 0) {
    int err = errno;
    if (err == EINVAL) {
      DPTRC(TrcFileDefault, 2, u"%s: SiSelect returned SI_EINVAL; sleep for %d ms\n", who,
            timeoutMs);
      if (timeoutMs >= 0) NTSleepAlertable(static_cast<uint32_t>(timeoutMs));
      return SI_OK;
    }
    ORV_UTF16 text[256];
    SiErrorText(static_cast<uint32_t>(err), text, 256);
    DPTRC(TrcFileDefault, 1, u"%s: SiSelect failed (%d-%s)\n", who, err, text);
    return SI_EINTERN;
  }
  if (rc == 0) return SI_OK;
  for (size_t i = 0; i < pfds_.size(); ++i) {
    short re = pfds_[i].revents;
    if (!re) continue;
    int32_t pos = pfdPos_[i];
    Entry& e = ent_[static_cast<size_t>(pos)];
    uint8_t st = 0;
    if (re & POLLNVAL) {
      st = SISEL_CLOSED;
      invalid_ = true;
    } else {
      if ((e.events & SISEL_READ) && (re & (POLLIN | POLLHUP | POLLERR))) st |= SISEL_READ;
      if ((e.events & SISEL_WRITE) && (re & (POLLOUT | POLLERR | POLLHUP))) st |= SISEL_WRITE;
      if ((e.events & SISEL_PRIO) && (re & POLLPRI)) st |= SISEL_PRIO;
      // A pending connect that failed comes back readable and writable.
      if ((re & POLLERR) && (e.events & SISEL_WRITE) && si::ConnectFailed(e.sock))
        st |= SISEL_READ | SISEL_WRITE;
    }
    if (!st) continue;
    e.stat = st;
    hits_.push_back(pos);
    *count += ((st & 1) != 0) + ((st & 2) != 0) + ((st & 8) != 0);
  }
  if (invalid_) {
    DPTRC(TrcFileDefault, 1, u"%s: few sockets already closed\n", who);
    if (*count == 0) {
      *count = 1;
      DPTRC(TrcFileDefault, 2, u"%s: set selFDs to 1 (no timeout)\n", who);
    }
  }
  return SI_OK;
}

// --- SiSelNFC: epoll -------------------------------------------------------------------
//
// epoll forgets a socket that is closed without telling anyone; SI keeps the
// numbers closed through SiClose, and a member closed after it joined is
// taken for closed behind the set's back: the next wait reports it at once,
// as a select over a closed socket would.

void SiSelCore::EpollForget(int32_t pos) {
  Entry& e = ent_[static_cast<size_t>(pos)];
  if (e.pfd == 1) {
    OsSys()->epoll_ctl(ep_, EPOLL_CTL_DEL, e.sock, nullptr);
    --registered_;
  }
  if (e.pfd != -2) closed_.push_back(pos);
  e.pfd = -2;
}

void SiSelCore::CheckClosed() {
  uint64_t now = si::CloseSeq();
  if (now == closeSeq_) return;
  auto one = [](void* arg, int32_t no, uint64_t seq) {
    SiSelCore* self = static_cast<SiSelCore*>(arg);
    if (no < 0 || static_cast<size_t>(no) >= self->posOf_.size()) return;
    int32_t pos = self->posOf_[static_cast<size_t>(no)];
    if (pos >= 0 && seq > self->ent_[static_cast<size_t>(pos)].addSeq) self->EpollForget(pos);
  };
  if (!si::ClosedSince(closeSeq_, one, this)) {
    // Too many closes to tell: ask for every member whether it is still open.
    for (size_t pos = 0; pos < ent_.size(); ++pos)
      if (ent_[pos].sock >= 0 && ent_[pos].pfd != -2 && OsSys()->fcntlInt(ent_[pos].sock, F_GETFD, 0) < 0 &&
          errno == EBADF)
        EpollForget(static_cast<int32_t>(pos));
  }
  closeSeq_ = now;
}

// A member's events change. Watching less is lazy (`lazy`, from Set and
// Clear): the registration stays until the kernel reports an event the
// member no longer wants, so a buffered handle that stops watching its socket
// while a message waits for its reader, and watches again once it is taken,
// costs no call at all. Watching more, and leaving the set, is told at once.
void SiSelCore::EpollApply(int32_t pos, uint8_t events, bool lazy) {
  Entry& e = ent_[static_cast<size_t>(pos)];
  e.events = events;
  if (e.pfd == 1 && (e.kev == events || (lazy && (events & ~e.kev) == 0))) return;
  if (events && e.pfd != 1) CheckClosed();  // a number closed and given out again
  if (e.pfd == -2) return;                 // closed: the next wait reports it
  if (events == 0) {
    if (e.pfd == 1) {
      OsSys()->epoll_ctl(ep_, EPOLL_CTL_DEL, e.sock, nullptr);
      --registered_;
      e.pfd = -1;
    }
    return;
  }
  EpollRegister(pos, events);
}

// Registers the member for exactly `events` (not none).
void SiSelCore::EpollRegister(int32_t pos, uint8_t events) {
  Entry& e = ent_[static_cast<size_t>(pos)];
  if (ep_ < 0) ep_ = OsSys()->epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {};
  ev.events = ((events & SISEL_READ) ? EPOLLIN | EPOLLRDHUP : 0u) | ((events & SISEL_WRITE) ? EPOLLOUT : 0u);
  ev.data.u32 = static_cast<uint32_t>(pos);
  int rc = ep_ < 0 ? -1 : OsSys()->epoll_ctl(ep_, e.pfd == 1 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, e.sock, &ev);
  if (rc != 0 && e.pfd != 1 && errno == EEXIST) rc = OsSys()->epoll_ctl(ep_, EPOLL_CTL_MOD, e.sock, &ev);
  if (rc == 0) {
    if (e.pfd != 1) ++registered_;
    e.pfd = 1;
    e.kev = events;
    return;
  }
  // Not a socket any more (or no longer ours): reported as closed.
  DPTRC(TrcFileDefault, 2, u"%s: sock %d not watched (%d)\n", Who(kind_, u"Set"), e.sock, errno);
  EpollForget(pos);
}

// The wait of an epoll set. Members whose socket was closed behind the set's
// back (and that watch anything) go on the hit list as SISEL_CLOSED, and the
// call answers at once with *count 1. With no member registered with the
// kernel it only sleeps timeoutMs (alertably; queued ring sends go first).
// Else it waits up to timeoutMs (negative: without limit) and puts each
// member with a read or write event on the hit list, *count counting reads
// and writes. An event for what a member no longer watches brings its
// registration up to date; a wait that met only such events, or a signal,
// waits on for the rest of its time. SI_OK, or SI_EINTERN when the wait fails.
SI_RC SiSelCore::EpollWait(int32_t timeoutMs, uint32_t* count) {
  // The trace name is built only when a line is written.
  auto who = [this] { return Who(kind_, u"Select"); };
  DPTRC(TrcFileDefault, 3, u"%s: start select (timeout=%d)\n", who(), timeoutMs);
  *count = 0;
  CheckClosed();
  std::sort(closed_.begin(), closed_.end());
  closed_.erase(std::unique(closed_.begin(), closed_.end()), closed_.end());
  size_t keep = 0;
  for (int32_t pos : closed_) {
    Entry& e = ent_[static_cast<size_t>(pos)];
    if (e.sock < 0 || e.pfd != -2) continue;  // removed since
    closed_[keep++] = pos;
    if (!e.events) continue;
    e.stat = SISEL_CLOSED;
    hits_.push_back(pos);
    invalid_ = true;
  }
  closed_.resize(keep);
  if (invalid_) {
    DPTRC(TrcFileDefault, 1, u"%s: few sockets already closed\n", who());
    *count = 1;
    DPTRC(TrcFileDefault, 2, u"%s: set selFDs to 1 (no timeout)\n", who());
    return SI_OK;
  }
  int64_t end = timeoutMs > 0 ? OsMonotonicMs() + timeoutMs : 0;
  for (;;) {
    if (registered_ == 0) {
      if (si::RingsInUse() && timeoutMs != 0) si::RingSubmitAll();
      NTSleepAlertable(timeoutMs < 0 ? NT_INFINITE : static_cast<uint32_t>(timeoutMs));
      return SI_OK;
    }
    const struct epoll_event* evs = nullptr;
    int n = KernelWait(timeoutMs, &evs);
    if (n < 0 && errno != EINTR) {
      int err = errno;
      ORV_UTF16 text[256];
      SiErrorText(static_cast<uint32_t>(err), text, 256);
      DPTRC(TrcFileDefault, 1, u"%s: SiSelect failed (%d-%s)\n", Who(kind_, u"Select"), err, text);
      return SI_EINTERN;
    }
    bool stale = false;
    for (int i = 0; i < n; ++i) {
      int32_t pos = static_cast<int32_t>(evs[i].data.u32);
      Entry& e = ent_[static_cast<size_t>(pos)];
      if (e.sock < 0) continue;
      uint32_t re = evs[i].events;
      uint8_t st = 0;
      if ((e.events & SISEL_READ) && (re & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) st |= SISEL_READ;
      if ((e.events & SISEL_WRITE) && (re & (EPOLLOUT | EPOLLERR | EPOLLHUP))) st |= SISEL_WRITE;
      if (!st) {
        // Reported for what the member no longer watches: now the kernel is told.
        if (e.pfd == 1 && e.kev != e.events) {
          EpollApply(pos, e.events);
          stale = true;
        }
        continue;
      }
      e.stat = st;
      hits_.push_back(pos);
      *count += ((st & 1) != 0) + ((st & 2) != 0);
    }
    // A wait that met only stale registrations (or a signal) waits on for
    // the rest of its time.
    if (*count > 0 || (n >= 0 && !stale) || timeoutMs == 0) return SI_OK;
    if (timeoutMs > 0) {
      int64_t left = end - OsMonotonicMs();
      if (left <= 0) return SI_OK;
      timeoutMs = static_cast<int32_t>(left);
    }
  }
}

// The kernel's wait: through the ring when the set has one (its queued sends
// go with it), else epoll_wait; a ring that fails is given up for good.
int SiSelCore::KernelWait(int32_t timeoutMs, const struct epoll_event** evs) {
  if (ring_) {
    int n = si::RingWaitEpoll(ring_, ep_, static_cast<int>(registered_), timeoutMs, evs);
    if (n >= 0 || errno == EINTR) return n;
    if (errno != EPERM) {  // EPERM: waited in another thread, which uses epoll_wait
      DPTRC(TrcFileDefault, 1, u"%s: wait through io_uring failed (errno %d): epoll_wait from now on\n",
            Who(kind_, u"Select"), errno);
      RingOff();
    }
  } else if (si::RingsInUse() && timeoutMs != 0) {
    si::RingSubmitAll();  // another set's ring of this thread: its sends go before this waits
  }
  if (evs_.size() < registered_) evs_.resize(registered_);
  *evs = evs_.data();
  return OsSys()->epoll_wait(ep_, evs_.data(), static_cast<int>(registered_), timeoutMs);
}

bool SiSelCore::RingWait(bool on) {
  if (kind_ != K_NFC) return false;
  if (!on) {
    RingOff();
    return false;
  }
  if (ring_) return true;
  ring_ = si::RingCreate();
  if (!ring_) return false;
  for (const Entry& e : ent_)
    if (e.sock >= 0 && e.pfd != -2) si::RingJoin(ring_, e.sock);
  DPTRC(TrcFileDefault, 2, u"%s: waits through io_uring\n", Who(kind_, u"RingWait"));
  return true;
}

void SiSelCore::RingOff() {
  if (!ring_) return;
  for (const Entry& e : ent_)
    if (e.sock >= 0) si::RingLeave(ring_, e.sock);
  si::RingDestroy(ring_);
  ring_ = nullptr;
}

// SiSelNFC: the readable sockets, then those only writable, each pushed at
// the head; closed members join so that Next can report them.
void SiSelCore::BuildReadyList() {
  auto push = [&](int32_t pos) {
    Entry& e = ent_[static_cast<size_t>(pos)];
    e.prev = -1;
    e.next = readyHead_;
    if (readyHead_ >= 0) ent_[static_cast<size_t>(readyHead_)].prev = pos;
    readyHead_ = pos;
  };
  for (int32_t pos : hits_)
    if (ent_[static_cast<size_t>(pos)].stat & (SISEL_READ | SISEL_CLOSED)) push(pos);
  for (int32_t pos : hits_)
    if ((ent_[static_cast<size_t>(pos)].stat & (SISEL_READ | SISEL_WRITE | SISEL_CLOSED)) == SISEL_WRITE)
      push(pos);
  iter_ = readyHead_;
}

SI_RC SiSelCore::Select(int32_t timeoutMs, uint32_t* count) {
  // The trace name is built only when a line is written.
  auto who = [this] { return Who(kind_, u"Select"); };
  uint32_t n = 0;
  ResetStatus();
  if (kind_ == K_P) {
    // This platform has no SiPoll: the wait fails, as the set was built to.
    iter_ = 0;
    DPTRC(TrcFileDefault, 3, u"%s: start select (timeout=%d)\n", who(), timeoutMs);
    std::vector<SI_POLLFD> fds;
    int32_t ready = 0, err = 0;
    SI_RC rc;
    do rc = SiPoll(fds.data(), 0, timeoutMs, &ready, &err);
    while (rc == SI_EINTR);
    ORV_UTF16 text[256];
    SiErrorText(static_cast<uint32_t>(err), text, 256);
    DPTRC(TrcFileDefault, 1, u"%s: SiPoll failed (%d-%s)\n", who(), err, text);
    return SI_EINTERN;
  }
  if (kind_ != K_NFC) iter_ = listHead_;
  SI_RC rc = kind_ == K_NFC ? EpollWait(timeoutMs, &n) : Wait(timeoutMs, &n);
  if (rc != SI_OK) return rc;
  if (kind_ == K_NFC) BuildReadyList();
  if (!owner) DPTRC(TrcFileDefault, 2, u"%s: of %u sockets %u selected\n", who(), sockets_, n);
  if (count) *count = n;
  return SI_OK;
}

SI_RC SiSelCore::StartLoop() {
  if (kind_ == K_NFC) return SI_OK;
  iter_ = kind_ == K_P ? 0 : listHead_;
  DPTRC(TrcFileDefault, 3, u"%s: iterator reseted\n", Who(kind_, u"StartLoop"));
  return SI_OK;
}

SI_RC SiSelCore::Next(uint8_t* r, uint8_t* p, uint8_t* w, SI_SOCK** s, void** user) {
  // The trace name is built only when a line is written.
  auto who = [this] { return Who(kind_, u"Next"); };
  for (;;) {
    if (r) *r = 0;
    if (p) *p = 0;
    if (w) *w = 0;
    *s = nullptr;
    if (user) *user = nullptr;
    int32_t pos;
    if (kind_ == K_P) {
      // Positions from the iteration position up, those with returned events.
      uint32_t at = static_cast<uint32_t>(iter_);
      while (at < used_ && ent_[at].stat == 0) ++at;
      if (at >= used_) {
        if (!owner)
          DPTRC(TrcFileDefault, 3, u"%s: no more selected sockets (pos=%u)\n", who(), used_);
        iter_ = static_cast<int32_t>(kNoIter);
        return SI_OK;
      }
      pos = static_cast<int32_t>(at);
      iter_ = pos + 1;
    } else {
      if (iter_ < 0) {
        if (!owner) DPTRC(TrcFileDefault, 3, u"%s: no more selected sockets\n", who());
        return SI_OK;
      }
      pos = iter_;
      iter_ = ent_[static_cast<size_t>(pos)].next;
    }
    Entry& e = ent_[static_cast<size_t>(pos)];
    if (invalid_ || (e.stat & SISEL_CLOSED)) {
      if (!(e.stat & SISEL_CLOSED)) continue;
      DPTRC(TrcFileDefault, 1, u"%s: sock %d already closed\n", who(), e.sock);
      if (owner) owner->SetSelHandle(static_cast<uint32_t>(pos));
      *s = e.rec;
      if (user) *user = e.user;
      return SI_EINVAL_SOCK;
    }
    uint8_t st = e.stat & (SISEL_READ | SISEL_WRITE | SISEL_PRIO);
    if (!st) continue;
    if (r) *r = (st & SISEL_READ) ? 1 : 0;
    if (p) *p = (st & SISEL_PRIO) ? 1 : 0;
    if (w) *w = (st & SISEL_WRITE) ? 1 : 0;
    DPTRC(TrcFileDefault, 3, u"%s: sock %d selected (revt=%c%c%c)\n", who(), e.sock,
          Mark(st, 1, u'r'), Mark(st, 2, u'w'), Mark(st, 8, u'e'));
    bool asked = (r && *r) || (p && *p) || (w && *w);
    if (!asked) continue;
    if (owner) owner->SetSelHandle(static_cast<uint32_t>(pos));
    *s = e.rec;
    if (user) *user = e.user;
    return SI_OK;
  }
}

// --- queries ---------------------------------------------------------------------------

uint8_t SiSelCore::Status(const Entry& e) const {
  if (invalid_ && kind_ != K_NFC) return e.stat & SISEL_CLOSED;
  uint8_t keep = kind_ == K_NFC ? (SISEL_READ | SISEL_WRITE | SISEL_CLOSED)
                                : (SISEL_READ | SISEL_WRITE | SISEL_PRIO | SISEL_CLOSED);
  return e.stat & keep;
}

SI_RC SiSelCore::GetMode(SI_SOCK* s, uint8_t* events) {
  int32_t pos = Find(s);
  if (pos < 0) return NotMember(u"GetMode", s);
  *events = ent_[static_cast<size_t>(pos)].events;
  return SI_OK;
}

SI_RC SiSelCore::GetStat(SI_SOCK* s, uint8_t* status) {
  int32_t pos = Find(s);
  if (pos < 0) return NotMember(u"GetStat", s);
  *status = Status(ent_[static_cast<size_t>(pos)]);
  return SI_OK;
}

int SiSelCore::GetStatEx(SI_SOCK* s, uint8_t* status, SI_SOCK** rec, void** user) {
  int32_t pos = Find(s);
  if (pos < 0) {
    NotMember(u"GetStatEx", s);
    return 1;
  }
  const Entry& e = ent_[static_cast<size_t>(pos)];
  *status = Status(e);
  if (rec) *rec = e.rec;
  if (user) *user = e.user;
  return 0;
}

SI_RC SiSelCore::GetData(SI_SOCK* s, void** user) {
  int32_t pos = Find(s);
  if (pos < 0) return NotMember(u"GetData", s);
  *user = ent_[static_cast<size_t>(pos)].user;
  return SI_OK;
}

SI_RC SiSelCore::SetData(SI_SOCK* s, void* user) {
  int32_t pos = Find(s);
  if (pos < 0) return NotMember(u"SetData", s);
  ent_[static_cast<size_t>(pos)].user = user;
  return SI_OK;
}

int32_t SiSelCore::GetSocket(uint32_t pos) {
  if (kind_ == K_S) return pos < Limit() ? static_cast<int32_t>(pos) : -1;
  uint32_t bound = kind_ == K_NFC ? capacity_ : used_;
  if (pos >= bound || pos >= ent_.size()) return -1;
  return ent_[pos].sock;
}

SI_RC SiSelCore::GetSocketPos(SI_SOCK* s, uint32_t* pos) {
  int32_t p = Find(s);
  if (p < 0) return NotMember(u"GetSocketPos", s);
  *pos = static_cast<uint32_t>(p);
  return SI_OK;
}

// --- dump ------------------------------------------------------------------------------

void SiSelCore::DumpRows(FILE* f) {
  uint32_t rows = kind_ == K_S ? static_cast<uint32_t>(ent_.size())
                               : std::min<uint32_t>(used_ + 3, capacity_);
  for (uint32_t pos = 0; pos < rows; ++pos) {
    Entry none;
    const Entry& e = pos < ent_.size() ? ent_[pos] : none;
    if (kind_ == K_S && e.sock < 0) continue;
    auto low = [](const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
    uint8_t st = e.stat;
    if (kind_ == K_P)
      fprintfU16(f, u"%5d: %08x %08x %3d %3d | sock %-3d %2d (%c%c%c) %2d (%c%c%c%c%c%c)",
                 static_cast<int>(pos), low(e.rec), low(e.user), e.freeNext,
                 e.sock >= 0 ? Find(e.rec) : -1, e.sock, e.events, Mark(e.events, 1, u'i'),
                 Mark(e.events, 8, u'p'), Mark(e.events, 2, u'o'), st, Mark(st, 1, u'i'),
                 Mark(st, 8, u'p'), Mark(st, 2, u'o'), Mark(st, 128, u'E'), Mark(st, 128, u'H'),
                 Mark(st, 64, u'N'));
    else
      fprintfU16(f, kind_ == K_S ? u"%5d: %08x %08x %3d %3d | sock %-3d %c%c%c %c%c%c"
                                 : u"%5d: %08x %08x %3d %3d | sock %-5d %c%c%c %c%c%c",
                 static_cast<int>(pos), low(e.rec), low(e.user), e.prev, e.next, e.sock,
                 Mark(e.events, 1, u'r'), Mark(e.events, 8, u'p'), Mark(e.events, 2, u'w'),
                 Mark(st, 1, u'r'), Mark(st, 8, u'p'), Mark(st, 2, u'w'));
    if (owner) owner->DumpEntry(f, static_cast<int32_t>(pos));
    fprintfU16(f, u"\n");
  }
}

void SiSelCore::Dump(FILE* f) {
  if (!f) return;
  const ORV_UTF16* inv = invalid_ ? u"TRUE" : u"false";
  switch (kind_) {
    case K_P:
      fprintfU16(f, u"SIPOLL set %p\n", static_cast<void*>(this));
      fprintfU16(f, u"sockets in set: %d\nhighest pos +1: %d\nmax entries   : %d\nevent pos     : %d\n",
                 sockets_, used_, capacity_, iter_);
      fprintfU16(f, u"socket list   :\n");
      fprintfU16(f, u"  pos  pSocket  pData    nxt FI  | socket   events   revents    ");
      break;
    case K_S:
      fprintfU16(f, u"SISELECT set %p\n", static_cast<void*>(this));
      fprintfU16(f, u"sockets in set: %d\nhighest pos +1: %d\nmax entries   : %d\nevent pos     : %d\n"
                    u"socket list   : %d\ninvalid socket: %s\n",
                 sockets_, highFd_, capacity_, iter_, listHead_, inv);
      fprintfU16(f, u"  pos  pSocket  pData    prv nxt | socket   ev  rev");
      break;
    case K_N:
      fprintfU16(f, u"SISELNT set %p\n", static_cast<void*>(this));
      fprintfU16(f, u"sockets in set: %d\nhighest pos +1: %d\nhighest fd  +1: %d\nmax entries   : %d\n"
                    u"event pos     : %d\nsocket list   : %d\nfree list     : %d\ninvalid socket: %s\n",
                 sockets_, used_, highFd_, capacity_, iter_, listHead_, freeHead_, inv);
      fprintfU16(f, u"  pos  pSocket  pData    prv nxt FI  | socket     ev  rev");
      break;
    case K_NFC:
      fprintfU16(f, u"SISELNTFC set %p\n", static_cast<void*>(this));
      fprintfU16(f, u"sockets in set: %d\nhighest fd  +1: %d\nmax entries   : %d\nfirst pos     : %d\n"
                    u"event pos     : %d\n",
                 sockets_, highFd_, capacity_, readyHead_, iter_);
      fprintfU16(f, u"  pos  pSocket  pData    prv nxt | socket   ev  rev");
      break;
  }
  if (owner) owner->DumpEntry(f, -1);
  fprintfU16(f, u"\n");
  DumpRows(f);
  if (kind_ == K_P) {
    fprintfU16(f, u"free list     : ");
    if (freeHead_ < 0) fprintfU16(f, u"empty\n");
    else {
      for (int32_t p = freeHead_; p >= 0; p = ent_[static_cast<size_t>(p)].freeNext) fprintfU16(f, u">%d", p);
      fprintfU16(f, u"\n");
    }
  }
}

SiSelSpec* NewImpl(Kind k) { return new (std::nothrow) SiSelCore(k); }

}  // namespace

// --- the facade and the creators ---------------------------------------------------------

SiSel::~SiSel() { delete impl; }

SI_RC SiSel::AddSpecImpl(const SISEL_IMPL* choice) {
  static const ORV_UTF16 kWho[] = u"SiSelAddSpecImpl";
  Kind k;
  if (!choice || *choice == SISEL_IMPL::SELECT)
    k = K_N;
  else if (*choice == SISEL_IMPL::POLL)
    k = K_P;
  else if (*choice == SISEL_IMPL::F_CONN)
    k = K_NFC;
  else {
    DPTRC(TrcFileDefault, 1, u"%s: invalid implementation type %d\n", kWho,
          static_cast<int>(*choice));
    return SI_EINVAL;
  }
  SiSelSpec* made = NewImpl(k);
  if (!made) {
    DPTRC(TrcFileDefault, 1, u"%s: failed to create specialized class\n", kWho);
    return SI_EMEMORY;
  }
  delete impl;
  impl = made;
  return SI_OK;
}

SiSel* SiSelCreateSet(const SISEL_IMPL* choice) {
  SiSel* set = new (std::nothrow) SiSel;
  if (!set) {
    DPTRC(TrcFileDefault, 1, u"%s: failed to create select class\n", u"SiSelCreateSet");
    return nullptr;
  }
  if (set->AddSpecImpl(choice) != SI_OK) {
    delete set;
    return nullptr;
  }
  return set;
}

SI_RC SiSelNewSet(SiSel** ppSet, uint32_t maxSockets) {
  *ppSet = nullptr;
  SiSel* set = new (std::nothrow) SiSel;
  if (!set) {
    DPTRC(TrcFileDefault, 1, u"%s: failed to create select class\n", u"SiSelNewSet");
    return SI_EMEMORY;
  }
  SI_RC rc = set->AddSpecImpl(nullptr);
  if (rc == SI_OK) rc = set->Init(maxSockets);
  if (rc != SI_OK) {
    delete set;
    return rc;
  }
  *ppSet = set;
  return SI_OK;
}

SI_RC SiSelFreeSet(SiSel** ppSet) {
  SiSel* set = *ppSet;
  *ppSet = nullptr;
  delete set;
  return SI_OK;
}

void SiSelSetOwner(SiSelSpec* impl, SiSelOwner* owner) {
  if (impl) impl->owner = owner;
}

SiSelSpec* SiSelCreateS(void) { return NewImpl(K_S); }

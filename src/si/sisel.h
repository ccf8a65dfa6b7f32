// Select sets of the socket interface: a set of sockets, each with the
// events it is watched for and a user pointer, that waits for all of them in
// one call and then hands the ready ones back one at a time.
//
// `SiSel` is a facade that owns one implementation, chosen at creation:
//   SiSelP   (POLL)            positions in a poll array; waits through SiPoll,
//                              which this platform does not offer
//   SiSelS   (none creates it) the socket number is the position
//   SiSelN   (SELECT, default) positions with a member list, newest first
//   SiSelNFC (F_CONN)          positions; after a wait only the ready sockets
//                              are walked (no priority data); waits with
//                              epoll, or through io_uring on request (RingWait)
// Every implementation keeps its sockets in a poll array that Set, Clear and
// Remove change in place, so a wait never rebuilds anything; the tables grow
// with the members and keep the capacity given to Init as their limit.
//
// A set has no lock: it belongs to the thread that uses it. The only shared
// state it touches is SI's list of pending connects.
#pragma once

#include <cstdint>
#include <cstdio>

#include "si/si.h"

// The implementation choice.
enum class SISEL_IMPL : uint8_t { POLL = 0, SELECT = 1, F_CONN = 2 };

// Event flags of Set, Clear and GetMode.
#define SISEL_READ 1
#define SISEL_WRITE 2
#define SISEL_PRIO 8
// Further status flags of GetStat: the socket was closed; error or hang-up.
#define SISEL_CLOSED 64
#define SISEL_ERRHUP 128

// Limits of the implementations, set when the library is loaded: SiSelS's
// largest socket number + 1 and socket count, SiSelN's and SiSelNFC's
// largest number of entries. SiSelP has the fixed limit 32768.
extern ORV_API uint32_t SiSelLimitS;
extern ORV_API uint32_t SiSelLimitN;
extern ORV_API uint32_t SiSelLimitNFC;
#define SISEL_LIMIT_P 32768u

// What an implementation tells the set that owns it about its positions.
class SiSelOwner {
 public:
  virtual int CreateMsg(uint32_t maxSockets) = 0;
  virtual void AddMsg(uint32_t pos) = 0;
  virtual void MoveMsg(uint32_t from, uint32_t to) = 0;
  virtual void RemoveMsg(uint32_t pos) = 0;
  virtual void ResetMsg() = 0;
  // The position of the socket that Next is about to return.
  virtual void SetSelHandle(uint32_t pos) = 0;
  // One row's tail of the set's dump; pos -1 writes the column titles.
  virtual void DumpEntry(FILE* f, int32_t pos) = 0;

 protected:
  ~SiSelOwner() = default;
};

// The operations of every set. SI codes unless said otherwise; a socket that
// is not a member gives SI_EINVAL. The set keeps a pointer to the caller's
// socket record: the record stays where it is while the socket is a member.
class SiSelBase {
 public:
  virtual SI_RC Init(uint32_t maxSockets) = 0;
  // Adds the socket when it is new (the user pointer is kept only then) and
  // adds `events`, or with `replace` makes them its only events.
  virtual SI_RC Set(SI_SOCK* sock, uint8_t events, void* user, bool replace) = 0;
  virtual SI_RC Clear(SI_SOCK* sock, uint8_t events) = 0;
  // Every member stays, with no events.
  virtual SI_RC ClearSet() = 0;
  // `end` 1 ends a running iteration.
  virtual SI_RC Remove(SI_SOCK* sock, bool end) = 0;
  virtual SI_RC RemoveAll() = 0;
  // Waits (timeout in ms, negative without limit); *count the ready events.
  virtual SI_RC Select(int32_t timeoutMs, uint32_t* count) = 0;
  virtual SI_RC StartLoop() = 0;
  // The next ready socket, *sock null at the end. A closed member comes back
  // with SI_EINVAL_SOCK.
  virtual SI_RC Next(uint8_t* read, uint8_t* prio, uint8_t* write, SI_SOCK** sock,
                     void** user) = 0;
  virtual SI_RC GetMode(SI_SOCK* sock, uint8_t* events) = 0;
  virtual SI_RC GetStat(SI_SOCK* sock, uint8_t* status) = 0;
  // The capacity (not the number of members).
  virtual uint32_t GetCount() = 0;
  virtual bool IsMember(SI_SOCK* sock) = 0;
  virtual SI_RC GetData(SI_SOCK* sock, void** user) = 0;
  virtual SI_RC SetData(SI_SOCK* sock, void* user) = 0;
  virtual void Dump(FILE* f) = 0;
  // Asks the set to wait through an io_uring ring (`on`) or with its own
  // calls again: true when it now waits through a ring. Only an epoll set
  // (SiSelNFC) can, and only where the system offers io_uring with epoll
  // waits. Then the sends of up to 16 KB on its members' stream sockets go
  // with its next wait: one system call sends every answer written since
  // the last wait and waits (see the README). The ring belongs to the thread
  // that asked; other threads' sends and waits go on without it.
  virtual bool RingWait(bool on) {
    (void)on;
    return false;
  }
  // How long the ring (now, and one made later) lets the rest of a send that
  // a member's socket could not take wait for its peer to take any of it
  // before it shuts the connection down (ms; 0: the built-in 10 s). Its
  // owner gives its own bound of a peer that takes nothing, or more. A
  // caller that waits for a rest to go waits no more than the built-in.
  virtual void RingRestLimit(int32_t ms) { (void)ms; }
  virtual ~SiSelBase() = default;
};

// The base of the implementations: the owner and the position queries.
class SiSelSpec : public SiSelBase {
 public:
  SiSelOwner* owner = nullptr;
  // The socket number at a position, -1 when there is none.
  virtual int32_t GetSocket(uint32_t pos) = 0;
  virtual SI_RC GetSocketPos(SI_SOCK* sock, uint32_t* pos) = 0;
  // 0 for a member (status, record and user pointer), 1 otherwise.
  virtual int GetStatEx(SI_SOCK* sock, uint8_t* status, SI_SOCK** rec, void** user) = 0;
};

// The facade: forwards every operation to its implementation.
class SiSel : public SiSelBase {
 public:
  SiSelSpec* impl = nullptr;

  SI_RC Init(uint32_t n) override { return impl->Init(n); }
  SI_RC Set(SI_SOCK* s, uint8_t ev, void* u, bool r) override { return impl->Set(s, ev, u, r); }
  SI_RC Clear(SI_SOCK* s, uint8_t ev) override { return impl->Clear(s, ev); }
  SI_RC ClearSet() override { return impl->ClearSet(); }
  SI_RC Remove(SI_SOCK* s, bool end) override { return impl->Remove(s, end); }
  SI_RC RemoveAll() override { return impl->RemoveAll(); }
  SI_RC Select(int32_t t, uint32_t* c) override { return impl->Select(t, c); }
  SI_RC StartLoop() override { return impl->StartLoop(); }
  SI_RC Next(uint8_t* r, uint8_t* p, uint8_t* w, SI_SOCK** s, void** u) override {
    return impl->Next(r, p, w, s, u);
  }
  SI_RC GetMode(SI_SOCK* s, uint8_t* ev) override { return impl->GetMode(s, ev); }
  SI_RC GetStat(SI_SOCK* s, uint8_t* st) override { return impl->GetStat(s, st); }
  uint32_t GetCount() override { return impl->GetCount(); }
  bool IsMember(SI_SOCK* s) override { return impl->IsMember(s); }
  SI_RC GetData(SI_SOCK* s, void** u) override { return impl->GetData(s, u); }
  SI_RC SetData(SI_SOCK* s, void* u) override { return impl->SetData(s, u); }
  void Dump(FILE* f) override { impl->Dump(f); }
  bool RingWait(bool on) override { return impl->RingWait(on); }
  void RingRestLimit(int32_t ms) override { impl->RingRestLimit(ms); }
  ~SiSel() override;
  // Creates the implementation: null or SELECT SiSelN, POLL SiSelP, F_CONN
  // SiSelNFC; SI_EINVAL for another choice, SI_EMEMORY.
  virtual SI_RC AddSpecImpl(const SISEL_IMPL* choice);
  SI_RC SetOnce(SI_SOCK* s, uint8_t ev, void* u) { return Set(s, ev, u, false); }
  SI_RC SetReplace(SI_SOCK* s, uint8_t ev, void* u) { return Set(s, ev, u, true); }
};

// A facade with its implementation, or null.
ORV_API SiSel* SiSelCreateSet(const SISEL_IMPL* choice);
// A facade with the default implementation, initialised for maxSockets.
ORV_API SI_RC SiSelNewSet(SiSel** ppSet, uint32_t maxSockets);
// Deletes *ppSet (null accepted) and clears the pointer.
ORV_API SI_RC SiSelFreeSet(SiSel** ppSet);
ORV_API void SiSelSetOwner(SiSelSpec* impl, SiSelOwner* owner);
// The implementation made only on request (tests): SiSelS.
ORV_API SiSelSpec* SiSelCreateS(void);

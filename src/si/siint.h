// Private to the socket interface: the translation tables between SI's own
// numbers and the platform's, and the mapping of errno to SI codes.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <new>

#include "si/si.h"

namespace si {

// Groups of operations that map errno alike.
enum MapGroup {
  MAP_SOCKET,    // SiSocket, SiSocketIPv4
  MAP_BIND,      // SiBind, SiBind2
  MAP_PLAIN,     // SiListen, SiClose, SiGetPendDataLen, SiSetBlockMode, SiGetSockName(2)
  MAP_ACCEPT,    // SiAccept, SiAccept2
  MAP_SEND,      // SiSend, SiSendV
  MAP_SENDTO,    // SiSendTo, SiSendTo2
  MAP_RECV,      // SiRecv, SiRecvV
  MAP_RECVFROM,  // SiRecvFrom, SiRecvFrom2
  MAP_PEER,      // SiShutdown, SiGetPeerName(2)
  MAP_GETOPT,    // SiGetSockOpt(2)
  MAP_SETOPT,    // SiSetSockOpt(2)
  MAP_CONNECT,   // SiConnect, SiConnect2
  MAP_SELECT,    // SiSelect, SiSelectFd
  MAP_CLOEXEC,   // SiGetCloseExec, SiSetCloseExec
};

// The SI code of errno `err` after a failed call of the group.
SI_RC MapErrno(MapGroup group, int err);

// Platform family / type of an SI family / type; -1 when SI does not know it.
int PlatformFamily(uint32_t siFamily);
int PlatformType(uint32_t siType);
// SI family of a platform family; 0 when SI does not know it.
uint32_t SiFamilyOf(int platformFamily);
uint32_t SiTypeOf(int platformType);

// How an option's value crosses the interface.
enum OptKind { OPT_U32, OPT_BOOL, OPT_MREQ4, OPT_MREQ6, OPT_LINGER, OPT_U32_GETONLY };
struct OptRow {
  int siLevel, siOption;  // as SI numbers them
  int level, option;      // the platform's
  OptKind kind;
};
// The row of an SI level and option, or null.
const OptRow* FindOpt(int siLevel, int siOption);
// Platform level / option for the unchecked calls: the table's, else unchanged.
void PlatformOpt(int siLevel, int siOption, int* level, int* option);

// For the select sets: poll repeated on EINTR with the time left; and the
// connect tracking after a wait: true when the socket's non-blocking connect
// was under way (it now moves to the broken list).
int PollRetry(struct pollfd* fds, unsigned long n, int32_t timeoutMs);
bool ConnectFailed(int32_t socketNo);
// Closes through SiClose: their count so far, and each socket closed after
// the first `since` of them with its close number (1-based); false when the
// record no longer reaches back that far.
uint64_t CloseSeq();
bool ClosedSince(uint64_t since, void (*fn)(void* arg, int32_t no, uint64_t seq), void* arg);

// A value per socket number that every call reads without a lock: chunks of
// atomic slots, made on first use and kept for the process's life. Changes
// are made under the owner's lock. A socket numbered beyond the table has no
// slot: it reads T{}, and a change to anything else is refused. No gain
// measured for the read without a lock against a read under a mutex:
// bench_ni (the other build with a mutex taken in Get; the two alternating,
// six rounds of three runs on a shared 8-core host; the client's CPU a round
// trip, the median of the rounds' medians) NiEcho64 8.1 us without a lock
// against 8.4 us with the mutex, NiEcho64Blocking 8.7 against 8.0 us, where
// single rounds ranged from 7.8 to 14.4 us.
template <typename T>
class FdTable {
 public:
  static constexpr size_t kChunk = 1024, kChunks = 1024;

  T Get(int32_t fd) const {
    const std::atomic<T>* s = Slot(fd);
    return s != nullptr ? s->load(std::memory_order_acquire) : T{};
  }
  // Under the owner's lock: false (nothing changed) when no slot can be had.
  bool Set(int32_t fd, T v) {
    if (fd < 0 || static_cast<size_t>(fd) >= kChunk * kChunks) return v == T{};
    std::atomic<std::atomic<T>*>& c = chunks_[static_cast<size_t>(fd) / kChunk];
    std::atomic<T>* chunk = c.load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      if (v == T{}) return true;
      chunk = new (std::nothrow) std::atomic<T>[kChunk];
      if (chunk == nullptr) return false;
      for (size_t i = 0; i < kChunk; ++i) chunk[i].store(T{}, std::memory_order_relaxed);
      c.store(chunk, std::memory_order_release);
    }
    chunk[static_cast<size_t>(fd) % kChunk].store(v, std::memory_order_release);
    return true;
  }
  // Under the owner's lock: every slot holding `from` gets T{}.
  void ClearAll(T from) {
    for (std::atomic<std::atomic<T>*>& c : chunks_)
      if (std::atomic<T>* chunk = c.load(std::memory_order_relaxed))
        for (size_t i = 0; i < kChunk; ++i)
          if (chunk[i].load(std::memory_order_relaxed) == from) chunk[i].store(T{}, std::memory_order_release);
  }

 private:
  const std::atomic<T>* Slot(int32_t fd) const {
    if (fd < 0 || static_cast<size_t>(fd) >= kChunk * kChunks) return nullptr;
    const std::atomic<T>* chunk = chunks_[static_cast<size_t>(fd) / kChunk].load(std::memory_order_acquire);
    return chunk != nullptr ? chunk + static_cast<size_t>(fd) % kChunk : nullptr;
  }
  std::atomic<std::atomic<T>*> chunks_[kChunks]{};
};

}  // namespace si

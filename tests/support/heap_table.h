// A lock table in process memory for the tests: laid out and reset as the
// installation does, used by this process without the semaphore, and filled
// with locks the way the lock-setting code leaves them. Only for test binaries
// linked with the enqueue layer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "locktab/locktab.h"

namespace lktest {

class HeapTable {
 public:
  explicit HeapTable(int32_t size, int32_t topLen = 10) : size_(size) {
    if (EnqComputeSizing(size, topLen, &sizing_) != 0) return;
    size_t bytes = (size_t(size) + 4095) / 4096 * 4096;
    block_ = static_cast<uint8_t*>(std::aligned_alloc(4096, bytes));
    std::memset(block_, 0, bytes);
    EnqAdmin* a = adm();
    EnqLayoutHeader(a, sizing_);
    a->NoSemaphore = 1;
    if (EnqMemUseBlock(a) != 0) return;
    InitEnqStamp(1000);
    EnqStampAllEntries();
    LstReset();
    a->TableSize = uint32_t(size);
    ok_ = true;
  }
  ~HeapTable() {
    EnqMemForget();
    std::free(block_);
  }
  HeapTable(const HeapTable&) = delete;
  HeapTable& operator=(const HeapTable&) = delete;

  bool ok() const { return ok_; }
  const EnqSizing& sizing() const { return sizing_; }
  EnqAdmin* adm() const { return reinterpret_cast<EnqAdmin*>(block_); }
  int32_t size() const { return size_; }

 private:
  uint8_t* block_ = nullptr;
  int32_t size_;
  EnqSizing sizing_{};
  bool ok_ = false;
};

// Sets one lock the way the lock-setting code does: argument (name and
// argument, 180 units) and owner records (58 units; empty: none) found or
// taken, keys filled and indexed, an entry taken and linked. Returns the entry
// slot, or 0 when a table is full (nothing left behind).
inline uint32_t SetLock(const std::u16string& key180, const std::u16string& owner58, const std::u16string& usvb58,
                        ORV_UTF16 mode = u'E') {
  uint32_t a = SearchArg(key180.c_str()), u = 0, v = 0;
  bool newA = false, newU = false, newV = false;
  auto undo = [&]() {
    if (newA) FreeArg(a);
    if (newU) FreeUser(u);
    if (newV) FreeUser(v);
    return 0u;
  };
  if (a == 0) {
    if ((a = GetFreeArg()) == 0) return 0;
    newA = true;
    std::memcpy(EnqArgAt(a)->Name, key180.data(), ENQ_ARGKEY_LN * 2);
  }
  if (!owner58.empty() && (u = SearchUser(owner58.c_str())) == 0) {
    if ((u = GetFreeUser()) == 0) return undo();
    newU = true;
    std::memcpy(EnqUserAt(u)->Owner, owner58.data(), ENQ_KEY_LN * 2);
  }
  if (!usvb58.empty() && (v = SearchUser(usvb58.c_str())) == 0) {
    if ((v = GetFreeUser()) == 0) return undo();
    newV = true;
    std::memcpy(EnqUserAt(v)->Owner, usvb58.data(), ENQ_KEY_LN * 2);
  }
  uint32_t e = GetFreeEntry();
  if (e == 0) return undo();
  if (newA) InsertNameArgHash(a);
  if (newU) InsertUserHash(u);
  if (newV) InsertUserHash(v);
  EnqEntry* ent = EnqEntryAt(e);
  ent->Mode = mode;
  ent->Use = u != 0 ? 1 : 0;
  ent->UseVB = v != 0 ? 1 : 0;
  LstInsert(a, u, v, e);
  return e;
}

}  // namespace lktest

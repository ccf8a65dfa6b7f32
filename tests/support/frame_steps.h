// The lock table's operation frame begun and ended in separate steps, as the
// tests that stand inside a frame (or die inside one) drive it. The guard is
// never destroyed behind the test's back: a helper process that exits inside
// the frame leaves it open, as a process killed there would.
#pragma once

#include <atomic>

#include "locktab/journal.h"
#include "locktab/locktab.h"
#include "locktab/table.h"

namespace lktest {

inline EnqFrame*& OpenFrame() {
  static EnqFrame* frame = nullptr;
  return frame;
}

// Begins the frame: 0, or 8 when it could not begin.
inline int FrameBegin() {
  EnqFrame* f = new EnqFrame();
  if (!f->begun()) {
    delete f;
    return 8;
  }
  OpenFrame() = f;
  return 0;
}

// Ends the frame FrameBegin began: its code (0 when none is open).
inline int FrameEnd() {
  EnqFrame* f = OpenFrame();
  if (f == nullptr) return 0;
  OpenFrame() = nullptr;
  int rc = f->end();
  delete f;
  return rc;
}

// Ends the table's side of the open frame as its end does (the journal
// ended, the transaction mark cleared) and nothing after it: what a process
// killed between the table's end and the replica's send leaves.
inline void EndTableTransactionOnly() {
  EnqJournalEnd();
  std::atomic_ref<uint32_t>(EnqAdm->TransactionOpen).store(0);
}

}  // namespace lktest

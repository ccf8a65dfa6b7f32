// The lock table's operation frame begun and ended in separate steps, as the
// tests that stand inside a frame (or die inside one) drive it. The guard is
// never destroyed behind the test's back: a helper process that exits inside
// the frame leaves it open, as a process killed there would.
#pragma once

#include "locktab/locktab.h"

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

}  // namespace lktest

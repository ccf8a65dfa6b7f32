// The operation frame as one guard: a table operation makes one EnqFrame,
// which begins the frame (EnqFrameBegin, table.h), and leaves it through one
// exit, end(); a way out without end() (an early return) ends it in the
// destructor, so the semaphore is never kept past the operation.
//
// Also the installation's hand-over to the frame: the geometry every frame
// checks, and forgetting the frame's state with the installation.
#pragma once

#include <cstdint>

#include "locktab/layout.h"
#include "locktab/table.h"

class EnqFrame {
 public:
  EnqFrame() : open_(EnqFrameBegin() == 0) {}
  ~EnqFrame() { end(); }
  EnqFrame(const EnqFrame&) = delete;
  EnqFrame& operator=(const EnqFrame&) = delete;

  // Whether the frame began (the semaphore is held where the table has one).
  bool begun() const { return open_; }
  // Ends the frame once: EnqFrameEnd's code (0, or 8); 0 when already ended.
  int end();

 private:
  bool open_;
};

// The geometry of the installed table, which every frame compares with the header.
void EnqFrameKeepGeometry(const EnqAdmin* adm);
// Forgets the frame's state (the installation is forgotten).
void EnqFrameForget();

// The developer trace of a test into a scratch file: while a TraceCapture
// lives, the enqueue, the default and the IPC trace handle write into it at
// the level given; afterwards the handles and the level are as they were. A
// TraceLevel only sets the level for its scope.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "diag/trace.h"

namespace lktest {

// The trace level for one scope: back to what it was however the scope
// ends (a failed assertion returns from the test's body).
class TraceLevel {
 public:
  explicit TraceLevel(int32_t level) : saved_(TrcLevel) { TrcLevel = level; }
  ~TraceLevel() { TrcLevel = saved_; }
  TraceLevel(const TraceLevel&) = delete;
  TraceLevel& operator=(const TraceLevel&) = delete;

 private:
  int32_t saved_;
};

class TraceCapture {
 public:
  explicit TraceCapture(int level = 1)
      : file_(tmpfile()), enq_(TrcFileEnq), default_(TrcFileDefault), ipc_(TrcFileIpc), level_(TrcLevel) {
    if (file_ != nullptr) setvbuf(file_, nullptr, _IONBF, 0);
    TrcFileEnq = TrcFileDefault = TrcFileIpc = file_;
    TrcLevel = level;
  }
  ~TraceCapture() {
    TrcFileEnq = enq_;
    TrcFileDefault = default_;
    TrcFileIpc = ipc_;
    TrcLevel = level_;
    if (file_ != nullptr) fclose(file_);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // Everything written so far (the writers go on at the end).
  std::string Text() const {
    std::string s;
    if (file_ == nullptr) return s;
    fflush(file_);
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fileno(file_), buf, sizeof buf, at)) > 0; at += n) s.append(buf, size_t(n));
    return s;
  }

 private:
  FILE* file_;
  TrcHandle enq_, default_, ipc_;
  int32_t level_;
};

}  // namespace lktest
